#include "vcl/prompt.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTreeView>
#include <algorithm>

#include "vcl/files.h"
#include "vcl/forms.h"
#include "vcl/messages.h"
#include "win32/win32.h"

namespace vcl {
namespace {

TQtPromptService g_qtPrompts;
IPromptService *g_service = nullptr;

// "Text|*.txt|All|*.*" -> Qt's "Text (*.txt);;All (*.*)".
QStringList QtFilters(const QString &filter) {
  QStringList parts = filter.split(QLatin1Char('|'));
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2)
    out << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
  return out;
}

// OnShow; a FilterIndex the handler changed is selected as the user would
// choose it (select puts it into the dialog's type box).
void ShowFileDialog(TFileDialog &d, int filterCount, const std::function<void(int)> &select) {
  if (!d.OnShow) return;
  const int before = d.FilterIndex;
  d.OnShow(d);
  if (d.FilterIndex == before) return;
  if (d.FilterIndex < 1 || d.FilterIndex > filterCount) {
    d.FilterIndex = before;
    return;
  }
  if (select) select(d.FilterIndex);
  if (d.OnTypeChange) d.OnTypeChange(d);
}

// The record's events for a Qt file dialog that shows: OnShow once it is laid
// out, OnResize on each later change of its size, with OkButton mapped into
// the panel first.
class TFileDialogEvents : public QObject {
 public:
  // note: for a save, the label that says why a name is refused.
  TFileDialogEvents(QFileDialog &dialog, TFileDialog &d, const QStringList &filters, QLabel *note)
      : m_dialog(dialog), m_d(d), m_filters(filters), m_note(note) {
    dialog.installEventFilter(this);
    // The dialog enables its OK button itself (a name typed, a folder
    // entered): while the caller holds it disabled, every such change is
    // undone at once, and the dialog's own wish is kept for the release.
    AttachOkButton();
    m_d.ApplyOkEnabled = [this] { ApplyOkEnabled(); };
    QObject::connect(&dialog, &QFileDialog::filterSelected, this, [this](const QString &filter) {
      const int index = static_cast<int>(m_filters.indexOf(filter));
      if (index < 0) return;
      m_d.FilterIndex = index + 1;
      if (m_d.OnTypeChange) m_d.OnTypeChange(m_d);
    });
    if (m_note) {
      if (auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        QObject::connect(edit, &QLineEdit::textChanged, this, [this] { CheckNameLength(); });
      QObject::connect(&dialog, &QFileDialog::directoryEntered, this, [this] { CheckNameLength(); });
      CheckNameLength();
    }
  }

  ~TFileDialogEvents() override { m_d.ApplyOkEnabled = nullptr; }

  // The name typed is longer than its folder takes.
  bool NameTooLong() const { return m_nameTooLong; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (m_ok && watched == m_ok && event->type() == QEvent::EnabledChange && !m_applying) {
      m_okWanted = m_ok->isEnabled();
      if ((!m_d.OkEnabled || m_nameTooLong) && m_okWanted) ApplyOkEnabled();
      return false;
    }
    if (watched != &m_dialog) return false;
    if (event->type() == QEvent::Show && !m_shown) {
      m_shown = true;
      AttachOkButton();
      MapOkButton();
      ShowFileDialog(m_d, static_cast<int>(m_filters.size()),
                     [this](int index) { m_dialog.selectNameFilter(m_filters[index - 1]); });
    } else if (event->type() == QEvent::Resize && m_shown) {
      // The dialog's layout has placed its children before this filter runs.
      MapOkButton();
      if (m_d.OnResize) m_d.OnResize(m_d);
    }
    return false;
  }

 private:
  // The accept button of the dialog's button box.
  QAbstractButton *AcceptButton() const {
    auto *box = m_dialog.findChild<QDialogButtonBox *>();
    if (!box) return nullptr;
    for (QAbstractButton *button : box->buttons())
      if (box->buttonRole(button) == QDialogButtonBox::AcceptRole) return button;
    return nullptr;
  }

  // The accept button in the panel's coordinates.
  void MapOkButton() {
    m_d.OkButton = QRect();
    QAbstractButton *button = AcceptButton();
    if (!button || !m_d.ExtraPanel || !m_dialog.isAncestorOf(m_d.ExtraPanel)) return;
    const QPoint at = button->mapTo(&m_dialog, QPoint()) - m_d.ExtraPanel->mapTo(&m_dialog, QPoint());
    m_d.OkButton = QRect(at, button->size());
  }

  void AttachOkButton() {
    if (m_ok) return;
    m_ok = AcceptButton();
    if (!m_ok) return;
    m_okWanted = m_ok->isEnabled();
    m_ok->installEventFilter(this);
    ApplyOkEnabled();
  }

  void ApplyOkEnabled() {
    if (!m_ok) return;
    m_applying = true;
    m_ok->setEnabled(m_d.OkEnabled && m_okWanted && !m_nameTooLong);
    m_applying = false;
  }

  // A name longer than its folder takes (in bytes, with the extension the
  // dialog adds) cannot be saved: Qt's dialog greys its button for a name
  // too long in characters and says nothing, and lets one through that is
  // too long only in bytes. The note says why and the button stays off.
  void CheckNameLength() {
    auto *edit = m_dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    const QString typed = edit ? edit->text() : QString();
    const QFileInfo file(QDir(m_dialog.directory().absolutePath()), typed);
    QString name = typed.isEmpty() ? QString() : file.fileName();
    if (!name.isEmpty() && !name.contains(QLatin1Char('.')) && !m_dialog.defaultSuffix().isEmpty())
      name += QLatin1Char('.') + m_dialog.defaultSuffix();
    const long limit = NameLimit(file.absolutePath());
    const qsizetype bytes = QFile::encodeName(name).size();
    const bool tooLong = bytes > limit;
    if (tooLong)
      m_note->setText(QStringLiteral("The name is too long: %1 bytes, where this folder takes at most %2.")
                          .arg(bytes)
                          .arg(limit));
    m_note->setVisible(tooLong);
    if (tooLong == m_nameTooLong) return;
    m_nameTooLong = tooLong;
    ApplyOkEnabled();
  }

  QFileDialog &m_dialog;
  TFileDialog &m_d;
  const QStringList &m_filters;
  QLabel *m_note;
  QPointer<QAbstractButton> m_ok;
  bool m_nameTooLong = false;
  bool m_okWanted = true;  // the dialog's own choice for its OK button
  bool m_applying = false;
  bool m_shown = false;
};

// Accepts no name while the caller holds OK disabled or the name is too long
// (a double click on a file or Enter would accept past the disabled button).
class THeldFileDialog : public QFileDialog {
 public:
  THeldFileDialog(QWidget *owner, const QString &title, const QString &dir, const TFileDialog &d)
      : QFileDialog(owner, title, dir), m_d(d) {}
  void accept() override {
    if (m_d.OkEnabled && !(m_events && m_events->NameTooLong())) QFileDialog::accept();
  }
  void SetEvents(const TFileDialogEvents *events) { m_events = events; }

