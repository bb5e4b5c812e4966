// TFolderExplorer: the folder tree of the main window. It shows the shell
// namespace (Computer > home, file-system root, mounted volumes > folders),
// folders only, filled when a node first opens, kept current by the shell's
// change notifications (and volume arrival and removal), and lets the user
// rename, delete (to the trash) and create folders. CurrentFolder is the
// selected folder's file-system path.
#pragma once

#include <QSet>
#include <QStringList>
#include <QTreeWidget>
#include <functional>

#include "Shwrapper.h"
#include "vcl/messages.h"

class TFolderNode;

class TFolderExplorer : public QTreeWidget {
 public:
  explicit TFolderExplorer(QWidget *parent = nullptr);
  ~TFolderExplorer() override;

  // Builds the root and asks OnLoadExplorer for the start folder.
  void Load();
  const QString &CurrentFolder() const { return m_currentFolder; }
  // Selects the folder of that path (expanding the way to it); false when
  // the path has no node.
  bool SetCurrentFolder(const QString &path);
  bool SetCurrentPIDL(LPCITEMIDLIST list);
  // The full list (owned by the tree) of the current node when it shows
  // CurrentFolder, else null.
  LPCITEMIDLIST CurrentPIDL() const;

  bool XCDLocation = false;

  std::function<void(const QString &path)> OnChangeFolder;
  std::function<void(const QString &path)> OnRenameFolder;
  std::function<void()> OnLoadExplorer;

  // Node helpers (also for the main window's drag and drop).
  static LPCITEMIDLIST NodePidl(QTreeWidgetItem *node);
  static QString GetFolderPath(QTreeWidgetItem *node);
  QTreeWidgetItem *FindTreeNode(const QString &path);
  // The node whose full list equals list, null when none (also for a folder
  // that no longer exists, whose path no longer parses).
  QTreeWidgetItem *FindTreeNode(LPCITEMIDLIST list);
  QTreeWidgetItem *SearchNearestNodeForPIDL(LPCITEMIDLIST list, bool expand);
  void RefreshNode(QTreeWidgetItem *node);
  void RemoveAndRefreshNode(QTreeWidgetItem *node);

  // Folder commands on a node (its context menu); locations (home, the
  // file-system root, volumes) are neither renamed nor deleted. Each may
  // ask the user: the node is found again afterwards by its list, as the
  // tree's notifications may have rebuilt it meanwhile.
  bool RenameNode(QTreeWidgetItem *node, const QString &newName);
  bool DeleteNode(QTreeWidgetItem *node);
  // Creates "New Folder", "New Folder 2"... below the node and starts
  // editing its name; the new path, empty on failure.
  QString OnFolderItemNewFolder(QTreeWidgetItem *node);

  // Disc recognition over the names of a disc's top folders.
  static int GetVCDFileNode(const QStringList &names);
  static int GetSVCDFileNode(const QStringList &names);
  static int GetDVDFileNode(const QStringList &names);

  // The shell's notification (DM_SHELLNOTIFY): lists[0] the item, lists[1]
  // the new name of a rename.
  void DoSHNotify(const LPCITEMIDLIST *lists, LONG event);
  ULONG NotifyId() const { return m_notify; }

 protected:
  // The menu of the highlighted node (Rename, Delete, New Folder).
  void contextMenuEvent(QContextMenuEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  // F2 edits the highlighted folder's name; Delete (while no name is being
  // edited) moves it to the trash after the confirmation. Only the node the
  // user sees highlighted: a refused click (Computer) highlights its row
  // while the last folder stays current underneath.
  void keyPressEvent(QKeyEvent *event) override;
  // The in-place editor opens only on a row in view (F2: the highlighted
  // one).
  bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;

 public:
  // Is the point (viewport coordinates) on an item's icon, label or expand
  // button? There the tree's own cursor shows, elsewhere the form's.
  bool OnItemPart(const QPoint &pos) const;

 private:
  class TRowAnchor;
  // A notification applied to the nodes of its lists.
  void ApplyNotify(const LPCITEMIDLIST *lists, LONG event);
  QTreeWidgetItem *ShownBelow(QTreeWidgetItem *node, const QString &path);
  QTreeWidgetItem *Highlighted() const;
  bool RowInView(QTreeWidgetItem *node) const;
  void FillNode(TFolderNode *node);
  // Deletes a node (the selection inside it goes to its parent, through the
  // usual checks), and reads its parent again when asked.
  void RemoveNode(QTreeWidgetItem *node, bool refillParent);
  // A folder renamed in its parent: the node and those below it take the new
  // list (newList: the new full list; a node standing at the new name goes),
  // keep what is open and highlighted, and move to their place in the
  // shell's order. The node afterwards (null if it went meanwhile).
  QTreeWidgetItem *RenameInPlace(QTreeWidgetItem *node, LPCITEMIDLIST newList);
  TFolderNode *AddChild(QTreeWidgetItem *parent, LPCITEMIDLIST full, const QString &caption, bool hasChildren);
  TFolderNode *FoundIDLInNodeList(LPCITEMIDLIST list, TFolderNode *node, bool &found, bool expand);
  bool CanChange(QTreeWidgetItem *node);
  void Change(QTreeWidgetItem *node);
  bool SpecialFunction(QTreeWidgetItem *node, const QString &path);
  void OnCurrentChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
  void OnItemChanged(QTreeWidgetItem *item, int column);
  void FinishEdit(QTreeWidgetItem *item);
  void Register();
  void UpdateSelectionAfterChange();

  QString m_currentFolder;
  QSet<QString> m_discs;
  ULONG m_notify = 0;
  bool m_loading = false;
  bool m_changing = false;
  bool m_editing = false;
  bool m_reporting = false;  // OnChangeFolder is running
  bool m_userMove = false;   // a key or a click is moving the current item
  int m_anchors = 0;  // TRowAnchor nesting
};
