// Preview pins: copies of the elementary data the engine has just written
// from the chosen video and audio inputs, and their routing.
#include <cstring>
#include <mutex>

#include "filters/common/GraphHelpers.h"
#include "filters/mux/CMpegMuxFilter.h"

namespace {

enum { PREVIEW_VIDEO = 0, PREVIEW_AUDIO = 1, PREVIEW_SUBTITLE = 2 };

// Removes every connection downstream of the pin; the filters stay in the graph.
HRESULT DisconnectDownstream(IPin *pin) {
  IPin *peer = nullptr;
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return S_OK;
  HRESULT hr = DisconnectPinPair(pin);
  if (FAILED(hr)) {
    peer->Release();
    return hr;
  }
  PIN_INFO info{};
  if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
    for (int n = 0;; ++n) {
      IPin *out = nullptr;
      if (GetFilterPin(info.pFilter, &out, PINDIR_OUTPUT, n) != S_OK || !out) break;
      hr = DisconnectDownstream(out);
      out->Release();
      if (FAILED(hr)) break;
    }
    info.pFilter->Release();
  }
  peer->Release();
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace

CMuxPreviewPin::CMuxPreviewPin(Bendimar *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name)
    : CBaseOutputPin("Mpeg Preview Out", filter, lock, phr, name), m_pMux(filter) {
  SetReconnectWhenActive(true);
}

CMuxPreviewPin::~CMuxPreviewPin() = default;

HRESULT CMuxPreviewPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IPinFlowControl) return GetInterface(static_cast<IPinFlowControl *>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CMuxPreviewPin::CheckMediaType(const CMediaType *pmt) {
  CMuxInputPin *source = m_pMux->GetPreviewSourceOf(this);
  if (!source) return E_FAIL;
  return source->CheckMediaType(pmt);
}

HRESULT CMuxPreviewPin::GetMediaType(int position, CMediaType *pmt) {
  CheckPointer(pmt, E_POINTER);
  CMuxInputPin *source = m_pMux->GetPreviewSourceOf(this);
  if (!source) return VFW_S_NO_MORE_ITEMS;
  if (position < 0) return E_INVALIDARG;
  IPin *upstream = nullptr;
  if (FAILED(source->ConnectedTo(&upstream)) || !upstream) return VFW_S_NO_MORE_ITEMS;
  IEnumMediaTypes *types = nullptr;
  HRESULT result = VFW_S_NO_MORE_ITEMS;
  if (SUCCEEDED(upstream->EnumMediaTypes(&types)) && types) {
    int index = 0;
    AM_MEDIA_TYPE *type = nullptr;
    ULONG fetched = 0;
    while (types->Next(1, &type, &fetched) == S_OK && type) {
      // PCM is written as DVD LPCM, and that is what the preview carries.
      if (type->subtype == MEDIASUBTYPE_PCM) type->subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
      if (source->CheckMediaType(AsCMediaType(type)) == S_OK && index++ == position) {
        *pmt = *type;
        DeleteMediaType(type);
        result = S_OK;
        break;
      }
      DeleteMediaType(type);
      type = nullptr;
    }
    types->Release();
  }
  upstream->Release();
  return result;
}

HRESULT CMuxPreviewPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  if (!m_pMux->GetPreviewSourceOf(this) || !m_pMux->OutputPin()->IsConnected()) return E_NOTIMPL;
  return m_pMux->OutputPin()->DecideBufferSize(allocator, request);
}

HRESULT CMuxPreviewPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(receivePin);
  // A preview chain may be connected while the graph runs.
  if (SUCCEEDED(hr) && !m_pMux->IsStopped()) hr = Active();
  return hr;
}

HRESULT CMuxPreviewPin::Deliver(IMediaSample *sample) {
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(m_blockLock);
    if (m_bBlocked) return S_OK;
    DeliverPendingSegment();
    if (m_bDiscontinuityPending.exchange(false)) sample->SetDiscontinuity(TRUE);
    hr = CBaseOutputPin::Deliver(sample);
  }
  CAutoLock lock(&m_csEvent);
  if (m_hBlockEvent) {
    SetEvent(m_hBlockEvent);
    m_hBlockEvent = nullptr;
    m_bBlocked = true;
  }
  return hr;
}

