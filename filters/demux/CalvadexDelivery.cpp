// Delivery: the worker's read step across the inputs, trimming to each
// input's segment, sample times and sample attributes.
#include <algorithm>
#include <cstring>

#include "filters/demux/Calvadex.h"
#include "stream/Clock33.h"
#include "stream/JoinedTimeline.h"
#include "stream/LpcmGroupGrid.h"
#include "win32/win32.h"

namespace {

// Where a cut lies: the PES packet and the offset in its payload when the
// PES position is known, else the pack (or transport packet).
struct CutPoint {
  LONGLONG pes;
  LONGLONG offset;
  LONGLONG pack;
  bool known() const { return pes >= 0 || pack >= 0; }
};

CutPoint FirstOf(const MPEGSTREAMINFO *r) {
  return {r->llFirstPacketPos, std::max<LONGLONG>(0, r->llFirstUnitOffset), r->llFirstPackPos};
}
CutPoint LastOf(const MPEGSTREAMINFO *r) {
  return {r->llLastPacketPos, std::max<LONGLONG>(0, r->llLastUnitOffset), r->llLastPackPos};
}

// Bytes at the front of a packet (PES pes, payload offset off, n bytes, in
// pack) that lie before the cut; n when all of them do.
LONG BytesBefore(const CutPoint &cut, LONGLONG pes, LONGLONG off, LONGLONG pack, LONG n) {
  if (cut.pes >= 0 && pes >= 0) {
    if (pes < cut.pes) return n;
    if (pes > cut.pes) return 0;
    return static_cast<LONG>(std::clamp<LONGLONG>(cut.offset - off, 0, n));
  }
  if (cut.pack >= 0 && pack >= 0) return pack < cut.pack ? n : 0;
  return 0;
}

}  // namespace

// ---- Restarting ------------------------------------------------------------------------------

void Calvadex::GetReadRange(LONGLONG *start, LONGLONG *stop) {
  LONGLONG first = -1, last = 0;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *r = m_info.GetStream(i);
    if (r->llFirstPackPos >= 0 && (first < 0 || r->llFirstPackPos < first)) first = r->llFirstPackPos;
    last = std::max({last, r->llLastPackPos, r->llLastPacketPos});
  }
  if (m_start.llPackPos >= 0 && (first < 0 || m_start.llPackPos < first)) first = m_start.llPackPos;
  *start = first < 0 ? 0 : first;
  *stop = last;
}

void Calvadex::RestartDelivery() {
  // A later input played from its start begins as it does at a join.
  if (m_start.llPackPos < 0) DropLeadIn();
  LONGLONG start = 0;
  GetReadRange(&start, &m_llStopPos);
  if (m_llStartStamp == NO_TIMESTAMP) m_llStartStamp = EarliestDeliveredStart();
  m_brokenLink.Clear();
  if (m_bSeekPending) m_llSegmentOffset = 0;
  m_bSeekPending = false;
  m_bEndDelivered = false;
  CMpegInformation::DeleteParser(m_pParser);
  m_pParser = nullptr;
  CBufferedStream *source = m_info.Source();
  if (source) {
    LONGLONG at = m_start.llPackPos >= 0 ? m_start.llPackPos : start;
    LONGLONG resume = m_start.llPackPos >= 0 ? m_start.llPacketPos : -1;
    for (const SeekPoint &point : m_seekFrom)
      if (point.at.llPackPos >= 0 && point.at.llPackPos < at) {
        at = point.at.llPackPos;
        resume = -1;
      }
    if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
      source->Seek(at, 0);
    } else {
      m_pParser = m_info.CreateParser(source);
      if (m_pParser) m_pParser->SetPosition(at, resume);
    }
  }
  m_llDeliveredPos = source ? source->Tell() : 0;
  m_llEstimateStartPos = -1;
  m_held.Clear();
  m_streamSlip.assign(static_cast<size_t>(m_info.GetStreamCount()), 0);
  PlanJoinTail();
}

