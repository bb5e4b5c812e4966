// Synchronisation objects, threads, waits, interlocked operations and clocks.
//
// All waitable state (events, semaphores, mutexes, thread ends) lives under
// one process-wide lock with one condition variable. Every change wakes all
// waiters, who re-check their objects: simple, and it makes WaitForMultipleObjects'
// wait-all atomic for free, since a waiter tests and takes every object while
// holding the lock.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"

using win32::KernelObject;
using win32::ObjectType;

namespace {

std::mutex &Lock() {
  // One lock guards every waitable object, the name table and each thread's owned-mutex list, so
  // any test-then-take across several objects is atomic with respect to every setter.
  static auto *lock = new std::mutex;  // never destroyed: threads may still wait at exit
  return *lock;
}
// Shared by all waits: every setter that can release a waiter notifies it, and each woken waiter
// re-tests only its own objects.
std::condition_variable &Changed() {
  static auto *cv = new std::condition_variable;
  return *cv;
}

struct EventObject : KernelObject {
  EventObject() : KernelObject(ObjectType::Event) {}
  bool manualReset = false;
  bool signalled = false;
  // A waiter records this count on entry; any later increment releases it even though PulseEvent
  // has already cleared the flag again.
  uint64_t pulses = 0;  // PulseEvent on a manual-reset event releases the waiters of that moment
  // Counts threads now inside a wait on this event, so SetEvent can skip waking the process when
  // nobody is waiting.
  int waiters = 0;
};

struct SemaphoreObject : KernelObject {
  SemaphoreObject() : KernelObject(ObjectType::Semaphore) {}
  LONG count = 0;
  LONG maximum = 0;
};

struct MutexObject : KernelObject {
  MutexObject() : KernelObject(ObjectType::Mutex) {}
  DWORD owner = 0;
  // Zero means unowned; the owner must call ReleaseMutex once per successful acquisition, so two
  // waits by thread 7 need two releases.
  DWORD recursion = 0;
  bool abandoned = false;
};

struct ThreadObject : KernelObject {
  ThreadObject() : KernelObject(ObjectType::Thread) {}
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  DWORD id = 0;
  bool started = false;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  DWORD suspendCount = 0;
  int priority = THREAD_PRIORITY_NORMAL;
};

// Zero means the kernel id has not been fetched yet; GetCurrentThreadId fills it on first use.
thread_local DWORD t_threadId = 0;
thread_local ThreadObject *t_currentThread = nullptr;  // set in threads made by CreateThread
// Holds the priority of threads not made by CreateThread, which have no ThreadObject to store it
// in.
thread_local int t_otherThreadPriority = THREAD_PRIORITY_NORMAL;
// Set by the start routine's return or by ExitThread, and read by ThreadEndGuard when it records
// the thread's end.
thread_local DWORD t_exitCode = 0;

// Mutexes a thread owns; when it ends without releasing them they become
// abandoned and the next waiter is told so (WAIT_ABANDONED_0 + i).
struct OwnedMutexes {
  // Weak pointers, so the list never keeps a closed mutex alive; entries may be stale and are
  // checked on use.
  std::vector<std::weak_ptr<MutexObject>> list;
  // Called with Lock() held.
  void Abandon() {
    bool any = false;
    for (auto &weak : list) {
      std::shared_ptr<MutexObject> m = weak.lock();
      // Only mutexes this thread still holds are abandoned; entries released earlier or taken over
      // by others are skipped.
      if (m && m->owner == t_threadId && m->recursion) {
        m->owner = 0;
        m->recursion = 0;
        m->abandoned = true;
        any = true;
      }
    }
    list.clear();
    // Waiters are woken only when some mutex actually became free.
    if (any) Changed().notify_all();
  }
  ~OwnedMutexes() {
    std::lock_guard<std::mutex> lock(Lock());
    Abandon();
  }
};
// Its destructor runs at the end of every thread, including threads not made by CreateThread, so
// their held mutexes are abandoned too; for CreateThread threads ThreadEndGuard has already
// emptied the list.
thread_local OwnedMutexes t_ownedMutexes;

// GetCurrentThread returns this value, and SetThreadPriority and GetThreadPriority recognise it by
// comparison.
HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// ---- Wait helpers (called with Lock() held) -------------------------------------

bool IsWaitable(ObjectType type) {
  return type == ObjectType::Event || type == ObjectType::Semaphore || type == ObjectType::Mutex ||
         type == ObjectType::Thread;
}

// pulseSeen is the event's pulse count when this waiter began; a mutex counts as signalled for its
// own owner, which makes recursive waits succeed.
bool IsSignalled(KernelObject *object, DWORD self, uint64_t pulseSeen) {
  switch (object->type) {
    case ObjectType::Event: {
      auto *e = static_cast<EventObject *>(object);
      return e->signalled || e->pulses != pulseSeen;
    }
    case ObjectType::Semaphore: return static_cast<SemaphoreObject *>(object)->count > 0;
    case ObjectType::Mutex: {
      auto *m = static_cast<MutexObject *>(object);
      return m->recursion == 0 || m->owner == self;
    }
    case ObjectType::Thread: return static_cast<ThreadObject *>(object)->finished;
    default: return false;
  }
}

// Takes the object for the waiter; true when it was an abandoned mutex.
bool Acquire(const std::shared_ptr<KernelObject> &object, DWORD self) {
  switch (object->type) {
    case ObjectType::Event: {
      auto *e = static_cast<EventObject *>(object.get());
      // A manual-reset event stays signalled for every other waiter; an auto-reset one is consumed
      // by this waiter alone.
      if (!e->manualReset) e->signalled = false;
      return false;
    }
    case ObjectType::Semaphore: --static_cast<SemaphoreObject *>(object.get())->count; return false;
    case ObjectType::Mutex: {
      auto m = std::static_pointer_cast<MutexObject>(object);
      // Only the first acquisition sets the owner and records the mutex; recursive ones just raise
      // the count.
      if (m->recursion++ == 0) {
        m->owner = self;
        auto &owned = t_ownedMutexes.list;
        // Pruning at 16 entries drops mutexes that are gone or no longer held by this thread, so
        // the list stays small in a thread that takes and releases many mutexes.
        if (owned.size() >= 16)
          std::erase_if(owned, [&](const std::weak_ptr<MutexObject> &w) {
            auto held = w.lock();
            return !held || held->owner != self || held->recursion == 0;
          });
        owned.push_back(m);
      }
      // The abandoned flag is reported once, to the first thread that acquires the mutex
      // afterwards, then cleared.
      bool abandoned = m->abandoned;
      m->abandoned = false;
      return abandoned;
    }
    default: return false;
  }
}

// Objects created with a name are found again by that name within the process.
std::map<std::u16string, std::weak_ptr<KernelObject>> &Names() {
  // Entries are weak: once every handle to an object is closed its name no longer matches, and
  // InsertNamed overwrites the expired entry.
  static auto *names = new std::map<std::u16string, std::weak_ptr<KernelObject>>;
  return *names;
}

// Returns a handle to an existing object of that name, or null (with
// *found = false) when the caller is to create one.
HANDLE OpenNamed(LPCWSTR name, ObjectType type, bool *found) {
  *found = false;
  // A null or empty name never matches, so unnamed objects are always created fresh.
  if (!name || !*name) return nullptr;
  std::shared_ptr<KernelObject> existing;
  {
    std::lock_guard<std::mutex> lock(Lock());
    auto it = Names().find(name);
    if (it != Names().end()) existing = it->second.lock();
  }
  if (!existing) return nullptr;
  *found = true;
  // The name exists with another type: *found stays true, so the Create call returns this null
  // instead of creating a second object.
  if (existing->type != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE handle = win32::InsertHandle(existing);
  SetLastError(ERROR_ALREADY_EXISTS);
  return handle;
}

HANDLE InsertNamed(LPCWSTR name, std::shared_ptr<KernelObject> object) {
  if (name && *name) {
    std::lock_guard<std::mutex> lock(Lock());
    Names()[name] = object;
  }
  // A fresh object clears the last error, so callers can tell it apart from the
  // ERROR_ALREADY_EXISTS case.
  SetLastError(ERROR_SUCCESS);
  return win32::InsertHandle(std::move(object));
}

}  // namespace

// ---- Critical sections -------------------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  // A recursive mutex lets the owning thread enter again, and it must leave as many times as it
  // entered.
  if (cs) cs->impl = new std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  delete static_cast<std::recursive_mutex *>(cs->impl);
  cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex *>(cs->impl)->lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return static_cast<std::recursive_mutex *>(cs->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<std::recursive_mutex *>(cs->impl)->unlock(); }

// ---- Events, semaphores, mutexes ----------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  bool found;
  HANDLE existing = OpenNamed(name, ObjectType::Event, &found);
  // An existing object is returned as it is; manualReset and initialState are ignored in that
  // case.
  if (found) return existing;
  auto e = std::make_shared<EventObject>();
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  return InsertNamed(name, std::move(e));
}

