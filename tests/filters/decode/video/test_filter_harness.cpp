// The video decoder filter alone between a test source and a test sink:
// pictures in display order against ffmpeg's decode, time stamps, resets,
// flushing, end of stream, events, property sets and snapshots.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>
#include <utility>

#include "filters/decode/video/VideoProcessorCheck.h"
#include "tests/filters/decode/video/core/field_stream.h"
#include "video_test_support.h"

using namespace videotest;

namespace {

struct Decoded {
  std::vector<harness::ReceivedSample> samples;
  std::vector<harness::CEventRecorder::Event> events;
  SequenceHeaderInfo seq;
  CMediaType output;
};

IBaseFilter *NewDecoder() {
  HRESULT hr = S_OK;
  CUnknown *unknown = CMpegVideoDecoderFilter::CreateInstance(nullptr, &hr);
  if (!unknown || FAILED(hr)) return nullptr;
  IBaseFilter *filter = nullptr;
  unknown->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter));
  return filter;  // the one reference
}

CMpegVideoDecoderFilter *AsDecoder(IBaseFilter *filter) { return static_cast<CMpegVideoDecoderFilter *>(filter); }

// One test: a decoder in a harness fed with an elementary stream's pictures.
class DecoderHarness {
 public:
  explicit DecoderHarness(const std::vector<BYTE> &es, const CMediaType *inputType = nullptr)
      : es(es), input(inputType ? *inputType : InputTypeFor(es)) {
    filter = NewDecoder();
    h = std::make_unique<harness::FilterHarness>(filter, std::vector<CMediaType>{input});
    h->source->bufferSize = 1 << 21;
    h->source->buffers = 4;
    filter->Release();  // the harness keeps its own
  }
  ~DecoderHarness() { h->Stop(); }
  HRESULT Start(const AM_MEDIA_TYPE *outputType = nullptr) {
    HRESULT hr = h->Connect(&input, outputType);
    if (FAILED(hr)) return hr;
    return h->Run();
  }
  CMpegVideoDecoderFilter *Decoder() { return AsDecoder(filter); }
  // Every picture of the stream (the first at time 0, a discontinuity); the
  // first delivery result other than S_OK, else S_OK.
  HRESULT DeliverPictures() {
    const auto pictures = SplitPictures(es);
    const REFERENCE_TIME zero = 0;
    HRESULT first = S_OK;
    for (size_t k = 0; k < pictures.size(); ++k) {
      const HRESULT hr = h->source->Deliver(pictures[k].data(), static_cast<LONG>(pictures[k].size()),
                                            k == 0 ? &zero : nullptr, nullptr, k == 0);
      if (first == S_OK) first = hr;
    }
    return first;
  }
  // DeliverPictures, then the end of stream.
  HRESULT DeliverAll() {
    const HRESULT first = DeliverPictures();
    h->source->DeliverEndOfStream();
    return first;
  }
  // DeliverAll, then the samples the sink holds at the end of stream.
  std::vector<harness::ReceivedSample> DecodeAll() {
    DeliverAll();
    h->sink->WaitForEndOfStream();
    return h->sink->Samples();
  }
  const CMediaType &OutputType() {
    return static_cast<CTransformOutputPin *>(Decoder()->GetPin(1))->CurrentMediaType();
  }

  std::vector<BYTE> es;
  CMediaType input;
  IBaseFilter *filter = nullptr;
  std::unique_ptr<harness::FilterHarness> h;
};

struct Fixture {
  const char *name;
  bool chroma422;
};
const Fixture kFixtures[] = {
    {"mpeg1.m1v", false},          {"mpeg2_progressive.m2v", false}, {"mpeg2_interlaced.m2v", false},
    {"mpeg2_422.m2v", true},       {"mpeg2_ntsc.m2v", false},
};

// ffprobe's repeat_pict per picture in display order.
std::vector<int> RepeatPict(const std::string &path) {
  std::string out = RunCapture("ffprobe -v error -select_streams v -show_entries frame=repeat_pict -of csv=p=0 " +
                               trellant::test::ShellQuote(path));
  std::vector<int> r;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) r.push_back(std::stoi(line));
    at = end + 1;
  }
  return r;
}

// The index of the second I picture, 0 when there is none.
size_t SecondIPicture(const std::vector<std::vector<BYTE>> &pictures) {
  for (size_t k = 1; k < pictures.size(); ++k)
    if (PictureType(pictures[k]) == 1) return k;
  return 0;
}

// A short elementary stream ffmpeg makes of a test pattern.
std::vector<BYTE> PatternStream(const std::string &size, int frames, const std::string &codec) {
  const std::string es = RunCapture("ffmpeg -v error -f lavfi -i testsrc2=s=" + size + ":r=25 -frames:v " +
                                    std::to_string(frames) + " -c:v " + codec + " -g 6 -bf 2 -f " + codec + " - 2>/dev/null");
  return std::vector<BYTE>(es.begin(), es.end());
}

int StrideOf(const CMediaType &mt) {
  const BITMAPINFOHEADER *bi = GetBitmapInfoHeader(&mt);
  return bi ? ((bi->biWidth * bi->biBitCount + 7) / 8 + 3) & ~3 : 0;
}

}  // namespace

