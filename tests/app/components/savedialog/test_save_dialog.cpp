// The option save dialog (questions answered through the prompt service)
// and the shared write-then-rename save step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "OptionSaveDialog.h"
#include "SafeSave.h"
#include "dialog_test.h"
#include "gui_test.h"
#include "vcl/prompt.h"

namespace {

const QString kFilter = QStringLiteral("Bitmap (*.bmp)|*.bmp|JPEG (*.jpg;*.jpeg)|*.jpg;*.jpeg|All files|*.*");

QString Folder(const QString &name) {
  QString path = gui::TestHome() + QStringLiteral("/save/") + name;
  QDir().mkpath(path);
  return path;
}

void MakeFile(const QString &path, const QByteArray &data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

QByteArray Contents(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList Entries(const QString &folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

TEST(OptionSaveDialog, PatternsAndExtensions) {
  QStringList descriptions, patterns;
  TOptionSaveDialog::FillExtPatternList(descriptions, patterns, kFilter);
  EXPECT_EQ((QStringList{QStringLiteral("Bitmap (*.bmp)"), QStringLiteral("JPEG (*.jpg;*.jpeg)"), QStringLiteral("All files")}),
            descriptions);
  EXPECT_EQ(QStringLiteral(".jpeg"), TOptionSaveDialog::GetExtFromPattern(QStringLiteral("*.jpg;*.jpeg"), 1));
  EXPECT_EQ(QStringLiteral(".b"), TOptionSaveDialog::GetExtFromPattern(QStringLiteral("*.a *.b"), 1));  // blanks split too
  EXPECT_EQ(QString(), TOptionSaveDialog::GetExtFromPattern(QStringLiteral("*.jpg"), 1));
  TOptionSaveDialog dialog;
  EXPECT_EQ(3, dialog.InitializeFileExt(patterns));
  EXPECT_EQ(QStringLiteral(".jpg"), dialog.FileExt(1));
  EXPECT_EQ(QString(), dialog.FileExt(3));

  struct Row {
    QString pattern, name, valid, fixed;
  } rows[] = {
      {QStringLiteral("*.jpg;*.jpeg"), QStringLiteral("/x/clip_00.bmp"), QStringLiteral(".jpg"), QStringLiteral("/x/clip_00.jpg")},
      {QStringLiteral("*.jpg;*.jpeg"), QStringLiteral("/x/clip_00.JPEG"), QStringLiteral(".JPEG"), QStringLiteral("/x/clip_00.JPEG")},
      {QStringLiteral("*.bmp"), QStringLiteral("/x/clip_01"), QStringLiteral(".bmp"), QStringLiteral("/x/clip_01.bmp")},
      {QStringLiteral("*.bmp"), QString(), QStringLiteral(".bmp"), QString()},
      {QString(), QStringLiteral("/x/a.bmp"), QString(), QStringLiteral("/x/a.bmp")},
      {QStringLiteral("*.*"), QStringLiteral("/x/a.mpg"), QStringLiteral(".*"), QStringLiteral("/x/a.mpg")},
  };
  for (const Row &row : rows) {
    dialog.SetSelection(row.pattern, row.name);
    EXPECT_EQ(row.valid, dialog.GetCurrentValidFileExt()) << row.name.toStdString();
    EXPECT_EQ(row.fixed, dialog.FixExtension(row.name)) << row.name.toStdString();
  }
}

TEST(OptionSaveDialog, ExtensionFollowsTheChosenType) {
  vcl::TScriptedPrompts prompts;
  const QString folder = Folder(QStringLiteral("types"));
  TOptionSaveDialog dialog;
  dialog.Filter = kFilter;
  dialog.FileName = folder + QStringLiteral("/clip_00.bmp");
  prompts.AnswerSaveFile(folder + QStringLiteral("/clip_00.bmp"), 2);  // JPEG chosen, name still .bmp
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(folder + QStringLiteral("/clip_00.jpg"), dialog.FileName);
  EXPECT_EQ(2, dialog.FilterIndex);
  EXPECT_TRUE(Entries(folder).isEmpty());  // the write probe left nothing

  prompts.AnswerSaveFile(folder + QStringLiteral("/clip_01.jpeg"), 2);
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(folder + QStringLiteral("/clip_01.jpeg"), dialog.FileName);

  prompts.AnswerSaveFile(std::nullopt);
  EXPECT_FALSE(dialog.Execute());
}

// Names against the folder's limit on a name (bytes of the encoded name):
// a proposal that would be too long with its extension comes cut in the
// middle of its stem, whole characters at a time, the extension and the end
// of the stem kept; a shorter one comes as it is. A name too long is refused
// with a word, and the dialog comes back with it.
TEST(OptionSaveDialog, NamesWithinTheFoldersLimit) {
  const QString folder = Folder(QStringLiteral("limit"));
  const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
  ASSERT_GT(limit, 8);
  const QString accented = QString(limit / 2, QChar(0x00E9));  // two bytes each
  struct Case {
    const char *what;
    QString proposal;  // without extension: the type's ".bmp" follows
    bool cut;
  } cases[] = {
      {"fits with its extension", QString(limit - 4, QLatin1Char('a')), false},
      {"one byte too many", QString(limit - 6, QLatin1Char('a')) + QStringLiteral("_00"), true},
      {"two-byte characters", accented + QStringLiteral("_00"), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vcl::TScriptedPrompts prompts;
    TOptionSaveDialog dialog;
    dialog.Filter = kFilter;
    dialog.DefaultExt = QStringLiteral("bmp");
    dialog.InitialDir = folder;
    dialog.FileName = c.proposal;
    QString proposed;
    prompts.AnswerSaveFile(std::nullopt, 0, [&](vcl::TFileDialog &d) { proposed = d.FileName; });
    EXPECT_FALSE(dialog.Execute());
    if (!c.cut) {
      EXPECT_EQ(c.proposal, proposed);
      continue;
    }
    const QByteArray bytes = QFile::encodeName(proposed);
    EXPECT_LE(bytes.size(), limit);
    EXPECT_GE(bytes.size(), limit - 1);  // no more cut than needed
    EXPECT_TRUE(proposed.endsWith(c.proposal.right(8) + QStringLiteral(".bmp"))) << proposed.toStdString();
    EXPECT_TRUE(proposed.startsWith(c.proposal.left(8))) << proposed.toStdString();
    EXPECT_EQ(proposed, QString::fromUtf8(bytes)) << "whole characters";
  }

  vcl::TScriptedPrompts prompts;
  TOptionSaveDialog dialog;
  dialog.Filter = kFilter;
  const QString tooLong = folder + QStringLiteral("/") + QString(limit - 3, QLatin1Char('b')) + QStringLiteral(".bmp");
  prompts.AnswerSaveFile(tooLong, 1);
  prompts.AnswerMessageBox(IDOK);
  prompts.AnswerSaveFile(folder + QStringLiteral("/short.bmp"), 1);
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(folder + QStringLiteral("/short.bmp"), dialog.FileName);
  ASSERT_EQ(3u, prompts.Asked().size());
  EXPECT_EQ(QStringLiteral("File Error"), prompts.Asked()[1].caption);
  EXPECT_TRUE(prompts.Asked()[1].text.contains(QStringLiteral("too long"))) << prompts.Asked()[1].text.toStdString();
  EXPECT_TRUE(prompts.Asked()[1].text.contains(QString::number(limit))) << prompts.Asked()[1].text.toStdString();
  EXPECT_EQ(tooLong, prompts.Asked()[2].text);  // the refused name again
  EXPECT_TRUE(Entries(folder).isEmpty());
}

TEST(OptionSaveDialog, UnwritableFolderIsRefusedAndTheDialogComesBack) {
  vcl::TScriptedPrompts prompts;
  // Root writes into any folder of an ordinary file system, but not into /proc.
  const QString locked = geteuid() == 0 ? QStringLiteral("/proc") : Folder(QStringLiteral("locked"));
  const QString open = Folder(QStringLiteral("open"));
  if (geteuid() != 0) {
    ASSERT_EQ(0, chmod(QFile::encodeName(locked).constData(), 0555));
  }
  TOptionSaveDialog dialog;
  dialog.Filter = kFilter;
  prompts.AnswerSaveFile(locked + QStringLiteral("/a.bmp"), 1);
  prompts.AnswerMessageBox(IDOK);
  prompts.AnswerSaveFile(open + QStringLiteral("/a.bmp"), 1);
  ASSERT_TRUE(dialog.Execute());
  if (geteuid() != 0) chmod(QFile::encodeName(locked).constData(), 0755);
  EXPECT_EQ(open + QStringLiteral("/a.bmp"), dialog.FileName);
  ASSERT_EQ(3u, prompts.Asked().size());
  EXPECT_EQ(QStringLiteral("Can't create new file in this folder"), prompts.Asked()[1].text);
  EXPECT_EQ(locked + QStringLiteral("/a.bmp"), prompts.Asked()[2].text);  // the refused name again
  EXPECT_TRUE(Entries(open).isEmpty());
}

TEST(OptionSaveDialog, OverwriteAsksAndNeverTouchesTheOldFile) {
  vcl::TScriptedPrompts prompts;
  const QString folder = Folder(QStringLiteral("overwrite"));
  const QString target = folder + QStringLiteral("/movie.bmp");
  MakeFile(target, "old picture");
  TOptionSaveDialog dialog;
  dialog.Filter = kFilter;
  dialog.PromptWhenFileExist = true;
  // No: the dialog comes back; then cancelled.
  prompts.AnswerSaveFile(target, 1);
  prompts.AnswerMessageBox(IDNO);
  prompts.AnswerSaveFile(std::nullopt);
  EXPECT_FALSE(dialog.Execute());
  ASSERT_EQ(3u, prompts.Asked().size());
  EXPECT_EQ(QStringLiteral("Duplicate Filename"), prompts.Asked()[1].caption);
  EXPECT_EQ(target + QStringLiteral("\r\nalready exist,would you like to overwrite it??"), prompts.Asked()[1].text);
  // Yes: accepted, and the old file is still there until a writer replaces it.
  prompts.AnswerSaveFile(target, 1);
  prompts.AnswerMessageBox(IDYES);
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(QByteArray("old picture"), Contents(target));
  EXPECT_EQ(QStringList{QStringLiteral("movie.bmp")}, Entries(folder));

  // A link that names no file yet is asked about as an existing file: a
  // picture writer follows it and makes a file where it points.
  const QString link = folder + QStringLiteral("/link.bmp");
  ASSERT_EQ(0, ::symlink("nowhere/picture.bmp", QFile::encodeName(link).constData()));
  prompts.AnswerSaveFile(link, 1);
  prompts.AnswerMessageBox(IDNO);
  prompts.AnswerSaveFile(std::nullopt);
  EXPECT_FALSE(dialog.Execute());
  prompts.AnswerSaveFile(link, 1);
  prompts.AnswerMessageBox(IDYES);
  EXPECT_TRUE(dialog.Execute());
  for (const size_t question : {prompts.Asked().size() - 1, prompts.Asked().size() - 4}) {
    EXPECT_EQ(QStringLiteral("Duplicate Filename"), prompts.Asked()[question].caption);
    EXPECT_EQ(link + QStringLiteral("\r\nalready exist,would you like to overwrite it??"), prompts.Asked()[question].text);
  }
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  QFile::remove(link);

  // Another user's link in a folder with the sticky bit that everyone may
  // write into is refused at once, with no question about what it names.
  if (::geteuid() == 0) {
    const QString shared = Folder(QStringLiteral("shared"));
    ASSERT_EQ(0, ::chmod(QFile::encodeName(shared).constData(), 01777));
    const QString planted = shared + QStringLiteral("/planted.bmp");
    ASSERT_EQ(0, ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(planted).constData()));
    ASSERT_EQ(0, ::lchown(QFile::encodeName(planted).constData(), 1234, 1234));
    const size_t before = prompts.Asked().size();
    prompts.AnswerSaveFile(planted, 1);
    prompts.AnswerMessageBox(IDOK);
    prompts.AnswerSaveFile(std::nullopt);
    EXPECT_FALSE(dialog.Execute());
    ASSERT_EQ(before + 3, prompts.Asked().size());
    EXPECT_EQ(QStringLiteral("File Error"), prompts.Asked()[before + 1].caption);
    EXPECT_EQ(QStringLiteral("Cannot write %1: the symbolic link %1 belongs to another user in a folder that "
                             "everyone may write into, and is not followed.").arg(planted),
              prompts.Asked()[before + 1].text);
    EXPECT_EQ(QByteArray("old picture"), Contents(target));
  }

  // Without the prompt an existing file is accepted silently.
  dialog.PromptWhenFileExist = false;
  const size_t asked = prompts.Asked().size();
  prompts.AnswerSaveFile(target, 1);
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(asked + 1, prompts.Asked().size());
}

// An output naming an input is refused, and the dialog closes and shows
// again with the type chosen so far; the caller's show step ran once.
TEST(OptionSaveDialog, AnInputOfTheGraphIsNeverTheOutput) {
  vcl::TScriptedPrompts prompts;
  const QString folder = Folder(QStringLiteral("inputs"));
  const QString input = folder + QStringLiteral("/source.vob");
  MakeFile(input, "input");
  TOptionSaveDialog dialog;
  dialog.Filter = QStringLiteral("Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg|DVD VOB Files (*.vob)|*.vob");
  dialog.TemplateName = QStringLiteral("IDD_LARGEPANEL_BOTTOM");
  dialog.InputPaths = {folder + QStringLiteral("/../inputs/source.vob")};  // the same file spelled otherwise
  QStringList events;
  dialog.OnShow = [&] { events << QStringLiteral("show %1").arg(dialog.FilterIndex); };
  dialog.OnTypeChange = [&] { events << QStringLiteral("type ") + dialog.FilterExt(); };
  dialog.OnClose = [&] { events << QStringLiteral("close"); };
  prompts.AnswerSaveFile(input, 2);  // the ".vob" type, over the input
  prompts.AnswerMessageBox(IDOK);
  prompts.AnswerSaveFile(folder + QStringLiteral("/result"), 0);
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(folder + QStringLiteral("/result.vob"), dialog.FileName);
  ASSERT_EQ(3u, prompts.Asked().size());
  EXPECT_EQ(QStringLiteral("File Error"), prompts.Asked()[1].caption);
  EXPECT_EQ(QByteArray("input"), Contents(input));
  EXPECT_EQ((QStringList{QStringLiteral("show 1"), QStringLiteral("type .vob"), QStringLiteral("close"),
                         QStringLiteral("close")}),
            events);
  EXPECT_EQ(QStringLiteral(".vob"), TOptionSaveDialog::ExtOfFilterIndex(dialog.Filter, 2));
  EXPECT_EQ(2, TOptionSaveDialog::FilterIndexOfExt(dialog.Filter, QStringLiteral(".VOB")));
  EXPECT_EQ(0, TOptionSaveDialog::FilterIndexOfExt(dialog.Filter, QStringLiteral(".ts")));
  EXPECT_EQ(QString(), TOptionSaveDialog::ExtOfFilterIndex(dialog.Filter, 3));
}

// The caller's show step preselects a type; the user picks another and is
// refused: the dialog comes back with the user's type, not the preselected one.
TEST(OptionSaveDialog, ShownAgainAfterARefusalKeepsTheUsersType) {
  vcl::TScriptedPrompts prompts;
  const QString folder = Folder(QStringLiteral("again"));
  const QString input = folder + QStringLiteral("/source.mpg");
  MakeFile(input, "input");
  TOptionSaveDialog dialog;
  dialog.Filter = QStringLiteral("Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg|DVD VOB Files (*.vob)|*.vob");
  dialog.InputPaths = {input};
  int shows = 0;
  dialog.OnShow = [&] {
    ++shows;
    dialog.FilterIndex = 2;
  };
  prompts.AnswerSaveFile(input, 1);
  prompts.AnswerMessageBox(IDOK);
  prompts.AnswerSaveFile(folder + QStringLiteral("/result"), 0);
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(1, shows);
  EXPECT_EQ(1, dialog.FilterIndex);
  EXPECT_EQ(folder + QStringLiteral("/result.mpg"), dialog.FileName);
}

// OK held disabled by the caller: no name is taken (the dialog ends as
// cancelled) and the checks refuse to close; released, the same name passes.
// Each Execute starts with OK enabled.
TEST(OptionSaveDialog, OkHeldDisabledTakesNoName) {
  vcl::TScriptedPrompts prompts;
  const QString folder = Folder(QStringLiteral("okheld"));
  TOptionSaveDialog dialog;
  dialog.Filter = QStringLiteral("Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg");
  dialog.TemplateName = QStringLiteral("IDD_LARGEPANEL_BOTTOM");
  bool held = true;
  bool shownEnabled = false;
  dialog.OnShow = [&] {
    shownEnabled = dialog.OkEnabled();
    dialog.SetOkEnabled(!held);
  };
  prompts.AnswerSaveFile(folder + QStringLiteral("/a.mpg"), 0);
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(1u, prompts.Refused());
  EXPECT_TRUE(shownEnabled);
  EXPECT_FALSE(dialog.CheckFileNameCanUse(folder + QStringLiteral("/a.mpg")));  // Enter while held
  dialog.SetOkEnabled(true);
  EXPECT_TRUE(dialog.CheckFileNameCanUse(folder + QStringLiteral("/a.mpg")));

  dialog.SetOkEnabled(false);
  held = false;
  prompts.AnswerSaveFile(folder + QStringLiteral("/a.mpg"), 0);
  ASSERT_TRUE(dialog.Execute());
  EXPECT_TRUE(shownEnabled) << "a new Execute starts with OK enabled";
  EXPECT_EQ(folder + QStringLiteral("/a.mpg"), dialog.FileName);
  EXPECT_EQ(1u, prompts.Refused());
}

TEST(SafeSave, FailedOrCancelledWritersLeaveTheOldFileIntact) {
  const QString folder = Folder(QStringLiteral("safesave"));
  const QString target = folder + QStringLiteral("/out.mpg");
  MakeFile(target, "old contents");
  // Fails after writing half its output.
  QString error;
  EXPECT_FALSE(SaveThroughTemporary(target, [&](const QString &temp) {
    EXPECT_EQ(folder, QFileInfo(temp).path());  // in the target folder
    EXPECT_NE(target, temp);
    MakeFile(temp, "half");
    return false;
  }, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(QByteArray("old contents"), Contents(target));
  EXPECT_EQ(QStringList{QStringLiteral("out.mpg")}, Entries(folder));

  // Cancelled: the writer's object goes away without a commit.
  {
    TSafeSave save(target);
    ASSERT_TRUE(save.Begin());
    MakeFile(save.TempPath(), "partial");
  }
  EXPECT_EQ(QByteArray("old contents"), Contents(target));
  EXPECT_EQ(QStringList{QStringLiteral("out.mpg")}, Entries(folder));

  // Success replaces it; the old one goes to the trash only then.
  EXPECT_TRUE(SaveThroughTemporary(target, [&](const QString &temp) {
    MakeFile(temp, "new contents");
    EXPECT_EQ(QByteArray("old contents"), Contents(target));
    return true;
  }));
  EXPECT_EQ(QByteArray("new contents"), Contents(target));
  EXPECT_EQ(QStringList{QStringLiteral("out.mpg")}, Entries(folder));
  EXPECT_EQ(QByteArray("old contents"), Contents(gui::TestHome() + QStringLiteral("/data/Trash/files/out.mpg")));
  struct stat st {};
  ASSERT_EQ(0, stat(QFile::encodeName(target).constData(), &st));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0666u & ~mask, st.st_mode & 0777u);  // ordinary permissions, not the temporary file's 0600

  // A new file in a folder that cannot take one: nothing written.
  {
    const QString locked = geteuid() == 0 ? QStringLiteral("/proc") : Folder(QStringLiteral("safesave-locked"));
    if (geteuid() != 0) chmod(QFile::encodeName(locked).constData(), 0555);
    bool called = false;
    EXPECT_FALSE(SaveThroughTemporary(locked + QStringLiteral("/x.mpg"), [&](const QString &) { return called = true; }, &error));
    EXPECT_FALSE(called);
    if (geteuid() != 0) chmod(QFile::encodeName(locked).constData(), 0755);
  }
}

// A save over a file keeps that file's permission bits (a private file stays
// private, a read-only one read-only), whether its writer wrote into the file
// made for it or made that file anew; its writer can write in every case. A
// new file gets the usual permissions of a new file.
TEST(SafeSave, AFileSavedOverAnotherKeepsItsPermissions) {
  const QString folder = Folder(QStringLiteral("safesave-modes"));
  const QString target = folder + QStringLiteral("/out.mpg");
  struct Writer {
    const char *what;
    bool remakes;
  } writers[] = {{"writes the file made for it", false}, {"makes the file anew", true}};
  for (const Writer &w : writers)
    for (const gui::TKeptMode &c : gui::KeptModes()) {
      SCOPED_TRACE(std::string(w.what) + ", " + c.what);
      ASSERT_TRUE(gui::MakeFileBefore(c, target, "old contents"));
      QString error;
      EXPECT_TRUE(SaveThroughTemporary(target, [&](const QString &temp) {
        // The file made for the writer is open to no one more than the
        // finished one (its writer may read and write it).
        EXPECT_EQ(0, gui::ModeBits(temp) & ~(c.after | 0600)) << std::oct << gui::ModeBits(temp);
        if (w.remakes) QFile::remove(temp);
        QFile f(temp);
        if (!f.open(QIODevice::WriteOnly)) return false;
        return f.write("new contents") == 12;
      }, &error)) << error.toStdString();
      EXPECT_EQ(QByteArray("new contents"), Contents(target));
      EXPECT_EQ(c.after, gui::ModeBits(target)) << std::oct << gui::ModeBits(target);
      EXPECT_EQ(QStringList{QStringLiteral("out.mpg")}, Entries(folder));
    }
}

// A save over a file keeps that file's group where the saver may (a member
// of it, or the superuser); where not, the members of the group the new file
// gets have no more than the old file gave everyone, from the moment the
// file is made for the writer, and whether the writer made it anew.
TEST(SafeSave, AFileSavedOverAnotherKeepsItsGroupWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser, to give files to another user and become that user";
  const QString folder = gui::FolderOfOtherUser();
  ASSERT_FALSE(folder.isEmpty());
  const QString target = folder + QStringLiteral("/out.mpg");
  const QByteArray native = QFile::encodeName(target);
  for (const bool remakes : {false, true})
    for (const gui::TKeptGroup &c : gui::KeptGroups()) {
      SCOPED_TRACE(std::string(remakes ? "makes the file anew, " : "writes the file made for it, ") + c.what);
      ASSERT_TRUE(gui::MakeFileBefore({c.what, c.before, c.after}, target, "old contents"));
      ASSERT_EQ(0, ::chown(native.constData(), gui::kOtherUser, c.group));
      ASSERT_EQ(0, ::chmod(native.constData(), static_cast<mode_t>(c.before)));
      const QByteArray outcome = gui::RunAs(c.superuser, [&]() -> QByteArray {
        QByteArray seen;
        QString error;
        // The other user has no trash in this test's home.
        const bool saved = SaveThroughTemporary(target, [&](const QString &temp) {
          struct stat st {};
          if (::stat(QFile::encodeName(temp).constData(), &st) != 0) return false;
          if ((st.st_mode & 07777 & ~(c.after | 0600)) != 0 || st.st_gid != c.groupAfter)
            seen = QByteArray::number(st.st_mode & 07777, 8) + " in group " + QByteArray::number(st.st_gid) + " when made";
          if (remakes) QFile::remove(temp);
          QFile f(temp);
          return f.open(QIODevice::WriteOnly) && f.write("new contents") == 12;
        }, &error, false);
        return saved ? seen : error.toUtf8();
      });
      EXPECT_EQ("", outcome.toStdString());
      struct stat st {};
      ASSERT_EQ(0, ::stat(native.constData(), &st));
      EXPECT_EQ(c.after, static_cast<int>(st.st_mode & 07777)) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(c.groupAfter, st.st_gid);
      EXPECT_EQ(QByteArray("new contents"), Contents(target));
      EXPECT_EQ(QStringList{QStringLiteral("out.mpg")}, Entries(folder));
    }
  QDir(folder).removeRecursively();
}

// Names at the file system's limit (255 bytes: ASCII, and 85 CJK characters
// of 3 bytes each) are saved, new and over an old file: the temporary file
// beside the target keeps within the limit.
TEST(SafeSave, NamesAtTheLengthLimitAreSaved) {
  const QString folder = Folder(QStringLiteral("long-names"));
  const QString names[] = {QString(251, QChar('a')) + QStringLiteral(".mpg"), QString(85, QChar(0x6F22))};
  for (const QString &name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(255, QFile::encodeName(name).size());
    const QString target = folder + QStringLiteral("/") + name;
    for (const QByteArray contents : {QByteArray("first"), QByteArray("second")}) {
      QString error;
      EXPECT_TRUE(SaveThroughTemporary(target, [&](const QString &temp) {
        MakeFile(temp, contents);
        return true;
      }, &error)) << error.toStdString();
      EXPECT_EQ(contents, Contents(target));
      EXPECT_EQ(QStringList{name}, Entries(folder));
    }
    QFile::remove(target);
  }
}

// A file that replaces another is flushed to the disk before it takes the
// name; a failed flush refuses the save and keeps the old file. A new name
// replaces nothing and is not waited for.
TEST(SafeSave, OnlyAReplacingFileIsFlushedAndAFailedFlushKeepsTheOldFile) {
  static int flushes;
  static int flushError;
  static QByteArray targetAtFlush;
  static QString flushedTarget;
  const auto restore = g_safeSaveFlush;
  g_safeSaveFlush = [](int) {
    ++flushes;
    targetAtFlush = Contents(flushedTarget);
    if (flushError == 0) return 0;
    errno = flushError;
    return -1;
  };
  const QString folder = Folder(QStringLiteral("safesave-flush"));
  const QString trash = gui::TestHome() + QStringLiteral("/data/Trash/files/flushed.mpg");
  flushedTarget = folder + QStringLiteral("/flushed.mpg");
  struct Case {
    const char *what;
    bool existing;
    int error;
    int flushes;
    bool saved;
  } cases[] = {
      {"new name", false, 0, 0, true},
      {"replacing", true, 0, 1, true},
      {"replacing, flush fails", true, EIO, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(flushedTarget);
    QFile::remove(trash);
    if (c.existing) MakeFile(flushedTarget, "old contents");
    flushes = 0;
    flushError = c.error;
    targetAtFlush.clear();
    QString error;
    EXPECT_EQ(c.saved, SaveThroughTemporary(flushedTarget, [&](const QString &temp) {
      MakeFile(temp, "new contents");
      return true;
    }, &error));
    EXPECT_EQ(c.flushes, flushes);
    if (c.flushes) {
      EXPECT_EQ(QByteArray("old contents"), targetAtFlush);  // before the old file left
    }
    if (c.saved) {
      EXPECT_EQ(QByteArray("new contents"), Contents(flushedTarget));
    } else {
      EXPECT_EQ(QByteArray("old contents"), Contents(flushedTarget));
      EXPECT_FALSE(QFileInfo::exists(trash));
      EXPECT_EQ(QStringLiteral("Can not overwrite %1: %2").arg(flushedTarget, QString::fromLocal8Bit(std::strerror(EIO))),
                error);
    }
    EXPECT_EQ(QStringList{QStringLiteral("flushed.mpg")}, Entries(folder));
  }
  g_safeSaveFlush = restore;
}

// The replaced file goes to the freedesktop trash and nowhere else: a data
// folder that does not exist yet (a fresh account) is made; where no trash
// can be made the save is refused and the old file stays. The working folder
// never receives anything.
TEST(SafeSave, ReplacedFileGoesToTheTrashOrStays) {
  const QString folder = Folder(QStringLiteral("safesave-trash"));
  const QString work = Folder(QStringLiteral("safesave-work"));
  const QString blocker = Folder(QStringLiteral("safesave-blocker")) + QStringLiteral("/file");
  MakeFile(blocker, "not a folder");
  QDir(Folder(QStringLiteral("fresh"))).removeRecursively();
  struct Case {
    const char *what;
    QString dataHome;
    bool saved;
  } cases[] = {
      {"fresh account", Folder(QStringLiteral("fresh")) + QStringLiteral("/.local/share"), true},
      {"no trash can be made", blocker + QStringLiteral("/share"), false},
  };
  const QString target = folder + QStringLiteral("/out.mpg");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gui::TScopedDataHome scope(c.dataHome, work);
    MakeFile(target, "old contents");
    QString error;
    EXPECT_EQ(c.saved, SaveThroughTemporary(target, [&](const QString &temp) {
      MakeFile(temp, "new contents");
      return true;
    }, &error));
    if (c.saved) {
      EXPECT_EQ(QByteArray("new contents"), Contents(target));
      EXPECT_EQ(QByteArray("old contents"), Contents(c.dataHome + QStringLiteral("/Trash/files/out.mpg")));
    } else {
      EXPECT_EQ(QByteArray("old contents"), Contents(target));
      EXPECT_TRUE(error.startsWith(QStringLiteral("Can not overwrite ") + target)) << error.toStdString();
    }
    EXPECT_EQ(QStringList{QStringLiteral("out.mpg")}, Entries(folder));
    EXPECT_EQ(QStringList(), QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // The dialog already refuses the name ("File Error") where no trash
    // could take the old file, before anything is written.
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDOK);
    TOptionSaveDialog dialog;
    EXPECT_EQ(c.saved, dialog.CheckFileNameCanUse(target));
    ASSERT_EQ(c.saved ? 0u : 1u, prompts.Asked().size());
    if (!c.saved) {
      EXPECT_EQ(QStringLiteral("File Error"), prompts.Asked()[0].caption);
      EXPECT_EQ(QStringLiteral("Can not overwrite ") + target, prompts.Asked()[0].text);
    }
  }
}

TEST(OptionSaveDialog, ScreenshotWithItsPanel) {
  // The real dialog (Qt's own, offscreen) with an option panel below.
  gui::TRealPrompts real;
  TOptionSaveDialog dialog;
  dialog.Title = QStringLiteral("Save snapshot");
  dialog.Filter = kFilter;
  dialog.TemplateName = QStringLiteral("IDD_LARGEPANEL_BOTTOM");
  const QString folder = Folder(QStringLiteral("shot"));
  dialog.InitialDir = folder;
  dialog.FileName = QStringLiteral("clip_00.bmp");
  auto *layout = new QVBoxLayout(dialog.OptionPanel());
  layout->addWidget(new QLabel(QStringLiteral("Aspect ratio")));
  auto *aspect = new QComboBox;
  aspect->addItems({QStringLiteral("As picture"), QStringLiteral("4:3"), QStringLiteral("16:9")});
  layout->addWidget(aspect);
  bool panelShown = false;
  QTimer::singleShot(50, [&] {
    auto *file = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    ASSERT_NE(nullptr, file);
    panelShown = dialog.OptionPanel()->isVisible() && dialog.OptionPanel()->window() == file;
    gui::SaveScreenshot(file);
    file->selectFile(folder + QStringLiteral("/clip_00.bmp"));
    QMetaObject::invokeMethod(file, "accept");
  });
  ASSERT_TRUE(dialog.Execute());
  EXPECT_TRUE(panelShown);
  EXPECT_EQ(folder + QStringLiteral("/clip_00.bmp"), dialog.FileName);
  EXPECT_EQ(nullptr, dialog.OptionPanel()->parentWidget());  // handed back
}

// The "Option" button of a panel follows the real dialog's OK button: its
// left edge and size when the dialog shows and after it is resized; the type
// chosen in the type box reaches OnTypeChange and the name's extension.
TEST(OptionSaveDialog, OptionButtonFollowsTheOkButtonAndTypeChangesArrive) {
  gui::TRealPrompts real;  // Qt's own dialog
  TOptionSaveDialog dialog;
  dialog.Title = QStringLiteral("Save Mpeg File as...");
  dialog.Filter = QStringLiteral("Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg|DVD VOB Files (*.vob)|*.vob");
  dialog.TemplateName = QStringLiteral("IDD_SMALLPANEL_BOTTOM");
  dialog.DefaultExt = QStringLiteral("mpg");
  const QString folder = Folder(QStringLiteral("option"));
  dialog.InitialDir = folder;
  dialog.FileName = QStringLiteral("combined_new");
  QPushButton *option = nullptr;
  QLabel *note = nullptr;
  QTreeWidget *list = nullptr;
  QRect listAfterResize, noteAfterResize, panelAfterResize;
  QPointer<QFileDialog> file;
  QStringList exts;
  int shows = 0, closes = 0, resizes = 0;
  QRect okAtShow, optionAtShow, okAfterResize, optionAfterResize;
  int acceptLeftAfterResize = -1, optionLeftAfterResize = -2, panelHeight = 0;
  dialog.OnShow = [&] {
    ++shows;
    option = NewOptionButton(dialog.OptionPanel());
    option->show();
    note = new QLabel(QStringLiteral("WARNING: more than one audio in mpeg file\n    some software can't play it."),
                      dialog.OptionPanel());
    list = new QTreeWidget(dialog.OptionPanel());
    note->show();
    list->show();
    PlaceOptionButton(option, dialog.OkButton(), note, list);
    okAtShow = dialog.OkButton();
    optionAtShow = option->geometry();
    panelHeight = dialog.OptionPanel()->height();
    file = qobject_cast<QFileDialog *>(dialog.OptionPanel()->window());
    QTimer::singleShot(0, [&] {
      if (!file) return;
      gui::SaveScreenshot(file, QStringLiteral("option"));
      if (auto *types = file->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"))) QTest::keyClick(types, Qt::Key_Down);
      const int before = resizes;
      file->resize(file->width() + 120, file->height());
      QTest::qWaitFor([&] { return resizes > before; }, 5000);
      if (QAbstractButton *ok = gui::AcceptButton(file)) acceptLeftAfterResize = ok->mapToGlobal(QPoint(0, 0)).x();
      if (option) optionLeftAfterResize = option->mapToGlobal(QPoint(0, 0)).x();
      file->selectFile(folder + QStringLiteral("/combined_new"));
      QMetaObject::invokeMethod(file, "accept");
    });
  };
  dialog.OnResize = [&] {
    ++resizes;
    PlaceOptionButton(option, dialog.OkButton(), note, list);
    okAfterResize = dialog.OkButton();
    if (option) optionAfterResize = option->geometry();
    if (list) listAfterResize = list->geometry();
    if (note) noteAfterResize = note->geometry();
    panelAfterResize = dialog.OptionPanel()->rect();
  };
  dialog.OnTypeChange = [&] { exts << dialog.FilterExt(); };
  dialog.OnClose = [&] {
    ++closes;
    delete option;
    delete note;
    delete list;
    option = nullptr;
    note = nullptr;
    list = nullptr;
  };
  gui::TDialogWatchdog watchdog;
  ASSERT_TRUE(dialog.Execute());
  watchdog.Stop();
  EXPECT_EQ(1, shows);
  EXPECT_EQ(1, closes);
  ASSERT_FALSE(okAtShow.isEmpty());
  EXPECT_EQ(QRect(okAtShow.left(), 0, okAtShow.width(), okAtShow.height()), optionAtShow);
  EXPECT_GE(panelHeight, OptionPanelHeight(dialog.TemplateName, dialog.OptionPanel()->font()));
  EXPECT_GT(OptionPanelHeight(dialog.TemplateName, dialog.OptionPanel()->font()), 25);
  EXPECT_EQ(QRect(okAfterResize.left(), 0, okAfterResize.width(), okAfterResize.height()), optionAfterResize);
  EXPECT_EQ(okAtShow.left() + 120, okAfterResize.left());
  EXPECT_EQ(acceptLeftAfterResize, optionLeftAfterResize);
  // The note at the top left up to the button, the list under both to the
  // panel's bottom.
  EXPECT_EQ(QPoint(0, 0), noteAfterResize.topLeft());
  EXPECT_EQ(optionAfterResize.left() - 5, noteAfterResize.right() + 1);
  const int below = std::max(noteAfterResize.bottom(), optionAfterResize.bottom()) + 1 + 5;
  EXPECT_EQ(QRect(0, below, panelAfterResize.width(), panelAfterResize.height() - below), listAfterResize);
  EXPECT_EQ(QStringList{QStringLiteral(".vob")}, exts);
  EXPECT_EQ(2, dialog.FilterIndex);
  EXPECT_EQ(folder + QStringLiteral("/combined_new.vob"), dialog.FileName);
  EXPECT_TRUE(dialog.OkButton().isEmpty());
}

}  // namespace
