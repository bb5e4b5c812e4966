// The filter framework: worker thread and states, shared pool, time
// continuity, flow control and sample attributes, through a small test
// filter with stream pins connected to test sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "filter_harness.h"
#include "filters/common/MpegControl.h"
#include "framework_test_filters.h"
#include "property_table.h"

using fwtest::CGateSink;
using fwtest::CTestDemux;
using fwtest::Packet;
using harness::CTestSink;

namespace {

// Tests the demultiplexer framework by driving CTestDemux, whose worker thread delivers queued
// Packets through its stream pins into harness sinks (CTestSink) or gate sinks whose Receive can
// be held open. The fixture builds a filter with a video pin 0 and an audio pin 1 and joins it to
// an event recorder. TearDown stops everything, disconnects both sides of every connection, and
// releases each sink and then the filter. Most tests connect sinks first, queue packets, then
// pause or run, because the filter's worker starts only when the filter itself is paused.
// WaitUntil polls with no time limit, so a condition that never holds shows as a hang rather than
// a failure.
constexpr REFERENCE_TIME kNoTime = CMpegStreamPin::kNoTime;

// Fills the payload with the low byte of its own size, so P(0, 100, t) gives 100 bytes of 0x64 on
// pin 0 at time t. The tests check only sizes and times, never the contents.
Packet P(int stream, size_t bytes, REFERENCE_TIME time) {
  Packet p;
  p.stream = stream;
  p.data.assign(bytes, static_cast<BYTE>(bytes));
  p.time = time;
  return p;
}

// Polls (no time limit) until the condition holds.
template <class Condition>
void WaitUntil(Condition condition) {
  while (!condition()) Sleep(1);
}

// Owns one CTestDemux (video record first, then audio) plus every sink in others; each member
// reference comes from a Create and is released in TearDown.
class FrameworkTest : public ::testing::Test {
 protected:
  // AddRecord copies each record, so both can be freed at once; BuildPins makes pins in the order
  // the records were added, which is why index 0 is video and 1 is audio.
  void SetUp() override {
    filter = CTestDemux::Create();
    MPEGSTREAMINFO *video = fwtest::MakeMpeg1Video(352, 288, 2500, 1150000);
    MPEGSTREAMINFO *audio = fwtest::MakeMpegAudio(0xC0, 2, 44100, 224000);
    filter->AddRecord(video);
    filter->AddRecord(audio);
    fwtest::FreeRecord(video);
    fwtest::FreeRecord(audio);
    ASSERT_EQ(S_OK, filter->BuildPins());
    filter->JoinFilterGraph(&events, u"Test demux");
  }
  void TearDown() override {
    // StopAll comes first because it opens any held gate and joins the worker, so no delivery is
    // still running while pins are torn down.
    StopAll();
    for (int i = 0; i < filter->GetPinCount(); ++i) filter->StreamPin(i)->Disconnect();
    for (IBaseFilter *s : others) {
      IEnumPins *pins = nullptr;
      s->EnumPins(&pins);
      IPin *pin = nullptr;
      ULONG n = 0;
      // Each sink pin is disconnected from the sink's side too, since the filter-side Disconnect
      // above leaves the peer's own link in place.
      while (pins->Next(1, &pin, &n) == S_OK) {
        pin->Disconnect();
        pin->Release();
      }
      pins->Release();
      s->Release();
    }
    // The filter leaves the recorder's graph before its last Release.
    filter->JoinFilterGraph(nullptr, nullptr);
    filter->Release();
  }

