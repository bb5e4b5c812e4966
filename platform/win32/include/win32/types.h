// Basic Win32 types, HRESULT codes and GUIDs.
//
// Sizes follow the Windows LLP64 model where data crosses files or
// interfaces: LONG and DWORD are 32 bits, LONGLONG 64. WCHAR is UTF-16
// (char16_t) because texts are exchanged by byte size ((length + 1) * 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef uint64_t QWORD;
// BOOL is a 32-bit int, so any nonzero value counts as true, but only 1 compares equal to TRUE.
typedef int32_t BOOL;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef BYTE *PBYTE;
typedef BYTE *LPBYTE;
typedef DWORD *PDWORD;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR *LPOLESTR;
typedef const WCHAR *LPCOLESTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef void *HANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HWND;
typedef HANDLE HKEY_HANDLE;
// HRESULT is a signed 32-bit value, so codes with the top bit set are negative, and that sign is
// what SUCCEEDED and FAILED test.
typedef LONG HRESULT;
typedef LONGLONG REFERENCE_TIME;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// A pointer with every bit set, distinct from nullptr: CreateFileW and FindFirstFileW return this
// value, not null, when they fail.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define STDMETHOD(name) virtual HRESULT name
#define STDMETHOD_(type, name) virtual type name
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define PURE = 0

// These helpers mask out fields of a 32-bit value, and bits above 32 are ignored:
// LOWORD(0x12345678) is 0x5678, HIWORD is 0x1234, LOBYTE is 0x78 and HIBYTE is 0x56.
inline constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
inline constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline constexpr BYTE LOBYTE(DWORD_PTR v) { return static_cast<BYTE>(v & 0xFF); }
inline constexpr BYTE HIBYTE(DWORD_PTR v) { return static_cast<BYTE>((v >> 8) & 0xFF); }
// Builds the value back from its halves: MAKELONG(0x5678, 0x1234) is 0x12345678.
inline constexpr DWORD MAKELONG(WORD lo, WORD hi) { return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16); }
// The shift is done in int and then truncated to 16 bits: MAKEWORD(0x34, 0x12) is 0x1234.
inline constexpr WORD MAKEWORD(BYTE lo, BYTE hi) { return static_cast<WORD>(lo | (hi << 8)); }

// Large integers as the Win32 file functions take them.
union LARGE_INTEGER {
  // On a little-endian machine LowPart shares memory with the low 32 bits of QuadPart. For
  // example, QuadPart 0x100000002 reads as LowPart 2 and HighPart 1, which SetFilePointer and
  // GetFileSize rely on.
  struct {
    DWORD LowPart;
    // HighPart is signed, so a QuadPart of -1 reads as HighPart -1 and LowPart 0xFFFFFFFF.
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// A 64-bit count of 100 ns units, split into two 32-bit halves. The low half comes first.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
struct SIZE {
  LONG cx, cy;
};

// ---- HRESULT -------------------------------------------------------------
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Only the sign bit decides: S_FALSE (1) succeeds, and any code with the top bit set fails.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// For E_OUTOFMEMORY (0x8007000E), HRESULT_CODE gives 0x000E (14, ERROR_OUTOFMEMORY) and
// HRESULT_FACILITY gives 0x8007 & 0x1FFF = 7, which is FACILITY_WIN32.
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#define FACILITY_WIN32 7
#define FACILITY_ITF 4
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

// The fields are ORed without masking, so a code wider than 16 bits spills into the facility.
// MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, 5) is 0x80070005, equal to E_ACCESSDENIED.
inline constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
  return static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) |
                              static_cast<uint32_t>(code));
}
// Zero, and values that are already negative as HRESULTs, pass through unchanged. Any other code
// keeps its low 16 bits under facility 7 with the error bit set, so ERROR_ACCESS_DENIED (5)
// becomes 0x80070005 and ERROR_SUCCESS stays S_OK.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
  return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                        : static_cast<HRESULT>((err & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// The value goes through uint32_t so that hex literals above 0x7FFFFFFF become negative HRESULTs,
// which FAILED then recognises.
#define _HR(x) static_cast<HRESULT>(static_cast<uint32_t>(x))
#define S_OK _HR(0)
#define S_FALSE _HR(1)
#define NOERROR S_OK
#define E_UNEXPECTED _HR(0x8000FFFF)
#define E_NOTIMPL _HR(0x80004001)
#define E_OUTOFMEMORY _HR(0x8007000E)
#define E_INVALIDARG _HR(0x80070057)
#define E_NOINTERFACE _HR(0x80004002)
#define E_POINTER _HR(0x80004003)
#define E_HANDLE _HR(0x80070006)
#define E_ABORT _HR(0x80004004)
#define E_FAIL _HR(0x80004005)
#define E_ACCESSDENIED _HR(0x80070005)
#define E_PENDING _HR(0x8000000A)
#define CLASS_E_NOAGGREGATION _HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE _HR(0x80040111)
#define REGDB_E_CLASSNOTREG _HR(0x80040154)
#define REGDB_E_READREGDB _HR(0x80040150)
#define REGDB_E_WRITEREGDB _HR(0x80040151)
#define CO_E_NOTINITIALIZED _HR(0x800401F0)
#define CO_E_DLLNOTFOUND _HR(0x800401F8)
#define CO_E_ERRORINDLL _HR(0x800401F9)
#define CO_E_CLASSSTRING _HR(0x800401F3)
#define RPC_E_CHANGED_MODE _HR(0x80010106)
#define SELFREG_E_CLASS _HR(0x80040201)
#define STG_E_INVALIDFUNCTION _HR(0x80030001)
#define STG_E_MEDIUMFULL _HR(0x80030070)
#define STG_E_WRITEFAULT _HR(0x8003001D)
#define STG_E_READFAULT _HR(0x8003001E)

// ---- Win32 error codes that reach callers ---------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_DIRECTORY 267L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_NOT_FOUND 1168L
#define ERROR_SET_NOT_FOUND 1170L
#define ERROR_CANCELLED 1223L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_KEY_DELETED 1018L
#define ERROR_TIMEOUT 1460L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L

// ---- GUID ----------------------------------------------------------------
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// The comparison and hash below treat a GUID as 16 raw bytes, so the struct must have exactly this
// size with no padding.
static_assert(sizeof(GUID) == 16, "GUID layout");
typedef GUID IID;
typedef GUID CLSID;
typedef GUID FMTID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;
typedef GUID *LPGUID;
typedef CLSID *LPCLSID;

// Compares all 16 bytes at once. Since there is no padding, this equals a field-by-field
// comparison.
inline bool operator==(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
// Orders by raw bytes, which gives a strict total order for std::map and sorting. On a
// little-endian machine this order does not follow the numeric value of Data1.
inline bool operator<(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
// The bool result converts to the BOOL values 1 or 0.
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline BOOL IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }
#define InlineIsEqualGUID IsEqualGUID

// DEFINE_GUID(name, l, w1, w2, b1..b8) defines an inline constant usable from any header.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// Lets GUID serve as a key of std::unordered_map and std::unordered_set.
template <>
struct std::hash<GUID> {
  size_t operator()(const GUID &g) const noexcept {
    // The two 8-byte halves are copied out with memcpy, so the GUID's 4-byte alignment does not
    // matter. The first half is multiplied by an odd 64-bit constant before it is XORed with the
    // second.
    uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char *>(&g) + 8, 8);
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};
