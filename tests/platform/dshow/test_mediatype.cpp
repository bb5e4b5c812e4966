// CMediaType, the AM_MEDIA_TYPE helpers, CGenericList and time arithmetic.
#include <gtest/gtest.h>

#include <cstring>

#include "dshow/streams.h"

namespace {

CMediaType AudioType(DWORD rate) {
  // 16-bit stereo PCM takes 4 bytes per frame, so block align is 4 and the average byte rate is
  // rate * 4, for example 176400 at 44100.
  WAVEFORMATEX wfx{WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros need a void function; a failed
  // SetFormat is still reported in the calling test.
  EXPECT_TRUE(mt.SetFormat(reinterpret_cast<BYTE *>(&wfx), sizeof wfx));
  return mt;
}

// A copy must own a separate format block, so the two pointers differ while the format bytes, and
// therefore equality, still match.
TEST(MediaType, CopiesOwnTheirFormat) {
  CMediaType a = AudioType(44100);
  CMediaType b(a);
  ASSERT_NE(a.Format(), b.Format());
  EXPECT_TRUE(a == b);
  // Only b's format bytes change here, yet equality fails, so operator== compares the format
  // contents and not just the GUIDs.
  reinterpret_cast<WAVEFORMATEX *>(b.Format())->nSamplesPerSec = 48000;
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  b = b;  // self-assignment keeps the format
  // 18 is sizeof(WAVEFORMATEX), the format length AudioType stored.
  EXPECT_EQ(18u, b.FormatLength());
  CMediaType c;
  EXPECT_FALSE(c.IsValid());
  // Assigning from the plain AM_MEDIA_TYPE base copies the GUIDs and the format, so the result
  // compares equal to a.
  c = static_cast<const AM_MEDIA_TYPE &>(a);
  EXPECT_TRUE(c == a);
  EXPECT_EQ(1u, CMediaType().GetSampleSize());
}

TEST(MediaType, TaskMemoryHelpers) {
  CMediaType a = AudioType(48000);
  // CreateMediaType returns a heap copy whose format block is its own allocation with the same
  // bytes; it is released below with DeleteMediaType.
  AM_MEDIA_TYPE *p = CreateMediaType(&a);
  ASSERT_NE(nullptr, p);
  EXPECT_NE(a.pbFormat, p->pbFormat);
  EXPECT_EQ(0, std::memcmp(a.pbFormat, p->pbFormat, a.cbFormat));
  AM_MEDIA_TYPE copy{};
  // CopyMediaType fills a caller-owned struct; FreeMediaType then frees only its format block and
  // zeroes the pointer and length, leaving the struct itself in place.
  ASSERT_EQ(S_OK, CopyMediaType(&copy, p));
  DeleteMediaType(p);
  FreeMediaType(copy);
  EXPECT_EQ(nullptr, copy.pbFormat);
  EXPECT_EQ(0u, copy.cbFormat);
  // DeleteMediaType is expected to accept null.
  DeleteMediaType(nullptr);
}

TEST(MediaType, PartialMatching) {
  CMediaType full = AudioType(44100);
  // GUID_NULL in a partial type is a wildcard, and each case fixes some fields; the last case
  // fails because FORMAT_VideoInfo differs from FORMAT_WaveFormatEx, even though the subtype
  // matches.
  struct Case {
    const GUID *major, *sub, *format;
    bool matches;
  } cases[] = {
      {&GUID_NULL, &GUID_NULL, &GUID_NULL, true},
      {&MEDIATYPE_Audio, &GUID_NULL, &GUID_NULL, true},
      {&MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, false},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM, &GUID_NULL, true},
      {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload, &GUID_NULL, false},
      {&GUID_NULL, &MEDIASUBTYPE_PCM, &FORMAT_VideoInfo, false},
  };
  for (const Case &c : cases) {
    CMediaType partial;
    partial.SetType(c.major);
    partial.SetSubtype(c.sub);
    partial.SetFormatType(c.format);
    EXPECT_EQ(c.matches, full.MatchesPartial(&partial) != FALSE);
    // Every case leaves at least one GUID at GUID_NULL, so each one counts as partially specified.
    EXPECT_TRUE(partial.IsPartiallySpecified());
  }
  EXPECT_FALSE(full.IsPartiallySpecified());
  // A partial type with a format must match its bytes too.
  EXPECT_TRUE(full.MatchesPartial(&full));
  CMediaType other = AudioType(48000);
  // other differs from full only in nSamplesPerSec inside the format block, so the byte comparison
  // rejects it.
  EXPECT_FALSE(full.MatchesPartial(&other));
}

TEST(MediaType, FormatBlockLayouts) {
  // The struct sizes are pinned so that a packing or field change fails here.
  EXPECT_EQ(88u, sizeof(VIDEOINFOHEADER));
  EXPECT_EQ(112u, sizeof(VIDEOINFOHEADER2));
  VIDEOINFOHEADER vih{};
  // A negative height marks a top-down image, and GetBitmapSize must use its magnitude: 720 * 576
  // pixels * 16 bits / 8 = 829440 bytes.
  vih.bmiHeader = {40, 720, -576, 1, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), 0, 0, 0, 0, 0};
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<BYTE *>(&vih), sizeof vih);
  const BITMAPINFOHEADER *bih = GetBitmapInfoHeader(&mt);
  ASSERT_NE(nullptr, bih);
  EXPECT_EQ(720u * 2 * 576, GetBitmapSize(bih));
  // FOURCCMap turns the YUY2 FOURCC into the matching subtype GUID.
  EXPECT_EQ(MEDIASUBTYPE_YUY2, FOURCCMap(bih->biCompression));
}

