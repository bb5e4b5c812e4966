// The player control on real graphs: Nerithon, Ostrilane's decoders, the
// stock MPEG audio decoder and the graph layer's renderers (the audio
// renderer plays to its clock: the test points it at a missing device).
// Pictures shown are compared with ffmpeg's decode of the same file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QComboBox>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Hub.h"
#include "Mpegplayer.h"
#include "ProgramServices.h"
#include "filters/common/GraphHelpers.h"
#include "dialog_test.h"
#include "gui_test.h"
#include "media.h"
#include "servers.h"
#include "vcl/graphics.h"
#include "vcl/messages.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"
#include "win32/win32.h"

namespace {

using trellant::test::RegisterServer;

QString Media(const char *name) { return QString::fromStdString(MediaPath(name)); }

QString TempPath(const QString &name) {
  QDir dir(QDir::tempPath() + "/player_tests");
  dir.mkpath(".");
  return dir.filePath(name);
}

// Every picture of a file decoded by ffmpeg as RGB24, in display order.
std::vector<QImage> FfmpegFrames(const QString &file, int width, int height) {
  const QString raw = TempPath(QFileInfo(file).fileName() + ".rgb");
  int status = -1;
  RunCapture("ffmpeg -v error -y -i " + trellant::test::ShellQuote(file.toStdString()) + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " +
                 trellant::test::ShellQuote(raw.toStdString()),
             &status);
  std::vector<QImage> frames;
  QFile in(raw);
  if (status != 0 || !in.open(QIODevice::ReadOnly)) return frames;
  const qint64 frameBytes = qint64(width) * height * 3;
  for (;;) {
    QByteArray bytes = in.read(frameBytes);
    if (bytes.size() != frameBytes) break;
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), bytes.constData() + y * width * 3, width * 3);
    frames.push_back(image);
  }
  return frames;
}

// Mean absolute difference per channel.
double Difference(const QImage &a, const QImage &b) {
  if (a.size() != b.size()) return 1e9;
  QImage x = a.convertToFormat(QImage::Format_RGB888), y = b.convertToFormat(QImage::Format_RGB888);
  double sum = 0;
  double count = 0;
  for (int row = 0; row < x.height(); row += 2) {
    const uchar *p = x.constScanLine(row), *q = y.constScanLine(row);
    for (int i = 0; i < x.width() * 3; i += 5, ++count) sum += std::abs(int(p[i]) - int(q[i]));
  }
  return count ? sum / count : 1e9;
}

// The picture the video renderer shows now.
QImage RendererImage(TMpegPlayer &player) {
  CComPtr<IBaseFilter> renderer;
  if (player.GetVideoRender(&renderer) != S_OK) return {};
  CComPtr<IBasicVideo> video;
  renderer->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&video));
  LONG size = 0;
  if (!video || video->GetCurrentImage(&size, nullptr) != S_OK) return {};
  std::vector<BYTE> dib(size);
  if (video->GetCurrentImage(&size, reinterpret_cast<LONG *>(dib.data())) != S_OK) return {};
  return vcl::ImageFromPackedDib(dib.data(), dib.size());
}

// The index of the ffmpeg frame closest to the image, and that distance.
std::pair<int, double> ClosestFrame(const std::vector<QImage> &frames, const QImage &image) {
  int best = -1;
  double bestDiff = 1e9;
  for (size_t i = 0; i < frames.size(); ++i) {
    double d = Difference(frames[i], image);
    if (d < bestDiff) {
      bestDiff = d;
      best = static_cast<int>(i);
    }
  }
  return {best, bestDiff};
}

// The main window: the hub answers the player's configuration messages from
// the settings store.
struct MainWindow {
  QWidget window;
  THub hub;
  TMpegPlayer *player;
  MainWindow() {
    window.resize(400, 340);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    player = new TMpegPlayer(&window);
    player->VideoWindowFixed = tvsBoth;
    layout->addWidget(player);
    hub.Install(&window);
    TMpegPlayer::SetApplicationMainForm(vcl::HandleOf(&window));
    window.show();
  }
  ~MainWindow() { TMpegPlayer::SetApplicationMainForm(nullptr); }
};

// Qt's QTRY macros report to QTest, not to GoogleTest: wait with these.
#define WAIT_TRUE(condition, ms) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, ms)) << #condition
// Playback runs in real time and a loaded machine (sanitizers, parallel
// tests) decodes slower than that: waits for the end allow for it.
constexpr int kPlayToEndMs = 30000;
// A pause is complete once every renderer holds its first sample; the state
// query waits one second for that, which a loaded machine may not decode in.
constexpr int kPausedMs = 30000;

void WaitPosition(TMpegPlayer &player, LONGLONG above, int ms = 5000) {
  WAIT_TRUE(player.GetPosition() > above, ms) << ": still at " << player.GetPosition() << ", waited for " << above
                                               << ", status " << player.Status();
}

class Player : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(S_OK, RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, RegisterServer("Nerithon.so"));
    ASSERT_EQ(S_OK, RegisterServer("Ostrilane.so"));
    vcl::InstallMessageHandlers();
  }
  void SetUp() override { ASSERT_TRUE(HaveMedia("mpeg1.m1v")) << "run scripts/make-media.sh"; }
  vcl::TScriptedPrompts prompts;  // any message box is recorded, never shown
};