// Every fixture: the pictures ffmpeg decodes, in the same order, each within
// a PSNR bound of ffmpeg's luma; times chained from the first time stamp with
// the repeat factor of each picture.
TEST(VideoDecoderHarness, DecodesFixturesInDisplayOrderWithTimes) {
  for (const Fixture &fx : kFixtures) {
    SCOPED_TRACE(fx.name);
    ASSERT_TRUE(RequireMedia(fx.name));
    const std::string path = MediaPath(fx.name);
    DecoderHarness d(ReadFileBytes(path));
    ASSERT_TRUE(d.input.IsValid());
    ASSERT_EQ(S_OK, d.Start());
    const SequenceHeaderInfo seq = d.Decoder()->StreamInfo();
    ASSERT_GT(seq.framePeriod, 0);
    ASSERT_GT(SplitPictures(d.es).size(), 10u);
    ASSERT_EQ(S_OK, d.DeliverAll());
    d.h->sink->WaitForEndOfStream();
    const auto samples = d.h->sink->Samples();

    const YuvFrames ref = FfmpegFrames(path, seq.width, seq.height, fx.chroma422);
    const int stride = StrideOf(d.OutputType());
    if (std::getenv("VFILT_DEBUG"))
      for (size_t k = 0; k < samples.size(); ++k) {
        const auto y = LumaOfYuy2(samples[k].data, seq.width, seq.height, stride);
        size_t best = 0;
        double bp = 0;
        for (size_t j = 0; j < ref.frames.size(); ++j) {
          double p = Psnr(y.data(), ref.Y(j), ref.LumaSize());
          if (p > bp) bp = p, best = j;
        }
        std::printf("sample %zu -> ffmpeg %zu (%.1f dB) t=%lld..%lld\n", k, best, bp, (long long)samples[k].start, (long long)samples[k].stop);
      }
    ASSERT_EQ(ref.frames.size(), samples.size());
    ASSERT_EQ(d.OutputType().subtype, MEDIASUBTYPE_YUY2);
    double worst = 99;
    for (size_t k = 0; k < samples.size(); ++k) {
      const auto y = LumaOfYuy2(samples[k].data, seq.width, seq.height, stride);
      worst = std::min(worst, Psnr(y.data(), ref.Y(k), ref.LumaSize()));
    }
    EXPECT_GE(worst, kMinPsnr) << "worst luma PSNR against ffmpeg";
    std::printf("%s: %zu pictures, worst luma PSNR %.2f dB\n", fx.name, samples.size(), worst);

    const std::vector<int> repeat = RepeatPict(path);
    ASSERT_EQ(repeat.size(), samples.size());
    EXPECT_EQ(0, samples[0].start);
    EXPECT_TRUE(samples[0].discontinuity);
    for (size_t k = 0; k < samples.size(); ++k) {
      SCOPED_TRACE(k);
      if (k > 0) {
        EXPECT_EQ(samples[k].start, samples[k - 1].stop);
        EXPECT_FALSE(samples[k].discontinuity);
      }
      const LONGLONG expected = static_cast<LONGLONG>((1.0 + repeat[k] / 2.0) * seq.framePeriod);
      EXPECT_NEAR(samples[k].stop - samples[k].start, expected, 2);
      EXPECT_TRUE(samples[k].sync);
    }
  }
}

// A discontinuity sample that starts inside the stream, without a sequence
// header: the decoder resets, puts the saved header back and decodes on from
// the next I picture; the first picture after it is marked.
TEST(VideoDecoderHarness, DiscontinuityResetsWithTheSavedSequenceHeader) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  const std::string path = MediaPath("mpeg2_progressive.m2v");
  DecoderHarness d(ReadFileBytes(path));
  ASSERT_EQ(S_OK, d.Start());
  const auto pictures = SplitPictures(d.es);
  // The second I picture, with its GOP header but no sequence header.
  const size_t second = SecondIPicture(pictures);
  ASSERT_GT(second, 0u);
  std::vector<BYTE> first = pictures[second];
  const auto seqAt = FindStartCodes(first, 0xB3);
  if (!seqAt.empty()) {
    const auto gop = FindStartCodes(first, 0xB8);
    ASSERT_FALSE(gop.empty());
    first.erase(first.begin(), first.begin() + static_cast<long>(gop[0]));
  }
  REFERENCE_TIME t0 = 0, t1 = 50000000;
  for (size_t k = 0; k < 4; ++k)
    d.h->source->Deliver(pictures[k].data(), static_cast<LONG>(pictures[k].size()), k == 0 ? &t0 : nullptr, nullptr,
                         k == 0);
  const size_t before = 2;  // at least the first pictures came out
  d.h->sink->WaitForSamples(before);
  const size_t mark = d.h->sink->SampleCount();
  ASSERT_EQ(S_OK, d.h->source->Deliver(first.data(), static_cast<LONG>(first.size()), &t1, nullptr, true, true));
  for (size_t k = second + 1; k < pictures.size(); ++k)
    d.h->source->Deliver(pictures[k].data(), static_cast<LONG>(pictures[k].size()));
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
  const auto samples = d.h->sink->Samples();
  ASSERT_GT(samples.size(), mark + 5);

  const SequenceHeaderInfo seq = d.Decoder()->StreamInfo();
  const YuvFrames ref = FfmpegFrames(path, seq.width, seq.height, false);
  const int stride = StrideOf(d.OutputType());
  // Find the first picture after the reset among ffmpeg's, then the rest follow it.
  size_t resumed = samples.size();
  for (size_t k = mark; k < samples.size(); ++k)
    if (samples[k].discontinuity) {
      resumed = k;
      break;
    }
  ASSERT_LT(resumed, samples.size()) << "no picture marked as a discontinuity after the reset";
  EXPECT_EQ(t1, samples[resumed].start);
  const auto y0 = LumaOfYuy2(samples[resumed].data, seq.width, seq.height, stride);
  size_t match = 0;
  double best = 0;
  for (size_t j = 0; j < ref.frames.size(); ++j) {
    const double p = Psnr(y0.data(), ref.Y(j), ref.LumaSize());
    if (p > best) best = p, match = j;
  }
  EXPECT_GE(best, kMinPsnr);
  for (size_t k = resumed; k < samples.size() && match + (k - resumed) < ref.frames.size(); ++k) {
    const auto y = LumaOfYuy2(samples[k].data, seq.width, seq.height, stride);
    EXPECT_GE(Psnr(y.data(), ref.Y(match + (k - resumed)), ref.LumaSize()), kMinPsnr) << k;
  }
  EXPECT_EQ(ref.frames.size() - match, samples.size() - resumed);
}

// A flush: what was buffered is dropped, the time offset is cleared, and the
// next pictures take their times from the next time stamp.
TEST(VideoDecoderHarness, FlushRestartsTimesAndClearsTheOffset) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg1.m1v")));
  ASSERT_EQ(S_OK, d.Start());
  auto props = sourcetest::Query<IKsPropertySet>(d.filter, IID_IKsPropertySet);
  LONGLONG offset = 1000000;
  ASSERT_EQ(S_OK, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, nullptr, 0, &offset, 8));
  const auto pictures = SplitPictures(d.es);
  REFERENCE_TIME t0 = 20000000;
  for (size_t k = 0; k < 6; ++k)
    d.h->source->Deliver(pictures[k].data(), static_cast<LONG>(pictures[k].size()), k == 0 ? &t0 : nullptr, nullptr,
                         k == 0);
  d.h->sink->WaitForSamples(2);
  auto early = d.h->sink->Samples();
  ASSERT_GE(early.size(), 2u);
  EXPECT_EQ(t0 - offset, early[0].start) << "the offset is subtracted";

  ASSERT_EQ(S_OK, d.h->source->DeliverBeginFlush());
  ASSERT_EQ(S_OK, d.h->source->DeliverEndFlush());
  const size_t mark = d.h->sink->SampleCount();
  // Again from the start, with a new time.
  REFERENCE_TIME t1 = 70000000;
  for (size_t k = 0; k < pictures.size(); ++k)
    d.h->source->Deliver(pictures[k].data(), static_cast<LONG>(pictures[k].size()), k == 0 ? &t1 : nullptr, nullptr,
                         k == 0);
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
  const auto samples = d.h->sink->Samples();
  ASSERT_GT(samples.size(), mark);
  EXPECT_EQ(t1, samples[mark].start) << "times restart at the next time stamp, without the old offset";
  EXPECT_EQ(pictures.size(), samples.size() - mark) << "every picture of the second pass";
}

