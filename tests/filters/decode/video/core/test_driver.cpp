// The picture driver: skipping by mode, broken links, streams cut before a
// sequence header or into an open GOP, frame-rate extensions, a size change
// mid-stream, the end-of-stream step and times.
#include <gtest/gtest.h>

#include "field_stream.h"
#include "videocore_test_support.h"

using namespace vcoretest;

namespace {

Bytes Clip(int index) { return ReadFile(MakeClip(kClips[index])); }

// Offsets of a start code value in a stream.
std::vector<size_t> FindCodes(const Bytes &s, uint8_t code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == code) at.push_back(i);
  return at;
}

int CountOutputs(const Bytes &stream, DWORD mode, int *skipped = nullptr) {
  MemorySource source(stream, 4096);
  CMpegVideoDecoderCore core(&source);
  core.SetInput(source.Begin(), source.Begin());
  core.SetModeWord(mode);
  int n = 0, s = 0;
  while (core.DecodeStep() != VIDEOCORE_END_OF_DATA) {
    n += core.HasOutputPicture();
    s += core.GetSkipFlag();
  }
  if (skipped) *skipped = s;
  return n;
}

TEST(Driver, ModeWordSkipsPictureTypes) {
  const Bytes stream = Clip(1);  // 30 pictures, GOP 12, two B between references
  const std::vector<std::string> types = FfprobePictureTypes(MakeClip(kClips[1]));
  int intra = 0, pred = 0;
  for (const auto &t : types) {
    intra += t == "I";
    pred += t == "P";
  }
  int skipped = 0;
  // Outputs lag one reference behind; the last one waits for the end step.
  EXPECT_EQ(CountOutputs(stream, CMpegVideoDecoderCore::MODE_ALL), static_cast<int>(types.size()) - 1);
  EXPECT_EQ(CountOutputs(stream, CMpegVideoDecoderCore::MODE_I_AND_P), intra + pred - 1);
  EXPECT_EQ(CountOutputs(stream, CMpegVideoDecoderCore::MODE_I_ONLY, &skipped), intra - 1);
  EXPECT_EQ(skipped, static_cast<int>(types.size()) - intra);
  EXPECT_EQ(CountOutputs(stream, CMpegVideoDecoderCore::MODE_SKIP_ALL, &skipped), 0);
  EXPECT_EQ(skipped, static_cast<int>(types.size()));
}

TEST(Driver, EndStepOutputsTheLastReferenceOnce) {
  const Bytes stream = Clip(1);
  MemorySource source(stream, 4096);
  CMpegVideoDecoderCore core(&source);
  core.SetInput(source.Begin(), source.Begin());
  while (core.DecodeStep() != VIDEOCORE_END_OF_DATA) {
  }
  core.SetModeWord(CMpegVideoDecoderCore::MODE_OUTPUT_LAST);
  EXPECT_EQ(core.DecodeStep(), VIDEOCORE_OK);
  EXPECT_TRUE(core.HasOutputPicture());
  EXPECT_FALSE(core.GetSkipFlag());
  EXPECT_EQ(core.GetRepeatFactor(), 1.0);
  EXPECT_EQ(core.GetPictureTime(true), -1);
  core.FreeFrames();
  EXPECT_EQ(core.DecodeStep(), VIDEOCORE_NOTHING);
  EXPECT_FALSE(core.HasOutputPicture());
}

TEST(Driver, PicturesBeforeTheFirstSequenceHeaderAreIgnored) {
  const Bytes stream = Clip(1);
  const std::vector<size_t> seq = FindCodes(stream, 0xB3);
  ASSERT_GE(seq.size(), 2u);
  // Drop the first sequence header: the first GOP's pictures are passed over.
  Bytes cut(stream.begin() + 12, stream.end());
  const std::vector<Picture> all = DecodeAll(stream), rest = DecodeAll(cut);
  ASSERT_FALSE(rest.empty());
  EXPECT_LT(rest.size(), all.size());
  EXPECT_TRUE(SamePixels(rest.back(), all.back()));
}

