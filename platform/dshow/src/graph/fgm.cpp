/*
 * Implements a COM filter graph manager: it keeps the graph's filters, connects and renders their
 * pins, moves them through stopped, paused and running, collects their events and answers seeking
 * for the graph as a whole. m_lock (a CAutoLock) guards the filter list, the state, the clock and
 * the position bookkeeping. m_eventLock (a std::mutex) guards the event queue, the completion
 * counting and the notify window; where both are held, m_lock is taken first. Connect and Render
 * first try filters already in the graph, then filters the mapper matches, and remove each
 * candidate that leads nowhere. Pause from stopped counts the connected renderers, and Notify
 * turns their individual EC_COMPLETE reports into one event for the graph. Seeking calls go to the
 * seekers found at or upstream of each renderer, and the graph computes its own media-time
 * position from the clock.
 */
#include "fgm.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "clock.h"
#include "registrations.h"
#include "regutil.h"

namespace quartzite {

// Interfaces of renderers that the application asks the graph for; the
// graph hands out the first filter's own.
DEFINE_GUID(IID_IVideoWindow_, 0x56A868B4, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IBasicVideo_, 0x56A868B5, 0x0AD4, 0x11CE, 0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70);
DEFINE_GUID(IID_IBasicVideo2_, 0x329BB360, 0xF6EA, 0x11D1, 0x90, 0x38, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x98);

namespace {

// How many filters deep Connect and Render may chain intermediate filters.
constexpr int kMaxChain = 5;

// Collects the filter's pins as owned references, or none for a null filter or a failed
// enumerator. If the enumerator reports that the pin set changed during the walk, it is reset and
// walked again, at most three times, and the last pass's pins are returned.
std::vector<CComPtr<IPin>> PinsOf(IBaseFilter *filter) {
  std::vector<CComPtr<IPin>> pins;
  CComPtr<IEnumPins> pinEnum;
  if (!filter || FAILED(filter->EnumPins(&pinEnum)) || !pinEnum) return pins;
  for (int attempt = 0; attempt < 3; ++attempt) {
    pins.clear();
    IPin *pin = nullptr;
    ULONG fetched = 0;
    HRESULT hr;
    // Next hands over one reference per pin, which Attach adopts without adding another, so each
    // pin is released exactly once when the vector is destroyed.
    while ((hr = pinEnum->Next(1, &pin, &fetched)) == S_OK && fetched == 1) {
      CComPtr<IPin> held;
      held.Attach(pin);
      pins.push_back(held);
    }
    if (hr != VFW_E_ENUM_OUT_OF_SYNC) break;
    pinEnum->Reset();
  }
  return pins;
}

// Falls back to input when QueryDirection fails, so a pin that does not answer is never taken for
// an output.
PIN_DIRECTION DirectionOf(IPin *pin) {
  PIN_DIRECTION dir = PINDIR_INPUT;
  pin->QueryDirection(&dir);
  return dir;
}

// Null when the pin is unconnected; callers test the result's truth value to mean "connected".
CComPtr<IPin> PeerOf(IPin *pin) {
  CComPtr<IPin> peer;
  pin->ConnectedTo(&peer);
  return peer;
}

// QueryPinInfo returns pFilter with a reference added; Attach adopts it, so the owner is released
// once when the returned pointer goes.
CComPtr<IBaseFilter> OwnerOf(IPin *pin) {
  CComPtr<IBaseFilter> filter;
  PIN_INFO info{};
  if (pin && SUCCEEDED(pin->QueryPinInfo(&info))) filter.Attach(info.pFilter);
  return filter;
}

// Only the name is kept, so the filter reference that QueryPinInfo adds is released at once.
std::u16string PinName(IPin *pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return {};
  if (info.pFilter) info.pFilter->Release();
  return info.achName;
}

// A renderer: marked as one, or a filter with input pins and no output pin.
bool IsRenderer(IBaseFilter *filter) {
  CComPtr<IAMFilterMiscFlags> flags;
  if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void **>(&flags))) && flags &&
      (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER))
    return true;
  // Only the pin scan decides for an unmarked filter: one output pin rules it out, and a filter
  // with no pins at all is not a renderer either, since inputs stays false.
  bool inputs = false;
  for (const auto &pin : PinsOf(filter)) {
    if (DirectionOf(pin) == PINDIR_OUTPUT) return false;
    inputs = true;
  }
  return inputs;
}

// ArmCompletion uses this to leave out renderers whose inputs are all unconnected, as they will
// never report an end of stream.
bool HasConnectedInput(IBaseFilter *filter) {
  for (const auto &pin : PinsOf(filter))
    if (DirectionOf(pin) == PINDIR_INPUT && PeerOf(pin)) return true;
  return false;
}

// Querying for IUnknown gives an object's canonical identity, so two different interface pointers
// to one object compare equal; a null object yields null.
CComPtr<IUnknown> IdentityOf(IUnknown *object) {
  CComPtr<IUnknown> identity;
  if (object) object->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity));
  return identity;
}

// The (major, subtype) pairs a pin offers, for the mapper.
std::vector<std::pair<GUID, GUID>> OfferedTypes(IPin *pin) {
  // Each pair is kept once: a pin offering the same major type and subtype with two formats gives
  // a single entry. Every type the enumerator returns is freed with DeleteMediaType after its
  // GUIDs are copied.
  std::vector<std::pair<GUID, GUID>> types;
  CComPtr<IEnumMediaTypes> typeEnum;
  if (FAILED(pin->EnumMediaTypes(&typeEnum)) || !typeEnum) return types;
  AM_MEDIA_TYPE *mt = nullptr;
  ULONG fetched = 0;
  while (typeEnum->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
    std::pair<GUID, GUID> pair(mt->majortype, mt->subtype);
    if (std::find(types.begin(), types.end(), pair) == types.end()) types.push_back(pair);
    DeleteMediaType(mt);
    mt = nullptr;
  }
  return types;
}

// a + b, held at the ends of the 64-bit range (positions near MAX_TIME mean "the end").
LONGLONG SaturatingAdd(LONGLONG a, LONGLONG b) {
  LONGLONG sum;
  // Signed overflow can only happen when a and b have the same sign, so the sign of b tells which
  // end of the range the sum ran past.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? MAX_TIME : -MAX_TIME;
  return sum;
}

// Whether a seeking interface works (a pass-through with nothing seekable
// behind it fails here).
bool Answers(IMediaSeeking *seeking) {
  // Only the success of the call matters; the capability bits it writes are not used here.
  DWORD caps = 0;
  return SUCCEEDED(seeking->GetCapabilities(&caps));
}

// The name a filter gets when added without one: its class's registered name.
std::u16string DefaultName(IBaseFilter *filter) {
  CLSID clsid;
  if (SUCCEEDED(filter->GetClassID(&clsid))) {
    // The class key's default value is the name; a missing key, a failed read or an empty value
    // all fall through to "Filter".
    RegKey key;
    std::u16string name;
    if (key.Open(u"CLSID\\" + GuidToString(clsid)) == ERROR_SUCCESS && key.ReadString(nullptr, &name) == ERROR_SUCCESS &&
        !name.empty())
      return name;
  }
  return u"Filter";
}

}  // namespace

// ---- Filter enumerator ----------------------------------------------------------------

