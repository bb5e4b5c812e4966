// IMediaSeeking on the joined timeline: durations, byte positions, seeks by
// time, byte position and input, picture steps, and the downstream time
// offset.
#include <algorithm>
#include <memory>

#include "filters/common/GraphHelpers.h"
#include "filters/demux/Calvadex.h"
#include "stream/Clock33.h"
#include "win32/win32.h"

namespace {

// Flag bit checked in flags: when set, an absolute seek works inside the current input
// (TimeToInputBytePosition, LocateTimeInCurrent, SeekInInput) instead of on the joined timeline of
// all connected inputs.
constexpr DWORD kSeekWithinInput = 0x10000;
// Flag bit checked in flags: when set, a time that cannot be mapped to bytes yields -1, which
// CheckSeek and SeekAbsolute turn into E_INVALIDARG, instead of falling back to the current
// position.
constexpr DWORD kNoFallback = 0x20000;
// Reference-time units per second (100 ns units); also the unit SeekToInput uses to split a value
// into an input index and a fraction of that input.
constexpr LONGLONG kSecond = 10000000;

// The fourth member of the set is left at -1 here and in LastSet; only the pack, packet and unit
// positions come from the record.
DemuxPositionSet FirstSet(const MPEGSTREAMINFO *r) {
  return {r->llFirstPackPos, r->llFirstPacketPos, r->llFirstUnitOffset, -1};
}
DemuxPositionSet LastSet(const MPEGSTREAMINFO *r) {
  return {r->llLastPackPos, r->llLastPacketPos, r->llLastUnitOffset, -1};
}

}  // namespace

// ---- Durations and positions ----------------------------------------------------------------------

HRESULT Calvadex::DurationIn(const GUID &format, LONGLONG *duration) {
  // Sums over connected inputs: media time adds each InputDuration, byte format adds each
  // reference record's first-to-last pack span. For example, spans 1,000..9,000 and 500..2,500
  // give 8,000 + 2,000 = 10,000. An input without a valid span adds nothing.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  *duration = 0;
  // With no pins the duration stays 0 and the call still succeeds.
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

STDMETHODIMP Calvadex::GetStopPosition(LONGLONG *stop) {
  if (!stop) return E_POINTER;
  // Any failure from GetDuration is reported as E_NOTIMPL, not passed through.
  if (FAILED(GetDuration(stop))) return E_NOTIMPL;
  return S_OK;
}

STDMETHODIMP Calvadex::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  LONGLONG duration = 0;
  if (FAILED(GetDuration(&duration))) return E_NOTIMPL;
  // The earliest available point is always 0 and the latest is the whole duration; a null output
  // is skipped, not rejected.
  if (earliest) *earliest = 0;
  if (latest) *latest = duration;
  return S_OK;
}

HRESULT Calvadex::InputLengthIn(const GUID &format, LONGLONG *length) {
  // Works only on m_info, the current input's records, unlike DurationIn, which spans all
  // connected inputs.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  *length = 0;
  if (CDemuxFilterBase::GetPinCount() == 0) return S_OK;
  if (format == TIME_FORMAT_MEDIA_TIME) {
    LONGLONG best = 0;
    // Media length is the longest start-to-end span of any stream with both times known. The
    // difference goes through WrapClock33 before ClockToRefTime converts it.
    for (int i = 0; i < m_info.GetStreamCount(); ++i) {
      const MPEGSTREAMINFO *r = m_info.GetStream(i);
      if (r->llEndTime < 0 || r->llStartTime < 0) continue;
      best = std::max(best, ClockToRefTime(WrapClock33(r->llEndTime - r->llStartTime)));
    }
    *length = best;
    return S_OK;
  }
  // Byte length is the reference stream's first-to-last pack span; it stays 0 when either end is
  // unknown.
  const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
  if (r && r->llFirstPackPos >= 0 && r->llLastPackPos > r->llFirstPackPos)
    *length = r->llLastPackPos - r->llFirstPackPos;
  return S_OK;
}

HRESULT Calvadex::GetInputLength(LONGLONG *length) {
  if (!length) return E_POINTER;
  const GUID format = CurrentTimeFormat();
  CAutoLock lock(&m_csFilter);
  return InputLengthIn(format, length);
}

LONGLONG Calvadex::GetStartBytePosition() {
  // Preference order: m_start's packet position, then its pack position, then the earliest first
  // pack of the records, else 0.
  if (m_start.llPacketPos >= 0) return m_start.llPacketPos;
  if (m_start.llPackPos >= 0) return m_start.llPackPos;
  const LONGLONG first = EarliestFirstPackPos(m_info);
  return first >= 0 ? first : 0;
}

