// The video store: unit cutting, GOP time codes, repeat factors, decode and
// presentation times, and the repeated sequence headers of DVD packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "filters/mux/CVideoStreamParser.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr LONGLONG kPal = 400000;  // 25 fps in 100 ns
constexpr LONGLONG T = 3600;  // its frame period in 90 kHz

void Append(Bytes &s, std::initializer_list<BYTE> b) { s.insert(s.end(), b); }

// frame_rate_code 3 is 25 fps, 4 29.97, 1 23.976.
Bytes SequenceHeader(bool progressive = true, BYTE rateCode = 3) {
  Bytes s = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, static_cast<BYTE>(0x30 | rateCode), 0x24, 0x9F, 0x23, 0x80};
  Append(s, {0, 0, 1, 0xB5, 0x14, static_cast<BYTE>(0x82 | (progressive ? 0x08 : 0)), 0x01, 0x0A, 0x00, 0x00});
  return s;
}
Bytes Gop(BYTE b3 = 0x40) { return {0, 0, 1, 0xB8, 0x7F, 0xFF, 0xFF, b3}; }
// A coded picture: header, coding extension, and a slice of `size` bytes.
Bytes Picture(int type, int tr, int size = 200, int tff = 0, int rff = 0, int pf = 1) {
  Bytes s = {0, 0, 1, 0x00, static_cast<BYTE>(tr >> 2), static_cast<BYTE>(((tr & 3) << 6) | (type << 3) | 7), 0xFF,
             0xF8};
  Append(s, {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, static_cast<BYTE>((tff << 7) | 0x02 * rff | 0x01),
             static_cast<BYTE>(pf << 7)});
  Append(s, {0, 0, 1, 0x01});
  for (int i = 0; i < size; ++i) s.push_back(static_cast<BYTE>(0x55 + (i % 7)));
  return s;
}

// Feeds a stream in chunks of the given sizes (cycled), without times.
void Feed(CVideoStreamParser &p, const Bytes &s, std::vector<size_t> chunks) {
  size_t at = 0, k = 0;
  while (at < s.size()) {
    const size_t n = std::min(chunks[k++ % chunks.size()], s.size() - at);
    ASSERT_TRUE(p.AddMemory(s.data() + at, static_cast<LONG>(n), MUX_NO_TIME, MUX_NO_TIME));
    at += n;
  }
}

Bytes ReadAll(CVideoStreamParser &p) {
  Bytes out(static_cast<size_t>(p.GetTotalCount()) + 4096);
  const LONG r = p.ReadUnit(out.data(), static_cast<LONG>(out.size()), nullptr, nullptr, false, false);
  out.resize(static_cast<size_t>(r));
  return out;
}

std::vector<size_t> FindGops(const Bytes &s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 8 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB8) at.push_back(i + 4);
  return at;
}

TEST(VideoParser, GopTimeCodesAreRewrittenFromTheRunningPictureTime) {
  Bytes s = SequenceHeader();
  Append(s, {});
  auto gop1 = Gop(0x40), gop2 = Gop(0x60);
  s.insert(s.end(), gop1.begin(), gop1.end());
  for (int i = 0; i < 30; ++i) {
    auto p = Picture(i == 0 ? 1 : 2, i);
    s.insert(s.end(), p.begin(), p.end());
  }
  s.insert(s.end(), gop2.begin(), gop2.end());
  auto last = Picture(1, 0);
  s.insert(s.end(), last.begin(), last.end());
  // Whole, and in pieces that split start codes and GOP headers.
  for (auto chunks : {std::vector<size_t>{100000}, std::vector<size_t>{1, 2, 3, 5, 7, 11}, std::vector<size_t>{333}}) {
    CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
    Feed(p, s, chunks);
    Bytes out = ReadAll(p);
    ASSERT_EQ(out.size(), s.size());
    auto gops = FindGops(out);
    ASSERT_EQ(gops.size(), 2u);
    // 0:00:00:00, closed_gop kept.
    EXPECT_EQ(Bytes(out.begin() + gops[0], out.begin() + gops[0] + 4), (Bytes{0x00, 0x08, 0x00, 0x40}));
    // After 30 pictures at 25 fps: 0:00:01:05 (the 5 is exact, not 4); closed_gop and broken_link kept.
    EXPECT_EQ(Bytes(out.begin() + gops[1], out.begin() + gops[1] + 4), (Bytes{0x00, 0x08, 0x22, 0xE0}));
    // Nothing else changed.
    Bytes masked = out;
    for (auto g : gops) std::copy(s.begin() + g, s.begin() + g + 4, masked.begin() + g);
    EXPECT_EQ(masked, s);
  }
}

