// The option save dialog.
#include "OptionSaveDialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFontMetrics>
#include <QPushButton>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QWidget>
#include <algorithm>
#include <cstring>

#include "ProgramServices.h"
#include "SafeSave.h"
#include "shell/shell.h"
#include "vcl/files.h"
#include "vcl/prompt.h"

namespace {

// The extension of a name with its dot ("" when it has none).
QString ExtensionOf(const QString &name) {
  const QString file = QFileInfo(name).fileName();
  const int dot = file.lastIndexOf(QLatin1Char('.'));
  return dot > 0 ? file.mid(dot) : QString();
}

QString ReplaceExtension(const QString &name, const QString &ext) {
  const QString old = ExtensionOf(name);
  return name.left(name.size() - old.size()) + ext;
}

// Writes 200 bytes to a new file of a unique name in the folder and removes
// it again; no file of the user's is touched.
bool FolderIsWritable(const QString &folder) {
  QByteArray pattern = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".orvex-write-probe-XXXXXX")));
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  char block[200];
  std::memset(block, 0, sizeof(block));
  ssize_t written = ::write(fd, block, sizeof(block));
  ::close(fd);
  ::unlink(pattern.constData());
  return written > 0;
}

// Bytes of a name as the file system gets it.
qsizetype EncodedSize(const QString &name) { return QFile::encodeName(name).size(); }

// The stem shortened in its middle, a whole character at a time, until it
// takes at most room bytes: its start and its end (a stream's or a
// picture's number) stay.
QString CutStemInTheMiddle(QString stem, qsizetype room) {
  while (stem.size() > 1 && EncodedSize(stem) > room) {
    qsizetype at = stem.size() / 2;
    if (stem[at].isLowSurrogate()) --at;
    stem.remove(at, stem[at].isHighSurrogate() ? 2 : 1);
  }
  return stem;
}

}  // namespace

TOptionSaveDialog::TOptionSaveDialog(QWidget *owner) : QObject(owner), m_owner(owner), m_panel(new QWidget) {
  m_panel->setObjectName(QStringLiteral("plOption"));
}

TOptionSaveDialog::~TOptionSaveDialog() { delete m_panel; }

QString TOptionSaveDialog::ExtOfFilterIndex(const QString &filter, int filterIndex) {
  QStringList descriptions, patterns;
  FillExtPatternList(descriptions, patterns, filter);
  return filterIndex >= 1 && filterIndex <= patterns.size() ? GetExtFromPattern(patterns[filterIndex - 1], 0)
                                                           : QString();
}

int TOptionSaveDialog::FilterIndexOfExt(const QString &filter, const QString &ext) {
  QStringList descriptions, patterns;
  FillExtPatternList(descriptions, patterns, filter);
  for (int i = 0; i < patterns.size(); ++i)
    if (!ext.isEmpty() && GetExtFromPattern(patterns[i], 0).compare(ext, Qt::CaseInsensitive) == 0) return i + 1;
  return 0;
}

void TOptionSaveDialog::FillExtPatternList(QStringList &descriptions, QStringList &patterns, const QString &filter) {
  descriptions.clear();
  patterns.clear();
  const QStringList parts = filter.split(QLatin1Char('|'));
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    descriptions << parts[i];
    patterns << parts[i + 1];
  }
}

QString TOptionSaveDialog::GetExtFromPattern(const QString &pattern, int n) {
  static const QRegularExpression separators(QStringLiteral("[;\\s]+"));
  const QStringList elements = pattern.split(separators, Qt::SkipEmptyParts);
  if (n < 0 || n >= elements.size()) return {};
  return ExtensionOf(elements[n]);
}

int TOptionSaveDialog::InitializeFileExt(const QStringList &patterns) {
  m_exts.clear();
  for (const QString &pattern : patterns) {
    const QString ext = GetExtFromPattern(pattern, 0);
    if (!ext.isEmpty()) m_exts << ext;
  }
  return static_cast<int>(m_exts.size());
}

QString TOptionSaveDialog::GetCurrentValidFileExt() const { return ValidExt(m_pattern, m_current); }

QString TOptionSaveDialog::ValidExt(const QString &pattern, const QString &name) {
  if (pattern.isEmpty()) return {};
  const QString first = GetExtFromPattern(pattern, 0);
  if (name.isEmpty()) return first;
  const QString ext = ExtensionOf(name);
  for (int i = 0;; ++i) {
    const QString candidate = GetExtFromPattern(pattern, i);
    if (candidate.isEmpty()) break;
    if (candidate.compare(ext, Qt::CaseInsensitive) == 0) return ext;
  }
  return first;
}

QString TOptionSaveDialog::FixExtension(const QString &name) const { return FixExtension(m_pattern, name); }

