/*
 * Writes, reads and trims KVT edit scripts, which are a 38-byte header followed by segment records
 * appended one at a time. CreateKVTScript writes the header, and AppendKVTRecord builds a whole
 * record in memory and appends it in one write. CheckKVTFileHead or IsKVTFileHead leaves the
 * handle behind the header, so ReadKVTRecord can be called again and again until it returns
 * S_FALSE. RemoveLastKVTRecord walks every record that way to find where the last one begins.
 * CheckMarkedSpan judges, by file places or by times, whether a record's marks enclose any
 * material.
 */
#include "stream/KVTScriptFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/Clock33.h"
#include "stream/FileWrappers.h"
#include "win32/taskmem.h"
#include "win32/win32.h"

// Only the 30 text bytes go into the file; the array's extra byte holds the string's terminator.
const char kKVTHeaderText[KVT_HEADER_TEXT_SIZE + 1] = "Quorbelline KVT MPEG Script.  ";

namespace {

// Every record opens with these four bytes, and ReadKVTRecord treats a record without them as
// damaged.
const BYTE kRiffTag[4] = {'R', 'I', 'F', 'F'};
// The smallest serialized stream: its size word and the fixed record.
constexpr LONGLONG kMinStreamBytes = 4 + MPEGSTREAMINFO_FILE_SIZE;

// Lowest byte first whatever the host order: 0x12345678 goes out as 78 56 34 12.
void PutLe32(std::vector<BYTE> *out, DWORD v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}
void PutLe64(std::vector<BYTE> *out, LONGLONG v) {
  const ULONGLONG u = static_cast<ULONGLONG>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<BYTE>(u >> (8 * i)));
}
DWORD GetLe32(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
LONGLONG GetLe64(const BYTE *p) {
  ULONGLONG u = 0;
  // Builds from p[7] down, so p[0] ends up as the lowest byte, matching PutLe64.
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return static_cast<LONGLONG>(u);
}

// A read of zero bytes succeeds without touching the file, and a short read counts as failure.
bool ReadExact(HANDLE file, void *buffer, DWORD n) { return n == 0 || ReadFromFile(file, buffer, n) == n; }

LONGLONG FileSizeOf(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return -1;
  return size.QuadPart;
}

}  // namespace

