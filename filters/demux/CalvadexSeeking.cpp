// IMediaSeeking on the joined timeline: durations, byte positions, seeks by
// time, byte position and input, picture steps, and the downstream time
// offset.
#include <algorithm>
#include <memory>

#include "filters/common/GraphHelpers.h"
#include "filters/demux/Calvadex.h"
#include "stream/Clock33.h"
#include "win32/filtermessages.h"
#include "win32/win32.h"

namespace {

constexpr DWORD kCapabilities =
    AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
    AM_SEEKING_CanGetDuration;

constexpr DWORD kStepForwardBits = MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | AM_SEEKING_RelativePositioning;
constexpr DWORD kStepBackwardBits = MPEG_SEEKING_Private | MPEG_SEEKING_StepBackward | AM_SEEKING_RelativePositioning;
constexpr DWORD kInputPositionBits =
    MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition | AM_SEEKING_RelativePositioning;
constexpr DWORD kSeekWithinInput = 0x10000;
constexpr DWORD kNoFallback = 0x20000;
constexpr LONGLONG kSecond = 10000000;

LONGLONG MulDiv64(LONGLONG a, LONGLONG b, LONGLONG c) {
  return c ? static_cast<LONGLONG>(static_cast<__int128>(a) * b / c) : 0;
}

DemuxPositionSet FirstSet(const MPEGSTREAMINFO *r) {
  return {r->llFirstPackPos, r->llFirstPacketPos, r->llFirstUnitOffset, -1};
}
DemuxPositionSet LastSet(const MPEGSTREAMINFO *r) {
  return {r->llLastPackPos, r->llLastPacketPos, r->llLastUnitOffset, -1};
}

}  // namespace

STDMETHODIMP Calvadex::GetCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  *capabilities = kCapabilities | (m_timeFormat == TIME_FORMAT_BYTE ? AM_SEEKING_CanGetCurrentPos : 0);
  return S_OK;
}

STDMETHODIMP Calvadex::CheckCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  DWORD own = 0;
  GetCapabilities(&own);
  const DWORD asked = *capabilities;
  *capabilities = asked & own;
  if (*capabilities == asked) return S_OK;
  return *capabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP Calvadex::IsFormatSupported(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME || *format == TIME_FORMAT_BYTE ? S_OK : S_FALSE;
}

STDMETHODIMP Calvadex::QueryPreferredFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP Calvadex::GetTimeFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = m_timeFormat;
  return S_OK;
}

STDMETHODIMP Calvadex::IsUsingTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == m_timeFormat ? S_OK : S_FALSE;
}

STDMETHODIMP Calvadex::SetTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  if (IsFormatSupported(format) != S_OK) return E_INVALIDARG;
  m_timeFormat = *format;
  return S_OK;
}

STDMETHODIMP Calvadex::ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) { return E_NOTIMPL; }
STDMETHODIMP Calvadex::GetPositions(LONGLONG *, LONGLONG *) { return E_NOTIMPL; }
STDMETHODIMP Calvadex::SetRate(double rate) { return rate == 1.0 ? S_OK : E_NOTIMPL; }
STDMETHODIMP Calvadex::GetRate(double *rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}
STDMETHODIMP Calvadex::GetPreroll(LONGLONG *preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

// ---- Durations and positions ----------------------------------------------------------------------

HRESULT Calvadex::DurationIn(const GUID &format, LONGLONG *duration) {
  *duration = 0;
  if (CDemuxFilterBase::GetPinCount() == 0) return S_OK;
  LONGLONG sum = 0;
  for (CDemuxInputPin *pin : ConnectedInputs()) {
    if (format == TIME_FORMAT_MEDIA_TIME) {
      sum += InputDuration(pin);
    } else {
      const MPEGSTREAMINFO *r = InputReference(pin);
      if (r && r->llFirstPackPos >= 0 && r->llLastPackPos > r->llFirstPackPos)
        sum += r->llLastPackPos - r->llFirstPackPos;
    }
  }
  *duration = sum;
  return S_OK;
}

STDMETHODIMP Calvadex::GetDuration(LONGLONG *duration) {
  if (!duration) return E_POINTER;
  const GUID format = m_timeFormat;
  CAutoLock lock(&m_csFilter);
  return DurationIn(format, duration);
}

STDMETHODIMP Calvadex::GetStopPosition(LONGLONG *stop) {
  if (!stop) return E_POINTER;
  if (FAILED(GetDuration(stop))) return E_NOTIMPL;
  return S_OK;
}

STDMETHODIMP Calvadex::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  LONGLONG duration = 0;
  if (FAILED(GetDuration(&duration))) return E_NOTIMPL;
  if (earliest) *earliest = 0;
  if (latest) *latest = duration;
  return S_OK;
}

