// The shell: namespace tree, item lists, rename, trash, copies, change
// notification and volume arrival.
#include <mutex>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gui_test.h"
#include "shell/shell.h"
#include "vcl/messages.h"
#include "vcl/prompt.h"
#include "prompts_with_events.h"
#include "refuse_inotify.h"

namespace {

constexpr UINT DM_SHELLNOTIFY = 0x800F;

struct List {
  LPITEMIDLIST p = nullptr;
  List() = default;
  explicit List(LPITEMIDLIST l) : p(l) {}
  ~List() { ILFree(p); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
};

QString Temp(const QString &name) {
  QString path = QDir(gui::TestHome()).filePath("work/" + name);
  QDir(path).removeRecursively();
  QDir().mkpath(path);
  return path;
}

QString Name(IShellFolder *folder, LPCITEMIDLIST item, DWORD flags) {
  STRRET r;
  if (FAILED(folder->GetDisplayNameOf(item, flags, &r))) return {};
  LPWSTR text = nullptr;
  StrRetToStrW(&r, item, &text);
  QString s = QString::fromUtf16(text);
  CoTaskMemFree(text);
  return s;
}

QStringList Children(IShellFolder *folder, DWORD flags = SHCONTF_FOLDERS) {
  QStringList names;
  IEnumIDList *e = nullptr;
  if (FAILED(folder->EnumObjects(nullptr, flags, &e))) return names;
  LPITEMIDLIST item;
  while (e->Next(1, &item, nullptr) == S_OK) {
    names << Name(folder, item, SHGDN_INFOLDER);
    ILFree(item);
  }
  e->Release();
  return names;
}

TEST(ShellNamespace, DesktopComputerAndFoldersOnly) {
  IShellFolder *desktop = nullptr;
  ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
  EXPECT_EQ(Children(desktop), QStringList{"Computer"});
  List computer;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer.p), S_OK);
  IShellFolder *drives = nullptr;
  ASSERT_EQ(desktop->BindToObject(computer.p, nullptr, IID_IShellFolder, reinterpret_cast<void **>(&drives)), S_OK);
  QStringList top = Children(drives);
  ASSERT_GE(top.size(), 2);
  EXPECT_EQ(top[0], "Home");
  EXPECT_EQ(top[1], "File System");
  WCHAR path[MAX_PATH];
  EXPECT_FALSE(SHGetPathFromIDListW(computer.p, path)) << "Computer has no path";

  // A folder with sub-folders, a file and a hidden folder.
  QString root = Temp("tree");
  QDir().mkpath(root + "/b/inner");
  QDir().mkpath(root + "/a");
  QDir().mkpath(root + "/.hidden");
  QFile(root + "/clip.mpg").open(QIODevice::WriteOnly);
  List rootList(shell::ListFromPath(root));
  ASSERT_TRUE(rootList.p);
  ASSERT_TRUE(SHGetPathFromIDListW(rootList.p, path));
  EXPECT_EQ(QString::fromUtf16(path), root);
  IShellFolder *folder = nullptr;
  ASSERT_EQ(desktop->BindToObject(rootList.p, nullptr, IID_IShellFolder, reinterpret_cast<void **>(&folder)), S_OK);
  EXPECT_EQ(Children(folder), (QStringList{"a", "b"})) << "folders only, hidden left out, sorted";
  EXPECT_EQ(Children(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN),
            (QStringList{".hidden", "a", "b", "clip.mpg"}));

  // Attributes that decide whether a node gets an expand button.
  ULONG eaten = 0;
  LPITEMIDLIST a = nullptr, b = nullptr;
  std::u16string an = u"a", bn = u"b";
  ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, an.data(), &eaten, &a, nullptr), S_OK);
  ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, bn.data(), &eaten, &b, nullptr), S_OK);
  ULONG attrA = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_HASSUBFOLDER | SFGAO_CANRENAME | SFGAO_HIDDEN;
  ULONG attrB = attrA;
  LPCITEMIDLIST one[] = {a};
  LPCITEMIDLIST two[] = {b};
  folder->GetAttributesOf(1, one, &attrA);
  folder->GetAttributesOf(1, two, &attrB);
  EXPECT_EQ(attrA, SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_CANRENAME);
  EXPECT_EQ(attrB, attrA | SFGAO_HASSUBFOLDER);
  EXPECT_EQ(folder->CompareIDs(0, a, b) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(folder->CompareIDs(0, b, a) & 0xFFFF, 1u);
  EXPECT_EQ(folder->CompareIDs(0, a, a) & 0xFFFF, 0u);
  ILFree(a);
  ILFree(b);
  folder->Release();
  drives->Release();
  desktop->Release();
}

TEST(ShellNamespace, ItemListsRoundTripAndCombine) {
  QString root = Temp("lists");
  QDir().mkpath(root + "/x/y");
  List full(shell::ListFromPath(root + "/x/y"));
  List parent(shell::ListFromPath(root + "/x"));
  ASSERT_TRUE(full.p && parent.p);
  EXPECT_EQ(shell::PathFromList(full.p), root + "/x/y");
  // The stored bytes (e.g. a saved explorer setting) give back the same path.
  QByteArray stored(reinterpret_cast<const char *>(full.p), ILGetSize(full.p));
  EXPECT_EQ(shell::PathFromList(reinterpret_cast<LPCITEMIDLIST>(stored.constData())), root + "/x/y");
  List clone(ILClone(full.p));
  EXPECT_TRUE(ILIsEqual(clone.p, full.p));
  List joined(ILCombine(parent.p, ILFindLastID(full.p)));
  EXPECT_TRUE(ILIsEqual(joined.p, full.p));
  List desktop;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &desktop.p), S_OK);
  EXPECT_EQ(ILGetSize(desktop.p), 2u);
  EXPECT_EQ(ILGetSize(nullptr), 0u);
  List copy(ILCombine(nullptr, full.p));
  EXPECT_TRUE(ILIsEqual(copy.p, full.p));
  EXPECT_EQ(shell::ListFromPath(root + "/missing"), nullptr);
  EXPECT_EQ(shell::PathFromList(nullptr), QString());
}

