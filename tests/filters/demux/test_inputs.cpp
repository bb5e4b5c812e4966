// Calvadex's input pins: names and counts, the connections it refuses (with
// the codes the program shows), an input disconnected while the graph plays,
// and a truncated input.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "demux_test_support.h"

using namespace demuxtest;

namespace {

std::string PinName(IPin *pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  return WideToUtf8(info.achName);
}

class InputTest : public DemuxTest {
 protected:
  // The video samples one input of file delivers, played alone to its end.
  static size_t VideoSamplesOfOneInput(const char *file) {
    DemuxGraph g;
    Sinks sinks;
    if (g.AddInput(MediaPath(file)) != S_OK || sinks.Attach(g) != S_OK || sinks.sinks.empty()) return 0;
    sinks.sinks[0]->KeepSamples(false);
    if (FAILED(g.Run())) return 0;
    sinks.sinks[0]->WaitForEndOfStream();
    g.control->Stop();
    return sinks.sinks[0]->SampleCount();
  }
};

// Runs call on a thread of its own: true when it returned within the
// deadline. A call that hangs ends the test program: its locks are lost.
bool ReturnsPromptly(std::function<void()> call, int seconds = 60) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([call, done] {
    call();
    *done = true;
  }).detach();
  for (int i = 0; i < seconds * 20 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (*done) return true;
  ADD_FAILURE() << "the call did not return";
  std::fflush(nullptr);
  std::_Exit(1);
}

TEST_F(InputTest, PinsFollowTheConnectedInputs) {
  DemuxGraph g;
  std::vector<CComPtr<IPin>> inputs = Pins(g.demux, PINDIR_INPUT);
  ASSERT_EQ(1u, inputs.size());
  EXPECT_EQ("input 0", PinName(inputs[0]));
  EXPECT_TRUE(g.Outputs().empty());
  DWORD count = 0;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_SEGMENT_COUNT, &count));
  EXPECT_EQ(1u, count);
  // No output pin yet: no duration in either format.
  LONGLONG duration = -1;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&duration));
  EXPECT_EQ(0, duration);
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_BYTE));
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&duration));
  EXPECT_EQ(0, duration);
  ASSERT_EQ(S_OK, g.seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME));

  ASSERT_TRUE(Require("svcd.mpg"));
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  inputs = Pins(g.demux, PINDIR_INPUT);
  ASSERT_EQ(3u, inputs.size());
  EXPECT_EQ("Input 1", PinName(inputs[1]));
  EXPECT_EQ("Input 2", PinName(inputs[2]));
  std::vector<CComPtr<IPin>> outputs = g.Outputs();
  ASSERT_EQ(2u, outputs.size());
  EXPECT_EQ("MPEG Video [0xe0]", PinName(outputs[0]));
  EXPECT_EQ("MPEG Audio [0xc0]", PinName(outputs[1]));
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_SEGMENT_COUNT, &count));
  EXPECT_EQ(3u, count);
  // Before the worker ever ran no input is current.
  DWORD current = 99;
  EXPECT_EQ(E_FAIL, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(2u, current);
  DWORD kind = 0;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CONTAINER_TYPE, &kind));
  EXPECT_EQ(4u, kind);
}

struct Refusal {
  const char *name;
  const char *first;
  const char *second;
  HRESULT expected;  // of connecting the second input
};

class RefusalTest : public DemuxTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  // "one_audio.vob": the two-audio DVD fixture with its MPEG audio stream only
  // (the analysis lists MPEG audio before AC-3, so its streams are the first two).
  std::string Fixture(const std::string &name) {
    if (name != "one_audio.vob") return MediaPath(name);
    const std::string path = dir + "/one_audio.vob";
    RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(MediaPath("dvd_two_audio.vob")) +
               " -map 0:v -map 0:a:1 -c copy -f dvd " + ShellQuote(path));
    return path;
  }
};

