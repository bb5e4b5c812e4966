// The audio stores: frames of MPEG audio, AC-3, DTS and LPCM cut from data
// that arrives and is read in pieces unrelated to the frames, and stamped.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "filters/mux/CAudioStreamParsers.h"

namespace {

using Bytes = std::vector<BYTE>;

// A frame: header, then filler that holds no sync pattern.
Bytes Frame(Bytes header, size_t length, BYTE fill = 0x11) {
  header.resize(length, fill);
  return header;
}

Bytes Mp2Frame(bool padded = false, BYTE b1 = 0xFD) {
  // MPEG-1 layer II, 192 kbit/s, 48 kHz: 576 bytes (+1 padded).
  return Frame({0xFF, b1, static_cast<BYTE>(0xA4 | (padded ? 2 : 0)), 0x44}, padded ? 577 : 576);
}
Bytes Ac3Frame() {
  // 48 kHz, frmsizecod 28 (448 kbit/s): 1,792 bytes.
  return Frame({0x0B, 0x77, 0x12, 0x34, 0x1C, 0x40, 0x40}, 1792);
}
Bytes DtsFrame(int length) {
  // 16-bit big-endian core: FTYPE 1, SHORT 31, CPF 0, NBLKS 15 (512 samples),
  // FSIZE length-1, AMODE 2, SFREQ 13 (48 kHz), RATE 15.
  unsigned long long bits = 0;
  auto put = [&](unsigned long long v, int n) { bits = (bits << n) | (v & ((1ULL << n) - 1)); };
  put(1, 1), put(31, 5), put(0, 1), put(15, 7), put(static_cast<unsigned>(length - 1), 14), put(2, 6), put(13, 4),
      put(15, 5), put(0, 5);
  Bytes h = {0x7F, 0xFE, 0x80, 0x01};
  for (int i = 5; i >= 0; --i) h.push_back(static_cast<BYTE>(bits >> (8 * i)));
  return Frame(h, static_cast<size_t>(length));
}

Bytes Repeat(const Bytes &frame, int count) {
  Bytes s;
  for (int i = 0; i < count; ++i) s.insert(s.end(), frame.begin(), frame.end());
  return s;
}

struct Cut {
  LONGLONG position;  // stream offset of the frame
  LONGLONG decode, presentation, duration;
};

// Feeds `s` in pieces of `add` bytes (cycled; each piece stamped with
// `stamp(offset)`), reads in pieces of `read` bytes whenever enough is held,
// and collects every frame entry with its stream position.
std::vector<Cut> CutAll(CMpegAudioStreamParser &p, const Bytes &s, std::vector<LONG> add, LONG read, bool refer,
                     LONGLONG (*stamp)(size_t) = nullptr) {
  std::vector<Cut> cuts;
  LONGLONG readTotal = 0;
  size_t at = 0, k = 0;
  Bytes buf(static_cast<size_t>(read));
  auto drain = [&](bool end) {
    while (end ? p.GetTotalCount() > 0 : p.HasUnit(read)) {
      const LONG r = p.ReadUnit(buf.data(), read, nullptr, nullptr, refer, false);
      if (r <= 0) break;
      for (const auto &f : p.GetFrameList())
        cuts.push_back({readTotal + f.llStart, f.llDecodeTime, f.llPresentationTime, f.llDuration});
      readTotal += r;
    }
  };
  while (at < s.size()) {
    const size_t n = std::min<size_t>(static_cast<size_t>(add[k++ % add.size()]), s.size() - at);
    const LONGLONG t = stamp ? stamp(at) : MUX_NO_TIME;
    EXPECT_TRUE(p.AddMemory(s.data() + at, static_cast<LONG>(n), t, MUX_NO_TIME));
    at += n;
    drain(false);
  }
  drain(true);
  return cuts;
}

TEST(AudioParsers, FramesAreCutWhereverTheBuffersAndReadsSplitThem) {
  struct Case {
    const char *name;
    Bytes frame;
    double duration;
  } cases[] = {
      {"mp2", Mp2Frame(), 2160.0},
      {"ac3", Ac3Frame(), 2880.0},
      {"dts", DtsFrame(1006), 960.0},
  };
  for (const auto &c : cases) {
    for (auto add : {std::vector<LONG>{4096}, std::vector<LONG>{1, 3, 700, 5}, std::vector<LONG>{100000}}) {
      for (LONG read : {2019, 300, 64}) {
        std::unique_ptr<CMpegAudioStreamParser> p;
        if (std::string(c.name) == "mp2") p = std::make_unique<CMpegAudioStreamParser>(MUX_STORE_MEMORY);
        if (std::string(c.name) == "ac3") p = std::make_unique<CAc3StreamParser>(MUX_STORE_MEMORY);
        if (std::string(c.name) == "dts") p = std::make_unique<CDtsStreamParser>(MUX_STORE_MEMORY);
        const Bytes s = Repeat(c.frame, 20);
        auto cuts = CutAll(*p, s, add, read, false);
        ASSERT_EQ(cuts.size(), 20u) << c.name << " read " << read;
        for (size_t i = 0; i < cuts.size(); ++i) {
          EXPECT_EQ(cuts[i].position, static_cast<LONGLONG>(i * c.frame.size())) << c.name << " " << i;
          // Without refer original: 0, then one frame duration later each.
          EXPECT_EQ(cuts[i].decode, static_cast<LONGLONG>(i * c.duration)) << c.name << " " << i;
          EXPECT_EQ(cuts[i].presentation, cuts[i].decode);
          EXPECT_EQ(cuts[i].duration, static_cast<LONGLONG>(c.duration));
        }
        EXPECT_EQ(p->GetLastTime(), static_cast<LONGLONG>(19 * c.duration));
      }
    }
  }
}

TEST(AudioParsers, MpegAudioPaddingLayerOneAndChangedHeaders) {
  // A padded frame is found again one byte later.
  Bytes s = Mp2Frame();
  for (auto f : {Mp2Frame(true), Mp2Frame(), Mp2Frame(true), Mp2Frame()}) s.insert(s.end(), f.begin(), f.end());
  CMpegAudioStreamParser p(MUX_STORE_MEMORY);
  auto cuts = CutAll(p, s, {1000}, 1500, false);
  ASSERT_EQ(cuts.size(), 5u);
  EXPECT_EQ(cuts[2].position, 576 + 577);
  EXPECT_EQ(cuts[4].position, 576 + 577 + 576 + 577);

  // A header whose first two bytes differ from the locked ones (protection
  // bit) is no frame: the search goes on byte by byte to the next good one.
  Bytes t = Mp2Frame();
  auto changed = Mp2Frame(false, 0xFC);
  t.insert(t.end(), changed.begin(), changed.end());
  auto good = Mp2Frame();
  t.insert(t.end(), good.begin(), good.end());
  CMpegAudioStreamParser q(MUX_STORE_MEMORY);
  cuts = CutAll(q, t, {333}, 1000, false);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].position, 0);
  EXPECT_EQ(cuts[1].position, 2 * 576);

  // Layer I, 384 kbit/s, 48 kHz: 96 slots of 4 bytes; 384 samples.
  Bytes l1 = Frame({0xFF, 0xFF, 0xC4, 0x00}, 384);
  CMpegAudioStreamParser r(MUX_STORE_MEMORY);
  cuts = CutAll(r, Repeat(l1, 10), {100}, 200, false);
  ASSERT_EQ(cuts.size(), 10u);
  EXPECT_EQ(cuts[9].position, 9 * 384);
  EXPECT_EQ(cuts[1].decode, 720);

  // MPEG-2 layer III, 64 kbit/s, 24 kHz: 192-byte frames, cut in units of
  // two counted as 1,152 samples.
  Bytes l3 = Frame({0xFF, 0xF3, 0x84, 0x00}, 192);
  CMpegAudioStreamParser m(MUX_STORE_MEMORY);
  cuts = CutAll(m, Repeat(l3, 10), {100}, 200, false);
  ASSERT_EQ(cuts.size(), 5u);
  EXPECT_EQ(cuts[1].position, 384);
  EXPECT_EQ(cuts[1].decode, 4320);

  // Leading garbage with a sync-like word does not lock the stream out.
  Bytes g = {0xFF, 0xF0, 0x00, 0x00, 0x12};
  auto f = Repeat(Mp2Frame(), 3);
  g.insert(g.end(), f.begin(), f.end());
  CMpegAudioStreamParser n(MUX_STORE_MEMORY);
  cuts = CutAll(n, g, {4096}, 1000, false);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(cuts[0].position, 5);
}

