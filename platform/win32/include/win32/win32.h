// The Win32 kernel services the system uses, on Linux.
//
// Names, signatures and semantics follow Win32 wherever a caller relies on
// them. Every HANDLE is a kernel object of this layer (file, event,
// semaphore, mutex, thread); CloseHandle frees any of them and the wait
// functions take events, semaphores, mutexes and threads.
//
// Paths are UTF-16 at the interface and UTF-8 at the operating system.
// Backslashes in paths are taken as separators and become '/', so paths
// built the Windows way ("folder\\name") work; a backslash can therefore not
// be part of a file name. Linux paths are case-sensitive: a path names
// exactly one file, and no function here folds case. Callers that must match
// names in any case (DVD title-set names) do so themselves over a directory
// listing.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "win32/types.h"

// ---- UTF-16 text ---------------------------------------------------------
// Invalid sequences (lone surrogates, bad UTF-8) become U+FFFD.
std::string WideToUtf8(const WCHAR *text);
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);

int lstrlenW(LPCWSTR s);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
// Ordinal comparison of code units (Windows compares by locale); -1, 0 or 1.
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// Compares ignoring the case of ASCII letters and of Latin-1 letters.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
WCHAR *CharUpperW(WCHAR *s);
WCHAR *CharLowerW(WCHAR *s);

// printf-style formatting into UTF-16. Understands flags, width, precision
// and the conversions d i u x X o c s S e f g p %, with the size prefixes
// h l ll I64 z. In wide functions %s and %ls take a WCHAR string, %hs a
// char string (UTF-8); %c takes a WCHAR, %hc a char. Sizes are Windows':
// %ld and %lx take a 32-bit LONG/DWORD, %lld and %I64d 64 bits, %zu and %Iu a
// size_t. %p prints 16 upper-case hex digits. A null string prints "(null)".
// wsprintfW/wvsprintfW write at most 1024 characters with the terminator, as
// on Windows. wnsprintfW/wvnsprintfW write at most `count` with the
// terminator and return -1 when the text was cut (the buffer then holds the
// cut, terminated text). FormatW/VFormatW have no limit.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int wvnsprintfW(LPWSTR buffer, int count, LPCWSTR format, va_list args);
int wnsprintfW(LPWSTR buffer, int count, LPCWSTR format, ...);
std::u16string FormatW(LPCWSTR format, ...);
std::u16string VFormatW(LPCWSTR format, va_list args);

// ---- GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" -----------------------
// Upper-case hexadecimal on output; either case accepted on input.
std::u16string GuidToString(REFGUID guid);
std::string GuidToStringA(REFGUID guid);
// Accepts the text with or without braces; false on any other form.
bool GuidFromString(std::u16string_view text, GUID *guid);
bool GuidFromStringA(std::string_view text, GUID *guid);
// COM's names for the same conversions. StringFromGUID2 returns the number of
// characters written including the terminator, 0 when cchMax is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, IID *iid);

// ---- Errors ------------------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD error);
// Maps an errno value to the nearest Win32 error code.
DWORD Win32ErrorFromErrno(int err);

// ---- Memory --------------------------------------------------------------------
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL mem);

// ---- Files -------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED *LPOVERLAPPED;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW *LPWIN32_FIND_DATAW;

// Share modes are enforced between handles of this process: a second open
// that the first handle's share mode forbids fails with
// ERROR_SHARING_VIOLATION, as on Windows. Other processes are not checked.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation, DWORD flags,
                   HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER *newPosition, DWORD method);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryW(LPCWSTR path);
// CreateFileW refuses directories (ERROR_ACCESS_DENIED); with CREATE_ALWAYS
// and OPEN_ALWAYS, GetLastError is ERROR_ALREADY_EXISTS when the file existed.
// Regular files carry FILE_ATTRIBUTE_ARCHIVE (there is no archive bit on Linux);
// files without write permission FILE_ATTRIBUTE_READONLY; names starting with '.' are hidden.
DWORD GetFileAttributesW(LPCWSTR path);
// Wildcards '*' and '?' in the last path element only, matched case-sensitively.
// As on Windows "name.*" also matches "name" (so "*.*" matches everything)
// and the listing includes "." and "..". Entries come sorted by name; the
// listing is taken when FindFirstFileW is called.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);
// The temporary folder ($TMPDIR or /tmp) with a trailing '/'. Returns the length.
DWORD GetTempPathW(DWORD cch, LPWSTR buffer);
// "<path>/<prefix up to 3 chars><hex>.tmp"; with unique == 0 the file is created.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFile);
DWORD GetCurrentDirectoryW(DWORD cch, LPWSTR buffer);
// The path of the executable (module == nullptr) or of a loaded library.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD cch);
DWORD GetFullPathNameW(LPCWSTR path, DWORD cch, LPWSTR buffer, LPWSTR *filePart);

