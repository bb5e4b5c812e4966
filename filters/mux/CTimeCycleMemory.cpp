/*
 * A locked byte ring for one input. Each added sample is written whole and recorded with its
 * stream position, ring offset and times. Reads, put-backs and adds all take the same critical
 * section. Grow moves the held bytes into a larger ring and renumbers the records. The store also
 * derives a folder in the temporary path and removes that folder's files on construction, reset
 * and destruction. The base ReadWithTimes reports no times or units; derived parsers supply them.
 */
#include "filters/mux/CTimeCycleMemory.h"

#include <algorithm>
#include <new>

namespace {

// The store folder's name: {86309C04-68AD-42B7-9F12-4DE7E32AA017} without braces.
constexpr GUID kStoreFolderGuid = {0x86309C04, 0x68AD, 0x42B7, {0x9F, 0x12, 0x4D, 0xE7, 0xE3, 0x2A, 0xA0, 0x17}};

}  // namespace

std::u16string CTimeCycleMemory::TempFolderPath() {
  WCHAR temp[250];
  const DWORD n = GetTempPathW(250, temp);
  // A zero return, or a size that does not fit in 250 characters, gives an empty path, and the
  // folder calls then do nothing.
  if (n == 0 || n >= 250) return {};
  std::u16string path(temp, n);
  if (path.back() != u'/' && path.back() != u'\\') path += u'/';
  std::u16string guid = GuidToString(kStoreFolderGuid);
  if (guid.size() < 3) return {};
  // The GUID text loses its first and last characters, so the folder name has no braces.
  path += guid.substr(1, guid.size() - 2);
  path += u'/';
  return path;
}

void CTimeCycleMemory::DeleteTempFolder(const std::u16string &path) {
  if (path.empty()) return;
  std::u16string folder = path;
  if (folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + u"*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // Only files are deleted; directory entries are skipped.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      DeleteFileW((folder + data.cFileName).c_str());
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  // The trailing separator is dropped so the folder itself can be removed.
  folder.pop_back();
  RemoveDirectoryW(folder.c_str());
}

CTimeCycleMemory::CTimeCycleMemory(LONG memorySize, const LONGLONG *timeOffset) : CByteFifo(memorySize) {
  InitializeCriticalSection(&m_lock);
  m_tempFolder = TempFolderPath();
  DeleteTempFolder(m_tempFolder);
  m_pTimeOffset = timeOffset;
  // The base reset only: a parser's own state is set up by its constructor.
  CTimeCycleMemory::Reset();
}

CTimeCycleMemory::~CTimeCycleMemory() {
  m_memList.clear();
  m_frameList.clear();
  m_fileList.clear();
  DeleteTempFolder(m_tempFolder);
  DeleteCriticalSection(&m_lock);
}

LONG CTimeCycleMemory::Read(BYTE *buffer, LONG n) {
  Lock lock(&m_lock);
  return CByteFifo::Read(buffer, n);
}

void CTimeCycleMemory::Reset() {
  Lock lock(&m_lock);
  CByteFifo::Reset();
  // The write position restarts from what GetTaken reports after the base reset, so it uses the
  // same numbering as ReadPosition.
  m_llWritten = GetTaken();
  m_memList.clear();
  m_frameList.clear();
  for (const auto &file : m_fileList) DeleteFileW(file.c_str());
  m_fileList.clear();
  DeleteTempFolder(m_tempFolder);
}

LONG CTimeCycleMemory::GetTotalCount() const { return CByteFifo::GetCount(); }

bool CTimeCycleMemory::PutBack(LONG n) {
  Lock lock(&m_lock);
  // A put-back may not reach bytes taken before the last Grow, which are gone: with a floor of
  // 1000 and 1010 taken, PutBack(20) fails and PutBack(10) proceeds.
  if (n > 0 && GetTaken() - n < m_llPutBackFloor) return false;
  return CByteFifo::PutBack(n);
}

bool CTimeCycleMemory::Grow(LONG capacity) {
  Lock lock(&m_lock);
  // An equal or smaller capacity changes nothing and still reports success.
  if (capacity <= m_lCapacity) return true;
  BYTE *buffer = new (std::nothrow) BYTE[static_cast<size_t>(capacity)];
  if (!buffer) return false;
  // The held bytes go to the start of the new ring; bytes already taken
  // cannot be given back any more.
  const LONG held = m_lHeld;
  if (held > 0) CopyOut(0, buffer, held);
  delete[] m_pBuffer;
  m_pBuffer = buffer;
  m_lCapacity = capacity;
  m_pRead = m_pBuffer;
  m_pWrite = m_pBuffer + held;
  m_llPutBackFloor = GetTaken();
  const LONGLONG readPos = ReadPosition();
  // Held bytes now begin at ring offset 0, so each offset is recomputed from its stream position;
  // a partly read record gets 0.
  for (MemRecord &r : m_memList) r.lRingOffset = static_cast<LONG>(std::max<LONGLONG>(0, r.llPos - readPos));
  return true;
}

LONG CTimeCycleMemory::ReadWithTimes(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts) {
  Lock lock(&m_lock);
  if (pts) *pts = MUX_NO_TIME;
  if (dts) *dts = MUX_NO_TIME;
  // The base store finds no unit boundaries, so its frame list stays empty.
  m_frameList.clear();
  return CByteFifo::Read(buffer, n);
}

bool CTimeCycleMemory::AddMemory(const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime) {
  Lock lock(&m_lock);
  return StoreInMemory(data, length, pts, frameTime);
}

bool CTimeCycleMemory::StoreInMemory(const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime) {
  const LONGLONG readPos = ReadPosition();
  while (!m_memList.empty() && m_memList.front().llPos + m_memList.front().lLength <= readPos) m_memList.pop_front();
  if (length < 0) return false;
  // The offset is taken before the write advances m_pWrite.
  const LONG ringOffset = static_cast<LONG>(m_pWrite - m_pBuffer);
  // A failed write records nothing and leaves m_llWritten unchanged, so the same sample can be
  // offered again.
  if (!CByteFifo::Write(data, length)) return false;
  m_memList.push_back(MemRecord{m_llWritten, ringOffset, length, pts, frameTime});
  m_llWritten += length;
  return true;
}

void CTimeCycleMemory::SetTimeOffset(const LONGLONG *timeOffset) { m_pTimeOffset = timeOffset; }

bool CTimeCycleMemory::HasUnit(LONG n) const { return GetTotalCount() >= n; }

// The base store ignores both time options.
LONG CTimeCycleMemory::ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool, bool) {
  return ReadWithTimes(buffer, n, pts, dts);
}

LONGLONG CTimeCycleMemory::GetLastTime() const { return MUX_NO_TIME; }