// Under m_blockLock, once the block has ended.
void CMuxPreviewPin::DeliverPendingSegment() {
  if (!m_bSegmentPending) return;
  m_bSegmentPending = false;
  CBaseOutputPin::DeliverNewSegment(m_tPendingStart, m_tPendingStop, m_dPendingRate);
}

// Blocked, the chain behind the pin may be half built (a decoder whose
// output is being connected): the segment waits for the first sample.
HRESULT CMuxPreviewPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  std::lock_guard<std::mutex> lock(m_blockLock);
  if (m_bBlocked) {
    m_bSegmentPending = true;
    m_tPendingStart = start;
    m_tPendingStop = stop;
    m_dPendingRate = rate;
    return S_OK;
  }
  m_bSegmentPending = false;
  return CBaseOutputPin::DeliverNewSegment(start, stop, rate);
}

// Called from delivery steps, which never run beside a sample's delivery.
HRESULT CMuxPreviewPin::DeliverEndOfStream() {
  std::lock_guard<std::mutex> connection(m_connectionLock);
  std::lock_guard<std::mutex> lock(m_blockLock);
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (m_bBlocked) {
    m_bEndOfStreamPending = true;
    return S_OK;
  }
  return CBaseOutputPin::DeliverEndOfStream();
}

// No lock: a delivery may hold them while it waits in a renderer's Receive,
// which only this flush releases.
HRESULT CMuxPreviewPin::DeliverBeginFlush() {
  m_bEndOfStreamPending = false;
  if (m_bBlocked) {
    m_bFlushHeld = true;
    return S_OK;
  }
  return CBaseOutputPin::DeliverBeginFlush();
}

HRESULT CMuxPreviewPin::DeliverEndFlush() {
  if (m_bFlushHeld.exchange(false)) return S_OK;
  return CBaseOutputPin::DeliverEndFlush();
}

STDMETHODIMP CMuxPreviewPin::Connect(IPin *receivePin, const AM_MEDIA_TYPE *pmt) {
  CAutoLock lock(m_pLock);  // the filter lock first, as in Disconnect
  std::lock_guard<std::mutex> connection(m_connectionLock);
  return CBaseOutputPin::Connect(receivePin, pmt);
}

STDMETHODIMP CMuxPreviewPin::Disconnect() {
  if (IsConnected()) {
    CAutoLock lock(m_pLock);
    Inactive();  // a delivery waiting for a buffer fails now
    std::lock_guard<std::mutex> connection(m_connectionLock);
    return CBaseOutputPin::Disconnect();
  }
  return CBaseOutputPin::Disconnect();
}

STDMETHODIMP CMuxPreviewPin::Block(DWORD flags, HANDLE event) {
  if (flags == 0) {
    {
      CAutoLock lock(&m_csEvent);
      m_hBlockEvent = nullptr;
      if (!m_bBlocked) return S_FALSE;
      m_bBlocked = false;
    }
    // The stream ended while blocked: the chain behind the pin (built by now)
    // gets its segment and end of stream, or it would never complete.
    if (m_bEndOfStreamPending.exchange(false)) {
      std::lock_guard<std::mutex> connection(m_connectionLock);
      std::lock_guard<std::mutex> lock(m_blockLock);
      if (IsConnected()) {
        DeliverPendingSegment();
        CBaseOutputPin::DeliverEndOfStream();
      }
    }
    return S_OK;
  }
  if (flags != AM_PIN_FLOW_CONTROL_BLOCK) return E_INVALIDARG;
  if (m_bBlocked) return VFW_E_PIN_ALREADY_BLOCKED;
  if (!event) {
    std::lock_guard<std::mutex> lock(m_blockLock);
    m_bBlocked = true;
    return S_OK;
  }
  // With no delivery running the block holds at once; otherwise the
  // running delivery completes it and signals the event.
  std::unique_lock<std::mutex> lock(m_blockLock, std::try_to_lock);
  if (lock.owns_lock()) {
    m_bBlocked = true;
    SetEvent(event);
    return S_OK;
  }
  CAutoLock eventLock(&m_csEvent);
  m_hBlockEvent = event;
  return S_OK;
}

// ---- routing (the filter's side) --------------------------------------------------------

CMuxInputPin *Bendimar::GetPreviewSourceOf(const CMuxPreviewPin *pin) const {
  if (pin == m_pPreview[PREVIEW_VIDEO]) return m_pPreviewSource[PREVIEW_VIDEO];
  if (pin == m_pPreview[PREVIEW_AUDIO]) return m_pPreviewSource[PREVIEW_AUDIO];
  return nullptr;
}

