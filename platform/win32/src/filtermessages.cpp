// Messages raised by the filter libraries: trace line and program handler.
#include "win32/filtermessages.h"

#include <atomic>
#include <string>

#include "win32/win32.h"

namespace {
// Swapped and read from any thread without a lock; while it is null, messages only reach the debug
// output.
std::atomic<FilterMessageHandler> g_handler{nullptr};
}  // namespace

// Hands back the handler that was installed before, in the same atomic swap.
FilterMessageHandler SetFilterMessageHandler(FilterMessageHandler handler) { return g_handler.exchange(handler); }

BOOL RaiseFilterMessage(HRESULT hr, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::u16string line = FormatW(u"%ls: %ls (0x%08x)\n", caption ? caption : u"", text ? text : u"",
                                static_cast<unsigned>(hr));
  OutputDebugStringW(line.c_str());
  // Loaded once, so the null check and the call use the same handler. Returns TRUE only when a
  // handler ran.
  FilterMessageHandler handler = g_handler.load();
  if (!handler) return FALSE;
  handler(hr, text, caption, type);
  return TRUE;
}
