// Alt+Enter in the multiplex front end's preview, inside the program's main
// window, with the keys delivered where the keyboard is: the focus widget,
// else the preview's video window (it keeps the keyboard in full screen, a
// top-level of its own, and after it, when Qt counts no window active).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "Bendimar.h"
#include "MainWindow.h"
#include "gui_test.h"
#include "media.h"
#include "register_servers.h"

namespace {

// The preview's video window: in its panel, or full screen on its own.
QWidget *VideoWindow(TMpegPlayer *player) {
  for (QWidget *w : QApplication::allWidgets())
    if (w->objectName() == "VideoWindow" && (w->isWindow() || player->isAncestorOf(w))) return w;
  return nullptr;
}

// Where a key goes: the focus widget, else the window that keeps the keyboard.
QWidget *Keyboard(TMpegPlayer *player) {
  if (QWidget *focus = QApplication::focusWidget()) return focus;
  return VideoWindow(player);
}

TEST(MultiplexFullScreen, AltEnterTogglesThePreviewEveryTime) {
  for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so", "Bendimar.so"})
    ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  TfmMain main;
  auto *frame = new TfmBendimar(main.plFeature);
  main.SetFeatureFrame(TfmMain::feMultiplex, frame);
  main.show();
  main.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
  ASSERT_TRUE(frame->isVisible());
  ASSERT_TRUE(frame->AddFile(QString::fromStdString(MediaPath("mpeg2_progressive.m2v"))));
  frame->SetStreamChecks(0, {true});
  TMpegPlayer *player = frame->mpRender;
  ASSERT_TRUE(VideoWindow(player));

  auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget *to = Keyboard(player);
    ASSERT_TRUE(to);
    QTest::keyClick(to, key, modifiers);
    QCoreApplication::processEvents();
  };
  for (const bool playing : {false, true}) {
    if (playing) player->Run();
    SCOPED_TRACE(playing ? "playing" : "paused");
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      press(Qt::Key_Return, Qt::AltModifier);
      ASSERT_TRUE(player->GetFullScreen()) << "Alt+Enter enters full screen";
      press(Qt::Key_Return, Qt::AltModifier);
      ASSERT_FALSE(player->GetFullScreen()) << "Alt+Enter in full screen leaves it";
      press(Qt::Key_Enter, Qt::AltModifier);
      ASSERT_TRUE(player->GetFullScreen()) << "the keypad's Enter alike";
      press(Qt::Key_Escape, Qt::NoModifier);
      ASSERT_FALSE(player->GetFullScreen()) << "Esc leaves full screen";
    }
    EXPECT_EQ(playing ? 2 : 1, player->Status());
  }
  player->Stop();
}

}  // namespace
