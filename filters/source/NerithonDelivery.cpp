// Delivery: the worker's read step, sample times and the progress event.
#include <algorithm>
#include <cstring>

#include "filters/common/GraphHelpers.h"
#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/framework/CMpegStreamPin.h"
#include "win32/win32.h"

namespace {

constexpr LONGLONG kProgressInterval = 3000000;  // 0.3 s in FILETIME units
constexpr LONG kElementaryBlock = 2048;

LONGLONG FileTimeNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

// ---- Opening and resetting ----------------------------------------------------------------------

void Nerithon::OpenDelivery() {
  // The parser is deleted before the reader it was created over; the reader is deleted here only
  // outside script mode.
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  if (!m_bScriptMode) delete m_pReader;
  m_pReader = nullptr;
  if (m_bScriptMode) {
    SelectSegment(0);
  } else {
    m_pReader = OpenFileStream(m_path.c_str());
    if (m_pReader && m_bSeekStartEnd) {
      const DWORD kind = m_info.GetPacketType();
      if (kind == MPEG_STREAM_ELEMENTARY || ((kind == 2 || kind == 4 || kind == 8) && m_info.GetStreamCount() > 0))
        m_picture = LocateFirstIPicture(m_info, m_pReader);
    }
  }
  // The LPCM start cut is cleared before the reset below, which then only disarms it.
  m_lpcmStart.Clear();
  // The start of a script's playback is a cut like every join after it: its
  // first GOP's leading pictures refer to pictures that were cut away.
  if (m_bScriptMode) {
    // ResetDeliveryAtCut runs ResetDelivery itself, then plans the leading cut; the segment's tail
    // is planned after that.
    ResetDeliveryAtCut();
    PlanSegmentTail();
  } else {
    ResetDelivery();
  }
}

// The segment end is the largest last pack or packet position over all streams; records holding -1
// never raise it above 0.
void Nerithon::ResetDelivery() {
  LONGLONG end = 0;
  LONGLONG first = -1;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *r = m_info.GetStream(i);
    end = std::max({end, r->llLastPackPos, r->llLastPacketPos});
    if (r->llFirstPackPos >= 0 && (first < 0 || r->llFirstPackPos < first)) first = r->llFirstPackPos;
  }
  m_llSegmentEnd = end;
  m_outPointPassed.assign(m_info.GetStreamCount(), false);
  m_streamSlip.assign(static_cast<size_t>(m_info.GetStreamCount()), 0);
  // The clock base is set only while it is unset, so a base already chosen by the leading cut is
  // kept.
  if (m_llClockBase == NO_TIMESTAMP) m_llClockBase = m_info.GetEarliestStart();
  LONGLONG start = m_info.GetDataStart();  // behind an ID3v2 tag of an MPEG audio file
  if (m_bScriptMode) {
    // In script mode delivery starts at the earliest first pack of any stream, e.g. 2048 for
    // streams starting at 4096 and 2048, or at 0 if none has one.
    start = first < 0 ? 0 : first;
    m_brokenLink.Clear();
    m_leadingCut.Clear();
    // The segment time offset restarts only when this reset follows a seek.
    if (m_bAfterSeek) m_llSegmentTimeOffset = 0;
  }
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = m_pReader ? m_info.CreateParser(m_pReader) : nullptr;
  // A located seek position overrides the computed start.
  if (m_locate.llPackPos >= 0) start = m_locate.llPackPos;
  if (m_pParser) m_pParser->SetPosition(start, m_locate.llPacketPos);
  m_llReadPos = m_pReader ? m_pReader->Tell() : 0;
  m_llEstimateStartPos = -1;
  m_held.Clear();
  // Disarmed here; OnThreadCreate arms it again only if data was read since this reset.
  m_lpcmStart.Disarm();
  m_bReadSinceReset = false;
}

HRESULT Nerithon::OnThreadCreate() {
  {
    // Run again after a stop, delivery goes on with the next packet of each
    // stream, and downstream has dropped what it held of the one before.
    CAutoLock delivery(&m_csDelivery);
    if (m_bReadSinceReset) m_lpcmStart.Arm(m_info);
  }
  m_llEstimateStartPos = -1;
  m_llEstimateStartTime = -1;
  m_llBytesPerSecond = -1;
  // m_llLastProgress at 0 makes the first SendProgress send without waiting.
  m_llSegmentTimeOffset = 0;
  m_llDeliveryStart = FileTimeNow();
  m_llLastProgress = 0;
  return S_OK;
}

HRESULT Nerithon::OnThreadDestroy() {
  CAutoLock lock(&m_csDelivery);
  m_brokenLink.Clear();
  return S_OK;
}

