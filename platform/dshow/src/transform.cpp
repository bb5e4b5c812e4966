// CTransformFilter and its pins.
#include "dshow/transform.h"

// ---- Input pin ---------------------------------------------------------------------------
CTransformInputPin::CTransformInputPin(LPCSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name)
    : CBaseInputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

HRESULT CTransformInputPin::CheckConnect(IPin *pin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pin);
}

HRESULT CTransformInputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType *pmt) {
  HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
  if (hr != S_OK) return hr;
  CTransformOutputPin *out = m_pTransformFilter->m_pOutput;
  if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(pmt, &out->CurrentMediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType *pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, pmt);
}

HRESULT CTransformInputPin::CheckStreaming() {
  // The state first: once stopped, the output pin may be let go on another
  // thread. While the filter is not stopped its output cannot be
  // disconnected, and the state cannot turn to Stopped under this check
  // (it runs under the receive lock, which Stop takes to change the state).
  if (IsStopped()) return VFW_E_WRONG_STATE;
  CTransformOutputPin *out = m_pTransformFilter->m_pOutput;
  if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

STDMETHODIMP CTransformInputPin::EndOfStream() {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr == S_OK) hr = m_pTransformFilter->EndOfStream();
  return hr;
}

STDMETHODIMP CTransformInputPin::BeginFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  CTransformOutputPin *out = m_pTransformFilter->m_pOutput;
  if (!IsConnected() || !out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  CTransformOutputPin *out = m_pTransformFilter->m_pOutput;
  if (!IsConnected() || !out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr;
  {
    // A Receive released by the begin-flush finishes before the flush ends.
    CAutoLock receive(&m_pTransformFilter->m_csReceive);
    hr = m_pTransformFilter->EndFlush();
  }
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_pTransformFilter->NewSegment(start, stop, rate);
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample *sample) {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr == S_OK) hr = m_pTransformFilter->Receive(sample);
  return hr;
}

// ---- Output pin --------------------------------------------------------------------------
CTransformOutputPin::CTransformOutputPin(LPCSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name)
    : CBaseOutputPin(objectName, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

CTransformOutputPin::~CTransformOutputPin() {
  if (m_pPosition) m_pPosition->Release();
}

HRESULT CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) {
    CheckPointer(ppv, E_POINTER);
    if (!m_pPosition) {
      HRESULT hr = S_OK;
      auto *pass = new (std::nothrow)
          CPosPassThru("Transform position", GetOwner(), &hr, static_cast<IPin *>(m_pTransformFilter->m_pInput));
      if (!pass) return E_OUTOFMEMORY;
      m_pPosition = pass->GetInner();
      m_pPosition->AddRef();
    }
    return m_pPosition->QueryInterface(riid, ppv);
  }
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTransformOutputPin::CheckConnect(IPin *pin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, receivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  return m_pTransformFilter->DecideBufferSize(allocator, props);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType *pmt) {
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_UNEXPECTED;
  return m_pTransformFilter->CheckTransform(&in->CurrentMediaType(), pmt);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType *pmt) {
  HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType *pmt) {
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_UNEXPECTED;
  return m_pTransformFilter->GetMediaType(position, pmt);
}

STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter *sender, Quality q) {
  (void)sender;
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  if (hr != S_FALSE) return hr;
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  return in ? in->PassNotify(q) : VFW_E_NOT_FOUND;
}