  // Connects stream pin n with its type at position to a new harness sink.
  CTestSink *ConnectSink(int n, int position = 0) {
    CTestSink *sink = CTestSink::Create();
    // Kept in others so PauseAll, RunAll and StopAll reach the sink and TearDown releases it.
    others.push_back(sink);
    CMediaType mt;
    // Position picks among the pin's offered types; position 1 is the byte-stream type used by the
    // file-sink test.
    EXPECT_EQ(S_OK, filter->StreamPin(n)->GetMediaType(position, &mt));
    EXPECT_EQ(S_OK, filter->StreamPin(n)->Connect(sink->Pin(), &mt));
    return sink;
  }
  CGateSink *ConnectGate(int n, bool fileSink, int position = 0) {
    CGateSink *sink = CGateSink::Create(fileSink);
    others.push_back(sink);
    CMediaType mt;
    EXPECT_EQ(S_OK, filter->StreamPin(n)->GetMediaType(position, &mt));
    EXPECT_EQ(S_OK, filter->StreamPin(n)->Connect(sink->Pin(), &mt));
    return sink;
  }
  // Sinks are paused before the filter, whose Pause starts the worker, so deliveries never reach a
  // stopped sink; only the filter's result is returned.
  HRESULT PauseAll() {
    for (IBaseFilter *s : others) s->Pause();
    return filter->Pause();
  }
  HRESULT RunAll() {
    for (IBaseFilter *s : others) s->Run(0);
    return filter->Run(0);
  }
  HRESULT StopAll() {
    for (IBaseFilter *s : others) {
      // Opening the gate first lets a worker held in Receive return, so filter->Stop can join it
      // instead of waiting forever.
      if (auto *gate = dynamic_cast<CGateSink *>(s)) gate->OpenGate();
      s->Stop();
    }
    return filter->Stop();
  }

