// The main window: placement kept across starts, the tree width, the feature
// switch with a frame that refuses to close, Alt+Enter, the wheel to the
// control under the pointer, a thumbnail dropped on a tree folder, and a
// screenshot with a filled strip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QSplitterHandle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QScrollBar>
#include <QWheelEvent>
#include <atomic>
#include <functional>
#include <thread>

#include "ApplicationConfigure.h"
#include "MainWindow.h"
#include "Viewer.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "com/com.h"
#include "servers.h"
#include "gui_test.h"
#include "media.h"
#include "vcl/prompt.h"
#include "win32/registry.h"
#include "win32/win32.h"

namespace {

bool WaitUntil(const std::function<bool()> &done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::processEvents();
  return true;
}

// Forgets every stored setting (a first run).
void ClearSettings() {
  TApplicationConfigure store;
  RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(store.KeyPath().c_str()));
}

// A feature frame that records its messages and answers the close query.
class Feature : public QWidget {
 public:
  Feature() {
    vcl::HandleFromHwnd(vcl::HandleOf(this))->SetHandler([this](vcl::TMessage &m) {
      received.push_back(m.Msg);
      if (m.Msg == DM_QUERYCLOSEFEATURE) m.Result = allowClose ? 1 : 0;
      if (m.Msg == DM_TOGGLEFULLSCREEN) m.Result = 7;
      if (m.Msg == WM_WINDOWPOSCHANGING && minWidth > 0) {
        auto *pos = reinterpret_cast<WINDOWPOS *>(m.LParam);
        if (pos->cx < minWidth) pos->flags |= SWP_NOSIZE;
        if (widthStep > 0) pos->cx = pos->cx / widthStep * widthStep;
        pos->cy = pos->cy / 10 * 10;  // whole rows only
      }
      return true;
    });
  }
  int Count(UINT msg) const { return static_cast<int>(std::count(received.begin(), received.end(), msg)); }
  bool allowClose = true;
  int minWidth = 0;
  int widthStep = 0;  // whole steps of width only
  std::vector<UINT> received;
};

// Records the wheel events it gets.
class WheelProbe : public QWidget {
 public:
  using QWidget::QWidget;
  int wheels = 0;

 protected:
  void wheelEvent(QWheelEvent *event) override {
    ++wheels;
    event->accept();
  }
};

}  // namespace

TEST(MainWindow, DefaultSizeThenPlacementComesBack) {
  ClearSettings();
  {
    TfmMain main;
    main.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(QSize(790, 470), main.size());
    main.setGeometry(40, 50, 700, 420);
    QCoreApplication::processEvents();
  }
  {
    TfmMain main;
    main.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(QRect(40, 50, 700, 420), main.geometry());
    // Maximised: only the flag is stored, the normal bounds stay.
    main.showMaximized();
    QCoreApplication::processEvents();
  }
  int32_t maximized = 0, bounds[4] = {};
  LONG size = 4;
  TApplicationConfigure store;
  ASSERT_TRUE(store.ReadBinary(DM_CONFIGURE_WINDOWMAXIMIZED, &maximized, &size));
  EXPECT_EQ(1, maximized);
  size = 16;
  ASSERT_TRUE(store.ReadBinary(DM_CONFIGURE_WINDOWBOUNDS, bounds, &size));
  EXPECT_EQ(700, bounds[2]);
  EXPECT_EQ(420, bounds[3]);
  {
    TfmMain main;
    main.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(main.windowState() & Qt::WindowMaximized);
  }
  ClearSettings();
}

TEST(MainWindow, TreeWidthComesBack) {
  ClearSettings();
  {
    TfmMain main;
    main.StoreExplorerWidth(230);
  }
  TfmMain main;
  main.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(230, main.LoadExplorerWidth());
  EXPECT_EQ(230, main.Panel2->width());
  ClearSettings();
}