void Calvadex::BuildInputIndex() {
  if (!m_pCurrent || !m_info.Reader()) {
    std::vector<CDemuxInputPin *> connected = ConnectedInputs();
    if (!connected.empty()) {
      m_pCurrent = nullptr;
      OpenInput(connected.front());
    }
  }
  if (m_bSeekStartEnd && m_pCurrent && m_start.llPackPos < 0) {
    const DWORD kind = m_info.GetPacketType();
    std::unique_ptr<CBufferedStream> reader(m_info.CreateReader());
    if (reader && (kind == MPEG_STREAM_ELEMENTARY ||
                   ((kind == 2 || kind == 4 || kind == 8) && m_info.GetStreamCount() > 0)))
      m_located = LocateFirstIPicture(m_info, reader.get());
  }
  // A restart from a located position cuts every stream there again.
  LocateSeekPoints();
  RestartDelivery();
}

HRESULT Calvadex::OnThreadCreate() {
  CAutoLock lock(&m_csDelivery);
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  m_llEstimateStartPos = -1;
  m_llEstimateStartTime = -1;
  m_llBytesPerSecond = -1;
  m_llSegmentOffset = 0;
  m_headerPending.assign(m_info.GetStreamCount(), false);
  BuildInputIndex();
  return S_OK;
}

HRESULT Calvadex::OnThreadDestroy() {
  CAutoLock lock(&m_csDelivery);
  m_brokenLink.Clear();
  return S_OK;
}

// ---- Reading ----------------------------------------------------------------------------------

void Calvadex::TrimPacketToSegment(CMpegPacket *packet) {
  if (packet->streamIndex < 0) {
    packet->length = 0;
    return;
  }
  const MPEGSTREAMINFO *record = m_info.GetStream(packet->streamIndex);
  if (!record || packet->length <= 0) return;
  auto cutFront = [packet](LONG n) {
    if (n <= 0) return;
    n = std::min(n, packet->length);
    std::memmove(packet->data, packet->data + n, packet->length - n);
    packet->length -= n;
    packet->offset += n;
  };
  // Where delivery restarted: each stream from its own point on.
  const size_t index = static_cast<size_t>(packet->streamIndex);
  if (index < m_seekFrom.size() && m_seekFrom[index].at.llPackPos >= 0) {
    SeekPoint &point = m_seekFrom[index];
    const CutPoint at{point.at.llPacketPos, std::max<LONGLONG>(0, point.at.llUnitOffset), point.at.llPackPos};
    const LONG before = BytesBefore(at, packet->unitPos, packet->offset, packet->packetPos, packet->length);
    if (before >= packet->length) {
      packet->length = 0;
      return;
    }
    if (before > 0 && !IsVideoStreamId(record->dwStreamId) && point.stamp != NO_TIMESTAMP) {
      // The time stamp belonged to a unit cut off; the data begin with the located one.
      packet->pts = WrapClock33(point.stamp + StreamOffset(packet->streamIndex));
      packet->dts = NO_TIMESTAMP;
    }
    cutFront(before);
    point.at.llPackPos = -1;
  }
  // The segment's own start and end.
  const CutPoint first = FirstOf(record);
  if (first.known()) {
    const LONG before = BytesBefore(first, packet->unitPos, packet->offset, packet->packetPos, packet->length);
    if (before > 0 && before < packet->length && !IsVideoStreamId(record->dwStreamId) && record->llStartTime >= 0) {
      // The packet's time stamp belongs to a frame cut off: the data now
      // begin with the segment's first frame, whose time the record holds.
      packet->pts = WrapClock33(record->llStartTime + StreamOffset(packet->streamIndex));
      packet->dts = NO_TIMESTAMP;
    }
    cutFront(before);
  }
  CutPoint last = LastOf(record);
  LONGLONG lastTime = record->llEndTime;
  if (index < m_joinTail.size() && m_joinTail[index].at.llPackPos >= 0) {
    const DemuxPositionSet &tail = m_joinTail[index].at;
    last = {tail.llPacketPos, std::max<LONGLONG>(0, tail.llUnitOffset), tail.llPackPos};
    lastTime = m_joinTail[index].stamp;
  }
  if (last.known() && packet->length > 0) {
    const LONG keep = BytesBefore(last, packet->unitPos, packet->offset, packet->packetPos, packet->length);
    if (keep < packet->length && lastTime >= 0 &&
        StampCutAwayAtOutPoint(packet->pts, packet->dts, WrapClock33(lastTime + StreamOffset(packet->streamIndex))))
      packet->pts = packet->dts = NO_TIMESTAMP;
    packet->length = keep;
  }
}