  harness::CEventRecorder events;
  CTestDemux *filter = nullptr;
  std::vector<IBaseFilter *> others;
};

// Queued packets sit idle until Pause: no worker exists before it, then exactly one worker is
// created and started, on a thread other than the test's.
TEST_F(FrameworkTest, DeliveryStartsAtPause) {
  CTestSink *sink = ConnectSink(0);
  for (int i = 0; i < 3; ++i) filter->Queue(P(0, 100, i * 400000));
  EXPECT_EQ(0, filter->creates.load());
  ASSERT_EQ(S_OK, PauseAll());
  sink->WaitForSamples(3);
  FILTER_STATE state;
  filter->GetState(0, &state);
  EXPECT_EQ(State_Paused, state);
  EXPECT_EQ(3u, sink->SampleCount());
  EXPECT_EQ(1, filter->creates.load());
  EXPECT_EQ(1, filter->startPlays.load());
  EXPECT_NE(GetCurrentThreadId(), filter->workerThread.load());
}

// A repeated Pause, a Run and a Pause back keep the same worker and send it no further create,
// start or stop.
TEST_F(FrameworkTest, SecondPauseAndRunSendNoCommand) {
  ConnectSink(0);
  ASSERT_EQ(S_OK, PauseAll());
  const DWORD worker = filter->workerThread.load();
  EXPECT_EQ(S_OK, filter->Pause());
  EXPECT_EQ(S_OK, RunAll());
  EXPECT_EQ(S_OK, filter->Pause());
  EXPECT_EQ(1, filter->creates.load());
  EXPECT_EQ(1, filter->startPlays.load());
  EXPECT_EQ(worker, filter->workerThread.load());
  EXPECT_EQ(0, filter->stops.load());
}

TEST_F(FrameworkTest, StopJoinsTheWorkerAndDecommitsThePool) {
  CTestSink *sink = ConnectSink(0);
  filter->Queue(P(0, 100, 0));
  ASSERT_EQ(S_OK, PauseAll());
  sink->WaitForSamples(1);
  EXPECT_EQ(S_OK, StopAll());
  // Stop has joined the worker and decommitted the pool; the connection itself survives, and a
  // second Stop is harmless.
  EXPECT_FALSE(filter->ThreadExists());
  EXPECT_EQ(1, filter->stops.load());
  EXPECT_EQ(1, filter->destroys.load());
  IMediaSample *sample = nullptr;
  // AM_GBF_NOWAIT makes the call return the decommit error rather than block.
  EXPECT_EQ(VFW_E_NOT_COMMITTED, filter->GetFreeSample(&sample, nullptr, nullptr, AM_GBF_NOWAIT));
  EXPECT_TRUE(filter->StreamPin(0)->IsConnected());
  EXPECT_EQ(S_OK, filter->Stop());
  // Paused again: a new worker delivers.
  filter->Queue(P(0, 100, 0));
  ASSERT_EQ(S_OK, PauseAll());
  sink->WaitForSamples(2);
  // A fresh worker per pause: the thread-create count is now 2.
  EXPECT_EQ(2, filter->creates.load());
}

TEST_F(FrameworkTest, StopOfAFilterNeverPausedDoesNoThreadWork) {
  EXPECT_EQ(S_OK, filter->Stop());
  EXPECT_EQ(0, filter->creates.load());
  EXPECT_FALSE(filter->ThreadExists());
}

// While paused, CMD_EXIT and the unknown command 9 are answered E_UNEXPECTED without ending the
// loop, CMD_RUN is accepted, and the worker still delivers and is joined by Stop.
TEST_F(FrameworkTest, UnexpectedCommandsReachingTheLoopAreRefusedAndDeliveryGoesOn) {
  CTestSink *sink = ConnectSink(0);
  ASSERT_EQ(S_OK, PauseAll());
  EXPECT_EQ(static_cast<DWORD>(E_UNEXPECTED), filter->CallWorker(CDemuxFilterBase::CMD_EXIT));
  EXPECT_EQ(static_cast<DWORD>(E_UNEXPECTED), filter->CallWorker(9));
  EXPECT_EQ(static_cast<DWORD>(S_OK), filter->CallWorker(CDemuxFilterBase::CMD_RUN));
  filter->Queue(P(0, 10, 0));
  sink->WaitForSamples(1);
  EXPECT_EQ(S_OK, StopAll());
  EXPECT_FALSE(filter->ThreadExists());
}

TEST_F(FrameworkTest, PinsOutsideTheListAreNull) {
  // Indexes outside 0..1 give null, and GetPin and GetStreamPin agree on index 1.
  EXPECT_EQ(2, filter->GetPinCount());
  EXPECT_EQ(nullptr, filter->GetPin(-1));
  EXPECT_EQ(nullptr, filter->GetPin(2));
  EXPECT_EQ(nullptr, filter->GetStreamPin(2));
  EXPECT_EQ(static_cast<CBasePin *>(filter->StreamPin(1)), filter->GetPin(1));
}

// Both pins use the one shared allocator of 20 buffers of 200000 bytes.
TEST_F(FrameworkTest, AllPinsShareOnePoolOfTwentyBuffers) {
  CTestSink *video = ConnectSink(0);
  ConnectSink(1);
  EXPECT_EQ(static_cast<IMemAllocator *>(filter->SharedAllocator()), filter->StreamPin(0)->Allocator());
  EXPECT_EQ(static_cast<IMemAllocator *>(filter->SharedAllocator()), filter->StreamPin(1)->Allocator());
  ALLOCATOR_PROPERTIES props{};
  filter->SharedAllocator()->GetProperties(&props);
  EXPECT_EQ(20, props.cBuffers);
  EXPECT_EQ(200000, props.cbBuffer);

  // With the sink holding every sample, 25 packets fill all 20 buffers; the worker then waits for
  // a free one, leaving 5 in the queue.
  video->KeepSamples(true);
  for (int i = 0; i < 25; ++i) filter->Queue(P(0, 1000, i * 400000));
  ASSERT_EQ(S_OK, PauseAll());
  video->WaitForSamples(20);
  // Made on demand, never more than the pool holds; the worker now waits.
  EXPECT_EQ(20, filter->SharedAllocator()->SamplesMade());
  // Fields are cBuffers, cbBuffer, cbAlign, cbPrefix; the smaller request is accepted, but the
  // actual values stay at 20 by 200000.
  ALLOCATOR_PROPERTIES small{2, 1000, 1, 0}, actual{};
  EXPECT_EQ(S_OK, filter->SharedAllocator()->SetProperties(&small, &actual));
  EXPECT_EQ(20, actual.cBuffers);
  EXPECT_EQ(200000, actual.cbBuffer);
  EXPECT_EQ(5u, filter->Pending());
  video->KeepSamples(false);
  video->ReleaseKeptSamples();
  video->WaitForSamples(25);
  // The last 5 reuse returned buffers, so no sample beyond the 20 is ever made.
  EXPECT_EQ(20, filter->SharedAllocator()->SamplesMade());
}

// Traced: stop is start + 1. 9999999 lies 10000001 below 20000000, more than 1 s, so the offset
// becomes 20000000 - 9999999 = 10000001. 10500000 + 10000001 = 20500001, and 500000 + 10000001 =
// 10500001, exactly 10000000 below, so it is kept. Only the first sample is a discontinuity, and
// one segment covers the whole run at rate 1.
TEST_F(FrameworkTest, SampleTimesStayContinuousAcrossJumps) {
  CTestSink *sink = ConnectSink(0);
  const REFERENCE_TIME in[] = {0, 10000000, 20000000, 9999999, 10500000, 500000, kNoTime};
  for (REFERENCE_TIME t : in) filter->Queue(P(0, 10, t));
  ASSERT_EQ(S_OK, PauseAll());
  sink->WaitForSamples(7);
  auto samples = sink->Samples();
  struct Expect {
    HRESULT time;
    REFERENCE_TIME start, stop;
    bool sync, discontinuity;
  } expected[] = {
      {S_OK, 0, 1, true, true},
      {S_OK, 10000000, 10000001, true, false},
      {S_OK, 20000000, 20000001, true, false},
      {S_OK, 20000000, 20000001, true, false},  // 1 s + 1 back: a jump, to the latest time
      {S_OK, 20500001, 20500002, true, false},  // re-based by the same offset
      {S_OK, 10500001, 10500002, true, false},  // exactly 1 s back: no jump
      {VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false, false},
  };
  ASSERT_EQ(7u, samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].time, samples[i].timeResult);
    if (expected[i].time == S_OK) {
      EXPECT_EQ(expected[i].start, samples[i].start);
      EXPECT_EQ(expected[i].stop, samples[i].stop);
    }
    EXPECT_EQ(expected[i].sync, samples[i].sync);
    EXPECT_EQ(expected[i].discontinuity, samples[i].discontinuity);
  }
  auto segments = sink->Segments();
  ASSERT_EQ(1u, segments.size());
  EXPECT_EQ(0, segments[0].start);
  EXPECT_EQ(CDemuxOutputPin::kSegmentEnd, segments[0].stop);
  EXPECT_EQ(1.0, segments[0].rate);
}