LONGLONG Calvadex::FilePositionNow() {
  LONGLONG p = GetStartBytePosition();
  REFERENCE_TIME now = 0;
  // Extrapolates from stream time: start byte plus elapsed time times m_llBytesPerSecond. Start
  // 1,000,000, 2 s elapsed (20,000,000 units) and 500,000 B/s give 1,000,000 + 1,000,000 =
  // 2,000,000, then capped at m_llDeliveredPos. A rate or estimate start of -1 leaves the plain
  // start position.
  if (m_llBytesPerSecond >= 0 && m_llEstimateStartTime >= 0 && GetStreamTime(&now) == S_OK) {
    p += MulDiv64(std::max<LONGLONG>(0, now - m_llEstimateStartTime), m_llBytesPerSecond, kSecond);
    p = std::min(p, m_llDeliveredPos.load());
  }
  return p;
}

HRESULT Calvadex::GetBytePosition(LONGLONG *position) {
  if (!position) return E_POINTER;
  // Answers only while the byte time format is in use.
  if (!UsingByteFormat()) return E_NOTIMPL;
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  *position = FilePositionNow();
  return S_OK;
}

HRESULT Calvadex::CurrentBytePosition(LONGLONG *current) {
  // The worker replaces the current input's records at a join.
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  LONGLONG p = FilePositionNow();
  // Without a connected current input, or at the end, the answer is the whole joined byte
  // duration.
  if (!m_pCurrent || !m_pCurrent->IsConnected() || m_bAtEnd) return DurationIn(TIME_FORMAT_BYTE, current);
  LONGLONG before = 0;
  // Adds the byte spans of the inputs before the current one, in connection order.
  for (CDemuxInputPin *pin : ConnectedInputs()) {
    if (pin == m_pCurrent) break;
    const MPEGSTREAMINFO *r = InputReference(pin);
    if (r && r->llFirstPackPos >= 0 && r->llLastPackPos > r->llFirstPackPos) before += r->llLastPackPos - r->llFirstPackPos;
  }
  const MPEGSTREAMINFO *r = InputReference(m_pCurrent);
  // The estimate is clamped into the current input's span and made relative to it. Earlier spans
  // 8,000, current span 500..2,500 and estimate 1,700 give 8,000 + 1,200 = 9,200. An estimate of
  // 3,000 gives 10,000.
  if (r && r->llFirstPackPos >= 0 && r->llLastPackPos >= r->llFirstPackPos)
    p = std::clamp(p, r->llFirstPackPos, r->llLastPackPos) - r->llFirstPackPos;
  *current = before + std::max<LONGLONG>(0, p);
  return S_OK;
}

LONGLONG Calvadex::TimeToBytes(LONGLONG time, bool noFallback) {
  LONGLONG d = 0, b = 0, result = -1;
  // Maps time to bytes in proportion over the joined timeline. A 100 s duration (1,000,000,000
  // units) with 10,000 bytes maps 25 s to 2,500. A result past the byte total becomes -1.
  if (SUCCEEDED(DurationIn(TIME_FORMAT_MEDIA_TIME, &d)) && SUCCEEDED(DurationIn(TIME_FORMAT_BYTE, &b)) && d > 0) {
    result = MulDiv64(time, b, d);
    if (result > b) result = -1;
  }
  // Without kNoFallback an unmappable time becomes the current joined byte position, or 0 if that
  // fails; with it, -1 is returned.
  if (result < 0 && !noFallback) {
    LONGLONG current = 0;
    result = CurrentBytePosition(&current) == S_OK ? current : 0;
  }
  return result;
}

LONGLONG Calvadex::TimeToInputBytePosition(LONGLONG time, bool noFallback) {
  LONGLONG d = 0, b = 0, result = -1;
  // Same proportion as TimeToBytes, but over the current input's length alone.
  if (SUCCEEDED(InputLengthIn(TIME_FORMAT_MEDIA_TIME, &d)) && SUCCEEDED(InputLengthIn(TIME_FORMAT_BYTE, &b)) && d > 0) {
    result = MulDiv64(time, b, d);
    if (result > b) result = -1;
  }
  if (result < 0 && !noFallback) {
    // The fallback is the estimated file position made relative to the reference stream's first
    // pack, never below 0.
    const LONGLONG p = FilePositionNow();
    const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
    const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
    result = std::max<LONGLONG>(0, p - first);
  }
  return result;
}

