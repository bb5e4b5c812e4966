#include "stream/CBufferedStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "stream/FileWrappers.h"
#include "win32/win32.h"

namespace {
// Reads shorter than this go through the window.
const DWORD kSmallRead = 256;
// Bytes kept before the read pointer so that a short seek back stays in the window.
const DWORD kKeepBack = 4;
}  // namespace

CBufferedStream::CBufferedStream()
    : m_pWindow(new BYTE[WINDOW_SIZE]), m_cbValid(0), m_dwReadOffset(0), m_bAtEnd(false), m_llRawPos(-1),
      m_llLength(-1) {}

CBufferedStream::~CBufferedStream() { delete[] m_pWindow; }

LONGLONG CBufferedStream::GetLength() { return 0; }

void CBufferedStream::EmptyWindow() {
  m_cbValid = 0;
  m_dwReadOffset = 0;
}

DWORD CBufferedStream::Read(void *buffer, DWORD n) {
  if (m_bAtEnd || n == 0) return 0;
  if (m_llRawPos < 0) {
    m_llRawPos = RawSeek(0, 1);
    if (m_llRawPos < 0) return 0;
  }
  BYTE *out = static_cast<BYTE *>(buffer);
  const DWORD take = std::min(n, m_cbValid - m_dwReadOffset);
  std::memcpy(out, m_pWindow + m_dwReadOffset, take);
  m_dwReadOffset += take;
  DWORD result = take;
  out += take;
  n -= take;
  if (n == 0) return result;

  if (m_dwReadOffset >= kKeepBack) {
    std::memmove(m_pWindow, m_pWindow + m_dwReadOffset - kKeepBack, kKeepBack);
    m_cbValid = kKeepBack;
    m_dwReadOffset = kKeepBack;
  }

  if (n < kSmallRead) {
    DWORD got = 0;
    if (RawRead(m_pWindow + m_cbValid, kSmallRead, &got)) {
      m_cbValid += got;
      m_llRawPos += got;
      if (got > 0) result += Read(out, n);
      return result;
    }
  }

  DWORD got = 0;
  if (RawRead(out, n, &got)) {
    result += got;
    m_llRawPos += got;
    // The window must describe the bytes just before the raw position: keep
    // the tail of what was read, so a short seek back still finds it.
    if (got > 0) {
      const DWORD keep = std::min(got, kKeepBack);
      std::memcpy(m_pWindow, out + got - keep, keep);
      m_cbValid = keep;
      m_dwReadOffset = keep;
    }
  }
  return result;
}

LONGLONG CBufferedStream::Seek(LONGLONG offset, int origin) {
  if (m_llLength < 0) m_llLength = GetLength();
  LONGLONG target;
  switch (origin) {
  case 2:
    if (offset != 0) {
      EmptyWindow();
      m_bAtEnd = false;
      m_llRawPos = RawSeek(offset, 2);
      return Tell();
    }
    if (m_llLength < 0) {
      // Learn the length without leaving the source moved.
      const LONGLONG here = m_llRawPos >= 0 ? m_llRawPos : RawSeek(0, 1);
      m_llLength = RawSeek(0, 2);
      if (here >= 0) m_llRawPos = RawSeek(here, 0);
    }
    m_bAtEnd = true;
    return m_llLength;
  case 1:
    if (m_bAtEnd) {
      if (offset == 0) return m_llLength;
      EmptyWindow();
      m_llRawPos = RawSeek(0, 2);
    }
    target = Tell() + offset;
    break;
  case 0:
    target = offset;
    break;
  default:
    return -1;
  }

  m_bAtEnd = false;
  if (m_llRawPos < 0) m_llRawPos = RawSeek(0, 1);
  if (m_llRawPos >= 0 && target >= m_llRawPos - m_cbValid && target <= m_llRawPos) {
    m_dwReadOffset = static_cast<DWORD>(target - (m_llRawPos - m_cbValid));
    return Tell();
  }
  const LONGLONG remembered = Tell();
  EmptyWindow();
  const LONGLONG r = m_llRawPos >= 0 ? RawSeek(target - m_llRawPos, 1) : -1;
  if (r < 0) {
    m_llRawPos = RawSeek(remembered, 0);
    return r;
  }
  m_llRawPos = r;
  return Tell();
}

LONGLONG CBufferedStream::Tell() {
  if (m_llRawPos < 0) m_llRawPos = RawSeek(0, 1);
  return m_llRawPos - static_cast<LONGLONG>(m_cbValid - m_dwReadOffset);
}

// ---- CFileStream ----------------------------------------------------------------

