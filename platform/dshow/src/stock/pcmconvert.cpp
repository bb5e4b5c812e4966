// PCM conversion on libsoxr: samples go to 32-bit float, channels are mixed
// into the output layout, the rate is converted by soxr, and the result is
// quantised to the output sample format (rounded, clipped, no dither so that a
// conversion is reproducible).
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stockcore.h"

namespace stock {
namespace {

constexpr WORD kWaveFormatIeeeFloat = 0x0003;
constexpr WORD kWaveFormatExtensible = 0xFFFE;

bool IsFloatFormat(const WAVEFORMATEX &w, const BYTE *block) {
  if (w.wFormatTag == kWaveFormatIeeeFloat) return true;
  // In the extensible layout the sub-format GUID starts at byte 24, and its first two bytes hold a
  // format tag, so an IEEE-float sub-format is detected here.
  if (w.wFormatTag == kWaveFormatExtensible) return (block[24] | (block[25] << 8)) == kWaveFormatIeeeFloat;
  return false;
}

float ReadSample(const BYTE *p, int bits, bool isFloat) {
  switch (bits) {
    case 8:
      // 8-bit PCM is unsigned with 128 as silence: 0 maps to -1.0, and 255 maps to about 0.99.
      return (static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
    case 16:
      return static_cast<int16_t>(p[0] | (p[1] << 8)) * (1.0f / 32768.0f);
    case 24: {
      // The three bytes go into the top of a 32-bit word and an arithmetic shift brings them back
      // sign-extended. The bytes 00 00 80 give -8388608, which is -1.0.
      int32_t v = static_cast<int32_t>((p[0] << 8) | (p[1] << 16) | (static_cast<uint32_t>(p[2]) << 24)) >> 8;
      return v * (1.0f / 8388608.0f);
    }
    default: {
      uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
      if (isFloat) {
        float f;
        std::memcpy(&f, &u, 4);
        // NaN or infinite input becomes silence, so it cannot spread through mixing and
        // resampling.
        return std::isfinite(f) ? f : 0.0f;
      }
      return static_cast<float>(static_cast<int32_t>(u) * (1.0 / 2147483648.0));
    }
  }
}

void WriteSample(BYTE *p, float x, int bits, bool isFloat) {
  if (isFloat) {
    std::memcpy(p, &x, 4);
    return;
  }
  double scaled, lo, hi;
  switch (bits) {
    case 8:
      scaled = x * 128.0;
      lo = -128;
      hi = 127;
      break;
    case 16:
      scaled = x * 32768.0;
      lo = -32768;
      hi = 32767;
      break;
    case 24:
      scaled = x * 8388608.0;
      lo = -8388608;
      hi = 8388607;
      break;
    default:
      scaled = x * 2147483648.0;
      lo = -2147483648.0;
      hi = 2147483647.0;
      break;
  }
  // The value is rounded, then clipped: 1.0 at 16 bits scales to 32768 and clips to 32767, while
  // -1.0 gives -32768.
  scaled = std::clamp(std::nearbyint(scaled), lo, hi);
  int64_t v = static_cast<int64_t>(scaled);
  if (bits == 8) {
    p[0] = static_cast<BYTE>(v + 128);
    return;
  }
  // Stored little-endian in bits/8 bytes, so -1 at 24 bits is written as FF FF FF.
  for (int i = 0; i < bits / 8; ++i) p[i] = static_cast<BYTE>(static_cast<uint64_t>(v) >> (8 * i));
}

}  // namespace

PcmConverter::PcmConverter() = default;
PcmConverter::~PcmConverter() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

HRESULT PcmConverter::Init(const WAVEFORMATEX &in, const WAVEFORMATEX &out) {
  // The extensible sub-format lies beyond the structure, so the callers pass whole blocks.
  if (!IsUsablePcm(&in, sizeof(WAVEFORMATEX) + in.cbSize) || !IsUsablePcm(&out, sizeof(WAVEFORMATEX) + out.cbSize))
    return E_INVALIDARG;
  if (soxr_) {
    soxr_delete(static_cast<soxr_t>(soxr_));
    soxr_ = nullptr;
  }
  in_ = in;
  out_ = out;
  inFloat_ = IsFloatFormat(in, reinterpret_cast<const BYTE *>(&in));
  outFloat_ = IsFloatFormat(out, reinterpret_cast<const BYTE *>(&out));
  partial_.clear();
  // soxr is created only when the rates differ; with equal rates, mixed frames go straight to
  // Emit. It uses the output channel count because mixing happens first.
  if (in.nSamplesPerSec != out.nSamplesPerSec) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_ = soxr_create(in.nSamplesPerSec, out.nSamplesPerSec, out.nChannels, &error, &io, &quality, &runtime);
    if (!soxr_ || error) {
      soxr_ = nullptr;
      return E_FAIL;
    }
  }
  return S_OK;
}

void PcmConverter::Reset() {
  partial_.clear();
  if (soxr_) soxr_clear(static_cast<soxr_t>(soxr_));
}

HRESULT PcmConverter::Process(const BYTE *data, size_t bytes, std::vector<BYTE> *out) {
  const size_t inBlock = in_.nBlockAlign;
  if (inBlock == 0) return E_UNEXPECTED;
  // Complete a frame left over from the previous call first.
  std::vector<BYTE> joined;
  // A frame split across calls is finished first. With 4-byte blocks, 3 bytes kept and 10 new
  // bytes, 1 byte completes it and the other 9 give 2 frames plus 1 byte left over.
  if (!partial_.empty()) {
    size_t take = std::min(bytes, inBlock - partial_.size());
    partial_.insert(partial_.end(), data, data + take);
    data += take;
    bytes -= take;
    // The frame is still incomplete, and all input has gone into partial_.
    if (partial_.size() < inBlock) return S_OK;
    joined.swap(partial_);
  }
  size_t frames = bytes / inBlock;
  const int inCh = in_.nChannels, outCh = out_.nChannels, inBits = in_.wBitsPerSample;
  auto mix = [&](const BYTE *src, size_t count) {
    mixed_.resize(count * outCh);
    std::vector<float> frame(inCh);
    for (size_t f = 0; f < count; ++f) {
      const BYTE *p = src + f * inBlock;
      for (int c = 0; c < inCh; ++c) frame[c] = ReadSample(p + c * (inBits / 8), inBits, inFloat_);
      float *o = &mixed_[f * outCh];
      if (outCh == inCh) {
        std::copy(frame.begin(), frame.end(), o);
      } else if (outCh == 1) {
        // Down-mixing to mono averages every input channel, so 0.5 and -0.5 give 0.
        float sum = 0;
        for (float v : frame) sum += v;
        o[0] = sum / inCh;
      } else if (inCh == 1) {
        std::fill(o, o + outCh, frame[0]);
      } else {
        // Keep the channels both layouts have; extra output channels are silent.
        for (int c = 0; c < outCh; ++c) o[c] = c < inCh ? frame[c] : 0.0f;
      }
    }
  };
  HRESULT hr = S_OK;
  if (!joined.empty()) {
    // The completed frame is converted before this call's frames, to keep the order.
    mix(joined.data(), 1);
    hr = Run(mixed_.data(), 1, out);
    if (FAILED(hr)) return hr;
  }
  if (frames) {
    mix(data, frames);
    hr = Run(mixed_.data(), frames, out);
  }
  size_t rest = bytes - frames * inBlock;
  // Bytes short of one block are kept for the next call.
  partial_.assign(data + frames * inBlock, data + frames * inBlock + rest);
  return hr;
}

HRESULT PcmConverter::Run(const float *frames, size_t count, std::vector<BYTE> *out) {
  if (!soxr_) {
    Emit(frames, count, out);
    return S_OK;
  }
  const int ch = out_.nChannels;
  double ratio = static_cast<double>(out_.nSamplesPerSec) / in_.nSamplesPerSec;
  while (count > 0) {
    // Room is the expected output plus 256 frames of slack: 1000 frames from 44100 to 48000 Hz
    // gives 1088 + 256 = 1344.
    size_t room = static_cast<size_t>(count * ratio) + 256;
    resampled_.resize(room * ch);
    size_t used = 0, made = 0;
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), frames, count, &used, resampled_.data(), room, &made);
    if (error) return E_FAIL;
    Emit(resampled_.data(), made, out);
    // The loop continues until soxr has taken every input frame, advancing by the frames it
    // consumed.
    frames += used * ch;
    count -= used;
    if (used == 0 && made == 0) return E_FAIL;  // the resampler makes no progress
  }
  return S_OK;
}

