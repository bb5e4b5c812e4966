/*
 * Builds and drives one DirectShow graph around a single multiplexer filter. Files are first
 * probed in a throwaway graph to list their output pins as an entry's streams, and a file's source
 * joins the shared graph only when one of its streams is first checked. Checked streams are linked
 * directly to a free multiplexer input, with PCM sent through a converter when that fails.
 * Unchecked streams are disconnected and their filters removed. Each change stops the graph,
 * rewinds the sources, detaches the player and rebuilds the preview (packets to a null renderer,
 * preview outputs to decoders and renderers) before the graph is handed back through AttachPlayer.
 * Writing swaps the packet output onto a file writer at a temporary path, runs a render job with
 * byte-based progress, then rebuilds the preview.
 */
#include "MultiplexGraph.h"

#include <algorithm>

#include "GraphObjects.h"
#include "SafeSave.h"
#include "StreamInfoText.h"
#include "dshow/events.h"
#include "dshow/stock.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"

// The DVD audio decoder of Ostrilane.
DEFINE_GUID(CLSID_MultiplexDvdAudioDecoder, 0x7F0D9570, 0x484D, 0x4EE2, 0xBD, 0x2F, 0x1C, 0xA5, 0x7A, 0xFB, 0xF2,
            0x0D);

namespace {

using graphobj::Create;
using graphobj::Pin;
using graphobj::Query;

// A null filter or a failed lookup yields an empty pointer, which callers read as "no such pin".
CComPtr<IPin> Named(IBaseFilter *filter, const char16_t *name) {
  CComPtr<IPin> pin;
  if (filter) filter->FindPin(name, &pin);
  return pin;
}

// Only an exact S_OK counts, so S_FALSE and errors both read as unconnected.
bool Connected(IPin *pin) { return pin && IsPinConnected(pin) == S_OK; }

// True when the pin can report at least its first media type. It is used to skip preview outputs
// that have nothing to offer yet.
bool OffersType(IPin *pin) {
  AM_MEDIA_TYPE *mt = nullptr;
  if (FAILED(GetPinMediaType(pin, &mt, 0)) || !mt) return false;
  DeleteMediaType(mt);
  return true;
}

// Walks the pin's media types in preference order until one is PCM audio or the enumeration fails.
// Each type is freed before the next is fetched.
bool OffersPcm(IPin *pin) {
  for (int n = 0;; ++n) {
    AM_MEDIA_TYPE *mt = nullptr;
    if (FAILED(GetPinMediaType(pin, &mt, n)) || !mt) return false;
    const bool pcm = mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM;
    DeleteMediaType(mt);
    if (pcm) return true;
  }
}

// Byte duration (or position) of a seeking interface, its time format kept.
bool ByteValues(IMediaSeeking *seeking, LONGLONG *duration, LONGLONG *position) {
  if (!seeking) return false;
  // The current format is read first so it can be restored afterwards; if GetTimeFormat fails, the
  // media-time default is what gets restored.
  GUID format = TIME_FORMAT_MEDIA_TIME;
  seeking->GetTimeFormat(&format);
  bool ok = false;
  // Values are read only if the switch to bytes succeeds. For a 1,000,000-byte file read halfway,
  // this yields a duration of 1,000,000 and a position near 500,000.
  if (SUCCEEDED(seeking->SetTimeFormat(&TIME_FORMAT_BYTE))) {
    ok = SUCCEEDED(seeking->GetDuration(duration)) && (!position || SUCCEEDED(seeking->GetCurrentPosition(position)));
    seeking->SetTimeFormat(&format);
  }
  return ok;
}

}  // namespace

TMultiplexGraph::TMultiplexGraph() = default;

// Entries are removed from the last one, so each removal leaves the lower indexes unchanged.
// Interfaces obtained from the graph are released before the multiplexer and the graph itself.
TMultiplexGraph::~TMultiplexGraph() {
  while (!m_entries.empty()) RemoveEntry(EntryCount() - 1);
  // ReleaseGraph: detach the player, stop, release.
  if (AttachPlayer) AttachPlayer(nullptr);
  if (m_control) m_control->Stop();
  m_progress.Release();
  m_control.Release();
  m_mux.Release();
  m_graph.Release();
}

