// Window messages over Qt.
//
// A window handle (HWND) names a TWindowHandle: a QObject living on the
// user-interface thread that implements the graph layer's IMessageTarget
// (dshow/messagetarget.h), so the same HWND goes to SetNotifyWindow, to
// IVideoWindow::put_Owner and to SendMessageW/PostMessageW. Any widget gets
// its handle from HandleOf(widget); the handle is a child of the widget and
// dies with it. An HWND is a number from the window seam's table, not the
// object's address: it names its window alone, and once the window is gone
// it names no window made after it.
//
// Delivery: a handle's handler (TMessageHandler) runs on the user-interface
// thread, one message at a time.
//   - PostMessageW queues the message and returns at once, from any thread.
//     Posted messages are delivered in the order they were posted (per
//     sending thread; Qt keeps the order of posted events).
//   - PostMessageWithPayload also carries an owned payload (shared_ptr): the
//     handler sees its address as lParam, and the payload lives until the
//     handler returns, whatever the sender does meanwhile.
//   - SendMessageW calls the handler and returns its result. From the
//     user-interface thread the call is direct. From another thread the
//     caller blocks until the user-interface thread has handled it; the
//     user-interface thread handles such calls in its event loop and also
//     while it waits in vcl::WaitFor / TThread::WaitFor, so a window thread
//     that waits for a worker through those never deadlocks with a worker
//     sending to it. (A user-interface thread blocked in a plain kernel wait
//     does deadlock, as on Windows.)
//   - A message to a handle that no longer exists (IsWindow false) is
//     dropped: SendMessageW answers 0, PostMessageW FALSE.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>

#include "dshow/messagetarget.h"
#include "win32/types.h"

class QWidget;

#ifndef WM_NULL
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_SETCURSOR 0x0020
#define WM_NOTIFY 0x004E
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_SYSKEYDOWN 0x0104
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_MENUSELECT 0x011F
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_MOUSEWHEEL 0x020A
#define WM_DEVICECHANGE 0x0219
#define WM_USER 0x0400
#define WM_APP 0x8000
#endif

// Notification codes of WM_COMMAND (HIWORD of wParam).
#ifndef BN_CLICKED
#define BN_CLICKED 0
#define EN_CHANGE 0x0300
#endif

#ifndef MAKEWPARAM
#define MAKEWPARAM(l, h) (static_cast<WPARAM>((static_cast<DWORD>(static_cast<WORD>(l))) | (static_cast<DWORD>(static_cast<WORD>(h)) << 16)))
#endif

namespace vcl {

// One message as a handler sees it. Result is what SendMessageW returns.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};
// Return true when handled; unhandled messages answer 0 (DefWindowProc).
using TMessageHandler = std::function<bool(TMessage &message)>;

class TWindowHandle final : public QObject, public IMessageTarget {
  Q_OBJECT
 public:
  // owner: the widget (or any QObject) the handle belongs to; the handle
  // becomes its child. Create on the owner's thread.
  explicit TWindowHandle(QObject *owner, TMessageHandler handler = {});
  ~TWindowHandle() override;

  HWND Handle() const { return m_window.Handle(); }
  QObject *Owner() const { return parent(); }
  QWidget *Widget() const;  // the owner when it is a widget, else null
  // Replaces the handler (user-interface thread).
  void SetHandler(TMessageHandler handler);

  // IMessageTarget: from any thread, never blocks.
  void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void Post(UINT message, WPARAM wParam, std::shared_ptr<void> payload, LPARAM lParam);
  // Runs the handler now (user-interface thread only).
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  bool event(QEvent *event) override;

 private:
  TMessageHandler m_handler;
  // Given back when the handle goes, before the object is torn down.
  TMessageTargetHandle m_window{this};
};

// The handle of a widget or other object; made on first use (on the
// object's thread). Null for a null object.
HWND HandleOf(QObject *object);
// The handle behind an HWND; null when it is not one of ours or is gone.
TWindowHandle *HandleFromHwnd(HWND window);
QWidget *WidgetFromHwnd(HWND window);
// TRUE while the handle exists.
BOOL IsWindow(HWND window);

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The graph layer's PostMessageW (dshow/messagetarget.h) posts to any
// IMessageTarget; this one also checks that the handle still exists.
BOOL PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Posts with an owned payload: the handler gets payload.get() as lParam.
BOOL PostMessageWithPayload(HWND window, UINT message, WPARAM wParam, std::shared_ptr<void> payload);
// Posts with an owned payload carried in wParam (the shell's notifications).
BOOL PostMessageWithPayloadW(HWND window, UINT message, std::shared_ptr<void> payload, LPARAM lParam);
template <class T>
BOOL PostMessageWith(HWND window, UINT message, WPARAM wParam, T value) {
  return PostMessageWithPayload(window, message, wParam, std::make_shared<T>(std::move(value)));
}

// ---- The user-interface thread ----------------------------------------------------------------

// True on the thread of the QApplication (or when there is none).
bool IsUiThread();
// Runs work on the user-interface thread and waits for it (directly when
// called there). Never deadlocks against vcl::WaitFor on that thread.
void CallOnUiThread(const std::function<void()> &work);
// Handles the calls other threads are waiting for (user-interface thread).
// A call whose work throws counts as done (its caller goes on) and the
// exception leaves here, on the user-interface thread; the calls after it
// wait for the next time.
void ProcessPendingCalls();
// Waits until done() is true or the time-out (ms, -1 infinite) passes,
// handling other threads' synchronous calls and, with events true, posted
// events meanwhile. Returns done()'s last answer.
bool WaitFor(const std::function<bool()> &done, int timeoutMs = -1, bool events = false);

}  // namespace vcl