 protected:
  void showEvent(QShowEvent *event) override {
    QFileDialog::showEvent(event);
    // Placed by Qt first; a dialog grown by its extra panel stays inside the
    // screen.
    if (!event->spontaneous()) KeepOnScreen(this);
  }

 private:
  const TFileDialog &m_d;
  const TFileDialogEvents *m_events = nullptr;
};

bool RunFileDialog(QWidget *owner, TFileDialog &d, bool save) {
  THeldFileDialog dialog(owner, d.Title, d.InitialDir, d);
  // Qt's own dialog: the platform's native one cannot host an extra panel.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !d.OverwritePrompt);
  QStringList filters = QtFilters(d.Filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    if (d.FilterIndex >= 1 && d.FilterIndex <= filters.size()) dialog.selectNameFilter(filters[d.FilterIndex - 1]);
  }
  if (!d.DefaultExt.isEmpty()) dialog.setDefaultSuffix(d.DefaultExt);
  if (!d.FileName.isEmpty()) dialog.selectFile(d.FileName);
  // Below the name and type rows: why a name cannot be saved, while it cannot.
  QLabel *note = nullptr;
  if (save) {
    if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout())) {
      note = new QLabel(&dialog);
      note->setObjectName(QStringLiteral("lbNameTooLong"));
      note->setWordWrap(true);
      note->hide();
      grid->addWidget(note, grid->rowCount(), 0, 1, -1);
    }
  }
  QWidget *panelParent = d.ExtraPanel ? d.ExtraPanel->parentWidget() : nullptr;
  if (d.ExtraPanel) {
    if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout())) grid->addWidget(d.ExtraPanel, grid->rowCount(), 0, 1, -1);
    // The panel below (its height often set only in the show step) takes
    // room from the file list: the list keeps a few rows of its font, and
    // the dialog grows instead.
    for (auto *view : dialog.findChildren<QAbstractItemView *>()) {
      if (view->objectName() != QLatin1String("listView") && view->objectName() != QLatin1String("treeView")) continue;
      const int row = std::max(QFontMetrics(view->font()).height(), view->iconSize().height()) + 4;
      auto *tree = qobject_cast<QTreeView *>(view);
      const int header = tree && !tree->isHeaderHidden() ? tree->header()->sizeHint().height() : 0;
      view->setMinimumHeight(5 * row + header + 2 * view->frameWidth());
    }
  }
  bool ok = false;
  {
    TFileDialogEvents events(dialog, d, filters, note);
    dialog.SetEvents(&events);
    ok = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    dialog.SetEvents(nullptr);
  }
  d.OkButton = QRect();
  if (d.ExtraPanel) {
    d.ExtraPanel->setParent(panelParent);
  }
  if (!ok) return false;
  d.FileName = dialog.selectedFiles().front();
  int index = filters.indexOf(dialog.selectedNameFilter());
  if (index >= 0) d.FilterIndex = index + 1;
  return true;
}

