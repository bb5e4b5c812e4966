// The demultiplexer object: interfaces, input pins and their connection,
// stream pins and the segment records of every input.
#include "filters/demux/Calvadex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "filters/common/GraphHelpers.h"
#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "stream/JoinedTimeline.h"
#include "win32/filtermessages.h"
#include "win32/taskmem.h"
#include "win32/win32.h"

namespace {

// -1 marks each time and byte position as unknown, so each input's values are found later for that
// input alone.
void ClearTimesAndPositions(MPEGSTREAMINFO *r) {
  r->llStartTime = r->llEndTime = -1;
  r->llFirstPackPos = r->llFirstPacketPos = r->llFirstUnitOffset = -1;
  r->llLastPackPos = r->llLastPacketPos = r->llLastUnitOffset = -1;
}

}  // namespace

// ---- CStreamIndexList -----------------------------------------------------------------------

HRESULT CStreamIndexList::Add(const MPEGSTREAMINFO *record, const CMpegInformation *check) {
  // A record with the same stream and sub-stream id is replaced by a deep copy, and passing the
  // stored record itself changes nothing. A new id is taken only when check's analysis has a
  // stream with that id; with a null check every new id is refused.
  if (!record) return E_POINTER;
  for (MPEGSTREAMINFO &r : m_records) {
    if (r.dwStreamId == record->dwStreamId && r.bSubStreamId == record->bSubStreamId) {
      if (&r == record) return S_OK;
      MPEGSTREAMINFO copy;
      std::memset(&copy, 0, sizeof(copy));
      CopyMpegStreamInfo(&copy, record);
      // The copy is made before the old record is freed, so the stored record is never left
      // without data.
      FreeMpegStreamInfo(&r);
      r = copy;
      Recompute();
      return S_OK;
    }
  }
  bool known = false;
  if (check) {
    for (int i = 0; i < check->GetStreamCount() && !known; ++i) {
      const MPEGSTREAMINFO *s = check->GetStream(i);
      known = s->dwStreamId == record->dwStreamId && s->bSubStreamId == record->bSubStreamId;
    }
  }
  if (!known) return E_FAIL;
  MPEGSTREAMINFO copy;
  std::memset(&copy, 0, sizeof(copy));
  CopyMpegStreamInfo(&copy, record);
  // List order is insertion order, and Get(n) indexes this order, not the stream ids.
  m_records.push_back(copy);
  Recompute();
  return S_OK;
}

const MPEGSTREAMINFO *CStreamIndexList::Get(int n) const {
  return n >= 0 && n < Count() ? &m_records[n] : nullptr;
}

void CStreamIndexList::Clear() {
  for (MPEGSTREAMINFO &r : m_records) FreeMpegStreamInfo(&r);
  m_records.clear();
  m_span = 0;
}

// The span runs from the earliest known start to the latest known end, compared on the 33-bit
// clock so a wrap still orders correctly. It is 0 when either end is unknown or the end is not
// after the start; start 90000 and end 180000 give 90000.
void CStreamIndexList::Recompute() {
  bool anyStart = false, anyEnd = false;
  LONGLONG start = 0, end = 0;
  for (const MPEGSTREAMINFO &r : m_records) {
    if (r.llStartTime >= 0 && (!anyStart || CompareClock33(r.llStartTime, start) < 0)) {
      start = r.llStartTime;
      anyStart = true;
    }
    if (r.llEndTime >= 0 && (!anyEnd || CompareClock33(r.llEndTime, end) > 0)) {
      end = r.llEndTime;
      anyEnd = true;
    }
  }
  m_span = anyStart && anyEnd && CompareClock33(end, start) > 0 ? WrapClock33(end - start) : 0;
}