TEST_P(RefusalTest, SecondInputIsRefusedOrAccepted) {
  const Refusal &c = GetParam();
  ASSERT_TRUE(Require("dvd_two_audio.vob"));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(Fixture(c.first)));
  const size_t outputs = g.Outputs().size();
  EXPECT_EQ(c.expected, g.AddInput(Fixture(c.second)));
  // A refused input leaves the filter as it was; an accepted one adds no stream.
  EXPECT_EQ(outputs, g.Outputs().size());
  std::vector<CComPtr<IPin>> inputs = Pins(g.demux, PINDIR_INPUT);
  ASSERT_GE(inputs.size(), 2u);
  EXPECT_EQ(c.expected == S_OK, IsConnected(inputs[1]));
}

const Refusal kRefusals[] = {
    {"OtherPictureSize", "svcd.mpg", "dvd_ac3.vob", static_cast<HRESULT>(0xC0040305)},
    {"FewerStreams", "dvd_two_audio.vob", "one_audio.vob", static_cast<HRESULT>(0xC0040300)},
    // The second input's AC-3 would have no pin: it is refused, not dropped.
    {"MoreAudioRefused", "one_audio.vob", "dvd_two_audio.vob", static_cast<HRESULT>(0xC0040300)},
    {"OtherAudioStream", "dvd_ac3.vob", "dvd_lpcm.vob", static_cast<HRESULT>(0xC0040302)},
    {"OtherMediaType", "svcd.mpg", "mpeg2_progressive.m2v", VFW_E_NO_ACCEPTABLE_TYPES},
    {"NoStreams", "svcd.mpg", "random.bin", VFW_E_NO_ACCEPTABLE_TYPES},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(InputTest, FirstInputWithoutStreamsIsRefused) {
  ASSERT_TRUE(Require("random.bin"));
  DemuxGraph g;
  EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, g.AddInput(MediaPath("random.bin")));
  EXPECT_TRUE(g.Outputs().empty());
  EXPECT_EQ(1u, Pins(g.demux, PINDIR_INPUT).size());
}

// Inputs A, B, C: B goes while playing (delivery moves to C), then C (back
// to A), then A (every output pin goes).
TEST_F(InputTest, InputDisconnectedWhilePlaying) {
  ASSERT_TRUE(Require("svcd.mpg"));
  DemuxGraph g;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  Sinks sinks;
  ASSERT_EQ(S_OK, sinks.Attach(g));
  for (harness::CTestSink *s : sinks.sinks) s->KeepSamples(false);
  // The video sink holds its fourth sample until the disconnect flushes it:
  // B is still playing when it goes (unheld, a fast machine may have played
  // B and C to their ends by then).
  harness::CTestSink *video = sinks.sinks[0];
  std::atomic<int> received{0};
  video->beforeReceive = [&](IMediaSample *) {
    if (++received <= 3) return;
    // Bounded: a disconnect that never flushes fails the counts below, not the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (video->BeginFlushCount() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_EQ(S_OK, g.SeekToInput(1));
  DWORD current = 99;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(1u, current);
  ASSERT_EQ(S_OK, g.Run());
  sinks.sinks[0]->WaitForSamples(3);

  std::vector<CComPtr<IPin>> inputs = Pins(g.demux, PINDIR_INPUT);
  const size_t atDisconnect = sinks.sinks[0]->SampleCount();
  ASSERT_EQ(S_OK, inputs[1]->Disconnect());
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(1u, current);  // C, the second of the inputs left
  sinks.sinks[0]->WaitForEndOfStream();
  EXPECT_GE(sinks.sinks[0]->EndOfStreamCount(), 1);
  // C played from its start after the disconnect: all of one input's video.
  EXPECT_GE(sinks.sinks[0]->SampleCount() - atDisconnect, VideoSamplesOfOneInput("svcd.mpg"));

  ASSERT_EQ(S_OK, inputs[2]->Disconnect());
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
  EXPECT_EQ(0u, current);  // back to A
  EXPECT_EQ(2u, g.Outputs().size());

  ASSERT_EQ(S_OK, inputs[0]->Disconnect());
  EXPECT_TRUE(g.Outputs().empty());
  g.control->Stop();
}

// A paused audio renderer holds its first sample, and with it the
// demultiplexer's delivery step: taking the last input off returns, and
// every stream pin goes.
TEST_F(InputTest, LastInputDisconnectedWhilePaused) {
  ASSERT_TRUE(Require("svcd.mpg"));
  // The renderer plays to its clock.
  setenv("TRELLANT_AUDIO_DEVICE", "trellant_missing_device", 1);
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  ASSERT_EQ(2u, g.Outputs().size());
  ASSERT_EQ(S_OK, g.graph->Render(g.Outputs()[1]));
  g.control = Query<IMediaControl>(g.graph, IID_IMediaControl);
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  OAFilterState state = State_Stopped;
  ASSERT_EQ(S_OK, g.control->GetState(30000, &state));
  ASSERT_EQ(State_Paused, state);
  CComPtr<IPin> input = Pins(g.demux, PINDIR_INPUT)[0];
  HRESULT hr = E_FAIL;
  ASSERT_TRUE(ReturnsPromptly([&] { hr = input->Disconnect(); }));
  EXPECT_EQ(S_OK, hr);
  EXPECT_TRUE(g.Outputs().empty());
  g.control->Stop();
}

// Inputs join while the filter is stopped: a connection while it runs is
// refused, and accepted once it stopped.
TEST_F(InputTest, ConnectingWhileRunningIsRefused) {
  ASSERT_TRUE(Require("svcd.mpg"));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
  Sinks sinks;
  ASSERT_EQ(S_OK, sinks.Attach(g));
  ASSERT_EQ(S_OK, g.Run());
  EXPECT_EQ(VFW_E_NOT_STOPPED, g.AddInput(MediaPath("svcd.mpg")));
  DWORD count = 0;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_SEGMENT_COUNT, &count));
  EXPECT_EQ(2u, count);
  g.control->Stop();
  EXPECT_EQ(S_OK, g.AddInput(MediaPath("svcd.mpg")));
}

