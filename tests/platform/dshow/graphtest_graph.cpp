// The filter graph manager: names, state changes, teardown, events, seeking.
#include <future>

#include "graphtest_support.h"

namespace graphtest {
namespace {

// Notify target for the event test: it counts posts and keeps the last message under a lock the
// test also takes. lastWParam starts at 99, so the later check that it is 0 shows a post actually
// set it.
class CountingTarget : public IMessageTarget {
 public:
  // This is called from the graph's event machinery rather than the test thread, so every field is
  // written under the lock. The test reads them under the same lock.
  void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard<std::mutex> guard(lock);
    ++posts;
    lastMessage = message;
    lastWParam = wParam;
    lastLParam = lParam;
  }
  std::mutex lock;
  int posts = 0;
  UINT lastMessage = 0;
  WPARAM lastWParam = 99;
  LPARAM lastLParam = 0;
};

// A source -> renderer chain in a graph; the test keeps typed pointers.
struct Chain {
  // Raw pointers give the test the renderer's and source's test-only counters and switches. They
  // are valid only while sourceRef, rendererRef or the graph keep the filters alive.
  CPushSource *source;
  CTestRenderer *renderer;
  CComPtr<IBaseFilter> sourceRef, rendererRef;
  // samples is the number of samples to send; -1 makes a source that never ends. buffers is the
  // allocator size. hold makes the renderer keep every sample it receives, so after buffers
  // samples the source starves.
  Chain(const char *sourceName, const char *rendererName, int samples, LONG buffers, bool hold, StateLog *log)
      : source(new CPushSource(sourceName, kMajorX, kSubX, samples, buffers, log)),
        renderer(new CTestRenderer(rendererName, GUID_NULL, kMajorX, hold, log)),
        sourceRef(static_cast<IBaseFilter *>(source)),
        rendererRef(static_cast<IBaseFilter *>(renderer)) {}
  // Stops at the first failing step and returns its HRESULT. The last step connects pin "Out" to
  // pin "In" directly, with no media type.
  HRESULT AddTo(IGraphBuilder *graph, LPCWSTR sourceName, LPCWSTR rendererName) {
    HRESULT hr = graph->AddFilter(sourceRef, sourceName);
    if (SUCCEEDED(hr)) hr = graph->AddFilter(rendererRef, rendererName);
    if (SUCCEEDED(hr)) hr = graph->ConnectDirect(PinOf(sourceRef, u"Out"), PinOf(rendererRef, u"In"), nullptr);
    return hr;
  }
};

// The HRESULT of GetState with a zero time-out is ignored. If the call leaves the value untouched,
// State_Stopped is returned.
FILTER_STATE StateOf(IBaseFilter *filter) {
  FILTER_STATE state = State_Stopped;
  filter->GetState(0, &state);
  return state;
}

TEST_F(GraphTest, NamesAreMadeUniqueAndFiltersAreFoundAndEnumerated) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  ASSERT_TRUE(graph);
  CComPtr<IBaseFilter> a(static_cast<IBaseFilter *>(new CTestRenderer("a", GUID_NULL, kMajorX, false, nullptr)));
  CComPtr<IBaseFilter> b(static_cast<IBaseFilter *>(new CTestRenderer("b", GUID_NULL, kMajorX, false, nullptr)));
  CComPtr<IBaseFilter> c(static_cast<IBaseFilter *>(new CTestRenderer("c", GUID_NULL, kMajorX, false, nullptr)));