// Each kind of file opens paused, runs, stops and tears down, with the
// stream kinds, frame rate and panel the file calls for.
TEST_F(Player, StatusWalksOnEveryKindOfFile) {
  struct Case {
    const char *file;
    TStreamsTypes streams;
    float fps;
    bool video;
  } cases[] = {
      {"mpeg2_progressive.m2v", StreamBit(mpoMPEGVideo), 25, true},
      {"mpeg2_ntsc.m2v", StreamBit(mpoMPEGVideo), 29, true},
      {"mpeg1_system.mpg", StreamBit(mpoMPEGVideo) | StreamBit(mpoMPEGAudio), 25, true},
      {"dvd_ac3.vob", StreamBit(mpoMPEGVideo) | StreamBit(mpoAC3), 25, true},
      {"dvd_lpcm.vob", StreamBit(mpoMPEGVideo) | StreamBit(mpoPCM), 25, true},
      {"ts_one_program.ts", StreamBit(mpoMPEGVideo) | StreamBit(mpoMPEGAudio), 25, true},
      {"mp2_48000.mp2", StreamBit(mpoMPEGAudio), -1, false},
  };
  MainWindow main;
  TMpegPlayer &player = *main.player;
  std::vector<int> statuses;
  player.OnStatusChange = [&](TMpegPlayer *p) { statuses.push_back(p->Status()); };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    statuses.clear();
    const QColor before = player.Color();
    player.SetFileName(Media(c.file));
    ASSERT_EQ(player.Status(), 1);
    EXPECT_TRUE(player.PlayerEnabled());
    EXPECT_EQ(player.Streams(), c.streams);
    EXPECT_EQ(player.VideoFPS(), c.fps);
    EXPECT_EQ(player.GetFileName(), Media(c.file));
    WAIT_TRUE(player.GetMediaControlState() == 1, kPausedMs) << ": state " << player.GetMediaControlState();
    CComPtr<IBaseFilter> video, audio;
    EXPECT_EQ(player.GetVideoRender(&video), c.video ? S_OK : S_FALSE);
    EXPECT_EQ(player.GetAudioRender(&audio), c.streams & ~StreamBit(mpoMPEGVideo) ? S_OK : S_FALSE);
    if (!c.video) {
      EXPECT_EQ(player.Caption(), "Audio");
      EXPECT_EQ(player.Color(), QColor(0, 0, 0x80));
    } else {
      EXPECT_EQ(player.Caption(), "");
    }
    EXPECT_GT(player.GetDuration(), 10000000);
    EXPECT_GT(player.GetPhysicalDuration(), 0);
    player.Run();
    EXPECT_EQ(player.Status(), 2);
    WaitPosition(player, 2000000);
    if (c.video && std::string(c.file) == "mpeg1_system.mpg") gui::SaveScreenshot(&main.window, "playing");
    player.Stop();
    EXPECT_EQ(player.Status(), 0);
    player.SetFileName(QString());
    EXPECT_EQ(player.Status(), -1);
    EXPECT_EQ(statuses, (std::vector<int>{1, 2, 0, -1}));
    EXPECT_EQ(player.Caption(), "");
    EXPECT_EQ(player.Color(), before);
  }
  EXPECT_EQ(prompts.Asked().size(), 0u) << "no message box";
}

// A file the source cannot read falls back to the platform's RenderFile,
// whose failure is shown and leaves the player torn down.
TEST_F(Player, UnreadableFileIsShownAndLeavesNoGraph) {
  MainWindow main;
  main.player->SetFileName(Media("random.bin"));
  EXPECT_EQ(main.player->Status(), -1);
  EXPECT_EQ(main.player->Graph(), nullptr);
  WAIT_TRUE(prompts.Asked().size() >= 1u, 5000);
  EXPECT_TRUE(prompts.Asked()[0].text.startsWith("Render_Nerithon")) << prompts.Asked()[0].text.toStdString();
}

// Stream kinds cleared from Options are not rendered: with neither video
// nor audio the graph is torn down. The platform's RenderFile builds a graph
// without stream kinds, whose Streams menu is disabled.
TEST_F(Player, OptionsAndDefaultRender) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetOptions(StreamBit(mpoAC3));
  player.SetFileName(Media("mpeg1_system.mpg"));
  EXPECT_EQ(player.Status(), -1);
  WAIT_TRUE(prompts.Asked().size() >= 1u, 5000);
  EXPECT_TRUE(prompts.Asked()[0].text.startsWith("CreateInterfaceForGraph")) << prompts.Asked()[0].text.toStdString();
  player.SetOptions(StreamBit(mpoMPEGAudio));
  player.SetFileName(Media("mpeg1_system.mpg"));
  ASSERT_EQ(player.Status(), 1);
  CComPtr<IBaseFilter> video;
  EXPECT_EQ(player.GetVideoRender(&video), S_FALSE);
  EXPECT_EQ(player.Caption(), "Audio");
  EXPECT_EQ(player.GetOutputPinConnected(0), 0);
  player.SetFileName(QString());

  player.SetOptions(kAllStreamTypes);
  player.DShowDefaultRender = true;
  player.SetFileName(Media("pcm_48000.wav"));
  ASSERT_EQ(player.Status(), 1);
  EXPECT_EQ(player.Streams(), 0);
  EXPECT_EQ(player.GetCurrentSplitter(), nullptr);
  EXPECT_FALSE(player.FindMenuItem("miStreams")->isEnabled());
  EXPECT_EQ(player.GetPhysicalPosition(), player.GetPosition());
  EXPECT_EQ(player.GetPhysicalDuration(), player.GetDuration());
  player.Run();
  WaitPosition(player, 2000000);
}

