// The process's handle table: every HANDLE is a key into it, so a closed or
// made-up handle is refused with ERROR_INVALID_HANDLE instead of crashing.
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace win32 {
namespace {

std::mutex &TableLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> &Table() {
  static auto *table = new std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>>;
  return *table;
}
// Handle values are multiples of 4 like Windows', never 0 nor the pseudo handles.
uintptr_t g_nextHandle = 0x100;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(TableLock());
  uintptr_t value;
  do {
    value = g_nextHandle;
    g_nextHandle += 4;
    if (g_nextHandle >= 0x7FFFFFF0u) g_nextHandle = 0x100;
  } while (Table().count(value));
  Table().emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;  // released outside the lock: a file closes its descriptor
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) return false;
  object = std::move(it->second);
  Table().erase(it);
  return true;
}

}  // namespace win32

BOOL CloseHandle(HANDLE handle) {
  if (!win32::RemoveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target, DWORD, BOOL,
                     DWORD) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<win32::KernelObject> object = win32::LookupHandle(source);
  if (!object) return FALSE;
  *target = win32::InsertHandle(std::move(object));
  return TRUE;
}
