// Questions to the user go through one prompt service, so tests answer them.
//
// Prompts() is the service in use: by default TQtPromptService (real Qt
// dialogs); a test installs a TScriptedPrompts whose queued answers are
// given in order, recording every question. Every call runs on the
// user-interface thread (InstallMessageBox makes MessageBoxW from other
// threads go there).
#pragma once

#include <QCursor>
#include <QRect>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "win32/win32.h"

class QDialog;
class QWidget;

namespace vcl {

// An open or save dialog. Filter is the class library's "Text|*.txt|All|*.*"
// form; FilterIndex counts from 1. ExtraPanel, when set, is shown below the
// dialog's own controls (the program's option panels); the dialog reparents it
// while it shows and hands it back afterwards.
//
// Events while the dialog shows (each gets this record, with FilterIndex and
// OkButton current):
// - OnShow: the dialog is laid out and the panel placed. A handler may set
//   FilterIndex: the dialog then selects that type as the user would, and
//   OnTypeChange follows (what CB_SETCURSEL plus CBN_SELCHANGE on the type
//   box do on Windows).
// - OnTypeChange: another file type was chosen (CDN_TYPECHANGE).
// - OnResize: the dialog changed size (WM_SIZE); OkButton follows it.
struct TFileDialog {
  QString Title;
  QString InitialDir;
  QString FileName;  // in: proposed name; out: the chosen path
  QString Filter;
  int FilterIndex = 1;
  QString DefaultExt;  // without the dot; added to a name without extension
  bool OverwritePrompt = false;
  bool FileMustExist = false;
  QWidget *ExtraPanel = nullptr;
  std::function<void(TFileDialog &)> OnShow, OnTypeChange, OnResize;
  // The OK button (control id 1) in ExtraPanel's coordinates while the dialog
  // shows, as GetDlgItem and MapWindowPoints give it; empty when there is no
  // panel or no button to map (scripted answers).
  QRect OkButton;
  // The caller may hold the OK button disabled while the dialog shows
  // (SetOkEnabled(false)): it then stays disabled whatever the dialog does
  // with it itself, and no name is accepted (Enter, a double click, a
  // scripted answer). SetOkEnabled(true) gives the button back to the dialog.
  bool OkEnabled = true;  // read only: set it with SetOkEnabled
  void SetOkEnabled(bool enabled) {
    OkEnabled = enabled;
    if (ApplyOkEnabled) ApplyOkEnabled();
  }
  std::function<void()> ApplyOkEnabled;  // set by the dialog that shows
};

class IPromptService {
 public:
  virtual ~IPromptService() = default;
  // MB_ flags in, ID answer out (IDOK, IDYES, ...).
  virtual int MessageBox(QWidget *owner, const QString &text, const QString &caption, UINT type) = 0;
  // The text entered, or nothing when cancelled.
  virtual std::optional<QString> InputBox(QWidget *owner, const QString &caption, const QString &prompt,
                                          const QString &value) = 0;
  // true when a file was chosen (dialog.FileName and FilterIndex set).
  virtual bool OpenFile(QWidget *owner, TFileDialog &dialog) = 0;
  virtual bool SaveFile(QWidget *owner, TFileDialog &dialog) = 0;
  // A modal dialog made by the caller (the dialog host's templates): its
  // result code once it has ended.
  virtual int Dialog(QWidget *owner, QDialog &dialog) = 0;
};

IPromptService &Prompts();

// For one scope on the user-interface thread: the application's override
// cursors (the busy cursor of the work that asks) are lifted, so a question
// that waits for the user shows the ordinary cursors, and put back after.
class TQuestionCursor {
 public:
  TQuestionCursor();
  ~TQuestionCursor();
  TQuestionCursor(const TQuestionCursor &) = delete;
  TQuestionCursor &operator=(const TQuestionCursor &) = delete;