class CFilterGraph::CEnumFilters final : public IEnumFilters {
 public:
  // The enumerator holds a non-delegating reference to the graph, so the graph outlives it. It
  // copies a newest-first snapshot and the graph's version under the graph lock; every later call
  // compares that version with the graph's to notice added or removed filters. It starts with one
  // reference, which belongs to the creator.
  CEnumFilters(CFilterGraph *graph, size_t position) : m_graph(graph), m_position(position) {
    m_graph->NonDelegatingAddRef();
    CAutoLock lock(&m_graph->m_lock);
    m_items = m_graph->Snapshot();
    m_version = m_graph->m_version;
  }
  ~CEnumFilters() { m_graph->NonDelegatingRelease(); }

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
      *ppv = static_cast<IEnumFilters *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return static_cast<ULONG>(refs);
  }

  // With a count of one, fetched may be null. Each filter handed out gets its own AddRef, which
  // the caller must release. Fewer filters left than asked for gives S_FALSE and the number
  // actually written in fetched.
  STDMETHODIMP Next(ULONG count, IBaseFilter **filters, ULONG *fetched) override {
    if (!filters) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    if (fetched) *fetched = 0;
    // m_mutex serialises callers that share one enumerator. OutOfSync takes the graph lock only
    // briefly, after m_mutex, the same order Reset uses.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG n = 0;
    while (n < count && m_position < m_items.size()) {
      filters[n] = m_items[m_position++];
      filters[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  // Example: with three items and the position at 1, Skip(5) finds two left, moves the position to
  // 3 and returns S_FALSE.
  STDMETHODIMP Skip(ULONG count) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    size_t left = m_items.size() - m_position;
    m_position += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  // The only way back in step once the graph has changed: a fresh snapshot and version, and the
  // position back at the start.
  STDMETHODIMP Reset() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    CAutoLock lock(&m_graph->m_lock);
    m_items = m_graph->Snapshot();
    m_version = m_graph->m_version;
    m_position = 0;
    return S_OK;
  }
  // The clone takes its own snapshot under the graph lock and starts at this enumerator's
  // position; it is returned with the one reference its constructor gives it.
  STDMETHODIMP Clone(IEnumFilters **ppEnum) override {
    if (!ppEnum) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    *ppEnum = new CEnumFilters(m_graph, m_position);
    return S_OK;
  }

 private:
  bool OutOfSync() {
    CAutoLock lock(&m_graph->m_lock);
    return m_version != m_graph->m_version;
  }
  // Starts at one for the reference the creator hands to its caller.
  volatile LONG m_refs = 1;
  CFilterGraph *m_graph;
  std::mutex m_mutex;
  FilterList m_items;
  LONG m_version = 0;
  size_t m_position;
};

// ---- Construction ---------------------------------------------------------------------------

CFilterGraph::CFilterGraph(LPUNKNOWN outer, HRESULT *phr)
    : CUnknown(NAME("Filter graph"), outer, phr), m_timeFormat(TIME_FORMAT_MEDIA_TIME) {
  // A manual-reset event that starts unsignalled; SignalQueue keeps it set exactly while events
  // are queued. If it cannot be created, phr reports E_OUTOFMEMORY.
  m_eventHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_eventHandle && phr) *phr = E_OUTOFMEMORY;
}

// Clearing the window first, under the event lock, keeps the events that the removals below may
// queue from posting messages.
CFilterGraph::~CFilterGraph() {
  {
    // Events of the teardown go nowhere: the window may be gone already.
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_window = nullptr;
  }
  {
    CAutoLock lock(&m_lock);
    // Stopping first lets the filters change state in downstream-first order before they are taken
    // apart one by one.
    StopInternal();
    // Newest first, as the application would tear down.
    while (!m_filters.empty()) {
      // The pointer is copied so the filter stays alive while RemoveInternal erases its entry;
      // each pass removes the last entry, so the loop ends.
      CComPtr<IBaseFilter> filter = m_filters.back().filter;
      RemoveInternal(filter);
    }
    // Released only after every filter has been given a null sync source by RemoveInternal.
    m_clock.Release();
  }
  if (m_eventHandle) CloseHandle(m_eventHandle);
}

// The outer unknown is passed through, so the graph can be aggregated.
CUnknown *CFilterGraph::CreateInstance(LPUNKNOWN outer, HRESULT *phr) { return new CFilterGraph(outer, phr); }

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2)
    return GetInterface(static_cast<IFilterGraph2 *>(this), ppv);
  // IDispatch requests are answered with the IMediaControl interface.
  if (riid == IID_IMediaControl || riid == IID_IDispatch) return GetInterface(static_cast<IMediaControl *>(this), ppv);
  if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx) return GetInterface(static_cast<IMediaEventEx *>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
  if (riid == IID_IMediaFilter || riid == IID_IPersist) return GetInterface(static_cast<IMediaFilter *>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  // These pointers belong to a filter, not to the graph: the first filter in the newest-first
  // snapshot that has the interface supplies it. The graph lock is released before any filter is
  // queried.
  if (riid == IID_IBasicAudio || riid == IID_IVideoWindow_ || riid == IID_IBasicVideo_ || riid == IID_IBasicVideo2_) {
    // Renderer interfaces come from the renderer that has them (newest first).
    *ppv = nullptr;
    FilterList filters;
    {
      CAutoLock lock(&m_lock);
      filters = Snapshot();
    }
    for (const auto &filter : filters)
      if (SUCCEEDED(filter->QueryInterface(riid, ppv)) && *ppv) return S_OK;
    return E_NOINTERFACE;
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Filter list --------------------------------------------------------------------------------

bool CFilterGraph::Contains(IBaseFilter *filter) const {
  // Compares raw pointers, so a different interface pointer to a listed filter is not found.
  for (const Entry &e : m_filters)
    if (e.filter.get() == filter) return true;
  return false;
}

bool CFilterGraph::PinInGraph(IPin *pin) const {
  // False for a null pin and for a pin whose owner is not in the list.
  CComPtr<IBaseFilter> owner = OwnerOf(pin);
  return owner && Contains(owner);
}

CFilterGraph::FilterList CFilterGraph::Snapshot() const {
  FilterList list;
  // A newest-first copy that holds its own references; callers take it under m_lock and then use
  // it without the lock.
  for (auto it = m_filters.rbegin(); it != m_filters.rend(); ++it) list.push_back(it->filter);
  return list;
}

// A depth-first walk along output connections that appends a filter only after every listed filter
// it feeds. Example: source to decoder to renderer gives renderer, decoder, source. The visited
// set stops cycles and shared branches from being walked twice.
CFilterGraph::FilterList CFilterGraph::DownstreamFirst() const {
  FilterList order;
  std::set<IBaseFilter *> visited;
  std::function<void(IBaseFilter *)> visit = [&](IBaseFilter *filter) {
    if (!visited.insert(filter).second) return;
    for (const auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_OUTPUT) continue;
      CComPtr<IPin> peer = PeerOf(pin);
      if (!peer) continue;
      CComPtr<IBaseFilter> next = OwnerOf(peer);
      if (next && Contains(next)) visit(next);
    }
    order.push_back(filter);
  };
  for (const Entry &e : m_filters) visit(e.filter);
  return order;
}

std::u16string CFilterGraph::UniqueName(IBaseFilter *filter, LPCWSTR wanted, bool *renamed) const {
  // Truncating to MAX_FILTER_NAME - 6 leaves room for the five-character suffix below and the
  // terminator.
  std::u16string base = wanted && *wanted ? std::u16string(wanted) : DefaultName(filter);
  if (base.size() > MAX_FILTER_NAME - 6) base.resize(MAX_FILTER_NAME - 6);
  auto taken = [&](const std::u16string &name) {
    for (const Entry &e : m_filters)
      if (e.name == name) return true;
    return false;
  };
  *renamed = false;
  if (!taken(base)) return base;
  // Example: if "Video Renderer" is taken, "Video Renderer 0001" is tried, then 0002 and so on;
  // when all 9999 suffixes are taken the result is empty.
  for (int n = 1; n <= 9999; ++n) {
    std::u16string name = base + FormatW(u" %04d", n);
    if (!taken(name)) {
      *renamed = true;
      return name;
    }
  }
  return {};
}

HRESULT CFilterGraph::AddInternal(IBaseFilter *filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  // Adding the same filter twice is refused with the duplicate-name code.
  if (Contains(filter)) return VFW_E_DUPLICATE_NAME;
  bool renamed = false;
  std::u16string unique = UniqueName(filter, name, &renamed);
  if (unique.empty()) return VFW_E_DUPLICATE_NAME;
  // The filter learns its graph and name before it is listed; if it refuses, nothing has been
  // recorded and its error is returned.
  HRESULT hr = filter->JoinFilterGraph(AsGraph(), unique.c_str());
  if (FAILED(hr)) return hr;
  // The CComPtr in the entry holds the graph's reference to the filter until RemoveInternal erases
  // it.
  m_filters.push_back(Entry{CComPtr<IBaseFilter>(filter), unique});
  ++m_version;
  // A graph that already has a clock hands it to each newcomer.
  if (m_clock) filter->SetSyncSource(m_clock);
  return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
}

// Fails with VFW_E_NOT_FOUND for a filter that is not listed; all other paths return S_OK.
HRESULT CFilterGraph::RemoveInternal(IBaseFilter *filter) {
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry &e) { return e.filter.get() == filter; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  // Keeps the filter alive after its entry is erased, until this method returns.
  CComPtr<IBaseFilter> held = it->filter;
  if (m_state != State_Stopped) held->Stop();
  // Both ends of each connection are dropped, the peer first and then the filter's own pin.
  for (const auto &pin : PinsOf(held)) {
    CComPtr<IPin> peer = PeerOf(pin);
    if (!peer) continue;
    peer->Disconnect();
    pin->Disconnect();
  }
  // A graph whose clock came from this filter goes on without a clock.
  if (m_clock) {
    CComPtr<IReferenceClock> own;
    if (SUCCEEDED(held->QueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&own))) && own &&
        IdentityOf(own) == IdentityOf(m_clock)) {
      SetClockInternal(nullptr);
      // With no clock chosen, the next pause from stopped picks a default clock again.
      m_clockChosen = false;
    }
  }
  // The filter is cut off from the clock and the graph before it leaves the list.
  held->SetSyncSource(nullptr);
  held->JoinFilterGraph(nullptr, nullptr);
  m_filters.erase(std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry &e) { return e.filter.get() == filter; }));
  // The version bump makes every open filter enumerator report out of sync until it is reset.
  ++m_version;
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    // The filter leaves the completion count. If that leaves every remaining counted renderer
    // complete, the single EC_COMPLETE is sent now. Example: two renderers, one has reported;
    // removing the other leaves one of one complete, so EC_COMPLETE goes out with the stored
    // status.
    m_renderers.erase(filter);
    m_completed.erase(filter);
    for (auto key = m_rendererKeys.begin(); key != m_rendererKeys.end();)
      key = key->second == filter ? m_rendererKeys.erase(key) : std::next(key);
    if (m_eventsActive && !m_renderers.empty() && m_renderers.size() == m_completed.size() && !m_completeSent &&
        m_defaultComplete) {
      m_completeSent = true;
      Enqueue(EC_COMPLETE, m_completeStatus, 0);
    }
  }
  return S_OK;
}

STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter *filter, LPCWSTR name) {
  CAutoLock lock(&m_lock);
  return AddInternal(filter, name);
}

STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter *filter) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&m_lock);
  return RemoveInternal(filter);
}

// The caller owns the enumerator's initial reference.
STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters **ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new CEnumFilters(this, 0);
  return S_OK;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter **filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  CAutoLock lock(&m_lock);
  // An exact match on the stored name, the first one in insertion order; the returned filter
  // carries a reference for the caller.
  for (const Entry &e : m_filters) {
    if (e.name == name) {
      *filter = e.filter;
      (*filter)->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// ---- Connections ------------------------------------------------------------------------------------

STDMETHODIMP CFilterGraph::ConnectDirect(IPin *out, IPin *in, const AM_MEDIA_TYPE *pmt) {
  if (!out || !in) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (!PinInGraph(out) || !PinInGraph(in)) return VFW_E_NOT_IN_GRAPH;
  if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  return out->Connect(in, pmt);
}

STDMETHODIMP CFilterGraph::Disconnect(IPin *pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_lock);
  // Only this pin is disconnected; the peer keeps its side until it is disconnected as well.
  return pin->Disconnect();
}

STDMETHODIMP CFilterGraph::Reconnect(IPin *pin) { return ReconnectEx(pin, nullptr); }

// Works from either end of a connection: the output side is worked out from the given pin's
// direction. The old media type is saved so that a refused new type can be put back. The new
// attempt's result is returned even when the old connection is restored.
STDMETHODIMP CFilterGraph::ReconnectEx(IPin *pin, const AM_MEDIA_TYPE *pmt) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_lock);
  CComPtr<IPin> peer = PeerOf(pin);
  if (!peer) return VFW_E_NOT_CONNECTED;
  IPin *out = DirectionOf(pin) == PINDIR_OUTPUT ? pin : peer.get();
  IPin *in = out == pin ? peer.get() : pin;
  // Holds both pins so they survive being disconnected while this method still uses them.
  CComPtr<IPin> holdOut(out), holdIn(in);
  AM_MEDIA_TYPE previous{};
  bool havePrevious = SUCCEEDED(out->ConnectionMediaType(&previous));
  out->Disconnect();
  in->Disconnect();
  HRESULT hr = out->Connect(in, pmt);
  // A refused new type leaves the old connection in place.
  if (FAILED(hr) && havePrevious) out->Connect(in, &previous);
  if (havePrevious) FreeMediaType(previous);
  return hr;
}

// Walks up from filter through the peers of its input pins and reports whether candidate is
// reached; a filter counts as upstream of itself. RenderInternal uses this so a stream is never
// fed back into its own upstream, which would make a loop.
bool CFilterGraph::IsUpstreamOf(IBaseFilter *candidate, IBaseFilter *filter) const {
  std::set<IBaseFilter *> visited;
  std::function<bool(IBaseFilter *)> walk = [&](IBaseFilter *f) {
    if (f == candidate) return true;
    if (!visited.insert(f).second) return false;
    for (const auto &pin : PinsOf(f)) {
      if (DirectionOf(pin) != PINDIR_INPUT) continue;
      CComPtr<IPin> peer = PeerOf(pin);
      if (!peer) continue;
      CComPtr<IBaseFilter> up = OwnerOf(peer);
      if (up && walk(up)) return true;
    }
    return false;
  };
  return walk(filter);
}

// Asks the mapper for filters above MERIT_DO_NOT_USE that take one of out's types and have
// outputs. Each candidate is created, added, and fed from out through its first free input that
// accepts; then each of its free outputs is tried directly on in, else through another
// ConnectThrough one level shallower. A candidate that leads nowhere is removed again, which also
// undoes its connections.
HRESULT CFilterGraph::ConnectThrough(IPin *out, IPin *in, int depth) {
  CComPtr<IBaseFilter> outFilter = OwnerOf(out), inFilter = OwnerOf(in);
  CLSID outClass = GUID_NULL, inClass = GUID_NULL;
  if (outFilter) outFilter->GetClassID(&outClass);
  if (inFilter) inFilter->GetClassID(&inClass);
  MatchQuery query;
  query.minMerit = MERIT_DO_NOT_USE + 1;
  query.inputNeeded = TRUE;
  query.inputTypes = OfferedTypes(out);
  query.outputNeeded = TRUE;
  for (const MatchedFilter &candidate : MatchFilters(query)) {
    // Abort is checked between candidates, so one candidate's attempt finishes before the search
    // stops.
    if (m_abort) return E_ABORT;
    // Candidates of the same class as either end filter are skipped.
    if (candidate.clsid == outClass || candidate.clsid == inClass) continue;
    CComPtr<IBaseFilter> filter;
    if (FAILED(CoCreateInstance(candidate.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&filter))))
      continue;
    if (FAILED(AddInternal(filter, candidate.name.c_str()))) continue;
    bool connected = false;
    for (const auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_INPUT || PeerOf(pin)) continue;
      if (SUCCEEDED(out->Connect(pin, nullptr))) {
        connected = true;
        break;
      }
    }
    if (connected) {
      for (const auto &pin : PinsOf(filter)) {
        if (DirectionOf(pin) != PINDIR_OUTPUT || PeerOf(pin)) continue;
        if (SUCCEEDED(pin->Connect(in, nullptr))) return S_OK;
        if (depth > 0 && SUCCEEDED(ConnectThrough(pin, in, depth - 1))) return S_OK;
      }
    }
    RemoveInternal(filter);
  }
  return VFW_E_CANNOT_CONNECT;
}