// A seek shows the picture of the time it reports; a step moves to the next
// step picture (the next GOP of an elementary stream) and back, and the
// renderer shows the decoded picture of the time the source wrote back.
TEST_F(Player, SeekAndStepsShowTheDecodedPicture) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  const QString file = Media("mpeg1.m1v");
  std::vector<QImage> frames = FfmpegFrames(file, 352, 288);
  ASSERT_GE(frames.size(), 70u);
  player.SetFileName(file);
  ASSERT_EQ(player.Status(), 1);
  auto shown = [&] { return ClosestFrame(frames, RendererImage(player)); };
  auto expectShownAtPosition = [&]() -> int {
    const LONGLONG position = player.GetPosition();
    EXPECT_EQ(position % 400000, 0) << position;
    const int picture = static_cast<int>(position / 400000);
    (void)QTest::qWaitFor([&] { return shown().first == picture; }, 3000);
    const auto [index, difference] = shown();
    EXPECT_EQ(index, picture);
    EXPECT_LT(difference, 8.0);
    return picture;
  };
  player.SetPosition(10000000);  // 1 s
  player.WaitVideoRenderToPause();
  const int sought = expectShownAtPosition();
  EXPECT_LE(std::abs(sought - 25), 12) << "within a GOP of the time asked";
  EXPECT_GT(player.GetPhysicalPosition(), 0);

  player.StepFront();
  const int next = expectShownAtPosition();
  EXPECT_EQ(next - sought, 12) << "one GOP (IBBP, 12 pictures)";
  EXPECT_GE(player.LastPosition(), 0);
  player.StepFront();
  EXPECT_EQ(expectShownAtPosition(), next + 12);
  player.StepBack();
  EXPECT_EQ(expectShownAtPosition(), next);
  // The decoder's snapshot copy is a decoded picture.
  QImage still;
  ASSERT_TRUE(player.StillCapture(still));
  const auto [stillIndex, stillDifference] = ClosestFrame(frames, still);
  EXPECT_LE(std::abs(stillIndex - next), 1);
  EXPECT_LT(stillDifference, 8.0);

  // A step while running pauses first.
  player.SetPosition(0);
  player.Run();
  WaitPosition(player, 4000000);
  const int standing = static_cast<int>(player.GetPosition() / 400000);
  player.StepFront();
  EXPECT_EQ(player.Status(), 1);
  // From where playback stood (the source has read far ahead of it): to the
  // next GOP, not to the last one.
  EXPECT_LE(expectShownAtPosition(), standing + 24) << "stood at picture " << standing;
  player.SetPosition(0);
  player.Run();
  WaitPosition(player, 16000000);
  const int backFrom = static_cast<int>(player.GetPosition() / 400000);
  player.StepBack();
  EXPECT_LE(expectShownAtPosition(), backFrom) << "stood at picture " << backFrom;
}

// Marks and append/remove write an edit script that the source plays with
// the marked duration; the script's player jumps to its segments.
TEST_F(Player, MarksMakeAnEditScriptOfTheMarkedDuration) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  const QString script = TempPath("marks.kvt");
  QFile::remove(script);
  player.SetFileName(Media("mpeg1.m1v"));
  ASSERT_EQ(player.Status(), 1);
  player.SetPosition(4000000);  // 0.4 s
  const LONGLONG markIn = player.GetPosition();
  ASSERT_TRUE(player.MarkInOut(0, false));
  player.SetPosition(16000000);  // 1.6 s
  ASSERT_TRUE(player.MarkInOut(1, false));
  // The out point ends the clip before the B pictures shown ahead of the
  // I picture there (they follow it in the file).
  const LONGLONG markOut = player.GetMarkedTime(true);
  EXPECT_LE(markOut, player.GetPosition());
  EXPECT_GT(markOut, player.GetPosition() - 1000000);
  ASSERT_TRUE(player.WriteMarkInOutToKVT(script));
  player.SetPosition(20000000);
  ASSERT_TRUE(player.MarkInOut(0, true));
  player.SetPosition(24000000);
  ASSERT_TRUE(player.MarkInOut(1, false));
  ASSERT_TRUE(player.WriteMarkInOutToKVT(script));
  ASSERT_TRUE(player.RemoveLastMarkInOutInKVT(script));
  EXPECT_TRUE(player.DoesFileInUsing(Media("mpeg1.m1v")));
  EXPECT_FALSE(player.DoesFileInUsing(script));

  TMpegPlayer result;
  result.VideoWindowFixed = tvsBoth;
  result.resize(200, 160);
  result.show();
  result.SetFileName(script);
  ASSERT_EQ(result.Status(), 1);
  EXPECT_EQ(result.GetKVTCount(), 1);
  EXPECT_NEAR(result.GetDuration(), markOut - markIn, 400000);
  EXPECT_TRUE(result.DoesFileInUsing(Media("mpeg1.m1v")));
  result.SetInputPosition(0);
  EXPECT_EQ(result.GetPosition(), 0);
  // Played to the end: OnComplete fires through the graph's events.
  bool complete = false;
  result.OnComplete = [&](TMpegPlayer *) { complete = true; };
  result.Run();
  WAIT_TRUE(complete, kPlayToEndMs);
  EXPECT_NEAR(result.GetPosition(), markOut - markIn, 800000);
  // Commands that need the own source answer their neutral value on a
  // player without a graph.
  TMpegPlayer empty;
  EXPECT_FALSE(empty.WriteMarkInOutToKVT(script));
  EXPECT_EQ(empty.GetKVTCount(), 0);
  EXPECT_EQ(empty.GetPackMuxRate(), -1);
  EXPECT_EQ(empty.GetOutputPinConnected(0), -1);
  EXPECT_EQ(empty.GetCompatiblity(nullptr), E_NOTIMPL);
}

