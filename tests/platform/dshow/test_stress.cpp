// The base classes under load: a source with a CAMThread worker, a
// CTransformFilter and a renderer that waits in Receive while paused, driven
// through random state changes, seeks (flush and restart) and end of stream,
// from a controller thread as a graph would (downstream first). Also the
// worker request/reply pair and the allocator from many threads. Bounded
// loops; a hang guard aborts on a deadlock; object counts catch leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "filter_harness.h"

namespace {

// The major type of kType, the only media type every pin and the transform in this file accept.
DEFINE_GUID(kStressMajor, 0x5E1F0101, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B);
DEFINE_GUID(CLSID_StressCopy, 0x5E1F0102, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0C);
// Each CheckMediaType, CheckInputType and CheckTransform here compares against kType with ==, and
// each GetMediaType offers it at position 0 only, so pins connect only with this one type.
const CMediaType kType = harness::MakeMediaType(kStressMajor, GUID_NULL, FORMAT_None);
// The size of every buffer in both allocators; the source fills exactly this much and the
// transform copies the input's actual length, so a copy never exceeds the output buffer.
constexpr LONG kBytes = 64;

// Aborts the process when the test does not finish: a deadlock would
// otherwise hang the run without saying where.
class HangGuard {
 public:
  // The watchdog thread waits up to three minutes for the destructor's flag; if the time runs out
  // first, it prints the label and aborts the whole process rather than failing one assertion.
  explicit HangGuard(const char *what) : m_what(what) {
    m_thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(m_lock);
      // The predicate form handles spurious wakeups and a flag that was set before this thread
      // reached the wait; it returns false only when the time ran out with m_finished still false.
      if (!m_done.wait_for(lock, std::chrono::minutes(3), [this] { return m_finished; })) {
        std::fprintf(stderr, "hang guard: %s did not finish (deadlock?)\n", m_what);
        std::abort();
      }
    });
  }
  // The flag is set under the lock so the watchdog cannot miss it between testing the predicate
  // and sleeping. Declared first in a test, the guard is destroyed last, so it also covers the
  // teardown of everything declared after it.
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  // Only the pointer is kept, so the label must outlive the guard; the tests pass string literals.
  const char *m_what;
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

// Waits until another thread makes the condition true (hang guard only).
template <class F>
bool Eventually(F condition) {
  // About 20 seconds of 100 µs polls plus one last check; a false result fails the assertion.
  // Anything that blocks the polling thread itself is left to HangGuard.
  for (int i = 0; i < 200000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return condition();
}

// ---- Source: a CAMThread worker pushing numbered samples -------------------------------

class CStressSource;

class CStressPin : public CBaseOutputPin {
 public:
  CStressPin(CStressSource *filter, CCritSec *lock);
  HRESULT CheckMediaType(const CMediaType *pmt) override { return *pmt == kType ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return pmt->Set(kType);
  }
  // Three source buffers of kBytes each; the actual properties returned by the allocator are not
  // checked.
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = 3;
    props->cbBuffer = kBytes;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }
  // Streaming starts with the pin's activation and ends with its deactivation.
  HRESULT Active() override;
  HRESULT Inactive() override;

 private:
  CStressSource *m_source;
};

class CStressSource : public CBaseFilter, public CAMThread {
 public:
  // kHalt has no case in ThreadProc: it only makes Stream see a pending request and return, after
  // which ThreadProc answers it and waits for the next command.
  enum Command : DWORD { kStream = 1, kHalt = 2, kExit = 3 };

  CStressSource() : CBaseFilter("stress source", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock) {}
  // The worker ends only on kExit, which Inactive sends, so the source must be stopped before it
  // is destroyed, or Close would wait on a running thread.
  ~CStressSource() override { CAMThread::Close(); }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CStressPin *Pin() { return &m_pin; }