TEST(Driver, OpenGopCutAndBrokenLinkSkipTheLeadingBPictures) {
  const Bytes stream = Clip(1);
  const std::vector<size_t> seq = FindCodes(stream, 0xB3);
  ASSERT_GE(seq.size(), 2u);
  Bytes cut(stream.begin() + static_cast<std::ptrdiff_t>(seq[1]), stream.end());
  const std::vector<Picture> all = DecodeAll(stream), rest = DecodeAll(cut);
  // The B pictures that follow the cut I picture in coded order lack their
  // forward reference and never come out; the rest match the full decode.
  ASSERT_FALSE(rest.empty());
  ASSERT_LT(rest.size(), all.size());
  for (size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(SamePixels(rest[rest.size() - 1 - i], all[all.size() - 1 - i])) << i;
  const size_t lostOpen = FindCodes(cut, 0x00).size() - rest.size();
  EXPECT_GT(lostOpen, 0u);

  // With broken_link set (closed_gop clear) the same B pictures are skipped
  // without being decoded.
  const std::vector<size_t> gops = FindCodes(cut, 0xB8);
  ASSERT_FALSE(gops.empty());
  Bytes broken = cut;
  // time_code 25 bits, closed_gop, broken_link: bits 25 and 26 after the code.
  const size_t base = gops[0] + 4;
  broken[base + 3] = static_cast<uint8_t>((broken[base + 3] & ~0x40) | 0x20);
  int skipped = 0;
  const int outputs = CountOutputs(broken, CMpegVideoDecoderCore::MODE_ALL, &skipped);
  EXPECT_EQ(static_cast<size_t>(outputs + 1), rest.size());
  EXPECT_EQ(static_cast<size_t>(skipped), lostOpen);
}

TEST(Driver, FrameRateExtension) {
  Bytes stream = Clip(1);
  const std::vector<size_t> ext = FindCodes(stream, 0xB5);
  ASSERT_FALSE(ext.empty());
  auto withExtension = [&](int n, int d) {
    Bytes s = stream;
    for (size_t at : ext) {
      if ((s[at + 4] >> 4) != 1) continue;
      // frame_rate_extension_n at payload bits 41-42, _d at 43-47.
      uint8_t &b = s[at + 4 + 5];
      b = static_cast<uint8_t>((b & 0x80) | (n << 5) | d);
    }
    CMpegVideoDecoderCore core;
    VideoSequenceInfo info;
    LONG consumed = 0;
    const size_t seq = FindCodes(s, 0xB3)[0];
    EXPECT_TRUE(CMpegVideoDecoderCore::ParseSequenceHeader(s.data() + seq, static_cast<LONG>(s.size() - seq), &info, &consumed));
    EXPECT_GT(consumed, 12);
    return info.frameRate;
  };
  EXPECT_DOUBLE_EQ(withExtension(0, 0), 25.0);
  EXPECT_DOUBLE_EQ(withExtension(1, 1), 25.0);
  EXPECT_DOUBLE_EQ(withExtension(0, 1), 12.5);
}

// A second sequence header with another size keeps the first geometry: no
// write outside the frame stores (the sanitizers watch), pictures keep size.
TEST(Driver, SizeChangeMidStreamKeepsTheFirstGeometry) {
  for (auto [first, second] : {std::pair{5, 1}, std::pair{1, 5}, std::pair{1, 3}, std::pair{3, 4}}) {
    Bytes stream = Clip(first);
    const Bytes other = Clip(second);
    stream.insert(stream.end(), other.begin(), other.end());
    const std::vector<Picture> pictures = DecodeAll(stream);
    ASSERT_FALSE(pictures.empty());
    for (const Picture &p : pictures) {
      EXPECT_EQ(p.width, pictures[0].width);
      EXPECT_EQ(p.height, pictures[0].height);
    }
  }
}

// Field pictures in stores whose rows the first sequence fixed: a 352x240
// MPEG-1 or progressive sequence leaves 15 macroblock rows, so a field has
// seven and a half. Joined to an interlaced 352x240 stream of field pictures
// (a legal join) or carrying field pictures itself (damage), no write may
// leave the store (the sanitizers watch) and pictures keep their size.
TEST(Driver, FieldPicturesInAnOddNumberOfMacroblockRows) {
  const ClipCase heads[] = {
      {"mpeg1_352x240", "ffmpeg -v error -y -f lavfi -i $S -frames:v 3 -c:v mpeg1video -threads 1 -g 3 -bf 0 -f mpeg1video $O",
       "testsrc2=s=352x240:r=25", "yuv420p", 352, 240},
      {"mpeg2_352x240", "ffmpeg -v error -y -f lavfi -i $S -frames:v 3 -c:v mpeg2video -threads 1 -g 3 -bf 0 -f mpeg2video $O",
       "testsrc2=s=352x240:r=25", "yuv420p", 352, 240},
  };
  const Bytes fields = fieldstream::MakeFieldStream(7, 352, 240);
  const Bytes damaged = fieldstream::MakeFieldStream(8, 352, 240, true);
  std::vector<std::pair<std::string, Bytes>> cases{{"progressive sequence of field pictures", damaged}};
  for (const ClipCase &head : heads) {
    Bytes stream = ReadFile(MakeClip(head));
    ASSERT_FALSE(stream.empty()) << head.name;
    stream.insert(stream.end(), fields.begin(), fields.end());
    cases.emplace_back(head.name, std::move(stream));
  }
  for (const auto &[name, stream] : cases) {
    SCOPED_TRACE(name);
    for (VideoDspPath dsp : {VideoDspPath::Plain, VideoDspPath::Sse2}) {
      const std::vector<Picture> pictures = DecodeAll(stream, dsp);
      ASSERT_FALSE(pictures.empty());
      for (const Picture &p : pictures) {
        EXPECT_EQ(p.width, 352);
        EXPECT_EQ(p.height, 240);
      }
    }
  }
}

TEST(Driver, GeometryAndSequenceInfo) {
  const Bytes stream = Clip(4);  // 718 x 476
  MemorySource source(stream, 4096);
  CMpegVideoDecoderCore core(&source);
  core.SetInput(source.Begin(), source.Begin());
  VideoSequenceInfo info;
  EXPECT_FALSE(core.GetSequenceInfo(&info));
  ASSERT_EQ(core.DecodeStep(), VIDEOCORE_OK);
  ASSERT_TRUE(core.GetSequenceInfo(&info));
  EXPECT_EQ(info.horizontalSize, 718);
  EXPECT_EQ(info.verticalSize, 476);
  EXPECT_EQ(info.codedWidth, 720);
  EXPECT_EQ(info.codedHeight, 480);
  EXPECT_TRUE(info.mpeg2);
  EXPECT_EQ(info.chromaFormat, 1);
  LONG w, h, bytes;
  ASSERT_TRUE(core.GetStillPictureSize(&w, &h, &bytes));
  EXPECT_EQ(w, 718);
  EXPECT_EQ(h, 476);
  EXPECT_EQ(bytes, 476 * 2156);  // (718 * 3 + 3) & ~3
  // A buffer one byte short is refused untouched.
  std::vector<BYTE> buffer(bytes, 0x11);
  LONG size = bytes - 1;
  EXPECT_EQ(core.GetStillPicture(&size, buffer.data()), VIDEOCORE_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, bytes);
  EXPECT_EQ(buffer, std::vector<BYTE>(bytes, 0x11));
  size = bytes;
  EXPECT_EQ(core.GetStillPicture(&size, buffer.data()), 0);
  core.InvalidatePictures();
  EXPECT_EQ(core.GetStillPicture(&size, nullptr), 1);
}

// Interpolated times from the source's stamps on the references.
class StampingSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  int GetTimeStamp(LONGLONG *time, LONGLONG *streamTime, const BYTE *) override {
    // Only every I picture carries a stamp (the first picture of each GOP).
    if (m_index++ % 12 != 0) return 1;
    *time = 1000000 + 400000LL * (m_index - 1);
    *streamTime = *time;
    return 0;
  }

 private:
  int m_index = 0;
};

