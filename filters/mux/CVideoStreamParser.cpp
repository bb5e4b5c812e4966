#include "filters/mux/CVideoStreamParser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filters/common/StreamHelpers.h"

namespace {

const BYTE kVideoCodes[] = {0x00, 0xB8, 0xB5, 0xB3};

// The frame period in 90 kHz ticks of a sequence header's frame_rate_code;
// 0 for a code without a rate.
double FramePeriodOfRateCode(int code) {
  static const double kPeriods[] = {0, 3753.75, 3750, 3600, 3003, 3000, 1800, 1501.5, 1500};
  return code > 0 && code < 9 ? kPeriods[code] : 0;
}
// A longer "sequence header" (with everything up to the next GOP or picture)
// is not a header worth repeating.
constexpr LONGLONG kMaxSequenceCopy = 16384;

}  // namespace

CVideoStreamParser::CVideoStreamParser(LONG memorySize, LONGLONG avgTimePerFrame, const LONGLONG *timeOffset)
    : CTimeCycleMemory(memorySize, timeOffset), CStartCodeScanner(4, kVideoCodes) {
  // Kept exact: a truncated period would make the running clock drift
  // against the audio over a long stream (23.976 fps loses 0.75 ticks a frame).
  m_dGivenFramePeriod = avgTimePerFrame > 0 ? static_cast<double>(avgTimePerFrame) * 9.0 / 1000.0 : 1.0;
  if (m_dGivenFramePeriod < 1.0) m_dGivenFramePeriod = 1.0;
  m_dFramePeriod = m_dGivenFramePeriod;
  m_llFramePeriod = std::max<LONGLONG>(1, avgTimePerFrame * 9 / 1000);
  CVideoStreamParser::Reset();
}

void CVideoStreamParser::Reset() {
  Lock lock(&m_lock);
  CTimeCycleMemory::Reset();
  CStartCodeScanner::Reset();
  m_codes.clear();
  m_dRunningTime = 0;
  m_llCurPts = m_llCurFrameTime = m_llPrevPts = m_llPrevFrameTime = MUX_NO_TIME;
  m_llSampleSerial = 0;
  m_nOpenField = m_nOpenFieldReference = m_nFieldBefore = m_nFieldBeforeReference = 0;
  m_llOpenFieldPts = m_llOpenFieldFrameTime = m_llFieldBeforePts = m_llFieldBeforeFrameTime = MUX_NO_TIME;
  m_bFieldsSeen = false;
  m_llLastDecode = 0;
  m_dNextDecode = 0;
  m_dLastRefDuration = -1;
  m_sequenceCopy.clear();
  m_lPendingInsert = m_lInsertPos = 0;
  m_bSeqSeen = m_bGopSeen = false;
  std::memset(m_timeCode, 0, sizeof m_timeCode);
  m_nExtensionId = m_nProgressiveSequence = m_nProgressiveFrame = m_nTopFieldFirst = m_nRepeatFirstField = 0;
  m_dFramePeriod = m_dGivenFramePeriod;
  m_bRateFromSequence = false;
  m_bUnitOpen = false;
  m_llUnitPts = m_llUnitFrameTime = MUX_NO_TIME;
  m_nUnclaimedPicture = -1;
  m_bStartPending = true;
  m_bLeadingDone = false;
  m_nLeadingPictures = 0;
  m_leadingSequence.clear();
}

bool CVideoStreamParser::HasUnit(LONG n) const {
  Lock lock(&m_lock);
  return GetCount() >= n;
}

LONGLONG CVideoStreamParser::GetLastTime() const {
  Lock lock(&m_lock);
  return m_llLastDecode;
}

// ---- adding data ---------------------------------------------------------------