  // A seek as a source does it: flush downstream, halt the worker (its
  // delivery returns because of the flush), end the flush, stream again.
  void Seek() {
    // Seek and the state changes take the same filter lock, so Inactive cannot close the worker
    // halfway through a seek. A stopped source has no thread, so a seek does nothing.
    CAutoLock lock(&m_lock);
    if (!ThreadExists()) return;
    // The flush comes first: it releases a renderer holding a sample in Receive while paused and
    // makes downstream refuse deliveries, so the worker's Deliver returns and it can notice kHalt.
    // Without it, CallWorker could wait forever for a reply from a worker stuck downstream.
    m_pin.DeliverBeginFlush();
    CallWorker(kHalt);
    // Ending the flush before kStream keeps the new segment's samples from being refused.
    m_pin.DeliverEndFlush();
    // The worker replies first, then Stream starts a new segment with its count back at 0.
    CallWorker(kStream);
  }

  // The worker rereads this value on each pass while the controller writes it, hence the atomic;
  // with 0, end of stream is sent before any sample.
  std::atomic<int> limit{20};  // samples per segment, then end of stream
  // Counts samples accepted with S_OK across all segments; the test uses it only in failure
  // messages.
  std::atomic<int> delivered{0};

 private:
  // Every request is answered before it is acted on, so CallWorker(kStream) returns at once rather
  // than lasting the whole stream.
  DWORD ThreadProc() override {
    for (;;) {
      DWORD command = GetRequest();
      Reply(S_OK);
      if (command == kExit) return 0;
      // kHalt and unknown codes loop back to GetRequest.
      if (command == kStream) Stream();
    }
  }

  // Delivers until a request comes (left pending for ThreadProc).
  void Stream() {
    m_pin.DeliverNewSegment(0, MAX_TIME, 1.0);
    int n = 0;
    bool eosSent = false;
    // CheckRequest with nullptr only peeks: the request stays pending for ThreadProc's GetRequest
    // to take and answer.
    while (!CheckRequest(nullptr)) {
      // Past the limit, end of stream goes out once, then the worker blocks on the request event
      // instead of spinning until a seek, halt or exit arrives.
      if (n >= limit) {
        if (!eosSent) {
          eosSent = true;
          m_pin.DeliverEndOfStream();
        }
        WaitForSingleObject(GetRequestHandle(), INFINITE);
        continue;
      }
      IMediaSample *sample = nullptr;
      // This blocks while all three buffers are held downstream and fails once the allocator is
      // decommitted.
      HRESULT hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        // Decommitted: a stop is on its way.
        WaitForSingleObject(GetRequestHandle(), INFINITE);
        continue;
      }
      BYTE *p = nullptr;
      sample->GetPointer(&p);
      // Sample n is filled with n's low byte and timed n*1000 to n*1000+1000; sample 3, for
      // example, holds 0x03 bytes over 3000–4000.
      std::memset(p, n & 0xFF, kBytes);
      sample->SetActualDataLength(kBytes);
      REFERENCE_TIME start = n * 1000LL, stop = start + 1000;
      sample->SetTime(&start, &stop);
      sample->SetSyncPoint(TRUE);
      // A refused delivery (during a flush or after a downstream stop) does not advance n, so the
      // same number is tried again.
      hr = m_pin.Deliver(sample);
      // This reference is dropped whatever the result; a renderer that keeps the sample holds its
      // own reference.
      sample->Release();
      if (hr == S_OK) {
        ++n;
        ++delivered;
      }
    }
  }

  friend class CStressPin;
  CCritSec m_lock;
  CStressPin m_pin;
};

CStressPin::CStressPin(CStressSource *filter, CCritSec *lock)
    : CBaseOutputPin("stress pin", filter, lock, nullptr, u"Out"), m_source(filter) {}

// CBaseFilter calls this on leaving Stopped: the base commits the allocator, then the worker is
// created and told to stream. Create fails if a thread already exists, giving E_FAIL.
HRESULT CStressPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  if (!m_source->Create()) return E_FAIL;
  return static_cast<HRESULT>(m_source->CallWorker(CStressSource::kStream));
}

