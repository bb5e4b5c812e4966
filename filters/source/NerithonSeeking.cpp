// IMediaSeeking: time, byte and picture seeks, and the edit-script timeline.
#include <algorithm>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/FieldPairing.h"
#include "stream/JoinedTimeline.h"
#include "stream/framework/CMpegStreamPin.h"
#include "win32/win32.h"

namespace {

// Reads a video stream from the headers in front of an I picture until it is
// known how many B frames follow the I frame and are shown before it in an
// open GOP: the count CLeadingPictureCut would leave out (the GOP header
// comes first and is not closed, its first picture is an I picture whose
// temporal reference equals the number of B frames coded right after it).
class CUnshownPictureCounter {
 public:
  void Feed(const BYTE *data, size_t n) {
    if (m_done) return;
    m_bytes.insert(m_bytes.end(), data, data + n);
    for (; m_at + 8 <= m_bytes.size() && !m_done; ++m_at) {
      const BYTE *b = &m_bytes[m_at];
      if (b[0] != 0 || b[1] != 0 || b[2] != 1) continue;
      switch (b[3]) {
        case 0xB8:  // GOP
          if (m_first < 0) {
            m_gop = true;
            m_closed = (b[7] & 0x40) != 0;
          } else {
            Finish();
          }
          break;
        case 0xB3:  // sequence header
        case 0xB7:  // sequence end
          if (m_first >= 0) Finish();
          break;
        case 0x00: {  // picture
          const int reference = (b[4] << 2) | (b[5] >> 6);
          const int type = (b[5] >> 3) & 7;
          // A frame of two field pictures counts once: the second field
          // goes with the first. Its picture coding extension may still
          // be on its way.
          const PictureFacts facts = ReadPictureFacts(b, m_bytes.data() + m_bytes.size());
          if (facts.structure == 0) return;
          if (!m_pairing.BeginsFrame(facts)) break;
          if (m_first < 0) {
            if (!m_gop || m_closed || type != 1 || reference == 0) {
              m_done = true;
              break;
            }
            m_first = reference;
          } else if (type == 3) {
            ++m_b;
          } else {
            Finish();
          }
          break;
        }
        default:
          break;
      }
    }
  }
  bool Done() const { return m_done; }
  // The count; the stream's end after the B pictures ends the GOP too.
  int Result() const {
    if (!m_done && m_first > 0 && m_b == m_first) return m_first;
    return m_result;
  }

 private:
  void Finish() {
    m_result = m_first > 0 && m_b == m_first ? m_first : 0;
    m_done = true;
  }
  std::vector<BYTE> m_bytes;
  size_t m_at = 0;
  bool m_gop = false, m_closed = false, m_done = false;
  int m_first = -1;  // the I picture's temporal reference
  int m_b = 0;       // B frames after it
  CFieldPairing m_pairing;
  int m_result = 0;
};

// More than a GOP's leading pictures ever take.
constexpr size_t kUnshownReach = 4 << 20;

}  // namespace

int Nerithon::CountUnshownPictures(CBufferedStream *reader, const NerithonLocateRecord &at) {
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMINFO *video = m_info.GetStream(v);
  if (!reader || !video || !IsVideoStream(video) || at.llPackPos < 0) return 0;
  CUnshownPictureCounter counter;
  size_t read = 0;
  const DWORD kind = m_info.GetPacketType();
  const auto more = [&] { return !counter.Done() && read < kUnshownReach; };
  if (kind == MPEG_STREAM_ELEMENTARY) {
    if (reader->Seek(at.llPackPos, 0) < 0) return 0;
    ReadBlocks(reader, more, [&](const BYTE *data, size_t got) {
      counter.Feed(data, got);
      read += got;
    });
    return counter.Result();
  }
  if (kind != MPEG_STREAM_SYSTEM && kind != MPEG_STREAM_PROGRAM && kind != MPEG_STREAM_TRANSPORT) return 0;
  CMpegParser *parser = m_info.CreateParser(reader);
  if (!parser) return 0;
  parser->SetPosition(at.llPackPos, at.llPacketPos);
  ReadStreamPackets(parser, v, more, [&](const BYTE *payload, LONG got) {
    const LONGLONG pes = parser->GetPesPosition();
    if (at.llPacketPos >= 0 && pes < at.llPacketPos) return;
    LONGLONG from = 0;
    if (pes == at.llPacketPos && at.llUnitOffset >= 0)
      from = std::clamp<LONGLONG>(at.llUnitOffset - parser->GetPayloadOffset(), 0, got);
    counter.Feed(payload + from, static_cast<size_t>(got - from));
    read += static_cast<size_t>(got - from);
  });
  CMpegInformation::DeleteParser(parser);
  return counter.Result();
}

