// Graph helpers the program uses beside the filter libraries' ones: pin
// searches, media-type predicates, connecting decoders, graph walks and
// debug aids.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "com/com.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"
#include "win32/win32.h"

namespace {

// Calls visit(pin) for each pin of the filter, in IEnumPins order, until it
// answers false.
template <class Visit>
void ForEachPin(IBaseFilter *filter, Visit visit) {
  if (!filter) return;
  IEnumPins *pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return;
  IPin *pin = nullptr;
  ULONG fetched = 0;
  bool more = true;
  while (more && pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
    more = visit(pin);
    pin->Release();
  }
  pins->Release();
}

// Every pin of a direction, with references, so walks may change the
// connections while they go.
std::vector<IPin *> PinsOf(IBaseFilter *filter, PIN_DIRECTION direction) {
  std::vector<IPin *> out;
  ForEachPin(filter, [&](IPin *pin) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == direction) {
      pin->AddRef();
      out.push_back(pin);
    }
    return true;
  });
  return out;
}

void ReleaseAll(std::vector<IPin *> &pins) {
  for (IPin *pin : pins) pin->Release();
  pins.clear();
}

bool PinConnected(IPin *pin) {
  IPin *peer = nullptr;
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return false;
  peer->Release();
  return true;
}

template <class Test>
HRESULT FindPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n, Test test) {
  if (out) *out = nullptr;
  HRESULT hr = E_FAIL;
  ForEachPin(filter, [&](IPin *pin) {
    PIN_DIRECTION dir;
    if (FAILED(pin->QueryDirection(&dir)) || dir != direction || !test(pin)) return true;
    if (n-- > 0) return true;
    if (out) {
      pin->AddRef();
      *out = pin;
    }
    hr = S_OK;
    return false;
  });
  return hr;
}

// The graph a pin's filter belongs to, as IGraphBuilder (reference added).
IGraphBuilder *GraphOfPin(IPin *pin) {
  IBaseFilter *filter = GetPinFilter(pin);
  if (!filter) return nullptr;
  FILTER_INFO info{};
  IGraphBuilder *builder = nullptr;
  if (SUCCEEDED(filter->QueryFilterInfo(&info)) && info.pGraph) {
    info.pGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void **>(&builder));
    info.pGraph->Release();
  }
  filter->Release();
  return builder;
}

IFilterGraph *GraphOfFilter(IBaseFilter *filter) {
  FILTER_INFO info{};
  if (!filter || FAILED(filter->QueryFilterInfo(&info))) return nullptr;
  return info.pGraph;
}

// The filter owning the peer of an output pin (reference added).
IBaseFilter *DownstreamFilter(IPin *pin) {
  IPin *peer = nullptr;
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return nullptr;
  IBaseFilter *filter = GetPinFilter(peer);
  peer->Release();
  return filter;
}

bool IsOutputPin(IPin *pin) {
  PIN_DIRECTION dir;
  return pin && SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT;
}

std::vector<IBaseFilter *> FiltersOf(IFilterGraph *graph) {
  std::vector<IBaseFilter *> out;
  IEnumFilters *filters = nullptr;
  if (!graph || FAILED(graph->EnumFilters(&filters)) || !filters) return out;
  IBaseFilter *filter = nullptr;
  ULONG fetched = 0;
  while (filters->Next(1, &filter, &fetched) == S_OK && fetched == 1) out.push_back(filter);
  filters->Release();
  return out;
}

void ReleaseAll(std::vector<IBaseFilter *> &filters) {
  for (IBaseFilter *f : filters) f->Release();
  filters.clear();
}

bool Matches(const AM_MEDIA_TYPE *mt, REFGUID major, std::initializer_list<GUID> subtypes) {
  if (!mt || mt->majortype != major) return false;
  return std::find(subtypes.begin(), subtypes.end(), mt->subtype) != subtypes.end();
}