void Calvadex::ReadParserPacket(CMpegPacket *packet) {
  packet->length = 0;
  if (!m_pParser) return;
  CBufferedStream *source = m_info.Source();
  for (;;) {
    int streamId = -1, subStreamId = -1;
    DWORD pid = static_cast<DWORD>(-1);
    const LONG got = m_pParser->ReadPacket(packet->data, 0, &streamId, &subStreamId, &pid);
    if (source) m_llDeliveredPos = source->Tell();
    packet->length = std::max<LONG>(0, got);
    packet->packetPos = m_pParser->GetPacketPosition();
    packet->unitPos = m_pParser->GetPesPosition();
    packet->offset = m_pParser->GetPayloadOffset();
    packet->streamIndex = got > 0 ? FindStreamRecordIndex(m_info, static_cast<int>(pid), streamId, subStreamId) : -1;
    const LONGLONG pts = m_pParser->GetLastPts(), dts = m_pParser->GetLastDts();
    const LONGLONG offset = StreamOffset(packet->streamIndex);
    packet->pts = pts != NO_TIMESTAMP ? WrapClock33(pts + offset) : NO_TIMESTAMP;
    packet->dts = dts != NO_TIMESTAMP ? WrapClock33(dts + offset) : NO_TIMESTAMP;
    if (got > 0) TrimPacketToSegment(packet);
    if (packet->length > 0) break;
    const LONGLONG at = packet->unitPos >= 0 ? packet->unitPos : packet->packetPos;
    if (got < 0 || m_pParser->IsEndOfData()) break;
    if (m_llStopPos > 0 && at > m_llStopPos) break;
  }
  if (packet->length > 0) {
    const MPEGSTREAMINFO *record = m_info.GetStream(packet->streamIndex);
    if (record && IsVideoStreamId(record->dwStreamId))
      m_brokenLink.Mark(packet->data, packet->length, packet->streamIndex);
  } else {
    packet->length = 0;
  }
}

void Calvadex::GatherContinuation(CMpegPacket *packet) {
  if (m_info.GetPacketType() != MPEG_STREAM_TRANSPORT) return;
  while (m_pParser && packet->length + kGatherRoom <= kGatherLimit) {
    CMpegPacket next;
    next.data = packet->data + packet->length;
    ReadParserPacket(&next);
    if (next.length > 0 && next.streamIndex == packet->streamIndex && next.pts == NO_TIMESTAMP &&
        next.dts == NO_TIMESTAMP && m_pParser->GetPayloadOffset() > 0) {
      packet->length += next.length;
      continue;
    }
    m_held.Hold(next.data, next.length, next);
    return;
  }
}

void Calvadex::ReadElementaryPacket(CMpegPacket *packet) {
  packet->length = 0;
  CBufferedStream *source = m_info.Source();
  const MPEGSTREAMINFO *first = m_info.GetStream(0);
  if (!source || !first) return;
  const LONGLONG position = source->Tell();
  LONGLONG want = kElementaryBlock;
  // A record without an end plays to the end of its file.
  if (first->llLastPackPos >= 0) want = std::clamp<LONGLONG>(first->llLastPackPos - position, 0, kElementaryBlock);
  packet->length = want > 0 ? static_cast<LONG>(source->Read(packet->data, static_cast<DWORD>(want))) : 0;
  packet->streamIndex = 0;
  packet->packetPos = position;
  packet->unitPos = packet->offset = -1;
  packet->pts = packet->dts = NO_TIMESTAMP;
  m_llDeliveredPos = source->Tell();
  if (packet->length > 0 && IsVideoStreamId(first->dwStreamId)) m_brokenLink.Mark(packet->data, packet->length, 0);
}

