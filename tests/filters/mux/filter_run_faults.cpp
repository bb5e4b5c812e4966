// Runs that used to hang or write corrupt files: high-rate video whose
// pictures outgrow a store, DVD packing with transport output, and a seek
// while a preview renderer holds a delivery.
#include <chrono>
#include <future>

#include "MuxStructureChecker.h"
#include "bendimar_support.h"

using namespace muxtest;

namespace {

class BendimarRunFaults : public BendimarGraph {};

std::string Q(const std::string &s) { return trellant::test::ShellQuote(s); }

// Seven 1080-line pictures at 80 Mbit/s: an I picture and the two B
// pictures behind it hold more than a store's first megabyte.
std::vector<BYTE> HighRateVideo(const std::string &dir) {
  const std::string file = dir + "/hd80.m2v";
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=25,noise=alls=60:allf=t' "
             "-frames:v 7 -fflags +bitexact -flags +bitexact -threads 1 -c:v mpeg2video -b:v 80M -minrate 80M "
             "-maxrate 80M -bufsize 9781248 -g 12 -bf 2 -f mpeg2video " +
             Q(file) + " 2>&1");
  return ReadFile(file);
}

TEST_F(BendimarRunFaults, HighRateVideoBesideAudioIsWrittenWhole) {
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  const std::vector<BYTE> video = HighRateVideo(dir);
  ASSERT_GT(video.size(), 2000000u);
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  const std::string out = dir + "/hd80.mpg";
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true, 400000, 80000000), video, 65536}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  auto fed = std::async(std::launch::async, [&g] { return g.Feed(); });
  const bool done = fed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!done) g.control->Stop();  // releases the waiting source threads
  ASSERT_TRUE(done) << "the run hangs";
  EXPECT_EQ(S_OK, fed.get());
  EXPECT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();
  EXPECT_TRUE(ExtractStream(out, "0:v:0", "mpeg2video").size() == video.size());
  EXPECT_EQ(7, CountPictures(ExtractStream(out, "0:v:0", "mpeg2video")));
  EXPECT_TRUE(ExtractStream(out, "0:a:0", "ac3") == audio);
}

// DVD packing is ignored for transport output: the file is a plain
// transport stream, never patched with navigation packs at the end.
TEST_F(BendimarRunFaults, DvdPackingWithTransportOutputWritesIntactPackets) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  const std::string out = dir + "/dvd-packing.ts";
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 8192}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 8));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  EXPECT_EQ(S_OK, g.Feed());
  EXPECT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();
  const std::vector<BYTE> bytes = ReadFile(out);
  ASSERT_FALSE(bytes.empty());
  const muxcheck::TransportReport report = muxcheck::CheckTransportStream(bytes);
  for (const std::string &e : report.errors) ADD_FAILURE() << e;
  EXPECT_EQ("", DecodeErrors(out));
  EXPECT_TRUE(ExtractStream(out, "0:a:0", "ac3") == audio);
  EXPECT_EQ(CountPictures(video), CountPictures(ExtractStream(out, "0:v:0", "mpeg2video")));
}