// Buttons of workspaces that do not exist are disabled; a frame that refuses
// the close query keeps the switch from happening.
TEST(MainWindow, FeatureSwitchWithAVetoingFrame) {
  ClearSettings();
  TfmMain main;
  EXPECT_FALSE(main.FeatureButton(TfmMain::feEditor)->isEnabled());
  auto *editor = new Feature, *joiner = new Feature;
  main.SetFeatureFrame(TfmMain::feEditor, editor);
  main.SetFeatureFrame(TfmMain::feJoiner, joiner);
  main.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(main.FeatureButton(TfmMain::feEditor)->isEnabled());
  EXPECT_TRUE(main.FeatureButton(TfmMain::feJoiner)->isEnabled());
  EXPECT_FALSE(main.FeatureButton(TfmMain::feMultiplex)->isEnabled());
  EXPECT_TRUE(editor->isVisible());
  EXPECT_FALSE(joiner->isVisible());

  editor->allowClose = false;
  EXPECT_FALSE(main.SwitchFeature(TfmMain::feJoiner));
  EXPECT_TRUE(editor->isVisible());
  EXPECT_FALSE(joiner->isVisible());
  EXPECT_TRUE(main.FeatureButton(TfmMain::feEditor)->Down());
  EXPECT_EQ(0, editor->Count(DM_FEATURECHANGED));

  editor->allowClose = true;
  EXPECT_TRUE(main.SwitchFeature(TfmMain::feJoiner));
  EXPECT_FALSE(editor->isVisible());
  EXPECT_TRUE(joiner->isVisible());
  EXPECT_EQ(1, editor->Count(DM_FEATURECHANGED));
  EXPECT_EQ(1, joiner->Count(DM_FEATURECHANGED));
  EXPECT_EQ(joiner->size(), main.plFeature->size());
  ClearSettings();
}

// Alt+Enter goes to the active form as DM_TOGGLEFULLSCREEN (the visible
// feature frame answers); without an active form the key passes.
TEST(MainWindow, AltEnterRouting) {
  ClearSettings();
  TfmMain main;
  auto *editor = new Feature;
  main.SetFeatureFrame(TfmMain::feEditor, editor);
  QKeyEvent altEnter(QEvent::KeyPress, Qt::Key_Return, Qt::AltModifier);
  EXPECT_FALSE(main.ApplicationKey(&main, &altEnter));
  EXPECT_EQ(0, editor->Count(DM_TOGGLEFULLSCREEN));
  main.show();
  main.activateWindow();
  ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == &main; }, 3000));
  EXPECT_TRUE(main.ApplicationKey(&main, &altEnter));
  EXPECT_EQ(1, editor->Count(DM_TOGGLEFULLSCREEN));
  QKeyEvent plainEnter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  EXPECT_FALSE(main.ApplicationKey(&main, &plainEnter));
  ClearSettings();
}

// Esc never ends the main window (from the window or any control of it);
// the program's dialogs, all shown modally, keep Esc as Cancel.
TEST(MainWindow, EscapeLeavesTheMainWindowOpenAndCancelsItsDialogs) {
  ClearSettings();
  TfmMain main;
  auto *editor = new Feature;
  main.SetFeatureFrame(TfmMain::feEditor, editor);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  for (QWidget *target : {static_cast<QWidget *>(&main), static_cast<QWidget *>(main.feMpegFolder),
                          static_cast<QWidget *>(main.TMpegVideoBar1), static_cast<QWidget *>(editor)}) {
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_TRUE(main.isVisible()) << target->metaObject()->className();
  }
  // Each dialog the main window opens: Esc as soon as it is the modal window.
  struct Dialog {
    const char *what;
    std::function<void()> open;
  } dialogs[] = {
      {"About", [&] { main.ShowAbout(); }},
      {"filter merit", [&] { main.miFilterMerit->trigger(); }},
  };
  for (const Dialog &d : dialogs) {
    SCOPED_TRACE(d.what);
    bool escaped = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget *modal = QApplication::activeModalWidget();
      if (!modal || escaped) return;
      escaped = true;
      QTest::keyClick(modal, Qt::Key_Escape);
    });
    poll.start();
    d.open();  // returns only when the dialog has ended
    poll.stop();
    EXPECT_TRUE(escaped);
    EXPECT_TRUE(main.isVisible());
  }
  main.close();
  ClearSettings();
}

