// The item-list helpers, the stored folder setting and the folder tree over
// a temporary folder: folders only, filled lazily, rename, delete to the
// trash, "New Folder n", and changes made by another process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QContextMenuEvent>
#include <QCursor>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <QTest>
#include <cstring>
#include <vector>

#include "ApplicationConfigure.h"
#include "Folderexplorer.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "Shwrapper.h"
#include "gui_test.h"
#include "vcl/prompt.h"
#include "prompts_with_events.h"

namespace {

// A list of items with the given sizes (each filled with its index).
LPITEMIDLIST MakeList(const std::vector<USHORT> &sizes) {
  UINT total = 2;
  for (USHORT s : sizes) total += s;
  auto *bytes = static_cast<BYTE *>(CoTaskMemAlloc(total));
  std::memset(bytes, 0, total);
  BYTE *at = bytes;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::memcpy(at, &sizes[i], 2);
    std::memset(at + 2, static_cast<int>(i + 1), sizes[i] - 2u);
    at += sizes[i];
  }
  return reinterpret_cast<LPITEMIDLIST>(bytes);
}

bool WaitUntil(const std::function<bool()> &done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QStringList ChildNames(QTreeWidgetItem *node) {
  QStringList names;
  for (int i = 0; i < node->childCount(); ++i) names << node->child(i)->text(0);
  return names;
}

// The in-place editor open in the tree, null when none.
QLineEdit *OpenEditor(QTreeWidget &tree) {
  for (QLineEdit *editor : tree.viewport()->findChildren<QLineEdit *>())
    if (editor->isVisible()) return editor;
  return nullptr;
}

}  // namespace

TEST(ItemLists, SizesCountsAndCopies) {
  LPITEMIDLIST desktop = MakeList({});
  EXPECT_EQ(2u, GetPidlSize(desktop));
  EXPECT_EQ(0u, GetPidlItemCount(desktop));
  EXPECT_TRUE(IsDesktopPidl(desktop));
  EXPECT_EQ(0u, GetPidlSize(nullptr));

  LPITEMIDLIST two = MakeList({20, 30});
  EXPECT_EQ(52u, GetPidlSize(two));
  EXPECT_EQ(2u, GetPidlItemCount(two));
  EXPECT_EQ(reinterpret_cast<BYTE *>(two) + 20, reinterpret_cast<BYTE *>(GetLastItemId(two)));
  EXPECT_EQ(reinterpret_cast<BYTE *>(two) + 20, reinterpret_cast<BYTE *>(GetNextItemId(two)));

  // Concatenation with a null first list copies the second.
  LPITEMIDLIST copy = ConcatPidls(nullptr, two);
  EXPECT_TRUE(PidlsEqual(copy, two));
  LPITEMIDLIST ten = MakeList({10});
  LPITEMIDLIST three = ConcatPidls(two, ten);
  FreePidl(ten);
  EXPECT_EQ(62u, GetPidlSize(three));
  LPITEMIDLIST head = CopyPidlItems(three, 2);
  EXPECT_TRUE(PidlsEqual(head, two));
  EXPECT_EQ(nullptr, CopyPidlItems(desktop, 1));
  EXPECT_FALSE(PidlsEqual(two, nullptr));
  for (LPITEMIDLIST l : {desktop, two, copy, three, head}) FreePidl(l);
}

// A stored list is walked only within the bytes that were read: one without
// its terminator, with an item running past the end or an item without data
// is refused.
TEST(ItemLists, StoredListsAreWalkedWithinTheirSize) {
  struct Case {
    const char *what;
    std::vector<BYTE> bytes;
    UINT size;
  } cases[] = {
      {"two items", {5, 0, 'F', 'a', 'b', 4, 0, 'F', 'c', 0, 0}, 11},
      {"the desktop", {0, 0}, 2},
      {"no terminator", {5, 0, 'F', 'a', 'b', 4, 0, 'F', 'c'}, 0},
      {"terminator cut in half", {4, 0, 'F', 'a', 0}, 0},
      {"oversized item", {200, 0, 'F', 'a', 0, 0}, 0},
      {"item of one byte", {1, 0, 0, 0}, 0},
      {"empty block", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the bytes read, in a block of their own (the sanitizer sees a
    // read past it).
    auto *block = static_cast<BYTE *>(CoTaskMemAlloc(std::max<size_t>(c.bytes.size(), 1)));
    if (!c.bytes.empty()) std::memcpy(block, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.size, GetPidlSizeWithin(reinterpret_cast<LPCITEMIDLIST>(block), static_cast<UINT>(c.bytes.size())));
    CoTaskMemFree(block);
  }
}

TEST(ItemLists, PrefixesAndParentsOfRealFolders) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("c/a") && QDir(dir.path()).mkpath("c/b") && QDir(dir.path()).mkpath("d/a"));
  LPITEMIDLIST ca = PathToPidl(dir.filePath("c/a")), cb = PathToPidl(dir.filePath("c/b")),
               da = PathToPidl(dir.filePath("d/a")), c = PathToPidl(dir.filePath("c"));
  ASSERT_TRUE(ca && cb && da && c);
  EXPECT_TRUE(PidlsShareParent(ca, cb));
  EXPECT_FALSE(PidlsShareParent(ca, da));
  EXPECT_TRUE(PidlHasPrefix(ca, c));
  EXPECT_FALSE(PidlHasPrefix(da, c));
  EXPECT_FALSE(PidlHasPrefix(c, ca));
  LPCITEMIDLIST rest = GetRelativePidl(c, ca);
  ASSERT_NE(nullptr, rest);
  EXPECT_EQ(1u, GetPidlItemCount(rest));
  EXPECT_EQ(nullptr, GetRelativePidl(c, da));
  EXPECT_EQ(0, ComparePidls(ca, ca));
  EXPECT_NE(0, ComparePidls(ca, cb));
  EXPECT_EQ(QDir(dir.filePath("c/a")).absolutePath(), PidlToPath(ca));
  EXPECT_EQ(nullptr, PathToPidl(dir.filePath("missing")));
  for (LPITEMIDLIST l : {ca, cb, da, c}) FreePidl(l);
}

// The tree's folder goes to the settings store as its list and comes back
// as the same folder.
TEST(ItemLists, StoredFolderRoundTrip) {
  QTemporaryDir dir;
  const QString folder = QDir(dir.path()).filePath(QStringLiteral("Vidéos ü"));
  ASSERT_TRUE(QDir().mkpath(folder));
  LPITEMIDLIST list = PathToPidl(folder);
  ASSERT_NE(nullptr, list);
  TApplicationConfigure store;
  ASSERT_TRUE(store.WriteBinary(DM_CONFIGURE_EXPLORERPIDL, list, GetPidlSize(list)));
  LONG size = 0;
  ASSERT_TRUE(store.ReadBinary(DM_CONFIGURE_EXPLORERPIDL, nullptr, &size));
  EXPECT_EQ(static_cast<LONG>(GetPidlSize(list)), size);
  LPITEMIDLIST back = AllocPidl(size);
  ASSERT_TRUE(store.ReadBinary(DM_CONFIGURE_EXPLORERPIDL, back, &size));
  EXPECT_TRUE(PidlsEqual(list, back));
  EXPECT_EQ(folder, PidlToPath(back));
  FreePidl(list);
  FreePidl(back);
}

