#include "filters/mux/CAudioStreamParsers.h"

#include <algorithm>
#include <cstring>

#include "filters/common/AudioSyncInfo.h"

CMpegAudioStreamParser::CMpegAudioStreamParser(LONG memorySize, const LONGLONG *timeOffset)
    : CTimeCycleMemory(memorySize, timeOffset) {}

void CMpegAudioStreamParser::ResetParser() {
  m_bLocked = false;
  std::memset(m_lockedHeader, 0, sizeof m_lockedHeader);
  m_llNextFrame = 0;
  m_llLastFrameTime = 0;
  m_dRunningTime = 0;
}

void CMpegAudioStreamParser::Reset() {
  Lock lock(&m_lock);
  CTimeCycleMemory::Reset();
  ResetParser();
}

bool CMpegAudioStreamParser::HasUnit(LONG n) const {
  Lock lock(&m_lock);
  return GetCount() >= GetHeaderLength() + n - 1;
}

LONGLONG CMpegAudioStreamParser::GetLastTime() const {
  Lock lock(&m_lock);
  return m_llLastFrameTime;
}

LONG CMpegAudioStreamParser::ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal,
                                      bool) {
  Lock lock(&m_lock);
  m_bReferOriginal = referOriginal;
  return ReadWithTimes(buffer, n, pts, dts);
}

LONG CMpegAudioStreamParser::ReadWithTimes(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts) {
  Lock lock(&m_lock);
  if (pts) *pts = MUX_NO_TIME;
  if (dts) *dts = MUX_NO_TIME;
  m_frameList.clear();
  if (n <= 0) return 0;
  BYTE *data = buffer;
  if (!data) {
    m_scratch.resize(static_cast<size_t>(n));
    data = m_scratch.data();
  }
  const LONGLONG readPosition = ReadPosition();
  const LONG r = CByteFifo::Read(data, n);
  if (r <= 0) return 0;
  const int headerLength = GetHeaderLength();
  BYTE header[16];
  LONGLONG o = m_llNextFrame;
  while (o < r) {
    // Header bytes past the data read are looked at in the ring, not taken.
    // A header cut off by the end of the held data (the end of the stream)
    // is no frame.
    std::memset(header, 0, sizeof header);
    LONG have = static_cast<LONG>(std::min<LONGLONG>(headerLength, r - o));
    if (have > 0) std::memcpy(header, data + o, static_cast<size_t>(have));
    if (have < headerLength) have += CopyOut(0, header + have, headerLength - have);
    const LONG length = have < headerLength ? 0 : ParseFrameHeader(header);
    if (length > 0 && !m_frameList.empty() && ComesLate(readPosition + o) && PutBack(static_cast<LONG>(r - o))) {
      // The frame begins the next read, whose packet then carries its time.
      m_llNextFrame = 0;
      return static_cast<LONG>(o);
    }
    if (length > 0) {
      StdUnit frame;
      frame.llStart = o;
      frame.llDuration = static_cast<LONGLONG>(m_dFrameDuration);
      frame.lSize = -1;
      AssignFrameTime(frame, readPosition + o);
      if (m_frameList.empty()) {
        if (pts) *pts = frame.llPresentationTime;
        if (dts) *dts = frame.llDecodeTime;
      }
      m_frameList.push_back(frame);
      o += length;
    } else {
      o += 1;
    }
  }
  m_llNextFrame = o - r;
  return r;
}