TEST(VideoParser, GopTimeCodeHoursMinutesAndNtscRates) {
  struct Case {
    LONGLONG avg;
    BYTE rateCode;
    int pictures;
    Bytes code;
  } cases[] = {
      // 3723 s + 7 pictures at 25 fps: 1:02:03:07.
      {kPal, 3, 3723 * 25 + 7, {0x04, 0x28, 0x63, 0x80}},
      // 29.97 fps (period 3003): 30 pictures are 90,090 ticks -> 0:00:01:00.
      {333667, 4, 30, {0x00, 0x08, 0x20, 0x00}},
      // 23.976 fps: 23 pictures are 86,336 ticks -> 0:00:00:23; 24 are past the second.
      {417083, 1, 23, {0x00, 0x08, 0x0B, 0x80}},
      {417083, 1, 24, {0x00, 0x08, 0x20, 0x00}},
  };
  for (const auto &c : cases) {
    CVideoStreamParser p(MUX_STORE_MEMORY, c.avg);
    Bytes s = SequenceHeader(true, c.rateCode);
    // An I picture, then P pictures (a run begins at its first I picture).
    for (int i = 0; i < c.pictures; ++i) Append(s, {0, 0, 1, 0x00, 0x00, static_cast<BYTE>(i ? 0x10 : 0x08), 0xFF, 0xF8});
    auto g = Gop(0x00);
    s.insert(s.end(), g.begin(), g.end());
    Feed(p, s, {4096});
    std::vector<BYTE> out(s.size());
    // Read in slices so the code list stays small.
    LONG total = 0;
    while (total < static_cast<LONG>(s.size())) {
      LONG r = p.ReadUnit(out.data() + total, 65536, nullptr, nullptr, false, false);
      ASSERT_GT(r, 0);
      total += r;
    }
    auto gops = FindGops(out);
    ASSERT_EQ(gops.size(), 1u);
    EXPECT_EQ(Bytes(out.begin() + gops[0], out.begin() + gops[0] + 4), c.code) << c.avg << " " << c.pictures;
  }
}

// Zeroes the time codes of GOP headers (the store rewrites them).
Bytes MaskGops(Bytes s) {
  for (auto g : FindGops(s)) std::fill(s.begin() + static_cast<long>(g), s.begin() + static_cast<long>(g) + 3, 0);
  for (auto g : FindGops(s)) s[g + 3] &= 0x7F;
  return s;
}

struct Pic {
  DWORD type;
  LONGLONG dts, pts;
};

std::vector<Pic> PictureTimes(const CVideoStreamParser &p) {
  std::vector<Pic> v;
  for (const auto &u : p.GetFrameList())
    if (u.dwPictureType) v.push_back({u.dwPictureType, u.llDecodeTime, u.llPresentationTime});
  return v;
}

