/*
 * Keeps the joiner's segments as file readers in one DirectShow preview graph, each connected in
 * order to an input pin of a single demultiplexer whose joined output is the preview;
 * m_segmentSourceList is kept in the same order as the connected inputs. Inserting, removing,
 * moving and swapping segments rewire those pins, stopping the preview first and reporting each
 * change through the OnSegmentInserted, OnSegmentRemoved, OnFirstTwoSwapped and OnCleared
 * callbacks. Position helpers turn the preview's presented time into a play position of input
 * index plus fraction, using spans built from the segment records the demultiplexer keeps for each
 * input. Saving builds a second graph that reopens every file, copies the preview's records to its
 * own demultiplexer and feeds a multiplexer and file writer; the result goes to a temporary file
 * that is committed only when the graph completes. Stream choices kept in m_connectInformation
 * carry over from one save graph to the next until Clear.
 */
#include "JoinerProject.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "RenderToFile.h"
#include "SafeSave.h"
#include "StreamInfoText.h"
#include "StreamKind.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"
#include "stream/Clock33.h"
#include "stream/JoinedTimeline.h"
#include "stream/MpegStreamInfo.h"
#include "win32/win32.h"

namespace {

// Returns an empty pointer when unknown is null or the interface is not offered, so callers test
// the result instead of an HRESULT.
template <class T>
CComPtr<T> Query(IUnknown *unknown, REFIID iid) {
  CComPtr<T> result;
  if (unknown) unknown->QueryInterface(iid, reinterpret_cast<void **>(&result));
  return result;
}

// The segment records of a demultiplexer input (copies, freed with the list).
class SegmentRecords {
 public:
  // Reads records by index 0, 1, 2 and so on until the pin has no property set or Get fails, which
  // ends the list; each record is zeroed first so that a partial reply leaves no stale data.
  explicit SegmentRecords(IUnknown *pin) {
    auto props = Query<IKsPropertySet>(pin, IID_IKsPropertySet);
    for (DWORD k = 0; props; ++k) {
      MPEGSTREAMINFO record;
      std::memset(&record, 0, sizeof(record));
      DWORD returned = 0;
      if (FAILED(props->Get(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, &k, sizeof(k), &record,
                            sizeof(record), &returned)))
        break;
      m_records.push_back(record);
    }
  }
  // Each record owns memory freed by FreeMpegStreamInfo; copying is deleted because two owners
  // would free the same records twice.
  ~SegmentRecords() {
    for (MPEGSTREAMINFO &r : m_records) FreeMpegStreamInfo(&r);
  }
  SegmentRecords(const SegmentRecords &) = delete;
  SegmentRecords &operator=(const SegmentRecords &) = delete;
  std::vector<MPEGSTREAMINFO> &All() { return m_records; }

 private:
  std::vector<MPEGSTREAMINFO> m_records;
};

// Empty for a null filter or when there is no nth pin in that direction; the pin loops below stop
// on this.
CComPtr<IPin> Pin(IBaseFilter *filter, PIN_DIRECTION direction, int n) {
  CComPtr<IPin> pin;
  if (filter) GetFilterPin(filter, &pin, direction, n);
  return pin;
}

bool Connected(IPin *pin) { return pin && IsPinConnected(pin) == S_OK; }

CComPtr<IPin> PeerOf(IPin *pin) {
  CComPtr<IPin> peer;
  if (pin) pin->ConnectedTo(&peer);
  return peer;
}

std::u16string Wide(const QString &text) { return text.toStdU16String(); }

// Empty when the reader has no file source interface, the call fails or it gives no name; the name
// GetCurFile returns belongs to the caller, hence CoTaskMemFree.
QString CurFile(IBaseFilter *reader) {
  auto source = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  LPOLESTR name = nullptr;
  if (!source || FAILED(source->GetCurFile(&name, nullptr)) || !name) return {};
  QString path = QString::fromUtf16(name);
  CoTaskMemFree(name);
  return path;
}

}  // namespace

// Copies each segment record of from to to, stopping at the first record the target refuses. Only
// a null pin or a missing property set interface makes it fail, so a partly taken copy still
// returns S_OK. The records are read from from while it still has them, which is why
// MoveInputConnection copies before disconnecting.
HRESULT CopyStartEndInfoToAnotherPin(IPin *to, IPin *from) {
  if (!to || !from) return E_INVALIDARG;
  CComPtr<IKsPropertySet> target, source;
  HRESULT hr = to->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&target));
  if (FAILED(hr)) return hr;
  hr = from->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&source));
  if (FAILED(hr)) return hr;
  SegmentRecords records(source);
  for (MPEGSTREAMINFO &record : records.All())
    if (FAILED(target->Set(PROPSETID_MpegDemuxInput, MPEGDEMUX_PROPERTY_SEGMENT_RECORD, nullptr, 0, &record,
                           sizeof(record))))
      break;
  return S_OK;
}

TJoinerProject::TJoinerProject() = default;

TJoinerProject::~TJoinerProject() {
  // The callback is moved out first, so Clear still tears both graphs down but OnCleared is not
  // run from the destructor.
  auto cleared = std::move(OnCleared);
  Clear();
}

// ---- Segments ---------------------------------------------------------------------------------

