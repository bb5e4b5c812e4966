/*
 * Emulates window messages on Qt. A TWindowHandle attached to a QObject receives posted messages
 * as custom events and sent messages as direct calls to its handler. Handles are found by HWND
 * through WithMessageTarget. A send from another thread is passed through CallOnUiThread: the work
 * is queued in g_calls, TCallPump is woken with an event, and the sender blocks until
 * ProcessPendingCalls marks the call done. WaitFor polls a condition, running queued calls and
 * events while it waits on the user-interface thread.
 */
#include "vcl/messages.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QEvent>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vcl {
namespace {

// Registered event types are unique per process, so they cannot clash with Qt's or others' events.
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TMessageEvent : public QEvent {
 public:
  // The payload travels with the event and is kept alive until it is delivered. Its address then
  // stands in for lParam, or for wParam when inWParam is set.
  TMessageEvent(UINT msg, WPARAM w, LPARAM l, std::shared_ptr<void> payload, bool inWParam = false)
      : QEvent(kMessageEvent), message(msg), wParam(w), lParam(l), payload(std::move(payload)), inWParam(inWParam) {}
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<void> payload;
  bool inWParam;
};

// Calls waiting for the user-interface thread.
struct PendingCall {
  std::function<void()> work;
  // Read and written only under g_callsLock.
  bool done = false;
};
std::mutex g_callsLock;
// Wakes senders waiting in CallOnUiThread.
std::condition_variable g_callsDone;
// Wakes a thread sleeping in WaitFor when new work is queued.
std::condition_variable g_callsArrived;
std::deque<std::shared_ptr<PendingCall>> g_calls;

// Lives on the user-interface thread and runs pending calls when woken.
class TCallPump : public QObject {
 public:
  bool event(QEvent *event) override {
    if (event->type() != kCallEvent) return QObject::event(event);
    ProcessPendingCalls();
    return true;
  }
};

TCallPump *Pump() {
  // The pump is created once and moved to the application's thread, so the events it receives run
  // there. Created before any application exists, it stays in the creating thread.
  static TCallPump *pump = [] {
    auto *p = new TCallPump;
    if (QCoreApplication::instance()) p->moveToThread(QCoreApplication::instance()->thread());
    return p;
  }();
  return pump;
}

}  // namespace

TWindowHandle::TWindowHandle(QObject *owner, TMessageHandler handler) : QObject(owner), m_handler(std::move(handler)) {
  setObjectName(QStringLiteral("TWindowHandle"));
}

TWindowHandle::~TWindowHandle() = default;

// Null when the owner is not a widget.
QWidget *TWindowHandle::Widget() const { return qobject_cast<QWidget *>(parent()); }

void TWindowHandle::SetHandler(TMessageHandler handler) { m_handler = std::move(handler); }

void TWindowHandle::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) { Post(message, wParam, nullptr, lParam); }

// Reached through the window seam's table (under its lock), so the handle
// is alive: one being destroyed gives its number back first.
void TWindowHandle::Post(UINT message, WPARAM wParam, std::shared_ptr<void> payload, LPARAM lParam) {
  QCoreApplication::postEvent(this, new TMessageEvent(message, wParam, lParam, std::move(payload)));
}

LRESULT TWindowHandle::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  TMessage m{message, wParam, lParam, 0};
  // With no handler, or one that does not handle the message, the result is 0.
  if (m_handler && m_handler(m)) return m.Result;
  return 0;
}

bool TWindowHandle::event(QEvent *event) {
  if (event->type() != kMessageEvent) return QObject::event(event);
  auto *e = static_cast<TMessageEvent *>(event);
  // A payload takes the place of wParam or lParam, and its pointer is valid only during this
  // dispatch.
  if (e->payload && e->inWParam) {
    Dispatch(e->message, reinterpret_cast<WPARAM>(e->payload.get()), e->lParam);
  } else {
    LPARAM l = e->payload ? reinterpret_cast<LPARAM>(e->payload.get()) : e->lParam;
    Dispatch(e->message, e->wParam, l);
  }
  return true;
}

HWND HandleOf(QObject *object) {
  if (!object) return nullptr;
  // An object reuses a handle it already has as a child. Otherwise a new handle is made as its
  // child, so it is deleted along with the object.
  if (auto *self = qobject_cast<TWindowHandle *>(object)) return self->Handle();
  for (QObject *child : object->children())
    if (auto *handle = qobject_cast<TWindowHandle *>(child)) return handle->Handle();
  return (new TWindowHandle(object))->Handle();
}

TWindowHandle *HandleFromHwnd(HWND window) {
  TWindowHandle *handle = nullptr;
  WithMessageTarget(window, [&](IMessageTarget *target) { handle = dynamic_cast<TWindowHandle *>(target); });
  return handle;
}