HRESULT Calvadex::InputLengthIn(const GUID &format, LONGLONG *length) {
  *length = 0;
  if (CDemuxFilterBase::GetPinCount() == 0) return S_OK;
  if (format == TIME_FORMAT_MEDIA_TIME) {
    LONGLONG best = 0;
    for (int i = 0; i < m_info.GetStreamCount(); ++i) {
      const MPEGSTREAMINFO *r = m_info.GetStream(i);
      if (r->llEndTime < 0 || r->llStartTime < 0) continue;
      best = std::max(best, ClockToRefTime(WrapClock33(r->llEndTime - r->llStartTime)));
    }
    *length = best;
    return S_OK;
  }
  const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
  if (r && r->llFirstPackPos >= 0 && r->llLastPackPos > r->llFirstPackPos)
    *length = r->llLastPackPos - r->llFirstPackPos;
  return S_OK;
}

HRESULT Calvadex::GetInputLength(LONGLONG *length) {
  if (!length) return E_POINTER;
  const GUID format = m_timeFormat;
  CAutoLock lock(&m_csFilter);
  return InputLengthIn(format, length);
}

LONGLONG Calvadex::GetStartBytePosition() {
  if (m_start.llPacketPos >= 0) return m_start.llPacketPos;
  if (m_start.llPackPos >= 0) return m_start.llPackPos;
  LONGLONG first = -1;
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    const LONGLONG p = m_info.GetStream(i)->llFirstPackPos;
    if (p >= 0 && (first < 0 || p < first)) first = p;
  }
  return first >= 0 ? first : 0;
}

HRESULT Calvadex::GetBytePosition(LONGLONG *position) {
  if (!position) return E_POINTER;
  if (m_timeFormat != TIME_FORMAT_BYTE) return E_NOTIMPL;
  LONGLONG p = GetStartBytePosition();
  REFERENCE_TIME now = 0;
  if (m_llBytesPerSecond >= 0 && m_llEstimateStartTime >= 0 && GetStreamTime(&now) == S_OK) {
    p += MulDiv64(std::max<LONGLONG>(0, now - m_llEstimateStartTime), m_llBytesPerSecond, kSecond);
    p = std::min(p, m_llDeliveredPos);
  }
  *position = p;
  return S_OK;
}

HRESULT Calvadex::CurrentPositionBytes(LONGLONG *current) {
  const GUID saved = m_timeFormat;
  m_timeFormat = TIME_FORMAT_BYTE;
  LONGLONG p = 0;
  HRESULT hr = GetBytePosition(&p);
  m_timeFormat = saved;
  if (FAILED(hr)) return hr;
  if (!m_pCurrent || !m_pCurrent->IsConnected()) return DurationIn(TIME_FORMAT_BYTE, current);
  LONGLONG before = 0;
  for (CDemuxInputPin *pin : ConnectedInputs()) {
    if (pin == m_pCurrent) break;
    const MPEGSTREAMINFO *r = InputReference(pin);
    if (r && r->llFirstPackPos >= 0 && r->llLastPackPos > r->llFirstPackPos) before += r->llLastPackPos - r->llFirstPackPos;
  }
  const MPEGSTREAMINFO *r = InputReference(m_pCurrent);
  if (r && r->llFirstPackPos >= 0 && r->llLastPackPos >= r->llFirstPackPos)
    p = std::clamp(p, r->llFirstPackPos, r->llLastPackPos) - r->llFirstPackPos;
  *current = before + std::max<LONGLONG>(0, p);
  return S_OK;
}

STDMETHODIMP Calvadex::GetCurrentPosition(LONGLONG *current) {
  if (!current) return E_POINTER;
  if (m_timeFormat != TIME_FORMAT_BYTE) return E_NOTIMPL;
  return CurrentPositionBytes(current);
}