QString TOptionSaveDialog::FixExtension(const QString &pattern, const QString &name) {
  const QString valid = ValidExt(pattern, name);
  if (name.isEmpty() || valid.isEmpty() || valid == QStringLiteral(".*")) return name;
  if (ExtensionOf(name).compare(valid, Qt::CaseInsensitive) == 0) return name;
  return ReplaceExtension(name, valid);
}

QString TOptionSaveDialog::ProposalWithinLimit(const QString &proposal) const {
  if (proposal.isEmpty()) return proposal;
  const QFileInfo file(QDir(InitialDir.isEmpty() ? QDir::currentPath() : InitialDir), proposal);
  // The name as it is saved when the user takes it: the dialog's default
  // extension after a name without a dot, then the chosen type's.
  QString name = file.fileName();
  if (!name.contains(QLatin1Char('.')) && !DefaultExt.isEmpty()) name += QLatin1Char('.') + DefaultExt;
  QStringList descriptions, patterns;
  FillExtPatternList(descriptions, patterns, Filter);
  if (FilterIndex >= 1 && FilterIndex <= patterns.size()) name = FixExtension(patterns[FilterIndex - 1], name);
  const long limit = vcl::NameLimit(file.absolutePath());
  if (EncodedSize(name) <= limit) return proposal;
  const QString ext = ExtensionOf(name);
  const qsizetype room = limit - EncodedSize(ext);
  if (room < 1) return proposal;
  const QString fitted = CutStemInTheMiddle(name.left(name.size() - ext.size()), room) + ext;
  const qsizetype slash = proposal.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? fitted : proposal.left(slash + 1) + fitted;
}

void TOptionSaveDialog::SetOkEnabled(bool enabled) {
  m_okEnabled = enabled;
  if (m_dialog) m_dialog->SetOkEnabled(enabled);
}

bool TOptionSaveDialog::CheckFileNameCanUse(const QString &name) {
  if (!m_okEnabled) {
    WriteTraceLine(QStringLiteral("TOptionSaveDialog::DoCanClose exit ok disabled"));
    return false;
  }
  if (name.isEmpty()) return true;
  const QFileInfo info(name);
  bool canClose = true;
  for (const QString &input : InputPaths) {
    if (SameFile(name, input)) {
      vcl::Prompts().MessageBox(m_owner, name + QStringLiteral("\r\nis one of the input files; choose another name"),
                                QStringLiteral("File Error"), MB_OK | MB_ICONERROR);
      WriteTraceLine(QStringLiteral("TOptionSaveDialog::DoCanClose exit input file"));
      return false;
    }
  }
  const long limit = vcl::NameLimit(info.absolutePath());
  if (EncodedSize(info.fileName()) > limit) {
    const QString why = QStringLiteral("\r\nThe name is too long: %1 bytes, where this folder takes at most %2.");
    vcl::Prompts().MessageBox(m_owner, name + why.arg(EncodedSize(info.fileName())).arg(limit),
                              QStringLiteral("File Error"), MB_OK | MB_ICONERROR);
    WriteTraceLine(QStringLiteral("TOptionSaveDialog::DoCanClose exit name too long"));
    return false;
  }
  if (!FolderIsWritable(info.absolutePath())) {
    vcl::Prompts().MessageBox(m_owner, QStringLiteral("Can't create new file in this folder"), QStringLiteral("Orvex"),
                              MB_OK);
    return false;
  }
  // A link that no writer would follow is refused before any question
  // about overwriting what it names.
  if (info.isSymLink()) {
    QString refused;
    if (vcl::LinkedFile(name, &refused).isEmpty() && !refused.isEmpty()) {
      vcl::Prompts().MessageBox(m_owner, vcl::RefusedLinkText(name, refused), QStringLiteral("File Error"),
                                MB_OK | MB_ICONERROR);
      WriteTraceLine(QStringLiteral("TOptionSaveDialog::DoCanClose exit link not followed"));
      return false;
    }
  }
  // A link that names no file yet stands under the name all the same: a
  // writer that follows it makes a file where it points, so it is asked
  // about as an existing file is; there is nothing to replace.
  const bool linkToNothing = info.isSymLink() && !info.exists();
  if (info.exists() || linkToNothing) {
    if (PromptWhenFileExist &&
        vcl::Prompts().MessageBox(m_owner, name + QStringLiteral("\r\nalready exist,would you like to overwrite it??"),
                                  QStringLiteral("Duplicate Filename"), MB_YESNO) != IDYES) {
      WriteTraceLine(QStringLiteral("TOptionSaveDialog::DoCanClose exit no overwrite"));
      return false;
    }
    // The old file stays until the writer's new one is complete (TSafeSave)
    // and then goes to the trash: something that is not a file, or a file
    // no trash can take, is not replaced at all.
    if (!linkToNothing && (!info.isFile() || !shell::CanMoveToTrash(name))) {
      vcl::Prompts().MessageBox(m_owner, QStringLiteral("Can not overwrite ") + name, QStringLiteral("File Error"),
                                MB_OK);
      canClose = false;
    }
  }
  WriteTraceLine(QStringLiteral("TOptionSaveDialog::DoCanClose exit canclose=%1").arg(canClose ? 1 : 0));
  return canClose;
}

