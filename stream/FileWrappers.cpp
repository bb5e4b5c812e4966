/*
 * Wraps Win32 file calls so that each failure comes back as -1, 0 or INVALID_HANDLE_VALUE, copies
 * strings between UTF-16 and UTF-8 into zero-filled LocalAlloc buffers, and splits paths by
 * scanning for separators, dots and spaces.
 */
#include "stream/FileWrappers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "win32/taskmem.h"
#include "win32/win32.h"

LONGLONG SeekFile(HANDLE file, LONGLONG distance, DWORD origin) {
  LARGE_INTEGER d, pos;
  d.QuadPart = distance;
  if (!SetFilePointerEx(file, d, &pos, origin)) return -1;
  return pos.QuadPart;
}

void CloseFile(HANDLE file) {
  if (file && file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

DWORD ReadFromFile(HANDLE file, void *buffer, DWORD n) {
  DWORD got = 0;
  if (!ReadFile(file, buffer, n, &got, nullptr)) return 0;
  return got;
}

DWORD WriteToFile(HANDLE file, const void *buffer, DWORD n) {
  DWORD written = 0;
  // A short write counts as failure, so callers see either every byte or 0.
  if (!WriteFile(file, buffer, n, &written, nullptr) || written != n) return 0;
  return n;
}

HANDLE OpenFileByMode(LPCWSTR path, int mode) {
  static const struct {
    DWORD access;
    DWORD creation;
  } kModes[] = {
      {GENERIC_READ, OPEN_EXISTING},
      {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING},
      {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS},
      {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS},
  };
  // Paths are UTF-16 throughout on this platform, so there is no second,
  // narrow-path attempt to make.
  if (!path || mode < 0 || mode > 3) return INVALID_HANDLE_VALUE;
  // mode selects a row of kModes; the share mode admits other readers only.
  return CreateFileW(path, kModes[mode].access, FILE_SHARE_READ, nullptr, kModes[mode].creation,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

CNarrowString::CNarrowString(LPCWSTR text) : m_psz(nullptr) {
  const std::string s = text ? WideToUtf8(text) : std::string();
  const size_t wideLength = text ? static_cast<size_t>(lstrlenW(text)) : 0;
  // LPTR zero-fills, so the terminator is already in place; "abc" gives max(3 * 2 + 2, 4) = 8
  // bytes, and a null text gives an empty string rather than null unless allocation fails.
  const size_t bytes = std::max(wideLength * 2 + 2, s.size() + 1);
  m_psz = static_cast<LPSTR>(LocalAlloc(LPTR, bytes));
  if (m_psz) std::memcpy(m_psz, s.data(), s.size());
}

CNarrowString::~CNarrowString() {
  if (m_psz) LocalFree(m_psz);
}

CWideString::CWideString(LPCSTR text) : m_pwsz(nullptr) {
  const std::u16string w = text ? Utf8ToWide(text) : std::u16string();
  const size_t narrowLength = text ? std::strlen(text) : 0;
  // Sized in WCHARs and zero-filled as in CNarrowString, so the copy needs no explicit terminator.
  const size_t units = std::max(narrowLength + 1, w.size() + 1);
  m_pwsz = static_cast<LPWSTR>(LocalAlloc(LPTR, units * sizeof(WCHAR)));
  if (m_pwsz) std::memcpy(m_pwsz, w.data(), w.size() * sizeof(WCHAR));
}

CWideString::~CWideString() {
  if (m_pwsz) LocalFree(m_pwsz);
}

LPVOID AllocZeroedTaskMem(SIZE_T n) {
  LPVOID p = CoTaskMemAlloc(n);
  if (p) std::memset(p, 0, n);
  return p;
}

namespace {
bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }
WCHAR FoldCase(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c - u'A' + u'a') : c; }
}  // namespace

LPCWSTR FindPathFileName(LPCWSTR path) {
  if (!path) return nullptr;
  LPCWSTR name = path;
  // A separator followed by the terminator is not taken, so "a\b\" yields "b\".
  for (LPCWSTR p = path; *p; ++p)
    if (IsSeparator(*p) && p[1]) name = p + 1;
  return name;
}

LPCWSTR FindPathExtension(LPCWSTR path) {
  if (!path) return nullptr;
  LPCWSTR dot = nullptr;
  LPCWSTR p = path;
  for (; *p; ++p) {
    // A separator or a space after the last dot discards it: "dir.x\file" and "a.b c" both yield
    // the terminator.
    if (IsSeparator(*p) || *p == u' ')
      dot = nullptr;
    else if (*p == u'.')
      dot = p;
  }
  return dot ? dot : p;
}

bool HasMpegFileExtension(LPCWSTR path) {
  LPCWSTR ext = FindPathExtension(path);
  if (!ext || *ext != u'.') return false;
  const WCHAR c0 = FoldCase(ext[1]);
  // ext[2] is read only when ext[1] is not the terminator; ".m" gives false.
  const WCHAR c1 = c0 ? FoldCase(ext[2]) : 0;
  return c0 == u'm' && (c1 == u'p' || c1 == u'1' || c1 == u'2');
}

bool PathIsPrefixOf(LPCWSTR a, LPCWSTR b) {
  if (!a || !b || !*a) return false;
  size_t i = 0;
  // b running out before a, or any case-folded mismatch, means no prefix; a[i - 1] exists because
  // a is non-empty.
  for (; a[i]; ++i)
    if (!b[i] || FoldCase(a[i]) != FoldCase(b[i])) return false;
  // Whole path elements only: "C:\dir" is a prefix of "C:\dir\x", not of "C:\dirx".
  return !b[i] || IsSeparator(b[i]) || IsSeparator(a[i - 1]);
}