TEST(ShellOperations, RenameDeleteToTrashAndCopyOnCollision) {
  QString root = Temp("ops");
  QDir().mkpath(root + "/old");
  IShellFolder *desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  List rootList(shell::ListFromPath(root));
  IShellFolder *folder = nullptr;
  ASSERT_EQ(desktop->BindToObject(rootList.p, nullptr, IID_IShellFolder, reinterpret_cast<void **>(&folder)), S_OK);
  List old(shell::ListFromPath(root + "/old"));
  LPITEMIDLIST renamed = nullptr;
  ASSERT_EQ(folder->SetNameOf(nullptr, ILFindLastID(old.p), u"new", SHGDN_FOREDITING, &renamed), S_OK);
  EXPECT_TRUE(QDir(root + "/new").exists());
  EXPECT_EQ(Name(folder, renamed, SHGDN_INFOLDER), "new");
  ILFree(renamed);
  EXPECT_EQ(folder->SetNameOf(nullptr, ILFindLastID(old.p), u"x", 0, nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  List fresh(shell::ListFromPath(root + "/new"));
  EXPECT_EQ(folder->SetNameOf(nullptr, ILFindLastID(fresh.p), u"a/b", 0, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));

  // Delete to the trash, confirmed through the prompt service.
  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDNO);
  prompts.AnswerMessageBox(IDYES);
  std::u16string from = (root + "/new").toStdU16String() + u'\0';
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.fFlags = FOF_ALLOWUNDO;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_TRUE(op.fAnyOperationsAborted) << "refused confirmation";
  EXPECT_TRUE(QDir(root + "/new").exists());
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_FALSE(op.fAnyOperationsAborted);
  EXPECT_FALSE(QDir(root + "/new").exists());
  EXPECT_TRUE(QDir(gui::TestHome() + "/data/Trash/files/new").exists()) << "in the private trash";
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  EXPECT_EQ(SHFileOperationW(&op), ERROR_FILE_NOT_FOUND) << "already gone";

  // Copy onto an existing name picks a new one.
  QFile f(root + "/clip.mpg");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("abc");
  f.close();
  std::u16string src = (root + "/clip.mpg").toStdU16String() + u'\0';
  std::u16string dst = root.toStdU16String() + u'\0';
  SHFILEOPSTRUCTW copy{};
  copy.wFunc = FO_COPY;
  copy.pFrom = src.c_str();
  copy.pTo = dst.c_str();
  copy.fFlags = FOF_RENAMEONCOLLISION | FOF_FILESONLY;
  EXPECT_EQ(SHFileOperationW(&copy), 0);
  EXPECT_EQ(SHFileOperationW(&copy), 0);
  EXPECT_TRUE(QFile::exists(root + "/Copy of clip.mpg"));
  EXPECT_TRUE(QFile::exists(root + "/Copy (2) of clip.mpg"));
  EXPECT_EQ(prompts.Unanswered(), 0u);
  folder->Release();
  desktop->Release();
}

// Deleted items go to the freedesktop trash and nowhere else: a data folder
// that does not exist yet is made with the trash's folders; where no trash
// can be made the item stays and the error says so. The working folder
// never receives anything.
TEST(ShellOperations, DeleteGoesToTheTrashOrNowhere) {
  const QString root = Temp("trash"), work = Temp("trash-work");
  QFile blocker(root + "/blocker");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Case {
    const char *what;
    QString dataHome;
    int result;
  } cases[] = {
      {"fresh account", root + "/home/.local/share", 0},
      {"no trash can be made", root + "/blocker/share", ERROR_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gui::TScopedDataHome scope(c.dataHome, work);
    QFile item(root + "/clip.mpg");
    ASSERT_TRUE(item.open(QIODevice::WriteOnly));
    item.close();
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDOK);
    std::u16string from = (root + "/clip.mpg").toStdU16String() + u'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION;
    EXPECT_EQ(c.result, SHFileOperationW(&op));
    EXPECT_EQ(c.result != 0, QFile::exists(root + "/clip.mpg"));
    EXPECT_EQ(c.result == 0, QFile::exists(c.dataHome + "/Trash/files/clip.mpg"));
    if (c.result) {
      ASSERT_EQ(1u, prompts.Asked().size());
      EXPECT_TRUE(prompts.Asked()[0].text.contains("Trash")) << prompts.Asked()[0].text.toStdString();
    }
    EXPECT_EQ(QStringList(), QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  }
}

// Copying or moving onto the source itself, or a folder into its own
// sub-folder, is refused before anything is touched.
TEST(ShellOperations, CopyOrMoveOntoItselfIsRefused) {
  const QString root = Temp("self");
  QDir().mkpath(root + "/folder/inner");
  QFile clip(root + "/clip.mpg");
  ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
  clip.write("abc");
  clip.close();
  // Another name of the same file (as a case-only difference is on a volume
  // that ignores case): the same file, whatever the path says.
  ASSERT_EQ(0, ::link(QFile::encodeName(root + "/clip.mpg").constData(),
                      QFile::encodeName(root + "/folder/link.mpg").constData()));
  struct Case {
    const char *what;
    UINT func;
    QString from, to;
    int result;
  } cases[] = {
      {"copy a file onto itself", FO_COPY, root + "/clip.mpg", root + "/clip.mpg", DE_SAMEFILE},
      {"move a file onto itself", FO_MOVE, root + "/clip.mpg", root + "/clip.mpg", DE_SAMEFILE},
      {"move a file into its own folder", FO_MOVE, root + "/clip.mpg", root, DE_SAMEFILE},
      {"copy a file onto another name of it", FO_COPY, root + "/clip.mpg", root + "/folder/link.mpg", DE_SAMEFILE},
      {"move a file onto another name of it", FO_MOVE, root + "/clip.mpg", root + "/folder/link.mpg", DE_SAMEFILE},
      {"copy a folder into its sub-folder", FO_COPY, root + "/folder", root + "/folder/inner", DE_DESTSUBTREE},
      {"move a folder into its sub-folder", FO_MOVE, root + "/folder", root + "/folder/inner/x", DE_DESTSUBTREE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string from = c.from.toStdU16String() + u'\0', to = c.to.toStdU16String() + u'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = c.func;
    op.pFrom = from.c_str();
    op.pTo = to.c_str();
    op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI;
    EXPECT_EQ(c.result, SHFileOperationW(&op));
    QFile back(root + "/clip.mpg");
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray("abc"), back.readAll());
    EXPECT_EQ((QStringList{"inner", "link.mpg"}), QDir(root + "/folder").entryList(QDir::AllEntries | QDir::NoDotAndDotDot));
    EXPECT_EQ(QStringList(), QDir(root + "/folder/inner").entryList(QDir::AllEntries | QDir::NoDotAndDotDot));
  }
}

void WriteFile(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray ReadFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

QStringList Entries(const QString &folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}


// Delete acts on the item its question was about: one that another program
// renamed while the question was shown, giving its name to a new item, is
// refused with a message, to the trash or for good, file or folder; both
// stay as they are. One that merely changed its contents is still the item.
TEST(ShellOperations, DeleteActsOnlyOnTheItemItAskedAbout) {
  const QString root = Temp("asked");
  const QString trash = gui::TestHome() + "/data/Trash/files";
  struct Case {
    const char *what;
    bool folder;
    WORD flags;
    bool replaced;
    bool renamed = true;  // else removed before the new item is made
  } cases[] = {
      {"a folder to the trash", true, FOF_ALLOWUNDO, true},
      {"a file to the trash", false, FOF_ALLOWUNDO, true},
      {"a folder for good", true, 0, true},
      {"a file for good", false, 0, true},
      // The new item may well get the old one's inode number.
      {"a file removed and written again", false, FOF_ALLOWUNDO, true, false},
      {"a folder removed and made again", true, 0, true, false},
      {"a file that only changed its contents", false, FOF_ALLOWUNDO, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QString path = root + "/music", kept = root + "/music-kept";
    auto make = [&](const QByteArray &mark) {
      if (c.folder) {
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_NO_FATAL_FAILURE(WriteFile(path + "/mark", mark));
      } else {
        ASSERT_NO_FATAL_FAILURE(WriteFile(path, mark));
      }
    };
    auto mark = [&](const QString &at) { return ReadFile(c.folder ? at + "/mark" : at); };
    ASSERT_NO_FATAL_FAILURE(make("asked"));
    QDir(trash).removeRecursively();
    PromptsWithEvents prompts;
    prompts.whileOpen = [&] {
      if (c.replaced) {
        if (c.renamed) ASSERT_TRUE(QDir().rename(path, kept));
        else ASSERT_TRUE(c.folder ? QDir(path).removeRecursively() : QFile::remove(path));
        make("new");
      } else {
        WriteFile(path, "rewritten");
      }
    };
    prompts.AnswerMessageBox(IDYES);
    if (c.replaced) prompts.AnswerMessageBox(IDOK);
    std::u16string from = path.toStdU16String() + u'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = c.flags;
    if (c.replaced) {
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, SHFileOperationW(&op));
      EXPECT_EQ(QByteArray("new"), mark(path)) << "the item that took the name is kept";
      if (c.renamed) EXPECT_EQ(QByteArray("asked"), mark(kept)) << "the renamed item is left as it is";
      EXPECT_EQ(QStringList(), Entries(trash));
      ASSERT_EQ(2u, prompts.Asked().size());
      EXPECT_EQ(QStringLiteral("Error"), prompts.Asked()[1].caption);
      EXPECT_EQ(QStringLiteral("Cannot delete %1: it was renamed or replaced while the question was shown; the item "
                               "that has its name now is kept.")
                    .arg(path),
                prompts.Asked()[1].text);
    } else {
      EXPECT_EQ(0, SHFileOperationW(&op));
      EXPECT_FALSE(QFile::exists(path));
      EXPECT_EQ(QByteArray("rewritten"), ReadFile(trash + "/music"));
    }
    EXPECT_EQ(prompts.Unanswered(), 0u);
    QDir(root).removeRecursively();
    QDir().mkpath(root);
  }
}

// Replacing an existing target: the new item is made under a temporary name
// beside it and takes the name only when complete, so a copy that fails
// leaves the target as it was (and nothing of its own behind).
TEST(ShellOperations, ReplaceKeepsTheTargetUntilTheNewItemIsComplete) {
  struct Case {
    const char *what;
    UINT func;
    bool folders;
    bool copyFails;
    int result;
  } cases[] = {
      {"copy a file over a file", FO_COPY, false, false, 0},
      {"move a file over a file", FO_MOVE, false, false, 0},
      {"copy a folder over a folder", FO_COPY, true, false, 0},
      {"move a folder over a folder", FO_MOVE, true, false, 0},
      {"a folder that cannot be copied whole over a folder", FO_COPY, true, true, ERROR_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QString root = Temp("replace");
    const QString from = root + "/from/item", to = root + "/to/item";
    QDir().mkpath(root + "/from");
    QDir().mkpath(root + "/to");
    if (c.folders) {
      QDir().mkpath(from);
      QDir().mkpath(to);
      ASSERT_NO_FATAL_FAILURE(WriteFile(from + "/new.mpg", "new"));
      ASSERT_NO_FATAL_FAILURE(WriteFile(to + "/old.mpg", "old"));
      // A link to nothing cannot be copied: the copy fails part way.
      if (c.copyFails) ASSERT_EQ(0, ::symlink("/nonexistent/trellant", QFile::encodeName(from + "/zz-gone").constData()));
    } else {
      ASSERT_NO_FATAL_FAILURE(WriteFile(from, "new"));
      ASSERT_NO_FATAL_FAILURE(WriteFile(to, "old"));
    }
    std::u16string f = from.toStdU16String() + u'\0', t = to.toStdU16String() + u'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = c.func;
    op.pFrom = f.c_str();
    op.pTo = t.c_str();
    op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_MULTIDESTFILES;
    EXPECT_EQ(c.result, SHFileOperationW(&op));
    const QString newFile = c.folders ? to + "/new.mpg" : to, oldFile = c.folders ? to + "/old.mpg" : to;
    if (c.result == 0) {
      EXPECT_EQ(QByteArray("new"), ReadFile(newFile));
      if (c.folders) EXPECT_FALSE(QFile::exists(oldFile)) << "replaced, not merged";
    } else {
      EXPECT_EQ(QByteArray("old"), ReadFile(oldFile)) << "the target stays as it was";
      if (c.folders) EXPECT_EQ(QStringList{"old.mpg"}, Entries(to));
    }
    EXPECT_EQ(QStringList{"item"}, Entries(root + "/to")) << "no temporary name left";
    EXPECT_EQ(c.func == FO_MOVE && c.result == 0 ? QStringList() : QStringList{"item"}, Entries(root + "/from"));
  }
}

// Names at the file system's limit (255 bytes: ASCII, and 85 CJK characters
// of 3 bytes each): a copy into a folder (as a thumbnail dropped on a tree
// folder), a copy over a file and a folder over a folder of that name all
// succeed, and no temporary item is left.
TEST(ShellOperations, NamesAtTheLengthLimitAreCopied) {
  const QString names[] = {QString(251, QChar('a')) + ".mpg", QString(85, QChar(0x6F22))};
  for (const QString &name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(255, QFile::encodeName(name).size());
    const QString root = Temp("long");
    QDir().mkpath(root + "/from");
    QDir().mkpath(root + "/to");
    ASSERT_NO_FATAL_FAILURE(WriteFile(root + "/from/" + name, "new"));
    struct Case {
      const char *what;
      QString from, to;
      WORD flags;
    } cases[] = {
        {"a file into a folder", root + "/from/" + name, root + "/to", FOF_RENAMEONCOLLISION | FOF_FILESONLY},
        {"a file over a file", root + "/from/" + name, root + "/to/" + name, FOF_MULTIDESTFILES},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.to.endsWith(name)) ASSERT_NO_FATAL_FAILURE(WriteFile(c.to, "old"));
      std::u16string f = c.from.toStdU16String() + u'\0', t = c.to.toStdU16String() + u'\0';
      SHFILEOPSTRUCTW op{};
      op.wFunc = FO_COPY;
      op.pFrom = f.c_str();
      op.pTo = t.c_str();
      op.fFlags = c.flags | FOF_NOCONFIRMATION | FOF_NOERRORUI;
      EXPECT_EQ(0, SHFileOperationW(&op));
      EXPECT_EQ(QByteArray("new"), ReadFile(root + "/to/" + name));
      EXPECT_EQ(QStringList{name}, Entries(root + "/to"));
      QFile::remove(root + "/to/" + name);
    }
    // A folder over a folder steps the old one aside under a temporary name.
    QDir().mkpath(root + "/from/dir/" + name);
    QDir().mkpath(root + "/to/" + name);
    ASSERT_NO_FATAL_FAILURE(WriteFile(root + "/from/dir/" + name + "/new.mpg", "new"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(root + "/to/" + name + "/old.mpg", "old"));
    std::u16string f = (root + "/from/dir/" + name).toStdU16String() + u'\0', t = (root + "/to/" + name).toStdU16String() + u'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_COPY;
    op.pFrom = f.c_str();
    op.pTo = t.c_str();
    op.fFlags = FOF_MULTIDESTFILES | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    EXPECT_EQ(0, SHFileOperationW(&op));
    EXPECT_EQ(QStringList{"new.mpg"}, Entries(root + "/to/" + name));
    EXPECT_EQ(QStringList{name}, Entries(root + "/to"));
  }
}

// An item whose name is at the limit goes to the trash (the platform's move
// would look for a name for its record without end), and its record names it
// by its own path.
TEST(ShellOperations, NamesAtTheLengthLimitGoToTheTrash) {
  const QString root = Temp("long-trash"), trash = gui::TestHome() + "/data/Trash";
  const QString names[] = {QString(251, QChar('b')) + ".mpg", QString(85, QChar(0x6F23))};
  for (const QString &name : names) {
    SCOPED_TRACE(name.size());
    for (int pass = 0; pass < 2; ++pass) {  // the second finds its name in the trash
      ASSERT_NO_FATAL_FAILURE(WriteFile(root + "/" + name, "gone"));
      QString error, trashed;
      ASSERT_TRUE(shell::MoveToTrash(root + "/" + name, &error, &trashed)) << error.toStdString();
      EXPECT_EQ(QStringList(), Entries(root));
      EXPECT_EQ(QByteArray("gone"), ReadFile(trashed));
      EXPECT_EQ(trash + "/files", QFileInfo(trashed).path());
      const QByteArray record = ReadFile(trash + "/info/" + QFileInfo(trashed).fileName() + ".trashinfo");
      const QString original = QDir(root).absoluteFilePath(name);
      EXPECT_TRUE(record.contains("Path=" + original.toUtf8() + "\n") ||
                  record.contains("Path=" + QUrl::toPercentEncoding(original, "/") + "\n"))
          << record.toStdString();
    }
  }
}

// Where the platform's trash move puts an item somewhere that is no trash,
// the item comes back to its name; when another file has taken the name
// meanwhile, that file stays and the error says where the item is.
TEST(ShellOperations, AnItemMovedWhereNoTrashIsComesBackOrSaysWhereItIs) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "a file took the name meanwhile" : "the name is free");
    const QString root = Temp("stray");
    const QString path = root + "/clip.mpg", stray = root + "/elsewhere/clip.mpg";
    QDir().mkpath(root + "/elsewhere");
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, "mine"));
    shell::SetTrashMove([&](const QString &item, QString *moved) {
      if (!QDir().rename(item, stray)) return false;
      if (taken) WriteFile(item, "theirs");
      *moved = stray;
      return true;
    });
    QString error, inTrash;
    EXPECT_FALSE(shell::MoveToTrash(path, &error, &inTrash));
    shell::SetTrashMove(nullptr);
    EXPECT_TRUE(inTrash.isEmpty());
    if (taken) {
      EXPECT_EQ(QByteArray("theirs"), ReadFile(path)) << "the other file is never replaced";
      EXPECT_EQ(QByteArray("mine"), ReadFile(stray));
      EXPECT_TRUE(error.contains(stray)) << error.toStdString();
    } else {
      EXPECT_EQ(QByteArray("mine"), ReadFile(path));
      EXPECT_FALSE(QFile::exists(stray));
      EXPECT_TRUE(error.contains("Trash")) << error.toStdString();
    }
  }
}