// Traced: video's -20000000 jumps to audio's 50000000, giving offset 70000000, so -25000000
// becomes 45000000. -35000001 + 70000000 = 34999999 is 10000001 below 45000000, a jump again,
// re-based to 50000000.
TEST_F(FrameworkTest, AJumpTakesTheLatestTimeOfAllPinsAndANegativeStartLosesItsTimes) {
  CTestSink *video = ConnectSink(0);
  CTestSink *audio = ConnectSink(1);
  filter->Queue(P(1, 10, 0));
  filter->Queue(P(1, 10, 50000000));  // audio reaches 5 s
  filter->Queue(P(0, 10, 0));
  filter->Queue(P(0, 10, -20000000));  // video jumps back: to audio's 5 s
  filter->Queue(P(0, 10, -25000000));  // re-based by +25 s: 0 s, kept
  filter->Queue(P(0, 10, -35000001));  // 1 s + 1 back: a jump again, to the latest (5 s)
  ASSERT_EQ(S_OK, PauseAll());
  audio->WaitForSamples(2);
  video->WaitForSamples(4);
  auto v = video->Samples();
  EXPECT_EQ(0, v[0].start);
  EXPECT_EQ(50000000, v[1].start);
  EXPECT_EQ(45000000, v[2].start);
  EXPECT_EQ(50000000, v[3].start);
}