// The first source class must answer Load with exactly S_OK and join the graph; only then is it
// returned, as an owned reference. In every other case the code falls back to an async reader plus
// a WAV parser. Returns null when neither works.
IBaseFilter *TMultiplexGraph::AddSourceForFile(IGraphBuilder *graph, const QString &path) {
  const std::u16string wide = path.toStdU16String();
  if (CComPtr<IBaseFilter> source = Create(CLSID_Nerithon)) {
    CComPtr<IFileSourceFilter> load = Query<IFileSourceFilter>(source, IID_IFileSourceFilter);
    if (load && load->Load(wide.c_str(), nullptr) == S_OK) {
      const std::u16string name = u"Qorb Spliiter " + wide;
      if (SUCCEEDED(graph->AddFilter(source, name.c_str()))) return source.Detach();
    }
  }
  // AddWaveSource: the file reader and the WAV parser.
  CComPtr<IBaseFilter> reader = Create(CLSID_AsyncReader);
  CComPtr<IFileSourceFilter> load = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  if (!load || FAILED(load->Load(wide.c_str(), nullptr))) return nullptr;
  // GetCurFile fills name and type; both are freed at the end on every path.
  LPOLESTR name = nullptr;
  AM_MEDIA_TYPE type{};
  IBaseFilter *result = nullptr;
  if (SUCCEEDED(load->GetCurFile(&name, &type)) && type.majortype == MEDIATYPE_Stream &&
      type.subtype == MEDIASUBTYPE_WAVE) {
    CComPtr<IBaseFilter> parser = Create(CLSID_WAVEParser);
    // The reader is added under the file name that GetCurFile reported. If either filter fails to
    // join, the reader is removed again.
    if (parser && SUCCEEDED(graph->AddFilter(reader, name)) && SUCCEEDED(graph->AddFilter(parser, u"Wave Parser"))) {
      // The reader's first output connects straight to the parser's first input. If that fails,
      // both filters are removed so the graph is left as it was.
      if (SUCCEEDED(graph->ConnectDirect(Pin(reader, PINDIR_OUTPUT, 0), Pin(parser, PINDIR_INPUT, 0), nullptr))) {
        // The parser is returned because its output pins are the streams that AddFile and
        // StreamCheckClick enumerate.
        result = parser.Detach();
      } else {
        graph->RemoveFilter(parser);
        graph->RemoveFilter(reader);
      }
    } else {
      graph->RemoveFilter(reader);
    }
  }
  if (name) CoTaskMemFree(name);
  FreeMediaType(type);
  return result;
}

// The stream record is asked of the pin's property set. Without it, the formatter works from the
// pin alone. Non-empty fields come out quoted and comma-separated, with an empty quoted field at
// the end: fields A and B give "A","B","".
std::string TMultiplexGraph::StreamItemText(IPin *pin) {
  MPEGSTREAMINFO record{};
  bool haveRecord = false;
  if (CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(pin, IID_IKsPropertySet)) {
    DWORD returned = 0;
    haveRecord = SUCCEEDED(props->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_STREAM_INFO, nullptr, 0, &record,
                                      sizeof(record), &returned));
  }
  const MPEGSTREAMINFO_Str texts(haveRecord ? &record : nullptr, pin, true);
  std::string text;
  for (const char *key : {"Name", "BitRate", "Size", "Encode Format", "Frames/Second", "Sampling Freq"}) {
    const std::string field = texts.FormatItem(key);
    if (field.empty()) continue;
    text += "\"" + field + "\",";
  }
  text += "\"\"";
  // The record is freed only when Get actually filled it.
  if (haveRecord) FreeMpegStreamInfo(&record);
  return text;
}

// Repeated calls do nothing once both objects exist. A multiplexer that cannot join the graph is
// released, so the next call tries again.
void TMultiplexGraph::EnsureGraph() {
  if (!m_graph) {
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void **>(&m_graph));
  }
  if (m_graph && !m_mux) {
    m_mux = Create(CLSID_Bendimar);
    if (m_mux && FAILED(m_graph->AddFilter(m_mux, u"Qorb Bendimar"))) m_mux.Release();
  }
}