// A time stamp far after the previous picture: that picture is shown ten
// frame periods at most.
TEST(VideoDecoderHarness, LongGapIsCappedAtTenFramePeriods) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg1.m1v")));
  ASSERT_EQ(S_OK, d.Start());
  const auto pictures = SplitPictures(d.es);
  const size_t second = SecondIPicture(pictures);
  ASSERT_GT(second, 0u);
  const REFERENCE_TIME t0 = 0, far = 600000000;
  for (size_t k = 0; k < pictures.size(); ++k) {
    const REFERENCE_TIME *t = k == 0 ? &t0 : k == second ? &far : nullptr;
    d.h->source->Deliver(pictures[k].data(), static_cast<LONG>(pictures[k].size()), t, nullptr, t != nullptr);
  }
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
  const auto samples = d.h->sink->Samples();
  const LONGLONG period = d.Decoder()->StreamInfo().framePeriod;
  int capped = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    EXPECT_LE(samples[k].stop - samples[k].start, 10 * period);
    if (samples[k].stop - samples[k].start == 10 * period) ++capped;
    if (k > 0) {
      EXPECT_EQ(samples[k].start, samples[k - 1].stop);
    }
  }
  // Times stay chained: after the jump each picture is shown ten periods
  // until the pictures catch up with their time stamps.
  EXPECT_GE(capped, 1);
  EXPECT_EQ(pictures.size(), samples.size());
}

// End of stream drains the last reference picture.
TEST(VideoDecoderHarness, EndOfStreamDrainsTheLastReferencePicture) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg2_progressive.m2v")));
  ASSERT_EQ(S_OK, d.Start());
  const auto pictures = SplitPictures(d.es);
  // Only the first I picture: it comes out at the end of stream alone.
  const REFERENCE_TIME t0 = 0;
  d.h->source->Deliver(pictures[0].data(), static_cast<LONG>(pictures[0].size()), &t0, nullptr, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0u, d.h->sink->SampleCount()) << "a lone reference picture waits for the next";
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
  EXPECT_EQ(1u, d.h->sink->SampleCount());
}

// An end of stream with nothing to decode: the steps end without a picture
// and say so to the graph (0, 0); nothing is delivered but the end of stream.
TEST(VideoDecoderHarness, StepWithoutPictureReportsStillPlaying) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg1.m1v")));
  ASSERT_EQ(S_OK, d.Start());
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
  EXPECT_EQ(0u, d.h->sink->SampleCount());
  int still = 0;
  for (const auto &e : d.h->events.Events())
    if (e.code == EC_STREAM_ERROR_STILLPLAYING) {
      ++still;
      EXPECT_EQ(0, e.param1);
      EXPECT_EQ(0, e.param2);
    }
  EXPECT_GE(still, 1);
}

// Property sets: the time offset, the still picture set's ids, and the
// general answer for a set the decoder does not implement.
TEST(VideoDecoderHarness, PropertySetAnswers) {
  IBaseFilter *filter = NewDecoder();
  ASSERT_TRUE(filter);
  auto props = sourcetest::Query<IKsPropertySet>(filter, IID_IKsPropertySet);
  filter->Release();
  ASSERT_TRUE(props);
  LONGLONG v = 5;
  const GUID other = PROPSETID_MpegStreamPin;
  EXPECT_EQ(S_OK, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, nullptr, 0, &v, 8));
  EXPECT_EQ(E_INVALIDARG, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, nullptr, 0, &v, 4));
  EXPECT_EQ(E_INVALIDARG, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, nullptr, 0, nullptr, 8));
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, props->Set(PROPSETID_MpegFilterControl, 1, nullptr, 0, &v, 8));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, props->Set(other, 18, nullptr, 0, &v, 8));
  DWORD returned = 0;
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, props->Get(PROPSETID_MpegFilterControl, 18, nullptr, 0, &v, 8, &returned));
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, props->Get(PROPSETID_MpegStillPicture, 1, nullptr, 0, &v, 8, &returned));
  EXPECT_EQ(E_INVALIDARG, props->Get(PROPSETID_MpegStillPicture, 0, nullptr, 0, &v, 8, &returned));
  DWORD support = 0;
  EXPECT_EQ(S_OK, props->QuerySupported(PROPSETID_MpegFilterControl, 18, &support));
  EXPECT_EQ(3u, support);
  EXPECT_EQ(S_OK, props->QuerySupported(PROPSETID_MpegStillPicture, 0, &support));
  EXPECT_EQ(2u, support);
  EXPECT_EQ(E_PROP_ID_UNSUPPORTED, props->QuerySupported(PROPSETID_MpegStillPicture, 3, &support));
  EXPECT_EQ(E_PROP_SET_UNSUPPORTED, props->QuerySupported(other, 0, &support));
}

// The sixteen output types: subtypes, format blocks and sizes in order.
TEST(VideoDecoderHarness, OffersSixteenOutputTypes) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg2_progressive.m2v")));
  ASSERT_EQ(S_OK, d.h->ConnectInput(&d.input));
  const GUID *subtypes[8] = {&MEDIASUBTYPE_YUY2,   &MEDIASUBTYPE_UYVY,   &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24,
                             &MEDIASUBTYPE_RGB565, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB8,  &MEDIASUBTYPE_Y41P};
  const ULONG sizes[16] = {112, 88, 112, 88, 112, 88, 112, 88, 124, 100, 112, 88, 1136, 1112, 112, 88};
  CMpegVideoDecoderFilter *dec = d.Decoder();
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    CMediaType mt;
    ASSERT_EQ(S_OK, dec->GetMediaType(i, &mt));
    EXPECT_EQ(*subtypes[i / 2], mt.subtype);
    EXPECT_EQ(i % 2 ? FORMAT_VideoInfo : FORMAT_VideoInfo2, mt.formattype);
    EXPECT_EQ(sizes[i], mt.cbFormat);
    const BITMAPINFOHEADER *bi = GetBitmapInfoHeader(&mt);
    ASSERT_TRUE(bi);
    EXPECT_EQ(720, bi->biWidth);
    EXPECT_EQ(576, bi->biHeight);
    EXPECT_EQ(GetBitmapSize(bi), bi->biSizeImage);
    EXPECT_EQ(bi->biSizeImage, mt.lSampleSize);
    EXPECT_EQ(S_OK, dec->CheckTransform(&d.input, &mt));
  }
  CMediaType mt;
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, dec->GetMediaType(16, &mt));
  EXPECT_EQ(E_INVALIDARG, dec->GetMediaType(-1, &mt));
  // A bitmap of another size is refused: with a target rectangle (which
  // would no longer lie inside the bitmap) and without one.
  ASSERT_EQ(S_OK, dec->GetMediaType(7, &mt));
  auto *vih = reinterpret_cast<VIDEOINFOHEADER *>(mt.pbFormat);
  vih->bmiHeader.biWidth = 352;
  EXPECT_EQ(E_FAIL, dec->CheckTransform(&d.input, &mt));
  vih->rcTarget = RECT{0, 0, 0, 0};
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, dec->CheckTransform(&d.input, &mt));
  vih->bmiHeader.biWidth = 720;
  EXPECT_EQ(S_OK, dec->CheckTransform(&d.input, &mt));
  vih->bmiHeader.biHeight = -576;
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, dec->CheckTransform(&d.input, &mt)) << "without a target, top-down is no match";
}