LONGLONG Calvadex::TimeToBytes(LONGLONG time, bool noFallback) {
  LONGLONG d = 0, b = 0, result = -1;
  if (SUCCEEDED(DurationIn(TIME_FORMAT_MEDIA_TIME, &d)) && SUCCEEDED(DurationIn(TIME_FORMAT_BYTE, &b)) && d > 0) {
    result = MulDiv64(time, b, d);
    if (result > b) result = -1;
  }
  if (result < 0 && !noFallback) {
    LONGLONG current = 0;
    result = CurrentPositionBytes(&current) == S_OK ? current : 0;
  }
  return result;
}

LONGLONG Calvadex::TimeToInputBytePosition(LONGLONG time, bool noFallback) {
  LONGLONG d = 0, b = 0, result = -1;
  if (SUCCEEDED(InputLengthIn(TIME_FORMAT_MEDIA_TIME, &d)) && SUCCEEDED(InputLengthIn(TIME_FORMAT_BYTE, &b)) && d > 0) {
    result = MulDiv64(time, b, d);
    if (result > b) result = -1;
  }
  if (result < 0 && !noFallback) {
    const GUID saved = m_timeFormat;
    m_timeFormat = TIME_FORMAT_BYTE;
    LONGLONG p = 0;
    const HRESULT hr = GetBytePosition(&p);
    m_timeFormat = saved;
    const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
    const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
    result = hr == S_OK ? std::max<LONGLONG>(0, p - first) : 0;
  }
  return result;
}

// ---- SetPositions ------------------------------------------------------------------------------------

STDMETHODIMP Calvadex::SetPositions(LONGLONG *current, DWORD flags, LONGLONG *, DWORD) {
  if ((flags & AM_SEEKING_RelativePositioning) && (flags & MPEG_SEEKING_Frame)) return E_NOTIMPL;
  const DWORD positioning = flags & AM_SEEKING_PositioningBitsMask;
  if (!(positioning & (AM_SEEKING_AbsolutePositioning | AM_SEEKING_RelativePositioning))) return S_OK;
  if (!current) return E_POINTER;

  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverBeginFlush();
  CAutoLock lock(&m_csDelivery);
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverEndFlush();

  if (positioning & AM_SEEKING_AbsolutePositioning) {
    const bool within = (flags & kSeekWithinInput) != 0;
    if (flags & MPEG_SEEKING_PhysicalPosition) {
      if (within)
        SeekInInput(current, *current, true);
      else
        SeekJoined(current, *current);
    } else {
      const bool noFallback = (flags & kNoFallback) != 0;
      const LONGLONG bytes = within ? TimeToInputBytePosition(*current, noFallback) : TimeToBytes(*current, noFallback);
      if (bytes < 0) return E_INVALIDARG;
      if (within)
        SeekInInput(current, bytes, true);
      else
        SeekJoined(current, bytes);
    }
  } else if ((flags & kStepForwardBits) == kStepForwardBits) {
    StepForward(current);
  } else if ((flags & kStepBackwardBits) == kStepBackwardBits) {
    StepBackward(current);
  } else if ((flags & kInputPositionBits) == kInputPositionBits) {
    SeekToInput(current, *current);
  }

  m_bSeekPending = true;
  m_llBytesPerSecond = -1;
  LocateSeekPoints();
  RestartDelivery();
  SetEvent(m_hSeek);
  return S_OK;
}

void Calvadex::LocateSeekPoints() {
  m_seekFrom.clear();
  const DWORD kind = m_info.GetPacketType();
  if (m_start.llPackPos < 0 || (kind != 2 && kind != 4 && kind != 8)) return;
  const int count = m_info.GetStreamCount();
  const int ref = GetReferenceStream();
  m_seekFrom.assign(count, SeekPoint{{-1, -1, -1, -1}, NO_TIMESTAMP});
  m_seekFrom[ref] = {m_start, m_llStartStamp};
  if (m_llStartStamp == NO_TIMESTAMP) return;
  for (int i = 0; i < count; ++i) {
    if (i == ref) continue;
    LONGLONG time = -1, stamp = m_llStartStamp;
    DemuxPositionSet located{-1, -1, -1, -1};
    LocateStream(i, &time, &stamp, &located, nullptr, m_start.llPackPos, true, true);
    if (time >= 0 && located.llPackPos >= 0) m_seekFrom[i] = {located, stamp};
  }
}

