// Pin connection protocol, enumeration and allocator negotiation.
#include <gtest/gtest.h>

#include "filter_harness.h"

using harness::CTestSink;
using harness::CTestSource;
using harness::MakeMediaType;

namespace {

// Three distinct full types; the order in which they are given to the source decides which one the
// connection tries first.
const CMediaType kPcm = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx);
const CMediaType kMpa = MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, FORMAT_WaveFormatEx);
const CMediaType kVideo = MakeMediaType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video);

// Owns one source and one sink for a single test; on destruction it checks that both were fully
// released and that no counted objects leaked.
struct Pair {
  CTestSource *source;
  CTestSink *sink;
  LONG objectsBefore;
  // The live object count is sampled before anything is created, so the destructor's comparison
  // covers only objects made by this pair.
  explicit Pair(std::vector<CMediaType> offered) : objectsBefore(CBaseObject::ObjectsActive()) {
    source = CTestSource::Create(std::move(offered));
    sink = CTestSink::Create();
  }
  ~Pair() {
    // Both filters are stopped first because Disconnect on a paused filter returns
    // VFW_E_NOT_STOPPED; the disconnects and the zero reference counts below depend on it.
    sink->Stop();
    source->Stop();
    sink->Pin()->Disconnect();
    source->Pin()->Disconnect();
    EXPECT_EQ(0u, sink->Release());
    EXPECT_EQ(0u, source->Release());
    EXPECT_EQ(objectsBefore, CBaseObject::ObjectsActive());  // nothing leaked
  }
  // Always connects from the source's output pin to the sink's input pin; a null type lets the
  // pins negotiate freely.
  HRESULT Connect(const AM_MEDIA_TYPE *mt = nullptr) { return source->Pin()->Connect(sink->Pin(), mt); }
};

// Used as the sink's accept hook: any type except wanted gets S_FALSE.
HRESULT AcceptOnly(const CMediaType *mt, const CMediaType &wanted) { return *mt == wanted ? S_OK : S_FALSE; }

TEST(PinConnection, AgreesOnTheFirstTypeBothAccept) {
  Pair p({kMpa, kPcm, kVideo});
  // kMpa is offered first and refused, so the first type both sides accept is kPcm.
  p.sink->accept = [](const CMediaType *mt) { return AcceptOnly(mt, kPcm); };
  ASSERT_EQ(S_OK, p.Connect());
  EXPECT_TRUE(p.source->Pin()->CurrentMediaType() == kPcm);
  EXPECT_TRUE(p.sink->Pin()->CurrentMediaType() == kPcm);
  IPin *peer = nullptr;
  // ConnectedTo adds a reference to the peer, which is released below.
  ASSERT_EQ(S_OK, p.sink->Pin()->ConnectedTo(&peer));
  EXPECT_EQ(static_cast<IPin *>(p.source->Pin()), peer);
  peer->Release();
  AM_MEDIA_TYPE mt{};
  // ConnectionMediaType copies into a caller struct, and the caller must free its format block.
  ASSERT_EQ(S_OK, p.source->Pin()->ConnectionMediaType(&mt));
  EXPECT_EQ(MEDIASUBTYPE_PCM, mt.subtype);
  FreeMediaType(mt);
  // The output pin chose an allocator and told the input pin.
  EXPECT_NE(nullptr, p.source->Pin()->Allocator());
  // A second connect on an already connected pin is refused rather than renegotiated.
  EXPECT_EQ(VFW_E_ALREADY_CONNECTED, p.Connect());
}

TEST(PinConnection, ReceiverTypesComeFirst) {
  Pair p({kMpa, kPcm});
  // The sink proposes kPcm itself. With no accept hook the sink takes any type, so kMpa would have
  // won if the source's list were tried first.
  p.sink->offered = {kPcm};
  ASSERT_EQ(S_OK, p.Connect());
  EXPECT_TRUE(p.sink->Pin()->CurrentMediaType() == kPcm);
}

TEST(PinConnection, PartialTypeFiltersTheCandidates) {
  Pair p({kVideo, kMpa, kPcm});
  CMediaType partial;
  partial.SetType(&MEDIATYPE_Audio);
  partial.SetSubtype(&MEDIASUBTYPE_PCM);
  // Only GUIDs left at GUID_NULL are wildcards, so kVideo and kMpa fail the partial match and are
  // never proposed to the sink.
  ASSERT_EQ(S_OK, p.Connect(&partial));
  EXPECT_TRUE(p.sink->Pin()->CurrentMediaType() == kPcm);
}