// Each end uses the packet position plus its unit offset, counting a negative offset as 0, or the
// pack position when the packet position is unknown. For example, first packet 1000 with offset 20
// and last packet 50000 with offset -1 give 48980. An n past the end gives 0, and a negative n
// gives the largest length over all records.
LONGLONG CStreamIndexList::GetByteLength(int n) const {
  auto length = [](const MPEGSTREAMINFO &r) {
    const LONGLONG start = r.llFirstPacketPos >= 0 ? r.llFirstPacketPos + std::max<LONGLONG>(0, r.llFirstUnitOffset)
                                                   : r.llFirstPackPos;
    const LONGLONG end = r.llLastPacketPos >= 0 ? r.llLastPacketPos + std::max<LONGLONG>(0, r.llLastUnitOffset)
                                                : r.llLastPackPos;
    return end - start;
  };
  if (n >= 0) return n < Count() ? length(m_records[n]) : 0;
  LONGLONG best = 0;
  for (const MPEGSTREAMINFO &r : m_records) best = std::max(best, length(r));
  return best;
}

// ---- CDemuxInputPin -----------------------------------------------------------------------------

CDemuxInputPin::CDemuxInputPin(Calvadex *filter, HRESULT *phr, LPCWSTR name)
    : CBaseInputPin("Calvadex input pin", filter, filter->InputLock(), phr, name), m_pDemux(filter) {
  // An input may go while the graph plays: delivery moves to a neighbour.
  m_bCanReconnectWhenActive = TRUE;
}

HRESULT CDemuxInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // IKsPropertySet carries the segment record property handled by Set, Get and QuerySupported
  // below.
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDemuxInputPin::Inactive() {
  const HRESULT hr = CBaseInputPin::Inactive();
  // VFW_E_NO_ALLOCATOR is mapped to S_OK, so an input that never got an allocator goes inactive
  // without error.
  return hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

HRESULT CDemuxInputPin::CheckMediaType(const CMediaType *pmt) { return m_pDemux->CheckInputType(this, pmt); }

HRESULT CDemuxInputPin::CheckConnect(IPin *pin) {
  HRESULT hr = CBaseInputPin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  return m_pDemux->CheckInputConnect(this, pin);
}

HRESULT CDemuxInputPin::BreakConnect() {
  HRESULT hr = CBaseInputPin::BreakConnect();
  if (FAILED(hr)) return hr;
  // Also clears the segment records, in step with the worker.
  m_pDemux->OnInputDisconnect(this);
  return S_OK;
}

STDMETHODIMP CDemuxInputPin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) {
  // A connection is refused unless the filter is stopped; the leaving mark is cleared so a pin
  // that lost its input can take a new one.
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  m_bLeaving = false;
  return CBaseInputPin::ReceiveConnection(connector, pmt);
}

HRESULT CDemuxInputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  return m_pDemux->CompleteInputConnect(this, receivePin);
}

// The pin offers no media types of its own, so the upstream pin's types decide.
HRESULT CDemuxInputPin::GetMediaType(int, CMediaType *) { return E_UNEXPECTED; }

IAsyncReader *CDemuxInputPin::GetReader() {
  IPin *peer = GetConnected();
  if (!peer) return nullptr;
  IAsyncReader *reader = nullptr;
  // The reader comes back with the reference QueryInterface added, and the caller releases it.
  if (FAILED(peer->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader)))) return nullptr;
  return reader;
}

STDMETHODIMP CDemuxInputPin::Set(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData, DWORD cbPropData) {
  if (propSet != PROPSETID_MpegDemuxInput) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGDEMUX_PROPERTY_SEGMENT_RECORD) return E_PROP_ID_UNSUPPORTED;
  // Add stores a deep copy and takes only stream ids present in the filter's analysis.
  if (!propData || cbPropData < sizeof(MPEGSTREAMINFO)) return E_POINTER;
  // Durations and byte positions on other threads walk every input's records.
  std::lock_guard<std::recursive_mutex> records(m_pDemux->GetMpegInformation()->RecordsLock());
  return m_segments.Add(static_cast<const MPEGSTREAMINFO *>(propData), &m_pDemux->Analysis());
}

