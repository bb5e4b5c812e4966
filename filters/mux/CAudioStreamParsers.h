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
  void AssignFrameTime(StdUnit &frame, LONGLONG position);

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
class CLpcmStreamParser : public CMpegAudioStreamParser {
 public:
  // blockSize: bytes in 1/600 s; bitRate: bits per second of the stream.
  CLpcmStreamParser(LONG memorySize, LONG blockSize, DWORD bitRate, const LONGLONG *timeOffset = nullptr);
  int GetHeaderLength() const override { return 0; }
  bool HasUnit(LONG n) const override;
  LONG ParseFrameHeader(const BYTE *header) override;
  void AdjustFrameTimes(StdUnit &frame, LONGLONG distance) override;
  LONG ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal, bool forceCalculate) override;

 private:
  LONGLONG PlayingTime(LONGLONG bytes) const;
  LONG m_lBlockSize;
  DWORD m_dwBitRate;
};