// A renderer that holds every sample in Receive until a flush or Stop
// releases it, as a paused video renderer holds its first frame.
class CHoldingRenderer;
class CHoldingPin : public CBaseInputPin {
 public:
  CHoldingPin(CHoldingRenderer *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  HRESULT Inactive() override;

 private:
  CHoldingRenderer *m_pRenderer;
};

class CHoldingRenderer : public CBaseFilter {
 public:
  static CHoldingRenderer *Create() {
    auto *r = new CHoldingRenderer();
    r->AddRef();
    return r;
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  IPin *Pin() { return &m_pin; }
  // Set while a Receive is held.
  HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Set by BeginFlush and Stop; a held Receive gives up after 30 s so that a
  // deadlock fails the test instead of hanging it.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> flushes{0};

 private:
  CHoldingRenderer() : CBaseFilter("Holding renderer", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, nullptr) {}
  ~CHoldingRenderer() override {
    CloseHandle(holding);
    CloseHandle(release);
  }
  CCritSec m_lock;
  CHoldingPin m_pin;
};

CHoldingPin::CHoldingPin(CHoldingRenderer *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("Holding pin", filter, lock, phr, u"In"), m_pRenderer(filter) {}

STDMETHODIMP CHoldingPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  SetEvent(m_pRenderer->holding);
  WaitForSingleObject(m_pRenderer->release, 30000);
  return S_FALSE;
}

STDMETHODIMP CHoldingPin::BeginFlush() {
  ++m_pRenderer->flushes;
  SetEvent(m_pRenderer->release);
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP CHoldingPin::EndFlush() { return CBaseInputPin::EndFlush(); }

HRESULT CHoldingPin::Inactive() {
  SetEvent(m_pRenderer->release);
  return CBaseInputPin::Inactive();
}

// A seek flushes the inputs one after the other. A delivery step held in
// the audio preview's renderer must not keep the video input's flush
// waiting: the flush reaches the renderers first.
TEST_F(BendimarRunFaults, SeekWhileAPreviewRendererHoldsADelivery) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), ReadFile(MediaPath("mpeg2_progressive.m2v")), 8192}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000),
                              ReadFile(MediaPath("ac3_stereo.ac3")), 768}));
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/seek.mpg"));
  CHoldingRenderer *renderer = CHoldingRenderer::Create();
  ASSERT_EQ(S_OK, g.graph->AddFilter(renderer, u"Audio renderer"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(FindPin(g.mux, u"Audio Preview Out"), renderer->Pin(), nullptr));
  ASSERT_EQ(S_OK, g.Run());
  auto fed = std::async(std::launch::async, [&g] { return g.Feed(); });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(renderer->holding, 30000)) << "no audio reached the preview";

  // The seek: video first, then audio.
  auto flushed = std::async(std::launch::async, [&g] {
    g.sources[0]->DeliverBeginFlush();
    g.sources[1]->DeliverBeginFlush();
    g.sources[0]->DeliverEndFlush();
    g.sources[1]->DeliverEndFlush();
  });
  const bool done = flushed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(done) << "the flush waits for a delivery that only a flush releases";
  EXPECT_GE(renderer->flushes.load(), 1);
  flushed.wait();
  g.control->Stop();
  fed.wait();
  renderer->Release();
}

// A delivery step held in the audio preview's renderer holds the delivery
// lock. Routing that preview to another input and stopping the multiplexer
// on its own (as disconnecting one of its pins in a running or paused graph
// does) both take that lock: each releases the held delivery first.
TEST_F(BendimarRunFaults, PreviewRoutingAndStopWhileAPreviewRendererHoldsADelivery) {
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  for (const bool routing : {true, false}) {
    SCOPED_TRACE(routing ? "routing the preview to the other input" : "stopping the multiplexer alone");
    MuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
    ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
    ASSERT_EQ(S_OK, g.AddWriter(dir + "/held.mpg"));
    CHoldingRenderer *renderer = CHoldingRenderer::Create();
    ASSERT_EQ(S_OK, g.graph->AddFilter(renderer, u"Audio renderer"));
    ASSERT_EQ(S_OK, g.graph->ConnectDirect(FindPin(g.mux, u"Audio Preview Out"), renderer->Pin(), nullptr));
    ASSERT_EQ(S_OK, g.Run());
    auto fed = std::async(std::launch::async, [&g] { return g.Feed(); });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(renderer->holding, 30000)) << "no audio reached the preview";

    auto acting = std::async(std::launch::async, [&g, routing] {
      if (!routing) return g.mux->Stop();
      IPin *routed = nullptr;
      DWORD index = 1;
      HRESULT hr = g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, &routed, sizeof(routed),
                                &index, 4);
      if (routed) routed->Release();
      return hr;
    });
    const bool done = acting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(done) << "it waits for a delivery that only a flush releases";
    EXPECT_GE(renderer->flushes.load(), 1);
    EXPECT_EQ(S_OK, acting.get());
    g.control->Stop();
    fed.wait();
    renderer->Release();
  }
}

}  // namespace
