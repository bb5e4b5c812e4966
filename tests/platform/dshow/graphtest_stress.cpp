// The graph manager under load: graphs built, run, seeked, stopped and torn
// down (sometimes while running) in a bounded loop, with an application
// thread draining events and a notify target receiving posts meanwhile.
// A deadlock trips the hang guard; leaked filters, objects or threads fail.
#include <cstdio>
#include <future>
#include <random>

#include "graphtest_support.h"

namespace graphtest {
namespace {

class CountingTarget : public IMessageTarget {
 public:
  void PostMessage(UINT, WPARAM, LPARAM) override { ++posts; }
  std::atomic<int> posts{0};
};

// Runs body on another thread; aborts the process when it does not end.
void WithHangGuard(const char *what, const std::function<void()> &body) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    std::fprintf(stderr, "hang guard: %s did not finish (deadlock?)\n", what);
    std::abort();
  }
  done.get();
}

TEST_F(GraphTest, BuildRunSeekStopAndTearDownRepeatedly) {
  const int threadsBefore = ThreadCountBefore();
  const LONG objectsBefore = CBaseObject::ObjectsActive();
  const LONG liveBefore = LiveFilters();
  WithHangGuard("the graph loop", [&] {
    std::mt19937 random(7031);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(round);
      CComPtr<IGraphBuilder> graph = NewGraph();
      ASSERT_TRUE(graph);
      // One chain whose renderer keeps every sample (the source starves on
      // its allocator), one whose renderer waits inside Receive, one that ends.
      auto *holding = new CPushSource("holding source", kMajorX, kSubX, -1, 2, nullptr);
      auto *holder = new CTestRenderer("holder", GUID_NULL, kMajorX, true, nullptr);
      auto *blocking = new CPushSource("blocking source", kMajorX, kSubX, -1, 2, nullptr);
      auto *blocker = new CTestRenderer("blocker", GUID_NULL, kMajorX, false, nullptr);
      auto *ending = new CPushSource("ending source", kMajorX, kSubX, 3, 2, nullptr);
      auto *ender = new CTestRenderer("ender", GUID_NULL, kMajorX, false, nullptr);
      blocker->blockReceive = true;
      std::vector<CComPtr<IBaseFilter>> filters;
      for (CBaseFilter *f : std::initializer_list<CBaseFilter *>{holding, holder, blocking, blocker, ending, ender})
        filters.emplace_back(static_cast<IBaseFilter *>(f));
      LPCWSTR names[] = {u"Holding", u"Holder", u"Blocking", u"Blocker", u"Ending", u"Ender"};
      for (size_t i = 0; i < filters.size(); ++i) ASSERT_EQ(graph->AddFilter(filters[i], names[i]), S_OK);
      for (size_t i = 0; i < filters.size(); i += 2)
        ASSERT_EQ(graph->ConnectDirect(PinOf(filters[i], u"Out"), PinOf(filters[i + 1], u"In"), nullptr), S_OK);

      CComPtr<IMediaControl> control;
      CComPtr<IMediaEventEx> events;
      CComPtr<IMediaSeeking> seeking;
      ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
      ASSERT_EQ(graph.QueryInterface(IID_IMediaEventEx, &events), S_OK);
      ASSERT_EQ(graph.QueryInterface(IID_IMediaSeeking, &seeking), S_OK);
      CountingTarget target;
      const TMessageTargetHandle window(&target);
      ASSERT_EQ(events->SetNotifyWindow(reinterpret_cast<OAHWND>(window.Handle()), 0x8002, 0), S_OK);

      // The application's event loop, on its own thread.
      std::atomic<bool> quit{false};
      std::atomic<int> completes{0};
      std::thread drainer([&] {
        LONG code;
        LONG_PTR p1, p2;
        while (!quit) {
          if (events->GetEvent(&code, &p1, &p2, 5) == S_OK) {
            if (code == EC_COMPLETE) ++completes;
            events->FreeEventParams(code, p1, p2);
          }
        }
      });

      for (int step = 0; step < 12; ++step) {
        HRESULT hr = S_OK;
        switch (random() % 4) {
          case 0:
            hr = control->Stop();
            break;
          case 1:
            hr = control->Pause();
            break;
          case 2:
            hr = control->Run();
            break;
          case 3: {
            LONGLONG position = static_cast<LONGLONG>(random() % 5) * UNITS;
            hr = seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
            break;
          }
        }
        ASSERT_TRUE(SUCCEEDED(hr)) << step << ": 0x" << std::hex << hr;
        OAFilterState state;
        ASSERT_TRUE(SUCCEEDED(control->GetState(INFINITE, &state)));
      }
      // Half of the graphs go away while running, the others stopped.
      if (round % 2) {
        ASSERT_TRUE(SUCCEEDED(control->Run()));
      } else {
        ASSERT_EQ(control->Stop(), S_OK);
      }
      // The notify target is withdrawn before it goes away.
      ASSERT_EQ(events->SetNotifyWindow(0, 0, 0), S_OK);
      const int postsAfter = target.posts;
      quit = true;
      drainer.join();
      control.Release();
      events.Release();
      seeking.Release();
      graph.Release();
      EXPECT_EQ(target.posts, postsAfter) << "a post after SetNotifyWindow(0)";
      for (auto &f : filters) EXPECT_EQ(f.Detach()->Release(), 0u) << "a reference was left on a filter";
    }
  });
  EXPECT_EQ(LiveFilters(), liveBefore);
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