TEST(VideoParser, IbbpDecodeAndPresentationTimesFollowReordering) {
  // Decode order I2 B0 B1 P5 B3 B4 P8 B6 B7 (an open GOP).
  const int types[] = {1, 3, 3, 2, 3, 3, 2, 3, 3};
  const int trs[] = {2, 0, 1, 5, 3, 4, 8, 6, 7};
  Bytes s = SequenceHeader();
  auto g = Gop(0x00);
  s.insert(s.end(), g.begin(), g.end());
  for (int i = 0; i < 9; ++i) {
    auto pic = Picture(types[i], trs[i]);
    s.insert(s.end(), pic.begin(), pic.end());
  }
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  Feed(p, s, {97});
  LONGLONG pts = 0, dts = 0;
  Bytes out(s.size());
  ASSERT_EQ(p.ReadUnit(out.data(), static_cast<LONG>(out.size()), &pts, &dts, false, false),
            static_cast<LONG>(s.size()));
  auto v = PictureTimes(p);
  ASSERT_EQ(v.size(), 9u);
  // Reference pictures: DTS from the running clock, PTS = DTS + previous
  // reference duration + the B pictures that follow; B pictures: PTS = DTS.
  const Pic expect[] = {{1, 0, 3 * T}, {4, T, T},         {4, 2 * T, 2 * T}, {2, 3 * T, 6 * T}, {4, 4 * T, 4 * T},
                        {4, 5 * T, 5 * T}, {2, 6 * T, 9 * T}, {4, 7 * T, 7 * T}, {4, 8 * T, 8 * T}};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(v[i].type, expect[i].type) << i;
    EXPECT_EQ(v[i].dts, expect[i].dts) << i;
    EXPECT_EQ(v[i].pts, expect[i].pts) << i;
    // Presentation order is the temporal reference order.
    EXPECT_EQ(v[i].pts, (trs[i] + 1) * T) << i;
  }
  EXPECT_EQ(pts, 3 * T);
  EXPECT_EQ(dts, 0);
  EXPECT_EQ(p.GetLastTime(), 8 * T);
  // Frame list: sequence header, GOP, then the pictures, with their offsets and sizes.
  const auto &units = p.GetFrameList();
  ASSERT_EQ(units.size(), 11u);
  EXPECT_EQ(units[0].llStart, 0);
  EXPECT_EQ(units[0].lSize, 22);
  EXPECT_EQ(units[1].llStart, 22);
  EXPECT_EQ(units[1].lSize, 8);
  EXPECT_EQ(units[2].llStart, 30);
  EXPECT_EQ(units[2].llDuration, T);
}

TEST(VideoParser, OriginalTimesOfReferencePicturesGiveTheirDecodeTimes) {
  // Each picture its own sample; I and P carry PTS (display time + 1000).
  const int types[] = {1, 3, 3, 2, 3, 3};
  const int trs[] = {2, 0, 1, 5, 3, 4};
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  Bytes head = SequenceHeader();
  auto g = Gop(0);
  head.insert(head.end(), g.begin(), g.end());
  ASSERT_TRUE(p.AddMemory(head.data(), static_cast<LONG>(head.size()), MUX_NO_TIME, MUX_NO_TIME));
  for (int i = 0; i < 6; ++i) {
    auto pic = Picture(types[i], trs[i]);
    const LONGLONG pts = types[i] == 3 ? MUX_NO_TIME : 100000 + trs[i] * T;
    ASSERT_TRUE(p.AddMemory(pic.data(), static_cast<LONG>(pic.size()), pts, MUX_NO_TIME));
  }
  Bytes out(8192);
  p.ReadUnit(out.data(), 8192, nullptr, nullptr, true, false);
  auto v = PictureTimes(p);
  ASSERT_EQ(v.size(), 6u);
  // I: PTS 100000 + 2T; DTS = PTS - (T + 2T).
  EXPECT_EQ(v[0].pts, 100000 + 2 * T);
  EXPECT_EQ(v[0].dts, 100000 - T);
  // B pictures without PTS, refer original, no force: no times.
  EXPECT_EQ(v[1].pts, MUX_NO_TIME);
  EXPECT_EQ(v[1].dts, MUX_NO_TIME);
  // P: PTS 100000 + 5T, DTS = PTS - (T + 2T).
  EXPECT_EQ(v[3].pts, 100000 + 5 * T);
  EXPECT_EQ(v[3].dts, 100000 + 2 * T);
  // A derived decode time never goes below 0.
  CVideoStreamParser q(MUX_STORE_MEMORY, kPal);
  q.AddMemory(head.data(), static_cast<LONG>(head.size()), MUX_NO_TIME, MUX_NO_TIME);
  auto i0 = Picture(1, 2), b0 = Picture(3, 0), b1 = Picture(3, 1);
  q.AddMemory(i0.data(), static_cast<LONG>(i0.size()), 1000, MUX_NO_TIME);
  q.AddMemory(b0.data(), static_cast<LONG>(b0.size()), MUX_NO_TIME, MUX_NO_TIME);
  q.AddMemory(b1.data(), static_cast<LONG>(b1.size()), MUX_NO_TIME, MUX_NO_TIME);
  q.ReadUnit(out.data(), 8192, nullptr, nullptr, true, false);
  ASSERT_FALSE(PictureTimes(q).empty());
  EXPECT_EQ(PictureTimes(q)[0].dts, 0);
}

