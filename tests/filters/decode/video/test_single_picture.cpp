// The single picture through the source filter (IMpegInformation::GetPicture,
// which creates the decoder by CLSID), against ffmpeg's first picture; the
// decoder in real graphs behind the source; GetPicture beside a running
// graph.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/filters/decode/video/core/field_stream.h"
#include "video_test_support.h"

using namespace videotest;
using sourcetest::CallServer;
using sourcetest::Query;
using sourcetest::W;

namespace {

class SinglePictureTest : public sourcetest::SourceGraphTest {
 protected:
  void SetUp() override {
    SourceGraphTest::SetUp();
    ASSERT_EQ(CallServer("Ostrilane.so", "DllRegisterServer"), S_OK);
  }

  // A source filter outside any graph with the file loaded.
  CComPtr<IBaseFilter> LoadSource(const std::string &path) {
    auto filter = sourcetest::Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    auto file = Query<IFileSourceFilter>(filter, IID_IFileSourceFilter);
    EXPECT_EQ(S_OK, file->Load(W(path).c_str(), nullptr)) << path;
    return filter;
  }

  // The first picture of a file of these bytes in the test's folder.
  HRESULT PictureOfBytes(const std::string &name, const std::vector<BYTE> &bytes, std::vector<BYTE> *bitmap,
                         DWORD *size) {
    const std::string file = dir + "/" + name;
    WriteFileBytes(file, bytes);
    return Picture(LoadSource(file), bitmap, size);
  }

