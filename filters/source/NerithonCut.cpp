// Edit scripts: the cut at the start of a segment that playback runs into.
// An open GOP at the in point loses the B pictures that refer to the picture
// before the cut (CLeadingPictureCut), and the segment starts that much later
// on every stream, so that the audio stays in step with the shortened video.
#include <algorithm>
#include <memory>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"

namespace {

// Enough for the first GOP of any stream the editor cuts.
constexpr size_t kFirstGopReach = 8 << 20;

}  // namespace

LONGLONG Nerithon::ResetDeliveryAtCut() {
  CLeadingPictureCut cut;
  const LONGLONG shift = PlanLeadingCut(&cut);
  ResetDelivery();
  if (cut.Active() && shift == 0) {
    m_leadingCut = std::move(cut);  // an elementary stream: no times to move
  } else if (shift > 0) {
    // The segment starts with what is now its first picture's time on every
    // stream; the span it loses is not added to the times after it.
    const int v = GetVideoStreamIndex();
    LONGLONG base = WrapClock33(m_info.GetStream(v)->llStartTime + shift);
    for (int i = 0; i < m_info.GetStreamCount(); ++i) {
      const MPEGSTREAMINFO *record = m_info.GetStream(i);
      if (i != v && record->llStartTime >= 0 && CompareClock33(record->llStartTime, base) < 0)
        base = record->llStartTime;
    }
    // Never before the segment's own start: the span it adds to the times
    // after it would grow past the whole segment.
    if (CompareClock33(base, m_info.GetEarliestStart()) < 0) base = m_info.GetEarliestStart();
    m_llClockBase = base;
    m_leadingCut = std::move(cut);
  }
  ResetBrokenLinkState();
  return std::max<LONGLONG>(0, shift);
}

