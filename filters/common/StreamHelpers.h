// Small stream helpers shared by the decoders and the multiplexer: the display
// length of a picture and the DVD LPCM sample layout.
#pragma once

#include "win32/types.h"

// Display length of an MPEG-2 picture in frame periods (1.0, 1.5, 2.0 or 3.0).
// Any nonzero flag counts as set.
double FrameRepeatFactor(int progressiveSequence, int progressiveFrame, int topFieldFirst, int repeatFirstField);

// Swaps DVD LPCM samples between big- and little-endian in place: 16 bits
// swap the two bytes of each sample, 24 bits the first and third byte; other
// sizes are left alone, as is an incomplete sample at the end.
void SwapLpcmSampleBytes(BYTE *buffer, LONG length, int bits);

// DVD LPCM codes 20- and 24-bit samples in groups of two sample frames: first
// the upper 16 bits (big-endian) of every sample of the group, then the low
// 4 (20-bit, two samples to a byte) or 8 bits (24-bit) of each, in the same
// order. The group size in bytes, the unit in which LPCM payload may be cut:
// a sample frame for 16 bits, two for 20 and 24 bits; 0 for other sizes or
// channel counts outside 1 to 8.
LONG DvdLpcmGroupBytes(int bits, int channels);

// True when little-endian PCM of this format can be converted to DVD LPCM by
// ConvertPcmToDvdLpcm: 16 bits with 1 to 8 channels, 24 bits with 1 or 2
// channels. 20-bit PCM arrives in 3-byte containers that DVD LPCM packs into
// 2.5 bytes, and the group order of more than two 24-bit channels varies
// between players, so both are refused rather than written in a layout that
// decoders would misread.
bool IsPcmConvertibleToDvdLpcm(int bits, int channels);

// Converts interleaved little-endian PCM to the DVD LPCM layout in place, for
// the formats IsPcmConvertibleToDvdLpcm accepts. Only whole groups
// (DvdLpcmGroupBytes) are converted; returns the bytes converted, 0 for a
// format it does not take.
LONG ConvertPcmToDvdLpcm(BYTE *buffer, LONG length, int bits, int channels);