STDMETHODIMP CFilterGraph::Connect(IPin *out, IPin *in) {
  if (!out || !in) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (!PinInGraph(out) || !PinInGraph(in)) return VFW_E_NOT_IN_GRAPH;
  if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  // Pins that already have a peer are refused before any filter is added.
  if (PeerOf(out) || PeerOf(in)) return VFW_E_ALREADY_CONNECTED;
  // Clears an earlier Abort so that it does not cancel this call.
  m_abort = false;
  if (SUCCEEDED(out->Connect(in, nullptr))) return S_OK;
  // Depth counts the recursive levels beyond the first inserted filter, so a depth of kMaxChain
  // lets up to kMaxChain + 1 intermediate filters be stacked: depth 0 still inserts one.
  return ConnectThrough(out, in, kMaxChain);
}

// Renders each free output pin of filter and sums up. Example: three outputs, two rendered and one
// failed give VFW_S_PARTIAL_RENDER; none rendered gives VFW_E_CANNOT_RENDER; no eligible outputs
// at all, as for a renderer, gives S_OK with anyOutput false. At depth 0 every eligible pin counts
// as failed, so chains stop growing there.
HRESULT CFilterGraph::RenderOutputs(IBaseFilter *filter, int depth, bool *anyOutput) {
  int rendered = 0, failed = 0;
  *anyOutput = false;
  for (const auto &pin : PinsOf(filter)) {
    if (DirectionOf(pin) != PINDIR_OUTPUT || PeerOf(pin)) continue;
    // Pins whose names start with '~' are not rendered, by convention.
    std::u16string name = PinName(pin);
    if (!name.empty() && name[0] == u'~') continue;
    *anyOutput = true;
    if (depth > 0 && SUCCEEDED(RenderInternal(pin, depth - 1)))
      ++rendered;
    else
      ++failed;
  }
  if (!*anyOutput) return S_OK;
  if (!rendered) return VFW_E_CANNOT_RENDER;
  return failed ? VFW_S_PARTIAL_RENDER : S_OK;
}

// Finds where a free output pin can go and renders onward from there, a depth budget of
// RenderOutputs and RenderInternal calls in turn. Any failure leaves the graph as it was before
// this call.
HRESULT CFilterGraph::RenderInternal(IPin *out, int depth) {
  if (m_abort) return E_ABORT;
  CComPtr<IBaseFilter> outFilter = OwnerOf(out);

  // Filters already in the graph first: a free input pin that takes the stream.
  for (const auto &filter : Snapshot()) {
    // A stream may not go back into its own filter or into anything upstream of it.
    if (filter == outFilter || IsUpstreamOf(filter, outFilter)) continue;
    for (const auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_INPUT || PeerOf(pin)) continue;
      if (FAILED(out->Connect(pin, nullptr))) continue;
      bool anyOutput = false;
      HRESULT hr = RenderOutputs(filter, depth, &anyOutput);
      // A filter that accepted the stream and has no free outputs, such as a renderer, succeeds
      // here, which ends the chain.
      if (SUCCEEDED(hr)) return hr;
      // Only this connection is undone; RenderOutputs has already removed whatever its own failed
      // attempts added.
      pin->Disconnect();
      out->Disconnect();
    }
  }

  // Then the mapper's filters, best merit first.
  MatchQuery query;
  query.minMerit = MERIT_DO_NOT_USE + 1;
  query.inputNeeded = TRUE;
  query.inputTypes = OfferedTypes(out);
  for (const MatchedFilter &candidate : MatchFilters(query)) {
    if (m_abort) return E_ABORT;
    CComPtr<IBaseFilter> filter;
    if (FAILED(CoCreateInstance(candidate.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&filter))))
      continue;
    if (FAILED(AddInternal(filter, candidate.name.c_str()))) continue;
    bool connected = false;
    for (const auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_INPUT || PeerOf(pin)) continue;
      if (SUCCEEDED(out->Connect(pin, nullptr))) {
        connected = true;
        break;
      }
    }
    if (connected) {
      bool anyOutput = false;
      HRESULT hr = RenderOutputs(filter, depth, &anyOutput);
      if (SUCCEEDED(hr)) return hr;
    }
    // Removing the candidate also disconnects out from it, so the next candidate finds out free.
    RemoveInternal(filter);
  }
  return VFW_E_CANNOT_RENDER;
}

STDMETHODIMP CFilterGraph::Render(IPin *out) {
  if (!out) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (!PinInGraph(out)) return VFW_E_NOT_IN_GRAPH;
  if (DirectionOf(out) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
  if (PeerOf(out)) return VFW_E_ALREADY_CONNECTED;
  m_abort = false;
  // The same depth budget as Connect.
  return RenderInternal(out, kMaxChain);
}

STDMETHODIMP CFilterGraph::RenderEx(IPin *out, DWORD flags, DWORD *context) {
  // Only a null context and the flag for existing renderers are accepted; the flag then changes
  // nothing.
  if (context) return E_INVALIDARG;
  if (flags & ~static_cast<DWORD>(AM_RENDEREX_RENDERTOEXISTINGRENDERERS)) return E_INVALIDARG;
  // Rendering to the renderers already in the graph is what Render tries first.
  return Render(out);
}

STDMETHODIMP CFilterGraph::AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter **filter) {
  if (!file || !filter) return E_POINTER;
  *filter = nullptr;
  // A source registered for the file's extension, else the file reader.
  CLSID source = CLSID_AsyncReader;
  std::u16string path(file);
  size_t dot = path.rfind(u'.');
  size_t slash = path.find_last_of(u"/\\");
  // A dot counts only after the last path separator, so "dir.v1/file" has no extension. The key is
  // looked up with the dot included.
  if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) {
    RegKey key;
    std::u16string text;
    CLSID registered;
    if (key.Open(u"Media Type\\Extensions\\" + path.substr(dot)) == ERROR_SUCCESS &&
        key.ReadString(u"Source Filter", &text) == ERROR_SUCCESS && GuidFromString(text, &registered))
      source = registered;
  }
  CComPtr<IBaseFilter> created;
  // The source is created and checked for file loading before the graph lock is taken.
  if (FAILED(CoCreateInstance(source, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void **>(&created))))
    return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  CComPtr<IFileSourceFilter> load;
  if (FAILED(created->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load))) || !load)
    return VFW_E_CANNOT_LOAD_SOURCE_FILTER;
  CAutoLock lock(&m_lock);
  // Without a given name, the file path becomes the filter's name.
  HRESULT hr = AddInternal(created, filterName ? filterName : file);
  if (FAILED(hr)) return hr;
  hr = load->Load(file, nullptr);
  if (FAILED(hr)) {
    // A source that cannot load the file is taken back out of the graph.
    RemoveInternal(created);
    return hr;
  }
  *filter = created.Detach();
  return S_OK;
}

// The second parameter is not used.
STDMETHODIMP CFilterGraph::RenderFile(LPCWSTR file, LPCWSTR) {
  if (!file) return E_POINTER;
  CComPtr<IBaseFilter> source;
  HRESULT hr = AddSourceFilter(file, file, &source);
  if (FAILED(hr)) return hr;
  CAutoLock lock(&m_lock);
  m_abort = false;
  bool anyOutput = false;
  // One more than kMaxChain because RenderOutputs lowers the depth before calling RenderInternal,
  // so each source output gets the same budget Render gives a pin.
  hr = RenderOutputs(source, kMaxChain + 1, &anyOutput);
  // A source that renders nothing, or has no output to render, is removed again, and the call
  // fails.
  if (FAILED(hr) || !anyOutput) {
    RemoveInternal(source);
    return FAILED(hr) ? hr : VFW_E_CANNOT_RENDER;
  }
  return hr;
}

STDMETHODIMP CFilterGraph::AddSourceFilterForMoniker(IMoniker *moniker, IBindCtx *ctx, LPCWSTR filterName,
                                                     IBaseFilter **filter) {
  if (!moniker || !filter) return E_POINTER;
  *filter = nullptr;
  CComPtr<IBaseFilter> created;
  // The moniker supplies a ready filter; unlike AddSourceFilter, nothing is loaded into it, and a
  // null name gives the default name.
  HRESULT hr = moniker->BindToObject(ctx, nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&created));
  if (FAILED(hr)) return hr;
  CAutoLock lock(&m_lock);
  hr = AddInternal(created, filterName);
  if (SUCCEEDED(hr)) *filter = created.Detach();
  return hr;
}