STDMETHODIMP CDemuxInputPin::Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData,
                                 LPVOID propData, DWORD cbPropData, DWORD *cbReturned) {
  if (propSet != PROPSETID_MpegDemuxInput) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGDEMUX_PROPERTY_SEGMENT_RECORD) return E_PROP_ID_UNSUPPORTED;
  // The size is reported even when the call fails, so a caller can learn the buffer it needs.
  if (cbReturned) *cbReturned = sizeof(MPEGSTREAMINFO);
  if (!instanceData || cbInstanceData < sizeof(DWORD) || !propData || cbPropData < sizeof(MPEGSTREAMINFO))
    return E_INVALIDARG;
  DWORD index = 0;
  // The index is copied byte-wise out of the caller's instance data.
  std::memcpy(&index, instanceData, sizeof(index));
  const MPEGSTREAMINFO *record = m_segments.Get(static_cast<int>(index));
  if (!record || index > 0x7FFFFFFF) return E_INVALIDARG;
  auto *copy = static_cast<MPEGSTREAMINFO *>(propData);
  // The buffer is zeroed before the deep copy, so nothing of the caller's earlier contents is read
  // as pointers.
  std::memset(copy, 0, sizeof(*copy));
  CopyMpegStreamInfo(copy, record);
  return S_OK;
}

STDMETHODIMP CDemuxInputPin::QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) {
  if (propSet != PROPSETID_MpegDemuxInput) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGDEMUX_PROPERTY_SEGMENT_RECORD) return E_PROP_ID_UNSUPPORTED;
  if (typeSupport) *typeSupport = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
  return S_OK;
}

// ---- CDemuxStreamPin -----------------------------------------------------------------------------

CDemuxStreamPin::CDemuxStreamPin(Calvadex *filter, HRESULT *phr, LPCWSTR name, int index)
    : CMpegStreamPin("Calvadex stream pin", filter, phr, name, index), m_pDemux(filter) {}

HRESULT CDemuxStreamPin::GetExtraProperty(DWORD id, LPVOID propData, DWORD cbPropData, DWORD *cbReturned) {
  if (id != MPEGPIN_PROPERTY_MARKED_STREAM_INFO) return E_PROP_ID_UNSUPPORTED;
  if (cbReturned) *cbReturned = sizeof(MPEGSTREAMINFO);
  // A null buffer only asks for the size.
  if (!propData) return S_OK;
  if (cbPropData < sizeof(MPEGSTREAMINFO)) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> records(m_pDemux->GetMpegInformation()->RecordsLock());
  const MPEGSTREAMINFO *record = m_pDemux->MarkedRecord(StreamIndex());
  // Without a marked record the buffer is left untouched and the call still succeeds.
  if (record) {
    auto *copy = static_cast<MPEGSTREAMINFO *>(propData);
    std::memset(copy, 0, sizeof(*copy));
    CopyMpegStreamInfo(copy, record);
  }
  return S_OK;
}

// ---- Calvadex: construction and interfaces ----------------------------------------------------------

CUnknown *Calvadex::CreateInstance(LPUNKNOWN outer, HRESULT *phr) { return CreateComObject<Calvadex>(outer, phr); }

