/*
 * Wraps, compares and subtracts 33-bit 90 kHz clocks the shorter way round 2^33, and unpacks the
 * bit-packed time fields of PES, pack and GOP headers. Clock33Distance and Clock33Difference both
 * rest on CompareClock33, which rests on WrapClock33.
 */
#include "stream/Clock33.h"

LONGLONG WrapClock33(LONGLONG v) {
  // Negating v + 1 rather than v keeps NO_TIMESTAMP from overflowing; v = -1 gives 2^33 - 1 and v
  // = -2^33 gives 0.
  if (v < 0) v = CLOCK33_WRAP - 1 - ((-(v + 1)) % CLOCK33_WRAP);  // same as adding 2^33 until non-negative
  return v % CLOCK33_WRAP;
}

int CompareClock33(LONGLONG a, LONGLONG b) {
  // Unsigned differences keep the wrap defined for any pair of inputs.
  const LONGLONG d1 = WrapClock33(static_cast<LONGLONG>(static_cast<ULONGLONG>(b) - static_cast<ULONGLONG>(a)));
  const LONGLONG d2 = WrapClock33(static_cast<LONGLONG>(static_cast<ULONGLONG>(a) - static_cast<ULONGLONG>(b)));
  // d1 is the way forward from a to b: a = 2^33 - 10, b = 5 gives d1 = 15 and d2 = 2^33 - 15, so b
  // is ahead and the result is -1; exactly half the wrap apart counts as equal.
  if (d1 < d2) return -1;
  if (d1 > d2) return 1;
  return 0;
}

LONGLONG Clock33Distance(LONGLONG a, LONGLONG b) {
  const LONGLONG ab = static_cast<LONGLONG>(static_cast<ULONGLONG>(b) - static_cast<ULONGLONG>(a));
  return CompareClock33(a, b) <= 0 ? WrapClock33(ab) : WrapClock33(static_cast<LONGLONG>(0ull - static_cast<ULONGLONG>(ab)));
}

LONGLONG Clock33Difference(LONGLONG a, LONGLONG b) {
  const LONGLONG d = Clock33Distance(a, b);
  return CompareClock33(a, b) < 0 ? -d : d;
}

LONGLONG DecodePesTimestamp(const BYTE *f) {
  return static_cast<LONGLONG>(f[0] & 0x0E) << 29 | static_cast<LONGLONG>(f[1]) << 22 |
         static_cast<LONGLONG>(f[2] & 0xFE) << 14 | static_cast<LONGLONG>(f[3]) << 7 | (f[4] >> 1);
}

LONGLONG DecodePackScr(const BYTE *f, int syntax) {
  if (syntax == 1) return DecodePesTimestamp(f);
  if (syntax == 2) {
    // 01 b32..b30 1 b29..b15 1 b14..b0 1 ext
    return static_cast<LONGLONG>(f[0] & 0x38) << 27 | static_cast<LONGLONG>(f[0] & 0x03) << 28 |
           static_cast<LONGLONG>(f[1]) << 20 | static_cast<LONGLONG>(f[2] & 0xF8) << 12 |
           static_cast<LONGLONG>(f[2] & 0x03) << 13 | static_cast<LONGLONG>(f[3]) << 5 | (f[4] >> 3);
  }
  return 0;
}

LONGLONG GopTimeCodeToTime(const BYTE *t, DWORD frameRate100) {
  // drop_frame_flag, hours (5), minutes (6), marker, seconds (6), pictures (6)
  const LONGLONG hours = (t[0] >> 2) & 0x1F;
  const LONGLONG minutes = (t[0] & 0x03) << 4 | t[1] >> 4;
  const LONGLONG seconds = (t[1] & 0x07) << 3 | t[2] >> 5;
  const LONGLONG pictures = (t[2] & 0x1F) << 1 | t[3] >> 7;
  LONGLONG time = ((hours * 60 + minutes) * 60 + seconds) * 10000000;
  // A frameRate100 of 2500 turns 12 pictures into 12 * 10^9 / 2500 = 4,800,000 units (0.48 s).
  if (frameRate100 > 0) time += pictures * 100 * 10000000 / frameRate100;
  return time;
}

int LpcmBitsPerSample(BYTE quantisation) {
  switch (quantisation >> 6) {
  case 0:
    return 16;
  case 1:
    return 20;
  case 2:
    return 24;
  default:
    return -1;
  }
}
