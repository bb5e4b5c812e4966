// MPEGSTREAMINFO_Str: the texts of one elementary stream as the property
// view, the editor's and the joiner's save dialogs and the multiplex front
// end show them. Built from a stream record, or, without one, from the
// first MPEG video or audio media type an output pin offers.
//
// Keys: "Name", "Encode Format", "Profile/Level", "BitRate", "Coding Type",
// "Frames/Second", "Chroma", "Size", "Sampling Freq", "Channel Mode",
// "VersionID", "BSMode", "Samples/Unit", "LFE", "Duration". A key that does
// not apply to the stream gives an empty text.
//
// With labels on, each text starts with its key and ":" ("BitRate:448000"),
// and a "Name" starts with the kind's name ("AC3 Stream [0x80]"); with
// labels off the bare value ("448000", "[0x80]").
#pragma once

#include <initializer_list>
#include <string>

#include "dshow/interfaces.h"
#include "stream/MpegStreamInfo.h"

class MPEGSTREAMINFO_Str {
 public:
  // record may be null; pin is read only then. Neither is owned, and both
  // must outlive the builder.
  MPEGSTREAMINFO_Str(const MPEGSTREAMINFO *record, IPin *pin, bool prefix)
      : m_record(record), m_pin(pin), m_prefix(prefix) {}

  // The text of one key; empty when the key does not apply.
  std::string FormatItem(const std::string &key) const;
  // One key: its text. Several: the non-empty texts joined with ";".
  std::string Format(std::initializer_list<const char *> keys) const;
  template <class... More>
  std::string Format(const char *key, More... more) const {
    return Format({key, more...});
  }

 private:
  std::string FromRecord(const std::string &key) const;
  std::string FromPin(const std::string &key) const;
  const MPEGSTREAMINFO *m_record;
  IPin *m_pin;
  bool m_prefix;
};

// The stream list of the editor's and the joiner's save dialogs, from a
// source output pin: the stream's name (labels off) and its property text
// (labels on: size, encoding, frame rate, bit rate, sampling, channels,
// service mode).
std::string ConnectionNameText(IPin *pin);
std::string ConnectionPropertyText(IPin *pin);