TEST(PinConnection, Refusals) {
  // With a null type, negotiation runs and ends in VFW_E_NO_ACCEPTABLE_TYPES; a fully specified
  // type is tried alone, and its refusal returns VFW_E_TYPE_NOT_ACCEPTED.
  struct Case {
    const char *what;
    std::vector<CMediaType> offered;
    const CMediaType *full;
    HRESULT expected;
  } cases[] = {
      {"no offered type accepted", {kMpa, kVideo}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES},
      {"no types at all", {}, nullptr, VFW_E_NO_ACCEPTABLE_TYPES},
      {"a full type refused", {kMpa}, &kMpa, VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Case &c : cases) {
    Pair p(c.offered);
    p.sink->accept = [](const CMediaType *mt) { return AcceptOnly(mt, kPcm); };
    EXPECT_EQ(c.expected, p.Connect(c.full)) << c.what;
    // A failed connect leaves neither side connected and the output pin holding no allocator.
    EXPECT_FALSE(p.source->Pin()->IsConnected()) << c.what;
    EXPECT_FALSE(p.sink->Pin()->IsConnected()) << c.what;
    EXPECT_EQ(nullptr, p.source->Pin()->Allocator()) << c.what;
  }
}

TEST(PinConnection, DirectionAndStateRules) {
  Pair p({kPcm});
  CTestSource *other = CTestSource::Create({kPcm});
  // Output to output is refused on direction before any type is tried.
  EXPECT_EQ(VFW_E_INVALID_DIRECTION, p.source->Pin()->Connect(other->Pin(), nullptr));
  other->Release();

  p.sink->Pause();
  // Connecting needs both filters stopped, and here only the sink is paused.
  EXPECT_EQ(VFW_E_NOT_STOPPED, p.Connect());
  p.sink->Stop();
  ASSERT_EQ(S_OK, p.Connect());
  p.sink->Pause();
  p.source->Pause();
  EXPECT_EQ(VFW_E_NOT_STOPPED, p.source->Pin()->Disconnect());
  p.source->Stop();
  p.sink->Stop();
  // Each side disconnects on its own: the sink's first call returns S_OK and a repeat returns
  // S_FALSE, while the source still has to be disconnected separately.
  EXPECT_EQ(S_OK, p.sink->Pin()->Disconnect());
  EXPECT_EQ(S_FALSE, p.sink->Pin()->Disconnect());
  EXPECT_EQ(S_OK, p.source->Pin()->Disconnect());
  AM_MEDIA_TYPE mt;
  EXPECT_EQ(VFW_E_NOT_CONNECTED, p.source->Pin()->ConnectionMediaType(&mt));
}

TEST(PinConnection, AllocatorRequirementsOfTheInputAreHonoured) {
  Pair p({kPcm});
  // The fields are cBuffers, cbBuffer, cbAlign and cbPrefix. The agreed properties take the sink's
  // count and alignment but keep the source's larger buffer size.
  p.sink->requirements = {6, 100, 64, 0};
  ASSERT_EQ(S_OK, p.Connect());
  ALLOCATOR_PROPERTIES props{};
  p.source->Pin()->Allocator()->GetProperties(&props);
  EXPECT_EQ(6, props.cBuffers);
  EXPECT_EQ(65536, props.cbBuffer);  // the source's own size is larger
  EXPECT_EQ(64, props.cbAlign);
}

TEST(PinEnumeration, PinsTypesAndInfo) {
  Pair p({kMpa, kPcm});
  IEnumPins *pins = nullptr;
  ASSERT_EQ(S_OK, p.source->EnumPins(&pins));
  IPin *got[2] = {};
  ULONG n = 0;
  // The filter has one pin, so asking for two returns S_FALSE with one fetched, and that pin comes
  // back with a reference.
  EXPECT_EQ(S_FALSE, pins->Next(2, got, &n));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(static_cast<IPin *>(p.source->Pin()), got[0]);
  got[0]->Release();
  pins->Release();

  IPin *found = nullptr;
  // FindPin matches the pin id, and the pin it returns must be released.
  EXPECT_EQ(S_OK, p.source->FindPin(u"Out", &found));
  found->Release();
  EXPECT_EQ(VFW_E_NOT_FOUND, p.source->FindPin(u"Nope", &found));

  IEnumMediaTypes *types = nullptr;
  ASSERT_EQ(S_OK, p.source->Pin()->EnumMediaTypes(&types));
  AM_MEDIA_TYPE *t[3] = {};
  // Types come back in the order they were given to the source; each is allocated and owned by the
  // caller.
  EXPECT_EQ(S_FALSE, types->Next(3, t, &n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(MEDIASUBTYPE_MPEG1AudioPayload, t[0]->subtype);
  EXPECT_EQ(MEDIASUBTYPE_PCM, t[1]->subtype);
  DeleteMediaType(t[0]);
  DeleteMediaType(t[1]);
  // Bumping the type version makes the open enumerator stale, and Next fails until Reset brings it
  // back in step.
  p.source->Pin()->IncrementTypeVersion();
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, types->Next(1, t, &n));
  EXPECT_EQ(S_OK, types->Reset());
  EXPECT_EQ(S_OK, types->Next(1, t, &n));
  DeleteMediaType(t[0]);
  types->Release();

  PIN_INFO info{};
  // QueryPinInfo adds a reference to pFilter, released below; QueryId allocates the id string with
  // task memory.
  ASSERT_EQ(S_OK, p.sink->Pin()->QueryPinInfo(&info));
  EXPECT_EQ(PINDIR_INPUT, info.dir);
  EXPECT_EQ(0, lstrcmpW(info.achName, u"In"));
  EXPECT_EQ(static_cast<IBaseFilter *>(p.sink), info.pFilter);
  info.pFilter->Release();
  LPWSTR id = nullptr;
  ASSERT_EQ(S_OK, p.sink->Pin()->QueryId(&id));
  EXPECT_EQ(0, lstrcmpW(id, u"In"));
  CoTaskMemFree(id);
  // With no accept hook the sink accepts any type.
  EXPECT_EQ(S_OK, p.sink->Pin()->QueryAccept(&kVideo));
  p.sink->accept = [](const CMediaType *mt) { return AcceptOnly(mt, kPcm); };
  EXPECT_EQ(S_FALSE, p.sink->Pin()->QueryAccept(&kVideo));
}

TEST(BaseFilter, StateClockAndGraph) {
  Pair p({kPcm});
  ASSERT_EQ(S_OK, p.Connect());
  FILTER_STATE fs;
  p.sink->GetState(0, &fs);
  EXPECT_EQ(State_Stopped, fs);
  // Run takes the stream start time; with no reference clock set, StreamTime has nothing to
  // measure from.
  EXPECT_EQ(S_OK, p.sink->Run(1234));
  p.sink->GetState(INFINITE, &fs);
  EXPECT_EQ(State_Running, fs);
  CRefTime t;
  EXPECT_EQ(VFW_E_NO_CLOCK, p.sink->StreamTime(t));
  // Samples are refused while the receiving filter is stopped.
  p.sink->Stop();
  EXPECT_EQ(VFW_E_WRONG_STATE, p.sink->Pin()->CheckStreaming());

  harness::CEventRecorder graph;
  // Joining records the graph and the name that QueryFilterInfo reports; the graph pointer it
  // returns carries a reference.
  EXPECT_EQ(S_OK, p.sink->JoinFilterGraph(&graph, u"Renderer"));
  FILTER_INFO info{};
  p.sink->QueryFilterInfo(&info);
  EXPECT_EQ(0, lstrcmpW(info.achName, u"Renderer"));
  EXPECT_EQ(static_cast<IFilterGraph *>(&graph), info.pGraph);
  info.pGraph->Release();
  EXPECT_EQ(S_OK, p.sink->NotifyEvent(EC_COMPLETE, S_OK, 0));
  auto events = graph.Events();
  ASSERT_EQ(1u, events.size());
  // param2 is passed as 0 but comes back as the sink itself, so NotifyEvent puts the filter in
  // param2 for EC_COMPLETE.
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(p.sink)), events[0].param2);
  p.sink->JoinFilterGraph(nullptr, nullptr);
  // Once out of the graph, the filter has no place to send events.
  EXPECT_EQ(E_NOTIMPL, p.sink->NotifyEvent(EC_COMPLETE, S_OK, 0));
}