// ---- The read step ----------------------------------------------------------------------------------

LONG Nerithon::TrimToFirstUnit(BYTE *data, LONG *n, const MPEGSTREAMINFO *record) {
  // Returns how many bytes were removed from the front. A packet before the stream's first packet
  // is dropped whole; a later one is kept whole; the first packet loses the bytes before
  // llFirstUnitOffset. For example n 1000, first offset 200 and a last offset of 700 in the same
  // packet keep 500 bytes and return 200.
  if (!m_bTrimAtFirstUnit || *n <= 0 || !m_pParser) return 0;
  const LONGLONG p = record->llFirstPacketPos;
  const LONGLONG q = m_pParser->GetPesPosition();
  if (p > q) {
    const LONG front = *n;
    *n = 0;
    return front;
  }
  if (p < q) return 0;
  const LONGLONG first = std::clamp<LONGLONG>(record->llFirstUnitOffset, 0, *n);
  LONGLONG end = *n;
  {
    // The end may be being found by a mark on the program's thread.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    // The end is cut only when the last packet is this same packet.
    if (record->llLastPacketPos == p) end = std::clamp<LONGLONG>(record->llLastUnitOffset, 0, *n);
  }
  const LONG kept = static_cast<LONG>(std::max<LONGLONG>(0, end - first));
  // Source and target overlap, so memmove is needed.
  if (first > 0 && kept > 0) std::memmove(data, data + first, kept);
  *n = kept;
  return static_cast<LONG>(first);
}

LPCWSTR Nerithon::DeliveryPath() const {
  if (!m_bScriptMode) return m_path.c_str();
  // After the last segment m_nSegment equals the count, so no path is returned.
  if (m_nSegment < 0 || m_nSegment >= static_cast<int>(m_segments.size())) return nullptr;
  return m_segments[static_cast<size_t>(m_nSegment)].pwszPath;
}

LONG Nerithon::CutLpcmStart(BYTE *data, LONG n, int index, LONGLONG at, LONGLONG payload, LONG *dropped) {
  return m_lpcmStart.Apply(m_info, DeliveryPath(), m_pParser, index, data, n, at, payload, dropped);
}

void Nerithon::ShiftPastDropped(int index, LONG dropped, LONGLONG *pts, LONGLONG *dts) {
  if (dropped <= 0) return;
  // The stamps move on by the playing time of the LPCM bytes cut away, wrapped to 33 bits.
  const LONGLONG shift = CLpcmStartCut::Duration(m_info.GetStream(index), dropped);
  if (*pts != NO_TIMESTAMP) *pts = WrapClock33(*pts + shift);
  if (*dts != NO_TIMESTAMP) *dts = WrapClock33(*dts + shift);
}

LONG Nerithon::ReadPlainData(BYTE *buffer, LONG *index, LONGLONG *pts, LONGLONG *dts) {
  if (!m_pReader) return 0;
  if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
    *index = 0;
    m_bAfterSeek = false;
    // Not into an ID3v1 tag at the end of an MPEG audio file.
    const LONGLONG left = m_info.GetDataEnd() - m_pReader->Tell();
    const DWORD want = static_cast<DWORD>(std::clamp<LONGLONG>(left, 0, kElementaryBlock));
    return want ? static_cast<LONG>(m_pReader->Read(buffer, want)) : 0;
  }
  if (!m_pParser) return 0;
  LONG n = 0;
  while (n == 0) {
    int streamId = -1, subStreamId = -1;
    DWORD pid = static_cast<DWORD>(-1);
    const LONG got = m_pParser->ReadPacket(buffer, 0, &streamId, &subStreamId, &pid);
    m_llReadPos = m_pReader->Tell();
    if (got > 0) {
      // Packets of no known stream get index -1 and are skipped.
      const int i = FindStreamRecordIndex(m_info, static_cast<int>(pid), streamId, subStreamId);
      LONG payload = ApplySeekCut(buffer, got, i);
      if (i >= 0 && payload > 0) {
        // Bytes cut in front of the kept data, so offset + front is where it starts in the
        // stream's payload and offset + got where the packet ends.
        LONG front = got - payload;
        front += TrimToFirstUnit(buffer, &payload, m_info.GetStream(i));
        const LONGLONG offset = m_pParser->GetPayloadOffset();
        LONG dropped = 0;
        payload = CutLpcmStart(buffer, payload, i, offset + front, offset + got, &dropped);
        if (payload > 0) {
          n = payload;
          *index = i;
          *pts = m_pParser->GetLastPts();
          *dts = m_pParser->GetLastDts();
          ShiftPastDropped(i, dropped, pts, dts);
        }
      }
    }
    // The loop ends with n 0 on a read failure or at the end of the data.
    if (n == 0 && (got < 0 || m_pParser->IsEndOfData())) break;
  }
  return n;
}

