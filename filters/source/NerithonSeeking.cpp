// IMediaSeeking: time, byte and picture seeks, and the edit-script timeline.
#include <algorithm>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/framework/CMpegStreamPin.h"
#include "win32/win32.h"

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
      for (int i = 0; i < static_cast<int>(m_segments.size()); ++i) d += ClockToRefTime(SegmentTimeSpan(i));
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
  SetEvent(m_hRestart);
  return S_OK;
}

HRESULT Nerithon::SeekAbsolute(LONGLONG *current, DWORD flags) {
  const LONGLONG position = (flags & MPEG_SEEKING_PhysicalPosition) ? *current : TimeToBytes(*current);
  SetBytePosition(current, position);
  return S_OK;
}

void Nerithon::SetBytePosition(LONGLONG *value, LONGLONG position) {
  if (m_bScriptMode) {
    LocateOnTimeline(value, position);
    return;
  }
  m_bTrimAtFirstUnit = false;
  const int video = GetVideoStreamIndex();
  if (position >= 0) {
    NerithonLocateRecord locate = m_locate;
    LocateStream(m_pReader, video, value, &m_llClockBase, &locate, &m_picture, position, false);
    SetLocate(locate);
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
// none, from the one at the byte position reached. A forward step follows
// stream 0 from the time located there, a backward one the video stream from
// the caller's time.
void Nerithon::StepPicture(LONGLONG *value, bool forward) {
  const int index = forward ? 0 : GetVideoStreamIndex();
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!record || !m_pReader) return;
  LONGLONG work = *value;
  if (m_picture.llPackPos < 0) {
    LONGLONG bytes = -1;
    CurrentBytePosition(&bytes);
    LocateStream(m_pReader, index, &work, &m_llClockBase, nullptr, &m_picture, bytes, true);
  }
  if (m_picture.llPackPos < 0) return;
  LONGLONG time = forward ? work : *value;
  LONGLONG stamp = WrapClock33(CallerTimeToClock(time) + m_info.GetEarliestStart());
  NerithonLocateRecord locate;
  StepToIPicture(m_info, m_pReader, record, forward, &m_picture, &time, &stamp, &locate);
  m_llClockBase = stamp;
  *value = time;
  SetLocate(locate);
}

void Nerithon::StepForward(LONGLONG *value) { StepPicture(value, true); }
void Nerithon::StepBackward(LONGLONG *value) { StepPicture(value, false); }
