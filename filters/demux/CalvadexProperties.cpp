// The control set, the input selection, marks and appending, and the
// single picture through the video decoder's still-picture service.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "filters/common/PropertyConventions.h"
#include "filters/demux/Calvadex.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"
#include "win32/taskmem.h"
#include "win32/win32.h"

namespace {

bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

// True when path names file, or a folder that holds it: whole path
// components compared exactly (paths here are case-sensitive).
bool PathNamesOrHolds(LPCWSTR path, LPCWSTR file) {
  // Null or empty arguments never match, so the later read of path[i - 1] always has a character
  // before it.
  if (!path || !file || !*path) return false;
  size_t i = 0;
  // The shared prefix is compared character by character, so file must begin with the whole of
  // path; a shorter file fails here at its terminator.
  for (; path[i]; ++i)
    if (path[i] != file[i]) return false;
  // A match ends on a component boundary: "C:/v" against "C:/v/a.mpg" stops at i = 4, where
  // file[4] is '/', so it matches; "C:/vid" against "C:/video.mpg" stops at i = 6 on 'e' with
  // path[5] = 'd', so it doesn't. A path that ends in a separator matches anything below it.
  return !file[i] || IsSeparator(file[i]) || IsSeparator(path[i - 1]);
}

// The upstream file name of an input pin's peer (task memory), or null.
LPOLESTR PeerFileName(CDemuxInputPin *pin) {
  // An unconnected pin has no peer, so it has no name.
  IPin *peer = pin->GetConnected();
  if (!peer) return nullptr;
  PIN_INFO info{};
  // QueryPinInfo hands back a counted reference to the peer's filter, released at the end of this
  // function.
  if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter) return nullptr;
  LPOLESTR name = nullptr;
  IFileSourceFilter *source = nullptr;
  // Only a filter that exposes IFileSourceFilter gives a name; any other upstream filter yields
  // null.
  if (SUCCEEDED(info.pFilter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source)))) {
    // The name GetCurFile allocates belongs to the caller, who must free it with CoTaskMemFree.
    if (FAILED(source->GetCurFile(&name, nullptr))) name = nullptr;
    source->Release();
  }
  info.pFilter->Release();
  return name;
}

}  // namespace

// ---- PROPSETID_MpegFilterControl and PROPSETID_MpegDemuxInput --------------------------------------------

