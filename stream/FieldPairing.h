// Field pictures: a frame coded as two field pictures is one picture of the
// stream's clock, and its first field stands for it (it carries the frame's
// time stamp, an I frame is entered there, a cut begins there).
//
// The two fields of a frame follow each other in coding order, are of
// opposite parity (picture_structure 1 and 2) and share one
// temporal_reference; any other field picture begins a frame.
#pragma once

#include <memory>

#include "stream/MpegInformation.h"

// What the picture header and the picture coding extension of one picture say.
struct PictureFacts {
  int type = 0;        // picture_coding_type; 0 unknown
  int reference = -1;  // temporal_reference; -1 unknown
  int structure = 0;   // 1 top field, 2 bottom field, 3 frame; 0 unknown
  bool IsField() const { return structure == 1 || structure == 2; }
};

// Reads the picture at code (its picture start code) from the bytes
// [code, end): the structure comes from the picture coding extension that
// follows the header, and is 3 when another start code comes first (MPEG-1);
// it stays 0 when the bytes end before either.
PictureFacts ReadPictureFacts(const BYTE *code, const BYTE *end);

// Pairs the field pictures of a walk in coding order.
class CFieldPairing {
 public:
  // The picture before the walk's first one.
  void SetPrevious(const PictureFacts &previous);
  // The next picture: true when it begins a frame (false for a second field).
  bool BeginsFrame(const PictureFacts &picture);

 private:
  int m_parity = 0;      // the last picture's parity when it was a first field
  int m_reference = -1;  // and its temporal reference
};

// The frames among the pictures of a walk over a stream's payloads: pairs
// the pictures it is shown in coding order. A picture whose extension lies
// beyond the bytes at hand, and the picture before the walk's first field,
// are read through a reader of its own (made when first needed); a stream of
// frame pictures never needs one.
class CFrameStarts {
 public:
  CFrameStarts(CMpegInformation &info, const MPEGSTREAMINFO *record);
  ~CFrameStarts();
  CFrameStarts(const CFrameStarts &) = delete;
  CFrameStarts &operator=(const CFrameStarts &) = delete;

  // The picture whose start code is at code, with the bytes [code, end) in
  // memory, located at `at`.
  PictureFacts Facts(const BYTE *code, const BYTE *end, const MPEGUNITPOS &at);
  // The next picture of the walk: true when it begins a frame.
  bool BeginsFrame(const BYTE *code, const BYTE *end, const MPEGUNITPOS &at);
  bool BeginsFrame(const PictureFacts &facts, const MPEGUNITPOS &at);
  // The last picture before `at` (a stream position of a unit), within a
  // bounded distance: its facts and where it lies; false when none was found.
  bool LastPictureBefore(const MPEGUNITPOS &at, PictureFacts *facts, MPEGUNITPOS *where);
  // A field picture has been shown.
  bool SawField() const { return m_bSawField; }

 private:
  CMpegParser *Parser();

  CMpegInformation &m_info;
  const MPEGSTREAMINFO *m_pRecord;
  std::unique_ptr<CBufferedStream> m_reader;
  CMpegParser *m_pParser = nullptr;
  CFieldPairing m_pairing;
  bool m_bStarted = false;
  bool m_bSawField = false;
};
