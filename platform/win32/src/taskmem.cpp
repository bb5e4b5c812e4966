#include "win32/taskmem.h"

#include <cstdlib>

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
  // A zero-byte request still yields a distinct block, as COM callers expect.
  return std::malloc(bytes ? bytes : 1);
}

LPVOID CoTaskMemRealloc(LPVOID mem, SIZE_T bytes) {
  return std::realloc(mem, bytes ? bytes : 1);
}

void CoTaskMemFree(LPVOID mem) { std::free(mem); }