HRESULT TJoinerProject::CreatePreviewGraph() {
  HRESULT hr = S_OK;
  // A graph left over from an earlier call whose demultiplexer could not be added is reused; only
  // the demultiplexer is made again.
  if (!m_graph) {
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void **>(&m_graph));
    if (FAILED(hr)) return hr;
  }
  hr = CoCreateInstance(CLSID_Calvadex, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&m_demux));
  if (FAILED(hr)) return hr;
  hr = m_graph->AddFilter(m_demux, u"Calvadex");
  // The demultiplexer is dropped on failure so that m_demux stays null and the next AddSegment
  // tries to build the graph again.
  if (ShowHresultIfFailed(hr, u"AddFilter")) {
    m_demux.Release();
    return hr;
  }
  auto props = Query<IKsPropertySet>(m_demux, IID_IKsPropertySet);
  if (!props) {
    ShowHresultIfFailed(E_NOINTERFACE, u"QueryInterface IID_IKsPropertySet");
  } else {
    // Segment records for every stream, not only the reference stream.
    BYTE all = 1;
    ShowHresultIfFailed(props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_ALL_STREAMS, nullptr, 0, &all, 1),
                        u"MPEGCTRL_PROPERTY_ALL_STREAMS");
  }
  // Property failures are only shown; the graph still works without them, so the result is S_OK.
  return S_OK;
}

void TJoinerProject::StopPreview() {
  // Does nothing before a graph exists; every rewiring below stops the graph first, since
  // DirectShow connects and disconnects the pins of a stopped graph.
  if (auto control = Query<IMediaControl>(m_graph, IID_IMediaControl)) control->Stop();
}

HRESULT TJoinerProject::AddSegment(const QString &path, int n) {
  HRESULT hr = S_OK;
  // The preview graph is built by the first segment added; a failure clears everything, leaving
  // the project empty.
  if (!m_demux) {
    hr = CreatePreviewGraph();
    if (FAILED(hr)) {
      Clear();
      return hr;
    }
  }
  CComPtr<IBaseFilter> reader;
  hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&reader));
  if (SUCCEEDED(hr)) hr = m_graph->AddFilter(reader, nullptr);
  if (FAILED(hr)) {
    // With no segment yet the graph was made only for this file, so a failure tears it down again;
    // with segments present the graph stays as it was.
    if (m_segmentSourceList.empty()) Clear();
    return hr;
  }
  auto source = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  hr = source ? source->Load(Wide(path).c_str(), nullptr) : E_NOINTERFACE;
  CComPtr<IPin> output = Pin(reader, PINDIR_OUTPUT, 0);
  if (SUCCEEDED(hr) && !output) hr = E_FAIL;
  if (FAILED(hr)) {
    m_graph->RemoveFilter(reader);
    if (m_segmentSourceList.empty()) Clear();
    return hr;
  }
  // The preview stops only once the file has loaded, so a file that cannot be opened leaves
  // playback running.
  StopPreview();

  bool swap = false;
  CComPtr<IPin> input;
  if (CountConnectedPins(m_demux, PINDIR_INPUT) == 1 && n == 0) {
    // Before the only segment: append, then swap the two.
    ShowHresultIfFailed(FindFirstUnconnectedPin(m_demux, &input, PINDIR_INPUT), u"FindPin_FirstNoConnected");
    // n becomes 1 so that the list insert below puts the new reader after the old one, matching
    // its pin, and SwapTwoSegments then exchanges both the pins and the list entries.
    swap = true;
    n = 1;
  } else {
    // FindInputPin_CanInsert may already have shifted later connections up one pin to free the nth
    // place.
    input = FindInputPin_CanInsert(n);
    if (!input) ShowHresultIfFailed(E_FAIL, u"FindInputPin_CanInsert");
  }
  hr = input ? m_graph->ConnectDirect(output, input, nullptr) : E_FAIL;
  if (FAILED(hr)) {
    // The input pin's own reason (the demultiplexer's refusal) is the better
    // message; a pin that takes the direct offer is not left half connected.
    HRESULT reason = S_OK;
    AM_MEDIA_TYPE *type = nullptr;
    if (input && SUCCEEDED(GetPinMediaType(output, &type, 0)) && type) {
      reason = input->ReceiveConnection(output, type);
      if (SUCCEEDED(reason)) input->Disconnect();
      DeleteMediaType(type);
    }
    m_graph->RemoveFilter(reader);
    if (m_segmentSourceList.empty()) Clear();
    // The offer's own failure is returned, and ConnectDirect's code when the offer succeeded or
    // could not be made.
    return FAILED(reason) ? reason : hr;
  }
  // n of -1 or past the end appends, e.g. n = 7 with three segments inserts at 3, so the list
  // keeps the order of the connected inputs.
  if (n < 0 || n > SegmentCount()) n = SegmentCount();
  m_segmentSourceList.insert(m_segmentSourceList.begin() + n, reader);
  // The callback sees the index from before any swap; OnFirstTwoSwapped reports the swap on its
  // own.
  if (OnSegmentInserted) OnSegmentInserted(n, path);
  if (swap) SwapTwoSegments();
  return S_OK;
}