// After the last input, every pin gets end of stream once and the worker
// idles; a seek delivers again and ends again once.
TEST_F(InputTest, EndOfStreamOncePerRestart) {
  ASSERT_TRUE(Require("vcd.mpg"));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("vcd.mpg")));
  ASSERT_EQ(S_OK, g.AddInput(MediaPath("vcd.mpg")));
  Sinks sinks;
  ASSERT_EQ(S_OK, sinks.Attach(g));
  ASSERT_EQ(S_OK, g.Run());
  for (harness::CTestSink *s : sinks.sinks) s->WaitForEndOfStream();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (harness::CTestSink *s : sinks.sinks) EXPECT_EQ(1, s->EndOfStreamCount());
  const size_t delivered = sinks.sinks[0]->SampleCount();
  LONGLONG value = 10000000;  // the second input again
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition |
                                                      AM_SEEKING_RelativePositioning,
                                          nullptr, 0));
  for (int i = 0; i < 100 && sinks.sinks[0]->EndOfStreamCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (harness::CTestSink *s : sinks.sinks) EXPECT_EQ(2, s->EndOfStreamCount());
  EXPECT_GT(sinks.sinks[0]->SampleCount(), delivered);
  g.control->Stop();
}

// A file cut in the middle of a pack plays up to where it ends; the join
// completes and decodes.
TEST_F(InputTest, TruncatedInputEndsItsSegment) {
  ASSERT_TRUE(Require("svcd.mpg"));
  const std::string full = MediaPath("svcd.mpg"), cut = dir + "/cut.mpg", out = dir + "/joined.mpg";
  const size_t size = ReadFile(full).size();
  RunCapture("head -c " + std::to_string(size * 3 / 5 + 1001) + " " + ShellQuote(full) + " > " + ShellQuote(cut));
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(cut));
  ASSERT_EQ(S_OK, g.AddInput(full));
  CComPtr<IBaseFilter> mux, writer;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&mux)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(mux, u"Mpeg Multiplex"));
  int connected = 0;
  for (CComPtr<IPin> &pin : g.Outputs())
    if (SUCCEEDED(g.graph->ConnectDirect(pin, FilterPin(mux, PINDIR_INPUT, connected), nullptr))) ++connected;
  ASSERT_EQ(2, connected);
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&writer)));
  ASSERT_EQ(S_OK, g.graph->AddFilter(writer, u"File Writer"));
  ASSERT_EQ(S_OK, Query<IFileSinkFilter>(writer, IID_IFileSinkFilter)->SetFileName(Utf8ToWide(out).c_str(), nullptr));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(muxtest::FindPin(mux, u"Mpeg Packet Out"), FilterPin(writer, PINDIR_INPUT),
                                         nullptr));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();
  const int whole = CountFrames(full), part = CountFrames(cut);
  ASSERT_GT(part, 0);
  ASSERT_LT(part, whole);
  // The cut file's frames (its last, cut picture at most lost), then the whole file's.
  const int frames = CountFrames(out);
  EXPECT_LE(frames, part + whole);
  EXPECT_GE(frames, part + whole - 1);
  const std::vector<LONGLONG> times = PacketTimes(out, "v:0");
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << "packet " << i;
}