bool CVideoStreamParser::AddMemory(const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime) {
  Lock lock(&m_lock);
  if (length < 0 || (length > 0 && !data) || length > GetFree()) return false;
  m_llPrevPts = m_llCurPts;
  m_llPrevFrameTime = m_llCurFrameTime;
  m_llCurPts = pts;
  m_llCurFrameTime = frameTime;
  ++m_llSampleSerial;
  if (m_codes.empty()) m_codes.push_back(VideoCode{});
  const LONG before = GetCount();
  if (!StoreInMemory(data, length, pts, frameTime)) return false;
  // Scan the stored copy, so that rewritten GOP time codes land in the store
  // and never in the upstream filter's sample.
  BeginBuffer(length);
  LONG done = 0;
  while (done < length) {
    LONG span = 0;
    BYTE *p = HeldSpan(before + done, &span);
    if (!p || span <= 0) break;
    span = std::min(span, length - done);
    ScanPiece(p, span, done);
    done += span;
  }
  m_codes.back().llLength += length;
  if (m_nUnclaimedPicture >= 0 && (IsValidTime(m_llCurPts) || IsValidTime(m_llCurFrameTime))) {
    VideoCode &picture = m_codes[static_cast<size_t>(m_nUnclaimedPicture)];
    picture.llPts = m_llCurPts;
    picture.llFrameTime = m_llCurFrameTime;
    m_llCurPts = m_llCurFrameTime = MUX_NO_TIME;
  }
  m_nUnclaimedPicture = -1;
  if (!m_bLeadingDone) DropLeadingPictures();
  return true;
}

void CVideoStreamParser::DropLeadingPictures() {
  // Units wholly before the last complete dropped picture go, with the
  // bytes in front of them (the rest of a unit the file began inside).
  size_t last = 0;
  bool any = false;
  for (size_t i = 0; i + 1 < m_codes.size(); ++i)
    if (m_codes[i].bDrop) {
      last = i;
      any = true;
    }
  if (any) {
    LONGLONG bytes = 0;
    for (size_t i = 0; i <= last; ++i) {
      const VideoCode &e = m_codes[i];
      if (e.dwCode == CODE_SEQUENCE && e.llLength > 0 && e.llLength <= kMaxSequenceCopy && !e.bInserted) {
        std::vector<BYTE> copy(static_cast<size_t>(e.llLength));
        if (CopyOut(static_cast<LONG>(bytes), copy.data(), static_cast<LONG>(e.llLength)) == e.llLength)
          m_leadingSequence.swap(copy);
      }
      if (e.llLength > 0) bytes += e.llLength;
    }
    CByteFifo::Read(nullptr, static_cast<LONG>(bytes));
    m_codes.erase(m_codes.begin(), m_codes.begin() + static_cast<std::ptrdiff_t>(last + 1));
    if (m_codes.empty()) m_codes.push_back(VideoCode{});
  }
  if (m_bStartPending) return;
  // The I picture has arrived (or the search gave up); the pictures before
  // it are complete now and have gone above. The headers between them and
  // it stay; the sequence header goes in front when they lack one.
  m_bLeadingDone = true;
  if (m_leadingSequence.empty()) return;
  for (const VideoCode &e : m_codes) {
    if (e.dwCode == CODE_SEQUENCE) break;
    if (e.dwCode == CODE_PICTURE) {
      VideoCode copy;
      copy.dwCode = CODE_SEQUENCE;
      copy.llLength = static_cast<LONGLONG>(m_leadingSequence.size());
      copy.bInserted = true;
      // In front of the leading bytes entry, which has nothing left when
      // the dropped units went with it.
      m_codes.push_front(copy);
      m_sequenceCopy = m_leadingSequence;
      m_lPendingInsert = static_cast<LONG>(m_sequenceCopy.size());
      m_lInsertPos = 0;
      break;
    }
  }
  m_leadingSequence.clear();
}

LONGLONG CVideoStreamParser::TakeSampleTimes(LONGLONG position, LONGLONG *pts, LONGLONG *frameTime) {
  LONGLONG &samplePts = position >= 0 ? m_llCurPts : m_llPrevPts;
  LONGLONG &sampleFrameTime = position >= 0 ? m_llCurFrameTime : m_llPrevFrameTime;
  *pts = samplePts;
  *frameTime = sampleFrameTime;
  samplePts = sampleFrameTime = MUX_NO_TIME;
  return position >= 0 ? m_llSampleSerial : m_llSampleSerial - 1;
}