// ---- SetPositions ------------------------------------------------------------------------------------

STDMETHODIMP Calvadex::SetPositions(LONGLONG *current, DWORD flags, LONGLONG *, DWORD) {
  // Relative frame steps are refused outright.
  if ((flags & AM_SEEKING_RelativePositioning) && (flags & MPEG_SEEKING_Frame)) return E_NOTIMPL;
  const MpegSeekKind kind = ClassifySeek(flags);
  // A kind of None ends with S_OK before the pointer is checked, so a null current is accepted
  // then.
  if (kind == MpegSeekKind::None) return S_OK;
  if (!current) return E_POINTER;
  // A seek that will be refused leaves delivery alone.
  const HRESULT valid = CheckSeek(kind, *current, flags);
  if (FAILED(valid)) return valid;

  // Flushing starts before m_csDelivery is taken and ends once it is held; the records lock comes
  // last, so SeekAndRestart runs with delivery stopped and the records fixed.
  DeliverBeginFlushAll();
  CAutoLock lock(&m_csDelivery);
  DeliverEndFlushAll();
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  return SeekAndRestart(kind, current, flags);
}

HRESULT Calvadex::CheckSeek(MpegSeekKind kind, LONGLONG current, DWORD flags) {
  // Only absolute seeks are checked here; every other kind passes.
  if (kind != MpegSeekKind::Absolute) return S_OK;
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  const bool within = (flags & kSeekWithinInput) != 0;
  // A within-input seek needs a current input; a joined seek needs at least one connected input.
  if (within ? !m_pCurrent : ConnectedInputs().empty()) return E_FAIL;
  if (flags & MPEG_SEEKING_PhysicalPosition) return S_OK;
  const bool noFallback = (flags & kNoFallback) != 0;
  // Uses the same mapping SeekAbsolute will use, so a time rejected here would be rejected there
  // too.
  const LONGLONG bytes = within ? TimeToInputBytePosition(current, noFallback) : TimeToBytes(current, noFallback);
  return bytes < 0 ? E_INVALIDARG : S_OK;
}

HRESULT Calvadex::SeekAndRestart(MpegSeekKind kind, LONGLONG *current, DWORD flags) {
  // End flags are cleared before PerformSeek, so any end state afterwards comes from this seek
  // alone.
  LeaveEnd();
  const HRESULT hr = PerformSeek(kind, current, flags);
  if (FAILED(hr)) {
    // The worker waits after its refused delivery: it goes on where it was.
    SetEvent(m_hSeek);
    return hr;
  }

  m_bSeekPending = true;
  // -1 turns off FilePositionNow's extrapolation until a new rate is estimated.
  m_llBytesPerSecond = -1;
  // Runs after PerformSeek because it reads the m_start and m_llStartStamp the seek has just set.
  LocateSeekPoints();
  RestartDelivery();
  SetEvent(m_hSeek);
  return S_OK;
}

HRESULT Calvadex::SeekAbsolute(LONGLONG *current, DWORD flags) {
  const bool within = (flags & kSeekWithinInput) != 0;
  LONGLONG bytes = *current;
  // A physical position is used as the byte offset unchanged; only times are mapped and then
  // located by time.
  if (!(flags & MPEG_SEEKING_PhysicalPosition)) {
    const bool noFallback = (flags & kNoFallback) != 0;
    bytes = within ? TimeToInputBytePosition(*current, noFallback) : TimeToBytes(*current, noFallback);
    if (bytes < 0) return E_INVALIDARG;
    // A time on the timeline is found by time: the input by the inputs'
    // spans, then the GOP that holds it. (Bytes do not run with time: the
    // inputs' rates differ, and so do a file's.) Out of range it falls back
    // to the position above.
    LONGLONG length = 0;
    // The length compared below is the current input's media length within an input, else the
    // joined duration.
    if (within) {
      InputLengthIn(TIME_FORMAT_MEDIA_TIME, &length);
    } else {
      DurationIn(TIME_FORMAT_MEDIA_TIME, &length);
    }
    // Example: a joined length of 60 s asked for 75 s walks by time to the last input's last GOP
    // and reports 60 s.
    if (!within && length > 0 && *current >= length) {
      // The end, or past it, in every state: delivery at the last input's
      // last GOP, the answer the end.
      LONGLONG end = length;
      const HRESULT hr = SeekJoined(&end, -1);
      if (FAILED(hr)) return hr;
      m_bAtEnd = true;
      m_bMarkToEnd = true;
      *current = length;
      return S_OK;
    }
    // An in-range time is located by time; within an input the answer is the time inside that
    // input.
    if (*current >= 0 && *current <= length) {
      if (within) {
        if (!m_pCurrent) return E_FAIL;
        LONGLONG timeWithin = 0;
        LocateTimeInCurrent(&timeWithin, *current);
        *current = timeWithin;
        return S_OK;
      }
      // SeekJoined rewrites *current to the start of the GOP found, which can lie before the asked
      // time; the comparison needs the original.
      const LONGLONG asked = *current;
      const HRESULT hr = SeekJoined(current, -1);
      // Past the last I picture no later GOP holds the time: the one there
      // runs to the end, and so does an out mark in it.
      if (SUCCEEDED(hr) && asked > *current && InLastGopOfLastInput()) m_bMarkToEnd = true;
      return hr;
    }
  }
  // Reached for physical positions and for times the range checks above leave out.
  if (within)
    SeekInInput(current, bytes, true);
  else
    SeekJoined(current, bytes);
  return S_OK;
}

