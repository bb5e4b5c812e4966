// The window seam: something that can receive posted messages.
//
// The graph manager's IMediaEventEx::SetNotifyWindow takes a window handle and
// posts a message to it whenever an event is queued. The engine knows no
// window toolkit, so a "window handle" here is an IMessageTarget*: the GUI
// layer implements the interface over its windows (a Qt object that queues the
// message to its thread), tests implement it over a counter.
#pragma once

#include "win32/types.h"

struct IMessageTarget {
  // Called on any thread; must not block and must not call back into the
  // graph synchronously (the caller may hold the graph's event lock).
  virtual void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~IMessageTarget() = default;
};

inline HWND HwndFromMessageTarget(IMessageTarget *target) { return static_cast<HWND>(target); }
inline IMessageTarget *MessageTargetFromHwnd(HWND window) { return static_cast<IMessageTarget *>(window); }

// Posts to the IMessageTarget behind window; FALSE for a null window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
