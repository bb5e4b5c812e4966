// Last-error values, errno mapping, local/global memory and the environment.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

namespace {
// Kept per thread so each thread sees only its own last error; it starts at ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// Several errno values map to one code, so the mapping cannot be reversed; anything unlisted
// becomes ERROR_GEN_FAILURE.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_HANDLE_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_WRITE_FAULT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// ---- Memory ----------------------------------------------------------------------

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request for zero bytes allocates one, so a non-null result always marks success.
  void *mem = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!mem) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return mem;
}

HLOCAL LocalFree(HLOCAL mem) {
  // Always returns null, the success result on Windows; a null argument is passed to free, which
  // ignores it.
  std::free(mem);
  return nullptr;
}

// Only the GMEM_ZEROINIT bit of flags reaches LocalAlloc; every other global-memory flag is
// dropped.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return LocalAlloc(flags & GMEM_ZEROINIT, bytes); }
HGLOBAL GlobalFree(HGLOBAL mem) { return LocalFree(mem); }

// ---- Environment -------------------------------------------------------------------

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  // A null name is treated like an unset variable and reports ERROR_ENVVAR_NOT_FOUND.
  const char *value = name ? std::getenv(WideToUtf8(name).c_str()) : nullptr;
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return win32::CopyOut(Utf8ToWide(value), buffer, size);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace win32 {

DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD cch) {
  // Too small returns the size needed with the terminator; success returns the length without it:
  // "abc" with cch 3 gives 4, with cch 4 copies and gives 3.
  if (!buffer || cch <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::char_traits<char16_t>::copy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

std::string NativePath(std::u16string_view path) {
  std::string out = WideToUtf8(path);
  // Only separators change; a drive prefix such as "C:" is left as it is.
  for (char &c : out)
    if (c == '\\') c = '/';
  return out;
}

// A null path converts to an empty string.
std::string NativePath(LPCWSTR path) { return path ? NativePath(std::u16string_view(path)) : std::string(); }

}  // namespace win32
