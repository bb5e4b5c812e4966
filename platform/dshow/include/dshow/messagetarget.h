// The window seam: something that can receive posted messages.
//
// The graph manager's IMediaEventEx::SetNotifyWindow takes a window handle and
// posts a message to it whenever an event is queued. The engine knows no
// window toolkit, so a "window handle" here names an IMessageTarget: the GUI
// layer implements the interface over its windows (a Qt object that queues the
// message to its thread), tests implement it over a counter.
#pragma once

#include <functional>

#include "win32/types.h"

struct IMessageTarget {
  // Called on any thread; must not block and must not call back into the
  // graph synchronously (the caller may hold the graph's event lock).
  virtual void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~IMessageTarget() = default;
};

// A window handle names one target from the time the target takes it until
// it gives it back, and never another target after: handles are numbers
// given once each and looked up in a table, not addresses (the next object
// made at a freed address would answer to a handle kept from the old one).
HWND RegisterMessageTarget(IMessageTarget *target);
// Once this returns, nothing posted through the handle reaches its target.
void UnregisterMessageTarget(HWND window);
// Calls with(target) under the table's lock while window names a target;
// false, and nothing called, for a null window or one that is gone. with
// must not block and must not register or unregister targets.
bool WithMessageTarget(HWND window, const std::function<void(IMessageTarget *target)> &with);

// A target's handle for as long as this object lives (a member of the
// target, or a test's counter beside it).
class TMessageTargetHandle {
 public:
  explicit TMessageTargetHandle(IMessageTarget *target) : m_window(RegisterMessageTarget(target)) {}
  ~TMessageTargetHandle() { UnregisterMessageTarget(m_window); }
  TMessageTargetHandle(const TMessageTargetHandle &) = delete;
  TMessageTargetHandle &operator=(const TMessageTargetHandle &) = delete;
  HWND Handle() const { return m_window; }

 private:
  HWND m_window;
};

// Posts to the IMessageTarget behind window; FALSE for a null window or one
// that is gone.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