  // This enumerator is taken while the graph is still empty, so the three additions below put it
  // out of step.
  CComPtr<IEnumFilters> early;
  ASSERT_EQ(graph->EnumFilters(&early), S_OK);
  EXPECT_EQ(graph->AddFilter(a, u"Sink"), S_OK);
  EXPECT_EQ(graph->AddFilter(b, u"Sink"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(graph->AddFilter(c, nullptr), S_OK);
  // a is already in the graph, so adding it again under another name must fail rather than rename
  // it.
  EXPECT_TRUE(FAILED(graph->AddFilter(a, u"Again"))) << "a filter joins a graph once";

  CComPtr<IBaseFilter> found;
  ASSERT_EQ(graph->FindFilterByName(u"Sink 0001", &found), S_OK);
  EXPECT_EQ(found.get(), b.get());
  FILTER_INFO info{};
  ASSERT_EQ(c->QueryFilterInfo(&info), S_OK);
  EXPECT_NE(std::u16string(info.achName), u"") << "a filter added without a name gets one";
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph *>(graph.get()));
  // QueryFilterInfo hands back a counted graph pointer, which the caller must release.
  if (info.pGraph) info.pGraph->Release();

  // An enumerator made before the additions is out of step until Reset.
  IBaseFilter *f = nullptr;
  ULONG n = 0;
  // f and n stay unused here; the call only has to report that the enumerator is out of step.
  EXPECT_EQ(early->Next(1, &f, &n), VFW_E_ENUM_OUT_OF_SYNC);
  ASSERT_EQ(early->Reset(), S_OK);
  EXPECT_EQ(FiltersOf(graph).size(), 3u);
  // Newest first.
  EXPECT_EQ(FiltersOf(graph).front().get(), c.get());

  // Removing b frees its generated name, so the lookup fails. A second removal of the same filter
  // fails too.
  EXPECT_EQ(graph->RemoveFilter(b), S_OK);
  found.Release();
  EXPECT_EQ(graph->FindFilterByName(u"Sink 0001", &found), VFW_E_NOT_FOUND);
  EXPECT_EQ(graph->RemoveFilter(b), VFW_E_NOT_FOUND);
  EXPECT_EQ(FiltersOf(graph).size(), 2u);
}

TEST_F(GraphTest, StateChangesInEveryOrderGoDownstreamFirst) {
  enum Op { kStop, kPause, kRun };
  const char *names[] = {"Stop", "Pause", "Run"};
  const FILTER_STATE target[] = {State_Stopped, State_Paused, State_Running};
  // Two hand-picked sequences plus all 27 three-step orders give 29 sequences. Each one starts
  // from Stopped because of the Stop at the end of the loop.
  std::vector<std::vector<Op>> sequences = {{kPause, kPause, kRun}, {kRun, kRun, kStop}};
  for (Op x : {kStop, kPause, kRun})
    for (Op y : {kStop, kPause, kRun})
      for (Op z : {kStop, kPause, kRun}) sequences.push_back({x, y, z});

  StateLog log;
  CComPtr<IGraphBuilder> graph = NewGraph();
  Chain chain("source", "sink", 50, 4, false, &log);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaControl> control;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);

