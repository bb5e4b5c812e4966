// Edit scripts: the time offset at a join of two segments. The next
// segment's first picture follows the ended segment's last by exactly one
// frame, whatever the other streams' extents: a join by the segments' spans
// (from their earliest unit of any stream to their latest) left the pictures
// off the frame grid by the audio's lead and overhang, and a DVD wants every
// picture time on the field grid. The other streams keep their place against
// the pictures within half of their own units, as the demultiplexer keeps
// them at its joins (PlaceUnitsAtJoin): cut at whole units next to the
// pictures, a segment's audio begins and ends up to half a frame away from
// them, so a join leaves up to a frame of gap or overlap; a first frame that
// overlaps the ended segment's last by more than half is left out, what
// then overlaps plays right after the ended segment's frames, at most half
// a frame late, and a gap of more than half a frame closes to half of one.
#include <algorithm>
#include <memory>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/JoinedTimeline.h"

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

  const int count = std::min(m_info.GetStreamCount(), static_cast<int>(ended.streams.size()));
  bool moved = false;
  for (int i = 0; i < count; ++i) {
    MPEGSTREAMINFO *record = m_info.GetStream(i);
    const LONGLONG endedAt = ended.streams[static_cast<size_t>(i)];
    // LPCM is cut at its samples, not at units of its own.
    if (i == v || endedAt == NO_TIMESTAMP || record->llStartTime < 0 || IsLpcmAudio(record)) continue;
    const LONGLONG unit = CMpegInformation::UnitDuration(record);
    auto gapNow = [&] {
      return Clock33Difference(record->llStartTime, m_llClockBase) + m_llSegmentTimeOffset - endedAt;
    };
    JoinedUnitPlacement placement = PlaceUnitsAtJoin(gapNow(), unit);
    if (placement.units != 0 && MoveStreamStart(i, placement.units, unit)) {
      moved = true;
      placement = PlaceUnitsAtJoin(gapNow(), unit);
    }
    // Units that cannot be left out: the stream keeps its place.
    if (placement.units == 0) m_streamSlip[static_cast<size_t>(i)] = placement.slip;
  }
  if (moved) RestartAtSegmentStart();
}

bool Nerithon::MoveStreamStart(int index, int units, LONGLONG unit) {
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!record || units <= 0 || record->llFirstPackPos < 0 || record->llStartTime < 0 || m_nSegment < 0 ||
      m_nSegment >= static_cast<int>(m_segments.size()))
    return false;
  std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_segments[m_nSegment].pwszPath));
  if (!reader) return false;
  // The unit nearest the target.
  const LONGLONG target = WrapClock33(record->llStartTime + units * unit);
  LONGLONG time = -1, stamp = target;
  NerithonLocateRecord at{-1, -1, -1, -1};
  LocateStream(reader.get(), index, &time, &stamp, &at, nullptr, record->llFirstPackPos, true, true);
  if (time < 0 || at.llPackPos < 0 || at.llPacketPos < 0 || Clock33Distance(stamp, target) > unit / 2) return false;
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
