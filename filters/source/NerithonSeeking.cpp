// IMediaSeeking: time, byte and picture seeks, and the edit-script timeline.
#include <algorithm>

#include "filters/source/Nerithon.h"
#include "stream/Clock33.h"
#include "stream/framework/CMpegStreamPin.h"
#include "win32/filtermessages.h"
#include "win32/win32.h"

namespace {

constexpr DWORD kCapabilities =
    AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetDuration;

constexpr DWORD kStepForwardBits = MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | AM_SEEKING_RelativePositioning;
constexpr DWORD kStepBackwardBits = MPEG_SEEKING_Private | MPEG_SEEKING_StepBackward | AM_SEEKING_RelativePositioning;
constexpr DWORD kInputPositionBits =
    MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition | AM_SEEKING_RelativePositioning;

// a x b / c without overflowing 64 bits in between.
LONGLONG MulDiv64(LONGLONG a, LONGLONG b, LONGLONG c) {
  return static_cast<LONGLONG>(static_cast<__int128>(a) * b / c);
}

// A caller's time (100 ns) on the 90 kHz clock. Times reach us from the
// program unchecked (GetStopPosition's 0x7FFFFFFFFFFFFFFF among them); beyond
// one turn of the 33-bit clock they cannot be told apart anyway, so they are
// held to it before the multiplication could overflow.
LONGLONG CallerTimeToClock(LONGLONG refTime) {
  constexpr LONGLONG kLimit = ClockToRefTime(CLOCK33_WRAP);
  return RefTimeToClock(std::clamp(refTime, -kLimit, kLimit));
}

}  // namespace

STDMETHODIMP Nerithon::GetCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  *capabilities = kCapabilities | (m_bByteFormat ? AM_SEEKING_CanGetCurrentPos : 0);
  return S_OK;
}

STDMETHODIMP Nerithon::CheckCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  DWORD own = 0;
  GetCapabilities(&own);
  const DWORD asked = *capabilities;
  *capabilities = asked & own;
  if (*capabilities == asked) return S_OK;
  return *capabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP Nerithon::IsFormatSupported(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME || *format == TIME_FORMAT_BYTE ? S_OK : S_FALSE;
}

STDMETHODIMP Nerithon::QueryPreferredFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP Nerithon::GetTimeFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = m_bByteFormat ? TIME_FORMAT_BYTE : TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP Nerithon::IsUsingTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == (m_bByteFormat ? TIME_FORMAT_BYTE : TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

STDMETHODIMP Nerithon::SetTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  if (IsFormatSupported(format) != S_OK) return E_INVALIDARG;
  m_bByteFormat = *format == TIME_FORMAT_BYTE;
  return S_OK;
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

STDMETHODIMP Nerithon::GetDuration(LONGLONG *duration) {
  if (!duration) return E_POINTER;
  const GUID format = m_bByteFormat ? TIME_FORMAT_BYTE : TIME_FORMAT_MEDIA_TIME;
  CAutoLock lock(&m_csFilter);
  return DurationIn(format, duration);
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
    LONGLONG first = -1;
    for (int i = 0; i < m_info.GetStreamCount(); ++i) {
      const LONGLONG p = m_info.GetStream(i)->llFirstPackPos;
      if (p >= 0 && (first < 0 || p < first)) first = p;
    }
    if (first >= 0) return first;
  }
  return 0;
}