// Walks the inputs counting connected pins; the pin reached with exactly n connected pins before
// it is returned, after its connection and all later ones have been shifted up one pin if it is
// taken. Example with pins [connected, connected, free, free] and n = 1: pin 1 is reached with one
// connected pin before it, its reader moves to pin 2 and pin 1 is returned.
CComPtr<IPin> TJoinerProject::FindInputPin_CanInsert(int n) {
  CComPtr<IPin> remembered;
  int connectedBefore = 0;
  for (int j = 0;; ++j) {
    CComPtr<IPin> pin = Pin(m_demux, PINDIR_INPUT, j);
    if (!pin) break;
    const bool connected = Connected(pin);
    if (connectedBefore == n) {
      if (connected && FAILED(ShiftInputConnections(j))) return nullptr;
      return pin;
    }
    // A connected pin forgets the remembered free pin, so for n = -1 or n beyond the count the
    // result is the first free pin after the last connected one, which appends.
    if (connected) {
      ++connectedBefore;
      remembered.Release();
    } else if (!remembered) {
      remembered = pin;
    }
  }
  return remembered;
}

// Frees pin j by moving its reader to pin j + 1, first recursing so that j + 1 is emptied itself;
// the deepest move happens first, so every target is free when it is used. It fails when there is
// no pin j + 1.
HRESULT TJoinerProject::ShiftInputConnections(int j) {
  CComPtr<IPin> from = Pin(m_demux, PINDIR_INPUT, j);
  CComPtr<IPin> to = Pin(m_demux, PINDIR_INPUT, j + 1);
  if (!to || !from) {
    ShowHresultIfFailed(E_FAIL, u"FindPin");
    return E_FAIL;
  }
  if (Connected(to)) {
    HRESULT hr = ShiftInputConnections(j + 1);
    if (FAILED(hr)) return hr;
  }
  return MoveInputConnection(to, from);
}

// Moves the reader on from onto to: the segment records are copied while from still holds them,
// the pair is disconnected, then the reader's output is connected directly to to. A failed copy is
// only shown.
HRESULT TJoinerProject::MoveInputConnection(IPin *to, IPin *from) {
  CComPtr<IPin> readerOutput = PeerOf(from);
  if (!readerOutput) return VFW_E_NOT_CONNECTED;
  ShowHresultIfFailed(CopyStartEndInfoToAnotherPin(to, from), u"CopyStartEndInfoToAnotherPin");
  HRESULT hr = DisconnectPinPair(readerOutput);
  if (ShowHresultIfFailed(hr, u"DisconnectPin")) return hr;
  return m_graph->ConnectDirect(readerOutput, to, nullptr);
}

// Only for exactly two segments on two connected inputs. Example with pins [A, B, free]: A moves
// to the free pin, giving [free, B, A], then B moves to pin 0, giving [B, free, A], so B plays
// first and the list entries are swapped to match. When pin 0 is already free, only the second
// move is made.
HRESULT TJoinerProject::SwapTwoSegments() {
  if (!m_demux || CountConnectedPins(m_demux, PINDIR_INPUT) != 2 || SegmentCount() != 2) return E_INVALIDARG;
  CComPtr<IPin> first = Pin(m_demux, PINDIR_INPUT, 0), second;
  if (!first) ShowHresultIfFailed(E_FAIL, u"FindPin");
  // second is the second connected input, wherever it sits among the pins.
  if (FAILED(FindConnectedPin(m_demux, &second, PINDIR_INPUT, 1))) ShowHresultIfFailed(E_FAIL, u"FindPin");
  if (!first || !second) return E_FAIL;
  StopPreview();
  HRESULT hr = S_OK;
  if (Connected(first)) {
    CComPtr<IPin> empty;
    hr = FindFirstUnconnectedPin(m_demux, &empty, PINDIR_INPUT);
    if (ShowHresultIfFailed(hr, u"FindPin_NoConnected")) return hr;
    hr = MoveInputConnection(empty, first);
    if (ShowHresultIfFailed(hr, u"MoveConnectedInputToEmptyInput")) return hr;
  }
  hr = MoveInputConnection(first, second);
  if (ShowHresultIfFailed(hr, u"MoveConnectedInputToEmptyInput")) return hr;
  std::swap(m_segmentSourceList[0], m_segmentSourceList[1]);
  if (OnFirstTwoSwapped) OnFirstTwoSwapped();
  return S_OK;
}

// An out-of-range n gives E_INVALIDARG. The local reference keeps the reader alive after it leaves
// the list, so it can still be removed from the graph; the callback runs with the list already
// shortened. Removing the last segment clears the project, which fires OnCleared as well.
HRESULT TJoinerProject::RemoveSegment(int n) {
  if (n < 0 || n >= SegmentCount()) return E_INVALIDARG;
  StopPreview();
  CComPtr<IBaseFilter> reader = m_segmentSourceList[n];
  ShowHresultIfFailed(DisconnectPinPair(Pin(reader, PINDIR_OUTPUT, 0)), u"DisconnectPin");
  m_segmentSourceList.erase(m_segmentSourceList.begin() + n);
  if (OnSegmentRemoved) OnSegmentRemoved(n);
  ShowHresultIfFailed(m_graph->RemoveFilter(reader), u"RemoveFilter");
  reader.Release();
  if (m_segmentSourceList.empty()) Clear();
  return S_OK;
}