// ---- Locating ------------------------------------------------------------------------------------------

void Calvadex::LocateStream(int index, LONGLONG *time, LONGLONG *stamp, DemuxPositionSet *start,
                            DemuxPositionSet *picture, LONGLONG position, bool strict, bool byTime,
                            CDemuxInformation *info) {
  if (strict && position < 0) {
    RaiseFilterMessage(E_INVALIDARG, u"No permit error", u"", MB_OK);
    return;
  }
  CDemuxInformation &an = info ? *info : m_info;
  MPEGSTREAMINFO *record = an.GetStream(index);
  std::unique_ptr<CBufferedStream> reader(an.CreateReader());
  if (!reader || !record) return;
  if (position >= 0) reader->Seek(position, 0);
  const LONGLONG earliest = an.GetEarliestStart();
  LONGLONG t = time ? *time : -1;
  LONGLONG s = stamp ? *stamp : NO_TIMESTAMP;
  MPEGUNITPOS triple{-1, -1, -1};
  const DWORD kind = an.GetPacketType();
  const bool video = IsVideoStream(record);
  if (kind == MPEG_STREAM_ELEMENTARY) {
    if (t < 0) t = s >= 0 ? ClockToRefTime(WrapClock33(s - earliest)) : 0;
    if (video)
      triple.llPackPos = an.LocateVideoGop(reader.get(), &t, position, false);
    else if (IsMpegAudioStream(record) || IsAc3Audio(record) || IsDtsAudio(record))
      triple.llPackPos = an.LocateAudioFrame(reader.get(), &t, position);
    s = WrapClock33(RefTimeToClock(t) + earliest);
  } else if (kind == 2 || kind == 4 || kind == 8) {
    if (t >= 0) s = WrapClock33(RefTimeToClock(t) + earliest);
    LONGLONG clock = s;
    an.LocatePSStream(reader.get(), record, &clock, &triple, std::max<LONGLONG>(0, position),
                          byTime && clock != NO_TIMESTAMP);
    s = clock;
    t = s >= 0 ? ClockToRefTime(WrapClock33(s - earliest)) : NO_TIMESTAMP;
  } else {
    if (time) *time = NO_TIMESTAMP;
    if (stamp) *stamp = NO_TIMESTAMP;
    return;
  }
  if (video) {
    if (picture) *picture = {triple.llPackPos, triple.llPacketPos, triple.llUnitOffset, -1};
    if (triple.llPackPos >= 0) an.FindHeadersBeforePicture(reader.get(), record, &triple);
  }
  if (time) *time = t;
  if (stamp) *stamp = s;
  if (start) *start = {triple.llPackPos, triple.llPacketPos, triple.llUnitOffset, -1};
}

// Locates byte position (file position; negative or atStart: the input's
// start) on the current input's reference stream and judges the result;
// *passed grows by the duration of an input that the position lay beyond.
void Calvadex::LocateInCurrent(LONGLONG *timeWithin, LONGLONG position, bool strict, bool atStart, LONGLONG *passed) {
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  if (!r) return;
  LONGLONG stamp = NO_TIMESTAMP, time = -1;
  DemuxPositionSet start{-1, -1, -1, -1}, picture{-1, -1, -1, -1};
  if (!atStart) LocateStream(ref, &time, &stamp, &start, &picture, position, strict);
  const LONGLONG origin = m_info.GetEarliestStart();
  auto within = [origin](LONGLONG t) { return t >= 0 ? ClockToRefTime(WrapClock33(t - origin)) : 0; };
  const bool before = atStart || start.llPackPos < 0 || (r->llFirstPackPos >= 0 && start.llPackPos < r->llFirstPackPos);
  if (before) {
    m_llStartStamp = r->llStartTime >= 0 ? r->llStartTime : origin;
    m_start = m_located = FirstSet(r);
    if (m_start.llPackPos < 0) m_start = m_located = {-1, -1, -1, -1};
    *timeWithin = within(r->llStartTime);
    return;
  }
  bool accepted;
  if (start.llPacketPos >= 0)
    accepted = r->llLastPacketPos <= 0 || start.llPacketPos < r->llLastPacketPos;
  else
    accepted = r->llLastPackPos <= 0 || start.llPackPos < r->llLastPackPos;
  if (accepted) {
    m_llStartStamp = stamp;
    m_start = start;
    m_located = picture.llPackPos >= 0 ? picture : start;
    *timeWithin = time >= 0 ? time : within(stamp);
    return;
  }
  CDemuxInputPin *next = passed ? NextConnected(m_pCurrent, 1) : nullptr;
  if (next) {
    const LONGLONG duration = InputDuration(m_pCurrent);
    if (SUCCEEDED(OpenInput(next))) {
      *passed += duration;
      const MPEGSTREAMINFO *nr = m_info.GetStream(ref);
      const LONGLONG nextOrigin = m_info.GetEarliestStart();
      m_llStartStamp = nr && nr->llStartTime >= 0 ? nr->llStartTime : nextOrigin;
      *timeWithin = nr && nr->llStartTime >= 0 ? ClockToRefTime(WrapClock33(nr->llStartTime - nextOrigin)) : 0;
      m_start = m_located = {-1, -1, -1, -1};
      return;
    }
  }
  m_llStartStamp = r->llEndTime >= 0 ? r->llEndTime : stamp;
  *timeWithin = within(m_llStartStamp);
  m_start = m_located = LastSet(r);
}