// Accepts any handle and ignores it.
STDMETHODIMP CFilterGraph::SetLogFile(DWORD_PTR) { return S_OK; }

STDMETHODIMP CFilterGraph::Abort() {
  // Set without the graph lock, so another thread can stop a Connect or Render that holds m_lock;
  // it stays set until the next Connect, Render or RenderFile clears it.
  m_abort = true;
  return S_OK;
}

STDMETHODIMP CFilterGraph::ShouldOperationContinue() { return m_abort ? S_FALSE : S_OK; }

// ---- Clock --------------------------------------------------------------------------------------------

HRESULT CFilterGraph::SetClockInternal(IReferenceClock *clock) {
  // Every filter is told, even after a failure; the first failure is returned and the clock is
  // stored either way. A null clock leaves every filter without one.
  HRESULT result = S_OK;
  for (const Entry &e : m_filters) {
    HRESULT hr = e.filter->SetSyncSource(clock);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_clock = clock;
  return result;
}

void CFilterGraph::ChooseDefaultClock() {
  // A renderer's clock (the audio renderer's), else any filter's, else the system clock.
  CComPtr<IReferenceClock> chosen;
  // Pass 0 looks only at renderers, pass 1 at any filter, each newest first; the first clock found
  // ends the search.
  for (int pass = 0; pass < 2 && !chosen; ++pass) {
    for (const auto &filter : Snapshot()) {
      if (pass == 0 && !IsRenderer(filter)) continue;
      CComPtr<IReferenceClock> clock;
      if (SUCCEEDED(filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&clock))) && clock) {
        chosen = clock;
        break;
      }
    }
  }
  if (!chosen) {
    HRESULT hr = S_OK;
    // The add-ref before the pointer goes to chosen and the release after it leave chosen holding
    // the only reference.
    CSystemClock *system = new CSystemClock(nullptr, &hr);
    system->NonDelegatingAddRef();
    chosen = static_cast<IReferenceClock *>(system);
    system->NonDelegatingRelease();
  }
  SetClockInternal(chosen);
  // Marked as chosen, so later pauses from stopped keep this clock.
  m_clockChosen = true;
}

STDMETHODIMP CFilterGraph::SetDefaultSyncSource() {
  CAutoLock lock(&m_lock);
  ChooseDefaultClock();
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetSyncSource(IReferenceClock *clock) {
  CAutoLock lock(&m_lock);
  // An explicit choice, a null clock included, stops a default from being picked later; ClockNow
  // then falls back to the system time.
  m_clockChosen = true;
  return SetClockInternal(clock);
}

STDMETHODIMP CFilterGraph::GetSyncSource(IReferenceClock **clock) {
  if (!clock) return E_POINTER;
  CAutoLock lock(&m_lock);
  *clock = m_clock;
  if (*clock) (*clock)->AddRef();
  // S_FALSE, with a null pointer, when the graph has no clock.
  return m_clock ? S_OK : S_FALSE;
}

REFERENCE_TIME CFilterGraph::ClockNow() {
  REFERENCE_TIME now = 0;
  if (m_clock && SUCCEEDED(m_clock->GetTime(&now))) return now;
  return CSystemClock::Now();
}

// Frozen at m_pausedAt while not running. When running, it is the clock minus the run's start,
// never below zero. Example: m_start 1000, clock 900 after a run with a later start gives 0.
REFERENCE_TIME CFilterGraph::StreamTimeNow() {
  if (m_state != State_Running) return m_pausedAt;
  REFERENCE_TIME t = ClockNow() - m_start;
  return t < 0 ? 0 : t;
}

// ---- State ---------------------------------------------------------------------------------------------

void CFilterGraph::ResetCompletion() {
  // Starts the completion count over; the set of counted renderers stays as it is.
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_completed.clear();
  m_completeSent = false;
  m_completeStatus = S_OK;
  m_completionCode = 0;
}

void CFilterGraph::ArmCompletion() {
  // Built before the event lock is taken, since IsRenderer and HasConnectedInput call into the
  // filters.
  std::set<IBaseFilter *> renderers;
  std::map<LONG_PTR, IBaseFilter *> keys;
  for (const Entry &e : m_filters) {
    if (!IsRenderer(e.filter) || !HasConnectedInput(e.filter)) continue;
    renderers.insert(e.filter.get());
    keys[reinterpret_cast<LONG_PTR>(e.filter.get())] = e.filter.get();
    // Each renderer is found by its listed pointer and by its IUnknown, so Notify matches a report
    // whichever of the two param2 carries.
    keys[reinterpret_cast<LONG_PTR>(IdentityOf(e.filter).get())] = e.filter.get();
  }
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_renderers = renderers;
  m_rendererKeys = keys;
  m_completed.clear();
  m_completeSent = false;
  m_completeStatus = S_OK;
  m_completionCode = 0;
  m_eventsActive = true;
}

HRESULT CFilterGraph::StopInternal() {
  if (m_state == State_Stopped) return S_OK;
  // Stream time is frozen before the filters stop, so the position reached can be kept.
  m_pausedAt = StreamTimeNow();
  FilterList order = DownstreamFirst();
  // Through Paused, as a running renderer expects.
  if (m_state == State_Running)
    for (const auto &filter : order) filter->Pause();
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    // Marked inactive before the filters stop, so EC_COMPLETE reports that stopping renderers send
    // are dropped.
    m_eventsActive = false;
  }
  HRESULT result = S_OK;
  for (const auto &filter : order) {
    HRESULT hr = filter->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  // The graph counts as stopped even if some filter failed; the first failure is returned.
  m_state = State_Stopped;
  // The stream time played is folded into the position, scaled by the rate. Example: base 0,
  // paused at 2 s of stream time, rate 2.0 gives a base of 4 s.
  if (m_timeFormat == TIME_FORMAT_MEDIA_TIME) m_positionBase += static_cast<LONGLONG>(m_pausedAt * m_rate);
  m_pausedAt = 0;
  ResetCompletion();
  {
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_renderers.clear();
    m_rendererKeys.clear();
  }
  return result;
}

HRESULT CFilterGraph::PauseInternal() {
  if (m_state == State_Paused) return S_OK;
  // From stopped: a clock is picked if none was chosen, the renderers are counted and stream time
  // starts at zero. From running: stream time freezes where it is.
  bool fromStopped = m_state == State_Stopped;
  if (fromStopped) {
    if (!m_clockChosen) ChooseDefaultClock();
    ArmCompletion();
    m_pausedAt = 0;
  } else {
    m_pausedAt = StreamTimeNow();
  }
  HRESULT result = S_OK;
  for (const auto &filter : DownstreamFirst()) {
    HRESULT hr = filter->Pause();
    if (FAILED(hr)) {
      // A graph that cannot pause from stopped goes back to stopped as a whole.
      if (fromStopped) {
        // Marked paused first so StopInternal does not return early and really stops the filters
        // that already paused.
        m_state = State_Paused;
        StopInternal();
      }
      return hr;
    }
    // S_FALSE from a filter, one that is not yet ready, becomes the graph's answer.
    if (hr == S_FALSE) result = S_FALSE;
  }
  m_state = State_Paused;
  return result;
}

HRESULT CFilterGraph::RunInternal(REFERENCE_TIME start, bool startGiven) {
  if (m_state == State_Running) return S_OK;
  HRESULT result = S_OK;
  if (m_state == State_Stopped) {
    result = PauseInternal();
    if (FAILED(result)) return result;
  }
  // Stream time goes on from where it paused.
  m_start = startGiven ? start : ClockNow() - m_pausedAt;
  for (const auto &filter : DownstreamFirst()) {
    HRESULT hr = filter->Run(m_start);
    if (FAILED(hr)) {
      // One filter refusing to run stops the whole graph.
      StopInternal();
      return hr;
    }
    if (hr == S_FALSE) result = S_FALSE;
  }
  m_state = State_Running;
  return result;
}

STDMETHODIMP CFilterGraph::Run() {
  CAutoLock lock(&m_lock);
  return RunInternal(0, false);
}

STDMETHODIMP CFilterGraph::Run(REFERENCE_TIME start) {
  CAutoLock lock(&m_lock);
  return RunInternal(start, true);
}

STDMETHODIMP CFilterGraph::Pause() {
  CAutoLock lock(&m_lock);
  return PauseInternal();
}

STDMETHODIMP CFilterGraph::Stop() {
  CAutoLock lock(&m_lock);
  return StopInternal();
}

// The reported state is the graph's own; the return code says whether every filter has reached it.
// One deadline covers all filters: with 100 ms and a first filter that takes 60 ms, the next gets
// about 40 ms and later ones 0. Any failing filter ends the call with its error. An intermediate
// state outranks VFW_S_CANT_CUE.
STDMETHODIMP CFilterGraph::GetState(DWORD msTimeout, FILTER_STATE *state) {
  if (!state) return E_POINTER;
  FilterList filters;
  {
    CAutoLock lock(&m_lock);
    *state = m_state;
    filters = Snapshot();
  }
  // The graph has reached its state once every filter has.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
  HRESULT result = S_OK;
  for (const auto &filter : filters) {
    DWORD left = INFINITE;
    if (msTimeout != INFINITE) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = remaining.count() > 0 ? static_cast<DWORD>(remaining.count()) : 0;
    }
    FILTER_STATE fs;
    HRESULT hr = filter->GetState(left, &fs);
    if (FAILED(hr)) return hr;
    if (hr == VFW_S_STATE_INTERMEDIATE) result = VFW_S_STATE_INTERMEDIATE;
    else if (hr == VFW_S_CANT_CUE && result == S_OK) result = VFW_S_CANT_CUE;
  }
  return result;
}