// The wheel goes to the control under the pointer, not the focused one.
TEST(MainWindow, WheelGoesToTheControlUnderThePointer) {
  ClearSettings();
  TfmMain main;
  auto *editor = new Feature;
  auto *probe = new WheelProbe(editor);
  probe->setGeometry(10, 10, 200, 150);
  main.SetFeatureFrame(TfmMain::feEditor, editor);
  main.show();
  QCoreApplication::processEvents();
  main.feMpegFolder->setFocus();
  const QPointF global = probe->mapToGlobal(QPointF(50, 50));
  QWheelEvent wheel(main.feMpegFolder->mapFromGlobal(global), global, QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  EXPECT_TRUE(main.ApplicationWheel(main.feMpegFolder, &wheel));
  EXPECT_EQ(1, probe->wheels);
  // Already at the control under the pointer: it passes.
  EXPECT_FALSE(main.ApplicationWheel(probe, &wheel));
  ClearSettings();
}

// The wheel over the folder tree scrolls it by a step: the tree passes the
// wheel to its scroll bar, which is not under the pointer, and that is not
// sent back to the tree again (which ran until the stack overflowed).
TEST(MainWindow, WheelOverTheFolderTreeScrollsIt) {
  ClearSettings();
  QTemporaryDir dir;
  for (int i = 0; i < 40; ++i) QDir(dir.path()).mkpath(QStringLiteral("f%1").arg(i, 2, 10, QChar('0')));
  TfmMain main;
  main.show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(main.feMpegFolder->SetCurrentFolder(QDir(dir.path()).absolutePath() + "/f20"));
  QCoreApplication::processEvents();
  QScrollBar *bar = main.feMpegFolder->verticalScrollBar();
  ASSERT_GT(bar->value(), 0);
  const int before = bar->value();
  QWidget *viewport = main.feMpegFolder->viewport();
  const QPointF at(20, viewport->height() / 2);
  ASSERT_EQ(viewport, QApplication::widgetAt(viewport->mapToGlobal(at).toPoint()));
  QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &wheel);
  EXPECT_LT(bar->value(), before);
  ClearSettings();
}

// A thumbnail dropped on a tree folder is copied there after the
// confirmation; a node without a path refuses the drag.
TEST(MainWindow, DropThumbnailOnTreeFolderCopies) {
  ClearSettings();
  QTemporaryDir dir;
  const QString root = QDir(dir.path()).absolutePath();
  QDir(root).mkdir("target");
  QFile clip(root + "/clip.mpg");
  ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
  clip.write("data");
  clip.close();
  TfmMain main;
  main.show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(main.feMpegFolder->SetCurrentFolder(root + "/target"));
  QTreeWidgetItem *node = main.feMpegFolder->currentItem();
  main.feMpegFolder->scrollToItem(node);
  QCoreApplication::processEvents();
  ASSERT_FALSE(main.feMpegFolder->visualItemRect(node).isEmpty());
  const QRect row = main.feMpegFolder->visualItemRect(node);
  const QPoint at = main.feMpegFolder->viewport()->mapTo(main.feMpegFolder, QPoint(row.left() + 4, row.center().y()));
  TMpegImage thumb;
  thumb.SetFileName(root + "/clip.mpg");
  EXPECT_FALSE(main.DragOver(main.feMpegFolder, at)) << "only thumbnails";
  EXPECT_EQ(node, main.feMpegFolder->itemAt(main.feMpegFolder->viewport()->mapFrom(main.feMpegFolder, at)));
  EXPECT_EQ((root + "/target").toStdString(), TFolderExplorer::GetFolderPath(node).toStdString());
  EXPECT_TRUE(main.DragOver(&thumb, at));
  const QPoint computer = main.feMpegFolder->viewport()->mapTo(
      main.feMpegFolder, main.feMpegFolder->visualItemRect(main.feMpegFolder->topLevelItem(0)).topLeft() + QPoint(4, 4));
  EXPECT_FALSE(main.DragOver(&thumb, computer));

  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDCANCEL);
  main.DragDrop(&thumb, at);
  EXPECT_FALSE(QFile::exists(root + "/target/clip.mpg"));
  prompts.AnswerMessageBox(IDOK);
  main.DragDrop(&thumb, at);
  EXPECT_TRUE(QFile::exists(root + "/target/clip.mpg"));
  ClearSettings();
}

// The window with a filled strip and the tree, for the README.
// The filters the strip decodes with, in the test's own registry.
static void RegisterServers() {
  CoInitialize(nullptr);
  for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so"})
    ASSERT_EQ(S_OK, trellant::test::RegisterServer(server)) << server;
}