HRESULT Calvadex::SeekJoined(LONGLONG *time, LONGLONG position) {
  std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  if (inputs.empty()) return E_FAIL;
  LONGLONG offset = 0;
  size_t i = 0;
  LONGLONG remainingBytes = position, remainingTime = *time;
  if (position >= 0) {
    for (; i + 1 < inputs.size(); ++i) {
      const LONGLONG length = InputByteLength(inputs[i]);
      if (length > remainingBytes) break;
      remainingBytes -= length;
      offset += InputDuration(inputs[i]);
    }
  } else if (*time >= 0) {
    for (; i + 1 < inputs.size(); ++i) {
      const LONGLONG duration = InputDuration(inputs[i]);
      if (duration > remainingTime) break;
      remainingTime -= duration;
      offset += duration;
    }
  } else {
    return E_FAIL;
  }
  HRESULT hr = OpenInput(inputs[i]);
  if (FAILED(hr)) return hr;
  const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
  const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
  LONGLONG target = -1;
  bool atStart = false;
  if (position >= 0) {
    atStart = remainingBytes == 0;
    target = remainingBytes + first;
  } else {
    // A time within the input maps to bytes in proportion, as the joined timeline does.
    atStart = remainingTime == 0;
    const LONGLONG duration = InputDuration(inputs[i]);
    target = duration > 0 ? MulDiv64(remainingTime, InputByteLength(inputs[i]), duration) + first : first;
  }
  LONGLONG within = 0;
  LocateInCurrent(&within, target, false, atStart, &offset);
  *time = offset + within;
  return S_OK;
}

HRESULT Calvadex::SeekInInput(LONGLONG *time, LONGLONG position, bool strict) {
  if (!m_pCurrent) return E_FAIL;
  const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
  const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
  LONGLONG within = 0;
  LocateInCurrent(&within, position < 0 ? position : position + first, strict, position == 0, nullptr);
  *time = within;
  return S_OK;
}

HRESULT Calvadex::SeekToInput(LONGLONG *time, LONGLONG value) {
  const LONGLONG n = value / kSecond, f = value % kSecond;
  std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  if (n < 0 || n >= static_cast<LONGLONG>(inputs.size())) return E_FAIL;
  HRESULT hr = OpenInput(inputs[n]);
  if (FAILED(hr)) return hr;
  m_located = m_start;
  LONGLONG within = 0;
  if (f > 0) {
    LONGLONG length = 0;
    InputLengthIn(TIME_FORMAT_BYTE, &length);
    const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
    const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
    LocateInInput(&within, MulDiv64(length, f, kSecond) + first);
  } else {
    // The input from its beginning.
    m_start = m_located = {-1, -1, -1, -1};
    m_llStartStamp = NO_TIMESTAMP;
  }
  LONGLONG before = 0;
  for (CDemuxInputPin *pin : ConnectedInputs()) {
    if (pin == m_pCurrent) break;
    before += InputDuration(pin);
  }
  *time = before + within;
  return S_OK;
}