STDMETHODIMP Calvadex::Set(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData, DWORD cbPropData) {
  std::u16string path;
  // The input set has one property: the data carry the path of the file whose input becomes
  // current.
  if (propSet == PROPSETID_MpegDemuxInput) {
    if (id != MPEGDEMUX_PROPERTY_SELECT_INPUT) return E_PROP_SET_UNSUPPORTED;
    // An empty or missing buffer fails before any attempt to read a path from it.
    if (!propData || cbPropData == 0) return E_POINTER;
    const HRESULT hr = PathFromProperty(propData, cbPropData, &path);
    return FAILED(hr) ? hr : SelectInputByFile(path.c_str());
  }
  // Every property below belongs to the filter control set.
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  switch (id) {
    case MPEGCTRL_PROPERTY_SEEK_START_END:
    case MPEGCTRL_PROPERTY_ALL_STREAMS:
      // Both flags share one handler: one byte is read, and any nonzero value turns the flag on.
      if (!propData || cbPropData == 0) return E_POINTER;
      (id == MPEGCTRL_PROPERTY_SEEK_START_END ? m_bSeekStartEnd : m_bAllStreams) = *static_cast<BYTE *>(propData);
      return S_OK;
    case MPEGCTRL_PROPERTY_MARK_IN_OUT:
      // Both arguments come from the buffer's shape and not its contents: a present buffer marks
      // the out point rather than the in point, and a nonzero size also resets the other end.
      return MarkInOut(propData != nullptr, cbPropData > 0);
    case MPEGCTRL_PROPERTY_APPEND_SEGMENT: {
      if (!propData || cbPropData == 0) return E_POINTER;
      const HRESULT hr = PathFromProperty(propData, cbPropData, &path);
      return FAILED(hr) ? hr : AppendSegment(path.c_str());
    }
    case MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT:
      if (!propData || cbPropData == 0) return E_POINTER;
      // The buffer is checked first, so a call with no data returns E_POINTER rather than
      // E_PROP_ID_UNSUPPORTED.
      return E_PROP_ID_UNSUPPORTED;
    case MPEGCTRL_PROPERTY_RESTART_AT:
      // Eight bytes are needed to hold one LONGLONG.
      if (!propData || cbPropData < 8) return E_POINTER;
      return RestartAt(static_cast<LONGLONG *>(propData));
    case MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET:
      if (!propData || cbPropData < 8) return E_POINTER;
      return SetDownstreamTimeOffset(*static_cast<LONGLONG *>(propData));
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
}

STDMETHODIMP Calvadex::Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                           DWORD cbPropData, DWORD *cbReturned) {
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  HRESULT hr = S_OK;
  // BeginPropertyGet checks the caller's buffer against the size and, when it returns false,
  // leaves the result to return in hr.
  auto begin = [&](DWORD size, PropertyGetMode mode) {
    return BeginPropertyGet(size, propData, cbPropData, cbReturned, mode, E_POINTER, &hr);
  };
  switch (id) {
    case MPEGCTRL_PROPERTY_SEEK_START_END:
    case MPEGCTRL_PROPERTY_ALL_STREAMS:
      if (!begin(1, PropertyGetMode::SizeQuery)) return hr;
      *static_cast<BYTE *>(propData) = id == MPEGCTRL_PROPERTY_SEEK_START_END ? m_bSeekStartEnd : m_bAllStreams;
      return S_OK;
    case MPEGCTRL_PROPERTY_SEGMENT_COUNT:
      if (!begin(4, PropertyGetMode::SizeQuery)) return hr;
      *static_cast<DWORD *>(propData) = static_cast<DWORD>(m_inputs.size());
      return S_OK;
    case MPEGCTRL_PROPERTY_FILE_IN_USE: {
      // The path to test travels in the instance data, and the answer, 1 or 0, goes back in one
      // byte.
      if (!instanceData) return E_POINTER;
      if (!begin(1, PropertyGetMode::NoSizeQuery)) return hr;
      std::u16string path;
      hr = PathFromProperty(instanceData, cbInstanceData, &path);
      if (FAILED(hr)) return hr;
      *static_cast<BYTE *>(propData) = IsFileInUse(path.c_str()) ? 1 : 0;
      return S_OK;
    }
    case MPEGCTRL_PROPERTY_PICTURE:
      // The caller's buffer size travels in *cbReturned.
      if (!cbReturned) return E_POINTER;
      // The buffer size travels in *cbReturned, so a null cbReturned fails before the picture is
      // requested.
      return GetPicture(cbReturned, static_cast<BYTE *>(propData));
    case MPEGCTRL_PROPERTY_BYTE_POSITION:
      if (!begin(8, PropertyGetMode::NoSizeQuery)) return hr;
      return GetBytePosition(static_cast<LONGLONG *>(propData));
    case MPEGCTRL_PROPERTY_BYTE_LENGTH:
      if (!begin(8, PropertyGetMode::NoSizeQuery)) return hr;
      return GetInputLength(static_cast<LONGLONG *>(propData));
    case MPEGCTRL_PROPERTY_CURRENT_INPUT: {
      if (!begin(4, PropertyGetMode::NoSizeQuery)) return hr;
      std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
      // The records lock keeps a join on the worker thread from changing the current input while
      // its index is looked up.
      const int index = m_pCurrent ? ConnectedIndex(m_pCurrent) : -1;
      if (index < 0) {
        *static_cast<DWORD *>(propData) = static_cast<DWORD>(ConnectedInputs().size());
        return E_FAIL;
      }
      *static_cast<DWORD *>(propData) = static_cast<DWORD>(index);
      return S_OK;
    }
    case MPEGCTRL_PROPERTY_CONTAINER_TYPE: {
      // The kind is that of the current input, which the worker replaces at a join.
      std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
      GetSharedControlProperty(id, propData, cbPropData, cbReturned, &hr);
      return hr;
    }
    default:
      // The disc compliance reads the pins' media types, which take the records lock themselves.
      if (GetSharedControlProperty(id, propData, cbPropData, cbReturned, &hr)) return hr;
      return E_PROP_ID_UNSUPPORTED;
  }
}

