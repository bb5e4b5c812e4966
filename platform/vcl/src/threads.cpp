#include "vcl/threads.h"

#include <QCoreApplication>
#include <QPointer>

#include "vcl/messages.h"

namespace vcl {

TThread::~TThread() {
  Terminate();
  // A destructor cannot pass on what a synchronised step throws: the wait
  // goes on until the worker has ended.
  while (m_thread.joinable()) {
    try {
      WaitFor();
    } catch (...) {
    }
  }
  *m_alive = false;
}

void TThread::Start() {
  if (m_thread.joinable()) return;
  m_finished = false;
  m_thread = std::thread([this] {
    Execute();
    m_finished = true;
    if (OnTerminate && QCoreApplication::instance()) {
      // Posted, not sent: the user-interface thread may be the one waiting.
      std::function<void()> handler = OnTerminate;
      std::shared_ptr<std::atomic<bool>> alive = m_alive;
      QMetaObject::invokeMethod(QCoreApplication::instance(), [handler, alive] {
        if (*alive) handler();
      }, Qt::QueuedConnection);
    }
  });
}

int TThread::WaitFor() {
  if (!m_thread.joinable()) return ReturnValue;
  if (m_thread.get_id() == std::this_thread::get_id()) return ReturnValue;
  vcl::WaitFor([this] { return m_finished.load(); });
  m_thread.join();
  return ReturnValue;
}

void TThread::Synchronize(const std::function<void()> &work) { CallOnUiThread(work); }

TTimer::TTimer(QObject *parent) : QTimer(parent) {
  connect(this, &QTimer::timeout, this, [this] {
    if (OnTimer) OnTimer();
  });
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled) start();
  else stop();
}

void TTimer::SetInterval(int ms) {
  bool active = isActive();
  setInterval(ms);
  if (active) start();
}

}  // namespace vcl