// Queried lazily and cached; stays null while there is no graph.
IMediaControl *TMultiplexGraph::MediaControl() {
  if (!m_control && m_graph) m_control = Query<IMediaControl>(m_graph, IID_IMediaControl);
  return m_control;
}

// Probing happens in a separate graph, so the shared graph is untouched until a stream is checked.
// One stream record is made per output pin, in index order, keeping only its text. Returns -1 when
// the probe graph or source cannot be made or the file has no output pins; otherwise returns the
// new entry's index.
int TMultiplexGraph::AddFile(const QString &path) {
  CComPtr<IGraphBuilder> temporary;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void **>(&temporary))))
    return -1;
  CComPtr<IBaseFilter> source;
  source.Attach(AddSourceForFile(temporary, path));
  if (!source) return -1;
  // AddFileEntry: the items get their pins when a stream is first checked.
  TMultiplexEntry entry;
  entry.file = path;
  for (int j = 0;; ++j) {
    CComPtr<IPin> pin = Pin(source, PINDIR_OUTPUT, j);
    if (!pin) break;
    TMultiplexStream stream;
    stream.text = StreamItemText(pin);
    entry.streams.push_back(std::move(stream));
  }
  // Only the path and the stream texts outlive the probe.
  source.Release();
  temporary.Release();
  if (entry.streams.empty()) return -1;
  m_entries.push_back(std::move(entry));
  EnsureGraph();
  // The first file added stays recorded until every entry is removed.
  if (m_firstFile.isEmpty()) m_firstFile = path;
  return EntryCount() - 1;
}

// Copies as many flags as both lists have. With three streams and two flags, the third stream
// keeps its old check. The whole entry is then reapplied.
void TMultiplexGraph::SetStreamChecks(int entry, const std::vector<bool> &checks) {
  if (entry < 0 || entry >= EntryCount()) return;
  TMultiplexEntry &e = m_entries[static_cast<size_t>(entry)];
  for (size_t j = 0; j < e.streams.size() && j < checks.size(); ++j) e.streams[j].checked = checks[j];
  StreamCheckClick(entry);
}

// An out-of-range entry or stream is ignored without any change.
void TMultiplexGraph::SetStreamChecked(int entry, int stream, bool checked) {
  if (entry < 0 || entry >= EntryCount()) return;
  TMultiplexEntry &e = m_entries[static_cast<size_t>(entry)];
  if (stream < 0 || stream >= static_cast<int>(e.streams.size())) return;
  e.streams[static_cast<size_t>(stream)].checked = checked;
  StreamCheckClick(entry);
}

void TMultiplexGraph::StreamCheckClick(int n) {
  TMultiplexEntry &entry = m_entries[static_cast<size_t>(n)];
  if (m_graph) {
    // The graph is stopped, rewound and detached from the player before any pin is connected or
    // disconnected.
    if (IMediaControl *control = MediaControl()) control->Stop();
    RewindSources();
    if (AttachPlayer) AttachPlayer(nullptr);
  }
  // An empty first pin means the entry's source is not in the shared graph, either because it was
  // never checked or because ApplyStreamChecks released its pins. A fresh source is added, and its
  // pins are matched to the streams by index, assuming the same output order as the probe.
  if (m_graph && !entry.streams.empty() && !entry.streams[0].pin) {
    CComPtr<IBaseFilter> source;
    source.Attach(AddSourceForFile(m_graph, entry.file));
    for (size_t j = 0; source && j < entry.streams.size(); ++j)
      entry.streams[j].pin = Pin(source, PINDIR_OUTPUT, static_cast<int>(j));
  }
  ApplyStreamChecks(entry);
  BuildPreview();
}