void Nerithon::ReadBlocks(CBufferedStream *reader, const std::function<bool()> &more,
                          const std::function<void(const BYTE *data, size_t size)> &take) {
  std::vector<BYTE> block(64 << 10);
  while (more()) {
    const DWORD got = reader->Read(block.data(), static_cast<DWORD>(block.size()));
    if (got == 0) break;
    take(block.data(), got);
  }
}

bool Nerithon::ReadStreamPackets(CMpegParser *parser, int index, const std::function<bool()> &more,
                                 const std::function<void(const BYTE *payload, LONG size)> &take) {
  std::vector<BYTE> packet(CMpegParser::kMaxPayload);
  while (more()) {
    int streamId = -1, subStreamId = -1;
    DWORD pid = static_cast<DWORD>(-1);
    const LONG got = parser->ReadPacket(packet.data(), 0, &streamId, &subStreamId, &pid);
    if (got <= 0) {
      if (got < 0 || parser->IsEndOfData()) return false;
      continue;
    }
    if (FindStreamRecordIndex(m_info, static_cast<int>(pid), streamId, subStreamId) == index) take(packet.data(), got);
  }
  return true;
}

LONGLONG Nerithon::PictureSpan(int pictures) const {
  const MPEGSTREAMINFO *video = m_info.GetStream(GetVideoStreamIndex());
  if (pictures <= 0 || !video || video->dwRate == 0) return 0;
  // Frame rate x 100 in dwRate, rounded as the cut rounds it.
  return (static_cast<LONGLONG>(pictures) * 9000000 + video->dwRate / 2) / video->dwRate;
}

void Nerithon::ShowFromFirstPicture(LONGLONG *value) {
  m_llUnshownSpan = 0;
  // A script's positions are its timeline's, whose segments start at the
  // pictures their cuts keep.
  if (m_bScriptMode) return;
  m_llUnshownSpan = PictureSpan(CountUnshownPictures(m_pReader, m_locate));
  if (m_llUnshownSpan <= 0 || m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) return;
  if (m_llClockBase != NO_TIMESTAMP) m_llClockBase = WrapClock33(m_llClockBase + m_llUnshownSpan);
  if (*value >= 0) *value += ClockToRefTime(m_llUnshownSpan);
}

// ---- Durations and positions ---------------------------------------------------------------------

const MPEGSTREAMINFO *Nerithon::SegmentVideoRecord(int segment) const {
  if (segment < 0 || segment >= static_cast<int>(m_segments.size())) return nullptr;
  const MPEGSTREAMS &s = m_segments[segment];
  const int video = GetVideoStreamIndex();
  if (!s.pStreams || video < 0 || video >= static_cast<int>(s.dwStreamCount)) return nullptr;
  return &s.pStreams[video];
}

LONGLONG Nerithon::SegmentTimeSpan(int segment) const {
  if (segment < 0 || segment >= static_cast<int>(m_segments.size())) return 0;
  // A span read from a script file; a 90 kHz span is less than one clock turn.
  return std::clamp<LONGLONG>(m_segments[segment].llSpan, 0, CLOCK33_WRAP - 1);
}

LONGLONG Nerithon::SegmentCutSpan(int segment) const {
  return segment >= 0 && segment < static_cast<int>(m_segmentCutSpans.size()) ? m_segmentCutSpans[segment] : 0;
}

