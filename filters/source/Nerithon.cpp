// The source filter object: interfaces, loading, pins and the control set.
#include "filters/source/Nerithon.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "filters/common/PropertyConventions.h"
#include "filters/source/NerithonProgramDialog.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"
#include "stream/ProgramStreamParser.h"
#include "stream/framework/CMpegStreamPin.h"
#include "win32/filtermessages.h"
#include "win32/taskmem.h"
#include "win32/win32.h"

namespace {

// Collects the PID of every stream record in the segment, in record order. A segment with no
// streams gives an empty list.
std::vector<DWORD> SegmentPids(const MPEGSTREAMS &segment) {
  std::vector<DWORD> pids;
  for (DWORD i = 0; i < segment.dwStreamCount; ++i) pids.push_back(segment.pStreams[i].dwPid);
  return pids;
}

// Wraps the opened stream so it is deleted when the caller's block ends. Callers check the result
// for null before they read through it.
std::unique_ptr<CBufferedStream> OpenReader(const std::u16string &path) {
  return std::unique_ptr<CBufferedStream>(OpenFileStream(path.c_str()));
}

// A script's segment keeps its streams' records, PIDs included: its program
// is the one that carries them. The user chose it when the segment was cut,
// so a script's load takes it without asking; a file that no longer has
// those PIDs gets the first program.
MpegProgramChooser SegmentProgram(const MPEGSTREAMS &segment) {
  // The PIDs are copied into the closure, so the chooser stays usable after the segment record
  // changes or goes away.
  std::vector<DWORD> pids = SegmentPids(segment);
  return [pids](const CTsProgramTable &table, WORD *tsid, WORD *program) {
    // ChooseProgram is asked with 0 as its third argument. The closure succeeds only on a positive
    // result, and any other result counts as no choice.
    return CMpegInformation::ChooseProgram(table, pids, 0, tsid, program) > 0;
  };
}

// A stream pin that also gives its stream's marked record (id 7), so the
// program can show where the marks put the clip's ends.
class CNerithonStreamPin : public CMpegStreamPin {
 public:
  // Keeps the filter as a Nerithon, because the marked record is found through its MarkedRecord,
  // not through the base filter.
  CNerithonStreamPin(Nerithon *filter, HRESULT *phr, LPCWSTR name, int index)
      : CMpegStreamPin("Nerithon stream pin", filter, phr, name, index), m_pSource(filter) {}

 protected:
  // Only the marked-record id is answered. The size is reported before the data is looked at, so a
  // call with null data works as a size query. A buffer smaller than one record is refused before
  // any lock is taken.
  HRESULT GetExtraProperty(DWORD id, LPVOID propData, DWORD cbPropData, DWORD *cbReturned) override {
    if (id != MPEGPIN_PROPERTY_MARKED_STREAM_INFO) return E_PROP_ID_UNSUPPORTED;
    if (cbReturned) *cbReturned = sizeof(MPEGSTREAMINFO);
    if (!propData) return S_OK;
    if (cbPropData < sizeof(MPEGSTREAMINFO)) return E_INVALIDARG;
    // The records lock stays held from the lookup through the copy. MarkedRecord hands out a
    // pointer into the filter's list, and that list must not change while it is read.
    std::lock_guard<std::recursive_mutex> records(m_pSource->GetMpegInformation()->RecordsLock());
    const MPEGSTREAMINFO *record = m_pSource->MarkedRecord(StreamIndex());
    // A stream with no marked record answers VFW_E_WRONG_STATE, not an empty record.
    if (!record) return VFW_E_WRONG_STATE;
    auto *copy = static_cast<MPEGSTREAMINFO *>(propData);
    std::memset(copy, 0, sizeof(*copy));  // the caller's bytes are not records to free
    CopyMpegStreamInfo(copy, record);
    return S_OK;
  }

 private:
  Nerithon *m_pSource;
};

}  // namespace

// The only way to construct the filter, since the constructor is private and CreateComObject is
// its friend.
CUnknown *Nerithon::CreateInstance(LPUNKNOWN outer, HRESULT *phr) { return CreateComObject<Nerithon>(outer, phr); }