// Snapshots while playing: the held picture as 24-bit bottom-up RGB with its
// RGB24 type; a buffer one byte short is refused and left untouched.
TEST(VideoDecoderHarness, SnapshotOfTheCurrentPicture) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg2_progressive.m2v")));
  auto grabber = sourcetest::Query<ISampleGrabber>(d.filter, IID_ISampleGrabber);
  ASSERT_TRUE(grabber);
  LONG size = 0;
  EXPECT_EQ(S_FALSE, grabber->GetCurrentBuffer(&size, nullptr)) << "nothing decoded yet";
  AM_MEDIA_TYPE none{};
  EXPECT_EQ(VFW_E_NOT_CONNECTED, grabber->GetConnectedMediaType(&none));
  ASSERT_EQ(S_OK, d.Start());
  d.DeliverPictures();
  d.h->sink->WaitForSamples(3);
  size = 0;
  ASSERT_EQ(S_OK, grabber->GetCurrentBuffer(&size, nullptr));
  EXPECT_EQ(720 * 576 * 3, size);
  std::vector<BYTE> small(static_cast<size_t>(size - 1), 0xA5);
  LONG smallSize = size - 1;
  EXPECT_EQ(MPEGSTILL_E_BUFFER_TOO_SMALL,
            grabber->GetCurrentBuffer(&smallSize, reinterpret_cast<LONG *>(small.data())));
  EXPECT_EQ(size, smallSize);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](BYTE b) { return b == 0xA5; }));
  std::vector<BYTE> picture(static_cast<size_t>(size));
  LONG full = size;
  EXPECT_EQ(S_OK, grabber->GetCurrentBuffer(&full, reinterpret_cast<LONG *>(picture.data())));

  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, grabber->GetConnectedMediaType(&mt));
  EXPECT_EQ(MEDIASUBTYPE_RGB24, mt.subtype);
  EXPECT_EQ(FORMAT_VideoInfo, mt.formattype);
  ASSERT_EQ(88u, mt.cbFormat);
  const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
  EXPECT_EQ(720, vih->bmiHeader.biWidth);
  EXPECT_EQ(576, vih->bmiHeader.biHeight);
  EXPECT_EQ(24, vih->bmiHeader.biBitCount);
  EXPECT_EQ(static_cast<DWORD>(size), vih->bmiHeader.biSizeImage);
  FreeMediaType(mt);
  IMediaSample *sample = reinterpret_cast<IMediaSample *>(1);
  EXPECT_TRUE(FAILED(grabber->GetCurrentSample(&sample)));
  EXPECT_EQ(nullptr, sample);
  EXPECT_EQ(E_INVALIDARG, grabber->SetCallback(nullptr, 0));
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
}

namespace {

// An allocator that attaches a media type to one buffer it hands out, as a
// renderer that changes surfaces does.
class CTypeAttachingAllocator : public CMemAllocator {
 public:
  CTypeAttachingAllocator(HRESULT *phr) : CMemAllocator("type attaching allocator", nullptr, phr) {}
  STDMETHODIMP GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *stop, DWORD flags) override {
    HRESULT hr = CMemAllocator::GetBuffer(sample, start, stop, flags);
    if (SUCCEEDED(hr) && ++m_count == attachAt) (*sample)->SetMediaType(&type);
    if (SUCCEEDED(hr) && !cycle.empty()) (*sample)->SetMediaType(&cycle[m_count % cycle.size()]);
    return hr;
  }
  CMediaType type;
  int attachAt = 0;
  std::vector<CMediaType> cycle;  // one on every buffer, in turn

 private:
  int m_count = 0;
};

// A type-attaching allocator offered by the sink, and the decoder connected
// with its output type `connect`; `change` is another of its types. The
// caller releases the allocator.
CTypeAttachingAllocator *ConnectWithTypeChanges(DecoderHarness &d, int connect, int change, CMediaType *connection,
                                                CMediaType *other) {
  HRESULT hr = S_OK;
  auto *allocator = new CTypeAttachingAllocator(&hr);
  allocator->AddRef();
  EXPECT_EQ(S_OK, d.h->sink->Pin()->NotifyAllocator(allocator, FALSE));
  EXPECT_EQ(S_OK, d.h->ConnectInput(&d.input));
  EXPECT_EQ(S_OK, d.Decoder()->GetMediaType(connect, connection));
  EXPECT_EQ(S_OK, d.Decoder()->GetMediaType(change, other));
  EXPECT_EQ(S_OK, d.h->ConnectOutput(connection));
  return allocator;
}

// RGB565 bottom-up from a 24-bit bottom-up reference, unpacked back to 8 bits
// per channel, against the reference's channels truncated the same way.
double Rgb565Psnr(const std::vector<BYTE> &rgb565, const std::vector<BYTE> &reference, int width, int height) {
  const int stride565 = (width * 2 + 3) & ~3;
  const int stride24 = (width * 3 + 3) & ~3;
  std::vector<BYTE> a, b;
  for (int r = 0; r < height; ++r)
    for (int x = 0; x < width; ++x) {
      const WORD p = static_cast<WORD>(rgb565[static_cast<size_t>(r) * stride565 + 2 * x] |
                                       rgb565[static_cast<size_t>(r) * stride565 + 2 * x + 1] << 8);
      const BYTE *q = &reference[static_cast<size_t>(r) * stride24 + 3 * x];
      a.push_back(static_cast<BYTE>((p >> 11) << 3));
      a.push_back(static_cast<BYTE>(((p >> 5) & 63) << 2));
      a.push_back(static_cast<BYTE>((p & 31) << 3));
      b.push_back(static_cast<BYTE>(q[2] >> 3 << 3));
      b.push_back(static_cast<BYTE>(q[1] >> 2 << 2));
      b.push_back(static_cast<BYTE>(q[0] >> 3 << 3));
    }
  return Psnr(a.data(), b.data(), a.size());
}

}  // namespace

