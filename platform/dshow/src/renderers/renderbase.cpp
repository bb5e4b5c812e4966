/*
 * Connects a renderer's single input pin to CRendererBase. The pin forwards type checks, samples,
 * end of stream and flushes to the filter. DoReceive and DoEndOfStream block on one condition
 * variable, m_wake, guarded by m_waitLock. Stop, Pause, Run, flushing and the pin's own allocator
 * change the shared flags and notify m_wake, so a blocked streaming thread re-checks its
 * condition. m_nReleases grows on each stop and each flush begun, so a wait that captured an older
 * count gives up even if the renderer is paused again by the time it wakes.
 */
#include "renderbase.h"

#include <chrono>

// The input pin's allocator: an upstream pin that stops decommits it before
// waiting for its streaming thread, which may be held in our Receive.
class CRendererAllocator : public CMemAllocator {
 public:
  // m_pOwner is a raw back pointer; it stays valid only until the pin calls Detach.
  CRendererAllocator(CRendererBase *owner, HRESULT *phr) : CMemAllocator("Renderer allocator", nullptr, phr), m_pOwner(owner) {}
  STDMETHODIMP Commit() override {
    HRESULT hr = CMemAllocator::Commit();
    // A successful commit clears the renderer's decommitted flag, so waits in a new streaming run
    // are no longer cut short.
    if (SUCCEEDED(hr)) Tell(false);
    return hr;
  }
  STDMETHODIMP Decommit() override {
    HRESULT hr = CMemAllocator::Decommit();
    // Reported even when the base Decommit fails, so a streaming thread held in Receive is
    // released either way.
    Tell(true);
    return hr;
  }
  // The pin goes away; the upstream pin may keep the allocator a while longer.
  void Detach() {
    std::lock_guard<std::mutex> lock(m_ownerLock);
    m_pOwner = nullptr;
  }

 private:
  // Holding m_ownerLock here and in Detach means that once Detach returns, no call into the
  // renderer is still running or can start.
  void Tell(bool decommitted) {
    std::lock_guard<std::mutex> lock(m_ownerLock);
    if (m_pOwner) m_pOwner->SetDecommitted(decommitted);
  }
  std::mutex m_ownerLock;
  CRendererBase *m_pOwner;
};

CRendererInputPin::CRendererInputPin(CRendererBase *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name)
    : CBaseInputPin("Renderer input", filter, lock, phr, name), m_pRenderer(filter) {}

// Detach comes first so that a later commit or decommit by an upstream pin that still holds the
// allocator never reaches this renderer.
CRendererInputPin::~CRendererInputPin() {
  if (m_pOwnAllocator) m_pOwnAllocator->Detach();
  if (m_pOwnAllocatorUnknown) m_pOwnAllocatorUnknown->Release();
}

STDMETHODIMP CRendererInputPin::NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) {
  HRESULT hr = CBaseInputPin::NotifyAllocator(allocator, readOnly);
  // An allocator of the upstream pin's own tells us nothing of its decommit.
  if (SUCCEEDED(hr) && allocator != m_pOwnAllocatorUnknown) m_pRenderer->SetDecommitted(false);
  return hr;
}