// The value is decoded by SeekToInput as an input index and fraction, and the located time is
// written back into the same variable.
void Calvadex::SeekInputPosition(LONGLONG *value) { SeekToInput(value, *value); }

void Calvadex::LeaveEnd() {
  m_bAtEnd = false;
  m_bMarkToEnd = false;
}

// True only when the current input is the last connected one, a position is located, and the
// reference stream is video.
bool Calvadex::InLastGopOfLastInput() {
  const std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  if (inputs.empty() || m_pCurrent != inputs.back() || m_located.llPackPos < 0) return false;
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  if (!r || !IsVideoStream(r)) return false;
  // The last I picture: the one located from the end of the file.
  LONGLONG time = -1, stamp = NO_TIMESTAMP;
  DemuxPositionSet start{-1, -1, -1, -1}, last{-1, -1, -1, -1};
  LocateStream(ref, &time, &stamp, &start, &last, m_info.GetFileSize(), false);
  if (last.llPackPos < 0) return false;
  // With packet positions on both sides they decide, with the unit offset breaking a tie;
  // otherwise the pack positions are compared.
  if (m_located.llPacketPos >= 0 && last.llPacketPos >= 0)
    return m_located.llPacketPos > last.llPacketPos ||
           (m_located.llPacketPos == last.llPacketPos && m_located.llUnitOffset >= last.llUnitOffset);
  return m_located.llPackPos >= last.llPackPos;
}

void Calvadex::LocateSeekPoints() {
  m_seekFrom.clear();
  const DWORD kind = m_info.GetPacketType();
  // Seek points are built only when a start pack is known and the packet type is one of the three
  // listed; otherwise m_seekFrom stays empty.
  if (m_start.llPackPos < 0 || (kind != 2 && kind != 4 && kind != 8)) return;
  const int count = m_info.GetStreamCount();
  const int ref = GetReferenceStream();
  // One entry per stream, all unset, then the reference stream's entry takes the seek's start and
  // stamp.
  m_seekFrom.assign(count, SeekPoint{{-1, -1, -1, -1}, NO_TIMESTAMP});
  m_seekFrom[ref] = {m_start, m_llStartStamp};
  // Without a start stamp the other streams cannot be found by time and keep unset entries.
  if (m_llStartStamp == NO_TIMESTAMP) return;
  for (int i = 0; i < count; ++i) {
    if (i == ref) continue;
    LONGLONG time = -1, stamp = m_llStartStamp;
    DemuxPositionSet located{-1, -1, -1, -1};
    // Each other stream is searched strictly, by time, for the start stamp from the start pack on;
    // a stream not found keeps its unset entry.
    LocateStream(i, &time, &stamp, &located, nullptr, m_start.llPackPos, true, true);
    if (time >= 0 && located.llPackPos >= 0) m_seekFrom[i] = {located, stamp};
  }
}

LONGLONG Calvadex::TimelineLead() {
  // How far the current input's origin lies after the earliest start in the records, in reference
  // time, never negative; 0 when either is unknown.
  const LONGLONG origin = InputOrigin(m_pCurrent), earliest = m_info.GetEarliestStart();
  if (origin < 0 || earliest < 0) return 0;
  return std::max<LONGLONG>(0, ClockToRefTime(Clock33Difference(origin, earliest)));
}

// ---- Locating ------------------------------------------------------------------------------------------