TEST(AudioParsers, ReferOriginalTakesTheTimesOfTheSampleAFrameBeganIn) {
  // Samples of 1,000 bytes stamped 10,000 + their offset; frames of 576.
  const Bytes s = Repeat(Mp2Frame(), 6);
  CMpegAudioStreamParser p(MUX_STORE_MEMORY);
  auto cuts = CutAll(p, s, {1000}, 700, true, [](size_t at) { return static_cast<LONGLONG>(10000 + at); });
  ASSERT_EQ(cuts.size(), 6u);
  // Frame 0 at 0 (sample 0), frame 1 at 576 (no sample began since: running
  // time), frame 2 at 1152 (sample 1000), frame 3 at 1728 (running), frame 4
  // at 2304 (sample 2000), frame 5 at 2880 (running).
  EXPECT_EQ(cuts[0].decode, 10000);
  EXPECT_EQ(cuts[1].decode, 10000 + 2160);
  EXPECT_EQ(cuts[2].decode, 11000);
  EXPECT_EQ(cuts[3].decode, 11000 + 2160);
  EXPECT_EQ(cuts[4].decode, 12000);
  EXPECT_EQ(cuts[5].decode, 12000 + 2160);
  // A sample without times: the frame falls back to the running time.
  CMpegAudioStreamParser q(MUX_STORE_MEMORY);
  cuts = CutAll(q, Repeat(Mp2Frame(), 2), {576}, 576, true);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].decode, 0);
  EXPECT_EQ(cuts[1].decode, 2160);
}