STDMETHODIMP CFilterGraph::GetState(LONG msTimeout, OAFilterState *state) {
  if (!state) return E_POINTER;
  FILTER_STATE fs = State_Stopped;
  // A negative timeout means waiting without limit.
  HRESULT hr = GetState(msTimeout < 0 ? INFINITE : static_cast<DWORD>(msTimeout), &fs);
  *state = fs;
  return hr;
}

STDMETHODIMP CFilterGraph::RenderFile(BSTR file) { return RenderFile(static_cast<LPCWSTR>(file), nullptr); }

// The automation forms of these calls are not implemented and return a null object.
STDMETHODIMP CFilterGraph::AddSourceFilter(BSTR, IDispatch **filter) {
  if (filter) *filter = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::get_FilterCollection(IDispatch **collection) {
  if (collection) *collection = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::get_RegFilterCollection(IDispatch **collection) {
  if (collection) *collection = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::StopWhenReady() {
  // Pauses, waits without limit for the filters to settle, then stops; the wait's result is
  // ignored.
  HRESULT hr = Pause();
  if (FAILED(hr)) return hr;
  FILTER_STATE fs;
  GetState(static_cast<DWORD>(INFINITE), &fs);
  return Stop();
}

STDMETHODIMP CFilterGraph::GetClassID(CLSID *clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_FilterGraph;
  return S_OK;
}

// ---- Events ------------------------------------------------------------------------------------------------

void CFilterGraph::SignalQueue() {
  if (m_queue.empty())
    ResetEvent(m_eventHandle);
  else
    SetEvent(m_eventHandle);
}

// The caller holds m_eventLock. With AM_MEDIAEVENT_NONOTIFY set, events are discarded. The three
// completion codes are recorded for WaitForCompletion. notify_all wakes waiters in GetEvent and
// WaitForCompletion, and a set window gets m_message with wParam 0 and the instance data as
// lParam.
void CFilterGraph::Enqueue(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (m_notifyFlags & AM_MEDIAEVENT_NONOTIFY) return;
  m_queue.push_back(Event{code, param1, param2});
  if (code == EC_COMPLETE || code == EC_USERABORT || code == EC_ERRORABORT) m_completionCode = code;
  SignalQueue();
  m_eventArrived.notify_all();
  if (m_window) PostMessageW(m_window, m_message, 0, m_instance);
}

STDMETHODIMP CFilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  std::lock_guard<std::mutex> lock(m_eventLock);
  if (code == EC_COMPLETE && m_defaultComplete) {
    // One EC_COMPLETE for the graph, once every renderer counted at the
    // start of the run has reported; late reports of a stopped graph are dropped.
    if (!m_eventsActive || m_completeSent) return S_OK;
    // A report from an unknown sender is ignored while renderers are counted. With none counted,
    // any report completes the graph at once, as zero completed equals zero counted.
    auto key = m_rendererKeys.find(param2);
    if (key != m_rendererKeys.end()) {
      m_completed.insert(key->second);
    } else if (!m_renderers.empty()) {
      return S_OK;
    }
    // The first failing status reported is kept and goes out with the graph's EC_COMPLETE.
    if (FAILED(static_cast<HRESULT>(param1))) m_completeStatus = static_cast<HRESULT>(param1);
    if (m_completed.size() == m_renderers.size()) {
      m_completeSent = true;
      Enqueue(EC_COMPLETE, m_completeStatus, 0);
    }
    return S_OK;
  }
  // All other events, and EC_COMPLETE once default handling is cancelled, go to the queue
  // unchanged.
  Enqueue(code, param1, param2);
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetEventHandle(OAEVENT *event) {
  if (!event) return E_POINTER;
  *event = reinterpret_cast<OAEVENT>(m_eventHandle);
  return S_OK;
}

// A negative timeout waits without limit; a timeout with an empty queue returns E_ABORT. Taking
// the last event resets the event handle. The parameters should go back through FreeEventParams.
STDMETHODIMP CFilterGraph::GetEvent(LONG *code, LONG_PTR *param1, LONG_PTR *param2, LONG msTimeout) {
  if (!code || !param1 || !param2) return E_POINTER;
  std::unique_lock<std::mutex> lock(m_eventLock);
  auto ready = [&] { return !m_queue.empty(); };
  if (msTimeout < 0)
    m_eventArrived.wait(lock, ready);
  else if (!m_eventArrived.wait_for(lock, std::chrono::milliseconds(msTimeout), ready))
    return E_ABORT;
  Event e = m_queue.front();
  m_queue.pop_front();
  SignalQueue();
  *code = e.code;
  *param1 = e.param1;
  *param2 = e.param2;
  return S_OK;
}

// Only a running graph can be waited on. The wait ends when Enqueue records a completion or abort
// code; the event itself stays in the queue for GetEvent. A timeout returns E_ABORT with a code of
// 0.
STDMETHODIMP CFilterGraph::WaitForCompletion(LONG msTimeout, LONG *code) {
  if (!code) return E_POINTER;
  *code = 0;
  {
    CAutoLock lock(&m_lock);
    if (m_state != State_Running) return VFW_E_WRONG_STATE;
  }
  std::unique_lock<std::mutex> lock(m_eventLock);
  auto done = [&] { return m_completionCode != 0; };
  if (msTimeout < 0)
    m_eventArrived.wait(lock, done);
  else if (!m_eventArrived.wait_for(lock, std::chrono::milliseconds(msTimeout), done))
    return E_ABORT;
  *code = m_completionCode;
  return S_OK;
}

STDMETHODIMP CFilterGraph::CancelDefaultHandling(LONG code) {
  // Only EC_COMPLETE can have its default handling cancelled; with it cancelled, each renderer's
  // report is queued as it comes.
  if (code != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_defaultComplete = false;
  return S_OK;
}

STDMETHODIMP CFilterGraph::RestoreDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_defaultComplete = true;
  return S_OK;
}

STDMETHODIMP CFilterGraph::FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) {
  // Only the OLE event carries allocated parameters (two strings).
  if (code == EC_OLE_EVENT) {
    SysFreeString(reinterpret_cast<BSTR>(param1));
    SysFreeString(reinterpret_cast<BSTR>(param2));
  }
  return S_OK;
}

// A null window stops the posting of messages.
STDMETHODIMP CFilterGraph::SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instanceData) {
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_window = reinterpret_cast<HWND>(window);
  m_message = static_cast<UINT>(message);
  m_instance = instanceData;
  // Events that wait already get their message too.
  if (m_window && !m_queue.empty()) PostMessageW(m_window, m_message, 0, m_instance);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetNotifyFlags(LONG flags) {
  // Only 0 and AM_MEDIAEVENT_NONOTIFY are accepted; turning notification off drops queued events
  // and resets the handle.
  if (flags != 0 && flags != AM_MEDIAEVENT_NONOTIFY) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_eventLock);
  m_notifyFlags = flags;
  if (flags & AM_MEDIAEVENT_NONOTIFY) {
    m_queue.clear();
    SignalQueue();
  }
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetNotifyFlags(LONG *flags) {
  if (!flags) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_eventLock);
  *flags = m_notifyFlags;
  return S_OK;
}

// ---- Seeking --------------------------------------------------------------------------------------------------

std::vector<CComPtr<IMediaSeeking>> CFilterGraph::SeekingTargets() const {
  std::vector<CComPtr<IMediaSeeking>> targets;
  std::vector<CComPtr<IUnknown>> identities;
  auto add = [&](IMediaSeeking *seeking) {
    CComPtr<IUnknown> identity = IdentityOf(seeking);
    if (std::find(identities.begin(), identities.end(), identity) != identities.end()) return;
    identities.push_back(identity);
    targets.push_back(CComPtr<IMediaSeeking>(seeking));
  };
  std::set<IBaseFilter *> visited;
  // Upstream of an output pin: the pin, its filter, else further up.
  std::function<void(IPin *)> upstream = [&](IPin *out) {
    CComPtr<IMediaSeeking> seeking;
    if (SUCCEEDED(out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking))) && seeking &&
        Answers(seeking)) {
      add(seeking);
      return;
    }
    CComPtr<IBaseFilter> filter = OwnerOf(out);
    // The visited check comes after the pin's own seeker is tried, so another output of an already
    // visited filter still gets its pin asked.
    if (!filter || !visited.insert(filter.get()).second) return;
    seeking.Release();
    if (SUCCEEDED(filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking))) && seeking &&
        Answers(seeking)) {
      add(seeking);
      return;
    }
    for (const auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_INPUT) continue;
      CComPtr<IPin> peer = PeerOf(pin);
      if (peer) upstream(peer);
    }
  };
  for (auto it = m_filters.rbegin(); it != m_filters.rend(); ++it) {
    IBaseFilter *filter = it->filter;
    if (!IsRenderer(filter)) continue;
    CComPtr<IMediaSeeking> seeking;
    if (SUCCEEDED(filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking))) && seeking &&
        Answers(seeking)) {
      add(seeking);
      continue;
    }
    for (const auto &pin : PinsOf(filter)) {
      if (DirectionOf(pin) != PINDIR_INPUT) continue;
      CComPtr<IPin> peer = PeerOf(pin);
      if (peer) upstream(peer);
    }
  }
  return targets;
}