// Switching to the second audio stream while running: the first branch goes,
// the second plays from the current position, the video keeps playing.
TEST_F(Player, SwitchingAudioWhileRunningKeepsPlaying) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetFileName(Media("dvd_two_audio.vob"));
  ASSERT_EQ(player.Status(), 1);
  // The Streams menu: video, separator, two audio items.
  QAction *streamsItem = player.FindMenuItem("miStreams");
  ASSERT_TRUE(streamsItem && streamsItem->menu());
  QList<QAction *> items = streamsItem->menu()->actions();
  ASSERT_EQ(items.size(), 4);
  EXPECT_FALSE(items[0]->isSeparator());
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->property("GroupIndex").toInt(), 1);
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_TRUE(items[2]->isChecked());
  EXPECT_FALSE(items[3]->isChecked());
  const int first = items[2]->data().toInt(), second = items[3]->data().toInt();
  EXPECT_EQ(player.GetOutputPinConnected(first), 1);
  EXPECT_EQ(player.GetOutputPinConnected(second), 0);

  int changes = 0;
  bool complete = false;
  player.OnConnectChange = [&](TMpegPlayer *) { ++changes; };
  player.OnComplete = [&](TMpegPlayer *) { complete = true; };
  player.Run();
  WaitPosition(player, 2000000);
  const QImage b = RendererImage(player);
  WaitPosition(player, 5000000);
  EXPECT_GT(Difference(b, RendererImage(player)), 0.5) << "the video moves";
  // From the start again, so that a loaded machine still has some of the
  // 3 s clip left to play after the switch.
  player.SetPosition(0);
  items[3]->trigger();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(items[3]->isChecked());
  EXPECT_EQ(player.GetOutputPinConnected(second), 1);
  EXPECT_EQ(player.GetOutputPinConnected(first), 0);
  EXPECT_EQ(player.Status(), 2);
  EXPECT_EQ(player.GetMediaControlState(), 2);
  // One audio decoder and renderer remain; the orphans went.
  std::vector<IBaseFilter *> renderers;
  EXPECT_EQ(CountRendererFilters(player.Graph(), &renderers), 2);
  for (auto *r : renderers) r->Release();
  // The graph keeps running and every stream, the new audio included, plays
  // to its end.
  const LONGLONG at = player.GetPosition();
  const QImage switched = RendererImage(player);
  WaitPosition(player, at + 3000000);
  EXPECT_EQ(player.Status(), 2);
  // A loaded machine's renderer may lag the clock: the picture changes soon.
  WAIT_TRUE(Difference(switched, RendererImage(player)) > 0.5, 5000) << "the video still moves after the switch";
  WAIT_TRUE(complete, kPlayToEndMs);
  // A click on the checked item changes nothing.
  items[3]->trigger();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(items[3]->isChecked());
}

// Paused (as every file opens), a switch returns, the graph pauses again
// with the new audio renderer holding its first sample, and plays on.
TEST_F(Player, SwitchingAudioWhilePausedReturnsAndShowsTheNewStream) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetFileName(Media("dvd_two_audio.vob"));
  ASSERT_EQ(player.Status(), 1);
  QList<QAction *> items = player.FindMenuItem("miStreams")->menu()->actions();
  ASSERT_EQ(items.size(), 4);
  const int first = items[2]->data().toInt(), second = items[3]->data().toInt();
  ASSERT_EQ(player.GetOutputPinConnected(second), 0);
  // A switch that hangs would hold the test for ever: the program ends instead.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([returned] {
    for (int i = 0; i < 1200 && !*returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (*returned) return;
    std::fprintf(stderr, "the switch while paused did not return\n");
    std::_Exit(1);
  }).detach();
  items[3]->trigger();
  *returned = true;
  EXPECT_TRUE(items[3]->isChecked());
  EXPECT_EQ(player.GetOutputPinConnected(second), 1);
  EXPECT_EQ(player.GetOutputPinConnected(first), 0);
  EXPECT_EQ(player.Status(), 1);
  WAIT_TRUE(player.GetMediaControlState() == 1, kPausedMs) << ": state " << player.GetMediaControlState();
  CComPtr<IBaseFilter> renderer;
  ASSERT_EQ(player.GetAudioRender(&renderer), S_OK);
  FILTER_STATE state = State_Stopped;
  EXPECT_EQ(renderer->GetState(10000, &state), S_OK) << "the new stream's first sample arrived";
  EXPECT_EQ(state, State_Paused);
  bool complete = false;
  player.OnComplete = [&](TMpegPlayer *) { complete = true; };
  player.Run();
  WAIT_TRUE(complete, kPlayToEndMs);
}

