// The program's windows on a small screen: 1280 x 800 pixels at 144 dpi
// (small_screen.json: 853 x 533 in the program's own units). The main
// window, the viewer and the snapshot dialog open inside the screen's
// available area, their frames included, with their controls whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "ApplicationConfigure.h"
#include "MainWindow.h"
#include "Viewer.h"
#include "PrivateMessages.h"
#include "dialog_test.h"
#include "gui_test.h"
#include "media.h"
#include "servers.h"
#include "win32/registry.h"

namespace {

void ClearSettings() {
  TApplicationConfigure store;
  RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(store.KeyPath().c_str()));
}

QRect Available(const QWidget *window) { return window->screen()->availableGeometry(); }

// Where a window lies outside its screen's available area, or is larger.
std::string OutsideTheScreen(const QWidget *window) {
  const QRect frame = window->frameGeometry(), area = Available(window);
  if (area.contains(frame)) return "";
  QString text;
  QDebug(&text).nospace() << window->metaObject()->className() << " " << frame << " outside " << area;
  return text.toStdString();
}

class ScreenFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so"})
      ASSERT_EQ(S_OK, trellant::test::RegisterServer(server)) << server;
  }
  void SetUp() override {
    // The screen the configuration describes, smaller than the viewer of a
    // DVD picture.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(area.height(), 600) << "small_screen.json not in use";
    ClearSettings();
  }
  void TearDown() override { ClearSettings(); }
};

// No stored placement, and stored placements above, left of, beyond and
// larger than the screen.
TEST_F(ScreenFit, MainWindowOpensInsideTheScreen) {
  struct Case {
    const char *name;
    QRect stored;  // empty: none
  } cases[] = {{"default", QRect()},
               {"above and left", QRect(-200, -100, 790, 470)},
               {"at the top", QRect(30, 0, 790, 470)},
               {"beyond", QRect(500, 400, 790, 470)},
               {"larger", QRect(0, 0, 2500, 1800)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClearSettings();
    if (!c.stored.isEmpty()) {
      TfmMain store;
      store.StoreWindowPlacement(c.stored.x(), c.stored.y(), c.stored.width(), c.stored.height());
    }
    TfmMain main;
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    QCoreApplication::processEvents();
    EXPECT_EQ("", OutsideTheScreen(&main));
    if (!c.stored.isEmpty() && Available(&main).contains(c.stored)) EXPECT_EQ(c.stored.size(), main.size());
    main.close();
  }
}

// The viewer of a DVD file (its picture taller than the screen): inside the
// screen, the player scaled down to fit with the panel and the controls.
TEST_F(ScreenFit, ViewerOpensInsideTheScreen) {
  TmdiViewer viewer;
  const std::u16string path = QString::fromStdString(trellant::test::MediaPath("dvd_ac3.vob")).toStdU16String();
  ASSERT_EQ(1, vcl::SendMessageW(viewer.Handle(), DM_SHOWFILEPROPERTY, reinterpret_cast<WPARAM>(path.c_str()), 0));
  viewer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  QCoreApplication::processEvents();
  EXPECT_EQ("", OutsideTheScreen(&viewer));
  TfmMpegProperty *frame = viewer.Property();
  EXPECT_EQ(viewer.rect(), frame->geometry());
  for (QWidget *w : {static_cast<QWidget *>(frame->plControl), static_cast<QWidget *>(frame->mpPlayer),
                     static_cast<QWidget *>(frame->sbProperty)})
    EXPECT_TRUE(frame->rect().contains(w->geometry())) << w->metaObject()->className();
  EXPECT_TRUE(frame->PlayerArea().contains(frame->mpPlayer->geometry()));
  EXPECT_EQ("", gui::LayoutFaults(frame->plControl).join(u'\n').toStdString());
  EXPECT_EQ("", gui::LayoutFaults(frame->sbProperty->widget()).join(u'\n').toStdString());
  // The picture keeps its shape.
  const QSize player = frame->mpPlayer->size();
  EXPECT_NEAR(4.0 / 3.0, double(player.width()) / player.height(), 0.02);
  gui::SaveScreenshot(&viewer);
  viewer.close();
}

// The snapshot dialog of that viewer: inside the screen, its preview panel
// whole.
TEST_F(ScreenFit, SnapshotDialogOpensInsideTheScreen) {
  gui::TRealPrompts real;  // Qt's own dialog
  TmdiViewer viewer;
  const std::u16string path = QString::fromStdString(trellant::test::MediaPath("dvd_ac3.vob")).toStdU16String();
  ASSERT_EQ(1, vcl::SendMessageW(viewer.Handle(), DM_SHOWFILEPROPERTY, reinterpret_cast<WPARAM>(path.c_str()), 0));
  viewer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
  TMpegPlayer *player = viewer.Property()->mpPlayer;
  QImage still;
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->GetPosition() > 2000000 && player->StillCapture(still); }, 15000));
  player->Pause();
  std::string outside = "not shown";
  QStringList faults;
  QPointer<QFileDialog> file;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (file) return;
    file = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!file || !file->isVisible()) return;
    poll.stop();
    QApplication::processEvents();
    outside = OutsideTheScreen(file);
    if (auto *panel = file->findChild<QWidget *>("plOption")) {
      faults = gui::LayoutFaults(panel);
      if (!file->rect().contains(QRect(panel->mapTo(file, QPoint()), panel->size()))) faults << "the panel leaves the dialog";
    } else {
      faults << "no panel";
    }
    gui::SaveScreenshot(file, "dialog");
    file->reject();
  });
  poll.start(10);
  gui::TDialogWatchdog watchdog;
  EXPECT_FALSE(player->StillCaptureToFile());
  watchdog.Stop();
  EXPECT_EQ("", outside);
  EXPECT_EQ("", faults.join(u'\n').toStdString());
  viewer.close();
}

}  // namespace
