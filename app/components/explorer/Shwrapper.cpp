#include "Shwrapper.h"

#include <cstring>

#include "win32/taskmem.h"

namespace {
inline USHORT ItemSize(LPCITEMIDLIST item) {
  USHORT size;
  std::memcpy(&size, item, sizeof(size));
  return size;
}
}  // namespace

UINT GetPidlSize(LPCITEMIDLIST list) {
  if (!list) return 0;
  UINT size = 2;
  for (LPCITEMIDLIST item = list; ItemSize(item) != 0;
       item = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const BYTE *>(item) + ItemSize(item)))
    size += ItemSize(item);
  return size;
}

UINT GetPidlSizeWithin(LPCITEMIDLIST list, UINT bytes) {
  if (!list) return 0;
  const BYTE *at = reinterpret_cast<const BYTE *>(list);
  UINT used = 0;
  for (;;) {
    if (bytes - used < 2) return 0;  // no room for the terminator
    USHORT size;
    std::memcpy(&size, at + used, sizeof(size));
    if (size == 0) return used + 2;
    if (size < 3 || size > bytes - used - 2) return 0;  // the terminator must follow
    used += size;
  }
}

UINT GetPidlItemCount(LPCITEMIDLIST list) {
  if (!list) return 0;
  UINT count = 0;
  for (LPCITEMIDLIST item = list; ItemSize(item) != 0;
       item = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const BYTE *>(item) + ItemSize(item)))
    ++count;
  return count;
}

LPITEMIDLIST GetNextItemId(LPCITEMIDLIST item) {
  if (!item || ItemSize(item) == 0) return nullptr;
  return reinterpret_cast<LPITEMIDLIST>(const_cast<BYTE *>(reinterpret_cast<const BYTE *>(item) + ItemSize(item)));
}

LPITEMIDLIST GetLastItemId(LPCITEMIDLIST list) {
  if (!list) return nullptr;
  LPCITEMIDLIST last = list;
  for (LPCITEMIDLIST item = list; ItemSize(item) != 0; item = GetNextItemId(item)) last = item;
  return const_cast<LPITEMIDLIST>(last);
}

LPITEMIDLIST AllocPidl(int bytes) {
  if (bytes <= 0) return nullptr;
  void *block = CoTaskMemAlloc(static_cast<size_t>(bytes));
  if (block) std::memset(block, 0, static_cast<size_t>(bytes));
  return static_cast<LPITEMIDLIST>(block);
}

LPITEMIDLIST CopyPidl(LPCITEMIDLIST list) {
  const UINT size = GetPidlSize(list);
  LPITEMIDLIST copy = AllocPidl(static_cast<int>(size));
  if (copy) std::memcpy(copy, list, size);
  return copy;
}

LPITEMIDLIST ConcatPidls(LPCITEMIDLIST first, LPCITEMIDLIST second) {
  const UINT a = first ? GetPidlSize(first) - 2 : 0;
  const UINT b = GetPidlSize(second);
  LPITEMIDLIST result = AllocPidl(static_cast<int>(a + (b ? b : 2)));
  if (!result) return nullptr;
  if (a) std::memcpy(result, first, a);
  if (b) std::memcpy(reinterpret_cast<BYTE *>(result) + a, second, b);
  return result;
}

LPITEMIDLIST CopyPidlItems(LPCITEMIDLIST list, UINT count) {
  if (!list) return nullptr;
  UINT bytes = 0;
  LPCITEMIDLIST item = list;
  for (UINT i = 0; i < count && ItemSize(item) != 0; ++i) {
    bytes += ItemSize(item);
    item = GetNextItemId(item);
  }
  if (bytes == 0) return nullptr;
  LPITEMIDLIST copy = AllocPidl(static_cast<int>(bytes + 2));
  if (copy) std::memcpy(copy, list, bytes);
  return copy;
}

void FreePidl(LPITEMIDLIST list) {
  if (list) CoTaskMemFree(list);
}

bool PidlsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b) {
  if (!a || !b) return false;
  for (;;) {
    const USHORT sa = ItemSize(a), sb = ItemSize(b);
    if (sa != sb) return false;
    if (sa == 0) return true;
    if (std::memcmp(a, b, sa) != 0) return false;
    a = GetNextItemId(a);
    b = GetNextItemId(b);
  }
}

