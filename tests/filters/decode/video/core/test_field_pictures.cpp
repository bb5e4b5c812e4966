// Field pictures (written bit by bit, see field_stream.h) against ffmpeg's
// decode of the same bytes, and field pictures in stores whose rows the first
// sequence fixed.
#include <gtest/gtest.h>

#include <random>

#include "field_stream.h"
#include "videocore_test_support.h"

using namespace vcoretest;
using fieldstream::MakeFieldStream;

namespace {

constexpr int kWidth = 64, kHeight = 64;  // 4 x 2 macroblocks per field

TEST(FieldPictures, IntraAndPredictedFieldsMatchFfmpeg) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Bytes stream = MakeFieldStream(seed);
    const std::string path = TempDir() + "/fields" + std::to_string(seed) + ".m2v";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    for (VideoDspPath dsp : {VideoDspPath::Plain, VideoDspPath::Sse2}) {
      const std::vector<Picture> ours = DecodeAll(stream, dsp, 97);
      const std::vector<Picture> theirs = FfmpegDecode(path, "yuv420p", kWidth, kHeight, "-idct xvid");
      ASSERT_EQ(theirs.size(), 4u);
      ASSERT_EQ(ours.size(), theirs.size());
      for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(SamePixels(ours[i], theirs[i])) << "seed " << seed << " frame " << i;
      }
    }
  }
}

// A picture is output only after its second field.
TEST(FieldPictures, OutputOnlyAfterTheSecondField) {
  const Bytes stream = MakeFieldStream(5);
  MemorySource source(stream, 4096);
  CMpegVideoDecoderCore core(&source);
  core.SetInput(source.Begin(), source.Begin());
  std::vector<bool> outputs;
  while (core.DecodeStep() != VIDEOCORE_END_OF_DATA) outputs.push_back(core.HasOutputPicture());
  // Eight field steps: the first frame waits for the second one's second field.
  EXPECT_EQ(outputs, (std::vector<bool>{false, false, false, true, false, true, false, true}));
  core.SetModeWord(CMpegVideoDecoderCore::MODE_OUTPUT_LAST);
  EXPECT_EQ(core.DecodeStep(), VIDEOCORE_OK);
}

}  // namespace