// The text with each run of it that has no blank and is wider than width
// (a long path or name) broken into lines that fit, after a '/' where one
// lies in the second half of a line, else anywhere: the box wraps only at
// blanks and would cut such a run at its edge, end and all.
QString BreakLongRuns(const QString &text, const QFontMetrics &metrics, int width) {
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString &line : lines) {
    QStringList runs = line.split(QLatin1Char(' '));
    for (QString &run : runs) {
      QString broken, rest = run;
      while (rest.size() > 1 && metrics.horizontalAdvance(rest) > width) {
        int lo = 1, hi = static_cast<int>(rest.size()) - 1;  // the longest head that fits
        while (lo < hi) {
          const int mid = (lo + hi + 1) / 2;
          if (metrics.horizontalAdvance(rest.left(mid)) <= width) lo = mid;
          else hi = mid - 1;
        }
        int cut = lo;
        const int slash = static_cast<int>(rest.lastIndexOf(QLatin1Char('/'), cut - 1));
        if (slash >= cut / 2) cut = slash + 1;
        if (cut > 1 && rest[cut].isLowSurrogate()) --cut;
        broken += rest.left(cut) + QLatin1Char('\n');
        rest = rest.mid(cut);
      }
      run = broken + rest;
    }
    line = runs.join(QLatin1Char(' '));
  }
  return lines.join(QLatin1Char('\n'));
}

