// The program with a scripted user: Orvex's own start-up and end
// (RunOrvex, as main runs it), and a session driven from inside once the main
// window shows. tests/app/test_program.cpp starts it as it starts Orvex.
//
//   orvex_session SESSION      (the folder in ORVEX_START_FOLDER)
//
// Sessions:
//   windows   the viewer on a thumbnail, its snapshot dialog cancelled, the
//             viewer on a square-sample 720 x 576 stream (shown 5:4), the
//             multiplex preview played (5:4 too) and full screen and back,
//             then Exit
//   escape    Esc on the main window and on its controls, then Exit
//   keys      the first of 30 thumbnails picked, a file that sorts last
//             copied in: when the strip's scroll to it ends, Return opens
//             it; then Home and Down in the folder tree: the tree's first
//             location is current and the strip shows it; then Exit
//   failure   the start-up fails (an exception escapes it); the exception box
//             is closed as a user would
// A step that does not come true prints "session: FAILED: ..." on stderr and
// the exit status is 3 (unless the program's own status is already
// non-zero); otherwise the status is the program's.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "Bendimar.h"
#include "MainWindow.h"
#include "Program.h"
#include "Viewer.h"
#include "vcl/windows.h"

namespace {

bool g_failed = false;

bool Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "session: FAILED: %s\n", what);
    g_failed = true;
  }
  return ok;
}

// Waits (handling events) until the condition holds; the generous bound is
// for sanitizer builds.
bool WaitFor(const std::function<bool()> &condition, const char *what, int ms = 60000) {
  return Check(QTest::qWaitFor(condition, ms), what);
}

// Runs act on the next modal window that is a T, from inside whatever modal
// loop shows it; answers whether it ran.
template <typename T>
std::shared_ptr<bool> OnModal(const std::function<void(T *)> &act) {
  auto ran = std::make_shared<bool>(false);
  auto *poll = new QTimer(qApp);
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, act, ran] {
    T *modal = dynamic_cast<T *>(QApplication::activeModalWidget());
    if (!modal) return;
    poll->stop();
    poll->deleteLater();
    *ran = true;
    act(modal);
  });
  poll->start();
  return ran;
}

QWidget *FullScreenVideoWindow() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("VideoWindow") && w->isVisible() && w->isFullScreen()) return w;
  return nullptr;
}

void Exit(TfmMain &main) { QTest::mouseClick(main.slExit, Qt::LeftButton); }

QString InFolder(const char *name) { return QString::fromLocal8Bit(qgetenv("ORVEX_START_FOLDER")) + "/" + name; }

// The width to height of a player's video window; 0 without one.
double ShownAspect(TMpegPlayer *player) {
  CComPtr<IBaseFilter> renderer;
  if (!player || player->GetVideoRender(&renderer) != S_OK) return 0;
  CComPtr<IVideoWindow> window;
  renderer->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&window));
  LONG left = 0, top = 0, width = 0, height = 0;
  if (!window || window->GetWindowPosition(&left, &top, &width, &height) != S_OK || height <= 0) return 0;
  return double(width) / height;
}

// mpeg2_progressive.m2v is 720 x 576 with square samples (aspect code 1).
constexpr double kSquareSampleAspect = 720.0 / 576;
bool ShowsSquareSamples(TMpegPlayer *player) { return std::fabs(ShownAspect(player) / kSquareSampleAspect - 1) < 0.01; }