bool Bendimar::IsPreviewSource(int input) const {
  CMuxInputPin *pin = InputPin(input);
  if (!pin) return false;
  for (CMuxInputPin *source : m_pPreviewSource)
    if (source == pin) return true;
  return false;
}

IPin *Bendimar::SetPreviewSource(int input) {
  CMuxInputPin *pin = InputPin(input);
  if (!pin) return nullptr;
  // A delivery step may hold the delivery lock while a paused renderer
  // behind the preview pin holds its sample: the chain that is about to be
  // cut is flushed first, so the lock comes free. (The routing changes only
  // here and in UpdatePreviewSources, both on the application thread, so it
  // may be read before the lock.)
  CMuxPreviewPin *released = nullptr;
  {
    const DWORD kind = pin->Stream().GetKind();
    const int slot = kind == MUXKIND_MPEG_VIDEO ? PREVIEW_VIDEO : IsMuxAudioKind(kind) ? PREVIEW_AUDIO : -1;
    if (slot >= 0 && m_pPreviewSource[slot] && m_pPreviewSource[slot] != pin && m_pPreview[slot]->IsConnected()) {
      released = m_pPreview[slot];
      released->DeliverBeginFlush();
    }
  }
  CMuxPreviewPin *preview = nullptr;
  bool changed = false;
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    const DWORD kind = pin->Stream().GetKind();
    int slot = -1;
    if (kind == MUXKIND_MPEG_VIDEO)
      slot = PREVIEW_VIDEO;
    else if (IsMuxAudioKind(kind))
      slot = PREVIEW_AUDIO;
    else
      return nullptr;
    preview = m_pPreview[slot];
    if (m_pPreviewSource[slot] != pin) {
      m_pPreviewSource[slot] = pin;
      changed = true;
    }
  }
  // The chain ends its flush before it is cut: the caller may connect the
  // same filters again.
  if (released) released->DeliverEndFlush();
  // The old chain shows the old stream; the caller renders the pin again.
  if (changed && preview->IsConnected()) DisconnectDownstream(preview);
  return preview;
}

void Bendimar::UpdatePreviewSources() {
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    for (CMuxInputPin *&source : m_pPreviewSource)
      if (source && (!source->IsConnected() || source->Stream().GetKind() == 0)) source = nullptr;
  }
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i) {
    const DWORD kind = m_inputs[i]->Stream().GetKind();
    if (!m_inputs[i]->IsConnected()) continue;
    if (!m_pPreviewSource[PREVIEW_VIDEO] && kind == MUXKIND_MPEG_VIDEO) SetPreviewSource(i);
    if (!m_pPreviewSource[PREVIEW_AUDIO] && IsMuxAudioKind(kind)) SetPreviewSource(i);
  }
}

void Bendimar::DeliverPreview(const BYTE *unit) {
  const int chosen = GetChosenStream();
  if (chosen < 0 || chosen >= MAX_INPUTS || !m_inputs[chosen]) return;
  CMuxPreviewPin *preview = nullptr;
  if (m_pPreviewSource[PREVIEW_VIDEO] == m_inputs[chosen])
    preview = m_pPreview[PREVIEW_VIDEO];
  else if (m_pPreviewSource[PREVIEW_AUDIO] == m_inputs[chosen])
    preview = m_pPreview[PREVIEW_AUDIO];
  if (!preview) return;
  std::lock_guard<std::mutex> connection(preview->ConnectionLock());
  if (!preview->IsConnected()) return;
  const LONG position = GetPayloadPosition(), length = GetPayloadLength();
  if (length <= 0 || position < 0) return;
  IMediaSample *sample = nullptr;
  if (FAILED(preview->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) return;
  BYTE *data = nullptr;
  if (SUCCEEDED(sample->GetPointer(&data)) && data && sample->GetSize() >= length) {
    std::memcpy(data, unit + position, static_cast<size_t>(length));
    sample->SetActualDataLength(length);
    LONGLONG t = GetLastDts() >= 0 ? GetLastDts() : GetLastPts();
    if (IsValidTime(t) && t >= 0) {
      REFERENCE_TIME start = t * 1000 / 9, stop = start + 1;
      sample->SetTime(&start, &stop);
      sample->SetSyncPoint(TRUE);
    }
    preview->Deliver(sample);
  }
  sample->Release();
}
