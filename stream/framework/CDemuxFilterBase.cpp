// The base filter of the demultiplexing filters: worker thread, pin list and
// shared allocator.
#include "stream/framework/CDemuxFilterBase.h"

#include "filters/common/DiscCompliance.h"
#include "filters/common/PropertyConventions.h"
#include "stream/Clock33.h"
#include "stream/framework/CDemuxOutputPin.h"
#include "stream/framework/CMpegStreamPin.h"

namespace {

// Half the 90 kHz wrap in 100 ns units: sample times below it are early in
// the stream, where a time stamp before the clock base is no wrap.
constexpr LONGLONG kHalfWrapRefTime = 477218588333LL;

}  // namespace

// The allocator gets the filter as a plain pointer so its Decommit can ask for the state; a
// failure it reports through hr reaches *phr, but the allocator is still kept and referenced.
CDemuxFilterBase::CDemuxFilterBase(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid, phr), CAMThread(phr) {
  HRESULT hr = S_OK;
  m_pAllocator = new (std::nothrow)
      CAttributeSampleAllocator("CAttributeSampleAllocator", static_cast<IBaseFilter *>(this), &hr);
  if (!m_pAllocator) {
    if (phr) *phr = E_OUTOFMEMORY;
    return;
  }
  m_pAllocator->AddRef();
  if (FAILED(hr) && phr) *phr = hr;
}

// Teardown order: worker first, because it calls subclass code and the pins; then pins, clock and
// allocator. The qualified calls pick this class's versions, the only ones left while a destructor
// runs.
CDemuxFilterBase::~CDemuxFilterBase() {
  // Normally ended by Stop or by the last Release; a worker still alive here
  // is told to leave before the pins go.
  if (ThreadExists()) {
    CDemuxFilterBase::StopWorker();
    CDemuxFilterBase::ExitWorker();
    JoinWorker();
  }
  // Each pin is unlinked before it is deleted, so the RemovePin in its destructor finds nothing
  // and returns S_FALSE; the filter lock it takes there is the one already held here.
  DeleteAllPins();
  if (m_pStreamClock) m_pStreamClock->Release();
  m_pStreamClock = nullptr;
  if (m_pAllocator) {
    // Downstream pins may hold the allocator past this filter; once detached, its Decommit no
    // longer asks this object for its state.
    m_pAllocator->DetachFilter();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
}

HRESULT CDemuxFilterBase::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Releasing the last reference stops the worker before deletion.
ULONG CDemuxFilterBase::NonDelegatingRelease() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) {
    // The worker calls the subclass: end it while the object is still whole.
    m_cRef = 1;
    if (ThreadExists()) Stop();
    delete this;
    return 0;
  }
  return static_cast<ULONG>(ref > 0 ? ref : 0);
}

// ---- State -----------------------------------------------------------------------------
STDMETHODIMP CDemuxFilterBase::Pause() {
  // The platform Pause changes the state even when starting the worker then fails; with a worker
  // already running, only that state change happens.
  CAutoLock lock(&m_csFilter);
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) return S_OK;
  if (!Create()) return E_FAIL;
  // InitWorker returns OnThreadCreate's result. On failure ThreadProc has already returned, so the
  // join below clears m_hThread and ThreadExists turns false.
  hr = InitWorker();
  if (FAILED(hr)) {
    // The worker ended after refusing to start: a later Pause tries again.
    JoinWorker();
    return hr;
  }
  // Command 1 enters the delivery loop, whose first CheckRequest finds this command still
  // unanswered and replies to it.
  return PauseWorker();
}

