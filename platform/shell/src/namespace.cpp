// Item lists, the namespace's folders and display names.
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>
#include <atomic>
#include <cstring>
#include <mutex>

#include "shell/shell.h"
#include "shell_internal.h"

namespace shell {
namespace {

// Each item's kind byte. A full list runs Computer, then one Location holding a location's
// absolute path, then one item per name below it, so Computer, Location "/", "etc" stands for
// /etc.
constexpr BYTE kComputer = 'C';
constexpr BYTE kLocation = 'L';
constexpr BYTE kItem = 'F';

// One decoded entry. Decode makes kind 0 with an empty name for an entry it cannot read, and
// PathOf then rejects the whole list.
struct Item {
  BYTE kind;
  QString name;
};

// Each entry is a two-byte size cb that counts itself, then the kind byte, then cb-3 bytes of
// UTF-8 name; a cb of zero ends the list. For "usr", cb is 6. A null list decodes to no items, the
// same as the Desktop. memcpy reads cb because an entry may start at an odd address.
std::vector<Item> Decode(LPCITEMIDLIST list) {
  std::vector<Item> items;
  if (!list) return items;
  const BYTE *p = reinterpret_cast<const BYTE *>(list);
  for (;;) {
    USHORT cb;
    std::memcpy(&cb, p, 2);
    if (cb == 0) break;
    // An entry of 1 or 2 bytes has no kind byte, so reading p[2] would go past it.
    if (cb < 3) {  // not one of ours: stop rather than read past it
      items.push_back({0, {}});
      break;
    }
    items.push_back({p[2], QString::fromUtf8(reinterpret_cast<const char *>(p + 3), cb - 3)});
    p += cb;
  }
  return items;
}

// The buffer is 2 terminator bytes plus 3 plus the name's UTF-8 bytes for each item. For Computer
// and Location "/", that is 2 + 3 + 4 = 9. The encoded names are kept so the second pass writes
// exactly the bytes the first one measured. The caller frees the result with ILFree.
LPITEMIDLIST Encode(const std::vector<Item> &items) {
  size_t size = 2;
  std::vector<QByteArray> names;
  for (const Item &i : items) {
    names.push_back(i.name.toUtf8());
    size += 3 + names.back().size();
  }
  auto *out = static_cast<BYTE *>(CoTaskMemAlloc(size));
  if (!out) return nullptr;
  BYTE *p = out;
  for (size_t k = 0; k < items.size(); ++k) {
    USHORT cb = static_cast<USHORT>(3 + names[k].size());
    std::memcpy(p, &cb, 2);
    p[2] = items[k].kind;
    std::memcpy(p + 3, names[k].constData(), names[k].size());
    p += cb;
  }
  // These two zero bytes are what Decode and ILGetSize stop on.
  p[0] = p[1] = 0;
  return reinterpret_cast<LPITEMIDLIST>(out);
}

QString HomePath() { return QDir::homePath(); }

// The locations under Computer, in namespace order: home, the root, volumes.
struct Location {
  QString path, name;
};
// The order matters. EnumObjects lists the locations in this order, and CompareIDs ranks locations
// by their index here. When two paths are equally long, ItemsOfPath keeps the earlier one, so Home
// wins over a volume mounted at the same path.
std::vector<Location> Locations() {
  std::vector<Location> out{{HomePath(), QStringLiteral("Home")}, {QStringLiteral("/"), QStringLiteral("File System")}};
  for (const TVolume &v : CurrentVolumes()) out.push_back({v.path, v.name});
  return out;
}

// A separator must follow the prefix, so "/home/al" is not under "/home/a". The root is a special
// case because "/" plus "/" would match nothing.
bool UnderPath(const QString &path, const QString &prefix) {
  if (prefix == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
  return path == prefix || path.startsWith(prefix + QLatin1Char('/'));
}

// Items of a full list -> path; empty for Desktop, Computer or a foreign list.
QString PathOf(const std::vector<Item> &items) {
  // Anything other than Computer then Location, or any later entry that is not a plain item, gives
  // an empty path. The endsWith check keeps the root from producing "//".
  if (items.size() < 2 || items[0].kind != kComputer || items[1].kind != kLocation) return {};
  QString path = items[1].name;
  for (size_t i = 2; i < items.size(); ++i) {
    if (items[i].kind != kItem) return {};
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    path += items[i].name;
  }
  return path;
}

// The longest matching location wins. With home "/home/u", the input "/home/u/docs/a.txt" becomes
// Computer, Location "/home/u", "docs", "a.txt", not a list under the root. A relative input gives
// no items.
std::vector<Item> ItemsOfPath(const QString &input) {
  QString path = QDir::cleanPath(QDir::fromNativeSeparators(input));
  if (!path.startsWith(QLatin1Char('/'))) return {};
  const Location *best = nullptr;
  std::vector<Location> locations = Locations();
  for (const Location &l : locations)
    if (UnderPath(path, l.path) && (!best || l.path.size() > best->path.size())) best = &l;
  if (!best) return {};
  std::vector<Item> items{{kComputer, {}}, {kLocation, best->path}};
  // This skips the location's prefix and its separator. The root has no extra separator to skip.
  QString rest = path.mid(best->path == QLatin1String("/") ? 1 : best->path.size() + 1);
  for (const QString &part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) items.push_back({kItem, part});
  return items;
}

// An empty list is the Desktop. For parsing, the name is the path, which is empty for the Desktop,
// Computer and foreign lists. A location no longer in Locations() falls back to the last part of
// its path.
QString DisplayName(const std::vector<Item> &full, DWORD flags) {
  if (full.empty()) return flags & SHGDN_FORPARSING ? QString() : QStringLiteral("Desktop");
  const Item &last = full.back();
  if (last.kind == kComputer) return QStringLiteral("Computer");
  if (flags & SHGDN_FORPARSING) return PathOf(full);
  if (last.kind == kLocation) {
    for (const Location &l : Locations())
      if (l.path == last.name) return l.name;
    return QFileInfo(last.name).fileName();
  }
  return last.name;
}

// The Desktop and Computer are fixed folders; everything else is read from the file system at call
// time. A missing item gives 0, which clears every bit in GetAttributesOf's AND.
// SFGAO_HASSUBFOLDER costs one listing of the folder. Locations never get rename, delete or move,
// and only those matching a current volume get SFGAO_REMOVABLE.
ULONG AttributesOf(const std::vector<Item> &full) {
  if (full.empty() || full.back().kind == kComputer)
    return SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR;
  QString path = PathOf(full);
  QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return 0;
  ULONG a = SFGAO_FILESYSTEM | SFGAO_CANCOPY;
  if (info.isDir()) {
    a |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
    QDir dir(path);
    if (!dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort).isEmpty()) a |= SFGAO_HASSUBFOLDER;
  }
  if (info.isSymLink()) a |= SFGAO_LINK;
  if (info.isHidden() && full.back().kind == kItem) a |= SFGAO_HIDDEN;
  if (!info.isWritable()) a |= SFGAO_READONLY;
  if (full.back().kind == kItem) a |= SFGAO_CANRENAME | SFGAO_CANDELETE | SFGAO_CANMOVE;
  else {
    for (const TVolume &v : CurrentVolumes())
      if (v.path == full.back().name) a |= SFGAO_REMOVABLE;
  }
  return a;
}

}  // namespace

// Copies the UTF-16 units plus a terminator into task memory for the caller to free with
// CoTaskMemFree. Returns null when allocation fails.
LPWSTR TaskString(const QString &text) {
  auto *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  std::memcpy(out, text.utf16(), text.size() * sizeof(WCHAR));
  out[text.size()] = 0;
  return out;
}

namespace {

// ---- COM objects ---------------------------------------------------------------------------

template <class I>
class TRefCounted : public I {
 public:
  // The count starts at 1, so whoever creates the object holds one reference. The counter is
  // atomic so concurrent AddRef and Release calls lose no counts.
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override {
    // Returns the decremented value it read, because m_refs is gone once the object is deleted.
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  virtual ~TRefCounted() = default;

 protected:
  std::atomic<ULONG> m_refs{1};
};

// Holds the relative one-item lists taken when EnumObjects ran, so later changes on disk do not
// show. Next encodes a fresh allocation for each list it returns.
class CEnumIDList : public TRefCounted<IEnumIDList> {
 public:
  explicit CEnumIDList(std::vector<std::vector<Item>> items) : m_items(std::move(items)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumIDList) {
      *ppv = static_cast<IEnumIDList *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP Next(ULONG count, LPITEMIDLIST *out, ULONG *fetched) override {
    if (!out) return E_POINTER;
    ULONG n = 0;
    while (n < count && m_pos < m_items.size()) out[n++] = Encode(m_items[m_pos++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // The position is clamped to the end. With 3 items at position 1, Skip(2) reaches 3 and
    // returns S_FALSE even though both items were skipped.
    m_pos = std::min(m_items.size(), m_pos + count);
    return m_pos < m_items.size() ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    m_pos = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumIDList **ppEnum) override {
    if (!ppEnum) return E_POINTER;
    // The copy gets its own items and position, so the two enumerators advance independently. Its
    // single reference goes to the caller.
    auto *copy = new CEnumIDList(m_items);
    copy->m_pos = m_pos;
    *ppEnum = copy;
    return S_OK;
  }

 private:
  std::vector<std::vector<Item>> m_items;  // relative lists (one item each)
  size_t m_pos = 0;
};

// m_full is this folder's absolute list from the Desktop (empty is the Desktop itself). Relative
// lists passed to the methods are appended to it.
class CShellFolder : public TRefCounted<IShellFolder> {
 public:
  explicit CShellFolder(std::vector<Item> full) : m_full(std::move(full)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IShellFolder) {
      *ppv = static_cast<IShellFolder *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  STDMETHODIMP ParseDisplayName(HWND, void *, LPWSTR name, ULONG *eaten, LPITEMIDLIST *list,
                                ULONG *attributes) override {
    if (!name || !list) return E_POINTER;
    *list = nullptr;
    QString text = QString::fromUtf16(name);
    // A relative name is joined to this folder's path. At the Desktop that path is empty, so "x"
    // becomes "/x".
    QString path = text.startsWith(QLatin1Char('/')) ? text : PathOf(m_full) + QLatin1Char('/') + text;
    if (!m_full.empty() && !text.startsWith(QLatin1Char('/')) && PathOf(m_full).isEmpty()) return E_INVALIDARG;
    if (!QFileInfo::exists(path)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::vector<Item> full = ItemsOfPath(path);
    if (full.empty()) return E_INVALIDARG;
    // Relative to this folder: the full list must start with ours.
    if (full.size() < m_full.size()) return E_INVALIDARG;
    for (size_t i = 0; i < m_full.size(); ++i)
      if (full[i].kind != m_full[i].kind || full[i].name != m_full[i].name) return E_INVALIDARG;
    std::vector<Item> relative(full.begin() + m_full.size(), full.end());
    *list = Encode(relative);
    if (!*list) return E_OUTOFMEMORY;
    if (eaten) *eaten = static_cast<ULONG>(text.size());
    // The caller's requested bits come in, and only those the item has are kept.
    if (attributes) *attributes &= AttributesOf(full);
    return S_OK;
  }

  // There are three levels: the Desktop shows Computer, Computer shows the locations, and a path
  // folder lists its entries. QDir::System keeps broken links and special files in the listing. An
  // unreadable folder fails with *ppEnum left null.
  STDMETHODIMP EnumObjects(HWND, DWORD flags, IEnumIDList **ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<std::vector<Item>> items;
    if (m_full.empty()) {
      if (flags & SHCONTF_FOLDERS) items.push_back({{kComputer, {}}});
    } else if (m_full.back().kind == kComputer) {
      if (flags & SHCONTF_FOLDERS)
        for (const Location &l : Locations()) items.push_back({{kLocation, l.path}});
    } else {
      QString path = PathOf(m_full);
      QDir dir(path);
      if (path.isEmpty() || !dir.exists() || !dir.isReadable()) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      QDir::Filters filters = QDir::NoDotAndDotDot | QDir::System;
      if (flags & SHCONTF_FOLDERS) filters |= QDir::Dirs;
      if (flags & SHCONTF_NONFOLDERS) filters |= QDir::Files;
      if (flags & SHCONTF_INCLUDEHIDDEN) filters |= QDir::Hidden;
      for (const QString &name : dir.entryList(filters, QDir::Name)) items.push_back({{kItem, name}});
      if (flags & SHCONTF_FOLDERS) FolderEnumerated(path);
    }
    *ppEnum = new CEnumIDList(std::move(items));
    return S_OK;
  }

  STDMETHODIMP BindToObject(LPCITEMIDLIST list, void *, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::vector<Item> full = m_full;
    for (Item &i : Decode(list)) full.push_back(std::move(i));
    // Binding is refused unless the appended list is a folder at this moment.
    if (!(AttributesOf(full) & SFGAO_FOLDER)) return E_INVALIDARG;
    auto *folder = new CShellFolder(std::move(full));
    // QueryInterface adds a reference and Release drops the creation one. On failure the folder is
    // deleted; on success the caller holds its only reference.
    HRESULT hr = folder->QueryInterface(riid, ppv);
    folder->Release();
    return hr;
  }

  STDMETHODIMP BindToStorage(LPCITEMIDLIST, void *, REFIID, void **ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }

  // The HRESULT code is 0xFFFF for less (a short -1), 1 for greater and 0 for equal. Kinds order
  // by their byte, and locations by index in Locations(), with unknown ones last. Names compare
  // case-insensitively, then case-sensitively, so "a" and "A" are not equal. A list that is a
  // prefix of the other sorts first.
  STDMETHODIMP CompareIDs(LPARAM, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
    std::vector<Item> x = Decode(a), y = Decode(b);
    const std::vector<Location> locations = Locations();
    auto rank = [&](const Item &i) {
      for (size_t k = 0; k < locations.size(); ++k)
        if (locations[k].path == i.name) return static_cast<int>(k);
      return static_cast<int>(locations.size());
    };
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      int c = 0;
      if (x[i].kind != y[i].kind) c = x[i].kind < y[i].kind ? -1 : 1;
      else if (x[i].kind == kLocation) c = rank(x[i]) - rank(y[i]);
      if (c == 0) c = QString::compare(x[i].name, y[i].name, Qt::CaseInsensitive);
      if (c == 0) c = QString::compare(x[i].name, y[i].name, Qt::CaseSensitive);
      if (c != 0) return MAKE_HRESULT(0, 0, c < 0 ? 0xFFFF : 1);
    }
    if (x.size() != y.size()) return MAKE_HRESULT(0, 0, x.size() < y.size() ? 0xFFFF : 1);
    return MAKE_HRESULT(0, 0, 0);
  }

  STDMETHODIMP CreateViewObject(HWND, REFIID, void **ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }

  // The bits are ANDed across items, so the result keeps only what all of them share. A count of 0
  // asks about this folder itself.
  STDMETHODIMP GetAttributesOf(UINT count, LPCITEMIDLIST *items, ULONG *attributes) override {
    if (!attributes) return E_POINTER;
    ULONG all = *attributes;
    if (count == 0) all &= AttributesOf(m_full);
    for (UINT i = 0; i < count; ++i) {
      std::vector<Item> full = m_full;
      for (Item &it : Decode(items ? items[i] : nullptr)) full.push_back(std::move(it));
      all &= AttributesOf(full);
    }
    *attributes = all;
    return S_OK;
  }

  STDMETHODIMP GetUIObjectOf(HWND, UINT, LPCITEMIDLIST *, REFIID, UINT *, void **ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
  }

  // The name is always returned as STRRET_WSTR, which StrRetToStrW hands over without copying.
  STDMETHODIMP GetDisplayNameOf(LPCITEMIDLIST item, DWORD flags, STRRET *name) override {
    if (!name) return E_POINTER;
    std::vector<Item> full = m_full;
    for (Item &it : Decode(item)) full.push_back(std::move(it));
    name->uType = STRRET_WSTR;
    name->pOleStr = TaskString(DisplayName(full, flags));
    return name->pOleStr ? S_OK : E_OUTOFMEMORY;
  }

  // Only a single plain item can be renamed. The trimmed name must be one component, not "." or
  // "..". Renaming to the same name succeeds without touching the disk, and an existing target is
  // refused, never replaced.
  STDMETHODIMP SetNameOf(HWND, LPCITEMIDLIST item, LPCWSTR newName, DWORD, LPITEMIDLIST *newItem) override {
    if (newItem) *newItem = nullptr;
    if (!item || !newName) return E_POINTER;
    std::vector<Item> rel = Decode(item);
    if (rel.size() != 1 || rel[0].kind != kItem) return E_INVALIDARG;
    QString name = QString::fromUtf16(newName).trimmed();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
      return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    QString dir = PathOf(m_full);
    if (dir.isEmpty()) return E_INVALIDARG;
    QString from = QDir(dir).filePath(rel[0].name), to = QDir(dir).filePath(name);
    if (!QFileInfo::exists(from)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (from != to && QFileInfo::exists(to)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    if (from != to && !QDir().rename(from, to)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    // The new item is relative, one level, like the one passed in.
    if (newItem) *newItem = Encode({{kItem, name}});
    return S_OK;
  }

 private:
  std::vector<Item> m_full;
};

}  // namespace

// Empty for the Desktop, Computer, a bare Computer-and-Location prefix fails? no: a list without
// Computer and Location at its start, or any foreign list.
QString PathFromList(LPCITEMIDLIST list) { return PathOf(Decode(list)); }

// Only an existing absolute path under some location gets a list; otherwise the result is null.
LPITEMIDLIST ListFromPath(const QString &path) {
  if (!QFileInfo::exists(path)) return nullptr;
  std::vector<Item> items = ItemsOfPath(path);
  return items.empty() ? nullptr : Encode(items);
}

LPITEMIDLIST ComputerList() { return Encode({{kComputer, {}}}); }
LPITEMIDLIST VolumeList(const QString &path) { return Encode({{kComputer, {}}, {kLocation, path}}); }

bool ListIsComputerOrDesktop(LPCITEMIDLIST list) {
  std::vector<Item> items = Decode(list);
  // A null list decodes to no items, so it counts as the Desktop.
  return items.empty() || (items.size() == 1 && items[0].kind == kComputer);
}

}  // namespace shell

// ---- The platform's names -----------------------------------------------------------------------

HRESULT SHGetDesktopFolder(IShellFolder **folder) {
  if (!folder) return E_POINTER;
  *folder = new shell::CShellFolder({});
  return S_OK;
}

HRESULT SHGetSpecialFolderLocation(HWND, int csidl, LPITEMIDLIST *list) {
  if (!list) return E_POINTER;
  switch (csidl) {
    // The Desktop is an empty list, just the two terminator bytes.
    case CSIDL_DESKTOP: *list = shell::Encode({}); break;
    case CSIDL_DRIVES: *list = shell::ComputerList(); break;
    case CSIDL_PERSONAL:
    case CSIDL_PROFILE: *list = shell::ListFromPath(QDir::homePath()); break;
    default: *list = nullptr; return E_INVALIDARG;
  }
  return *list ? S_OK : E_OUTOFMEMORY;
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path) {
  if (!path) return FALSE;
  path[0] = 0;
  QString p = shell::PathFromList(list);
  // The buffer is taken to hold MAX_PATH WCHARs including the terminator, so a 259-character path
  // fits and a 260-character one is refused.
  if (p.isEmpty() || p.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, p.utf16(), p.size() * sizeof(WCHAR));
  path[p.size()] = 0;
  return TRUE;
}

HRESULT StrRetToStrW(STRRET *name, LPCITEMIDLIST item, LPWSTR *text) {
  if (!name || !text) return E_POINTER;
  switch (name->uType) {
    case STRRET_WSTR:
      *text = name->pOleStr;
      // Ownership moves to the caller; clearing pOleStr leaves the STRRET owning nothing.
      name->pOleStr = nullptr;
      return S_OK;
    case STRRET_CSTR: *text = shell::TaskString(QString::fromUtf8(name->cStr)); break;
    case STRRET_OFFSET:
      *text = shell::TaskString(QString::fromUtf8(reinterpret_cast<const char *>(item) + name->uOffset));
      break;
    default: return E_INVALIDARG;
  }
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Sums every cb and adds the 2-byte terminator, so the list {Computer} measures 3 + 2 = 5.
UINT ILGetSize(LPCITEMIDLIST list) {
  if (!list) return 0;
  const BYTE *p = reinterpret_cast<const BYTE *>(list);
  UINT size = 0;
  for (;;) {
    USHORT cb;
    std::memcpy(&cb, p + size, 2);
    if (cb == 0) return size + 2;
    size += cb;
  }
}

LPITEMIDLIST ILClone(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  UINT size = ILGetSize(list);
  void *copy = CoTaskMemAlloc(size);
  if (copy) std::memcpy(copy, list, size);
  return static_cast<LPITEMIDLIST>(copy);
}

LPITEMIDLIST ILCombine(LPCITEMIDLIST first, LPCITEMIDLIST second) {
  // The first list loses its terminator and the second keeps its own. Computer (5 bytes) plus a
  // 7-byte list gives 3 + 7 = 10. A null second list gets a fresh terminator written.
  UINT a = first ? ILGetSize(first) - 2 : 0, b = second ? ILGetSize(second) : 2;
  auto *out = static_cast<BYTE *>(CoTaskMemAlloc(a + b));
  if (!out) return nullptr;
  if (a) std::memcpy(out, first, a);
  if (second) std::memcpy(out + a, second, b);
  else out[a] = out[a + 1] = 0;
  return reinterpret_cast<LPITEMIDLIST>(out);
}

LPITEMIDLIST ILGetNext(LPCITEMIDLIST item) {
  // At the terminator there is no next entry. Otherwise the result points just past this entry,
  // which may be the terminator itself.
  if (!item || item->mkid.cb == 0) return nullptr;
  auto *next = reinterpret_cast<const BYTE *>(item) + item->mkid.cb;
  return reinterpret_cast<LPITEMIDLIST>(const_cast<BYTE *>(next));
}

LPITEMIDLIST ILFindLastID(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  LPCITEMIDLIST last = list;
  // last stays on the final entry before the terminator. For an empty list it is the list itself.
  for (LPCITEMIDLIST p = list; p->mkid.cb; p = ILGetNext(p)) last = p;
  return const_cast<LPITEMIDLIST>(last);
}

BOOL ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b) {
  if (!a || !b) return FALSE;
  // Lists compare byte for byte, so two nulls give FALSE and only identical encodings are equal.
  UINT sa = ILGetSize(a);
  return sa == ILGetSize(b) && std::memcmp(a, b, sa) == 0;
}

// Frees the task memory that Encode, ILClone and ILCombine allocate.
void ILFree(LPITEMIDLIST list) { CoTaskMemFree(list); }