// m_llClockBase starts with no timestamp, and both located positions start at -1s, meaning none
// has been located yet.
Nerithon::Nerithon(LPUNKNOWN outer, HRESULT *phr)
    : CDemuxFilterBase("Quorbelline Mpeg Source filter", outer, phr, CLSID_Nerithon),
      CDemuxSeeking(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                        AM_SEEKING_CanGetDuration,
                    &m_csFilter),
      m_llClockBase(NO_TIMESTAMP),
      m_locate{-1, -1, -1, -1},
      m_picture{-1, -1, -1, -1} {
  // An auto-reset event that starts unsignalled. A failure to create it is reported through phr
  // only while phr still shows success, so an earlier error is kept.
  m_hRestart = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hRestart && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
  m_info.SetMessageSink(&Nerithon::MessageFromAnalyser);
  // Asked only on an interactive load (Seek Start-End on).
  m_info.SetProgramChooser(&ChooseTransportProgram);
}

// Only a transport stream gets per-segment programs. For any other packet type the list is left
// empty and m_pUsedProgram becomes null.
void Nerithon::ReadSegmentPrograms() {
  std::vector<std::shared_ptr<const MpegProgramChoice>> programs;
  if (m_info.GetPacketType() == MPEG_STREAM_TRANSPORT) {
    // Segment 0 always uses the analyser's own choice, which it made when it opened segment 0's
    // file.
    const auto first = std::make_shared<const MpegProgramChoice>(m_info.GetProgramChoice());
    for (size_t i = 0; i < m_segments.size(); ++i) {
      const LPCWSTR path = m_segments[i].pwszPath;
      std::shared_ptr<const MpegProgramChoice> program = i == 0 ? first : nullptr;
      // Segments of one file share its tables.
      for (size_t j = 0; j < i && !program; ++j)
        if (path && m_segments[j].pwszPath && std::u16string_view(path) == m_segments[j].pwszPath)
          program = programs[j];
      if (!program) {
        // Another recording: its own program, chosen as the first file's was
        // (a program of another number needs no one asked again).
        auto own = std::make_shared<MpegProgramChoice>();
        // A segment without a path gets no reader.
        std::unique_ptr<CBufferedStream> reader(path ? OpenFileStream(path) : nullptr);
        if (CMpegInformation::ReadProgramTable(reader.get(), &own->table) &&
            CMpegInformation::ChooseProgram(own->table, SegmentPids(m_segments[i]), first->program, &own->tsid,
                                            &own->program) > 0) {
          // The PMT PID is looked up for the chosen stream id and program, so delivery can follow
          // that program's map.
          own->pmtPid = static_cast<DWORD>(own->table.GetPmtPid(own->tsid, own->program));
          program = std::move(own);
        } else {
          program = first;  // no tables of its own: it cannot play either way
        }
      }
      programs.push_back(std::move(program));
    }
  }
  // The swap happens under the records lock, because m_pUsedProgram is read beside the records on
  // other threads.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  m_segmentPrograms = std::move(programs);
  // m_pUsedProgram points into the shared choice held by the list, so it stays valid until the
  // next swap replaces the list.
  m_pUsedProgram = m_segmentPrograms.empty() ? nullptr : m_segmentPrograms[0].get();
}

// Pins go first because they keep pointers to the filter. In script mode the reader belongs to the
// current segment, so it is not deleted here.
Nerithon::~Nerithon() {
  DeletePins();
  ClearScript();
  // Each marked record is freed before the list is cleared, since the records own memory of their
  // own.
  for (MPEGSTREAMINFO &record : m_marked) FreeMpegStreamInfo(&record);
  m_marked.clear();
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  if (!m_bScriptMode) delete m_pReader;
  m_pReader = nullptr;
  if (m_pWork) CoTaskMemFree(m_pWork);
  if (m_hRestart) CloseHandle(m_hRestart);
}

// Analyser messages are raised with S_OK, so they inform the program and never count as a failure.
void Nerithon::MessageFromAnalyser(LPCWSTR text, LPCWSTR caption) { RaiseFilterMessage(S_OK, text, caption, 0); }