LONGLONG Nerithon::PlanLeadingCut(CLeadingPictureCut *cut) {
  const int kind = static_cast<int>(m_info.GetPacketType());
  if (m_nSegment < 0 || m_nSegment >= static_cast<int>(m_segments.size())) return 0;
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  if (!video || !IsVideoStream(video) || video->llFirstPackPos < 0) return 0;
  std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_segments[m_nSegment].pwszPath));
  if (!reader) return 0;
  if (kind == MPEG_STREAM_ELEMENTARY) {
    // The video file itself from the in point: no times to move.
    LONGLONG end = video->llFirstPackPos + static_cast<LONGLONG>(kFirstGopReach);
    const bool bounded = video->llLastPackPos >= 0 && video->llLastPackPos <= end;
    if (bounded) end = video->llLastPackPos;
    std::vector<BYTE> es(static_cast<size_t>(std::max<LONGLONG>(0, end - video->llFirstPackPos)));
    if (reader->Seek(video->llFirstPackPos, 0) < 0) return 0;
    const DWORD got = es.empty() ? 0 : reader->Read(es.data(), static_cast<DWORD>(es.size()));
    cut->Plan(es.data(), got, bounded || got < es.size());
    return 0;
  }
  if ((kind != 2 && kind != 4 && kind != 8) || video->llFirstPacketPos < 0 || video->llStartTime < 0 ||
      video->dwRate == 0)
    return 0;

  // The segment's video bytes from its in point, read as delivery reads them.
  CMpegParser *parser = m_info.CreateParser(reader.get());
  if (!parser) return 0;
  parser->SetPosition(video->llFirstPackPos, video->llFirstPacketPos);
  std::vector<BYTE> es;
  bool complete = false, past = false;
  auto take = [&](const BYTE *payload, LONG got) {
    const LONGLONG pes = parser->GetPesPosition();
    const LONGLONG at = parser->GetPayloadOffset();
    if (pes < video->llFirstPacketPos) return;
    LONGLONG from = 0, to = got;
    if (pes == video->llFirstPacketPos) from = std::clamp<LONGLONG>(video->llFirstUnitOffset - at, 0, got);
    if (video->llLastPacketPos >= 0 && pes >= video->llLastPacketPos) {
      complete = true;
      past = pes > video->llLastPacketPos;
      if (past) return;
      to = std::clamp<LONGLONG>(video->llLastUnitOffset - at, 0, got);
    }
    if (to > from) es.insert(es.end(), payload + from, payload + to);
  };
  if (!ReadStreamPackets(parser, v, [&] { return !past && es.size() < kFirstGopReach; }, take)) complete = true;
  CMpegInformation::DeleteParser(parser);
  if (!cut->Plan(es.data(), es.size(), complete)) return 0;

  // The leading pictures' time in 90 kHz ticks (frame rate x 100 in dwRate).
  const LONGLONG shift = (static_cast<LONGLONG>(cut->DroppedPictures()) * 9000000 + video->dwRate / 2) / video->dwRate;
  const LONGLONG start = WrapClock33(video->llStartTime + shift);
  // The other streams begin with their unit nearest the first picture that
  // remains (whole audio frames, as their marks were placed: one that starts
  // more than half a unit before it is lead-in); LPCM where that picture
  // shows. A stream that cannot be placed keeps its in point, and the
  // segment's start with it.
  const LONGLONG shown = WrapClock33(start + ReferenceShowDelay(video));
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    MPEGSTREAMINFO *record = m_info.GetStream(i);
    if (i == v || record->llFirstPackPos < 0 || record->llStartTime < 0) continue;
    const LONGLONG unitLength = IsLpcmAudio(record) ? 0 : CMpegInformation::UnitDuration(record, true);
    LONGLONG stamp = shown;
    NerithonLocateRecord unit{-1, -1, -1, -1};
    if (unitLength > 0) {
      if (!LocateUnitFrom(reader.get(), i, WrapClock33(shown - unitLength / 2), video->llFirstPackPos, &unit, &stamp))
        continue;
    } else {
      LONGLONG time = -1;
      LocateStream(reader.get(), i, &time, &stamp, &unit, nullptr, video->llFirstPackPos, true, true);
      if (time < 0) continue;
    }
    if (unit.llPackPos < 0 || unit.llPacketPos < record->llFirstPacketPos) continue;
    if (record->llLastPacketPos >= 0 && unit.llPacketPos >= record->llLastPacketPos) continue;
    // Callers read the records for the byte position.
    std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
    SetMark(record, false, unit, stamp);
  }
  m_bCutRecords = true;
  return shift;
}

bool Nerithon::LocateUnitFrom(CBufferedStream *reader, int index, LONGLONG target, LONGLONG position,
                              NerithonLocateRecord *at, LONGLONG *stamp) {
  const MPEGSTREAMINFO *record = m_info.GetStream(index);
  const LONGLONG unitLength = CMpegInformation::UnitDuration(record, true);
  if (!record || unitLength <= 0 || position < 0) return false;
  LONGLONG time = -1, found = target;
  NerithonLocateRecord unit{-1, -1, -1, -1};
  LocateStream(reader, index, &time, &found, &unit, nullptr, position, true, true);
  if (time < 0 || unit.llPackPos < 0) return false;
  if (CompareClock33(found, target) < 0) {
    // The nearest starts before the target: the one after it.
    LONGLONG nextTime = -1, next = WrapClock33(found + unitLength);
    NerithonLocateRecord after{-1, -1, -1, -1};
    LocateStream(reader, index, &nextTime, &next, &after, nullptr, position, true, true);
    if (nextTime < 0 || after.llPackPos < 0 || CompareClock33(next, found) <= 0) return false;
    found = next;
    unit = after;
  }
  *at = unit;
  *stamp = found;
  return true;
}

LONG Nerithon::ApplyLeadingCut(BYTE *data, LONG n, int index, bool *timeDropped) {
  *timeDropped = false;
  if (n <= 0 || !m_leadingCut.Active() || index != GetVideoStreamIndex()) return n;
  // A time stamp that belonged to a picture now gone is dropped with it: the
  // picture after it is timed from the pictures before it.
  return m_leadingCut.Apply(data, n, timeDropped);
}
