#include "com/com.h"

namespace {
// Nesting depth of CoInitialize on this thread.
thread_local int t_initCount = 0;
}  // namespace

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD) {
  // Every apartment is free-threaded here: objects are called directly from
  // any thread, so the model argument changes nothing.
  return t_initCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}