LONGLONG Nerithon::SegmentShownSpan(int segment) const {
  if (segment < 0 || segment >= static_cast<int>(m_segments.size())) return 0;
  // As playback joins the segments: each one's first picture right after
  // the last of the one before.
  const MPEGSTREAMS &s = m_segments[segment];
  const int count = static_cast<int>(m_segments.size());
  LONGLONG span = JoinedInputSpan(s.pStreams, static_cast<int>(s.dwStreamCount), segment == 0,
                                  segment + 1 == count, SegmentCutSpan(segment));
  // The last segment's tail ends where its streams play: later or earlier
  // by the slip the joins before it left them.
  const MPEGSTREAMINFO *video = SegmentVideoRecord(segment);
  if (segment + 1 == count && count > 1 && video && IsVideoStream(video) && video->llEndTime >= 0) {
    const LONGLONG shownEnd = WrapClock33(video->llEndTime + ReferenceShowDelay(video));
    LONGLONG tail = 0, slipped = 0;
    for (DWORD i = 0; i < s.dwStreamCount; ++i) {
      const MPEGSTREAMINFO &r = s.pStreams[i];
      if (&r == video || r.llEndTime < 0) continue;
      const LONGLONG past = Clock33Difference(r.llEndTime, shownEnd);
      const LONGLONG slip = i < m_lastSegmentSlips.size() ? m_lastSegmentSlips[i] : 0;
      tail = std::max(tail, past);
      slipped = std::max(slipped, past + slip);
    }
    span = std::max<LONGLONG>(0, span - tail + slipped);
  }
  return span;
}

void Nerithon::ReadSegmentSlips() {
  // As JoinSegment and PlanSegmentTail will play the joins, from the
  // records: each stream's units lie one after another from its in point.
  m_lastSegmentSlips.clear();
  const int count = static_cast<int>(m_segments.size());
  if (count < 2) return;
  const int v = GetVideoStreamIndex();
  const MPEGSTREAMS &last = m_segments[static_cast<size_t>(count - 1)];
  m_lastSegmentSlips.assign(last.dwStreamCount, 0);
  for (DWORD i = 0; i < last.dwStreamCount; ++i) {
    if (static_cast<int>(i) == v) continue;
    LONGLONG slip = 0;
    for (int j = 0; j + 1 < count; ++j) {
      const MPEGSTREAMS &ended = m_segments[static_cast<size_t>(j)], &next = m_segments[static_cast<size_t>(j + 1)];
      const MPEGSTREAMINFO *endedVideo = SegmentVideoRecord(j), *nextVideo = SegmentVideoRecord(j + 1);
      if (i >= ended.dwStreamCount || i >= next.dwStreamCount || !endedVideo || !nextVideo) {
        slip = 0;
        continue;
      }
      const MPEGSTREAMINFO &a = ended.pStreams[i], &b = next.pStreams[i];
      const LONGLONG unit = IsLpcmAudio(&a) ? 0 : CMpegInformation::UnitDuration(&a, true);
      if (unit <= 0 || a.llEndTime < 0 || b.llStartTime < 0 || endedVideo->llEndTime < 0 ||
          nextVideo->llStartTime < 0) {
        slip = 0;
        continue;
      }
      const LONGLONG end = WrapClock33(endedVideo->llEndTime + ReferenceShowDelay(endedVideo));
      const LONGLONG nextShown =
          WrapClock33(nextVideo->llStartTime + SegmentCutSpan(j + 1) + ReferenceShowDelay(nextVideo));
      LONGLONG lead = Clock33Difference(nextShown, b.llStartTime);
      for (int n = 0; n < kMaxEdgeUnits && IsLeadInUnit(lead, unit); ++n) lead -= unit;
      // The ended segment's units past its last picture that give way.
      LONGLONG endedEnd = a.llEndTime;
      for (int n = 1; n < kMaxEdgeUnits; ++n) {
        const LONGLONG unitStart = WrapClock33(a.llEndTime - n * unit);
        const LONGLONG past = Clock33Difference(unitStart, end) + slip;
        if (!IsTailUnitGivingWay(past, past + unit + lead, unit)) break;
        endedEnd = unitStart;
      }
      const LONGLONG gap = -lead - (Clock33Difference(endedEnd, end) + slip);
      slip = UnitSlipAtJoin(gap, unit);
    }
    m_lastSegmentSlips[i] = slip;
  }
}

