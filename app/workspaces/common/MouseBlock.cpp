/*
 * Drops one chosen mouse message number across the whole application while a block is installed.
 * SetMouseMessageBlock keeps the number in g_message and creates or destroys g_hook, and both are
 * shared by every call. The hook's wheel and mouse callbacks turn Qt events into message numbers
 * and ask MouseMessageBlockProc whether to swallow them. Only moves, left-button presses and
 * left-button releases can be matched among mouse events; installing again only replaces the
 * number.
 */
#include "MouseBlock.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <memory>

#include "vcl/messages.h"
#include "vcl/windows.h"

namespace {

std::unique_ptr<vcl::TApplicationHook> g_hook;
UINT g_message = 0;

// The mouse message a Qt mouse event stands for (0: none we block).
UINT MessageOf(const QMouseEvent *event) {
  switch (event->type()) {
    case QEvent::MouseMove: return WM_MOUSEMOVE;
    // Right-button and middle-button events map to 0, so they always pass.
    case QEvent::MouseButtonPress: return event->button() == Qt::LeftButton ? WM_LBUTTONDOWN : 0;
    case QEvent::MouseButtonRelease: return event->button() == Qt::LeftButton ? WM_LBUTTONUP : 0;
    default: return 0;
  }
}

}  // namespace

BOOL SetMouseMessageBlock(HINSTANCE, UINT message, BYTE remove) {
  if (remove) {
    if (!g_hook) return FALSE;
    g_hook.reset();
    return TRUE;
  }
  g_message = message;
  if (!g_hook) {
    g_hook = std::make_unique<vcl::TApplicationHook>();
    g_hook->OnWheel = [](QWidget *, QWheelEvent *) { return MouseMessageBlockProc(HC_ACTION, WM_MOUSEWHEEL, 0) != 0; };
    g_hook->OnMouse = [](QWidget *, QMouseEvent *event) {
      const UINT msg = MessageOf(event);
      return msg != 0 && MouseMessageBlockProc(HC_ACTION, msg, 0) != 0;
    };
  }
  return TRUE;
}

LRESULT MouseMessageBlockProc(int code, WPARAM wParam, LPARAM) {
  // g_message is read at call time, so a second install that changes the number takes effect
  // without new callbacks.
  if (g_hook && code == HC_ACTION && wParam == g_message) return 1;
  return 0;
}

bool MouseMessageBlockInstalled() { return g_hook != nullptr; }
