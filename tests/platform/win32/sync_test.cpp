// Events, semaphores, mutexes, critical sections, threads and the wait functions.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "win32/win32.h"

namespace {

// The four auto-reset events start unsignalled; 3 is set before 1, so the result shows that the
// index decides, not the order of setting.
TEST(Wait, AnyReturnsLowestSignalledIndex) {
  HANDLE events[4];
  for (HANDLE &e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[3]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 3);  // auto-reset took event 1
  // The 10 ms timeout elapses because both signalled events were consumed.
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE e : events) CloseHandle(e);
}

// a starts signalled, b unsignalled and s holds one count, so a wait for all three cannot finish
// until b is set.
TEST(Wait, AllIsAtomicWithTimeoutAndSuccess) {
  HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE s = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  HANDLE all[] = {a, b, s};
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  // Nothing was taken by the failed wait.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  SetEvent(a);
  // The captureless lambda converts to a thread routine; the thread sets b, which lets the
  // wait-all below complete.
  HANDLE setter = CreateThread(
      nullptr, 0, [](LPVOID event) -> DWORD { return SetEvent(static_cast<HANDLE>(event)) ? 0 : 1; }, b, 0, nullptr);
  // Wait-all returns WAIT_OBJECT_0 and, in the same step, resets a and b and drops s to zero.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // all three taken
  EXPECT_EQ(WaitForSingleObject(setter, INFINITE), WAIT_OBJECT_0);
  HANDLE twice[] = {a, a};
  // Listing the same handle twice in a wait-all is rejected instead of being waited on.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (HANDLE h : {a, b, s, setter}) CloseHandle(h);
  // After CloseHandle the handle value no longer names an object.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Shared by the test and its four worker threads through a pointer. event is auto-reset, woken
// counts wake-ups, and count is atomic because the workers increment it concurrently.
struct Waiters {
  HANDLE event;
  HANDLE woken;
  std::atomic<int> count{0};
};

TEST(Wait, AutoResetEventWakesExactlyOne) {
  Waiters w;
  w.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Starts at zero; each worker releases it once after waking.
  w.woken = CreateSemaphoreW(nullptr, 0, 100, nullptr);
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto *w = static_cast<Waiters *>(p);
          // A worker whose wait fails exits with 1, which the exit-code check at the end catches.
          if (WaitForSingleObject(w->event, INFINITE) != WAIT_OBJECT_0) return 1;
          ++w->count;
          ReleaseSemaphore(w->woken, 1, nullptr);
          return 0;
        },
        &w, 0, nullptr));
  // Each SetEvent is followed by a wait for one wake-up, so a pulse is consumed before the next is
  // sent; after pulse i at least i workers have counted.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(SetEvent(w.event));
    ASSERT_EQ(WaitForSingleObject(w.woken, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(w.count.load(), i);
  }
  // Waits for all four workers to exit.
  EXPECT_EQ(WaitForMultipleObjects(4, threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
  // Had one SetEvent released two waiters, the last one would have found no waiter left.
  EXPECT_EQ(w.count.load(), 4);
  // The event ends unsignalled, and woken holds no extra count.
  EXPECT_EQ(WaitForSingleObject(w.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(w.woken, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE t : threads) {
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  CloseHandle(w.event);
  CloseHandle(w.woken);
}

// Manual reset: a successful wait does not clear the state, so both zero-timeout waits succeed
// until ResetEvent.
TEST(Wait, ManualResetReleasesAll) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(e);
}

// Starts at 2 of a maximum of 3. Two waits take it to 0, and releasing 2 reports a previous count
// of 0. A second release of 2 would reach 4, so it fails and leaves the count at 2, which the next
// release reports as the previous count.
TEST(Semaphore, Counts) {
  HANDLE s = CreateSemaphoreW(nullptr, 2, 3, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 2, &previous));  // 4 > maximum
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 2);
  // An initial count above the maximum makes creation fail.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 4, 3, nullptr), nullptr);
  CloseHandle(s);
}

// Its destructor records that the thread's stack objects were unwound.
struct Flag {
  bool *destroyed;
  ~Flag() { *destroyed = true; }
};

// A suspended thread reports STILL_ACTIVE and is unsignalled; ResumeThread returns the previous
// suspend count, 1.
TEST(Thread, ExitCodesAndSuspension) {
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 42; }, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  CloseHandle(t);

  bool destroyed = false;
  DWORD id = 0;
  // The routine leaves through ExitThread(7), so destroyed becomes true only if flag's destructor
  // runs on that path, and the exit code comes from the ExitThread argument.
  t = CreateThread(
      nullptr, 64 * 1024,
      [](LPVOID p) -> DWORD {
        Flag flag{static_cast<bool *>(p)};
        ExitThread(7);
      },
      &destroyed, 0, &id);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(destroyed);
  // Priority can still be set and read through the handle after the thread has ended.
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_ABOVE_NORMAL);
  CloseHandle(t);
}

