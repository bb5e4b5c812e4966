// CTransformFilter through the harness: data, times and flags, end of stream,
// flushing, skipping, Stop while the filter waits for a downstream buffer, and
// an upstream thread delivering while the output pin is taken off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "filter_harness.h"

using harness::FilterHarness;
using harness::MakeMediaType;

namespace {

DEFINE_GUID(CLSID_TestInvert, 0x5E1F0001, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);
const CMediaType kIn = MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System, FORMAT_None);
const CMediaType kOut = MakeMediaType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, FORMAT_None);

// Inverts every byte; samples whose first byte is 0xEE are skipped (S_FALSE).
class CInvert : public CTransformFilter {
 public:
  CInvert() : CTransformFilter("invert", nullptr, CLSID_TestInvert) {}
  HRESULT CheckInputType(const CMediaType *in) override { return *in == kIn ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override {
    return (*in == kIn && *out == kOut) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return pmt->Set(kOut);
  }
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = 2;
    props->cbBuffer = 256;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = allocator->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cBuffers >= 2 && actual.cbBuffer >= 256 ? S_OK : E_FAIL;
  }
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    LONG n = in->GetActualDataLength();
    if (n > 0 && src[0] == 0xEE) return S_FALSE;
    for (LONG i = 0; i < n; ++i) dst[i] = static_cast<BYTE>(~src[i]);
    out->SetActualDataLength(n);
    return S_OK;
  }
  HRESULT StartStreaming() override {
    ++starts;
    return S_OK;
  }
  HRESULT StopStreaming() override {
    ++stops;
    return S_OK;
  }
  std::atomic<int> starts{0}, stops{0};
};

struct Fixture : ::testing::Test {
  LONG objectsBefore = CBaseObject::ObjectsActive();
  CInvert *filter = new CInvert();
  FilterHarness *h = nullptr;
  void SetUp() override {
    filter->AddRef();
    h = new FilterHarness(filter, {kIn});
  }
  void TearDown() override {
    delete h;
    EXPECT_EQ(0u, filter->Release());
    EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive());
  }
};

TEST_F(Fixture, NegotiatesBothSides) {
  ASSERT_EQ(S_OK, h->Connect());
  EXPECT_TRUE(filter->InputPin()->CurrentMediaType() == kIn);
  EXPECT_TRUE(h->sink->Pin()->CurrentMediaType() == kOut);
  // The output offers nothing before the input is connected.
  h->Disconnect();
  IEnumMediaTypes *types = nullptr;
  filter->OutputPin()->EnumMediaTypes(&types);
  AM_MEDIA_TYPE *t = nullptr;
  EXPECT_EQ(S_FALSE, types->Next(1, &t, nullptr));
  types->Release();
  EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, h->ConnectOutput());
}

TEST_F(Fixture, TransformsDataTimesAndFlags) {
  ASSERT_EQ(S_OK, h->Connect());
  ASSERT_EQ(S_OK, h->Run());
  EXPECT_EQ(1, filter->starts.load());
  BYTE a[3] = {0x00, 0x0F, 0xF0};
  REFERENCE_TIME s0 = 100, e0 = 200;
  ASSERT_EQ(S_OK, h->source->Deliver(a, 3, &s0, &e0, true, true));
  BYTE skip[1] = {0xEE};
  ASSERT_EQ(S_OK, h->source->Deliver(skip, 1, &e0, nullptr, false));
  ASSERT_EQ(S_OK, h->source->Deliver(a, 2, nullptr, nullptr, false));
  ASSERT_EQ(S_OK, h->source->DeliverEndOfStream());

  auto samples = h->sink->Samples();
  ASSERT_EQ(2u, samples.size());
  EXPECT_EQ((std::vector<BYTE>{0xFF, 0xF0, 0x0F}), samples[0].data);
  EXPECT_EQ(S_OK, samples[0].timeResult);
  EXPECT_EQ(100, samples[0].start);
  EXPECT_EQ(200, samples[0].stop);
  EXPECT_TRUE(samples[0].sync);
  EXPECT_TRUE(samples[0].discontinuity);
  // After a skipped sample the next one is marked discontinuous.
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, samples[1].timeResult);
  EXPECT_FALSE(samples[1].sync);
  EXPECT_TRUE(samples[1].discontinuity);
  EXPECT_EQ(1, h->sink->EndOfStreamCount());
  EXPECT_EQ(1, h->events.Count(EC_QUALITY_CHANGE));

  ASSERT_EQ(S_OK, h->Stop());
  EXPECT_EQ(1, filter->stops.load());
  EXPECT_EQ(VFW_E_NOT_COMMITTED, h->source->Deliver(a, 1));  // the stopped source has no buffers
}

