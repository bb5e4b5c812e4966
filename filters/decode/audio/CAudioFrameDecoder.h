// Frame decoders of the DVD audio decoder: AC-3 (liba52), DTS (libdca) and
// DVD LPCM, each turning the frames it finds in the filter's byte FIFO into
// interleaved 16-bit little-endian PCM (LPCM keeps its sample size).
//
// A decoder reads through IAudioByteSource, which the filter implements over
// its FIFO. DecodeFrame is called on the upstream streaming thread only.
#pragma once

#include <memory>

#include "win32/types.h"

// The filter's FIFO as a frame decoder sees it. Every read adds to and every
// put-back subtracts from the filter's count of bytes taken, which places
// frame starts against the input samples' time stamps.
class IAudioByteSource {
 public:
  // n >= 0: reads up to n bytes (fewer when fewer are held) and reports how
  // many in *count; n < 0 puts -n bytes back (S_FALSE when that fails).
  virtual HRESULT ReadSome(BYTE *destination, LONG n, LONG *count) = 0;
  // n >= 0: S_FALSE when fewer than n bytes are held, else reads (or with a
  // null destination skips) exactly n; n < 0 puts -n bytes back (S_FALSE
  // when that fails).
  virtual HRESULT ReadExact(BYTE *destination, LONG n) = 0;
  virtual HRESULT GetAvailable(LONG *count) = 0;
  // The next byte read is the first of a frame whose PCM comes next.
  virtual HRESULT MarkFrameStart() = 0;

 protected:
  ~IAudioByteSource() = default;
};

class CAudioFrameDecoder {
 public:
  // The filter's PCM buffer: enough for the largest frame any decoder writes
  // (a DTS frame of 16 blocks of 256 stereo samples).
  static constexpr LONG PCM_BUFFER_SIZE = 16384;
  // flags for DecodeFrame: write mono sources as two identical channels.
  static constexpr DWORD DECODE_MONO_AS_STEREO = 8;

  explicit CAudioFrameDecoder(IAudioByteSource *source) : m_pSource(source) {}
  virtual ~CAudioFrameDecoder() = default;
  CAudioFrameDecoder(const CAudioFrameDecoder &) = delete;
  CAudioFrameDecoder &operator=(const CAudioFrameDecoder &) = delete;

  // Decodes the next complete frame into pcm (PCM_BUFFER_SIZE bytes) and
  // returns the bytes written, or -1 when no frame can be produced until
  // more input arrives. Damaged and false frames are skipped on the way; an
  // incomplete frame stays in the FIFO.
  virtual LONG DecodeFrame(BYTE *pcm, DWORD flags) = 0;

  // CRC-16 (polynomial 0x8005, MSB first, initial 0, no final inversion).
  static WORD Crc16(const BYTE *data, size_t length, WORD crc = 0);

 protected:
  // S_OK, S_FALSE (too few bytes, or the put-back failed) or E_FAIL without a source.
  HRESULT ReadBytes(BYTE *destination, LONG n);
  LONG GetAvailable();
  void MarkFrameStart();

  IAudioByteSource *m_pSource;
};

// AC-3 through liba52: requests mono for one-channel streams and Dolby
// Surround compatible stereo for all others, level 1.0, bias 384.0 and the
// library's default dynamic range compression. Frames failing their CRC are
// skipped.
class CAc3FrameDecoder : public CAudioFrameDecoder {
 public:
  explicit CAc3FrameDecoder(IAudioByteSource *source);
  ~CAc3FrameDecoder() override;
  LONG DecodeFrame(BYTE *pcm, DWORD flags) override;

  // liba52's output (bias 384.0, level 1.0) as a 16-bit sample, read from the
  // float's bit pattern.
  static short SampleFromBits(DWORD bits);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// DTS core frames through libdca, in any of the four sync forms (16-bit and
// 14-bit words, either byte order): mono for arrangement 0, stereo for all
// others, level 1.0, bias 0. Frames libdca refuses are skipped.
class CDtsFrameDecoder : public CAudioFrameDecoder {
 public:
  explicit CDtsFrameDecoder(IAudioByteSource *source);
  ~CDtsFrameDecoder() override;
  LONG DecodeFrame(BYTE *pcm, DWORD flags) override;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// DVD LPCM: big-endian 16-bit samples become little-endian; 20- and 24-bit
// samples arrive in groups of two sample frames (upper 16 bits of each
// sample, then the low bits) and become little-endian 24-bit samples (20-bit
// ones shifted up by 4). Works in whole groups of at most about 5,000 bytes.
class CLpcmFrameDecoder : public CAudioFrameDecoder {
 public:
  CLpcmFrameDecoder(IAudioByteSource *source, int bits, int channels);
  LONG DecodeFrame(BYTE *pcm, DWORD flags) override;

  // The output sample size for an LPCM input sample size (20 -> 24).
  static int OutputBits(int bits) { return bits == 20 ? 24 : bits; }
  // Converts whole groups of DVD LPCM in `in` to little-endian PCM in `out`;
  // returns the bytes written (0 for an unsupported format).
  static LONG ConvertGroups(const BYTE *in, LONG length, BYTE *out, int bits, int channels);

 private:
  int m_nBits;
  int m_nChannels;
};
