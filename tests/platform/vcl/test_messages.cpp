// Window messages: send and post between widgets, order, owned payloads,
// posting and sending from worker threads, graph events reaching a window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../dshow/stock_test_filters.h"
#include "vcl/messages.h"
#include "vcl/threads.h"

using namespace vcl;

namespace {

// A private message number in the WM_APP range, so the handlers below cannot confuse it with a
// system message.
constexpr UINT DM_TEST = WM_APP + 7;

// Records each message's number and WParam in arrival order, and the thread the handler last ran
// on. The result is WParam doubled, so a send of 21 returning 42 shows this handler produced the
// reply.
struct Recorder {
  std::vector<std::pair<UINT, WPARAM>> seen;
  std::thread::id thread;
  TMessageHandler Handler() {
    return [this](TMessage &m) {
      seen.emplace_back(m.Msg, m.WParam);
      thread = std::this_thread::get_id();
      m.Result = static_cast<LRESULT>(m.WParam * 2);
      return true;
    };
  }
};

TEST(Messages, SendIsDirectAndPostIsQueuedInOrder) {
  QWidget a, b;
  Recorder rec;
  HWND hb = HandleOf(&b);
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(HandleOf(&b), hb) << "one handle per widget";
  EXPECT_NE(HandleOf(&a), hb);
  EXPECT_EQ(WidgetFromHwnd(hb), &b);
  HandleFromHwnd(hb)->SetHandler(rec.Handler());

  // The five posts go into the queue before the send. The send runs at once, so seen[0] is the
  // send and the posts fill indices 1 to 5.
  for (WPARAM i = 1; i <= 5; ++i) EXPECT_TRUE(PostMessageW(hb, DM_TEST, i, 0));
  EXPECT_TRUE(rec.seen.empty()) << "posted messages wait for the event loop";
  EXPECT_EQ(SendMessageW(hb, DM_TEST, 21, 0), 42) << "sent messages run at once and return the result";
  // Only the send has arrived, because nothing has run the event loop yet.
  ASSERT_EQ(rec.seen.size(), 1u);
  // QTRY_COMPARE spins the Qt event loop until the five queued posts arrive or it times out.
  QTRY_COMPARE(rec.seen.size(), size_t(6));
  // Index i holds WParam i because the send took index 0. This shows the posts arrive in the order
  // they were posted.
  for (WPARAM i = 1; i <= 5; ++i) EXPECT_EQ(rec.seen[i].second, i);
}

TEST(Messages, MessagesToAClosedWindowAreDropped) {
  auto *w = new QWidget;
  HWND h = HandleOf(w);
  EXPECT_TRUE(IsWindow(h));
  // Deleting the widget must retire its handle at once, and every route below must then refuse it.
  delete w;
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(SendMessageW(h, DM_TEST, 1, 0), 0);
  EXPECT_FALSE(PostWindowMessage(h, DM_TEST, 1, 0));
  EXPECT_FALSE(PostMessageWith(h, DM_TEST, 0, std::string("x")));
}

// A window made where a closed one was (the allocator gives the address back
// at once) has a handle of its own: what is sent or posted to the closed
// window's handle, through this layer or the graph's post, reaches nobody.
TEST(Messages, AClosedWindowsHandleNamesNoWindowMadeAfterIt) {
  std::vector<HWND> closed;
  // Each widget dies at the end of its iteration, so the next may get the same address. The count
  // catches a handle value handed out twice.
  for (int i = 0; i < 8; ++i) {
    auto w = std::make_unique<QWidget>();
    const HWND h = HandleOf(w.get());
    EXPECT_EQ(std::count(closed.begin(), closed.end(), h), 0) << "handle " << h << " given again";
    closed.push_back(h);
  }
  QWidget now;
  Recorder rec;
  const HWND h = HandleOf(&now);
  HandleFromHwnd(h)->SetHandler(rec.Handler());
  for (const HWND old : closed) {
    ASSERT_NE(old, h) << "the new window took a closed one's handle";
    ASSERT_FALSE(IsWindow(old));
    EXPECT_EQ(HandleFromHwnd(old), nullptr);
    EXPECT_EQ(WidgetFromHwnd(old), nullptr);
    EXPECT_EQ(SendMessageW(old, DM_TEST, 1, 0), 0);
    EXPECT_FALSE(PostWindowMessage(old, DM_TEST, 2, 0));
    EXPECT_FALSE(PostMessageWith(old, DM_TEST, 3, std::string("x")));
    EXPECT_FALSE(PostMessageW(old, DM_TEST, 4, 0)) << "the graph's post";
  }
  // Runs anything that could have been queued to the old handles, so an empty record proves
  // nothing got through.
  QCoreApplication::processEvents();
  EXPECT_TRUE(rec.seen.empty());
  // A post to the live window still arrives, which shows the handler was installed.
  EXPECT_TRUE(PostMessageW(h, DM_TEST, 5, 0));
  QTRY_COMPARE(rec.seen.size(), size_t(1));
}

TEST(Messages, PostedPayloadIsOwnedUntilHandled) {
  QWidget w;
  std::vector<std::string> texts;
  std::weak_ptr<void> alive;
  HandleFromHwnd(HandleOf(&w))->SetHandler([&](TMessage &m) {
    // LParam points at the string the queue holds, and it is read only while the handler runs.
    texts.push_back(*reinterpret_cast<const std::string *>(m.LParam));
    return true;
  });
  {
    std::string sender = "first";
    auto payload = std::make_shared<std::string>(sender);
    // A weak pointer observes the payload's lifetime without extending it.
    alive = payload;
    EXPECT_TRUE(PostMessageWithPayload(HandleOf(&w), DM_TEST, 0, payload));
    sender = "changed";  // the sender moves on before delivery
    EXPECT_TRUE(PostMessageWith(HandleOf(&w), DM_TEST, 0, std::string("second")));
  }
  // The local shared_ptr is gone by now, so only the queue's reference keeps the string alive.
  EXPECT_FALSE(alive.expired()) << "the queue keeps the payload";
  QTRY_COMPARE(texts.size(), size_t(2));
  EXPECT_EQ(texts[0], "first");
  EXPECT_EQ(texts[1], "second");
  EXPECT_TRUE(alive.expired()) << "freed after delivery";
}

TEST(Messages, WorkerPostsAndSendsReachTheUiThread) {
  QWidget w;
  Recorder rec;
  HWND h = HandleOf(&w);
  HandleFromHwnd(h)->SetHandler(rec.Handler());
  std::atomic<LRESULT> sent{0};
  std::thread worker([&] {
    // The worker posts 100 messages, then makes one send that must be answered on the UI thread.
    for (WPARAM i = 0; i < 100; ++i) PostMessageW(h, DM_TEST, i, 0);
    sent = SendMessageW(h, DM_TEST, 1000, 0);
  });
  // The UI thread waits for the worker the deadlock-free way.
  EXPECT_TRUE(WaitFor([&] { return sent.load() != 0; }, 10000));
  worker.join();
  EXPECT_EQ(sent.load(), 2000);
  EXPECT_EQ(rec.thread, std::this_thread::get_id());
  // 101 is the 100 posts plus the one send.
  QTRY_COMPARE(rec.seen.size(), size_t(101));
  // Posted before the send: all of them arrive, in order, the send among them.
  std::vector<WPARAM> posted;
  // The send's WParam of 1000 is left out, so only the order of the posts is checked.
  for (auto &s : rec.seen)
    if (s.second != 1000) posted.push_back(s.second);
  ASSERT_EQ(posted.size(), 100u);
  for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(posted[i], i);
}

class SyncWorker : public TThread {
 public:
  int calls = 0;
  std::thread::id where;