TEST(ItemLists, DiscRecognition) {
  struct Case {
    QStringList names;
    int vcd, svcd, dvd;
  } cases[] = {
      {{"CDI", "EXT", "MPEGAV", "SEGMENT", "VCD"}, 2, -1, -1},
      {{"CDI", "EXT", "MPEG2", "SEGMENT", "SVCD"}, -1, 2, -1},
      {{"EXT", "HQVCD", "MPEG2"}, -1, 2, -1},
      {{"AUDIO_TS", "VIDEO_TS"}, -1, -1, 1},
      {{"VIDEO_RM", "VIDEO_TS"}, -1, -1, 1},
      {{"VIDEO_TS"}, -1, -1, -1},
      {{"MPEGAV", "VCD"}, -1, -1, -1},   // no SEGMENT
      {{"mpegav", "vcd", "segment"}, -1, -1, -1},  // case matters
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.names.join(' ').toStdString());
    EXPECT_EQ(c.vcd, TFolderExplorer::GetVCDFileNode(c.names));
    EXPECT_EQ(c.svcd, TFolderExplorer::GetSVCDFileNode(c.names));
    EXPECT_EQ(c.dvd, TFolderExplorer::GetDVDFileNode(c.names));
  }
}

class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = QDir(dir.path()).absolutePath();
    for (const char *sub : {"movies/2020", "movies/2021", "music", ".hidden", "empty"}) QDir(root).mkpath(sub);
    QFile file(root + "/clip.mpg");
    file.open(QIODevice::WriteOnly);
    file.write("x");
    file.close();
    tree.resize(300, 400);
    tree.OnChangeFolder = [this](const QString &p) { changes << p; };
    tree.OnRenameFolder = [this](const QString &p) { renames << p; };
    tree.Load();
    tree.show();
  }
  QTreeWidgetItem *Node(const QString &relative) {
    return tree.FindTreeNode(relative.isEmpty() ? root : root + "/" + relative);
  }

  QTemporaryDir dir;
  QString root;
  TFolderExplorer tree;
  QStringList changes, renames;
};

// Folders only, hidden ones left out, children made only when a node opens.
TEST_F(FolderTree, FoldersOnlyFilledLazily) {
  ASSERT_TRUE(tree.SetCurrentFolder(root));
  EXPECT_EQ(root, tree.CurrentFolder());
  ASSERT_EQ(1, changes.size());
  QTreeWidgetItem *node = tree.currentItem();
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(0, node->childCount()) << "not opened yet";
  node->setExpanded(true);
  EXPECT_EQ(QStringList({"empty", "movies", "music"}), ChildNames(node));
  QTreeWidgetItem *movies = Node("movies");
  ASSERT_NE(nullptr, movies);
  EXPECT_EQ(0, movies->childCount());
  movies->setExpanded(true);
  EXPECT_EQ(QStringList({"2020", "2021"}), ChildNames(movies));
  gui::SaveScreenshot(&tree);
}

// A selection that changes while the last change is still being reported
// (the handler lets the user's next keys through): reported after it, never
// inside it, and the last one wins.
TEST_F(FolderTree, ChangesDuringAReportFollowIt) {
  ASSERT_TRUE(tree.SetCurrentFolder(root));
  Node("")->setExpanded(true);
  changes.clear();
  int depth = 0, deepest = 0;
  tree.OnChangeFolder = [&](const QString &p) {
    changes << p;
    deepest = std::max(deepest, ++depth);
    // The user presses Down twice while the strip refills for the first.
    if (changes.size() == 1) {
      tree.setCurrentItem(Node("movies"));
      tree.setCurrentItem(Node("music"));
    }
    --depth;
  };
  tree.setCurrentItem(Node("empty"));
  EXPECT_EQ(1, deepest);
  EXPECT_EQ((root + "/empty|" + root + "/music").toStdString(), changes.join('|').toStdString());
  EXPECT_EQ(root + "/music", tree.CurrentFolder());
  EXPECT_EQ(Node("music"), tree.currentItem());
}

// The Computer node has no file-system path: selecting it is refused.
TEST_F(FolderTree, NodeWithoutPathIsRefused) {
  ASSERT_TRUE(tree.SetCurrentFolder(root));
  QTreeWidgetItem *before = tree.currentItem();
  tree.setCurrentItem(tree.topLevelItem(0));
  EXPECT_EQ(before, tree.currentItem());
  EXPECT_EQ(root, tree.CurrentFolder());
}

TEST_F(FolderTree, NewFolderNumbering) {
  ASSERT_TRUE(tree.SetCurrentFolder(root));
  QDir(root).mkdir("New Folder");
  QDir(root).mkdir("New Folder 2");
  EXPECT_EQ(root + "/New Folder 3", tree.OnFolderItemNewFolder(tree.currentItem()));
  EXPECT_TRUE(QDir(root + "/New Folder 3").exists());
  QTreeWidgetItem *made = Node("New Folder 3");
  ASSERT_NE(nullptr, made);
  // The new folder's name is being edited.
  QLineEdit *editor = OpenEditor(tree);
  ASSERT_NE(nullptr, editor);
  EXPECT_EQ(QStringLiteral("New Folder 3"), editor->text());
  EXPECT_TRUE(tree.visualItemRect(made).contains(editor->geometry().center()));
}

// Rename keeps the folder where it is: separators, "." and ".." are refused.
TEST_F(FolderTree, RenameInPlace) {
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/movies/2020"));
  for (const char *bad : {"../x", "a/b", ".", "..", "", "2021"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tree.RenameNode(Node("movies/2020"), QString::fromUtf8(bad)));
  }
  EXPECT_TRUE(QDir(root + "/movies/2020").exists());
  EXPECT_FALSE(QDir(root + "/x").exists());
  ASSERT_TRUE(tree.RenameNode(Node("movies/2020"), "old"));
  EXPECT_TRUE(QDir(root + "/movies/old").exists());
  EXPECT_NE(nullptr, Node("movies/old"));
  EXPECT_EQ(nullptr, Node("movies/2020"));
  // The selected folder was renamed: the new path is reported.
  ASSERT_FALSE(renames.isEmpty());
  EXPECT_EQ(root + "/movies/old", renames.last());
  EXPECT_EQ(root + "/movies/old", tree.CurrentFolder());
}

// Delete goes to the private trash (XDG_DATA_HOME) after the confirmation.
TEST_F(FolderTree, DeleteToTrash) {
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDYES);
  prompts.AnswerMessageBox(IDOK);
  ASSERT_TRUE(tree.DeleteNode(Node("music")));
  EXPECT_FALSE(QDir(root + "/music").exists());
  EXPECT_EQ(nullptr, Node("music"));
  const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files";
  EXPECT_TRUE(QDir(trash).entryList(QDir::Dirs | QDir::NoDotAndDotDot).filter("music").size() >= 1);
  // The selection went to the deleted folder's parent, reported as a change.
  EXPECT_EQ(Node(""), tree.currentItem());
  EXPECT_EQ(root, tree.CurrentFolder());
  EXPECT_EQ(root, changes.last());
}