bool TOptionSaveDialog::Execute() {
  QStringList descriptions, patterns;
  FillExtPatternList(descriptions, patterns, Filter);
  InitializeFileExt(patterns);
  if (!TemplateName.isEmpty()) {
    // The panel has no layout of its own: the template gives its height, or
    // the controls the caller placed on it.
    const int height = std::max(OptionPanelHeight(TemplateName, m_panel->font()), m_panel->childrenRect().bottom() + 1);
    m_panel->setMinimumHeight(std::max(m_panel->minimumHeight(), height));
  }
  vcl::TFileDialog dialog;
  dialog.Title = Title;
  dialog.InitialDir = InitialDir;
  // A proposal made from a long source name may not fit the folder.
  dialog.FileName = ProposalWithinLimit(FileName);
  dialog.Filter = Filter;
  dialog.FilterIndex = FilterIndex;
  dialog.DefaultExt = DefaultExt;
  dialog.OverwritePrompt = false;  // asked here, after the extension is settled
  dialog.ExtraPanel = TemplateName.isEmpty() ? nullptr : m_panel;
  // A refused name closes Qt's dialog and shows it again, where a native
  // dialog stays open: the caller's show step (which may preselect a type)
  // runs once, and the dialog comes back with the type the user chose.
  bool shown = false;
  dialog.OnShow = [this, &shown](vcl::TFileDialog &d) {
    m_okButton = d.OkButton;
    if (shown) return;
    shown = true;
    FilterIndex = d.FilterIndex;
    if (OnShow) OnShow();
    d.FilterIndex = FilterIndex;
  };
  dialog.OnTypeChange = [this](vcl::TFileDialog &d) {
    FilterIndex = d.FilterIndex;
    if (OnTypeChange) OnTypeChange();
  };
  dialog.OnResize = [this](vcl::TFileDialog &d) {
    m_okButton = d.OkButton;
    if (OnResize) OnResize();
  };
  const int firstIndex = FilterIndex;
  m_okEnabled = true;
  m_dialog = &dialog;
  for (;;) {
    dialog.SetOkEnabled(m_okEnabled);
    const bool chosen = vcl::Prompts().SaveFile(m_owner, dialog);
    m_okButton = QRect();
    if (OnClose) OnClose();
    if (!chosen) {
      m_dialog = nullptr;
      FilterIndex = firstIndex;
      return false;
    }
    const int index = dialog.FilterIndex;
    m_pattern = index >= 1 && index <= patterns.size() ? patterns[index - 1] : QString();
    m_current = dialog.FileName;
    const QString name = FixExtension(m_current);
    m_current = name;
    if (CheckFileNameCanUse(name)) {
      m_dialog = nullptr;
      FileName = name;
      FilterIndex = index;
      return true;
    }
    dialog.FileName = name;  // the dialog comes back with the refused name
    dialog.FilterIndex = index;
  }
}

int OptionPanelHeight(const QString &templateName, const QFont &font) {
  // Dialog units: a vertical unit is an eighth of the font's height.
  const int units = templateName == QLatin1String("IDD_LARGEPANEL_BOTTOM")   ? 100
                    : templateName == QLatin1String("IDD_SMALLPANEL_BOTTOM") ? 30
                                                                             : 0;
  return units * QFontMetrics(font).height() / 8;
}

QPushButton *NewOptionButton(QWidget *panel) {
  auto *button = new QPushButton(QStringLiteral("Option"), panel);
  button->setObjectName(QStringLiteral("btOption"));
  button->setGeometry(std::max(0, panel->width() - 20 - 100), 0, 100, 25);
  return button;
}

void PlaceOptionButton(QWidget *button, const QRect &okButton, QWidget *note, QWidget *list) {
  if (!button) return;
  if (!okButton.isEmpty()) button->setGeometry(okButton.left(), button->y(), okButton.width(), okButton.height());
  QWidget *panel = button->parentWidget();
  int bottom = button->geometry().bottom() + 1;
  if (note) {
    note->setGeometry(0, 0, std::max(0, button->x() - 5),
                      std::max({note->sizeHint().height(), note->minimumHeight(), button->height()}));
    bottom = std::max(bottom, note->geometry().bottom() + 1);
  }
  if (list && panel) list->setGeometry(0, bottom + 5, panel->width(), std::max(0, panel->height() - bottom - 5));
}