TEST(VideoParser, TwoPicturesInOneSampleAndAStartCodeSplitOverTwo) {
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  Bytes a = SequenceHeader();
  auto g = Gop(0);
  a.insert(a.end(), g.begin(), g.end());
  auto i0 = Picture(1, 0), p1 = Picture(2, 1), p2 = Picture(2, 2);
  a.insert(a.end(), i0.begin(), i0.end());
  a.insert(a.end(), p1.begin(), p1.end());
  // Sample 1: headers, I, P; sample 2: the first two bytes of the next picture
  // start code; sample 3: the rest. The split code takes sample 2's times.
  ASSERT_TRUE(p.AddMemory(a.data(), static_cast<LONG>(a.size()), 90000, 80000));
  ASSERT_TRUE(p.AddMemory(p2.data(), 2, 200000, 190000));
  ASSERT_TRUE(p.AddMemory(p2.data() + 2, static_cast<LONG>(p2.size() - 2), 300000, 290000));
  auto codes = p.GetCodeList();
  std::vector<CVideoStreamParser::VideoCode> pics;
  for (const auto &c : codes)
    if (c.dwCode == CVideoStreamParser::CODE_PICTURE) pics.push_back(c);
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_EQ(pics[0].llPts, 90000);
  EXPECT_EQ(pics[0].llFrameTime, 80000);
  EXPECT_EQ(pics[1].llPts, MUX_NO_TIME);
  EXPECT_EQ(pics[2].llPts, 200000);
  EXPECT_EQ(pics[2].llFrameTime, 190000);
  EXPECT_EQ(pics[2].dwPictureType, MUX_PICTURE_P);
  // With refer original: I from its frame time, the second P computed on.
  Bytes out(4096);
  p.ReadUnit(out.data(), 4096, nullptr, nullptr, true, true);
  auto v = PictureTimes(p);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].dts, 80000);
  EXPECT_EQ(v[1].dts, 80000 + T);
  EXPECT_EQ(v[1].pts, 80000 + 2 * T);  // computed: DTS + the I picture's duration
  EXPECT_EQ(v[2].dts, 190000);
}

TEST(VideoParser, RepeatFactorsCountInTheRunningTime) {
  struct Case {
    bool progressiveSequence;
    int tff, rff, pf;
    LONGLONG duration;
  } cases[] = {
      {true, 1, 1, 1, 3 * T}, {true, 0, 1, 1, 2 * T}, {true, 1, 0, 1, T},
      {false, 1, 1, 1, 3 * T / 2}, {false, 0, 1, 1, 3 * T / 2}, {false, 1, 0, 0, T},
  };
  for (const auto &c : cases) {
    CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
    Bytes s = SequenceHeader(c.progressiveSequence);
    for (int i = 0; i < 4; ++i) {
      auto pic = Picture(i == 0 ? 1 : 2, i, 100, c.tff, c.rff, c.pf);
      s.insert(s.end(), pic.begin(), pic.end());
    }
    Feed(p, s, {50});
    Bytes out(s.size());
    p.ReadUnit(out.data(), static_cast<LONG>(out.size()), nullptr, nullptr, false, false);
    auto v = PictureTimes(p);
    ASSERT_EQ(v.size(), 4u);
    for (const auto &u : p.GetFrameList()) {
      if (u.dwPictureType) {
        EXPECT_EQ(u.llDuration, c.duration);
      }
    }
    // Reference pictures decode one previous reference duration apart (the
    // first after one period); each is shown for its own duration.
    EXPECT_EQ(v[1].dts, T) << c.progressiveSequence << c.tff << c.rff << c.pf;
    EXPECT_EQ(v[2].dts, T + c.duration);
    EXPECT_EQ(v[3].dts, T + 2 * c.duration);
    EXPECT_EQ(v[2].pts - v[1].pts, c.duration);
    EXPECT_EQ(v[3].pts - v[2].pts, c.duration);
  }
}

