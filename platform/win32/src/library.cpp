// Libraries through dlopen: an HMODULE is the dlopen handle.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "internal.h"

namespace {

// Text of the last dlopen or dlsym failure on the calling thread, read back through
// GetLastLoaderError; a thread never sees another thread's failures.
thread_local std::string t_loaderError;

std::mutex &ModulesLock() {
  // Allocated once and never freed, so the lock stays usable even while other static objects are
  // being destroyed.
  static auto *lock = new std::mutex;
  return *lock;
}
// Load counts of the handles LoadLibraryW gave out, so that a stray HMODULE
// is refused instead of reaching dlsym or dlclose.
std::map<HMODULE, int> &Modules() {
  // Also never freed, for the same reason as the lock; every access must hold ModulesLock().
  static auto *modules = new std::map<HMODULE, int>;
  return *modules;
}

// Holds the lock only for the lookup, so a handle can be freed by another thread right after this
// returns true.
bool IsLoaded(HMODULE module) {
  std::lock_guard<std::mutex> lock(ModulesLock());
  return Modules().count(module) != 0;
}

std::string ExecutablePath() {
  std::vector<char> path(4096);
  for (;;) {
    // readlink writes no terminator and silently truncates, so a result that fills the whole
    // buffer may be cut: 4096 bytes returned means retry with 8192.
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < path.size()) return std::string(path.data(), static_cast<size_t>(n));
    path.resize(path.size() * 2);
  }
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR path) {
  // A null or empty path is refused before any conversion or dlopen call.
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string native = win32::NativePath(path);
  // Clears any stale dlerror text so that the text read after a failure belongs to this dlopen.
  dlerror();
  void *handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *text = dlerror();
    t_loaderError = text ? text : "cannot load " + native;
    // A file that exists but failed to load is reported as a bad format; a missing file as module
    // not found.
    SetLastError(access(native.c_str(), F_OK) == 0 ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(ModulesLock());
  // dlopen hands back the same handle when a library is opened again, so the count rises; each
  // successful LoadLibraryW needs its own FreeLibrary.
  ++Modules()[handle];
  return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // A null name is an invalid parameter; an unknown handle is reported as module not found, and
  // neither reaches dlsym.
  if (!name || !IsLoaded(module)) {
    SetLastError(name ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Cleared for the same reason as in LoadLibraryW: a null symbol is only an error when dlerror
  // then has text.
  dlerror();
  void *symbol = dlsym(module, name);
  if (!symbol) {
    const char *text = dlerror();
    t_loaderError = text ? text : std::string("no symbol ") + name;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  {
    std::lock_guard<std::mutex> lock(ModulesLock());
    auto it = Modules().find(module);
    if (it == Modules().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The entry goes at zero, so any later use of this handle is refused by IsLoaded or by the
    // lookup above.
    if (--it->second == 0) Modules().erase(it);
  }
  // Runs outside the lock; dlopen keeps its own count, so one dlclose per successful LoadLibraryW
  // balances it.
  dlclose(module);
  return TRUE;
}

std::string GetLastLoaderError() { return t_loaderError; }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD cch) {
  std::string path;
  // A null module names the running executable, read from /proc/self/exe.
  if (!module) {
    path = ExecutablePath();
  } else if (IsLoaded(module)) {
    link_map *map = nullptr;
    // The path comes from the link map dlinfo reports; an empty name falls through to the
    // module-not-found error below.
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) path = map->l_name;
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string wide = Utf8ToWide(path);
  if (!buffer || cch == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Success needs room for the terminator and returns the length without it: a 10-character path
  // needs cch of at least 11.
  if (wide.size() < cch) {
    lstrcpyW(buffer, wide.c_str());
    return static_cast<DWORD>(wide.size());
  }
  // Cut and terminated, the way Windows reports a short buffer.
  lstrcpynW(buffer, wide.c_str(), static_cast<int>(cch));
  // On a short buffer the return value is cch itself, with the error set, rather than the needed
  // size.
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return cch;
}