struct Notification {
  LONG event;
  QString a, b;
};

// A folder removed and made again under its name by another program after
// its registration ended (before the notifier heard of the removal) is
// watched afresh when it is registered again: the old watch went with the
// old folder.
TEST(ShellNotify, AFolderMadeAgainUnderItsNameIsWatchedAgain) {
  const QString root = Temp("again");
  QWidget window;
  std::vector<QString> made;
  HWND h = vcl::HandleOf(&window);
  vcl::HandleFromHwnd(h)->SetHandler([&](vcl::TMessage &m) {
    if (m.Msg != DM_SHELLNOTIFY) return false;
    if (m.LParam == SHCNE_MKDIR) made.push_back(shell::PathFromList(reinterpret_cast<LPITEMIDLIST *>(m.WParam)[0]));
    return true;
  });
  List entry(shell::ListFromPath(root));
  SHChangeNotifyEntry entries[] = {{entry.p, FALSE}};
  const ULONG before = SHChangeNotifyRegister(h, SHCNRF_ShellLevel, SHCNE_MKDIR, DM_SHELLNOTIFY, 1, entries);
  ASSERT_NE(before, 0u);
  EXPECT_TRUE(SHChangeNotifyDeregister(before));
  ASSERT_EQ(QProcess::execute("rmdir", {root}), 0);
  ASSERT_EQ(QProcess::execute("mkdir", {root}), 0);
  const ULONG id = SHChangeNotifyRegister(h, SHCNRF_ShellLevel, SHCNE_MKDIR, DM_SHELLNOTIFY, 1, entries);
  ASSERT_NE(id, 0u);
  // The first change also brings the old folder's removal to the watcher
  // (the listing taken then shows it); the second needs a watch.
  ASSERT_EQ(QProcess::execute("mkdir", {root + "/first"}), 0);
  QTRY_COMPARE(made.size(), size_t(1));
  ASSERT_EQ(QProcess::execute("mkdir", {root + "/second"}), 0);
  QTRY_COMPARE(made.size(), size_t(2));
  EXPECT_EQ((std::vector<QString>{root + "/first", root + "/second"}), made);
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
}

TEST(ShellNotify, ChangesByAnotherProcessArriveAsMessages) {
  QString root = Temp("watched");
  QDir().mkpath(root + "/keep");
  QWidget window;
  std::vector<Notification> seen;
  HWND h = vcl::HandleOf(&window);
  vcl::HandleFromHwnd(h)->SetHandler([&](vcl::TMessage &m) {
    if (m.Msg != DM_SHELLNOTIFY) return false;
    auto *lists = reinterpret_cast<LPITEMIDLIST *>(m.WParam);
    seen.push_back({static_cast<LONG>(m.LParam), shell::PathFromList(lists[0]), shell::PathFromList(lists[1])});
    return true;
  });
  List entry(shell::ListFromPath(root));
  SHChangeNotifyEntry entries[] = {{entry.p, TRUE}};
  ULONG id = SHChangeNotifyRegister(h, SHCNRF_ShellLevel, SHCNE_MKDIR | SHCNE_RMDIR | SHCNE_RENAMEFOLDER | SHCNE_CREATE,
                                    DM_SHELLNOTIFY, 1, entries);
  ASSERT_NE(id, 0u);

  ASSERT_EQ(QProcess::execute("mkdir", {root + "/made"}), 0);
  QTRY_COMPARE(seen.size(), size_t(1));
  EXPECT_EQ(seen[0].event, SHCNE_MKDIR);
  EXPECT_EQ(seen[0].a, root + "/made");

  ASSERT_EQ(QProcess::execute("mv", {root + "/made", root + "/renamed"}), 0);
  QTRY_COMPARE(seen.size(), size_t(2));
  EXPECT_EQ(seen[1].event, SHCNE_RENAMEFOLDER);
  EXPECT_EQ(seen[1].b, root + "/renamed");

  ASSERT_EQ(QProcess::execute("touch", {root + "/file.mpg"}), 0);
  QTRY_COMPARE(seen.size(), size_t(3));
  EXPECT_EQ(seen[2].event, SHCNE_CREATE);

  // A sub-folder is watched once the shell has enumerated it (a tree showed it).
  IShellFolder *desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  List keep(shell::ListFromPath(root + "/keep"));
  IShellFolder *keepFolder = nullptr;
  ASSERT_EQ(desktop->BindToObject(keep.p, nullptr, IID_IShellFolder, reinterpret_cast<void **>(&keepFolder)), S_OK);
  IEnumIDList *e = nullptr;
  keepFolder->EnumObjects(nullptr, SHCONTF_FOLDERS, &e);
  e->Release();
  keepFolder->Release();
  desktop->Release();
  QCoreApplication::processEvents();
  ASSERT_EQ(QProcess::execute("rmdir", {root + "/renamed"}), 0);
  ASSERT_EQ(QProcess::execute("mkdir", {root + "/keep/deep"}), 0);
  QTRY_COMPARE(seen.size(), size_t(5));
  bool rmdir = false, deep = false;
  for (auto &n : seen) {
    rmdir |= n.event == SHCNE_RMDIR && n.a == root + "/renamed";
    deep |= n.event == SHCNE_MKDIR && n.a == root + "/keep/deep";
  }
  EXPECT_TRUE(rmdir) << "a removed folder keeps a list built from its parent";
  EXPECT_TRUE(deep);

  EXPECT_TRUE(SHChangeNotifyDeregister(id));
  ASSERT_EQ(QProcess::execute("mkdir", {root + "/after"}), 0);
  QTest::qWait(300);
  EXPECT_EQ(seen.size(), 5u);
}