bool PinOffers(IPin *pin, bool (*test)(const AM_MEDIA_TYPE *)) {
  if (!pin) return false;
  IEnumMediaTypes *types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return false;
  bool found = false;
  AM_MEDIA_TYPE *mt = nullptr;
  ULONG fetched = 0;
  while (!found && types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
    found = test(mt);
    DeleteMediaType(mt);
  }
  types->Release();
  return found;
}

HRESULT RemoveBelowFilter(IBaseFilter *filter, bool removeRenderers);

HRESULT RemoveBelowPin(IPin *pin, bool removeRenderers) {
  if (!IsOutputPin(pin)) return E_INVALIDARG;
  IBaseFilter *down = DownstreamFilter(pin);
  if (!down) return S_FALSE;
  HRESULT hr = RemoveBelowFilter(down, removeRenderers);
  down->Release();
  return hr;
}

// Outputs recursively, inputs disconnected, then the filter removed when it
// had outputs or renderers go too.
HRESULT RemoveBelowFilter(IBaseFilter *filter, bool removeRenderers) {
  std::vector<IPin *> outputs = PinsOf(filter, PINDIR_OUTPUT);
  const bool hasOutputs = !outputs.empty();
  for (IPin *pin : outputs) {
    HRESULT hr = RemoveBelowPin(pin, removeRenderers);
    if (FAILED(hr)) {
      ReleaseAll(outputs);
      return hr;
    }
  }
  ReleaseAll(outputs);
  std::vector<IPin *> inputs = PinsOf(filter, PINDIR_INPUT);
  for (IPin *pin : inputs) {
    HRESULT hr = DisconnectPinPair(pin);
    if (FAILED(hr)) {
      ReleaseAll(inputs);
      return hr;
    }
  }
  ReleaseAll(inputs);
  if (hasOutputs || removeRenderers) {
    FILTER_STATE state;
    filter->GetState(INFINITE, &state);
    if (IFilterGraph *graph = GraphOfFilter(filter)) {
      HRESULT hr = graph->RemoveFilter(filter);
      graph->Release();
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

template <class Start>
HRESULT StartDownstream(IPin *pin, Start start) {
  if (!IsOutputPin(pin)) return E_INVALIDARG;
  IBaseFilter *down = DownstreamFilter(pin);
  if (!down) return S_OK;
  std::vector<IPin *> outputs = PinsOf(down, PINDIR_OUTPUT);
  HRESULT hr = S_OK;
  for (IPin *out : outputs) {
    hr = StartDownstream(out, start);
    if (FAILED(hr)) break;
  }
  ReleaseAll(outputs);
  if (SUCCEEDED(hr)) hr = start(down);
  down->Release();
  return hr;
}

bool Visited(const std::vector<IBaseFilter *> &list, IBaseFilter *filter) {
  return std::find(list.begin(), list.end(), filter) != list.end();
}

// Visits every filter reachable through connections; the list keeps no
// references (the graph holds them while the walk runs).
void CollectLinked(IBaseFilter *filter, std::vector<IBaseFilter *> &visited, IBaseFilter *target, bool *found) {
  if (!filter || Visited(visited, filter)) return;
  if (target && filter == target) {
    *found = true;
    return;
  }
  visited.push_back(filter);
  std::vector<IPin *> pins = PinsOf(filter, PINDIR_INPUT);
  std::vector<IPin *> outputs = PinsOf(filter, PINDIR_OUTPUT);
  pins.insert(pins.end(), outputs.begin(), outputs.end());
  for (IPin *pin : pins) {
    if (found && *found) break;
    IPin *peer = nullptr;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer) continue;
    IBaseFilter *next = GetPinFilter(peer);
    peer->Release();
    if (next) {
      CollectLinked(next, visited, target, found);
      next->Release();
    }
  }
  ReleaseAll(pins);
}

std::string StateFolder() {
  const char *state = std::getenv("XDG_STATE_HOME");
  std::string folder;
  if (state && *state == '/') folder = state;
  else folder = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.local/state";
  return folder + "/trellant";
}

}  // namespace

// ---- Pins ----------------------------------------------------------------------------------
HRESULT FindConnectedPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n) {
  return FindPin(filter, out, direction, n, [](IPin *pin) { return PinConnected(pin); });
}

