// main() of the GUI tests: a QApplication on the offscreen platform (unless
// QT_QPA_PLATFORM says otherwise) with private XDG and temporary folders.
#include "gui_test.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QAbstractButton>
#include <QDebug>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>
#include <QThreadPool>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vcl/prompt.h"

namespace gui {
namespace {
QString g_home;
}

QString TestHome() { return g_home; }

QString SaveScreenshot(QWidget *widget, const QString &suffix) {
  const char *dir = std::getenv("TRELLANT_SCREENSHOTS");
  if (!dir || !*dir || !widget) return {};
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  QString name = info ? QStringLiteral("%1_%2").arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()))
                      : QStringLiteral("screenshot");
  if (!suffix.isEmpty()) name += QLatin1Char('_') + suffix;
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  QDir().mkpath(QString::fromLocal8Bit(dir));
  QString path = QDir(QString::fromLocal8Bit(dir)).filePath(name + QStringLiteral(".png"));
  if (!widget->isVisible()) widget->show();
  return widget->grab().save(path, "PNG") ? path : QString();
}

TScopedDataHome::TScopedDataHome(const QString &dataHome, const QString &workFolder)
    : m_dataHome(qgetenv("XDG_DATA_HOME")), m_work(QDir::currentPath()) {
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
  QDir::setCurrent(workFolder);
}

TScopedDataHome::~TScopedDataHome() {
  qputenv("XDG_DATA_HOME", m_dataHome);
  QDir::setCurrent(m_work);
}

namespace {

std::string Text(const QString &text) { return text.toStdString(); }

// The prompt service of every GUI test program (installed by main): a
// question that the running test did not script with vcl::TScriptedPrompts
// fails that test and is answered as cancelled. No test then waits for a
// real dialog that nobody closes, and a filter message that an earlier test
// left posted shows up as that failure, not as a modal box.
class TUnscriptedPrompts : public vcl::IPromptService {
 public:
  int MessageBox(QWidget *, const QString &text, const QString &caption, UINT) override {
    ADD_FAILURE() << "a message box no test scripted: \"" << Text(caption) << "\" " << Text(text);
    return IDCANCEL;
  }
  std::optional<QString> InputBox(QWidget *, const QString &caption, const QString &prompt,
                                  const QString &) override {
    ADD_FAILURE() << "an input box no test scripted: \"" << Text(caption) << "\" " << Text(prompt);
    return std::nullopt;
  }
  bool OpenFile(QWidget *, vcl::TFileDialog &dialog) override {
    ADD_FAILURE() << "an open dialog no test scripted: \"" << Text(dialog.Title) << "\"";
    return false;
  }
  bool SaveFile(QWidget *, vcl::TFileDialog &dialog) override {
    ADD_FAILURE() << "a save dialog no test scripted: \"" << Text(dialog.Title) << "\"";
    return false;
  }
  int Dialog(QWidget *, QDialog &dialog) override {
    ADD_FAILURE() << "a dialog no test scripted: \"" << Text(dialog.windowTitle()) << "\"";
    bool ended = false;
    const QMetaObject::Connection done = QObject::connect(&dialog, &QDialog::finished, [&ended] { ended = true; });
    dialog.reject();  // Escape: the dialog's own cancel
    if (!ended) dialog.done(0);
    QObject::disconnect(done);
    return dialog.result();
  }
};

TUnscriptedPrompts g_unscripted;
vcl::TQtPromptService g_qtPrompts;

}  // namespace

TRealPrompts::TRealPrompts() : m_previous(vcl::SetPromptService(&g_qtPrompts)) {}
TRealPrompts::~TRealPrompts() { vcl::SetPromptService(m_previous); }

void InstallUnscriptedPrompts() { vcl::SetPromptService(&g_unscripted); }

namespace {
QString Name(const QWidget *w) {
  const QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
  if (auto *label = qobject_cast<const QLabel *>(w)) return name + QStringLiteral(" \"%1\"").arg(label->text());
  if (auto *button = qobject_cast<const QAbstractButton *>(w)) return name + QStringLiteral(" \"%1\"").arg(button->text());
  return name;
}
}  // namespace