void CVideoStreamParser::OnPictureStructure(VideoCode &picture, int structure) {
  if (picture.bStructureKnown) return;
  picture.bStructureKnown = true;
  if (structure != 1 && structure != 2) return;
  m_bFieldsSeen = true;
  // The two fields of a frame follow each other, of opposite parity, with
  // one temporal reference; anything else begins a frame (a field whose
  // partner was cut off stays alone).
  const bool second = m_nFieldBefore != 0 && m_nFieldBefore != structure &&
                      m_nFieldBeforeReference == picture.nTemporalReference;
  m_nFieldBefore = 0;
  if (!second) {
    m_nOpenField = structure;
    m_nOpenFieldReference = picture.nTemporalReference;
    m_llOpenFieldPts = picture.llPts;
    m_llOpenFieldFrameTime = picture.llFrameTime;
    return;
  }
  picture.bSecondField = true;
  if (!picture.bDrop) m_dRunningTime -= m_dFramePeriod * picture.fRepeat;
  picture.fRepeat = 0.0f;
  // Times of the sample this field began in name the first frame that
  // begins there (the frame is the access unit), unless they are this
  // field's own (a stamp within the frame its first field begins).
  auto within = [this](LONGLONG t, LONGLONG first) {
    return IsValidTime(t) && IsValidTime(first) && t >= first && static_cast<double>(t - first) < m_dFramePeriod;
  };
  const bool own = IsValidTime(picture.llPts) ? within(picture.llPts, m_llFieldBeforePts)
                                              : within(picture.llFrameTime, m_llFieldBeforeFrameTime);
  if (!own && picture.llTimesSample >= 0 && (IsValidTime(picture.llPts) || IsValidTime(picture.llFrameTime))) {
    const bool current = picture.llTimesSample == m_llSampleSerial;
    if (current || picture.llTimesSample == m_llSampleSerial - 1) {
      LONGLONG &samplePts = current ? m_llCurPts : m_llPrevPts;
      LONGLONG &sampleFrameTime = current ? m_llCurFrameTime : m_llPrevFrameTime;
      if (!IsValidTime(samplePts) && !IsValidTime(sampleFrameTime)) {
        samplePts = picture.llPts;
        sampleFrameTime = picture.llFrameTime;
      }
    }
  }
  picture.llPts = picture.llFrameTime = MUX_NO_TIME;
  picture.llTimesSample = -1;
}

void CVideoStreamParser::OnStartCode(BYTE code, LONGLONG, LONGLONG position) {
  if (code == 0xB5) return;
  m_codes.back().llLength += position;
  VideoCode unit;
  unit.dwCode = 0x100u | code;
  unit.llLength = -position;
  if (code == 0xB3 || code == 0xB8) {
    // A picture's access unit begins with the headers in front of it: a
    // time stamp belongs to the unit that begins in its packet, so the
    // picture takes the times of the sample its first header began in.
    if (!m_bUnitOpen) {
      m_bUnitOpen = true;
      TakeSampleTimes(position, &m_llUnitPts, &m_llUnitFrameTime);
    }
  } else if (code == 0x00) {
    unit.fRepeat = 1.0f;
    // The picture before, when a first field: this one may be its second.
    m_nFieldBefore = m_nOpenField;
    m_nFieldBeforeReference = m_nOpenFieldReference;
    m_llFieldBeforePts = m_llOpenFieldPts;
    m_llFieldBeforeFrameTime = m_llOpenFieldFrameTime;
    m_nOpenField = 0;
    if (m_bUnitOpen) {
      unit.llPts = m_llUnitPts;
      unit.llFrameTime = m_llUnitFrameTime;
      // Headers in a sample without times: the picture's own sample may
      // carry them, when no later unit begins in that sample to claim them.
      if (!IsValidTime(unit.llPts) && !IsValidTime(unit.llFrameTime) && position >= 0)
        m_nUnclaimedPicture = static_cast<LONG>(m_codes.size());
      m_bUnitOpen = false;
      m_llUnitPts = m_llUnitFrameTime = MUX_NO_TIME;
    } else {
      unit.llTimesSample = TakeSampleTimes(position, &unit.llPts, &unit.llFrameTime);
    }
    m_dRunningTime += m_dFramePeriod;
  }
  m_codes.push_back(unit);
}