// Moves segment b to index a. S_FALSE means nothing was done: equal or negative indices, no
// preview graph, no connected input b, or fewer than two connected inputs.
HRESULT TJoinerProject::MoveSegment(int a, int b) {
  if (a == b || a < 0 || b < 0 || !m_demux) return S_FALSE;
  CComPtr<IPin> input;
  if (FAILED(FindConnectedPin(m_demux, &input, PINDIR_INPUT, b))) return S_FALSE;
  const int connected = CountConnectedPins(m_demux, PINDIR_INPUT);
  if (connected <= 1 || b >= SegmentCount()) return S_FALSE;
  // With two segments any real move is a swap; b = 1 with a of 1 or more would leave the order
  // unchanged.
  if (connected == 2) {
    if (b == 1 && a >= 1) return S_FALSE;
    return SwapTwoSegments();
  }
  // The path is read before removal, since the reader goes with it; a then indexes the shortened
  // list, e.g. with [A, B, C], MoveSegment(0, 2) removes C and inserts it at 0, giving [C, A, B].
  const QString path = SegmentPath(b);
  HRESULT hr = RemoveSegment(b);
  if (FAILED(hr)) return hr;
  hr = AddSegment(path, a);
  // A file that cannot be reopened at its new place is tried at its old one,
  // so that a failed move does not silently drop the segment.
  if (FAILED(hr)) AddSegment(path, b);
  return hr;
}

// Can be called on an empty project: OnCleared fires only when a demultiplexer or a segment
// existed beforehand.
void TJoinerProject::Clear() {
  ReleaseSaveGraph();
  StopPreview();
  const bool had = m_demux || !m_segmentSourceList.empty();
  for (CComPtr<IBaseFilter> &reader : m_segmentSourceList)
    if (m_graph) m_graph->RemoveFilter(reader);
  m_segmentSourceList.clear();
  if (m_graph && m_demux) m_graph->RemoveFilter(m_demux);
  m_demux.Release();
  m_graph.Release();
  // Unlike ReleaseSaveGraph, this also drops the stream records and their enabled flags.
  ClearConnectInformation(true);
  if (had && OnCleared) OnCleared();
}

QStringList TJoinerProject::SegmentPaths() const {
  QStringList paths;
  for (const CComPtr<IBaseFilter> &reader : m_segmentSourceList) paths << CurFile(reader);
  return paths;
}

QString TJoinerProject::SegmentPath(int n) const {
  return n >= 0 && n < SegmentCount() ? CurFile(m_segmentSourceList[n]) : QString();
}

bool TJoinerProject::IsFileInUse(const QString &path) const {
  if (path.isEmpty()) return false;
  for (const QString &segment : SegmentPaths())
    if (segment == path || SameFile(segment, path)) return true;
  return false;
}

// Gives the ordinal, among the connected demultiplexer inputs, of the pin that reader n feeds, or
// -1 for a bad index, no graph or an unconnected reader; the loop ends when FindConnectedPin runs
// out of connected pins.
int TJoinerProject::InputIndexOfReader(int n) const {
  if (!m_demux || n < 0 || n >= SegmentCount()) return -1;
  CComPtr<IPin> peer = PeerOf(Pin(m_segmentSourceList[n], PINDIR_OUTPUT, 0));
  if (!peer) return -1;
  for (int k = 0;; ++k) {
    CComPtr<IPin> input;
    if (FAILED(FindConnectedPin(m_demux, &input, PINDIR_INPUT, k))) return -1;
    if (static_cast<IPin *>(input) == static_cast<IPin *>(peer)) return k;
  }
}

// Each span is the length an input takes on the joined timeline, worked out from its records by
// JoinedInputSpan, which is told whether the input is the first and whether it is the last.
// Without a demultiplexer the list is empty.
std::vector<LONGLONG> TJoinerProject::InputSpans() const {
  // One list of records per connected input, in playing order.
  std::vector<std::unique_ptr<SegmentRecords>> inputs;
  for (int k = 0; m_demux; ++k) {
    CComPtr<IPin> input;
    if (FAILED(FindConnectedPin(m_demux, &input, PINDIR_INPUT, k))) break;
    inputs.push_back(std::make_unique<SegmentRecords>(input));
  }
  std::vector<LONGLONG> spans;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::vector<MPEGSTREAMINFO> &records = inputs[k]->All();
    spans.push_back(ClockToRefTime(JoinedInputSpan(records.data(), static_cast<int>(records.size()), k == 0,
                                                   k + 1 == inputs.size())));
  }
  return spans;
}

LONGLONG TJoinerProject::GetPresentedTime() const {
  // The preview graph's position is what it presents: the time the last seek
  // located, on the joined timeline, plus the stream time played since.
  auto seeking = Query<IMediaSeeking>(m_graph, IID_IMediaSeeking);
  // -1 when seeking is missing, the format is not media time or the position is negative; the
  // result is capped at the joined duration when that is known.
  GUID format = GUID_NULL;
  LONGLONG t = 0;
  if (!seeking || FAILED(seeking->GetTimeFormat(&format)) || format != TIME_FORMAT_MEDIA_TIME ||
      FAILED(seeking->GetCurrentPosition(&t)) || t < 0)
    return -1;
  const LONGLONG duration = GetJoinedDuration();
  return duration > 0 ? std::min(t, duration) : t;
}