HRESULT Nerithon::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // Every interface the filter adds is answered here. Anything else falls through to the base
  // filter.
  if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter *>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages *>(this), ppv);
  if (riid == IID_IMpegInformation) return GetInterface(static_cast<IMpegInformation *>(this), ppv);
  if (riid == IID_IStreamDataSource) return GetInterface(static_cast<IStreamDataSource *>(this), ppv);
  return CDemuxFilterBase::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP Nerithon::Run(REFERENCE_TIME start) {
  // The next picture step locates afresh from the byte position it reaches.
  m_picture.llPackPos = -1;
  // The base Run does the state change. Only the picture position is forgotten first.
  return CDemuxFilterBase::Run(start);
}

// ---- Loading --------------------------------------------------------------------------------------

HRESULT Nerithon::LoadCore(LPCWSTR path) {
  // The old delivery reader goes whatever the new file turns out to be.
  CMpegInformation::DeleteParser(m_pParser);
  // The reader is deleted only outside script mode, for the same reason as in the destructor: a
  // script's reader is the segment's.
  m_pParser = nullptr;
  if (!m_bScriptMode) delete m_pReader;
  m_pReader = nullptr;
  m_path = path;
  // With Seek Start-End off the analyser loads quietly. Per the constructor's note, the program
  // chooser is then not asked.
  m_info.SetQuiet(m_bSeekStartEnd == 0);
  // Only the header is checked here. The handle is closed at once, and LoadScript opens the file
  // again by its path.
  HANDLE script = CheckKVTFileHead(path);
  if (script != INVALID_HANDLE_VALUE) {
    CloseFile(script);
    HRESULT hr = LoadScript(path);
    // A failed script load leaves the filter in plain mode with the new path already stored in
    // m_path.
    if (FAILED(hr)) {
      m_bScriptMode = false;
      return hr;
    }
    m_bScriptMode = true;
    // Never the chooser: the segment names its program, on any load.
    m_info.SetQuiet(false);
    // Segment 0's PIDs name the program for this open. The interactive chooser is put back right
    // after, so a later plain load asks again.
    m_info.SetProgramChooser(SegmentProgram(m_segments[0]));
    hr = m_info.Open(m_segments[0].pwszPath);
    m_info.SetProgramChooser(&ChooseTransportProgram);
    // An unknown packet type returns Open's own failure, or MPEGINFO_E_NONE_TYPE when Open
    // reported success yet found no type.
    if (m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) return FAILED(hr) ? hr : MPEGINFO_E_NONE_TYPE;
    ReadSegmentPrograms();
    m_nSegment = 0;
    return S_OK;
  }
  // Loading a plain file drops any earlier script and its segments.
  if (m_bScriptMode) ClearScript();
  m_bScriptMode = false;
  HRESULT hr = m_info.Open(path);
  if (m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) return FAILED(hr) ? hr : MPEGINFO_E_NONE_TYPE;
  return S_OK;
}