// ---- What the notifications say against what happened ----------------------------------------

// A folder as the test knows it: each entry's name, whether it is a folder,
// and who it is. Folders carry a tag file naming them, files their text, so
// a folder replaced by another of the same name is told apart from one that
// stayed (an inode number can come back at once); a folder without a tag (it
// must stay empty) is known by its inode. "" : made since, not known.
struct Entry {
  bool folder;
  QString who;
  bool operator==(const Entry &) const = default;
};
using Contents = std::map<QString, Entry>;

Contents ContentsOf(const QString &folder) {
  Contents out;
  const QDir dir(folder);
  for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (info.fileName() == ".tag") continue;
    QFile text(info.isDir() ? info.filePath() + "/.tag" : info.filePath());
    QString who;
    if (text.open(QIODevice::ReadOnly)) {
      who = QString::fromUtf8(text.readAll());
    } else {
      struct stat st {};
      ::lstat(QFile::encodeName(info.filePath()).constData(), &st);
      who = QStringLiteral("inode %1").arg(st.st_ino);
    }
    out[info.fileName()] = {info.isDir(), who};
  }
  return out;
}

QString Describe(const Contents &contents) {
  QStringList all;
  for (const auto &[name, e] : contents) all << (e.folder ? "[" + name + "]" : name) + "=" + e.who;
  return all.join(' ');
}

// The opened folders (those enumerated through the shell, as a tree opens
// them) as the notifications describe them: each event is applied in the
// order it came to the folders as they were, and must make sense there (a
// folder removed or renamed was there, a name made or taken by a rename was
// free). A folder renamed carries who it is to its new name.
class Replay {
 public:
  void Open(const QString &folder) { m_open[folder] = ContentsOf(folder); }
  void Apply(LONG event, const QString &a, const QString &b) {
    const QString parent = QFileInfo(a).path(), name = QFileInfo(a).fileName();
    if (event == SHCNE_UPDATEDIR || name == ".tag" || QFileInfo(b).fileName() == ".tag") return;
    if (!m_open.count(parent)) return;  // a folder not opened: not followed here
    Contents &in = m_open[parent];
    const bool folder = event == SHCNE_MKDIR || event == SHCNE_RMDIR || event == SHCNE_RENAMEFOLDER;
    const QString what = QStringLiteral("event %1 on %2").arg(event).arg(name);
    switch (event) {
      case SHCNE_RMDIR:
      case SHCNE_DELETE:
        if (!in.count(name) || in[name].folder != folder) m_faults << what + ", which is not there";
        in.erase(name);
        if (folder) Forget(a);
        break;
      case SHCNE_MKDIR:
      case SHCNE_CREATE:
        if (in.count(name)) m_faults << what + ", which is there already";
        in[name] = {folder, {}};
        break;
      case SHCNE_RENAMEFOLDER:
      case SHCNE_RENAMEITEM: {
        const QString newName = QFileInfo(b).fileName();
        if (QFileInfo(b).path() != parent) m_faults << what + " to another folder";
        if (!in.count(name) || in[name].folder != folder) m_faults << what + ", which is not there";
        if (in.count(newName)) m_faults << what + " onto " + newName + ", which is there";
        const Entry moved = in.count(name) ? in[name] : Entry{folder, {}};
        in.erase(name);
        in[newName] = moved;
        if (folder) Move(a, b);
        break;
      }
      default:
        m_faults << what + ": not expected";
    }
  }
  // "" when every opened folder holds what the events say.
  QString Differences() const {
    QStringList out = m_faults;
    for (const auto &[folder, contents] : m_open) {
      const Contents now = ContentsOf(folder);
      bool same = now.size() == contents.size();
      for (const auto &[name, e] : contents)
        same = same && now.count(name) && now.at(name).folder == e.folder && (e.who.isEmpty() || now.at(name).who == e.who);
      if (!same) out << folder + ": events say " + Describe(contents) + ", the disk has " + Describe(now);
    }
    return out.join('\n');
  }

 private:
  void Forget(const QString &folder) {
    std::erase_if(m_open, [&](const auto &o) { return o.first == folder || o.first.startsWith(folder + "/"); });
  }
  void Move(const QString &from, const QString &to) {
    std::map<QString, Contents> moved;
    for (auto it = m_open.begin(); it != m_open.end();) {
      if (it->first == from || it->first.startsWith(from + "/")) {
        moved[to + it->first.mid(from.size())] = it->second;
        it = m_open.erase(it);
      } else {
        ++it;
      }
    }
    m_open.merge(moved);
  }
  std::map<QString, Contents> m_open;
  QStringList m_faults;
};

// Enumerates a folder's sub-folders through the shell, as a tree opening it.
void OpenThroughShell(const QString &folder) {
  IShellFolder *desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  List list(shell::ListFromPath(folder));
  IShellFolder *inside = nullptr;
  ASSERT_EQ(desktop->BindToObject(list.p, nullptr, IID_IShellFolder, reinterpret_cast<void **>(&inside)), S_OK);
  IEnumIDList *e = nullptr;
  ASSERT_EQ(inside->EnumObjects(nullptr, SHCONTF_FOLDERS, &e), S_OK);
  e->Release();
  inside->Release();
  desktop->Release();
}

