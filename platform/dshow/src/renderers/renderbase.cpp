#include "renderbase.h"

#include <chrono>

CRendererInputPin::CRendererInputPin(CRendererBase *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name)
    : CBaseInputPin("Renderer input", filter, lock, phr, name), m_pRenderer(filter) {}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType *pmt) { return m_pRenderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::SetMediaType(const CMediaType *pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pRenderer->SetMediaType(pmt);
}

HRESULT CRendererInputPin::BreakConnect() {
  m_pRenderer->BreakConnect();
  return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_pRenderer->DoReceive(sample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  return m_pRenderer->DoEndOfStream();
}

STDMETHODIMP CRendererInputPin::BeginFlush() {
  m_pRenderer->SetFlushing(true);
  m_pRenderer->OnBeginFlush();
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP CRendererInputPin::EndFlush() {
  m_pRenderer->SetFlushing(false);
  return CBaseInputPin::EndFlush();
}

CRendererBase::CRendererBase(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT *phr, LPCWSTR pinName)
    : CBaseFilter(name, outer, &m_csFilter, clsid, phr) {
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
    m_bEos = m_bEosReported = false;
    m_bHaveLastStop = false;
  }
  Wake();
  return hr;
}

STDMETHODIMP CRendererBase::Pause() {
  HRESULT hr;
  {
    CAutoLock lock(&m_csFilter);
    if (IsStopped()) {
      std::lock_guard<std::mutex> wait(m_waitLock);
      m_bEos = m_bEosReported = false;
      m_bHaveLastStop = false;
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
      m_bEos = m_bEosReported = false;
      m_bHaveLastStop = false;
    }
  }
  m_wake.notify_all();
}

bool CRendererBase::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(m_waitLock);
  m_wake.wait(lock, [this] { return m_bFlushing || GetStateNoLock() != State_Paused; });
  return !m_bFlushing && GetStateNoLock() == State_Running;
}

bool CRendererBase::WaitForStreamTime(REFERENCE_TIME streamTime) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  for (;;) {
    if (m_bFlushing || GetStateNoLock() == State_Stopped) return false;
    if (GetStateNoLock() == State_Paused) {
      m_wake.wait(lock);
      continue;
    }
    IReferenceClock *clock = m_pClock;
    if (!clock) return true;
    REFERENCE_TIME now = 0;
    if (FAILED(clock->GetTime(&now))) return true;
    REFERENCE_TIME due = m_tStart + streamTime;
    if (now >= due) return true;
    // The clock has no wake-up of its own here: sleep in short slices so a
    // clock that is not the system's is followed.
    REFERENCE_TIME wait = due - now;
    if (wait > 100000) wait = 100000;  // 10 ms
    m_wake.wait_for(lock, std::chrono::microseconds(wait / 10));
  }
}

HRESULT CRendererBase::DoReceive(IMediaSample *sample) {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hrTime = sample->GetTime(&start, &stop);
  bool hasTime = SUCCEEDED(hrTime);
  if (hrTime == VFW_S_NO_STOP_TIME) stop = start + 1;
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    if (m_bFlushing) return S_FALSE;
    if (hasTime) {
      m_tLastStop = stop;
      m_bHaveLastStop = true;
    }
  }
  if (GetStateNoLock() == State_Paused) {
    // The poster frame, then hold the stream until running.
    Render(sample, start, stop, hasTime);
    if (!WaitWhilePaused()) return S_FALSE;
    return S_OK;
  }
  if (GetStateNoLock() == State_Stopped) return VFW_E_WRONG_STATE;
  if (hasTime && !WaitForStreamTime(start - RenderAhead())) return S_FALSE;
  return Render(sample, start, stop, hasTime);
}

HRESULT CRendererBase::DoEndOfStream() {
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
    if (m_bFlushing || m_bEos) return S_OK;
    m_bEos = true;
    report = GetStateNoLock() == State_Running;
    if (report) m_bEosReported = true;
  }
  if (report) NotifyEvent(EC_COMPLETE, S_OK, 0);  // else Run reports it
  return S_OK;
}