STDMETHODIMP CDemuxFilterBase::Stop() {
  CAutoLock lock(&m_csFilter);
  if (ThreadExists()) {
    // Command 4 is only taken outside the delivery loop (inside it the answer is E_UNEXPECTED), so
    // 3 must come first.
    HRESULT hr = StopWorker();
    if (SUCCEEDED(hr)) hr = ExitWorker();
    if (FAILED(hr)) {
      // Only a worker that has already ended may be joined; a live one that
      // refused leaves the filter as it is.
      HANDLE thread = m_hThread;
      // A wait of zero tells an ended thread (signalled handle) from a live one.
      if (thread && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return hr;
    }
    JoinWorker();
  }
  HRESULT result = S_OK;
  // The state is set before Inactive because the shared allocator's Decommit does nothing while
  // the filter is not stopped; set after, the pool would stay committed.
  if (m_State != State_Stopped) {
    m_State = State_Stopped;
    for (POSITION pos = m_pins.GetHeadPosition(); pos;) {
      CDemuxOutputPin *pin = m_pins.GetNext(pos);
      if (!pin->IsConnected()) continue;
      HRESULT hr = pin->Inactive();
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  return result;
}

// From stopped, the platform Run first calls Pause, which starts the worker.
STDMETHODIMP CDemuxFilterBase::Run(REFERENCE_TIME start) {
  CAutoLock lock(&m_csFilter);
  {
    CAutoLock clock(&m_csClock);
    m_tStreamStart = start;
    // The generation change makes the worker's next GetWorkerStreamTime take the new start.
    m_clockGeneration.fetch_add(1, std::memory_order_release);
  }
  return CBaseFilter::Run(start);
}

STDMETHODIMP CDemuxFilterBase::SetSyncSource(IReferenceClock *clock) {
  HRESULT hr = CBaseFilter::SetSyncSource(clock);
  IReferenceClock *old;
  {
    CAutoLock lock(&m_csClock);
    // The new clock is referenced before the old one is let go, so passing the current clock again
    // keeps it alive; the old one is released outside the clock lock.
    if (clock) clock->AddRef();
    old = m_pStreamClock;
    m_pStreamClock = clock;
    m_clockGeneration.fetch_add(1, std::memory_order_release);
  }
  if (old) old->Release();
  return hr;
}

void CDemuxFilterBase::JoinWorker() {
  // The handle is taken and cleared in one step, so a second JoinWorker (Stop, then the
  // destructor) finds null and returns at once.
  HANDLE thread = InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_hThread), nullptr);
  if (!thread) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// ---- Pins ------------------------------------------------------------------------------
int CDemuxFilterBase::GetPinCount() { return m_pins.GetCount(); }

CBasePin *CDemuxFilterBase::GetPin(int n) {
  if (n < 0 || n >= m_pins.GetCount()) return nullptr;
  return GetStreamPin(n);
}

CDemuxOutputPin *CDemuxFilterBase::GetStreamPin(int n) {
  if (n < 0) return nullptr;
  POSITION pos = m_pins.GetHeadPosition();
  while (pos && n-- > 0) pos = m_pins.Next(pos);
  return pos ? m_pins.Get(pos) : nullptr;
}

HRESULT CDemuxFilterBase::AddPin(CDemuxOutputPin *pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  if (!m_pins.AddTail(pin)) return E_OUTOFMEMORY;
  // A changed pin version makes the platform's pin enumerators report that they are out of date.
  IncrementPinVersion();
  return S_OK;
}

HRESULT CDemuxFilterBase::RemovePin(CDemuxOutputPin *pin) {
  CAutoLock lock(&m_csFilter);
  POSITION pos = m_pins.Find(pin);
  if (!pos) return S_FALSE;
  m_pins.Remove(pos);
  IncrementPinVersion();
  return S_OK;
}

void CDemuxFilterBase::DeleteAllPins() {
  CAutoLock lock(&m_csFilter);
  while (CDemuxOutputPin *pin = m_pins.RemoveHead()) {
    IncrementPinVersion();
    delete pin;
  }
}

REFERENCE_TIME CDemuxFilterBase::GetLatestPinTime() {
  bool any = false;
  REFERENCE_TIME latest = 0;
  for (POSITION pos = m_pins.GetHeadPosition(); pos;) {
    CDemuxOutputPin *pin = m_pins.GetNext(pos);
    // Pins with no bytes since their last reset are left out: last starts 5,000,000 and 2,000,000
    // plus one silent pin give 5,000,000 here and 2,000,000 from GetEarliestPinTime.
    if (pin->DeliveredBytes() <= 0) continue;
    const REFERENCE_TIME t = pin->LastOutputStart();
    if (!any || t > latest) latest = t;
    any = true;
  }
  return any ? latest : 0;
}

REFERENCE_TIME CDemuxFilterBase::GetEarliestPinTime() {
  LONGLONG smallest = -1;
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) {
    if (pin->DeliveredBytes() <= 0) continue;
    const LONGLONG t = pin->LastOutputStart();
    if (smallest < 0 || t < smallest) smallest = t;
  }
  return smallest;
}

void CDemuxFilterBase::DeliverBeginFlushAll() {
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverBeginFlush();
}

void CDemuxFilterBase::DeliverEndFlushAll() {
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverEndFlush();
}

void CDemuxFilterBase::DeliverEndOfStreamAll() {
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverEndOfStream();
}

REFERENCE_TIME CDemuxFilterBase::SampleTimeFrom(LONGLONG pts, LONGLONG base) {
  const LONGLONG smallest = GetEarliestPinTime();
  // For example, pts = 1 and base = 10 while the earliest pin time is below the half turn: the
  // stamp counts as early, not wrapped, and the result is 0.
  if ((smallest < 0 || smallest < kHalfWrapRefTime) && CompareClock33(pts, base) < 0) return 0;
  // Rounded up, so that a receiver that takes x 9 / 1000 truncated gets the
  // tick back: truncated here, every third picture at 29.97 fps (3,003
  // ticks, 333,666.7 units) came back a tick early, off the field grid.
  return (WrapClock33(pts - base) * 1000 + 8) / 9;
}

MPEGSTREAMINFO *CDemuxFilterBase::GetStreamRecord(int index) {
  CMpegInformation *info = GetMpegInformation();
  return info ? info->GetStream(index) : nullptr;
}

// ---- Control set -------------------------------------------------------------------------

bool CDemuxFilterBase::GetSharedControlProperty(DWORD id, LPVOID propData, DWORD cbPropData, DWORD *cbReturned,
                                                HRESULT *hr) {
  switch (id) {
    case MPEGCTRL_PROPERTY_DISC_COMPLIANCE:
      // The value is written only when BeginPropertyGet allows it; true is returned for these ids
      // whatever it put in *hr, so callers look no further.
      if (BeginPropertyGet(4, propData, cbPropData, cbReturned, PropertyGetMode::NoSizeQuery, E_POINTER, hr))
        *static_cast<DWORD *>(propData) = GetFilterDiscCompliance(this);
      return true;
    case MPEGCTRL_PROPERTY_START_TIME:
      if (BeginPropertyGet(8, propData, cbPropData, cbReturned, PropertyGetMode::NoSizeQuery, E_POINTER, hr))
        *static_cast<LONGLONG *>(propData) = RunStartTime();
      return true;
    case MPEGCTRL_PROPERTY_CONTAINER_TYPE:
      if (BeginPropertyGet(4, propData, cbPropData, cbReturned, PropertyGetMode::NoSizeQuery, E_POINTER, hr)) {
        CMpegInformation *info = GetMpegInformation();
        *static_cast<DWORD *>(propData) = info ? info->GetPacketType() : MPEG_STREAM_UNKNOWN;
      }
      return true;
    default:
      return false;
  }
}

// ---- Samples ---------------------------------------------------------------------------
HRESULT CDemuxFilterBase::GetFreeSample(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *stop,
                                        DWORD flags) {
  if (!m_pAllocator) return S_FALSE;
  return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

HRESULT CDemuxFilterBase::PrepareSample(IMediaSample *sample, BYTE *buffer, LONG length) {
  (void)buffer;
  CheckPointer(sample, E_POINTER);
  return sample->SetActualDataLength(length);
}

DWORD CDemuxFilterBase::WaitForSampleOrRequest(BOOL waitAll, DWORD timeout) {
  HANDLE handles[2] = {m_pAllocator ? m_pAllocator->FreeSampleEvent() : nullptr, GetRequestHandle()};
  // Without an allocator only the request is waited for; its answer keeps index 1 for the request,
  // and anything else reads as WAIT_TIMEOUT.
  if (!handles[0]) return WaitForSingleObject(handles[1], timeout) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT;
  return WaitForMultipleObjects(2, handles, waitAll, timeout);
}

HRESULT CDemuxFilterBase::GetStreamTime(REFERENCE_TIME *out) {
  CheckPointer(out, E_POINTER);
  IReferenceClock *clock;
  REFERENCE_TIME start;
  {
    CAutoLock lock(&m_csClock);
    // The clock is referenced under the lock but read outside it, so a slow GetTime never holds
    // m_csClock; for example, a time of 12,000,000 against a start of 10,000,000 gives 2,000,000.
    clock = m_pStreamClock;
    if (clock) clock->AddRef();
    start = m_tStreamStart;
  }
  if (!clock) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  HRESULT hr = clock->GetTime(&now);
  clock->Release();
  if (FAILED(hr)) return hr;
  *out = now - start;
  return S_OK;
}

HRESULT CDemuxFilterBase::GetWorkerStreamTime(REFERENCE_TIME *out) {
  CheckPointer(out, E_POINTER);
  const unsigned generation = m_clockGeneration.load(std::memory_order_acquire);
  // A Run or SetSyncSource after this check raises the generation again, so a stale copy is caught
  // on the next call.
  if (!m_bWorkerClockValid || generation != m_workerClockGeneration) {
    IReferenceClock *old = m_pWorkerClock;
    {
      CAutoLock lock(&m_csClock);
      m_pWorkerClock = m_pStreamClock;
      if (m_pWorkerClock) m_pWorkerClock->AddRef();
      m_tWorkerStart = m_tStreamStart;
      // The generation is read under the lock that its writers hold, so it matches the copied
      // pair.
      m_workerClockGeneration = m_clockGeneration.load(std::memory_order_relaxed);
    }
    m_bWorkerClockValid = true;
    if (old) old->Release();
  }
  if (!m_pWorkerClock) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  const HRESULT hr = m_pWorkerClock->GetTime(&now);
  if (FAILED(hr)) return hr;
  *out = now - m_tWorkerStart;
  return S_OK;
}

// Called as the thread ends; the cleared flag makes the next worker copy afresh.
void CDemuxFilterBase::ReleaseWorkerClock() {
  if (m_pWorkerClock) m_pWorkerClock->Release();
  m_pWorkerClock = nullptr;
  m_bWorkerClockValid = false;
}

// ---- Worker ------------------------------------------------------------------------------
LONG CDemuxFilterBase::ReadSample(IMediaSample *, BYTE *, int *, REFERENCE_TIME *) { return 0; }

HRESULT CDemuxFilterBase::DeliverNextSample(CCritSec *lock, HANDLE restart) {
  IMediaSample *sample = nullptr;
  // With AM_GBF_NOWAIT the worker never blocks inside GetBuffer, where it could not see a command;
  // it waits on both events and returns, so the loop checks for a command.
  HRESULT hr = GetFreeSample(&sample, nullptr, nullptr, AM_GBF_NOWAIT);
  if (hr != S_OK || !sample) {
    if (sample) sample->Release();
    WaitForSampleOrRequest(FALSE, INFINITE);
    return S_OK;
  }
  HANDLE handles[2] = {restart, GetRequestHandle()};
  lock->Lock();
  if (DeliveryEnded()) {
    // Everything is delivered: idle until a seek or a command.
    sample->Release();
    lock->Unlock();
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return S_OK;
  }
  BYTE *buffer = nullptr;
  sample->GetPointer(&buffer);
  int index = -1;
  REFERENCE_TIME time = 0;
  const LONG n = ReadSample(sample, buffer, &index, &time);
  if (n > 0) {
    PrepareSample(sample, buffer, n);
    auto *pin = static_cast<CMpegStreamPin *>(GetStreamPin(index));
    // A sample whose index names no pin is dropped as delivered; any answer but S_OK (S_FALSE too)
    // makes the worker wait for restart or a command.
    hr = pin ? pin->DeliverAt(sample, time) : S_OK;
    sample->Release();
    lock->Unlock();
    if (hr == S_OK) return S_OK;
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return S_OK;
  }
  sample->Release();
  // End of stream and OnEndOfData run under the delivery lock, so a seek holding that lock sees
  // both or neither.
  DeliverEndOfStreamAll();
  OnEndOfData();
  lock->Unlock();
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  return S_OK;
}

DWORD CDemuxFilterBase::ThreadProc() {
  for (;;) {
    DWORD command = GetRequest();
    // Before initialisation every other command gets E_UNEXPECTED.
    if (command == CMD_INIT) break;
    Reply(static_cast<DWORD>(E_UNEXPECTED));
  }
  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    // The cleanup hook runs before the reply, so it has finished when Pause sees the failure.
    OnThreadDestroy();
    Reply(static_cast<DWORD>(hr));
    return 1;
  }
  Reply(S_OK);

  DWORD command;
  do {
    command = GetRequest();
    switch (command) {
      case CMD_PAUSE:
      case CMD_RUN:
        DoBufferProcessingLoop();  // answers the pending command itself
        break;
      // Besides a command 3 sent while idle, this answers the command 3 that ended the delivery
      // loop: it is still unanswered, so GetRequest returns it again.
      case CMD_STOP:
      case CMD_EXIT:
        Reply(S_OK);
        break;
      default:
        Reply(static_cast<DWORD>(E_NOTIMPL));
        break;
    }
  } while (command != CMD_EXIT);

  // The hooks run after command 4 is answered; Stop's JoinWorker waits for them before any pin
  // goes inactive.
  const HRESULT destroyed = OnThreadDestroy();
  ReleaseWorkerClock();
  return FAILED(destroyed) ? 1 : 0;
}

HRESULT CDemuxFilterBase::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  for (;;) {
    DWORD command = 0;
    while (!CheckRequest(&command)) FillAndDeliver();
    switch (command) {
      case CMD_PAUSE:
      case CMD_RUN:
        // A Pause or Run while delivering is answered, and delivery goes on.
        Reply(S_OK);
        break;
      case CMD_STOP:
        OnThreadStop();
        return S_OK;  // the thread body answers the still-pending command
      default:
        // Commands 0 and 4 land here, which is why Stop sends 3 before 4.
        Reply(static_cast<DWORD>(E_UNEXPECTED));
        break;
    }
  }
}
