// Edit scripts: the time offset at a join of two segments. The next
// segment's first picture follows the ended segment's last by exactly one
// frame, whatever the other streams' extents: a join by the segments' spans
// (from their earliest unit of any stream to their latest) left the pictures
// off the frame grid by the audio's lead and overhang, and a DVD wants every
// picture time on the field grid. The other streams follow the rule for
// audio at the edges of cuts and joins (stream/JoinedTimeline.h), as the
// demultiplexer does at its joins: every unit under a segment's pictures is
// written; a segment that follows another leaves out its lead-in; the
// ended segment's units past its last picture that would overlap the next
// segment's first by more than half a unit are left out before they are
// read (PlanSegmentTail); and the next segment's units play right after the
// ended segment's where they would overlap them, a gap of less than a unit
// closing to half a unit.
#include <algorithm>
#include <memory>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/JoinedTimeline.h"
#include "stream/LpcmGroupGrid.h"

namespace {

// How far past its segment's last picture the first unit that gives way
// may start: the least `past` at which the rule gives a unit way (the more
// a unit overlaps the next segment's first, the more it gives way), with
// `lead` how far the next segment's first kept unit starts before its
// first picture.
LONGLONG FirstPastGivingWay(LONGLONG unit, LONGLONG lead) {
  LONGLONG low = 0, high = CLOCK33_WRAP;
  while (low < high) {
    const LONGLONG past = low + (high - low) / 2;
    if (IsTailUnitGivingWay(past, past + unit + lead, unit))
      high = past;
    else
      low = past + 1;
  }
  return low;
}

}  // namespace

Nerithon::SegmentEnds Nerithon::SegmentEndsDelivered() const {
  SegmentEnds ends;
  if (m_llClockBase < 0 || m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) return ends;
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  if (!video || !IsVideoStream(video) || video->llEndTime < 0) return ends;
  ends.video = Clock33Difference(video->llEndTime, m_llClockBase) + m_llSegmentTimeOffset;
  ends.streams.assign(static_cast<size_t>(m_info.GetStreamCount()), NO_TIMESTAMP);
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *record = m_info.GetStream(i);
    const size_t n = static_cast<size_t>(i);
    if (i != v && record->llEndTime >= 0)
      ends.streams[n] = Clock33Difference(record->llEndTime, m_llClockBase) + m_llSegmentTimeOffset +
                        (n < m_streamSlip.size() ? m_streamSlip[n] : 0);
  }
  return ends;
}

void Nerithon::JoinSegment(const SegmentEnds &ended, LONGLONG shift) {
  // Without both pictures' times the offset the spans give stays.
  if (ended.video == NO_TIMESTAMP || m_llClockBase < 0 || m_nSegment < 0 ||
      m_nSegment >= static_cast<int>(m_segments.size()))
    return;
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  if (!video || !IsVideoStream(video) || video->llStartTime < 0) return;
  // The first picture that remains after the cut at the in point (in
  // decode time, as the ended segment's end is).
  const LONGLONG first = WrapClock33(video->llStartTime + shift);
  m_llSegmentTimeOffset = ended.video - Clock33Difference(first, m_llClockBase);
  const LONGLONG shown = WrapClock33(first + ReferenceShowDelay(video));

  const int count = std::min(m_info.GetStreamCount(), static_cast<int>(ended.streams.size()));
  bool moved = false;
  for (int i = 0; i < count; ++i) {
    MPEGSTREAMINFO *record = m_info.GetStream(i);
    const LONGLONG endedAt = ended.streams[static_cast<size_t>(i)];
    if (i == v || endedAt == NO_TIMESTAMP || record->llStartTime < 0) continue;
    const LONGLONG unit = CMpegInformation::UnitDuration(record, true);
    if (IsLpcmAudio(record)) {
      // LPCM is cut at its samples: its lead-in gives way where the first
      // picture shows, and it plays on as it lies against its pictures.
      if (Clock33Difference(shown, record->llStartTime) > unit && MoveStreamStart(i, shown, unit)) moved = true;
      continue;
    }
    // The lead-in gives way: it would play under the ended segment's pictures.
    int lead = 0;
    while (lead < kMaxEdgeUnits &&
           IsLeadInUnit(Clock33Difference(shown, record->llStartTime) - lead * unit, unit))
      ++lead;
    if (lead > 0 && MoveStreamStart(i, WrapClock33(record->llStartTime + lead * unit), unit / 2)) moved = true;
    // The units kept play on from the ended segment's.
    const LONGLONG gap = Clock33Difference(record->llStartTime, m_llClockBase) + m_llSegmentTimeOffset - endedAt;
    m_streamSlip[static_cast<size_t>(i)] = UnitSlipAtJoin(gap, unit);
  }
  if (moved) RestartAtSegmentStart();
}