// When the header cannot be written whole, the file is closed and deleted, so no headerless script
// is left behind.
HANDLE CreateKVTScript(LPCWSTR path) {
  HANDLE file = OpenFileByMode(path, 2);
  if (file == INVALID_HANDLE_VALUE) return file;
  BYTE header[KVT_HEADER_SIZE] = {};
  std::memcpy(header, kKVTHeaderText, KVT_HEADER_TEXT_SIZE);
  if (WriteToFile(file, header, sizeof(header)) != sizeof(header)) {
    CloseFile(file);
    DeleteFileW(path);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

bool IsKVTFileHead(HANDLE file) {
  // Always reads from offset 0, so the caller's position does not matter; on success the handle is
  // left at offset 38.
  if (file == INVALID_HANDLE_VALUE || SeekFile(file, 0, FILE_BEGIN) != 0) return false;
  BYTE header[KVT_HEADER_SIZE];
  if (!ReadExact(file, header, sizeof(header))) return false;
  return std::memcmp(header, kKVTHeaderText, KVT_HEADER_TEXT_SIZE) == 0;
}

HANDLE CheckKVTFileHead(LPCWSTR path) {
  HANDLE file = OpenFileByMode(path, 0);
  if (file == INVALID_HANDLE_VALUE) return file;
  if (!IsKVTFileHead(file)) {
    CloseFile(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

LONGLONG ComputeKVTSpan(const MPEGSTREAMINFO *records, DWORD count) {
  LONGLONG first = UNKNOWN_CLOCK, last = UNKNOWN_CLOCK;
  for (DWORD i = 0; i < count; ++i) {
    const MPEGSTREAMINFO &r = records[i];
    // A negative time is unknown and is skipped; first < 0 means no start has been taken yet. For
    // example, starts 1000 and 400 with ends 5000 and -1 give first 400 and last 5000, a span of
    // 4600 ticks.
    if (r.llStartTime >= 0 && (first < 0 || CompareClock33(r.llStartTime, first) < 0)) first = r.llStartTime;
    if (r.llEndTime >= 0 && (last < 0 || CompareClock33(r.llEndTime, last) > 0)) last = r.llEndTime;
  }
  if (first < 0 || last < 0) return 0;
  // An end before the start (the shorter way round) is no span at all.
  if (CompareClock33(first, last) > 0) return 0;
  return WrapClock33(last - first);
}

HRESULT AppendKVTRecord(HANDLE file, LPCWSTR path, const MPEGSTREAMINFO *records, DWORD count) {
  if (file == INVALID_HANDLE_VALUE || !path || (count && !records)) return E_POINTER;
  // The terminator is counted: "ab" is 3 WCHARs, which is 6 bytes.
  const DWORD pathBytes = static_cast<DWORD>(lstrlenW(path) + 1) * sizeof(WCHAR);

  std::vector<BYTE> record(kRiffTag, kRiffTag + 4);
  PutLe32(&record, pathBytes);
  // UTF-16 little-endian whatever the host order; the terminator included.
  for (DWORD i = 0; i < pathBytes / 2; ++i) {
    const WCHAR c = path[i];
    record.push_back(static_cast<BYTE>(c & 0xFF));
    record.push_back(static_cast<BYTE>(c >> 8));
  }
  PutLe32(&record, count);
  for (DWORD i = 0; i < count; ++i) {
    // The first call, with no buffer, only measures the size; the second call fills the space just
    // reserved for it.
    const DWORD size = SerializeMpegStreamInfo(nullptr, &records[i]);
    PutLe32(&record, size);
    const size_t at = record.size();
    record.resize(at + size);
    SerializeMpegStreamInfo(record.data() + at, &records[i]);
  }
  PutLe64(&record, ComputeKVTSpan(records, count));

  // Seeking to the end makes this an append whatever the current position, and end is kept so the
  // file can be truncated back.
  const LONGLONG end = SeekFile(file, 0, FILE_END);
  if (end < 0) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_INVALID_DATA);
  DWORD written = 0;
  const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  if (ok && written == record.size()) return S_OK;
  DWORD error = GetLastError();
  // A write that reports success but writes fewer bytes still gets an error code, so the result is
  // never S_OK.
  if (ok || error == 0) error = ERROR_HANDLE_DISK_FULL;
  // Leave no half record behind.
  if (SeekFile(file, end, FILE_BEGIN) == end) SetEndOfFile(file);
  return HRESULT_FROM_WIN32(error);
}

HRESULT ReadKVTRecord(HANDLE file, MPEGSTREAMS *target, DWORD *count) {
  // Both outputs are cleared before anything can fail, so every early return leaves them empty.
  if (count) *count = 0;
  if (target) std::memset(target, 0, sizeof(*target));
  if (file == INVALID_HANDLE_VALUE) return E_POINTER;
  const LONGLONG position = SeekFile(file, 0, FILE_CURRENT);
  const LONGLONG size = FileSizeOf(file);
  if (position < 0 || size < 0) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_INVALID_DATA);
  LONGLONG remaining = size - position;
  // No bytes after the position means the records have ended, which is the only way S_FALSE is
  // returned.
  if (remaining <= 0) return S_FALSE;

  BYTE head[8];
  if (remaining < 8 || !ReadExact(file, head, 8)) return KVT_E_DAMAGED_RECORD;
  if (std::memcmp(head, kRiffTag, 4) != 0) return KVT_E_DAMAGED_RECORD;
  remaining -= 8;
  const DWORD pathBytes = GetLe32(head + 4);
  // The path needs whole UTF-16 units, room for its terminator, and the
  // stream count and span after it.
  if (pathBytes < 2 || (pathBytes & 1) || pathBytes > remaining - 12) return KVT_E_DAMAGED_RECORD;

  MPEGSTREAMS record;
  std::memset(&record, 0, sizeof(record));
  record.hSegmentReader = static_cast<DWORD_PTR>(-1);
  std::vector<BYTE> pathData(pathBytes);
  if (!ReadExact(file, pathData.data(), pathBytes)) return KVT_E_DAMAGED_RECORD;
  remaining -= pathBytes;
  if (target) {
    // The extra zeroed WCHAR keeps the string terminated even if the stored last unit is not zero.
    record.pwszPath = static_cast<LPWSTR>(AllocZeroedTaskMem(pathBytes + sizeof(WCHAR)));
    if (!record.pwszPath) return E_OUTOFMEMORY;
    // Each unit is rebuilt low byte first, as AppendKVTRecord wrote it.
    for (DWORD i = 0; i < pathBytes / 2; ++i)
      record.pwszPath[i] = static_cast<WCHAR>(pathData[2 * i] | pathData[2 * i + 1] << 8);
  }

  HRESULT hr = S_OK;
  BYTE word[8];
  DWORD streams = 0;
  if (!ReadExact(file, word, 4)) hr = KVT_E_DAMAGED_RECORD;
  remaining -= 4;
  if (SUCCEEDED(hr)) {
    streams = GetLe32(word);
    // The path check left at least 12 bytes, so remaining - 8 is never negative here. A count
    // larger than the minimum-size streams that fit before the 8-byte span is rejected before any
    // allocation.
    if (streams > (remaining - 8) / kMinStreamBytes) hr = KVT_E_DAMAGED_RECORD;
  }
  if (SUCCEEDED(hr) && target && streams) {
    record.pStreams = static_cast<MPEGSTREAMINFO *>(AllocZeroedTaskMem(streams * sizeof(MPEGSTREAMINFO)));
    if (!record.pStreams) hr = E_OUTOFMEMORY;
  }
  std::vector<BYTE> data;
  for (DWORD i = 0; SUCCEEDED(hr) && i < streams; ++i) {
    if (!ReadExact(file, word, 4)) {
      hr = KVT_E_DAMAGED_RECORD;
      break;
    }
    remaining -= 4;
    const DWORD bytes = GetLe32(word);
    // Each stream must be at least the fixed record size and must still leave the 8 span bytes
    // after it.
    if (bytes < MPEGSTREAMINFO_FILE_SIZE || bytes > remaining - 8) {
      hr = KVT_E_DAMAGED_RECORD;
      break;
    }
    data.resize(bytes);
    if (!ReadExact(file, data.data(), bytes)) {
      hr = KVT_E_DAMAGED_RECORD;
      break;
    }
    remaining -= bytes;
    if (target) {
      if (DeserializeMpegStreamInfo(&record.pStreams[i], data.data(), bytes) == 0) {
        hr = KVT_E_DAMAGED_RECORD;
        break;
      }
      // dwStreamCount counts only the records filled so far, and that is the record
      // FreeMpegStreams receives on failure.
      record.dwStreamCount = i + 1;
    }
  }
  if (SUCCEEDED(hr)) {
    if (!ReadExact(file, word, 8))
      hr = KVT_E_DAMAGED_RECORD;
    else
      record.llSpan = GetLe64(word);
  }
  if (FAILED(hr)) {
    FreeMpegStreams(&record);
    return hr;
  }
  if (target) {
    record.dwStreamCount = streams;
    *target = record;
  }
  if (count) *count = streams;
  return S_OK;
}

// Reads with a null target, which skips the record, then puts the position back; end of records
// and damage both give 0.
DWORD PeekKVTRecord(HANDLE file) {
  const LONGLONG position = SeekFile(file, 0, FILE_CURRENT);
  if (position < 0) return 0;
  DWORD count = 0;
  const HRESULT hr = ReadKVTRecord(file, nullptr, &count);
  SeekFile(file, position, FILE_BEGIN);
  return hr == S_OK ? count : 0;
}

HRESULT RemoveLastKVTRecord(LPCWSTR path) {
  if (!path) return E_POINTER;
  HANDLE file = CheckKVTFileHead(path);
  if (file == INVALID_HANDLE_VALUE) return KVT_E_BAD_HEADER;
  CloseFile(file);
  // The header is checked again on this second handle, which also leaves it positioned for the
  // walk below.
  file = OpenFileByMode(path, 1);
  if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
  if (!IsKVTFileHead(file)) {
    CloseFile(file);
    return KVT_E_BAD_HEADER;
  }

  // Walk to the start of the last record.
  LONGLONG last = -1;
  int records = 0;
  HRESULT hr = S_OK;
  // Each S_OK moves last to that record's start; S_FALSE at the end or any failure stops the walk.
  for (;;) {
    const LONGLONG at = SeekFile(file, 0, FILE_CURRENT);
    DWORD count = 0;
    hr = ReadKVTRecord(file, nullptr, &count);
    if (hr != S_OK) break;
    last = at;
    ++records;
  }
  // A damaged record is reported before anything in the file has changed.
  if (FAILED(hr)) {
    CloseFile(file);
    return hr;
  }
  // With records at 38 and 200, for example, the file is cut back to 200 bytes.
  if (records > 1) {
    const BOOL cut = SeekFile(file, last, FILE_BEGIN) == last && SetEndOfFile(file);
    const DWORD error = GetLastError();
    CloseFile(file);
    return cut ? S_OK : HRESULT_FROM_WIN32(error ? error : ERROR_ACCESS_DENIED);
  }
  // With one record or none, the file is emptied and then deleted; if the delete fails, an empty
  // file remains.
  SeekFile(file, 0, FILE_BEGIN);
  SetEndOfFile(file);
  CloseFile(file);
  if (!DeleteFileW(path)) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
  return S_OK;
}

namespace {

// Where a marked unit lies in the file: its PES packet and the offset in its
// payload, or (an elementary stream) its own position.
struct UnitPlace {
  bool known = false;
  LONGLONG position = 0, offset = 0;
};

// The packet position with a non-negative payload offset is preferred; failing that, the pack
// position with offset 0; otherwise the place is unknown.
UnitPlace PlaceOf(LONGLONG pack, LONGLONG packet, LONGLONG offset) {
  if (packet >= 0) return {true, packet, std::max<LONGLONG>(0, offset)};
  if (pack >= 0) return {true, pack, 0};
  return {};
}

}  // namespace

HRESULT CheckMarkedSpan(const MPEGSTREAMINFO &marked, const MPEGSTREAMINFO &stream) {
  const bool inMarked = marked.llFirstPackPos >= 0 || marked.llFirstPacketPos >= 0;
  const bool outMarked = marked.llLastPackPos >= 0 || marked.llLastPacketPos >= 0;
  // Without an out mark the segment runs to the end of the stream.
  if (!outMarked) return S_OK;
  // Without an in mark, the stream's own first unit serves as the in point.
  const UnitPlace in = inMarked ? PlaceOf(marked.llFirstPackPos, marked.llFirstPacketPos, marked.llFirstUnitOffset)
                                : PlaceOf(stream.llFirstPackPos, stream.llFirstPacketPos, stream.llFirstUnitOffset);
  const UnitPlace out = PlaceOf(marked.llLastPackPos, marked.llLastPacketPos, marked.llLastUnitOffset);
  int order = 0;
  // Positions are compared first and offsets only on a tie: in (1000, 20) with out (1000, 4) gives
  // -1.
  if (in.known && out.known) {
    order = out.position != in.position ? (out.position < in.position ? -1 : 1)
                                        : (out.offset != in.offset ? (out.offset < in.offset ? -1 : 1) : 0);
  } else {
    // When a place is unknown, the times decide; if either time is unknown, nothing can be judged
    // and S_OK is returned.
    const LONGLONG start = inMarked ? marked.llStartTime : stream.llStartTime;
    if (start < 0 || marked.llEndTime < 0) return S_OK;
    order = CompareClock33(marked.llEndTime, start);
  }
  // Without an in mark the segment starts at the stream's first unit (a GOP
  // header, behind the sequence header that a mark there takes): an out
  // mark at or before it leaves nothing.
  if (order < 0 && inMarked) return KVT_E_MARKS_REVERSED;
  // Equal places, or an out mark before the stream's start when there is no in mark, leave the
  // segment empty.
  if (order <= 0) return KVT_E_SEGMENT_EMPTY;
  return S_OK;
}
