// CLeadingPictureCut: the first GOP of an edit-script segment, made whole.
//
// A segment begins at an I picture. When that picture opens an open GOP, the
// B pictures coded right after it are shown before it and refer to the
// picture before the cut, which the output does not have: decoders that
// ignore broken_link show them smeared. The cut leaves them out (both fields
// of a frame coded as two field pictures), numbers the
// GOP's remaining pictures from 0 and marks the GOP closed, so that every
// picture of it decodes from the GOP alone.
//
// Plan() reads the segment's video bytes from its in point; Apply() then
// edits the same bytes as delivery passes them by, buffer by buffer, by their
// offset from the in point (nothing has to be held back across buffers).
#pragma once

#include <utility>
#include <vector>

#include "win32/win32.h"

class CLeadingPictureCut {
 public:
  // Plans the cut from the first n video bytes of a segment (complete: they
  // are all of the segment's video). False, with nothing planned, when the
  // bytes do not begin with a GOP whose first picture is an I picture, the GOP
  // is closed or has no leading B pictures, its pictures are numbered
  // otherwise than such a GOP's are, or the GOP does not end within the bytes
  // while more would follow.
  bool Plan(const BYTE *data, size_t n, bool complete);
  // The B frames the plan leaves out (a frame of two field pictures counts once).
  int DroppedPictures() const { return m_nDropped; }
  bool Active() const { return m_bActive; }
  void Clear();

  // Edits the next n video bytes of the segment in place and returns how
  // many remain; *dropTime is set when the picture that their packet's time
  // stamp belongs to (the first picture beginning in them) is left out.
  LONG Apply(BYTE *data, LONG n, bool *dropTime);

 private:
  bool m_bActive = false;
  int m_nDropped = 0;
  LONGLONG m_llPosition = 0;  // bytes passed so far
  LONGLONG m_llEnd = 0;       // past the last byte the plan touches
  std::vector<std::pair<LONGLONG, LONGLONG>> m_drops;  // [from, to), ascending
  std::vector<std::pair<LONGLONG, BYTE>> m_bytes;      // offset and new value, ascending
  std::vector<LONGLONG> m_pictures;                    // start codes of frames (first fields), ascending
};
