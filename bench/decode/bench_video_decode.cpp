// Decoding speed of the video decoding core: a whole elementary stream
// decoded single-threaded, with and without packing every picture to YUY2,
// and the packing alone (YUY2, RGB32, RGB24) on a decoded picture. Prints
// pictures per second, best of the given number of runs.
//
// Usage: bench_video_decode STREAM [RUNS] [plain|sse2]
// With BENCH_ONCE=yuy2 (or =decode) in the environment: one decode, nothing else.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole stream in one buffer: FillBuffer is asked only at the end.
class WholeSource : public IVideoCoreSource {
 public:
  int FillBuffer(BYTE **, BYTE **) override { return 1; }
  int GetTimeStamp(LONGLONG *, LONGLONG *, const BYTE *) override { return 1; }
  int GetSourcePosition(LONGLONG *position, const BYTE *) override {
    *position = -1;
    return 1;
  }
};

struct Result {
  double seconds = 1e30;
  int pictures = 0;
};

Result Decode(std::vector<BYTE> &stream, VideoDspPath path, int packing, int runs) {
  Result best;
  std::vector<BYTE> out;
  for (int run = 0; run < runs; ++run) {
    WholeSource source;
    CMpegVideoDecoderCore core(&source, path);
    core.SetInput(stream.data(), stream.data() + stream.size());
    int pictures = 0;
    const auto start = Clock::now();
    auto take = [&]() {
      if (!core.HasOutputPicture()) return;
      ++pictures;
      if (packing < 0) return;
      VideoSequenceInfo info;
      core.GetSequenceInfo(&info);
      const LONG stride = ((info.horizontalSize * PackingBytesPerPixel(packing) * 8 + 7) / 8 + 3) & ~3;
      out.resize(static_cast<size_t>(stride) * info.verticalSize);
      core.SetOutputGeometry(info.horizontalSize, info.verticalSize, stride, 0, packing);
      core.CopyPicture(out.data());
    };
    while (core.DecodeStep() != VIDEOCORE_END_OF_DATA) take();
    core.SetModeWord(CMpegVideoDecoderCore::MODE_OUTPUT_LAST);
    if (core.DecodeStep() == VIDEOCORE_OK) take();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s < best.seconds) best = {s, pictures};
  }
  return best;
}

// Packing alone: the first output picture packed again and again.
double PackRate(std::vector<BYTE> &stream, VideoDspPath path, int packing) {
  WholeSource source;
  CMpegVideoDecoderCore core(&source, path);
  core.SetInput(stream.data(), stream.data() + stream.size());
  while (!core.HasOutputPicture() && core.DecodeStep() != VIDEOCORE_END_OF_DATA) {
  }
  VideoSequenceInfo info;
  core.GetSequenceInfo(&info);
  const LONG stride = ((info.horizontalSize * PackingBytesPerPixel(packing) * 8 + 7) / 8 + 3) & ~3;
  std::vector<BYTE> out(static_cast<size_t>(stride) * info.verticalSize);
  core.SetOutputGeometry(info.horizontalSize, info.verticalSize, stride, 0, packing);
  double best = 1e30;
  const int n = 500;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) core.CopyPicture(out.data());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return n / best;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STREAM [RUNS] [plain|sse2]\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary | std::ios::ate);
  std::vector<BYTE> stream(f ? static_cast<size_t>(f.tellg()) : 0);
  f.seekg(0);
  f.read(reinterpret_cast<char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  if (stream.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const VideoDspPath path =
      argc > 3 && std::strcmp(argv[3], "plain") == 0 ? VideoDspPath::Plain : VideoDspPath::Automatic;
  const char *pathName = path == VideoDspPath::Plain || !VideoDspHasSse2() ? "plain" : "sse2";
  // One decode to YUY2 and nothing else: timed from outside like the other
  // decoders' programs (run.sh).
  if (const char *once = std::getenv("BENCH_ONCE")) {
    const Result r = Decode(stream, path, std::strcmp(once, "decode") == 0 ? -1 : PACKING_YUY2, 1);
    std::printf("%d pictures %.3f s\n", r.pictures, r.seconds);
    return 0;
  }
  const Result decode = Decode(stream, path, -1, runs);
  const Result yuy2 = Decode(stream, path, PACKING_YUY2, runs);
  std::printf("path %s\n", pathName);
  std::printf("decode only        %6d pictures %8.3f s %8.0f pictures/s\n", decode.pictures, decode.seconds,
              decode.pictures / decode.seconds);
  std::printf("decode + YUY2      %6d pictures %8.3f s %8.0f pictures/s\n", yuy2.pictures, yuy2.seconds,
              yuy2.pictures / yuy2.seconds);
  std::printf("pack YUY2 alone    %8.0f pictures/s\n", PackRate(stream, path, PACKING_YUY2));
  std::printf("pack RGB32 alone   %8.0f pictures/s\n", PackRate(stream, path, PACKING_RGB32));
  std::printf("pack RGB24 alone   %8.0f pictures/s\n", PackRate(stream, path, PACKING_RGB24_BOTTOMUP));
  return 0;
}