void CVideoStreamParser::ComputeGopTimeCode() {
  // Integer arithmetic: a float product loses the last picture of a second
  // (30 pictures at 25 fps must read 0:00:01:05, not :04).
  const LONGLONG t = std::max<LONGLONG>(0, static_cast<LONGLONG>(m_dRunningTime));
  const LONGLONG s = t / 90000;
  LONGLONG fps = std::llround(90000.0 / m_dFramePeriod);
  if (fps < 1) fps = 1;
  const LONGLONG hours = s / 3600, minutes = (s / 60) % 60, seconds = s % 60;
  const LONGLONG pictures = (t % 90000) * fps / 90000;
  const DWORD v = static_cast<DWORD>(((hours & 0x1F) << 26) | ((minutes & 0x3F) << 20) | (1u << 19) |
                                     ((seconds & 0x3F) << 13) | ((pictures & 0x3F) << 7));
  m_timeCode[0] = static_cast<BYTE>(v >> 24);
  m_timeCode[1] = static_cast<BYTE>(v >> 16);
  m_timeCode[2] = static_cast<BYTE>(v >> 8);
  m_timeCode[3] = static_cast<BYTE>(v);
}

void CVideoStreamParser::OnCodeByte(BYTE code, int offset, BYTE &value) {
  VideoCode &newest = m_codes.back();
  switch (code) {
    case 0xB3:
      // The stream's own rate, exact: AvgTimePerFrame counts whole 100 ns,
      // so 29.97 fps would run 0.003 ticks a frame slow and its steps drift
      // off the pictures' flags within a few hundred pictures.
      if (offset == 3 && !m_bRateFromSequence) {
        const double period = FramePeriodOfRateCode(value & 0x0F);
        if (period > 0) {
          m_dFramePeriod = period;
          m_bRateFromSequence = true;
        }
      }
      return;
    case 0x00:
      if (newest.dwCode != CODE_PICTURE) return;
      if (offset == 0) {
        newest.nTemporalReference = value << 2;
      } else if (offset == 1) {
        newest.nTemporalReference |= value >> 6;
        newest.dwPictureType = PictureTypeMask((value >> 3) & 7);
        if (m_bStartPending) {
          if (newest.dwPictureType == MUX_PICTURE_I || ++m_nLeadingPictures > MAX_LEADING_PICTURES) {
            m_bStartPending = false;
          } else {
            // Never written: it takes no place on the picture clock either.
            newest.bDrop = true;
            m_dRunningTime -= m_dFramePeriod * newest.fRepeat;
          }
        }
      }
      return;
    case 0xB8:
      if (offset == 0) ComputeGopTimeCode();
      if (offset < 3) {
        value = m_timeCode[offset];
      } else if (offset == 3) {
        value = static_cast<BYTE>((value & 0x7F) | (m_timeCode[3] & 0x80));
        // The GOP of the run's first I picture after dropped pictures: its
        // leading B pictures lost the picture they refer to (an open GOP).
        if (m_bStartPending && m_nLeadingPictures > 0 && !(value & 0x40)) value |= 0x20;
      }
      return;
    case 0xB5:
      if (offset == 0) {
        m_nExtensionId = value >> 4;
      } else if (m_nExtensionId == 1 && offset == 1) {
        m_nProgressiveSequence = (value >> 3) & 1;
      } else if (m_nExtensionId == 8 && offset == 2) {
        if (newest.dwCode == CODE_PICTURE) OnPictureStructure(newest, value & 3);
      } else if (m_nExtensionId == 8 && offset == 3) {
        m_nTopFieldFirst = (value >> 7) & 1;
        m_nRepeatFirstField = (value >> 1) & 1;
      } else if (m_nExtensionId == 8 && offset == 4) {
        m_nProgressiveFrame = (value >> 7) & 1;
        if (newest.dwCode != CODE_PICTURE || newest.bSecondField) return;
        const double factor =
            FrameRepeatFactor(m_nProgressiveSequence, m_nProgressiveFrame, m_nTopFieldFirst, m_nRepeatFirstField);
        if (!newest.bDrop) m_dRunningTime += m_dFramePeriod * (factor - newest.fRepeat);
        newest.fRepeat = static_cast<float>(factor);
      }
      return;
    default:
      return;
  }
}

// ---- reading -----------------------------------------------------------------------

