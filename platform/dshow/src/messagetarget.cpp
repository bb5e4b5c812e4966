#include "dshow/messagetarget.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace {

std::mutex &TableLock() {
  static auto *lock = new std::mutex;
  return *lock;
}
std::unordered_map<uintptr_t, IMessageTarget *> &Table() {
  static auto *table = new std::unordered_map<uintptr_t, IMessageTarget *>;
  return *table;
}
// The last handle given (under the lock). 64 bits in steps of 16 never come
// round again.
uintptr_t g_lastHandle = 0x10000;

}  // namespace

HWND RegisterMessageTarget(IMessageTarget *target) {
  if (!target) return nullptr;
  std::lock_guard<std::mutex> lock(TableLock());
  g_lastHandle += 0x10;
  Table().emplace(g_lastHandle, target);
  return reinterpret_cast<HWND>(g_lastHandle);
}

void UnregisterMessageTarget(HWND window) {
  std::lock_guard<std::mutex> lock(TableLock());
  Table().erase(reinterpret_cast<uintptr_t>(window));
}

bool WithMessageTarget(HWND window, const std::function<void(IMessageTarget *target)> &with) {
  if (!window) return false;
  std::lock_guard<std::mutex> lock(TableLock());
  const auto it = Table().find(reinterpret_cast<uintptr_t>(window));
  if (it == Table().end()) return false;
  with(it->second);
  return true;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Posted under the table's lock: a target that gives its handle back
  // waits until the post is done.
  return WithMessageTarget(window, [&](IMessageTarget *target) { target->PostMessage(message, wParam, lParam); })
             ? TRUE
             : FALSE;
}