// ---- Filter ------------------------------------------------------------------------------
CTransformFilter::CTransformFilter(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

CBasePin *CTransformFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("Transform input pin", this, &hr, u"XForm In");
    if (!m_pInput) return nullptr;
    if (FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
    m_pOutput = new (std::nothrow) CTransformOutputPin("Transform output pin", this, &hr, u"XForm Out");
    if (!m_pOutput || FAILED(hr)) {
      delete m_pOutput;
      m_pOutput = nullptr;
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

STDMETHODIMP CTransformFilter::FindPin(LPCWSTR id, IPin **pin) {
  CheckPointer(id, E_POINTER);
  CheckPointer(pin, E_POINTER);
  if (lstrcmpW(id, u"In") == 0 || lstrcmpW(id, u"Out") == 0) {
    CBasePin *p = GetPin(id[0] == u'I' ? 0 : 1);
    *pin = p;
    if (!p) return VFW_E_NOT_FOUND;
    p->AddRef();
    return S_OK;
  }
  return CBaseFilter::FindPin(id, pin);
}

STDMETHODIMP CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    // Nothing streams, but a Receive may be refusing a sample: it ends before
    // the state says Stopped and the pins may be connected again.
    CAutoLock receive(&m_csReceive);
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  // Decommit both allocators before waiting for a Receive in progress: the
  // input's releases an upstream thread waiting for a buffer, the output's
  // one waiting for a buffer of ours and a Receive that a paused renderer
  // downstream holds (it lets go when its allocator is decommitted); every
  // later GetDeliveryBuffer fails, so the Receive ends.
  m_pInput->Inactive();
  m_pOutput->Inactive();
  CAutoLock receive(&m_csReceive);
  HRESULT hr = StopStreaming();
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    m_bSampleSkipped = FALSE;
    m_bQualityChanged = FALSE;
  }
  return hr;
}

STDMETHODIMP CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = S_OK;
  if (m_State == State_Paused) {
    // nothing to do
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Nothing will ever arrive: tell downstream at once.
    if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    if (m_State == State_Stopped) {
      // The skip and quality marks belong to Receive (under the receive
      // lock); a new run starts them afresh. Pausing a running filter keeps
      // them, so the sample after a skipped one still carries its
      // discontinuity (and waiting here for a Receive blocked downstream
      // would deadlock).
      CAutoLock receive(&m_csReceive);
      m_bSampleSkipped = FALSE;
      m_bQualityChanged = FALSE;
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  }
  return hr;
}

HRESULT CTransformFilter::Transform(IMediaSample *in, IMediaSample *out) {
  (void)in, (void)out;
  return E_UNEXPECTED;
}

HRESULT CTransformFilter::StartStreaming() { return S_OK; }
HRESULT CTransformFilter::StopStreaming() { return S_OK; }
HRESULT CTransformFilter::AlterQuality(Quality q) {
  (void)q;
  return S_FALSE;
}
HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) {
  (void)direction, (void)pmt;
  return S_OK;
}
HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION direction, IPin *pin) {
  (void)direction, (void)pin;
  return S_OK;
}
HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION direction) {
  (void)direction;
  return S_OK;
}
HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) {
  (void)direction, (void)receivePin;
  return S_OK;
}

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample *sample, IMediaSample **outSample) {
  *outSample = nullptr;
  AM_SAMPLE2_PROPERTIES *const props = m_pInput->SampleProps();
  DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
  if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
  IMediaSample *out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) ? &props->tStart : nullptr,
                                            (props->dwSampleFlags & AM_SAMPLE_STOPVALID) ? &props->tStop : nullptr, flags);
  if (FAILED(hr)) return hr;

  if (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) {
    if (props->dwSampleFlags & AM_SAMPLE_STOPVALID) out->SetTime(&props->tStart, &props->tStop);
    else out->SetTime(&props->tStart, nullptr);
  } else {
    out->SetTime(nullptr, nullptr);
  }
  out->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) ? TRUE : FALSE);
  out->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) ? TRUE : FALSE);
  out->SetDiscontinuity((m_bSampleSkipped || (props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY)) ? TRUE : FALSE);
  m_bSampleSkipped = FALSE;
  LONGLONG mediaStart, mediaEnd;
  if (sample->GetMediaTime(&mediaStart, &mediaEnd) == S_OK) out->SetMediaTime(&mediaStart, &mediaEnd);
  else out->SetMediaTime(nullptr, nullptr);
  *outSample = out;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample *sample) {
  AM_SAMPLE2_PROPERTIES *const props = m_pInput->SampleProps();
  if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(sample);
  IMediaSample *out = nullptr;
  HRESULT hr = InitializeOutputSample(sample, &out);
  if (FAILED(hr)) return hr;
  hr = Transform(sample, out);
  if (hr == S_OK) {
    hr = m_pOutput->Deliver(out);
    m_bSampleSkipped = FALSE;
  } else if (hr == S_FALSE) {
    // Skipped on purpose (quality): say so once, mark the next one.
    m_bSampleSkipped = TRUE;
    if (!m_bQualityChanged) {
      NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
      m_bQualityChanged = TRUE;
    }
    hr = S_OK;
  }
  out->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverEndOfStream();
}

HRESULT CTransformFilter::BeginFlush() {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush() {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (!m_pOutput) return S_OK;
  return m_pOutput->DeliverNewSegment(start, stop, rate);
}