// Turns a joined-timeline time into a play position: the input index times 10000000 plus the
// fraction reached in that input, scaled to 10000000. Example with spans of 300000000 and
// 200000000: t = 400000000 passes the first input, leaving 100000000, which is halfway through the
// second, so the result is 10000000 + 5000000 = 15000000. Gives -1 for a negative t, no inputs or
// any span that is not positive.
LONGLONG TJoinerProject::PlayPositionAt(LONGLONG t) const {
  if (t < 0) return -1;
  // The inputs' lengths as the demultiplexer plays them.
  const std::vector<LONGLONG> durations = InputSpans();
  if (durations.empty()) return -1;
  for (LONGLONG d : durations)
    if (d <= 0) return -1;
  for (size_t k = 0; k < durations.size(); ++k) {
    const bool last = k + 1 == durations.size();
    if (t < durations[k] || last) {
      // The end of the last input stays within it.
      const LONGLONG within = std::min(t, durations[k] - 1);
      return static_cast<LONGLONG>(k) * 10000000LL +
             static_cast<LONGLONG>(static_cast<double>(within) / static_cast<double>(durations[k]) * 10000000.0);
    }
    t -= durations[k];
  }
  return -1;
}

// -10000000 when the current input cannot be read; otherwise the presented position, or the
// worker's position when that is unknown.
LONGLONG TJoinerProject::GetPlayPosition() const {
  auto props = Query<IKsPropertySet>(m_demux, IID_IKsPropertySet);
  DWORD current = static_cast<DWORD>(-1), returned = 0;
  if (!props || FAILED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CURRENT_INPUT, nullptr, 0, &current,
                                  sizeof(current), &returned)))
    return -10000000LL;
  // The demultiplexer's current input is the one its worker reads, which runs
  // ahead of the picture shown (into the next file near an input's end, and
  // so even while paused): the presented position comes first.
  const LONGLONG presented = PlayPositionAt(GetPresentedTime());
  if (presented >= 0) return presented;
  // Fallback: the worker's input index plus how far it has read in bytes, e.g. input 2 at byte 250
  // of 1000 gives 20000000 + 2500000.
  LONGLONG result = static_cast<LONGLONG>(static_cast<LONG>(current)) * 10000000LL;
  auto seeking = Query<IMediaSeeking>(m_demux, IID_IMediaSeeking);
  if (!seeking) return result;
  // The demultiplexer's time format is switched to bytes for the two readings and restored
  // afterwards, even when they fail.
  GUID format = TIME_FORMAT_MEDIA_TIME;
  seeking->GetTimeFormat(&format);
  seeking->SetTimeFormat(&TIME_FORMAT_BYTE);
  LONGLONG position = 0, length = 0;
  const bool read = SUCCEEDED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_BYTE_POSITION, nullptr, 0,
                                         &position, sizeof(position), &returned)) &&
                    SUCCEEDED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_BYTE_LENGTH, nullptr, 0,
                                         &length, sizeof(length), &returned));
  seeking->SetTimeFormat(&format);
  if (read && length > 0)
    result += static_cast<LONGLONG>(static_cast<float>(position) / static_cast<float>(length) * 10000000.0f);
  return result;
}

// ---- Saving -----------------------------------------------------------------------------------