  for (const auto &sequence : sequences) {
    std::string trace;
    for (Op op : sequence) {
      trace += std::string(names[op]) + " ";
      // Emptying the log first leaves only the calls made by this one operation to check.
      log.Take();
      HRESULT hr = op == kStop ? control->Stop() : op == kPause ? control->Pause() : control->Run();
      ASSERT_TRUE(SUCCEEDED(hr)) << trace;
      OAFilterState state = -1;
      ASSERT_EQ(control->GetState(INFINITE, &state), S_OK) << trace;
      EXPECT_EQ(state, target[op]) << trace;
      EXPECT_EQ(StateOf(chain.sourceRef), target[op]) << trace;
      EXPECT_EQ(StateOf(chain.rendererRef), target[op]) << trace;
      // Every call that reached the source reached the renderer first.
      auto calls = log.Take();
      for (const char *name : names) {
        // at returns the index of the first matching entry, or calls.size() when there is none.
        auto at = [&](const std::string &call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
        long sink = at(std::string("sink:") + name), source = at(std::string("source:") + name);
        // The order is checked only when the source got the call. If the renderer missed it, sink
        // equals calls.size() and the check fails. Example: calls {"sink:Pause","source:Pause"}
        // give sink 0 and source 1, which passes.
        if (source < static_cast<long>(calls.size())) {
          EXPECT_LT(sink, source) << trace << name;
        }
      }
    }
    ASSERT_EQ(control->Stop(), S_OK);
  }
}

TEST_F(GraphTest, StopWithTheSourceBlockedOnAFullAllocatorLeavesNothingBehind) {
  // Baselines for threads, base objects and live test filters, compared after the scope closes to
  // catch leaks.
  int threadsBefore = ThreadCountBefore();
  LONG objectsBefore = CBaseObject::ObjectsActive();
  LONG live = LiveFilters();
  {
    CComPtr<IGraphBuilder> graph = NewGraph();
    // The renderer keeps every sample: after two the source waits for a buffer.
    Chain chain("source", "sink", -1, 2, true, nullptr);
    ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
    CComPtr<IMediaControl> control;
    ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    // Stop is tested only once the source is really waiting for a buffer.
    ASSERT_TRUE(WaitFor([&] { return chain.renderer->received == 2 && chain.source->blockedInGetBuffer == 1; }));

    // Stop runs on another thread so that a deadlock shows up as a time-out and a failed assertion
    // instead of a hung test.
    auto stopped = std::async(std::launch::async, [&] { return control->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Stop deadlocked";
    EXPECT_EQ(stopped.get(), S_OK);
    // The stop must have released the source from its wait for a buffer.
    EXPECT_EQ(chain.source->blockedInGetBuffer, 0);

    // Run once more and tear the running graph down by releasing it.
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(WaitFor([&] { return chain.source->blockedInGetBuffer == 1; }));
    // Once control is released, graph is the test's last reference to the graph manager, so
    // graph.Release below tears it down while it is running.
    control.Release();
    // The graph holds the only other references; releasing it stops and empties it.
    CPushSource *source = chain.source;
    // The raw pointers are cleared so nothing uses them past teardown. source stays valid for one
    // more read because sourceRef still holds a reference.
    chain.source = nullptr;
    chain.renderer = nullptr;
    graph.Release();
    EXPECT_EQ(source->blockedInGetBuffer, 0);
    // Detach followed by Release returns the final count. A result of 0 shows the graph dropped
    // every reference it took on the filter.
    IBaseFilter *s = chain.sourceRef.Detach();
    IBaseFilter *r = chain.rendererRef.Detach();
    EXPECT_EQ(s->Release(), 0u) << "the graph left references on the source";
    EXPECT_EQ(r->Release(), 0u) << "the graph left references on the renderer";
  }
  EXPECT_EQ(LiveFilters(), live);
  EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
  // Thread counts are polled rather than compared once, since worker threads may end a little
  // after the objects that started them.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; })) << ThreadCount() << " threads, " << threadsBefore
                                                                       << " before";
}

TEST_F(GraphTest, StopWithTheRendererBlockedInReceiveDoesNotDeadlock) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  // The source's worker sits inside the renderer's Receive; the source's
  // Stop waits for that worker, so the renderer must be stopped first.
  Chain chain("source", "sink", -1, 2, false, nullptr);
  // Set before the graph runs, so the first sample delivered parks the source's worker inside the
  // renderer's Receive.
  chain.renderer->blockReceive = true;
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaControl> control;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  // Three rounds show that a stop out of a blocked Receive leaves the graph able to run and stop
  // again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(WaitFor([&] { return chain.renderer->blockedInReceive == 1; }));
    auto stopped = std::async(std::launch::async, [&] { return control->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Stop deadlocked";
    EXPECT_EQ(stopped.get(), S_OK);
    EXPECT_EQ(chain.renderer->blockedInReceive, 0);
  }
}

TEST_F(GraphTest, TheRenderersClockIsPreferredAndGoesWithIt) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  CPushSource *source = new CPushSource("source", kMajorX, kSubX, 0, 2, nullptr);
  CClockRenderer *renderer = new CClockRenderer;
  CComPtr<IBaseFilter> sourceRef(static_cast<IBaseFilter *>(source));
  CComPtr<IBaseFilter> rendererRef(static_cast<IBaseFilter *>(renderer));
  ASSERT_EQ(graph->AddFilter(sourceRef, u"Source"), S_OK);
  ASSERT_EQ(graph->AddFilter(rendererRef, u"Clock"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(PinOf(sourceRef, u"Out"), PinOf(rendererRef, u"In"), nullptr), S_OK);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaFilter> graphFilter;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaFilter, &graphFilter), S_OK);
  // The first pause chooses the clock.
  ASSERT_TRUE(SUCCEEDED(control->Pause()));
  CComPtr<IReferenceClock> clock, sourceClock;
  ASSERT_EQ(graphFilter->GetSyncSource(&clock), S_OK);
  // The renderer itself implements IReferenceClock. The graph picks it as the sync source at the
  // first pause.
  EXPECT_EQ(clock.get(), static_cast<IReferenceClock *>(renderer));
  ASSERT_EQ(sourceRef->GetSyncSource(&sourceClock), S_OK);
  // The graph hands the chosen clock to every filter, including the source, which has no clock of
  // its own.
  EXPECT_EQ(sourceClock.get(), clock.get());
  ASSERT_EQ(control->Stop(), S_OK);
  // Local clock references are dropped before the renderer is removed, so only the graph and
  // filters held it.
  clock.Release();
  sourceClock.Release();
  ASSERT_EQ(graph->RemoveFilter(rendererRef), S_OK);
  // S_FALSE means the graph has no clock at all. It did not fall back to another clock when the
  // clock's filter left.
  EXPECT_EQ(graphFilter->GetSyncSource(&clock), S_FALSE) << "the clock left with its filter";
  EXPECT_EQ(sourceRef->GetSyncSource(&sourceClock), S_OK);
  // The source's clock was also reset, to null.
  EXPECT_FALSE(sourceClock);
}

TEST_F(GraphTest, RemovingAFilterDisconnectsBothEnds) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  Chain chain("source", "sink", 0, 2, false, nullptr);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IPin> out = PinOf(chain.sourceRef, u"Out"), in = PinOf(chain.rendererRef, u"In");
  CComPtr<IPin> peer;
  ASSERT_EQ(out->ConnectedTo(&peer), S_OK);
  // peer is emptied so it can receive the next out-parameter.
  peer.Release();
  ASSERT_EQ(graph->RemoveFilter(chain.rendererRef), S_OK);
  EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  FILTER_INFO info{};
  ASSERT_EQ(chain.rendererRef->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.pGraph, nullptr);
  // Pins of a filter outside the graph cannot be connected through it.
  EXPECT_EQ(graph->ConnectDirect(out, in, nullptr), VFW_E_NOT_IN_GRAPH);
}