LONG CVideoStreamParser::BytesBeforeInsertion(LONG n) {
  if (n <= 0) return 0;
  if (!m_bInsertHeaders) return BytesBeforeSplitUnit(n);
  size_t firstIndex = 0;
  while (firstIndex < m_codes.size() && m_codes[firstIndex].llLength <= 0) ++firstIndex;
  if (firstIndex < m_codes.size()) {
    const VideoCode &e = m_codes[firstIndex];
    const bool needsHeader = (e.dwCode == CODE_GOP && !m_bSeqSeen) ||
                             (IsFramePicture(e) && e.dwPictureType == MUX_PICTURE_I && !m_bGopSeen);
    if (m_bRepeatHeaders && m_lPendingInsert == 0 && !e.bInserted && needsHeader && !m_sequenceCopy.empty()) {
      VideoCode copy;
      copy.dwCode = CODE_SEQUENCE;
      copy.llLength = static_cast<LONGLONG>(m_sequenceCopy.size());
      copy.bInserted = true;
      m_codes.insert(m_codes.begin() + static_cast<std::ptrdiff_t>(firstIndex), copy);
      m_lPendingInsert = static_cast<LONG>(m_sequenceCopy.size());
      m_lInsertPos = 0;
      m_bSeqSeen = true;
    }
  }
  n = BytesBeforeSplitUnit(n);
  LONG k = 0;
  LONG ringBytes = 0;  // bytes of the ring (not of the inserted copy) counted so far
  bool first = true;
  for (size_t i = 0; i < m_codes.size() && k < n; ++i) {
    const VideoCode &e = m_codes[i];
    if (e.llLength <= 0) continue;
    if (first) {
      first = false;
    } else {
      if (e.dwCode == CODE_SEQUENCE) break;
      if (m_bRepeatHeaders && e.dwCode == CODE_GOP && !m_bSeqSeen) break;
      if (m_bRepeatHeaders && IsFramePicture(e) && e.dwPictureType == MUX_PICTURE_I && !m_bSeqSeen && !m_bGopSeen)
        break;
    }
    const LONG take = static_cast<LONG>(std::min<LONGLONG>(e.llLength, n - k));
    switch (e.dwCode) {
      case CODE_SEQUENCE:
        m_bSeqSeen = true;
        if (!e.bInserted && m_bRepeatHeaders && e.llLength <= kMaxSequenceCopy) {
          std::vector<BYTE> copy(static_cast<size_t>(e.llLength));
          const LONG got = CopyOut(ringBytes, copy.data(), static_cast<LONG>(e.llLength));
          if (got == e.llLength) m_sequenceCopy.swap(copy);
        }
        break;
      case CODE_GOP:
        m_bGopSeen = true;
        break;
      case CODE_PICTURE:
        m_bSeqSeen = m_bGopSeen = false;
        break;
      default:
        break;
    }
    if (!e.bInserted) ringBytes += take;
    k += take;
  }
  return k;
}

LONG CVideoStreamParser::BytesBeforeSplitUnit(LONG n) const {
  LONGLONG offset = 0, unitStart = -1;
  for (const VideoCode &e : m_codes) {
    if (e.llLength <= 0) continue;
    if (offset >= n) break;
    if (e.dwCode == CODE_SEQUENCE || e.dwCode == CODE_GOP) {
      if (unitStart < 0) unitStart = offset;
    } else if (e.dwCode == CODE_PICTURE) {
      unitStart = -1;
    }
    offset += e.llLength;
  }
  return unitStart > 0 ? static_cast<LONG>(std::min<LONGLONG>(unitStart, n)) : n;
}

LONG CVideoStreamParser::ReadLocked(BYTE *buffer, LONG n) {
  // Before the run's first I picture nothing can be decoded: at the end of
  // the stream that is all there is.
  if (m_bStartPending) return 0;
  const LONG k = BytesBeforeInsertion(n);
  LONG copied = 0;
  if (m_lPendingInsert > 0 && k > 0) {
    copied = std::min(k, m_lPendingInsert);
    if (buffer) std::memcpy(buffer, m_sequenceCopy.data() + m_lInsertPos, static_cast<size_t>(copied));
    m_lInsertPos += copied;
    m_lPendingInsert -= copied;
  }
  return copied + CByteFifo::Read(buffer ? buffer + copied : nullptr, k - copied);
}