Calvadex::Calvadex(LPUNKNOWN outer, HRESULT *phr)
    : CDemuxFilterBase("Quorbelline Calvadex", outer, phr, CLSID_Calvadex),
      CDemuxSeeking(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                        AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration,
                    &m_csFilter) {
  // This is an auto-reset event. A failure to create it is reported as E_OUTOFMEMORY, but only
  // when phr still holds success.
  m_hSeek = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hSeek && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
  // Analysis messages surface as filter messages.
  m_info.SetMessageSink([](LPCWSTR text, LPCWSTR caption) { RaiseFilterMessage(S_OK, text, caption, 0); });
  HRESULT hr = S_OK;
  // The filter starts with one input; CompleteInputConnect appends another whenever the last one
  // connects.
  auto *pin = new (std::nothrow) CDemuxInputPin(this, &hr, u"input 0");
  if (!pin) {
    if (phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
  } else {
    m_inputs.push_back(pin);
    if (FAILED(hr) && phr && SUCCEEDED(*phr)) *phr = hr;
  }
}

Calvadex::~Calvadex() {
  // Stream pins are retired first, and then all retired pins are deleted. The analysis is detached
  // after the inputs and marks go, and the work buffer and seek event are freed last.
  DeleteStreamPins();
  for (CDemuxOutputPin *pin : m_retiredPins) delete pin;
  m_retiredPins.clear();
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  CMpegInformation::DeleteParser(m_pPictureParser);
  delete m_pPictureSource;
  for (CDemuxInputPin *pin : m_inputs) delete pin;
  m_inputs.clear();
  for (MPEGSTREAMINFO &record : m_marked) FreeMpegStreamInfo(&record);
  m_marked.clear();
  ClearInputMark(&m_lastIn);
  ClearInputMark(&m_lastOut);
  m_info.Detach();
  if (m_pWork) CoTaskMemFree(m_pWork);
  if (m_hSeek) CloseHandle(m_hSeek);
}

HRESULT Calvadex::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages *>(this), ppv);
  if (riid == IID_IStreamDataSource) return GetInterface(static_cast<IStreamDataSource *>(this), ppv);
  return CDemuxFilterBase::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP Calvadex::GetPages(CAUUID *pages) {
  if (!pages) return E_POINTER;
  pages->cElems = 0;
  pages->pElems = nullptr;
  return S_OK;
}

// Inputs come first in pin numbering, followed by the base's stream pins.
int Calvadex::GetPinCount() { return static_cast<int>(m_inputs.size()) + CDemuxFilterBase::GetPinCount(); }

CBasePin *Calvadex::GetPin(int n) {
  const int inputs = static_cast<int>(m_inputs.size());
  if (n < 0) return nullptr;
  if (n < inputs) return m_inputs[n];
  return CDemuxFilterBase::GetPin(n - inputs);
}

// ---- Inputs ------------------------------------------------------------------------------------------

std::vector<CDemuxInputPin *> Calvadex::ConnectedInputs() {
  // The list keeps m_inputs order, and that order places inputs on the joined timeline.
  std::vector<CDemuxInputPin *> connected;
  for (CDemuxInputPin *pin : m_inputs)
    if (pin->IsConnected()) connected.push_back(pin);
  return connected;
}

// Counts connected pins only: with A connected, B not and C connected, C gets 1. An unconnected or
// unknown pin gives -1.
int Calvadex::ConnectedIndex(CDemuxInputPin *pin) {
  int index = 0;
  for (CDemuxInputPin *p : m_inputs) {
    if (!p->IsConnected()) continue;
    if (p == pin) return index;
    ++index;
  }
  return -1;
}

// Steps by direction, +1 or -1, skipping unconnected pins. It returns null at either end or for a
// pin not in the list.
CDemuxInputPin *Calvadex::NextConnected(CDemuxInputPin *pin, int direction) {
  auto it = std::find(m_inputs.begin(), m_inputs.end(), pin);
  if (it == m_inputs.end()) return nullptr;
  int i = static_cast<int>(it - m_inputs.begin()) + direction;
  for (; i >= 0 && i < static_cast<int>(m_inputs.size()); i += direction)
    if (m_inputs[i]->IsConnected()) return m_inputs[i];
  return nullptr;
}

// Picks the first stream whose id's low byte is an MPEG video stream id, 0xE0..0xEF, and falls
// back to stream 0.
int Calvadex::GetReferenceStream() const {
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const BYTE id = static_cast<BYTE>(m_info.GetStream(i)->dwStreamId & 0xFF);
    if (id >= 0xE0 && id <= 0xEF) return i;
  }
  return 0;
}

const MPEGSTREAMINFO *Calvadex::InputReference(CDemuxInputPin *pin) {
  return pin ? pin->Segments().Get(GetReferenceStream()) : nullptr;
}