LONGLONG Nerithon::SegmentTimelineLead(int segment) const {
  if (segment < 0 || segment >= static_cast<int>(m_segments.size())) return 0;
  const MPEGSTREAMS &s = m_segments[segment];
  const LONGLONG origin =
      JoinedInputOrigin(s.pStreams, static_cast<int>(s.dwStreamCount), segment == 0, SegmentCutSpan(segment));
  const LONGLONG earliest = m_info.GetEarliestStart();
  if (origin < 0 || earliest < 0) return 0;
  return std::max<LONGLONG>(0, ClockToRefTime(Clock33Difference(origin, earliest)));
}

void Nerithon::ReadSegmentCuts() {
  std::vector<LONGLONG> spans;
  for (int i = 0; i < static_cast<int>(m_segments.size()); ++i) {
    LONGLONG span = 0;
    // An elementary stream's cut moves no times: its in point is timed by
    // the first picture shown already.
    if (SelectSegment(i) && m_info.GetPacketType() != MPEG_STREAM_ELEMENTARY) {
      const MPEGSTREAMINFO *video = m_info.GetStream(GetVideoStreamIndex());
      if (video && IsVideoStream(video) && video->llFirstPackPos >= 0 && video->llFirstPacketPos >= 0 &&
          video->llStartTime >= 0)
        span = PictureSpan(CountUnshownPictures(
            m_pReader, {video->llFirstPackPos, video->llFirstPacketPos, video->llFirstUnitOffset, -1}));
    }
    spans.push_back(span);
  }
  m_segmentCutSpans = std::move(spans);
  ReadSegmentSlips();
}

LONGLONG Nerithon::SegmentByteSpan(int segment) const {
  const MPEGSTREAMINFO *r = SegmentVideoRecord(segment);
  if (!r || r->llFirstPackPos < 0 || r->llLastPackPos < r->llFirstPackPos) return 0;
  return r->llLastPackPos - r->llFirstPackPos;
}

HRESULT Nerithon::DurationIn(const GUID &format, LONGLONG *duration) {
  *duration = 0;
  if (GetPinCount() == 0) return S_OK;
  if (format == TIME_FORMAT_MEDIA_TIME) {
    const LONGLONG cached = m_llDuration;
    if (cached > 0) {
      *duration = cached;
      return S_OK;
    }
    LONGLONG d = 0;
    if (m_bScriptMode) {
      for (int i = 0; i < static_cast<int>(m_segments.size()); ++i) d += ClockToRefTime(SegmentShownSpan(i));
    } else {
      for (int i = 0; i < m_info.GetStreamCount(); ++i) {
        const MPEGSTREAMINFO *r = m_info.GetStream(i);
        if (r->llEndTime < 0 || r->llStartTime < 0) continue;
        d = std::max(d, ClockToRefTime(WrapClock33(r->llEndTime - r->llStartTime)));
      }
    }
    m_llDuration = d;
    *duration = d;
    return S_OK;
  }
  if (format == TIME_FORMAT_BYTE) {
    const LONGLONG cached = m_llByteLength;
    if (cached > 0) {
      *duration = cached;
      return S_OK;
    }
    LONGLONG length = 0;
    if (m_bScriptMode) {
      for (int i = 0; i < static_cast<int>(m_segments.size()); ++i) length += SegmentByteSpan(i);
    } else {
      length = m_info.GetFileSize();
    }
    m_llByteLength = length;
    *duration = length;
    return S_OK;
  }
  return E_INVALIDARG;
}