HRESULT TJoinerProject::PrepareSaveGraph(QString *failedSegment) {
  // Any earlier save graph is released first; its stream records keep their enabled flags for the
  // new build. Fails with no segments or no preview demultiplexer.
  ReleaseSaveGraph();
  if (m_segmentSourceList.empty() || !m_demux) return E_FAIL;
  CComPtr<IGraphBuilder> graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void **>(&graph));
  if (ShowHresultIfFailed(hr, u"CoCreateInstance CLSID_FilterGraph")) return hr;
  CComPtr<IBaseFilter> demux;
  hr = CoCreateInstance(CLSID_Calvadex, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&demux));
  if (ShowHresultIfFailed(hr, u"CoCreateInstance CLSID_Calvadex")) return hr;
  hr = graph->AddFilter(demux, u"Calvadex");
  if (ShowHresultIfFailed(hr, u"AddFilter")) return hr;
  auto props = Query<IKsPropertySet>(demux, IID_IKsPropertySet);
  if (!props) {
    ShowHresultIfFailed(E_NOINTERFACE, u"QueryInterface IID_IKsPropertySet");
  } else {
    // The records come from the preview, never from a new search.
    BYTE off = 0;
    props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &off, 1);
  }

  // Every segment, or no save: a segment left out would be reported as a
  // successful join.
  for (int i = 0; i < SegmentCount(); ++i) {
    const QString path = SegmentPath(i);
    const char16_t *step = nullptr;
    CComPtr<IBaseFilter> reader;
    hr = path.isEmpty() ? E_FAIL : S_OK;
    if (FAILED(hr)) step = u"GetCurFile";
    if (SUCCEEDED(hr)) {
      hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void **>(&reader));
      if (FAILED(hr)) step = u"CoCreateInstance CLSID_AsyncReader";
    }
    if (SUCCEEDED(hr)) {
      hr = graph->AddFilter(reader, nullptr);
      if (FAILED(hr)) step = u"AddFilter";
    }
    if (SUCCEEDED(hr)) {
      // A file that vanished since it was added fails here.
      hr = QFileInfo(path).isFile() ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      if (SUCCEEDED(hr)) {
        auto source = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter);
        hr = source ? source->Load(Wide(path).c_str(), nullptr) : E_NOINTERFACE;
      }
      if (FAILED(hr)) step = u"Load";
    }
    // Segment i goes to input i of the new demultiplexer, in list order.
    CComPtr<IPin> input = Pin(demux, PINDIR_INPUT, i);
    if (SUCCEEDED(hr)) {
      hr = input ? graph->ConnectDirect(Pin(reader, PINDIR_OUTPUT, 0), input, nullptr) : E_FAIL;
      if (FAILED(hr)) step = u"ConnectDirect";
    }
    if (SUCCEEDED(hr)) {
      CComPtr<IPin> previewInput;
      // The records come from the preview's ith connected input, the pin the ith segment plays on
      // there.
      hr = FindConnectedPin(m_demux, &previewInput, PINDIR_INPUT, i);
      if (SUCCEEDED(hr)) hr = CopyStartEndInfoToAnotherPin(input, previewInput);
      if (FAILED(hr)) step = u"CopyStartEndInfoToAnotherPin";
    }
    // On failure the local graph and filters are released as they go out of scope. The message
    // numbers segments from 1 and names the failing step, with the code as eight hex digits.
    if (FAILED(hr)) {
      ShowHresultIfFailed(hr, reinterpret_cast<LPCWSTR>(step));
      if (failedSegment)
        *failedSegment = QStringLiteral("Segment %1 cannot be joined: %2\n(%3 failed, return code=0x%4)")
                             .arg(i + 1)
                             .arg(path)
                             .arg(QString::fromUtf16(step))
                             .arg(static_cast<unsigned>(hr), 8, 16, QLatin1Char('0'));
      return hr;
    }
  }
  // Kept for reading progress in bytes while the save runs.
  m_saveSeeking = Query<IMediaSeeking>(demux, IID_IMediaSeeking);

  hr = CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&m_saveMux));
  if (ShowHresultIfFailed(hr, u"CoCreateInstance CLSID_Bendimar")) {
    ReleaseSaveGraph();
    return hr;
  }
  hr = graph->AddFilter(m_saveMux, u"Mpeg Multiplexer");
  if (ShowHresultIfFailed(hr, u"AddFilter")) {
    ReleaseSaveGraph();
    return hr;
  }
  // Demultiplexer output i is offered to multiplexer input i; a pair that fails is only shown, and
  // BuildConnectInformation then applies the enabled flags.
  for (int i = 0;; ++i) {
    CComPtr<IPin> output = Pin(demux, PINDIR_OUTPUT, i);
    if (!output) break;
    CComPtr<IPin> input = Pin(m_saveMux, PINDIR_INPUT, i);
    ShowHresultIfFailed(input ? graph->ConnectDirect(output, input, nullptr) : E_FAIL, u"ConnectDirect");
  }
  BuildConnectInformation(demux, m_saveMux);
  // The media control holds a reference to the graph, which keeps the whole save graph alive after
  // the local pointers go.
  hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&m_saveControl));
  if (FAILED(hr)) ReleaseSaveGraph();
  return hr;
}

// One record per output and input at the same index, up to the shorter pin list. Records from an
// earlier build are reused, so their Enabled flags carry over and only pins and texts are
// refreshed. An enabled stream is connected if needed, through its demultiplexer's graph, and
// takes its stream kind from the connection type; a disabled stream is disconnected.
void TJoinerProject::BuildConnectInformation(IBaseFilter *demux, IBaseFilter *mux) {
  for (int i = 0;; ++i) {
    CComPtr<IPin> output = Pin(demux, PINDIR_OUTPUT, i);
    CComPtr<IPin> input = Pin(mux, PINDIR_INPUT, i);
    if (!output || !input) break;
    if (i >= static_cast<int>(m_connectInformation.size())) m_connectInformation.emplace_back();
    joiner::TConnectInformation &record = m_connectInformation[i];
    record.OutputPin = output;
    record.InputPin = input;
    record.NameText = ConnectionNameText(output);
    record.PropertyText = ConnectionPropertyText(output);
    if (record.Enabled) {
      if (!Connected(output)) {
        CComPtr<IBaseFilter> owner;
        owner.Attach(GetPinFilter(output));
        FILTER_INFO info{};
        // QueryFilterInfo adds a reference to the graph, which is released right after use.
        if (owner && SUCCEEDED(owner->QueryFilterInfo(&info)) && info.pGraph) {
          info.pGraph->ConnectDirect(output, input, nullptr);
          info.pGraph->Release();
        }
      }
      AM_MEDIA_TYPE type{};
      if (SUCCEEDED(output->ConnectionMediaType(&type))) {
        record.StreamKind = MediaTypeToStreamKind(&type);
        FreeMediaType(type);
      }
    } else if (Connected(output)) {
      DisconnectPinPair(output);
    }
  }
}

// The flag changes only when connecting or disconnecting succeeded, so it matches the pins;
// enabling a stream that is already connected just sets the flag.
HRESULT TJoinerProject::SetStreamEnabled(int n, bool enabled) {
  if (n < 0 || n >= static_cast<int>(m_connectInformation.size())) return E_INVALIDARG;
  joiner::TConnectInformation &record = m_connectInformation[n];
  if (!record.OutputPin || !record.InputPin) return E_FAIL;
  HRESULT hr = S_OK;
  if (enabled && !Connected(record.OutputPin)) {
    CComPtr<IBaseFilter> owner;
    owner.Attach(GetPinFilter(record.OutputPin));
    FILTER_INFO info{};
    if (!owner || FAILED(owner->QueryFilterInfo(&info)) || !info.pGraph) return E_FAIL;
    hr = info.pGraph->ConnectDirect(record.OutputPin, record.InputPin, nullptr);
    info.pGraph->Release();
  } else if (!enabled) {
    hr = DisconnectPinPair(record.OutputPin);
  }
  if (SUCCEEDED(hr)) record.Enabled = enabled ? 1 : 0;
  return hr;
}