TEST_F(GraphTest, CompleteArrivesOncePerRunAtTheNotifyTarget) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  // Two independent chains, of 5 and 8 samples, so the graph must wait for two ends of stream
  // before it reports completion.
  Chain first("source 1", "sink 1", 5, 2, false, nullptr), second("source 2", "sink 2", 8, 2, false, nullptr);
  ASSERT_EQ(first.AddTo(graph, u"Source 1", u"Sink 1"), S_OK);
  ASSERT_EQ(second.AddTo(graph, u"Source 2", u"Sink 2"), S_OK);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEventEx> events;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaEventEx, &events), S_OK);
  CountingTarget target;
  // The handle wraps the stack-local target; SetNotifyWindow(0, 0, 0) at the end withdraws it
  // before it goes out of scope.
  const TMessageTargetHandle window(&target);
  const LONG kMessage = 0x8001;
  // The graph is to post kMessage, with lParam 77, once for each event it queues.
  ASSERT_EQ(events->SetNotifyWindow(reinterpret_cast<OAHWND>(window.Handle()), kMessage, 77), S_OK);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    LONG code = 0;
    // Waits up to 20 seconds for completion, and code receives the event that ended the wait.
    ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // The end-of-stream counts add up across runs, so in run 1 each renderer must have seen
    // exactly 2.
    EXPECT_EQ(first.renderer->endOfStreams, run + 1);
    EXPECT_EQ(second.renderer->endOfStreams, run + 1);
    int completes = 0, drained = 0;
    LONG_PTR p1, p2;
    // With a time-out of 0, GetEvent drains only what is already queued and stops at the first
    // non-S_OK result.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      ++drained;
      if (code == EC_COMPLETE) {
        ++completes;
        EXPECT_EQ(p1, S_OK);
      }
      // Each event taken is freed, as its parameters may hold allocated data.
      EXPECT_EQ(events->FreeEventParams(code, p1, p2), S_OK);
    }
    EXPECT_EQ(completes, 1) << "one EC_COMPLETE for two renderers";
    {
      std::lock_guard<std::mutex> guard(target.lock);
      // Every queued event, not just EC_COMPLETE, must produce exactly one post.
      EXPECT_EQ(target.posts, drained) << "one message per queued event";
      EXPECT_EQ(target.lastMessage, static_cast<UINT>(kMessage));
      EXPECT_EQ(target.lastWParam, 0u);
      EXPECT_EQ(target.lastLParam, 77);
      // Reset here so the count for the next run starts at zero.
      target.posts = 0;
    }
    // The queue's handle is signalled exactly while events wait.
    OAEVENT handle = 0;
    ASSERT_EQ(events->GetEventHandle(&handle), S_OK);
    // After draining, the handle must be unsignalled; a zero time-out therefore gives
    // WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(control->Stop(), S_OK);
  }
  ASSERT_EQ(events->SetNotifyWindow(0, 0, 0), S_OK);
}

