// The DVD audio decoder filter alone, between a test source and a test sink:
// its PCM against the system liba52 and libdca called directly (and ffmpeg),
// its times and flags, and damaged or split input.
#include <algorithm>
#include <cstdlib>

#include "audio_test_support.h"
#include "filters/common/StreamHelpers.h"

using namespace audiotest;

namespace {

std::string MediaOrFixture(const std::string &name) {
  if (name.find("/fx:") == 0) return Fixture(name.substr(4));
  return HaveMedia(name) ? MediaPath(name) : "";
}

// ---- PCM equals the libraries' own output -------------------------------------------------

struct Stream {
  const char *name;
  const char *file;  // a media fixture, or "/fx:" and one of this program's fixtures
  bool dts;
  size_t chunk;
};

class DecodesLikeTheLibrary : public ::testing::TestWithParam<Stream> {};

TEST_P(DecodesLikeTheLibrary, SampleForSample) {
  const Stream &s = GetParam();
  const std::string path = MediaOrFixture(s.file);
  ASSERT_FALSE(path.empty()) << "fixture missing: " << s.file;
  const Bytes es = ReadFile(path);
  const std::vector<RefFrame> ref = s.dts ? ReferenceDts(es) : ReferenceAc3(es);
  ASSERT_GT(ref.size(), 10u);
  DecoderRun run(s.dts ? MEDIASUBTYPE_DTS : MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  run.Feed(es, s.chunk);
  const Pcm out = ToPcm(run.Output());
  const Pcm expected = Concat(ref);
  ASSERT_EQ(expected.size(), out.size());
  EXPECT_TRUE(expected == out);
  // Some signal came through, in both channels.
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 1000);
  EXPECT_EQ(1, run.h->sink->EndOfStreamCount());
}

const Stream kStreams[] = {
    {"Ac3Stereo", "ac3_stereo.ac3", false, 2048},
    {"Ac3Stereo_OddPieces", "ac3_stereo.ac3", false, 997},
    {"Ac3FivePointOne", "ac3_51.ac3", false, 2048},
    {"Ac3Mono", "/fx:ac3_mono.ac3", false, 2048},
    {"DtsStereo", "dts.dts", true, 2048},
    {"DtsStereo_OddPieces", "dts.dts", true, 1999},
    {"DtsFivePointOne", "/fx:dts_51.dts", true, 2048},
};
INSTANTIATE_TEST_SUITE_P(Decoder, DecodesLikeTheLibrary, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<Stream> &info) { return std::string(info.param.name); });

TEST(Decoder, MonoAc3GivesTwoEqualChannels) {
  const std::string path = Fixture("ac3_mono.ac3");
  ASSERT_FALSE(path.empty());
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3, 48000, 1);
  ASSERT_EQ(S_OK, run.connectResult);
  EXPECT_EQ(2, run.filter->OutputFormat().nChannels);
  run.Feed(ReadFile(path), 4096);
  const Pcm out = ToPcm(run.Output());
  ASSERT_FALSE(out.empty());
  for (size_t i = 0; i + 1 < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << i;
}

// ffmpeg's own AC-3 decoder agrees within a few steps of the last bit.
TEST(Decoder, StereoAc3AgreesWithFfmpeg) {
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3"));
  const std::string path = MediaPath("ac3_stereo.ac3");
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  run.Feed(ReadFile(path), 2048);
  const Pcm out = ToPcm(run.Output());
  int status = -1;
  const std::string raw = trellant::test::RunCapture(
      "ffmpeg -nostdin -v error -i " + trellant::test::ShellQuote(path) + " -ac 2 -f s16le -", &status);
  ASSERT_EQ(0, status);
  const Pcm ff = ToPcm(Bytes(raw.begin(), raw.end()));
  ASSERT_EQ(ff.size(), out.size());
  // The last frame holds the tone's abrupt end, where the two decoders
  // differ by up to about 16; elsewhere they agree within 3, mostly exactly.
  const size_t lastFrame = out.size() - 1536 * 2;
  int worst = 0;
  size_t different = 0;
  for (size_t i = 0; i < lastFrame; ++i) {
    worst = std::max(worst, std::abs(out[i] - ff[i]));
    different += out[i] != ff[i];
  }
  EXPECT_LE(worst, 4);
  EXPECT_LT(different, lastFrame / 5);
  int tail = 0;
  for (size_t i = lastFrame; i < out.size(); ++i) tail = std::max(tail, std::abs(out[i] - ff[i]));
  EXPECT_LE(tail, 32);
}