HRESULT FindUnconnectedPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, int n) {
  return FindPin(filter, out, direction, n, [](IPin *pin) { return !PinConnected(pin); });
}

HRESULT FindFirstUnconnectedPin(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction) {
  return FindUnconnectedPin(filter, out, direction, 0);
}

HRESULT FindPinByMediaType(IBaseFilter *filter, IPin **out, PIN_DIRECTION direction, REFGUID majorType, int n) {
  const GUID major = majorType;
  return FindPin(filter, out, direction, n < 0 ? 0 : n, [major](IPin *pin) {
    IEnumMediaTypes *types = nullptr;
    if (FAILED(pin->EnumMediaTypes(&types)) || !types) return false;
    bool found = false;
    AM_MEDIA_TYPE *mt = nullptr;
    ULONG fetched = 0;
    while (!found && types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
      found = major == GUID_NULL || mt->majortype == major;
      DeleteMediaType(mt);
    }
    types->Release();
    return found;
  });
}

int CountConnectedPins(IBaseFilter *filter, PIN_DIRECTION direction) {
  int count = 0;
  ForEachPin(filter, [&](IPin *pin) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == direction && PinConnected(pin)) ++count;
    return true;
  });
  return count;
}

HRESULT IsPinConnected(IPin *pin) {
  if (!pin) return E_POINTER;
  IPin *peer = nullptr;
  HRESULT hr = pin->ConnectedTo(&peer);
  if (peer) peer->Release();
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT GetPinMediaType(IPin *pin, AM_MEDIA_TYPE **out, int n) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!pin || n < 0) return E_FAIL;
  IEnumMediaTypes *types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return E_FAIL;
  HRESULT hr = E_FAIL;
  ULONG fetched = 0;
  if ((n == 0 || types->Skip(static_cast<ULONG>(n)) == S_OK) && types->Next(1, out, &fetched) == S_OK && fetched == 1)
    hr = S_OK;
  else
    *out = nullptr;
  types->Release();
  return hr;
}

IBaseFilter *GetPinFilter(IPin *pin) {
  if (!pin) return nullptr;
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  return info.pFilter;  // the reference goes to the caller
}

HRESULT BlockPinFlow(IPin *pin, bool block) {
  if (!pin) return E_POINTER;
  IPinFlowControl *flow = nullptr;
  HRESULT hr = pin->QueryInterface(IID_IPinFlowControl, reinterpret_cast<void **>(&flow));
  if (FAILED(hr)) return hr;
  hr = flow->Block(block ? AM_PIN_FLOW_CONTROL_BLOCK : 0, nullptr);
  flow->Release();
  return hr;
}