void Calvadex::LocateStream(int index, LONGLONG *time, LONGLONG *stamp, DemuxPositionSet *start,
                            DemuxPositionSet *picture, LONGLONG position, bool strict, bool byTime,
                            CDemuxInformation *info) {
  // Works on the given information or on m_info; the reader is created for this call and freed
  // when it returns.
  CDemuxInformation &an = info ? *info : m_info;
  std::unique_ptr<CBufferedStream> reader(an.CreateReader());
  LocateStreamUnit(an, reader.get(), index, time, stamp, start, picture, position, strict, byTime);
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
  // At the start no search is made; start stays unset, which forces the branch below that takes
  // the input's first position.
  if (!atStart) LocateStream(ref, &time, &stamp, &start, &picture, position, strict);
  const LONGLONG origin = m_info.GetEarliestStart();
  // Times within the input count from where its part of the joined timeline
  // begins (a later input's from its first picture, not from audio that
  // leads it).
  const LONGLONG lead = TimelineLead();
  // Converts a clock stamp to time within the input: wrapped difference from the earliest start,
  // minus the lead, clamped at 0. An unknown (negative) stamp gives 0.
  auto within = [origin, lead](LONGLONG t) {
    return t >= 0 ? std::max<LONGLONG>(0, ClockToRefTime(WrapClock33(t - origin)) - lead) : 0;
  };
  // Taken when asked for the start, when nothing was found, or when the find lies before the
  // reference stream's first pack.
  const bool before = atStart || start.llPackPos < 0 || (r->llFirstPackPos >= 0 && start.llPackPos < r->llFirstPackPos);
  if (before) {
    m_llStartStamp = r->llStartTime >= 0 ? r->llStartTime : origin;
    m_start = m_located = FirstSet(r);
    // A record without a first pack leaves every position at -1, the form SeekToInput uses for an
    // input from its beginning.
    if (m_start.llPackPos < 0) m_start = m_located = {-1, -1, -1, -1};
    *timeWithin = within(r->llStartTime);
    return;
  }
  bool accepted;
  // Accepted when the start lies before the reference stream's last packet (or last pack without
  // packet positions); a last position of 0 or less counts as unknown and accepts any start.
  if (start.llPacketPos >= 0)
    accepted = r->llLastPacketPos <= 0 || start.llPacketPos < r->llLastPacketPos;
  else
    accepted = r->llLastPackPos <= 0 || start.llPackPos < r->llLastPackPos;
  if (accepted) {
    m_llStartStamp = stamp;
    m_start = start;
    m_located = picture.llPackPos >= 0 ? picture : start;
    *timeWithin = time >= 0 ? std::max<LONGLONG>(0, time - lead) : within(stamp);
    return;
  }
  // Beyond the last picture: when the caller passed a running offset and a later input opens, the
  // seek moves to that input's start. The current input's duration is read before OpenInput
  // replaces the records.
  CDemuxInputPin *next = passed ? NextConnected(m_pCurrent, 1) : nullptr;
  if (next) {
    const LONGLONG duration = InputDuration(m_pCurrent);
    if (SUCCEEDED(OpenInput(next))) {
      *passed += duration;
      // After OpenInput, m_info and the reference index describe the next input.
      const MPEGSTREAMINFO *nr = m_info.GetStream(ref);
      const LONGLONG nextOrigin = m_info.GetEarliestStart();
      m_llStartStamp = nr && nr->llStartTime >= 0 ? nr->llStartTime : nextOrigin;
      *timeWithin = nr && nr->llStartTime >= 0
                        ? std::max<LONGLONG>(0, ClockToRefTime(WrapClock33(nr->llStartTime - nextOrigin)) - TimelineLead())
                        : 0;
      m_start = m_located = {-1, -1, -1, -1};
      return;
    }
  }
  // Otherwise the result is held at the input's end: the last set and the end time, or the found
  // stamp when the end time is unknown.
  m_llStartStamp = r->llEndTime >= 0 ? r->llEndTime : stamp;
  *timeWithin = within(m_llStartStamp);
  m_start = m_located = LastSet(r);
}