void Calvadex::ReadNextPacket(CMpegPacket *packet) {
  bool switched = false;
  for (;;) {
    if (!m_pCurrent || m_info.GetStreamCount() == 0) {
      packet->length = 0;
      break;
    }
    CMpegPacket held;
    if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
      ReadElementaryPacket(packet);
    } else if (m_pParser && m_held.Take(packet->data, &held.length, &held)) {
      held.data = packet->data;
      *packet = held;
    } else {
      ReadParserPacket(packet);
    }
    if (packet->length > 0) break;
    // The current input is finished: the next one continues its times.
    CDemuxInputPin *next = NextConnected(m_pCurrent, 1);
    if (!next) break;
    const InputEnds ended = InputEndsDelivered();
    m_llSegmentOffset += m_pCurrent->Segments().Span() - WrapClock33(m_llStartStamp - m_info.GetEarliestStart());
    if (FAILED(OpenInput(next))) break;
    m_seekFrom.clear();
    m_llBytesPerSecond = -1;
    RestartDelivery();
    AlignJoinedInput(ended);
    ResetBrokenLinkState();
    switched = true;
  }
  if (switched) m_headerPending.assign(m_info.GetStreamCount(), true);
  if (packet->length <= 0) return;
  const MPEGSTREAMINFO *record = m_info.GetStream(packet->streamIndex);
  CDemuxOutputPin *pin = GetStreamPin(packet->streamIndex);
  if (record && pin && IsVideoStreamId(record->dwStreamId)) {
    const size_t i = static_cast<size_t>(packet->streamIndex);
    const bool pending = i < m_headerPending.size() && m_headerPending[i];
    if ((pin->DeliveredBytes() == 0 || pending) && !StartsWithSequenceHeader(packet->data, packet->length))
      InsertSequenceHeader(m_info, packet->streamIndex, packet->data, &packet->length, CDemuxOutputPin::kBufferSize);
    if (i < m_headerPending.size()) m_headerPending[i] = false;
  }
}

// ---- Times and attributes ----------------------------------------------------------------------

LONGLONG Calvadex::GetSampleTime(const CMpegPacket &packet, LONGLONG base) {
  // Packet times are wrapped onto the clock: a missing one is the only negative.
  return packet.pts == NO_TIMESTAMP ? NO_TIMESTAMP : SampleTimeFrom(packet.pts, base);
}

void Calvadex::StampSample(IMediaSample *sample, CMpegPacket *packet) {
  const LONGLONG position = packet->unitPos >= 0 ? packet->unitPos + std::max<LONGLONG>(0, packet->offset)
                                                 : packet->packetPos;
  const LONGLONG time = GetSampleTime(*packet, m_info.GetEarliestStart());
  std::fill(std::begin(packet->attributes), std::end(packet->attributes), 0);
  packet->attributes[0] = static_cast<DWORD>(static_cast<ULONGLONG>(position));
  packet->attributes[1] = static_cast<DWORD>(static_cast<ULONGLONG>(position) >> 32);
  packet->attributes[4] = static_cast<DWORD>(static_cast<ULONGLONG>(time));
  packet->attributes[5] = static_cast<DWORD>(static_cast<ULONGLONG>(time) >> 32);
  IKsPropertySet *props = nullptr;
  if (FAILED(sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) || !props) return;
  for (DWORD i = 0; i < MPEGSAMPLE_PROPERTY_COUNT; ++i)
    props->Set(PROPSETID_MpegSampleInfo, i, nullptr, 0, &packet->attributes[i], sizeof(DWORD));
  props->Release();
}

void Calvadex::UpdatePositionEstimate() {
  if (m_State != State_Running) return;
  REFERENCE_TIME now = 0;
  if (GetWorkerStreamTime(&now) != S_OK) return;
  if (m_llEstimateStartPos < 0) {
    m_llEstimateStartPos = m_llDeliveredPos.load();
    m_llEstimateStartTime = now;
  } else if (now > m_llEstimateStartTime) {
    m_llBytesPerSecond = (m_llDeliveredPos - m_llEstimateStartPos) * 10000000LL / (now - m_llEstimateStartTime);
  }
}