// ---- DTS sync forms -----------------------------------------------------------------------

// The frames of a 16-bit big-endian DTS stream rewritten in another form:
// 16-bit little-endian, or 14 data bits in each 16-bit word (the top two
// bits repeating bit 13), either byte order. A 14-bit frame holds
// 2 x floor(4 n / 7) bytes for an n-byte 16-bit frame.
Bytes RewriteDts(const Bytes &es, const std::vector<RefFrame> &frames, bool fourteen, bool littleEndian) {
  Bytes out;
  for (const RefFrame &f : frames) {
    const BYTE *p = &es[f.offset];
    std::vector<WORD> words;
    if (!fourteen) {
      for (size_t i = 0; i + 1 < f.size; i += 2) words.push_back(static_cast<WORD>(p[i] << 8 | p[i + 1]));
    } else {
      const size_t count = 4 * f.size / 7;
      for (size_t w = 0; w < count; ++w) {
        WORD v = 0;
        for (int b = 0; b < 14; ++b) {
          const size_t bit = w * 14 + static_cast<size_t>(b);
          v = static_cast<WORD>(v << 1 | (bit / 8 < f.size ? (p[bit / 8] >> (7 - bit % 8)) & 1 : 0));
        }
        if (v & 0x2000) v |= 0xC000;
        words.push_back(v);
      }
    }
    for (WORD v : words) {
      out.push_back(static_cast<BYTE>(littleEndian ? v & 0xFF : v >> 8));
      out.push_back(static_cast<BYTE>(littleEndian ? v >> 8 : v & 0xFF));
    }
  }
  return out;
}

TEST(Decoder, EveryDtsSyncFormGivesTheSamePcm) {
  ASSERT_TRUE(HaveMedia("dts.dts"));
  const Bytes es = ReadFile(MediaPath("dts.dts"));
  const std::vector<RefFrame> frames = ReferenceDts(es);
  const Pcm expected = Concat(frames);
  const struct {
    const char *name;
    bool fourteen, little;
    BYTE first[4];
  } forms[] = {{"16-bit little-endian", false, true, {0xFE, 0x7F, 0x01, 0x80}},
               {"14-bit big-endian", true, false, {0x1F, 0xFF, 0xE8, 0x00}},
               {"14-bit little-endian", true, true, {0xFF, 0x1F, 0x00, 0xE8}}};
  for (const auto &form : forms) {
    const Bytes rewritten = RewriteDts(es, frames, form.fourteen, form.little);
    ASSERT_TRUE(std::equal(form.first, form.first + 4, rewritten.begin())) << form.name;
    DecoderRun run(MEDIASUBTYPE_DTS);
    ASSERT_EQ(S_OK, run.connectResult);
    run.Feed(rewritten, 1500);
    const Pcm out = ToPcm(run.Output());
    EXPECT_EQ(expected.size(), out.size()) << form.name;
    EXPECT_TRUE(expected == out) << form.name;
  }
}

// ---- times and flags ----------------------------------------------------------------------

class Ac3Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveMedia("ac3_stereo.ac3"));
    es = ReadFile(MediaPath("ac3_stereo.ac3"));
    ref = ReferenceAc3(es);
    ASSERT_GT(ref.size(), 8u);
  }
  Bytes Frames(size_t first, size_t count) const {
    return Bytes(es.begin() + static_cast<long>(ref[first].offset),
                 es.begin() + static_cast<long>(ref[first + count - 1].offset + ref[first + count - 1].size));
  }
  Bytes es;
  std::vector<RefFrame> ref;
};