HRESULT Nerithon::CurrentBytePosition(LONGLONG *position) {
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

STDMETHODIMP Nerithon::GetCurrentPosition(LONGLONG *current) {
  if (!current) return E_POINTER;
  if (!m_bByteFormat) return E_NOTIMPL;
  return CurrentBytePosition(current);
}

STDMETHODIMP Nerithon::ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) { return E_NOTIMPL; }
STDMETHODIMP Nerithon::GetPositions(LONGLONG *, LONGLONG *) { return E_NOTIMPL; }
STDMETHODIMP Nerithon::GetAvailable(LONGLONG *, LONGLONG *) { return E_NOTIMPL; }
STDMETHODIMP Nerithon::SetRate(double rate) { return rate == 1.0 ? S_OK : E_NOTIMPL; }
STDMETHODIMP Nerithon::GetRate(double *rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}
STDMETHODIMP Nerithon::GetPreroll(LONGLONG *preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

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
  const DWORD positioning = currentFlags & AM_SEEKING_PositioningBitsMask;
  if (!(positioning & (AM_SEEKING_AbsolutePositioning | AM_SEEKING_RelativePositioning))) return S_OK;
  if (!current) return E_POINTER;

  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverBeginFlush();
  CAutoLock lock(&m_csDelivery);
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverEndFlush();

  if (positioning & AM_SEEKING_AbsolutePositioning) {
    const LONGLONG position = (currentFlags & MPEG_SEEKING_PhysicalPosition) ? *current : TimeToBytes(*current);
    SetBytePosition(current, position);
  } else if ((currentFlags & kStepForwardBits) == kStepForwardBits) {
    StepForward(current);
  } else if ((currentFlags & kStepBackwardBits) == kStepBackwardBits) {
    StepBackward(current);
  } else if ((currentFlags & kInputPositionBits) == kInputPositionBits) {
    SelectInputPosition(current);
  }

  m_bAfterSeek = true;
  m_nSeekStream = (currentFlags & kStepForwardBits) == kStepForwardBits ? 0 : GetVideoStreamIndex();
  m_llBytesPerSecond = -1;
  ResetDelivery();
  SetEvent(m_hRestart);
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
    LocateStream(m_pReader, video, value, &m_llClockBase, &m_locate, &m_picture, position, false);
    return;
  }
  m_locate = {0, 0, 0, -1};
  if (const MPEGSTREAMINFO *r = m_info.GetStream(video))
    m_picture = {r->llFirstPackPos, r->llFirstPacketPos, r->llFirstUnitOffset, -1};
  m_llClockBase = m_info.GetEarliestStart();
  m_bTrimAtFirstUnit = true;
}

void Nerithon::LocateStream(CBufferedStream *reader, int index, LONGLONG *time, LONGLONG *stamp,
                            NerithonLocateRecord *locate, NerithonLocateRecord *picture, LONGLONG position,
                            bool checkArgument, bool byTime) {
  if (checkArgument && position < 0) {
    RaiseFilterMessage(E_INVALIDARG, u"No permit error", u"", MB_OK);
    return;
  }
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!reader || !record) return;
  if (position >= 0) reader->Seek(position, 0);
  const LONGLONG earliest = m_info.GetEarliestStart();
  LONGLONG t = time ? *time : -1;
  LONGLONG s = stamp ? *stamp : NO_TIMESTAMP;
  MPEGUNITPOS triple{-1, -1, -1};
  const DWORD kind = m_info.GetPacketType();
  const bool video = IsVideoStream(record);
  if (kind == MPEG_STREAM_ELEMENTARY) {
    if (t < 0) t = s >= 0 ? ClockToRefTime(WrapClock33(s - earliest)) : 0;
    if (video)
      triple.llPackPos = m_info.LocateVideoGop(reader, &t, position, false);
    else if (IsMpegAudioStream(record) || IsAc3Audio(record) || IsDtsAudio(record))
      triple.llPackPos = m_info.LocateAudioFrame(reader, &t, position);
    s = WrapClock33(CallerTimeToClock(t) + earliest);
  } else if (kind == 2 || kind == 4 || kind == 8) {
    if (t >= 0) s = WrapClock33(CallerTimeToClock(t) + earliest);
    LONGLONG clock = s;
    m_info.LocatePSStream(reader, record, &clock, &triple, position, byTime && clock != NO_TIMESTAMP);
    s = clock;
    t = s >= 0 ? ClockToRefTime(WrapClock33(s - earliest)) : NO_TIMESTAMP;
  } else {
    if (time) *time = NO_TIMESTAMP;
    if (stamp) *stamp = NO_TIMESTAMP;
    return;
  }
  if (video) {
    if (picture) *picture = {triple.llPackPos, triple.llPacketPos, triple.llUnitOffset, -1};
    if (triple.llPackPos >= 0) m_info.FindHeadersBeforePicture(reader, record, &triple);
  }
  if (time) *time = t;
  if (stamp) *stamp = s;
  if (locate) *locate = {triple.llPackPos, triple.llPacketPos, triple.llUnitOffset, -1};
}