// ---- Media-type predicates ---------------------------------------------------------------
namespace mediatype {
bool IsMpegVideoType(const AM_MEDIA_TYPE *mt) {
  return Matches(mt, MEDIATYPE_Video, {MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1Video, MEDIASUBTYPE_MPEG2_VIDEO});
}
bool IsMpegAudioType(const AM_MEDIA_TYPE *mt) {
  return Matches(mt, MEDIATYPE_Audio, {MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1AudioPayload, MEDIASUBTYPE_MP3});
}
bool IsDvdAudioType(const AM_MEDIA_TYPE *mt) {
  return Matches(mt, MEDIATYPE_Audio,
                 {MEDIASUBTYPE_DOLBY_AC3, MEDIASUBTYPE_DVD_LPCM_AUDIO, MEDIASUBTYPE_PCM, MEDIASUBTYPE_DTS});
}
bool IsAc3AudioType(const AM_MEDIA_TYPE *mt) { return Matches(mt, MEDIATYPE_Audio, {MEDIASUBTYPE_DOLBY_AC3}); }
bool IsDtsAudioType(const AM_MEDIA_TYPE *mt) { return Matches(mt, MEDIATYPE_Audio, {MEDIASUBTYPE_DTS}); }
bool IsLpcmAudioType(const AM_MEDIA_TYPE *mt) {
  return Matches(mt, MEDIATYPE_Audio, {MEDIASUBTYPE_DVD_LPCM_AUDIO, MEDIASUBTYPE_PCM});
}
bool PinOffersMpegVideo(IPin *pin) { return PinOffers(pin, IsMpegVideoType); }
bool PinOffersMpegAudio(IPin *pin) { return PinOffers(pin, IsMpegAudioType); }
bool PinOffersAc3Audio(IPin *pin) { return PinOffers(pin, IsAc3AudioType); }
bool PinOffersDtsAudio(IPin *pin) { return PinOffers(pin, IsDtsAudioType); }
bool PinOffersLpcmAudio(IPin *pin) { return PinOffers(pin, IsLpcmAudioType); }
}  // namespace mediatype

// ---- Connecting ----------------------------------------------------------------------------
HRESULT FindFilterByClsid(IBaseFilter **out, IFilterGraph *graph, REFCLSID clsid) {
  if (out) *out = nullptr;
  std::vector<IBaseFilter *> filters = FiltersOf(graph);
  HRESULT hr = E_FAIL;
  for (IBaseFilter *filter : filters) {
    CLSID id{};
    if (SUCCEEDED(filter->GetClassID(&id)) && id == clsid) {
      if (out) {
        filter->AddRef();
        *out = filter;
      }
      hr = S_OK;
      break;
    }
  }
  ReleaseAll(filters);
  return hr;
}

HRESULT HasConnectionOfType(IBaseFilter *filter, REFGUID majorType) {
  HRESULT hr = E_FAIL;
  ForEachPin(filter, [&](IPin *pin) {
    AM_MEDIA_TYPE mt{};
    if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
      const bool match = majorType == GUID_NULL || mt.majortype == majorType;
      FreeMediaType(mt);
      if (match) {
        hr = S_OK;
        return false;
      }
    }
    return true;
  });
  return hr;
}

HRESULT ConnectPinToDecoder(IPin *outputPin, REFCLSID clsid, IPin **decoderOutput) {
  if (decoderOutput) *decoderOutput = nullptr;
  if (!outputPin) return E_POINTER;
  IGraphBuilder *graph = GraphOfPin(outputPin);
  if (!graph) return VFW_E_NOT_IN_GRAPH;
  if (clsid == GUID_NULL) {
    HRESULT hr = graph->Render(outputPin);
    graph->Release();
    return hr;
  }
  IBaseFilter *filter = nullptr;
  if (SUCCEEDED(FindFilterByClsid(&filter, graph, clsid)) && SUCCEEDED(HasConnectionOfType(filter, GUID_NULL))) {
    filter->Release();  // in use: a second instance is made
    filter = nullptr;
  }
  bool added = false;
  if (!filter) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void **>(&filter));
    if (FAILED(hr)) {
      graph->Release();
      return hr;
    }
    hr = graph->AddFilter(filter, nullptr);
    if (FAILED(hr)) {
      filter->Release();
      graph->Release();
      return hr;
    }
    added = true;
  }
  IPin *input = nullptr;
  HRESULT hr = GetFilterPin(filter, &input, PINDIR_INPUT, 0);
  if (SUCCEEDED(hr)) {
    hr = graph->ConnectDirect(outputPin, input, nullptr);
    input->Release();
  }
  if (FAILED(hr)) {
    // A filter that was found in the graph stays; a new one goes again.
    if (added) graph->RemoveFilter(filter);
  } else if (decoderOutput) {
    GetFilterPin(filter, decoderOutput, PINDIR_OUTPUT, 0);
  }
  filter->Release();
  graph->Release();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT ConnectPinToFilter(IPin *outputPin, IBaseFilter *filter) {
  if (!outputPin) return E_POINTER;
  IGraphBuilder *graph = GraphOfPin(outputPin);
  if (!graph) return VFW_E_NOT_IN_GRAPH;
  HRESULT hr;
  if (!filter) {
    hr = graph->Render(outputPin);
  } else {
    hr = graph->AddFilter(filter, nullptr);
    if (SUCCEEDED(hr)) {
      IPin *input = nullptr;
      hr = GetFilterPin(filter, &input, PINDIR_INPUT, 0);
      if (SUCCEEDED(hr)) {
        hr = graph->ConnectDirect(outputPin, input, nullptr);
        input->Release();
      }
      if (FAILED(hr)) graph->RemoveFilter(filter);
    }
  }
  graph->Release();
  return hr;
}