// ---- Handles and synchronisation ------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target, DWORD access,
                     BOOL inherit, DWORD options);
#define DUPLICATE_SAME_ACCESS 0x2
HANDLE GetCurrentProcess();

// Recursive lock; the owner may enter again (TryEnter too).
struct CRITICAL_SECTION {
  void *impl;
};
typedef CRITICAL_SECTION *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release, LONG *previous);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Names given to events, semaphores and mutexes are known within this
// process only: a second Create with the name returns a new handle to the
// same object and sets ERROR_ALREADY_EXISTS. A mutex whose owner thread ends
// is abandoned: the next wait on it returns WAIT_ABANDONED_0 + i. PulseEvent
// releases the threads waiting at that moment (one for an auto-reset event).
//
// Waits on events, semaphores, mutexes and threads (signalled when ended).
// Wait-any takes the lowest signalled index; wait-all takes all objects at
// once or none.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

typedef DWORD(STDMETHODCALLTYPE *LPTHREAD_START_ROUTINE)(LPVOID);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Priorities are recorded and reported; Linux threads keep the normal priority.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
[[noreturn]] void ExitThread(DWORD exitCode);
DWORD GetCurrentThreadId();
// A pseudo handle meaning "the calling thread" (for Set/GetThreadPriority).
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
void Sleep(DWORD milliseconds);

LONG InterlockedIncrement(LONG volatile *value);
LONG InterlockedDecrement(LONG volatile *value);
LONG InterlockedExchange(LONG volatile *target, LONG value);
LONG InterlockedExchangeAdd(LONG volatile *target, LONG value);
LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile *target, PVOID value);

// Milliseconds since an arbitrary start (monotonic).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD timeGetTime();
BOOL QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
// The performance counter counts 100 ns units (frequency 10 MHz).
// 100 ns units since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(FILETIME *time);

// ---- Libraries -----------------------------------------------------------------
typedef void (*FARPROC)();
HMODULE LoadLibraryW(LPCWSTR path);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
// The text of the last loader failure (dlerror), for diagnostics.
std::string GetLastLoaderError();

// ---- Message boxes and message texts ----------------------------------------
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_TASKMODAL 0x00002000u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

// Without a GUI the text goes to standard error and the default button is
// answered (IDOK, or IDYES / IDNO... the first button of the set, or the one
// MB_DEFBUTTON2 / MB_DEFBUTTON3 names). The GUI
// layer installs a handler that shows a real dialog.
typedef int (*MessageBoxHandler)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
// Looks the code up in the message table of `source` (FROM_HMODULE, a table
// registered with RegisterMessageTable) or among the system's texts
// (FROM_SYSTEM: Win32 error codes and their HRESULT_FROM_WIN32 forms, and the
// common COM HRESULTs). With FROM_HMODULE a null `source` searches every
// registered table (the program's own messages). Inserts %1..%99 take
// pointer-sized arguments from `args` (a va_list*, or with ARGUMENT_ARRAY a
// DWORD_PTR array), formatted as a WCHAR string unless "%1!d!"-style says
// otherwise. System texts end with "\r\n" as on Windows. With
// ALLOCATE_BUFFER, `buffer` is really an LPWSTR* receiving a LocalAlloc block.
// Returns the number of characters, 0 when not found (ERROR_MR_MID_NOT_FOUND).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list *args);
struct MessageTableEntry {
  DWORD id;
  const char16_t *text;
};
// A message table is any stable array of entries; the returned handle is what
// FormatMessageW takes as `source` with FORMAT_MESSAGE_FROM_HMODULE.
LPCVOID RegisterMessageTable(const MessageTableEntry *entries, size_t count);

// Writes a line for a developer (standard error when TRELLANT_DEBUG is set).
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);

// ---- Environment -----------------------------------------------------------------
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