// Streaming threads report while the application stops, seeks and waits.
TEST_F(GraphTest, EndOfStreamRacingStopAndWaitForCompletion) {
  const LONG objectsBefore = CBaseObject::ObjectsActive();
  WithHangGuard("end of stream against stop", [&] {
    CComPtr<IGraphBuilder> graph = NewGraph();
    auto *source = new CPushSource("source", kMajorX, kSubX, 1, 2, nullptr);
    auto *renderer = new CTestRenderer("renderer", GUID_NULL, kMajorX, false, nullptr);
    CComPtr<IBaseFilter> sourceRef(static_cast<IBaseFilter *>(source)), rendererRef(static_cast<IBaseFilter *>(renderer));
    ASSERT_EQ(graph->AddFilter(sourceRef, u"Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(rendererRef, u"Renderer"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(PinOf(sourceRef, u"Out"), PinOf(rendererRef, u"In"), nullptr), S_OK);
    CComPtr<IMediaControl> control;
    CComPtr<IMediaEventEx> events;
    ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
    ASSERT_EQ(graph.QueryInterface(IID_IMediaEventEx, &events), S_OK);
    int completedRuns = 0;
    for (int run = 0; run < 200; ++run) {
      ASSERT_TRUE(SUCCEEDED(control->Run()));
      if (run % 3 == 0) {
        // Waiting for the end: exactly one EC_COMPLETE for this run.
        LONG code = 0;
        ASSERT_EQ(events->WaitForCompletion(INFINITE, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        ++completedRuns;
      }
      // Otherwise the stop races the source's end of stream.
      ASSERT_EQ(control->Stop(), S_OK);
    }
    // Completions of stopped runs may or may not have been queued before the
    // stop, but never more than one per run, and none after the last stop.
    LONG code;
    LONG_PTR p1, p2;
    int completes = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) completes += code == EC_COMPLETE;
    EXPECT_GE(completes, completedRuns);
    EXPECT_LE(completes, 200);
    // A renderer may report just as the stop begins; the graph drops that one.
    EXPECT_GE(renderer->endOfStreams, completes) << "no EC_COMPLETE without an end of stream";
  });
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
}

// A seek restarts short streams that end at once, while the graph is still
// seeking the other renderer's source: every seek still ends in EC_COMPLETE.
TEST_F(GraphTest, EveryRunAfterASeekCompletesEvenWhenTheStreamsEndDuringTheSeek) {
  WithHangGuard("completion after seeks", [&] {
    CComPtr<IGraphBuilder> graph = NewGraph();
    std::vector<CComPtr<IBaseFilter>> filters;
    for (int i = 0; i < 2; ++i) {
      filters.emplace_back(static_cast<IBaseFilter *>(new CPushSource("source", kMajorX, kSubX, 2, 2, nullptr)));
      filters.emplace_back(static_cast<IBaseFilter *>(new CTestRenderer("renderer", GUID_NULL, kMajorX, false, nullptr)));
    }
    for (auto &f : filters) ASSERT_TRUE(SUCCEEDED(graph->AddFilter(f, nullptr)));
    for (size_t i = 0; i < filters.size(); i += 2)
      ASSERT_EQ(graph->ConnectDirect(PinOf(filters[i], u"Out"), PinOf(filters[i + 1], u"In"), nullptr), S_OK);
    CComPtr<IMediaControl> control;
    CComPtr<IMediaEventEx> events;
    CComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
    ASSERT_EQ(graph.QueryInterface(IID_IMediaEventEx, &events), S_OK);
    ASSERT_EQ(graph.QueryInterface(IID_IMediaSeeking, &seeking), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    LONG code = 0;
    for (int seek = 0; seek < 100; ++seek) {
      SCOPED_TRACE(seek);
      ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK) << "no EC_COMPLETE";
      EXPECT_EQ(code, EC_COMPLETE);
      LONG_PTR p1, p2;
      while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      }
      LONGLONG position = 0;
      ASSERT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                S_OK);
    }
    ASSERT_EQ(control->Stop(), S_OK);
  });
}

}  // namespace
}  // namespace graphtest
