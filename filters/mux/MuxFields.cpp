/*
 * Encodes the bit fields of pack and PES headers (SCR, PTS/DTS, the DVD LPCM bytes) and provides a
 * picture-type mapping and two rounding helpers. Each writer works out its size without touching
 * the target, so a caller can pass null to measure a header and then call again to write it. The
 * PTS/DTS writer keeps a stream's header the same size from packet to packet by filling missing
 * times with stuffing. No state is shared between calls.
 */
#include "filters/mux/MuxFields.h"

namespace {

// Clock values are reduced modulo 2^33 before their bits are split, so negative or oversized times
// wrap rather than spill into the prefix and marker bits.
constexpr ULONGLONG kClockMask = (1ULL << 33) - 1;

// One 5-byte time field: prefix nibble, T[32..30], 1, T[29..15], 1, T[14..0], 1.
void PutTime(BYTE *p, int prefix, LONGLONG t) {
  const ULONGLONG v = static_cast<ULONGLONG>(t) & kClockMask;
  p[0] = static_cast<BYTE>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
  p[1] = static_cast<BYTE>(v >> 22);
  p[2] = static_cast<BYTE>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<BYTE>(v >> 7);
  p[4] = static_cast<BYTE>(((v << 1) & 0xFE) | 1);
}

void Fill(BYTE *p, BYTE value, int n) {
  for (int i = 0; i < n; ++i) p[i] = value;
}

}  // namespace

int WriteScrField(BYTE *target, LONGLONG value, DWORD outputType) {
  if (outputType == MUX_OUTPUT_MPEG1_SYSTEM) {
    if (target) PutTime(target, 2, value);
    return 5;
  }
  if (outputType == MUX_OUTPUT_MPEG2_PROGRAM || outputType == MUX_OUTPUT_MPEG2_TRANSPORT) {
    if (target) {
      // Floor division keeps the extension in 0..299 for values before zero.
      LONGLONG base = value / 300;
      // Example: value -1 gives base 0 and ext -1, which becomes ext 299 and base -1; the mask
      // then wraps that base to 2^33 - 1.
      LONGLONG ext = value % 300;
      if (ext < 0) {
        ext += 300;
        base -= 1;
      }
      const ULONGLONG b = static_cast<ULONGLONG>(base) & kClockMask;
      const unsigned e = static_cast<unsigned>(ext);
      target[0] = static_cast<BYTE>(0x40 | ((b >> 27) & 0x38) | 0x04 | ((b >> 28) & 0x03));
      target[1] = static_cast<BYTE>(b >> 20);
      target[2] = static_cast<BYTE>(((b >> 12) & 0xF8) | 0x04 | ((b >> 13) & 0x03));
      target[3] = static_cast<BYTE>(b >> 5);
      target[4] = static_cast<BYTE>(((b << 3) & 0xF8) | 0x04 | ((e >> 7) & 0x03));
      target[5] = static_cast<BYTE>(((e << 1) & 0xFE) | 1);
    }
    return 6;
  }
  return 0;
}

int WritePtsDtsField(BYTE *target, LONGLONG pts, LONGLONG dts, bool video, DWORD outputType) {
  const bool hasPts = pts >= 0;
  const bool hasDts = dts >= 0;
  const bool mpeg1 = outputType == MUX_OUTPUT_MPEG1_SYSTEM;
  if (hasPts) {
    // The 10-byte PTS-plus-DTS form is used only for video. A DTS on a non-video packet, or a DTS
    // without a PTS, is dropped.
    if (hasDts && video) {
      if (target) {
        PutTime(target, 3, pts);
        PutTime(target + 5, 1, dts);
      }
      return 10;
    }
    if (!video) {
      if (target) PutTime(target, 2, pts);
      return 5;
    }
    if (target) {
      if (mpeg1) {
        // MPEG-1 stuffing must precede the time field.
        Fill(target, 0xFF, 5);
        PutTime(target + 5, 2, pts);
      } else {
        PutTime(target, 2, pts);
        Fill(target + 5, 0xFF, 5);
      }
    }
    return 10;
  }
  const int n = video ? 10 : 5;
  if (target) {
    Fill(target, 0xFF, n);
    if (mpeg1) target[n - 1] = 0x0F;
  }
  return n;
}

int BuildLpcmHeader(BYTE *out, const WAVEFORMATEX &wfx) {
  int quantisation;
  switch (wfx.wBitsPerSample) {
    case 16: quantisation = 0; break;
    case 20: quantisation = 1; break;
    case 24: quantisation = 2; break;
    default: quantisation = 3; break;
  }
  int b = quantisation << 6;
  // Example: 24 bits, 96 kHz and 2 channels give 0x80 + 0x10 + 1 = 0x91. A channel count outside
  // 1..8 adds nothing.
  if (wfx.nSamplesPerSec == 96000) b += 0x10;
  if (wfx.nChannels >= 1 && wfx.nChannels <= 8) b += wfx.nChannels - 1;
  out[0] = static_cast<BYTE>(b);
  out[1] = 0x80;
  return 2;
}

DWORD PictureTypeMask(int pictureCodingType) {
  switch (pictureCodingType) {
    case 1: return MUX_PICTURE_I;
    case 2: return MUX_PICTURE_P;
    case 3: return MUX_PICTURE_B;
    case 4: return MUX_PICTURE_D;
    default: return 0;
  }
}

LONG RoundHalfAway(double x) {
  const LONG t = static_cast<LONG>(x);
  // The cast truncates toward zero, so frac has the sign of x. For -2.5, t is -2, frac is -0.5,
  // and the result is -3.
  const double frac = x - t;
  if (frac >= 0.5) return t + 1;
  if (frac <= -0.5) return t - 1;
  return t;
}

LONG MuxMulDiv(LONG a, LONG b, LONG c) {
  if (c == 0) return -1;
  const LONGLONG p = static_cast<LONGLONG>(a) * b;
  LONGLONG q = p / c;
  const LONGLONG r = p % c;
  const LONGLONG absR2 = 2 * (r < 0 ? -r : r);
  const LONGLONG absC = c < 0 ? -static_cast<LONGLONG>(c) : c;
  // One step away from zero is added when twice the remainder reaches the divisor. For 7 * 1 / 2,
  // q = 3 and r = 1, so the result is 4; for -7 * 1 / 2 it is -4.
  if (absR2 >= absC) q += ((p < 0) != (c < 0)) ? -1 : 1;
  return static_cast<LONG>(q);
}