// Taking the audio renderer off a graph: the call returns, both pins come
// apart, and the renderer is left taking samples (its flush ended):
// connected again, it completes the next pause. The graph's own Stop and
// Pause are used so that no seek's flush upstream could end one left open.
// Taken off and put back on a running graph (the source's thread delivering
// into the decoder while its output pin is let go) and on a paused one.
TEST_F(Player, DisconnectingTheAudioRendererLeavesItReady) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetFileName(Media("dvd_ac3.vob"));
  ASSERT_EQ(player.Status(), 1);
  CComPtr<IBaseFilter> renderer;
  ASSERT_EQ(player.GetAudioRender(&renderer), S_OK);
  CComPtr<IPin> in, decoderOut;
  ASSERT_EQ(GetFilterPin(renderer, &in, PINDIR_INPUT, 0), S_OK);
  ASSERT_EQ(in->ConnectedTo(&decoderOut), S_OK);
  CComPtr<IMediaControl> control;
  ASSERT_EQ(player.Graph()->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control)), S_OK);

  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "paused");
    if (running) {
      player.Run();
      WaitPosition(player, 1000000);
    } else {
      // From stopped, as a person pauses it: the graph's own Pause above left
      // the video to go on from wherever the source had read to.
      control->Stop();
      player.Pause();
      WAIT_TRUE(player.GetMediaControlState() == 1, kPausedMs) << ": state " << player.GetMediaControlState();
    }
    EXPECT_EQ(player.DisconnectAudioRender(), S_OK);
    CComPtr<IBaseFilter> none;
    EXPECT_EQ(player.GetAudioRender(&none), S_FALSE);
    EXPECT_NE(IsPinConnected(in), S_OK);
    EXPECT_NE(IsPinConnected(decoderOut), S_OK);

    control->Stop();
    ASSERT_EQ(player.Graph()->ConnectDirect(decoderOut, in, nullptr), S_OK);
    control->Pause();
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(renderer->GetState(5000, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
  }
  player.Stop();
}

// A graph stopped a hundred times, each time from running or from paused
// (the renderers holding their first samples, the decoders' threads held
// behind them): every stop returns, and the graph pauses again at the end.
TEST_F(Player, StoppingTheGraphAHundredTimes) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetFileName(Media("dvd_ac3.vob"));
  ASSERT_EQ(player.Status(), 1);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const int state = i % 2 ? 2 : 1;
    if (state == 2) player.Run();
    else player.Pause();
    WAIT_TRUE(player.GetMediaControlState() == state, kPausedMs) << ": state " << player.GetMediaControlState();
    player.Stop();
    ASSERT_EQ(player.GetMediaControlState(), 0);
  }
  player.Pause();
  WAIT_TRUE(player.GetMediaControlState() == 1, kPausedMs) << ": state " << player.GetMediaControlState();
  WAIT_TRUE(!RendererImage(player).isNull(), kPausedMs);
  player.Stop();
}

// A file with one I picture: after a stop the next picture the video can show
// lies behind the audio that fills the paused renderer first, unless playing
// again starts every stream afresh where the graph stopped.
TEST_F(Player, PlayingAgainAfterAStopInALongGopShowsAPicture) {
  const QString file = TempPath("one_gop.vob");
  int status = -1;
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=12 -f lavfi -i sine=d=12:r=48000 "
             "-target pal-dvd -s 352x288 -b:v 1M -g 300 -bf 0 -sc_threshold 1000000000 -c:a ac3 -b:a 192k "
             "-fflags +bitexact -flags +bitexact -threads 1 " + trellant::test::ShellQuote(file.toStdString()),
             &status);
  ASSERT_EQ(status, 0);
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetFileName(file);
  ASSERT_EQ(player.Status(), 1);
  for (const int state : {1, 2}) {
    SCOPED_TRACE(state == 1 ? "paused again" : "run again");
    player.Run();
    WaitPosition(player, 2000000);
    player.Stop();
    ASSERT_EQ(player.GetMediaControlState(), 0);
    if (state == 1) player.Pause();
    else player.Run();
    WAIT_TRUE(player.GetMediaControlState() == state, kPausedMs) << ": state " << player.GetMediaControlState();
    WAIT_TRUE(!RendererImage(player).isNull(), kPausedMs);
    player.Stop();
  }
}

// The video window's width to height once the player has placed it.
double ShownAspect(TMpegPlayer &player) {
  CComPtr<IBaseFilter> renderer;
  if (player.GetVideoRender(&renderer) != S_OK) return 0;
  CComPtr<IVideoWindow> window;
  renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window));
  LONG left = 0, top = 0, width = 0, height = 0;
  if (!window || window->GetWindowPosition(&left, &top, &width, &height) != S_OK || height <= 0) return 0;
  return double(width) / height;
}