TEST_F(Ac3Frames, EachFrameLastsItsSamplesAtTheInputRate) {
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  const REFERENCE_TIME first = 1000;
  for (size_t i = 0; i < 4; ++i) {
    const REFERENCE_TIME t = first + static_cast<REFERENCE_TIME>(i) * 320000;
    ASSERT_EQ(S_OK, run.Deliver(Frames(i, 1), i == 0 ? &t : nullptr, i == 0));
  }
  const auto samples = run.Samples();
  ASSERT_EQ(4u, samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const REFERENCE_TIME start = first + static_cast<REFERENCE_TIME>(i) * 320000;
    EXPECT_EQ(6144u, samples[i].data.size());
    EXPECT_EQ(S_OK, samples[i].timeResult);
    EXPECT_EQ(start, samples[i].start) << i;
    EXPECT_EQ(start + 320000, samples[i].stop) << i;
    EXPECT_TRUE(samples[i].hasMediaTime);
    EXPECT_EQ(static_cast<LONGLONG>(i) * 1536, samples[i].mediaStart);
    EXPECT_EQ(static_cast<LONGLONG>(i + 1) * 1536, samples[i].mediaStop);
    EXPECT_TRUE(samples[i].sync);
    EXPECT_EQ(i == 0, samples[i].discontinuity) << i;
  }
}

TEST_F(Ac3Frames, AFrameSplitAcrossSamplesTakesTheTimeOfItsFirstByte) {
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  const Bytes three = Frames(0, 3);
  const size_t cut = ref[0].size + ref[1].size / 2;
  const REFERENCE_TIME t1 = 5000000, t2 = 9999999;
  ASSERT_EQ(S_OK, run.Deliver(Bytes(three.begin(), three.begin() + static_cast<long>(cut)), &t1));
  // Half of the second frame waits for the rest.
  ASSERT_EQ(1u, run.h->sink->SampleCount());
  // A sample in between without a time keeps the byte count in step.
  const auto middle = three.begin() + static_cast<long>(cut);
  ASSERT_EQ(S_OK, run.Deliver(Bytes(middle, middle + 10), nullptr, false));
  ASSERT_EQ(S_OK, run.Deliver(Bytes(middle + 10, three.end()), &t2));
  const auto samples = run.Samples();
  ASSERT_EQ(3u, samples.size());
  EXPECT_EQ(t1, samples[0].start);
  EXPECT_EQ(t1 + 320000, samples[1].start);  // began in the first sample, whose time is used
  EXPECT_EQ(t2, samples[2].start);           // began in the third
  EXPECT_TRUE(Concat({ref[0], ref[1], ref[2]}) == ToPcm(run.Output()));
}

TEST_F(Ac3Frames, TheFirstOutputAfterASeekIsADiscontinuity) {
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  const REFERENCE_TIME t0 = 0, t1 = 40000000;
  const Bytes two = Frames(0, 2);
  // One frame and a half; the half is dropped by the seek.
  ASSERT_EQ(S_OK, run.Deliver(Bytes(two.begin(), two.end() - 100), &t0));
  ASSERT_EQ(S_OK, run.Deliver(Frames(5, 2), &t1, true, true));
  const auto samples = run.Samples();
  ASSERT_EQ(3u, samples.size());
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_TRUE(samples[1].discontinuity);
  EXPECT_FALSE(samples[2].discontinuity);
  EXPECT_EQ(t1, samples[1].start);
  EXPECT_EQ(t1 + 320000, samples[2].start);
  EXPECT_EQ(0, samples[1].mediaStart);
  // The same again after a stop and a new run.
  ASSERT_EQ(S_OK, run.h->Stop());
  ASSERT_EQ(S_OK, run.h->Run());
  ASSERT_EQ(S_OK, run.Deliver(Frames(3, 1), &t0));
  const auto after = run.Samples();
  ASSERT_EQ(4u, after.size());
  EXPECT_TRUE(after[3].discontinuity);
}

TEST_F(Ac3Frames, StoppingWhenPausedFlushesDownstreamFirst) {
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  ASSERT_EQ(S_OK, run.Deliver(Frames(0, 1)));
  ASSERT_EQ(S_OK, run.h->Pause());
  ASSERT_EQ(S_OK, run.h->Stop());
  EXPECT_EQ(1, run.h->sink->BeginFlushCount());
  EXPECT_EQ(1, run.h->sink->EndFlushCount());
}

// ---- damaged and split input ----------------------------------------------------------------