// ---- Joins ----------------------------------------------------------------------------------------

// The inputs' spans run from their earliest unit of any stream to their
// latest: joined by them, the pictures left the frame grid by the audio's
// lead and overhang (a DVD wants every picture time on the field grid).
// The pictures are joined instead, decode time to decode time; the other
// streams keep their place against them but for their whole units, by the
// rule of stream/JoinedTimeline.h: a later input's lead-in gives way
// (DropLeadIn), an input's units under its pictures are all written, its
// tail gives way where it would overlap the next input's first unit by more
// than half a unit (PlanJoinTail), and the next input's units play right
// after the ended input's (AlignJoinedInput). The last input runs every
// stream to its end.
Calvadex::InputEnds Calvadex::InputEndsDelivered() {
  InputEnds ends;
  const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
  if (!r || !IsVideoStream(r) || r->llEndTime < 0 || m_llStartStamp < 0) return ends;
  ends.video = Clock33Difference(r->llEndTime, m_llStartStamp) + m_llSegmentOffset;
  ends.streams.assign(static_cast<size_t>(m_info.GetStreamCount()), NO_TIMESTAMP);
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const size_t n = static_cast<size_t>(i);
    const bool tail = n < m_joinTail.size() && m_joinTail[n].at.llPackPos >= 0;
    const LONGLONG end = tail ? m_joinTail[n].stamp : m_info.GetStream(i)->llEndTime;
    if (end >= 0) ends.streams[n] = Clock33Difference(end, m_llStartStamp) + StreamOffset(i);
  }
  return ends;
}

LONGLONG Calvadex::FirstKeptUnit(const MPEGSTREAMINFO *record, const MPEGSTREAMINFO *video) {
  if (!record || record->llStartTime < 0) return -1;
  const LONGLONG unit = CMpegInformation::UnitDuration(record, true);
  if (!video || !IsVideoStream(video) || video->llStartTime < 0 || unit <= 0) return record->llStartTime;
  // The first picture is shown a picture period after its decode time.
  const LONGLONG shown = WrapClock33(video->llStartTime + ReferenceShowDelay(video));
  const LONGLONG lead = Clock33Difference(shown, record->llStartTime);
  if (!IsLeadInUnit(lead, unit)) return record->llStartTime;
  // The units run on from the first one: the first that is no lead-in.
  LONGLONG k = lead / unit;
  while (k > 0 && !IsLeadInUnit(lead - (k - 1) * unit, unit)) --k;
  while (IsLeadInUnit(lead - k * unit, unit)) ++k;
  return WrapClock33(record->llStartTime + k * unit);
}

bool Calvadex::LocateUnitNear(int index, LONGLONG target, LONGLONG from, LONGLONG *stamp, DemuxPositionSet *at) {
  const MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!record || from < 0) return false;
  // The search starts at the first timed packet from the position on: near a
  // stream's end the last packets may hold only the end of a unit, and no
  // time stamp.
  for (LONGLONG back : {0LL, 64LL << 10, 512LL << 10, 4LL << 20}) {
    LONGLONG time = -1, found = target;
    DemuxPositionSet located{-1, -1, -1, -1};
    LocateStream(index, &time, &found, &located, nullptr, std::max<LONGLONG>(0, from - back), true, true);
    const bool before = record->llEndTime < 0 || CompareClock33(found, record->llEndTime) < 0;
    if (time >= 0 && located.llPackPos >= 0 && before) {
      *stamp = found;
      *at = located;
      return true;
    }
    if (from - back <= 0) break;
  }
  return false;
}

void Calvadex::DropLeadIn() {
  const DWORD kind = m_info.GetPacketType();
  if (!m_pCurrent || ConnectedIndex(m_pCurrent) <= 0 || (kind != 2 && kind != 4 && kind != 8)) return;
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  if (!r || !IsVideoStream(r) || r->llStartTime < 0) return;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *record = m_info.GetStream(i);
    if (i == ref || record->llStartTime < 0 || record->llFirstPackPos < 0) continue;
    const LONGLONG unit = CMpegInformation::UnitDuration(record, true);
    const LONGLONG target = FirstKeptUnit(record, r);
    if (target < 0 || CompareClock33(target, record->llStartTime) <= 0) continue;
    LONGLONG stamp = target;
    DemuxPositionSet at{-1, -1, -1, -1};
    if (!LocateUnitNear(i, target, record->llFirstPackPos, &stamp, &at) || at.llPacketPos < 0 ||
        Clock33Distance(stamp, target) > unit / 2 || CompareClock33(stamp, record->llStartTime) <= 0)
      continue;
    // Readers on other threads see the records whole.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    SetMark(m_info.GetStream(i), false, at, stamp);
  }
}