// 3:2 pulldown (29.97 fps sequence, film pictures shown 1.5 and 1 frame
// periods in turn) in decode order I P B B P B B ..., each picture's time as
// its flags say: the period from the sequence header (the given
// AvgTimePerFrame of 333,667 is 0.003 ticks a frame too long), and a first
// sample stamped 0, as a source stamps a stream without time stamps, times
// the I picture by the clock and not 3,003 ticks early.
TEST(VideoParser, PulldownPicturesAreTimedByTheirFlags) {
  constexpr double kNtsc = 3003;
  // Decode order of one GOP and the display order of each picture.
  const int types[] = {1, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3};
  const int trs[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
  const int kGops = 60;  // 780 pictures: the rounded period drifts past a tick
  Bytes s = SequenceHeader(false, 4);
  std::vector<double> factor(13 * kGops);  // by display position
  for (int g = 0; g < kGops; ++g) {
    auto gop = Gop(g ? 0x00 : 0x40);
    s.insert(s.end(), gop.begin(), gop.end());
    for (int k = 0; k < 13; ++k) {
      // Film: the repeat flag on every other picture in display order.
      const int rff = trs[k] % 2 == 0 ? 1 : 0;
      factor[static_cast<size_t>(13 * g + trs[k])] = rff ? 1.5 : 1.0;
      auto pic = Picture(types[k], trs[k], 60, 1, rff, 1);
      s.insert(s.end(), pic.begin(), pic.end());
    }
  }
  for (bool stampedFirst : {false, true}) {
    CVideoStreamParser p(MUX_STORE_MEMORY, 333667);
    // The first sample holds the sequence header and the first GOP's pictures.
    const size_t first = 700;
    ASSERT_TRUE(p.AddMemory(s.data(), first, stampedFirst ? 0 : MUX_NO_TIME, MUX_NO_TIME));
    for (size_t at = first; at < s.size(); at += 500)
      ASSERT_TRUE(p.AddMemory(s.data() + at, static_cast<LONG>(std::min<size_t>(500, s.size() - at)), MUX_NO_TIME,
                              MUX_NO_TIME));
    Bytes out(s.size());
    ASSERT_EQ(p.ReadUnit(out.data(), static_cast<LONG>(out.size()), nullptr, nullptr, true, true),
              static_cast<LONG>(s.size()));
    std::vector<LONGLONG> shown(factor.size(), -1);
    size_t index = 0;
    for (const auto &u : p.GetFrameList()) {
      if (!u.dwPictureType) continue;
      shown[static_cast<size_t>(13 * (index / 13) + trs[index % 13])] = u.llPresentationTime;
      EXPECT_EQ(u.llDuration, static_cast<LONGLONG>(kNtsc * factor[13 * (index / 13) + trs[index % 13]])) << index;
      ++index;
    }
    ASSERT_EQ(index, factor.size());
    // The first picture one period after the first decode time, then each
    // shown for its own duration, truncated from the exact sum.
    double at = kNtsc;
    for (size_t k = 0; k < shown.size(); ++k) {
      EXPECT_EQ(shown[k], static_cast<LONGLONG>(at)) << "display position " << k << " stamped first " << stampedFirst;
      at += kNtsc * factor[k];
    }
  }
}

// A time stamp belongs to the access unit that begins in its packet, and a
// picture's unit begins with the sequence or GOP header in front of it.
TEST(VideoParser, APictureTakesTheTimesOfTheSampleItsHeadersBeganIn) {
  Bytes head = SequenceHeader();
  auto gop = Gop(0x40);
  head.insert(head.end(), gop.begin(), gop.end());
  auto i0 = Picture(1, 0), p2 = Picture(2, 2), b = Picture(3, 0);
  auto pictures = [](const CVideoStreamParser &p) {
    std::vector<CVideoStreamParser::VideoCode> v;
    for (const auto &c : p.GetCodeList())
      if (c.dwCode == CVideoStreamParser::CODE_PICTURE) v.push_back(c);
    return v;
  };
  {
    // Headers stamped, the picture in the next sample without a stamp.
    CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
    ASSERT_TRUE(p.AddMemory(head.data(), static_cast<LONG>(head.size()), 50000, MUX_NO_TIME));
    ASSERT_TRUE(p.AddMemory(i0.data(), static_cast<LONG>(i0.size()), MUX_NO_TIME, MUX_NO_TIME));
    ASSERT_EQ(pictures(p).size(), 1u);
    EXPECT_EQ(pictures(p)[0].llPts, 50000);
  }
  {
    // Headers without a stamp, the picture's own sample stamped: the stamp
    // is the picture's, as no other unit begins in that sample.
    CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
    ASSERT_TRUE(p.AddMemory(head.data(), static_cast<LONG>(head.size()), MUX_NO_TIME, MUX_NO_TIME));
    ASSERT_TRUE(p.AddMemory(i0.data(), static_cast<LONG>(i0.size()), 60000, MUX_NO_TIME));
    ASSERT_EQ(pictures(p).size(), 1u);
    EXPECT_EQ(pictures(p)[0].llPts, 60000);
  }
  {
    // A sample ends with the GOP header of the next unit after a picture that
    // took its stamp; the next sample's stamp is for the unit that begins in
    // it (the B picture), not for the I picture whose unit began before.
    CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
    Bytes a = head;
    a.insert(a.end(), i0.begin(), i0.end());
    a.insert(a.end(), gop.begin(), gop.end());
    auto i1 = Picture(1, 1);
    Bytes next = i1;
    next.insert(next.end(), b.begin(), b.end());
    ASSERT_TRUE(p.AddMemory(a.data(), static_cast<LONG>(a.size()), 70000, MUX_NO_TIME));
    ASSERT_TRUE(p.AddMemory(next.data(), static_cast<LONG>(next.size()), 80000, MUX_NO_TIME));
    ASSERT_TRUE(p.AddMemory(p2.data(), static_cast<LONG>(p2.size()), MUX_NO_TIME, MUX_NO_TIME));
    const auto v = pictures(p);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].llPts, 70000);
    EXPECT_EQ(v[1].llPts, MUX_NO_TIME);
    EXPECT_EQ(v[2].llPts, 80000);
    EXPECT_EQ(v[3].llPts, MUX_NO_TIME);
  }
}