// An output buffer that arrives with a new media type (RGB565 in place of
// YUY2): that picture and the following ones are packed in the new format.
TEST(VideoDecoderHarness, MediaTypeOnAnOutputSampleChangesThePacking) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  const std::string path = MediaPath("mpeg1.m1v");
  DecoderHarness d(ReadFileBytes(path));
  CMediaType yuy2, rgb565;
  auto *allocator = ConnectWithTypeChanges(d, 1, 9, &yuy2, &rgb565);
  allocator->type = rgb565;
  allocator->attachAt = 5;
  ASSERT_EQ(S_OK, d.h->Run());
  const auto samples = d.DecodeAll();
  const YuvFrames ref = FfmpegFrames(path, 352, 288, false);
  ASSERT_EQ(ref.frames.size(), samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(k == 4, samples[k].typeChanged);
    if (k < 4) {
      const auto y = LumaOfYuy2(samples[k].data, 352, 288, 704);
      EXPECT_GE(Psnr(y.data(), ref.Y(k), ref.LumaSize()), kMinPsnr);
    } else {
      EXPECT_GE(Rgb565Psnr(samples[k].data, ReferenceBitmap(ref, k), 352, 288), 30.0);
    }
  }
  d.h->Stop();
  allocator->Release();
}

// Snapshot types read while the worker changes the output type on every
// buffer (YUY2 and UYVY in turn): the copy never meets a format block being
// replaced (the sanitizers watch, ThreadSanitizer above all).
TEST(VideoDecoderHarness, SnapshotTypeWhileTheOutputTypeChanges) {
  const std::vector<BYTE> stream = PatternStream("176x144", 12, "mpeg1video");
  ASSERT_FALSE(stream.empty());
  DecoderHarness d(stream);
  CMediaType yuy2, uyvy;
  auto *allocator = ConnectWithTypeChanges(d, 1, 3, &yuy2, &uyvy);
  allocator->cycle = {uyvy, yuy2};
  auto grabber = sourcetest::Query<ISampleGrabber>(d.filter, IID_ISampleGrabber);
  ASSERT_TRUE(grabber);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  // The second picture waits at the sink until the reader has had an answer:
  // the decoder holds a picture then, however late a busy machine runs the
  // reader (after the end of stream none is held). Bounded by time.
  std::atomic<int> received{0};
  d.h->sink->beforeReceive = [&](IMediaSample *) {
    if (++received != 2) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  ASSERT_EQ(S_OK, d.h->Run());
  std::thread reader([&] {
    // From the first picture the sink has until the end, and at least one
    // answer with a picture held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (d.h->sink->SampleCount() == 0 && !done && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    while ((!done || answered == 0) && std::chrono::steady_clock::now() < until) {
      AM_MEDIA_TYPE mt{};
      if (grabber->GetConnectedMediaType(&mt) == S_OK) {
        const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
        if (mt.cbFormat == 88 && vih->bmiHeader.biWidth == 176 && vih->bmiHeader.biHeight == 144) ++answered;
        FreeMediaType(mt);
      }
      std::this_thread::yield();
    }
  });
  const auto samples = d.DecodeAll();
  done = true;
  reader.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(12u, samples.size());
  d.h->Stop();
  allocator->Release();
}

// The snapshot's type describes the picture GetCurrentBuffer gives: here the
// stream is 100 x 60 while the input type (without a sequence header, the
// stream's first bytes not one either) claims 64 x 48.
TEST(VideoDecoderHarness, SnapshotTypeDescribesTheSnapshot) {
  std::vector<BYTE> stream = PatternStream("100x60", 6, "mpeg1video");
  ASSERT_FALSE(stream.empty());
  const BYTE userData[] = {0, 0, 1, 0xB2, 'x', 'y'};
  stream.insert(stream.begin(), std::begin(userData), std::end(userData));
  CMediaType input = InputTypeFor(PatternStream("100x60", 1, "mpeg1video"));
  auto *vi = reinterpret_cast<MPEG1VIDEOINFO *>(input.pbFormat);
  vi->hdr.rcSource = RECT{0, 0, 64, 48};
  vi->hdr.bmiHeader.biWidth = 64;
  vi->hdr.bmiHeader.biHeight = 48;
  vi->cbSequenceHeader = 0;
  input.cbFormat = 96;
  DecoderHarness d(stream, &input);
  auto grabber = sourcetest::Query<ISampleGrabber>(d.filter, IID_ISampleGrabber);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(S_OK, d.Start());
  d.DeliverPictures();
  d.h->sink->WaitForSamples(3);
  LONG size = 0;
  ASSERT_EQ(S_OK, grabber->GetCurrentBuffer(&size, nullptr));
  EXPECT_EQ(60 * 300, size);
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, grabber->GetConnectedMediaType(&mt));
  const auto *vih = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
  EXPECT_EQ(100, vih->bmiHeader.biWidth);
  EXPECT_EQ(60, vih->bmiHeader.biHeight);
  EXPECT_EQ(100, vih->rcSource.right);
  EXPECT_EQ(60, vih->rcTarget.bottom);
  // A buffer sized from the type takes the picture.
  std::vector<BYTE> picture(vih->bmiHeader.biSizeImage);
  LONG bytes = static_cast<LONG>(picture.size());
  EXPECT_EQ(S_OK, grabber->GetCurrentBuffer(&bytes, reinterpret_cast<LONG *>(picture.data())));
  FreeMediaType(mt);
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
}