TEST(Driver, MissingTimesAreInterpolated) {
  const Bytes stream = Clip(1);
  StampingSource source(stream, 4096);
  CMpegVideoDecoderCore core(&source);
  core.SetInput(source.Begin(), source.Begin());
  std::vector<LONGLONG> exact, interpolated;
  while (core.DecodeStep() != VIDEOCORE_END_OF_DATA) {
    if (!core.HasOutputPicture()) continue;
    exact.push_back(core.GetPictureTime(false));
    interpolated.push_back(core.GetPictureTime(true));
  }
  ASSERT_GT(interpolated.size(), 10u);
  EXPECT_EQ(exact[0], 1000000);
  // The first GOP's B pictures lie between the stamped I picture and the
  // next reference; display order advances one frame period (400,000) each.
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(interpolated[i], 1000000 + 400000LL * static_cast<LONGLONG>(i)) << i;
}

}  // namespace

// The extension's bits stand above the header's 18 (bit rate) and 10 (buffer
// size) bits: repeated extensions after one header give the same values.
TEST(Driver, RepeatedSequenceExtensionsGiveTheSameRates) {
  Bytes stream = Clip(1);
  const size_t seq = FindCodes(stream, 0xB3)[0];
  size_t ext = 0;
  for (size_t at : FindCodes(stream, 0xB5))
    if (at > seq && (stream[at + 4] >> 4) == 1) {
      ext = at;
      break;
    }
  ASSERT_GT(ext, seq);
  // bit_rate_extension (12 bits) and vbv_buffer_size_extension (8 bits) all ones.
  Bytes one(stream.begin() + static_cast<std::ptrdiff_t>(ext), stream.begin() + static_cast<std::ptrdiff_t>(ext) + 10);
  one[6] |= 0x1F;
  one[7] = 0xFF;
  one[8] = 0xFF;
  stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(ext), stream.begin() + static_cast<std::ptrdiff_t>(ext) + 10);
  auto infoWith = [&](int copies) {
    Bytes s = stream;
    for (int i = 0; i < copies; ++i) s.insert(s.begin() + static_cast<std::ptrdiff_t>(ext), one.begin(), one.end());
    VideoSequenceInfo info;
    LONG consumed = 0;
    EXPECT_TRUE(CMpegVideoDecoderCore::ParseSequenceHeader(s.data() + seq, static_cast<LONG>(s.size() - seq), &info, &consumed));
    return info;
  };
  const VideoSequenceInfo once = infoWith(1);
  EXPECT_GE(once.bitRate, 4095.0 * (1 << 18) * 400.0);
  EXPECT_GE(once.vbvBufferSize, 255 << 10);
  for (int copies : {2, 3, 8}) {
    SCOPED_TRACE(copies);
    const VideoSequenceInfo repeated = infoWith(copies);
    EXPECT_DOUBLE_EQ(repeated.bitRate, once.bitRate);
    EXPECT_EQ(repeated.vbvBufferSize, once.vbvBufferSize);
  }
}