HRESULT Calvadex::SeekJoined(LONGLONG *time, LONGLONG position) {
  // Works by bytes when position is 0 or more, by time when only *time is 0 or more, and fails
  // when both are negative.
  std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  if (inputs.empty()) return E_FAIL;
  LONGLONG offset = 0;
  size_t i = 0;
  if (position >= 0) {
    // Callers ask for "the end" with the largest value: held to the joined
    // length, where the walk below lands at the end of the last input.
    LONGLONG total = 0;
    DurationIn(TIME_FORMAT_BYTE, &total);
    if (total > 0) position = std::min(position, total);
  }
  LONGLONG remainingBytes = position, remainingTime = *time;
  if (position >= 0) {
    // The loop stops one short of the last input, so leftover bytes or time always land in it.
    // Example by time with durations 30, 40 and 20 s, asking 50 s: skip the first (20 s left,
    // offset 30 s); the second's 40 s exceeds 20 s, so 20 s is located in the second.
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
  LONGLONG within = 0;
  if (position < 0) {
    // A time: the GOP that holds it.
    LocateTimeInCurrent(&within, remainingTime);
  } else {
    // The byte remainder is turned into a file position by adding the reference stream's first
    // pack; a remainder of 0 starts at the input's beginning.
    const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
    const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
    // Passing &offset lets LocateInCurrent move on to the next input and add the skipped duration.
    LocateInCurrent(&within, remainingBytes + first, false, remainingBytes == 0, &offset);
  }
  *time = offset + within;
  return S_OK;
}

void Calvadex::LocateTimeInCurrent(LONGLONG *timeWithin, LONGLONG time) {
  const int ref = GetReferenceStream();
  const MPEGSTREAMINFO *r = m_info.GetStream(ref);
  const LONGLONG origin = InputOrigin(m_pCurrent);
  // Falls back to the input's start for a time of 0 or less, an unknown origin or start time, or a
  // reference stream that is not video.
  if (!r || time <= 0 || origin < 0 || r->llStartTime < 0 || !IsVideoStream(r)) {
    LocateInCurrent(timeWithin, -1, false, true, nullptr);
    return;
  }
  // The wanted stamp is the input's origin plus the time in clock units, wrapped.
  const LONGLONG target = WrapClock33(origin + RefTimeToClock(time));
  // The search starts where the time's share of the input's bytes lies.
  const LONGLONG duration = InputDuration(m_pCurrent), bytes = InputByteLength(m_pCurrent);
  const LONGLONG first = r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
  // Example: duration 40 s, 8,000,000 bytes, time 10 s and first pack 2,048 give 2,048 + 2,000,000
  // = 2,002,048. Times past the duration are held to it.
  const LONGLONG position = first + (duration > 0 ? MulDiv64(std::min(time, duration), bytes, duration) : 0);
  LONGLONG t = -1, stamp = target;
  DemuxPositionSet start{-1, -1, -1, -1}, picture{-1, -1, -1, -1};
  // Searches by time, not strictly, with the wanted stamp as the starting value of stamp.
  LocateStream(ref, &t, &stamp, &start, &picture, position, false, true);
  // The I picture nearest the time: when it comes after the time, the GOP
  // before holds it.
  if (picture.llPackPos >= 0 && stamp >= 0 && CompareClock33(stamp, target) > 0 &&
      CompareClock33(stamp, r->llStartTime) > 0) {
    std::unique_ptr<CBufferedStream> reader(m_info.CreateReader());
    DemuxPositionSet earlier = picture, earlierStart{-1, -1, -1, -1};
    LONGLONG earlierTime = t, earlierStamp = stamp;
    if (reader) {
      // Steps backward from the picture found; the earlier picture replaces it only with a valid
      // start and a stamp before the one found.
      StepToIPicture(m_info, reader.get(), m_info.GetStream(ref), false, &earlier, &earlierTime, &earlierStamp,
                     &earlierStart);
      if (earlier.llPackPos >= 0 && earlierStart.llPackPos >= 0 && earlierStamp >= 0 &&
          CompareClock33(earlierStamp, stamp) < 0) {
        picture = earlier;
        start = earlierStart;
        stamp = earlierStamp;
      }
    }
  }
  // Before or at the stream's start, or with nothing usable found, the input's start is taken
  // instead.
  const bool atStart = start.llPackPos < 0 || stamp < 0 || CompareClock33(stamp, r->llStartTime) <= 0 ||
                       (r->llFirstPackPos >= 0 && start.llPackPos < r->llFirstPackPos);
  // A start at or after the last packet (or last pack) is handed to LocateInCurrent at the last
  // pack position.
  const bool past = start.llPacketPos >= 0 ? r->llLastPacketPos > 0 && start.llPacketPos >= r->llLastPacketPos
                                           : r->llLastPackPos > 0 && start.llPackPos >= r->llLastPackPos;
  if (atStart || past) {
    LocateInCurrent(timeWithin, atStart ? -1 : r->llLastPackPos, false, atStart, nullptr);
    return;
  }
  m_llStartStamp = stamp;
  m_start = start;
  m_located = picture;
  *timeWithin = std::max<LONGLONG>(0, ClockToRefTime(Clock33Difference(stamp, origin)));
}

HRESULT Calvadex::SeekInInput(LONGLONG *time, LONGLONG position, bool strict) {
  if (!m_pCurrent) return E_FAIL;
  const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
  const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
  // A positive input-relative offset is held to the input's byte length before the first pack is
  // added; 0 means the start, and a negative value is passed on as the input's start.
  if (position > 0) {
    LONGLONG length = 0;
    InputLengthIn(TIME_FORMAT_BYTE, &length);
    if (length > 0) position = std::min(position, length);
  }
  LONGLONG within = 0;
  // No running offset is passed, so this seek never moves on to the next input.
  LocateInCurrent(&within, position < 0 ? position : position + first, strict, position == 0, nullptr);
  *time = within;
  return S_OK;
}

HRESULT Calvadex::SeekToInput(LONGLONG *time, LONGLONG value) {
  // Whole seconds pick the connected input and the remainder the fraction of its bytes. For
  // example, 25,000,000 picks the third input at half its byte length. Because division truncates,
  // values just below 0 pick input 0 with a negative fraction, taken as its beginning.
  const LONGLONG n = value / kSecond, f = value % kSecond;
  std::vector<CDemuxInputPin *> inputs = ConnectedInputs();
  if (n < 0 || n >= static_cast<LONGLONG>(inputs.size())) return E_FAIL;
  HRESULT hr = OpenInput(inputs[n]);
  if (FAILED(hr)) return hr;
  // m_located copies m_start first; the fraction search below may replace both.
  m_located = m_start;
  LONGLONG within = 0;
  if (f > 0) {
    LONGLONG length = 0;
    InputLengthIn(TIME_FORMAT_BYTE, &length);
    const MPEGSTREAMINFO *r = m_info.GetStream(GetReferenceStream());
    const LONGLONG first = r && r->llFirstPackPos > 0 ? r->llFirstPackPos : 0;
    // The fraction of the input's byte length is made a file position by adding the reference
    // stream's first pack.
    LocateInInput(&within, MulDiv64(length, f, kSecond) + first);
  } else {
    // The input from its beginning.
    m_start = m_located = {-1, -1, -1, -1};
    m_llStartStamp = NO_TIMESTAMP;
  }
  LONGLONG before = 0;
  // Summed against m_pCurrent, not index n, because LocateInInput may have opened the next input.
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
  // Without a reference record *time is left as the caller set it.
  if (!r) return S_OK;
  *time = 0;
  if (position < 0) {
    // A negative position starts from the very beginning of the file, with the located picture at
    // the reference stream's first set.
    m_start = {0, 0, 0, -1};
    m_located = FirstSet(r);
    m_llStartStamp = m_info.GetEarliestStart();
    return S_OK;
  }
  LONGLONG t = -1, stamp = NO_TIMESTAMP;
  DemuxPositionSet start{-1, -1, -1, -1}, picture{-1, -1, -1, -1};
  LocateStream(ref, &t, &stamp, &start, &picture, position, false);
  // Accepted when the found start lies before the reference stream's last packet (or last pack);
  // an unknown last position accepts any found start.
  const bool before = start.llPacketPos >= 0 ? (r->llLastPacketPos <= 0 || start.llPacketPos < r->llLastPacketPos)
                                            : (start.llPackPos >= 0 && (r->llLastPackPos <= 0 || start.llPackPos < r->llLastPackPos));
  if (before) {
    m_llStartStamp = stamp;
    m_start = start;
    m_located = picture.llPackPos >= 0 ? picture : start;
    *time = std::max<LONGLONG>(0, t - TimelineLead());
    return S_OK;
  }
  // Otherwise the seek moves to the next input's beginning with *time 0; with no next input, or if
  // it fails to open, nothing changes.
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
  // With nothing located yet, a strict search from the estimated file position fills m_located and
  // m_llStartStamp.
  if (m_located.llPackPos < 0) {
    // From the position reached in the current input's file.
    LONGLONG t = -1;
    LocateStream(index, &t, &m_llStartStamp, nullptr, &m_located, FilePositionNow(), true);
  }
  // If still nothing is located, the step does nothing and *value is untouched.
  if (m_located.llPackPos < 0) return;
  LONGLONG stamp = m_llStartStamp;
  // The starting time counts from the earliest start in the records; an unknown stamp starts from
  // 0.
  LONGLONG time = stamp >= 0 ? ClockToRefTime(WrapClock33(stamp - earliest)) : 0;
  StepToIPicture(m_info, reader.get(), record, forward, &m_located, &time, &stamp, &m_start);
  m_llStartStamp = stamp;
  *value = time;
}

void Calvadex::StepForward(LONGLONG *value) { Step(value, true); }
void Calvadex::StepBackward(LONGLONG *value) { Step(value, false); }

// ---- Downstream time offset ------------------------------------------------------------------------------

HRESULT Calvadex::SetFilterTimeOffset(IBaseFilter *filter, LONGLONG value) {
  IKsPropertySet *props = nullptr;
  // Each path after a successful QueryInterface releases props before returning.
  HRESULT hr = filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (FAILED(hr)) return hr;
  DWORD support = 0;
  hr = props->QuerySupported(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, &support);
  // A filter that cannot set the time offset property gives E_INVALIDARG, so the upstream walk
  // tries the next filter.
  if (FAILED(hr) || !(support & KSPROPERTY_SUPPORT_SET)) {
    props->Release();
    return E_INVALIDARG;
  }
  hr = S_OK;
  // A negative value only probes that the property can be set; 8 bytes is the size of the LONGLONG
  // offset.
  if (value >= 0) hr = props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_TIME_OFFSET, nullptr, 0, &value, 8);
  props->Release();
  return hr;
}