HRESULT CStressPin::Inactive() {
  // The decommit wakes a worker waiting for a buffer; then it is told to end.
  HRESULT hr = CBaseOutputPin::Inactive();
  // The base decommit comes first, so a worker blocked in GetDeliveryBuffer fails out and waits on
  // the request event; only then can kExit get its reply, and Close waits for the thread.
  if (m_source->ThreadExists()) {
    m_source->CallWorker(CStressSource::kExit);
    m_source->Close();
  }
  return hr;
}

// ---- Transform: copies, and skips every fifth sample --------------------------------------

class CStressCopy : public CTransformFilter {
 public:
  CStressCopy() : CTransformFilter("stress copy", nullptr, CLSID_StressCopy) {}
  HRESULT CheckInputType(const CMediaType *in) override { return *in == kType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override {
    return *in == kType && *out == kType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    return pmt->Set(kType);
  }
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = 2;
    props->cbBuffer = kBytes;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }
  // m_count counts every call, so calls 5, 10, 15 and so on return S_FALSE, which CTransformFilter
  // treats as a skip; over any two consecutive calls at most one is skipped.
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    if (++m_count % 5 == 0) return S_FALSE;
    std::memcpy(dst, src, in->GetActualDataLength());
    return out->SetActualDataLength(in->GetActualDataLength());
  }

 private:
  int m_count = 0;  // the streaming thread's (under the receive lock)
};

// ---- Renderer: waits in Receive while paused, keeps the last sample while running ------

class CStressRenderer;
class CStressRendererPin : public CBaseInputPin {
 public:
  CStressRendererPin(CStressRenderer *filter, CCritSec *lock);
  HRESULT CheckMediaType(const CMediaType *pmt) override { return *pmt == kType ? S_OK : S_FALSE; }
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  CStressRenderer *m_renderer;
};

class CStressRenderer : public CBaseFilter {
 public:
  CStressRenderer() : CBaseFilter("stress renderer", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock) {}
  ~CStressRenderer() override { DropKept(); }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

  // The base changes the state before Wake, so woken waiters in Receive see Stopped rather than
  // going back to sleep; dropping the kept sample returns its buffer to the transform's allocator.
  STDMETHODIMP Stop() override {
    HRESULT hr = CBaseFilter::Stop();
    Wake();
    DropKept();
    return hr;
  }
  // Every state change wakes waiters; one that still sees Paused just waits again.
  STDMETHODIMP Pause() override {
    HRESULT hr = CBaseFilter::Pause();
    Wake();
    return hr;
  }
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    HRESULT hr = CBaseFilter::Run(start);
    Wake();
    return hr;
  }

  // received counts samples that passed the base Receive, before any wait; endOfStreams counts
  // only those that arrive while streaming.
  std::atomic<int> received{0}, endOfStreams{0};

 private:
  friend class CStressRendererPin;
  // A state or flush change happened: waiters look again.
  void Wake() {
    { std::lock_guard<std::mutex> lock(m_waitLock); }
    m_changed.notify_all();
  }
  // The swap happens under the lock; the Release happens after it, with m_waitLock no longer held.
  void DropKept() {
    IMediaSample *kept = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      std::swap(kept, m_kept);
    }
    if (kept) kept->Release();
  }
  CCritSec m_lock;
  CStressRendererPin m_pin;
  std::mutex m_waitLock;
  std::condition_variable m_changed;
  // At most one sample, the last received while Running, with one reference owned here; guarded by
  // m_waitLock.
  IMediaSample *m_kept = nullptr;
};

CStressRendererPin::CStressRendererPin(CStressRenderer *filter, CCritSec *lock)
    : CBaseInputPin("stress renderer pin", filter, lock, nullptr, u"In"), m_renderer(filter) {}