// Seeks the whole graph to zero, then climbs from each connected multiplexer input along every
// filter's first input pin while the next filter up can seek. For a source → converter →
// multiplexer chain, this ends at the source, which is seeked. Climbing stops at a missing or
// unconnected input, or at a filter that cannot seek.
void TMultiplexGraph::RewindSources() {
  LONGLONG zero = 0;
  if (CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(m_graph, IID_IMediaSeeking))
    seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  // The multiplexer passes no seek upstream: each source is put back at its
  // start itself (the topmost filter above an input that seeks).
  for (int n = 0;; ++n) {
    CComPtr<IPin> input = Pin(m_mux, PINDIR_INPUT, n);
    if (!input) break;
    CComPtr<IPin> peer;
    if (FAILED(input->ConnectedTo(&peer)) || !peer) continue;
    CComPtr<IBaseFilter> filter;
    filter.Attach(GetPinFilter(peer));
    CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(filter, IID_IMediaSeeking);
    while (filter) {
      CComPtr<IPin> in = Pin(filter, PINDIR_INPUT, 0), up;
      if (!in || FAILED(in->ConnectedTo(&up)) || !up) break;
      CComPtr<IBaseFilter> upstream;
      upstream.Attach(GetPinFilter(up));
      CComPtr<IMediaSeeking> upSeeking = Query<IMediaSeeking>(upstream, IID_IMediaSeeking);
      if (!upSeeking) break;
      filter = upstream;
      seeking = upSeeking;
    }
    if (seeking) seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  }
}

// Takes the first unconnected multiplexer input and connects directly, inserting no filters;
// E_FAIL when every input is taken.
HRESULT TMultiplexGraph::ConnectToFreeInput(IPin *pin) {
  CComPtr<IPin> input;
  if (FAILED(FindFirstUnconnectedPin(m_mux, &input, PINDIR_INPUT)) || !input) return E_FAIL;
  return m_graph->ConnectDirect(pin, input, nullptr);
}

void TMultiplexGraph::ApplyStreamChecks(TMultiplexEntry &entry) {
  if (!m_graph || !m_mux) return;
  bool any = false;
  for (TMultiplexStream &s : entry.streams) {
    if (!s.pin) continue;
    // A stream whose connection fails has its flag set back to false, so the entry's checks match
    // the graph.
    if (s.checked && !Connected(s.pin)) {
      if (FAILED(ConnectToFreeInput(s.pin))) {
        bool detour = false;
        // The multiplexer takes PCM at 48 or 96 kHz only: other rates go
        // through the "PCM" converter.
        CComPtr<IBaseFilter> converter;
        // The converter is looked up by friendly name among audio compressors and attached below
        // the pin. If its first output cannot reach a free input, everything below the pin is
        // removed again.
        if (OffersPcm(s.pin) &&
            SUCCEEDED(FindFilterByFriendlyName(&converter, CLSID_AudioCompressorCategory, PCM_CONVERTER_FRIENDLY_NAME)) &&
            converter && SUCCEEDED(ConnectPinToFilter(s.pin, converter))) {
          detour = SUCCEEDED(ConnectToFreeInput(Pin(converter, PINDIR_OUTPUT, 0)));
          if (!detour) RemoveDownstreamOfPin(s.pin, true);
        }
        if (!detour) s.checked = false;
      }
    } else if (!s.checked && Connected(s.pin)) {
      // Unchecking removes the path to the multiplexer, the filters below the pin, and any filters
      // left without a link.
      DisconnectPathToFilter(s.pin, m_mux);
      RemoveDownstreamOfPin(s.pin, true);
      RemoveOrphanFilters(m_graph, m_mux, true);
    }
    any = any || s.checked;
  }
  // With nothing checked, the source leaves the graph unless it still links to the multiplexer.
  // Its pins are released, so the next check adds a fresh source.
  if (!any && !entry.streams.empty() && entry.streams[0].pin) {
    CComPtr<IBaseFilter> source;
    source.Attach(GetPinFilter(entry.streams[0].pin));
    if (source && !AreFiltersLinked(source, m_mux)) RemoveLinkedFilters(m_graph, source);
    for (TMultiplexStream &s : entry.streams) s.pin.Release();
  }
}

// The source is found through the first pin before the pins are released, since afterwards nothing
// leads to it.
void TMultiplexGraph::ReleaseEntryPins(TMultiplexEntry &entry) {
  CComPtr<IBaseFilter> source;
  if (!entry.streams.empty() && entry.streams[0].pin) source.Attach(GetPinFilter(entry.streams[0].pin));
  for (TMultiplexStream &s : entry.streams) {
    if (Connected(s.pin)) DisconnectPinPair(s.pin);
    s.pin.Release();
  }
  if (source && m_graph) RemoveLinkedFilters(m_graph, source);
}