LONGLONG Calvadex::InputByteLength(CDemuxInputPin *pin) {
  // A negative byte length is reported as 0.
  return pin ? std::max<LONGLONG>(0, pin->Segments().GetByteLength(GetReferenceStream())) : 0;
}

LONGLONG Calvadex::InputDuration(CDemuxInputPin *pin) {
  if (!pin) return 0;
  // What the input takes of the joined timeline: its pictures as shown, and
  // the first input's lead and the last input's tail; the delivery places
  // each input's first picture right after the last of the one before.
  const std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  // First and last are judged among connected inputs only, so unconnected pins between them do not
  // count.
  const bool first = !inputs.empty() && inputs.front() == pin, last = !inputs.empty() && inputs.back() == pin;
  const CStreamIndexList &records = pin->Segments();
  // JoinedInputSpan returns a span on the stream clock, which ClockToRefTime converts to reference
  // time.
  return ClockToRefTime(JoinedInputSpan(records.Records(), records.Count(), first, last));
}

LONGLONG Calvadex::InputOrigin(CDemuxInputPin *pin) {
  if (!pin) return -1;
  const std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  const bool first = !inputs.empty() && inputs.front() == pin;
  const CStreamIndexList &records = pin->Segments();
  return JoinedInputOrigin(records.Records(), records.Count(), first);
}

HRESULT Calvadex::CheckInputType(CDemuxInputPin *pin, const CMediaType *pmt) {
  if (!pmt) return E_POINTER;
  bool any = false;
  for (CDemuxInputPin *p : m_inputs) {
    // The checked pin is skipped, so a reconnecting pin is not compared with itself.
    if (p == pin || !p->IsConnected()) continue;
    any = true;
    if (p->CurrentMediaType() == *pmt) return S_OK;
  }
  // With no other connected input any type is accepted; otherwise the type must equal one an
  // existing input uses.
  return any ? VFW_E_NO_ACCEPTABLE_TYPES : S_OK;
}

HRESULT Calvadex::CheckInputConnect(CDemuxInputPin *, IPin *peer) {
  IAsyncReader *reader = nullptr;
  if (!peer || FAILED(peer->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader))) || !reader)
    return VFW_E_NO_ACCEPTABLE_TYPES;
  // The media type decides first: a reader whose type differs from the
  // connected inputs' is refused even when its streams would match.
  bool others = false, typeMatches = false;
  for (CDemuxInputPin *p : m_inputs) {
    if (p->IsConnected()) others = true;
  }
  if (others) {
    IEnumMediaTypes *types = nullptr;
    if (SUCCEEDED(peer->EnumMediaTypes(&types)) && types) {
      AM_MEDIA_TYPE *mt = nullptr;
      while (!typeMatches && types->Next(1, &mt, nullptr) == S_OK) {
        CMediaType offered(*mt);
        DeleteMediaType(mt);
        // A null pin makes CheckInputType compare against every connected input.
        typeMatches = CheckInputType(nullptr, &offered) == S_OK;
      }
      types->Release();
    }
    if (!typeMatches) {
      // The reader reference from QueryInterface is released on this path and after the probe
      // below.
      reader->Release();
      return VFW_E_NO_ACCEPTABLE_TYPES;
    }
  }
  // The probe is a separate analysis with its own reader reference, discarded when this call ends.
  std::unique_ptr<CDemuxInformation> probe(new (std::nothrow) CDemuxInformation);
  HRESULT hr = probe ? probe->AttachReader(reader) : E_OUTOFMEMORY;
  reader->Release();
  // Any attach failure other than lack of memory counts as an unacceptable input.
  if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : VFW_E_NO_ACCEPTABLE_TYPES;
  if (probe->GetPacketType() == MPEG_STREAM_UNKNOWN || probe->GetStreamCount() == 0) return VFW_E_NO_ACCEPTABLE_TYPES;
  // With no analysis attached yet, this is the first input and there is nothing to compare.
  if (!m_info.Reader()) return S_OK;
  // Every stream of the joined output must match the first input's; extra
  // streams of the new input are never delivered.
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *other = probe->GetStream(i);
    // The new input has fewer streams than the filter.
    if (!other) return MPEGERR_DIFFERENT_STREAM_COUNT;
    hr = CompareMpegStreamInfo(m_info.GetStream(i), other);
    // A success code other than S_OK from the comparison still refuses the input, as E_FAIL.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  }
  // A stream beyond the filter's has no pin: audio there would be lost from
  // the joined output, so such an input is refused as one short of a stream
  // is. (Other extra streams are never delivered.)
  for (int i = m_info.GetStreamCount(); i < probe->GetStreamCount(); ++i)
    if (IsAudioStream(probe->GetStream(i))) return MPEGERR_DIFFERENT_STREAM_COUNT;
  return S_OK;
}