int RunMessageBox(QWidget *owner, const QString &text, const QString &caption, UINT type) {
  QMessageBox box(owner);
  box.setWindowTitle(caption);
  // Runs are kept well inside the narrowest the box makes its text (half the
  // screen, at most 500 px), so that with its icon and margins it still
  // grows to hold them.
  const QScreen *screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  const int screenWidth = screen ? screen->availableGeometry().width() : 800;
  box.setText(BreakLongRuns(text, QFontMetrics(box.font()), std::min(screenWidth / 2, 500) * 3 / 4));
  switch (type & 0xF0) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  struct Button {
    const char *text;
    int id;
  };
  std::vector<Button> buttons;
  switch (type & 0x0F) {
    case MB_OKCANCEL: buttons = {{"OK", IDOK}, {"Cancel", IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE: buttons = {{"&Abort", IDABORT}, {"&Retry", IDRETRY}, {"&Ignore", IDIGNORE}}; break;
    case MB_YESNOCANCEL: buttons = {{"&Yes", IDYES}, {"&No", IDNO}, {"Cancel", IDCANCEL}}; break;
    case MB_YESNO: buttons = {{"&Yes", IDYES}, {"&No", IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{"&Retry", IDRETRY}, {"Cancel", IDCANCEL}}; break;
    default: buttons = {{"OK", IDOK}}; break;
  }
  size_t def = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  std::vector<QPushButton *> made;
  for (const Button &b : buttons) made.push_back(box.addButton(QString::fromUtf8(b.text), QMessageBox::AcceptRole));
  if (def < made.size()) box.setDefaultButton(made[def]);
  // Escape answers Cancel, or OK where it is the only button; a box with
  // neither (Yes/No) ignores it.
  for (size_t i = 0; i < made.size(); ++i)
    if (buttons[i].id == IDCANCEL || buttons.size() == 1) box.setEscapeButton(made[i]);
  box.exec();
  for (size_t i = 0; i < made.size(); ++i)
    if (box.clickedButton() == made[i]) return buttons[i].id;
  // Closed without a button: Cancel where there is one, else the single button.
  for (const Button &b : buttons)
    if (b.id == IDCANCEL) return IDCANCEL;
  return buttons.size() == 1 ? buttons[0].id : IDCANCEL;
}

int MessageBoxThroughPrompts(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  int answer = IDCANCEL;
  QString t = text ? QString::fromUtf16(text) : QString();
  QString c = caption ? QString::fromUtf16(caption) : QStringLiteral("Error");
  CallOnUiThread([&] {
    TQuestionCursor cursor;
    answer = Prompts().MessageBox(WidgetFromHwnd(owner), t, c, type);
  });
  return answer;
}

}  // namespace

TQuestionCursor::TQuestionCursor() {
  while (const QCursor *cursor = QGuiApplication::overrideCursor()) {
    m_lifted.push_back(*cursor);
    QGuiApplication::restoreOverrideCursor();
  }
}

TQuestionCursor::~TQuestionCursor() {
  for (auto it = m_lifted.rbegin(); it != m_lifted.rend(); ++it) QGuiApplication::setOverrideCursor(*it);
}

IPromptService &Prompts() { return g_service ? *g_service : g_qtPrompts; }

IPromptService *SetPromptService(IPromptService *service) {
  IPromptService *previous = g_service ? g_service : &g_qtPrompts;
  g_service = service;
  return previous;
}

int TQtPromptService::MessageBox(QWidget *owner, const QString &text, const QString &caption, UINT type) {
  return RunMessageBox(owner, text, caption, type);
}

int TQtPromptService::Dialog(QWidget *, QDialog &dialog) { return dialog.exec(); }

std::optional<QString> TQtPromptService::InputBox(QWidget *owner, const QString &caption, const QString &prompt,
                                                  const QString &value) {
  bool ok = false;
  QString text = QInputDialog::getText(owner, caption, prompt, QLineEdit::Normal, value, &ok);
  if (!ok) return std::nullopt;
  return text;
}

bool TQtPromptService::OpenFile(QWidget *owner, TFileDialog &dialog) { return RunFileDialog(owner, dialog, false); }
bool TQtPromptService::SaveFile(QWidget *owner, TFileDialog &dialog) { return RunFileDialog(owner, dialog, true); }

TScriptedPrompts::TScriptedPrompts() { m_previous = SetPromptService(this); }
TScriptedPrompts::~TScriptedPrompts() { SetPromptService(m_previous == &g_qtPrompts ? nullptr : m_previous); }

std::optional<TScriptedPrompts::Answer> TScriptedPrompts::Next(Kind kind) {
  if (m_answers.empty() || m_answers.front().kind != kind) {
    ++m_unanswered;
    return std::nullopt;
  }
  Answer a = std::move(m_answers.front());
  m_answers.pop_front();
  return a;
}

int TScriptedPrompts::MessageBox(QWidget *, const QString &text, const QString &caption, UINT type) {
  m_asked.push_back({kMessageBox, caption, text, type});
  auto a = Next(kMessageBox);
  return a ? a->button : IDCANCEL;
}

int TScriptedPrompts::Dialog(QWidget *, QDialog &dialog) {
  m_asked.push_back({kDialog, dialog.windowTitle(), {}, 0});
  bool ended = false;
  const QMetaObject::Connection done = QObject::connect(&dialog, &QDialog::finished, [&ended] { ended = true; });
  auto a = Next(kDialog);
  if (a && a->act) a->act(dialog);
  if (!ended) dialog.reject();
  if (!ended) dialog.done(0);
  QObject::disconnect(done);
  return dialog.result();
}

std::optional<QString> TScriptedPrompts::InputBox(QWidget *, const QString &caption, const QString &prompt,
                                                  const QString &) {
  m_asked.push_back({kInputBox, caption, prompt, 0});
  auto a = Next(kInputBox);
  return a ? a->text : std::nullopt;
}

bool TScriptedPrompts::File(Kind kind, TFileDialog &dialog) {
  m_asked.push_back({kind, dialog.Title, dialog.FileName, 0});
  auto a = Next(kind);
  if (!a) return false;
  ShowFileDialog(dialog, static_cast<int>(QtFilters(dialog.Filter).size()), {});
  if (a->filterIndex > 0 && a->filterIndex != dialog.FilterIndex) ChooseType(dialog, a->filterIndex);
  if (a->inspect) a->inspect(dialog);
  if (!a->text) return false;
  if (!dialog.OkEnabled) {
    ++m_refused;
    return false;
  }
  dialog.FileName = *a->text;
  return true;
}

void TScriptedPrompts::ChooseType(TFileDialog &dialog, int filterIndex) {
  dialog.FilterIndex = filterIndex;
  if (dialog.OnTypeChange) dialog.OnTypeChange(dialog);
}

bool TScriptedPrompts::OpenFile(QWidget *, TFileDialog &dialog) { return File(kOpenFile, dialog); }
bool TScriptedPrompts::SaveFile(QWidget *, TFileDialog &dialog) { return File(kSaveFile, dialog); }

void InstallMessageBox() { SetMessageBoxHandler(MessageBoxThroughPrompts); }

}  // namespace vcl
