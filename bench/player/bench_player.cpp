// The player control on a large program stream, for bench/player/run.sh:
//   bench_player [--video-only] FILE T1 [T2 ...]
// (--video-only: the player renders the video stream alone.)
// Prints, one line each, in milliseconds:
//   load MS                   SetFileName to the first picture at the renderer
//   seek T MS POSITION        SetPosition(T s) to a new picture at the renderer
//   step_forward MS           100 single steps forward (each to its picture)
//   step_back MS              100 single steps back
// A picture "arrives" when the renderer's current image (GetCurrentImage)
// differs from the one it held before the command; the user-interface
// thread keeps spinning its event loop meanwhile, as in the program.
#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Hub.h"
#include "Mpegplayer.h"
#include "bench_graph.h"
#include "com/com.h"
#include "vcl/graphics.h"
#include "vcl/messages.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"
#include "win32/win32.h"

namespace {

// The renderer's current picture as a packed DIB; empty while it has none.
std::vector<BYTE> CurrentImage(TMpegPlayer &player) {
  CComPtr<IBaseFilter> renderer;
  if (player.GetVideoRender(&renderer) != S_OK) return {};
  CComPtr<IBasicVideo> video;
  renderer->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&video));
  LONG size = 0;
  if (!video || video->GetCurrentImage(&size, nullptr) != S_OK || size <= 0) return {};
  std::vector<BYTE> dib(static_cast<size_t>(size));
  if (video->GetCurrentImage(&size, reinterpret_cast<LONG *>(dib.data())) != S_OK) return {};
  return dib;
}

// Spins the event loop until the renderer holds a picture other than
// `before`; false after `limitMs`.
bool WaitNewPicture(TMpegPlayer &player, const std::vector<BYTE> &before, int limitMs, QElapsedTimer &clock) {
  for (;;) {
    std::vector<BYTE> now = CurrentImage(player);
    if (!now.empty() && now != before) return true;
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
}

double Ms(const QElapsedTimer &clock) { return clock.nsecsElapsed() / 1e6; }

}  // namespace

int main(int argc, char **argv) {
  const bool videoOnly = argc > 1 && std::strcmp(argv[1], "--video-only") == 0;
  const int first = videoOnly ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: bench_player [--video-only] FILE [SEEK_SECONDS ...]\n");
    return 2;
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  CoInitialize(nullptr);
  const char *server = nullptr;
  if (FAILED(bench::RegisterServers({"Quartzite.so", "Nerithon.so", "Ostrilane.so", "Calvadex.so"}, &server))) {
    std::fprintf(stderr, "bench_player: cannot register %s\n", server);
    return 1;
  }
  vcl::InstallMessageHandlers();
  vcl::TScriptedPrompts prompts;  // a message box would stop the run

  int rc = 0;
  {
    // The main window: the hub answers the player's configuration messages.
    QWidget window;
    window.resize(760, 640);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *player = new TMpegPlayer(&window);
    player->VideoWindowFixed = tvsBoth;
    if (videoOnly) player->SetOptions(StreamBit(mpoMPEGVideo));
    layout->addWidget(player);
    THub hub;
    hub.Install(&window);
    TMpegPlayer::SetApplicationMainForm(vcl::HandleOf(&window));
    window.show();
    QCoreApplication::processEvents();

    QElapsedTimer clock;
    clock.start();
    player->SetFileName(QString::fromLocal8Bit(argv[first]));
    if (player->Status() < 0) {
      std::fprintf(stderr, "bench_player: cannot open %s\n", argv[first]);
      rc = 1;
    } else if (!WaitNewPicture(*player, {}, 10000, clock)) {
      // Reported, not fatal to the script: the paused graph shows nothing.
      std::printf("load none %.3f state %d\n", Ms(clock), player->GetMediaControlState());
      rc = 3;
    } else {
      std::printf("load %.3f\n", Ms(clock));
      std::printf("duration %.3f\n", player->GetDuration() / 1e7);
      std::fflush(stdout);
    }

    for (int i = first + 1; rc == 0 && i < argc; ++i) {
      const double seconds = std::atof(argv[i]);
      const std::vector<BYTE> before = CurrentImage(*player);
      clock.restart();
      player->SetPosition(static_cast<LONGLONG>(seconds * 1e7));
      if (!WaitNewPicture(*player, before, 10000, clock)) {
        std::printf("seek %.3f failed\n", seconds);
        rc = 1;
        break;
      }
      const double ms = Ms(clock);
      std::printf("seek %.3f %.3f %.3f\n", seconds, ms, player->GetPosition() / 1e7);
      std::fflush(stdout);
    }

    // Steps from the middle of the file, so neither end is reached.
    if (rc == 0) {
      const std::vector<BYTE> before = CurrentImage(*player);
      clock.restart();
      player->SetPosition(player->GetDuration() / 2);
      WaitNewPicture(*player, before, 10000, clock);
    }
    for (int direction = 0; rc == 0 && direction < 2; ++direction) {
      const LONGLONG from = player->GetPosition();
      double total = 0, worst = 0;
      int missed = 0;
      for (int n = 0; n < 100; ++n) {
        const std::vector<BYTE> before = CurrentImage(*player);
        clock.restart();
        if (direction == 0)
          player->StepFront();
        else
          player->StepBack();
        if (!WaitNewPicture(*player, before, 5000, clock)) ++missed;
        const double ms = Ms(clock);
        total += ms;
        if (ms > worst) worst = ms;
      }
      std::printf("%s %.3f worst %.3f missed %d moved %.3f\n", direction == 0 ? "step_forward" : "step_back", total,
                  worst, missed, (player->GetPosition() - from) / 1e7);
      std::fflush(stdout);
    }
    TMpegPlayer::SetApplicationMainForm(nullptr);
    delete player;
  }
  CoUninitialize();
  return rc;
}