TEST_F(GraphTest, CompleteWaitsForEveryRendererAndErrorsPassThrough) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  // The second source never ends.
  Chain ending("source 1", "sink 1", 3, 2, false, nullptr), endless("source 2", "sink 2", -1, 2, true, nullptr);
  ASSERT_EQ(ending.AddTo(graph, u"Source 1", u"Sink 1"), S_OK);
  ASSERT_EQ(endless.AddTo(graph, u"Source 2", u"Sink 2"), S_OK);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEventEx> events;
  CComPtr<IMediaEventSink> sink;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaEventEx, &events), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaEventSink, &sink), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  ASSERT_TRUE(WaitFor([&] { return ending.renderer->endOfStreams == 1; }));
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // Only one of the two renderers has ended, so with a time-out of 0 the queue is empty and
  // GetEvent returns E_ABORT.
  EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "one renderer of two has ended: no EC_COMPLETE yet";
  EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT);

  // An error and a user event reach the application unchanged, in order.
  const HRESULT kWriteError = STG_E_MEDIUMFULL;
  // Sent through IMediaEventSink as if by a filter. The graph must queue both events without
  // changing them.
  ASSERT_EQ(sink->Notify(EC_ERRORABORT, kWriteError, 0), S_OK);
  ASSERT_EQ(sink->Notify(EC_USER + 1, 12, 50), S_OK);
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_EQ(p1, kWriteError);
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_USER + 1);
  EXPECT_EQ(p1, 12);
  EXPECT_EQ(p2, 50);
  // An EC_ERRORABORT also ends WaitForCompletion, and its code is reported, even though one
  // renderer never ended.
  ASSERT_EQ(events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  ASSERT_EQ(control->Stop(), S_OK);
  // Once the graph is stopped, waiting for completion is refused.
  EXPECT_EQ(events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);

  // With the default handling cancelled every renderer's EC_COMPLETE comes through.
  ASSERT_EQ(events->CancelDefaultHandling(EC_COMPLETE), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // The first renderer-level EC_COMPLETE comes from the chain that ends, and p2 carries that
  // renderer's IBaseFilter pointer.
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 20000), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(p2, reinterpret_cast<LONG_PTR>(ending.rendererRef.get()));
  ASSERT_EQ(control->Stop(), S_OK);
  // Restores the graph's own counting of EC_COMPLETE for any later use of this graph.
  EXPECT_EQ(events->RestoreDefaultHandling(EC_COMPLETE), S_OK);
}

