// Start-code searches and pack-level packet readers over a CBufferedStream.
//
// Searches read at most 2,048 bytes at a time and leave the reader just after
// the bytes found.
#pragma once

#include "stream/CBufferedStream.h"

// An MPEG start code as the four bytes 00 00 01 xx compared as one
// little-endian DWORD.
inline constexpr DWORD MakeStartCode(BYTE id) { return 0x00010000u | static_cast<DWORD>(id) << 24; }

// Patterns longer than 2,000 bytes fail at once.
bool SeekToBytePattern(CBufferedStream *reader, const BYTE *pattern, DWORD length, bool fromStart);
// code is a DWORD from MakeStartCode.
bool SeekToStartCode(CBufferedStream *reader, DWORD code, bool fromStart);
// As SeekToStartCode, but gives up after more than 500,000 bytes.
bool SeekToStartCodeLimited(CBufferedStream *reader, DWORD code, bool fromStart);
// Searches towards the file start (optionally from the end); the reader is
// left just after the last occurrence before the starting point.
bool SeekToStartCodeBackward(CBufferedStream *reader, DWORD code, bool fromEnd);

// With the reader just after a PES start code: reads the header (syntax 1
// MPEG-1, 2 MPEG-2) and answers the payload bytes that follow it. Missing
// times are NO_TIMESTAMP. Other syntax values and damaged headers give 0.
LONGLONG ReadPesHeaderTimes(CBufferedStream *reader, int syntax, LONGLONG *pts, LONGLONG *dts);
// True when the reader stands on a pack whose packets include one of
// streamId whose header was read; the reader is put back in every case.
bool ReadPackTimestamps(CBufferedStream *reader, BYTE streamId, LONGLONG *pts, LONGLONG *dts);
// Appends the payload of streamId's packets of the next pack that has any to
// buffer (which must hold at least 65,535 bytes per packet of the pack; at
// most capacity bytes are written). Returns the bytes appended.
LONGLONG ReadStreamPayloadFromPacks(CBufferedStream *reader, BYTE *buffer, DWORD capacity, BYTE streamId,
                                    LONGLONG *pts, LONGLONG *dts);