// Delete on the selected folder (a real key press) asks, then moves it to
// the trash and selects its parent; answered No, nothing happens.
TEST_F(FolderTree, DeleteKeyRemovesTheSelectedFolder) {
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/movies/2021"));
  tree.setFocus();
  {
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDNO);
    QTest::keyClick(&tree, Qt::Key_Delete);
    ASSERT_EQ(1u, prompts.Asked().size());
    EXPECT_EQ(QStringLiteral("Confirm Delete"), prompts.Asked()[0].caption);
  }
  EXPECT_TRUE(QDir(root + "/movies/2021").exists());
  EXPECT_EQ(root + "/movies/2021", tree.CurrentFolder());
  {
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDYES);
    QTest::keyClick(&tree, Qt::Key_Delete);
    EXPECT_EQ(1u, prompts.Asked().size());
  }
  EXPECT_FALSE(QDir(root + "/movies/2021").exists());
  EXPECT_EQ(nullptr, Node("movies/2021"));
  EXPECT_EQ(Node("movies"), tree.currentItem());
  EXPECT_EQ(root + "/movies", tree.CurrentFolder());
  EXPECT_EQ(root + "/movies", changes.last());
}


// Another program removes a folder and makes it again: the tree has dropped
// the folder's node (its parent's children show it) and made a new one.
void RemakeFolder(TFolderExplorer &tree, const QString &path) {
  QTreeWidgetItem *parent = tree.FindTreeNode(QFileInfo(path).path());
  ASSERT_NE(nullptr, parent);
  const QString name = QFileInfo(path).fileName();
  ASSERT_TRUE(QDir().rmdir(path));
  ASSERT_TRUE(WaitUntil([&] { return !ChildNames(parent).contains(name); }));
  ASSERT_TRUE(QDir().mkdir(path));
  ASSERT_TRUE(WaitUntil([&] { return ChildNames(parent).contains(name); }));
}