// An input whose audio the output cannot carry: the first input has none
// (its streams are the filter's, so no pin takes the later inputs' audio),
// or a later input has none. Refused in either order, the filter as it was.
TEST_F(DemuxTest, JoinOfInputsWithAndWithoutAudioIsRefused) {
  const std::string silent = dir + "/silent.vob", sound = dir + "/sound.vob";
  int status = -1;
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=3 -fflags +bitexact -flags +bitexact "
             "-threads 1 -target pal-dvd -s 352x288 -aspect 4:3 -b:v 2M -bf 2 -an " + ShellQuote(silent) + " 2>&1",
             &status);
  ASSERT_EQ(0, status);
  ASSERT_TRUE(Require("dvd_25_7s.vob"));
  ASSERT_TRUE(Remux(MediaPath("dvd_25_7s.vob"), "-c copy -f dvd", sound));
  for (const auto &order : {std::pair{silent, sound}, std::pair{sound, silent}}) {
    SCOPED_TRACE(order.first + " then " + order.second);
    DemuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput(order.first));
    const size_t outputs = g.Outputs().size();
    EXPECT_EQ(MPEGERR_DIFFERENT_STREAM_COUNT, g.AddInput(order.second));
    EXPECT_EQ(outputs, g.Outputs().size());
    std::vector<CComPtr<IPin>> pins = Pins(g.demux, PINDIR_INPUT);
    ASSERT_GE(pins.size(), 2u);
    EXPECT_FALSE(IsConnected(pins[1]));
  }
}

}  // namespace

// Removing the connected demultiplexer from the graph (as releasing the
// graph does): the graph disconnects the input first, which takes the
// stream pins off the filter while the graph still walks them, and a pin
// that someone holds stays usable until it is released.
TEST_F(InputTest, RemovingTheConnectedFilterLeavesHeldPinsAlive) {
  ASSERT_TRUE(Require("dvd_ac3.vob"));
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    DemuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput(MediaPath("dvd_ac3.vob")));
    Sinks sinks;
    ASSERT_EQ(S_OK, sinks.Attach(g));
    ASSERT_GE(sinks.sinks.size(), 2u);
    for (harness::CTestSink *s : sinks.sinks) s->KeepSamples(false);
    std::vector<CComPtr<IPin>> outputs = g.Outputs();
    if (running) {
      ASSERT_EQ(S_OK, g.Run());
      sinks.sinks[0]->WaitForSamples(3);
    }
    ASSERT_EQ(S_OK, g.graph->RemoveFilter(g.demux));
    for (CComPtr<IPin> &pin : outputs) {
      PIN_DIRECTION dir = PINDIR_INPUT;
      EXPECT_EQ(S_OK, pin->QueryDirection(&dir));
      EXPECT_EQ(PINDIR_OUTPUT, dir);
      EXPECT_FALSE(IsConnected(pin));
    }
    for (harness::CTestSink *s : sinks.sinks) EXPECT_FALSE(IsConnected(s->Pin()));
  }
}