STDMETHODIMP CFilterGraph::GetCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  CAutoLock lock(&m_lock);
  auto targets = SeekingTargets();
  if (targets.empty()) {
    *capabilities = 0;
    // With no seeker anywhere, nothing can be seeked and the answer is 0.
    return E_NOTIMPL;
  }
  // Only what every target can do survives. Example: one target with absolute seeking and
  // duration, another with duration only, gives duration. A target whose call fails leaves c at 0
  // and clears every bit.
  DWORD caps = ~0u;
  for (const auto &t : targets) {
    DWORD c = 0;
    t->GetCapabilities(&c);
    caps &= c;
  }
  // The graph itself knows its current position.
  *capabilities = caps | AM_SEEKING_CanGetCurrentPos;
  return S_OK;
}

STDMETHODIMP CFilterGraph::CheckCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  DWORD have = 0;
  HRESULT hr = GetCapabilities(&have);
  if (FAILED(hr)) return hr;
  // Example: asking for two capabilities when only one is available leaves that one in place and
  // returns S_FALSE; none available gives E_FAIL.
  DWORD asked = *capabilities;
  *capabilities = asked & have;
  if (*capabilities == asked) return S_OK;
  return *capabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP CFilterGraph::IsFormatSupported(const GUID *format) {
  if (!format) return E_POINTER;
  // Media time is always supported, since the graph computes its own position in it; any other
  // format needs S_OK from every target.
  if (*format == TIME_FORMAT_MEDIA_TIME) return S_OK;
  CAutoLock lock(&m_lock);
  auto targets = SeekingTargets();
  if (targets.empty()) return S_FALSE;
  for (const auto &t : targets)
    if (t->IsFormatSupported(format) != S_OK) return S_FALSE;
  return S_OK;
}

STDMETHODIMP CFilterGraph::QueryPreferredFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetTimeFormat(GUID *format) {
  if (!format) return E_POINTER;
  CAutoLock lock(&m_lock);
  *format = m_timeFormat;
  return S_OK;
}

STDMETHODIMP CFilterGraph::IsUsingTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  CAutoLock lock(&m_lock);
  return *format == m_timeFormat ? S_OK : S_FALSE;
}

STDMETHODIMP CFilterGraph::SetTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  CAutoLock lock(&m_lock);
  // Not allowed while running. Every target switches, or all are switched back to the current
  // format and the failure is returned.
  if (m_state == State_Running) return VFW_E_WRONG_STATE;
  if (*format == m_timeFormat) return S_OK;
  auto targets = SeekingTargets();
  // Media time needs no support check, but each target must still accept the switch.
  if (*format != TIME_FORMAT_MEDIA_TIME) {
    if (targets.empty()) return E_INVALIDARG;
    for (const auto &t : targets)
      if (t->IsFormatSupported(format) != S_OK) return E_INVALIDARG;
  }
  for (const auto &t : targets) {
    HRESULT hr = t->SetTimeFormat(format);
    if (FAILED(hr)) {
      for (const auto &u : targets) u->SetTimeFormat(&m_timeFormat);
      return hr;
    }
  }
  m_timeFormat = *format;
  return S_OK;
}

// The longest duration among the targets. Example: 10 s and 12 s give 12 s. Before any success, a
// failing target's code becomes the result; no targets give E_NOTIMPL.
STDMETHODIMP CFilterGraph::GetDuration(LONGLONG *duration) {
  if (!duration) return E_POINTER;
  CAutoLock lock(&m_lock);
  auto targets = SeekingTargets();
  HRESULT result = E_NOTIMPL;
  bool any = false;
  for (const auto &t : targets) {
    LONGLONG d = 0;
    HRESULT hr = t->GetDuration(&d);
    if (SUCCEEDED(hr)) {
      if (!any || d > *duration) *duration = d;
      any = true;
    } else if (!any) {
      result = hr;
    }
  }
  return any ? S_OK : result;
}

STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG *stop) {
  if (!stop) return E_POINTER;
  CAutoLock lock(&m_lock);
  // A stop set through SetPositions wins; else the largest target stop; else the duration.
  if (m_stopSet) {
    *stop = m_stop;
    return S_OK;
  }
  bool any = false;
  for (const auto &t : SeekingTargets()) {
    LONGLONG s = 0;
    if (SUCCEEDED(t->GetStopPosition(&s)) && (!any || s > *stop)) {
      *stop = s;
      any = true;
    }
  }
  if (any) return S_OK;
  return GetDuration(stop);
}

STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG *current) {
  if (!current) return E_POINTER;
  CAutoLock lock(&m_lock);
  // Outside media time the first target that answers gives the position.
  if (m_timeFormat != TIME_FORMAT_MEDIA_TIME) {
    for (const auto &t : SeekingTargets())
      if (SUCCEEDED(t->GetCurrentPosition(current))) return S_OK;
    return E_NOTIMPL;
  }
  // Example: base 5 s, stream time 2 s, rate 1.5 gives 8 s, which a stop set at 7 s clamps to 7 s.
  LONGLONG position = m_positionBase + static_cast<LONGLONG>(StreamTimeNow() * m_rate);
  // Not beyond the end of the media or the stop position.
  LONGLONG limit = 0;
  if (m_stopSet)
    position = std::min(position, m_stop);
  else if (SUCCEEDED(GetDuration(&limit)) && limit > 0)
    position = std::min(position, limit);
  *current = position;
  return S_OK;
}

