// 90 kHz MPEG clock arithmetic and the small decoders of MPEG time fields.
//
// MPEG clocks are 33-bit counts of a 90 kHz clock held in signed 64-bit
// values. They wrap at 2^33, so two clocks are compared and subtracted the
// shorter way round the wrap. Times at interfaces are 100 ns units.
#pragma once

#include "win32/types.h"

// The marker of a missing PES time stamp (the smallest signed 64-bit value).
inline constexpr LONGLONG NO_TIMESTAMP = static_cast<LONGLONG>(0x8000000000000000ull);
// Unknown 90 kHz time or file position in stream records.
inline constexpr LONGLONG UNKNOWN_CLOCK = -1;

inline constexpr LONGLONG CLOCK33_WRAP = 1LL << 33;

// Brings any value into 0 .. 2^33 - 1.
LONGLONG WrapClock33(LONGLONG v);
// -1 when b lies ahead of a on the shorter way round the wrap, 1 when behind, 0 equal.
int CompareClock33(LONGLONG a, LONGLONG b);
// The distance between a and b the shorter way round (never negative).
LONGLONG Clock33Distance(LONGLONG a, LONGLONG b);
// a - b the shorter way round: negative when a lies before b.
LONGLONG Clock33Difference(LONGLONG a, LONGLONG b);

// 90 kHz <-> 100 ns.
inline constexpr LONGLONG ClockToRefTime(LONGLONG clock90k) { return clock90k * 1000 / 9; }
inline constexpr LONGLONG RefTimeToClock(LONGLONG refTime) { return refTime * 9 / 1000; }

// The 33-bit PTS or DTS of the 5-byte field of a PES header (marker bits dropped).
LONGLONG DecodePesTimestamp(const BYTE *field);
// The 33-bit SCR base of a pack header's SCR field: syntax 1 (MPEG-1, 5 bytes)
// or 2 (MPEG-2, 6 bytes; the extension is ignored). Other syntax values give 0.
LONGLONG DecodePackScr(const BYTE *field, int syntax);
// The time code of a GOP header (the 4 bytes after 00 00 01 B8) in 100 ns.
// frameRate100 is the frame rate x 100; when it is 0 (unknown) the picture
// count cannot be turned into time and only the whole seconds count.
LONGLONG GopTimeCodeToTime(const BYTE *timeCode, DWORD frameRate100);
// DVD LPCM quantisation (bits 7-6 of the header byte): 16, 20, 24 or -1.
int LpcmBitsPerSample(BYTE quantisation);