STDMETHODIMP Nerithon::GetStopPosition(LONGLONG *stop) {
  if (!stop) return E_POINTER;
  LONGLONG duration = 0;
  if (FAILED(GetDuration(&duration))) return E_NOTIMPL;
  *stop = 0x7FFFFFFFFFFFFFFFLL;
  return S_OK;
}

LONGLONG Nerithon::GetDeliveryStartPosition() const {
  if (m_locate.llPacketPos >= 0) return m_locate.llPacketPos;
  if (m_locate.llPackPos >= 0) return m_locate.llPackPos;
  if (m_bScriptMode) {
    const LONGLONG first = EarliestFirstPackPos(m_info);
    if (first >= 0) return first;
  }
  return 0;
}

void Nerithon::SetLocate(const NerithonLocateRecord &locate) {
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  m_locate = locate;
}

HRESULT Nerithon::CurrentBytePosition(LONGLONG *position) {
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  if (!m_bScriptMode && m_bAtEnd) return DurationIn(TIME_FORMAT_BYTE, position);
  LONGLONG p = GetDeliveryStartPosition();
  REFERENCE_TIME t = 0;
  const LONGLONG rate = m_llBytesPerSecond;
  if (rate >= 0 && GetStreamTime(&t) == S_OK) {
    const LONGLONG startTime = m_llEstimateStartTime;
    if (m_bScriptMode && startTime >= 0) t -= startTime;
    p += MulDiv64(std::max<LONGLONG>(0, t), rate, 10000000);
    p = std::min(p, m_llReadPos.load());
  }
  if (!m_bScriptMode) {
    *position = p;
    return S_OK;
  }
  const int count = static_cast<int>(m_segments.size());
  if (m_nSegment < 0 || m_nSegment >= count) return DurationIn(TIME_FORMAT_BYTE, position);
  LONGLONG before = 0;
  for (int i = 0; i < m_nSegment; ++i) before += SegmentByteSpan(i);
  const MPEGSTREAMINFO *video = SegmentVideoRecord(m_nSegment);
  if (video && video->llFirstPackPos >= 0 && video->llLastPackPos >= 0)
    p = std::clamp(p, video->llFirstPackPos, video->llLastPackPos) - video->llFirstPackPos;
  else
    p = 0;
  *position = before + p;
  return S_OK;
}

STDMETHODIMP Nerithon::GetAvailable(LONGLONG *, LONGLONG *) { return E_NOTIMPL; }

LONGLONG Nerithon::TimeToBytes(LONGLONG time) {
  LONGLONG bytes = -1;
  LONGLONG duration = 0, length = 0;
  if (SUCCEEDED(DurationIn(TIME_FORMAT_MEDIA_TIME, &duration)) && duration > 0 &&
      SUCCEEDED(DurationIn(TIME_FORMAT_BYTE, &length)) && time >= 0 && time <= duration) {
    bytes = MulDiv64(time, length, duration);
  }
  if (bytes < 0) {
    LONGLONG current = 0;
    bytes = SUCCEEDED(CurrentBytePosition(&current)) ? current : 0;
  }
  return bytes;
}

// ---- Seeking ------------------------------------------------------------------------------------------

STDMETHODIMP Nerithon::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *, DWORD) {
  const MpegSeekKind kind = ClassifySeek(currentFlags);
  if (kind == MpegSeekKind::None) return S_OK;
  if (!current) return E_POINTER;

  DeliverBeginFlushAll();
  CAutoLock lock(&m_csDelivery);
  DeliverEndFlushAll();

  PerformSeek(kind, current, currentFlags);

  m_bAfterSeek = true;
  m_nSeekStream = (currentFlags & kSeekStepForwardBits) == kSeekStepForwardBits ? 0 : GetVideoStreamIndex();
  m_llBytesPerSecond = -1;
  // A seek that lands on a segment's start (a segment selected, a time at
  // its start) cuts there as playback that runs into it does.
  if (m_bScriptMode && m_nSegment >= 0 && m_nSegment < static_cast<int>(m_segments.size()) && m_locate.llPackPos < 0) {
    ResetDeliveryAtCut();
  } else {
    ResetDelivery();
    // Delivery starts at the located picture's pack, where the other
    // streams' packets need not begin on a unit: LPCM is made to start on a
    // sample group (in points and first units lie on one already).
    if (!m_bTrimAtFirstUnit) m_lpcmStart.Arm(m_info);
  }
  if (m_bScriptMode) PlanSegmentTail();
  SetEvent(m_hRestart);
  return S_OK;
}

