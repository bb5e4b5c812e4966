// Worker threads and timers with the class library's names.
//
// TThread runs Execute() on a thread of its own. Synchronize(work) runs work
// on the user-interface thread while the worker waits. A user-interface
// thread that waits for the worker (WaitFor, or the destructor) keeps
// handling the worker's Synchronize calls, so the pair cannot deadlock. An
// exception thrown by a synchronised step is thrown on the user-interface
// thread (out of WaitFor, or to the event loop); the worker goes on.
// OnTerminate runs on the user-interface thread after Execute returns.
// A subclass whose Execute uses its own members must Terminate and WaitFor
// in its own destructor: the base destructor runs after those members are gone.
#pragma once

#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

namespace vcl {

class TThread {
 public:
  TThread() = default;
  // Terminates and waits (see WaitFor).
  virtual ~TThread();
  TThread(const TThread &) = delete;
  TThread &operator=(const TThread &) = delete;

  void Start();
  // Asks Execute to stop: Terminated() turns true. Does not wait.
  void Terminate() { m_terminated = true; }
  bool Terminated() const { return m_terminated; }
  // Waits for Execute to return, handling Synchronize calls meanwhile when
  // called on the user-interface thread. Returns ReturnValue.
  int WaitFor();
  bool Finished() const { return m_finished; }
  int ReturnValue = 0;

  // Posted to the user-interface thread when Execute has returned.
  std::function<void()> OnTerminate;

 protected:
  virtual void Execute() = 0;
  // From the worker: runs work on the user-interface thread and waits.
  void Synchronize(const std::function<void()> &work);

 private:
  std::thread m_thread;
  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_finished{false};
  std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

// A QTimer with Enabled, Interval and OnTimer.
class TTimer : public QTimer {
 public:
  explicit TTimer(QObject *parent = nullptr);
  void SetEnabled(bool enabled);
  bool Enabled() const { return isActive(); }
  void SetInterval(int ms);
  int Interval() const { return interval(); }
  std::function<void()> OnTimer;
};

}  // namespace vcl
