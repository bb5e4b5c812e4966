// CAMThread: request/reply, pending requests, a worker that ends unanswered.
#include <gtest/gtest.h>

#include <atomic>

#include "dshow/sync.h"

namespace {

// Request codes ThreadProc switches on; any other code is answered with E_NOTIMPL.
enum { CMD_ECHO = 1, CMD_PEEK = 2, CMD_EXIT = 3, CMD_EXIT_SILENTLY = 4 };

class Worker : public CAMThread {
 public:
  std::atomic<int> peekChecks{0};
  DWORD ThreadProc() override {
    for (;;) {
      DWORD cmd = GetRequest();
      switch (cmd) {
        case CMD_ECHO:
          // GetRequestParam gives the code just taken, so an echo is answered with 10.
          Reply(GetRequestParam() * 10);
          break;
        case CMD_PEEK: {
          // The request stays pending until answered.
          DWORD seen = 0;
          // The request is still pending until Reply, so each of the three rounds counts two hits
          // and the test expects 6.
          for (int i = 0; i < 3; ++i) {
            if (CheckRequest(&seen) && seen == CMD_PEEK) ++peekChecks;
            if (WaitForSingleObject(GetRequestHandle(), 0) == WAIT_OBJECT_0) ++peekChecks;
          }
          Reply(7);
          // After Reply nothing is pending; a request still seen here sets -100 so the count of 6
          // cannot match.
          if (CheckRequest(nullptr)) peekChecks = -100;  // answered: no longer pending
          break;
        }
        case CMD_EXIT:
          Reply(0);
          return 0;
        case CMD_EXIT_SILENTLY:
          // Ends without a Reply; the caller's CallWorker then returns E_FAIL instead of waiting.
          return 1;
        default:
          Reply(static_cast<DWORD>(E_NOTIMPL));
      }
    }
  }
};

TEST(AMThread, CallWorkerReturnsTheReply) {
  Worker w;
  EXPECT_FALSE(w.ThreadExists());
  EXPECT_EQ(static_cast<DWORD>(E_FAIL), w.CallWorker(CMD_ECHO));  // no thread
  ASSERT_TRUE(w.Create());
  EXPECT_FALSE(w.Create());  // one thread only
  EXPECT_EQ(10u, w.CallWorker(CMD_ECHO));
  EXPECT_EQ(static_cast<DWORD>(E_NOTIMPL), w.CallWorker(99));
  EXPECT_EQ(0u, w.CallWorker(CMD_EXIT));
  w.Close();
  EXPECT_FALSE(w.ThreadExists());
}

TEST(AMThread, RequestStaysPendingUntilReplied) {
  Worker w;
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(7u, w.CallWorker(CMD_PEEK));
  EXPECT_EQ(6, w.peekChecks.load());
  w.CallWorker(CMD_EXIT);
  w.Close();
}

TEST(AMThread, WorkerEndingWithoutReplyDoesNotHangTheCaller) {
  Worker w;
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(static_cast<DWORD>(E_FAIL), w.CallWorker(CMD_EXIT_SILENTLY));
  w.Close();
}

TEST(AMThread, OwnerCanTakeTheHandleOut) {
  Worker w;
  ASSERT_TRUE(w.Create());
  w.CallWorker(CMD_EXIT);
  // The handle is swapped out atomically, so Close finds none and does not close it a second time.
  HANDLE h = InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&w.m_hThread), nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, INFINITE));
  CloseHandle(h);
  w.Close();  // nothing left to close
}

TEST(CritSec, RecursiveAndOwnerAware) {
  CCritSec cs;
  // CritCheckIn is true only for the owning thread, and the lock taken twice stays held until both
  // CAutoLocks are gone.
  EXPECT_FALSE(CritCheckIn(&cs));
  {
    CAutoLock a(&cs);
    CAutoLock b(&cs);
    EXPECT_TRUE(CritCheckIn(&cs));
  }
  EXPECT_FALSE(CritCheckIn(&cs));
}

TEST(AMEvent, ManualAndAutoReset) {
  CAMEvent autoReset, manual(TRUE);
  autoReset.Set();
  EXPECT_TRUE(autoReset.Check());
  EXPECT_FALSE(autoReset.Check());
  manual.Set();
  EXPECT_TRUE(manual.Check());
  EXPECT_TRUE(manual.Check());
  manual.Reset();
  EXPECT_FALSE(manual.Check());
}

}  // namespace