TEST_F(Fixture, PausingARunningFilterKeepsTheSkipMark) {
  ASSERT_EQ(S_OK, h->Connect());
  ASSERT_EQ(S_OK, h->Run());
  BYTE a[1] = {1};
  BYTE skip[1] = {0xEE};
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1, nullptr, nullptr, true, false));
  ASSERT_EQ(S_OK, h->source->Deliver(skip, 1, nullptr, nullptr, true, false));
  ASSERT_EQ(S_OK, h->Pause());  // Run -> Pause between the skip and the next sample
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1, nullptr, nullptr, true, false));
  auto samples = h->sink->Samples();
  ASSERT_EQ(2u, samples.size());
  EXPECT_FALSE(samples[0].discontinuity);
  EXPECT_TRUE(samples[1].discontinuity);
  // A new run from Stopped starts without the mark.
  ASSERT_EQ(S_OK, h->Stop());
  ASSERT_EQ(S_OK, h->Run());
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1, nullptr, nullptr, true, false));
  samples = h->sink->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_FALSE(samples.back().discontinuity);
}

TEST_F(Fixture, FlushingDropsSamplesAndPassesDownstream) {
  ASSERT_EQ(S_OK, h->Connect());
  ASSERT_EQ(S_OK, h->Pause());
  BYTE a[1] = {1};
  ASSERT_EQ(S_OK, h->source->DeliverNewSegment(0, 1000, 1.0));
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1));
  ASSERT_EQ(S_OK, h->source->DeliverBeginFlush());
  EXPECT_EQ(1, h->sink->BeginFlushCount());
  EXPECT_EQ(S_FALSE, h->source->Deliver(a, 1));  // refused while flushing
  EXPECT_EQ(S_FALSE, h->source->DeliverEndOfStream());  // not passed on while flushing
  ASSERT_EQ(S_OK, h->source->DeliverEndFlush());
  EXPECT_EQ(1, h->sink->EndFlushCount());
  ASSERT_EQ(S_OK, h->source->DeliverNewSegment(500, 900, 1.0));
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1));
  EXPECT_EQ(2u, h->sink->SampleCount());
  EXPECT_EQ(0, h->sink->EndOfStreamCount());  // end of stream during the flush was dropped
  auto segments = h->sink->Segments();
  ASSERT_EQ(2u, segments.size());
  EXPECT_EQ(500, segments[1].start);
}

TEST_F(Fixture, PauseWithoutInputSendsEndOfStreamOnce) {
  ASSERT_EQ(S_OK, h->source->Pin()->Connect(h->FilterPin(PINDIR_INPUT), nullptr));
  ASSERT_EQ(S_OK, h->ConnectOutput());
  h->source->Pin()->Disconnect();
  h->FilterPin(PINDIR_INPUT)->Disconnect();
  // Output stays connected (its type was agreed earlier).
  ASSERT_EQ(S_OK, filter->Pause());
  ASSERT_EQ(S_OK, filter->Pause());
  EXPECT_EQ(1, h->sink->EndOfStreamCount());
  filter->Stop();
  filter->Pause();  // each run from Stopped says it again
  EXPECT_EQ(2, h->sink->EndOfStreamCount());
}