HRESULT ConnectPinAndRender(IPin *outputPin, REFCLSID clsid) {
  IPin *decoderOutput = nullptr;
  HRESULT hr = ConnectPinToDecoder(outputPin, clsid, &decoderOutput);
  if (decoderOutput) {
    hr = ConnectPinToDecoder(decoderOutput, GUID_NULL, nullptr);
    decoderOutput->Release();
  }
  if (FAILED(hr) && outputPin) RemoveDownstreamOfPin(outputPin, true);
  return hr;
}

HRESULT FindFilterByFriendlyName(IBaseFilter **out, REFCLSID category, LPCWSTR name) {
  if (out) *out = nullptr;
  if (!name) return E_FAIL;
  ICreateDevEnum *devices = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void **>(&devices))))
    return E_FAIL;
  IEnumMoniker *monikers = nullptr;
  HRESULT result = E_FAIL;
  if (devices->CreateClassEnumerator(category, &monikers, 0) == S_OK && monikers) {
    IMoniker *moniker = nullptr;
    ULONG fetched = 0;
    while (result != S_OK && monikers->Next(1, &moniker, &fetched) == S_OK && fetched == 1) {
      IPropertyBag *bag = nullptr;
      if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag)))) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_BSTR;
        if (SUCCEEDED(bag->Read(u"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal &&
            lstrcmpW(value.bstrVal, name) == 0) {
          if (!out || SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void **>(out))))
            result = S_OK;
        }
        VariantClear(&value);
        bag->Release();
      }
      moniker->Release();
    }
    monikers->Release();
  }
  devices->Release();
  return result;
}

// ---- Graph walks ---------------------------------------------------------------------------
HRESULT RemoveDownstreamOfPin(IPin *outputPin, bool removeRenderers) { return RemoveBelowPin(outputPin, removeRenderers); }