void Calvadex::EnsureStreamTimes(CDemuxInformation *info, MPEGSTREAMINFO *record, CBufferedStream *source,
                                 bool wantStart, bool wantEnd) {
  const DWORD kind = info->GetPacketType();
  // Only the listed packet kinds are searched; any other kind leaves the record as it is.
  if (kind != 1 && kind != 2 && kind != 4 && kind != 8) return;
  // Only times still unknown, that is negative, are searched for.
  if (wantStart && record->llStartTime < 0) info->FindStreamStart(source, record);
  if (wantEnd && record->llEndTime < 0) info->FindStreamEnd(source, record);
}

HRESULT Calvadex::CompleteInputConnect(CDemuxInputPin *pin, IPin *peer) {
  IAsyncReader *reader = nullptr;
  if (!peer || FAILED(peer->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader))) || !reader)
    return VFW_E_NO_ACCEPTABLE_TYPES;
  HRESULT hr = S_OK;
  const bool first = m_info.Reader() == nullptr;
  // The source's name and type are captured before any analysis attaches, so attaching uses the
  // stored values instead of asking upstream again.
  CDemuxInformation::ReadSourceFile(reader, &pin->SourceFile());
  // Each input's records come from its own analysis (its PIDs, its sequence
  // headers); the first input's analysis becomes the filter's.
  std::unique_ptr<CDemuxInformation> own;
  CDemuxInformation *info = &m_info;
  if (first) {
    hr = m_info.AttachReader(reader, &pin->SourceFile());
    // A first input whose packet kind is unknown is refused.
    if (SUCCEEDED(hr) && m_info.GetPacketType() == MPEG_STREAM_UNKNOWN) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = CreateStreamPins();
    // Undoing pins and analysis here keeps m_info without a reader, so the next connection is
    // treated as first again.
    if (FAILED(hr)) {
      DeleteStreamPins();
      m_info.Detach();
    }
  } else {
    own.reset(new (std::nothrow) CDemuxInformation);
    hr = own ? own->AttachReader(reader, &pin->SourceFile()) : E_OUTOFMEMORY;
    info = own.get();
  }
  // The analyses hold their own reader references, so this one can go.
  reader->Release();
  if (FAILED(hr)) return hr;

  const int count = m_info.GetStreamCount();
  for (int i = 0; i < count; ++i) {
    // Stream slots that already hold a record are kept.
    if (pin->Segments().Get(i)) continue;
    const MPEGSTREAMINFO *source = info->GetStream(i);
    // When this input's analysis has fewer streams, the filter's record fills in, with its times
    // and positions cleared below.
    if (!source) source = m_info.GetStream(i);
    MPEGSTREAMINFO copy;
    std::memset(&copy, 0, sizeof(copy));
    CopyMpegStreamInfo(&copy, source);
    ClearTimesAndPositions(&copy);
    // Add checks ids against m_info, so a stream with another id fails and stops the loop. The
    // local copy is freed afterwards because Add stores its own.
    hr = pin->Segments().Add(&copy, &m_info);
    FreeMpegStreamInfo(&copy);
    if (FAILED(hr)) break;
  }
  const DWORD kind = info->GetPacketType();
  if (SUCCEEDED(hr) && m_bSeekStartEnd && (kind == 1 || kind == 2 || kind == 4 || kind == 8)) {
    // The search reads through a separate stream so the analysis's own source keeps its position.
    std::unique_ptr<CBufferedStream> source(info->CreateReader());
    for (int i = 0; source && i < pin->Segments().Count(); ++i) {
      MPEGSTREAMINFO copy;
      std::memset(&copy, 0, sizeof(copy));
      CopyMpegStreamInfo(&copy, pin->Segments().Get(i));
      // Every stream's own end: an input's streams run to their ends where
      // it ends the material, and a join ends them where its rule says.
      EnsureStreamTimes(info, &copy, source.get(), true, true);
      // The ids match, so this replaces the stored record; a failure keeps the old one.
      pin->Segments().Add(&copy, &m_info);
      FreeMpegStreamInfo(&copy);
    }
  }
  if (first) {
    // The analysis describes the current input from now on.
    // No input is current until delivery (or a seek) opens one.
    m_info.AttachInput(m_info.Reader(), pin->Segments().Records(), pin->Segments().Count(), &pin->SourceFile());
    m_pCurrent = nullptr;
    m_llStartStamp = NO_TIMESTAMP;
    m_start = m_located = {-1, -1, -1, -1};
  }
  // Connecting the last pin appends a new free input, so one is available for the next source.
  if (m_inputs.back() == pin) {
    HRESULT added = AppendInputPin();
    if (FAILED(added)) return added;
  }
  return S_OK;
}