HRESULT Nerithon::SeekAbsolute(LONGLONG *current, DWORD flags) {
  const bool bytes = (flags & MPEG_SEEKING_PhysicalPosition) != 0;
  const LONGLONG asked = *current;
  LeaveEnd();
  LONGLONG position = bytes ? asked : TimeToBytes(asked);
  // A time past the end stands at the end, as the end's byte position does:
  // delivery shows the last I picture.
  if (!bytes && !m_bScriptMode) {
    LONGLONG duration = 0, length = 0;
    if (SUCCEEDED(DurationIn(TIME_FORMAT_MEDIA_TIME, &duration)) && duration > 0 && asked > duration &&
        SUCCEEDED(DurationIn(TIME_FORMAT_BYTE, &length)) && length > 0)
      position = length;
  }
  SetBytePosition(current, position);
  if (!m_bScriptMode) JudgeSeekEnd(bytes, asked, current);
  return S_OK;
}

// ---- The end of the file --------------------------------------------------------------------------------

const NerithonLocateRecord &Nerithon::LastPicture() {
  if (!m_bLastPictureKnown) {
    m_bLastPictureKnown = true;
    m_lastPicture = {-1, -1, -1, -1};
    const int video = GetVideoStreamIndex();
    const MPEGSTREAMINFO *record = m_info.GetStream(video);
    std::unique_ptr<CBufferedStream> reader(OpenFileStream(m_path.c_str()));
    if (reader && record && IsVideoStream(record)) {
      LONGLONG time = -1, stamp = NO_TIMESTAMP;
      NerithonLocateRecord located{-1, -1, -1, -1};
      LocateStream(reader.get(), video, &time, &stamp, &located, &m_lastPicture, m_info.GetFileSize(), false);
    }
  }
  return m_lastPicture;
}

bool Nerithon::IsLastPicture(const NerithonLocateRecord &picture) {
  if (picture.llPackPos < 0) return false;
  const NerithonLocateRecord &last = LastPicture();
  if (last.llPackPos < 0) return false;
  // No I picture follows the last one: one at or after it is that one.
  if (picture.llPacketPos >= 0 && last.llPacketPos >= 0)
    return picture.llPacketPos > last.llPacketPos ||
           (picture.llPacketPos == last.llPacketPos && picture.llUnitOffset >= last.llUnitOffset);
  return picture.llPackPos >= last.llPackPos;
}

LONGLONG Nerithon::EndTime() {
  // The end that every seek past it answers, as the duration gives it
  // (the video's end counted from the earliest stream's start lies past it
  // where the audio leads the pictures).
  LONGLONG duration = 0;
  DurationIn(TIME_FORMAT_MEDIA_TIME, &duration);
  return duration;
}

void Nerithon::EnterEnd(LONGLONG *value) {
  m_llAtEndShown = *value;
  m_bAtEnd = true;
  m_bMarkToEnd = true;
  *value = EndTime();
}

void Nerithon::LeaveEnd() {
  m_bAtEnd = false;
  m_bMarkToEnd = false;
}