void Windows(TfmMain &main) {
  TMpegVideoBar *strip = main.TMpegVideoBar1;
  if (!WaitFor([&] { return strip->ImageCount() == 3 && !strip->Filling(); }, "the strip shows the three files"))
    return Exit(main);

  // The viewer on a thumbnail, its snapshot's save dialog cancelled.
  TMpegImage *clip = strip->FindImage(InFolder("svcd.mpg"));
  if (!Check(clip, "svcd.mpg has a thumbnail")) return Exit(main);
  auto viewed = OnModal<TmdiViewer>([](TmdiViewer *viewer) {
    // A snapshot takes the picture the decoder holds: none until the first
    // one is decoded, which a loaded machine does well after the viewer shows.
    TMpegPlayer *player = viewer->Property()->mpPlayer;
    QImage still;
    WaitFor([&] { return player->StillCapture(still); }, "the viewer shows a picture");
    auto cancelled = OnModal<QFileDialog>([](QFileDialog *dialog) { dialog->reject(); });
    QPushButton *snap = viewer->findChild<QPushButton *>("aaCapture");
    if (Check(snap, "the viewer has Snap Shot")) QTest::mouseClick(snap, Qt::LeftButton);
    Check(*cancelled, "the snapshot's save dialog showed");
    viewer->close();
  });
  QTest::mouseDClick(clip, Qt::LeftButton);
  WaitFor([&] { return *viewed && !QApplication::activeModalWidget(); }, "the viewer showed and closed");

  // Square samples show at the picture's coded width to height.
  TMpegImage *square = strip->FindImage(InFolder("mpeg2_progressive.m2v"));
  if (!Check(square, "mpeg2_progressive.m2v has a thumbnail")) return Exit(main);
  auto squareViewed = OnModal<TmdiViewer>([](TmdiViewer *viewer) {
    TMpegPlayer *player = viewer->Property()->mpPlayer;
    WaitFor([&] { return ShownAspect(player) > 0; }, "the viewer shows the video");
    if (!Check(ShowsSquareSamples(player), "the viewer shows a square-sample 720 x 576 picture at 5:4"))
      std::fprintf(stderr, "session: shown at %g\n", ShownAspect(player));
    viewer->close();
  });
  QTest::mouseDClick(square, Qt::LeftButton);
  WaitFor([&] { return *squareViewed && !QApplication::activeModalWidget(); }, "the second viewer showed and closed");

  // The multiplex preview: video and audio dropped in, played, full screen
  // and back.
  QTest::mouseClick(main.FeatureButton(TfmMain::feMultiplex), Qt::LeftButton);
  auto *multiplex = dynamic_cast<TfmBendimar *>(main.FeatureFrame(TfmMain::feMultiplex));
  if (!Check(multiplex && multiplex->isVisible(), "the multiplex workspace shows")) return Exit(main);
  for (const char *name : {"mpeg2_progressive.m2v", "mp2_48000.mp2"}) {
    TMpegImage *image = strip->FindImage(InFolder(name));
    if (!Check(image, "the stream has a thumbnail")) return Exit(main);
    vcl::TDragManager &drag = vcl::TDragManager::Instance();
    drag.BeginDrag(image);
    const QPoint into(20, 20);
    drag.Over(multiplex->MultiplexScrollBox, into);
    drag.Drop(multiplex->MultiplexScrollBox, into);
  }
  if (!Check(multiplex->EntryCount() == 2, "both streams are entries")) return Exit(main);
  multiplex->SetStreamChecks(0, {true});
  multiplex->SetStreamChecks(1, {true});
  TMpegPlayer *preview = multiplex->mpRender;
  QTest::mouseClick(multiplex->sbRenderRun, Qt::LeftButton);
  WaitFor([&] { return preview->Status() == 2; }, "the preview plays");
  if (!Check(ShowsSquareSamples(preview), "the preview shows a square-sample 720 x 576 picture at 5:4"))
    std::fprintf(stderr, "session: preview shown at %g\n", ShownAspect(preview));
  main.activateWindow();
  WaitFor([&] { return QApplication::activeWindow() == &main; }, "the main window is active");
  QTest::keyClick(&main, Qt::Key_Return, Qt::AltModifier);
  WaitFor([&] { return preview->GetFullScreen() && FullScreenVideoWindow(); }, "Alt+Enter: the preview is full screen");
  if (QWidget *full = FullScreenVideoWindow()) QTest::keyClick(full, Qt::Key_Escape);
  WaitFor([&] { return !preview->GetFullScreen(); }, "Esc: the preview leaves full screen");
  Exit(main);
}

void Escape(TfmMain &main) {
  Check(QTest::qWaitForWindowExposed(&main), "the main window shows");
  for (QWidget *target : {static_cast<QWidget *>(&main), static_cast<QWidget *>(main.feMpegFolder)}) {
    QTest::keyClick(target, Qt::Key_Escape);
    QCoreApplication::processEvents();
    Check(main.isVisible(), "Esc leaves the main window open");
  }
  Exit(main);
}

bool SameFile(const QString &a, const QString &b) {
  return !a.isEmpty() && QFileInfo(a).canonicalFilePath() == QFileInfo(b).canonicalFilePath();
}

