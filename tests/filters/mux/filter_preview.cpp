// Preview pins in a real graph: what they carry, their routing and their
// flow control.
#include "MuxStructureChecker.h"
#include "bendimar_support.h"

using namespace muxtest;

namespace {

class BendimarPreview : public BendimarGraph {};

struct SinkRelease {
  void operator()(harness::CTestSink *sink) const { sink->Release(); }
};
using SinkPtr = std::unique_ptr<harness::CTestSink, SinkRelease>;

std::vector<BYTE> Concatenate(const std::vector<harness::ReceivedSample> &samples) {
  std::vector<BYTE> out;
  for (const harness::ReceivedSample &s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

// A test sink behind the video preview pin, and the pin's flow control.
void ConnectVideoPreview(MuxGraph &g, harness::CTestSink *sink, CComPtr<IPin> &preview,
                         CComPtr<IPinFlowControl> &flow) {
  ASSERT_EQ(S_OK, g.graph->AddFilter(sink, u"Video sink"));
  preview = FindPin(g.mux, u"Video Preview Out");
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(preview, sink->Pin(), nullptr));
  preview->QueryInterface(IID_IPinFlowControl, reinterpret_cast<void **>(&flow));
  ASSERT_TRUE(flow);
}

TEST_F(BendimarPreview, PreviewPinsCopyTheElementaryDataAsWritten) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("pcm_48000.wav")) << "fixture missing: pcm_48000.wav";
  MuxGraph g;
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  const std::vector<BYTE> pcm = WavData(ReadFile(MediaPath("pcm_48000.wav")));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 8192}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_PCM, 48000, 2, 16, 192000), pcm, 4000}));
  // Without a routing call the first video and the first audio input are the sources.
  DWORD index = 0, returned = 0;
  ASSERT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, nullptr, 0, &index, 4, &returned));
  EXPECT_EQ(1u, index);
  index = 1;
  ASSERT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, nullptr, 0, &index, 4, &returned));
  EXPECT_EQ(1u, index);
  index = 2;
  ASSERT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, nullptr, 0, &index, 4, &returned));
  EXPECT_EQ(0u, index);

  // Routing the input that already is the source changes nothing and hands out the pin.
  IPin *routed = nullptr;
  index = 0;
  ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, &routed, sizeof(routed),
                               &index, 4));
  ASSERT_TRUE(routed);
  CComPtr<IPin> videoPreview = FindPin(g.mux, u"Video Preview Out");
  EXPECT_EQ(static_cast<IPin *>(videoPreview), routed);
  routed->Release();
  index = 2;  // the spare input: nothing to route
  EXPECT_EQ(S_FALSE, g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, nullptr, 0, &index, 4));

  // Preview pins connect once the main output has its File Writer.
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/preview.mpg"));
  SinkPtr videoSink(harness::CTestSink::Create()), audioSink(harness::CTestSink::Create()),
      subtitleSink(harness::CTestSink::Create());
  ASSERT_EQ(S_OK, g.graph->AddFilter(videoSink.get(), u"Video sink"));
  ASSERT_EQ(S_OK, g.graph->AddFilter(audioSink.get(), u"Audio sink"));
  ASSERT_EQ(S_OK, g.graph->AddFilter(subtitleSink.get(), u"Subtitle sink"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(videoPreview, videoSink->Pin(), nullptr));
  CComPtr<IPin> audioPreview = FindPin(g.mux, u"Audio Preview Out");
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(audioPreview, audioSink->Pin(), nullptr));
  // PCM is previewed as the DVD LPCM it is written as.
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(S_OK, audioPreview->ConnectionMediaType(&mt));
  EXPECT_TRUE(mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO);
  FreeMediaType(mt);
  // Nothing is ever routed to the subtitle pin.
  EXPECT_TRUE(FAILED(g.graph->ConnectDirect(FindPin(g.mux, u"Subtitle Preview Out"), subtitleSink->Pin(), nullptr)));

  ASSERT_EQ(S_OK, g.Run());
  EXPECT_EQ(S_OK, g.Feed());
  videoSink->WaitForEndOfStream();
  audioSink->WaitForEndOfStream();
  g.control->Stop();

  const std::vector<harness::ReceivedSample> videoSamples = videoSink->Samples();
  ASSERT_FALSE(videoSamples.empty());
  EXPECT_TRUE(videoSamples.front().discontinuity);
  EXPECT_TRUE(NormaliseVideo(Concatenate(videoSamples)) == NormaliseVideo(video));
  // Big-endian 16-bit samples: each pair of bytes swapped.
  std::vector<BYTE> lpcm = pcm;
  for (size_t i = 0; i + 1 < lpcm.size(); i += 2) std::swap(lpcm[i], lpcm[i + 1]);
  EXPECT_TRUE(Concatenate(audioSink->Samples()) == lpcm);
  for (const harness::ReceivedSample &s : audioSink->Samples()) {
    if (s.timeResult == S_OK) {
      EXPECT_EQ(s.start + 1, s.stop);
    }
  }
}

