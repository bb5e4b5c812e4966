// Locks, events and the worker thread with a request/reply pair.
#pragma once

#include <atomic>

#include "win32/win32.h"

// A recursive lock (the owner may enter again). Not copyable.
class CCritSec {
 public:
  CCritSec();
  ~CCritSec();
  CCritSec(const CCritSec &) = delete;
  CCritSec &operator=(const CCritSec &) = delete;
  void Lock();
  void Unlock();
  // For assertions: whether the calling thread holds the lock.
  bool OwnedByCurrentThread() const;

 private:
  CRITICAL_SECTION m_cs;
  volatile DWORD m_owner = 0;
  LONG m_depth = 0;
};
inline BOOL CritCheckIn(const CCritSec *cs) { return cs->OwnedByCurrentThread() ? TRUE : FALSE; }
inline BOOL CritCheckOut(const CCritSec *cs) { return cs->OwnedByCurrentThread() ? FALSE : TRUE; }

// Holds a lock for a scope.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec *lock) : m_pLock(lock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock &) = delete;
  CAutoLock &operator=(const CAutoLock &) = delete;

 private:
  CCritSec *m_pLock;
};

// A Win32 event owned by the object (auto-reset unless manualReset).
class CAMEvent {
 public:
  explicit CAMEvent(BOOL manualReset = FALSE, HRESULT *phr = nullptr);
  ~CAMEvent();
  CAMEvent(const CAMEvent &) = delete;
  CAMEvent &operator=(const CAMEvent &) = delete;
  operator HANDLE() const { return m_hEvent; }
  void Set() { SetEvent(m_hEvent); }
  void Reset() { ResetEvent(m_hEvent); }
  // TRUE when signalled within the time-out (an auto-reset event is then reset).
  BOOL Wait(DWORD timeout = INFINITE) { return WaitForSingleObject(m_hEvent, timeout) == WAIT_OBJECT_0; }
  BOOL Check() { return Wait(0); }

 protected:
  HANDLE m_hEvent;
};

// A worker thread that takes one request at a time from its owner.
//
// The owner calls CallWorker(code): the code is stored, the request event is
// signalled and the caller waits until the worker answers with Reply(result);
// CallWorker returns that result. Callers are serialised, so one request is
// outstanding at a time. The request event is manual-reset and only Reply
// resets it: a request stays pending (CheckRequest keeps answering TRUE, a
// wait on GetRequestHandle keeps returning) until it is answered.
//
// Subclass contract: override ThreadProc (runs on the new thread; its return
// value is the thread's exit code). It typically loops on GetRequest /
// CheckRequest and answers every request with Reply exactly once.
//
// Threading: Create, CallWorker and Close are called by the owner's threads,
// GetRequest, CheckRequest and Reply by the worker. If the worker ends without
// answering, CallWorker returns E_FAIL instead of waiting forever.
class CAMThread {
 public:
  explicit CAMThread(HRESULT *phr = nullptr);
  virtual ~CAMThread();  // closes (waits for) the thread
  CAMThread(const CAMThread &) = delete;
  CAMThread &operator=(const CAMThread &) = delete;

  // Starts the thread; FALSE when it already exists or cannot be made.
  BOOL Create();
  // E_FAIL when there is no thread (or it ended without replying).
  DWORD CallWorker(DWORD param);
  // Waits for the thread to end and closes its handle. The caller must have
  // made the thread end (through a request); safe when there is no thread.
  void Close();
  BOOL ThreadExists() const { return m_hThread != nullptr; }

  // Worker side.
  DWORD GetRequest();                   // waits for a request and returns its code
  BOOL CheckRequest(DWORD *param);      // TRUE (and the code) when one is pending
  void Reply(DWORD result);             // answers the pending request
  HANDLE GetRequestHandle() const { return m_EventSend; }
  DWORD GetRequestParam() const { return m_dwParam; }

  virtual DWORD ThreadProc() = 0;

  // The thread's handle; owners may take it out with an interlocked exchange
  // against null to wait for and close it themselves.
  HANDLE m_hThread = nullptr;

 protected:
  CAMEvent m_EventSend{TRUE};  // request pending (manual reset, reset by Reply)
  // Mirrors m_EventSend, so that CheckRequest, which a worker calls for every
  // unit of work, answers "none" with one atomic read.
  std::atomic<bool> m_bRequestPending{false};
  CAMEvent m_EventComplete;    // reply ready (auto reset)
  DWORD m_dwParam = 0;
  DWORD m_dwReturnVal = 0;
  CCritSec m_AccessLock;  // serialises callers
  CCritSec m_WorkerLock;  // free for the worker's own use

 private:
  static DWORD STDMETHODCALLTYPE InitialThreadProc(LPVOID param);
};