HRESULT Calvadex::AppendInputPin() {
  WCHAR name[32];
  char text[32];
  std::snprintf(text, sizeof(text), "Input %d", static_cast<int>(m_inputs.size()));
  size_t i = 0;
  // The ASCII text is widened character by character, and the index loop stops before the buffer's
  // end.
  for (; text[i] && i + 1 < 32; ++i) name[i] = static_cast<WCHAR>(text[i]);
  name[i] = 0;
  HRESULT hr = S_OK;
  auto *pin = new (std::nothrow) CDemuxInputPin(this, &hr, name);
  if (!pin) return E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete pin;
    return hr;
  }
  m_inputs.push_back(pin);
  IncrementPinVersion();
  return S_OK;
}

HRESULT Calvadex::CreateStreamPins() {
  // Each analysis stream gets one pin with index i. On failure, pins added earlier stay, and the
  // callers remove them with DeleteStreamPins.
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    WCHAR name[kStreamPinNameChars];
    FormatStreamPinName(m_info, m_info.GetStream(i), name, kStreamPinNameChars);
    HRESULT hr = S_OK;
    auto *pin = new (std::nothrow) CDemuxStreamPin(this, &hr, name, i);
    if (!pin) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete pin;
      return hr;
    }
    hr = AddPin(pin);
    if (FAILED(hr)) {
      delete pin;
      return hr;
    }
  }
  // Bumping the pin version tells enumerators that the pin set changed.
  IncrementPinVersion();
  return S_OK;
}

void Calvadex::DeleteStreamPins() {
  bool any = false;
  while (CDemuxOutputPin *pin = GetStreamPin(0)) {
    DisconnectPinPair(pin);
    // Unlinked now, deleted with the filter: an input may go while the graph
    // manager walks this filter's pins (removing the filter disconnects the
    // input first), and a pin reference only holds the filter.
    RemovePin(pin);
    // Retired pins are deleted in the destructor.
    m_retiredPins.push_back(pin);
    any = true;
  }
  if (any) IncrementPinVersion();
}

