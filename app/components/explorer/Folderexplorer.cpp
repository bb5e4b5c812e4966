#include "Folderexplorer.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <memory>
#include <optional>

#include "PrivateMessages.h"
#include "ProgramServices.h"

// A node owns its full list.
class TFolderNode : public QTreeWidgetItem {
 public:
  TFolderNode(LPITEMIDLIST full, const QString &caption, bool canRename = false)
      : full(full), canRename(canRename) {
    setText(0, caption);
    // Only what the shell lets rename (ordinary folders) opens an editor;
    // locations (home, the file-system root, volumes) never do.
    if (canRename) setFlags(flags() | Qt::ItemIsEditable);
  }
  ~TFolderNode() override { FreePidl(full); }
  LPITEMIDLIST full;
  bool canRename;  // SFGAO_CANRENAME (and SFGAO_CANDELETE with it)
  bool filled = false;
  bool loop = false;  // a link to the folder above it (or itself): shown, never opened
};

namespace {
// Folders made, removed and renamed, volumes and discs, and SHCNE_UPDATEDIR:
// a folder whose sub-folders are to be read again (or, not opened yet, whose
// expand button may have changed).
constexpr LONG kTreeEvents = 0x301F9 | SHCNE_UPDATEDIR;

TFolderNode *AsNode(QTreeWidgetItem *item) { return static_cast<TFolderNode *>(item); }

// Folders below a full list: (full list, caption, has subfolders), sorted by
// the shell; hidden ones and files left out.
struct TChild {
  LPITEMIDLIST full;
  QString caption;
  bool hasChildren;
  bool canRename;
  bool loop = false;
};

// Is the folder at path (a link) the folder of above, or one further up? It
// would hold itself again without end ("X11" -> ".").
bool LinksAbove(const QString &path, const QString &above) {
  const QString target = QFileInfo(path).canonicalFilePath(), here = QFileInfo(above).canonicalFilePath();
  if (target.isEmpty() || here.isEmpty()) return false;
  return here == target || target == QLatin1String("/") || here.startsWith(target + QLatin1Char('/'));
}
std::vector<TChild> EnumFolders(LPCITEMIDLIST parent) {
  std::vector<TChild> result;
  IShellFolder *folder = GetShellFolder(parent);
  if (!folder) return result;
  IEnumIDList *items = nullptr;
  if (SUCCEEDED(folder->EnumObjects(nullptr, SHCONTF_FOLDERS, &items)) && items) {
    LPITEMIDLIST item = nullptr;
    while (items->Next(1, &item, nullptr) == S_OK) {
      ULONG attributes = SFGAO_FOLDER | SFGAO_HIDDEN | SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM | SFGAO_CANRENAME |
                         SFGAO_CANDELETE | SFGAO_LINK;
      LPCITEMIDLIST one = item;
      folder->GetAttributesOf(1, &one, &attributes);
      if ((attributes & SFGAO_FOLDER) && !(attributes & SFGAO_HIDDEN)) {
        TChild child{ConcatPidls(parent, item), GetShellDisplayName(folder, item, SHGDN_INFOLDER),
                     (attributes & SFGAO_HASSUBFOLDER) != 0,
                     (attributes & (SFGAO_CANRENAME | SFGAO_CANDELETE)) == (SFGAO_CANRENAME | SFGAO_CANDELETE)};
        if (child.full && (attributes & SFGAO_LINK) && LinksAbove(PidlToPath(child.full), PidlToPath(parent))) {
          child.loop = true;
          child.hasChildren = false;
        }
        if (child.full) result.push_back(child);
      }
      CoTaskMemFree(item);
    }
    items->Release();
  }
  folder->Release();
  return result;
}

// Whether a folder has sub-folders the tree would show (its expand button).
bool HasSubfolders(LPCITEMIDLIST full) {
  IShellFolder *desktop = GetShellFolder(nullptr);
  if (!desktop) return false;
  ULONG attributes = SFGAO_HASSUBFOLDER;
  const HRESULT hr = desktop->GetAttributesOf(1, &full, &attributes);
  desktop->Release();
  return SUCCEEDED(hr) && (attributes & SFGAO_HASSUBFOLDER);
}

QByteArray PidlBytes(LPCITEMIDLIST list) {
  return QByteArray(reinterpret_cast<const char *>(list), static_cast<int>(GetPidlSize(list)));
}

QString LastName(const QString &path) {
  QString p = path;
  while (p.size() > 1 && p.endsWith('/')) p.chop(1);
  return p.mid(p.lastIndexOf('/') + 1);
}

// The last child whose name contains key.
int LastContaining(const QStringList &names, const QString &key) {
  int found = -1;
  for (int i = 0; i < names.size(); ++i)
    if (names[i].contains(key)) found = i;
  return found;
}
QString Joined(const QStringList &names) {
  QString all;
  for (const QString &n : names) all += n + ' ';
  return all;
}

// A copy of a node's list that outlives the node (kept across a question to
// the user, during which the node may be rebuilt).
struct TPidlFree {
  void operator()(ITEMIDLIST *list) const { FreePidl(list); }
};
using TPidlCopy = std::unique_ptr<ITEMIDLIST, TPidlFree>;
TPidlCopy CopyOf(QTreeWidgetItem *node) { return TPidlCopy(CopyPidl(AsNode(node)->full)); }
}  // namespace