// A type on an output sample is checked as a connection type is: one whose
// bitmap does not fit the buffer (biSizeImage 0 or understated) or that the
// connection check refuses is never written; that picture is lost and the
// others keep the connection's packing.
TEST(VideoDecoderHarness, MediaTypeOnAnOutputSampleIsChecked) {
  const std::vector<BYTE> stream = PatternStream("176x144", 6, "mpeg1video");
  ASSERT_FALSE(stream.empty());
  enum Change { kSizeZero, kSizeUnderstated, kOtherWidth };
  for (Change change : {kSizeZero, kSizeUnderstated, kOtherWidth}) {
    SCOPED_TRACE(change);
    DecoderHarness d(stream);
    CMediaType yuy2, rgb32;  // RGB32: twice YUY2's bytes
    auto *allocator = ConnectWithTypeChanges(d, 1, 5, &yuy2, &rgb32);
    BITMAPINFOHEADER &bi = reinterpret_cast<VIDEOINFOHEADER *>(rgb32.pbFormat)->bmiHeader;
    if (change == kSizeZero) bi.biSizeImage = 0;
    if (change == kSizeUnderstated) bi.biSizeImage = GetBitmapInfoHeader(&yuy2)->biSizeImage;
    if (change == kOtherWidth) {
      // Fits the buffer, but is not the picture's size.
      bi.biWidth = 88;
      bi.biSizeImage = GetBitmapSize(&bi);
    }
    allocator->type = rgb32;
    allocator->attachAt = 3;
    ASSERT_EQ(S_OK, d.h->Run());
    const auto samples = d.DecodeAll();
    EXPECT_EQ(5u, samples.size());
    for (const auto &sample : samples) {
      EXPECT_FALSE(sample.typeChanged);
      EXPECT_EQ(176u * 2 * 144, sample.data.size());
    }
    d.h->Stop();
    allocator->Release();
  }
}

// A target rectangle that reaches the bitmap's right and bottom edges, in a
// buffer exactly the bitmap's size, with a coded picture larger than the
// picture (100 x 60 in 112 x 64): the target holds the picture the decoder
// gives without a target, and nothing is written outside the buffer (the
// sanitizers watch). Bottom-up and top-down rows, packed by the core and by
// the filter (Y41P).
TEST(VideoDecoderHarness, TargetRectangleAtTheBitmapsEdge) {
  const std::vector<BYTE> stream = PatternStream("100x60", 6, "mpeg2video");
  ASSERT_FALSE(stream.empty());
  struct Case {
    int type;      // GetMediaType position
    bool topDown;  // RGB rows top-down (negative height)
  };
  for (const Case c : {Case{7, false}, Case{5, true}, Case{1, false}, Case{15, false}}) {
    SCOPED_TRACE(c.type);
    std::vector<harness::ReceivedSample> plain, targeted;
    LONG stride = 0, bytesPerPixel = 0;
    for (bool target : {false, true}) {
      DecoderHarness d(stream);
      ASSERT_EQ(S_OK, d.h->ConnectInput(&d.input));
      CMediaType mt;
      ASSERT_EQ(S_OK, d.Decoder()->GetMediaType(c.type, &mt));
      auto *vih = reinterpret_cast<VIDEOINFOHEADER *>(mt.pbFormat);
      BITMAPINFOHEADER &bi = vih->bmiHeader;
      if (c.topDown) bi.biHeight = -bi.biHeight;
      if (target) {
        vih->rcSource = RECT{0, 0, 100, 60};
        vih->rcTarget = RECT{8, 4, 108, 64};
        bi.biWidth = 108;
        bi.biHeight = c.topDown ? -64 : 64;
      }
      bi.biSizeImage = GetBitmapSize(&bi);
      mt.lSampleSize = bi.biSizeImage;
      ASSERT_EQ(S_OK, d.h->ConnectOutput(&mt));
      ASSERT_EQ(S_OK, d.h->Run());
      (target ? targeted : plain) = d.DecodeAll();
      if (target) stride = StrideOf(mt), bytesPerPixel = bi.biBitCount;
    }
    ASSERT_EQ(6u, plain.size());
    ASSERT_EQ(plain.size(), targeted.size());
    // Bytes of a row of the picture, and where the picture's row r lies.
    const LONG rowBytes = c.type == 15 ? 96 / 8 * 12 : 100 * bytesPerPixel / 8, left = 8 * bytesPerPixel / 8;
    const LONG plainStride = (100 * bytesPerPixel / 8 + 3) & ~3;
    const bool bottomUp = (c.type == 7 || c.type == 5) && !c.topDown;
    for (size_t k = 0; k < plain.size(); ++k) {
      ASSERT_EQ(static_cast<size_t>(stride) * 64, targeted[k].data.size());
      for (LONG r = 0; r < 60; ++r) {
        const BYTE *want = plain[k].data.data() + r * plainStride;
        const BYTE *got = targeted[k].data.data() + (bottomUp ? r : 4 + r) * stride + left;
        ASSERT_EQ(0, std::memcmp(want, got, static_cast<size_t>(rowBytes))) << "picture " << k << " row " << r;
      }
    }
  }
}

// The start-up check: this machine runs the build's pixel routines.
TEST(VideoDecoderHarness, ProcessorCheck) {
  EXPECT_TRUE(VideoDecoderProcessorSupported());
#if defined(__x86_64__)
  EXPECT_STREQ("SSE2", VideoDecoderProcessorRequirement());
#endif
}

// Damaged input through the filter: random bytes, a picture cut short and a
// picture with its slices overwritten, between good pictures. Nothing
// crashes, the good pictures after the damage come out, the end of stream
// arrives.
// Field pictures in frame stores of an odd number of macroblock rows (the
// first sequence, MPEG-1 or progressive at 352x240, fixes them): joined to an
// interlaced stream of field pictures, or a progressive sequence carrying
// field pictures. Decoding goes on without a write outside the stores (the
// sanitizers watch) and every picture has the first sequence's size.
TEST(VideoDecoderHarness, FieldPicturesInAnOddNumberOfMacroblockRows) {
  std::vector<BYTE> joined = PatternStream("352x240", 3, "mpeg1video");
  ASSERT_FALSE(joined.empty());
  const std::vector<BYTE> fields = fieldstream::MakeFieldStream(7, 352, 240);
  joined.insert(joined.end(), fields.begin(), fields.end());
  for (const auto &stream : {joined, fieldstream::MakeFieldStream(8, 352, 240, true)}) {
    DecoderHarness d(stream);
    ASSERT_EQ(S_OK, d.Start());
    const auto samples = d.DecodeAll();
    EXPECT_GE(samples.size(), 4u);
    const BITMAPINFOHEADER *bi = GetBitmapInfoHeader(&d.OutputType());
    ASSERT_TRUE(bi);
    EXPECT_EQ(352, bi->biWidth);
    EXPECT_EQ(240, std::abs(bi->biHeight));
    for (const auto &sample : samples) EXPECT_EQ(bi->biSizeImage, sample.data.size());
  }
}