LONGLONG Calvadex::EarliestDeliveredStart() {
  LONGLONG earliest = -1;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const LONGLONG t = m_info.GetStream(i)->llStartTime;
    if (t >= 0 && (earliest < 0 || CompareClock33(t, earliest) < 0)) earliest = t;
  }
  return earliest >= 0 ? earliest : m_info.GetEarliestStart();
}

void Calvadex::AlignJoinedInput(const InputEnds &ended) {
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  if (ended.video == NO_TIMESTAMP || !r || !IsVideoStream(r) || r->llStartTime < 0 || m_llStartStamp < 0) return;
  m_llSegmentOffset = ended.video - Clock33Difference(r->llStartTime, m_llStartStamp);
  const int count = std::min(m_info.GetStreamCount(), static_cast<int>(ended.streams.size()));
  for (int i = 0; i < count; ++i) {
    const MPEGSTREAMINFO *record = m_info.GetStream(i);
    const LONGLONG endedAt = ended.streams[static_cast<size_t>(i)];
    if (i == ref || endedAt == NO_TIMESTAMP || record->llStartTime < 0) continue;
    // Where the first kept unit begins with the pictures placed, against
    // where the ended input's last written unit ends.
    const LONGLONG gap = Clock33Difference(record->llStartTime, m_llStartStamp) + m_llSegmentOffset - endedAt;
    m_streamSlip[static_cast<size_t>(i)] = UnitSlipAtJoin(gap, CMpegInformation::UnitDuration(record, true));
  }
  // The tail is planned where the units play.
  PlanJoinTail();
}

LONGLONG Calvadex::StreamOffset(int index) const {
  const size_t n = static_cast<size_t>(index);
  return m_llSegmentOffset + (index >= 0 && n < m_streamSlip.size() ? m_streamSlip[n] : 0);
}