QWidget *WidgetFromHwnd(HWND window) {
  TWindowHandle *handle = HandleFromHwnd(window);
  return handle ? handle->Widget() : nullptr;
}

BOOL IsWindow(HWND window) { return HandleFromHwnd(window) != nullptr; }

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TWindowHandle *handle = HandleFromHwnd(window);
  if (!handle) return 0;
  // On the handle's own thread the message is dispatched directly. From another thread the caller
  // blocks until the UI thread runs it, and gets 0 if the handle was destroyed first.
  if (handle->thread() == QThread::currentThread()) return handle->Dispatch(message, wParam, lParam);
  LRESULT result = 0;
  QPointer<TWindowHandle> guard(handle);
  CallOnUiThread([&] {
    if (guard) result = guard->Dispatch(message, wParam, lParam);
  });
  return result;
}

namespace {
// Posted under the table's lock, so the handle cannot go meanwhile.
BOOL PostTo(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::shared_ptr<void> payload,
            bool inWParam = false) {
  bool posted = false;
  WithMessageTarget(window, [&](IMessageTarget *target) {
    if (auto *handle = dynamic_cast<TWindowHandle *>(target)) {
      QCoreApplication::postEvent(handle, new TMessageEvent(message, wParam, lParam, std::move(payload), inWParam));
      posted = true;
    }
  });
  return posted ? TRUE : FALSE;
}
}  // namespace

BOOL PostWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostTo(window, message, wParam, lParam, nullptr);
}

BOOL PostMessageWithPayload(HWND window, UINT message, WPARAM wParam, std::shared_ptr<void> payload) {
  return PostTo(window, message, wParam, 0, std::move(payload));
}

BOOL PostMessageWithPayloadW(HWND window, UINT message, std::shared_ptr<void> payload, LPARAM lParam) {
  return PostTo(window, message, 0, lParam, std::move(payload), true);
}

bool IsUiThread() {
  QCoreApplication *app = QCoreApplication::instance();
  // With no application, every thread counts as the UI thread, so work runs inline.
  return !app || app->thread() == QThread::currentThread();
}

void CallOnUiThread(const std::function<void()> &work) {
  if (IsUiThread()) {
    work();
    return;
  }
  // The shared record outlives whichever of the two threads finishes with it last.
  auto call = std::make_shared<PendingCall>();
  call->work = work;
  TCallPump *pump = Pump();
  {
    std::lock_guard<std::mutex> lock(g_callsLock);
    g_calls.push_back(call);
  }
  // Two wakeups: the condition variable reaches a UI thread sleeping in WaitFor, and the posted
  // event reaches a running event loop.
  g_callsArrived.notify_all();
  QCoreApplication::postEvent(pump, new QEvent(kCallEvent));
  std::unique_lock<std::mutex> lock(g_callsLock);
  // Blocking here is what makes it safe for work to capture the caller's locals by reference.
  g_callsDone.wait(lock, [&] { return call->done; });
}

void ProcessPendingCalls() {
  for (;;) {
    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard<std::mutex> lock(g_callsLock);
      // The lock is released while work runs, so other threads can queue calls meanwhile; the loop
      // drains the queue one call at a time.
      if (g_calls.empty()) return;
      call = g_calls.front();
      g_calls.pop_front();
    }
    // Done also when the work throws: the exception goes on here, on the
    // user-interface thread that ran it, and the worker is not left waiting.
    const auto finished = qScopeGuard([&call] {
      {
        std::lock_guard<std::mutex> lock(g_callsLock);
        call->done = true;
      }
      g_callsDone.notify_all();
    });
    call->work();
  }
}

bool WaitFor(const std::function<bool()> &done, int timeoutMs, bool events) {
  using clock = std::chrono::steady_clock;
  // A negative timeout waits with no limit; its deadline is computed but never checked.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const bool ui = IsUiThread();
  for (;;) {
    if (ui) ProcessPendingCalls();
    if (done()) return true;
    // done() is checked once more at the deadline, so a condition met at the last moment still
    // counts.
    if (timeoutMs >= 0 && clock::now() >= deadline) return done();
    if (ui && events && QCoreApplication::instance()) {
      // Runs events for at most 5 ms per pass.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Sleep until a call arrives or a short slice passes; done() has no
    // signal of its own, so it is polled.
    std::unique_lock<std::mutex> lock(g_callsLock);
    // A UI thread with calls already queued loops at once to run them. Other threads sleep at most
    // 2 ms before polling again.
    if (!ui || g_calls.empty()) g_callsArrived.wait_for(lock, std::chrono::milliseconds(2));
  }
}

}  // namespace vcl
