// COM task memory: blocks handed from a callee to its caller, who frees them.
//
// Lives in the Win32 layer so that libraries which hand out such blocks (the
// stream library) need not link the COM layer. Blocks come from malloc, so a
// block from any module of the process may be freed by any other.
#pragma once

#include "win32/types.h"

LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID mem, SIZE_T bytes);
void CoTaskMemFree(LPVOID mem);
