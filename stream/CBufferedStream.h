// The reader abstraction of the stream library.
//
// CBufferedStream reads from a subclass's raw source through a small window,
// so that header-sized reads and short seeks back (up to 4 bytes) are cheap
// while large reads (256 bytes or more) go straight into the caller's
// buffer. Positions and lengths are 64-bit.
//
// A reader is used by one thread at a time; it holds no lock.
#pragma once

#include "win32/types.h"

class CBufferedStream {
public:
  enum { WINDOW_SIZE = 55000 };

  CBufferedStream();
  virtual ~CBufferedStream();
  CBufferedStream(const CBufferedStream &) = delete;
  CBufferedStream &operator=(const CBufferedStream &) = delete;

  // Total length in bytes; the base returns 0. -1 when it cannot be had.
  virtual LONGLONG GetLength();
  // Reads up to count bytes at the raw position; false on failure.
  virtual bool RawRead(void *buffer, DWORD count, DWORD *bytesRead) = 0;
  // Moves the raw position (origin 0 begin, 1 current, 2 end); the new
  // position or -1.
  virtual LONGLONG RawSeek(LONGLONG offset, int origin) = 0;

  // Copies up to n bytes; fewer at the end of the data or when the raw read
  // fails (callers treat a short read as the end). After Seek(0, 2) it returns
  // 0 until the reader is moved again.
  DWORD Read(void *buffer, DWORD n);
  // origin 0 begin, 1 current, 2 end. Returns the new position, or a negative
  // value on failure with the reader left where it was. Seek(0, 2) answers the
  // length without moving the underlying source.
  LONGLONG Seek(LONGLONG offset, int origin);
  // The reading position.
  LONGLONG Tell();

protected:
  void EmptyWindow();

  BYTE *m_pWindow;       // WINDOW_SIZE bytes
  DWORD m_cbValid;       // bytes held in the window
  DWORD m_dwReadOffset;  // read pointer into the window
  bool m_bAtEnd;         // set by Seek(0, 2)
  LONGLONG m_llRawPos;   // source position just after the window's last byte
  LONGLONG m_llLength;   // cached length, -1 while unknown
};

// A reader over one file, opened read-only.
//
// The base window sends each packet's payload straight to RawRead, so a
// program stream costs two raw reads a pack; RawRead therefore reads the file
// in blocks of READ_AHEAD bytes and serves small reads from the block (large
// ones go straight to the file). After a few blocks read in order, a worker
// thread reads the following blocks ahead (READ_AHEAD_BLOCKS of them), so
// the kernel's copy overlaps the caller's work; a seek out of the block, a
// large read or a short block stops it. At most four readers of the process
// have a worker at a time (the others read as before). RawSeek answers and
// moves the position the caller sees; the handle's own file pointer runs
// ahead of it by what is held (GetHandle's users must not rely on it).
class CReadAhead;

class CFileStream : public CBufferedStream {
public:
  enum { READ_AHEAD = 64 * 1024, READ_AHEAD_BLOCKS = 8 };

  explicit CFileStream(HANDLE file);
  ~CFileStream() override;

  LONGLONG GetLength() override;
  bool RawRead(void *buffer, DWORD count, DWORD *bytesRead) override;
  LONGLONG RawSeek(LONGLONG offset, int origin) override;

  HANDLE GetHandle() const { return m_hFile; }

private:
  // Ends the worker and puts the file pointer back just after the held
  // bytes; false when that fails (the position is then unknown).
  bool StopReadAhead();
  // Refills the block at the current position; false when ReadFile fails.
  bool Refill(DWORD *got);

  HANDLE m_hFile;
  BYTE *m_pAhead;          // READ_AHEAD bytes, allocated on the first small read
  DWORD m_cbAhead;         // bytes held
  DWORD m_dwAheadOffset;   // next byte to hand out
  LONGLONG m_llFilePos;    // file position just after the held bytes, -1 while unknown
  int m_nInOrder;          // whole blocks read one after another
  CReadAhead *m_pReadAhead;  // the worker, or null
};

// Opens path read-only (OpenFileByMode mode 0); null when it cannot be opened.
// The caller deletes the reader.
CFileStream *OpenFileStream(LPCWSTR path);

// A reader over bytes in memory (not copied; they must outlive the reader).
// Used where data arrive as a buffer, and by tests.
class CMemoryStream : public CBufferedStream {
public:
  CMemoryStream(const void *data, size_t length);

  LONGLONG GetLength() override;
  bool RawRead(void *buffer, DWORD count, DWORD *bytesRead) override;
  LONGLONG RawSeek(LONGLONG offset, int origin) override;

private:
  const BYTE *m_pData;
  LONGLONG m_llSize;
  LONGLONG m_llPos;
};