// A read never ends between a picture's GOP header and the picture, so the
// picture's time stamp goes into the packet its access unit begins in.
TEST(VideoParser, ReadsEndBeforeAnAccessUnitWhosePictureLiesBeyond) {
  Bytes s = SequenceHeader();
  auto gop = Gop(0x40);
  s.insert(s.end(), gop.begin(), gop.end());
  auto i0 = Picture(1, 0, 500);
  s.insert(s.end(), i0.begin(), i0.end());
  const LONG secondUnit = static_cast<LONG>(s.size());
  auto gop2 = Gop(0x00);
  s.insert(s.end(), gop2.begin(), gop2.end());
  auto p1 = Picture(2, 1, 500), p2 = Picture(2, 2, 500);
  s.insert(s.end(), p1.begin(), p1.end());
  s.insert(s.end(), p2.begin(), p2.end());
  for (bool dvd : {false, true}) {
    CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
    p.SetInsertHeaders(dvd);
    p.SetRepeatHeaders(dvd);
    Feed(p, s, {4096});
    Bytes out(4096);
    LONGLONG pts = 0, dts = 0;
    // Four bytes into the GOP header: the read ends before it.
    EXPECT_EQ(p.ReadUnit(out.data(), secondUnit + 4, &pts, &dts, false, true), secondUnit) << dvd;
    // The next read begins with it and carries its picture's time.
    const LONG r = p.ReadUnit(out.data(), 100, &pts, &dts, false, true);
    EXPECT_EQ(r, 100);
    EXPECT_NE(pts, MUX_NO_TIME);
  }
}