  static HRESULT Picture(IBaseFilter *filter, std::vector<BYTE> *bitmap, DWORD *size) {
    auto info = Query<IMpegInformation>(filter, IID_IMpegInformation);
    if (!info) return E_NOINTERFACE;
    DWORD n = 0;
    HRESULT hr = info->GetPicture(&n, nullptr);
    if (hr != S_OK) return hr;
    bitmap->assign(n, 0);
    *size = n;
    return info->GetPicture(size, bitmap->data());
  }
};

struct PictureFixture {
  const char *name;
  bool chroma422;
};
const PictureFixture kPictureFixtures[] = {
    {"mpeg1.m1v", false},     {"mpeg2_progressive.m2v", false}, {"mpeg2_interlaced.m2v", false},
    {"mpeg2_422.m2v", true},  {"mpeg2_ntsc.m2v", false},        {"vcd.mpg", false},
    {"mpeg1_system.mpg", false}, {"svcd.mpg", false},           {"dvd_ac3.vob", false},
    {"ts_one_program.ts", false}, {"ts_ac3.ts", false},
};

std::pair<int, int> VideoSize(const std::string &path) {
  std::string out = RunCapture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                               trellant::test::ShellQuote(path));
  int w = 0, h = 0;
  std::sscanf(out.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

}  // namespace

// Every fixture kind: the first picture equals ffmpeg's first picture (its
// YUV through the decoder's colour conversion) within the PSNR bound; the
// size query gives rows x stride.
TEST_F(SinglePictureTest, FirstPictureOfEveryKindMatchesFfmpeg) {
  for (const PictureFixture &fx : kPictureFixtures) {
    SCOPED_TRACE(fx.name);
    ASSERT_TRUE(RequireMedia(fx.name));
    const std::string path = MediaPath(fx.name);
    auto [w, h] = VideoSize(path);
    ASSERT_GT(w, 0);
    auto filter = LoadSource(path);
    std::vector<BYTE> bitmap;
    DWORD size = 0;
    ASSERT_EQ(S_OK, Picture(filter, &bitmap, &size));
    EXPECT_EQ(static_cast<DWORD>(((w * 3 + 3) & ~3) * h), size);
    const YuvFrames ref = FfmpegFrames(path, w, h, fx.chroma422, 1);
    ASSERT_EQ(1u, ref.frames.size());
    const double psnr = BitmapPsnr(bitmap, ReferenceBitmap(ref, 0), w, h);
    // ffmpeg's own RGB (BT.601 studio range, bottom-up): the same picture the
    // same way up, though its colour conversion differs from the decoder's.
    const std::string bgr = RunCapture("ffmpeg -v error -i " + trellant::test::ShellQuote(path) +
                                       " -frames:v 1 -pix_fmt bgr24 -vf vflip -f rawvideo - 2>/dev/null");
    ASSERT_EQ(static_cast<size_t>(w) * h * 3, bgr.size());
    std::vector<BYTE> padded(bitmap.size(), 0);
    const int stride = (w * 3 + 3) & ~3;
    for (int r = 0; r < h; ++r)
      std::memcpy(padded.data() + static_cast<size_t>(r) * stride, bgr.data() + static_cast<size_t>(r) * w * 3,
                  static_cast<size_t>(w) * 3);
    const double ffPsnr = BitmapPsnr(bitmap, padded, w, h);
    std::printf("%s: first picture %dx%d, PSNR %.2f dB (ffmpeg's bgr24: %.2f dB)\n", fx.name, w, h, psnr, ffPsnr);
    EXPECT_GE(psnr, kMinPsnr);
    EXPECT_GE(ffPsnr, 25.0);
  }
}

// Sizes that are no multiple of 16 (nor of 4 bytes a row: 718 pixels are
// 2,154 bytes, padded to 2,156): the picture keeps the stream's size.
TEST_F(SinglePictureTest, OddSizes) {
  struct Odd {
    const char *name;
    int w, h;
    const char *codec;
  };
  for (const Odd &o : {Odd{"odd.m2v", 718, 476, "mpeg2video"}, Odd{"small.m1v", 100, 60, "mpeg1video"}}) {
    SCOPED_TRACE(o.name);
    const std::string file = dir + "/" + o.name;
    int status = -1;
    RunCapture("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(o.w) + "x" + std::to_string(o.h) +
                   ":rate=25:duration=1 -c:v " + o.codec + " -g 12 -bf 2 -q:v 3 -f " + o.codec + " " +
                   trellant::test::ShellQuote(file) + " 2>&1",
               &status);
    ASSERT_EQ(0, status);
    auto filter = LoadSource(file);
    std::vector<BYTE> bitmap;
    DWORD size = 0;
    ASSERT_EQ(S_OK, Picture(filter, &bitmap, &size));
    const int stride = (o.w * 3 + 3) & ~3;
    EXPECT_EQ(static_cast<DWORD>(stride * o.h), size);
    if (o.w == 718) {
      EXPECT_EQ(2156, stride);
    }
    const YuvFrames ref = FfmpegFrames(file, o.w, o.h, false, 1);
    ASSERT_EQ(1u, ref.frames.size());
    EXPECT_GE(BitmapPsnr(bitmap, ReferenceBitmap(ref, 0), o.w, o.h), kMinPsnr);
  }
}

// Field pictures in frame stores of an odd number of macroblock rows (see
// the harness test of the same name), through the service the thumbnail strip
// takes: the picture comes out at the first sequence's size without a write
// outside the stores.
TEST_F(SinglePictureTest, FieldPicturesInAnOddNumberOfMacroblockRows) {
  const std::string head = RunCapture(
      "ffmpeg -v error -f lavfi -i testsrc2=s=352x240:r=25 -frames:v 1 -c:v mpeg2video -g 1 -f mpeg2video - "
      "2>/dev/null");
  ASSERT_FALSE(head.empty());
  std::vector<BYTE> joined(head.begin(), head.end());
  const std::vector<BYTE> fields = fieldstream::MakeFieldStream(7, 352, 240);
  joined.insert(joined.end(), fields.begin(), fields.end());
  for (auto [name, bytes] : {std::pair{"joined.m2v", joined},
                             std::pair{"damaged.m2v", fieldstream::MakeFieldStream(8, 352, 240, true)}}) {
    SCOPED_TRACE(name);
    std::vector<BYTE> bitmap;
    DWORD size = 0;
    ASSERT_EQ(S_OK, PictureOfBytes(name, bytes, &bitmap, &size));
    EXPECT_EQ(static_cast<DWORD>(352 * 3 * 240), size);
  }
}

// The request's edges: nothing loaded, a buffer one byte short (untouched),
// and the delivery reader left as it was (the same picture twice).
TEST_F(SinglePictureTest, EdgesOfTheRequest) {
  auto empty = sourcetest::Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
  auto info = Query<IMpegInformation>(empty, IID_IMpegInformation);
  DWORD size = 0;
  EXPECT_EQ(S_FALSE, info->GetPicture(&size, nullptr));

  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  auto filter = LoadSource(MediaPath("svcd.mpg"));
  std::vector<BYTE> first;
  ASSERT_EQ(S_OK, Picture(filter, &first, &size));
  auto info2 = Query<IMpegInformation>(filter, IID_IMpegInformation);
  std::vector<BYTE> small(size - 1, 0x5A);
  DWORD smallSize = size - 1;
  EXPECT_EQ(MPEGSTILL_E_BUFFER_TOO_SMALL, info2->GetPicture(&smallSize, small.data()));
  EXPECT_EQ(size - 1, smallSize);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](BYTE b) { return b == 0x5A; }));
  std::vector<BYTE> again;
  ASSERT_EQ(S_OK, Picture(filter, &again, &size));
  EXPECT_EQ(first, again);
  // Outside a request the source has no work buffer to fill.
  auto data = Query<IStreamDataSource>(filter, IID_IStreamDataSource);
  BYTE *read = nullptr, *end = nullptr;
  EXPECT_TRUE(FAILED(data->FillBuffer(&read, &end)));
}