// After a seek, drops the bytes before the located unit in the located packet. With payload offset
// 100, unit offset 350 and n 400, 250 bytes go, 150 stay and the flag clears; at offset 0 and n
// 200 all 200 go and the flag stays for the next packet.
LONG Nerithon::ApplySeekCut(BYTE *data, LONG n, int index) {
  if (!m_bAfterSeek || !m_pParser) return n;
  if (m_locate.llUnitOffset < 0 || m_locate.llPacketPos < 0) {
    m_bAfterSeek = false;
    return n;
  }
  if (m_pParser->GetPesPosition() != m_locate.llPacketPos) {
    // A later packet of the located stream: the located one is behind us.
    if (index == m_nSeekStream) m_bAfterSeek = false;
    return n;
  }
  const LONGLONG offset = m_pParser->GetPayloadOffset();
  const LONG cut = static_cast<LONG>(std::clamp<LONGLONG>(m_locate.llUnitOffset - offset, 0, n));
  if (cut > 0) std::memmove(data, data + cut, n - cut);
  if (offset + n >= m_locate.llUnitOffset) m_bAfterSeek = false;
  return n - cut;
}

STDMETHODIMP Nerithon::ReadData(BYTE *pBuffer, LONG *pcbRead, LONG *pStreamIndex, LONGLONG *pPts, LONGLONG *pDts) {
  if (!pBuffer || !pcbRead || !pStreamIndex || !pPts) return E_POINTER;
  // A caller beside the worker reads through the same reader and parser: one
  // step at a time (the worker's step already holds this lock).
  CAutoLock delivery(&m_csDelivery);
  LONG n = 0;
  LONG index = -1;
  LONGLONG pts = NO_TIMESTAMP, dts = NO_TIMESTAMP;
  bool changed = false;
  if (m_bScriptMode) {
    const int count = static_cast<int>(m_segments.size());
    // An empty read ends the segment: the next one is selected and joined at its cut, and reading
    // goes on until data comes or the segments run out.
    while (m_nSegment >= 0 && m_nSegment < count) {
      n = ReadPiece(pBuffer, &index, &pts, &dts);
      if (n > 0) break;
      const SegmentEnds ended = SegmentEndsDelivered();
      // The span is shortened by how far the clock base lies after the earliest start, so the span
      // lost to a leading cut is not added to later times.
      m_llSegmentTimeOffset += SegmentTimeSpan(m_nSegment) - WrapClock33(m_llClockBase - m_info.GetEarliestStart());
      if (!SelectSegment(m_nSegment + 1)) {
        std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
        m_nSegment = count;
        break;
      }
      // The byte rate is measured again for the new segment.
      m_llBytesPerSecond = -1;
      changed = true;
      // The ends are taken before the next segment is selected; JoinSegment gets the shift the
      // leading cut planned.
      JoinSegment(ended, ResetDeliveryAtCut());
      PlanSegmentTail();
    }
    if (changed) m_bSegmentChanged = true;
  } else {
    n = ReadPiece(pBuffer, &index, &pts, &dts);
  }

  if (n > 0 && index >= 0) {
    const MPEGSTREAMINFO *record = m_info.GetStream(index);
    CDemuxOutputPin *pin = GetStreamPin(index);
    // A video piece that is the pin's first delivery, or the first after a segment change, gets a
    // sequence header unless it already starts with one.
    if (record && IsVideoStreamId(record->dwStreamId) && pin && (pin->DeliveredBytes() == 0 || m_bSegmentChanged) &&
        !StartsWithSequenceHeader(pBuffer, n)) {
      InsertSequenceHeader(m_info, index, pBuffer, &n, CDemuxOutputPin::kBufferSize);
    }
    // Cleared by the first video piece, whether or not a header was inserted.
    if (record && IsVideoStreamId(record->dwStreamId)) m_bSegmentChanged = false;
    GatherContinuation(pBuffer, &n, index);
  }
  if (m_pReader) m_llReadPos = m_pReader->Tell();
  // This flag makes OnThreadCreate arm the LPCM start cut after a restart.
  if (n > 0) m_bReadSinceReset = true;
  *pcbRead = n;
  *pStreamIndex = index;
  *pPts = pts;
  if (pDts) *pDts = dts;
  return S_OK;
}

