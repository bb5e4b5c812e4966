// Texts of one elementary stream for the property view and the multiplex
// front end: built from a stream record, or, without one, from the first
// MPEG video or audio media type of an output pin.
//
// Local stand-in for the program utilities' text builder, with the same
// keys and texts, until that lands; callers use only FormatItem and Format.
#pragma once

#include <initializer_list>
#include <string>

#include "dshow/interfaces.h"
#include "stream/MpegStreamInfo.h"

namespace propview {

class TStreamText {
 public:
  // record may be null; pin is used only then. Neither is owned.
  TStreamText(const MPEGSTREAMINFO *record, IPin *pin, bool prefix)
      : m_record(record), m_pin(pin), m_prefix(prefix) {}

  // The text of one key ("Name", "Encode Format", "Profile/Level",
  // "BitRate", "Coding Type", "Frames/Second", "Chroma", "Size",
  // "Sampling Freq", "Channel Mode", "VersionID", "BSMode", "Samples/Unit",
  // "LFE", "Duration"); empty when the key does not apply.
  std::string FormatItem(const std::string &key) const;
  // Several keys: the non-empty texts joined with ";".
  std::string Format(std::initializer_list<const char *> keys) const;

 private:
  std::string FromRecord(const std::string &key) const;
  std::string FromPin(const std::string &key) const;
  const MPEGSTREAMINFO *m_record;
  IPin *m_pin;
  bool m_prefix;
};

// The keys the property view lists for each stream, in order.
extern const char *const kStreamPropertyKeys[14];

// "hh:mm:ss" of a 100 ns time (the short duration text).
std::string ShortDurationText(LONGLONG time100ns);

}  // namespace propview
