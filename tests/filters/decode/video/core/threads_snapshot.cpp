// Snapshots taken from another thread while the decoding thread runs and
// resets (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "filters/decode/video/core/VideoDsp.h"

#include "videocore_test_support.h"

using namespace vcoretest;

namespace {

// Every snapshot is one whole decoded picture (never a torn one), and none
// races with the decoding or the resets (the sanitizers watch).
TEST(Snapshot, FromAnotherThreadWhileDecodingAndResetting) {
  const Bytes stream = ReadFile(MakeClip(kClips[1]));
  const int width = kClips[1].width, height = kClips[1].height;
  const LONG stride = (width * 3 + 3) & ~3;
  // Every picture the stream holds, as the snapshot's bitmap.
  std::set<std::string> valid;
  for (const Picture &p : DecodeAll(stream)) {
    std::string bitmap(static_cast<size_t>(stride) * height, '\0');
    const VideoPackRowFn pack = PlainPackRow(PACKING_RGB24_BOTTOMUP, false);
    for (int row = 0; row < height; ++row)
      pack(reinterpret_cast<BYTE *>(&bitmap[static_cast<size_t>(height - 1 - row) * stride]), &p.y[row * width],
           &p.cb[(row / 2) * p.chromaWidth], &p.cr[(row / 2) * p.chromaWidth], width);
    valid.insert(bitmap);
  }
  auto source = std::make_unique<MemorySource>(stream, 2048);
  CMpegVideoDecoderCore core(source.get());
  core.SetInput(source->Begin(), source->Begin());
  std::atomic<bool> done{false};
  std::atomic<int> taken{0}, torn{0};
  std::thread reader([&] {
    std::string buffer(static_cast<size_t>(stride) * height, '\0');
    while (!done) {
      LONG size = static_cast<LONG>(buffer.size());
      const int r = core.GetStillPicture(&size, reinterpret_cast<BYTE *>(buffer.data()));
      if (r == 0) {
        ++taken;
        torn += !valid.count(buffer);
      }
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 3; ++round) {
    while (core.DecodeStep() != VIDEOCORE_END_OF_DATA) {
    }
    core.FreeFrames();  // a reset while snapshots run
    source = std::make_unique<MemorySource>(stream, 2048);
    core.SetSource(source.get());
    core.SetInput(source->Begin(), source->Begin());
  }
  done = true;
  reader.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