// Traced: the jump sets offset 20000000, so -25000000 becomes -5000000, only 0.5 s back and no
// jump; a negative start is sent with no times and no sync point.
TEST_F(FrameworkTest, ANegativeAdjustedStartGoesOutWithoutTimes) {
  CTestSink *sink = ConnectSink(0);
  filter->Queue(P(0, 10, 0));
  filter->Queue(P(0, 10, -20000000));  // jump: to 0
  filter->Queue(P(0, 10, -25000000));  // offset +20 s: -5 s
  ASSERT_EQ(S_OK, PauseAll());
  sink->WaitForSamples(3);
  auto s = sink->Samples();
  EXPECT_EQ(S_OK, s[1].timeResult);
  EXPECT_EQ(0, s[1].start);
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s[2].timeResult);
  EXPECT_FALSE(s[2].sync);
}

// Connecting with the byte-stream type puts a file sink into overwrite mode. Each start is the
// running byte count and stop = start + length: 0-100, 100-150, 150-175, whatever the packet time,
// including kNoTime.
TEST_F(FrameworkTest, ByteStreamsGetByteOffsetsAndPutAFileSinkIntoOverwriteMode) {
  CGateSink *file = ConnectGate(0, true, 1);
  EXPECT_EQ(static_cast<DWORD>(AM_FILE_OVERWRITE), file->mode.load());
  CGateSink *plain = ConnectGate(1, false, 1);  // no IFileSinkFilter2: still connects
  EXPECT_TRUE(filter->StreamPin(1)->IsConnected());
  (void)plain;
  filter->Queue(P(0, 100, 5000000));
  filter->Queue(P(0, 50, 6000000));
  filter->Queue(P(0, 25, kNoTime));
  ASSERT_EQ(S_OK, PauseAll());
  WaitUntil([&] { return file->Samples().size() == 3; });
  auto s = file->Samples();
  const REFERENCE_TIME starts[] = {0, 100, 150}, stops[] = {100, 150, 175};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(S_OK, s[i].timeResult);
    EXPECT_EQ(starts[i], s[i].start);
    EXPECT_EQ(stops[i], s[i].stop);
    EXPECT_TRUE(s[i].sync);
  }
}

// Block(0) on an unblocked pin is S_FALSE and flag value 2 is invalid. While blocked, samples are
// dropped yet counted: 10 + 20 + 30 = 60 bytes, and end of stream is swallowed. After the unblock
// the next sample keeps its own time in the same segment.
TEST_F(FrameworkTest, BlockWhileRunningDropsSamplesAndUnblockResumesTheSegment) {
  CTestSink *sink = ConnectSink(0);
  CMpegStreamPin *pin = filter->StreamPin(0);
  ASSERT_EQ(S_OK, RunAll());
  filter->Queue(P(0, 10, 0));
  sink->WaitForSamples(1);
  EXPECT_EQ(S_FALSE, pin->Block(0, nullptr));
  EXPECT_EQ(E_INVALIDARG, pin->Block(2, nullptr));
  EXPECT_EQ(S_OK, pin->Block(AM_PIN_FLOW_CONTROL_BLOCK, nullptr));
  EXPECT_EQ(VFW_E_PIN_ALREADY_BLOCKED, pin->Block(AM_PIN_FLOW_CONTROL_BLOCK, nullptr));
  filter->Queue(P(0, 20, 10000000));
  filter->Queue(P(0, 30, 20000000));
  WaitUntil([&] { return pin->DeliveredBytes() == 60; });  // counted though dropped
  EXPECT_EQ(1u, sink->SampleCount());
  EXPECT_EQ(S_OK, pin->DeliverEndOfStream());  // swallowed
  EXPECT_EQ(0, sink->EndOfStreamCount());
  EXPECT_EQ(S_OK, pin->Block(0, nullptr));
  filter->Queue(P(0, 40, 30000000));
  sink->WaitForSamples(2);
  auto s = sink->Samples();
  EXPECT_EQ(30000000, s[1].start);
  EXPECT_FALSE(s[1].discontinuity);  // not a new segment
  EXPECT_EQ(1u, sink->Segments().size());
}