BOOL SetEvent(HANDLE event) {
  auto e = win32::LookupHandleAs<EventObject>(event, ObjectType::Event);
  if (!e) return FALSE;
  std::lock_guard<std::mutex> lock(Lock());
  e->signalled = true;
  // Only a waiter on this event can be released; a thread that waits later
  // sees the flag. Streaming threads set events at every sample, and waking
  // every waiting thread of the process each time costs more than the work.
  if (e->waiters > 0) Changed().notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = win32::LookupHandleAs<EventObject>(event, ObjectType::Event);
  if (!e) return FALSE;
  std::lock_guard<std::mutex> lock(Lock());
  e->signalled = false;
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto e = win32::LookupHandleAs<EventObject>(event, ObjectType::Event);
  if (!e) return FALSE;
  std::lock_guard<std::mutex> lock(Lock());
  if (e->manualReset) {
    // Every thread waiting now sees the new count and is released; threads that begin waiting
    // later see an unsignalled event.
    ++e->pulses;
    e->signalled = false;
  } else {
    // One waiter, if any, takes the event; without waiters nothing happens.
    e->signalled = e->waiters > 0;
  }
  Changed().notify_all();
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
  // Example: initial 3 and maximum 2 fails; initial 0 and maximum 1 gives a semaphore that starts
  // with nothing to take.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool found;
  HANDLE existing = OpenNamed(name, ObjectType::Semaphore, &found);
  if (found) return existing;
  auto s = std::make_shared<SemaphoreObject>();
  s->count = initial;
  s->maximum = maximum;
  return InsertNamed(name, std::move(s));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release, LONG *previous) {
  auto s = win32::LookupHandleAs<SemaphoreObject>(semaphore, ObjectType::Semaphore);
  if (!s) return FALSE;
  if (release <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Lock());
  // Compared as a difference so count plus release cannot overflow; with maximum 5 and count 3,
  // releasing 3 fails since 3 exceeds 2.
  if (release > s->maximum - s->count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previous) *previous = s->count;
  s->count += release;
  Changed().notify_all();
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  bool found;
  HANDLE existing = OpenNamed(name, ObjectType::Mutex, &found);
  if (found) return existing;
  auto m = std::make_shared<MutexObject>();
  if (initialOwner) {
    std::lock_guard<std::mutex> lock(Lock());
    // Taken under the lock so the mutex is also entered in this thread's owned list and is
    // abandoned if the thread ends holding it.
    Acquire(m, GetCurrentThreadId());
  }
  return InsertNamed(name, std::move(m));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = win32::LookupHandleAs<MutexObject>(mutex, ObjectType::Mutex);
  if (!m) return FALSE;
  std::lock_guard<std::mutex> lock(Lock());
  if (m->recursion == 0 || m->owner != GetCurrentThreadId()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Only the last release frees the mutex and wakes waiters; inner releases just lower the count.
  if (--m->recursion == 0) {
    m->owner = 0;
    Changed().notify_all();
  }
  return TRUE;
}

// ---- Waits ------------------------------------------------------------------------------

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Most waits are on one or two objects, many with a zero timeout at every
  // sample: no heap and no clock for those.
  constexpr DWORD kInline = 4;
  std::shared_ptr<KernelObject> inlineObjects[kInline];
  uint64_t inlinePulses[kInline] = {};
  std::vector<std::shared_ptr<KernelObject>> heapObjects;
  std::vector<uint64_t> heapPulses;
  if (count > kInline) {
    heapObjects.resize(count);
    heapPulses.resize(count);
  }
  // Up to four handles use the stack arrays; five or more use the vectors sized above.
  std::shared_ptr<KernelObject> *objects = count > kInline ? heapObjects.data() : inlineObjects;
  uint64_t *pulses = count > kInline ? heapPulses.data() : inlinePulses;
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = win32::LookupHandle(handles[i]);
    if (!objects[i] || !IsWaitable(objects[i]->type)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // The duplicate check only applies to wait-all, since take-all would acquire the same object
    // twice.
    if (waitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objects[j] == objects[i]) {  // Windows refuses the same object twice in a wait-all
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const DWORD self = GetCurrentThreadId();
  // A zero timeout tests once and INFINITE waits with no deadline; neither needs the clock.
  const bool timed = milliseconds != 0 && milliseconds != INFINITE;
  const auto deadline = timed ? std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)
                              : std::chrono::steady_clock::time_point{};

  std::unique_lock<std::mutex> lock(Lock());
  // Pulse counts are recorded under the lock before the first test, so a pulse that comes after
  // this point releases the waiter.
  for (DWORD i = 0; i < count; ++i)
    if (objects[i]->type == ObjectType::Event) {
      auto *e = static_cast<EventObject *>(objects[i].get());
      pulses[i] = e->pulses;
      ++e->waiters;
    }
  DWORD result = WAIT_TIMEOUT;
  auto tryTake = [&]() {
    // Wait-all takes nothing unless every object is signalled at the same moment, so no partial
    // acquisition is ever left behind.
    if (waitAll) {
      for (DWORD i = 0; i < count; ++i)
        if (!IsSignalled(objects[i].get(), self, pulses[i])) return false;
      bool abandoned = false;
      for (DWORD i = 0; i < count; ++i) abandoned |= Acquire(objects[i], self);
      result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      return true;
    }
    // Wait-any takes the lowest-indexed signalled object; with handles A and B both set, A is
    // taken and WAIT_OBJECT_0 is returned.
    for (DWORD i = 0; i < count; ++i)
      if (IsSignalled(objects[i].get(), self, pulses[i])) {
        result = (Acquire(objects[i], self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    return false;
  };
  for (;;) {
    if (tryTake() || milliseconds == 0) break;
    if (milliseconds == INFINITE) {
      // Woken by any change in the process; the loop re-runs tryTake because the change may
      // concern other objects.
      Changed().wait(lock);
    } else if (Changed().wait_until(lock, deadline) == std::cv_status::timeout) {
      tryTake();  // the change may have come with the timeout
      break;
    }
  }
  // Undone on every exit path, success or timeout, so the event's waiter count returns to what it
  // was before this wait.
  for (DWORD i = 0; i < count; ++i)
    if (objects[i]->type == ObjectType::Event) --static_cast<EventObject *>(objects[i].get())->waiters;
  return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// ---- Threads ------------------------------------------------------------------------------

DWORD GetCurrentThreadId() {
  // The kernel thread id, fetched once per thread and then cached; ThreadMain also uses it to
  // publish the id of new threads.
  if (!t_threadId) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
  return t_threadId;
}

HANDLE GetCurrentThread() { return CurrentThreadPseudoHandle(); }

namespace {

// Marks the thread ended when its routine returns or ExitThread unwinds it.
struct ThreadEndGuard {
  ThreadObject *thread;
  ~ThreadEndGuard() {
    std::lock_guard<std::mutex> lock(Lock());
    t_ownedMutexes.Abandon();  // before the end is seen, so waiters on the thread find the mutex free
    // Set before finished under the same lock, so a thread woken by the end sees the final code in
    // GetExitCodeThread.
    thread->exitCode = t_exitCode;
    thread->finished = true;
    Changed().notify_all();
  }
};

void *ThreadMain(void *arg) {
  // The thread keeps its object alive until it has ended, whatever happens to its handles.
  std::shared_ptr<ThreadObject> self(std::move(*static_cast<std::shared_ptr<ThreadObject> *>(arg)));
  // The heap box only carried the reference across pthread_create; the thread now holds its own
  // copy in self.
  delete static_cast<std::shared_ptr<ThreadObject> *>(arg);
  t_currentThread = self.get();
  {
    std::unique_lock<std::mutex> lock(Lock());
    self->id = GetCurrentThreadId();
    // Publishing started with the id wakes CreateThread, which waits for it before returning.
    self->started = true;
    Changed().notify_all();
    // A thread created suspended stops here until ResumeThread brings its count to zero.
    Changed().wait(lock, [&] { return self->suspendCount == 0; });
  }
  // Declared after the start-up block, so its destructor records the end both when the routine
  // returns and when ExitThread unwinds.
  ThreadEndGuard guard{self.get()};
  t_exitCode = self->start(self->parameter);
  return nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->start = start;
  thread->parameter = parameter;
  thread->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached: no one joins the thread; its end is seen through finished.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    long page = sysconf(_SC_PAGESIZE);
    // Any requested size is raised to at least 256 KiB and rounded up to whole pages; 300000 bytes
    // with 4096-byte pages becomes 303104.
    size_t size = std::max<size_t>(stackSize, 256 * 1024);
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, size);
  }
  // A separate heap copy so the new thread owns one reference; it is deleted here only if the
  // thread never started.
  auto *arg = new std::shared_ptr<ThreadObject>(thread);
  pthread_t id;
  int err = pthread_create(&id, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (err) {
    delete arg;
    SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(err));
    return nullptr;
  }
  {
    // The id is the kernel's thread id, known once the thread runs.
    std::unique_lock<std::mutex> lock(Lock());
    // Waiting for started makes thread->id valid before it is written to *threadId.
    Changed().wait(lock, [&] { return thread->started; });
  }
  if (threadId) *threadId = thread->id;
  return win32::InsertHandle(thread);
}

DWORD ResumeThread(HANDLE handle) {
  auto thread = win32::LookupHandleAs<ThreadObject>(handle, ObjectType::Thread);
  if (!thread) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> lock(Lock());
  DWORD previous = thread->suspendCount;
  // Returns the count before the call; from 2 it returns 2 and leaves 1 without waking, and from 1
  // it returns 1 and lets the thread run.
  if (thread->suspendCount && --thread->suspendCount == 0) Changed().notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  auto thread = win32::LookupHandleAs<ThreadObject>(handle, ObjectType::Thread);
  if (!thread || !exitCode) {
    if (thread) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(Lock());
  *exitCode = thread->finished ? thread->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
  // Values outside the range are refused; any value inside it is stored as given and returned by
  // GetThreadPriority.
  if (priority < THREAD_PRIORITY_LOWEST - 13 || priority > THREAD_PRIORITY_HIGHEST + 13) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (handle == CurrentThreadPseudoHandle()) {
    // Threads made by CreateThread keep their priority in the shared object, under the lock, so
    // other handles to them read the same value.
    if (t_currentThread) {
      std::lock_guard<std::mutex> lock(Lock());
      t_currentThread->priority = priority;
    } else {
      t_otherThreadPriority = priority;
    }
    return TRUE;
  }
  auto thread = win32::LookupHandleAs<ThreadObject>(handle, ObjectType::Thread);
  if (!thread) return FALSE;
  std::lock_guard<std::mutex> lock(Lock());
  thread->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE handle) {
  constexpr int kErrorReturn = 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
  if (handle == CurrentThreadPseudoHandle()) {
    if (!t_currentThread) return t_otherThreadPriority;
    std::lock_guard<std::mutex> lock(Lock());
    return t_currentThread->priority;
  }
  auto thread = win32::LookupHandleAs<ThreadObject>(handle, ObjectType::Thread);
  if (!thread) return kErrorReturn;
  std::lock_guard<std::mutex> lock(Lock());
  return thread->priority;
}

// Unwinds the calling thread (destructors run), then ends it with the code.
[[noreturn]] void ExitThread(DWORD exitCode) {
  // ThreadEndGuard reads this while the stack unwinds, so it becomes the thread's exit code.
  t_exitCode = exitCode;
  pthread_exit(nullptr);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    // A zero sleep only gives up the rest of the time slice.
    sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still left into ts, so after a signal the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- Interlocked ----------------------------------------------------------------------------

LONG InterlockedIncrement(LONG volatile *value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile *value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile *target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile *target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand) {
  // On failure the builtin stores the current value in comparand, and on success comparand already
  // equals it, so either way the initial value is returned.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile *target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---- Clocks --------------------------------------------------------------------------------

namespace {
int64_t MonotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2 s and 500 ns becomes 2000000500.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(MonotonicNanoseconds() / 1000000); }
// Truncated to 32 bits, so the value wraps about every 49.7 days; callers compare tick
// differences.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
DWORD timeGetTime() { return GetTickCount(); }

// 100 ns ticks, the unit of the rest of the system's times.
BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10000000;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *count) {
  if (!count) return FALSE;
  // 1 ms of monotonic time yields 10000 counts, matching the frequency of 10000000 per second.
  count->QuadPart = MonotonicNanoseconds() / 100;
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME *time) {
  if (!time) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;
  // Seconds since 1601 times 10^7 plus the nanoseconds in 100 ns units; the 64-bit total is split
  // into its low and high halves.
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  time->dwLowDateTime = static_cast<DWORD>(t);
  time->dwHighDateTime = static_cast<DWORD>(t >> 32);
}