void Calvadex::PlanJoinTail() {
  m_joinTail.assign(static_cast<size_t>(m_info.GetStreamCount()), SeekPoint{{-1, -1, -1, -1}, NO_TIMESTAMP});
  const DWORD kind = m_info.GetPacketType();
  if (!m_pCurrent || (kind != 2 && kind != 4 && kind != 8)) return;
  // The last input runs every stream to its end.
  CDemuxInputPin *next = NextConnected(m_pCurrent, 1);
  if (!next) return;
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  const MPEGSTREAMINFO *nextRef = next->Segments().Get(ref);
  if (!r || !nextRef || !IsVideoStream(r) || r->llEndTime < 0 || nextRef->llStartTime < 0) return;
  // This input's pictures end a picture period after the decode time that
  // ends them; the next input's first picture is shown there.
  const LONGLONG shownEnd = WrapClock33(r->llEndTime + ReferenceShowDelay(r));
  const LONGLONG nextShown = WrapClock33(nextRef->llStartTime + ReferenceShowDelay(nextRef));
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *record = m_info.GetStream(i);
    const MPEGSTREAMINFO *after = next->Segments().Get(i);
    if (i == ref || !after || after->llStartTime < 0 || record->llEndTime < 0) continue;
    const LONGLONG unit = CMpegInformation::UnitDuration(record, true);
    const LONGLONG from = record->llLastPackPos >= 0 ? record->llLastPackPos : r->llLastPackPos;
    if (unit <= 0 || from < 0) continue;
    const size_t n = static_cast<size_t>(i);
    const LONGLONG slip = n < m_streamSlip.size() ? m_streamSlip[n] : 0;
    LONGLONG stamp = -1;
    DemuxPositionSet located{-1, -1, -1, -1};
    if (IsLpcmAudio(record)) {
      // LPCM has no units to leave out: it is cut at its samples where the
      // pictures end (the first sample group from there on is its end), the
      // samples counted from the stream's start, whatever its stamps say.
      if (CompareClock33(record->llEndTime, shownEnd) <= 0 ||
          !LocateUnitNear(i, WrapClock33(shownEnd + unit / 2 - 1), from, &stamp, &located))
        continue;
      std::unique_ptr<CBufferedStream> reader(m_info.CreateReader());
      const LONGLONG shift =
          LpcmCutShift(m_info, reader.get(), record, located.llPacketPos, located.llUnitOffset, stamp);
      if ((shift != 0 && !LocateUnitNear(i, WrapClock33(shownEnd + shift + unit / 2 - 1), from, &stamp, &located)) ||
          CompareClock33(stamp, WrapClock33(shownEnd + shift)) < 0)
        continue;
    } else {
      // The next input's first kept unit, its pictures placed one frame
      // after this input's last, on this input's clock.
      const LONGLONG nextFirst = FirstKeptUnit(after, nextRef);
      const LONGLONG placed = WrapClock33(shownEnd + Clock33Difference(nextFirst, nextShown));
      // A unit that starts at t plays at t + slip.
      auto givesWay = [&](LONGLONG t) {
        const LONGLONG played = WrapClock33(t + slip);
        return IsTailUnitGivingWay(Clock33Difference(played, shownEnd),
                                   Clock33Difference(WrapClock33(played + unit), placed), unit);
      };
      // The first unit that gives way: at the later of the two bounds,
      // found as the unit nearest half a unit after it.
      LONGLONG bound = WrapClock33(shownEnd - slip);
      const LONGLONG overlapping = WrapClock33(placed - unit + unit / 2 + 1 - slip);
      if (CompareClock33(overlapping, bound) > 0) bound = overlapping;
      if (CompareClock33(bound, record->llEndTime) >= 0 ||
          !LocateUnitNear(i, WrapClock33(bound + unit / 2 - 1), from, &stamp, &located))
        continue;
      // The units' own times decide, a unit either way of the estimate.
      LONGLONG earlier = -1;
      DemuxPositionSet earlierAt{-1, -1, -1, -1};
      if (givesWay(WrapClock33(stamp - unit)) &&
          LocateUnitNear(i, WrapClock33(stamp - unit), from, &earlier, &earlierAt) &&
          CompareClock33(earlier, stamp) < 0 && givesWay(earlier)) {
        stamp = earlier;
        located = earlierAt;
      }
      if (!givesWay(stamp)) {
        LONGLONG later = -1;
        DemuxPositionSet laterAt{-1, -1, -1, -1};
        if (!LocateUnitNear(i, WrapClock33(stamp + unit), from, &later, &laterAt) ||
            CompareClock33(later, stamp) <= 0 || !givesWay(later))
          continue;
        stamp = later;
        located = laterAt;
      }
    }
    // (The stream's own end is such a boundary too.)
    if ((record->llStartTime >= 0 && CompareClock33(stamp, record->llStartTime) <= 0) ||
        CompareClock33(stamp, record->llEndTime) >= 0)
      continue;
    m_joinTail[n] = {located, stamp};
  }
}

void Calvadex::ResetBrokenLinkState() { m_brokenLink.Reset(m_info.GetStreamCount()); }

// ---- The worker's step ------------------------------------------------------------------------------

HRESULT Calvadex::FillAndDeliver() { return DeliverNextSample(&m_csDelivery, m_hSeek); }

LONG Calvadex::ReadSample(IMediaSample *sample, BYTE *buffer, int *index, REFERENCE_TIME *time) {
  CMpegPacket packet;
  packet.data = buffer;
  ReadNextPacket(&packet);
  if (packet.length <= 0) return 0;
  GatherContinuation(&packet);
  *time = GetSampleTime(packet, m_llStartStamp);
  *index = packet.streamIndex;
  StampSample(sample, &packet);
  UpdatePositionEstimate();
  return packet.length;
}