void CVideoStreamParser::TrimCodeList(LONG bytes) {
  LONGLONG left = bytes;
  while (!m_codes.empty()) {
    VideoCode &e = m_codes.front();
    if (e.llLength <= 0 && m_codes.size() > 1) {
      m_codes.pop_front();
      continue;
    }
    if (left <= 0) break;
    if (e.llLength <= left) {
      left -= e.llLength;
      m_codes.pop_front();
    } else {
      e.llLength -= left;
      e.dwCode = 0;
      e.dwPictureType = 0;
      e.llPts = e.llFrameTime = MUX_NO_TIME;
      left = 0;
    }
  }
}

LONG CVideoStreamParser::ReadWithTimes(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts) {
  Lock lock(&m_lock);
  if (pts) *pts = MUX_NO_TIME;
  if (dts) *dts = MUX_NO_TIME;
  m_frameList.clear();
  const LONG r = ReadLocked(buffer, n);
  TrimCodeList(r);
  return r;
}

double CVideoStreamParser::ReorderDelay(size_t index) const {
  double delay = m_dLastRefDuration < 0 ? m_dFramePeriod : m_dLastRefDuration;
  for (size_t j = index + 1; j < m_codes.size(); ++j) {
    const VideoCode &e = m_codes[j];
    if (e.bSecondField) continue;
    if (e.dwCode != CODE_PICTURE || e.dwPictureType != MUX_PICTURE_B) break;
    delay += m_dFramePeriod * e.fRepeat;
  }
  return delay;
}

LONGLONG CVideoStreamParser::PtsFromDts(double decodeTime, size_t index) const {
  return static_cast<LONGLONG>(decodeTime + ReorderDelay(index));
}

LONGLONG CVideoStreamParser::DtsFromPts(LONGLONG pts, size_t index) const {
  const LONGLONG dts = pts - static_cast<LONGLONG>(ReorderDelay(index));
  return dts < 0 ? 0 : dts;
}

LONG CVideoStreamParser::ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal,
                                  bool forceCalculate) {
  Lock lock(&m_lock);
  if (pts) *pts = MUX_NO_TIME;
  if (dts) *dts = MUX_NO_TIME;
  m_frameList.clear();
  const LONG r = ReadLocked(buffer, n);
  if (r <= 0) return 0;
  bool firstPicture = true;
  LONGLONG offset = 0;
  for (size_t i = 0; i < m_codes.size() && offset < r; ++i) {
    const VideoCode &e = m_codes[i];
    if (e.llLength <= 0) continue;
    if (e.dwCode != 0 && !e.bSecondField) {
      StdUnit unit;
      unit.llStart = offset;
      unit.lSize = static_cast<LONG>(e.llLength);
      unit.dwPictureType = e.dwPictureType;
      unit.llDuration = 0;
      if (e.dwCode == CODE_PICTURE && e.dwPictureType != 0) {
        const bool reference = e.dwPictureType == MUX_PICTURE_I || e.dwPictureType == MUX_PICTURE_P;
        LONGLONG stamp = e.llPts;
        // A reference picture stamped earlier than its reorder delay would
        // need a decode time before 0 (a stream without stamps gets 0 on its
        // first sample): it would be shown until the next picture of the
        // running clock, longer than its flags say. It is timed by the clock.
        bool clockTimed = false;
        if (reference && !IsValidTime(e.llFrameTime) && IsValidTime(stamp) &&
            stamp < static_cast<LONGLONG>(ReorderDelay(i))) {
          stamp = MUX_NO_TIME;
          clockTimed = true;
        }
        LONGLONG d0 = MUX_NO_TIME;
        if (reference)
          d0 = IsValidTime(e.llFrameTime) ? e.llFrameTime : IsValidTime(stamp) ? DtsFromPts(stamp, i) : MUX_NO_TIME;
        else if (e.dwPictureType == MUX_PICTURE_B)
          d0 = e.llPts;
        double decode = m_dNextDecode;
        if (referOriginal && IsValidTime(d0)) decode = static_cast<double>(d0);
        LONGLONG presentation = MUX_NO_TIME, decodeOut = MUX_NO_TIME;
        if (reference) {
          if (referOriginal && IsValidTime(stamp)) {
            presentation = stamp;
            decodeOut = static_cast<LONGLONG>(decode);
          } else if (forceCalculate || !referOriginal || clockTimed) {
            presentation = PtsFromDts(decode, i);
            decodeOut = static_cast<LONGLONG>(decode);
          }
        } else if (forceCalculate || !referOriginal || IsValidTime(e.llPts)) {
          // B and D pictures are shown when decoded: no separate decode time.
          presentation = static_cast<LONGLONG>(decode);
        }
        unit.llDecodeTime = IsValidTime(decodeOut) ? decodeOut : presentation;
        unit.llPresentationTime = presentation;
        unit.llDuration = static_cast<LONGLONG>(m_dFramePeriod * e.fRepeat);
        if (firstPicture) {
          firstPicture = false;
          if (pts) *pts = presentation;
          if (dts) *dts = decodeOut;
        }
        if (e.dwPictureType == MUX_PICTURE_B) {
          m_dNextDecode = decode + m_dFramePeriod * e.fRepeat;
        } else if (reference) {
          m_dNextDecode = decode + (m_dLastRefDuration < 0 ? m_dFramePeriod : m_dLastRefDuration);
          m_dLastRefDuration = m_dFramePeriod * e.fRepeat;
        }
        m_llLastDecode = static_cast<LONGLONG>(decode);
      }
      m_frameList.push_back(unit);
    }
    offset += e.llLength;
  }
  TrimCodeList(r);
  return r;
}