// The event is manual-reset. Blocking during a held Receive returns S_OK at once and leaves the
// pin unblocked; only when that Receive ends is the pin blocked and the event signalled.
TEST_F(FrameworkTest, BlockWithAnEventDuringADeliveryReturnsAtOnceAndSignalsWhenItEnds) {
  CGateSink *sink = ConnectGate(0, false);
  CMpegStreamPin *pin = filter->StreamPin(0);
  ASSERT_EQ(S_OK, RunAll());
  sink->CloseGate();
  filter->Queue(P(0, 10, 0));
  sink->WaitForReceive();  // the worker is inside Receive
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(S_OK, pin->Block(AM_PIN_FLOW_CONTROL_BLOCK, event));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
  EXPECT_FALSE(pin->IsBlocked());
  sink->OpenGate();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, INFINITE));
  EXPECT_TRUE(pin->IsBlocked());
  // Nothing running: a block with an event is signalled at once.
  EXPECT_EQ(S_OK, pin->Block(0, nullptr));
  // Reset by hand, so the wait below sees only this block's signal.
  ResetEvent(event);
  EXPECT_EQ(S_OK, pin->Block(AM_PIN_FLOW_CONTROL_BLOCK, event));
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
  EXPECT_EQ(S_OK, pin->Block(0, nullptr));
  CloseHandle(event);
}

// With a block still pending, a second block is refused; only the first caller's event fires.
TEST_F(FrameworkTest, ASecondBlockWhileOneIsPendingIsRefusedAndTheFirstEventStillFires) {
  CGateSink *sink = ConnectGate(0, false);
  CMpegStreamPin *pin = filter->StreamPin(0);
  ASSERT_EQ(S_OK, RunAll());
  sink->CloseGate();
  filter->Queue(P(0, 10, 0));
  sink->WaitForReceive();
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(S_OK, pin->Block(AM_PIN_FLOW_CONTROL_BLOCK, first));
  // The pending block counts: the second caller is told so instead of
  // silently taking the first caller's place.
  EXPECT_EQ(VFW_E_PIN_ALREADY_BLOCKED, pin->Block(AM_PIN_FLOW_CONTROL_BLOCK, second));
  sink->OpenGate();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(first, 10000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(second, 0));
  EXPECT_TRUE(pin->IsBlocked());
  EXPECT_EQ(S_OK, pin->Block(0, nullptr));
  CloseHandle(first);
  CloseHandle(second);
}

// Disconnect returns while the worker is still inside Receive; the later packet is taken from the
// queue (Pending reaches 0) but reaches no sink.
TEST_F(FrameworkTest, DisconnectWhileADeliveryIsHeldDoesNotWaitForIt) {
  CGateSink *sink = ConnectGate(0, false);
  ASSERT_EQ(S_OK, RunAll());
  sink->CloseGate();
  filter->Queue(P(0, 10, 0));
  sink->WaitForReceive();
  EXPECT_EQ(S_OK, filter->StreamPin(0)->Disconnect());
  EXPECT_FALSE(filter->StreamPin(0)->IsConnected());
  sink->OpenGate();
  filter->Queue(P(0, 10, 400000));  // goes nowhere
  WaitUntil([&] { return filter->Pending() == 0; });
  EXPECT_EQ(1u, sink->Samples().size());
}