TEST_F(Ac3Frames, ADamagedFrameIsDroppedAndDecodingGoesOn) {
  Bytes damaged = es;
  const size_t bad = ref.size() - 5;  // near the end, in the last input sample
  damaged[ref[bad].offset + ref[bad].size / 2] ^= 0x20;
  Bytes without = es;
  without.erase(without.begin() + static_cast<long>(ref[bad].offset),
                without.begin() + static_cast<long>(ref[bad].offset + ref[bad].size));
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  run.Feed(damaged, 32768);
  const Pcm out = ToPcm(run.Output());
  const Pcm expected = Concat(ReferenceAc3(without));
  EXPECT_EQ((ref.size() - 1) * 1536 * 2, out.size());
  EXPECT_TRUE(expected == out);
}

// A frame cut short (as at a cut in a transport stream) claims a span that
// reaches into the frames behind it: only the cut frame is lost.
TEST_F(Ac3Frames, APartialFrameLosesOnlyItself) {
  const Bytes f0 = Frames(0, 1), f1 = Frames(1, 1), rest = Frames(2, 2);
  Bytes stream = f0;
  stream.insert(stream.end(), f1.begin(), f1.begin() + static_cast<long>(f1.size() / 3));
  stream.insert(stream.end(), rest.begin(), rest.end());
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  ASSERT_EQ(S_OK, run.Deliver(stream));
  Bytes without = f0;
  without.insert(without.end(), rest.begin(), rest.end());
  const Pcm out = ToPcm(run.Output());
  EXPECT_EQ(3u * 1536 * 2, out.size());
  EXPECT_TRUE(Concat(ReferenceAc3(without)) == out);
}

TEST_F(Ac3Frames, SyncWordsSplitAcrossSamplesAndFalseOnes) {
  // Frame 0, then junk ending in 0x0B | 0x77 and a header no frame has,
  // then frame 1 whose own sync word is cut between two samples, frame 2.
  const Bytes f0 = Frames(0, 1), f1 = Frames(1, 1), f2 = Frames(2, 1);
  Bytes a = f0;
  a.insert(a.end(), {0x00, 0x0B});
  Bytes b = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0B, 0x77, 0x0B};
  b.push_back(f1[0]);
  Bytes c(f1.begin() + 1, f1.end());
  c.insert(c.end(), f2.begin(), f2.end());
  DecoderRun run(MEDIASUBTYPE_DOLBY_AC3);
  ASSERT_EQ(S_OK, run.connectResult);
  ASSERT_EQ(S_OK, run.Deliver(a));
  ASSERT_EQ(S_OK, run.Deliver(b));
  ASSERT_EQ(S_OK, run.Deliver(c));
  EXPECT_TRUE(Concat({ref[0], ref[1], ref[2]}) == ToPcm(run.Output()));
}

TEST(Decoder, ADtsFrameTheLibraryRefusesIsSkipped) {
  ASSERT_TRUE(HaveMedia("dts.dts"));
  Bytes es = ReadFile(MediaPath("dts.dts"));
  const std::vector<RefFrame> clean = ReferenceDts(es);
  ASSERT_GT(clean.size(), 20u);
  // A bit behind the header: the header parser still takes the frame, the
  // frame decoder does not.
  const size_t bad = clean.size() / 2;
  es[clean[bad].offset + 13] ^= 0x04;
  const std::vector<RefFrame> damaged = ReferenceDts(es);
  ASSERT_EQ(clean.size(), damaged.size());
  ASSERT_TRUE(damaged[bad].pcm.empty()) << "libdca took the damaged frame";
  DecoderRun run(MEDIASUBTYPE_DTS);
  ASSERT_EQ(S_OK, run.connectResult);
  run.Feed(es, 4096);
  const Pcm out = ToPcm(run.Output());
  EXPECT_EQ((clean.size() - 1) * 512 * 2, out.size());
  EXPECT_TRUE(Concat(damaged) == out);
}

// ---- LPCM ----------------------------------------------------------------------------------

