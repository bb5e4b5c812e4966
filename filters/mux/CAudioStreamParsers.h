// The stores of the audio inputs: MPEG audio, AC-3, DTS and LPCM/PCM.
//
// Each read cuts the data at frame headers (the frame length of the header
// parsers, then a byte-by-byte search for the next header) and stamps every
// frame that begins in it, from the sample it began in (refer original time
// stamps) or from a running clock of frame durations. Locking as
// CTimeCycleMemory.
#pragma once

#include "filters/mux/CTimeCycleMemory.h"

class CMpegAudioStreamParser : public CTimeCycleMemory {
 public:
  explicit CMpegAudioStreamParser(LONG memorySize, const LONGLONG *timeOffset = nullptr);

  void Reset() override;
  LONG ReadWithTimes(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts) override;
  // True when n bytes and the header of a frame beginning at the last of them are held.
  bool HasUnit(LONG n) const override;
  LONG ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal, bool forceCalculate) override;
  // Time of the last frame read.
  LONGLONG GetLastTime() const override;

  // Bytes a header needs to be parsed.
  virtual int GetHeaderLength() const { return 4; }
  // Length of the frame whose header bytes these are, 0 or less for no frame here.
  virtual LONG ParseFrameHeader(const BYTE *header);
  // Corrects the times a frame took from a sample that began `distance` bytes before it.
  virtual void AdjustFrameTimes(StdUnit &frame, LONGLONG distance);

  double GetFrameDuration() const { return m_dFrameDuration; }

 protected:
  void ResetParser();
  // Stamps the frame that begins at stream position `position`.
  virtual void AssignFrameTime(StdUnit &frame, LONGLONG position);
  // Refer original only: whether the frame that begins at `position` has a
  // time of its own clearly later than the frames before it end. A read ends
  // before such a frame, so that its packet begins with it and carries its
  // time (a packet tells a decoder its first frame's time only).
  virtual bool ComesLate(LONGLONG position) const;

  BYTE m_lockedHeader[4] = {};
  bool m_bLocked = false;
  double m_dFrameDuration = 0;
  LONGLONG m_llNextFrame = 0;  // next frame start, relative to the next read
  LONGLONG m_llLastFrameTime = 0;
  double m_dRunningTime = 0;
  bool m_bReferOriginal = false;
  std::vector<BYTE> m_scratch;
};

class CAc3StreamParser : public CMpegAudioStreamParser {
 public:
  using CMpegAudioStreamParser::CMpegAudioStreamParser;
  int GetHeaderLength() const override { return 7; }
  LONG ParseFrameHeader(const BYTE *header) override;
};

class CDtsStreamParser : public CMpegAudioStreamParser {
 public:
  using CMpegAudioStreamParser::CMpegAudioStreamParser;
  int GetHeaderLength() const override { return 10; }
  LONG ParseFrameHeader(const BYTE *header) override;
};

// DVD LPCM and PCM: no headers; every block of 1/600 s is a frame.
//
// Frame times come from a sample clock: the time of the frame it was set at
// plus the exact playing time of the samples since, rounded once. So frames
// stay on their 150-tick grid. Senders stamp LPCM samples loosely (ffmpeg's
// times stray more than a frame from the bytes), so with refer original the
// clock is set again only when a sample's time leaves it by more than
// kLpcmClockTolerance: a gap or a jump in the source.
class CLpcmStreamParser : public CMpegAudioStreamParser {
 public:
  // blockSize: bytes in 1/600 s; bitRate: bits per second of the stream.
  CLpcmStreamParser(LONG memorySize, LONG blockSize, DWORD bitRate, const LONGLONG *timeOffset = nullptr);
  int GetHeaderLength() const override { return 0; }
  bool HasUnit(LONG n) const override;
  LONG ParseFrameHeader(const BYTE *header) override;
  void AdjustFrameTimes(StdUnit &frame, LONGLONG distance) override;
  LONG ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal, bool forceCalculate) override;
  void Reset() override;

  // 20 ms: more than any sender's stray, less than a lip-sync error one notices.
  static constexpr LONGLONG kLpcmClockTolerance = 1800;

 protected:
  void AssignFrameTime(StdUnit &frame, LONGLONG position) override;
  bool ComesLate(LONGLONG position) const override;

 private:
  // Playing time of `bytes`, 90 kHz, rounded to the nearest tick.
  LONGLONG PlayingTime(LONGLONG bytes) const;
  LONG m_lBlockSize;
  DWORD m_dwBitRate;
  bool m_bClockSet = false;
  LONGLONG m_llClockTime = 0;  // time of the frame at m_llClockPosition
  LONGLONG m_llClockPosition = 0;
};