// A packet carries the time of its first frame only; a decoder plays the
// frames after it one after another. So a frame whose own time lies
// clearly later than the frames before it end (a gap, as where two cut
// segments meet) begins a read, and a packet, of its own. A time stamp a
// tick off (its rounding) does not.
TEST(AudioParsers, ReferOriginalStartsANewReadAtAFrameThatComesLate) {
  const Bytes two = Repeat(Ac3Frame(), 2);  // 1,792 bytes and 2,880 ticks each
  CAc3StreamParser p(MUX_STORE_MEMORY);
  ASSERT_TRUE(p.AddMemory(two.data(), static_cast<LONG>(two.size()), 1000, MUX_NO_TIME));
  ASSERT_TRUE(p.AddMemory(two.data(), static_cast<LONG>(two.size()), 1000 + 2 * 2880 + 1440, MUX_NO_TIME));
  ASSERT_TRUE(p.AddMemory(two.data(), static_cast<LONG>(two.size()), 1000 + 4 * 2880 + 1440 + 1, MUX_NO_TIME));
  Bytes buf(6 * 1792);
  LONGLONG pts = MUX_NO_TIME, dts = MUX_NO_TIME;
  EXPECT_EQ(2 * 1792, p.ReadUnit(buf.data(), 6 * 1792, &pts, &dts, true, false));
  EXPECT_EQ(1000, pts);
  ASSERT_EQ(2u, p.GetFrameList().size());
  EXPECT_EQ(1000 + 2880, p.GetFrameList()[1].llDecodeTime);
  EXPECT_EQ(4 * 1792, p.ReadUnit(buf.data(), 6 * 1792, &pts, &dts, true, false));
  EXPECT_EQ(1000 + 2 * 2880 + 1440, pts);
  ASSERT_EQ(4u, p.GetFrameList().size());
  EXPECT_EQ(1000 + 4 * 2880 + 1440 + 1, p.GetFrameList()[2].llDecodeTime);
  EXPECT_EQ(0, p.GetTotalCount());
  // Without refer original the frames run on without a gap: nothing to keep apart.
  CAc3StreamParser q(MUX_STORE_MEMORY);
  ASSERT_TRUE(q.AddMemory(two.data(), static_cast<LONG>(two.size()), 1000, MUX_NO_TIME));
  ASSERT_TRUE(q.AddMemory(two.data(), static_cast<LONG>(two.size()), 1000 + 2 * 2880 + 1440, MUX_NO_TIME));
  EXPECT_EQ(4 * 1792, q.ReadUnit(buf.data(), 6 * 1792, &pts, &dts, false, false));
}