TEST(BaseInputPin, TypeChangeRefusedMidStream) {
  Pair p({kPcm});
  p.sink->accept = [](const CMediaType *mt) { return AcceptOnly(mt, kPcm); };
  harness::CEventRecorder graph;
  p.sink->JoinFilterGraph(&graph, u"Sink");
  ASSERT_EQ(S_OK, p.Connect());
  p.sink->Run(0);
  p.source->Run(0);
  BYTE data[4] = {1, 2, 3, 4};
  EXPECT_EQ(S_OK, p.source->Deliver(data, 4));
  // The trailing argument attaches kVideo to this sample as a new media type. The sink's accept
  // hook refuses it, so the sample is rejected and one EC_ERRORABORT is posted.
  EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, p.source->Deliver(data, 4, nullptr, nullptr, true, false, &kVideo));
  EXPECT_EQ(1, graph.Count(EC_ERRORABORT));
  // A run-time error refuses samples until a flush.
  EXPECT_EQ(VFW_E_RUNTIME_ERROR, p.source->Deliver(data, 4));
  p.source->DeliverBeginFlush();
  p.source->DeliverEndFlush();
  // After the flush pair, samples flow again; only the first sample and this one reached the sink.
  EXPECT_EQ(S_OK, p.source->Deliver(data, 4));
  EXPECT_EQ(2u, p.sink->SampleCount());
  p.source->Stop();
  p.sink->Stop();
  p.sink->JoinFilterGraph(nullptr, nullptr);
}

}  // namespace