// F2, Delete and the menu act on the node the user sees highlighted. A click
// on Computer (refused: it has no folder) leaves the strip's folder current
// underneath; F2, a typed name and Enter, and Delete then change nothing. A
// highlighted folder scrolled out of view opens no editor either.
TEST_F(FolderTree, KeysActOnTheHighlightedNodeOnly) {
  tree.resize(300, 160);
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
  QTreeWidgetItem *computer = tree.topLevelItem(0);
  auto clickComputer = [&] {
    tree.scrollToTop();
    const QRect row = tree.visualItemRect(computer);
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(row.left() + 8, row.center().y()));
  };
  clickComputer();
  ASSERT_EQ(QList<QTreeWidgetItem *>{computer}, tree.selectedItems());
  EXPECT_EQ(root + "/music", tree.CurrentFolder()) << "the strip keeps its folder";
  tree.setFocus();
  QTest::keyClick(&tree, Qt::Key_F2);
  EXPECT_EQ(nullptr, OpenEditor(tree));
  // Typed where the keys go: the editor when one opened, else the tree.
  auto keys = [&]() -> QWidget * {
    QWidget *editor = OpenEditor(tree);
    return editor ? editor : &tree;
  };
  QTest::keyClicks(keys(), "Videos");
  QTest::keyClick(keys(), Qt::Key_Return);
  ASSERT_TRUE(WaitUntil([&] { return OpenEditor(tree) == nullptr; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(QDir(root + "/music").exists());
  EXPECT_FALSE(QFileInfo::exists(root + "/Videos"));
  EXPECT_TRUE(renames.isEmpty());

  ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
  clickComputer();
  ASSERT_EQ(QList<QTreeWidgetItem *>{computer}, tree.selectedItems());
  {
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDYES);
    QTest::keyClick(&tree, Qt::Key_Delete);
    EXPECT_TRUE(prompts.Asked().empty());
  }
  EXPECT_TRUE(QDir(root + "/music").exists());

  // Highlighted, but out of view.
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
  tree.scrollToTop();
  QTreeWidgetItem *music = Node("music");
  ASSERT_EQ(QList<QTreeWidgetItem *>{music}, tree.selectedItems());
  ASSERT_FALSE(tree.viewport()->rect().intersects(tree.visualItemRect(music)));
  QTest::keyClick(&tree, Qt::Key_F2);
  EXPECT_EQ(nullptr, OpenEditor(tree));
}

// The keys that move through the tree (and a click) move its current item,
// the focus frame, with the highlight, and the shown folder follows it; a
// row that shows no folder (Computer) is highlighted and current while the
// shown folder stays. The next Down goes on from the row the user sees.
TEST_F(FolderTree, KeysAndClicksMoveTheCurrentItemWithTheHighlight) {
  tree.resize(300, 160);
  QTreeWidgetItem *computer = tree.topLevelItem(0);
  ASSERT_NE(nullptr, computer);
  auto lastRow = [&] {
    QTreeWidgetItem *last = tree.topLevelItem(tree.topLevelItemCount() - 1);
    while (last->isExpanded() && last->childCount() > 0) last = last->child(last->childCount() - 1);
    return last;
  };
  auto clickComputer = [&] {
    tree.scrollToTop();
    const QRect row = tree.visualItemRect(computer);
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, QPoint(row.left() + 8, row.center().y()));
  };
  struct Case {
    const char *what;
    QString from;  // the folder shown first
    std::function<void()> act;
    std::function<QTreeWidgetItem *()> lands;  // null: wherever the view's page is
  } cases[] = {
      {"Home", root + "/music", [&] { QTest::keyClick(&tree, Qt::Key_Home); }, [&] { return computer; }},
      {"End", root + "/music", [&] { QTest::keyClick(&tree, Qt::Key_End); }, lastRow},
      {"Page Up", root + "/music", [&] { QTest::keyClick(&tree, Qt::Key_PageUp); }, nullptr},
      {"Page Down", root + "/movies", [&] { QTest::keyClick(&tree, Qt::Key_PageDown); }, nullptr},
      {"Up onto Computer", QDir::homePath(), [&] { QTest::keyClick(&tree, Qt::Key_Up); }, [&] { return computer; }},
      {"click on Computer", root + "/music", clickComputer, [&] { return computer; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tree.SetCurrentFolder(c.from));
    Node("")->setExpanded(true);
    ASSERT_EQ(c.from, tree.CurrentFolder());
    tree.setFocus();
    QTreeWidgetItem *before = tree.currentItem();
    c.act();
    QTreeWidgetItem *landed = tree.currentItem();
    ASSERT_NE(nullptr, landed);
    if (c.lands) EXPECT_EQ(c.lands(), landed) << landed->text(0).toStdString();
    if (!c.lands) EXPECT_NE(before, landed);
    EXPECT_EQ(QList<QTreeWidgetItem *>{landed}, tree.selectedItems()) << "the highlight is elsewhere";
    const QString shown = TFolderExplorer::GetFolderPath(landed);
    EXPECT_EQ(shown.isEmpty() ? c.from : shown, tree.CurrentFolder());
    if (!shown.isEmpty()) EXPECT_EQ(shown, changes.value(changes.size() - 1));
    // Down goes on from there (End: there is nothing below).
    QTreeWidgetItem *below = tree.itemBelow(landed);
    if (!below) continue;
    QTest::keyClick(&tree, Qt::Key_Down);
    EXPECT_EQ(below, tree.currentItem()) << tree.currentItem()->text(0).toStdString();
    EXPECT_EQ(QList<QTreeWidgetItem *>{below}, tree.selectedItems());
    const QString next = TFolderExplorer::GetFolderPath(below);
    if (!next.isEmpty()) {
      EXPECT_EQ(next, tree.CurrentFolder());
      EXPECT_EQ(next, changes.value(changes.size() - 1));
    }
  }
  // Home, Down: the first location, which F2 does not rename.
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
  QTest::keyClick(&tree, Qt::Key_Home);
  QTest::keyClick(&tree, Qt::Key_Down);
  QTreeWidgetItem *first = computer->child(0);
  ASSERT_EQ(first, tree.currentItem());
  EXPECT_EQ(TFolderExplorer::GetFolderPath(first), tree.CurrentFolder());
  QTest::keyClick(&tree, Qt::Key_F2);
  EXPECT_EQ(nullptr, OpenEditor(tree));
  EXPECT_TRUE(QDir(root + "/music").exists());
  EXPECT_TRUE(QDir(root + "/movies").exists());
}

// Rows added or removed beside the shown folder by another program, and a
// rename in the tree, leave the rows under the pointer where they are (the
// top row when the pointer is elsewhere).
TEST_F(FolderTree, RowsStayWhereTheyAreWhileFoldersComeAndGo) {
  for (int i = 0; i < 40; ++i) QDir(root).mkpath(QStringLiteral("many/f%1").arg(i, 2, 10, QChar('0')));
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/many/f25"));
  tree.scrollToItem(Node("many/f20"), QAbstractItemView::PositionAtTop);
  QCoreApplication::processEvents();
  auto top = [&](const char *name) { return tree.visualItemRect(Node(QStringLiteral("many/") + name)).top(); };
  ASSERT_TRUE(tree.viewport()->rect().contains(QPoint(10, tree.visualItemRect(Node("many/f20")).center().y())));
  struct Case {
    const char *what;
    const char *pointerOn;  // null: the pointer is away from the tree
    std::function<void()> change;
    std::function<bool()> done;
    const char *stays;
  } cases[] = {
      {"a folder made above", nullptr, [&] { QDir(root).mkdir("many/a0"); }, [&] { return Node("many/a0") != nullptr; },
       "f20"},
      {"a folder removed above", nullptr, [&] { QDir(root).rmdir("many/f05"); },
       [&] { return !ChildNames(Node("many")).contains("f05"); }, "f20"},
      {"a folder above renamed in the tree", nullptr, [&] { tree.RenameNode(Node("many/f06"), "zz"); },
       [&] { return Node("many/zz") != nullptr; }, "f20"},
      {"the shown folder renamed in the tree", nullptr, [&] { tree.RenameNode(Node("many/f25"), "b25"); },
       [&] { return tree.CurrentFolder() == root + "/many/b25"; }, "f20"},
      {"a folder removed between the top and the pointer", "f24", [&] { QDir(root).rmdir("many/f22"); },
       [&] { return !ChildNames(Node("many")).contains("f22"); }, "f24"},
      {"a folder made between the top and the pointer", "f24", [&] { QDir(root).mkdir("many/f22a"); },
       [&] { return Node("many/f22a") != nullptr; }, "f24"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const QPoint pointer =
        c.pointerOn ? tree.viewport()->mapToGlobal(
                          QPoint(10, tree.visualItemRect(Node(QStringLiteral("many/") + c.pointerOn)).center().y()))
                    : tree.mapToGlobal(QPoint(tree.width() + 40, tree.height() / 2));
    QCursor::setPos(pointer);
    const int before = top(c.stays);
    c.change();
    ASSERT_TRUE(WaitUntil(c.done));
    EXPECT_EQ(before, top(c.stays));
  }
  EXPECT_EQ(root + "/many/b25", tree.CurrentFolder());
}

// Another program changes the folder while Delete's question is open: it
// removes the folder and makes it again, or renames it and makes a new one
// under its name. The tree follows; Yes is refused with a message, since
// the folder asked about no longer has the name, and both folders stay with
// their nodes.
TEST_F(FolderTree, FolderRemadeWhileDeleteAsks) {
  struct Case {
    const char *what;
    std::function<void()> change;
    const char *kept;  // where the folder asked about is now (null: gone)
  } cases[] = {
      {"removed and made again", [&] { RemakeFolder(tree, root + "/music"); }, nullptr},
      {"renamed and its name taken",
       [&] {
         ASSERT_TRUE(QDir(root).rename("music", "music-kept"));
         ASSERT_TRUE(WaitUntil([&] { return Node("music-kept") != nullptr && Node("music") == nullptr; }));
         ASSERT_TRUE(QDir(root).mkdir("music"));
         ASSERT_TRUE(WaitUntil([&] { return Node("music") != nullptr; }));
       },
       "music-kept"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QDir(root).mkdir("music");
    ASSERT_TRUE(QDir(root + "/music").exists());
    if (c.kept) {
      QFile mark(root + "/music/asked.mpg");
      ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
    Node("")->setExpanded(true);
    ASSERT_NE(0u, tree.NotifyId());
    auto Trashed = [] {
      return QDir(qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    };
    const QStringList trashed = Trashed();
    PromptsWithEvents prompts;
    prompts.whileOpen = c.change;
    prompts.AnswerMessageBox(IDYES);
    prompts.AnswerMessageBox(IDOK);
    tree.setFocus();
    QTest::keyClick(&tree, Qt::Key_Delete);
    ASSERT_EQ(2u, prompts.Asked().size());
    EXPECT_EQ(QStringLiteral("Confirm Delete"), prompts.Asked()[0].caption);
    EXPECT_EQ(QStringLiteral("Cannot delete %1: it was renamed or replaced while the question was shown; the item "
                             "that has its name now is kept.")
                  .arg(root + "/music"),
              prompts.Asked()[1].text);
    EXPECT_TRUE(QDir(root + "/music").exists()) << "the new folder is kept";
    EXPECT_NE(nullptr, Node("music"));
    if (c.kept) {
      EXPECT_TRUE(QFile::exists(root + "/" + c.kept + "/asked.mpg")) << "the folder asked about is kept";
      EXPECT_NE(nullptr, Node(c.kept));
      ASSERT_TRUE(QDir(root + "/" + c.kept).removeRecursively());
    }
    EXPECT_EQ(trashed, Trashed()) << "nothing went to the trash";
    ASSERT_TRUE(QDir(root + "/music").removeRecursively());
  }
}

// The same while the folder's menu is open, for each of its commands: the
// command reaches the folder now at that path.
TEST_F(FolderTree, FolderRemadeWhileItsMenuIsOpen) {
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
  Node("")->setExpanded(true);
  struct Case {
    const char *command;
    std::function<void()> check;
  } cases[] = {
      {"Rename",
       [&] {
         QLineEdit *editor = OpenEditor(tree);
         ASSERT_NE(nullptr, editor);
         EXPECT_TRUE(tree.visualItemRect(Node("music")).contains(editor->geometry().center()));
         QTest::keyClick(editor, Qt::Key_Escape);
       }},
      {"New Folder",
       [&] {
         EXPECT_TRUE(QDir(root + "/music/New Folder").exists());
         QLineEdit *editor = OpenEditor(tree);
         ASSERT_NE(nullptr, editor);
         EXPECT_TRUE(tree.visualItemRect(Node("music/New Folder")).contains(editor->geometry().center()));
         QTest::keyClick(editor, Qt::Key_Escape);
         ASSERT_TRUE(QDir(root).rmdir("music/New Folder"));
       }},
      {"Delete",
       [&] {
         EXPECT_FALSE(QDir(root + "/music").exists());
         EXPECT_EQ(nullptr, Node("music"));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDYES);
    bool chosen = false;
    QTimer::singleShot(0, &tree, [&] {
      auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
      if (!menu) return;
      RemakeFolder(tree, root + "/music");
      for (QAction *action : menu->actions())
        if (action->text() == QLatin1String(c.command)) {
          menu->setActiveAction(action);
          chosen = true;
        }
      QTest::keyClick(menu, Qt::Key_Return);
    });
    const QPoint at = tree.visualItemRect(Node("music")).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree.viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree.viewport(), &event);
    ASSERT_TRUE(chosen);
    c.check();
  }
}

// An exception that escapes a handler while the tree is reporting, loading
// or changing its selection leaves none of those states behind: the next
// selection is reported.
TEST_F(FolderTree, AnExceptionLeavesNoStateBehind) {
  struct Case {
    const char *while_;
    std::function<void(TFolderExplorer &tree, std::function<bool(QTreeWidgetItem *)> &throwAt)> failing;
  } cases[] = {
      {"reporting",
       [&](TFolderExplorer &tree, auto &) {
         tree.OnChangeFolder = [&](const QString &) { throw std::runtime_error("the strip failed"); };
         tree.SetCurrentFolder(root + "/music");
       }},
      {"changing",
       [&](TFolderExplorer &tree, auto &throwAt) {
         ASSERT_TRUE(tree.SetCurrentFolder(root + "/music"));
         QTreeWidgetItem *music = tree.currentItem();
         throwAt = [music](QTreeWidgetItem *current) { return current == music; };
         tree.setCurrentItem(tree.topLevelItem(0));  // refused: the selection goes back
       }},
      {"loading",
       [&](TFolderExplorer &tree, auto &throwAt) {
         ASSERT_TRUE(tree.SetCurrentFolder(root + "/empty"));
         ASSERT_TRUE(QDir(root).rmdir("empty"));
         throwAt = [](QTreeWidgetItem *current) { return current == nullptr; };
         tree.RemoveAndRefreshNode(tree.currentItem());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.while_);
    QDir(root).mkdir("empty");
    // Declared before the tree: its destructor clears it, which still signals the handlers below.
    std::function<bool(QTreeWidgetItem *)> throwAt;
    QStringList reported;
    TFolderExplorer tree;
    tree.Load();
    tree.show();
    QObject::connect(&tree, &QTreeWidget::currentItemChanged, &tree, [&](QTreeWidgetItem *current) {
      if (throwAt && throwAt(current)) {
        throwAt = nullptr;
        throw std::runtime_error("a handler failed");
      }
    });
    EXPECT_THROW(c.failing(tree, throwAt), std::runtime_error);
    tree.OnChangeFolder = [&](const QString &p) { reported << p; };
    ASSERT_TRUE(tree.SetCurrentFolder(root + "/movies"));
    EXPECT_EQ(QStringList{root + "/movies"}, reported);
    EXPECT_EQ(root + "/movies", tree.CurrentFolder());
  }
}

// Folders made, removed and renamed by another process show up on their own.
TEST_F(FolderTree, FollowsChangesOfAnotherProcess) {
  ASSERT_TRUE(tree.SetCurrentFolder(root));
  tree.currentItem()->setExpanded(true);
  ASSERT_NE(0u, tree.NotifyId());
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/made"}));
  EXPECT_TRUE(WaitUntil([&] { return Node("made") != nullptr; }));
  ASSERT_EQ(0, QProcess::execute("rmdir", {root + "/empty"}));
  EXPECT_TRUE(WaitUntil([&] { return !ChildNames(Node("")).contains("empty"); }));
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/made"));
  ASSERT_EQ(0, QProcess::execute("mv", {root + "/made", root + "/renamed"}));
  EXPECT_TRUE(WaitUntil([&] { return Node("renamed") != nullptr && Node("made") == nullptr; }));
  // The selected folder renamed elsewhere: the new path is reported.
  EXPECT_TRUE(WaitUntil([&] { return !renames.isEmpty(); }));
  EXPECT_EQ(QStringList{root + "/renamed"}, renames);
  EXPECT_EQ(root + "/renamed", tree.CurrentFolder());
  // A rename that changes only the letter case is a rename too.
  ASSERT_EQ(0, QProcess::execute("mv", {root + "/renamed", root + "/Renamed"}));
  EXPECT_TRUE(WaitUntil([&] { return renames.size() == 2; }));
  EXPECT_EQ(root + "/Renamed", renames.value(1));
  EXPECT_EQ(root + "/Renamed", tree.CurrentFolder());
  EXPECT_EQ(Node("Renamed"), tree.currentItem());
}

// What the tree shows below a node against the disk: every node showing its
// sub-folders shows those on disk (hidden ones left out), in the shell's
// order and with their paths; an expand button stands exactly where the
// folder has sub-folders. Empty when they agree.
QString TreeAgainstDisk(QTreeWidgetItem *node) {
  const QString path = TFolderExplorer::GetFolderPath(node);
  const QStringList disk = QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  QStringList faults;
  const bool button = node->childCount() > 0 || node->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
  if (button != !disk.isEmpty())
    faults << path + (button ? ": an expand button without sub-folders" : ": sub-folders without an expand button");
  if (node->childCount() > 0 || node->isExpanded()) {
    const QStringList shown = ChildNames(node);
    if (shown != disk) faults << path + ": shows " + shown.join(',') + ", the disk has " + disk.join(',');
    for (int i = 0; i < node->childCount(); ++i) {
      QTreeWidgetItem *child = node->child(i);
      if (TFolderExplorer::GetFolderPath(child) != path + "/" + child->text(0))
        faults << path + ": " + child->text(0) + " stands for " + TFolderExplorer::GetFolderPath(child);
      if (const QString below = TreeAgainstDisk(child); !below.isEmpty()) faults << below;
    }
  }
  return faults.join('\n');
}

// Runs a script of shell commands (joined by "&&") in a folder: in one
// process, so that the tree hears of its changes together, or one command
// at a time, the tree taking in each before the next.
void RunScript(const QString &folder, const QString &script, bool together) {
  const QStringList steps = together ? QStringList{script} : script.split(QStringLiteral(" && "));
  for (const QString &step : steps) {
    ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && %2").arg(folder, step)})) << step.toStdString();
    if (!together) QCoreApplication::processEvents();
  }
}

// The folder for one case: a/{a1,a2}, b, c/c1, e, .h (hidden), f.mpg.
QString MakeCaseFolder(const QString &root, const QString &name) {
  const QString folder = root + "/" + name;
  for (const char *sub : {"a/a1", "a/a2", "b", "c/c1", "e", ".h"}) QDir(folder).mkpath(sub);
  QFile file(folder + "/f.mpg");
  file.open(QIODevice::WriteOnly);
  return folder;
}

// Another program (or the tree, then another program) changes the folders
// below the shown one, all at once or step by step: the tree ends showing
// the folders on disk under every node it shows, with an expand button
// exactly where there are sub-folders, and the shown folder stays shown and
// highlighted, with nothing reported.
TEST_F(FolderTree, ShowsTheFoldersOnDiskAfterAnyChanges) {
  struct Case {
    const char *what;
    const char *script;
    std::function<void(const QString &folder)> first = {};  // done in the tree before the script
  } cases[] = {
      {"a folder removed and made again", "rmdir b && mkdir b"},
      {"an opened folder removed and made again with other sub-folders", "rm -r a && mkdir -p a/z"},
      {"a sub-folder of an opened folder removed and made again", "rmdir a/a1 && mkdir a/a1"},
      {"a folder renamed onto an empty one", "mv -T c e"},
      {"an opened folder renamed onto an empty one", "mv -T a e"},
      {"two folders swap names", "mv a t && mv c a && mv t c"},
      {"a chain of renames", "mv c d && mv b c && mv a b"},
      {"a folder removed while another is made", "rm -r b && mkdir n"},
      {"a burst", "mkdir n1 n2 n3 && rm -r b && mv e e2 && mv c n4 && mkdir a/a3 && rmdir a/a2"},
      {"a folder replaced by a file", "rmdir b && touch b"},
      {"a file replaced by a folder", "rm f.mpg && mkdir f.mpg"},
      {"a folder made with sub-folders", "mkdir -p n/s/t"},
      {"a sub-folder made in a listed folder", "mkdir e/s"},
      {"the last sub-folder of a listed folder removed", "rmdir c/c1"},
      {"a hidden folder shown, a shown one hidden", "mv .h h && mv b .b"},
      {"a folder moved into a listed one", "mv b c/"},
      {"a folder moved into the opened one", "mv b a/"},
      {"a folder made and removed at once", "mkdir x && rmdir x"},
      {"deleted in the tree, then made again", "mkdir b",
       [&](const QString &folder) {
         vcl::TScriptedPrompts prompts;
         prompts.AnswerMessageBox(IDYES);
         prompts.AnswerMessageBox(IDOK);
         ASSERT_TRUE(tree.DeleteNode(tree.FindTreeNode(folder + "/b")));
       }},
      {"renamed in the tree, then the old name made again", "mkdir b",
       [&](const QString &folder) { ASSERT_TRUE(tree.RenameNode(tree.FindTreeNode(folder + "/b"), "b2")); }},
  };
  // The cases' folders, made before the tree lists their parent.
  QStringList folders;
  for (size_t i = 0; i < 2 * std::size(cases); ++i) folders << MakeCaseFolder(root, QStringLiteral("case%1").arg(i));
  // A failed wait ends its case only.
  auto run = [&](const Case &c, bool together) {
    const QString folder = folders.takeFirst();
    ASSERT_TRUE(tree.SetCurrentFolder(folder));
    QTreeWidgetItem *shown = tree.currentItem();
    shown->setExpanded(true);
    Node(QFileInfo(folder).fileName() + "/a")->setExpanded(true);
    ASSERT_EQ("", TreeAgainstDisk(shown).toStdString());
    const QStringList changesBefore = changes, renamesBefore = renames;
    if (c.first) c.first(folder);
    RunScript(folder, QString::fromUtf8(c.script), together);
    QTRY_VERIFY2_WITH_TIMEOUT(TreeAgainstDisk(shown).isEmpty(), qPrintable(TreeAgainstDisk(shown)), 10000);
    EXPECT_EQ(folder, tree.CurrentFolder());
    EXPECT_EQ(shown, tree.currentItem());
    EXPECT_EQ(QList<QTreeWidgetItem *>{shown}, tree.selectedItems());
    EXPECT_EQ(changesBefore, changes);
    EXPECT_EQ(renamesBefore, renames);
  };
  for (const bool together : {true, false})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (together ? ", all at once" : ", step by step"));
      run(c, together);
    }
}

// A link to the folder itself or to one above it is shown, but not opened
// again: the tree would go round without end (X11 -> ".").
TEST_F(FolderTree, ALinkToAnAncestorIsShownButNotOpened) {
  ASSERT_TRUE(QFile::link(".", root + "/movies/self"));
  ASSERT_TRUE(QFile::link("..", root + "/movies/up"));
  ASSERT_TRUE(QFile::link(root + "/music", root + "/movies/tunes"));
  ASSERT_TRUE(QDir(root).mkpath("music/jazz"));
  ASSERT_TRUE(tree.SetCurrentFolder(root + "/movies"));
  QTreeWidgetItem *movies = tree.currentItem();
  movies->setExpanded(true);
  EXPECT_EQ(QStringList({"2020", "2021", "self", "tunes", "up"}), ChildNames(movies));
  for (const char *loop : {"movies/self", "movies/up"}) {
    SCOPED_TRACE(loop);
    QTreeWidgetItem *node = Node(loop);
    ASSERT_NE(nullptr, node);
    EXPECT_NE(QTreeWidgetItem::ShowIndicator, node->childIndicatorPolicy());
    node->setExpanded(true);
    EXPECT_EQ(0, node->childCount());
  }
  // A link elsewhere opens as its folder.
  QTreeWidgetItem *tunes = Node("movies/tunes");
  ASSERT_NE(nullptr, tunes);
  EXPECT_EQ(QTreeWidgetItem::ShowIndicator, tunes->childIndicatorPolicy());
  tunes->setExpanded(true);
  EXPECT_EQ(QStringList({"jazz"}), ChildNames(tunes));
  // Changes in the folder do not bring the expand button back.
  ASSERT_EQ(0, QProcess::execute("mkdir", {root + "/movies/2022"}));
  EXPECT_TRUE(WaitUntil([&] { return Node("movies/2022") != nullptr; }));
  EXPECT_NE(QTreeWidgetItem::ShowIndicator, Node("movies/self")->childIndicatorPolicy());
  EXPECT_EQ(0, Node("movies/self")->childCount());
}

// The shown folder renamed by another program, in whatever company, is still
// shown under its new name (and the new path reported as a rename); when it
// vanishes (even if a folder of its name comes back), its parent is shown.
TEST_F(FolderTree, TheShownFolderFollowsRenamesAndGoesUpWhenItVanishes) {
  struct Case {
    const char *what;
    const char *shown;  // below the case folder
    const char *script;
    const char *after;  // the shown folder afterwards ("" the case folder), with "+" for the case folder renamed
    bool renamed;       // reported as a rename (else as a change of folder, or nothing when it stays)
  } cases[] = {
      {"renamed", "a", "mv a x", "x", true},
      {"renamed at the end of a chain", "a", "mv b q && mv a b", "b", true},
      {"renamed onto an empty folder", "a", "mv -T a e", "e", true},
      {"its parent renamed", "a", "mv \"$PWD\" \"$PWD+\"", "+/a", true},
      {"folders beside it made, removed and renamed", "a", "mkdir n && rm -r b && mv c c2 && mv e b", "a", false},
      {"removed", "a", "rm -r a", "", false},
      {"removed and made again", "a", "rm -r a && mkdir a", "", false},
      {"replaced by a folder renamed onto it", "e", "mv -T b e", "", false},
  };
  QStringList folders;
  for (size_t i = 0; i < 2 * std::size(cases); ++i) folders << MakeCaseFolder(root, QStringLiteral("shown%1").arg(i));
  auto run = [&](const Case &c, bool together) {
    const QString folder = folders.takeFirst();
    ASSERT_TRUE(tree.SetCurrentFolder(folder + "/" + c.shown));
    tree.currentItem()->setExpanded(true);
    const QStringList changesBefore = changes, renamesBefore = renames;
    RunScript(folder, QString::fromUtf8(c.script), together);
    QString after = QString::fromUtf8(c.after);
    after = after.startsWith('+') ? folder + after : after.isEmpty() ? folder : folder + "/" + after;
    QTRY_COMPARE_WITH_TIMEOUT(tree.CurrentFolder(), after, 10000);
    // The case's folder (under its new name) shows what is on disk.
    QTreeWidgetItem *holder = tree.FindTreeNode(after == folder ? folder : QFileInfo(after).path());
    ASSERT_NE(nullptr, holder);
    QTRY_VERIFY2_WITH_TIMEOUT(TreeAgainstDisk(holder).isEmpty(), qPrintable(TreeAgainstDisk(holder)), 10000);
    EXPECT_EQ(tree.FindTreeNode(after), tree.currentItem());
    EXPECT_EQ(QList<QTreeWidgetItem *>{tree.currentItem()}, tree.selectedItems());
    const bool stays = after == folder + "/" + c.shown;
    EXPECT_EQ(c.renamed ? renamesBefore + QStringList{after} : renamesBefore, renames);
    EXPECT_EQ(c.renamed || stays ? changesBefore : changesBefore + QStringList{after}, changes);
  };
  for (const bool together : {true, false})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (together ? ", all at once" : ", step by step"));
      run(c, together);
    }
}

// The node of a folder by the names below a location (Computer's child at
// index location), opening each on the way; null when one is missing.
QTreeWidgetItem *OpenBelow(TFolderExplorer &tree, int location, const QStringList &names) {
  QTreeWidgetItem *node = tree.topLevelItem(0) ? tree.topLevelItem(0)->child(location) : nullptr;
  for (const QString &name : names) {
    if (!node) return nullptr;
    node->setExpanded(true);
    QTreeWidgetItem *next = nullptr;
    for (int i = 0; i < node->childCount(); ++i)
      if (node->child(i)->text(0) == name) next = node->child(i);
    node = next;
  }
  if (node) node->setExpanded(true);
  return node;
}

namespace {
// HOME set to a test's own folder for as long as it lives.
struct HomeFolder {
  explicit HomeFolder(const QString &home) : saved(qgetenv("HOME")) { qputenv("HOME", home.toLocal8Bit()); }
  ~HomeFolder() { qputenv("HOME", saved); }
  const QByteArray saved;
};
}  // namespace

// The home folder is listed twice: as Home and below the file-system root.
// Folders made, removed and renamed in it by another program show under
// both, and so do those in a folder below it.
TEST(FolderTreeLocations, AFolderShownUnderTwoLocationsFollowsChangesUnderEach) {
  const QString home = gui::TestHome() + "/twice";
  ASSERT_TRUE(QDir(home).removeRecursively());
  ASSERT_TRUE(QDir(home + "/../twice-moved").removeRecursively());
  ASSERT_TRUE(QDir().mkpath(home + "/movies/2020"));
  ASSERT_TRUE(QDir().mkpath(home + "/music"));
  const HomeFolder homeFolder(home);
  TFolderExplorer tree;
  tree.resize(300, 400);
  tree.Load();
  tree.show();
  ASSERT_NE(0u, tree.NotifyId());
  QTreeWidgetItem *asHome = OpenBelow(tree, 0, {});
  ASSERT_NE(nullptr, asHome);
  ASSERT_EQ(home, TFolderExplorer::GetFolderPath(asHome));
  QTreeWidgetItem *asPath = OpenBelow(tree, 1, home.mid(1).split('/'));
  ASSERT_NE(nullptr, asPath);
  ASSERT_EQ(home, TFolderExplorer::GetFolderPath(asPath));
  ASSERT_NE(nullptr, OpenBelow(tree, 0, {"movies"}));
  ASSERT_NE(nullptr, OpenBelow(tree, 1, home.mid(1).split('/') << "movies"));
  for (const char *script : {"mkdir dest", "mkdir movies/2021", "mv music tunes", "rmdir movies/2020", "rmdir dest",
                             "mv tunes ../twice-moved", "mv ../twice-moved back"}) {
    SCOPED_TRACE(script);
    ASSERT_EQ(0, QProcess::execute("sh", {"-c", QStringLiteral("cd '%1' && %2").arg(home, script)}));
    QTRY_VERIFY2_WITH_TIMEOUT(TreeAgainstDisk(asHome).isEmpty(), qPrintable(TreeAgainstDisk(asHome)), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(TreeAgainstDisk(asPath).isEmpty(), qPrintable(TreeAgainstDisk(asPath)), 10000);
  }
}

// Only ordinary folders are renamed in place. F2 on a location (home, the
// file-system root, volumes) or on Computer opens no editor: typing a name
// and Enter leave the folder and its caption as they were, and Delete asks
// nothing. F2 on a folder edits its name through the real editor.
TEST(FolderTreeEdit, LocationsAreNeverRenamedOrDeleted) {
  const QString home = gui::TestHome() + "/user";
  ASSERT_TRUE(QDir(home).removeRecursively());  // a fresh home: "films" is this test's own rename
  ASSERT_TRUE(QDir().mkpath(home + "/movies"));
  const HomeFolder homeFolder(home);
  QStringList warnings;
  static QStringList *captured = nullptr;
  captured = &warnings;
  QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
    if (type != QtDebugMsg && captured) *captured << text;
  });

  TFolderExplorer tree;
  QStringList renames;
  tree.OnRenameFolder = [&](const QString &p) { renames << p; };
  tree.resize(300, 400);
  tree.Load();
  tree.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
  QTreeWidgetItem *computer = tree.topLevelItem(0);
  ASSERT_NE(nullptr, computer);
  ASSERT_GE(computer->childCount(), 2);
  EXPECT_EQ(home, TFolderExplorer::GetFolderPath(computer->child(0)));
  std::vector<QTreeWidgetItem *> fixed{computer};
  for (int i = 0; i < computer->childCount(); ++i) fixed.push_back(computer->child(i));
  for (QTreeWidgetItem *node : fixed) {
    const QString caption = node->text(0);
    SCOPED_TRACE(caption.toStdString());
    tree.setCurrentItem(node);
    tree.setFocus();
    QTest::keyClick(&tree, Qt::Key_F2);
    EXPECT_EQ(nullptr, OpenEditor(tree));
    QTest::keyClicks(QApplication::focusWidget(), "Videos");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(caption, node->text(0));
    vcl::TScriptedPrompts prompts;
    prompts.AnswerMessageBox(IDYES);
    QTest::keyClick(&tree, Qt::Key_Delete);
    EXPECT_TRUE(prompts.Asked().empty());
  }
  EXPECT_TRUE(QDir(home + "/movies").exists());
  EXPECT_FALSE(QFileInfo::exists(gui::TestHome() + "/Videos"));

  ASSERT_TRUE(tree.SetCurrentFolder(home + "/movies"));
  tree.setFocus();
  QTest::keyClick(&tree, Qt::Key_F2);
  QLineEdit *editor = OpenEditor(tree);
  ASSERT_NE(nullptr, editor);
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, "films");
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([&] { return tree.FindTreeNode(home + "/films") != nullptr; }));
  EXPECT_TRUE(QDir(home + "/films").exists());
  EXPECT_FALSE(QDir(home + "/movies").exists());
  EXPECT_EQ(QStringList{home + "/films"}, renames);
  EXPECT_EQ(home + "/films", tree.CurrentFolder());
  qInstallMessageHandler(previous);
  captured = nullptr;
  // The node is replaced after the editor has closed, never under it.
  EXPECT_TRUE(warnings.filter("closeEditor").isEmpty()) << warnings.join('\n').toStdString();
}

