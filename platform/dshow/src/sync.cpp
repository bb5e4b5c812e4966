// Locks, events and the worker thread.
#include "dshow/sync.h"

CCritSec::CCritSec() { InitializeCriticalSection(&m_cs); }
CCritSec::~CCritSec() { DeleteCriticalSection(&m_cs); }

void CCritSec::Lock() {
  EnterCriticalSection(&m_cs);
  m_owner = GetCurrentThreadId();
  ++m_depth;
}

void CCritSec::Unlock() {
  if (--m_depth == 0) m_owner = 0;
  LeaveCriticalSection(&m_cs);
}

bool CCritSec::OwnedByCurrentThread() const { return m_owner == GetCurrentThreadId(); }

CAMEvent::CAMEvent(BOOL manualReset, HRESULT *phr) {
  m_hEvent = CreateEventW(nullptr, manualReset, FALSE, nullptr);
  if (!m_hEvent && phr) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

CAMThread::CAMThread(HRESULT *phr) { (void)phr; }

CAMThread::~CAMThread() { Close(); }

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  DWORD id = 0;
  m_hThread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &id);
  return m_hThread != nullptr;
}

DWORD STDMETHODCALLTYPE CAMThread::InitialThreadProc(LPVOID param) {
  return static_cast<CAMThread *>(param)->ThreadProc();
}

DWORD CAMThread::CallWorker(DWORD param) {
  CAutoLock lock(&m_AccessLock);
  HANDLE thread = m_hThread;
  if (!thread) return static_cast<DWORD>(E_FAIL);
  m_dwParam = param;
  m_bRequestPending.store(true, std::memory_order_release);
  m_EventSend.Set();
  // Wait for the reply, or for the thread to end without one.
  HANDLE handles[2] = {m_EventComplete, thread};
  DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) return m_dwReturnVal;
  m_bRequestPending.store(false, std::memory_order_release);
  m_EventSend.Reset();
  return static_cast<DWORD>(E_FAIL);
}

void CAMThread::Close() {
  HANDLE thread = InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_hThread), nullptr);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

DWORD CAMThread::GetRequest() {
  m_EventSend.Wait();
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD *param) {
  if (!m_bRequestPending.load(std::memory_order_acquire) || !m_EventSend.Check()) return FALSE;
  if (param) *param = m_dwParam;
  return TRUE;
}

void CAMThread::Reply(DWORD result) {
  m_dwReturnVal = result;
  // Reset before answering: the caller may send the next request at once.
  m_bRequestPending.store(false, std::memory_order_release);
  m_EventSend.Reset();
  m_EventComplete.Set();
}