void Keys(TfmMain &main) {
  TMpegVideoBar *strip = main.TMpegVideoBar1;
  if (!WaitFor([&] { return strip->ImageCount() == 30 && !strip->Filling(); }, "the strip shows the 30 files"))
    return Exit(main);
  main.activateWindow();
  WaitFor([&] { return QApplication::activeWindow() == &main; }, "the main window is active");
  TMpegImage *pick = strip->FindImage(InFolder("m01.mp2"));
  if (!Check(pick, "m01.mp2 has a thumbnail")) return Exit(main);
  QTest::mouseClick(pick, Qt::LeftButton);
  if (!WaitFor([&] { return pick->hasFocus() && pick->Selected(); }, "the click picks the first thumbnail"))
    return Exit(main);

  // Another program copies in a file that sorts last: the strip scrolls to
  // it, and Return opens it.
  const QString added = InFolder("zz.mp2");
  if (!Check(QFile::copy(InFolder("m01.mp2"), added), "the new file is copied in")) return Exit(main);
  if (!WaitFor([&] { return strip->FindImage(added) != nullptr; }, "the new file shows")) return Exit(main);
  WaitFor([&] { return !strip->Timer()->Enabled(); }, "the strip's scroll ends");
  TMpegImage *shown = strip->FindImage(added);
  Check(shown && shown->Selected() && shown->hasFocus(), "the new file is the selection and has the focus");
  QString opened;
  auto viewed = OnModal<TmdiViewer>([&opened](TmdiViewer *viewer) {
    opened = viewer->Property()->FileName();
    viewer->close();
  });
  if (QWidget *focus = QApplication::focusWidget()) QTest::keyClick(focus, Qt::Key_Return);
  WaitFor([&] { return *viewed && !QApplication::activeModalWidget(); }, "Return opens a viewer");
  if (!Check(SameFile(opened, added), "Return opens the new file"))
    std::fprintf(stderr, "session: Return opened %s\n", qPrintable(opened));

  // The folder tree: Home, then Down goes on from its first row.
  TFolderExplorer *tree = main.feMpegFolder;
  QTreeWidgetItem *computer = tree->topLevelItem(0);
  if (!Check(computer && computer->childCount() > 0, "the tree has its locations")) return Exit(main);
  tree->setFocus();
  QTest::keyClick(tree, Qt::Key_Home);
  Check(tree->currentItem() == computer && tree->selectedItems() == QList<QTreeWidgetItem *>{computer},
        "Home: the first row is current and highlighted");
  QTest::keyClick(tree, Qt::Key_Down);
  QTreeWidgetItem *first = computer->child(0);
  const QString location = TFolderExplorer::GetFolderPath(first);
  Check(tree->currentItem() == first, "Down: the first location is current");
  if (!WaitFor([&] { return SameFile(strip->CurrentFolder(), location); }, "the strip shows the first location"))
    std::fprintf(stderr, "session: the strip shows %s\n", qPrintable(strip->CurrentFolder()));
  Exit(main);
}

}  // namespace

int main(int argc, char **argv) {
  const char *session = argc > 1 ? argv[1] : "";
  // The program reads no arguments; the session's name is not one of its.
  if (argc > 1) {
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    argv[--argc] = nullptr;
  }
  std::function<void(TfmMain &)> shown;
  if (!std::strcmp(session, "windows")) {
    shown = [](TfmMain &main) { QTimer::singleShot(0, &main, [&main] { Windows(main); }); };
  } else if (!std::strcmp(session, "keys")) {
    shown = [](TfmMain &main) { QTimer::singleShot(0, &main, [&main] { Keys(main); }); };
  } else if (!std::strcmp(session, "escape")) {
    shown = [](TfmMain &main) { QTimer::singleShot(0, &main, [&main] { Escape(main); }); };
  } else if (!std::strcmp(session, "failure")) {
    shown = [](TfmMain &) {
      OnModal<QMessageBox>([](QMessageBox *box) {
        if (Check(!box->buttons().isEmpty(), "the exception box has a button")) box->buttons().front()->click();
      });
      throw std::runtime_error("The session's start-up failed");
    };
  } else {
    std::fprintf(stderr, "usage: orvex_session windows|escape|keys|failure\n");
    return 2;
  }
  const int code = RunOrvex(argc, argv, shown);
  std::fprintf(stderr, "session: %s ended with %d\n", session, code);
  return code == 0 && g_failed ? 3 : code;
}