STDMETHODIMP CStressRendererPin::Receive(IMediaSample *sample) {
  // The base refuses with a non-S_OK result while stopped or flushing, and then nothing is counted
  // or held.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  ++m_renderer->received;
  IMediaSample *previous = nullptr;
  {
    // As a renderer waiting for its presentation time: paused, it holds the
    // sample until it runs, flushes or stops.
    std::unique_lock<std::mutex> lock(m_renderer->m_waitLock);
    // The filter lock is not taken here; this wait stays in step with state changes only because
    // Stop, Pause, Run and BeginFlush set their state before Wake takes m_waitLock.
    m_renderer->m_changed.wait(lock, [&] { return m_renderer->GetStateNoLock() != State_Paused || IsFlushing(); });
    // Woken by Stop or by a flush, the sample is not kept; only while Running does it replace the
    // previous one.
    if (m_renderer->GetStateNoLock() == State_Running && !IsFlushing()) {
      sample->AddRef();
      previous = m_renderer->m_kept;
      m_renderer->m_kept = sample;
    }
  }
  if (previous) previous->Release();
  return S_OK;
}

STDMETHODIMP CStressRendererPin::EndOfStream() {
  // While stopped or flushing the end of stream is dropped, yet S_OK goes back so upstream sees no
  // error; otherwise EC_COMPLETE reaches the recorder the filter joined.
  if (CheckStreaming() != S_OK) return S_OK;
  ++m_renderer->endOfStreams;
  m_renderer->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CStressRendererPin::BeginFlush() {
  // The base sets the flushing flag before Wake, so a woken Receive sees IsFlushing and returns.
  HRESULT hr = CBaseInputPin::BeginFlush();
  m_renderer->Wake();
  m_renderer->DropKept();
  return hr;
}

STDMETHODIMP CStressRendererPin::EndFlush() { return CBaseInputPin::EndFlush(); }

// ---- The chain ------------------------------------------------------------------------------

struct Chain {
  harness::CEventRecorder events;
  // A new filter starts with no references; the constructor's AddRef gives the chain the single
  // reference that TearDown expects to release to zero.
  CStressSource *source = new CStressSource;
  CStressCopy *copy = new CStressCopy;
  CStressRenderer *renderer = new CStressRenderer;
  std::vector<IBaseFilter *> downstreamFirst;

  Chain() {
    // Renderer, then copy, then source: every state change walks this order, so downstream waiters
    // are released before the source's worker is told to exit.
    for (IBaseFilter *f : {static_cast<IBaseFilter *>(renderer), static_cast<IBaseFilter *>(copy),
                           static_cast<IBaseFilter *>(source)}) {
      f->AddRef();
      f->JoinFilterGraph(&events, u"stress");
      downstreamFirst.push_back(f);
    }
  }
  HRESULT Connect() {
    CComPtr<IPin> copyIn, copyOut;
    copy->FindPin(u"In", &copyIn);
    copy->FindPin(u"Out", &copyOut);
    // The source side is connected first, because the transform's output offers its type only
    // after its input is connected.
    HRESULT hr = source->Pin()->Connect(copyIn, nullptr);
    if (SUCCEEDED(hr)) hr = copyOut->Connect(renderer->GetPin(0), nullptr);
    return hr;
  }
  // Stop goes on after a failure so every filter is stopped, and reports the first failure; Pause
  // and Run stop at theirs.
  HRESULT Stop() {
    HRESULT result = S_OK;
    for (IBaseFilter *f : downstreamFirst) {
      HRESULT hr = f->Stop();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
  }
  HRESULT Pause() {
    for (IBaseFilter *f : downstreamFirst) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT Run() {
    for (IBaseFilter *f : downstreamFirst) {
      HRESULT hr = f->Run(0);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // Disconnects and drops the chain's references; true when none is left.
  bool TearDown() {
    // Stopping first ends the worker; connected pins hold their peers, so every pin is
    // disconnected before the final releases.
    Stop();
    for (IBaseFilter *f : downstreamFirst) {
      CComPtr<IEnumPins> pins;
      f->EnumPins(&pins);
      IPin *pin = nullptr;
      while (pins->Next(1, &pin, nullptr) == S_OK) {
        pin->Disconnect();
        pin->Release();
      }
      f->JoinFilterGraph(nullptr, nullptr);
    }
    bool clean = true;
    // Release runs before the && test, so every filter is released even after one reports a
    // remaining reference.
    for (IBaseFilter *f : downstreamFirst) clean = f->Release() == 0 && clean;
    return clean;
  }
};

TEST(Stress, StateChangesSeeksAndEndOfStreamThroughATransformNeverHang) {
  HangGuard guard("the transform chain");
  const LONG objectsBefore = CBaseObject::ObjectsActive();
  // A fixed seed makes a failing round repeat with the same steps.
  std::mt19937 random(20240611);
  int paused = 0, ran = 0, seeks = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto *chain = new Chain;
    ASSERT_EQ(S_OK, chain->Connect());
    FILTER_STATE state = State_Stopped;
    for (int step = 0; step < 40; ++step) {
      // Each step draws a new limit from 0 to 11; a stream already past the new limit then sends
      // end of stream.
      chain->source->limit = static_cast<int>(random() % 12);
      // Cases 2 and 3 both run, so Run is drawn two times in five.
      switch (random() % 5) {
        case 0:
          ASSERT_EQ(S_OK, chain->Stop());
          state = State_Stopped;
          break;
        case 1: {
          const int before = chain->renderer->received;
          ASSERT_EQ(S_OK, chain->Pause());
          // Only a Pause from Stopped starts a fresh stream. With a limit of 2 or more, a skipped
          // first sample is followed by one that passes, e.g. call 5 skipped, call 6 delivered;
          // with limit 1 the only sample may be the skipped one.
          if (state == State_Stopped) {
            // A sample reaches the renderer, which holds it while paused (of
            // two samples the transform skips one at most).
            if (chain->source->limit >= 2) {
              ASSERT_TRUE(Eventually([&] { return chain->renderer->received > before; }))
                  << "step " << step << ", limit " << chain->source->limit << ", delivered "
                  << chain->source->delivered << ", received " << chain->renderer->received;
            }
            ++paused;
          }
          state = State_Paused;
          break;
        }
        case 2:
        case 3:
          ASSERT_EQ(S_OK, chain->Run());
          state = State_Running;
          ++ran;
          break;
        case 4:
          // The state is unchanged; from Stopped the seek does nothing because no worker exists.
          chain->source->Seek();
          ++seeks;
          break;
      }
      FILTER_STATE now;
      for (IBaseFilter *f : chain->downstreamFirst) {
        ASSERT_EQ(S_OK, f->GetState(0, &now));
        EXPECT_EQ(state, now);
      }
    }
    // A last run to the end of the stream, then everything goes.
    chain->source->limit = 6;
    // The first seek restarts any running stream with limit 6; the second, after eosBefore is
    // read, guarantees a new segment whose end of stream arrives later, even if the earlier one
    // already completed.
    chain->source->Seek();
    ASSERT_EQ(S_OK, chain->Run());
    const int eosBefore = chain->events.Count(EC_COMPLETE);
    chain->source->Seek();
    ASSERT_TRUE(Eventually([&] { return chain->events.Count(EC_COMPLETE) > eosBefore; }));
    EXPECT_TRUE(chain->TearDown()) << "a reference was left on a filter";
    delete chain;
    // Every base-class object is counted while alive, so an equal count after each round means no
    // filter, pin, allocator or sample was leaked.
    ASSERT_EQ(objectsBefore, CBaseObject::ObjectsActive()) << "objects leaked";
  }
  EXPECT_GT(paused, 0);
  EXPECT_GT(ran, 0);
  EXPECT_GT(seeks, 0);
}

// ---- The worker's request / reply pair -----------------------------------------------------

class CEchoThread : public CAMThread {
 public:
  // Larger than any echo code the test sends (at most 3*100000+499), so no caller's code can end
  // the worker.
  enum : DWORD { kExit = 0xFFFFFFFF };
  std::atomic<int> answered{0};

 private:
  // Answers code + 1; between requests it polls with CheckRequest, so both
  // ways of taking a request are used.
  DWORD ThreadProc() override {
    for (;;) {
      DWORD code = 0;
      if (answered % 2 == 0) {
        code = GetRequest();
      } else {
        while (!CheckRequest(&code)) std::this_thread::yield();
      }
      // The count rises before Reply, so it already includes this request when the caller's
      // CallWorker returns.
      ++answered;
      if (code == kExit) {
        Reply(0);
        return 0;
      }
      Reply(code + 1);
    }
  }
};

TEST(Stress, EveryCallerGetsItsOwnReply) {
  HangGuard guard("CallWorker");
  CEchoThread worker;
  ASSERT_TRUE(worker.Create());
  constexpr int kCallers = 4, kCalls = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Codes differ between callers and calls; caller 2's eighth call sends 200007 and must get
        // 200008, so any reply handed to the wrong caller is counted in wrong.
        DWORD code = static_cast<DWORD>(c * 100000 + i);
        if (worker.CallWorker(code) != code + 1) ++wrong;
      }
    });
  }
  for (auto &t : callers) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0u, worker.CallWorker(CEchoThread::kExit));
  worker.Close();
  // 4 × 500 echoes plus the exit request give 2001.
  EXPECT_EQ(kCallers * kCalls + 1, worker.answered.load()) << "one answer per request";
  EXPECT_EQ(static_cast<DWORD>(E_FAIL), worker.CallWorker(1)) << "no thread: no wait";
}