// Keeps the rows the user sees where they are while the tree changes its
// rows by itself (folders made, removed or renamed, here or by another
// program): the row under the pointer, else the top row, stays where it is
// on the screen; when that row went, the nearest one that is left. Only the
// outermost of nested anchors moves the rows back.
class TFolderExplorer::TRowAnchor {
 public:
  explicit TRowAnchor(TFolderExplorer &tree) : m_tree(tree), m_outer(tree.m_anchors++ == 0) {
    if (!m_outer || !tree.isVisible()) return;
    QWidget *viewport = tree.viewport();
    const QPoint pointer = viewport->mapFromGlobal(QCursor::pos());
    const bool pointerIn = viewport->rect().contains(pointer);
    int anchor = 0;
    for (QModelIndex row = tree.indexAt(QPoint(1, 0)); row.isValid(); row = tree.indexBelow(row)) {
      const QRect rect = tree.visualRect(row);
      if (rect.top() >= viewport->height()) break;
      const int at = static_cast<int>(m_rows.size());
      if (pointerIn && rect.top() <= pointer.y() && pointer.y() <= rect.bottom()) anchor = at;
      m_rows.push_back({QPersistentModelIndex(row), rect.top(), at});
    }
    // Nearest to the anchor first (of two, the one above).
    for (TRow &row : m_rows) row.order = row.order < anchor ? 2 * (anchor - row.order) - 1 : 2 * (row.order - anchor);
    std::sort(m_rows.begin(), m_rows.end(), [](const TRow &a, const TRow &b) { return a.order < b.order; });
    m_horizontal = tree.horizontalScrollBar()->value();
  }
  ~TRowAnchor() {
    --m_tree.m_anchors;
    if (!m_outer || m_rows.empty()) return;
    for (const TRow &row : m_rows) {
      if (!row.index.isValid()) continue;
      const QRect rect = m_tree.visualRect(row.index);
      if (!rect.isValid()) continue;  // in a collapsed folder now
      const int moved = rect.top() - row.top;
      if (moved != 0) {
        QScrollBar *bar = m_tree.verticalScrollBar();
        const int height = m_tree.rowHeight(row.index);
        if (m_tree.verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
          bar->setValue(bar->value() + moved);
        else if (height > 0)
          bar->setValue(bar->value() + moved / height);
      }
      break;
    }
    m_tree.horizontalScrollBar()->setValue(m_horizontal);
  }
  TRowAnchor(const TRowAnchor &) = delete;
  TRowAnchor &operator=(const TRowAnchor &) = delete;

 private:
  struct TRow {
    QPersistentModelIndex index;
    int top;
    int order;
  };
  TFolderExplorer &m_tree;
  const bool m_outer;
  std::vector<TRow> m_rows;
  int m_horizontal = 0;
};

TFolderExplorer::TFolderExplorer(QWidget *parent) : QTreeWidget(parent) {
  setColumnCount(1);
  header()->hide();
  // Deep folders widen the column (with a scroll bar) rather than being cut.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  setEditTriggers(QAbstractItemView::EditKeyPressed);
  setToolTip(QStringLiteral("Please select the mpeg file's folder"));
  // Moves without a button choose the cursor.
  viewport()->setMouseTracking(true);
  connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) {
    if (!AsNode(item)->filled) FillNode(AsNode(item));
  });
  connect(this, &QTreeWidget::currentItemChanged, this, &TFolderExplorer::OnCurrentChanged);
  connect(this, &QTreeWidget::itemChanged, this, &TFolderExplorer::OnItemChanged);
  vcl::TWindowHandle *handle = vcl::HandleFromHwnd(vcl::HandleOf(this));
  handle->SetHandler([this](vcl::TMessage &message) {
    if (message.Msg != DM_SHELLNOTIFY) return false;
    DoSHNotify(reinterpret_cast<const LPCITEMIDLIST *>(message.WParam), static_cast<LONG>(message.LParam));
    return true;
  });
}

TFolderExplorer::~TFolderExplorer() {
  DeregisterShellChangeNotify(m_notify);
  m_loading = true;
  clear();
}

void TFolderExplorer::Register() {
  if (m_notify) return;
  LPITEMIDLIST drives = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives))) return;
  SHChangeNotifyEntry entry{drives, TRUE};
  m_notify = RegisterShellChangeNotify(vcl::HandleOf(this), SHCNRF_ShellLevel, kTreeEvents, DM_SHELLNOTIFY, 1, &entry);
  FreePidl(drives);
}

void TFolderExplorer::Load() {
  {
    const QScopedValueRollback<bool> loading(m_loading, true);
    clear();
    LPITEMIDLIST drives = nullptr;
    if (SUCCEEDED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives)) && drives) {
      TFolderNode *root = AddChild(nullptr, drives, GetShellDisplayName(nullptr, drives, SHGDN_INFOLDER), true);
      FillNode(root);
      root->setExpanded(true);
    }
  }
  Register();
  if (OnLoadExplorer) OnLoadExplorer();
}