void TMultiplexGraph::RemoveEntry(int n) {
  if (n < 0 || n >= EntryCount()) return;
  TMultiplexEntry &entry = m_entries[static_cast<size_t>(n)];
  // The list's destruction: uncheck, apply, release the pins.
  bool wasChecked = false;
  for (TMultiplexStream &s : entry.streams) {
    wasChecked = wasChecked || s.checked;
    s.checked = false;
  }
  if (wasChecked) StreamCheckClick(n);
  ReleaseEntryPins(m_entries[static_cast<size_t>(n)]);
  // Entries after n move down one index.
  m_entries.erase(m_entries.begin() + n);
  // Once the list is empty, the next file added becomes the first file.
  if (m_entries.empty()) m_firstFile.clear();
}

void TMultiplexGraph::ClearEntries() {
  while (!m_entries.empty()) RemoveEntry(EntryCount() - 1);
}

// Zero while no multiplexer exists.
int TMultiplexGraph::ConnectedInputs() const { return m_mux ? CountConnectedPins(m_mux, PINDIR_INPUT) : 0; }
bool TMultiplexGraph::AnyInputConnected() const { return ConnectedInputs() > 0; }

bool TMultiplexGraph::IsFileInUse(const QString &path) const {
  for (const TMultiplexEntry &e : m_entries)
    if (SameFile(e.file, path)) return true;
  return false;
}

// Types are tried in the pin's preference order. Matching MPEG video gets the MPEG video decoder
// and a video renderer. Known audio subtypes get a decoder and DirectSound. Any other type is
// skipped. If no type matches, nothing is connected.
void TMultiplexGraph::RenderPreviewPin(IPin *pin) {
  // The first of the pin's types that matches decides the chain.
  for (int n = 0;; ++n) {
    AM_MEDIA_TYPE *mt = nullptr;
    if (FAILED(GetPinMediaType(pin, &mt, n)) || !mt) return;
    const GUID major = mt->majortype, sub = mt->subtype;
    DeleteMediaType(mt);
    HRESULT hr = S_OK;
    if (major == MEDIATYPE_Video && (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG2_VIDEO)) {
      CComPtr<IPin> out;
      hr = ConnectPinToDecoder(pin, CLSID_MPEGVIDEO_DECODER, &out);
      if (SUCCEEDED(hr)) hr = ConnectPinToDecoder(out, CLSID_VideoRenderer, nullptr);
      // A failed video chain is removed and reported through OnPreviewError if it is set, or as a
      // message otherwise.
      if (FAILED(hr)) {
        RemoveDownstreamOfPin(pin, true);
        if (OnPreviewError) OnPreviewError(hr);
        else ShowHresultMessage(hr, u"ConnectPinToDecoder", 0);
      }
      return;
    }
    if (major == MEDIATYPE_Audio) {
      GUID decoder = GUID_NULL;
      if (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG2_AUDIO) decoder = CLSID_CMpegAudioCodec;
      else if (sub == MEDIASUBTYPE_DOLBY_AC3 || sub == MEDIASUBTYPE_DTS || sub == MEDIASUBTYPE_DVD_LPCM_AUDIO)
        decoder = CLSID_MultiplexDvdAudioDecoder;
      else continue;
      CComPtr<IPin> out;
      hr = ConnectPinToDecoder(pin, decoder, &out);
      if (SUCCEEDED(hr)) hr = ConnectPinToDecoder(out, CLSID_DSoundRender, nullptr);
      if (FAILED(hr)) {
        RemoveDownstreamOfPin(pin, true);
        // The graph's own rendering; the audio chains fail silently.
        if (FAILED(ConnectPinToDecoder(pin, GUID_NULL, nullptr))) RemoveDownstreamOfPin(pin, true);
      }
      return;
    }
  }
}