void CMpegAudioStreamParser::AssignFrameTime(StdUnit &frame, LONGLONG position) {
  while (!m_memList.empty()) {
    const MemRecord &record = m_memList.front();
    if (record.llPos > position) break;
    frame.llDecodeTime = IsValidTime(record.llFrameTime) ? record.llFrameTime : record.llPts;
    frame.llPresentationTime = record.llPts;
    AdjustFrameTimes(frame, position - record.llPos);
    m_memList.pop_front();
  }
  if (m_bReferOriginal && IsValidTime(frame.llDecodeTime)) {
    m_llLastFrameTime = frame.llDecodeTime;
    m_dRunningTime = static_cast<double>(frame.llDecodeTime) + m_dFrameDuration;
  } else {
    // Exact durations: frame lengths like 2351.02 ticks (44.1 kHz) must not drift.
    frame.llDecodeTime = frame.llPresentationTime = static_cast<LONGLONG>(m_dRunningTime);
    m_llLastFrameTime = frame.llDecodeTime;
    m_dRunningTime += m_dFrameDuration;
  }
}

void CMpegAudioStreamParser::AdjustFrameTimes(StdUnit &, LONGLONG) {}

bool CMpegAudioStreamParser::ComesLate(LONGLONG position) const {
  if (!m_bReferOriginal) return false;
  // The time AssignFrameTime would give the frame: that of the last sample
  // begun at or before it.
  LONGLONG time = MUX_NO_TIME;
  bool stamped = false;
  for (const MemRecord &record : m_memList) {
    if (record.llPos > position) break;
    time = IsValidTime(record.llFrameTime) ? record.llFrameTime : record.llPts;
    stamped = true;
  }
  // A quarter of a frame: well above the rounding of time stamps, well below
  // any gap left where two segments meet.
  return stamped && IsValidTime(time) && static_cast<double>(time) - m_dRunningTime > m_dFrameDuration / 4;
}

LONG CMpegAudioStreamParser::ParseFrameHeader(const BYTE *header) {
  if (header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) return 0;
  if (m_bLocked && (header[0] != m_lockedHeader[0] || header[1] != m_lockedHeader[1])) return 0;
  int sampleRate = 0, bitRate = 0, layer = 0;
  LONG length = MpegAudioSyncInfo(header, nullptr, &sampleRate, &bitRate, &layer);
  if (length <= 0 || sampleRate <= 0) return 0;
  if (!m_bLocked) {
    // Only a header that parses is locked, so leading garbage cannot lock the stream out.
    m_bLocked = true;
    m_lockedHeader[0] = header[0];
    m_lockedHeader[1] = header[1];
  }
  const bool padded = (header[2] & 0x02) != 0;
  if (layer == 1) {
    length = length * 4 + (padded ? 4 : 0);  // slots of 4 bytes
    m_dFrameDuration = 384.0 * 90000.0 / sampleRate;
  } else {
    length += padded ? 1 : 0;
    m_dFrameDuration = 1152.0 * 90000.0 / sampleRate;
  }
  return length;
}

LONG CAc3StreamParser::ParseFrameHeader(const BYTE *header) {
  if (header[0] != 0x0B || header[1] != 0x77) return 0;
  int sampleRate = 0;
  const LONG length = Ac3SyncInfo(header, nullptr, &sampleRate, nullptr);
  if (length <= 0 || sampleRate <= 0) return 0;
  m_dFrameDuration = 1536.0 * 90000.0 / sampleRate;
  return length;
}

LONG CDtsStreamParser::ParseFrameHeader(const BYTE *header) {
  if (!m_bLocked) {
    const DWORD sync = (DWORD(header[0]) << 24) | (DWORD(header[1]) << 16) | (DWORD(header[2]) << 8) | header[3];
    if (sync != 0x7FFE8001u && sync != 0xFF1F00E8u) return 0;
  } else if (std::memcmp(header, m_lockedHeader, 4) != 0) {
    return 0;
  }
  int sampleRate = 0, samplesPerFrame = 0;
  const LONG length = DtsSyncInfo(header, nullptr, &sampleRate, nullptr, &samplesPerFrame);
  if (length <= 0 || sampleRate <= 0 || samplesPerFrame <= 0) return 0;
  if (!m_bLocked) {
    m_bLocked = true;
    std::memcpy(m_lockedHeader, header, 4);
  }
  m_dFrameDuration = static_cast<double>(samplesPerFrame) * 90000.0 / sampleRate;
  return length;
}