// Counts multiplexer inputs that carry audio; unconnected inputs fail ConnectionMediaType and are
// skipped. Zero without a save graph.
int TJoinerProject::CountConnectedAudio() const {
  int count = 0;
  for (int i = 0;; ++i) {
    CComPtr<IPin> input = Pin(m_saveMux, PINDIR_INPUT, i);
    if (!input) break;
    AM_MEDIA_TYPE type{};
    if (SUCCEEDED(input->ConnectionMediaType(&type))) {
      if (type.majortype == MEDIATYPE_Audio) ++count;
      FreeMediaType(type);
    }
  }
  return count;
}

// The save demultiplexer is reached through the first record's output pin, and its container type
// is passed unchanged to the multiplexer as the output type.
HRESULT TJoinerProject::SetOutputTypeFromSource() {
  if (m_connectInformation.empty() || !m_connectInformation[0].OutputPin || !m_saveMux) return E_FAIL;
  CComPtr<IBaseFilter> demux;
  demux.Attach(GetPinFilter(m_connectInformation[0].OutputPin));
  auto props = Query<IKsPropertySet>(demux, IID_IKsPropertySet);
  auto muxProps = Query<IKsPropertySet>(m_saveMux, IID_IKsPropertySet);
  if (!props || !muxProps) return E_NOINTERFACE;
  DWORD type = 0, returned = 0;
  HRESULT hr =
      props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, &type, sizeof(type), &returned);
  if (FAILED(hr)) return hr;
  // No mapping: a transport stream stays a transport stream.
  return muxProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &type, sizeof(type));
}

HRESULT TJoinerProject::SetDvdPacking(bool on) {
  auto muxProps = Query<IKsPropertySet>(m_saveMux, IID_IKsPropertySet);
  if (!muxProps) return E_FAIL;
  BYTE value = on ? 1 : 0;
  return muxProps->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &value, 1);
}

// False without a save multiplexer or when the mask cannot be read; otherwise one bit of the
// reported compliance mask decides.
bool TJoinerProject::HasDvdCompliance() const {
  auto muxProps = Query<IKsPropertySet>(m_saveMux, IID_IKsPropertySet);
  DWORD mask = 0, returned = 0;
  if (!muxProps || FAILED(muxProps->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_DISC_COMPLIANCE, nullptr, 0, &mask,
                                        sizeof(mask), &returned)))
    return false;
  return (mask & 4) != 0;
}

// Adds a file writer to the multiplexer's graph, points it at path and connects multiplexer output
// 0 to it; Attach takes over the reference that QueryFilterInfo added. Each failure is shown and
// returned.
HRESULT TJoinerProject::ConnectFileWriter(const QString &path) {
  if (!m_saveMux) return E_FAIL;
  FILTER_INFO info{};
  HRESULT hr = m_saveMux->QueryFilterInfo(&info);
  if (FAILED(hr) || !info.pGraph) return FAILED(hr) ? hr : E_FAIL;
  CComPtr<IFilterGraph> graph;
  graph.Attach(info.pGraph);
  CComPtr<IBaseFilter> writer;
  hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void **>(&writer));
  if (SUCCEEDED(hr)) hr = graph->AddFilter(writer, u"Render");
  if (SUCCEEDED(hr)) {
    auto sink = Query<IFileSinkFilter>(writer, IID_IFileSinkFilter);
    hr = sink ? sink->SetFileName(Wide(path).c_str(), nullptr) : E_NOINTERFACE;
  }
  if (SUCCEEDED(hr)) hr = graph->ConnectDirect(Pin(m_saveMux, PINDIR_OUTPUT, 0), Pin(writer, PINDIR_INPUT, 0), nullptr);
  if (FAILED(hr)) ShowHresultMessage(hr, u"ConnectDirect error", 0);
  return hr;
}

void TJoinerProject::ClearConnectInformation(bool free) {
  for (joiner::TConnectInformation &record : m_connectInformation) {
    record.OutputPin.Release();
    record.InputPin.Release();
  }
  if (free) m_connectInformation.clear();
}

// The graph is stopped before its interfaces are released; stream records stay with their flags,
// only their pins released.
void TJoinerProject::ReleaseSaveGraph() {
  if (m_saveControl) m_saveControl->Stop();
  ClearConnectInformation(false);
  m_saveControl.Release();
  m_saveSeeking.Release();
  m_saveMux.Release();
}

// StartRenderGraph's 0 means started, which is what RunSaveGraph checks for.
int TJoinerProject::StartSave() { return StartRenderGraph(m_saveControl); }

// 0 after a stop; -1 without a save graph or when Stop fails.
int TJoinerProject::StopSave() { return m_saveControl && SUCCEEDED(m_saveControl->Stop()) ? 0 : -1; }