// ffprobe's display aspect of a file's video ("5:4" -> 1.25); 0 when it gives none.
double FfprobeDisplayAspect(const QString &file, QString *sampleAspect) {
  const QString out = QString::fromStdString(RunCapture(
      "ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio,display_aspect_ratio -of "
      "default=nw=1 " + trellant::test::ShellQuote(file.toStdString())));
  double aspect = 0;
  for (const QString &line : out.split('\n')) {
    const QStringList pair = line.split('=');
    if (pair.size() != 2) continue;
    if (pair[0] == "sample_aspect_ratio") *sampleAspect = pair[1];
    const QStringList xy = pair[1].split(':');
    if (pair[0] == "display_aspect_ratio" && xy.size() == 2 && xy[1].toDouble() > 0)
      aspect = xy[0].toDouble() / xy[1].toDouble();
  }
  return aspect;
}

// A picture shows at its display aspect, as ffprobe reads it from the
// sequence header: MPEG-2's aspect code 1 (square samples) at the coded width
// to height, codes 2 and 3 at 4:3 and 16:9; MPEG-1's pel aspects likewise.
// The same in a panel that sizes itself to the video (the viewer), in a
// panel of fixed size (the workspaces) and for a graph handed to the player
// (the multiplex preview).
TEST_F(Player, PicturesShowAtTheirDisplayAspect) {
  struct Case {
    const char *name, *size, *options, *sampleAspect;
    double tolerance;  // MPEG-1's pel aspects stand for 4:3 and 16:9 only nearly
  } cases[] = {
      {"square.mpg", "720x576", "-c:v mpeg2video -aspect 1:1", "1:1", 0.01},
      {"four_three.mpg", "720x576", "-c:v mpeg2video -aspect 4:3", "16:15", 0.01},
      {"sixteen_nine.mpg", "720x576", "-c:v mpeg2video -aspect 16:9", "64:45", 0.01},
      {"mpeg1_square.mpg", "352x288", "-c:v mpeg1video", "1:1", 0.01},
      {"mpeg1_four_three.mpg", "352x288", "-c:v mpeg1video -aspect 4:3", "178:163", 0.03},
      {"mpeg1_sixteen_nine.mpg", "352x288", "-c:v mpeg1video -aspect 16:9", "49:33", 0.03},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = TempPath(c.name);
    int status = -1;
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::string(c.size) + ":rate=25 -t 1 " +
                   c.options + " -fflags +bitexact -flags +bitexact -threads 1 -f mpeg " +
                   trellant::test::ShellQuote(file.toStdString()),
               &status);
    ASSERT_EQ(status, 0);
    QString sampleAspect;
    const double expected = FfprobeDisplayAspect(file, &sampleAspect);
    ASSERT_EQ(sampleAspect, c.sampleAspect) << "the header's aspect code";
    ASSERT_GT(expected, 0);

    for (TVideoWindowSizeFixed fixed : {tvsNone, tvsBoth}) {
      SCOPED_TRACE(fixed == tvsNone ? "sized to the video" : "fixed panel");
      QWidget window;
      window.resize(400, 340);
      TMpegPlayer player(&window);
      player.VideoWindowFixed = fixed;
      player.resize(400, 340);
      window.show();
      player.SetFileName(file);
      ASSERT_EQ(player.Status(), 1);
      WAIT_TRUE(ShownAspect(player) > 0, 5000);
      EXPECT_NEAR(ShownAspect(player), expected, expected * c.tolerance);
      if (fixed == tvsNone) EXPECT_NEAR(double(player.width()) / player.height(), expected, expected * c.tolerance);
      player.SetFileName(QString());
    }

    SCOPED_TRACE("a graph handed to the player");
    CComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    {
      // The source's video alone through the decoder, as the multiplex
      // preview renders its pin.
      CComPtr<IBaseFilter> source;
      ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                       reinterpret_cast<void **>(&source)));
      ASSERT_EQ(S_OK, graph->AddFilter(source, u"Source"));
      CComPtr<IFileSourceFilter> load;
      ASSERT_EQ(S_OK, source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load)));
      ASSERT_EQ(S_OK, load->Load(Utf8ToWide(file.toStdString()).c_str(), nullptr));
      CComPtr<IPin> video, decoded;
      ASSERT_EQ(S_OK, FindPinByMediaType(source, &video, PINDIR_OUTPUT, MEDIATYPE_Video, 0));
      ASSERT_EQ(S_OK, ConnectPinToDecoder(video, CLSID_MPEGVIDEO_DECODER, &decoded));
      ASSERT_EQ(S_OK, ConnectPinToDecoder(decoded, CLSID_VideoRenderer, nullptr));
    }
    QWidget window;
    window.resize(400, 340);
    TMpegPlayer preview(&window);
    preview.VideoWindowFixed = tvsBoth;
    preview.resize(400, 340);
    window.show();
    preview.SetGraphBuilder(graph);
    ASSERT_EQ(preview.GetCurrentSplitter(), nullptr);
    WAIT_TRUE(ShownAspect(preview) > 0, 5000);
    EXPECT_NEAR(ShownAspect(preview), expected, expected * c.tolerance);
    preview.SetGraphBuilder(nullptr);
  }
}