CLpcmStreamParser::CLpcmStreamParser(LONG memorySize, LONG blockSize, DWORD bitRate, const LONGLONG *timeOffset)
    : CMpegAudioStreamParser(memorySize, timeOffset), m_lBlockSize(blockSize), m_dwBitRate(bitRate) {
  m_dFrameDuration = 150.0;
}

bool CLpcmStreamParser::ComesLate(LONGLONG) const {
  // Blocks are cut where a read ends, not where the clock jumps.
  return false;
}

bool CLpcmStreamParser::HasUnit(LONG n) const {
  Lock lock(&m_lock);
  return GetCount() >= n;
}

LONG CLpcmStreamParser::ParseFrameHeader(const BYTE *) {
  // Without a usable block size the data is taken as one frame per read.
  return m_lBlockSize > 0 ? m_lBlockSize : 0x7FFFFFFF;
}

LONGLONG CLpcmStreamParser::PlayingTime(LONGLONG bytes) const {
  if (!m_dwBitRate) return 0;
  const LONGLONG scaled = bytes * 8 * 90000;
  const LONGLONG half = m_dwBitRate / 2;
  return (scaled >= 0 ? scaled + half : scaled - half) / m_dwBitRate;
}

void CLpcmStreamParser::AdjustFrameTimes(StdUnit &frame, LONGLONG distance) {
  // A sample's time is that of its first byte; a frame `distance` bytes into
  // it plays that much later.
  const LONGLONG t = PlayingTime(distance);
  if (IsValidTime(frame.llDecodeTime)) frame.llDecodeTime += t;
  if (IsValidTime(frame.llPresentationTime)) frame.llPresentationTime += t;
}

void CLpcmStreamParser::Reset() {
  Lock lock(&m_lock);
  CMpegAudioStreamParser::Reset();
  m_bClockSet = false;
  m_llClockTime = m_llClockPosition = 0;
}

void CLpcmStreamParser::AssignFrameTime(StdUnit &frame, LONGLONG position) {
  // What the samples say: the time of the last one that began at or before
  // the frame, moved on by the bytes between.
  LONGLONG source = MUX_NO_TIME;
  while (!m_memList.empty()) {
    const MemRecord &record = m_memList.front();
    if (record.llPos > position) break;
    StdUnit stamped;
    stamped.llPresentationTime = IsValidTime(record.llPts) ? record.llPts : record.llFrameTime;
    AdjustFrameTimes(stamped, position - record.llPos);
    source = stamped.llPresentationTime;
    m_memList.pop_front();
  }
  const LONGLONG clock = m_bClockSet ? m_llClockTime + PlayingTime(position - m_llClockPosition) : 0;
  const LONGLONG stray = IsValidTime(source) ? (source > clock ? source - clock : clock - source) : 0;
  if (m_bReferOriginal && IsValidTime(source) && (!m_bClockSet || stray > kLpcmClockTolerance)) {
    m_llClockTime = source;
    m_llClockPosition = position;
    m_bClockSet = true;
  } else if (!m_bClockSet) {
    m_llClockTime = 0;
    m_llClockPosition = position;
    m_bClockSet = true;
  }
  const LONGLONG time = m_llClockTime + PlayingTime(position - m_llClockPosition);
  frame.llDecodeTime = frame.llPresentationTime = time;
  m_llLastFrameTime = time;
  m_dRunningTime = static_cast<double>(time) + m_dFrameDuration;
}

LONG CLpcmStreamParser::ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal,
                                 bool forceCalculate) {
  Lock lock(&m_lock);
  const LONG r = CMpegAudioStreamParser::ReadUnit(buffer, n, pts, dts, referOriginal, forceCalculate);
  if (pts && IsValidTime(*pts) && !m_frameList.empty()) *pts -= PlayingTime(m_frameList.front().llStart);
  return r;
}