void Nerithon::StepForward(LONGLONG *value) {
  MPEGSTREAMINFO *record = m_info.GetStream(0);
  if (!record || !m_pReader) return;
  const LONGLONG earliest = m_info.GetEarliestStart();
  LONGLONG work = *value;
  if (m_picture.llPackPos < 0) {
    LONGLONG bytes = -1;
    CurrentBytePosition(&bytes);
    LocateStream(m_pReader, 0, &work, &m_llClockBase, nullptr, &m_picture, bytes, true);
  }
  if (m_picture.llPackPos < 0) return;
  LONGLONG stamp = WrapClock33(CallerTimeToClock(work) + earliest);
  m_pReader->Seek(m_picture.llPackPos, 0);
  const bool video = IsVideoStream(record);
  MPEGUNITPOS result{m_picture.llPackPos, m_picture.llPacketPos, m_picture.llUnitOffset};
  LONGLONG time = work;
  if (m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
    result = video ? MPEGUNITPOS{m_picture.llPackPos, -1, -1} : MPEGUNITPOS{-1, -1, -1};
    m_info.ReadCurrentGop(m_pReader, &time, &result);
    stamp = WrapClock33(CallerTimeToClock(time) + earliest);
  } else {
    m_info.FindNextIPicture(m_pReader, record, &stamp, &result);
    time = ClockToRefTime(WrapClock33(stamp - earliest));
  }
  if (video) {
    m_picture = {result.llPackPos, result.llPacketPos, result.llUnitOffset, -1};
    m_info.FindHeadersBeforePicture(m_pReader, record, &result);
  }
  m_llClockBase = stamp;
  *value = time;
  m_locate = {result.llPackPos, result.llPacketPos, result.llUnitOffset, -1};
}

void Nerithon::StepBackward(LONGLONG *value) {
  const int index = GetVideoStreamIndex();
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  if (!record || !m_pReader) return;
  const LONGLONG earliest = m_info.GetEarliestStart();
  LONGLONG work = *value;
  if (m_picture.llPackPos < 0) {
    LONGLONG bytes = -1;
    CurrentBytePosition(&bytes);
    LocateStream(m_pReader, index, &work, &m_llClockBase, nullptr, &m_picture, bytes, true);
  }
  if (m_picture.llPackPos < 0) return;
  LONGLONG stamp = WrapClock33(CallerTimeToClock(*value) + earliest);
  const bool elementary = m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY;
  m_pReader->Seek(elementary ? std::max<LONGLONG>(0, m_picture.llPackPos - 1) : m_picture.llPackPos, 0);
  const bool video = IsVideoStream(record);
  MPEGUNITPOS result{m_picture.llPackPos, m_picture.llPacketPos, m_picture.llUnitOffset};
  LONGLONG time = *value;
  if (elementary) {
    result = video ? MPEGUNITPOS{m_picture.llPackPos, -1, -1} : MPEGUNITPOS{-1, -1, -1};
    m_info.ReadGopTime(m_pReader, &time, &result);
    stamp = WrapClock33(CallerTimeToClock(time) + earliest);
  } else {
    m_info.FindPreviousIPicture(m_pReader, record, &stamp, &result);
    time = ClockToRefTime(WrapClock33(stamp - earliest));
  }
  if (video) {
    m_picture = {result.llPackPos, result.llPacketPos, result.llUnitOffset, -1};
    m_info.FindHeadersBeforePicture(m_pReader, record, &result);
  }
  m_llClockBase = stamp;
  *value = time;
  m_locate = {result.llPackPos, result.llPacketPos, result.llUnitOffset, -1};
}
