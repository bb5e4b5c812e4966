// CBaseFilter and its pin enumerator.
#include "dshow/filter.h"

#include "dshow/pins.h"

namespace {
// Returns a heap copy, including the terminator, that the caller frees with delete[]. Null comes
// back both for a null input and for a failed allocation, so callers tell the two apart by
// checking the input.
WCHAR *CopyWide(LPCWSTR s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  auto *copy = new (std::nothrow) WCHAR[n + 1];
  if (copy) std::memcpy(copy, s, (n + 1) * sizeof(WCHAR));
  return copy;
}
}  // namespace

CBaseFilter::CBaseFilter(LPCSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid, HRESULT *phr)
    : CUnknown(name, outer, phr), m_clsid(clsid), m_pLock(lock) {}

// The name came from CopyWide and the clock holds the reference taken in SetSyncSource. The graph
// and event sink are not released because no reference to them is kept.
CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter *>(this), ppv);
  if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter *>(this), ppv);
  if (riid == IID_IPersist) return GetInterface(static_cast<IPersist *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *clsid) {
  CheckPointer(clsid, E_POINTER);
  *clsid = m_clsid;
  return S_OK;
}

// Connected pins are made inactive only when leaving Paused or Running. Every pin is still visited
// after a failure, and the first failing HRESULT is returned. The filter ends up Stopped either
// way.
STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      // A null pin ends the walk as if the pin count had been reached, in every pin loop of this
      // file.
      if (!pin) break;
      if (pin->IsConnected()) {
        HRESULT hrPin = pin->Inactive();
        if (FAILED(hrPin) && SUCCEEDED(hr)) hr = hrPin;
      }
    }
  }
  m_State = State_Stopped;
  return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Only the move from Stopped activates pins, and Pause from Running just records Paused. The
  // first pin that fails to activate aborts the call with the state left unchanged.
  if (m_State == State_Stopped) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (!pin) break;
      if (pin->IsConnected()) {
        HRESULT hr = pin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  // The start time is stored before anything can fail, so StreamTime measures from it even if the
  // transition is refused. From Stopped the filter first goes through Pause, so pins see Active
  // before Run.
  m_tStart = start;
  if (m_State == State_Stopped) {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  // Calling Run while already Running stores the new start time but does not run the pins again.
  if (m_State != State_Running) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (!pin) break;
      if (pin->IsConnected()) {
        HRESULT hr = pin->Run(start);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD milliSecsTimeout, FILTER_STATE *state) {
  (void)milliSecsTimeout;
  CheckPointer(state, E_POINTER);
  *state = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *clock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so passing the clock already held
  // cannot drop its count to zero in between.
  if (clock) clock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = clock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **clock) {
  CheckPointer(clock, E_POINTER);
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  // The caller receives its own reference and must release it. With no clock set, null is returned
  // with S_OK.
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime &streamTime) {
  CAutoLock lock(m_pLock);
  if (!m_pClock) return VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  HRESULT hr = m_pClock->GetTime(&now);
  if (FAILED(hr)) return hr;
  // Stream time is clock time minus the Run start time, in 100 ns units. A clock reading of
  // 50,000,000 with a start of 20,000,000 gives 30,000,000, three seconds into the stream.
  streamTime = now - m_tStart;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR id, IPin **pin) {
  CheckPointer(pin, E_POINTER);
  CheckPointer(id, E_POINTER);
  CAutoLock lock(m_pLock);
  int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin *p = GetPin(i);
    if (!p) break;
    if (lstrcmpW(p->Name(), id) == 0) {
      *pin = p;
      p->AddRef();
      return S_OK;
    }
  }
  *pin = nullptr;
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *info) {
  CheckPointer(info, E_POINTER);
  // The name is truncated to fit MAX_FILTER_NAME, including its terminator. The caller gets a
  // reference to the graph and must release it.
  if (m_pName) lstrcpynW(info->achName, m_pName, MAX_FILTER_NAME);
  else info->achName[0] = 0;
  info->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  // The graph is stored without a reference. A null graph clears both the graph and the sink.
  m_pGraph = graph;
  m_pSink = nullptr;
  if (graph) {
    IMediaEventSink *sink = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink))) && sink) {
      m_pSink = sink;
      sink->Release();  // the graph outlives its filters' membership
    }
  }
  // A null name clears the stored name. E_OUTOFMEMORY is returned only when a non-null name cannot
  // be copied, and by then the graph is already joined.
  delete[] m_pName;
  m_pName = CopyWide(name);
  if (name && !m_pName) return E_OUTOFMEMORY;
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *vendorInfo) {
  (void)vendorInfo;
  return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
  IMediaEventSink *sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // An EC_COMPLETE with no sender in the second parameter is tagged with this filter's IBaseFilter
  // pointer.
  if (code == EC_COMPLETE && param2 == 0) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this));
  return sink->Notify(code, param1, param2);
}

HRESULT CBaseFilter::ReconnectPin(IPin *pin, const AM_MEDIA_TYPE *pmt) {
  if (!m_pGraph) return VFW_E_NOT_IN_GRAPH;
  IFilterGraph2 *graph2 = nullptr;
  // ReconnectEx is preferred because it carries a media type. Reconnect cannot, so a request with
  // a media type fails when only Reconnect is available.
  if (SUCCEEDED(m_pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void **>(&graph2)))) {
    HRESULT hr = graph2->ReconnectEx(pin, pmt);
    graph2->Release();
    return hr;
  }
  if (pmt) return E_NOINTERFACE;
  return m_pGraph->Reconnect(pin);
}

// ---- CEnumPins -------------------------------------------------------------------------
CEnumPins::CEnumPins(CBaseFilter *filter, const CEnumPins *from) : m_pFilter(filter) {
  m_pFilter->AddRef();
  // A clone continues from its source's position and version, then walks independently.
  if (from) {
    m_Position = from->m_Position;
    m_Version = from->m_Version;
  } else {
    m_Version = filter->GetPinVersion();
  }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void **ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IEnumPins || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumPins *>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) delete this;
  return static_cast<ULONG>(ref > 0 ? ref : 0);
}

STDMETHODIMP CEnumPins::Next(ULONG count, IPin **pins, ULONG *fetched) {
  CheckPointer(pins, E_POINTER);
  // When more than one pin is requested, the fetched count is the only record of how many slots
  // were filled, so it is required.
  if (count > 1 && !fetched) return E_INVALIDARG;
  if (fetched) *fetched = 0;
  // Once the filter's pin set changes, Next, Skip and Clone fail until Reset adopts the new
  // version.
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG n = 0;
  int total = m_pFilter->GetPinCount();
  while (n < count && m_Position < total) {
    CBasePin *pin = m_pFilter->GetPin(m_Position++);
    if (!pin) break;
    pins[n] = pin;
    pin->AddRef();
    ++n;
  }
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG count) {
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  int total = m_pFilter->GetPinCount();
  // The sum is widened so a huge count cannot overflow the int position. With 3 pins at position
  // 1, Skip(5) moves to position 3 and returns S_FALSE.
  if (static_cast<LONGLONG>(m_Position) + count > total) {
    m_Position = total;
    return S_FALSE;
  }
  m_Position += static_cast<int>(count);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  m_Version = m_pFilter->GetPinVersion();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins **ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  if (m_Version != m_pFilter->GetPinVersion()) return VFW_E_ENUM_OUT_OF_SYNC;
  *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}