HRESULT Calvadex::LocateInInput(LONGLONG *time, LONGLONG position) {
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  if (!r) return S_OK;
  *time = 0;
  if (position < 0) {
    m_start = {0, 0, 0, -1};
    m_located = FirstSet(r);
    m_llStartStamp = m_info.GetEarliestStart();
    return S_OK;
  }
  LONGLONG t = -1, stamp = NO_TIMESTAMP;
  DemuxPositionSet start{-1, -1, -1, -1}, picture{-1, -1, -1, -1};
  LocateStream(ref, &t, &stamp, &start, &picture, position, false);
  const bool before = start.llPacketPos >= 0 ? (r->llLastPacketPos <= 0 || start.llPacketPos < r->llLastPacketPos)
                                            : (start.llPackPos >= 0 && (r->llLastPackPos <= 0 || start.llPackPos < r->llLastPackPos));
  if (before) {
    m_llStartStamp = stamp;
    m_start = start;
    m_located = picture.llPackPos >= 0 ? picture : start;
    *time = std::max<LONGLONG>(0, t);
    return S_OK;
  }
  CDemuxInputPin *next = NextConnected(m_pCurrent, 1);
  if (!next || FAILED(OpenInput(next))) return S_OK;
  m_start = m_located = {-1, -1, -1, -1};
  m_llStartStamp = m_info.GetEarliestStart();
  return S_OK;
}

// ---- Picture steps -------------------------------------------------------------------------------------

void Calvadex::Step(LONGLONG *value, bool forward) {
  const int index = GetReferenceStream();
  MPEGSTREAMINFO *record = m_info.GetStream(index);
  std::unique_ptr<CBufferedStream> reader(m_info.CreateReader());
  if (!record || !reader) return;
  const LONGLONG earliest = m_info.GetEarliestStart();
  if (m_located.llPackPos < 0) {
    // From the position reached in the current input's file.
    const GUID saved = m_timeFormat;
    m_timeFormat = TIME_FORMAT_BYTE;
    LONGLONG bytes = -1;
    GetBytePosition(&bytes);
    m_timeFormat = saved;
    LONGLONG t = -1;
    LocateStream(index, &t, &m_llStartStamp, nullptr, &m_located, bytes, true);
  }
  if (m_located.llPackPos < 0) return;
  const bool elementary = m_info.GetPacketType() == MPEG_STREAM_ELEMENTARY;
  const bool video = IsVideoStream(record);
  LONGLONG stamp = m_llStartStamp;
  LONGLONG time = stamp >= 0 ? ClockToRefTime(WrapClock33(stamp - earliest)) : 0;
  MPEGUNITPOS result{m_located.llPackPos, m_located.llPacketPos, m_located.llUnitOffset};
  if (elementary) {
    reader->Seek(forward ? m_located.llPackPos : std::max<LONGLONG>(0, m_located.llPackPos - 1), 0);
    result = video ? MPEGUNITPOS{m_located.llPackPos, -1, -1} : MPEGUNITPOS{-1, -1, -1};
    if (forward)
      m_info.ReadCurrentGop(reader.get(), &time, &result);
    else
      m_info.ReadGopTime(reader.get(), &time, &result);
    stamp = WrapClock33(RefTimeToClock(time) + earliest);
  } else {
    reader->Seek(m_located.llPackPos, 0);
    if (forward)
      m_info.FindNextIPicture(reader.get(), record, &stamp, &result);
    else
      m_info.FindPreviousIPicture(reader.get(), record, &stamp, &result);
    time = ClockToRefTime(WrapClock33(stamp - earliest));
  }
  if (video) {
    m_located = {result.llPackPos, result.llPacketPos, result.llUnitOffset, -1};
    m_info.FindHeadersBeforePicture(reader.get(), record, &result);
  }
  m_llStartStamp = stamp;
  *value = time;
  m_start = {result.llPackPos, result.llPacketPos, result.llUnitOffset, -1};
}

void Calvadex::StepForward(LONGLONG *value) { Step(value, true); }
void Calvadex::StepBackward(LONGLONG *value) { Step(value, false); }

// ---- Downstream time offset ------------------------------------------------------------------------------

