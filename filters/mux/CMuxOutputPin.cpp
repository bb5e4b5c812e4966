// "Mpeg Packet Out": the multiplexed stream for the File Writer.
#include "filters/common/PropertyConventions.h"
#include "filters/mux/CMpegMuxFilter.h"

CMuxOutputPin::CMuxOutputPin(Bendimar *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin("Mpeg Packet Out", filter, lock, phr, u"Mpeg Packet Out"), m_pMux(filter) {}

HRESULT CMuxOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

namespace {
const GUID *OutputSubtype(DWORD outputType) {
  switch (outputType) {
    case MUX_OUTPUT_ELEMENTARY:
      return &MEDIASUBTYPE_MPEG1Payload;
    case MUX_OUTPUT_MPEG1_SYSTEM:
      return &MEDIASUBTYPE_MPEG1System;
    case MUX_OUTPUT_MPEG2_PROGRAM:
    case MUX_OUTPUT_MPEG2_TRANSPORT:
      return &MEDIASUBTYPE_MPEG2_PROGRAM;
    default:
      return nullptr;
  }
}
}  // namespace

HRESULT CMuxOutputPin::GetMediaType(int position, CMediaType *pmt) {
  CheckPointer(pmt, E_POINTER);
  if (position < 0) return E_INVALIDARG;
  const GUID *subtype = OutputSubtype(m_pMux->OutputType());
  if (position > 0 || m_pMux->GetFirstConnectedInput() < 0 || !subtype) return VFW_S_NO_MORE_ITEMS;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(subtype);
  pmt->SetFormatType(&FORMAT_None);
  pmt->SetVariableSize();
  return S_OK;
}

// Only the type of the current output type, and only while some input is
// connected: the stream's kind is decided by the inputs.
HRESULT CMuxOutputPin::CheckMediaType(const CMediaType *pmt) {
  CheckPointer(pmt, E_POINTER);
  const GUID *subtype = OutputSubtype(m_pMux->OutputType());
  if (!subtype || m_pMux->GetFirstConnectedInput() < 0) return S_FALSE;
  return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == *subtype ? S_OK : S_FALSE;
}

HRESULT CMuxOutputPin::CheckConnect(IPin *pin) {
  CheckPointer(pin, E_POINTER);
  if (m_pMux->Settings().bDvdPacking) {
    // The navigation packs are rewritten at the end through the peer's IStream.
    IStream *stream = nullptr;
    if (FAILED(pin->QueryInterface(IID_IStream, reinterpret_cast<void **>(&stream))) || !stream) return E_NOTIMPL;
    stream->Release();
  }
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CMuxOutputPin::CompleteConnect(IPin *receivePin) {
  PIN_INFO info{};
  if (SUCCEEDED(receivePin->QueryPinInfo(&info)) && info.pFilter) {
    // Units are written at their byte positions, and a new run must not
    // leave the tail of an older, longer file behind.
    IFileSinkFilter2 *sink = nullptr;
    if (SUCCEEDED(info.pFilter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink))) && sink) {
      sink->SetMode(AM_FILE_OVERWRITE);
      sink->Release();
    }
    info.pFilter->Release();
  }
  return CBaseOutputPin::CompleteConnect(receivePin);
}

HRESULT CMuxOutputPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  CheckPointer(allocator, E_POINTER);
  CheckPointer(request, E_POINTER);
  request->cBuffers = BUFFER_COUNT;
  // Transport packets are packed into samples (see Bendimar::DeliverStep).
  request->cbBuffer = m_pMux->OutputType() == MUX_OUTPUT_MPEG2_TRANSPORT ? PACKED_BUFFER_SIZE : BUFFER_SIZE;
  request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < BUFFER_SIZE || actual.cBuffers < 1) return E_INVALIDARG;
  return S_OK;
}

STDMETHODIMP CMuxOutputPin::Set(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  return set == PROPSETID_MpegMuxOutputPin ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
}

STDMETHODIMP CMuxOutputPin::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD cbData, DWORD *cbReturned) {
  if (set != PROPSETID_MpegMuxOutputPin) return E_PROP_SET_UNSUPPORTED;
  switch (id) {
    case MPEGMUXPIN_PROPERTY_FLAG:
      if (cbReturned) *cbReturned = 1;
      if (!data) return S_OK;
      if (cbData < 1) return S_FALSE;
      *static_cast<BYTE *>(data) = static_cast<BYTE>(m_pMux->GetKindsWritten());
      return S_OK;
    case MPEGMUXPIN_PROPERTY_VALUE:
      if (cbReturned) *cbReturned = 4;
      if (!data) return S_OK;
      if (cbData < 4) return S_FALSE;
      *static_cast<DWORD *>(data) = m_pMux->GetLastPictureType();
      return S_OK;
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
}

STDMETHODIMP CMuxOutputPin::QuerySupported(REFGUID set, DWORD id, DWORD *typeSupport) {
  if (set != PROPSETID_MpegMuxOutputPin) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGMUXPIN_PROPERTY_FLAG && id != MPEGMUXPIN_PROPERTY_VALUE) return E_PROP_ID_UNSUPPORTED;
  if (typeSupport) *typeSupport = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}