TEST(VideoDecoderHarness, DamagedInputKeepsDecoding) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  const std::string path = MediaPath("mpeg2_progressive.m2v");
  DecoderHarness d(ReadFileBytes(path));
  ASSERT_EQ(S_OK, d.Start());
  const auto pictures = SplitPictures(d.es);
  std::vector<BYTE> noise(3 << 20);
  unsigned state = 12345;
  for (BYTE &b : noise) {
    state = state * 1103515245u + 12345u;
    b = static_cast<BYTE>(state >> 16);
  }
  const REFERENCE_TIME t0 = 0;
  for (size_t k = 0; k < pictures.size(); ++k) {
    std::vector<BYTE> sample = pictures[k];
    if (k == 5) sample.resize(sample.size() / 3);  // cut short
    if (k == 9)                                    // slices overwritten past the picture header
      for (size_t i = 60; i < sample.size(); ++i) sample[i] = noise[i];
    d.h->source->Deliver(sample.data(), static_cast<LONG>(sample.size()), k == 0 ? &t0 : nullptr, nullptr, k == 0);
    if (k == 12)
      for (size_t at = 0; at < noise.size(); at += 1 << 20)
        d.h->source->Deliver(noise.data() + at, 1 << 20, nullptr, nullptr, false);
  }
  d.h->source->DeliverEndOfStream();
  d.h->sink->WaitForEndOfStream();
  const auto samples = d.h->sink->Samples();
  EXPECT_GE(samples.size(), pictures.size() / 2);
  // The last picture is whole again.
  const SequenceHeaderInfo seq = d.Decoder()->StreamInfo();
  const YuvFrames ref = FfmpegFrames(path, seq.width, seq.height, false);
  ASSERT_FALSE(samples.empty());
  const auto y = LumaOfYuy2(samples.back().data, seq.width, seq.height, StrideOf(d.OutputType()));
  EXPECT_GE(Psnr(y.data(), ref.Y(ref.frames.size() - 1), ref.LumaSize()), kMinPsnr);
}

namespace {

// A renderer stand-in that asks for a repaint (EC_REPAINT on the decoder's
// output pin) from inside its first Receive, as a renderer whose window was
// uncovered does, and records what arrives.
class CRepaintSink;
class CRepaintPin : public CBaseInputPin {
 public:
  CRepaintPin(CRepaintSink *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample *sample) override {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    {
      std::lock_guard<std::mutex> lock(m_data);
      samples.push_back({std::vector<BYTE>(p, p + sample->GetActualDataLength()), start, stop});
    }
    if (askInReceive && !m_asked) {
      m_asked = true;
      AskForRepaint();
    }
    return S_OK;
  }
  void AskForRepaint() {
    IMediaEventSink *sink = nullptr;
    if (GetConnected() &&
        SUCCEEDED(GetConnected()->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink)))) {
      repaintResult = sink->Notify(EC_REPAINT, 0, 0);
      sink->Release();
    }
  }
  STDMETHODIMP EndOfStream() override {
    ended = true;
    return S_OK;
  }
  struct Got {
    std::vector<BYTE> data;
    REFERENCE_TIME start, stop;
  };
  std::vector<Got> Samples() {
    std::lock_guard<std::mutex> lock(m_data);
    return samples;
  }
  std::vector<Got> samples;
  std::atomic<bool> ended{false};
  HRESULT repaintResult = E_FAIL;
  bool askInReceive = true;  // else the test asks itself

 private:
  std::mutex m_data;
  bool m_asked = false;
};

class CRepaintSink : public CBaseFilter {
 public:
  CRepaintSink() : CBaseFilter("repaint sink", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, &m_hr) {}
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CRepaintPin *Pin() { return &m_pin; }

 private:
  CCritSec m_lock;
  HRESULT m_hr = S_OK;
  CRepaintPin m_pin;
};

CRepaintPin::CRepaintPin(CRepaintSink *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("repaint pin", filter, lock, phr, u"In") {}

// The decoder in front of a repaint sink: every picture and the end of
// stream delivered; what the sink got.
std::vector<CRepaintPin::Got> DeliverToRepaintSink(DecoderHarness &d, CRepaintSink *sink) {
  sink->JoinFilterGraph(&d.h->events, u"Repaint sink");
  std::vector<CRepaintPin::Got> got;
  const bool running = d.h->ConnectInput(&d.input) == S_OK &&
                       d.h->FilterPin(PINDIR_OUTPUT)->Connect(sink->Pin(), nullptr) == S_OK &&
                       sink->Run(0) == S_OK && d.h->Run() == S_OK;
  EXPECT_TRUE(running);
  if (running) {
    d.DeliverAll();
    for (int i = 0; i < 6000 && !sink->Pin()->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(sink->Pin()->ended);
    sink->Stop();
    d.h->Stop();
    got = sink->Pin()->Samples();
  }
  d.h->FilterPin(PINDIR_OUTPUT)->Disconnect();
  sink->Pin()->Disconnect();
  sink->JoinFilterGraph(nullptr, nullptr);
  return got;
}

}  // namespace

// EC_REPAINT while a picture is being delivered: the renderer gets a flush
// and the same picture again, with the same times; decoding goes on after.
TEST(VideoDecoderHarness, RepaintDeliversTheHeldPictureAgain) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg1.m1v")));
  auto *sink = new CRepaintSink();
  sink->AddRef();
  const auto got = DeliverToRepaintSink(d, sink);
  EXPECT_EQ(S_OK, sink->Pin()->repaintResult);
  sink->Release();
  ASSERT_EQ(SplitPictures(d.es).size() + 1, got.size());
  EXPECT_EQ(got[0].data, got[1].data);
  EXPECT_EQ(got[0].start, got[1].start);
  EXPECT_EQ(got[0].stop, got[1].stop);
  EXPECT_EQ(got[1].stop, got[2].start);
}

namespace {

// An allocator that calls back when a sample first returns to it: the moment
// right after a delivery, when the decoder has decided not to repeat the
// picture and lets it go.
class CReleaseHookAllocator : public CMemAllocator {
 public:
  CReleaseHookAllocator(HRESULT *phr) : CMemAllocator("release hook allocator", nullptr, phr) {}
  STDMETHODIMP ReleaseBuffer(IMediaSample *sample) override {
    if (onFirstRelease) std::exchange(onFirstRelease, nullptr)();
    return CMemAllocator::ReleaseBuffer(sample);
  }
  std::function<void()> onFirstRelease;
};

}  // namespace