TEST(VideoParser, DvdPackingRepeatsTheSequenceHeaderBeforeAGopWithoutOne) {
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  p.SetInsertHeaders(true);
  p.SetRepeatHeaders(true);
  const Bytes seq = SequenceHeader();
  Bytes s = seq;
  auto g = Gop(0x40);
  s.insert(s.end(), g.begin(), g.end());
  for (int i = 0; i < 3; ++i) {
    auto pic = Picture(i == 0 ? 1 : 2, i);
    s.insert(s.end(), pic.begin(), pic.end());
  }
  const size_t secondGop = s.size();
  s.insert(s.end(), g.begin(), g.end());
  auto i2 = Picture(1, 0);
  s.insert(s.end(), i2.begin(), i2.end());
  Feed(p, s, {64});
  EXPECT_TRUE(p.IsVobuStart());
  Bytes out(8192);
  // The first read stops before the GOP that has no sequence header.
  LONG r = p.ReadUnit(out.data(), 8192, nullptr, nullptr, false, false);
  EXPECT_EQ(r, static_cast<LONG>(secondGop));
  EXPECT_TRUE(p.IsVobuStart());
  CVideoStreamParser::VideoCode next;
  ASSERT_TRUE(p.GetNextUnit(&next));
  EXPECT_EQ(next.dwCode, CVideoStreamParser::CODE_GOP);
  // The second read begins with a copy of the sequence header (with its extension).
  r = p.ReadUnit(out.data(), 8192, nullptr, nullptr, false, false);
  ASSERT_EQ(r, static_cast<LONG>(seq.size() + s.size() - secondGop));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(seq.size())), seq);
  EXPECT_EQ(MaskGops(Bytes(out.begin() + static_cast<long>(seq.size()), out.begin() + r)),
            MaskGops(Bytes(s.begin() + static_cast<long>(secondGop), s.end())));
  const auto &units = p.GetFrameList();
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(units[0].lSize, static_cast<LONG>(seq.size()));
  EXPECT_EQ(units[1].llStart, static_cast<LONGLONG>(seq.size()));
  EXPECT_FALSE(p.IsVobuStart());
}

TEST(VideoParser, DvdPackingCopyHandedOutAcrossShortReads) {
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  p.SetInsertHeaders(true);
  p.SetRepeatHeaders(true);
  const Bytes seq = SequenceHeader();
  Bytes s = seq;
  auto g = Gop(0);
  auto i0 = Picture(1, 0);
  s.insert(s.end(), g.begin(), g.end());
  s.insert(s.end(), i0.begin(), i0.end());
  const size_t first = s.size();
  s.insert(s.end(), g.begin(), g.end());
  s.insert(s.end(), i0.begin(), i0.end());
  Feed(p, s, {1000});
  Bytes all;
  BYTE buf[7];
  for (int guard = 0; guard < 1000; ++guard) {
    const LONG r = p.ReadUnit(buf, 7, nullptr, nullptr, false, false);
    if (r == 0) break;
    all.insert(all.end(), buf, buf + r);
  }
  Bytes expect(s.begin(), s.begin() + static_cast<long>(first));
  expect.insert(expect.end(), seq.begin(), seq.end());
  expect.insert(expect.end(), s.begin() + static_cast<long>(first), s.end());
  EXPECT_EQ(MaskGops(all), MaskGops(expect));
}

TEST(VideoParser, UnitReadyNeedsAPictureStartBeyondThePacket) {
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  Bytes s = SequenceHeader();
  auto i0 = Picture(1, 0, 3000);
  s.insert(s.end(), i0.begin(), i0.end());
  Feed(p, s, {5000});
  EXPECT_FALSE(p.IsUnitReady(2048));  // only one picture started
  auto b = Picture(3, 0, 100);
  p.AddMemory(b.data(), static_cast<LONG>(b.size()), MUX_NO_TIME, MUX_NO_TIME);
  EXPECT_FALSE(p.IsUnitReady(2048));  // an I began inside the packet: a later I or P is needed
  auto p1 = Picture(2, 3, 100);
  p.AddMemory(p1.data(), static_cast<LONG>(p1.size()), MUX_NO_TIME, MUX_NO_TIME);
  EXPECT_TRUE(p.IsUnitReady(2048));
  // Headers alone longer than a packet (once the run has begun at an I picture).
  CVideoStreamParser q(MUX_STORE_MEMORY, kPal);
  Bytes start = SequenceHeader();
  auto i1 = Picture(1, 0, 100);
  start.insert(start.end(), i1.begin(), i1.end());
  Feed(q, start, {5000});
  EXPECT_EQ(ReadAll(q).size(), start.size());
  Bytes junk(3000, 0x44);
  q.AddMemory(junk.data(), 3000, MUX_NO_TIME, MUX_NO_TIME);
  EXPECT_TRUE(q.IsUnitReady(2048));
}