HRESULT RemoveDownstreamOfFilter(IBaseFilter *filter, bool removeRenderers) {
  if (!filter) return E_POINTER;
  HRESULT hr = RemoveBelowFilter(filter, removeRenderers);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT BreakDownStreamConnect(IPin *outputPin) {
  if (!outputPin) return E_POINTER;
  IBaseFilter *down = DownstreamFilter(outputPin);
  if (!down) return S_OK;
  HRESULT hr = DisconnectPinPair(outputPin);
  if (SUCCEEDED(hr)) {
    std::vector<IPin *> outputs = PinsOf(down, PINDIR_OUTPUT);
    for (IPin *pin : outputs) {
      hr = BreakDownStreamConnect(pin);
      if (FAILED(hr)) break;
    }
    ReleaseAll(outputs);
  }
  down->Release();
  return hr;
}

HRESULT RunDownstreamFilters(IPin *outputPin, REFERENCE_TIME startTime) {
  return StartDownstream(outputPin, [startTime](IBaseFilter *f) { return f->Run(startTime); });
}

HRESULT PauseDownstreamFilters(IPin *outputPin) {
  return StartDownstream(outputPin, [](IBaseFilter *f) { return f->Pause(); });
}

HRESULT DisconnectPathToFilter(IPin *outputPin, IBaseFilter *target) {
  if (!outputPin) return E_POINTER;
  IBaseFilter *down = DownstreamFilter(outputPin);
  if (!down) return E_FAIL;
  HRESULT hr = E_FAIL;
  if (down == target) {
    hr = DisconnectPinPair(outputPin);
  } else {
    std::vector<IPin *> outputs = PinsOf(down, PINDIR_OUTPUT);
    for (IPin *pin : outputs)
      if (DisconnectPathToFilter(pin, target) == S_OK) {
        hr = S_OK;
        break;
      }
    ReleaseAll(outputs);
  }
  down->Release();
  return hr;
}

HRESULT RemoveOrphanFilters(IFilterGraph *graph, IBaseFilter *kept, bool removeRenderers) {
  if (!graph) return E_POINTER;
  std::vector<IBaseFilter *> skipped;  // orphans that stay (renderers without the flag)
  for (bool again = true; again;) {
    again = false;
    std::vector<IBaseFilter *> filters = FiltersOf(graph);
    for (IBaseFilter *filter : filters) {
      if (filter == kept || Visited(skipped, filter)) continue;
      std::vector<IPin *> inputs = PinsOf(filter, PINDIR_INPUT);
      const bool orphan = !inputs.empty() && std::none_of(inputs.begin(), inputs.end(), PinConnected);
      ReleaseAll(inputs);
      if (!orphan) continue;
      FILTER_INFO info{};
      if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        std::u16string line = std::u16string(u"RemoveOrphanFilters ") + info.achName + u"\r\n";
        OutputDebugStringW(line.c_str());
        if (info.pGraph) info.pGraph->Release();
      }
      RemoveDownstreamOfFilter(filter, removeRenderers);
      if (IsFilterInGraph(graph, filter)) {
        skipped.push_back(filter);  // not removed: go on with the next filter
        continue;
      }
      again = true;  // the graph changed: start over
      break;
    }
    ReleaseAll(filters);
  }
  return S_OK;
}

bool IsFilterInGraph(IFilterGraph *graph, IBaseFilter *filter) {
  std::vector<IBaseFilter *> filters = FiltersOf(graph);
  const bool found = filter && Visited(filters, filter);
  ReleaseAll(filters);
  return found;
}

bool AreFiltersLinked(IBaseFilter *filter, IBaseFilter *other, std::vector<IBaseFilter *> *visited) {
  std::vector<IBaseFilter *> own;
  bool found = false;
  CollectLinked(filter, visited ? *visited : own, other, &found);
  return found;
}

HRESULT RemoveLinkedFilters(IFilterGraph *graph, IBaseFilter *filter, std::vector<IBaseFilter *> *visited) {
  if (!graph || !filter) return E_POINTER;
  std::vector<IBaseFilter *> own;
  std::vector<IBaseFilter *> &list = visited ? *visited : own;
  CollectLinked(filter, list, nullptr, nullptr);
  // Hold the collected filters while the graph lets go of them.
  std::vector<IBaseFilter *> held;
  for (IBaseFilter *f : list)
    if (IsFilterInGraph(graph, f)) {
      f->AddRef();
      held.push_back(f);
    }
  for (IBaseFilter *f : held) graph->RemoveFilter(f);
  ReleaseAll(held);
  return S_OK;
}

IBaseFilter *FindUpstreamFilter(IBaseFilter *filter) {
  if (!filter) return nullptr;
  filter->AddRef();
  std::vector<IBaseFilter *> seen;  // a cycle ends the walk
  while (!Visited(seen, filter)) {
    seen.push_back(filter);
    IPin *input = nullptr;
    if (FAILED(GetFilterPin(filter, &input, PINDIR_INPUT, 0))) break;
    IPin *peer = nullptr;
    input->ConnectedTo(&peer);
    input->Release();
    if (!peer) break;
    IBaseFilter *up = GetPinFilter(peer);
    peer->Release();
    if (!up) break;
    filter->Release();
    filter = up;
  }
  return filter;
}