TFolderNode *TFolderExplorer::AddChild(QTreeWidgetItem *parent, LPCITEMIDLIST full, const QString &caption,
                                       bool hasChildren) {
  auto *node = new TFolderNode(const_cast<LPITEMIDLIST>(full), caption);
  node->setChildIndicatorPolicy(hasChildren ? QTreeWidgetItem::ShowIndicator
                                            : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  if (parent)
    parent->addChild(node);
  else
    addTopLevelItem(node);
  return node;
}

void TFolderExplorer::FillNode(TFolderNode *node) {
  if (node->loop) {
    node->filled = true;
    node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    return;
  }
  const TRowAnchor anchor(*this);
  bool selectionGone = false;
  {
    const QScopedValueRollback<bool> loading(m_loading, true);
    node->filled = true;
    std::vector<TChild> children = EnumFolders(node->full);
    // Keep the children that still exist (their own subtrees stay), drop the
    // others, add the new ones in the shell's order among the kept ones. Lists
    // are matched by their bytes and merged in one pass, so that a folder of
    // thousands (refreshed on every change inside it) stays quick.
    QHash<QByteArray, size_t> byBytes;
    for (size_t k = 0; k < children.size(); ++k) byBytes.insert(PidlBytes(children[k].full), k);
    std::vector<TFolderNode *> kept(children.size(), nullptr);
    for (int i = node->childCount() - 1; i >= 0; --i) {
      TFolderNode *child = AsNode(node->child(i));
      const auto found = byBytes.constFind(PidlBytes(child->full));
      if (found != byBytes.constEnd() && !kept[*found]) {
        kept[*found] = child;
        child->setText(0, children[*found].caption);
        child->loop = children[*found].loop;
        // A folder not opened yet may have gained or lost its sub-folders.
        if (!child->filled)
          child->setChildIndicatorPolicy(children[*found].hasChildren ? QTreeWidgetItem::ShowIndicator
                                                                      : QTreeWidgetItem::DontShowIndicatorWhenChildless);
        continue;
      }
      for (QTreeWidgetItem *n = currentItem(); n; n = n->parent())
        if (n == child) selectionGone = true;
      if (selectionGone) setCurrentItem(nullptr);  // not to a neighbour
      delete node->takeChild(i);
    }
    int at = 0;
    QList<QTreeWidgetItem *> run;
    auto flush = [&] {
      if (run.isEmpty()) return;
      node->insertChildren(at, run);
      at += static_cast<int>(run.size());
      run.clear();
    };
    for (size_t k = 0; k < children.size(); ++k) {
      if (kept[k]) {
        flush();
        FreePidl(children[k].full);
        at = node->indexOfChild(kept[k]) + 1;
        continue;
      }
      auto *child = new TFolderNode(children[k].full, children[k].caption, children[k].canRename);
      child->loop = children[k].loop;
      child->setChildIndicatorPolicy(children[k].hasChildren ? QTreeWidgetItem::ShowIndicator
                                                             : QTreeWidgetItem::DontShowIndicatorWhenChildless);
      run.push_back(child);
    }
    flush();
    if (node->childCount() == 0) node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  }
  // The selected folder went away: its parent takes the selection, through
  // the usual checks (a rename in progress selects the new name itself).
  if (selectionGone && !m_loading && !m_changing) setCurrentItem(node);
}

LPCITEMIDLIST TFolderExplorer::NodePidl(QTreeWidgetItem *node) { return node ? AsNode(node)->full : nullptr; }

QString TFolderExplorer::GetFolderPath(QTreeWidgetItem *node) { return node ? PidlToPath(AsNode(node)->full) : QString(); }

LPCITEMIDLIST TFolderExplorer::CurrentPIDL() const {
  // The current item may rest on a row that shows no folder (Computer):
  // only the node of the shown folder answers.
  QTreeWidgetItem *node = currentItem();
  return node && !m_currentFolder.isEmpty() && GetFolderPath(node) == m_currentFolder ? AsNode(node)->full : nullptr;
}

TFolderNode *TFolderExplorer::FoundIDLInNodeList(LPCITEMIDLIST list, TFolderNode *node, bool &found, bool expand) {
  if (!list || !node || !PidlHasPrefix(list, node->full)) return nullptr;
  found = true;
  if (ComparePidls(node->full, list) == 0) return node;
  if (expand || node->filled) {
    const bool collapsed = !node->isExpanded();
    if (!node->filled) FillNode(node);
    if (expand && collapsed) node->setExpanded(true);
    for (int i = 0; i < node->childCount(); ++i) {
      bool childFound = false;
      if (TFolderNode *hit = FoundIDLInNodeList(list, AsNode(node->child(i)), childFound, expand)) return hit;
    }
  }
  return node;
}

QTreeWidgetItem *TFolderExplorer::SearchNearestNodeForPIDL(LPCITEMIDLIST list, bool expand) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    bool found = false;
    TFolderNode *hit = FoundIDLInNodeList(list, AsNode(topLevelItem(i)), found, expand);
    if (found) return hit;
  }
  return nullptr;
}

QTreeWidgetItem *TFolderExplorer::FindTreeNode(const QString &path) {
  const TPidlCopy list(PathToPidl(path));
  return list ? FindTreeNode(list.get()) : nullptr;
}

QTreeWidgetItem *TFolderExplorer::FindTreeNode(LPCITEMIDLIST list) {
  QTreeWidgetItem *node = SearchNearestNodeForPIDL(list, false);
  return node && ComparePidls(AsNode(node)->full, list) == 0 ? node : nullptr;
}