STDMETHODIMP Calvadex::QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) {
  // Only the filter control set is described; the input set isn't queried here.
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  DWORD support = 0;
  // Only what this filter answers.
  switch (id) {
    case MPEGCTRL_PROPERTY_SEGMENT_COUNT:
    case MPEGCTRL_PROPERTY_DISC_COMPLIANCE:
    case MPEGCTRL_PROPERTY_FILE_IN_USE:
    case MPEGCTRL_PROPERTY_START_TIME:
    case MPEGCTRL_PROPERTY_CONTAINER_TYPE:
    case MPEGCTRL_PROPERTY_BYTE_POSITION:
    case MPEGCTRL_PROPERTY_BYTE_LENGTH:
    case MPEGCTRL_PROPERTY_CURRENT_INPUT:
    case MPEGCTRL_PROPERTY_PICTURE:
      support = KSPROPERTY_SUPPORT_GET;
      break;
    case MPEGCTRL_PROPERTY_SEEK_START_END:
    case MPEGCTRL_PROPERTY_ALL_STREAMS:
      support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
      break;
    case MPEGCTRL_PROPERTY_MARK_IN_OUT:
    case MPEGCTRL_PROPERTY_APPEND_SEGMENT:
    case MPEGCTRL_PROPERTY_RESTART_AT:
    case MPEGCTRL_PROPERTY_DOWNSTREAM_OFFSET:
      support = KSPROPERTY_SUPPORT_SET;
      break;
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
  // typeSupport may be null, which makes this a plain test of whether the id is known.
  if (typeSupport) *typeSupport = support;
  return S_OK;
}

const MPEGSTREAMINFO *Calvadex::MarkedRecord(int index) const {
  // An index outside the marked copies gives null, as it does before any mark is set.
  return index >= 0 && index < static_cast<int>(m_marked.size()) ? &m_marked[index] : nullptr;
}

// ---- Files -------------------------------------------------------------------------------------------------

bool Calvadex::IsFileInUse(LPCWSTR path) {
  // Every input pin is asked; pins without a file source upstream are skipped.
  if (!path) return false;
  for (CDemuxInputPin *pin : m_inputs) {
    LPOLESTR name = PeerFileName(pin);
    if (!name) continue;
    const bool match = PathNamesOrHolds(path, name);
    // The name is freed before the result is acted on, so a match leaks nothing.
    CoTaskMemFree(name);
    if (match) return true;
  }
  return false;
}

HRESULT Calvadex::SelectInputByFile(LPCWSTR path) {
  for (CDemuxInputPin *pin : m_inputs) {
    IAsyncReader *reader = pin->GetReader();
    // GetReader serves only as a test that the pin is connected: its reference is released at
    // once.
    if (!reader) continue;
    reader->Release();
    LPOLESTR name = PeerFileName(pin);
    if (!name) continue;
    // Unlike IsFileInUse, this takes only an exact, case-sensitive match of the whole name.
    const bool match = lstrcmpW(name, path) == 0;
    CoTaskMemFree(name);
    if (!match) continue;
    if (pin == m_pCurrent) return S_OK;
    // The worker reads through the analysis that this replaces: a step
    // blocked downstream is released first, as a seek does.
    const bool streaming = m_State != State_Stopped;
    // The flush begins before m_csDelivery is taken, so a worker blocked delivering downstream
    // returns and releases the lock; otherwise taking the lock could wait forever.
    if (streaming) DeliverBeginFlushAll();
    CAutoLock lock(&m_csDelivery);
    if (streaming) DeliverEndFlushAll();
    // OpenInput runs under the delivery lock, so the worker never reads halfway through the swap.
    return OpenInput(pin);
  }
  return E_FAIL;
}

// ---- Marks and appending ------------------------------------------------------------------------------------

HRESULT Calvadex::MarkInOut(bool out, bool resetOtherEnd) {
  std::lock_guard<std::recursive_mutex> lock(m_info.RecordsLock());
  const int count = m_info.GetStreamCount();
  if (!m_pCurrent || count == 0) return VFW_E_WRONG_STATE;
  // The marked copies follow the current input's stream count, which can change when another input
  // is opened.
  if (static_cast<int>(m_marked.size()) != count) ResetMarkCopies(m_info, &m_marked);
  auto findEnd = [this](MPEGSTREAMINFO *record) {
    // Stream times are found through a reader of its own, apart from the reader delivery uses.
    std::unique_ptr<CBufferedStream> reader(m_info.CreateReader());
    if (reader) EnsureStreamTimes(&m_info, record, reader.get(), false, true);
  };
  auto locate = [this](int i, LONGLONG *time, LONGLONG *stamp, DemuxPositionSet *located, LONGLONG position) {
    LocateStream(i, time, stamp, located, nullptr, position, true, true);
    return S_OK;
  };
  // An in point at the end of the material would leave the segment empty.
  if (m_bAtEnd && !out) return KVT_E_SEGMENT_EMPTY;
  if (m_bMarkToEnd && out) {
    // At the end of the material every stream runs to its own end: the last
    // GOP, and the audio past the last picture as a remux keeps it.
    MarkStreamEnds(m_info, m_marked, resetOtherEnd, findEnd);
  } else {
    const HRESULT hr = ApplyMarks(m_info, m_marked, GetReferenceStream(), out, resetOtherEnd, m_start,
                                  m_llStartStamp, findEnd, locate);
    if (hr != S_OK) return hr;
  }
  // Remembered with its input, for a range whose other end lies in another.
  InputMark &mark = out ? m_lastOut : m_lastIn;
  // The mark keeps deep copies of the records, freed by ClearInputMark, so a later join or reset
  // leaves them intact.
  ClearInputMark(&mark);
  mark.input = m_pCurrent;
  for (const MPEGSTREAMINFO &record : m_marked) {
    MPEGSTREAMINFO copy;
    std::memset(&copy, 0, sizeof(copy));
    CopyMpegStreamInfo(&copy, &record);
    mark.records.push_back(copy);
  }
  // The other end went back to the input's own.
  if (resetOtherEnd) ClearInputMark(out ? &m_lastIn : &m_lastOut);
  return S_OK;
}

void Calvadex::ClearInputMark(InputMark *mark) {
  // Each record owns data that FreeMpegStreamInfo releases before the vector forgets it.
  for (MPEGSTREAMINFO &record : mark->records) FreeMpegStreamInfo(&record);
  mark->records.clear();
  mark->input = nullptr;
}

HRESULT Calvadex::AppendSegment(LPCWSTR scriptPath) {
  if (!scriptPath) return E_POINTER;
  // The name and the marks of one input, however far the worker has gone.
  std::lock_guard<std::recursive_mutex> lock(m_info.RecordsLock());
  // A range across inputs: the current input holds one of its ends, another
  // connected input the other.
  auto elsewhere = [this](const InputMark &mark) {
    // The other mark counts only when its input is still connected and its copies match the
    // current stream count, as AppendRange indexes them by stream.
    return mark.input && mark.input != m_pCurrent && ConnectedIndex(mark.input) >= 0 &&
           static_cast<int>(mark.records.size()) == m_info.GetStreamCount();
  };
  // Order decides the direction: an out mark here with an in mark elsewhere runs from that input
  // to this one.
  if (m_pCurrent && m_lastOut.input == m_pCurrent && elsewhere(m_lastIn))
    return AppendRange(scriptPath, m_lastIn.input, m_pCurrent);
  if (m_pCurrent && m_lastIn.input == m_pCurrent && elsewhere(m_lastOut))
    return AppendRange(scriptPath, m_pCurrent, m_lastOut.input);
  // Marks that hold nothing, or an out point before the in point (the
  // segment's times would run backwards), are not written.
  const int reference = GetReferenceStream();
  if (!m_marked.empty() && reference >= 0 && reference < static_cast<int>(m_marked.size())) {
    if (const MPEGSTREAMINFO *record = m_info.GetStream(reference)) {
      // Only the reference stream's marked span is checked; a failure such as reversed marks
      // returns before the script is opened.
      const HRESULT span = CheckMarkedSpan(m_marked[reference], *record);
      if (FAILED(span)) return span;
    }
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  bool created = false;
  // The script is opened before the source name is fetched, so each later failure must close it.
  HRESULT hr = OpenScriptForAppend(scriptPath, &file, &created);
  if (FAILED(hr)) return hr;
  LPOLESTR name = nullptr;
  hr = GetCurrentSourceFileName(&name);
  if (FAILED(hr)) {
    CloseFile(file);
    return hr;
  }
  // Without marks the whole input is the segment.
  std::vector<MPEGSTREAMINFO> records;
  if (!m_marked.empty()) {
    records = m_marked;
  } else {
    // The current input's own segment records are used unchanged when nothing is marked.
    for (int i = 0; i < m_pCurrent->Segments().Count(); ++i) records.push_back(*m_pCurrent->Segments().Get(i));
  }
  // One record is written: the source file's name followed by one entry for each stream.
  hr = AppendKVTRecord(file, name, records.data(), static_cast<DWORD>(records.size()));
  CoTaskMemFree(name);
  CloseFile(file);
  return hr;
}

HRESULT Calvadex::AppendRange(LPCWSTR scriptPath, CDemuxInputPin *from, CDemuxInputPin *to) {
  const int first = ConnectedIndex(from), last = ConnectedIndex(to);
  if (first < 0 || last < 0) return E_FAIL;
  // An out point in an input before the in point's runs backwards.
  if (last < first) return KVT_E_MARKS_REVERSED;
  const std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  const int reference = GetReferenceStream();
  struct Part {
    std::u16string name;
    std::vector<MPEGSTREAMINFO> records;
  };
  std::vector<Part> parts;
  auto freeParts = [&parts] {
    for (Part &part : parts)
      for (MPEGSTREAMINFO &record : part.records) FreeMpegStreamInfo(&record);
  };
  HRESULT hr = S_OK;
  for (int n = first; n <= last && SUCCEEDED(hr); ++n) {
    CDemuxInputPin *input = inputs[static_cast<size_t>(n)];
    const CStreamIndexList &segments = input->Segments();
    // Each input in the range needs a named source file and the same stream count as the current
    // input, or the whole range fails.
    if (!input->SourceFile().named || input->SourceFile().name.empty() || segments.Count() != m_info.GetStreamCount()) {
      hr = E_FAIL;
      break;
    }
    Part part{input->SourceFile().name, {}};
    for (int i = 0; i < segments.Count(); ++i) {
      MPEGSTREAMINFO copy;
      std::memset(&copy, 0, sizeof(copy));
      CopyMpegStreamInfo(&copy, segments.Get(i));
      // Only the first part starts at the in mark and only the last ends at the out mark; parts
      // between keep their whole segments.
      if (n == first) SetFirstUnit(&copy, &m_lastIn.records[static_cast<size_t>(i)]);
      if (n == last) SetLastUnit(&copy, &m_lastOut.records[static_cast<size_t>(i)]);
      part.records.push_back(copy);
    }
    // The part holds something, or (an in point at its input's end, an out
    // point at its start) nothing that could be lost.
    const HRESULT span = reference < segments.Count() ? CheckMarkedSpan(part.records[static_cast<size_t>(reference)],
                                                                        *segments.Get(reference))
                                                      : S_OK;
    parts.push_back(std::move(part));
    // An empty part at either end is dropped: with inputs 0 to 2 and the in mark at the end of
    // input 0, only parts 1 and 2 are written. An empty part in the middle fails the whole range.
    if (span == KVT_E_SEGMENT_EMPTY && (n == first || n == last)) {
      for (MPEGSTREAMINFO &record : parts.back().records) FreeMpegStreamInfo(&record);
      parts.pop_back();
    } else if (FAILED(span)) {
      hr = span;
    }
  }
  // A range whose end parts were both dropped, with nothing between them, holds nothing to write.
  if (SUCCEEDED(hr) && parts.empty()) hr = KVT_E_SEGMENT_EMPTY;
  if (FAILED(hr)) {
    freeParts();
    return hr;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  bool created = false;
  hr = OpenScriptForAppend(scriptPath, &file, &created);
  if (FAILED(hr)) {
    freeParts();
    return hr;
  }
  // Every part or none: a failure cuts the script back to where it ended.
  const LONGLONG end = SeekFile(file, 0, FILE_END);
  for (const Part &part : parts) {
    hr = end < 0 ? HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
                 : AppendKVTRecord(file, part.name.c_str(), part.records.data(),
                                   static_cast<DWORD>(part.records.size()));
    if (FAILED(hr)) break;
  }
  // The script is cut back only when the seek lands exactly at the old end.
  if (FAILED(hr) && end >= 0 && SeekFile(file, end, FILE_BEGIN) == end) SetEndOfFile(file);
  CloseFile(file);
  freeParts();
  return hr;
}

// ---- Single picture --------------------------------------------------------------------------------------------

HRESULT Calvadex::GetPicture(DWORD *pcbBuffer, BYTE *pBuffer) {
  if (!pcbBuffer) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  // m_pWork is set only while a picture request is running, so a second request during one fails.
  if (m_pWork) return E_FAIL;
  DWORD kind = MPEG_STREAM_UNKNOWN;
  {
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    // The kind is read under the records lock, as a join on the worker may replace it.
    kind = m_info.GetPacketType();
  }
  if (kind == MPEG_STREAM_UNKNOWN) return E_FAIL;
  // The picture is read through a reader of its own from the start of the
  // first input, so a request never moves delivery.
  std::vector<CDemuxInputPin *> connected = ConnectedInputs();
  if (connected.empty()) return E_FAIL;
  // This analysis belongs to the request alone, built from the first connected input, and is
  // destroyed when the function returns.
  std::unique_ptr<CDemuxInformation> info(new (std::nothrow) CDemuxInformation);
  if (!info) return E_OUTOFMEMORY;
  IAsyncReader *reader = connected.front()->GetReader();
  HRESULT hr = reader ? info->AttachInput(reader, connected.front()->Segments().Records(),
                                          connected.front()->Segments().Count(), &connected.front()->SourceFile())
                      : E_FAIL;
  if (reader) reader->Release();
  if (FAILED(hr)) return hr;
  const int video = info->GetFirstVideoIndex();
  if (video < 0) return E_FAIL;
  m_pPictureSource = info->CreateReader();
  if (!m_pPictureSource) return E_OUTOFMEMORY;
  const MPEGSTREAMINFO *r = info->GetStream(video);
  // A record with no known first pack starts the parser at byte 0.
  const LONGLONG start = r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
  if (kind == MPEG_STREAM_ELEMENTARY) {
    // An elementary stream is read from the start of its file.
    m_pPictureSource->Seek(0, 0);
  } else {
    m_pPictureParser = info->CreateParser(m_pPictureSource);
    if (m_pPictureParser) m_pPictureParser->SetPosition(start, -1);
  }
  m_pWork = static_cast<BYTE *>(AllocZeroedTaskMem(kWorkBufferSize));
  if (!m_pWork) hr = E_OUTOFMEMORY;
  // Read with the first input's own records (its PIDs), not the current input's.
  m_pPictureInfo = info.get();
  // FillBuffer and GetPictureLayout only work while m_pPictureInfo is set, that is, within this
  // call.
  if (SUCCEEDED(hr)) hr = RequestStillPicture(static_cast<IStreamDataSource *>(this), pcbBuffer, pBuffer);
  // The pointer is cleared before info is destroyed at scope exit, and the parser is deleted
  // before the source it was created on.
  m_pPictureInfo = nullptr;
  CMpegInformation::DeleteParser(m_pPictureParser);
  m_pPictureParser = nullptr;
  delete m_pPictureSource;
  m_pPictureSource = nullptr;
  if (m_pWork) CoTaskMemFree(m_pWork);
  m_pWork = nullptr;
  return hr;
}

STDMETHODIMP Calvadex::FillBuffer(BYTE **ppRead, BYTE **ppEnd) {
  if (!ppRead || !ppEnd) return E_POINTER;
  // Only valid during GetPicture, when the work buffer, source and picture analysis all exist.
  if (!m_pWork || !m_pPictureSource || !m_pPictureInfo) return E_FAIL;
  LONG unread = 0;
  // KeepUnreadBytes reports in unread how many bytes of the work buffer are still held; new data
  // goes in after them.
  if (FAILED(KeepUnreadBytes(m_pWork, kWorkBufferSize, ppRead, ppEnd, &unread))) return E_INVALIDARG;
  const CDemuxInformation &info = *m_pPictureInfo;
  const DWORD kind = info.GetPacketType();
  // Any other packet type fails here.
  if (kind != 1 && kind != 2 && kind != 4 && kind != 8) return E_FAIL;
  // A read never exceeds kFillBytes or the space left after the held bytes.
  const LONG room = std::min<LONG>(kFillBytes, kWorkBufferSize - unread);
  LONG got = 0;
  if (room > 0) {
    if (kind == MPEG_STREAM_ELEMENTARY) {
      got = static_cast<LONG>(m_pPictureSource->Read(m_pWork + unread, static_cast<DWORD>(room)));
    } else {
      if (!m_pPictureParser) return E_NOTIMPL;
      const int video = info.GetFirstVideoIndex();
      // Without a video stream, the first record is read instead.
      const MPEGSTREAMINFO *record = info.GetStream(video < 0 ? 0 : video);
      std::vector<BYTE> scratch(CMpegParser::kMaxPayload);
      // The parser writes into a payload-sized scratch buffer, and only the clamped count is
      // copied on, so the work buffer never takes more than room.
      got = record ? m_pPictureParser->ReadStreamData(scratch.data(), room, record) : 0;
      got = std::clamp<LONG>(got, 0, room);
      if (got > 0) std::memcpy(m_pWork + unread, scratch.data(), got);
    }
  }
  // Nothing read signals the end of the data with S_FALSE, and *ppEnd is left unchanged.
  if (got <= 0) return S_FALSE;
  *ppEnd = m_pWork + unread + got;
  return S_OK;
}

STDMETHODIMP Calvadex::GetPictureLayout(BYTE **ppBuffer, LONG *pStride, LONG *pReserved, LONG *pWidth,
                                        LONG *pHeight) {
  if (!m_pPictureInfo) return E_FAIL;
  const int video = m_pPictureInfo->GetFirstVideoIndex();
  // The layout comes from the first video stream's format in the picture analysis; a null format
  // is passed on unchanged.
  const MPEG_VIDEO_FORMAT *format = video >= 0 ? GetVideoFormat(m_pPictureInfo->GetStream(video)) : nullptr;
  return GetPictureLayoutOf(format, m_pWork, ppBuffer, pStride, pReserved, pWidth, pHeight);
}

// The single picture has no time stamps or source positions to report.
STDMETHODIMP Calvadex::GetTimeStamp(LONGLONG *, LONGLONG *, LONGLONG) { return E_NOTIMPL; }
STDMETHODIMP Calvadex::GetSourcePosition(LONGLONG *, LONGLONG) { return E_NOTIMPL; }