HRESULT Calvadex::SetFilterTimeOffset(IBaseFilter *filter, LONGLONG value) {
  IKsPropertySet *props = nullptr;
  HRESULT hr = filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (FAILED(hr)) return hr;
  DWORD support = 0;
  hr = props->QuerySupported(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, &support);
  if (FAILED(hr) || !(support & KSPROPERTY_SUPPORT_SET)) {
    props->Release();
    return E_INVALIDARG;
  }
  hr = S_OK;
  if (value >= 0) hr = props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, nullptr, 0, &value, 8);
  props->Release();
  return hr;
}

HRESULT Calvadex::SetDownstreamTimeOffset(LONGLONG value) {
  if (!m_pGraph) return E_NOTIMPL;
  IEnumFilters *filters = nullptr;
  HRESULT hr = m_pGraph->EnumFilters(&filters);
  if (FAILED(hr)) {
    ShowHresultIfFailed(hr, u"Calvadex::SetDownstreamTimeOffset EnumFilters");
    return hr;
  }
  std::vector<IBaseFilter *> renderers;
  IBaseFilter *filter = nullptr;
  while (filters->Next(1, &filter, nullptr) == S_OK) {
    if (GetFilterPin(filter, nullptr, PINDIR_INPUT, 0) == S_OK && GetFilterPin(filter, nullptr, PINDIR_OUTPUT, 0) != S_OK)
      renderers.push_back(filter);
    else
      filter->Release();
  }
  filters->Release();
  if (renderers.empty()) return E_NOTIMPL;
  hr = S_OK;
  for (IBaseFilter *renderer : renderers) {
    if (FAILED(hr)) break;
    IPin *in = nullptr;
    GetFilterPin(renderer, &in, PINDIR_INPUT, 0);
    IPin *peer = nullptr;
    hr = in ? in->ConnectedTo(&peer) : E_FAIL;
    if (in) in->Release();
    while (SUCCEEDED(hr) && peer) {
      PIN_INFO info{};
      hr = peer->QueryPinInfo(&info);
      peer->Release();
      peer = nullptr;
      if (FAILED(hr) || !info.pFilter) {
        hr = FAILED(hr) ? hr : E_FAIL;
        break;
      }
      IBaseFilter *up = info.pFilter;
      const bool oneInOneOut = GetFilterPin(up, nullptr, PINDIR_INPUT, 0) == S_OK &&
                               GetFilterPin(up, nullptr, PINDIR_INPUT, 1) != S_OK &&
                               GetFilterPin(up, nullptr, PINDIR_OUTPUT, 0) == S_OK &&
                               GetFilterPin(up, nullptr, PINDIR_OUTPUT, 1) != S_OK;
      if (!oneInOneOut) {
        up->Release();
        hr = E_FAIL;
        break;
      }
      hr = SetFilterTimeOffset(up, value);
      if (SUCCEEDED(hr)) {
        up->Release();
        break;
      }
      IPin *upIn = nullptr;
      GetFilterPin(up, &upIn, PINDIR_INPUT, 0);
      up->Release();
      HRESULT next = upIn ? upIn->ConnectedTo(&peer) : E_FAIL;
      if (upIn) upIn->Release();
      if (FAILED(next) || !peer) break;  // the offer's failure stands
    }
  }
  for (IBaseFilter *renderer : renderers) renderer->Release();
  return hr;
}

HRESULT Calvadex::RestartAt(LONGLONG *value) {
  HRESULT hr = SetDownstreamTimeOffset(-1);
  if (FAILED(hr)) return hr;
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverBeginFlush();
  // Set while flushing but outside the delivery lock: the walk takes the
  // graph's lock, which the graph holds when it disconnects an input.
  ShowHresultIfFailed(SetDownstreamTimeOffset(*value), u"Calvadex::RestartAt SetDownstreamTimeOffset");
  CAutoLock lock(&m_csDelivery);
  for (int i = 0; CDemuxOutputPin *pin = GetStreamPin(i); ++i) pin->DeliverEndFlush();
  LONGLONG time = 0;
  StepBackward(&time);
  *value = time;
  LocateSeekPoints();
  m_llStartStamp = NO_TIMESTAMP;
  m_llBytesPerSecond = -1;
  m_bSeekPending = true;
  RestartDelivery();
  SetEvent(m_hSeek);
  return S_OK;
}