bool TFolderExplorer::SetCurrentPIDL(LPCITEMIDLIST list) {
  QTreeWidgetItem *node = SearchNearestNodeForPIDL(list, true);
  if (!node || ComparePidls(AsNode(node)->full, list) != 0) return false;
  setCurrentItem(node);
  scrollToItem(node);
  return currentItem() == node;
}

bool TFolderExplorer::SetCurrentFolder(const QString &path) {
  const TPidlCopy list(PathToPidl(QDir::cleanPath(path)));
  return list && SetCurrentPIDL(list.get());
}

void TFolderExplorer::RefreshNode(QTreeWidgetItem *node) {
  if (!node) return;
  FillNode(AsNode(node));
  UpdateSelectionAfterChange();
}

void TFolderExplorer::RemoveAndRefreshNode(QTreeWidgetItem *node) { RemoveNode(node, true); }

void TFolderExplorer::RemoveNode(QTreeWidgetItem *node, bool refillParent) {
  if (!node) return;
  const TRowAnchor anchor(*this);
  QTreeWidgetItem *parent = node->parent();
  bool selectedBelow = false;
  for (QTreeWidgetItem *n = currentItem(); n; n = n->parent())
    if (n == node) selectedBelow = true;
  {
    const QScopedValueRollback<bool> loading(m_loading, true);
    // Qt would hand the selection to a neighbour the user never chose: the
    // parent takes it instead, through the usual checks.
    if (selectedBelow) setCurrentItem(nullptr);
    delete node;
    if (parent && parent->childCount() == 0)
      parent->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  }
  if (parent && refillParent) FillNode(AsNode(parent));
  if (selectedBelow && parent && !m_loading) setCurrentItem(parent);
  UpdateSelectionAfterChange();
}

QTreeWidgetItem *TFolderExplorer::RenameInPlace(QTreeWidgetItem *node, LPCITEMIDLIST newList) {
  QTreeWidgetItem *parent = node ? node->parent() : nullptr;
  if (!parent || !newList) return node;
  // A node still standing at the new name is of a folder that is gone
  // (the rename took its name): it goes first.
  const TPidlCopy newFull(ConcatPidls(AsNode(parent)->full, GetLastItemId(newList)));
  if (!newFull) return node;
  const TPidlCopy keep = CopyOf(node);
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i) != node && PidlsEqual(AsNode(parent->child(i))->full, newFull.get())) {
      RemoveNode(parent->child(i), false);
      break;
    }
  node = FindTreeNode(keep.get());
  if (!node || node->parent() != parent) return node;
  // The node and every node below it take the new name into their lists.
  const UINT oldPrefix = GetPidlSize(AsNode(node)->full) - 2;
  std::vector<QTreeWidgetItem *> below{node};
  for (size_t k = 0; k < below.size(); ++k)
    for (int i = 0; i < below[k]->childCount(); ++i) below.push_back(below[k]->child(i));
  for (QTreeWidgetItem *n : below) {
    TFolderNode *f = AsNode(n);
    LPITEMIDLIST renamed = ConcatPidls(newFull.get(), reinterpret_cast<LPCITEMIDLIST>(
                                                          reinterpret_cast<const BYTE *>(f->full) + oldPrefix));
    if (!renamed) continue;
    FreePidl(f->full);
    f->full = renamed;
  }
  const QScopedValueRollback<bool> loading(m_loading, true);
  node->setText(0, GetShellDisplayName(nullptr, AsNode(node)->full, SHGDN_INFOLDER));
  // Its place among its siblings, in the shell's order (those no longer on
  // disk keep theirs).
  QHash<QByteArray, int> rank;
  std::vector<TChild> listed = EnumFolders(AsNode(parent)->full);
  for (size_t k = 0; k < listed.size(); ++k) {
    rank.insert(PidlBytes(listed[k].full), static_cast<int>(k));
    FreePidl(listed[k].full);
  }
  const auto mine = rank.constFind(PidlBytes(AsNode(node)->full));
  if (mine == rank.constEnd()) return node;
  const int from = parent->indexOfChild(node);
  int to = 0;
  for (int i = 0; i < parent->childCount(); ++i) {
    const auto theirs = rank.constFind(PidlBytes(AsNode(parent->child(i))->full));
    if (parent->child(i) != node && theirs != rank.constEnd() && *theirs < *mine) to = i + 1;
  }
  if (to > from) --to;  // counted without the node itself
  if (to == from) return node;
  // Moved with what the view keeps of it: opened folders, the current and
  // the highlighted nodes.
  std::vector<QTreeWidgetItem *> opened;
  for (QTreeWidgetItem *n : below)
    if (n->isExpanded()) opened.push_back(n);
  QTreeWidgetItem *current = currentItem();
  const QList<QTreeWidgetItem *> highlighted = selectedItems();
  parent->takeChild(from);
  parent->insertChild(to, node);
  for (QTreeWidgetItem *n : opened) n->setExpanded(true);
  clearSelection();
  if (current) selectionModel()->setCurrentIndex(indexFromItem(current), QItemSelectionModel::NoUpdate);
  for (QTreeWidgetItem *n : highlighted) n->setSelected(true);
  return node;
}

