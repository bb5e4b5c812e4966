// The program's save dialog: the platform's save dialog (through the prompt
// service) with an option panel the caller fills with its own controls, the
// file's extension kept in step with the chosen type, and checks before the
// dialog closes: the folder must be writable, an existing file may be
// replaced only when allowed, and the output may not be one of the inputs.
//
// Filter: the class library's form "JPEG (*.jpg)|*.jpg;*.jpeg|Bitmap|*.bmp".
// A name refused by the checks brings the dialog back with that name.
//
// Saving over an existing file never touches it here: writers save through
// TSafeSave (SafeSave.h), which replaces it only when the new file is
// complete.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

class TOptionSaveDialog : public QObject {
  Q_OBJECT
 public:
  explicit TOptionSaveDialog(QWidget *owner = nullptr);
  ~TOptionSaveDialog() override;

  QString Title;
  QString InitialDir;
  QString FileName;  // in: proposed; out: the chosen path
  QString Filter;
  int FilterIndex = 1;
  QString DefaultExt;  // without the dot
  // Where the panel goes: "IDD_LARGEPANEL_BOTTOM", "IDD_SMALLPANEL_BOTTOM",
  // "IDD_LARGEPANEL_RIGHT" (shown below the standard controls here); empty:
  // no panel.
  QString TemplateName;
  bool PromptWhenFileExist = false;
  // The graph's input files: an output path equal to one of them is refused.
  QStringList InputPaths;
  std::function<void()> OnResize;

  // The panel "plOption", owned by the dialog.
  QWidget *OptionPanel() const { return m_panel; }
  QString FileExt(int i) const { return i >= 0 && i < m_exts.size() ? m_exts[i] : QString(); }
  int FileExtCount() const { return static_cast<int>(m_exts.size()); }

  // Runs the dialog until a name passes the checks or the user cancels.
  bool Execute();

  // Splits a filter into its descriptions and patterns.
  static void FillExtPatternList(QStringList &descriptions, QStringList &patterns, const QString &filter);
  // The n-th element of a pattern split at ';' and blanks, as its extension
  // with the dot; empty when there is none.
  static QString GetExtFromPattern(const QString &pattern, int n);
  // The extension list from the patterns' first elements; returns the count.
  int InitializeFileExt(const QStringList &patterns);
  // The extension the current name should have for the selected pattern.
  QString GetCurrentValidFileExt() const;
  // The name with its extension put in step with the selected pattern.
  QString FixExtension(const QString &name) const;
  // The checks before the dialog closes; true lets it close.
  bool CheckFileNameCanUse(const QString &name);
  // State of the confirmation, for tests: the selected pattern and name.
  void SetSelection(const QString &pattern, const QString &fileName) {
    m_pattern = pattern;
    m_current = fileName;
  }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QWidget *m_owner;
  QWidget *m_panel;
  QStringList m_exts;
  QString m_pattern;  // pattern of the selected type
  QString m_current;  // name as the dialog reported it
};