// Makes the pin's own allocator once, under the pin lock, and installs it as m_pAllocator only
// when none is set yet, so the base class hands out this allocator and not one of its own.
STDMETHODIMP CRendererInputPin::GetAllocator(IMemAllocator **allocator) {
  CheckPointer(allocator, E_POINTER);
  {
    CAutoLock lock(m_pLock);
    if (!m_pOwnAllocator) {
      HRESULT hr = S_OK;
      auto *made = new (std::nothrow) CRendererAllocator(m_pRenderer, &hr);
      if (!made) return E_OUTOFMEMORY;
      IMemAllocator *a = nullptr;
      // The reference from this query is the one the pin keeps; if construction failed, releasing
      // it destroys the object.
      made->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&a));
      if (FAILED(hr)) {
        a->Release();
        *allocator = nullptr;
        return hr;
      }
      m_pOwnAllocator = made;
      m_pOwnAllocatorUnknown = a;  // our reference, kept for Detach
    }
    if (!m_pAllocator) {
      m_pAllocator = m_pOwnAllocatorUnknown;
      // m_pAllocator holds its own reference, apart from the one kept in m_pOwnAllocatorUnknown,
      // because the two are released separately.
      m_pAllocator->AddRef();
    }
  }
  return CBaseInputPin::GetAllocator(allocator);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType *pmt) { return m_pRenderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::SetMediaType(const CMediaType *pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pRenderer->SetMediaType(pmt);
}

HRESULT CRendererInputPin::BreakConnect() {
  // The subclass drops its connection state before the base class clears the media type.
  m_pRenderer->BreakConnect();
  return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE (flushing) or an error from the base checks is passed on without rendering anything.
  if (hr != S_OK) return hr;
  return m_pRenderer->DoReceive(sample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  // While flushing, CheckStreaming answers S_FALSE, which is turned into S_OK so the end is
  // accepted and simply dropped.
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  return m_pRenderer->DoEndOfStream();
}

STDMETHODIMP CRendererInputPin::BeginFlush() {
  // The flag is set before the base BeginFlush so that a Receive held in a wait wakes and returns
  // S_FALSE.
  m_pRenderer->SetFlushing(true);
  m_pRenderer->OnBeginFlush();
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP CRendererInputPin::EndFlush() {
  // Clearing the flag alone does not revive waits from before the flush, because SetFlushing(true)
  // already advanced m_nReleases.
  m_pRenderer->SetFlushing(false);
  return CBaseInputPin::EndFlush();
}

CRendererBase::CRendererBase(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT *phr, LPCWSTR pinName)
    : CBaseFilter(name, outer, &m_csFilter, clsid, phr) {
  // The pin shares m_csFilter, so pin calls and filter state changes are serialised on one lock.
  m_pInput = std::make_unique<CRendererInputPin>(this, &m_csFilter, phr, pinName);
}

CRendererBase::~CRendererBase() = default;

HRESULT CRendererBase::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

void CRendererBase::Wake() {
  { std::lock_guard<std::mutex> lock(m_waitLock); }
  m_wake.notify_all();
}

STDMETHODIMP CRendererBase::Stop() {
  HRESULT hr;
  {
    CAutoLock lock(&m_csFilter);
    hr = CBaseFilter::Stop();
    OnStateChanged(State_Stopped);
  }
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // The state is Stopped before these flags are reset and the waiters are woken, so a woken
    // waiter re-checks against the new state.
    ++m_nReleases;  // a Receive held now is not held again by a pause that follows at once
    m_bEos = m_bEosReported = false;
    m_bHaveLastStop = false;
    m_bHaveSample = false;
  }
  Wake();
  return hr;
}

STDMETHODIMP CRendererBase::Pause() {
  HRESULT hr;
  {
    CAutoLock lock(&m_csFilter);
    // Resets happen only on a pause from stopped; pausing a running renderer keeps its sample and
    // end-of-stream state.
    if (IsStopped()) {
      std::lock_guard<std::mutex> wait(m_waitLock);
      m_bEos = m_bEosReported = false;
      m_bHaveLastStop = false;
      m_bHaveSample = false;
      m_bDecommitted = false;  // the upstream pin commits again as it pauses
    }
    hr = CBaseFilter::Pause();
    OnStateChanged(State_Paused);
  }
  Wake();
  return hr;
}

STDMETHODIMP CRendererBase::Run(REFERENCE_TIME start) {
  HRESULT hr;
  {
    CAutoLock lock(&m_csFilter);
    hr = CBaseFilter::Run(start);
    OnStateChanged(State_Running);
  }
  Wake();
  if (FAILED(hr)) return hr;
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // An end of stream that arrived while paused is reported here once; m_bEosReported stops
    // DoEndOfStream or a later Run from reporting it again.
    report = m_bEos && !m_bEosReported;
    if (report) m_bEosReported = true;
  }
  if (report) NotifyEvent(EC_COMPLETE, S_OK, 0);
  return hr;
}

void CRendererBase::SetFlushing(bool flushing) {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_bFlushing = flushing;
    if (flushing) {
      // Any wait that captured the older count now fails, even after EndFlush.
      ++m_nReleases;
      m_bEos = m_bEosReported = false;
      m_bHaveLastStop = false;
      m_bHaveSample = false;  // paused again only with the next sample
    }
  }
  m_wake.notify_all();
}

void CRendererBase::SetDecommitted(bool decommitted) {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_bDecommitted = decommitted;
  }
  m_wake.notify_all();
}

STDMETHODIMP CRendererBase::GetState(DWORD msTimeout, FILTER_STATE *state) {
  CheckPointer(state, E_POINTER);
  const bool connected = m_pInput->IsConnected();
  std::unique_lock<std::mutex> lock(m_waitLock);
  // Ready unless the filter is paused and connected with neither a sample nor an end of stream;
  // connected is read before taking m_waitLock.
  auto ready = [&] { return GetStateNoLock() != State_Paused || !connected || m_bHaveSample || m_bEos; };
  if (msTimeout == INFINITE) m_wake.wait(lock, ready);
  else m_wake.wait_for(lock, std::chrono::milliseconds(msTimeout), ready);
  *state = GetStateNoLock();
  // After a timeout while still paused without a sample, the state is returned with
  // VFW_S_STATE_INTERMEDIATE.
  return ready() ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

unsigned CRendererBase::ReleaseCount() {
  std::lock_guard<std::mutex> lock(m_waitLock);
  return m_nReleases;
}

// True only when the wait ends in Running with no flush, stop or decommit since releases was
// captured. Example: releases is 3, then Stop and Pause push the count to 4; the wait wakes and
// returns false even though the filter is paused again.
bool CRendererBase::WaitWhilePaused(unsigned releases) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  auto flushed = [&] { return m_bFlushing || m_nReleases != releases; };
  m_wake.wait(lock, [&] { return flushed() || m_bDecommitted || GetStateNoLock() != State_Paused; });
  return !flushed() && !m_bDecommitted && GetStateNoLock() == State_Running;
}