TEST(MainWindow, FilledStripScreenshot) {
  ClearSettings();
  ASSERT_NO_FATAL_FAILURE(RegisterServers());
  QTemporaryDir dir;
  const QString root = QDir(dir.path()).absolutePath();
  for (const char *f : {"vcd.mpg", "svcd.mpg", "dvd_ac3.vob", "mpeg1.m1v", "mp2_48000.mp2", "pcm_44100.wav"}) {
    ASSERT_TRUE(trellant::test::HaveMedia(f)) << f;
    QFile::copy(QString::fromStdString(trellant::test::MediaPath(f)), root + "/" + f);
  }
  TfmMain main;
  main.show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(main.feMpegFolder->SetCurrentFolder(root));
  EXPECT_EQ(root, main.windowTitle());
  ASSERT_TRUE(WaitUntil([&] { return main.TMpegVideoBar1->ImageCount() == 6 && !main.TMpegVideoBar1->Filling(); }));
  ASSERT_TRUE(WaitUntil([&] { return main.slImagesCount->isVisible(); }));
  EXPECT_EQ("6 files", main.slImagesCount->text().toStdString());
  gui::SaveScreenshot(&main);
  // View on a thumbnail opens the property view of that file, modally.
  TMpegImage *image = main.TMpegVideoBar1->FindImage(root + "/vcd.mpg");
  ASSERT_NE(nullptr, image);
  QString viewed;
  QTimer::singleShot(200, [&] {
    WaitUntil([] { return QApplication::activeModalWidget() != nullptr; }, 10000);
    if (auto *viewer = dynamic_cast<TmdiViewer *>(QApplication::activeModalWidget())) {
      viewed = viewer->Property()->FileName();
      gui::SaveScreenshot(viewer, "viewer");
      viewer->close();
    }
  });
  image->OnDblClick(image);
  EXPECT_TRUE(WaitUntil([&] { return !viewed.isEmpty(); }, 15000));
  EXPECT_EQ(root + "/vcd.mpg", viewed);
  // The folder comes back at the next start.
  main.close();
  TfmMain again;
  again.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(root, again.feMpegFolder->CurrentFolder());
  ASSERT_TRUE(WaitUntil([&] { return !again.TMpegVideoBar1->Filling() && again.TMpegVideoBar1->ImageCount() == 6; }));
  ClearSettings();
}

// A folder above the shown one renamed, in the tree or by another program:
// the strip's thumbnails follow to the new paths.
TEST(MainWindow, StripFollowsAFolderAboveRenamed) {
  ClearSettings();
  ASSERT_NO_FATAL_FAILURE(RegisterServers());
  QTemporaryDir dir;
  const QString root = QDir(dir.path()).absolutePath();
  ASSERT_TRUE(QDir(root).mkpath("outer/inner"));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(trellant::test::MediaPath("vcd.mpg")), root + "/outer/inner/a.mpg"));
  TfmMain main;
  main.show();
  ASSERT_TRUE(main.feMpegFolder->SetCurrentFolder(root + "/outer/inner"));
  TMpegVideoBar *strip = main.TMpegVideoBar1;
  ASSERT_TRUE(WaitUntil([&] { return strip->ImageCount() == 1 && !strip->Filling(); }));
  TMpegImage *image = strip->FindImage(root + "/outer/inner/a.mpg");
  ASSERT_NE(nullptr, image);

  ASSERT_TRUE(QDir().rename(root + "/outer", root + "/moved"));
  EXPECT_TRUE(WaitUntil([&] { return strip->CurrentFolder() == root + "/moved/inner/"; }, 10000))
      << strip->CurrentFolder().toStdString();
  EXPECT_EQ(image, strip->FindImage(root + "/moved/inner/a.mpg"));
  EXPECT_EQ(root + "/moved/inner", main.windowTitle());

  ASSERT_TRUE(main.feMpegFolder->RenameNode(main.feMpegFolder->currentItem()->parent(), "again"));
  EXPECT_EQ(root + "/again/inner/", strip->CurrentFolder());
  EXPECT_EQ(image, strip->FindImage(root + "/again/inner/a.mpg"));
  for (const TFileInfo &r : strip->Records()) EXPECT_TRUE(QFile::exists(r.path)) << r.path.toStdString();
  main.close();
  ClearSettings();
}