TEST_F(Fixture, StopReleasesAThreadWaitingForADownstreamBuffer) {
  ASSERT_EQ(S_OK, h->Connect());
  ASSERT_EQ(S_OK, h->Run());
  h->sink->KeepSamples(true);  // the filter's two output buffers stay taken
  BYTE a[1] = {1};
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1));
  ASSERT_EQ(S_OK, h->source->Deliver(a, 1));
  std::atomic<bool> done{false};
  HRESULT result = S_OK;
  std::thread upstream([&] {
    result = h->source->Deliver(a, 1);  // blocks in the filter's GetDeliveryBuffer
    done = true;
  });
  Sleep(50);
  EXPECT_FALSE(done.load());
  ASSERT_EQ(S_OK, h->Stop());  // sink first: decommits the allocator the filter waits on
  upstream.join();
  EXPECT_EQ(VFW_E_NOT_COMMITTED, result);
  h->sink->ReleaseKeptSamples();
  EXPECT_EQ(2u, h->sink->SampleCount());
}

// A player taking a renderer off a playing graph stops only the filter before
// it, disconnects that filter's output pin and runs the filter again, while
// the upstream thread goes on delivering (a sample it holds, or the end of
// the stream). The stopped filter refuses by its state before it looks at
// its output pin; run again, it finds the pin unconnected. Nothing orders
// the thread's first delivery after the disconnect (it waits on a relaxed
// flag), so a check that read the pin there would race with its release.
TEST_F(Fixture, AFilterWhoseOutputIsTakenOffRefusesByItsStateFirst) {
  ASSERT_EQ(S_OK, h->Connect());
  IPin *const downstream = h->sink->Pin();
  for (const bool endOfStream : {false, true}) {
    SCOPED_TRACE(endOfStream ? "end of stream" : "sample");
    ASSERT_EQ(S_OK, h->Run());
    IMediaSample *held[2] = {};
    for (IMediaSample *&sample : held) {
      ASSERT_EQ(S_OK, h->source->Pin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0));
      sample->SetActualDataLength(1);
    }
    auto deliver = [&](int n) {
      return endOfStream ? h->source->DeliverEndOfStream() : h->source->Pin()->Deliver(held[n]);
    };
    std::atomic<int> step{0};
    HRESULT stopped = S_OK, running = S_OK;
    std::thread upstream([&] {
      while (step.load(std::memory_order_relaxed) < 1) std::this_thread::yield();
      stopped = deliver(0);
      step.store(2, std::memory_order_relaxed);
      while (step.load(std::memory_order_acquire) < 3) std::this_thread::yield();
      running = deliver(1);
    });
    // No assertion may leave the thread waiting: the steps go on regardless.
    EXPECT_EQ(S_OK, filter->Stop());
    EXPECT_EQ(S_OK, h->FilterPin(PINDIR_OUTPUT)->Disconnect());
    EXPECT_EQ(S_OK, h->sink->Stop());
    EXPECT_EQ(S_OK, downstream->Disconnect());
    step.store(1, std::memory_order_relaxed);
    while (step.load(std::memory_order_relaxed) < 2) std::this_thread::yield();
    EXPECT_EQ(S_OK, filter->Run(0));
    step.store(3, std::memory_order_release);
    upstream.join();
    EXPECT_EQ(VFW_E_WRONG_STATE, stopped);
    EXPECT_EQ(VFW_E_NOT_CONNECTED, running);
    for (IMediaSample *sample : held) sample->Release();
    EXPECT_EQ(0u, h->sink->SampleCount());
    EXPECT_EQ(0, h->sink->EndOfStreamCount());
    ASSERT_EQ(S_OK, h->Stop());
    ASSERT_EQ(S_OK, h->ConnectOutput());
  }
}

}  // namespace