// Another process changes a watched folder in one go (the notifier sees the
// changes together), then perhaps again. Whatever it did, the events, applied
// in order, give the folders as they are now, and a folder renamed or made
// again and opened stays watched.
TEST(ShellNotify, EventsSayWhatHappenedInAnyBurst) {
  struct Case {
    const char *what;
    const char *script;
    std::vector<const char *> reopen = {};  // opened after the script, as a tree would
    const char *then = nullptr;              // a second script after that
  } cases[] = {
      {"a folder removed and made again", "rm -r b && mkdir b"},
      {"an opened folder removed and made again", "rm -r a && mkdir -p a/a1"},
      {"a folder inside an opened one removed and made again", "rm -r a/a1 && mkdir a/a1"},
      {"a folder renamed onto an empty one", "mv -T c e"},
      {"an opened folder renamed onto an empty one", "mv -T a e"},
      {"two folders swap names", "mv a t && mv c a && mv t c"},
      {"a chain of renames", "mv c d && mv b c && mv a b"},
      {"a folder removed while another is made", "rm -r b && mkdir n"},
      {"a burst", "mkdir n1 n2 n3 n4 n5 && rm -r b && mv e e2 && mv c n6 && mkdir a/a3 && rm -r a/a2 && rmdir n2"},
      {"a folder made and removed at once", "mkdir x && rmdir x"},
      {"a folder replaced by a file", "rm -r b && echo file-b > b"},
      {"a file replaced by a folder", "rm f.mpg && mkdir f.mpg"},
      {"a file renamed onto another", "mv g.mpg f.mpg"},
      {"a file removed and written again", "rm f.mpg && echo again > f.mpg"},
      {"a hidden folder shown, a shown one hidden", "mv .h h && mv b .b"},
      {"an opened folder renamed, then a folder made in it", "mv a x", {}, "mkdir x/made"},
      {"an opened folder removed and made again, opened, then a folder made in it", "rm -r a && mkdir a", {"a"},
       "mkdir a/made"},
      {"the watched folder's sub-folder replaced twice, opened, then changed", "rm -r a && mkdir a && rmdir a && mkdir a",
       {"a"}, "mkdir a/made && rmdir a/made && mkdir a/other"},
  };
  int n = 0;
  // A failed wait ends its case only.
  auto run = [&](const Case &c) {
    const QString root = Temp(QStringLiteral("burst%1").arg(n++));
    // Each folder names itself in its tag; files name themselves in their text.
    // "e" stays empty, to be renamed onto.
    for (const char *folder : {"a", "a/a1", "a/a2", "b", "c", "c/c1", ".h"}) {
      ASSERT_TRUE(QDir(root).mkpath(folder));
      QFile tag(root + "/" + folder + "/.tag");
      ASSERT_TRUE(tag.open(QIODevice::WriteOnly));
      tag.write(folder);
    }
    ASSERT_TRUE(QDir(root).mkpath("e"));
    for (const char *name : {"f.mpg", "g.mpg"}) {
      QFile file(root + "/" + name);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(name);
    }

    QWidget window;
    Replay replay;
    HWND h = vcl::HandleOf(&window);
    vcl::HandleFromHwnd(h)->SetHandler([&](vcl::TMessage &m) {
      if (m.Msg != DM_SHELLNOTIFY) return false;
      auto *lists = reinterpret_cast<LPITEMIDLIST *>(m.WParam);
      replay.Apply(static_cast<LONG>(m.LParam), shell::PathFromList(lists[0]), shell::PathFromList(lists[1]));
      return true;
    });
    List entry(shell::ListFromPath(root));
    SHChangeNotifyEntry entries[] = {{entry.p, TRUE}};
    const LONG events = SHCNE_MKDIR | SHCNE_RMDIR | SHCNE_RENAMEFOLDER | SHCNE_CREATE | SHCNE_DELETE | SHCNE_RENAMEITEM |
                        SHCNE_UPDATEDIR;
    const ULONG id = SHChangeNotifyRegister(h, SHCNRF_ShellLevel, events, DM_SHELLNOTIFY, 1, entries);
    ASSERT_NE(id, 0u);
    for (const QString &opened : {root, root + "/a"}) {
      OpenThroughShell(opened);
      replay.Open(opened);
    }
    ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && %2").arg(root, c.script)}));
    QTRY_VERIFY2_WITH_TIMEOUT(replay.Differences().isEmpty(), qPrintable(replay.Differences()), 10000);
    if (c.then) {
      for (const char *folder : c.reopen) {
        OpenThroughShell(root + "/" + folder);
        replay.Open(root + "/" + folder);
      }
      ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && %2").arg(root, c.then)}));
      QTRY_VERIFY2_WITH_TIMEOUT(replay.Differences().isEmpty(), qPrintable(replay.Differences()), 10000);
    }
    EXPECT_TRUE(SHChangeNotifyDeregister(id));
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

// The sub-folders of an opened folder are listed by a tree, their expand
// buttons saying whether they have sub-folders: a listed folder that gains
// its first sub-folder, or loses its last, is reported as updated.
TEST(ShellNotify, AListedFolderThatGainsOrLosesItsSubFoldersIsUpdated) {
  const QString root = Temp("listed");
  for (const char *folder : {"empty", "full/inner"}) ASSERT_TRUE(QDir(root).mkpath(folder));
  QWidget window;
  std::vector<Notification> seen;
  HWND h = vcl::HandleOf(&window);
  vcl::HandleFromHwnd(h)->SetHandler([&](vcl::TMessage &m) {
    if (m.Msg != DM_SHELLNOTIFY) return false;
    auto *lists = reinterpret_cast<LPITEMIDLIST *>(m.WParam);
    seen.push_back({static_cast<LONG>(m.LParam), shell::PathFromList(lists[0]), shell::PathFromList(lists[1])});
    return true;
  });
  List entry(shell::ListFromPath(root));
  SHChangeNotifyEntry entries[] = {{entry.p, TRUE}};
  const ULONG id = SHChangeNotifyRegister(h, SHCNRF_ShellLevel, SHCNE_MKDIR | SHCNE_RMDIR | SHCNE_UPDATEDIR,
                                          DM_SHELLNOTIFY, 1, entries);
  ASSERT_NE(id, 0u);
  OpenThroughShell(root);
  auto updated = [&](const QString &folder) {
    return std::count_if(seen.begin(), seen.end(),
                         [&](const Notification &n) { return n.event == SHCNE_UPDATEDIR && n.a == folder; });
  };
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/empty/first"}));
  QTRY_COMPARE(updated(root + "/empty"), 1);
  ASSERT_EQ(0, QProcess::execute("rmdir", {root + "/full/inner"}));
  QTRY_COMPARE(updated(root + "/full"), 1);
  // A folder made since is listed too.
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/new"}));
  QTRY_VERIFY(std::any_of(seen.begin(), seen.end(), [&](const Notification &n) { return n.event == SHCNE_MKDIR; }));
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/new/inner"}));
  QTRY_COMPARE(updated(root + "/new"), 1);
  // Files coming and going change nothing of that.
  ASSERT_EQ(0, QProcess::execute("touch", {root + "/empty/clip.mpg"}));
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/full/again"}));
  QTRY_COMPARE(updated(root + "/full"), 2);
  EXPECT_EQ(1, updated(root + "/empty"));
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
}

// A window that records what it is told, and the size of the item's file
// when it was told (-1 without one).
struct TListener {
  QWidget window;
  std::vector<Notification> seen;
  std::vector<qint64> sizes;
  TListener() {
    vcl::HandleFromHwnd(vcl::HandleOf(&window))->SetHandler([this](vcl::TMessage &m) {
      if (m.Msg != DM_SHELLNOTIFY) return false;
      auto *lists = reinterpret_cast<LPITEMIDLIST *>(m.WParam);
      seen.push_back({static_cast<LONG>(m.LParam), shell::PathFromList(lists[0]), shell::PathFromList(lists[1])});
      const QFileInfo file(seen.back().a);
      sizes.push_back(file.isFile() ? file.size() : -1);
      return true;
    });
  }
  ULONG Register(const QString &folder, bool recursive, LONG events) {
    List entry(shell::ListFromPath(folder));
    SHChangeNotifyEntry entries[] = {{entry.p, recursive ? TRUE : FALSE}};
    return SHChangeNotifyRegister(vcl::HandleOf(&window), SHCNRF_ShellLevel, events, DM_SHELLNOTIFY, 1, entries);
  }
  int Count(LONG event, const QString &path) const {
    return static_cast<int>(
        std::count_if(seen.begin(), seen.end(), [&](const Notification &n) { return n.event == event && n.a == path; }));
  }
};

// What the window was told last of a path, and the size its file had then
// (-1 without a file; -2 when nothing was told).
qint64 LastToldSize(const TListener &listener, LONG event, const QString &path) {
  for (size_t i = listener.seen.size(); i-- > 0;)
    if (listener.seen[i].event == event && listener.seen[i].a == path) return listener.sizes[i];
  return -2;
}

// Handles every message posted so far, and reads no new event of the
// system: what the window is told after this was sent after it.
void HandlePostedMessages() { QCoreApplication::sendPostedEvents(); }

// Appends bytes to a file and closes it, as a shell's ">>" does.
// A file's content changes are told as the item updated: when its writer
// closes it, and while it is being written (now and then, at most every
// 2 s, not once a write), so that a file made empty and filled afterwards,
// or one that grows for minutes, is seen with what it holds.
TEST(ShellNotify, AFileWrittenAfterItWasMadeIsUpdated) {
  const QString root = Temp("written");
  TListener listener;
  const ULONG id = listener.Register(root, false, SHCNE_CREATE | SHCNE_DELETE | SHCNE_UPDATEITEM | SHCNE_MKDIR);
  ASSERT_NE(id, 0u);
  // Made empty, written and closed later: told with what it holds.
  QFile later(root + "/later.mpg");
  ASSERT_TRUE(later.open(QIODevice::WriteOnly));
  QTRY_COMPARE(listener.Count(SHCNE_CREATE, root + "/later.mpg"), 1);
  HandlePostedMessages();
  ASSERT_GT(later.write(QByteArray(4096, 'x')), 0);
  later.close();
  QTRY_COMPARE(LastToldSize(listener, SHCNE_UPDATEITEM, root + "/later.mpg"), qint64(4096));
  // Written in chunks and kept open: told while it is being written, at
  // most every 2 s, and at last with all it holds.
  QFile growing(root + "/growing.mpg");
  ASSERT_TRUE(growing.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
  QTRY_COMPARE(listener.Count(SHCNE_CREATE, root + "/growing.mpg"), 1);
  QElapsedTimer writing;
  writing.start();
  while (writing.elapsed() < 5000) {
    ASSERT_GT(growing.write(QByteArray(1024, 'y')), 0);
    QTest::qWait(50);
  }
  EXPECT_GE(listener.Count(SHCNE_UPDATEITEM, root + "/growing.mpg"), 1) << "not told while written";
  HandlePostedMessages();
  ASSERT_GT(growing.write(QByteArray(1024, 'z')), 0);
  const qint64 grown = growing.size();
  QTRY_COMPARE_WITH_TIMEOUT(LastToldSize(listener, SHCNE_UPDATEITEM, root + "/growing.mpg"), grown, 10000);
  growing.close();
  QTest::qWait(100);
  EXPECT_LE(listener.Count(SHCNE_UPDATEITEM, root + "/growing.mpg"), writing.elapsed() / 2000 + 1)
      << "told more often than every 2 s";
  // A copy by another process, seen while it is half done, ends with its
  // content told.
  const QString copy = root + "/copy.mpg";
  QProcess copier;
  copier.start("sh", {"-c", QStringLiteral("{ head -c 1000 '%1'; sleep 1; tail -c +1001 '%1'; } > '%2'").arg(root + "/later.mpg", copy)});
  QTRY_COMPARE(listener.Count(SHCNE_CREATE, copy), 1);
  ASSERT_TRUE(copier.waitForFinished());
  ASSERT_EQ(0, copier.exitCode());
  ASSERT_EQ(QFileInfo(copy).size(), 4096);
  HandlePostedMessages();
  const int toldOfCopy = listener.Count(SHCNE_UPDATEITEM, copy);
  QTRY_VERIFY(listener.Count(SHCNE_UPDATEITEM, copy) > toldOfCopy);
  EXPECT_EQ(LastToldSize(listener, SHCNE_UPDATEITEM, copy), 4096);
  // A file closed without a change is no news; a folder made is no item.
  const int toldOfLater = listener.Count(SHCNE_UPDATEITEM, root + "/later.mpg");
  ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && : >> later.mpg && mkdir sub").arg(root)}));
  QTRY_COMPARE(listener.Count(SHCNE_MKDIR, root + "/sub"), 1);
  ASSERT_EQ(0, QProcess::execute("rm", {copy}));
  QTRY_COMPARE(listener.Count(SHCNE_DELETE, copy), 1);
  EXPECT_EQ(toldOfLater, listener.Count(SHCNE_UPDATEITEM, root + "/later.mpg")) << "told of a file closed unchanged";
  for (const Notification &n : listener.seen)
    if (n.event == SHCNE_UPDATEITEM) EXPECT_NE(root + "/sub", n.a);
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
}

// A file being written beside others that change as often (a recorder's
// side files, a program's temporary): it is told at most every 2 s whatever
// else happens in its folder, and at last with all it holds.
TEST(ShellNotify, AFileBeingWrittenInABusyFolderIsToldAtMostEveryTwoSeconds) {
  int n = 0;
  for (const gui::TBusyWriting &c : gui::kBusyWritings) {
    SCOPED_TRACE(c.what);
    const QString root = Temp(QStringLiteral("busy%1").arg(n++));
    const QString file = root + "/record.mpg", side = root + "/record.idx";
    TListener listener;
    const ULONG id = listener.Register(root, false, SHCNE_CREATE | SHCNE_DELETE | SHCNE_UPDATEITEM);
    ASSERT_NE(id, 0u);
    QFile recording(file);
    ASSERT_TRUE(gui::StartRecording(c, recording));
    QTRY_COMPARE(listener.Count(SHCNE_CREATE, file), 1);
    QElapsedTimer busy;
    busy.start();
    // Writes 50, 100 and 150 ms apart; the side file changes at every other.
    for (int step = 0; busy.elapsed() < 6000; ++step) {
      ASSERT_TRUE(gui::WriteRecording(c, recording, QByteArray(2048, 'r')));
      if (step % 2 == 0) ASSERT_TRUE(gui::ChangeSideFile(c, side));
      QTest::qWait(50 * (1 + step % 3));
    }
    EXPECT_GE(listener.Count(SHCNE_UPDATEITEM, file), 1) << "not told while written";
    HandlePostedMessages();
    ASSERT_TRUE(gui::WriteRecording(c, recording, "end"));
    const qint64 size = QFileInfo(file).size();
    QTRY_COMPARE_WITH_TIMEOUT(LastToldSize(listener, SHCNE_UPDATEITEM, file), size, 10000);
    recording.close();
    QTest::qWait(100);
    const qint64 limit = busy.elapsed() / 2000 + 1;
    EXPECT_LE(listener.Count(SHCNE_UPDATEITEM, file), limit) << "told more often than every 2 s";
    EXPECT_LE(listener.Count(SHCNE_UPDATEITEM, side), limit) << "the side file told more often than every 2 s";
    EXPECT_TRUE(SHChangeNotifyDeregister(id));
  }
}

// A window destroyed without deregistering loses its registration when the
// notifier next tells it something, also in the middle of telling what a
// folder made again under its name holds now.
TEST(ShellNotify, AWindowGoneWithoutDeregisteringIsDroppedSafely) {
  const QString root = Temp("gone-window"), beside = Temp("gone-window-beside");
  ASSERT_TRUE(QDir(root).mkpath("old1"));
  ASSERT_TRUE(QDir(root).mkpath("old2"));
  auto listener = std::make_unique<TListener>();
  const ULONG id = listener->Register(root, false, SHCNE_ALLEVENTS);
  ASSERT_NE(id, 0u);
  listener.reset();
  // The folder removed and made again with other folders, then a folder
  // made beside it: once that is told, the folder's change has been taken in.
  TListener other;
  const ULONG besideId = other.Register(beside, false, SHCNE_MKDIR);
  ASSERT_NE(besideId, 0u);
  ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("rm -r '%1' && mkdir -p '%1/new1' '%1/new2' && mkdir '%2/mark'")
                                                  .arg(root, beside)}));
  QTRY_COMPARE(other.Count(SHCNE_MKDIR, beside + "/mark"), 1);
  EXPECT_FALSE(SHChangeNotifyDeregister(id)) << "dropped with its window";
  // The folder is followed again for a registration made afterwards.
  const ULONG otherId = other.Register(root, false, SHCNE_MKDIR);
  ASSERT_NE(otherId, 0u);
  ASSERT_TRUE(QDir(root).mkpath("later"));
  QTRY_COMPARE(other.Count(SHCNE_MKDIR, root + "/later"), 1);
  EXPECT_TRUE(SHChangeNotifyDeregister(otherId));
  EXPECT_TRUE(SHChangeNotifyDeregister(besideId));
}

