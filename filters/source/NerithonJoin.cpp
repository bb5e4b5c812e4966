// Edit scripts: the time offset at a join of two segments. The next
// segment's first picture follows the ended segment's last by exactly one
// frame, whatever the other streams' extents: a join by the segments' spans
// (from their earliest unit of any stream to their latest) left the pictures
// off the frame grid by the audio's lead and overhang, and a DVD wants every
// picture time on the field grid. The other streams keep their place against
// the pictures within their own units: cut at whole units next to the
// pictures, a segment's audio begins and ends up to half a frame away from
// them, so a join leaves up to a frame of gap or overlap; the new segment's
// audio is played right after the ended segment's instead, that much
// earlier or later, and every one of its frames still plays.
#include <algorithm>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"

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
  for (int i = 0; i < count; ++i) {
    const MPEGSTREAMINFO *record = m_info.GetStream(i);
    const LONGLONG endedAt = ended.streams[static_cast<size_t>(i)];
    // LPCM is cut at its samples, not at units of its own.
    if (i == v || endedAt == NO_TIMESTAMP || record->llStartTime < 0 || IsLpcmAudio(record)) continue;
    const LONGLONG unit = CMpegInformation::UnitDuration(record);
    const LONGLONG gap = Clock33Difference(record->llStartTime, m_llClockBase) + m_llSegmentTimeOffset - endedAt;
    // Whole units cut next to the pictures at both ends of the join leave
    // less than a unit of gap or overlap: the stream plays right after the
    // ended segment's units instead. (A larger gap is the material's own.)
    if (unit > 0 && gap > -unit && gap < unit) m_streamSlip[static_cast<size_t>(i)] = -gap;
  }
}