void Nerithon::PlanSegmentTail() {
  const int count = static_cast<int>(m_segments.size());
  const DWORD kind = m_info.GetPacketType();
  if (m_nSegment < 0 || m_nSegment + 1 >= count || (kind != 2 && kind != 4 && kind != 8)) return;
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  const MPEGSTREAMS &next = m_segments[static_cast<size_t>(m_nSegment + 1)];
  const MPEGSTREAMINFO *nextVideo = next.pStreams && v < static_cast<int>(next.dwStreamCount) ? &next.pStreams[v] : nullptr;
  if (!video || !IsVideoStream(video) || video->llEndTime < 0 || !nextVideo || !IsVideoStream(nextVideo) ||
      nextVideo->llStartTime < 0)
    return;
  // Where this segment's last picture stops showing and the next segment's
  // first shows (each on its own clock; playback puts the second at the first).
  const LONGLONG end = WrapClock33(video->llEndTime + ReferenceShowDelay(video));
  const LONGLONG nextShown =
      WrapClock33(nextVideo->llStartTime + SegmentCutSpan(m_nSegment + 1) + ReferenceShowDelay(nextVideo));
  std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_segments[static_cast<size_t>(m_nSegment)].pwszPath));
  if (!reader) return;
  for (int i = 0; i < m_info.GetStreamCount() && i < static_cast<int>(next.dwStreamCount); ++i) {
    MPEGSTREAMINFO *record = m_info.GetStream(i);
    const MPEGSTREAMINFO &after = next.pStreams[i];
    if (i == v || record->llEndTime < 0 || record->llLastPackPos < 0 || after.llStartTime < 0) continue;
    const LONGLONG unit = CMpegInformation::UnitDuration(record, true);
    if (unit <= 0) continue;
    if (IsLpcmAudio(record)) {
      // LPCM is cut at its samples: its tail gives way where the next
      // segment's begins (that segment's lead-in gone).
      const LONGLONG target = WrapClock33(end + std::max<LONGLONG>(0, Clock33Difference(after.llStartTime, nextShown)));
      if (Clock33Difference(record->llEndTime, target) > unit) EndLpcmAt(reader.get(), i, target);
      continue;
    }
    const LONGLONG slip = static_cast<size_t>(i) < m_streamSlip.size() ? m_streamSlip[static_cast<size_t>(i)] : 0;
    // How far the next segment's first kept unit starts before its first
    // picture (its lead-in gives way).
    LONGLONG lead = Clock33Difference(nextShown, after.llStartTime);
    for (int n = 0; n < kMaxEdgeUnits && IsLeadInUnit(lead, unit); ++n) lead -= unit;
    // A unit `past` ticks past the last picture (where it plays) ends
    // past + unit + lead after that unit begins: the first to give way is
    // past the picture and overlaps it by more than half a unit.
    auto givesWay = [&](LONGLONG stamp) {
      const LONGLONG past = Clock33Difference(stamp, end) + slip;
      return IsTailUnitGivingWay(past, past + unit + lead, unit);
    };
    const LONGLONG from = FirstPastGivingWay(unit, lead);
    const LONGLONG target = WrapClock33(end + from - slip);
    if (CompareClock33(target, record->llEndTime) >= 0) continue;
    // The search starts at a timed packet of the stream before the target:
    // its last packets may hold only the end of a unit, and no time stamp.
    NerithonLocateRecord at{-1, -1, -1, -1};
    LONGLONG stamp = -1;
    for (LONGLONG back : {0LL, 64LL << 10, 512LL << 10, 4LL << 20}) {
      const LONGLONG position = std::max<LONGLONG>(0, std::min(record->llLastPackPos, video->llLastPackPos) - back);
      if (LocateUnitFrom(reader.get(), i, target, position, &at, &stamp) &&
          CompareClock33(stamp, record->llEndTime) < 0)
        break;
      stamp = -1;
      if (position == 0) break;
    }
    // (Rounding of the units' times: the next one that gives way.)
    for (int n = 0; stamp >= 0 && n < 2 && !givesWay(stamp); ++n)
      if (!LocateUnitFrom(reader.get(), i, WrapClock33(stamp + 1), at.llPackPos, &at, &stamp)) stamp = -1;
    if (stamp < 0 || !givesWay(stamp) || CompareClock33(stamp, record->llEndTime) >= 0) continue;
    if (record->llFirstPacketPos >= 0 && at.llPacketPos < record->llFirstPacketPos) continue;
    // Callers read the records for the byte position.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    SetMark(record, true, at, stamp);
    m_bCutRecords = true;
  }
}