// More events than the kernel's queue holds while the program is busy: the
// queue overflows and what came after is lost. Every watched folder is read
// again, so a folder made meanwhile elsewhere is told all the same.
TEST(ShellNotify, AQueueOverflowListsTheWatchedFoldersAgain) {
  QFile limit("/proc/sys/fs/inotify/max_queued_events");
  const int queued = limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toInt() : 0;
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "queue of " << queued << " events";
  const QString busy = Temp("overflow-busy"), quiet = Temp("overflow-quiet");
  TListener listener;
  const ULONG busyId = listener.Register(busy, false, SHCNE_MKDIR | SHCNE_UPDATEDIR);
  const ULONG quietId = listener.Register(quiet, false, SHCNE_MKDIR | SHCNE_UPDATEDIR);
  ASSERT_NE(busyId, 0u);
  ASSERT_NE(quietId, 0u);
  // One process, while this thread reads nothing: files made in the busy
  // folder past the queue's size, then a folder in the quiet one.
  const QString script = QStringLiteral("cd '%1' && i=0 && while [ $i -lt %2 ]; do : > f$i; i=$((i+1)); done && mkdir '%3/made'")
                             .arg(busy)
                             .arg(queued + 1000)
                             .arg(quiet);
  ASSERT_EQ(0, QProcess::execute("sh", {"-c", script}));
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_MKDIR, quiet + "/made"), 1, 20000);
  EXPECT_TRUE(SHChangeNotifyDeregister(busyId));
  EXPECT_TRUE(SHChangeNotifyDeregister(quietId));
  QDir(busy).removeRecursively();
}

// A folder reached under two names (a link to it beside it, both listed by a
// tree) is one watch of the system's: changes in it reach the folder under
// each name it is watched by.
TEST(ShellNotify, AFolderWatchedUnderTwoNamesIsFollowedUnderEach) {
  const QString root = Temp("two-names");
  ASSERT_TRUE(QDir(root).mkpath("real/inner"));
  ASSERT_TRUE(QFile::link(root + "/real", root + "/alias"));
  ASSERT_TRUE(QFile::link(".", root + "/real/self"));
  TListener listener;
  const ULONG id = listener.Register(root, true, SHCNE_MKDIR | SHCNE_RMDIR | SHCNE_UPDATEDIR);
  ASSERT_NE(id, 0u);
  OpenThroughShell(root);
  OpenThroughShell(root + "/real");
  QCoreApplication::processEvents();
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/real/made"}));
  QTRY_COMPARE(listener.Count(SHCNE_MKDIR, root + "/real/made"), 1);
  OpenThroughShell(root + "/alias");
  QCoreApplication::processEvents();
  ASSERT_EQ(0, QProcess::execute("rmdir", {root + "/real/inner"}));
  QTRY_COMPARE(listener.Count(SHCNE_RMDIR, root + "/real/inner"), 1);
  QTRY_COMPARE(listener.Count(SHCNE_RMDIR, root + "/alias/inner"), 1);
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
}

using trellant::test::RefuseInotify;

// Runs the test again in a process of its own that gets no inotify
// instance (the notifier is made once a process): true in that process,
// where the test's body runs; here false, once that process has passed.
bool InAProcessWithoutInotify() {
  if (qEnvironmentVariableIsSet("TRELLANT_TEST_NO_INOTIFY")) {
    if (!RefuseInotify()) {
      ADD_FAILURE() << std::strerror(errno);
      return false;
    }
    if (::inotify_init1(IN_CLOEXEC) >= 0) {
      ADD_FAILURE() << "an inotify instance was had all the same";
      return false;
    }
    return true;
  }
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TRELLANT_TEST_NO_INOTIFY", "1");
  for (const char *name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHUFFLE", "TRELLANT_TEST_HOME"})
    environment.remove(name);
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
  EXPECT_TRUE(child.waitForFinished(180000)) << "the process without inotify did not end";
  const QByteArray output = child.readAll();
  EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && output.contains("[  PASSED  ] 1 test."))
      << output.toStdString();
  return false;
}

// Without an inotify instance (the user's limit of them reached, by other
// programs too) every folder registered is still followed: looked at every
// few seconds, which the log says once.
TEST(ShellNotify, WithoutInotifyFoldersAreLookedAtEveryFewSeconds) {
  if (!InAProcessWithoutInotify()) return;
  QStringList log;
  static QStringList *s_log = nullptr;
  s_log = &log;
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
    if (s_log) s_log->push_back(text);
  });
  const auto restore = qScopeGuard([&] {
    qInstallMessageHandler(previous);
    s_log = nullptr;
  });
  const QString root = Temp("polled"), other = Temp("polled-other");
  ASSERT_TRUE(QDir(root).mkpath("old"));
  TListener listener;
  const LONG events = SHCNE_CREATE | SHCNE_DELETE | SHCNE_MKDIR | SHCNE_RMDIR | SHCNE_UPDATEITEM;
  const ULONG id = listener.Register(root, false, events);
  const ULONG otherId = listener.Register(other, false, events);
  ASSERT_NE(id, 0u);
  ASSERT_NE(otherId, 0u);
  ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && echo made > file.mpg && mkdir new && rmdir old").arg(root)}));
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_CREATE, root + "/file.mpg"), 1, 15000);
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_MKDIR, root + "/new"), 1, 15000);
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_RMDIR, root + "/old"), 1, 15000);
  ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("echo more >> '%1/file.mpg' && mkdir '%2/made'").arg(root, other)}));
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_UPDATEITEM, root + "/file.mpg"), 1, 15000);
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_MKDIR, other + "/made"), 1, 15000);
  ASSERT_EQ(0, QProcess::execute("rm", {root + "/file.mpg"}));
  QTRY_COMPARE_WITH_TIMEOUT(listener.Count(SHCNE_DELETE, root + "/file.mpg"), 1, 15000);
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
  EXPECT_TRUE(SHChangeNotifyDeregister(otherId));
  // Said once, however many folders are looked at.
  EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const QString &line) { return line.contains("inotify"); }))
      << log.join('\n').toStdString();
}

// What the looks without inotify read: how often each folder, and whether
// on the window's thread. Shared with the looks' threads, which may outlive
// a test.
struct TLooks {
  std::mutex lock;
  std::condition_variable released;
  std::map<QString, int> count;
  QString hangOn;              // a look at this folder waits until it is released
  int waiting = 0;             // looks waiting for it now
  bool windowsThread = false;  // a look read a folder on the window's thread
  // Called on the window's thread.
  static std::shared_ptr<TLooks> Follow() {
    auto looks = std::make_shared<TLooks>();
    shell::SetFolderLookHook([looks, windows = std::this_thread::get_id()](const QString &folder) {
      std::unique_lock<std::mutex> guard(looks->lock);
      ++looks->count[folder];
      // Never wait on the window's thread: that is the fault looked for, and
      // waiting there would hang the test instead of failing it.
      if (std::this_thread::get_id() == windows) {
        looks->windowsThread = true;
        return;
      }
      if (folder != looks->hangOn) return;
      ++looks->waiting;
      looks->released.wait(guard, [&] { return folder != looks->hangOn; });
      --looks->waiting;
    });
    return looks;
  }
  int Count(const QString &folder) {
    std::lock_guard<std::mutex> guard(lock);
    return count[folder];
  }
  int Waiting() {
    std::lock_guard<std::mutex> guard(lock);
    return waiting;
  }
  // Every folder looked at at least this often.
  bool AllLookedAt(const QStringList &folders, int times) {
    std::lock_guard<std::mutex> guard(lock);
    return std::all_of(folders.begin(), folders.end(), [&](const QString &f) { return count[f] >= times; });
  }
};

