// The file dialog's events: OnShow (a FilterIndex set there is selected as
// the user's choice), OnTypeChange when another type is chosen in the type
// box, OnResize with the OK button mapped into the extra panel; on Qt's real
// dialog (offscreen, answered from the event loop) and in scripted answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "dialog_test.h"
#include "gui_test.h"
#include "vcl/prompt.h"

using namespace vcl;

namespace {

// Where the accept button is, seen from the panel (through global positions).
QRect AcceptButtonInPanel(QFileDialog *dialog, QWidget *panel) {
  QAbstractButton *ok = gui::AcceptButton(dialog);
  if (!ok) return {};
  return QRect(panel->mapFromGlobal(ok->mapToGlobal(QPoint(0, 0))), ok->size());
}

TEST(FileDialog, QtDialogReportsTypeChangesAndKeepsTheOkButtonMapped) {
  TQtPromptService qt;
  QWidget owner, holder;
  auto *panel = new QWidget(&holder);
  panel->setMinimumHeight(60);
  const QString dir = QDir(gui::TestHome()).filePath("typechange");
  QDir().mkpath(dir);

  TFileDialog save;
  save.Title = "Save Mpeg File as...";
  save.InitialDir = dir;
  save.FileName = "movie.mpg";
  save.Filter = "Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg|DVD VOB Files (*.vob)|*.vob";
  save.DefaultExt = "mpg";
  save.ExtraPanel = panel;
  std::vector<int> types;
  QRect okAtShow, okExpected, okAfterResize, okExpectedAfterResize;
  QString selectedAtShow, nameAfterChoice;
  int resizes = 0;
  QPointer<QFileDialog> dialog;
  save.OnTypeChange = [&](TFileDialog &d) { types.push_back(d.FilterIndex); };
  save.OnResize = [&](TFileDialog &d) {
    ++resizes;
    okAfterResize = d.OkButton;
  };
  save.OnShow = [&](TFileDialog &d) {
    dialog = qobject_cast<QFileDialog *>(panel->window());
    okAtShow = d.OkButton;
    if (dialog) okExpected = AcceptButtonInPanel(dialog, panel);
    d.FilterIndex = 2;  // selected as though the user had chosen it
    // The rest runs from the dialog's event loop once it shows.
    QTimer::singleShot(0, [&] {
      if (!dialog) return;
      selectedAtShow = dialog->selectedNameFilter();
      gui::SaveScreenshot(dialog, "file_dialog_panel");
      // The user picks the first type in the type box.
      auto *types = dialog->findChild<QComboBox *>("fileTypeCombo");
      if (types) QTest::keyClick(types, Qt::Key_Up);
      if (auto *name = dialog->findChild<QLineEdit *>("fileNameEdit")) nameAfterChoice = name->text();
      // A wider dialog: the OK button moves, the panel's view of it follows.
      const int before = resizes;
      dialog->resize(dialog->width() + 160, dialog->height());
      QTest::qWaitFor([&] { return resizes > before; }, 5000);
      okExpectedAfterResize = AcceptButtonInPanel(dialog, panel);
      dialog->selectFile(dir + "/movie");
      QMetaObject::invokeMethod(dialog, "accept");
    });
  };
  gui::TDialogWatchdog watchdog;
  ASSERT_TRUE(qt.SaveFile(&owner, save));
  watchdog.Stop();
  ASSERT_FALSE(okAtShow.isEmpty());
  EXPECT_EQ(okExpected, okAtShow);
  // The panel is below the standard controls, the OK button above it.
  EXPECT_LT(okAtShow.bottom(), 0);
  EXPECT_GE(okAtShow.left(), 0);
  EXPECT_LE(okAtShow.right(), panel->width());
  EXPECT_EQ("DVD VOB Files (*.vob) (*.vob)", selectedAtShow.toStdString());
  EXPECT_EQ((std::vector<int>{2, 1}), types);
  EXPECT_TRUE(nameAfterChoice.endsWith(".mpg")) << nameAfterChoice.toStdString();
  EXPECT_GT(resizes, 0);
  EXPECT_EQ(okExpectedAfterResize, okAfterResize);
  EXPECT_EQ(okAtShow.left() + 160, okAfterResize.left());
  EXPECT_EQ(1, save.FilterIndex);
  EXPECT_EQ(dir + "/movie.mpg", save.FileName);
  EXPECT_TRUE(save.OkButton.isEmpty()) << "no OK button outside the dialog";
  EXPECT_EQ(&holder, panel->parentWidget());
}

// A tall option panel, its height set in the show step as the snapshot's
// is: the file list keeps several rows (the dialog grows), at the default
// font and a larger one.
TEST(FileDialog, TallPanelLeavesTheFileListItsRows) {
  TQtPromptService qt;
  for (const double scale : {1.0, 1.6}) {
    SCOPED_TRACE(scale);
    QWidget owner, holder;
    auto *panel = new QWidget(&holder);
    QFont font = QApplication::font();
    font.setPointSizeF(font.pointSizeF() * scale);
    const QFont before = QApplication::font();
    QApplication::setFont(font);
    TFileDialog save;
    save.Title = "Save Snapshot as...";
    save.InitialDir = gui::TestHome();
    save.FileName = "snapshot.bmp";
    save.Filter = "Bitmap (*.bmp)|*.bmp";
    save.ExtraPanel = panel;
    int listHeight = -1, rowHeight = 0, panelHeight = -1;
    QPointer<QFileDialog> dialog;
    save.OnShow = [&](TFileDialog &) {
      panel->setMinimumHeight(QFontMetrics(font).height() * 12);
      dialog = qobject_cast<QFileDialog *>(panel->window());
      QTimer::singleShot(0, [&] {
        if (!dialog) return;
        QCoreApplication::processEvents();
        if (auto *list = dialog->findChild<QAbstractItemView *>("listView")) {
          listHeight = list->isVisible() ? list->height() : -1;
          rowHeight = QFontMetrics(list->font()).height();
        }
        if (listHeight < 0)
          if (auto *tree = dialog->findChild<QAbstractItemView *>("treeView")) {
            listHeight = tree->height();
            rowHeight = QFontMetrics(tree->font()).height();
          }
        panelHeight = panel->height();
        gui::SaveScreenshot(dialog, scale > 1 ? "large_font" : "default");
        dialog->reject();
      });
    };
    gui::TDialogWatchdog watchdog;
    EXPECT_FALSE(qt.SaveFile(&owner, save));
    watchdog.Stop();
    QApplication::setFont(before);
    EXPECT_GE(panelHeight, QFontMetrics(font).height() * 12);
    ASSERT_GT(rowHeight, 0);
    EXPECT_GE(listHeight, 5 * rowHeight);
  }
}

TEST(FileDialog, ScriptedAnswersShowAndChooseTypes) {
  TScriptedPrompts prompts;
  TFileDialog save;
  save.Filter = "MPEG|*.mpg|VOB|*.vob";
  std::vector<int> types;
  int shows = 0;
  save.OnShow = [&](TFileDialog &d) {
    ++shows;
    d.FilterIndex = 2;
  };
  save.OnTypeChange = [&](TFileDialog &d) { types.push_back(d.FilterIndex); };
  // Shown with the type OnShow selected; the answer chooses the first; the
  // inspect hook chooses as a user would.
  prompts.AnswerSaveFile(QString("/tmp/a.mpg"), 1, [&](TFileDialog &d) {
    EXPECT_EQ(1, d.FilterIndex);
    TScriptedPrompts::ChooseType(d, 2);
  });
  ASSERT_TRUE(Prompts().SaveFile(nullptr, save));
  EXPECT_EQ(1, shows);
  EXPECT_EQ((std::vector<int>{2, 1, 2}), types);
  EXPECT_EQ(2, save.FilterIndex);
  EXPECT_TRUE(save.OkButton.isEmpty());

  // A type OnShow cannot select is ignored; an answer of the current type
  // chooses nothing.
  types.clear();
  save.FilterIndex = 1;
  save.OnShow = [&](TFileDialog &d) { d.FilterIndex = 7; };
  prompts.AnswerSaveFile(QString("/tmp/b.mpg"), 1);
  ASSERT_TRUE(Prompts().SaveFile(nullptr, save));
  EXPECT_TRUE(types.empty());
  EXPECT_EQ(1, save.FilterIndex);
}

// A caller holding OK disabled: Qt's dialog keeps its button disabled when a
// name is typed and accepts nothing (a double click or Enter calls accept());
// released, the button is the dialog's own again. A scripted answer is
// refused while OK is held.
TEST(FileDialog, OkHeldDisabledAcceptsNoName) {
  TQtPromptService qt;
  QWidget owner, holder;
  auto *panel = new QWidget(&holder);
  const QString dir = QDir(gui::TestHome()).filePath("okheld");
  QDir().mkpath(dir);
  TFileDialog save;
  save.InitialDir = dir;
  save.FileName = "held.mpg";
  save.Filter = "Mpeg Files (*.mpg)|*.mpg";
  save.ExtraPanel = panel;
  QPointer<QFileDialog> dialog;
  bool enabledAtShow = true, enabledAfterTyping = true, openAfterAccept = false, enabledAfterRelease = false;
  bool disabledWhenEmpty = false;
  save.OnShow = [&](TFileDialog &d) {
    d.SetOkEnabled(false);
    dialog = qobject_cast<QFileDialog *>(panel->window());
    QTimer::singleShot(0, [&] {
      QAbstractButton *ok = gui::AcceptButton(dialog);
      auto *name = dialog ? dialog->findChild<QLineEdit *>("fileNameEdit") : nullptr;
      if (!ok || !name) {
        ADD_FAILURE() << "no OK button or name field";
        if (dialog) dialog->reject();
        return;
      }
      enabledAtShow = ok->isEnabled();
      name->setText("typed.mpg");  // the dialog enables OK for a name
      enabledAfterTyping = ok->isEnabled();
      QMetaObject::invokeMethod(dialog, "accept");
      openAfterAccept = dialog->isVisible();
      save.SetOkEnabled(true);
      enabledAfterRelease = ok->isEnabled();
      name->clear();  // the dialog's own rule again: no name, no OK
      disabledWhenEmpty = !ok->isEnabled();
      dialog->selectFile(dir + "/typed.mpg");
      QMetaObject::invokeMethod(dialog, "accept");
    });
  };
  gui::TDialogWatchdog watchdog;
  ASSERT_TRUE(qt.SaveFile(&owner, save));
  watchdog.Stop();
  EXPECT_FALSE(enabledAtShow);
  EXPECT_FALSE(enabledAfterTyping);
  EXPECT_TRUE(openAfterAccept);
  EXPECT_TRUE(enabledAfterRelease);
  EXPECT_TRUE(disabledWhenEmpty);
  EXPECT_EQ(dir + "/typed.mpg", save.FileName);
  EXPECT_FALSE(save.ApplyOkEnabled) << "no dialog to apply it to once closed";

  TScriptedPrompts prompts;
  TFileDialog scripted;
  scripted.FileName = "proposed.mpg";
  prompts.AnswerSaveFile(QString("/tmp/held.mpg"), 0, [](TFileDialog &d) { d.SetOkEnabled(false); });
  EXPECT_FALSE(Prompts().SaveFile(nullptr, scripted));
  EXPECT_EQ(1u, prompts.Refused());
  EXPECT_EQ("proposed.mpg", scripted.FileName);
  prompts.AnswerSaveFile(QString("/tmp/held.mpg"), 0, [](TFileDialog &d) { d.SetOkEnabled(true); });
  EXPECT_TRUE(Prompts().SaveFile(nullptr, scripted));
  EXPECT_EQ("/tmp/held.mpg", scripted.FileName);
  EXPECT_EQ(1u, prompts.Refused());
}

// A name longer than its folder takes, counted in bytes of the encoded name
// with the extension the dialog adds: OK is off and a note in the dialog
// says why, also for a name whose characters Qt's dialog would let through
// (two bytes each); Enter accepts nothing. A name that fits takes the note
// away and OK back.
TEST(FileDialog, ANameTooLongForItsFolderIsHeldWithANote) {
  TQtPromptService qt;
  QWidget owner;
  const QString dir = QDir(gui::TestHome()).filePath("namelimit");
  QDir().mkpath(dir);
  const long limit = ::pathconf(QFile::encodeName(dir).constData(), _PC_NAME_MAX);
  ASSERT_GT(limit, 8);
  TFileDialog save;
  save.InitialDir = dir;
  save.FileName = "fits";
  save.Filter = "Mpeg Files (*.mpg)|*.mpg";
  save.DefaultExt = "mpg";
  struct Seen {
    bool ok = false, note = false;
    QString text;
  };
  Seen proposal, longInBytes, longWithExtension, fits;
  bool openAfterEnter = false;
  save.OnShow = [&](TFileDialog &) {
    QTimer::singleShot(0, [&] {
      auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
      QAbstractButton *ok = gui::AcceptButton(dialog);
      auto *name = dialog ? dialog->findChild<QLineEdit *>("fileNameEdit") : nullptr;
      auto *note = dialog ? dialog->findChild<QLabel *>("lbNameTooLong") : nullptr;
      if (!ok || !name) {
        ADD_FAILURE() << "no OK button or name field";
        if (dialog) dialog->reject();
        return;
      }
      auto seen = [&] { return Seen{ok->isEnabled(), note && note->isVisible(), note ? note->text() : QString()}; };
      proposal = seen();
      name->setText(QString(limit / 2 - 1, QChar(0x00E9)));  // fewer characters than the limit
      longInBytes = seen();
      QTest::keyClick(name, Qt::Key_Return);
      openAfterEnter = dialog->isVisible();
      name->setText(QString(limit - 3, QLatin1Char('a')));  // too long with ".mpg"
      longWithExtension = seen();
      gui::SaveScreenshot(dialog);
      name->setText("fits");
      fits = seen();
      if (ok->isEnabled()) QTest::mouseClick(ok, Qt::LeftButton);
      else dialog->reject();
    });
  };
  gui::TDialogWatchdog watchdog;
  ASSERT_TRUE(qt.SaveFile(&owner, save));
  watchdog.Stop();
  EXPECT_TRUE(proposal.ok);
  EXPECT_FALSE(proposal.note);
  EXPECT_FALSE(longInBytes.ok);
  EXPECT_TRUE(longInBytes.note);
  EXPECT_TRUE(longInBytes.text.contains("too long")) << longInBytes.text.toStdString();
  EXPECT_TRUE(openAfterEnter);
  EXPECT_FALSE(longWithExtension.ok);
  EXPECT_TRUE(longWithExtension.note);
  EXPECT_TRUE(longWithExtension.text.contains(QString::number(limit + 1))) << longWithExtension.text.toStdString();
  EXPECT_TRUE(fits.ok);
  EXPECT_FALSE(fits.note);
  EXPECT_EQ(dir + "/fits.mpg", save.FileName);
}

}  // namespace