void Nerithon::EndLpcmAt(CBufferedStream *reader, int index, LONGLONG target) {
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  const MPEGSTREAMINFO *video = m_info.GetStream(GetVideoStreamIndex());
  const LONGLONG unit = CMpegInformation::UnitDuration(record, true);
  // The search starts before the target: from the pictures' end, further
  // back where that finds nothing near it.
  LONGLONG aim = target;
  bool counted = false;
  for (LONGLONG back : {0LL, 64LL << 10, 512LL << 10, 4LL << 20}) {
    const LONGLONG from = std::max<LONGLONG>(0, std::min(record->llLastPackPos, video->llLastPackPos) - back);
    LONGLONG time = -1, stamp = aim;
    NerithonLocateRecord at{-1, -1, -1, -1};
    LocateStream(reader, index, &time, &stamp, &at, nullptr, from, true, true);
    // The samples play one after another from the segment's first, whatever
    // the stamps say: the cut moves to where they reach the target.
    if (!counted && time >= 0 && at.llPackPos >= 0 && Clock33Distance(stamp, aim) <= unit) {
      counted = true;
      const LONGLONG shift = LpcmCutShift(m_info, reader, record, at.llPacketPos, at.llUnitOffset, stamp);
      if (shift != 0) {
        aim = WrapClock33(target + shift);
        time = -1;
        stamp = aim;
        at = {-1, -1, -1, -1};
        LocateStream(reader, index, &time, &stamp, &at, nullptr, from, true, true);
      }
    }
    if (time >= 0 && at.llPackPos >= 0 && Clock33Distance(stamp, aim) <= unit) {
      if ((record->llFirstPacketPos >= 0 && at.llPacketPos < record->llFirstPacketPos) ||
          CompareClock33(stamp, record->llEndTime) >= 0)
        return;
      // Callers read the records for the byte position.
      std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
      SetMark(record, true, at, stamp);
      m_bCutRecords = true;
      return;
    }
    if (from == 0) return;
  }
}

bool Nerithon::MoveStreamStart(int index, LONGLONG target, LONGLONG within) {
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!record || record->llFirstPackPos < 0 || record->llStartTime < 0 || m_nSegment < 0 ||
      m_nSegment >= static_cast<int>(m_segments.size()))
    return false;
  std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_segments[m_nSegment].pwszPath));
  if (!reader) return false;
  // The unit nearest the target.
  LONGLONG time = -1, stamp = target;
  NerithonLocateRecord at{-1, -1, -1, -1};
  LocateStream(reader.get(), index, &time, &stamp, &at, nullptr, record->llFirstPackPos, true, true);
  if (time < 0 || at.llPackPos < 0 || at.llPacketPos < 0 || Clock33Distance(stamp, target) > within) return false;
  const bool later = at.llPacketPos > record->llFirstPacketPos ||
                     (at.llPacketPos == record->llFirstPacketPos && at.llUnitOffset > record->llFirstUnitOffset);
  if (!later || (record->llLastPacketPos >= 0 && at.llPacketPos >= record->llLastPacketPos)) return false;
  // Callers read the records for the byte position.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  SetMark(record, false, at, stamp);
  return true;
}

void Nerithon::RestartAtSegmentStart() {
  // Nothing of the segment was read yet: delivery begins again at its first
  // position, which a stream that now begins later may have moved.
  LONGLONG first = -1;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *r = m_info.GetStream(i);
    if (r->llFirstPackPos >= 0 && (first < 0 || r->llFirstPackPos < first)) first = r->llFirstPackPos;
  }
  if (!m_pParser || !m_pReader || first < 0) return;
  m_pParser->SetPosition(first, -1);
  m_llReadPos = m_pReader->Tell();
}