void TMultiplexGraph::BuildPreview() {
  if (!m_mux) return;
  // Preview never uses DVD packing. A save sets packing after this call, and the rebuild that
  // follows the save turns it off again.
  SetDvdPacking(false);
  CComPtr<IPin> packets = Named(m_mux, u"Mpeg Packet Out");
  // The packet output goes to a null renderer, so the multiplexer can run without writing a file.
  if (packets && !Connected(packets)) ConnectPinToDecoder(packets, CLSID_NullRenderer, nullptr);
  if (RenderPreview) {
    CComPtr<IPin> video = Named(m_mux, u"Video Preview Out");
    if (video && !Connected(video) && OffersType(video)) RenderPreviewPin(video);
    CComPtr<IPin> audio = Named(m_mux, u"Audio Preview Out");
    if (audio && !Connected(audio) && OffersType(audio)) RenderPreviewPin(audio);
  }
  // The graph is handed to the player even when RenderPreview is off or a preview chain failed.
  if (AttachPlayer) AttachPlayer(m_graph);
}

// Returns E_FAIL while there is no graph.
HRESULT TMultiplexGraph::RunPreview() {
  IMediaControl *control = MediaControl();
  return control ? control->Run() : E_FAIL;
}

std::vector<TStreamMenuItem> TMultiplexGraph::StreamMenu() const {
  std::vector<TStreamMenuItem> items;
  CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(m_mux, IID_IKsPropertySet);
  if (!props) return items;
  int audio = 0, video = 0, ac3 = 0, lpcm = 0, dts = 0;
  // The input index n goes in the upper 16 bits of the property id, and the walk ends at the first
  // failing Get. Each kind numbers its own captions: kinds 2, 1, 2 give "Mpeg Video 0", "Mpeg
  // Audio 0", "Mpeg Video 1". Kinds 8 and 16 share the LPCM counter. Unknown kinds are skipped but
  // still advance n, so every item keeps its input index.
  for (DWORD n = 0;; ++n) {
    DWORD kind = 0, returned = 0;
    if (FAILED(props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_STREAM_KIND + (n << 16), nullptr, 0, &kind,
                          sizeof(kind), &returned)))
      break;
    QString caption;
    switch (kind) {
      case 1: caption = QStringLiteral("Mpeg Audio %1").arg(audio++); break;
      case 2: caption = QStringLiteral("Mpeg Video %1").arg(video++); break;
      case 4: caption = QStringLiteral("AC3 %1").arg(ac3++); break;
      case 8:
      case 16: caption = QStringLiteral("DVD LPCM %1").arg(lpcm++); break;
      case 32: caption = QStringLiteral("DTS %1").arg(dts++); break;
      default: continue;
    }
    DWORD input = n, preview = 0;
    returned = 0;
    props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, nullptr, 0, &input, sizeof(input),
               &returned);
    preview = input;  // Get answers in the same buffer
    items.push_back({caption, static_cast<int>(n), preview != 0});
  }
  return items;
}

// The state is read first so the new branch can be brought to the same state. Setting the preview
// source hands back that source's pin through the instance buffer, and the pin is released at the
// end.
void TMultiplexGraph::SelectPreviewSource(int input) {
  CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(m_mux, IID_IKsPropertySet);
  IMediaControl *control = MediaControl();
  if (!props || !control) return;
  OAFilterState state = State_Stopped;
  control->GetState(INFINITE, &state);
  DWORD index = static_cast<DWORD>(input);
  IPin *pin = nullptr;
  if (FAILED(props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, &pin, sizeof(pin), &index,
                        sizeof(index))) ||
      !pin)
    return;
  if (!Connected(pin)) {
    // Flow on the pin is blocked while its render chain is built and started, then released.
    BlockPinFlow(pin, true);
    RenderPreviewPin(pin);
    if (state == State_Running) {
      // The new branch starts on the multiplexer's stream-time base.
      REFERENCE_TIME start = 0;
      // When the source position is unavailable, the start is the filter clock minus the graph
      // position: clock 50 s and position 20 s give 30 s.
      if (FAILED(GetSourceCurrentPosition(&start, m_mux))) {
        REFERENCE_TIME clock = 0, position = 0;
        if (CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(m_graph, IID_IMediaSeeking))
          seeking->GetCurrentPosition(&position);
        if (SUCCEEDED(GetFilterClockTime(&clock, m_mux))) start = clock - position;
      }
      RunDownstreamFilters(pin, start);
    }
    else if (state == State_Paused) PauseDownstreamFilters(pin);
    BlockPinFlow(pin, false);
  }
  pin->Release();
  // Filters left without a link by the former preview source are removed.
  RemoveOrphanFilters(m_graph, m_mux, true);
}