// A run that begins inside a GOP begins at its first I picture: the P and B
// pictures before it (and the rest of a picture the data began inside) are
// never written, and the last sequence header seen before them goes in
// front of the I picture's GOP when none follows them.
TEST(VideoParser, ARunBeginsAtItsFirstIPicture) {
  const Bytes seq = SequenceHeader();
  struct Case {
    const char *name;
    bool leadingSequence;  // the source put the sequence header in front of the P picture
    bool partial;  // the data begins inside a picture
    bool secondSequence;  // the I picture's GOP has its own sequence header
  } cases[] = {
      {"HeaderInFront", true, false, false},
      {"HeaderInFrontAndAgain", true, false, true},
      {"NoHeaderInFront", false, false, true},
      {"InsideAPicture", true, true, false},
  };
  for (const Case &c : cases) {
    Bytes lead;
    if (c.partial) lead.assign(700, 0x37);
    if (c.leadingSequence) lead.insert(lead.end(), seq.begin(), seq.end());
    for (int k = 0; k < 3; ++k) {
      auto pic = Picture(k == 0 ? 2 : 3, k + 1, 900 + 50 * k);
      lead.insert(lead.end(), pic.begin(), pic.end());
    }
    // An open GOP: it comes out with broken_link set, as its B pictures
    // lost the picture they refer to.
    Bytes rest, wantRest;
    if (c.secondSequence) rest = seq;
    wantRest = rest;
    auto gop = Gop(0x00), broken = Gop(0x20);
    rest.insert(rest.end(), gop.begin(), gop.end());
    wantRest.insert(wantRest.end(), broken.begin(), broken.end());
    for (int k = 0; k < 6; ++k) {
      auto pic = Picture(k == 0 ? 1 : k % 3 == 0 ? 2 : 3, k, 700);
      rest.insert(rest.end(), pic.begin(), pic.end());
      wantRest.insert(wantRest.end(), pic.begin(), pic.end());
    }
    Bytes want = c.secondSequence ? Bytes() : seq;
    want.insert(want.end(), wantRest.begin(), wantRest.end());
    Bytes s = lead;
    s.insert(s.end(), rest.begin(), rest.end());
    for (auto chunks : {std::vector<size_t>{100000}, std::vector<size_t>{1, 2, 3, 5, 7, 11}, std::vector<size_t>{333}}) {
      for (bool dvd : {false, true}) {
        CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
        p.SetInsertHeaders(dvd);
        p.SetRepeatHeaders(dvd);
        Feed(p, s, chunks);
        Bytes out;
        BYTE buf[2048];
        for (;;) {
          const LONG r = p.ReadUnit(buf, sizeof buf, nullptr, nullptr, false, false);
          if (r == 0) break;
          out.insert(out.end(), buf, buf + r);
        }
        EXPECT_EQ(MaskGops(out), MaskGops(want)) << c.name << " dvd " << dvd << " chunk " << chunks[0];
        // The dropped pictures take no place on the clock: the first GOP reads 0:00:00:00.
        auto gops = FindGops(out);
        ASSERT_FALSE(gops.empty()) << c.name;
        EXPECT_EQ(Bytes(out.begin() + gops[0], out.begin() + gops[0] + 3), (Bytes{0x00, 0x08, 0x00})) << c.name;
      }
    }
  }
  // Without an I picture the stream gives nothing, even at its end.
  CVideoStreamParser p(MUX_STORE_MEMORY, kPal);
  Bytes s = seq;
  for (int k = 0; k < 4; ++k) {
    auto pic = Picture(2, k, 500);
    s.insert(s.end(), pic.begin(), pic.end());
  }
  Feed(p, s, {1000});
  EXPECT_FALSE(p.IsUnitReady(2048));
  EXPECT_TRUE(ReadAll(p).empty());
}

TEST(VideoParser, RefusesWhatDoesNotFitAndResets) {
  CVideoStreamParser p(1000, kPal);
  Bytes s = SequenceHeader();
  auto pic = Picture(1, 0, 1000);
  s.insert(s.end(), pic.begin(), pic.end());
  EXPECT_FALSE(p.AddMemory(s.data(), static_cast<LONG>(s.size()), 0, 0));
  EXPECT_EQ(p.GetTotalCount(), 0);
  EXPECT_TRUE(p.GetCodeList().empty());
  EXPECT_TRUE(p.AddMemory(s.data(), 500, 0, 0));
  p.Reset();
  EXPECT_EQ(p.GetTotalCount(), 0);
  EXPECT_TRUE(p.GetCodeList().empty());
  EXPECT_EQ(p.GetLastTime(), 0);
}

}  // namespace