// The window takes a size only as the feature frames take the panel's share:
// a refusal keeps the old size, an adjusted height is taken.
TEST(MainWindow, ResizeAsTheFeatureFramesAllow) {
  ClearSettings();
  TfmMain main;
  auto *editor = new Feature;
  editor->minWidth = 400;
  main.SetFeatureFrame(TfmMain::feEditor, editor);
  main.show();
  QCoreApplication::processEvents();
  const QSize before = main.size();
  const int others = main.width() - main.plFeature->width();
  main.resize(others + 300, before.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(before, main.size());
  main.resize(others + 450, before.height() + 7);
  QCoreApplication::processEvents();
  EXPECT_EQ(others + 450, main.width());
  EXPECT_EQ(0, main.plFeature->height() % 10);
  EXPECT_EQ(main.plFeature->size(), editor->size());
  ClearSettings();
}

// Dragging the splitter: the feature frames are asked for the panel's new
// width; a refusal keeps the tree's width, an adjusted width gives the tree
// the rest. Real drags of the handle.
TEST(MainWindow, SplitterMovesAsTheFeatureFramesAllow) {
  ClearSettings();
  TfmMain main;
  auto *editor = new Feature;
  editor->minWidth = 400;
  editor->widthStep = 50;
  main.SetFeatureFrame(TfmMain::feEditor, editor);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  QSplitterHandle *handle = main.Splitter1->handle(1);
  const int client = main.Splitter1->width(), bar = main.Splitter1->handleWidth();
  auto drag = [&](int dx) {
    const QPoint at = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, at);
    QTest::mouseMove(handle, at + QPoint(dx, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, at + QPoint(dx, 0));
    QCoreApplication::processEvents();
  };
  const int tree = main.Panel2->width();
  ASSERT_GT(client - tree - bar, 450);
  // The panel would fall below the editor's minimum: nothing moves.
  drag(client - tree - bar - 380);
  EXPECT_EQ(tree, main.Panel2->width());
  EXPECT_EQ(tree, main.LoadExplorerWidth());
  // A width the editor rounds down to whole steps: the tree takes the rest.
  drag(37);
  const int answered = (client - (tree + 37) - bar) / 50 * 50;
  EXPECT_EQ(answered, main.plFeature->width());
  EXPECT_EQ(client - answered - bar, main.Panel2->width());
  EXPECT_EQ(main.Panel2->width(), main.LoadExplorerWidth());
  EXPECT_EQ(main.plFeature->size(), editor->size());
  // Within one drag: an accepted move, then a refused one, which goes back
  // to where the accepted move left the tree.
  const int before = main.Panel2->width();
  const QPoint at = handle->rect().center();
  QTest::mousePress(handle, Qt::LeftButton, {}, at);
  QTest::mouseMove(handle, at + QPoint(-60, 0));
  const int accepted = main.Panel2->width();
  EXPECT_LT(accepted, before);
  EXPECT_EQ(0, main.plFeature->width() % 50);
  // The handle has moved with the tree: the point is relative to it.
  QTest::mouseMove(handle, at + QPoint(client - bar - 380 - accepted, 0));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, at);
  QCoreApplication::processEvents();
  EXPECT_EQ(accepted, main.Panel2->width());
  EXPECT_EQ(accepted, main.LoadExplorerWidth());
  ClearSettings();
}