TEST(AudioParsers, LpcmBlocksAndTimeCorrections) {
  // 16-bit stereo 48 kHz: 320 bytes per 1/600 s, 1,536,000 bit/s.
  const LONG block = 320;
  Bytes s(static_cast<size_t>(block) * 10);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<BYTE>(i);
  CLpcmStreamParser p(MUX_STORE_MEMORY, block, 1536000);
  auto cuts = CutAll(p, s, {500}, 700, false);
  ASSERT_EQ(cuts.size(), 10u);
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].position, static_cast<LONGLONG>(i) * block);
    EXPECT_EQ(cuts[i].decode, static_cast<LONGLONG>(i) * 150);
  }
  // Refer original: a frame that begins d bytes into a stamped sample plays
  // d x 8 x 90,000 / bit rate after the sample's time: here the sample began
  // 180 bytes before the frame at 320 (84 ticks); the frames after it run on.
  CLpcmStreamParser q(MUX_STORE_MEMORY, block, 1536000);
  ASSERT_TRUE(q.AddMemory(s.data(), 140, 50000, MUX_NO_TIME));
  ASSERT_TRUE(q.AddMemory(s.data() + 140, 1000, 60000, MUX_NO_TIME));
  Bytes out(1140);
  LONGLONG pts = 0, dts = 0;
  ASSERT_EQ(q.ReadUnit(out.data(), 1140, &pts, &dts, true, false), 1140);
  const auto &f = q.GetFrameList();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].llPresentationTime, 50000);
  EXPECT_EQ(f[1].llStart, 320);
  EXPECT_EQ(f[1].llPresentationTime, 60000 + 180 * 8 * 90000 / 1536000);
  EXPECT_EQ(f[2].llPresentationTime, f[1].llPresentationTime + 150);
  EXPECT_EQ(f[3].llPresentationTime, f[1].llPresentationTime + 300);
  EXPECT_EQ(pts, 50000);
  // ReadUnit moves the reported PTS back by the bytes before the first frame.
  CLpcmStreamParser r(MUX_STORE_MEMORY, block, 1536000);
  r.AddMemory(s.data(), 3200, 90000, MUX_NO_TIME);
  r.ReadUnit(out.data(), 100, &pts, &dts, true, false);  // no frame begins after offset 0 but the first
  r.ReadUnit(out.data(), 1000, &pts, &dts, false, false);
  ASSERT_FALSE(r.GetFrameList().empty());
  EXPECT_EQ(r.GetFrameList()[0].llStart, 220);
  // The first read took the sample's 90,000 for frame 0; the next frame runs on.
  EXPECT_EQ(pts, 90000 + 150 - 220 * 8 * 90000 / 1536000);
}

