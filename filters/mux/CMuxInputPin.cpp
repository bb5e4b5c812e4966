// The multiplexer's input pins: connection, upstream properties, and the
// Receive loop that waits while the input's store is full.
#include <cstring>

#include "filters/mux/CMpegMuxFilter.h"
#include "filters/mux/MuxMediaTypes.h"

CMuxInputPin::CMuxInputPin(Bendimar *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name, int index)
    : CBaseInputPin("Mpeg Stream In", filter, lock, phr, name), m_pMux(filter), m_index(index) {
  m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hEvent && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CMuxInputPin::~CMuxInputPin() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

HRESULT CMuxInputPin::CheckMediaType(const CMediaType *pmt) { return muxtypes::CheckInputType(pmt); }

HRESULT CMuxInputPin::CheckStreaming() {
  // The state first: a stopped filter refuses without reading an output pin
  // that may be being disconnected.
  const HRESULT hr = CBaseInputPin::CheckStreaming();
  if (hr != S_OK) return hr;
  if (!m_pMux->m_pOutput || !m_pMux->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  return S_OK;
}

DWORD CMuxInputPin::GetUpstreamPinProperty(DWORD id) {
  DWORD value = 0;
  IPin *peer = nullptr;
  if (FAILED(ConnectedTo(&peer)) || !peer) return 0;
  IKsPropertySet *props = nullptr;
  if (SUCCEEDED(peer->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) && props) {
    DWORD returned = 0;
    if (FAILED(props->Get(PROPSETID_MpegStreamPin, id, nullptr, 0, &value, sizeof(value), &returned))) value = 0;
    props->Release();
  }
  peer->Release();
  return value;
}

void CMuxInputPin::ReadUpstreamProperties() {
  const CMediaType &mt = m_mt;
  const MuxSettings &settings = m_pMux->Settings();
  m_stream.dwKind = muxtypes::GetStreamKind(&mt);
  m_stream.bMpeg2Video = m_stream.dwKind == MUXKIND_MPEG_VIDEO && mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO;
  m_stream.dwBitRate = 0;
  if (m_stream.dwKind == MUXKIND_MPEG_VIDEO) {
    if (const VIDEOINFOHEADER *vih = muxtypes::GetVideoInfo(&mt)) {
      m_stream.dwBitRate = vih->dwBitRate;
      m_stream.llAvgTimePerFrame = vih->AvgTimePerFrame;
    }
  } else if (const WAVEFORMATEX *wfx = muxtypes::GetWaveFormat(&mt)) {
    m_stream.dwBitRate = wfx->nAvgBytesPerSec * 8;
  }
  m_stream.dwStdBufferSize = GetUpstreamPinProperty(MPEGPIN_PROPERTY_STD_BUFFER_SIZE);
  m_stream.dwPackSize = m_stream.dwKind == MUXKIND_MPEG_VIDEO ? settings.dwPackSize : settings.dwPacketSize;
  if (m_stream.dwStdBufferSize == 0)
    m_stream.dwStdBufferSize =
        CMuxEngine::DefaultStdBufferSize(m_stream.dwKind, m_stream.bMpeg2Video, settings.dwOutputType);
  if (IsMuxLpcmKind(m_stream.dwKind) && m_stream.bHasWaveFormat) BuildLpcmHeader(m_stream.abLpcmHeader, m_stream.wfx);
}

HRESULT CMuxInputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = m_pMux->CheckStreamLimit(muxtypes::GetStreamKind(&m_mt));
  if (FAILED(hr)) return hr;
  // The format copies come first: the kind and the LPCM header read them.
  std::memset(m_videoFormat, 0, sizeof(m_videoFormat));
  m_stream.bHasWaveFormat = false;
  m_stream.wfx = {};
  m_stream.llAvgTimePerFrame = 0;
  if (muxtypes::IsMpegVideoType(&m_mt) && m_mt.pbFormat) {
    std::memcpy(m_videoFormat, m_mt.pbFormat, std::min<size_t>(m_mt.cbFormat, sizeof(m_videoFormat)));
  } else if (const WAVEFORMATEX *wfx = muxtypes::GetWaveFormat(&m_mt)) {
    m_stream.wfx = *wfx;
    m_stream.wfx.cbSize = 0;
    m_stream.bHasWaveFormat = true;
  }
  ReadUpstreamProperties();
  hr = m_pMux->AssignStreamIds();
  if (FAILED(hr)) {
    m_stream.dwKind = 0;
    return hr;
  }
  m_stream.dwThreadId = 0;
  hr = CBaseInputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) m_stream.dwKind = 0;
  return hr;
}

HRESULT CMuxInputPin::BreakConnect() {
  m_stream.dwKind = 0;
  return CBaseInputPin::BreakConnect();
}