STDMETHODIMP CFilterGraph::ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                             const GUID *sourceFormat) {
  if (!target) return E_POINTER;
  CAutoLock lock(&m_lock);
  // A null format means the current one; equal formats copy the value, and any other conversion
  // goes to the first target that manages it.
  const GUID &to = targetFormat ? *targetFormat : m_timeFormat;
  const GUID &from = sourceFormat ? *sourceFormat : m_timeFormat;
  if (to == from) {
    *target = source;
    return S_OK;
  }
  for (const auto &t : SeekingTargets())
    if (SUCCEEDED(t->ConvertTimeFormat(target, &to, source, &from))) return S_OK;
  return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) {
  DWORD positioning = currentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD stopPositioning = stopFlags & AM_SEEKING_PositioningBitsMask;
  // A position pointer is needed only when its flags ask for positioning.
  if ((positioning && !current) || (stopPositioning && !stop)) return E_POINTER;
  CAutoLock lock(&m_lock);
  auto targets = SeekingTargets();
  if (targets.empty()) return E_NOTIMPL;
  LONGLONG before = 0, stopBefore = 0;
  // Both starting values are read before the pause, as the bases of relative positioning.
  GetCurrentPosition(&before);
  if (stopPositioning == AM_SEEKING_RelativePositioning && FAILED(GetStopPosition(&stopBefore))) stopBefore = 0;

  // A running graph is paused around the seek and restarted at the new
  // position with a fresh stream time.
  bool wasRunning = m_state == State_Running;
  if (wasRunning) PauseInternal();

  // A new position means a new end to wait for. The count starts over before
  // the first target is asked: a stream that the seek restarts may end, and
  // its renderer report, before the other targets have answered.
  std::set<IBaseFilter *> completedBefore;
  bool sentBefore = false;
  HRESULT statusBefore = S_OK;
  LONG codeBefore = 0;
  if (positioning != AM_SEEKING_NoPositioning) {
    {
      std::lock_guard<std::mutex> events(m_eventLock);
      completedBefore = m_completed;
      sentBefore = m_completeSent;
      statusBefore = m_completeStatus;
      codeBefore = m_completionCode;
    }
    ResetCompletion();
  }

  // Every target gets the caller's values and flags unchanged (private flag
  // bits included); the first one's answer is the graph's.
  HRESULT result = E_NOTIMPL;
  bool any = false;
  LONGLONG firstCurrent = current ? *current : 0, firstStop = stop ? *stop : 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    // Each target gets fresh copies, so one target's returned times never feed the next.
    LONGLONG c = current ? *current : 0, s = stop ? *stop : 0;
    HRESULT hr = targets[i]->SetPositions(current ? &c : nullptr, currentFlags, stop ? &s : nullptr, stopFlags);
    if (SUCCEEDED(hr) && !any) {
      any = true;
      result = hr;
      firstCurrent = c;
      firstStop = s;
    } else if (!any && i == 0) {
      result = hr;
    }
  }
  if (any) {
    // The new current position (media time), also the base of an incremental stop.
    LONGLONG newCurrent = before;
    if (positioning != AM_SEEKING_NoPositioning) {
      if (currentFlags & AM_SEEKING_ReturnTime)
        newCurrent = firstCurrent;
      else if (positioning == AM_SEEKING_AbsolutePositioning)
        newCurrent = *current;
      else
        newCurrent = SaturatingAdd(before, *current);
    }
    // Outside media time the targets keep the position and the base is left alone. Clearing
    // m_pausedAt makes stream time start again from zero, so the position reads the new base until
    // the graph runs on.
    if (positioning != AM_SEEKING_NoPositioning && m_timeFormat == TIME_FORMAT_MEDIA_TIME) {
      m_positionBase = newCurrent;
      m_pausedAt = 0;
    }
    if (positioning != AM_SEEKING_NoPositioning && (currentFlags & AM_SEEKING_ReturnTime)) *current = firstCurrent;
    if (stopPositioning != AM_SEEKING_NoPositioning) {
      m_stopSet = true;
      // Relative: to the stop position before this call; incremental: to the new current position.
      if (stopFlags & AM_SEEKING_ReturnTime)
        m_stop = firstStop;
      else if (stopPositioning == AM_SEEKING_AbsolutePositioning)
        m_stop = *stop;
      else if (stopPositioning == AM_SEEKING_RelativePositioning)
        m_stop = SaturatingAdd(stopBefore, *stop);
      else
        m_stop = SaturatingAdd(newCurrent, *stop);
      if (stopFlags & AM_SEEKING_ReturnTime) *stop = firstStop;
    }
  }
  if (!any && positioning != AM_SEEKING_NoPositioning) {
    // Nothing moved: the reports of the current run still count.
    std::lock_guard<std::mutex> events(m_eventLock);
    // Merges the saved counts with any reports that came in during the attempt.
    m_completed.insert(completedBefore.begin(), completedBefore.end());
    m_completeSent = m_completeSent || sentBefore;
    if (FAILED(statusBefore)) m_completeStatus = statusBefore;
    if (!m_completionCode) m_completionCode = codeBefore;
  }
  if (wasRunning) {
    HRESULT hr = RunInternal(0, false);
    // A failed restart is reported only when the seek itself succeeded.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

STDMETHODIMP CFilterGraph::GetPositions(LONGLONG *current, LONGLONG *stop) {
  HRESULT hr = S_OK;
  // Either pointer may be null; the stop is not read if the current position fails.
  if (current) hr = GetCurrentPosition(current);
  if (SUCCEEDED(hr) && stop) hr = GetStopPosition(stop);
  return hr;
}

STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  CAutoLock lock(&m_lock);
  // The first target that answers decides; else the range runs from 0 to the duration. Either
  // pointer may be null.
  for (const auto &t : SeekingTargets())
    if (SUCCEEDED(t->GetAvailable(earliest, latest))) return S_OK;
  if (earliest) *earliest = 0;
  if (latest) return GetDuration(latest);
  return S_OK;
}

STDMETHODIMP CFilterGraph::SetRate(double rate) {
  // Zero and negative rates are refused. Every target takes the new rate, or all go back to the
  // old one.
  if (rate <= 0) return E_INVALIDARG;
  CAutoLock lock(&m_lock);
  auto targets = SeekingTargets();
  if (targets.empty()) return E_NOTIMPL;
  for (const auto &t : targets) {
    HRESULT hr = t->SetRate(rate);
    if (FAILED(hr)) {
      for (const auto &u : targets) u->SetRate(m_rate);
      return hr;
    }
  }
  // The position reached so far stays; stream time counts at the new rate.
  LONGLONG now = 0;
  GetCurrentPosition(&now);
  // The base is moved so the position does not jump. Example: at 6 s with 4 s of stream time and a
  // new rate of 2, the base becomes -2 s; one second later, -2 + 5 × 2 gives 8 s, which is 6 + 1 ×
  // 2.
  m_positionBase = now - static_cast<LONGLONG>(StreamTimeNow() * rate);
  m_rate = rate;
  return S_OK;
}

STDMETHODIMP CFilterGraph::GetRate(double *rate) {
  if (!rate) return E_POINTER;
  CAutoLock lock(&m_lock);
  *rate = m_rate;
  return S_OK;
}

// The largest preroll among the targets, or 0 when none reports one.
STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG *preroll) {
  if (!preroll) return E_POINTER;
  CAutoLock lock(&m_lock);
  *preroll = 0;
  for (const auto &t : SeekingTargets()) {
    LONGLONG p = 0;
    if (SUCCEEDED(t->GetPreroll(&p)) && p > *preroll) *preroll = p;
  }
  return S_OK;
}

}  // namespace quartzite