TEST(Lpcm, WholeSampleFramesAreConvertedAndTheRestWaits) {
  DecoderRun run(MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 1, 16);
  ASSERT_EQ(S_OK, run.connectResult);
  Bytes in(5001);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(S_OK, run.Deliver(in));
  auto samples = run.Samples();
  ASSERT_EQ(1u, samples.size());
  ASSERT_EQ(5000u, samples[0].data.size());
  EXPECT_EQ(in[1], samples[0].data[0]);
  EXPECT_EQ(in[0], samples[0].data[1]);
  EXPECT_EQ(10000000LL * 2500 / 48000, samples[0].stop - samples[0].start);
  ASSERT_EQ(S_OK, run.Deliver(Bytes{0x12}));
  samples = run.Samples();
  ASSERT_EQ(2u, samples.size());
  EXPECT_EQ((Bytes{0x12, in[5000]}), samples[1].data);
}

TEST(Lpcm, TwentyFourBitGroupsSplitAnywhereComeBackWhole) {
  DecoderRun run(MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 2, 24);
  ASSERT_EQ(S_OK, run.connectResult);
  EXPECT_EQ(24, run.filter->OutputFormat().wBitsPerSample);
  EXPECT_EQ(6, run.filter->OutputFormat().nBlockAlign);
  Bytes pcm(12 * 3000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<BYTE>(i * 13 + i / 7);
  Bytes lpcm = pcm;
  ASSERT_EQ(static_cast<LONG>(lpcm.size()), ConvertPcmToDvdLpcm(lpcm.data(), static_cast<LONG>(lpcm.size()), 24, 2));
  run.Feed(lpcm, 2011);
  EXPECT_TRUE(pcm == run.Output());
  for (const auto &s : run.Samples()) EXPECT_EQ(0u, s.data.size() % 6);
}

// ---- connection ----------------------------------------------------------------------------

TEST(Connection, FormatsItCannotDecodeAreRefused) {
  const struct {
    const char *name;
    const GUID *subtype;
    DWORD rate;
    WORD channels, bits;
  } refused[] = {
      {"AC-3 at 0 Hz", &MEDIASUBTYPE_DOLBY_AC3, 0, 2, 0},
      {"DTS with 0 channels", &MEDIASUBTYPE_DTS, 48000, 0, 0},
      {"LPCM with 0 channels", &MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 0, 16},
      {"LPCM at 0 Hz", &MEDIASUBTYPE_DVD_LPCM_AUDIO, 0, 2, 16},
      {"12-bit LPCM", &MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 2, 12},
      {"MPEG-2 audio", &MEDIASUBTYPE_MPEG2_AUDIO, 48000, 2, 16},
      {"PCM", &MEDIASUBTYPE_PCM, 48000, 2, 16},
  };
  for (const auto &r : refused) {
    DecoderRun run(*r.subtype, r.rate, r.channels, r.bits);
    EXPECT_NE(S_OK, run.connectResult) << r.name;
  }
}

TEST(Connection, OutputFormats) {
  const struct {
    const GUID *subtype;
    DWORD rate;
    WORD channels, bits;
    WORD outChannels, outBits;
  } cases[] = {
      {&MEDIASUBTYPE_DOLBY_AC3, 48000, 6, 0, 2, 16},       {&MEDIASUBTYPE_DOLBY_AC3, 44100, 1, 0, 2, 16},
      {&MEDIASUBTYPE_DTS, 48000, 6, 0, 2, 16},             {&MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 2, 16, 2, 16},
      {&MEDIASUBTYPE_DVD_LPCM_AUDIO, 96000, 6, 24, 6, 24}, {&MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 2, 20, 2, 24},
  };
  for (const auto &c : cases) {
    DecoderRun run(*c.subtype, c.rate, c.channels, c.bits);
    ASSERT_EQ(S_OK, run.connectResult);
    const CMediaType &mt = run.h->sink->Pin()->CurrentMediaType();
    EXPECT_TRUE(*mt.Type() == MEDIATYPE_Audio);
    EXPECT_TRUE(*mt.Subtype() == MEDIASUBTYPE_PCM);
    ASSERT_GE(mt.FormatLength(), 18u);
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.Format(), 18);
    EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
    EXPECT_EQ(c.rate, wfx.nSamplesPerSec);
    EXPECT_EQ(c.outChannels, wfx.nChannels);
    EXPECT_EQ(c.outBits, wfx.wBitsPerSample);
    EXPECT_EQ(c.outChannels * c.outBits / 8, wfx.nBlockAlign);
    EXPECT_EQ(c.rate * wfx.nBlockAlign, wfx.nAvgBytesPerSec);
  }
}

}  // namespace