TEST_F(BendimarPreview, BlockedPreviewDropsSamplesHoldsTheEndAndRoutingASecondVideoCutsTheChain) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  MuxGraph g;
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 8192}));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 8192}));
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/blocked-preview.mpg"));
  SinkPtr sink(harness::CTestSink::Create());
  CComPtr<IPin> preview;
  CComPtr<IPinFlowControl> flow;
  ASSERT_NO_FATAL_FAILURE(ConnectVideoPreview(g, sink.get(), preview, flow));

  EXPECT_EQ(S_FALSE, flow->Block(0, nullptr));
  EXPECT_EQ(S_OK, flow->Block(AM_PIN_FLOW_CONTROL_BLOCK, nullptr));
  EXPECT_EQ(VFW_E_PIN_ALREADY_BLOCKED, flow->Block(AM_PIN_FLOW_CONTROL_BLOCK, nullptr));
  EXPECT_EQ(E_INVALIDARG, flow->Block(2, nullptr));

  ASSERT_EQ(S_OK, g.Run());
  EXPECT_EQ(S_OK, g.Feed());
  // The end of stream waits for the block to end, then follows.
  EXPECT_EQ(0, sink->EndOfStreamCount());
  EXPECT_EQ(S_OK, flow->Block(0, nullptr));
  sink->WaitForEndOfStream();
  EXPECT_EQ(1, sink->EndOfStreamCount());
  g.control->Stop();
  EXPECT_EQ(0u, sink->SampleCount());

  // The second video input becomes the source: the chain behind the pin goes.
  IPin *routed = nullptr;
  DWORD index = 1;
  ASSERT_EQ(S_OK, g.props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_PREVIEW_SOURCE, &routed, sizeof(routed),
                               &index, 4));
  ASSERT_EQ(static_cast<IPin *>(preview), routed);
  routed->Release();
  IPin *peer = nullptr;
  EXPECT_EQ(VFW_E_NOT_CONNECTED, preview->ConnectedTo(&peer));
  // ... and can be rendered again at once.
  EXPECT_EQ(S_OK, g.graph->ConnectDirect(preview, sink->Pin(), nullptr));
}

// A segment that arrives while the pin is blocked (its chain being built)
// waits, and goes downstream ahead of the first sample after the block.
TEST_F(BendimarPreview, SegmentWhileBlockedWaitsForTheFirstSample) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  MuxGraph g;
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 8192}));
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/segment-preview.mpg"));
  SinkPtr sink(harness::CTestSink::Create());
  CComPtr<IPin> preview;
  CComPtr<IPinFlowControl> flow;
  ASSERT_NO_FATAL_FAILURE(ConnectVideoPreview(g, sink.get(), preview, flow));

  ASSERT_EQ(S_OK, flow->Block(AM_PIN_FLOW_CONTROL_BLOCK, nullptr));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(S_OK, g.sources[0]->DeliverNewSegment(4000000, 9000000, 1.0));
  EXPECT_TRUE(sink->Segments().empty());
  ASSERT_EQ(S_OK, flow->Block(0, nullptr));
  EXPECT_TRUE(sink->Segments().empty());

  EXPECT_EQ(S_OK, g.Feed());
  sink->WaitForEndOfStream();
  g.control->Stop();
  EXPECT_GT(sink->SampleCount(), 0u);
  const std::vector<harness::ReceivedSegment> segments = sink->Segments();
  ASSERT_EQ(1u, segments.size());
  EXPECT_EQ(4000000, segments[0].start);
  EXPECT_EQ(9000000, segments[0].stop);
  EXPECT_EQ(1.0, segments[0].rate);
}

// Transport packets go out several to a sample at their byte positions,
// but one a sample while a preview pin repeats the output unit by unit; the
// bytes are the same either way.
TEST_F(BendimarPreview, TransportOutputPacksPacketsUnlessAPreviewPinIsConnected) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  const std::vector<BYTE> ac3 = ReadFile(MediaPath("ac3_stereo.ac3"));
  std::vector<BYTE> outputs[2];
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "with a preview pin" : "without a preview pin");
    MuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 8192}));
    ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), ac3, 3000}));
    ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 8));  // transport stream
    SinkPtr out(harness::CTestSink::Create()), videoSink(harness::CTestSink::Create());
    ASSERT_EQ(S_OK, g.graph->AddFilter(out.get(), u"Output sink"));
    ASSERT_EQ(S_OK, g.graph->ConnectDirect(FindPin(g.mux, u"Mpeg Packet Out"), out->Pin(), nullptr));
    CComPtr<IPin> previewPin;
    CComPtr<IPinFlowControl> flow;
    if (preview) {
      ConnectVideoPreview(g, videoSink.get(), previewPin, flow);
      if (HasFatalFailure()) return;
    }
    ASSERT_EQ(S_OK, g.Run());
    EXPECT_EQ(S_OK, g.Feed(true));
    out->WaitForEndOfStream();
    g.control->Stop();

    const std::vector<harness::ReceivedSample> samples = out->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(samples.front().discontinuity);
    REFERENCE_TIME position = 0;
    for (const harness::ReceivedSample &s : samples) {
      ASSERT_EQ(S_OK, s.timeResult);
      ASSERT_EQ(position, s.start);
      ASSERT_EQ(s.start + static_cast<REFERENCE_TIME>(s.data.size()), s.stop);
      ASSERT_EQ(0u, s.data.size() % 188);
      position = s.stop;
    }
    outputs[preview] = Concatenate(samples);
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(outputs[preview]);
    EXPECT_TRUE(report.errors.empty()) << report.errors.size() << " faults, first: " << report.errors.front();
    if (preview) {
      EXPECT_EQ(static_cast<size_t>(report.packets), samples.size());
    } else {
      EXPECT_LT(samples.size() * 100, static_cast<size_t>(report.packets));
    }
  }
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

}  // namespace