// The demultiplexer as the player's source: a graph built by the caller
// (file reader -> Calvadex) is taken over, rendered, played and released
// while connected; Render_Calvadex builds the same graph itself.
TEST_F(Player, PlaysAGraphWithTheDemultiplexer) {
  ASSERT_EQ(S_OK, RegisterServer("Calvadex.so"));
  MainWindow main;
  TMpegPlayer &player = *main.player;
  {
    CComPtr<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    CComPtr<IBaseFilter> reader, demux;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&reader)));
    CComPtr<IFileSourceFilter> load;
    ASSERT_EQ(S_OK, reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load)));
    ASSERT_EQ(S_OK, load->Load(Utf8ToWide(MediaPath("mpeg1_system.mpg")).c_str(), nullptr));
    ASSERT_EQ(S_OK, graph->AddFilter(reader, u"Reader"));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Calvadex, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&demux)));
    ASSERT_EQ(S_OK, graph->AddFilter(demux, u"Calvadex"));
    CComPtr<IPin> out, in;
    ASSERT_EQ(S_OK, GetFilterPin(reader, &out, PINDIR_OUTPUT, 0));
    ASSERT_EQ(S_OK, GetFilterPin(demux, &in, PINDIR_INPUT, 0));
    ASSERT_EQ(S_OK, graph->ConnectDirect(out, in, nullptr));

    ASSERT_EQ(S_OK, player.SetCalvadexWithGraph(demux));
    EXPECT_EQ(player.GetCurrentSplitter(), demux.get());
    EXPECT_EQ(player.Streams(), StreamBit(mpoMPEGVideo) | StreamBit(mpoMPEGAudio));
    EXPECT_EQ(player.GetOutputPinConnected(0), 1);
    CComPtr<IBaseFilter> video;
    EXPECT_EQ(player.GetVideoRender(&video), S_OK);
    player.Run();
    WaitPosition(player, 2000000);
    player.Stop();
  }
  // The player holds the last references: the connected graph goes with it.
  player.SetFileName(QString());
  EXPECT_EQ(player.Graph(), nullptr);

  ASSERT_EQ(S_OK, player.Render_Calvadex(Media("dvd_ac3.vob")));
  ASSERT_NE(player.Graph(), nullptr);
  EXPECT_EQ(player.Streams(), StreamBit(mpoMPEGVideo) | StreamBit(mpoAC3));
  player.Destroy();
  EXPECT_EQ(player.Graph(), nullptr);
  EXPECT_EQ(prompts.Asked().size(), 0u) << "no message box";
}

// Snapshots: names proposed in turn, BMP and JPEG written and readable, the
// aspect list grows a 720 x 576 4:3 picture to 768 x 576.
TEST_F(Player, SnapshotsProposeNamesAndSaveBmpAndJpeg) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  const QString clip = TempPath("clip.mpg");
  QFile::remove(clip);
  ASSERT_TRUE(QFile::copy(Media("dvd_ac3.vob"), clip));
  player.SetFileName(clip);
  ASSERT_EQ(player.Status(), 1);
  QImage still;
  player.Run();
  WaitPosition(player, 5000000);
  player.Pause();
  WAIT_TRUE(player.StillCapture(still), 5000);

  EXPECT_EQ(still.size(), QSize(720, 576));

  const QString bmp = TempPath("clip_00.bmp"), jpg = TempPath("clip_01.jpg");
  QFile::remove(bmp);
  QFile::remove(jpg);
  QString proposed;
  prompts.AnswerSaveFile(bmp, 1, [&](vcl::TFileDialog &d) {
    proposed = d.FileName;
    ASSERT_TRUE(d.ExtraPanel);
    auto *list = d.ExtraPanel->findChild<QComboBox *>();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(0), "original size");
    EXPECT_EQ(list->itemText(1), "original aspect ratio[4:3]");
    list->setCurrentIndex(1);
    auto *image = d.ExtraPanel->findChild<QLabel *>("ThumbnailImage");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->property("OutputSize").toSize(), QSize(768, 576));
    gui::SaveScreenshot(d.ExtraPanel, "preview");
  });
  ASSERT_TRUE(player.StillCaptureToFile());
  EXPECT_EQ(proposed, "clip_00");
  QImage saved(bmp);
  ASSERT_FALSE(saved.isNull());
  EXPECT_EQ(saved.size(), QSize(768, 576));

  prompts.AnswerSaveFile(jpg, 2, [&](vcl::TFileDialog &d) {
    proposed = d.FileName;
    // The folder and the aspect choice were remembered.
    EXPECT_EQ(QDir(d.InitialDir).absolutePath(), QFileInfo(bmp).absolutePath());
    auto *list = d.ExtraPanel->findChild<QComboBox *>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->currentIndex(), 1);
    list->setCurrentIndex(0);
  });
  ASSERT_TRUE(player.StillCaptureToFile());
  EXPECT_EQ(proposed, "clip_01");
  QImage jpeg(jpg, "JPEG");
  ASSERT_FALSE(jpeg.isNull());
  EXPECT_EQ(jpeg.size(), QSize(720, 576));
  EXPECT_LT(Difference(jpeg, still.convertToFormat(QImage::Format_RGB888)), 12.0);
  // The next proposal remembers the JPEG type; a cancelled dialog saves
  // nothing and keeps the counter.
  int filterIndex = 0;
  prompts.AnswerSaveFile(std::nullopt, 0, [&](vcl::TFileDialog &d) { filterIndex = d.FilterIndex; });
  EXPECT_FALSE(player.StillCaptureToFile());
  EXPECT_EQ(filterIndex, 2);
  EXPECT_EQ(player.SnapshotCounter(), 2);
}