 private:
  std::vector<QCursor> m_lifted;  // top first
};
// Installs service (null: the Qt one); returns the previous one. The caller
// keeps ownership.
IPromptService *SetPromptService(IPromptService *service);

class TQtPromptService : public IPromptService {
 public:
  int MessageBox(QWidget *owner, const QString &text, const QString &caption, UINT type) override;
  std::optional<QString> InputBox(QWidget *owner, const QString &caption, const QString &prompt,
                                  const QString &value) override;
  bool OpenFile(QWidget *owner, TFileDialog &dialog) override;
  bool SaveFile(QWidget *owner, TFileDialog &dialog) override;
  int Dialog(QWidget *owner, QDialog &dialog) override;
};

// Answers from a script. A question with no answer queued is recorded and
// answered "cancelled" (IDCANCEL / nothing / false), so a test never hangs.
class TScriptedPrompts : public IPromptService {
 public:
  enum Kind { kMessageBox, kInputBox, kOpenFile, kSaveFile, kDialog };
  struct Question {
    Kind kind;
    QString caption, text;  // for files: Title and the proposed FileName
    UINT type = 0;
  };
  struct Answer {
    Kind kind;
    int button = IDOK;                // message box
    std::optional<QString> text;      // input box; file name (nullopt: cancel)
    int filterIndex = 0;              // files: the type chosen (ChooseType); 0 keeps the dialog's
    std::function<void(TFileDialog &)> inspect;  // files: sees the dialog (and its panel)
    std::function<void(QDialog &)> act;  // dialogs: what the user does in it
  };

  TScriptedPrompts();  // installs itself
  ~TScriptedPrompts() override;  // puts the previous service back

  void AnswerMessageBox(int button) { m_answers.push_back({kMessageBox, button, {}, 0, {}, {}}); }
  void AnswerInputBox(std::optional<QString> text) { m_answers.push_back({kInputBox, IDOK, std::move(text), 0, {}, {}}); }
  void AnswerOpenFile(std::optional<QString> path, std::function<void(TFileDialog &)> inspect = {}) {
    m_answers.push_back({kOpenFile, IDOK, std::move(path), 0, std::move(inspect), {}});
  }
  void AnswerSaveFile(std::optional<QString> path, int filterIndex = 0, std::function<void(TFileDialog &)> inspect = {}) {
    m_answers.push_back({kSaveFile, IDOK, std::move(path), filterIndex, std::move(inspect), {}});
  }
  // `act` works the dialog's controls as a user would (and may end it with
  // its buttons); a dialog still open after it is cancelled (Escape), and one
  // that stays open even then is closed with 0.
  void AnswerDialog(std::function<void(QDialog &)> act) {
    m_answers.push_back({kDialog, IDOK, {}, 0, {}, std::move(act)});
  }

  // The user's choice of another type in a dialog that shows: FilterIndex
  // set and OnTypeChange run. Scripted dialogs run OnShow first, then this
  // for an answer's filterIndex that differs from the dialog's, then inspect
  // (which may call it too). A name is not taken while OK is held disabled:
  // the dialog then ends as cancelled and Refused() counts it.
  static void ChooseType(TFileDialog &dialog, int filterIndex);

  const std::vector<Question> &Asked() const { return m_asked; }
  size_t Unanswered() const { return m_unanswered; }
  // File answers refused because the dialog's OK button was held disabled.
  size_t Refused() const { return m_refused; }
  size_t Pending() const { return m_answers.size(); }

  int MessageBox(QWidget *owner, const QString &text, const QString &caption, UINT type) override;
  std::optional<QString> InputBox(QWidget *owner, const QString &caption, const QString &prompt,
                                  const QString &value) override;
  bool OpenFile(QWidget *owner, TFileDialog &dialog) override;
  bool SaveFile(QWidget *owner, TFileDialog &dialog) override;
  // Records the question (caption: the window title).
  int Dialog(QWidget *owner, QDialog &dialog) override;

 private:
  std::optional<Answer> Next(Kind kind);
  bool File(Kind kind, TFileDialog &dialog);

  std::deque<Answer> m_answers;
  std::vector<Question> m_asked;
  size_t m_unanswered = 0;
  size_t m_refused = 0;
  IPromptService *m_previous = nullptr;
};

// Makes MessageBoxW (win32) show through the prompt service, on the
// user-interface thread whatever thread asks.
void InstallMessageBox();

}  // namespace vcl