// ---- Writing ---------------------------------------------------------------------------------

bool TMultiplexGraph::HasDvdCompliance() const {
  // True only when the monitor property can be read and its mask has the 4 bit set; any failure
  // reads as false.
  CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(m_mux, IID_IKsPropertySet);
  DWORD mask = 0, returned = 0;
  return props &&
         SUCCEEDED(props->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_DISC_COMPLIANCE, nullptr, 0, &mask,
                              sizeof(mask), &returned)) &&
         (mask & 4);
}

bool TMultiplexGraph::DvdPacking() const {
  CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(m_mux, IID_IKsPropertySet);
  BYTE value = 0;
  DWORD returned = 0;
  // A failed read, or a missing property set, reads as unpacked.
  return props &&
         SUCCEEDED(props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &value,
                              sizeof(value), &returned)) &&
         value;
}

void TMultiplexGraph::SetDvdPacking(bool on) {
  CComPtr<IKsPropertySet> props = Query<IKsPropertySet>(m_mux, IID_IKsPropertySet);
  // Writes only on a change; nothing happens without a property set.
  if (!props || DvdPacking() == on) return;
  BYTE value = on ? 1 : 0;
  props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &value, sizeof(value));
}

IMediaControl *TMultiplexGraph::ConnectFileWriter(const QString &path) {
  IMediaControl *control = MediaControl();
  if (!control || path.isEmpty()) return nullptr;
  // Stopping, rewinding and detaching the player make the write start at the beginning of every
  // source.
  control->Stop();
  RewindSources();
  if (AttachPlayer) AttachPlayer(nullptr);
  CComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
  CComPtr<IFileSinkFilter> sink = Query<IFileSinkFilter>(writer, IID_IFileSinkFilter);
  if (!sink || FAILED(sink->SetFileName(path.toStdU16String().c_str(), nullptr)) ||
      FAILED(m_graph->AddFilter(writer, u"File Writer")))
    return nullptr;
  // The preview outputs are disconnected and the packet output's null-renderer link is broken
  // before the packet output connects directly to the writer. Control is returned only when that
  // connection answers S_OK.
  for (const char16_t *name : {u"Video Preview Out", u"Audio Preview Out", u"Subtitle Preview Out"})
    if (CComPtr<IPin> pin = Named(m_mux, name)) DisconnectPinPair(pin);
  CComPtr<IPin> packets = Named(m_mux, u"Mpeg Packet Out");
  if (!packets) return nullptr;
  DisconnectPinPair(packets);
  return m_graph->ConnectDirect(packets, Pin(writer, PINDIR_INPUT, 0), nullptr) == S_OK ? control : nullptr;
}

// Among the filters feeding the multiplexer's inputs directly, picks the one with the longest byte
// duration: of 300 MB and 40 MB sources, the 300 MB one. Returns an owned reference, or null when
// none can report bytes.
IMediaSeeking *TMultiplexGraph::FindProgressSeeking() const {
  CComPtr<IMediaSeeking> best;
  LONGLONG longest = -1;
  for (int n = 0;; ++n) {
    CComPtr<IPin> input = Pin(m_mux, PINDIR_INPUT, n);
    if (!input) break;
    CComPtr<IPin> peer;
    if (FAILED(input->ConnectedTo(&peer)) || !peer) continue;
    CComPtr<IBaseFilter> filter;
    filter.Attach(GetPinFilter(peer));
    CComPtr<IMediaSeeking> seeking = Query<IMediaSeeking>(filter, IID_IMediaSeeking);
    LONGLONG duration = 0;
    // A converter in front of the multiplexer does not count: it refuses bytes.
    if (ByteValues(seeking, &duration, nullptr) && duration > longest) {
      longest = duration;
      best = seeking;
    }
  }
  return best.Detach();
}

