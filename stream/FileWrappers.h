// Thin file wrappers and string helpers shared by the stream library, the
// edit script and the multiplexer. They report failure as -1, 0 or
// INVALID_HANDLE_VALUE and never raise.
#pragma once

#include "win32/types.h"

// New position, or -1 on failure. origin: FILE_BEGIN, FILE_CURRENT, FILE_END.
LONGLONG SeekFile(HANDLE file, LONGLONG distance, DWORD origin);
void CloseFile(HANDLE file);
// Bytes read, 0 on failure.
DWORD ReadFromFile(HANDLE file, void *buffer, DWORD n);
// n, or 0 on failure.
DWORD WriteToFile(HANDLE file, const void *buffer, DWORD n);
// mode 0 read an existing file; 1 read/write an existing file; 2 create or
// truncate for read/write; 3 open or create for read/write. Other readers are
// allowed, writers are not. INVALID_HANDLE_VALUE on failure or another mode.
HANDLE OpenFileByMode(LPCWSTR path, int mode);

// An ANSI (here: UTF-8) copy of a wide string, freed with the object.
class CNarrowString {
public:
  explicit CNarrowString(LPCWSTR text);
  ~CNarrowString();
  CNarrowString(const CNarrowString &) = delete;
  CNarrowString &operator=(const CNarrowString &) = delete;
  operator LPCSTR() const { return m_psz; }
  LPCSTR c_str() const { return m_psz; }

private:
  LPSTR m_psz;
};

// A wide copy of an ANSI (UTF-8) string, freed with the object.
class CWideString {
public:
  explicit CWideString(LPCSTR text);
  ~CWideString();
  CWideString(const CWideString &) = delete;
  CWideString &operator=(const CWideString &) = delete;
  operator LPCWSTR() const { return m_pwsz; }
  LPCWSTR c_str() const { return m_pwsz; }

private:
  LPWSTR m_pwsz;
};

// n bytes of zero-filled COM task memory; null when allocation fails.
LPVOID AllocZeroedTaskMem(SIZE_T n);

// The extension of a path (pointer to its '.', or to the terminator when there
// is none), as the shell's PathFindExtension answers it.
LPCWSTR FindPathExtension(LPCWSTR path);
// The file-name part of a path (after the last '/' or '\').
LPCWSTR FindPathFileName(LPCWSTR path);
// True when the extension begins, in any case, with mp, m1 or m2 (mp3, mpa,
// mpg, m1a, m2a, ...).
bool HasMpegFileExtension(LPCWSTR path);
// True when a is a non-empty leading part of b, compared without case.
bool PathIsPrefixOf(LPCWSTR a, LPCWSTR b);
