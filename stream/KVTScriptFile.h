// The edit script (file kind KVT): a list of segments, each naming a source
// file and holding that file's stream records cut to the marked in and out
// points.
//
// Layout (little-endian):
//   0   30  "Quorbelline KVT MPEG Script.  " (no terminator)
//   30  4   DWORD 0
//   34  4   DWORD 0
//   38  ... segment records to the end of the file:
//         "RIFF" (a tag only), DWORD L = byte length of the UTF-16 path with
//         its terminator, L path bytes, DWORD N = stream count, N times
//         (DWORD S, S bytes of SerializeMpegStreamInfo), signed 64-bit span
//         (90 kHz).
//
// Everything read from a script is bounded by what the file holds: a length
// or count that runs past the end of the file makes the record damaged
// (KVT_E_DAMAGED_RECORD), never a large allocation or a read past the data.
// Writers report every failed or short write and leave the file as it was.
#pragma once

#include "stream/MpegStreamInfo.h"
#include "win32/types.h"

// The script header does not match ("CheckKVTFileHead error").
#define KVT_E_BAD_HEADER _HR(0xC0040501)
// A segment record whose lengths do not fit the file.
#define KVT_E_DAMAGED_RECORD HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
// A segment whose out point lies before its in point ("The segment's out
// point lies before its in point."): it is not appended.
#define KVT_E_MARKS_REVERSED _HR(0xC0040504)
// Marks that hold no material: the out point at the in point (or at the
// stream's start without an in point), or an in point at the end of the file ("The marked segment holds no material: nothing
// lies between its in and out points.").
#define KVT_E_SEGMENT_EMPTY _HR(0xC0040505)

inline constexpr DWORD KVT_HEADER_TEXT_SIZE = 30;
inline constexpr DWORD KVT_HEADER_SIZE = 38;
extern const char kKVTHeaderText[KVT_HEADER_TEXT_SIZE + 1];

// Creates (or truncates) the script with its header; the handle is open for
// reading and writing, or INVALID_HANDLE_VALUE.
HANDLE CreateKVTScript(LPCWSTR path);
// Opens the script read-only and checks its header; the handle is left after
// the header, or INVALID_HANDLE_VALUE when the file cannot be opened or the
// header does not match.
HANDLE CheckKVTFileHead(LPCWSTR path);
// Checks the header of an open file (reads from offset 0); the handle is left
// after the header.
bool IsKVTFileHead(HANDLE file);

// The span of a segment: the latest known llEndTime minus the earliest known
// llStartTime, compared and subtracted on the 33-bit clock; 0 when either is
// unknown in every record.
LONGLONG ComputeKVTSpan(const MPEGSTREAMINFO *records, DWORD count);

// Appends one segment record for path with count records at the end of the
// file. The record goes out in one write; a failed or short write is
// truncated back and reported (never S_OK).
HRESULT AppendKVTRecord(HANDLE file, LPCWSTR path, const MPEGSTREAMINFO *records, DWORD count);

// Reads the record at the file position into target (zeroed first; its parts
// are COM task memory freed with FreeMpegStreams), or skips it when target is
// null. S_OK with *count the stream count; S_FALSE at the end of the records
// (no "RIFF" tag follows); KVT_E_DAMAGED_RECORD when the record is cut short
// or its lengths run past the file; E_OUTOFMEMORY. On failure the target is
// left empty.
HRESULT ReadKVTRecord(HANDLE file, MPEGSTREAMS *target, DWORD *count);
// The stream count of the record at the position (position restored); 0 when
// none follows or it is damaged.
DWORD PeekKVTRecord(HANDLE file);

// Cuts the last record off the script; with one record (or none) left the
// script is deleted. KVT_E_BAD_HEADER when the header does not match,
// KVT_E_DAMAGED_RECORD when a record cannot be walked (nothing is changed).
HRESULT RemoveLastKVTRecord(LPCWSTR path);

// What a marked record of stream spans: S_OK when material lies between its
// in and out points (an end without a mark is the stream's own),
// KVT_E_MARKS_REVERSED when the out point lies before the in point,
// KVT_E_SEGMENT_EMPTY when both lie at one place. By the marked units'
// places in the file, or by their times when a place is unknown.
HRESULT CheckMarkedSpan(const MPEGSTREAMINFO &marked, const MPEGSTREAMINFO &stream);