// After nodes went away: a selection that vanished moves to what Qt chose
// (a renamed node's neighbour); report the folder change.
void TFolderExplorer::UpdateSelectionAfterChange() {
  QTreeWidgetItem *node = currentItem();
  const QString path = GetFolderPath(node);
  if (!node) {
    m_currentFolder.clear();
    return;
  }
  if (path != m_currentFolder && !path.isEmpty()) Change(node);
}

bool TFolderExplorer::CanChange(QTreeWidgetItem *node) {
  if (!node) return true;
  const QString path = GetFolderPath(node);
  if (path.isEmpty()) return false;
  QDir dir(path);
  if (!dir.exists() || !dir.isReadable()) return false;
  if (SpecialFunction(node, path)) return false;
  return true;
}

void TFolderExplorer::Change(QTreeWidgetItem *node) {
  const QString path = GetFolderPath(node);
  WriteTraceLine(QStringLiteral("TFolderExplorer::SetCurrentPIDL\r\n"));
  if (path == m_currentFolder) return;
  m_currentFolder = path;
  // A change that arrives while the last one is still being reported (its
  // handler waits for the strip's worker and runs what that sends) is
  // reported when that one returns, the latest only: the tree never nests
  // one report in another, however fast the user moves.
  if (m_reporting) return;
  const QScopedValueRollback<bool> reporting(m_reporting, true);
  QString reported;
  while (reported != m_currentFolder) {
    reported = m_currentFolder;
    if (OnChangeFolder) OnChangeFolder(reported);
    WriteTraceLine(QStringLiteral("TFolderExplorer::OnChangeFolder completed.\r\n"));
  }
}

void TFolderExplorer::OnCurrentChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous) {
  if (m_changing || m_loading) return;
  if (!CanChange(current)) {
    // A key or a click puts the tree's current item where the user sees the
    // highlight, even on a row that shows no folder (Computer): the next key
    // goes on from there, and the strip keeps its folder. Otherwise the
    // selection stays where it was (a special function may have selected
    // another node meanwhile).
    if (m_userMove) return;
    if (currentItem() == current) {
      const QScopedValueRollback<bool> changing(m_changing, true);
      setCurrentItem(previous);
    }
    return;
  }
  if (current) Change(current);
}

bool TFolderExplorer::SpecialFunction(QTreeWidgetItem *node, const QString &path) {
  if (!XCDLocation || AsNode(node)->filled) return false;
  // A disc: an optical volume mounted now, or one the shell reported as
  // inserted media.
  bool optical = m_discs.contains(QDir(path).absolutePath());
  for (const shell::TVolume &volume : shell::MountedVolumes())
    if (volume.optical && QDir(volume.path) == QDir(path)) optical = true;
  if (!optical) return false;
  FillNode(AsNode(node));
  node->setExpanded(true);
  QStringList names;
  for (int i = 0; i < node->childCount(); ++i) names << LastName(GetFolderPath(node->child(i)));
  int found = GetVCDFileNode(names);
  if (found < 0) found = GetSVCDFileNode(names);
  if (found < 0) found = GetDVDFileNode(names);
  if (found < 0) return false;
  QTreeWidgetItem *target = node->child(found);
  setCurrentItem(target);
  return currentItem() == target;
}

int TFolderExplorer::GetVCDFileNode(const QStringList &names) {
  const int candidate = LastContaining(names, QStringLiteral("MPEGAV"));
  const QString all = Joined(names);
  if (candidate >= 0 && all.contains("VCD") && all.contains("MPEGAV") && all.contains("SEGMENT")) return candidate;
  return -1;
}

int TFolderExplorer::GetSVCDFileNode(const QStringList &names) {
  const int candidate = LastContaining(names, QStringLiteral("MPEG2"));
  const QString all = Joined(names);
  if (candidate >= 0 && (all.contains("SVCD") || all.contains("HQVCD")) && all.contains("MPEG2") && all.contains("EXT"))
    return candidate;
  return -1;
}

int TFolderExplorer::GetDVDFileNode(const QStringList &names) {
  const int candidate = LastContaining(names, QStringLiteral("VIDEO_TS"));
  const QString all = Joined(names);
  if (candidate >= 0 &&
      ((all.contains("AUDIO_TS") && all.contains("VIDEO_TS")) || (all.contains("VIDEO_RM") && all.contains("VIDEO_TS"))))
    return candidate;
  return -1;
}

bool TFolderExplorer::RenameNode(QTreeWidgetItem *node, const QString &newName) {
  const QString oldPath = GetFolderPath(node);
  if (oldPath.isEmpty() || !node->parent() || !AsNode(node)->canRename) return false;
  // A name, never a path: the folder stays where it is.
  if (newName.isEmpty() || newName.contains('/') || newName == "." || newName == "..") return false;
  const QString newPath = QFileInfo(oldPath).dir().filePath(newName);
  if (newPath == oldPath) return true;
  if (QFileInfo::exists(newPath)) return false;
  const std::u16string from = oldPath.toStdU16String(), to = newPath.toStdU16String();
  const TPidlCopy list = CopyOf(node);
  if (!ShellRenameFile(reinterpret_cast<LPCWSTR>(to.c_str()), reinterpret_cast<LPCWSTR>(from.c_str()))) return false;
  const TRowAnchor anchor(*this);
  // The shell may have asked: the node is the one there now.
  node = FindTreeNode(list.get());
  if (!node || !node->parent()) return true;
  const bool selectedBelow = [&] {
    for (QTreeWidgetItem *n = currentItem(); n; n = n->parent())
      if (n == node) return true;
    return false;
  }();
  QString newCurrent;
  if (selectedBelow) newCurrent = newPath + m_currentFolder.mid(oldPath.size());
  {
    const QScopedValueRollback<bool> changing(m_changing, true);
    const TPidlCopy newList(PathToPidl(newPath));
    RenameInPlace(node, newList.get());
  }
  if (selectedBelow) {
    m_currentFolder = newCurrent;
    if (OnRenameFolder) OnRenameFolder(newCurrent);
  }
  return true;
}