STDMETHODIMP Nerithon::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE *) {
  if (!fileName) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  // The worker reads through the delivery reader that a Load replaces.
  if (m_State != State_Stopped) return VFW_E_WRONG_STATE;

  // On failure the old pins are deleted but m_path keeps the new name, so GetCurFile reports the
  // file that failed.
  HRESULT hr = LoadCore(fileName);
  if (FAILED(hr)) {
    // The analysis that the old pins described is gone with the failed one.
    DeletePins();
    return hr;
  }
  const DWORD kind = m_info.GetPacketType();
  if (!m_bScriptMode) {
    // For these packet types, with Seek Start-End on, each stream whose start time is unknown is
    // searched for it. The video stream is also searched for its end. Each search opens its own
    // reader over the file, and it closes when that search ends.
    if (m_bSeekStartEnd && (kind == 1 || kind == 2 || kind == 4 || kind == 8)) {
      // GetVideoStreamIndex returns 0 when no stream has a video id, so stream 0's end is searched
      // for then.
      const int video = GetVideoStreamIndex();
      for (int i = 0; i < m_info.GetStreamCount(); ++i) {
        MPEGSTREAMINFO *record = m_info.GetStream(i);
        if (record->llStartTime < 0) {
          auto reader = OpenReader(m_path);
          if (reader) m_info.FindStreamStart(reader.get(), record);
        }
        if (i == video && record->llEndTime < 0) {
          auto reader = OpenReader(m_path);
          if (reader) m_info.FindStreamEnd(reader.get(), record);
        }
      }
      ResetMarkedStreams();
    }
    // This check applies only to plain files, because a script with an unknown type already failed
    // inside LoadCore.
    if (kind == MPEG_STREAM_UNKNOWN) return E_FAIL;
  }

  // Pins are rebuilt only after the analysis succeeds, one for each record the analyser now holds.
  DeletePins();
  hr = CreatePins();
  if (FAILED(hr)) return hr;

  // The cached lengths and the seek and delivery state go back to their after-load values. A -1
  // here means not located or not looked at yet.
  m_llDuration = 0;
  m_llByteLength = 0;
  m_llClockBase = NO_TIMESTAMP;
  m_llUnshownSpan = 0;
  LeaveEnd();
  m_bLastPictureKnown = false;
  m_nHoldsPictures = -1;
  SetLocate({-1, -1, -1, -1});
  m_picture = {-1, -1, -1, -1};
  m_bTrimAtFirstUnit = false;
  m_bAfterSeek = false;
  // In script mode each segment's cut span is read before OpenDelivery, because SegmentShownSpan
  // needs those spans.
  if (m_bScriptMode) ReadSegmentCuts();
  OpenDelivery();
  return S_OK;
}

void Nerithon::FormatPinName(const MPEGSTREAMINFO *record, WCHAR *name, size_t count) const {
  FormatStreamPinName(m_info, record, name, count);
}

// Makes one pin per stream record, and the pin's index is the record's index. The pin version is
// bumped only after every pin has been added.
HRESULT Nerithon::CreatePins() {
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    WCHAR name[kStreamPinNameChars];
    FormatPinName(m_info.GetStream(i), name, kStreamPinNameChars);
    HRESULT hr = S_OK;
    // The nothrow form turns an allocation failure into E_OUTOFMEMORY. A pin's own failure comes
    // back through hr and deletes that pin.
    CMpegStreamPin *pin = new (std::nothrow) CNerithonStreamPin(this, &hr, name, i);
    if (!pin) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete pin;
      return hr;
    }
    AddPin(pin);
  }
  IncrementPinVersion();
  return S_OK;
}

void Nerithon::DeletePins() {
  bool any = false;
  // Pin 0 is taken on every pass, so the loop runs until GetStreamPin(0) returns none.
  while (CDemuxOutputPin *pin = GetStreamPin(0)) {
    // A connected peer must not keep pointing at a deleted pin.
    IPin *peer = pin->GetConnected();
    if (peer) {
      // Both ends are disconnected, so neither the peer nor the pin keeps the connection.
      peer->Disconnect();
      pin->Disconnect();
    }
    delete pin;
    any = true;
  }
  // The version changes only when a pin was actually removed, so deleting with no pins does not
  // disturb anyone who watches the pin list.
  if (any) IncrementPinVersion();
}

STDMETHODIMP Nerithon::GetCurFile(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) {
  if (!fileName) return E_POINTER;
  CAutoLock lock(&m_csFilter);
  *fileName = nullptr;
  if (m_path.empty()) return E_FAIL;
  // The terminator is included. A 10-character path needs (10 + 1) × sizeof(WCHAR) bytes, which is
  // 22 with 2-byte WCHAR.
  const size_t bytes = (m_path.size() + 1) * sizeof(WCHAR);
  *fileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*fileName) return E_OUTOFMEMORY;
  std::memcpy(*fileName, m_path.c_str(), bytes);
  if (pmt) {
    switch (m_info.GetPacketType()) {
      case MPEG_STREAM_SYSTEM:
        pmt->majortype = MEDIATYPE_Stream;
        pmt->subtype = MEDIASUBTYPE_MPEG1System;
        break;
      case MPEG_STREAM_PROGRAM:
        pmt->majortype = MEDIATYPE_MPEG2_PACK;
        pmt->subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
        break;
      case MPEG_STREAM_TRANSPORT:
        pmt->majortype = MEDIATYPE_MPEG2_PACK;
        pmt->subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
        break;
      case MPEG_STREAM_ELEMENTARY:
        // An elementary file reports video when it has a video stream, and audio otherwise. With
        // neither, the major type and subtype are left as the caller passed them.
        if (m_info.GetFirstVideoIndex() >= 0) {
          pmt->majortype = MEDIATYPE_Video;
          pmt->subtype = MEDIASUBTYPE_MPEG1Payload;
        } else if (m_info.GetFirstAudioIndex() >= 0) {
          pmt->majortype = MEDIATYPE_Audio;
          pmt->subtype = MEDIASUBTYPE_MPEG1Payload;
        }
        break;
      default:
        break;
    }
    pmt->formattype = FORMAT_None;
  }
  return S_OK;
}