// A request made from inside a running request (the decoder asking the same
// source again) answers E_FAIL and leaves the first to finish.
TEST_F(SinglePictureTest, ReentryAnswersFail) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  ASSERT_EQ(CallServer("videofilter_reentry_decoder.so", "DllRegisterServer"), S_OK);
  auto filter = LoadSource(MediaPath("mpeg1.m1v"));
  auto info = Query<IMpegInformation>(filter, IID_IMpegInformation);
  DWORD size = 0;
  EXPECT_EQ(E_FAIL, info->GetPicture(&size, nullptr));
  // The real decoder again, and the source answers as before.
  ASSERT_EQ(CallServer("Ostrilane.so", "DllRegisterServer"), S_OK);
  EXPECT_EQ(S_OK, info->GetPicture(&size, nullptr));
  EXPECT_EQ(352u * 288u * 3u, size);
}

// A stream cut to begin on B pictures (their references missing), and one
// whose GOP says broken_link: the picture is the following I picture.
TEST_F(SinglePictureTest, CutStreamsGiveTheIPicture) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  const std::string path = MediaPath("mpeg2_progressive.m2v");
  const std::vector<BYTE> es = ReadFileBytes(path);
  const auto gops = FindStartCodes(es, 0xB8);
  const auto pictures = FindStartCodes(es, 0x00);
  ASSERT_GE(gops.size(), 3u);
  const std::vector<BYTE> header(es.begin(), es.begin() + static_cast<long>(gops[0]));
  // The first B picture after the second GOP's I picture.
  size_t firstB = 0;
  for (size_t p : pictures)
    if (p > gops[1] && ((es[p + 5] >> 3) & 7) == 3) {
      firstB = p;
      break;
    }
  ASSERT_GT(firstB, 0u);
  std::vector<BYTE> cutB = header;
  cutB.insert(cutB.end(), es.begin() + static_cast<long>(firstB), es.end());
  std::vector<BYTE> broken = header;
  broken.insert(broken.end(), es.begin() + static_cast<long>(gops[1]), es.end());
  // broken_link is bit 5 of the GOP header's last byte (closed_gop bit 6 cleared).
  broken[header.size() + 7] = static_cast<BYTE>((broken[header.size() + 7] & ~0x40) | 0x20);

  const YuvFrames ref = FfmpegFrames(path, 720, 576, false);
  const std::string types = RunCapture("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " +
                                       trellant::test::ShellQuote(path));
  std::vector<char> kinds;
  for (char c : types)
    if (c == 'I' || c == 'P' || c == 'B') kinds.push_back(c);
  ASSERT_EQ(ref.frames.size(), kinds.size());

  for (auto [name, bytes] : {std::pair{"cut_on_b.m2v", cutB}, std::pair{"broken_link.m2v", broken}}) {
    SCOPED_TRACE(name);
    std::vector<BYTE> bitmap;
    DWORD size = 0;
    ASSERT_EQ(S_OK, PictureOfBytes(name, bytes, &bitmap, &size));
    size_t best = 0;
    double bestPsnr = 0;
    for (size_t k = 0; k < ref.frames.size(); ++k) {
      const double p = BitmapPsnr(bitmap, ReferenceBitmap(ref, k), 720, 576);
      if (p > bestPsnr) bestPsnr = p, best = k;
    }
    EXPECT_GE(bestPsnr, kMinPsnr);
    EXPECT_EQ('I', kinds[best]) << "the picture is ffmpeg's frame " << best;
  }
}