LONG Nerithon::ReadPiece(BYTE *buffer, LONG *index, LONGLONG *pts, LONGLONG *dts) {
  LONG n = 0;
  HeldMeta meta;
  // Without a parser the held piece belongs to one that is gone.
  if (m_pParser && m_held.Take(buffer, &n, &meta)) {
    *index = meta.index;
    *pts = meta.pts;
    *dts = meta.dts;
    return n;
  }
  // Script mode reads only through a segment's reader.
  if (m_bScriptMode) return m_pReader ? ReadSegmentData(buffer, pts, dts, index) : 0;
  return ReadPlainData(buffer, index, pts, dts);
}

// For transport streams, pieces of the same stream without stamps and with a payload offset above
// 0 are joined to this one while room remains; the first piece that breaks this is held for the
// next ReadPiece.
void Nerithon::GatherContinuation(BYTE *buffer, LONG *n, LONG index) {
  if (m_info.GetPacketType() != MPEG_STREAM_TRANSPORT) return;
  while (m_pParser && *n + kGatherRoom <= kGatherLimit) {
    BYTE *at = buffer + *n;
    HeldMeta next;
    const LONG got = ReadPiece(at, &next.index, &next.pts, &next.dts);
    if (got > 0 && next.index == index && next.pts == NO_TIMESTAMP && next.dts == NO_TIMESTAMP &&
        m_pParser->GetPayloadOffset() > 0) {
      *n += got;
      continue;
    }
    m_held.Hold(at, got, next);
    return;
  }
}

// ---- Sample times ----------------------------------------------------------------------------------

LONGLONG Nerithon::GetSampleTime(LONGLONG pts) {
  // A negative stamp gives no sample time.
  return pts < 0 ? NO_TIMESTAMP : SampleTimeFrom(pts, m_llClockBase);
}

void Nerithon::UpdatePositionEstimate() {
  // The worker never takes the state lock (Stop holds it while it waits for
  // the worker): the state is read as it is.
  if (GetStateNoLock() != State_Running) return;
  // The first measurement records where and when reading stood; later ones give bytes per second
  // in 100 ns units, e.g. 5,000,000 bytes in 20,000,000 units is 2,500,000. The 128-bit product
  // cannot overflow.
  REFERENCE_TIME now = 0;
  if (GetWorkerStreamTime(&now) == S_OK) {
    const LONGLONG readPos = m_llReadPos;
    const LONGLONG startPos = m_llEstimateStartPos;
    const LONGLONG startTime = m_llEstimateStartTime;
    if (startPos < 0) {
      m_llEstimateStartTime = now;
      m_llEstimateStartPos = readPos;
    } else if (startTime >= 0 && now > startTime) {
      m_llBytesPerSecond = static_cast<LONGLONG>(static_cast<__int128>(readPos - startPos) * 10000000 /
                                                 (now - startTime));
    }
  }
  SendProgress();
}

HRESULT Nerithon::SendProgress() {
  const LONGLONG now = FileTimeNow();
  // Progress goes out at most once per interval.
  if (m_llLastProgress != 0 && now - m_llLastProgress <= kProgressInterval) return S_OK;
  LONGLONG position = 0, length = 0;
  HRESULT hr = CurrentBytePosition(&position);
  ShowHresultIfFailed(hr, nullptr);
  hr = DurationIn(TIME_FORMAT_BYTE, &length);
  ShowHresultIfFailed(hr, nullptr);
  // An unmarked script has no byte length: no percentage to give.
  LONG percent = 0;
  // A position past the length reports 100; position 750 of 3000 gives 25.
  if (length > 0) percent = position <= length ? static_cast<LONG>(std::max<LONGLONG>(0, position) * 100 / length) : 100;
  // FILETIME counts 100 ns ticks, so this difference divided by 10,000,000 is the whole seconds
  // since delivery started.
  hr = NotifyEvent(EC_SOURCE_PROGRESS, static_cast<LONG_PTR>((now - m_llDeliveryStart) / 10000000), percent);
  ShowHresultIfFailed(hr, nullptr);
  m_llLastProgress = now;
  return S_OK;
}

// ---- The worker's step -----------------------------------------------------------------------------

HRESULT Nerithon::FillAndDeliver() { return DeliverNextSample(&m_csDelivery, m_hRestart); }

LONG Nerithon::ReadSample(IMediaSample *, BYTE *buffer, int *index, REFERENCE_TIME *time) {
  LONG n = 0, stream = -1;
  LONGLONG pts = NO_TIMESTAMP;
  // The decoding stamp is not asked for; only the presentation stamp becomes the sample time.
  ReadData(buffer, &n, &stream, &pts, nullptr);
  if (n <= 0) return 0;
  *index = stream;
  *time = GetSampleTime(pts);
  UpdatePositionEstimate();
  return n;
}