namespace {

// Shifts both values right by 8 bits until maximum fits a LONG, keeping their ratio; e.g. maximum
// 0x200000000 and value 0x100000000 become 0x2000000 and 0x1000000, still one half.
LONG Scale(LONGLONG value, LONGLONG maximum) {
  while (maximum > 0x7FFFFFFF) {
    maximum >>= 8;
    value >>= 8;
  }
  return static_cast<LONG>(value);
}

// Reads the position or duration in bytes and restores the earlier time format; -1 without seeking
// or when a step fails.
LONGLONG ByteReading(IMediaSeeking *seeking, bool position) {
  if (!seeking) return -1;
  GUID format = TIME_FORMAT_MEDIA_TIME;
  seeking->GetTimeFormat(&format);
  if (FAILED(seeking->SetTimeFormat(&TIME_FORMAT_BYTE))) return -1;
  LONGLONG value = -1;
  HRESULT hr = position ? seeking->GetCurrentPosition(&value) : seeking->GetDuration(&value);
  seeking->SetTimeFormat(&format);
  return SUCCEEDED(hr) ? value : -1;
}

}  // namespace

// Scaled with the same shifts as GetSaveProgress, so value and maximum fit an int progress range
// together.
int TJoinerProject::GetSaveProgressMax() const {
  const LONGLONG d = ByteReading(m_saveSeeking, false);
  return d > 0 ? Scale(d, d) : 0;
}

int TJoinerProject::GetSaveProgress() const {
  const LONGLONG d = ByteReading(m_saveSeeking, false);
  const LONGLONG p = ByteReading(m_saveSeeking, true);
  return d > 0 && p >= 0 ? Scale(p, d) : 0;
}

// Returns 3 when there is no graph or it cannot start, 2 on an abort, stream error or cancel, and
// 1 on completion; each path after the start stops the graph. Events are polled with 50 ms waits,
// with Qt events handled in between so the window stays live and cancel can turn true.
int TJoinerProject::RunSaveGraph(const std::function<bool()> &cancel) {
  if (!m_saveControl) return 3;
  auto events = Query<IMediaEvent>(m_saveControl, IID_IMediaEvent);
  if (!events || StartSave() != 0) return 3;
  for (;;) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
      // Each event's parameters are freed before its code is acted on, as GetEvent requires.
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE) break;
      if (code == EC_ERRORABORT || code == EC_USERABORT || code == EC_STREAM_ERROR_STOPPED) {
        StopSave();
        return 2;
      }
    }
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    if (cancel && cancel()) {
      StopSave();
      return 2;
    }
  }
  StopSave();
  return 1;
}

// Steps in order: check the target, build the save graph, set the output type and DVD packing,
// point the writer at TSafeSave's temporary file, run the graph through render (RunSaveGraph when
// none is given), and commit to target only on result 1. Each failure sets error, releases the
// save graph and returns false; success clears error.
bool TJoinerProject::Save(const QString &target, QString *error, const std::function<int(TJoinerProject &)> &render) {
  auto fail = [&](const QString &why) {
    if (error) *error = why;
    ReleaseSaveGraph();
    return false;
  };
  if (target.isEmpty()) return fail(QStringLiteral("No output file was given."));
  // The target may not be a segment file, since the writer would replace a file the graph reads
  // from.
  for (const QString &segment : SegmentPaths())
    if (SameFile(segment, target))
      return fail(QStringLiteral("The output file is one of the joined files:\n%1").arg(target));
  QString segmentError;
  HRESULT hr = PrepareSaveGraph(&segmentError);
  if (FAILED(hr))
    return fail(segmentError.isEmpty() ? QStringLiteral("The save graph cannot be built (return code=0x%1).")
                                             .arg(static_cast<unsigned>(hr), 8, 16, QLatin1Char('0'))
                                       : segmentError);
  SetOutputTypeFromSource();
  // A ".vob" target, in any letter case, turns DVD packing on after the output type is set.
  if (QFileInfo(target).suffix().compare(QLatin1String("vob"), Qt::CaseInsensitive) == 0) SetDvdPacking(true);
  TSafeSave save(target);
  if (!save.Begin()) return fail(save.Error());
  hr = ConnectFileWriter(save.TempPath());
  if (FAILED(hr)) {
    save.Abandon();
    return fail(QStringLiteral("ConnectDirect error (return code=0x%1).")
                    .arg(static_cast<unsigned>(hr), 8, 16, QLatin1Char('0')));
  }
  const int result = render ? render(*this) : RunSaveGraph();
  // The writer closes the file when the graph stops.
  ReleaseSaveGraph();
  // Result 3 means the graph never ran; any result other than 1 discards the temporary file.
  if (result != 1) {
    save.Abandon();
    return fail(result == 3 ? QStringLiteral("The file could not be written.")
                            : QStringLiteral("Writing the file failed or was cancelled; nothing was written."));
  }
  if (!save.Commit()) return fail(save.Error());
  if (error) error->clear();
  return true;
}

LONGLONG TJoinerProject::GetJoinedDuration() const {
  // The demultiplexer's duration is the joined timeline's: each input's
  // first picture right after the last of the one before, the other
  // streams of every input but the last ended with its pictures.
  auto seeking = Query<IMediaSeeking>(m_demux, IID_IMediaSeeking);
  LONGLONG duration = 0;
  // 0 stands for an unknown duration; callers such as GetPresentedTime then leave positions
  // uncapped.
  if (!seeking || FAILED(seeking->GetDuration(&duration)) || duration <= 0) return 0;
  return duration;
}