// The tree's own cursor shows on an item's icon, label and expand button;
// anywhere else in the tree the form's cursor. Real pointer moves.
TEST(FolderTreeCursor, FormsCursorOffTheItems) {
  QTemporaryDir dir;
  const QString root = QDir(dir.path()).absolutePath();
  for (const char *sub : {"a/inner", "b"}) QDir(root).mkpath(sub);
  QWidget form;
  form.resize(500, 400);
  form.setCursor(Qt::CrossCursor);
  auto *tree = new TFolderExplorer(&form);
  tree->setGeometry(0, 0, 500, 400);
  tree->setCursor(Qt::PointingHandCursor);
  tree->Load();
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(tree->SetCurrentFolder(root));
  tree->currentItem()->setExpanded(true);
  QTreeWidgetItem *a = tree->FindTreeNode(root + "/a");
  ASSERT_NE(nullptr, a);
  tree->scrollToItem(a);
  QCoreApplication::processEvents();
  QWidget *viewport = tree->viewport();
  // The move goes straight to the viewport: a window-system move can be
  // merged with another or lost on a busy machine, leaving the last shape.
  auto moveTo = [viewport](QPoint at) {
    QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
  };
  // Points relative to the row of "a", measured again for each move: other
  // programs' folders appearing beside the temporary one move the rows.
  struct Case {
    const char *where;
    std::function<QPoint(const QRect &cell)> at;
    Qt::CursorShape shape;
  } cases[] = {
      {"label", [&](const QRect &cell) { return QPoint(cell.left() + tree->iconSize().width() + tree->fontMetrics().horizontalAdvance("a") - 1, cell.center().y()); }, Qt::PointingHandCursor},
      {"row beyond the label", [&](const QRect &cell) { return QPoint(cell.left() + tree->iconSize().width() + tree->fontMetrics().horizontalAdvance("a") + 40, cell.center().y()); }, Qt::CrossCursor},
      {"expand button", [&](const QRect &cell) { return QPoint(cell.left() - tree->indentation() / 2, cell.center().y()); }, Qt::PointingHandCursor},
      {"indentation before the button", [&](const QRect &cell) { return QPoint(cell.left() - tree->indentation() - 4, cell.center().y()); }, Qt::CrossCursor},
      {"icon", [&](const QRect &cell) { return QPoint(cell.left() + 3, cell.center().y()); }, Qt::PointingHandCursor},
  };
  ASSERT_GT(tree->visualItemRect(a).left() - tree->indentation() - 4, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    Qt::CursorShape shape = Qt::BlankCursor;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const QRect cell = tree->visualItemRect(a);
      moveTo(c.at(cell));
      shape = viewport->cursor().shape();
      if (tree->visualItemRect(a) == cell) break;  // the row stayed where it was measured
    }
    EXPECT_EQ(c.shape, shape);
  }
  // Below the last item.
  tree->collapseAll();
  QCoreApplication::processEvents();
  int lastBottom = 0;
  for (QTreeWidgetItem *item = tree->topLevelItem(0); item; item = tree->itemBelow(item))
    lastBottom = std::max(lastBottom, tree->visualItemRect(item).bottom());
  ASSERT_LT(lastBottom + 10, viewport->height());
  moveTo(QPoint(10, lastBottom + 6));
  EXPECT_EQ(Qt::CrossCursor, viewport->cursor().shape());
}

