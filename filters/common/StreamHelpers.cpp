#include "filters/common/StreamHelpers.h"

#include <cstring>

double FrameRepeatFactor(int progressiveSequence, int progressiveFrame, int topFieldFirst, int repeatFirstField) {
  if (progressiveSequence) {
    if (repeatFirstField) return topFieldFirst ? 3.0 : 2.0;
    return 1.0;
  }
  return progressiveFrame && repeatFirstField ? 1.5 : 1.0;
}

void SwapLpcmSampleBytes(BYTE *buffer, LONG length, int bits) {
  if (!buffer || length <= 0) return;
  if (bits == 16) {
    for (LONG i = 0; i + 1 < length; i += 2) {
      const BYTE t = buffer[i];
      buffer[i] = buffer[i + 1];
      buffer[i + 1] = t;
    }
  } else if (bits == 24) {
    for (LONG i = 0; i + 2 < length; i += 3) {
      const BYTE t = buffer[i];
      buffer[i] = buffer[i + 2];
      buffer[i + 2] = t;
    }
  }
}

LONG DvdLpcmGroupBytes(int bits, int channels) {
  if (channels < 1 || channels > 8) return 0;
  switch (bits) {
    case 16: return 2 * channels;
    case 20: return 5 * channels;
    case 24: return 6 * channels;
    default: return 0;
  }
}

bool IsPcmConvertibleToDvdLpcm(int bits, int channels) {
  if (bits == 16) return channels >= 1 && channels <= 8;
  if (bits == 24) return channels == 1 || channels == 2;
  return false;
}

LONG ConvertPcmToDvdLpcm(BYTE *buffer, LONG length, int bits, int channels) {
  if (!buffer || length <= 0 || !IsPcmConvertibleToDvdLpcm(bits, channels)) return 0;
  const LONG group = DvdLpcmGroupBytes(bits, channels);
  const LONG whole = length - length % group;
  if (bits == 16) {
    SwapLpcmSampleBytes(buffer, whole, 16);
    return whole;
  }
  // 24 bits: a group is 2 x channels samples of 3 little-endian bytes.
  const int samples = 2 * channels;
  BYTE out[12];
  for (LONG g = 0; g < whole; g += group) {
    BYTE *in = buffer + g;
    for (int s = 0; s < samples; ++s) {
      out[2 * s] = in[3 * s + 2];
      out[2 * s + 1] = in[3 * s + 1];
      out[2 * samples + s] = in[3 * s];
    }
    std::memcpy(in, out, static_cast<size_t>(group));
  }
  return whole;
}
