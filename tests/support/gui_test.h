// Support for tests of real widgets (offscreen Qt; see trellant_gui_test in
// cmake/Trellant.cmake, whose main makes the QApplication).
//
//   gui::SaveScreenshot(&form);            // DIR/<Suite>_<Test>.png
//   gui::SaveScreenshot(&form, "after");   // DIR/<Suite>_<Test>_after.png
//   EXPECT_EQ("", gui::LayoutFaults(panel).join(u'\n').toStdString());
//
// Screenshots are written only when TRELLANT_SCREENSHOTS names a folder.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QFile;
class QLabel;
class QWidget;
namespace vcl {
class IPromptService;
}

namespace gui {

// The private folder of this test program (XDG folders live below it).
QString TestHome();
// Saves what the widget shows as a PNG when TRELLANT_SCREENSHOTS is set;
// returns the path written (empty when none).
QString SaveScreenshot(QWidget *widget, const QString &suffix = QString());
// What a user would see clipped among the visible children of a panel: a
// child outside the panel, a caption wider or taller than its label or
// button, two children overlapping. One line per fault; empty when none.
QStringList LayoutFaults(QWidget *panel);
// What a label would cut of its text: a line wider than the label (a word
// too long to wrap) or more lines than its height; empty when it shows it all.
QString CutText(const QLabel *label);

// Runs check at the application's usual font and again at a larger one (16
// points), under a trace that names which; check gets "" or "larger" to name
// its screenshots by. A fatal failure at the usual font ends it there; the
// usual font is put back at the end.
void AtUsualAndLargerFont(const std::function<void(const QString &suffix)> &check);

// What a message box shows of its text.
struct TMessageBoxText {
  QString cut = QStringLiteral("no box");  // what its label cuts (CutText)
  QString shown;                           // its label's text
  bool inside = false;                     // the label lies within the box
};
// Called from a timer inside a message box's own event loop: reads the active
// modal message box (the defaults when there is none), saves a screenshot of
// it with suffix and closes it, accepted or rejected.
TMessageBoxText ReadAndCloseMessageBox(const QString &suffix, bool accept);

// The two ways a file is written beside a side file that changes as often
// (a recorder's index, a text it writes), as the tests of a busy folder
// write it.
struct TBusyWriting {
  const char *what;
  bool keptOpen;  // the writer keeps the file open, else it appends and closes each time
  bool sideMade;  // the side file is made and removed, else written to
};
inline constexpr TBusyWriting kBusyWritings[] = {
    {"a recording kept open beside a side file made and removed", true, true},
    {"a file appended to beside a side file written as often", false, false},
};
// Makes recording's file empty; the writer that keeps it open keeps it open
// (unbuffered). false when it cannot be made.
bool StartRecording(const TBusyWriting &how, QFile &recording);
// Writes bytes at the end of the recording. false unless all are written.
bool WriteRecording(const TBusyWriting &how, QFile &recording, const QByteArray &bytes);
// Changes the side file once: a line written to it, or it made or removed.
bool ChangeSideFile(const TBusyWriting &how, const QString &side);

// A file written over another keeps that file's permission bits; a new one
// gets the usual bits of a new file (0666 less the umask). The cases: a
// file's bits before and the written file's after.
struct TKeptMode {
  const char *what;
  int before;  // -1: no file yet
  int after;
};
std::vector<TKeptMode> KeptModes();
// Puts the case's file before the write at path: none, or one of contents
// with its bits. false when it cannot.
bool MakeFileBefore(const TKeptMode &c, const QString &path, const QByteArray &contents);
// The permission bits of the file at path; -1 when there is none.
int ModeBits(const QString &path);

// A file saved over another of a group: the saver (uid kOtherUser, group
// kOwnGroup, also a member of kSharedGroup; or the superuser) keeps that
// group where it may, and where not, no one gains access the old file did
// not give. The cases: the old file's bits and group, the new file's after.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOwnGroup = 4201, kSharedGroup = 4202, kForeignGroup = 4203;
struct TKeptGroup {
  const char *what;
  bool superuser;  // saved by the superuser, else by kOtherUser
  int before;
  gid_t group;
  int after;
  gid_t groupAfter;
};
std::vector<TKeptGroup> KeptGroups();
// A new folder that kOtherUser owns and may reach (removed by the caller);
// empty when it cannot be made.
QString FolderOfOtherUser();
// Runs body in a child process, as kOtherUser (kOwnGroup, kSharedGroup)
// unless superuser; answers what body answers (empty: all went well), or
// why the child could not run it. The superuser's test programs only.
QByteArray RunAs(bool superuser, const std::function<QByteArray()> &body);

// Every question to the user goes through the prompt service (vcl/prompt.h).
// In a GUI test program a question that the running test did not script
// with vcl::TScriptedPrompts fails that test and is answered as cancelled
// (main installs that service). A test that drives Qt's real dialogs (from a
// timer inside their own event loop) installs the Qt service for its scope
// with TRealPrompts.
void InstallUnscriptedPrompts();
class TRealPrompts {
 public:
  TRealPrompts();
  ~TRealPrompts();
  TRealPrompts(const TRealPrompts &) = delete;
  TRealPrompts &operator=(const TRealPrompts &) = delete;

 private:
  vcl::IPromptService *m_previous;
};

// For one scope: XDG_DATA_HOME (where the home trash lives) set to dataHome
// and workFolder the working folder; both put back at the end.
class TScopedDataHome {
 public:
  TScopedDataHome(const QString &dataHome, const QString &workFolder);
  ~TScopedDataHome();
  TScopedDataHome(const TScopedDataHome &) = delete;
  TScopedDataHome &operator=(const TScopedDataHome &) = delete;

 private:
  QByteArray m_dataHome;
  QString m_work;
};

}  // namespace gui