// A stream taken off while the graph runs (the player switching audio):
// the pin is disconnected while its Receive is in progress, and the filter
// below, stopped meanwhile, refuses that sample. The refusal belongs to the
// branch that went: the pin answers the worker S_OK (a refusal stops a
// stream filter's delivery of every stream until a seek), and the other
// streams go on.
TEST_F(FrameworkTest, ASampleRefusedByABranchTakenOffLeavesTheOtherPinsDelivering) {
  // Each pass builds its own sinks and tears them down at the end, clearing others so TearDown
  // does not release them again; refusals.exchange(0) also zeroes the count for the next pass. The
  // 10 s deadline turns a stalled video pin into a failure rather than a hang.
  for (HRESULT refusal : {VFW_E_NOT_COMMITTED, VFW_E_WRONG_STATE, S_FALSE}) {
    SCOPED_TRACE(refusal);
    CTestSink *video = ConnectSink(0);
    CGateSink *audio = ConnectGate(1, false);
    ASSERT_EQ(S_OK, RunAll());
    audio->CloseGate();
    audio->answer = refusal;
    filter->Queue(P(1, 10, 0));
    audio->WaitForReceive();
    ASSERT_EQ(S_OK, filter->StreamPin(1)->Disconnect());
    audio->OpenGate();
    filter->Queue(P(0, 10, 0));
    filter->Queue(P(0, 10, 400000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (video->SampleCount() < 2 && std::chrono::steady_clock::now() < deadline) Sleep(1);
    EXPECT_EQ(2u, video->SampleCount()) << "the video pin delivers on";
    EXPECT_EQ(0, filter->refusals.exchange(0)) << "the worker was told of the branch's refusal";
    StopAll();
    filter->StreamPin(0)->Disconnect();
    video->Pin()->Disconnect();
    audio->Pin()->Disconnect();
    for (IBaseFilter *s : others) s->Release();
    others.clear();
  }
}

// Switching a stream while the graph runs: one pin is disconnected and
// connected to a new sink, the other pin goes on delivering from the shared
// pool, and the reconnected pin delivers again.
TEST_F(FrameworkTest, APinSwitchedWhileRunningDeliversAgainAndTheOtherPinsGoOn) {
  // Video gets 1 + 1 + 25 = 27 samples and the new audio sink 25, more than the 20-buffer pool, so
  // buffers must keep coming back. The old sink stays at 1, and the reconnected pin starts with a
  // discontinuity.
  CTestSink *video = ConnectSink(0);
  CTestSink *oldAudio = ConnectSink(1);
  ASSERT_EQ(S_OK, RunAll());
  filter->Queue(P(0, 10, 0));
  filter->Queue(P(1, 10, 0));
  video->WaitForSamples(1);
  oldAudio->WaitForSamples(1);

  CMpegStreamPin *pin = filter->StreamPin(1);
  ASSERT_EQ(S_OK, pin->Disconnect());
  EXPECT_TRUE(filter->SharedAllocator()->SamplesMade() > 0);
  filter->Queue(P(0, 10, 400000));
  video->WaitForSamples(2);

  CTestSink *newAudio = CTestSink::Create();
  others.push_back(newAudio);
  CMediaType mt;
  ASSERT_EQ(S_OK, pin->GetMediaType(0, &mt));
  ASSERT_EQ(S_OK, pin->Connect(newAudio->Pin(), &mt)) << "a stream pin connects while the filter runs";
  ASSERT_EQ(S_OK, newAudio->Run(0));
  for (int i = 1; i <= 25; ++i) {  // more than the pool holds: buffers must come back
    filter->Queue(P(0, 10, 400000 + i * 400000));
    filter->Queue(P(1, 10, i * 240000));
  }
  video->WaitForSamples(27);
  newAudio->WaitForSamples(25);
  EXPECT_EQ(1u, oldAudio->SampleCount());
  // The reconnected pin opened a new segment.
  ASSERT_FALSE(newAudio->Segments().empty());
  EXPECT_TRUE(newAudio->Samples()[0].discontinuity);
}

// The worker reads the stream time between two steps while Stop may hold
// the filter lock waiting for it: the read must not wait for that lock.
TEST_F(FrameworkTest, StreamTimeDoesNotWaitForTheFilterLock) {
  // The test thread holds the filter lock while another thread reads the stream time, polling for
  // up to 2 s. A read that took the lock would leave done false until the scope ends; joining only
  // after that lets even such a read finish. No clock is set, so the result is VFW_E_NO_CLOCK.
  std::atomic<bool> done{false};
  HRESULT hr = E_FAIL;
  std::thread reader;
  {
    CAutoLock lock(filter->FilterLock());
    reader = std::thread([&] {
      REFERENCE_TIME now = 0;
      hr = filter->GetStreamTime(&now);
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) Sleep(1);
    EXPECT_TRUE(done.load());
  }
  reader.join();
  EXPECT_EQ(VFW_E_NO_CLOCK, hr);
}

TEST_F(FrameworkTest, EverySampleCarriesEightAttributes) {
  CGateSink *sink = ConnectGate(0, false);
  ASSERT_EQ(S_OK, PauseAll());
  IMediaSample *sample = nullptr;
  // Taken straight from the pool while paused, so the attribute interface can be probed before any
  // delivery; it is released below so the worker can use the buffer.
  ASSERT_EQ(S_OK, filter->GetFreeSample(&sample, nullptr, nullptr, 0));
  IKsPropertySet *props = nullptr;
  ASSERT_EQ(S_OK, sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props)));
  using namespace proptable;
  const GUID set = PROPSETID_MpegSampleInfo;
  ExpectPropertyTable(props, {
      {"never set", set, 3, PropOp::Get, 4, E_PROP_ID_UNSUPPORTED, kUntouched},
      {"set slot 3", set, 3, PropOp::Set, 4, S_OK},
      {"get slot 3", set, 3, PropOp::Get, 4, S_OK, 4},
      {"get slot 3 short", set, 3, PropOp::Get, 3, E_INVALIDARG, 4},
      {"size query", set, 3, PropOp::Get, kNoBuffer, S_OK, 4},
      {"set short", set, 7, PropOp::Set, 3, E_INVALIDARG},
      {"set without data", set, 7, PropOp::Set, kNoBuffer, S_OK},
      {"still unset", set, 7, PropOp::Get, 4, E_PROP_ID_UNSUPPORTED},
      {"id 8", set, 8, PropOp::Set, 4, E_PROP_ID_UNSUPPORTED},
      {"id 8 get", set, 8, PropOp::Get, 4, E_PROP_ID_UNSUPPORTED},
      {"another set", PROPSETID_MpegStreamPin, 0, PropOp::Get, 4, E_PROP_SET_UNSUPPORTED},
      {"another set, set", PROPSETID_MpegStreamPin, 0, PropOp::Set, 4, E_PROP_SET_UNSUPPORTED},
      {"query 0", set, 0, PropOp::Query, 0, S_OK, KSPROPERTY_SUPPORT_GET},
      {"query 7", set, 7, PropOp::Query, 0, S_OK, KSPROPERTY_SUPPORT_GET},
      {"query 8", set, 8, PropOp::Query, 0, E_PROP_ID_UNSUPPORTED},
      {"query another set", PROPSETID_MpegStreamPin, 0, PropOp::Query, 0, E_PROP_SET_UNSUPPORTED},
  });
  // Every id 0 through 7 round-trips a 4-byte value.
  for (DWORD id = 0; id < 8; ++id) {
    DWORD value = 0x1000 + id, back = 0, returned = 0;
    EXPECT_EQ(S_OK, props->Set(set, id, nullptr, 0, &value, 4));
    EXPECT_EQ(S_OK, props->Get(set, id, nullptr, 0, &back, 4, &returned));
    EXPECT_EQ(value, back);
  }
  props->Release();
  sample->Release();

  // Downstream sees the attributes the filter set on each sample.
  filter->position = 0;
  filter->Queue(P(0, 100, 0));
  filter->Queue(P(0, 60, 400000));
  WaitUntil([&] { return sink->Samples().size() == 2; });
  auto s = sink->Samples();
  EXPECT_TRUE(s[0].hasAttributes);
  EXPECT_EQ(0u, s[0].slot0);
  EXPECT_EQ(100u, s[1].slot0);
  EXPECT_EQ(0u, s[1].slot1);
}

// The filter's last Release must end a worker that no Stop has joined. The fixture's filter is
// left paused for TearDown's StopAll.
TEST_F(FrameworkTest, ReleasingAPausedFilterEndsItsWorker) {
  ASSERT_EQ(S_OK, filter->Pause());
  EXPECT_TRUE(filter->ThreadExists());
  CTestDemux *other = CTestDemux::Create();
  ASSERT_EQ(S_OK, other->Pause());
  other->Release();  // no hang, no call into a half-destroyed object
  SUCCEED();
}

}  // namespace