STDMETHODIMP Nerithon::GetPages(CAUUID *pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  // The caller owns the one-element array and frees it with CoTaskMemFree.
  pages->pElems = static_cast<GUID *>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->cElems = 1;
  pages->pElems[0] = CLSID_NerithonPropertyPage;
  return S_OK;
}

int Nerithon::GetVideoStreamIndex() const {
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    // Only the low byte of the stream id is tested. 0xE0 through 0xEF are the MPEG video stream
    // ids.
    const BYTE id = static_cast<BYTE>(m_info.GetStream(i)->dwStreamId & 0xFF);
    if (id >= 0xE0 && id <= 0xEF) return i;
  }
  // 0 comes back when no stream has a video id, the same answer as when stream 0 is the video.
  return 0;
}

bool Nerithon::IsFileInUse(LPCWSTR path) const {
  if (!path) return false;
  auto matches = [path](LPCWSTR file) {
    // The path matches when it names the same file regardless of case, or when PathIsPrefixOf
    // reports it as a prefix of that file's path.
    return file && (lstrcmpiW(path, file) == 0 || PathIsPrefixOf(path, file));
  };
  // In script mode each segment's file is checked and m_path is not.
  if (m_bScriptMode) {
    for (const MPEGSTREAMS &segment : m_segments)
      if (matches(segment.pwszPath)) return true;
    return false;
  }
  return !m_path.empty() && matches(m_path.c_str());
}

// ---- PROPSETID_MpegFilterControl -----------------------------------------------------------------