bool CRendererBase::WaitForStreamTime(REFERENCE_TIME streamTime) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  for (;;) {
    // Every pass re-checks for flush, decommit and stop, so a woken wait ends at once.
    if (m_bFlushing || m_bDecommitted || GetStateNoLock() == State_Stopped) return false;
    if (GetStateNoLock() == State_Paused) {
      m_wake.wait(lock);
      continue;
    }
    IReferenceClock *clock = m_pClock;
    if (!clock) return true;
    REFERENCE_TIME now = 0;
    if (FAILED(clock->GetTime(&now))) return true;
    // Reference times are in 100 ns units, and the due time is the run start plus the sample's
    // stream time.
    REFERENCE_TIME due = m_tStart + streamTime;
    if (now >= due) return true;
    // The clock has no wake-up of its own here: sleep in short slices so a
    // clock that is not the system's is followed.
    REFERENCE_TIME wait = due - now;
    if (wait > 100000) wait = 100000;  // 10 ms
    // Dividing by 10 turns 100 ns units into microseconds. Example: 25,000 units remaining gives a
    // 2,500 µs sleep, and then the clock is read again.
    m_wake.wait_for(lock, std::chrono::microseconds(wait / 10));
  }
}

HRESULT CRendererBase::DoReceive(IMediaSample *sample) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hrTime = sample->GetTime(&start, &stop);
  bool hasTime = SUCCEEDED(hrTime);
  // Without a stop time, stop becomes start plus 1 so that m_tLastStop still falls after the
  // sample's start.
  if (hrTime == VFW_S_NO_STOP_TIME) stop = start + 1;
  unsigned releases;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (m_bFlushing) return S_FALSE;
    // Capturing the count here lets the later steps tell whether a flush or stop happened while
    // this sample was being handled.
    releases = m_nReleases;
    if (hasTime) {
      m_tLastStop = stop;
      m_bHaveLastStop = true;
    }
  }
  if (GetStateNoLock() == State_Paused) {
    PausedSample kept = OnPausedSample(sample, start, stop, hasTime);
    {
      std::lock_guard<std::mutex> lock(m_waitLock);
      // A flush or stop during OnPausedSample means this sample no longer completes the pause.
      if (!m_bFlushing && m_nReleases == releases) m_bHaveSample = true;  // the pause is complete
    }
    m_wake.notify_all();
    // A queued sample returns at once; the subclass plays it through PlayQueued once running.
    if (kept == PausedSample::Queued) return S_OK;
    // Hold the stream until running.
    if (!WaitWhilePaused(releases)) return S_FALSE;
    // A presented poster frame is not rendered again on run, while a Held sample goes on to be
    // rendered at its time.
    if (kept == PausedSample::Presented) return S_OK;
  } else {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_bHaveSample = true;
  }
  if (GetStateNoLock() == State_Stopped) return VFW_E_WRONG_STATE;
  // Samples kept while paused play before this newer one.
  if (HasQueued()) PlayQueued();
  // RenderAhead moves the wait earlier. Example: start 1,000,000 with a RenderAhead of 200,000
  // waits until stream time 800,000.
  if (hasTime && !WaitForStreamTime(start - RenderAhead())) return S_FALSE;
  return Render(sample, start, stop, hasTime);
}

HRESULT CRendererBase::DoEndOfStream() {
  // What was kept while paused plays first: hold the end until running.
  if (GetStateNoLock() == State_Paused && HasQueued() && !WaitWhilePaused(ReleaseCount())) return S_OK;
  if (GetStateNoLock() == State_Running && HasQueued()) PlayQueued();
  REFERENCE_TIME last = 0;
  bool haveLast;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    haveLast = m_bHaveLastStop;
    last = m_tLastStop;
  }
  // Complete once the last picture or sound has had its time.
  if (haveLast && GetStateNoLock() == State_Running && !WaitForStreamTime(last)) return S_OK;
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // A second end of stream, or one that arrives during a flush, is not reported again.
    if (m_bFlushing || m_bEos) return S_OK;
    m_bEos = true;
    report = GetStateNoLock() == State_Running;
    if (report) m_bEosReported = true;
  }
  m_wake.notify_all();  // a paused renderer at the end has nothing more to wait for
  if (report) NotifyEvent(EC_COMPLETE, S_OK, 0);  // else Run reports it
  return S_OK;
}