CFileStream::CFileStream(HANDLE file)
    : m_hFile(file), m_pAhead(nullptr), m_cbAhead(0), m_dwAheadOffset(0), m_llFilePos(-1) {}

CFileStream::~CFileStream() {
  delete[] m_pAhead;
  if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
}

LONGLONG CFileStream::GetLength() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(m_hFile, &size)) return -1;
  return size.QuadPart;
}

bool CFileStream::RawRead(void *buffer, DWORD count, DWORD *bytesRead) {
  BYTE *out = static_cast<BYTE *>(buffer);
  DWORD done = std::min(count, m_cbAhead - m_dwAheadOffset);
  if (done > 0) {
    std::memcpy(out, m_pAhead + m_dwAheadOffset, done);
    m_dwAheadOffset += done;
  }
  bool ok = true;
  if (done < count) {
    const DWORD want = count - done;
    DWORD got = 0;
    if (want >= READ_AHEAD || (!m_pAhead && !(m_pAhead = new (std::nothrow) BYTE[READ_AHEAD]))) {
      ok = ReadFile(m_hFile, out + done, want, &got, nullptr) != FALSE;
      if (ok) done += got;
    } else {
      // Empty here: refill the block, then serve from it.
      m_cbAhead = m_dwAheadOffset = 0;
      ok = ReadFile(m_hFile, m_pAhead, READ_AHEAD, &got, nullptr) != FALSE;
      if (ok) {
        m_cbAhead = got;
        m_dwAheadOffset = std::min(want, got);
        std::memcpy(out + done, m_pAhead, m_dwAheadOffset);
        done += m_dwAheadOffset;
      }
    }
    if (m_llFilePos >= 0) m_llFilePos += got;
    // Bytes already handed out from the block stay a success.
    if (!ok && done > 0) ok = true;
  }
  if (bytesRead) *bytesRead = ok ? done : 0;
  return ok;
}

LONGLONG CFileStream::RawSeek(LONGLONG offset, int origin) {
  if (m_llFilePos < 0) {
    m_llFilePos = SeekFile(m_hFile, 0, 1);
    if (m_llFilePos < 0) return -1;
  }
  const LONGLONG here = m_llFilePos - static_cast<LONGLONG>(m_cbAhead - m_dwAheadOffset);
  LONGLONG target;
  switch (origin) {
  case 0:
    target = offset;
    break;
  case 1:
    target = here + offset;
    break;
  case 2: {
    const LONGLONG r = SeekFile(m_hFile, offset, 2);
    if (r >= 0) {
      m_llFilePos = r;
      m_cbAhead = m_dwAheadOffset = 0;
    }
    return r;
  }
  default:
    return -1;
  }
  const LONGLONG blockStart = m_llFilePos - static_cast<LONGLONG>(m_cbAhead);
  if (target >= blockStart && target <= m_llFilePos) {
    m_dwAheadOffset = static_cast<DWORD>(target - blockStart);
    return target;
  }
  const LONGLONG r = target < 0 ? -1 : SeekFile(m_hFile, target, 0);
  if (r < 0) return -1;
  m_llFilePos = r;
  m_cbAhead = m_dwAheadOffset = 0;
  return r;
}

CFileStream *OpenFileStream(LPCWSTR path) {
  HANDLE file = OpenFileByMode(path, 0);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  CFileStream *stream = new (std::nothrow) CFileStream(file);
  if (!stream) CloseFile(file);
  return stream;
}

// ---- CMemoryStream --------------------------------------------------------------

CMemoryStream::CMemoryStream(const void *data, size_t length)
    : m_pData(static_cast<const BYTE *>(data)), m_llSize(static_cast<LONGLONG>(length)), m_llPos(0) {}

LONGLONG CMemoryStream::GetLength() { return m_llSize; }

bool CMemoryStream::RawRead(void *buffer, DWORD count, DWORD *bytesRead) {
  DWORD got = 0;
  if (m_llPos < m_llSize) {
    got = static_cast<DWORD>(std::min<LONGLONG>(count, m_llSize - m_llPos));
    std::memcpy(buffer, m_pData + m_llPos, got);
    m_llPos += got;
  }
  if (bytesRead) *bytesRead = got;
  return true;
}

LONGLONG CMemoryStream::RawSeek(LONGLONG offset, int origin) {
  LONGLONG base;
  switch (origin) {
  case 0:
    base = 0;
    break;
  case 1:
    base = m_llPos;
    break;
  case 2:
    base = m_llSize;
    break;
  default:
    return -1;
  }
  const LONGLONG target = base + offset;
  if (target < 0) return -1;
  m_llPos = target;
  return m_llPos;
}