STDMETHODIMP Nerithon::Set(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData, DWORD cbPropData) {
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  switch (id) {
    case MPEGCTRL_PROPERTY_SEEK_START_END:
      if (!propData || cbPropData < 1) return E_POINTER;
      // Only the first byte is kept, and any nonzero value switches the start and end search on
      // for the next Load.
      m_bSeekStartEnd = *static_cast<BYTE *>(propData);
      return S_OK;
    case MPEGCTRL_PROPERTY_MARK_IN_OUT:
      // The data is not read: a non-null data pointer selects the out mark, and a nonzero size
      // asks for the other end to be reset.
      return MarkInOut(propData != nullptr, cbPropData > 0);
    case MPEGCTRL_PROPERTY_APPEND_SEGMENT:
    case MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT: {
      // Both operations need the script's path from the data. The id then picks which one runs.
      if (!propData || cbPropData == 0) return E_POINTER;
      std::u16string script;
      const HRESULT hr = PathFromProperty(propData, cbPropData, &script);
      if (FAILED(hr)) return hr;
      return id == MPEGCTRL_PROPERTY_APPEND_SEGMENT ? AppendToKVTScript(script.c_str())
                                                    : RemoveLastKVTRecord(script.c_str());
    }
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
}

STDMETHODIMP Nerithon::Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                           DWORD cbPropData, DWORD *cbReturned) {
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  HRESULT hr = S_OK;
  switch (id) {
    case MPEGCTRL_PROPERTY_FILE_NAME: {
      const DWORD size = static_cast<DWORD>((m_path.size() + 1) * sizeof(WCHAR));
      // When BeginPropertyGet returns false, hr holds the result to return, whether that is a size
      // answer or an error. Otherwise the buffer is known to be large enough.
      if (!BeginPropertyGet(size, propData, cbPropData, cbReturned, PropertyGetMode::SizeQuery, E_POINTER, &hr))
        return hr;
      std::memcpy(propData, m_path.c_str(), size);
      return S_OK;
    }
    case MPEGCTRL_PROPERTY_SEEK_START_END:
      if (!BeginPropertyGet(1, propData, cbPropData, cbReturned, PropertyGetMode::SizeQuery, E_POINTER, &hr))
        return hr;
      *static_cast<BYTE *>(propData) = m_bSeekStartEnd;
      return S_OK;
    case MPEGCTRL_PROPERTY_STREAMS:
      if (!BeginPropertyGet(sizeof(MPEGSTREAMS), propData, cbPropData, cbReturned, PropertyGetMode::SizeQuery,
                            E_POINTER, &hr))
        return hr;
      return GetStreamsInfo(static_cast<MPEGSTREAMS *>(propData));
    case MPEGCTRL_PROPERTY_SEGMENT_COUNT:
      if (!BeginPropertyGet(4, propData, cbPropData, cbReturned, PropertyGetMode::SizeQuery, E_POINTER, &hr))
        return hr;
      *static_cast<DWORD *>(propData) = m_bScriptMode ? static_cast<DWORD>(m_segments.size()) : 0;
      return S_OK;
    case MPEGCTRL_PROPERTY_COMPATIBILITY:
      // The data is the other list itself: all of it must be there.
      if (!BeginPropertyGet(sizeof(MPEGSTREAMS), propData, cbPropData, cbReturned, PropertyGetMode::NoSizeQuery, E_POINTER, &hr))
        return hr;
      return CompareStreamLayout(static_cast<const MPEGSTREAMS *>(propData));
    case MPEGCTRL_PROPERTY_FILE_IN_USE: {
      // The path to check comes in the instance data, and the answer is one byte: 1 in use, 0 not.
      if (!instanceData) return E_POINTER;
      if (!BeginPropertyGet(1, propData, cbPropData, cbReturned, PropertyGetMode::NoSizeQuery, E_POINTER, &hr))
        return hr;
      std::u16string path;
      hr = PathFromProperty(instanceData, cbInstanceData, &path);
      if (FAILED(hr)) return hr;
      *static_cast<BYTE *>(propData) = IsFileInUse(path.c_str()) ? 1 : 0;
      return S_OK;
    }
    default:
      // Ids not handled above are tried against the control properties shared with the other
      // filters before being refused.
      if (GetSharedControlProperty(id, propData, cbPropData, cbReturned, &hr)) return hr;
      return E_PROP_ID_UNSUPPORTED;
  }
}

