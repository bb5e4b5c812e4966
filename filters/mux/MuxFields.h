// Field writers of pack and PES headers and the small conversions that the
// multiplex engine and the stream stores share. Stateless.
//
// 90 kHz times are signed 64-bit values holding a 33-bit MPEG clock; a time
// is missing when it equals MUX_NO_TIME. Writers take a target of the
// field's size and return the number of bytes the field takes; given a null
// target they only return that size.
#pragma once

#include <cstdint>

#include "win32/mmreg.h"
#include "win32/types.h"

// The missing-time marker (the smallest signed 64-bit value).
inline constexpr LONGLONG MUX_NO_TIME = INT64_MIN;

// Output types (the container codes of MpegPacketStreamType).
inline constexpr DWORD MUX_OUTPUT_ELEMENTARY = 1;
inline constexpr DWORD MUX_OUTPUT_MPEG1_SYSTEM = 2;
inline constexpr DWORD MUX_OUTPUT_MPEG2_PROGRAM = 4;
inline constexpr DWORD MUX_OUTPUT_MPEG2_TRANSPORT = 8;

// Picture type masks (PictureTypeMask).
inline constexpr DWORD MUX_PICTURE_I = 1;
inline constexpr DWORD MUX_PICTURE_P = 2;
inline constexpr DWORD MUX_PICTURE_B = 4;
inline constexpr DWORD MUX_PICTURE_D = 8;

inline bool IsValidTime(LONGLONG t) { return t != MUX_NO_TIME; }
inline DWORD TimeLow32(LONGLONG t) { return static_cast<DWORD>(static_cast<ULONGLONG>(t) & 0xFFFFFFFFu); }

// The SCR field of a pack header. Output type 2: `value` is the SCR in
// 90 kHz, 5 bytes (MPEG-1). Types 4 and 8: `value` is in 27 MHz, 6 bytes
// (MPEG-2 base and extension). Other types: nothing, 0. The base wraps at 2^33.
int WriteScrField(BYTE *target, LONGLONG value, DWORD outputType);

// The time fields of a PES header. A video packet's field is always 10 bytes
// and any other packet's 5, so a stream's header size stays fixed: missing
// times are replaced by stuffing (0xFF, and for MPEG-1 the 0x0F "no time"
// byte). A negative time counts as missing. Times wrap at 2^33.
int WritePtsDtsField(BYTE *target, LONGLONG pts, LONGLONG dts, bool video, DWORD outputType);

// The two LPCM header bytes of a DVD LPCM packet (after the frame number):
// quantisation, sampling rate and channels, then dynamic range 0x80. Returns 2.
int BuildLpcmHeader(BYTE *out, const WAVEFORMATEX &wfx);

// picture_coding_type 1..4 (I, P, B, D) -> mask 1, 2, 4, 8; anything else 0.
DWORD PictureTypeMask(int pictureCodingType);

// Rounds half away from zero.
LONG RoundHalfAway(double x);

// a * b / c in 64 bits, rounded to the nearest (halves away from zero);
// -1 when c is 0, as the platform's MulDiv.
LONG MuxMulDiv(LONG a, LONG b, LONG c);