STDMETHODIMP CMuxInputPin::Disconnect() {
  HRESULT hr;
  {
    CAutoLock lock(m_pLock);
    hr = CBaseInputPin::Disconnect();
  }
  if (hr == S_OK) {
    m_stream.dwKind = 0;
    m_pMux->UpdatePins();
  }
  return hr;
}

STDMETHODIMP CMuxInputPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  BYTE *data = nullptr;
  const LONG length = sample->GetActualDataLength();
  if (length <= 0 || FAILED(sample->GetPointer(&data)) || !data) return S_OK;

  // To the nearest 90 kHz tick: sources truncate 90 kHz stamps to 100 ns,
  // and truncating back would take a tick off every stamp that is not a
  // multiple of 9 (3,003-tick frames would step 3,002 or 3,004).
  LONGLONG pts = MUX_NO_TIME, frameTime = MUX_NO_TIME;
  REFERENCE_TIME start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) == S_OK) pts = llMulDiv(start, 9, 1000, 500);
  if (m_stream.dwKind == MUXKIND_MPEG_VIDEO) {
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
      frameTime = llMulDiv(m_stream.llAvgTimePerFrame * mediaStart, 9, 1000, 500);
  }
  m_stream.dwThreadId = GetCurrentThreadId();

  for (;;) {
    bool accepted = false;
    {
      CDeliveryAutoLock delivery(m_pMux->DeliveryLock());
      m_lWaitingFor = 0;
      if (m_pMux->IsStopping()) return VFW_E_WRONG_STATE;
      if (m_bFlushing) return S_FALSE;
      if (!m_stream.pStore) {
        // An elementary stream carries the first connected input only.
        if (m_pMux->OutputType() == MUX_OUTPUT_ELEMENTARY && m_pMux->GetFirstConnectedInput() != m_index) return S_OK;
        hr = m_stream.CreateStore(m_pMux->Settings());
        if (FAILED(hr)) return hr;
        if (!m_stream.pStore) return S_OK;
      }
      accepted = m_pMux->AddToStore(m_index, data, length, pts, frameTime);
      if (!accepted) {
        m_stream.bRefused = 1;
        m_lWaitingFor = length;
        ResetEvent(m_hEvent);
      }
      hr = m_pMux->DeliverStep();
    }
    if (hr != S_OK || accepted) return hr;
    m_stream.bRefused = 0;
    // Stop and BeginFlush raise their state before they set the event, so a
    // check after the reset above sees them even when the set came first.
    if (m_pMux->IsStopping()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_OK;
    // An elementary stream's input never waits (the next step always takes
    // from it), unless another input's flush keeps every step from running.
    if (WaitForSingleObject(m_hEvent, 0) != WAIT_OBJECT_0 &&
        (m_pMux->OutputType() != MUX_OUTPUT_ELEMENTARY || m_pMux->IsFlushing())) {
      m_stream.bLocked = 1;
      WaitForSingleObject(m_hEvent, INFINITE);
      m_stream.bLocked = 0;
    }
    if (m_pMux->IsStopping()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_OK;
  }
}

void CMuxInputPin::WakeIfRoom(bool taken, bool ownThread, bool othersIdle) {
  if (m_lWaitingFor <= 0) return;
  const LONG free = m_stream.pStore ? m_stream.pStore->GetFree() : MUX_STORE_MEMORY;
  const bool room = free >= m_lWaitingFor;
  if (!(taken && ownThread) && !(othersIdle && (taken || room)) && !(room && free >= MUX_STORE_MEMORY / 4)) return;
  m_lWaitingFor = 0;
  SetEvent(m_hEvent);
}

STDMETHODIMP CMuxInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
  {
    // Under the lock, so the engine restart of another input's flush keeps it.
    CDeliveryAutoLock delivery(m_pMux->DeliveryLock());
    m_stream.bEndOfStream = 1;
    if (!m_pMux->IsStopping()) hr = m_pMux->DeliverStep();
  }
  CBaseInputPin::EndOfStream();
  return hr;
}

STDMETHODIMP CMuxInputPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  SetEvent(m_hEvent);
  m_pMux->OnInputBeginFlush(this);
  return hr;
}

STDMETHODIMP CMuxInputPin::EndFlush() {
  {
    CDeliveryAutoLock delivery(m_pMux->DeliveryLock());
    m_stream.Clear();
    m_lWaitingFor = 0;
  }
  HRESULT hr = CBaseInputPin::EndFlush();
  m_pMux->OnInputEndFlush(this);
  return hr;
}

STDMETHODIMP CMuxInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  HRESULT hr = CBaseInputPin::NewSegment(start, stop, rate);
  m_pMux->OnInputNewSegment(this, start, stop, rate);
  return hr;
}

HRESULT CMuxInputPin::Inactive() {
  SetEvent(m_hEvent);
  {
    CDeliveryAutoLock delivery(m_pMux->DeliveryLock());
    m_stream.Clear();
    m_stream.bLocked = 0;
    m_lWaitingFor = 0;
  }
  return CBaseInputPin::Inactive();
}