// A user walking the tree quickly (Down/Up held between two folders, then
// through a folder of thousands) while folders appear and vanish in the
// ones being walked: each step refills the strip and the tree's column
// follows the rows. The program must stay up and end on the last folder.
TEST(MainWindow, FastFolderSwitchingSurvives) {
  ClearSettings();
  QTemporaryDir dir;
  const QString root = QDir(dir.path()).absolutePath();
  // A sys-like tree: thousands of entries, some deep with long names.
  QDir top(root);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(top.mkpath(QStringLiteral("sys/entry%1").arg(i, 4, 10, QChar('0'))));
  QString deep = QStringLiteral("sys/devices");
  for (int i = 0; i < 12; ++i) deep += QStringLiteral("/platform-bus-controller-%1").arg(i);
  ASSERT_TRUE(top.mkpath(deep));
  ASSERT_TRUE(top.mkpath(QStringLiteral("tmp")));
  ASSERT_TRUE(top.mkpath(QStringLiteral("usr")));
  for (int i = 0; i < 6; ++i) {
    QFile file(root + QStringLiteral("/tmp/clip%1.mpg").arg(i));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, '\0'));
  }
  // Folders come and go in both while the user walks.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int n = 0; !stop && n < 300; ++n) {
      const QString a = root + QStringLiteral("/tmp/cc%1").arg(n % 16);
      const QString b = root + QStringLiteral("/sys/hot%1").arg(n % 16);
      if (n / 16 % 2 == 0) {
        QDir().mkdir(a);
        QDir().mkdir(b);
      } else {
        QDir().rmdir(a);
        QDir().rmdir(b);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  TfmMain main;
  main.show();
  QCoreApplication::processEvents();
  TFolderExplorer *tree = main.feMpegFolder;
  ASSERT_TRUE(tree->SetCurrentFolder(root + "/sys"));
  tree->setFocus();
  for (int i = 0; i < 60; ++i) {
    QTest::keyClick(tree, i % 2 == 0 ? Qt::Key_Down : Qt::Key_Up);
    if (i % 7 == 0) QCoreApplication::processEvents();
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(root + "/sys", tree->CurrentFolder());
  // Into the big folder and down through it, a page at a time and row by row.
  tree->currentItem()->setExpanded(true);
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(tree, i % 5 == 0 ? Qt::Key_PageDown : Qt::Key_Down);
    if (i % 3 == 0) QCoreApplication::processEvents();
  }
  ASSERT_TRUE(tree->SetCurrentFolder(root + "/" + deep));
  for (int i = 0; i < 30; ++i) QTest::keyClick(tree, i < 15 ? Qt::Key_Up : Qt::Key_Down);
  QCoreApplication::processEvents();
  stop = true;
  churn.join();
  ASSERT_NE(nullptr, tree->currentItem());
  EXPECT_EQ(TFolderExplorer::GetFolderPath(tree->currentItem()), tree->CurrentFolder());
  EXPECT_EQ(tree->CurrentFolder() + "/", main.TMpegVideoBar1->CurrentFolder());
  ASSERT_TRUE(WaitUntil([&] { return !main.TMpegVideoBar1->Filling(); }));
  main.close();
  ClearSettings();
}

// A snapshot from the viewer the program opens on a thumbnail: its folder,
// type and aspect choice reach the settings store through the main window.
TEST(MainWindow, ViewerSnapshotSettingsAreStored) {
  ClearSettings();
  ASSERT_NO_FATAL_FAILURE(RegisterServers());
  QTemporaryDir dir, shots;
  const QString root = QDir(dir.path()).absolutePath();
  ASSERT_TRUE(QFile::copy(QString::fromStdString(trellant::test::MediaPath("dvd_ac3.vob")), root + "/clip.vob"));
  TfmMain main;
  main.show();
  ASSERT_TRUE(main.feMpegFolder->SetCurrentFolder(root));
  ASSERT_TRUE(WaitUntil([&] { return main.TMpegVideoBar1->ImageCount() == 1 && !main.TMpegVideoBar1->Filling(); }));
  TMpegImage *image = main.TMpegVideoBar1->FindImage(root + "/clip.vob");
  ASSERT_NE(nullptr, image);
  vcl::TScriptedPrompts prompts;
  const QString target = QDir(shots.path()).absoluteFilePath("still.jpg");
  prompts.AnswerSaveFile(target, 2, [](vcl::TFileDialog &d) {
    if (auto *list = d.ExtraPanel ? d.ExtraPanel->findChild<QComboBox *>() : nullptr) list->setCurrentIndex(1);
  });
  bool saved = false, done = false;
  // Works inside the viewer's modal loop once it shows.
  QTimer poll;
  poll.setInterval(50);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto *viewer = dynamic_cast<TmdiViewer *>(QApplication::activeModalWidget());
    if (!viewer) return;
    poll.stop();
    TMpegPlayer *player = viewer->Property()->mpPlayer;
    QImage still;
    player->Run();
    if (WaitUntil([&] { return player->GetPosition() > 2000000 && player->StillCapture(still); }, 15000)) {
      player->Pause();
      saved = player->StillCaptureToFile();
    }
    viewer->close();
    done = true;
  });
  poll.start();
  image->OnDblClick(image);
  ASSERT_TRUE(WaitUntil([&] { return done; }, 30000));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(QFile::exists(target));
  TApplicationConfigure store;
  WCHAR folder[260] = {};
  ASSERT_TRUE(store.ReadString(DM_CONFIGURE_SNAPSHOTPATH, folder));
  EXPECT_EQ((QDir(shots.path()).absolutePath() + "/").toStdString(),
            QString::fromUtf16(reinterpret_cast<const char16_t *>(folder)).toStdString());
  DWORD type = 0, ratio = 0;
  LONG size = 4;
  ASSERT_TRUE(store.ReadBinary(DM_CONFIGURE_SNAPSHOTTYPE, &type, &size));
  EXPECT_EQ(2u, type);
  size = 4;
  ASSERT_TRUE(store.ReadBinary(DM_CONFIGURE_SNAPSHOTRATIO, &ratio, &size));
  EXPECT_EQ(1u, ratio);
  main.close();
  ClearSettings();
}