QStringList LayoutFaults(QWidget *panel) {
  QStringList faults;
  std::vector<QWidget *> children;
  for (QObject *object : panel->children())
    if (auto *w = qobject_cast<QWidget *>(object); w && !w->isWindow() && w->isVisibleTo(panel)) children.push_back(w);
  auto rect = [](const QWidget *w) {
    QString r;
    QDebug(&r).nospace() << w->geometry();
    return r;
  };
  for (QWidget *w : children) {
    const QRect g = w->geometry();
    if (!panel->rect().contains(g)) faults << Name(w) + QStringLiteral(" leaves the panel: ") + rect(w);
    const QFontMetrics fm(w->font());
    QString text;
    bool shown = true;
    if (auto *label = qobject_cast<QLabel *>(w)) {
      text = label->text();
      if (!text.isEmpty() && label->sizeHint().width() > g.width())
        faults << Name(w) + QStringLiteral(" needs %1 px, has %2").arg(label->sizeHint().width()).arg(g.width());
    } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
      auto *tool = qobject_cast<QToolButton *>(w);
      shown = !(tool && !tool->icon().isNull() && tool->toolButtonStyle() == Qt::ToolButtonIconOnly);
      text = button->text();
      if (shown && fm.horizontalAdvance(text) + 4 > g.width())
        faults << Name(w) + QStringLiteral(" needs %1 px, has %2").arg(fm.horizontalAdvance(text) + 4).arg(g.width());
    }
    if (!text.isEmpty() && shown && fm.height() > g.height())
      faults << Name(w) + QStringLiteral(" line is %1 px high, has %2").arg(fm.height()).arg(g.height());
  }
  for (size_t i = 0; i < children.size(); ++i)
    for (size_t k = i + 1; k < children.size(); ++k)
      if (children[i]->geometry().intersects(children[k]->geometry()))
        faults << Name(children[i]) + QStringLiteral(" overlaps ") + Name(children[k]) + QStringLiteral(": ") +
                      rect(children[i]) + QStringLiteral(" ") + rect(children[k]);
  return faults;
}

QString CutText(const QLabel *label) {
  const QRect room = label->contentsRect();
  const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
  const QRect needed = QFontMetrics(label->font()).boundingRect(room, flags, label->text());
  if (needed.width() <= room.width() && needed.height() <= room.height()) return {};
  return QStringLiteral("%1 needs %2 x %3 px, has %4 x %5")
      .arg(Name(label))
      .arg(needed.width())
      .arg(needed.height())
      .arg(room.width())
      .arg(room.height());
}

void AtUsualAndLargerFont(const std::function<void(const QString &suffix)> &check) {
  const QFont usual = QApplication::font();
  for (int points : {0, 16}) {
    SCOPED_TRACE(points ? "larger font" : "usual font");
    if (points) {
      QFont larger = usual;
      larger.setPointSize(points);
      QApplication::setFont(larger);
    }
    check(points ? QStringLiteral("larger") : QString());
    if (::testing::Test::HasFatalFailure()) break;
  }
  QApplication::setFont(usual);
}

TMessageBoxText ReadAndCloseMessageBox(const QString &suffix, bool accept) {
  TMessageBoxText read;
  auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
  if (!box) return read;
  if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
    read.cut = CutText(label);
    read.shown = label->text();
    read.inside = box->rect().contains(label->geometry());
  }
  SaveScreenshot(box, suffix);
  if (accept)
    box->accept();
  else
    box->reject();
  return read;
}

bool StartRecording(const TBusyWriting &how, QFile &recording) {
  if (!recording.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  if (!how.keptOpen) recording.close();
  return true;
}

bool WriteRecording(const TBusyWriting &how, QFile &recording, const QByteArray &bytes) {
  if (how.keptOpen) return recording.write(bytes) == bytes.size();
  QFile appended(recording.fileName());
  return appended.open(QIODevice::Append) && appended.write(bytes) == bytes.size();
}

bool ChangeSideFile(const TBusyWriting &how, const QString &side) {
  QFile file(side);
  if (!how.sideMade) return file.open(QIODevice::Append) && file.write("entry\n") == 6;
  if (file.exists()) return file.remove();
  return file.open(QIODevice::WriteOnly);
}

std::vector<TKeptMode> KeptModes() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return {
      {"new", -1, static_cast<int>(0666 & ~mask)},
      {"private", 0600, 0600},
      {"group may read", 0640, 0640},
      {"read-only", 0400, 0400},
      {"everyone may write", 0666, 0666},
      // Set-id and sticky bits would give the new file powers the user did
      // not mean to give to what is now written there.
      {"set-user-id", 04755, 0755},
      {"set-group-id", 02750, 0750},
      {"sticky", 01644, 0644},
  };
}

std::vector<TKeptGroup> KeptGroups() {
  return {
      {"a group the user shares", false, 0640, kSharedGroup, 0640, kSharedGroup},
      {"the user's own group", false, 0660, kOwnGroup, 0660, kOwnGroup},
      {"a group the user is not in", false, 0640, kForeignGroup, 0600, kOwnGroup},
      {"a group the user is not in, everyone may read", false, 0664, kForeignGroup, 0644, kOwnGroup},
      {"a group the user is not in, everyone may write", false, 0666, kForeignGroup, 0666, kOwnGroup},
      {"any group, by the superuser", true, 0640, kForeignGroup, 0640, kForeignGroup},
  };
}

QString FolderOfOtherUser() {
  // Under /tmp, which every user may reach; the test's own folders are
  // private.
  char name[] = "/tmp/trellant-other-XXXXXX";
  if (!::mkdtemp(name)) return {};
  if (::chown(name, kOtherUser, kOwnGroup) != 0 || ::chmod(name, 0755) != 0) {
    ::rmdir(name);
    return {};
  }
  return QString::fromLocal8Bit(name);
}