int TMultiplexGraph::GetSaveProgressMax() {
  LONGLONG d = 0;
  // Zero without a progress source or readable bytes. Otherwise the duration is scaled by the same
  // call GetSaveProgress uses, so the maximum and the position share one range.
  return ByteValues(m_progress, &d, nullptr) ? propview::ScaleToInt32(d, d) : 0;
}

int TMultiplexGraph::GetSaveProgress() {
  LONGLONG d = 0, p = 0;
  // Write resets m_lastProgress to zero before each job.
  if (!ByteValues(m_progress, &d, &p)) return 0;
  // The source may still answer its old place in the first moments of the
  // run: the gauge only moves forward.
  m_lastProgress = std::max(m_lastProgress, propview::ScaleToInt32(p, d));
  return m_lastProgress;
}

int TMultiplexGraph::StartSave() {
  // -1 only when there is no control; a failed run still returns 0.
  if (!m_control) return -1;
  const HRESULT hr = m_control->Run();
  if (FAILED(hr)) {
    ShowHresultMessage(hr, nullptr, 0);
    // The failure is posted as EC_ERRORABORT on the graph's events, which the job receives through
    // job.events.
    if (CComPtr<IMediaEventSink> sink = Query<IMediaEventSink>(m_graph, IID_IMediaEventSink))
      sink->Notify(EC_ERRORABORT, hr, 0);
  }
  return 0;
}

int TMultiplexGraph::StopSave() {
  if (!m_control) return -1;
  m_control->Stop();
  return 0;
}

void TMultiplexGraph::DisconnectWriter() {
  if (CComPtr<IPin> packets = Named(m_mux, u"Mpeg Packet Out")) DisconnectPinPair(packets);
}

// Refuses to write when no input is connected or the target is one of the input files. Otherwise
// the output is written to TSafeSave's temporary path. Early failures return 0 with the reason in
// error; all other cases return RunSaveJob's result.
int TMultiplexGraph::Write(const QString &target, bool dvdPacking, const TRenderRunner &runner, QString *error) {
  auto fail = [&](const QString &why) {
    if (error) *error = why;
    return 0;
  };
  if (!AnyInputConnected()) return fail(QStringLiteral("No stream is checked"));
  for (const TMultiplexEntry &e : m_entries)
    if (SameFile(e.file, target)) return fail(QStringLiteral("The output file is one of the input files"));
  TSafeSave save(target);
  if (!save.Begin()) return fail(save.Error());
  IMediaControl *control = ConnectFileWriter(save.TempPath());
  // On a failed writer connection, the preview is rebuilt so the frame keeps playing.
  if (!control) {
    RemoveOrphanFilters(m_graph, m_mux, true);
    BuildPreview();
    return fail(QStringLiteral("The File Writer could not be connected"));
  }
  // Filters left hanging by the disconnected preview outputs are removed before the run.
  RemoveOrphanFilters(m_graph, m_mux, true);
  SetDvdPacking(dvdPacking);
  // Progress follows the longest byte source. The gauge's maximum is fixed here, before the run
  // starts.
  m_progress.Attach(FindProgressSeeking());
  m_lastProgress = 0;
  TRenderJob job;
  job.fileName = target.toStdU16String();
  job.progressMax = GetSaveProgressMax();
  job.onStart = [this] { return StartSave(); };
  job.onGetProgress = [this] { return GetSaveProgress(); };
  job.onStop = [this] { StopSave(); };
  CComPtr<IMediaEvent> events = Query<IMediaEvent>(m_graph, IID_IMediaEvent);
  job.events = events;
  job.progressSource = m_progress;
  const int result = RunSaveJob(job, save, [this] { m_control->Stop(); }, runner, error);
  // Whatever the job's result, the writer's link is broken, leftover filters are removed and the
  // preview is rebuilt, which also turns DVD packing off again.
  DisconnectWriter();
  RemoveOrphanFilters(m_graph, m_mux, true);
  m_progress.Release();
  BuildPreview();
  return result;
}