int CountRendererFilters(IFilterGraph *graph, std::vector<IBaseFilter *> *renderers) {
  std::vector<IBaseFilter *> filters = FiltersOf(graph);
  int count = 0;
  for (IBaseFilter *filter : filters) {
    if (GetFilterPin(filter, nullptr, PINDIR_INPUT, 0) == S_OK && GetFilterPin(filter, nullptr, PINDIR_OUTPUT, 0) != S_OK) {
      ++count;
      if (renderers) {
        filter->AddRef();
        renderers->push_back(filter);
      }
    }
  }
  ReleaseAll(filters);
  return count;
}

void StopAllFilters(IFilterGraph *graph) {
  std::vector<IBaseFilter *> filters = FiltersOf(graph);
  for (IBaseFilter *filter : filters) filter->Stop();
  ReleaseAll(filters);
}

HRESULT GetFilterClockTime(REFERENCE_TIME *out, IBaseFilter *filter) {
  if (!filter) return E_POINTER;
  IReferenceClock *clock = nullptr;
  HRESULT hr = filter->GetSyncSource(&clock);
  // Without a clock there is no time: a failure, so that no caller takes
  // the untouched output for one.
  if (!clock) return FAILED(hr) ? hr : VFW_E_NO_CLOCK;
  REFERENCE_TIME now = 0;
  hr = clock->GetTime(&now);
  if (SUCCEEDED(hr) && out) *out = now;
  clock->Release();
  return hr;
}

HRESULT GetSourceCurrentPosition(REFERENCE_TIME *out, IBaseFilter *filter) {
  if (!filter) return E_POINTER;
  IKsPropertySet *properties = nullptr;
  if (FAILED(filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&properties))) || !properties)
    return E_NOTIMPL;
  REFERENCE_TIME value = 0;
  DWORD returned = 0;
  HRESULT hr = properties->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_START_TIME, nullptr, 0, &value,
                               sizeof(value), &returned);
  if (SUCCEEDED(hr) && out) *out = value;
  properties->Release();
  return hr;
}

HRESULT GetPreferredAspect(IUnknown *object, LONG *x, LONG *y) {
  if (!object) return E_POINTER;
  IBasicVideo2 *video = nullptr;
  HRESULT hr = object->QueryInterface(IID_IBasicVideo2, reinterpret_cast<void **>(&video));
  if (FAILED(hr)) return hr;
  LONG ax = 0, ay = 0;
  hr = video->GetPreferredAspectRatio(&ax, &ay);
  video->Release();
  if (SUCCEEDED(hr)) {
    if (x) *x = ax;
    if (y) *y = ay;
  }
  return hr;
}

// ---- Debug aids ----------------------------------------------------------------------------
void AssertBox(bool condition, LPCSTR text) {
  if (condition) return;
  std::u16string wide = Utf8ToWide(text ? text : "");
  MessageBoxW(nullptr, wide.c_str(), u"ASSERT", MB_OK);
}

void DebugPrintf(int mode, LPCSTR format, ...) {
  if (!format) return;
  char buffer[2000];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);  // bounded: a long text is cut
  va_end(args);
  if (mode == 0) {
    std::u16string wide = Utf8ToWide(buffer);
    MessageBoxW(nullptr, wide.c_str(), u"", MB_OK);
  } else if (mode == 1) {
    AppendDebugFile(buffer);
  }
}

int AppendDebugFile(LPCSTR text) {
  const std::string folder = StateFolder();
  ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/dbglog.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::string line = std::string(text ? text : "") + "\r\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return n < 0 ? 0 : static_cast<int>(n);
}
