// CLpcmStartCut: DVD LPCM delivered from the middle of a stream begins on a
// whole sample group.
//
// Delivery that starts anywhere but at a stream's own first unit or in point
// (a seek by time or bytes, a picture step, a position inside a script's
// segment, the worker run again after a stop) hands each stream over from
// the first packet after the position. An LPCM payload may begin inside a
// group of two sample frames (ffmpeg begins every other packet of 24-bit
// stereo so), and a decoder, which gets nothing but the sample bytes, then
// decodes the rest as noise. Armed at such a start, the cut drops the bytes
// in front of the first group boundary (CLpcmGroupGrid) of each LPCM
// stream's first payload; a payload in which no group begins is dropped
// whole and the next one is looked at.
//
// The grids are kept per file and stream until Clear, so a count of a
// stream's bytes goes on from where the last one stopped. They read the file
// through a reader of their own. One thread at a time (the source's delivery
// lock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stream/MpegInformation.h"
#include "stream/MpegParser.h"

class CLpcmGroupGrid;

class CLpcmStartCut {
 public:
  CLpcmStartCut();
  ~CLpcmStartCut();
  CLpcmStartCut(const CLpcmStartCut &) = delete;
  CLpcmStartCut &operator=(const CLpcmStartCut &) = delete;

  // Every LPCM stream among info's records starts its next payload on a group.
  void Arm(const CMpegInformation &info);
  void Disarm();
  // Forgets the grids (a file loaded anew).
  void Clear();

  // n bytes of stream index in data, read from the file at path by parser:
  // they begin at offset `at` of the payload of the PES packet that parser
  // read last, which is `payload` bytes long. While the stream is armed, the
  // bytes before the first group boundary are removed; returns the bytes
  // left and in *dropped how many went.
  LONG Apply(CMpegInformation &info, LPCWSTR path, CMpegParser *parser, int index, BYTE *data, LONG n, LONGLONG at,
             LONGLONG payload, LONG *dropped);

  // The time (90 kHz, rounded) that `bytes` of an LPCM stream take.
  static LONGLONG Duration(const MPEGSTREAMINFO *record, LONG bytes);

 private:
  struct Grid;
  Grid *GridFor(CMpegInformation &info, LPCWSTR path, int index);

  std::vector<bool> m_armed;
  std::vector<std::unique_ptr<Grid>> m_grids;  // by stream index
};
