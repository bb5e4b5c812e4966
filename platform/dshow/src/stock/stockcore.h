// Byte-level helpers of the stock filters: stream-type guessing, RIFF WAVE
// headers, PCM sample conversion and MPEG audio decoding. None of them does
// file or pin I/O: the filters feed them buffers and act on the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dshow/interfaces.h"
#include "win32/mmreg.h"

namespace stock {

// ---- Stream subtype from the first bytes of a file -------------------------------
// How many leading bytes GuessStreamSubtype looks at, at most.
constexpr size_t kSniffBytes = 4096;
// MEDIASUBTYPE_MPEG1System / MPEG2_PROGRAM / MPEG2_TRANSPORT / MPEG1Video /
// MPEG1Audio / WAVE from the file's first bytes, GUID_NULL when none fits.
GUID GuessStreamSubtype(const BYTE *data, size_t size);

// ---- RIFF WAVE ---------------------------------------------------------------------
struct WaveLayout {
  std::vector<BYTE> format;  // the "fmt " chunk (a WAVEFORMATEX, cbSize made consistent)
  LONGLONG dataOffset = 0;   // first byte of the "data" chunk's payload
  LONGLONG dataLength = 0;   // payload bytes actually present in the file
};
// Reads the RIFF header through `read`(offset, length, buffer) -> bytes read
// (negative on a read error). VFW_E_INVALID_FILE_FORMAT for anything that is
// not a RIFF WAVE with a "fmt " chunk before its "data" chunk; the data length
// is clamped to what the file holds, so a damaged size field never reaches
// beyond the end.
HRESULT ParseWave(const std::function<LONG(LONGLONG, LONG, BYTE *)> &read, LONGLONG fileLength, WaveLayout *layout);

// The canonical header (RIFF, WAVE, fmt, data) for `dataBytes` of payload.
// Sizes beyond the 32-bit fields saturate at 0xFFFFFFFF.
std::vector<BYTE> BuildWaveHeader(const WAVEFORMATEX &wfx, ULONGLONG dataBytes);

// True for a WAVEFORMATEX block that describes usable linear PCM (integer 8,
// 16, 24 or 32 bits, or 32-bit float), with a consistent block alignment.
bool IsUsablePcm(const WAVEFORMATEX *wfx, ULONG cbFormat);

// ---- PCM conversion (rate, channels, sample format) --------------------------------
class PcmConverter {
 public:
  PcmConverter();
  ~PcmConverter();
  PcmConverter(const PcmConverter &) = delete;
  PcmConverter &operator=(const PcmConverter &) = delete;

  // E_INVALIDARG for a format that IsUsablePcm refuses; E_OUTOFMEMORY / E_FAIL
  // when the resampler cannot be made.
  HRESULT Init(const WAVEFORMATEX &in, const WAVEFORMATEX &out);
  // Converts whole input frames; appends the converted bytes to *out.
  HRESULT Process(const BYTE *data, size_t bytes, std::vector<BYTE> *out);
  // Drains the resampler's tail (end of stream); the converter is then reset.
  HRESULT Drain(std::vector<BYTE> *out);
  // Forgets buffered input (flush, seek).
  void Reset();

 private:
  HRESULT Run(const float *frames, size_t count, std::vector<BYTE> *out);
  void Emit(const float *frames, size_t count, std::vector<BYTE> *out);

  WAVEFORMATEX in_{};
  WAVEFORMATEX out_{};
  bool inFloat_ = false, outFloat_ = false;
  void *soxr_ = nullptr;       // soxr_t, null when the rates are equal
  std::vector<BYTE> partial_;  // an incomplete input frame carried to the next call
  std::vector<float> mixed_;   // input frames in the output's channel layout
  std::vector<float> resampled_;
};

// ---- MPEG audio (layers I to III) to 16-bit PCM -------------------------------------
class MpegAudioDecoder {
 public:
  MpegAudioDecoder();
  ~MpegAudioDecoder();
  MpegAudioDecoder(const MpegAudioDecoder &) = delete;
  MpegAudioDecoder &operator=(const MpegAudioDecoder &) = delete;

  // Output is forced to this rate and channel count (the connected type).
  HRESULT Init(LONG rate, int channels);
  HRESULT Feed(const BYTE *data, size_t bytes);
  // The next decoded frame: S_OK with *pcm/*bytes, S_FALSE when more input is
  // needed. Frames that cannot be decoded are skipped, never fatal.
  HRESULT NextFrame(const BYTE **pcm, size_t *bytes);
  void Reset();

 private:
  void *handle_ = nullptr;  // mpg123_handle
  LONG rate_ = 0;
  int channels_ = 0;
};

// Reads a MPEG audio frame header: rate, channels, layer; false when not a header.
bool ParseMpegAudioHeader(const BYTE *p, LONG *rate, int *channels, int *layer, int *frameBytes);

}  // namespace stock