int ComparePidls(LPCITEMIDLIST a, LPCITEMIDLIST b) {
  IShellFolder *desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) return 0;
  const HRESULT hr = desktop->CompareIDs(0, a, b);
  desktop->Release();
  if (FAILED(hr)) return 0;
  return static_cast<int>(static_cast<UINT>(hr) & 0xFFFF);
}

bool PidlHasPrefix(LPCITEMIDLIST full, LPCITEMIDLIST prefix) {
  const UINT n = GetPidlItemCount(prefix);
  if (n == 0) return true;
  if (GetPidlItemCount(full) < n) return false;
  LPITEMIDLIST head = CopyPidlItems(full, n);
  const bool equal = head && ComparePidls(head, prefix) == 0;
  FreePidl(head);
  return equal;
}

LPCITEMIDLIST GetRelativePidl(LPCITEMIDLIST prefix, LPCITEMIDLIST full) {
  if (!PidlHasPrefix(full, prefix)) return nullptr;
  LPCITEMIDLIST item = full;
  for (UINT i = GetPidlItemCount(prefix); i > 0 && item; --i) item = GetNextItemId(item);
  return item;
}

bool PidlsShareParent(LPCITEMIDLIST a, LPCITEMIDLIST b) {
  const UINT n = GetPidlItemCount(a);
  if (n == 0 || n != GetPidlItemCount(b)) return false;
  if (n == 1) return true;
  LPITEMIDLIST pa = CopyPidlItems(a, n - 1), pb = CopyPidlItems(b, n - 1);
  const bool same = PidlsEqual(pa, pb);
  FreePidl(pa);
  FreePidl(pb);
  return same;
}

bool IsDesktopPidl(LPCITEMIDLIST list) {
  return list && ItemSize(list) == 0;
}

IShellFolder *GetShellFolder(LPCITEMIDLIST list) {
  IShellFolder *desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) return nullptr;
  if (!list || IsDesktopPidl(list)) return desktop;
  IShellFolder *folder = nullptr;
  const HRESULT hr = desktop->BindToObject(list, nullptr, IID_IShellFolder, reinterpret_cast<void **>(&folder));
  desktop->Release();
  return SUCCEEDED(hr) ? folder : nullptr;
}

LPITEMIDLIST PathToPidl(const QString &path) {
  IShellFolder *desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) return nullptr;
  std::u16string wide = path.toStdU16String();
  LPITEMIDLIST list = nullptr;
  ULONG eaten = 0;
  const HRESULT hr = desktop->ParseDisplayName(nullptr, nullptr, wide.data(), &eaten, &list, nullptr);
  desktop->Release();
  return SUCCEEDED(hr) ? list : nullptr;
}

QString GetShellDisplayName(IShellFolder *folder, LPCITEMIDLIST relative, DWORD flags) {
  IShellFolder *owned = nullptr;
  if (!folder) {
    if (FAILED(SHGetDesktopFolder(&owned)) || !owned) return {};
    folder = owned;
  }
  STRRET name{};
  QString text;
  if (SUCCEEDED(folder->GetDisplayNameOf(relative, flags, &name))) {
    if (name.uType == STRRET_WSTR && name.pOleStr) {
      text = QString::fromUtf16(reinterpret_cast<const char16_t *>(name.pOleStr));
      CoTaskMemFree(name.pOleStr);
    } else if (name.uType == STRRET_CSTR) {
      text = QString::fromLocal8Bit(name.cStr);
    } else if (name.uType == STRRET_OFFSET && relative) {
      text = QString::fromLocal8Bit(reinterpret_cast<const char *>(relative) + name.uOffset);
    }
  }
  if (owned) owned->Release();
  return text;
}

QString PidlToPath(LPCITEMIDLIST list) {
  return list ? shell::PathFromList(list) : QString();
}

ULONG RegisterShellChangeNotify(HWND window, int sources, LONG events, UINT message, int count,
                                const SHChangeNotifyEntry *entries) {
  return SHChangeNotifyRegister(window, sources, events, message, count, entries);
}

BOOL DeregisterShellChangeNotify(ULONG id) {
  return id ? SHChangeNotifyDeregister(id) : FALSE;
}