TEST_F(GraphTest, ARendererMayNameItselfByItsIdentityInComplete) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  // An endless held chain, so only the notifications below can end the run.
  Chain chain("source", "sink", -1, 2, true, nullptr);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEventEx> events;
  CComPtr<IMediaEventSink> sink;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaEventEx, &events), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaEventSink, &sink), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  LONG code = 0;
  // A filter that is not a counted renderer does not end the run.
  ASSERT_EQ(sink->Notify(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(chain.sourceRef.get())), S_OK);
  EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT);
  CComPtr<IUnknown> identity;
  // The identity pointer is taken through IUnknown. The next assertion requires it to differ from
  // the IBaseFilter pointer, or the test would prove nothing.
  ASSERT_EQ(chain.rendererRef->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
  ASSERT_NE(static_cast<void *>(identity.get()), static_cast<void *>(chain.rendererRef.get()));
  ASSERT_EQ(sink->Notify(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(identity.get())), S_OK);
  // The graph maps the identity pointer back to the counted renderer, so this one report ends the
  // run.
  ASSERT_EQ(events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(control->Stop(), S_OK);
}

TEST_F(GraphTest, SeekingReachesTheSourceUpstreamAndFlushes) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  Chain chain("source", "sink", -1, 2, true, nullptr);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaSeeking, &seeking), S_OK);

  // The renderer has no IMediaSeeking: the graph finds the source's upstream.
  LONGLONG duration = 0;
  // The call succeeding and matching CPushSource::kDuration shows the graph reached the source's
  // seeking.
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, CPushSource::kDuration);

  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // The seek is made while the source waits for a buffer the holding renderer keeps.
  ASSERT_TRUE(WaitFor([&] { return chain.source->blockedInGetBuffer == 1; }));
  // A baseline, so the wait below can see a new segment begin.
  int segmentsBefore = chain.renderer->segments;

  // A seek while the source waits for a buffer the renderer holds: the flush
  // frees the buffers, delivery restarts with a new segment.
  LONGLONG position = 3 * UNITS;
  // With AM_SEEKING_ReturnTime, position is overwritten with the time the source reports.
  ASSERT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr,
                                  AM_SEEKING_NoPositioning),
            S_OK);
  // kReturnedOffset makes the source's answer differ from the request, so a value simply echoed
  // back by the graph would fail.
  EXPECT_EQ(position, 3 * UNITS + CPushSource::kReturnedOffset) << "the source's answer comes back";
  EXPECT_GE(chain.renderer->beginFlushes, 1);
  EXPECT_GE(chain.renderer->endFlushes, 1);
  // After the flush, delivery restarts with a new segment and at least one sample.
  ASSERT_TRUE(WaitFor([&] { return chain.renderer->segments > segmentsBefore && chain.renderer->received > 0; }));
  OAFilterState state;
  // The seek must leave the graph in the state it had before, here Running.
  ASSERT_EQ(control->GetState(INFINITE, &state), S_OK);
  EXPECT_EQ(state, State_Running);

  // Paused, the position is the one the source answered, and private flag bits pass unchanged.
  ASSERT_TRUE(SUCCEEDED(control->Pause()));
  const DWORD kPrivateStep = 0x8100000A;
  position = 5 * UNITS;
  ASSERT_EQ(seeking->SetPositions(&position, kPrivateStep, nullptr, AM_SEEKING_NoPositioning), S_OK);
  EXPECT_EQ(chain.source->lastSeekFlags, kPrivateStep);
  LONGLONG current = 0;
  ASSERT_EQ(seeking->GetCurrentPosition(&current), S_OK);
  EXPECT_EQ(current, 5 * UNITS + CPushSource::kReturnedOffset);
  // There are two seeks in this test, so the count of 2 shows the graph asked the single upstream
  // source once each.
  EXPECT_EQ(chain.source->seeks, 2) << "one source behind one renderer is asked once per seek";
  ASSERT_EQ(control->Stop(), S_OK);
}