// A disc inserted while no folder is current is selected; with XCDLocation a
// Video CD's MPEGAV folder is chosen. Removing it takes its node away.
TEST(FolderTreeDiscs, InsertedVideoCdIsSelected) {
  QTemporaryDir disc;
  const QString root = QDir(disc.path()).absolutePath();
  for (const char *sub : {"CDI", "EXT", "MPEGAV", "SEGMENT", "VCD"}) QDir(root).mkdir(sub);
  // The notifier's timer polls on a thread of its own.
  std::mutex volumesLock;
  std::vector<shell::TVolume> volumes;
  shell::SetVolumeSource([&] {
    std::lock_guard<std::mutex> guard(volumesLock);
    return volumes;
  });
  auto setVolumes = [&](std::vector<shell::TVolume> now) {
    std::lock_guard<std::mutex> guard(volumesLock);
    volumes = std::move(now);
  };
  {
    TFolderExplorer tree;
    QStringList changes;
    tree.OnChangeFolder = [&](const QString &p) { changes << p; };
    tree.Load();
    tree.XCDLocation = true;
    tree.show();
    ASSERT_TRUE(tree.CurrentFolder().isEmpty());
    const shell::TVolume videoCd{root, QStringLiteral("VIDEOCD"), QStringLiteral("iso9660"), true};
    setVolumes({videoCd});
    shell::PollVolumesNow();
    EXPECT_TRUE(WaitUntil([&] { return tree.CurrentFolder() == root + "/MPEGAV"; }))
        << tree.CurrentFolder().toStdString();
    // A second disc while a folder is current selects nothing new.
    QTemporaryDir other;
    setVolumes({videoCd, {QDir(other.path()).absolutePath(), QStringLiteral("DATA"), QStringLiteral("iso9660"), true}});
    shell::PollVolumesNow();
    EXPECT_TRUE(WaitUntil([&] { return tree.FindTreeNode(QDir(other.path()).absolutePath()) != nullptr; }));
    EXPECT_EQ(root + "/MPEGAV", tree.CurrentFolder());
    setVolumes({});
    shell::PollVolumesNow();
    EXPECT_TRUE(WaitUntil([&] { return tree.FindTreeNode(root) == nullptr || tree.CurrentFolder() != root + "/MPEGAV"; }));
  }
  shell::SetVolumeSource(nullptr);
}