// Menu state, volume, aspect choice and full screen.
TEST_F(Player, MenuVolumeAspectAndFullScreen) {
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.AspectRatioMenuEnabled = true;
  player.SetFileName(Media("mpeg1_system.mpg"));
  ASSERT_EQ(player.Status(), 1);
  ASSERT_TRUE(player.GetAudioEnabled());
  player.SetVolume(100);
  EXPECT_EQ(player.GetVolume(), 100);
  player.DoMenuPopup();
  EXPECT_FALSE(player.FindMenuItem("miIncrease")->isEnabled());
  EXPECT_TRUE(player.FindMenuItem("miDecrease")->isEnabled());
  EXPECT_TRUE(player.FindMenuItem("miRatioDefault")->isChecked());
  int volumeEvents = 0;
  player.OnVolumeChange = [&](TMpegPlayer *) { ++volumeEvents; };
  player.FindMenuItem("miDecrease")->trigger();
  EXPECT_EQ(player.GetVolume(), 90);
  EXPECT_EQ(volumeEvents, 1);
  player.SetVolume(0);
  player.DoMenuPopup();
  EXPECT_FALSE(player.FindMenuItem("miDecrease")->isEnabled());
  player.SetVolume(150);
  EXPECT_EQ(player.GetVolume(), 100);

  player.FindMenuItem("miRatio16_9")->trigger();
  EXPECT_EQ(player.DisplayAspect(), 0.5625f);
  auto *surface = player.findChild<QWidget *>("VideoWindow");
  ASSERT_TRUE(surface);
  EXPECT_NEAR(double(surface->height()) / surface->width(), 0.5625, 0.02);

  player.FindMenuItem("miRun")->trigger();
  EXPECT_EQ(player.Status(), 2);
  player.FindMenuItem("miFullScreen")->trigger();
  EXPECT_TRUE(player.GetFullScreen());
  player.DoMenuPopup();
  EXPECT_TRUE(player.FindMenuItem("miFullScreen")->isChecked());
  EXPECT_FALSE(player.FindMenuItem("miAspectRatio")->isEnabled());
  QTest::keyClick(&player, Qt::Key_Escape);
  EXPECT_FALSE(player.GetFullScreen());
  EXPECT_EQ(surface->parentWidget(), &player);
  player.FindMenuItem("miStop")->trigger();
  EXPECT_EQ(player.Status(), 0);
}

// The real snapshot dialog: the aspect list and the preview fill the option
// panel without leaving it, whatever size the dialog gives the panel; the
// size text stands beside the picture, not over it.
TEST(SnapshotDialog, PreviewFillsItsPanelAndTheTextLeavesThePictureFree) {
  gui::TRealPrompts real;  // Qt's own dialog
  for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so"})
    ASSERT_EQ(S_OK, RegisterServer(server)) << server;
  MainWindow main;
  TMpegPlayer &player = *main.player;
  player.SetFileName(Media("dvd_ac3.vob"));
  ASSERT_EQ(player.Status(), 1);
  QImage still;
  player.Run();
  WaitPosition(player, 5000000);
  player.Pause();
  WAIT_TRUE(player.StillCapture(still), 5000);

  QStringList faults;
  int checked = 0;
  QPointer<QFileDialog> file;
  auto inspect = [&](const char *when) {
    auto *panel = file->findChild<QWidget *>("plOption");
    auto *image = panel ? panel->findChild<QLabel *>("ThumbnailImage") : nullptr;
    auto *list = panel ? panel->findChild<QComboBox *>("AspectRatioComboBox") : nullptr;
    if (!panel || !image || !list) {
      faults << QString(when) + ": no panel, preview or aspect list";
      return;
    }
    for (const QString &f : gui::LayoutFaults(panel)) faults << QString(when) + ": " + f;
    if (list->height() < list->sizeHint().height())
      faults << QString(when) + QStringLiteral(": the aspect list is %1 px high, needs %2").arg(list->height()).arg(list->sizeHint().height());
    if (image->width() < panel->width() / 2 || image->height() < 100)
      faults << QString(when) + ": the preview does not fill the panel";
    // The rows of the size text hold nothing but the ground and the blue
    // text (red and green equal): no picture under it.
    const QImage shown = image->pixmap().toImage();
    if (shown.size() != image->size()) faults << QString(when) + ": the preview is not drawn at the label's size";
    const int textRows = QFontMetrics(QApplication::font()).height() + 1;
    int under = 0;
    for (int y = 0; y < std::min(textRows, shown.height()); ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const QColor c = shown.pixelColor(x, y);
        if (std::abs(c.red() - c.green()) > 8) ++under;
      }
    if (under) faults << QString(when) + QStringLiteral(": %1 picture pixels in the size text's rows").arg(under);
    ++checked;
  };
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (file) return;
    file = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!file || !file->isVisible()) return;
    poll.stop();
    QApplication::processEvents();
    inspect("shown");
    gui::SaveScreenshot(file, "shown");
    const QSize shown = file->size();
    file->resize(shown + QSize(200, 120));
    QApplication::processEvents();
    inspect("larger");
    file->resize(shown - QSize(60, 0));
    QApplication::processEvents();
    inspect("narrower");
    file->reject();
  });
  poll.start(10);
  gui::TDialogWatchdog watchdog;
  EXPECT_FALSE(player.StillCaptureToFile());
  watchdog.Stop();
  EXPECT_EQ(3, checked);
  EXPECT_EQ("", faults.join(u'\n').toStdString());
}

}  // namespace