HRESULT PcmConverter::Drain(std::vector<BYTE> *out) {
  partial_.clear();
  if (!soxr_) return S_OK;
  const int ch = out_.nChannels;
  for (;;) {
    size_t room = 4096, made = 0;
    resampled_.resize(room * ch);
    // Null input tells soxr the stream has ended, so it releases the output it still holds; this
    // repeats until nothing more comes out.
    soxr_error_t error = soxr_process(static_cast<soxr_t>(soxr_), nullptr, 0, nullptr, resampled_.data(), room, &made);
    if (error) return E_FAIL;
    if (made == 0) break;
    Emit(resampled_.data(), made, out);
  }
  // Cleared so the next Process starts a new stream.
  soxr_clear(static_cast<soxr_t>(soxr_));
  return S_OK;
}

void PcmConverter::Emit(const float *frames, size_t count, std::vector<BYTE> *out) {
  const int ch = out_.nChannels, bits = out_.wBitsPerSample, bytes = bits / 8;
  size_t at = out->size();
  // Emit appends, so output from earlier Run calls in the same Process stays in front.
  out->resize(at + count * out_.nBlockAlign);
  BYTE *p = out->data() + at;
  for (size_t i = 0; i < count * ch; ++i, p += bytes) WriteSample(p, frames[i], bits, outFloat_);
}

}  // namespace stock