// Looks as the 3 s timer does, once per check.
bool Look() {
  shell::LookAtFoldersNow();
  return true;
}

bool Append(const QString &path, const QByteArray &text) {
  QFile file(path);
  return file.open(QIODevice::Append) && file.write(text) == text.size();
}

// What a window was told, one line each, in a fixed order.
std::string Told(const std::vector<Notification> &seen) {
  QStringList out;
  for (const Notification &n : seen) out << QStringLiteral("%1 %2 %3").arg(n.event).arg(n.a, n.b).trimmed();
  out.sort();
  return out.join('\n').toStdString();
}

// Without inotify the watched folders are read on a worker thread, and only
// what changed is told, as inotify's events would tell it: a folder that
// stayed as it was is not told again and again (a tree would refresh every
// open folder at each look).
TEST(ShellNotify, WithoutInotifyOnlyWhatChangedIsToldFromAnotherThread) {
  if (!InAProcessWithoutInotify()) return;
  const QString root = Temp("looked"), other = Temp("looked-other");
  ASSERT_TRUE(QDir(root).mkpath("open/inner"));
  ASSERT_TRUE(QDir(root).mkpath("shut"));
  for (const QString &file : {root + "/clip.mpg", root + "/gone.mpg", root + "/old.mpg", other + "/a.mpg"})
    ASSERT_TRUE(Append(file, "made"));
  const std::shared_ptr<TLooks> looks = TLooks::Follow();
  const auto unhook = qScopeGuard([] { shell::SetFolderLookHook(nullptr); });
  TListener listener;
  const ULONG id = listener.Register(root, true, SHCNE_ALLEVENTS);
  const ULONG otherId = listener.Register(other, false, SHCNE_ALLEVENTS);
  ASSERT_NE(id, 0u);
  ASSERT_NE(otherId, 0u);
  // Watched: the two folders and the opened one in full; the sub-folders a
  // tree lists from them (their expand buttons) lightly.
  OpenThroughShell(root);
  OpenThroughShell(root + "/open");
  QCoreApplication::processEvents();
  const QStringList watched = {root, other, root + "/open", root + "/open/inner", root + "/shut"};
  // A look begins once the one before it has handed over what it found:
  // every folder read twice more, what was found so far has been told.
  auto settle = [&] {
    const int times = looks->Count(root) + 2;
    QTRY_VERIFY(Look() && looks->AllLookedAt(watched, times));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
  };
  settle();
  EXPECT_EQ("", Told(listener.seen)) << "told of folders that did not change";

  // One folder changes in every way a look can see; its light sub-folder
  // gains a sub-folder of its own. (Changed by this process: a look sees
  // the same.)
  ASSERT_TRUE(Append(root + "/clip.mpg", "more"));
  ASSERT_TRUE(QFile::remove(root + "/gone.mpg"));
  ASSERT_TRUE(QFile::rename(root + "/old.mpg", root + "/new.mpg"));
  // Made whole elsewhere: a look between its making and its writing would
  // rightly tell it updated as well.
  const QString aside = Temp("looked-aside");
  ASSERT_TRUE(Append(aside + "/made.mpg", "made"));
  ASSERT_TRUE(QFile::rename(aside + "/made.mpg", root + "/made.mpg"));
  ASSERT_TRUE(QDir(root).mkdir("shut/sub"));
  const std::vector<Notification> changes = {{SHCNE_UPDATEITEM, root + "/clip.mpg", {}},
                                             {SHCNE_DELETE, root + "/gone.mpg", {}},
                                             {SHCNE_RENAMEITEM, root + "/old.mpg", root + "/new.mpg"},
                                             {SHCNE_CREATE, root + "/made.mpg", {}},
                                             {SHCNE_UPDATEDIR, root + "/shut", {}}};
  QTRY_VERIFY_WITH_TIMEOUT(Look() && listener.seen.size() >= changes.size(), 15000);
  settle();
  EXPECT_EQ(Told(changes), Told(listener.seen));
  {
    std::lock_guard<std::mutex> guard(looks->lock);
    EXPECT_FALSE(looks->windowsThread) << "a folder was read on the window's thread";
  }
  EXPECT_TRUE(SHChangeNotifyDeregister(id));
  EXPECT_TRUE(SHChangeNotifyDeregister(otherId));
}

// An entry removed or renamed while a look lists its folder, after its
// name was read and before it was asked about, is told as what happened,
// once: not as another item made at its name and removed again at the
// next look, and a rename not as a removal.
TEST(ShellNotify, WithoutInotifyAnEntryGoneWhileListedIsToldOnce) {
  if (!InAProcessWithoutInotify()) return;
  struct TCase {
    const char *name;
    std::function<bool(const QString &file)> change;
    std::vector<Notification> told;  // relative to the folder
  };
  const std::vector<TCase> cases = {
      {"removed", [](const QString &file) { return QFile::remove(file); }, {{SHCNE_DELETE, "gone.mpg", {}}}},
      {"renamed",
       [](const QString &file) { return QFile::rename(file, QFileInfo(file).dir().filePath("moved.mpg")); },
       {{SHCNE_RENAMEITEM, "gone.mpg", "moved.mpg"}}},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.name);
    const QString root = Temp(QStringLiteral("listed-%1").arg(c.name));
    for (const QString &file : {root + "/gone.mpg", root + "/kept.mpg"}) ASSERT_TRUE(Append(file, "made"));
    struct TChanger {
      std::mutex lock;
      int looks = 0;     // of the folder
      QString changeAt;  // changed when a look comes to it
      bool changed = false;
    };
    const auto changer = std::make_shared<TChanger>();
    shell::SetFolderLookHook([changer, root, change = c.change](const QString &path) {
      std::lock_guard<std::mutex> guard(changer->lock);
      if (path == root) ++changer->looks;
      if (path != changer->changeAt) return;
      changer->changed = change(path);
      changer->changeAt.clear();
    });
    const auto unhook = qScopeGuard([] { shell::SetFolderLookHook(nullptr); });
    auto looks = [&] {
      std::lock_guard<std::mutex> guard(changer->lock);
      return changer->looks;
    };
    TListener listener;
    const ULONG id = listener.Register(root, false, SHCNE_ALLEVENTS);
    ASSERT_NE(id, 0u);
    // The folder read twice more: what the first of those looks found has
    // been handed over.
    auto settle = [&] {
      const int times = looks() + 2;
      QTRY_VERIFY(Look() && looks() >= times);
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents();
    };
    settle();
    EXPECT_EQ("", Told(listener.seen));
    {
      std::lock_guard<std::mutex> guard(changer->lock);
      changer->changeAt = root + "/gone.mpg";
    }
    QTRY_VERIFY(Look() && [&] {
      std::lock_guard<std::mutex> guard(changer->lock);
      return changer->changed;
    }());
    settle();
    settle();
    std::vector<Notification> told;
    for (const Notification &n : c.told)
      told.push_back({n.event, root + "/" + n.a, n.b.isEmpty() ? QString() : root + "/" + n.b});
    EXPECT_EQ(Told(told), Told(listener.seen));
    EXPECT_TRUE(SHChangeNotifyDeregister(id));
  }
}

// A folder that does not answer (a mount gone) holds only the look that
// asked it: the window's events go on, the other folders' changes are told,
// it is not asked again while that look waits, deregistering returns, and
// the program ends with the look still waiting.
TEST(ShellNotify, WithoutInotifyAFolderThatDoesNotAnswerHoldsNothingElse) {
  if (!InAProcessWithoutInotify()) return;
  // The hanging folder sorts first: a look reaches it before the other.
  const QString hung = Temp("looks-hung"), live = Temp("looks-live");
  const std::shared_ptr<TLooks> looks = TLooks::Follow();
  TListener listener;
  const ULONG hungId = listener.Register(hung, false, SHCNE_ALLEVENTS);
  const ULONG liveId = listener.Register(live, false, SHCNE_ALLEVENTS);
  ASSERT_NE(hungId, 0u);
  ASSERT_NE(liveId, 0u);
  {
    std::lock_guard<std::mutex> guard(looks->lock);
    looks->hangOn = hung;
  }
  QTRY_VERIFY(Look() && looks->Waiting() == 1);
  // The window's event loop turns meanwhile.
  int turns = 0;
  QTimer turning;
  QObject::connect(&turning, &QTimer::timeout, [&] { ++turns; });
  turning.start(10);
  QTRY_VERIFY(turns >= 3);
  ASSERT_TRUE(QDir(live).mkdir("made"));
  QTRY_VERIFY_WITH_TIMEOUT(Look() && listener.Count(SHCNE_MKDIR, live + "/made") == 1, 15000);
  const int liveLooks = looks->Count(live);
  QTRY_VERIFY(Look() && looks->Count(live) > liveLooks + 2);
  EXPECT_EQ(1, looks->Waiting());
  EXPECT_EQ(1, looks->Count(hung)) << "asked again while a look waits for it";
  EXPECT_TRUE(SHChangeNotifyDeregister(hungId));
  EXPECT_TRUE(SHChangeNotifyDeregister(liveId));
  QCoreApplication::processEvents();
  Look();
  EXPECT_EQ(1, looks->Waiting()) << "still waiting as the process ends";
  std::lock_guard<std::mutex> guard(looks->lock);
  EXPECT_FALSE(looks->windowsThread) << "a folder was read on the window's thread";
}

