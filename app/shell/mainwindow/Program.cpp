// The program's start-up and end: the processor check, the application, the
// main window with the workspaces, the message loop and the clean-up.
#include "Program.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThreadPool>

#include "MainWindow.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "ProgramUtilities.h"
#include "com/com.h"
#include "shell/shell.h"
#include "vcl/msgtext.h"
#ifdef ORVEX_HAVE_EDITOR
#include "Editor.h"
#endif
#ifdef ORVEX_HAVE_JOINER
#include "Joiner.h"
#endif
#ifdef ORVEX_HAVE_MULTIPLEX_FRAME
#include "Bendimar.h"
#endif

namespace {
int g_signalPipe[2] = {-1, -1};

// The workspaces of this build, in the order the feature panel makes them:
// editor, joiner, multiplex front end. A missing one leaves its button
// disabled.
void CreateFeatureFrames(TfmMain &main) {
#ifdef ORVEX_HAVE_EDITOR
  auto *editor = new TfmEditor(main.plFeature);
  editor->OnFileCreated = [&main](const QString &) { vcl::PostWindowMessage(main.Handle(), DM_FILECREATED, 0, 0); };
  main.SetFeatureFrame(TfmMain::feEditor, editor);
#endif
#ifdef ORVEX_HAVE_JOINER
  auto *joiner = new TfmJoiner(main.plFeature);
  joiner->MainWindow = main.Handle();
  main.SetFeatureFrame(TfmMain::feJoiner, joiner);
#endif
#ifdef ORVEX_HAVE_MULTIPLEX_FRAME
  auto *multiplex = new TfmBendimar(main.plFeature);
  multiplex->MainWindow = main.Handle();
  main.SetFeatureFrame(TfmMain::feMultiplex, multiplex);
#endif
  (void)main;
}

void OnTerminateSignal(int) {
  const char byte = 1;
  ssize_t ignored = write(g_signalPipe[1], &byte, 1);
  (void)ignored;
}

// SIGTERM and SIGINT close the main window as the user would (the session
// ending, a terminal's Ctrl+C), so temporary files and settings are cleaned
// up and the worker thread is stopped.
void InstallTerminateHandler(QWidget *mainWindow) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, mainWindow);
  QObject::connect(notifier, &QSocketNotifier::activated, mainWindow, [mainWindow] {
    char byte;
    ssize_t ignored = read(g_signalPipe[0], &byte, 1);
    (void)ignored;
    mainWindow->close();
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// An exception thrown by an event handler is shown in the exception box and
// the message loop goes on, as the class library's own loop does.
class TOrvexApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject *receiver, QEvent *event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      ShowEscapedException(std::current_exception());
      return false;
    }
  }
};
}  // namespace

int RunOrvex(int argc, char **argv, const std::function<void(TfmMain &)> &shown) {
  TOrvexApplication app(argc, argv);
  QString message;
  if (!CheckProcessor(&message)) {
    QMessageBox::warning(nullptr, QStringLiteral("CPU Check"), message);
    return 0;
  }
  QApplication::setApplicationName(QStringLiteral("Trellant Orvex"));
  QApplication::setApplicationDisplayName(QStringLiteral("Trellant Orvex"));
  QApplication::setQuitOnLastWindowClosed(true);
  vcl::InstallPlatformServices();
  CoInitialize(nullptr);
  // What escapes the start-up steps is shown and the program ends with a
  // failure status.
  const int code = RunStartupSteps([&app, &shown] {
    RemoveStaleTempFolders();
    WriteTraceLine(QStringLiteral("Application->Initialize() completed;"));
    // The shell's word that folders are followed only in part goes where the
    // program's own trace goes.
    shell::SetNotifyLog([](const QString &line) { WriteTraceLine(line); });
    TfmMain main;
    CreateFeatureFrames(main);
    InstallTerminateHandler(&main);
    main.show();
    if (shown) shown(main);
    app.exec();
    return 0;
  });
  // Qt's raster engine fills large areas on the global thread pool: its
  // threads end before the process does.
  QThreadPool::globalInstance()->waitForDone();
  CleanupTempFiles();
  CoUninitialize();
  return code;
}