// ---- The allocator from many threads ----------------------------------------------------------

TEST(Stress, AllocatorSurvivesTakersAndCommitCycles) {
  HangGuard guard("the allocator");
  IMemAllocator *allocator = nullptr;
  ASSERT_EQ(S_OK, CreateMemoryAllocator(&allocator));
  // Three 128-byte buffers with 16-byte alignment and no prefix, so four takers compete for three
  // samples.
  ALLOCATOR_PROPERTIES request{3, 128, 16, 0}, actual{};
  ASSERT_EQ(S_OK, allocator->SetProperties(&request, &actual));
  ASSERT_EQ(S_OK, allocator->Commit());
  std::atomic<bool> done{false};
  std::atomic<int> got{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&, t] {
      std::mt19937 random(t);
      while (!done) {
        IMediaSample *s = nullptr;
        // Half the calls pass AM_GBF_NOWAIT: with no free buffer they return VFW_E_TIMEOUT instead
        // of blocking, while a decommitted allocator gives VFW_E_NOT_COMMITTED.
        HRESULT hr = allocator->GetBuffer(&s, nullptr, nullptr, (random() % 2) ? AM_GBF_NOWAIT : 0);
        if (hr == S_OK) {
          BYTE *p = nullptr;
          s->GetPointer(&p);
          p[random() % 128] = static_cast<BYTE>(t);
          if (random() % 3 == 0) std::this_thread::yield();
          s->Release();
          ++got;
        } else {
          EXPECT_TRUE(hr == VFW_E_TIMEOUT || hr == VFW_E_NOT_COMMITTED) << std::hex << hr;
          std::this_thread::yield();
        }
      }
    });
  }
  // Each cycle decommits while takers may still hold samples, then waits until some taker gets a
  // buffer again, so every cycle runs with the takers active.
  for (int cycle = 0; cycle < 300; ++cycle) {
    ASSERT_EQ(S_OK, allocator->Decommit());
    ASSERT_EQ(S_OK, allocator->Commit());
    const int before = got;
    ASSERT_TRUE(Eventually([&] { return got > before; }));
  }
  done = true;
  // With done already set, takers woken by this decommit leave their loops.
  ASSERT_EQ(S_OK, allocator->Decommit());  // wakes the waiting takers
  for (auto &t : takers) t.join();
  EXPECT_EQ(0u, allocator->Release()) << "every sample came back and the memory went";
}

}  // namespace