// EC_REPAINT that arrives just after a delivery, while the decoder lets the
// picture go: the request ends with the picture, and the next picture is
// delivered once.
TEST(VideoDecoderHarness, RepaintAfterTheDeliveryDoesNotRepeatTheNextPicture) {
  const std::vector<BYTE> stream = PatternStream("176x144", 6, "mpeg1video");
  ASSERT_FALSE(stream.empty());
  DecoderHarness d(stream);
  auto *sink = new CRepaintSink();
  sink->AddRef();
  sink->Pin()->askInReceive = false;
  HRESULT hr = S_OK;
  auto *allocator = new CReleaseHookAllocator(&hr);
  allocator->AddRef();
  allocator->onFirstRelease = [sink] { sink->Pin()->AskForRepaint(); };
  ASSERT_EQ(S_OK, sink->Pin()->NotifyAllocator(allocator, FALSE));
  const auto got = DeliverToRepaintSink(d, sink);
  EXPECT_EQ(S_OK, sink->Pin()->repaintResult);
  sink->Release();
  allocator->Release();
  ASSERT_EQ(6u, got.size());
  for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k - 1].stop, got[k].start) << k;
}

// Quality messages move the decoding level: early or slightly late steps up
// (1, 3, 7), late up to 231 ms gives 3, later steps down.
TEST(VideoDecoderHarness, QualityMessagesMoveTheDecodingLevel) {
  IBaseFilter *filter = NewDecoder();
  ASSERT_TRUE(filter);
  CMpegVideoDecoderFilter *dec = AsDecoder(filter);
  auto late = [&](REFERENCE_TIME t) {
    Quality q{};
    q.Late = t;
    EXPECT_EQ(S_OK, dec->AlterQuality(q));
    return dec->DecodingLevel();
  };
  EXPECT_EQ(7u, dec->DecodingLevel());
  EXPECT_EQ(3u, late(5000000));
  EXPECT_EQ(1u, late(5000000));
  EXPECT_EQ(1u, late(5000000));
  EXPECT_EQ(3u, late(2000000));
  EXPECT_EQ(7u, late(0));
  EXPECT_EQ(7u, late(-100000));
  EXPECT_EQ(3u, late(3000000));
  EXPECT_EQ(7u, late(750000));
  filter->Release();
}

// The "GreyScale" setting: one output type, RGB8 with a grey palette.
TEST(VideoDecoderHarness, GreyScaleSettingOffersOneGreyType) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  const char16_t *keyPath = u"Software\\Microsoft\\Multimedia\\ActiveMovie Filters\\Sample MPEG Video Decoder";
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                           nullptr));
  DWORD one = 1;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"GreyScale", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg1.m1v")));
  // The setting is read when the decoder is made: remove it for the other tests.
  RegDeleteValueW(key, u"GreyScale");
  RegCloseKey(key);
  ASSERT_EQ(S_OK, d.h->ConnectInput(&d.input));
  CMediaType mt;
  ASSERT_EQ(S_OK, d.Decoder()->GetMediaType(0, &mt));
  EXPECT_EQ(MEDIASUBTYPE_RGB8, mt.subtype);
  EXPECT_EQ(FORMAT_VideoInfo, mt.formattype);
  ASSERT_EQ(1112u, mt.cbFormat);
  const BYTE *palette = mt.pbFormat + 88;
  EXPECT_EQ(100, palette[4 * 100]);  // entry 100 is grey 100
  EXPECT_EQ(100, palette[4 * 100 + 1]);
  EXPECT_EQ(100, palette[4 * 100 + 2]);
  CMediaType next;
  EXPECT_EQ(VFW_S_NO_MORE_ITEMS, d.Decoder()->GetMediaType(1, &next));

  // Pictures come out as grey levels 10 to 245, rows bottom-up.
  ASSERT_EQ(S_OK, d.h->ConnectOutput(&mt));
  ASSERT_EQ(S_OK, d.h->Run());
  const auto samples = d.DecodeAll();
  const YuvFrames ref = FfmpegFrames(MediaPath("mpeg1.m1v"), 352, 288, false);
  ASSERT_EQ(ref.frames.size(), samples.size());
  for (size_t k = 0; k < samples.size(); k += 10) {
    std::vector<BYTE> expected(352 * 288), got(352 * 288);
    for (int r = 0; r < 288; ++r)
      for (int x = 0; x < 352; ++x) {
        expected[r * 352 + x] = std::clamp<BYTE>(ref.Y(k)[r * 352 + x], 10, 245);
        got[r * 352 + x] = samples[k].data[(287 - r) * 352 + x];
      }
    EXPECT_GE(Psnr(got.data(), expected.data(), got.size()), kMinPsnr) << k;
  }
}

// Y41P, which the core has no packer for, is packed by the filter: eight
// pixels in twelve bytes, U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7.
TEST(VideoDecoderHarness, Y41POutputCarriesThePictures) {
  ASSERT_TRUE(RequireMedia("mpeg1.m1v"));
  DecoderHarness d(ReadFileBytes(MediaPath("mpeg1.m1v")));
  ASSERT_EQ(S_OK, d.h->ConnectInput(&d.input));
  CMediaType y41p;
  ASSERT_EQ(S_OK, d.Decoder()->GetMediaType(15, &y41p));
  ASSERT_EQ(MEDIASUBTYPE_Y41P, y41p.subtype);
  ASSERT_EQ(S_OK, d.h->ConnectOutput(&y41p));
  ASSERT_EQ(S_OK, d.h->Run());
  const auto samples = d.DecodeAll();
  const YuvFrames ref = FfmpegFrames(MediaPath("mpeg1.m1v"), 352, 288, false);
  ASSERT_EQ(ref.frames.size(), samples.size());
  static const int kLumaAt[8] = {1, 3, 5, 7, 8, 9, 10, 11};
  for (size_t k = 0; k < samples.size(); k += 10) {
    ASSERT_EQ(528u * 288u, samples[k].data.size());
    std::vector<BYTE> luma(352 * 288), cb(88 * 288);
    for (int r = 0; r < 288; ++r)
      for (int x = 0; x < 352; ++x) {
        const BYTE *group = samples[k].data.data() + r * 528 + x / 8 * 12;
        luma[r * 352 + x] = group[kLumaAt[x % 8]];
        if (x % 4 == 0) cb[r * 88 + x / 4] = group[x % 8 == 0 ? 0 : 4];
      }
    EXPECT_GE(Psnr(luma.data(), ref.Y(k), luma.size()), kMinPsnr) << k;
    // Cb of pixels 0 and 4 of each group: the 4:2:0 sample of their row pair.
    std::vector<BYTE> expectedCb(88 * 288);
    for (int r = 0; r < 288; ++r)
      for (int c = 0; c < 88; ++c) expectedCb[r * 88 + c] = ref.Cb(k)[(r / 2) * 176 + 2 * c];
    EXPECT_GE(Psnr(cb.data(), expectedCb.data(), cb.size()), kMinPsnr) << k;
  }
}