STDMETHODIMP Nerithon::QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) {
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  DWORD support = 0;
  // Only the ids listed here are reported. Any other id, even one that Get or Set handles, answers
  // E_PROP_ID_UNSUPPORTED.
  switch (id) {
    case MPEGCTRL_PROPERTY_FILE_NAME:
    case MPEGCTRL_PROPERTY_STREAMS:
    case MPEGCTRL_PROPERTY_SEGMENT_COUNT:
    case MPEGCTRL_PROPERTY_COMPATIBILITY:
    case MPEGCTRL_PROPERTY_DISC_COMPLIANCE:
      support = KSPROPERTY_SUPPORT_GET;
      break;
    case MPEGCTRL_PROPERTY_SEEK_START_END:
      support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
      break;
    case MPEGCTRL_PROPERTY_MARK_IN_OUT:
    case MPEGCTRL_PROPERTY_APPEND_SEGMENT:
      support = KSPROPERTY_SUPPORT_SET;
      break;
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
  // A null typeSupport still succeeds. The caller then only learns that the id is known.
  if (typeSupport) *typeSupport = support;
  return S_OK;
}

// ---- IMpegInformation (what the control set and the tools need) ------------------------------------

STDMETHODIMP Nerithon::GetStreamsInfo(MPEGSTREAMS *list) {
  if (!list) return E_POINTER;
  const int count = m_info.GetStreamCount();
  MPEGSTREAMINFO *streams = nullptr;
  if (count > 0) {
    // The records are deep-copied into zeroed task memory that the caller owns. With no streams,
    // pStreams is null.
    streams = static_cast<MPEGSTREAMINFO *>(AllocZeroedTaskMem(count * sizeof(MPEGSTREAMINFO)));
    if (!streams) return E_OUTOFMEMORY;
    for (int i = 0; i < count; ++i) CopyMpegStreamInfo(&streams[i], m_info.GetStream(i));
  }
  list->pwszPath = nullptr;
  // The list describes the analyser's file and no segment, so it carries no path and -1 as its
  // segment reader.
  list->hSegmentReader = static_cast<DWORD_PTR>(-1);
  list->dwPacketType = m_info.GetPacketType();
  list->dwMuxRate = m_info.GetMuxRate();
  list->llFileSize = m_info.GetFileSize();
  list->dwReserved = m_info.GetReserved();
  list->dwStreamCount = static_cast<DWORD>(count);
  list->pStreams = streams;
  return S_OK;
}

HRESULT Nerithon::CompareStreamLayout(const MPEGSTREAMS *other) {
  if (!other) return E_POINTER;
  const int count = m_info.GetStreamCount();
  // Checks run from coarse to fine: count, packet type, then each stream's ids, then
  // CompareMpegStreamInfo. The first difference found is returned.
  if (static_cast<int>(other->dwStreamCount) != count) return MPEGERR_DIFFERENT_STREAM_COUNT;
  if (other->dwPacketType != m_info.GetPacketType()) return MPEGERR_DIFFERENT_PACK_TYPE;
  // A list that claims streams but carries no array counts as a different stream count.
  if (count > 0 && !other->pStreams) return MPEGERR_DIFFERENT_STREAM_COUNT;
  for (int i = 0; i < count; ++i) {
    const MPEGSTREAMINFO *a = m_info.GetStream(i);
    const MPEGSTREAMINFO *b = &other->pStreams[i];
    if (a->dwStreamId != b->dwStreamId || a->bSubStreamId != b->bSubStreamId) return MPEGERR_DIFFERENT_STREAM_ID;
    HRESULT hr = CompareMpegStreamInfo(a, b);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// GetPicture and the IStreamDataSource methods: NerithonInformation.cpp.

STDMETHODIMP Nerithon::GetPackStartValues(LONG *pValue, LONGLONG *pFirst, LONGLONG *pSecond, LONGLONG *pThird,
                                          LONGLONG *pFourth) {
  // Every output is set to -1 first, so a parser that is not a program stream parser leaves -1s
  // behind with E_NOTIMPL.
  if (pValue) *pValue = -1;
  for (LONGLONG *p : {pFirst, pSecond, pThird, pFourth})
    if (p) *p = -1;
  auto *parser = dynamic_cast<CProgramStreamParser *>(m_pParser);
  if (!parser) return E_NOTIMPL;
  if (pValue) *pValue = static_cast<LONG>(parser->GetProgramMuxRate());
  // Only the mux rate and the first value are filled; the second through fourth stay -1.
  if (pFirst) *pFirst = parser->GetLastScrBits();
  return S_OK;
}

STDMETHODIMP Nerithon::GetMuxStartTime(LONG streamId, LONG *pValue) {
  if (!pValue) return E_POINTER;
  // A negative id asks for the later of the video and audio start values.
  if (streamId < 0)
    *pValue = static_cast<LONG>(std::max(m_info.GetVideoStartValue(), m_info.GetAudioStartValue()));
  else if (streamId >= 0xE0 && streamId <= 0xEF)
    *pValue = static_cast<LONG>(m_info.GetVideoStartValue());
  else if (streamId >= 0xC0 && streamId <= 0xCF)
    *pValue = static_cast<LONG>(m_info.GetAudioStartValue());
  // An id outside both ranges leaves *pValue unchanged and still returns S_OK.
  return S_OK;
}

STDMETHODIMP Nerithon::GetMuxTimingOffset(LONG *pValue, LONGLONG from, LONGLONG to) {
  if (!pValue) return E_POINTER;
  *pValue = static_cast<LONG>(m_info.GetMuxTimingOffset(from, to));
  return S_OK;
}

STDMETHODIMP Nerithon::GetMuxTimingValue(LONGLONG *pValue, LONG n) {
  if (!pValue) return E_POINTER;
  *pValue = m_info.GetMuxTimingValue(n);
  return S_OK;
}