QByteArray RunAs(bool superuser, const std::function<QByteArray()> &body) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(pipeEnds[0]);
    const gid_t groups[] = {kSharedGroup};
    QByteArray answer;
    if (!superuser && (::setgroups(1, groups) != 0 || ::setgid(kOwnGroup) != 0 || ::setuid(kOtherUser) != 0))
      answer = "could not become the other user";
    else
      answer = body();
    if (::write(pipeEnds[1], answer.constData(), static_cast<size_t>(answer.size())) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  QByteArray answer;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof(chunk))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(chunk, n);
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not end well";
  return answer;
}

bool MakeFileBefore(const TKeptMode &c, const QString &path, const QByteArray &contents) {
  QFile::remove(path);
  if (c.before < 0) return true;
  QFile old(path);
  if (!old.open(QIODevice::WriteOnly) || old.write(contents) != contents.size()) return false;
  old.close();
  return ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(c.before)) == 0;
}

int ModeBits(const QString &path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace gui

// Only the leak check needs the wait below; ThreadSanitizer keeps a thread of
// its own to the end, so there it would always run its whole bound.
#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_TEST_LEAK_CHECK 1
#endif
#endif
#ifndef ORVEX_TEST_LEAK_CHECK
#define ORVEX_TEST_LEAK_CHECK 0
#endif

namespace {

#if ORVEX_TEST_LEAK_CHECK
// Qt's own threads (the session bus's, the file dialog's file information)
// are told to end by its exit-time destructors, which wait for their run to
// finish but not for the thread itself: one still ending when the leak check
// runs has its thread data reported as lost. Registered first, this runs
// after those destructors and before the check; bounded, as a thread that
// hangs must not hang the test program's end.
void WaitForOtherThreadsToEnd() {
  for (int i = 0; i < 400; ++i) {
    int threads = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
      while (const dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++threads;
      closedir(tasks);
    }
    if (threads <= 1) return;
    usleep(5000);
  }
}
#endif

// The home made for this run (removed at exit when every test passed); empty
// when TRELLANT_TEST_HOME named one, which is kept for a look afterwards.
QByteArray g_madeHome;
bool g_passed = false;

void RemoveMadeHome() {
  if (g_madeHome.isEmpty()) return;
  if (g_passed)
    QDir(QString::fromLocal8Bit(g_madeHome)).removeRecursively();
  else
    std::fprintf(stderr, "test home kept: %s\n", g_madeHome.constData());
}

// A fresh folder of a short path under the temporary folder, so that no test
// depends on where the checkout lives: libraries under Qt mishandle long
// paths below the XDG folders (fontconfig 2.14 loses a buffer for each user
// configuration file it does not find once that file's path passes about 115
// characters; a local socket's path is limited to 107). A long TMPDIR is
// passed over for /tmp.
QString MakeHome() {
  QByteArray base = qgetenv("TMPDIR");
  if (base.isEmpty() || base.size() > 32 || !QFileInfo(QString::fromLocal8Bit(base)).isDir()) base = "/tmp";
  QByteArray path = base + "/trellant-gui-XXXXXX";
  if (!mkdtemp(path.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  g_madeHome = path;
  return QString::fromLocal8Bit(path);
}

}  // namespace

int main(int argc, char **argv) {
  // First registered, so it runs last: after Qt's exit-time destructors and
  // its threads, which may still write below the home.
  std::atexit(RemoveMadeHome);
#if ORVEX_TEST_LEAK_CHECK
  std::atexit(WaitForOtherThreadsToEnd);
#endif
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QString home = QString::fromLocal8Bit(std::getenv("TRELLANT_TEST_HOME"));
  if (home.isEmpty())
    home = MakeHome();
  else
    QDir(home).removeRecursively();
  for (const char *sub : {"config", "data", "cache", "state", "runtime", "tmp"}) QDir().mkpath(home + QLatin1Char('/') + QLatin1String(sub));
  QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  setenv("XDG_CONFIG_HOME", QString(home + QStringLiteral("/config")).toLocal8Bit().constData(), 1);
  setenv("XDG_DATA_HOME", QString(home + QStringLiteral("/data")).toLocal8Bit().constData(), 1);
  setenv("XDG_CACHE_HOME", QString(home + QStringLiteral("/cache")).toLocal8Bit().constData(), 1);
  setenv("XDG_STATE_HOME", QString(home + QStringLiteral("/state")).toLocal8Bit().constData(), 1);  // the trace log
  setenv("XDG_RUNTIME_DIR", QString(home + QStringLiteral("/runtime")).toLocal8Bit().constData(), 1);
  setenv("TMPDIR", QString(home + QStringLiteral("/tmp")).toLocal8Bit().constData(), 1);
  gui::g_home = home;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  gui::InstallUnscriptedPrompts();
  const int result = RUN_ALL_TESTS();
  // Qt's raster engine fills large areas on the global thread pool: its
  // threads end here, not while the process exits under the leak check.
  QThreadPool::globalInstance()->waitForDone();
  g_passed = result == 0;
  return result;
}
