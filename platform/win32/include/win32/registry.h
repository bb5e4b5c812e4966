// The registry: three hives kept as text files in the registry editor's export
// format ("Windows Registry Editor Version 5.00"), one file per hive, in the
// folder named by TRELLANT_REGISTRY_DIR (default: $XDG_CONFIG_HOME/trellant/registry,
// or ~/.config/trellant/registry).
//
// Every change is a read-modify-write of the hive file under an exclusive
// lock on "<hive>.lock", written to a temporary file and renamed over the
// old one: a crash never leaves a half-written hive, and two processes that
// write at once both keep their changes. Reads load the file when it changed
// since the last load. Key names compare without regard to ASCII case, as on
// Windows; value names likewise. Subkeys enumerate in alphabetical order
// ignoring ASCII case, values in the order they were first set. The files are
// UTF-8 (the registry editor writes UTF-16) with LF line ends; a hive file
// that cannot be parsed is left untouched and every call on that hive
// answers ERROR_REGISTRY_CORRUPT (the file and line go to standard error).
//
// An HKEY from RegOpenKeyExW / RegCreateKeyExW names a path: when another
// caller deletes that key, calls on the handle answer ERROR_KEY_DELETED.
#pragma once

#include <string>

#include "win32/win32.h"

typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// All return a Win32 error code (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_MORE_DATA for a short buffer with the needed
// size in *cbData, ERROR_NO_MORE_ITEMS at the end of an enumeration,
// ERROR_REGISTRY_CORRUPT when a hive file cannot be parsed, ERROR_CANTWRITE
// when it cannot be written).
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                     LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LONG RegCloseKey(HKEY key);
// REG_SZ data is UTF-16 with its terminator; its size is (length + 1) * 2.
// String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) set without a final
// terminator gets one. Key names are at most 255 characters; names holding a
// line break are refused (ERROR_INVALID_PARAMETER), as is a subkey path with
// an empty element or a leading backslash (ERROR_BAD_PATHNAME).
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE *data, DWORD cbData);
// RegSetValueW sets the default value of subKey (created when missing) to a REG_SZ.
LONG RegSetValueW(HKEY key, LPCWSTR subKey, DWORD type, LPCWSTR data, DWORD cbData);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED otherwise, as on Windows).
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Deletes a key and everything below it.
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR cls,
                   LPDWORD cchClass, FILETIME *lastWrite);
LONG RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD cchName);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD cbData);
LONG RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                      LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME *lastWrite);

// The folder that holds the hive files (for tests and tools).
std::u16string RegistryDirectory();
