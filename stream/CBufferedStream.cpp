#include "stream/CBufferedStream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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

// The read-ahead worker of a CFileStream: reads whole blocks in order from
// the handle's file pointer into a ring; Take swaps the oldest one with the
// caller's block. It owns the file pointer while it runs.
class CReadAhead {
public:
  enum { BLOCK = CFileStream::READ_AHEAD, COUNT = CFileStream::READ_AHEAD_BLOCKS };

  // Throws when memory or the thread cannot be had.
  explicit CReadAhead(HANDLE file) : m_hFile(file) {
    for (auto &slot : m_slots) slot.data.reset(new BYTE[BLOCK]);
    m_thread = std::thread(&CReadAhead::Worker, this);
  }
  ~CReadAhead() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
    }
    m_work.notify_one();
    m_thread.join();
  }
  CReadAhead(const CReadAhead &) = delete;
  CReadAhead &operator=(const CReadAhead &) = delete;

  // Swaps *block (BLOCK bytes) with the next block read ahead. False, and
  // nothing swapped, when that block came back short or with an error: the
  // caller reads it again itself.
  bool Take(BYTE **block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_taken.wait(lock, [this] { return m_nFilled > 0; });
    Slot &slot = m_slots[m_nHead];
    if (!slot.ok || slot.got != BLOCK) return false;
    BYTE *taken = slot.data.release();
    slot.data.reset(*block);
    *block = taken;
    m_nHead = (m_nHead + 1) % COUNT;
    --m_nFilled;
    // Woken only when half the ring is free: one wake for several blocks.
    const bool wake = m_bIdle && m_nFilled <= COUNT / 2;
    lock.unlock();
    if (wake) m_work.notify_one();
    return true;
  }

private:
  struct Slot {
    std::unique_ptr<BYTE[]> data;
    DWORD got = 0;
    bool ok = false;
  };

  void Worker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_bStop) return;
      if (m_nFilled == COUNT || m_bShort) {
        m_bIdle = true;
        m_work.wait(lock);
        m_bIdle = false;
        continue;
      }
      Slot &slot = m_slots[(m_nHead + m_nFilled) % COUNT];
      lock.unlock();
      DWORD got = 0;
      const bool ok = ReadFile(m_hFile, slot.data.get(), BLOCK, &got, nullptr) != FALSE;
      lock.lock();
      slot.got = got;
      slot.ok = ok;
      ++m_nFilled;
      // Nothing is read past a short block: the caller takes over there.
      if (!ok || got != BLOCK) m_bShort = true;
      m_taken.notify_one();
    }
  }

  HANDLE m_hFile;
  Slot m_slots[COUNT];
  int m_nHead = 0;
  int m_nFilled = 0;
  bool m_bShort = false;
  bool m_bIdle = false;
  bool m_bStop = false;
  std::mutex m_mutex;
  std::condition_variable m_work, m_taken;
  std::thread m_thread;
};

namespace {
// Whole blocks read in order before the worker starts: short-lived readers
// (analysis, locating) never start one.
const int kInOrderBeforeReadAhead = 8;
// Workers alive in the process at most. An edit script keeps a reader open
// per segment, and each worker holds its ring until its reader seeks or
// goes: the cap keeps that memory fixed whatever the number of segments.
const int kMaxReadAheads = 4;
std::atomic<int> g_nReadAheads{0};
}  // namespace

CFileStream::CFileStream(HANDLE file)
    : m_hFile(file), m_pAhead(nullptr), m_cbAhead(0), m_dwAheadOffset(0), m_llFilePos(-1), m_nInOrder(0),
      m_pReadAhead(nullptr) {}

CFileStream::~CFileStream() {
  if (m_pReadAhead) {
    delete m_pReadAhead;
    g_nReadAheads.fetch_sub(1);
  }
  delete[] m_pAhead;
  if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
}

LONGLONG CFileStream::GetLength() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(m_hFile, &size)) return -1;
  return size.QuadPart;
}

bool CFileStream::StopReadAhead() {
  m_nInOrder = 0;
  if (!m_pReadAhead) return true;
  delete m_pReadAhead;
  m_pReadAhead = nullptr;
  g_nReadAheads.fetch_sub(1);
  if (SeekFile(m_hFile, m_llFilePos, 0) >= 0) return true;
  // The position is lost: forget the block too; the next seek asks again.
  m_llFilePos = -1;
  m_cbAhead = m_dwAheadOffset = 0;
  return false;
}

bool CFileStream::Refill(DWORD *got) {
  m_cbAhead = m_dwAheadOffset = 0;
  *got = 0;
  if (m_pReadAhead) {
    if (m_pReadAhead->Take(&m_pAhead)) {
      *got = READ_AHEAD;
      m_cbAhead = READ_AHEAD;
      m_llFilePos += READ_AHEAD;
      return true;
    }
    if (!StopReadAhead()) return false;
  }
  const bool ok = ReadFile(m_hFile, m_pAhead, READ_AHEAD, got, nullptr) != FALSE;
  if (m_llFilePos >= 0) m_llFilePos += *got;
  if (!ok) {
    m_nInOrder = 0;
    return false;
  }
  m_cbAhead = *got;
  if (*got != READ_AHEAD || m_llFilePos < 0) {
    m_nInOrder = 0;
  } else if (++m_nInOrder >= kInOrderBeforeReadAhead) {
    if (g_nReadAheads.fetch_add(1) < kMaxReadAheads) {
      try {
        m_pReadAhead = new CReadAhead(m_hFile);
      } catch (...) {
        m_pReadAhead = nullptr;  // read on without it
      }
    }
    if (!m_pReadAhead) {
      g_nReadAheads.fetch_sub(1);
      m_nInOrder = 0;
    }
  }
  return true;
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
      ok = StopReadAhead() && ReadFile(m_hFile, out + done, want, &got, nullptr) != FALSE;
      if (ok) done += got;
      if (m_llFilePos >= 0) m_llFilePos += got;
      m_cbAhead = m_dwAheadOffset = 0;
    } else {
      // Empty here: refill the block, then serve from it.
      ok = Refill(&got);
      if (ok) {
        m_dwAheadOffset = std::min(want, got);
        std::memcpy(out + done, m_pAhead, m_dwAheadOffset);
        done += m_dwAheadOffset;
      }
    }
    // Bytes already handed out from the block stay a success.
    if (!ok && done > 0) ok = true;
  }
  if (bytesRead) *bytesRead = ok ? done : 0;
  return ok;
}

LONGLONG CFileStream::RawSeek(LONGLONG offset, int origin) {
  if (m_llFilePos < 0) {
    StopReadAhead();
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
    StopReadAhead();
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
  if (target < 0) return -1;
  StopReadAhead();
  const LONGLONG r = SeekFile(m_hFile, target, 0);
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
