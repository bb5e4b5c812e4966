// The program's save dialog: the platform's save dialog (through the prompt
// service) with an option panel the caller fills with its own controls, the
// file's extension kept in step with the chosen type, and checks before the
// dialog closes: the name must fit the folder's limit on a name, the folder
// must be writable, an existing file may be replaced only when allowed, and
// the output may not be one of the inputs. A proposed name too long for the
// folder is shortened in the middle of its stem before the dialog shows.
//
// Filter: the class library's form "JPEG (*.jpg)|*.jpg;*.jpeg|Bitmap|*.bmp".
// A name refused by the checks brings the dialog back with that name.
//
// Saving over an existing file never touches it here: writers save through
// TSafeSave (SafeSave.h), which replaces it only when the new file is
// complete.
#pragma once

#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>

class QFont;
class QPushButton;
class QWidget;
namespace vcl {
struct TFileDialog;
}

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
  // While the dialog shows (FilterIndex is the type chosen so far):
  // OnShow when it is laid out (a handler may set FilterIndex: that type is
  // then selected as the user would, and OnTypeChange follows), OnTypeChange
  // when another type is chosen, OnResize when the dialog changes size,
  // OnClose when it goes (also before it comes back with a refused name).
  std::function<void()> OnShow, OnTypeChange, OnResize, OnClose;

  // The panel "plOption", owned by the dialog.
  QWidget *OptionPanel() const { return m_panel; }
  QString FileExt(int i) const { return i >= 0 && i < m_exts.size() ? m_exts[i] : QString(); }
  int FileExtCount() const { return static_cast<int>(m_exts.size()); }
  // The extension of the chosen type (its pattern's first), e.g. ".vob".
  QString FilterExt() const { return ExtOfFilterIndex(Filter, FilterIndex); }
  // The dialog's OK button in the panel's coordinates while it shows; empty
  // otherwise (and for scripted answers).
  QRect OkButton() const { return m_okButton; }
  // Holds the dialog's OK button disabled (false) or gives it back to the
  // dialog (true) while it shows; a name confirmed while it is held (Enter)
  // is refused. Each Execute starts with OK enabled.
  void SetOkEnabled(bool enabled);
  bool OkEnabled() const { return m_okEnabled; }

  // Runs the dialog until a name passes the checks or the user cancels.
  bool Execute();

  // Splits a filter into its descriptions and patterns.
  static void FillExtPatternList(QStringList &descriptions, QStringList &patterns, const QString &filter);
  // The n-th element of a pattern split at ';' and blanks, as its extension
  // with the dot; empty when there is none.
  static QString GetExtFromPattern(const QString &pattern, int n);
  // The extension of a filter's type (FilterIndex counting from 1): its
  // pattern's first; empty when there is no such type.
  static QString ExtOfFilterIndex(const QString &filter, int filterIndex);
  // The first type of a filter whose extension is ext (ignoring case), counting
  // from 1; 0 when none.
  static int FilterIndexOfExt(const QString &filter, const QString &ext);
  // The extension list from the patterns' first elements; returns the count.
  int InitializeFileExt(const QStringList &patterns);
  // The extension the current name should have for the selected pattern.
  QString GetCurrentValidFileExt() const;
  // The name with its extension put in step with the selected pattern.
  QString FixExtension(const QString &name) const;
  // The proposal as the dialog shows it: one whose name, with the extension
  // it is saved with, is longer than its folder takes (in bytes) loses
  // characters in the middle of its stem and shows that extension.
  QString ProposalWithinLimit(const QString &proposal) const;
  // The checks before the dialog closes; true lets it close.
  bool CheckFileNameCanUse(const QString &name);
  // State of the confirmation, for tests: the selected pattern and name.
  void SetSelection(const QString &pattern, const QString &fileName) {
    m_pattern = pattern;
    m_current = fileName;
  }

 private:
  static QString ValidExt(const QString &pattern, const QString &name);
  static QString FixExtension(const QString &pattern, const QString &name);

  QWidget *m_owner;
  QWidget *m_panel;
  QStringList m_exts;
  QRect m_okButton;
  bool m_okEnabled = true;
  vcl::TFileDialog *m_dialog = nullptr;  // while Execute shows it
  QString m_pattern;  // pattern of the selected type
  QString m_current;  // name as the dialog reported it
};

// The option panel's height for a dialog template: the template's area below
// the standard controls ("IDD_LARGEPANEL_BOTTOM" 100 dialog units,
// "IDD_SMALLPANEL_BOTTOM" 30; 0 for others), in pixels of the font.
int OptionPanelHeight(const QString &templateName, const QFont &font);
// The panel's "Option" button (btOption): 100 by 25 at the top, 20 pixels
// from the panel's right edge, until PlaceOptionButton moves it.
QPushButton *NewOptionButton(QWidget *panel);
// Keeps the button at the OK button's left edge and size (okButton in the
// panel's coordinates; an empty one leaves it where it is). note, when given,
// stands at the panel's top left up to the button; list, when given, fills
// the panel below both, 5 pixels down.
void PlaceOptionButton(QWidget *button, const QRect &okButton, QWidget *note = nullptr, QWidget *list = nullptr);