HRESULT Calvadex::OnInputDisconnect(CDemuxInputPin *pin) {
  if (std::find(m_inputs.begin(), m_inputs.end(), pin) == m_inputs.end()) return E_INVALIDARG;
  // The worker walks the inputs and reads the current one's records: a step
  // blocked downstream (a paused renderer holding its sample) is released
  // first, as a seek does, and the input goes between two steps.
  const bool streaming = m_State != State_Stopped;
  // The flush begins before the delivery lock is taken, so a worker blocked downstream can let go
  // of it.
  if (streaming) DeliverBeginFlushAll();
  bool last = false;
  {
    CAutoLock lock(&m_csDelivery);
    if (streaming) DeliverEndFlushAll();
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    pin->SetLeaving(true);
    // Its marks go with it.
    if (m_lastIn.input == pin) ClearInputMark(&m_lastIn);
    if (m_lastOut.input == pin) ClearInputMark(&m_lastOut);
    // Only the current input needs delivery moved; the next connected input is preferred over the
    // one before.
    if (pin == m_pCurrent) {
      CDemuxInputPin *next = NextConnected(pin, 1);
      CDemuxInputPin *neighbour = next ? next : NextConnected(pin, -1);
      if (neighbour) {
        // The seek value is the neighbour's connected index times 10,000,000: index 2 gives
        // 20,000,000.
        LONGLONG value = static_cast<LONGLONG>(ConnectedIndex(neighbour)) * 10000000;
        SeekAndRestart(MpegSeekKind::InputPosition, &value, kSeekInputPositionBits);
      } else {
        // The last input is gone: no stream is left to deliver.
        CMpegInformation::DeleteParser(m_pParser);
        m_pParser = nullptr;
        m_pCurrent = nullptr;
        last = true;
      }
    }
    // The records are cleared under both locks so the worker never reads them half-cleared.
    pin->Segments().Clear();
  }
  // While other inputs remain, the filter keeps its pins and analysis.
  if (!last) return S_OK;
  // With the last input gone, the filter stops, drops its stream pins and marks, and detaches the
  // analysis. The next input then connects as the first.
  Stop();
  DeleteStreamPins();
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  for (MPEGSTREAMINFO &record : m_marked) FreeMpegStreamInfo(&record);
  m_marked.clear();
  m_info.Detach();
  return S_OK;
}

HRESULT Calvadex::OpenInput(CDemuxInputPin *input) {
  if (!input || !input->IsConnected() || std::find(m_inputs.begin(), m_inputs.end(), input) == m_inputs.end())
    return E_FAIL;
  // Reopening the current input keeps its parser and state.
  if (input == m_pCurrent) return S_OK;
  IAsyncReader *reader = input->GetReader();
  if (!reader) return E_FAIL;
  // The parser goes before the records lock is taken, since it reads the analysis being replaced.
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  // Readers on other threads never see the records being replaced.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  // Marks belong to the input they were taken on.
  for (MPEGSTREAMINFO &record : m_marked) FreeMpegStreamInfo(&record);
  m_marked.clear();
  HRESULT hr =
      m_info.AttachInput(reader, input->Segments().Records(), input->Segments().Count(), &input->SourceFile());
  // AttachInput holds its own reference, so the one from GetReader is released.
  reader->Release();
  if (FAILED(hr)) {
    m_pCurrent = nullptr;
    return hr;
  }
  m_pCurrent = input;
  // The start and located marks and the seek history are reset so nothing from the previous input
  // carries over.
  LeaveEnd();
  m_llStartStamp = NO_TIMESTAMP;
  m_start = m_located = {-1, -1, -1, -1};
  m_seekFrom.clear();
  return S_OK;
}

HRESULT Calvadex::GetCurrentSourceFileName(LPOLESTR *name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  if (!m_pCurrent || !m_pCurrent->IsConnected()) return E_FAIL;
  // The name the upstream source gave when the input connected: asking it
  // now would take its lock inside the records lock.
  const CDemuxInformation::SourceFile &file = m_pCurrent->SourceFile();
  if (!file.named || file.name.empty()) return E_FAIL;
  // The size includes the terminator; the caller frees the name with CoTaskMemFree.
  const size_t bytes = (file.name.size() + 1) * sizeof(WCHAR);
  *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!*name) return E_OUTOFMEMORY;
  std::memcpy(*name, file.name.c_str(), bytes);
  return S_OK;
}