void Nerithon::JudgeSeekEnd(bool bytes, LONGLONG asked, LONGLONG *value) {
  LONGLONG duration = 0, length = 0;
  DurationIn(TIME_FORMAT_MEDIA_TIME, &duration);
  DurationIn(TIME_FORMAT_BYTE, &length);
  bool atEnd = bytes ? length > 0 && asked >= length : duration > 0 && asked >= duration;
  // Past the last I picture: the seek finds none after the position asked
  // and lands on the last one, whose GOP runs to the end of the file. (In a
  // program or transport stream the GOP's leading pictures that a cut at its
  // I picture leaves out show before the position answered: a time among
  // them lies in the last GOP too.)
  if (!atEnd && IsLastPicture(m_picture)) {
    if (bytes)
      atEnd = asked > (m_picture.llPacketPos >= 0 ? m_picture.llPacketPos : m_picture.llPackPos);
    else if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY)
      atEnd = asked > *value;
    else
      atEnd = asked > *value - ClockToRefTime(m_llUnshownSpan);
  }
  if (atEnd) EnterEnd(value);
}

void Nerithon::SetBytePosition(LONGLONG *value, LONGLONG position) {
  if (m_bScriptMode) {
    LocateOnTimeline(value, position);
    return;
  }
  m_bTrimAtFirstUnit = false;
  m_llUnshownSpan = 0;
  const int video = GetVideoStreamIndex();
  if (position >= 0) {
    NerithonLocateRecord locate = m_locate;
    LocateStream(m_pReader, video, value, &m_llClockBase, &locate, &m_picture, position, false);
    SetLocate(locate);
    ShowFromFirstPicture(value);
    return;
  }
  SetLocate({0, 0, 0, -1});
  if (const MPEGSTREAMINFO *r = m_info.GetStream(video))
    m_picture = {r->llFirstPackPos, r->llFirstPacketPos, r->llFirstUnitOffset, -1};
  m_llClockBase = m_info.GetEarliestStart();
  m_bTrimAtFirstUnit = true;
}

void Nerithon::LocateStream(CBufferedStream *reader, int index, LONGLONG *time, LONGLONG *stamp,
                            NerithonLocateRecord *locate, NerithonLocateRecord *picture, LONGLONG position,
                            bool checkArgument, bool byTime) {
  LocateStreamUnit(m_info, reader, index, time, stamp, locate, picture, position, checkArgument, byTime);
}

// A picture step starts from the I picture located last, or, when there is
// none (after a run), from the one at the caller's time (in a script, at the
// byte position reached). A forward step follows stream 0 from the time
// located there, a backward one the video stream from the caller's time.
void Nerithon::StepPicture(LONGLONG *value, bool forward) {
  if (!m_bScriptMode && !forward && m_bAtEnd) {
    // Back from the end: the last I picture, where delivery stands.
    LeaveEnd();
    *value = m_llAtEndShown;
    return;
  }
  LeaveEnd();
  const int index = forward ? 0 : GetVideoStreamIndex();
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!record || !m_pReader) return;
  LONGLONG work = *value;
  if (m_picture.llPackPos < 0) {
    // After a run the step starts where playback stands: the caller's time.
    // The byte estimate follows the read position, which runs ahead of
    // playback by all that the downstream buffers hold (a short file is read
    // to its end at once), so it serves only when no time is given.
    LONGLONG bytes = -1;
    if (m_bScriptMode || *value < 0)
      CurrentBytePosition(&bytes);
    else
      bytes = TimeToBytes(*value);
    LocateStream(m_pReader, index, &work, &m_llClockBase, nullptr, &m_picture, bytes, true);
  }
  if (m_picture.llPackPos < 0) return;
  // No I picture follows the last one: a step forward from it reaches the end.
  const bool toEnd = forward && !m_bScriptMode && IsVideoStream(record) && IsLastPicture(m_picture);
  LONGLONG time = forward ? work : *value;
  LONGLONG stamp = WrapClock33(CallerTimeToClock(time) + m_info.GetEarliestStart());
  NerithonLocateRecord locate;
  StepToIPicture(m_info, m_pReader, record, forward, &m_picture, &time, &stamp, &locate);
  m_llClockBase = stamp;
  *value = time;
  SetLocate(locate);
  ShowFromFirstPicture(value);
  if (toEnd) EnterEnd(value);
}

void Nerithon::StepForward(LONGLONG *value) { StepPicture(value, true); }
void Nerithon::StepBackward(LONGLONG *value) { StepPicture(value, false); }