 protected:
  void Execute() override {
    // Each step runs on the UI thread through Synchronize. The loop stops early once the thread is
    // terminated.
    for (int i = 0; i < 20 && !Terminated(); ++i)
      Synchronize([this] {
        ++calls;
        where = std::this_thread::get_id();
      });
    // This is the value WaitFor returns.
    ReturnValue = 7;
  }
};

TEST(Messages, SynchronizeNeverDeadlocksAgainstWaitFor) {
  SyncWorker worker;
  bool terminated = false;
  worker.OnTerminate = [&] { terminated = true; };
  worker.Start();
  // WaitFor at once: the worker's Synchronize calls must still be served.
  EXPECT_EQ(worker.WaitFor(), 7);
  EXPECT_EQ(worker.calls, 20);
  EXPECT_EQ(worker.where, std::this_thread::get_id());
  // OnTerminate may arrive through the event loop, so QTRY_VERIFY spins it.
  QTRY_VERIFY(terminated);
}

// The third of its synchronised steps throws.
class ThrowingSyncWorker : public SyncWorker {
 protected:
  void Execute() override {
    for (int i = 0; i < 20; ++i)
      Synchronize([this] {
        // calls reaches 3 on the third step, and that step throws on the UI thread.
        if (++calls == 3) throw std::runtime_error("a step failed");
      });
    ReturnValue = 7;
  }
};

// A synchronised step that throws: the exception goes to the user-interface
// thread, where the step ran, and the worker is not left waiting for it.
TEST(Messages, AThrowingSynchronizedStepLeavesNoWorkerWaiting) {
  auto *worker = new ThrowingSyncWorker;
  worker->Start();
  // The first WaitFor rethrows the step's exception here.
  EXPECT_THROW(worker->WaitFor(), std::runtime_error);
  // The predicate wait keeps serving the remaining Synchronize calls, for up to 20000 ms, until
  // the worker ends.
  const bool finished = WaitFor([&] { return worker->Finished(); }, 20000);
  ASSERT_TRUE(finished) << "the worker still waits for the step";
  // Once finished, WaitFor gives 7, and calls is 20 because the loop went on past the failed step.
  EXPECT_EQ(worker->WaitFor(), 7);
  EXPECT_EQ(worker->calls, 20);
  delete worker;
}

TEST(Messages, GraphEventsReachTheWindow) {
  ASSERT_EQ(stocktest::RegisterQuartzite(), S_OK);
  auto graph = stocktest::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  ASSERT_TRUE(graph);
  CComPtr<IMediaEventEx> events;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void **>(&events)), S_OK);
  CComPtr<IMediaEventSink> sink;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink)), S_OK);
  QWidget w;
  std::vector<LONG> codes;
  const UINT WM_GRAPHNOTIFY = WM_APP + 1;
  HandleFromHwnd(HandleOf(&w))->SetHandler([&](TMessage &m) {
    if (m.Msg != WM_GRAPHNOTIFY) return false;
    // 0x1234 is the instance data passed to SetNotifyWindow, and it comes back as LParam.
    EXPECT_EQ(m.LParam, 0x1234);
    LONG code;
    LONG_PTR p1, p2;
    // The zero timeout drains every queued event without blocking. Each event's parameters are
    // freed after reading.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      codes.push_back(code);
      events->FreeEventParams(code, p1, p2);
    }
    return true;
  });
  ASSERT_EQ(events->SetNotifyWindow(reinterpret_cast<OAHWND>(HandleOf(&w)), WM_GRAPHNOTIFY, 0x1234), S_OK);
  // Notify comes from another thread, so the event must reach the window through its queue.
  std::thread([&] { sink->Notify(EC_USER + 1, 3, 50); }).join();
  QTRY_COMPARE(codes.size(), size_t(1));
  EXPECT_EQ(codes[0], EC_USER + 1);
  // Detaches the window so that no notification targets w after it is destroyed.
  events->SetNotifyWindow(0, 0, 0);
}

}  // namespace
