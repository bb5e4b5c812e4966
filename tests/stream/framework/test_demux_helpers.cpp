// The stream helpers the file source and the demultiplexer share: the
// broken_link mark after a join wherever the buffers split the GOP header,
// and how SetPositions' flags are read.
#include <gtest/gtest.h>

#include <vector>

#include "stream/framework/DemuxHelpers.h"

namespace {

// Some payload, a GOP header (00 00 01 B8 and four bytes; the flags byte is
// the fourth: closed_gop 0x40, broken_link 0x20), more payload and a second
// GOP header that must stay as it is.
std::vector<BYTE> TwoGops(BYTE flags) {
  std::vector<BYTE> v = {0x11, 0x00, 0x00, 0x01, 0xB3, 0x22, 0x33};
  const size_t first = v.size();
  v.insert(v.end(), {0x00, 0x00, 0x01, 0xB8, 0x08, 0x00, 0x08, flags, 0x44, 0x55});
  v.insert(v.end(), {0x00, 0x00, 0x01, 0xB8, 0x08, 0x00, 0x10, flags});
  EXPECT_EQ(v[first + 7], flags);
  return v;
}

// The bytes after feeding v to a new marker in pieces cut at the given offsets.
std::vector<BYTE> MarkInPieces(std::vector<BYTE> v, const std::vector<size_t> &cuts) {
  CBrokenLinkMarker marker;
  marker.Reset(1);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(v.size());
  for (size_t to : ends) {
    marker.Mark(v.data() + from, static_cast<LONG>(to - from), 0);
    from = to;
  }
  return v;
}

TEST(BrokenLinkMarker, SetInTheFirstOpenGopWhereverTheBuffersSplit) {
  const std::vector<BYTE> open = TwoGops(0x00);
  std::vector<BYTE> expected = open;
  expected[14] |= 0x20;
  const std::vector<BYTE> closed = TwoGops(0x40);
  // Every single cut, and a cut before and after each byte of the header.
  for (size_t cut = 1; cut < open.size(); ++cut) {
    EXPECT_EQ(MarkInPieces(open, {cut}), expected) << "cut at " << cut;
    EXPECT_EQ(MarkInPieces(closed, {cut}), closed) << "closed GOP, cut at " << cut;
  }
  for (size_t a = 1; a < 14; ++a)
    for (size_t b = a + 1; b < 16; ++b) EXPECT_EQ(MarkInPieces(open, {a, b}), expected) << a << ", " << b;
}

TEST(BrokenLinkMarker, StreamsAreMarkedApartAndOnlyAfterAReset) {
  CBrokenLinkMarker marker;
  std::vector<BYTE> v = TwoGops(0x00);
  marker.Mark(v.data(), static_cast<LONG>(v.size()), 0);  // nothing to mark yet
  EXPECT_EQ(v, TwoGops(0x00));
  marker.Reset(2);
  marker.Mark(v.data(), static_cast<LONG>(v.size()), 5);  // no such stream
  EXPECT_EQ(v, TwoGops(0x00));
  marker.Mark(v.data(), static_cast<LONG>(v.size()), 1);
  EXPECT_EQ(v[14], 0x20);
  std::vector<BYTE> w = TwoGops(0x00);
  marker.Mark(w.data(), static_cast<LONG>(w.size()), 1);  // stream 1 is done
  EXPECT_EQ(w, TwoGops(0x00));
  marker.Mark(w.data(), static_cast<LONG>(w.size()), 0);
  EXPECT_EQ(w[14], 0x20);
}

TEST(SeekFlags, PrivateRelativeSeeksAndAbsoluteFirst) {
  const struct {
    DWORD flags;
    MpegSeekKind kind;
  } cases[] = {
      {AM_SEEKING_NoPositioning, MpegSeekKind::None},
      {AM_SEEKING_AbsolutePositioning, MpegSeekKind::Absolute},
      {DWORD{MPEG_SEEKING_PhysicalPosition} | AM_SEEKING_AbsolutePositioning, MpegSeekKind::Absolute},
      {MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | AM_SEEKING_IncrementalPositioning, MpegSeekKind::Absolute},
      {kSeekStepForwardBits, MpegSeekKind::StepForward},
      {kSeekStepBackwardBits, MpegSeekKind::StepBackward},
      {kSeekInputPositionBits, MpegSeekKind::InputPosition},
      {DWORD{MPEG_SEEKING_StepForward} | AM_SEEKING_RelativePositioning, MpegSeekKind::Relative},
      {AM_SEEKING_RelativePositioning, MpegSeekKind::Relative},
      {MPEG_SEEKING_Private | MPEG_SEEKING_StepForward, MpegSeekKind::None},
  };
  for (const auto &c : cases) EXPECT_EQ(ClassifySeek(c.flags), c.kind) << std::hex << c.flags;
}

}  // namespace