bool TFolderExplorer::DeleteNode(QTreeWidgetItem *node) {
  const QString path = GetFolderPath(node);
  if (path.isEmpty() || !node->parent() || !AsNode(node)->canRename) return false;
  const std::u16string wide = path.toStdU16String();
  // The confirmation runs a message loop, in which the tree's notifications
  // may rebuild the node: only its list is kept across it.
  const TPidlCopy list = CopyOf(node);
  node = nullptr;
  if (!ShellDeleteFile(vcl::HandleOf(window()), reinterpret_cast<LPCWSTR>(wide.c_str()), true, true)) return false;
  if (QFileInfo::exists(path)) return false;
  RemoveAndRefreshNode(FindTreeNode(list.get()));
  return true;
}

QString TFolderExplorer::OnFolderItemNewFolder(QTreeWidgetItem *node) {
  const QString base = GetFolderPath(node);
  if (base.isEmpty()) return {};
  QString path = QDir(base).filePath(QStringLiteral("New Folder"));
  for (int n = 2; QFileInfo::exists(path); ++n) path = QDir(base).filePath(QStringLiteral("New Folder %1").arg(n));
  if (!QDir().mkdir(path)) return {};
  FillNode(AsNode(node));
  node->setExpanded(true);
  for (int i = 0; i < node->childCount(); ++i)
    if (GetFolderPath(node->child(i)) == path) {
      m_editing = true;
      // The user asked for it: the new folder comes into view for its name.
      scrollToItem(node->child(i));
      editItem(node->child(i));
      break;
    }
  return path;
}

void TFolderExplorer::OnItemChanged(QTreeWidgetItem *item, int) {
  if (m_loading || m_changing) return;
  // The editor is still committing its text: the node is replaced (or its
  // caption put back) once the edit has finished.
  const QPersistentModelIndex index = indexFromItem(item);
  QMetaObject::invokeMethod(
      this,
      [this, index] {
        if (index.isValid()) FinishEdit(itemFromIndex(index));
      },
      Qt::QueuedConnection);
}

void TFolderExplorer::FinishEdit(QTreeWidgetItem *item) {
  if (!item) return;
  const QString oldName = LastName(GetFolderPath(item));
  const QString typed = item->text(0);
  if (typed == oldName || oldName.isEmpty()) return;
  const QPersistentModelIndex index = indexFromItem(item);
  if (!RenameNode(item, typed) && index.isValid()) {
    item = itemFromIndex(index);
    const QScopedValueRollback<bool> loading(m_loading, true);
    item->setText(0, GetShellDisplayName(nullptr, AsNode(item)->full, SHGDN_INFOLDER));
  }
}

QTreeWidgetItem *TFolderExplorer::Highlighted() const {
  const QList<QTreeWidgetItem *> selected = selectedItems();
  return selected.size() == 1 ? selected.first() : nullptr;
}

bool TFolderExplorer::RowInView(QTreeWidgetItem *node) const {
  if (!node || !isVisible()) return false;
  const QRect row = visualItemRect(node);
  return row.isValid() && row.top() >= 0 && row.bottom() < viewport()->height();
}

bool TFolderExplorer::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) {
  if (trigger == EditKeyPressed || trigger == AllEditTriggers) {
    QTreeWidgetItem *item = itemFromIndex(index);
    if (!RowInView(item) || (trigger == EditKeyPressed && item != Highlighted())) return false;
  }
  return QTreeWidget::edit(index, trigger, event);
}

void TFolderExplorer::contextMenuEvent(QContextMenuEvent *event) {
  // The highlighted node's menu: a right click highlights the row it is on
  // first; from the keyboard, the menu stands below the row.
  QTreeWidgetItem *node = Highlighted();
  QPoint at = event->globalPos();
  if (event->reason() == QContextMenuEvent::Mouse) {
    if (!node || itemAt(event->pos()) != node) return;
  } else {
    if (!RowInView(node)) return;
    at = viewport()->mapToGlobal(visualItemRect(node).bottomLeft());
  }
  if (GetFolderPath(node).isEmpty()) return;
  QMenu menu(this);
  QAction *rename = menu.addAction(QStringLiteral("Rename"));
  QAction *remove = menu.addAction(QStringLiteral("Delete"));
  menu.addSeparator();
  QAction *create = menu.addAction(QStringLiteral("New Folder"));
  const bool fixed = !AsNode(node)->canRename;  // locations stay as they are
  rename->setEnabled(!fixed);
  remove->setEnabled(!fixed);
  // The menu runs a message loop, in which the tree's notifications may
  // rebuild the node: the command goes to the node of that list afterwards.
  const TPidlCopy list = CopyOf(node);
  node = nullptr;
  QAction *chosen = menu.exec(at);
  if (!chosen) return;
  QTreeWidgetItem *target = FindTreeNode(list.get());
  if (!target) return;
  if (chosen == rename)
    editItem(target);
  else if (chosen == remove)
    DeleteNode(target);
  else if (chosen == create)
    OnFolderItemNewFolder(target);
}

