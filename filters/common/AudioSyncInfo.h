// Frame header parsers for MPEG audio, AC-3 and DTS.
//
// Each reads the header of one frame and answers its length in bytes, or -1
// when the bytes are no valid header. Output pointers may be null; outputs
// are written in the order listed, and failures found before an output is
// computed leave it unwritten.
#pragma once

#include "win32/types.h"

// MPEG-1/2 audio; header: 4 bytes (the 12 sync bits are not tested). Returns
// the frame length without padding: for layer I a count of 4-byte slots, for
// layers II and III bytes; 0 for free format (bit rate 0); -1 invalid.
// headerBits: the private bit << 8 | header byte 3. bitRate in bit/s.
int MpegAudioSyncInfo(const BYTE *header, int *headerBits, int *sampleRate, int *bitRate, int *layer);

// AC-3; header: at least 7 bytes. flags: acmod (10 for Dolby surround stereo)
// plus 16 with LFE. Rates are halved for bsid 9, quartered for 10.
int Ac3SyncInfo(const BYTE *header, int *flags, int *sampleRate, int *bitRate);

// DTS core; header: at least 10 bytes, in any of the 14-bit and 16-bit, big
// and little-endian sync forms. sampleRate 0 means a reserved frequency code;
// bitRate 1, 2, 3 mean open, variable, lossless.
int DtsSyncInfo(const BYTE *header, int *amode, int *sampleRate, int *bitRate, int *samplesPerFrame);