// Refer original: senders stamp LPCM loosely, so frames keep to the sample
// clock set at the first stamped frame while the samples' times stray from it
// by up to 20 ms, and the clock follows a sample whose time leaves it by more
// (a gap or a jump in the source). A frame 100 bytes into a sample plays
// 100 x 8 x 90,000 / 1,536,000 = 46.875 ticks after it: 47, rounded once.
TEST(AudioParsers, LpcmFramesKeepToTheSampleClockUntilTheSourceJumps) {
  const LONG block = 320;
  Bytes s(static_cast<size_t>(block) * 12, 0x5A);
  CLpcmStreamParser p(MUX_STORE_MEMORY, block, 1536000);
  ASSERT_TRUE(p.AddMemory(s.data(), 220, 10000, MUX_NO_TIME));
  // Bytes 220 on: stamped 900 ticks late (ffmpeg's stray), then a jump of a second.
  ASSERT_TRUE(p.AddMemory(s.data() + 220, 1000, 10000 + 103 + 900, MUX_NO_TIME));
  ASSERT_TRUE(p.AddMemory(s.data() + 1220, 2620, 100000, MUX_NO_TIME));
  Bytes out(s.size());
  LONGLONG pts = 0, dts = 0;
  ASSERT_EQ(p.ReadUnit(out.data(), static_cast<LONG>(s.size()), &pts, &dts, true, false),
            static_cast<LONG>(s.size()));
  const auto &f = p.GetFrameList();
  ASSERT_EQ(f.size(), 12u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f[i].llPresentationTime, 10000 + 150 * static_cast<LONGLONG>(i)) << i;
  // Frame 4 (byte 1280) begins 60 bytes into the jumped sample: 28.125 ticks.
  EXPECT_EQ(f[4].llPresentationTime, 100000 + 28);
  for (size_t i = 5; i < f.size(); ++i)
    EXPECT_EQ(f[i].llPresentationTime, f[4].llPresentationTime + 150 * static_cast<LONGLONG>(i - 4)) << i;

  CLpcmStreamParser q(MUX_STORE_MEMORY, block, 1536000);
  ASSERT_TRUE(q.AddMemory(s.data(), 220, 5000, MUX_NO_TIME));
  ASSERT_TRUE(q.AddMemory(s.data() + 220, 1000, 7000, MUX_NO_TIME));
  ASSERT_EQ(q.ReadUnit(out.data(), 1220, &pts, &dts, true, false), 1220);
  ASSERT_EQ(q.GetFrameList().size(), 4u);
  EXPECT_EQ(q.GetFrameList()[1].llPresentationTime, 7000 + 47);
}

TEST(AudioParsers, HasUnitCountsTheHeaderBehindTheData) {
  CAc3StreamParser a(MUX_STORE_MEMORY);
  Bytes s(106, 0x11);
  a.AddMemory(s.data(), 106, MUX_NO_TIME, MUX_NO_TIME);
  EXPECT_TRUE(a.HasUnit(100));  // 100 + 7 - 1
  EXPECT_FALSE(a.HasUnit(101));
  CLpcmStreamParser l(MUX_STORE_MEMORY, 320, 1536000);
  l.AddMemory(s.data(), 106, MUX_NO_TIME, MUX_NO_TIME);
  EXPECT_TRUE(l.HasUnit(106));
  EXPECT_FALSE(l.HasUnit(107));
}

TEST(AudioParsers, TruncatedLastHeaderIsNoFrameAndNothingIsReadPastTheStore) {
  Bytes s = Repeat(Ac3Frame(), 2);
  s.push_back(0x0B);
  s.push_back(0x77);  // a header cut off by the end of the stream
  CAc3StreamParser p(MUX_STORE_MEMORY);
  auto cuts = CutAll(p, s, {1000}, 2000, false);
  EXPECT_EQ(cuts.size(), 2u);
  p.Reset();
  EXPECT_EQ(p.GetTotalCount(), 0);
  EXPECT_EQ(p.GetLastTime(), 0);
}

}  // namespace