bool TFolderExplorer::OnItemPart(const QPoint &pos) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return false;
  const QRect cell = visualRect(index);
  if (pos.y() < cell.top() || pos.y() > cell.bottom()) return false;
  if (pos.x() < cell.left()) {
    // The expand button stands in the indentation just before the item.
    const QTreeWidgetItem *item = itemFromIndex(index);
    const bool button = item && (item->childCount() > 0 ||
                                 item->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator);
    return button && pos.x() >= cell.left() - indentation();
  }
  // Icon and label: the item's content, not the empty rest of the row.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  return pos.x() < cell.left() + itemDelegateForIndex(index)->sizeHint(option, index).width();
}

void TFolderExplorer::mouseMoveEvent(QMouseEvent *event) {
  if (OnItemPart(event->position().toPoint()))
    viewport()->unsetCursor();  // the tree's own (or, without one, inherited)
  else
    viewport()->setCursor(window()->cursor());
  QTreeWidget::mouseMoveEvent(event);
}

void TFolderExplorer::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier && state() != EditingState) {
    if (QTreeWidgetItem *node = Highlighted()) DeleteNode(node);
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_F2 && event->modifiers() == Qt::NoModifier && state() != EditingState) {
    if (QTreeWidgetItem *node = Highlighted()) edit(indexFromItem(node), EditKeyPressed, event);
    event->accept();
    return;
  }
  const QScopedValueRollback<bool> userMove(m_userMove, true);
  QTreeWidget::keyPressEvent(event);
}

void TFolderExplorer::mousePressEvent(QMouseEvent *event) {
  const QScopedValueRollback<bool> userMove(m_userMove, true);
  QTreeWidget::mousePressEvent(event);
}

void TFolderExplorer::wheelEvent(QWheelEvent *event) {
  if (rect().contains(event->position().toPoint()))
    QTreeWidget::wheelEvent(event);
  else
    event->ignore();
}

// A folder the shell names below one location (the one nearest to it: home
// below Home) may be shown below another too (home below File System, a
// volume below File System): each node that shows it follows the change.
void TFolderExplorer::DoSHNotify(const LPCITEMIDLIST *lists, LONG event) {
  if (!lists || !lists[0]) return;
  std::vector<std::pair<TPidlCopy, TPidlCopy>> elsewhere;
  const bool folderEvent =
      event == SHCNE_MKDIR || event == SHCNE_RMDIR || event == SHCNE_RENAMEFOLDER || event == SHCNE_UPDATEDIR;
  QTreeWidgetItem *computer = topLevelItem(0);
  if (folderEvent && computer && GetPidlItemCount(lists[0]) >= 2) {
    const TPidlCopy location(CopyPidlItems(lists[0], 2));
    const QString locationPath = location ? PidlToPath(location.get()) : QString();
    // The items below the location, of the item and of its new name.
    auto rest = [](LPCITEMIDLIST list) -> LPCITEMIDLIST {
      if (!list || GetPidlItemCount(list) < 2) return nullptr;
      return GetNextItemId(GetNextItemId(list));
    };
    for (int i = 0; !locationPath.isEmpty() && i < computer->childCount(); ++i) {
      QTreeWidgetItem *other = computer->child(i);
      const QString otherPath = GetFolderPath(other);
      if (otherPath.isEmpty() || otherPath == locationPath ||
          !(otherPath == QLatin1String("/") || locationPath.startsWith(otherPath + QLatin1Char('/'))))
        continue;
      QTreeWidgetItem *shown = ShownBelow(other, locationPath);
      if (!shown) continue;
      TPidlCopy item(ConcatPidls(AsNode(shown)->full, rest(lists[0])));
      // A new name below the same location goes below this node too; one
      // elsewhere (a move) stays as the shell named it.
      TPidlCopy renamed;
      if (lists[1]) {
        const TPidlCopy newLocation(rest(lists[1]) ? CopyPidlItems(lists[1], 2) : nullptr);
        if (newLocation && PidlsEqual(newLocation.get(), location.get()))
          renamed.reset(ConcatPidls(AsNode(shown)->full, rest(lists[1])));
        else
          renamed.reset(CopyPidl(lists[1]));
      }
      if (item) elsewhere.emplace_back(std::move(item), std::move(renamed));
    }
  }
  ApplyNotify(lists, event);
  for (const auto &[item, renamed] : elsewhere) {
    const LPCITEMIDLIST other[2] = {item.get(), renamed.get()};
    ApplyNotify(other, event);
  }
}

