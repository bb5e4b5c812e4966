// Pins: connection protocol, allocator negotiation, delivery, streaming checks.
#include "dshow/pins.h"

#include <cstring>

namespace {
WCHAR *CopyWide(LPCWSTR s) {
  // A null name becomes an empty one; on allocation failure null is returned, and the constructor
  // turns that into E_OUTOFMEMORY.
  if (!s) s = u"";
  size_t n = 0;
  while (s[n]) ++n;
  auto *copy = new (std::nothrow) WCHAR[n + 1];
  if (copy) std::memcpy(copy, s, (n + 1) * sizeof(WCHAR));
  return copy;
}

// Errors that mean "this type was not it" rather than "this pin cannot connect".
bool IsTypeRefusal(HRESULT hr) { return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED; }
}  // namespace

// ---- CBasePin ---------------------------------------------------------------------------
CBasePin::CBasePin(LPCSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name,
                   PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_pName(CopyWide(name)), m_dir(dir), m_pLock(lock), m_pFilter(filter) {
  // The failure is only reported through phr; the object is still built, with a null name.
  if (!m_pName && phr) *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
  // Drops the peer reference taken while connecting, in case the pin is destroyed still connected.
  if (m_Connected) m_Connected->Release();
  delete[] m_pName;
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IPin) return GetInterface(static_cast<IPin *>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The pin's lifetime follows its filter. References are forwarded to the filter and its count is
// returned, while m_cRef only tallies the pin's own share and never deletes the pin.
ULONG CBasePin::NonDelegatingAddRef() {
  InterlockedIncrement(&m_cRef);
  return m_pFilter->AddRef();
}

ULONG CBasePin::NonDelegatingRelease() {
  InterlockedDecrement(&m_cRef);
  return m_pFilter->Release();
}

// m_pLock is held through the whole negotiation, including the peer's ReceiveConnection. A
// non-null pmt may be partial, and AgreeMediaType uses it to filter the candidate types.
STDMETHODIMP CBasePin::Connect(IPin *receivePin, const AM_MEDIA_TYPE *pmt) {
  CheckPointer(receivePin, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  const CMediaType *partial = pmt ? AsCMediaType(pmt) : nullptr;
  return AgreeMediaType(receivePin, partial);
}

// The peer is stored and AddRef'd before SetMediaType and ReceiveConnection, so both see the
// connection. If CompleteConnect then fails, the peer is told to Disconnect so that neither side
// stays half-connected.
HRESULT CBasePin::AttemptConnection(IPin *receivePin, const CMediaType *pmt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    m_Connected = receivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = receivePin->ReceiveConnection(static_cast<IPin *>(this), pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receivePin);
        if (SUCCEEDED(hr)) return S_OK;
        receivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // S_FALSE and other non-S_OK successes, E_FAIL and E_INVALIDARG all mean the type was refused;
    // other errors pass through unchanged.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Every failure path ends here: the peer reference, if taken, is dropped, and BreakConnect
  // undoes what CheckConnect set up.
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

HRESULT CBasePin::TryMediaTypes(IPin *receivePin, const CMediaType *pmt, IEnumMediaTypes *types) {
  // Reset resyncs the enumerator with the pin's current type version, so an out-of-date enumerator
  // can still be used.
  HRESULT hr = types->Reset();
  if (FAILED(hr)) return hr;
  // A refused type leaves failure alone. Any other error replaces it and is returned if no type
  // connects, so it wins over VFW_E_NO_ACCEPTABLE_TYPES.
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE *type = nullptr;
    ULONG fetched = 0;
    hr = types->Next(1, &type, &fetched);
    // Any result other than S_OK with one type ends the search, VFW_E_ENUM_OUT_OF_SYNC included;
    // every fetched type is freed on each path.
    if (hr != S_OK || fetched != 1 || !type) {
      if (type) DeleteMediaType(type);
      return failure;
    }
    const CMediaType *candidate = AsCMediaType(type);
    if (!pmt || candidate->MatchesPartial(pmt)) {
      hr = AttemptConnection(receivePin, candidate);
      if (SUCCEEDED(hr)) {
        DeleteMediaType(type);
        return hr;
      }
      if (!IsTypeRefusal(hr)) failure = hr;
    }
    DeleteMediaType(type);
  }
}

HRESULT CBasePin::AgreeMediaType(IPin *receivePin, const CMediaType *pmt) {
  // A fully specified type is tried alone, without enumerating either pin.
  if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(receivePin, pmt);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int pass = 0; pass < 2; ++pass) {
    // Sets the pass order. With m_bTryMyTypesFirst false, pass 0 gives (true == false) = false and
    // uses the peer's types; pass 1 gives (false == false) = true and uses this pin's.
    bool mine = (pass == 0) == m_bTryMyTypesFirst;
    IEnumMediaTypes *types = nullptr;
    HRESULT hr = mine ? EnumMediaTypes(&types) : receivePin->EnumMediaTypes(&types);
    if (SUCCEEDED(hr) && types) {
      hr = TryMediaTypes(receivePin, pmt, types);
      types->Release();
      if (SUCCEEDED(hr)) return hr;
      // A real error from a later pass overwrites an earlier one; a pass that only ran out of
      // types leaves failure as it was.
      if (hr != VFW_E_NO_ACCEPTABLE_TYPES && !IsTypeRefusal(hr)) failure = hr;
    }
  }
  return failure;
}

// The receiving side of AttemptConnection runs the same checks and steps but does not call the
// connector back. On failure only this pin's side is undone.
STDMETHODIMP CBasePin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) {
  CheckPointer(connector, E_POINTER);
  CheckPointer(pmt, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  const CMediaType *type = AsCMediaType(pmt);
  hr = CheckMediaType(type);
  if (hr != S_OK) {
    BreakConnect();
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
  }
  m_Connected = connector;
  m_Connected->AddRef();
  hr = SetMediaType(type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(connector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  // A pin of a running filter can only be disconnected when reconnecting while active is allowed.
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Skips Disconnect's state check. S_FALSE means there was no peer; if BreakConnect fails, the peer
// is kept and the error returned.
HRESULT CBasePin::DisconnectInternal() {
  CAutoLock lock(m_pLock);
  if (!m_Connected) return S_FALSE;
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin **pin) {
  CheckPointer(pin, E_POINTER);
  CAutoLock lock(m_pLock);
  *pin = m_Connected;
  // *pin has already been set to null when unconnected, so the caller gets no stale pointer.
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  m_Connected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *pmt) {
  CheckPointer(pmt, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected) return CopyMediaType(pmt, &m_mt);
  // An unconnected pin reports an empty type with the same sample defaults that InitMediaType
  // gives.
  std::memset(pmt, 0, sizeof *pmt);
  pmt->bFixedSizeSamples = TRUE;
  pmt->lSampleSize = 1;
  return VFW_E_NOT_CONNECTED;
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *info) {
  CheckPointer(info, E_POINTER);
  info->pFilter = static_cast<IBaseFilter *>(m_pFilter);
  // The caller owns this filter reference and must release it; names longer than MAX_PIN_NAME are
  // truncated.
  m_pFilter->AddRef();
  lstrcpynW(info->achName, m_pName, MAX_PIN_NAME);
  info->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *dir) {
  CheckPointer(dir, E_POINTER);
  *dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR *id) {
  CheckPointer(id, E_POINTER);
  // The copy includes the terminator and is allocated with CoTaskMemAlloc, so the caller frees it
  // with CoTaskMemFree.
  size_t bytes = (static_cast<size_t>(lstrlenW(m_pName)) + 1) * sizeof(WCHAR);
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, m_pName, bytes);
  return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *pmt) {
  CheckPointer(pmt, E_POINTER);
  // Every other result of CheckMediaType, errors included, collapses to S_FALSE.
  return CheckMediaType(AsCMediaType(pmt)) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **pins, ULONG *count) {
  (void)pins, (void)count;
  return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

// Only records the segment; nothing is passed downstream here.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter *self, Quality q) {
  (void)self, (void)q;
  return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl *sink) {
  CAutoLock lock(m_pLock);
  m_pQSink = sink;
  return S_OK;
}

HRESULT CBasePin::GetMediaType(int position, CMediaType *pmt) {
  (void)position, (void)pmt;
  // With this default the enumerator yields no types, because Next stops at the first non-S_OK
  // result.
  return E_UNEXPECTED;
}

HRESULT CBasePin::SetMediaType(const CMediaType *pmt) { return m_mt.Set(*pmt); }

HRESULT CBasePin::CheckConnect(IPin *pin) {
  PIN_DIRECTION dir;
  HRESULT hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  // Two pins of the same direction cannot connect: output to output gives VFW_E_INVALID_DIRECTION.
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin *receivePin) {
  (void)receivePin;
  return S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() {
  // Clears the error flag so that a later run can stream again after a refused sample.
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME start) {
  (void)start;
  return S_OK;
}

// ---- CBaseOutputPin ----------------------------------------------------------------
CBaseOutputPin::CBaseOutputPin(LPCSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name)
    : CBasePin(objectName, filter, lock, phr, name, PINDIR_OUTPUT) {}

HRESULT CBaseOutputPin::CompleteConnect(IPin *receivePin) {
  (void)receivePin;
  // m_pInputPin is the IMemInputPin that CheckConnect obtained, so CheckConnect must have run
  // earlier in the same connection.
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::CheckConnect(IPin *pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  // Drops a reference left over from an earlier attempt before querying the new peer.
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    return VFW_E_NO_TRANSPORT;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    // Decommits before releasing. If that fails, both the allocator and the input pin are kept and
    // the error is returned, so a later BreakConnect can retry.
    HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::Active() {
  // Committing lets GetDeliveryBuffer hand out buffers while active; a missing allocator means the
  // pin was never connected.
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator) {
  CheckPointer(pin, E_POINTER);
  CheckPointer(allocator, E_POINTER);
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES props{};
  // The result is ignored. An input pin without requirements, such as CBaseInputPin with its
  // E_NOTIMPL, leaves props zeroed, and alignment zero is raised to 1.
  pin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;

  // The input pin's own allocator is tried first. Only if sizing or notifying fails is this pin's
  // own allocator from InitAllocator tried, in the same way.
  HRESULT hr = pin->GetAllocator(allocator);
  if (SUCCEEDED(hr) && *allocator) {
    hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*allocator, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  hr = InitAllocator(allocator);
  if (SUCCEEDED(hr)) {
    hr = DecideBufferSize(*allocator, &props);
    if (SUCCEEDED(hr)) {
      hr = pin->NotifyAllocator(*allocator, FALSE);
      if (SUCCEEDED(hr)) return S_OK;
    }
  }
  if (*allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  // On failure *allocator is null and hr holds the last error of the second attempt.
  return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator **allocator) { return CreateMemoryAllocator(allocator); }

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *stop,
                                          DWORD flags) {
  if (!m_pAllocator) return E_NOINTERFACE;
  return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample *sample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(start, stop, rate);
}

// Upstream pins make these calls on an input pin, so an output pin refuses them.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

// ---- CBaseInputPin -----------------------------------------------------------------
CBaseInputPin::CBaseInputPin(LPCSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name)
    : CBasePin(objectName, filter, lock, phr, name, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator **allocator) {
  CheckPointer(allocator, E_POINTER);
  CAutoLock lock(m_pLock);
  // Created on the first request and kept, so later calls return the same allocator with a new
  // reference.
  if (!m_pAllocator) {
    HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
    if (FAILED(hr)) {
      *allocator = nullptr;
      return hr;
    }
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) {
  CheckPointer(allocator, E_POINTER);
  CAutoLock lock(m_pLock);
  // AddRef comes before Release, so notifying the allocator already held does not free it in
  // between.
  allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = static_cast<BYTE>(readOnly ? TRUE : FALSE);
  return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) {
  (void)props;
  return E_NOTIMPL;
}

// The order decides the result: stopped is an error, flushing gives S_FALSE so the sample is
// dropped quietly, and an earlier refusal gives VFW_E_RUNTIME_ERROR.
HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample *sample) {
  CheckPointer(sample, E_POINTER);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;

  // Fills m_SampleProps for derived classes: in one call from IMediaSample2 when the sample has
  // it, otherwise field by field.
  IMediaSample2 *sample2 = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void **>(&sample2))) && sample2) {
    hr = sample2->GetProperties(sizeof m_SampleProps, reinterpret_cast<BYTE *>(&m_SampleProps));
    sample2->Release();
    if (FAILED(hr)) return hr;
  } else {
    m_SampleProps = AM_SAMPLE2_PROPERTIES{};
    m_SampleProps.cbData = sizeof m_SampleProps;
    hr = sample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    // S_OK from GetTime means both times are valid; another success code marks only the start as
    // valid.
    if (SUCCEEDED(hr)) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
      if (hr == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    }
    if (sample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    if (sample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    if (sample->IsDiscontinuity() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    // The type copy is the sample's business; only its presence matters here.
    AM_MEDIA_TYPE *type = nullptr;
    // On this path any attached type is checked, not only a flagged type change.
    if (sample->GetMediaType(&type) == S_OK && type) {
      bool accepted = CheckMediaType(AsCMediaType(type)) == S_OK;
      DeleteMediaType(type);
      if (!accepted) goto refuse;
    }
    m_SampleProps.lActual = sample->GetActualDataLength();
    m_SampleProps.cbBuffer = sample->GetSize();
    // pbBuffer points into the sample's own memory; nothing is copied.
    sample->GetPointer(&m_SampleProps.pbBuffer);
    return S_OK;
  }
  // On the IMediaSample2 path the type is checked only when the sample flags a change.
  if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
    if (CheckMediaType(AsCMediaType(m_SampleProps.pMediaType)) != S_OK) goto refuse;
  }
  return S_OK;

refuse:
  // The flag makes every later sample fail in CheckStreaming until EndFlush or Inactive clears it;
  // EndOfStream is then called on this pin and the graph is told to abort.
  m_bRunTimeError = true;
  EndOfStream();
  m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
  return VFW_E_INVALIDMEDIATYPE;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) {
  CheckPointer(samples, E_POINTER);
  CheckPointer(processed, E_POINTER);
  HRESULT hr = S_OK;
  *processed = 0;
  // Stops at the first sample not accepted with S_OK, S_FALSE while flushing included; *processed
  // counts only the accepted ones, so three samples with the second refused give 1.
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

// S_FALSE only when every connected output's peer reports S_FALSE. A peer without IMemInputPin,
// any other answer, or no connected output at all gives S_OK; the scan stops at the first missing
// pin.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
  int pins = m_pFilter->GetPinCount();
  int outputs = 0;
  for (int i = 0; i < pins; ++i) {
    CBasePin *pin = m_pFilter->GetPin(i);
    if (!pin) break;
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    IPin *peer = pin->GetConnected();
    if (!peer) continue;
    ++outputs;
    IMemInputPin *input = nullptr;
    if (SUCCEEDED(peer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&input))) && input) {
      HRESULT hr = input->ReceiveCanBlock();
      input->Release();
      if (hr != S_FALSE) return S_OK;
    } else {
      return S_OK;
    }
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  // CheckStreaming reads this flag, so samples arriving during the flush are refused with S_FALSE.
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  // Clears an earlier refusal so that streaming can resume after the flush.
  m_bRunTimeError = false;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter *self, Quality q) {
  (void)self;
  return PassNotify(q);
}

HRESULT CBaseInputPin::PassNotify(Quality &q) {
  // A sink set through SetSink comes first. Otherwise the report goes to the connected peer's
  // IQualityControl, and VFW_E_NOT_FOUND results when neither exists.
  if (m_pQSink) return m_pQSink->Notify(static_cast<IBaseFilter *>(m_pFilter), q);
  IPin *peer = m_Connected;
  if (!peer) return VFW_E_NOT_FOUND;
  IQualityControl *qc = nullptr;
  HRESULT hr = peer->QueryInterface(IID_IQualityControl, reinterpret_cast<void **>(&qc));
  if (FAILED(hr) || !qc) return VFW_E_NOT_FOUND;
  hr = qc->Notify(static_cast<IBaseFilter *>(m_pFilter), q);
  qc->Release();
  return hr;
}

HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  // Without an allocator the flushing flag is left as it was.
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = FALSE;
  return m_pAllocator->Decommit();
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    // Decommits first; on failure the allocator is kept and the error is returned.
    HRESULT hr = m_pAllocator->Decommit();
    if (FAILED(hr)) return hr;
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// ---- CEnumMediaTypes ---------------------------------------------------------------
CEnumMediaTypes::CEnumMediaTypes(CBasePin *pin, const CEnumMediaTypes *from) : m_pPin(pin) {
  m_pPin->AddRef();
  // A clone continues from the source's position and version; a new enumerator takes the pin's
  // current version.
  if (from) {
    m_Position = from->m_Position;
    m_Version = from->m_Version;
  } else {
    m_Version = pin->GetMediaTypeVersion();
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void **ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumMediaTypes *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) delete this;
  // Never reports a negative count.
  return static_cast<ULONG>(ref > 0 ? ref : 0);
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) {
  CheckPointer(types, E_POINTER);
  // Asking for more than one type needs fetched, so the call can report how many arrived.
  if (count > 1 && !fetched) return E_INVALIDARG;
  if (fetched) *fetched = 0;
  // A changed type list on the pin invalidates the enumerator until Reset.
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  while (n < count) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
    ++m_Position;
    // Each type is a CreateMediaType copy, which the caller frees with DeleteMediaType.
    types[n] = CreateMediaType(&mt);
    if (!types[n]) break;
    ++n;
  }
  if (fetched) *fetched = n;
  // S_FALSE when fewer arrive: count 3 with two types left fetches 2.
  return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG count) {
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  while (count > 0) {
    CMediaType mt;
    // Running out returns S_FALSE, with the position left at the end.
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) return S_FALSE;
    ++m_Position;
    --count;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Version = m_pPin->GetMediaTypeVersion();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes **ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  if (m_Version != m_pPin->GetMediaTypeVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this->m_pPin, this);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}
