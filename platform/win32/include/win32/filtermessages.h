// Messages that the filter libraries raise for a person.
//
// A filter never shows a window itself: its message may be raised on a
// worker thread that holds the filter's locks, and a modal box there would
// stall the graph. RaiseFilterMessage writes a trace line and hands the
// message to the handler that the program installed, which must not block
// (the program posts it to its user-interface thread). Without a handler the
// trace line is all.
//
// The handler lives here, in the one shared Win32 layer, so that the
// program's handler reaches every filter library loaded into the process
// (each library links its own copy of the filter helpers).
#pragma once

#include "win32/types.h"

// hr: the code the message is about (S_OK for plain texts); text and
// caption: the box's texts; type: the MB_ flags the box would have had.
typedef void (*FilterMessageHandler)(HRESULT hr, LPCWSTR text, LPCWSTR caption, UINT type);

// Installs handler (null removes it); returns the previous one. Thread-safe.
FilterMessageHandler SetFilterMessageHandler(FilterMessageHandler handler);
// Traces the message and calls the handler on the calling thread. TRUE when
// a handler took it.
BOOL RaiseFilterMessage(HRESULT hr, LPCWSTR text, LPCWSTR caption, UINT type);