TEST(GenericList, PositionsWalkAddAndRemove) {
  int a = 1, b = 2, c = 3;
  CGenericList<int> list("COurList");
  EXPECT_EQ(nullptr, list.GetHead());
  list.AddTail(&b);
  // AddTail(b), then AddHead(a), then AddTail(c) gives the order a, b, c; the walk below packs the
  // values as decimal digits, which gives 123.
  POSITION pa = list.AddHead(&a);
  list.AddTail(&c);
  EXPECT_EQ(3, list.GetCount());
  int sum = 0, order = 0;
  for (POSITION pos = list.GetHeadPosition(); pos;) order = order * 10 + *list.GetNext(pos);
  EXPECT_EQ(123, order);
  // Removing by position returns the stored pointer and leaves b, c.
  EXPECT_EQ(&a, list.Remove(pa));
  EXPECT_EQ(list.Find(&c), list.GetTailPosition());
  EXPECT_EQ(nullptr, list.Find(&a));
  // Inserting a before c gives b, a, c, so walking back from the tail reads 3, 1, 2.
  list.AddBefore(list.Find(&c), &a);
  for (POSITION pos = list.GetTailPosition(); pos;) sum = sum * 10 + *list.GetPrev(pos);
  EXPECT_EQ(312, sum);
  EXPECT_EQ(&b, list.RemoveHead());
  list.RemoveAll();
  EXPECT_EQ(0, list.GetCount());
}

TEST(RefTime, MulDivWithoutOverflow) {
  struct Case {
    // Each case computes (a * b + r) / c, for example 90000 * 1000 / 9 = 10000000. In the second
    // case the product passes 64 bits although the result fits. r = 1 rounds 7/2 up to 4, and -7/2
    // truncates toward zero to -3. Division by zero, or a result that overflows, yields MAX_TIME.
    LONGLONG a, b, c, r, expect;
  } cases[] = {
      {90000, 1000, 9, 0, 10000000},
      {0x7FFFFFFFFFFFLL, 1000000, 1000000, 0, 0x7FFFFFFFFFFFLL},
      {7, 1, 2, 0, 3},
      {7, 1, 2, 1, 4},
      {-7, 1, 2, 0, -3},
      {1, 1, 0, 0, MAX_TIME},
      {MAX_TIME, 4, 2, 0, MAX_TIME},
  };
  for (const Case &c : cases) EXPECT_EQ(c.expect, llMulDiv(c.a, c.b, c.c, c.r)) << c.a << "*" << c.b << "/" << c.c;
  // The LONG constructor takes milliseconds and stores 100 ns units, so 1500 ms becomes 15000000.
  CRefTime t(static_cast<LONG>(1500));
  EXPECT_EQ(15000000, t.GetUnits());
  EXPECT_EQ(1500, t.Millisecs());
}

}  // namespace