// ---- queries of the engine ------------------------------------------------------

bool CVideoStreamParser::GetNextUnit(VideoCode *unit) const {
  Lock lock(&m_lock);
  for (const auto &e : m_codes) {
    if (e.llLength > 0) {
      if (unit) *unit = e;
      return true;
    }
  }
  return false;
}

bool CVideoStreamParser::IsVobuStartLocked() const {
  for (const auto &e : m_codes) {
    if (e.llLength <= 0) continue;
    if (e.dwCode == CODE_SEQUENCE) return true;
    if (!m_bRepeatHeaders || m_lPendingInsert != 0) return false;
    if (e.dwCode == CODE_GOP && !m_bSeqSeen) return true;
    return IsFramePicture(e) && e.dwPictureType == MUX_PICTURE_I && !m_bGopSeen;
  }
  return false;
}

bool CVideoStreamParser::IsVobuStart() const {
  Lock lock(&m_lock);
  return IsVobuStartLocked();
}

bool CVideoStreamParser::IsUnitReady(LONG packSize) const {
  Lock lock(&m_lock);
  // Nothing may be written before the run's first I picture has been found.
  if (m_bStartPending) return false;
  // Headers and leftovers alone already fill more than a packet.
  LONGLONG p = packSize;
  for (const auto &e : m_codes) {
    if (e.dwCode == CODE_PICTURE && e.dwPictureType != 0) break;
    if (e.llLength > 0) p -= e.llLength;
    if (p < 0) return true;
  }
  LONGLONG s = 0;
  bool referenceInside = false;
  for (size_t i = 0; i < m_codes.size(); ++i) {
    const VideoCode &e = m_codes[i];
    // A second field is part of its frame; in a stream of field pictures a
    // picture whose structure has not arrived yet may be one.
    const bool settled = e.bStructureKnown || !m_bFieldsSeen || i + 1 < m_codes.size();
    const bool picture = IsFramePicture(e) && e.dwPictureType != 0 && settled;
    const bool reference = picture && (e.dwPictureType == MUX_PICTURE_I || e.dwPictureType == MUX_PICTURE_P);
    if (s < packSize) {
      if (reference) referenceInside = true;
    } else if (picture && (reference || !referenceInside)) {
      return true;
    }
    if (e.llLength > 0) s += e.llLength;
  }
  return false;
}

std::vector<CVideoStreamParser::VideoCode> CVideoStreamParser::GetCodeList() const {
  Lock lock(&m_lock);
  return std::vector<VideoCode>(m_codes.begin(), m_codes.end());
}