TEST_F(GraphTest, GetStateIsIntermediateUntilTheRendererHasItsFirstSample) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  Chain chain("source", "sink", 3, 2, false, nullptr);
  // cue and Gate(true) together keep the renderer waiting for a first sample the source does not
  // yet deliver.
  chain.renderer->cue = true;
  chain.source->Gate(true);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaControl> control;
  CComPtr<IMediaFilter> graphFilter;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaControl, &control), S_OK);
  ASSERT_EQ(graph.QueryInterface(IID_IMediaFilter, &graphFilter), S_OK);

  // Nothing arrives: the pause is under way, the state says where it goes.
  EXPECT_EQ(control->Pause(), S_FALSE);
  OAFilterState state = -1;
  // With no sample, the pause is still in progress. state already reports the target,
  // State_Paused.
  EXPECT_EQ(control->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(state, State_Paused);
  // A 20 ms time-out expires and returns the same intermediate code.
  EXPECT_EQ(control->GetState(20, &state), VFW_S_STATE_INTERMEDIATE) << "a time-out that runs out";
  FILTER_STATE fs = State_Stopped;
  // The graph's IMediaFilter reports the same intermediate state as IMediaControl.
  EXPECT_EQ(graphFilter->GetState(0, &fs), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(fs, State_Paused);

  // The first sample completes it; a wait without limit returns once it has.
  chain.source->Gate(false);
  // An INFINITE wait returns S_OK only after the renderer has its sample.
  EXPECT_EQ(control->GetState(INFINITE, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  EXPECT_GE(chain.renderer->received, 1);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // The renderer already has a sample, so Run finishes at once and a zero time-out reports S_OK.
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Running);
  ASSERT_EQ(control->Stop(), S_OK);
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
}

TEST_F(GraphTest, StopPositionsFollowTheirFlags) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  Chain chain("source", "sink", 0, 2, false, nullptr);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaSeeking, &seeking), S_OK);
  LONGLONG stop = 0, current = 0;
  // Relative to the stop position before the call (the duration while none was set).
  stop = -2 * UNITS;
  ASSERT_EQ(seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_RelativePositioning), S_OK);
  ASSERT_EQ(seeking->GetStopPosition(&stop), S_OK);
  // The relative stop of -2 seconds was taken from the duration, giving kDuration - 2 s.
  EXPECT_EQ(stop, CPushSource::kDuration - 2 * UNITS);
  // Relative to the stop just set: (kDuration - 2 s) + 1 s = kDuration - 1 s.
  stop = UNITS;
  ASSERT_EQ(seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_RelativePositioning), S_OK);
  ASSERT_EQ(seeking->GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, CPushSource::kDuration - UNITS);
  // Incremental: relative to the new current position.
  current = 4 * UNITS;
  // Incremental stop: 4 s current + 3 s = 7 s.
  stop = 3 * UNITS;
  ASSERT_EQ(seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_IncrementalPositioning),
            S_OK);
  ASSERT_EQ(seeking->GetPositions(&current, &stop), S_OK);
  EXPECT_EQ(current, 4 * UNITS);
  EXPECT_EQ(stop, 7 * UNITS);
  // Absolute.
  stop = 5 * UNITS;
  // An absolute stop replaces the old value outright.
  ASSERT_EQ(seeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  ASSERT_EQ(seeking->GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, 5 * UNITS);
}

TEST_F(GraphTest, DefaultClockIsTheSystemClockWithoutAClockFilter) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  Chain chain("source", "sink", 0, 2, false, nullptr);
  ASSERT_EQ(chain.AddTo(graph, u"Source", u"Sink"), S_OK);
  CComPtr<IMediaFilter> filter;
  ASSERT_EQ(graph.QueryInterface(IID_IMediaFilter, &filter), S_OK);
  // The chain has no clock filter, so SetDefaultSyncSource must supply a clock of the graph's own.
  ASSERT_EQ(graph->SetDefaultSyncSource(), S_OK);
  CComPtr<IReferenceClock> clock, filterClock;
  ASSERT_EQ(filter->GetSyncSource(&clock), S_OK);
  ASSERT_TRUE(clock);
  ASSERT_EQ(chain.rendererRef->GetSyncSource(&filterClock), S_OK);
  EXPECT_EQ(filterClock.get(), clock.get()) << "every filter gets the graph's clock";
  REFERENCE_TIME a = 0, b = 0;
  ASSERT_EQ(clock->GetTime(&a), S_OK);
  ASSERT_EQ(clock->GetTime(&b), S_OK);
  // Two reads in a row never go backwards.
  EXPECT_LE(a, b);

  // A one-shot advise in the past fires at once; an unknown cookie is refused.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD_PTR cookie = 0;
  // A base time of b with an offset of 0 is already due, so the event is set without delay.
  ASSERT_EQ(clock->AdviseTime(b, 0, event, &cookie), S_OK);
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  // No advise holds cookie + 1000, so Unadvise answers S_FALSE rather than failing.
  EXPECT_EQ(clock->Unadvise(cookie + 1000), S_FALSE);
  CloseHandle(event);

  // An explicit "no clock" sticks.
  ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
  clock.Release();
  // Once set to null, GetSyncSource reports S_FALSE, and the graph does not choose a clock again
  // by itself here.
  EXPECT_EQ(filter->GetSyncSource(&clock), S_FALSE);
}

}  // namespace
}  // namespace graphtest