// The node that shows a folder below a node, through opened nodes only;
// null when it is not shown there.
QTreeWidgetItem *TFolderExplorer::ShownBelow(QTreeWidgetItem *node, const QString &path) {
  while (node) {
    const QString at = GetFolderPath(node);
    if (at == path) return node;
    if (!AsNode(node)->filled) return nullptr;
    QTreeWidgetItem *next = nullptr;
    for (int i = 0; i < node->childCount() && !next; ++i) {
      const QString child = GetFolderPath(node->child(i));
      if (!child.isEmpty() && (path == child || path.startsWith(child + QLatin1Char('/')))) next = node->child(i);
    }
    node = next;
  }
  return nullptr;
}

void TFolderExplorer::ApplyNotify(const LPCITEMIDLIST *lists, LONG event) {
  QTreeWidgetItem *node = SearchNearestNodeForPIDL(lists[0], false);
  if (!node) return;
  WriteTraceLine(QStringLiteral("TFolderExplorer::DoSHNotify message.LParam=%1").arg(event));
  std::optional<TRowAnchor> anchor(std::in_place, *this);
  const bool exact = ComparePidls(AsNode(node)->full, lists[0]) == 0;
  switch (event) {
    case SHCNE_MKDIR:
      if (!exact) RefreshNode(node);
      break;
    case SHCNE_RMDIR:
      // Only the node goes: its parent's other changes come as events of
      // their own, and reading the parent now would run ahead of them (a
      // folder renamed meanwhile would lose its node, and the selection).
      if (exact) RemoveNode(node, false);
      break;
    case SHCNE_DRIVEREMOVED:
      if (exact) RemoveAndRefreshNode(node);
      break;
    case SHCNE_UPDATEDIR:
      // The folder's sub-folders are read again; a folder not opened yet
      // shows its expand button where it has any. A folder missing from an
      // opened one brings its parent up to date.
      if (exact && !AsNode(node)->filled) {
        const bool has = !AsNode(node)->loop && HasSubfolders(AsNode(node)->full);
        if (node->childCount() == 0)
          node->setChildIndicatorPolicy(has ? QTreeWidgetItem::ShowIndicator
                                            : QTreeWidgetItem::DontShowIndicatorWhenChildless);
      } else if (AsNode(node)->filled) {
        RefreshNode(node);
      }
      break;
    case SHCNE_MEDIAINSERTED:
      if (const QString disc = PidlToPath(lists[0]); !disc.isEmpty()) m_discs << QDir(disc).absolutePath();
      // A new volume has no node yet: its parent gets it.
      if (exact)
        RemoveAndRefreshNode(node);
      else
        RefreshNode(node);
      if (m_currentFolder.isEmpty()) {
        const QString path = PidlToPath(lists[0]);
        // The disc's folder is shown: the tree goes to it.
        anchor.reset();
        if (!path.isEmpty() && QDir(path).exists()) SetCurrentFolder(path);
      }
      break;
    case SHCNE_MEDIAREMOVED:
      if (const QString disc = PidlToPath(lists[0]); !disc.isEmpty()) m_discs.remove(QDir(disc).absolutePath());
      if (exact) RemoveAndRefreshNode(node);
      break;
    case SHCNE_DRIVEADD:
      RefreshNode(node);
      break;
    case SHCNE_RENAMEFOLDER: {
      if (!exact) {
        RefreshNode(node);
        break;
      }
      if (lists[1] && node->parent() && PidlsShareParent(lists[0], lists[1])) {
        // Renamed where it is: the node stays, with what is open below it,
        // under its new name; the current folder, when in it, follows.
        {
          const QScopedValueRollback<bool> changing(m_changing, true);
          node = RenameInPlace(node, lists[1]);
        }
        bool selectedBelow = false;
        for (QTreeWidgetItem *n = currentItem(); n && node; n = n->parent())
          if (n == node) selectedBelow = true;
        const QString newCurrent = selectedBelow ? GetFolderPath(currentItem()) : QString();
        if (!newCurrent.isEmpty() && newCurrent != m_currentFolder) {  // names differing only in case are other names here
          m_currentFolder = newCurrent;
          if (OnRenameFolder) OnRenameFolder(newCurrent);
        }
        UpdateSelectionAfterChange();
        break;
      }
      const QString oldPath = GetFolderPath(node);
      const QString newPath = lists[1] ? PidlToPath(lists[1]) : QString();
      bool selectedBelow = false;
      for (QTreeWidgetItem *n = currentItem(); n; n = n->parent())
        if (n == node) selectedBelow = true;
      const QString newCurrent =
          selectedBelow && !newPath.isEmpty() ? newPath + m_currentFolder.mid(oldPath.size()) : QString();
      QTreeWidgetItem *parent = node->parent();
      {
        const QScopedValueRollback<bool> changing(m_changing, true);
        delete node;
        if (parent) FillNode(AsNode(parent));
        if (lists[1] && !PidlsShareParent(lists[0], lists[1])) {
          QTreeWidgetItem *newParent = SearchNearestNodeForPIDL(lists[1], false);
          if (newParent) FillNode(AsNode(newParent));
        }
      }
      if (!newCurrent.isEmpty()) {
        {
          const QScopedValueRollback<bool> changing(m_changing, true);
          SetCurrentFolder(newCurrent);
        }
        if (newCurrent != m_currentFolder) {  // names differing only in case are other names here
          m_currentFolder = newCurrent;
          if (OnRenameFolder) OnRenameFolder(newCurrent);
        }
      } else {
        UpdateSelectionAfterChange();
      }
      break;
    }
    default:
      break;
  }
}