// Registers the window for Computer's events (volumes included); each
// message lands in seen.
ULONG WatchComputer(QWidget &window, std::vector<Notification> &seen) {
  HWND h = vcl::HandleOf(&window);
  vcl::HandleFromHwnd(h)->SetHandler([&seen](vcl::TMessage &m) {
    auto *lists = reinterpret_cast<LPITEMIDLIST *>(m.WParam);
    seen.push_back({static_cast<LONG>(m.LParam), shell::PathFromList(lists[0]), {}});
    return true;
  });
  List computer;
  SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer.p);
  SHChangeNotifyEntry entries[] = {{computer.p, TRUE}};
  return SHChangeNotifyRegister(h, SHCNRF_ShellLevel, 0x301F9, DM_SHELLNOTIFY, 1, entries);
}

TEST(ShellNotify, VolumeArrivalAndRemoval) {
  QString mount = Temp("disc");
  // The notifier's timer polls on a thread of its own.
  std::mutex volumesLock;
  std::vector<shell::TVolume> volumes;
  shell::SetVolumeSource([&] {
    std::lock_guard<std::mutex> guard(volumesLock);
    return volumes;
  });
  shell::PollVolumesNow();
  QWidget window;
  std::vector<Notification> seen;
  const ULONG id = WatchComputer(window, seen);
  ASSERT_NE(id, 0u);
  {
    std::lock_guard<std::mutex> guard(volumesLock);
    volumes.push_back({mount, "VIDEO_CD", "iso9660", true});
  }
  shell::PollVolumesNow();
  QTRY_COMPARE(seen.size(), size_t(1));
  EXPECT_EQ(seen[0].event, SHCNE_MEDIAINSERTED);
  EXPECT_EQ(seen[0].a, mount);
  // The disc is now a location of its own under Computer.
  List inside(shell::ListFromPath(mount));
  IShellFolder *desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  EXPECT_EQ(Name(desktop, inside.p, SHGDN_NORMAL), "VIDEO_CD");
  desktop->Release();
  {
    std::lock_guard<std::mutex> guard(volumesLock);
    volumes.clear();
  }
  shell::PollVolumesNow();
  QTRY_COMPARE(seen.size(), size_t(2));
  EXPECT_EQ(seen[1].event, SHCNE_MEDIAREMOVED);
  SHChangeNotifyDeregister(id);
  shell::SetVolumeSource(nullptr);
}

// The timer's poll asks on a worker thread: a volume source that hangs (a
// hung network mount) does not hold the caller, a poll while one is out asks
// nothing, and the answer arrives as the usual message.
TEST(ShellNotify, VolumePollDoesNotWaitForAHungMount) {
  const QString mount = Temp("slow-disc");
  shell::SetVolumeSource([] { return std::vector<shell::TVolume>{}; });
  shell::PollVolumesNow();
  QWidget window;
  std::vector<Notification> seen;
  const ULONG id = WatchComputer(window, seen);
  ASSERT_NE(id, 0u);

  std::atomic<int> asked{0};
  std::atomic<bool> answer{false};
  shell::SetVolumeSource([&asked, &answer, mount] {
    ++asked;
    while (!answer) std::this_thread::yield();
    return std::vector<shell::TVolume>{{mount, "SLOW", "iso9660", true}};
  });
  shell::PollVolumesInBackground();  // returns while the source hangs
  shell::PollVolumesInBackground();
  QTRY_COMPARE(asked.load(), 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(seen.empty());
  answer = true;
  QTRY_COMPARE(seen.size(), size_t(1));
  EXPECT_EQ(seen[0].event, SHCNE_MEDIAINSERTED);
  EXPECT_EQ(seen[0].a, mount);
  EXPECT_EQ(1, asked.load());

  shell::SetVolumeSource([] { return std::vector<shell::TVolume>{}; });
  shell::PollVolumesNow();
  SHChangeNotifyDeregister(id);
  shell::SetVolumeSource(nullptr);
}

// The first listing asks on a worker thread too: a mount that hangs at
// start-up holds the first caller a moment only, and its volumes arrive as
// the usual messages once it answers.
TEST(ShellNotify, FirstListingDoesNotWaitForAHungMount) {
  const QString mount = Temp("late-disc");
  // Shared: a timer poll may still call the source after the test.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  shell::SetVolumeSource([answer, mount] {
    // Bounded, so that a caller that waits for it fails the test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*answer && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::vector<shell::TVolume>{{mount, "LATE", "iso9660", true}};
  });
  EXPECT_TRUE(shell::MountedVolumes().empty());
  QWidget window;
  std::vector<Notification> seen;
  const ULONG id = WatchComputer(window, seen);
  ASSERT_NE(id, 0u);
  *answer = true;
  QTRY_COMPARE(seen.size(), size_t(1));
  EXPECT_EQ(seen[0].event, SHCNE_MEDIAINSERTED);
  EXPECT_EQ(seen[0].a, mount);
  ASSERT_EQ(1u, shell::MountedVolumes().size());
  EXPECT_EQ(mount, shell::MountedVolumes()[0].path);

  shell::SetVolumeSource([] { return std::vector<shell::TVolume>{}; });
  shell::PollVolumesNow();
  SHChangeNotifyDeregister(id);
  shell::SetVolumeSource(nullptr);
}

// The volume poll reads the mount table and asks only the mounts the tree
// shows (devices and discs): a network mount is never asked. A device that
// never answers holds back only the poll that asked it: a later poll skips
// it (a mount that hangs holds one thread, and is not asked again until that
// thread is back), and volumes keep coming, also while several hang and
// after a first listing that never answered.
TEST(ShellNotify, AHungMountHoldsBackOnlyThePollThatAskedIt) {
  const QString disk = Temp("usb-disk"), dead = Temp("dead-disk"), dead2 = Temp("dead-disk-2"), disc = Temp("new-disc"),
                network = Temp("network");
  // Shared with the poll threads, which may outlive the test.
  struct TMounts {
    std::mutex lock;
    std::condition_variable released;
    std::vector<shell::TMountEntry> table;
    std::set<QString> hanging;
    std::vector<QString> asked;
    int reads = 0;
    int Asked(const QString &path) {
      std::lock_guard<std::mutex> guard(lock);
      return static_cast<int>(std::count(asked.begin(), asked.end(), path));
    }
    int Reads() {
      std::lock_guard<std::mutex> guard(lock);
      return reads;
    }
    void Release(const QString &path) {
      std::lock_guard<std::mutex> guard(lock);
      hanging.erase(path);
      released.notify_all();
    }
  };
  auto mounts = std::make_shared<TMounts>();
  mounts->table = {{"/dev/sdz1", disk, "ext4"}, {"server:/export", network, "nfs"}, {"/dev/sdy1", dead, "ext4"}};
  mounts->hanging = {dead, dead2};
  shell::SetVolumeSource(nullptr);
  shell::SetMountSource(
      [mounts] {
        std::lock_guard<std::mutex> guard(mounts->lock);
        ++mounts->reads;
        return mounts->table;
      },
      [mounts](const QString &path) {
        std::unique_lock<std::mutex> guard(mounts->lock);
        mounts->asked.push_back(path);
        // Bounded, so that a poll that waits for it fails the test instead of hanging it.
        mounts->released.wait_for(guard, std::chrono::seconds(30), [&] { return !mounts->hanging.count(path); });
        return true;
      });
  auto has = [](const QString &path) {
    for (const shell::TVolume &v : shell::MountedVolumes())
      if (v.path == path) return true;
    return false;
  };
  // Polls as the 2 s timer does, once per check.
  auto tick = [] {
    shell::PollVolumesInBackground();
    return true;
  };

  EXPECT_TRUE(shell::MountedVolumes().empty()) << "the first listing hangs on the dead disk";
  QWidget window;
  std::vector<Notification> seen;
  const ULONG id = WatchComputer(window, seen);
  ASSERT_NE(id, 0u);
  QTRY_VERIFY_WITH_TIMEOUT(tick() && !seen.empty(), 10000);
  EXPECT_EQ(SHCNE_DRIVEADD, seen[0].event);
  EXPECT_EQ(disk, seen[0].a);
  EXPECT_TRUE(has(disk));
  EXPECT_FALSE(has(dead)) << "a volume that does not answer is not shown";
  EXPECT_EQ(1, mounts->Asked(dead)) << "a mount that hangs is not asked again";
  EXPECT_EQ(0, mounts->Asked(network)) << "a mount the tree does not show is never asked";

  // A second dead disk, then a disc: the disc arrives while both disks hang,
  // each of them asked once (a thread each), and the polls go on.
  {
    std::lock_guard<std::mutex> guard(mounts->lock);
    mounts->table.push_back({"/dev/sdx1", dead2, "ext4"});
    mounts->table.push_back({"/dev/sr0", disc, "iso9660"});
  }
  auto saw = [&](LONG event, const QString &path) {
    return std::any_of(seen.begin(), seen.end(), [&](const Notification &n) { return n.event == event && n.a == path; });
  };
  QTRY_VERIFY_WITH_TIMEOUT(tick() && saw(SHCNE_MEDIAINSERTED, disc), 10000);
  EXPECT_TRUE(has(disc));
  EXPECT_EQ(1, mounts->Asked(dead2));
  const int reads = mounts->Reads();
  QTRY_VERIFY_WITH_TIMEOUT(tick() && mounts->Reads() > reads + 2, 10000);
  EXPECT_EQ(1, mounts->Asked(dead)) << "a mount that hangs is not asked again";
  EXPECT_EQ(1, mounts->Asked(dead2));
  // The first dead disk answers at last: it arrives and is asked again.
  mounts->Release(dead);
  QTRY_VERIFY_WITH_TIMEOUT(tick() && saw(SHCNE_DRIVEADD, dead), 10000);
  EXPECT_TRUE(has(dead));
  EXPECT_TRUE(has(disc));
  EXPECT_EQ(1, mounts->Asked(dead2));
  EXPECT_EQ(0, mounts->Asked(network));

  mounts->Release(dead2);
  SHChangeNotifyDeregister(id);
  shell::SetMountSource(nullptr, nullptr);
  shell::SetVolumeSource([] { return std::vector<shell::TVolume>{}; });
  shell::PollVolumesNow();
  shell::SetVolumeSource(nullptr);
}

}  // namespace