HRESULT Calvadex::SetDownstreamTimeOffset(LONGLONG value) {
  // Without a graph, or with no renderer found, the result is E_NOTIMPL.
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
    // Renderers are filters with an input pin 0 and no output pin 0; their references are kept
    // until the final loop releases them.
    if (GetFilterPin(filter, nullptr, PINDIR_INPUT, 0) == S_OK && GetFilterPin(filter, nullptr, PINDIR_OUTPUT, 0) != S_OK)
      renderers.push_back(filter);
    else
      filter->Release();
  }
  filters->Release();
  if (renderers.empty()) return E_NOTIMPL;
  hr = S_OK;
  for (IBaseFilter *renderer : renderers) {
    // The first failure ends the remaining renderers' walks, and that failure is returned.
    if (FAILED(hr)) break;
    IPin *in = nullptr;
    GetFilterPin(renderer, &in, PINDIR_INPUT, 0);
    IPin *peer = nullptr;
    // Walks upstream from each renderer's first input, offering the offset to each one-input,
    // one-output filter until one accepts.
    hr = in ? in->ConnectedTo(&peer) : E_FAIL;
    if (in) in->Release();
    while (SUCCEEDED(hr) && peer) {
      PIN_INFO info{};
      hr = peer->QueryPinInfo(&info);
      peer->Release();
      peer = nullptr;
      // QueryPinInfo returns an added reference on pFilter, released below as up.
      if (FAILED(hr) || !info.pFilter) {
        hr = FAILED(hr) ? hr : E_FAIL;
        break;
      }
      IBaseFilter *up = info.pFilter;
      const bool oneInOneOut = GetFilterPin(up, nullptr, PINDIR_INPUT, 0) == S_OK &&
                               GetFilterPin(up, nullptr, PINDIR_INPUT, 1) != S_OK &&
                               GetFilterPin(up, nullptr, PINDIR_OUTPUT, 0) == S_OK &&
                               GetFilterPin(up, nullptr, PINDIR_OUTPUT, 1) != S_OK;
      // A filter with any other pin count ends the walk with E_FAIL.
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
  // The -1 call only checks that some upstream filter takes the offset; it fails before any flush
  // if none does.
  HRESULT hr = SetDownstreamTimeOffset(-1);
  if (FAILED(hr)) return hr;
  DeliverBeginFlushAll();
  // Set while flushing but outside the delivery lock: the walk takes the
  // graph's lock, which the graph holds when it disconnects an input.
  ShowHresultIfFailed(SetDownstreamTimeOffset(*value), u"Calvadex::RestartAt SetDownstreamTimeOffset");
  CAutoLock lock(&m_csDelivery);
  DeliverEndFlushAll();
  std::lock_guard<std::recursive_mutex> records(m_info.RecordsLock());
  LeaveEnd();
  LONGLONG time = 0;
  StepBackward(&time);
  *value = time;
  // Seek points are built from the stamp StepBackward set, before that stamp is cleared.
  LocateSeekPoints();
  m_llStartStamp = NO_TIMESTAMP;
  m_llBytesPerSecond = -1;
  m_bSeekPending = true;
  RestartDelivery();
  SetEvent(m_hSeek);
  return S_OK;
}