// After two enters and a TryEnter, one leave drops the hold count to two; another thread's
// TryEnter fails until both remaining leaves are done.
TEST(CriticalSection, RecursionAndTryEnterFromAnotherThread) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner may enter again
  LeaveCriticalSection(&cs);
  // Runs TryEnter on a fresh thread and returns its exit code, 1 if it entered and 0 if not; cs is
  // passed by address as the thread argument.
  auto tryFromOther = [&]() {
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto *cs = static_cast<CRITICAL_SECTION *>(p);
          if (!TryEnterCriticalSection(cs)) return 0;
          LeaveCriticalSection(cs);
          return 1;
        },
        &cs, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    DWORD entered = 0;
    GetExitCodeThread(t, &entered);
    CloseHandle(t);
    return entered;
  };
  EXPECT_EQ(tryFromOther(), 0u);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(tryFromOther(), 0u);  // still held once
  LeaveCriticalSection(&cs);
  EXPECT_EQ(tryFromOther(), 1u);
  DeleteCriticalSection(&cs);
}

TEST(Mutex, OwnershipRecursionAndAbandonment) {
  // Created owned with a hold count of 1; the zero-timeout wait raises it to 2.
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner enters again
  HANDLE other = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        // A thread that does not own the mutex can neither release it (ERROR_NOT_OWNER) nor take
        // it; exit code 0 means both checks held, and 1 or 2 tells which one failed.
        HANDLE m = static_cast<HANDLE>(p);
        if (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) return 1;
        return WaitForSingleObject(m, 0) == WAIT_TIMEOUT ? 0 : 2;
      },
      m, 0, nullptr);
  WaitForSingleObject(other, INFINITE);
  DWORD code = 9;
  GetExitCodeThread(other, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(other);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  // The third release fails because both holds were already given back.
  EXPECT_FALSE(ReleaseMutex(m));

  // A thread that ends while owning the mutex abandons it.
  other = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }, m, 0, nullptr);
  // The thread's wait takes the free mutex, and the thread ends still owning it.
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  // The next waiter gets WAIT_ABANDONED_0 and becomes the owner, so the release after it succeeds.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// The duplicate keeps the event alive after the original handle is closed; closing the original a
// second time fails.
TEST(Handles, DuplicateSharesTheObject) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(e);
  EXPECT_FALSE(CloseHandle(e));
  // A second create with the same name returns a new handle to the existing event and sets
  // ERROR_ALREADY_EXISTS, so setting one is seen through the other.
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"named");
  HANDLE same = CreateEventW(nullptr, TRUE, FALSE, u"named");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(again);
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(SetEvent(copy));
  for (HANDLE h : {copy, again, same}) EXPECT_TRUE(CloseHandle(h));
}

// Increment and decrement return the new value; exchange, exchange-add and compare-exchange return
// the old one.
TEST(Misc, InterlockedAndClocks) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 1), 9);
  // The comparand 3 does not match 10, so v is left unchanged.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 3), 10);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 10), 10);
  EXPECT_EQ(v, 1);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // FILETIME splits a 64-bit count of 100-nanosecond intervals into two 32-bit halves.
  ULONGLONG t = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_GT(t, 132223104000000000ull);  // after 2020-01-01
  EXPECT_LT(t, 163777536000000000ull);  // before 2120
  LARGE_INTEGER f, a, b;
  EXPECT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_TRUE(QueryPerformanceCounter(&a));
  EXPECT_TRUE(QueryPerformanceCounter(&b));
  // Two successive counter reads never go backwards.
  EXPECT_LE(a.QuadPart, b.QuadPart);
  ULONGLONG t0 = GetTickCount64();
  EXPECT_LE(t0, GetTickCount64());
}

}  // namespace