// The viewer shown modal, as the program shows it, on a system stream.
static void ShowViewer(TmdiViewer &viewer) {
  const std::u16string path = QString::fromStdString(trellant::test::MediaPath("mpeg1_system.mpg")).toStdU16String();
  ASSERT_EQ(1, vcl::SendMessageW(viewer.Handle(), DM_SHOWFILEPROPERTY, reinterpret_cast<WPARAM>(path.c_str()), 0));
  viewer.setWindowModality(Qt::ApplicationModal);
  viewer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
}

// Esc in the viewer leaves full screen first; only then does it close the
// viewer.
TEST(MainWindow, ViewerEscapeLeavesFullScreenFirst) {
  ASSERT_NO_FATAL_FAILURE(RegisterServers());
  TmdiViewer viewer;
  ASSERT_NO_FATAL_FAILURE(ShowViewer(viewer));
  TMpegPlayer *player = viewer.Property()->mpPlayer;
  vcl::SendMessageW(viewer.Handle(), DM_TOGGLEFULLSCREEN, 0, 0);
  ASSERT_TRUE(player->GetFullScreen());
  QTest::keyClick(&viewer, Qt::Key_Escape);
  EXPECT_FALSE(player->GetFullScreen());
  EXPECT_TRUE(viewer.isVisible());
  QTest::keyClick(&viewer, Qt::Key_Escape);
  EXPECT_FALSE(viewer.isVisible());
}

// The full-screen picture of the modal viewer, however it was entered
// (maximise, the "Full Screen Mode" button, Alt+Enter's message), is owned by
// the viewer, so the window manager stacks it above the viewer, and takes
// keys although the viewer is modal: Esc on the picture leaves full screen.
TEST(MainWindow, ViewerFullScreenLiesAboveTheModalViewer) {
  ASSERT_NO_FATAL_FAILURE(RegisterServers());
  TmdiViewer viewer;
  ASSERT_NO_FATAL_FAILURE(ShowViewer(viewer));
  TMpegPlayer *player = viewer.Property()->mpPlayer;
  const std::pair<const char *, std::function<void()>> routes[] = {
      // as the window manager does: the window system reports the new state
      {"maximise", [&] { viewer.windowHandle()->setWindowStates(Qt::WindowMaximized); }},
      {"button", [&] { viewer.Property()->aaFullScreen->click(); }},
      {"Alt+Enter", [&] { vcl::SendMessageW(viewer.Handle(), DM_TOGGLEFULLSCREEN, 0, 0); }},
  };
  for (const auto &[name, enter] : routes) {
    SCOPED_TRACE(name);
    enter();
    QTRY_VERIFY(player->GetFullScreen());
    QCoreApplication::processEvents();
    QWidget *full = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("VideoWindow") && w->isVisible() && w->isFullScreen()) full = w;
    ASSERT_NE(nullptr, full);
    QWindow *picture = full->windowHandle();
    ASSERT_NE(nullptr, picture);
    EXPECT_EQ(viewer.windowHandle(), picture->transientParent());
    EXPECT_FALSE(viewer.windowState() & Qt::WindowMaximized);
    QTest::keyClick(picture, Qt::Key_Escape);
    QTRY_VERIFY(!player->GetFullScreen());
    if (player->GetFullScreen()) player->SetFullScreen(false);
    EXPECT_TRUE(viewer.isVisible());
  }
  viewer.close();
}