// The decoder behind the source in a graph: every picture of the file, in
// ffmpeg's order, with times chained from the first.
TEST_F(SinglePictureTest, DecoderBehindTheSourceInAGraph) {
  for (const char *name : {"vcd.mpg", "dvd_ac3.vob", "mpeg2_ntsc.m2v"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(RequireMedia(name));
    const std::string path = MediaPath(name);
    auto [w, h] = VideoSize(path);
    auto graph2 = sourcetest::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    auto src = sourcetest::Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    ASSERT_TRUE(SUCCEEDED(graph2->AddFilter(src, u"Source")));
    ASSERT_EQ(S_OK, Query<IFileSourceFilter>(src, IID_IFileSourceFilter)->Load(W(path).c_str(), nullptr));
    auto decoder = sourcetest::Create<IBaseFilter>(CLSID_MPEGVIDEO_DECODER, IID_IBaseFilter);
    ASSERT_TRUE(SUCCEEDED(graph2->AddFilter(decoder, u"Decoder")));
    harness::CTestSink *sink = harness::CTestSink::Create();
    ASSERT_TRUE(SUCCEEDED(graph2->AddFilter(sink, u"Sink")));
    IPin *video = nullptr;
    for (auto &pin : sourcetest::OutputPins(src))
      if (sourcetest::PinName(pin).find("Video") != std::string::npos) video = pin;
    ASSERT_TRUE(video);
    CComPtr<IPin> decIn, decOut;
    ASSERT_EQ(S_OK, decoder->FindPin(u"In", &decIn));
    ASSERT_EQ(S_OK, decoder->FindPin(u"Out", &decOut));
    ASSERT_EQ(S_OK, graph2->ConnectDirect(video, decIn, nullptr));
    ASSERT_EQ(S_OK, graph2->ConnectDirect(decOut, sink->Pin(), nullptr));
    auto control = Query<IMediaControl>(graph2, IID_IMediaControl);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    sink->WaitForEndOfStream();
    control->Stop();
    const auto samples = sink->Samples();
    const YuvFrames ref = FfmpegFrames(path, w, h, false);
    EXPECT_EQ(ref.frames.size(), samples.size());
    double worst = 99;
    AM_MEDIA_TYPE mt{};
    sink->Pin()->ConnectionMediaType(&mt);
    ASSERT_EQ(MEDIASUBTYPE_YUY2, mt.subtype);
    const BITMAPINFOHEADER *bi = GetBitmapInfoHeader(&mt);
    const int stride = ((bi->biWidth * 16 + 7) / 8 + 3) & ~3;
    FreeMediaType(mt);
    for (size_t k = 0; k < std::min(samples.size(), ref.frames.size()); ++k) {
      const auto y = LumaOfYuy2(samples[k].data, w, h, stride);
      worst = std::min(worst, Psnr(y.data(), ref.Y(k), ref.LumaSize()));
      if (k > 0) {
        EXPECT_EQ(samples[k].start, samples[k - 1].stop) << k;
      }
    }
    EXPECT_GE(worst, kMinPsnr);
    std::printf("%s in a graph: %zu pictures, worst luma PSNR %.2f dB\n", name, samples.size(), worst);
    graph2->RemoveFilter(sink);
    sink->Release();
  }
}

// A seek in a running graph (source flushes, decoder resets partly): the
// pictures after it are whole pictures of the file in order, up to its last.
TEST_F(SinglePictureTest, SeekInAGraphResumesWithWholePictures) {
  ASSERT_TRUE(RequireMedia("dvd_ac3.vob"));
  const std::string path = MediaPath("dvd_ac3.vob");
  auto src = AddSource(path);
  auto decoder = sourcetest::Create<IBaseFilter>(CLSID_MPEGVIDEO_DECODER, IID_IBaseFilter);
  ASSERT_TRUE(SUCCEEDED(graph->AddFilter(decoder, u"Decoder")));
  harness::CTestSink *sink = harness::CTestSink::Create();
  sinks.push_back(sink);
  ASSERT_TRUE(SUCCEEDED(graph->AddFilter(sink, u"Sink")));
  IPin *video = nullptr;
  for (auto &pin : sourcetest::OutputPins(src))
    if (sourcetest::PinName(pin).find("Video") != std::string::npos) video = pin;
  ASSERT_TRUE(video);
  CComPtr<IPin> decIn, decOut;
  ASSERT_EQ(S_OK, decoder->FindPin(u"In", &decIn));
  ASSERT_EQ(S_OK, decoder->FindPin(u"Out", &decOut));
  ASSERT_EQ(S_OK, graph->ConnectDirect(video, decIn, nullptr));
  ASSERT_EQ(S_OK, graph->ConnectDirect(decOut, sink->Pin(), nullptr));
  ASSERT_TRUE(SUCCEEDED(Run()));
  sink->WaitForSamples(5);
  auto seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
  ASSERT_TRUE(seeking);
  LONGLONG position = 15000000;  // 1.5 s
  ASSERT_TRUE(SUCCEEDED(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                              AM_SEEKING_NoPositioning)));
  const size_t mark = sink->SampleCount();
  const int ends = sink->EndOfStreamCount();
  // The end of stream of the delivery after the seek (an earlier one may have come first).
  for (int i = 0; i < 6000 && sink->EndOfStreamCount() == ends; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(sink->EndOfStreamCount(), ends);
  ASSERT_EQ(S_OK, Stop());
  const auto samples = sink->Samples();
  ASSERT_GT(samples.size(), mark + 3);
  EXPECT_GE(sink->BeginFlushCount(), 1);
  const YuvFrames ref = FfmpegFrames(path, 720, 576, false);
  // The last pictures after the seek are the file's last pictures, in order.
  const size_t tail = std::min<size_t>(samples.size() - mark, 10);
  for (size_t i = 0; i < tail; ++i) {
    const auto y = LumaOfYuy2(samples[samples.size() - tail + i].data, 720, 576, 1440);
    EXPECT_GE(Psnr(y.data(), ref.Y(ref.frames.size() - tail + i), ref.LumaSize()), kMinPsnr) << i;
  }
}

// GetPicture from another thread while the same source filter delivers in a
// running graph: the right picture every time, and the delivered bytes equal
// those of an undisturbed run.
TEST_F(SinglePictureTest, GetPictureBesideARunningGraph) {
  ASSERT_TRUE(RequireMedia("dvd_ac3.vob"));
  const std::string path = MediaPath("dvd_ac3.vob");
  // The undisturbed run.
  AddSource(path);
  ConnectSinks();
  RunToEnd();
  std::vector<std::vector<BYTE>> plain;
  for (auto *sink : sinks) plain.push_back(Payload(sink));
  std::vector<BYTE> expected;
  DWORD size = 0;
  ASSERT_EQ(S_OK, Picture(source, &expected, &size));

  // Again from the start, with pictures asked for all along.
  for (auto *sink : sinks) {
    graph->RemoveFilter(sink);
    sink->Release();
  }
  sinks.clear();
  graph->RemoveFilter(source);
  source.Release();
  AddSource(path);
  ConnectSinks();
  std::atomic<bool> done{false};
  std::atomic<int> requests{0}, wrong{0};
  CComPtr<IBaseFilter> filter = source;
  std::thread asker([&] {
    CoInitialize(nullptr);
    while (!done) {
      std::vector<BYTE> bitmap;
      DWORD n = 0;
      if (Picture(filter, &bitmap, &n) != S_OK || bitmap != expected) ++wrong;
      ++requests;
    }
    CoUninitialize();
  });
  ASSERT_TRUE(SUCCEEDED(Run()));
  const bool ended = WaitForEnd();
  done = true;
  asker.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(S_OK, Stop());
  EXPECT_GT(requests.load(), 0);
  EXPECT_EQ(0, wrong.load());
  ASSERT_EQ(plain.size(), sinks.size());
  for (size_t i = 0; i < sinks.size(); ++i) EXPECT_EQ(plain[i], Payload(sinks[i])) << "pin " << i;
}

// ReadData from another thread while the worker delivers: each call is one
// whole read step of its own (the delivery lock), so the reader and parser
// are never used by two threads at once and the graph still reaches its end.
TEST_F(SinglePictureTest, ReadDataBesideARunningGraph) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  AddSource(MediaPath("svcd.mpg"));
  ConnectSinks();
  auto info = Query<IMpegInformation>(source, IID_IMpegInformation);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  ASSERT_TRUE(SUCCEEDED(Run()));
  std::thread reader([&] {
    std::vector<BYTE> buffer(1 << 20);
    while (!done) {
      LONG n = 0, index = 0;
      LONGLONG pts = 0, dts = 0;
      if (info->ReadData(buffer.data(), &n, &index, &pts, &dts) != S_OK) ++failures;
      if (n <= 0) break;
    }
  });
  const bool ended = WaitForEnd();
  done = true;
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(S_OK, Stop());
  // How many steps the reader won from the worker depends on timing; every
  // one of them must have succeeded.
  EXPECT_EQ(0, failures.load());
}
