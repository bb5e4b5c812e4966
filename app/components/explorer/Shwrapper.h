// Helpers over shell item identifier lists and the registration of shell
// change notifications. Lists come from and go back to the shell allocator
// (COM task memory); a list a function returns belongs to the caller, who
// frees it with FreePidl.
#pragma once

#include <QString>

#include "shell/shell.h"

UINT GetPidlSize(LPCITEMIDLIST list);
// The size of a list read from storage into a block of bytes: the list's
// size when it ends within the block and every item has data (3 bytes or
// more), else 0. Stored lists are walked only after this check.
UINT GetPidlSizeWithin(LPCITEMIDLIST list, UINT bytes);
UINT GetPidlItemCount(LPCITEMIDLIST list);
LPITEMIDLIST GetNextItemId(LPCITEMIDLIST item);
LPITEMIDLIST GetLastItemId(LPCITEMIDLIST list);
LPITEMIDLIST AllocPidl(int bytes);
LPITEMIDLIST CopyPidl(LPCITEMIDLIST list);
LPITEMIDLIST ConcatPidls(LPCITEMIDLIST first, LPCITEMIDLIST second);
LPITEMIDLIST CopyPidlItems(LPCITEMIDLIST list, UINT count);
void FreePidl(LPITEMIDLIST list);
bool PidlsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b);
// Low 16 bits of the desktop's CompareIDs: 0 equal.
int ComparePidls(LPCITEMIDLIST a, LPCITEMIDLIST b);
bool PidlHasPrefix(LPCITEMIDLIST full, LPCITEMIDLIST prefix);
// A pointer into full after prefix's items (not a copy), or null.
LPCITEMIDLIST GetRelativePidl(LPCITEMIDLIST prefix, LPCITEMIDLIST full);
bool PidlsShareParent(LPCITEMIDLIST a, LPCITEMIDLIST b);
bool IsDesktopPidl(LPCITEMIDLIST list);

// The folder of a full list (the desktop for null or the desktop list); null
// when it cannot be bound. The caller releases it.
IShellFolder *GetShellFolder(LPCITEMIDLIST list);
LPITEMIDLIST PathToPidl(const QString &path);
QString GetShellDisplayName(IShellFolder *folder, LPCITEMIDLIST relative, DWORD flags);
// The file-system path of a full list, empty when it has none.
QString PidlToPath(LPCITEMIDLIST list);

ULONG RegisterShellChangeNotify(HWND window, int sources, LONG events, UINT message, int count,
                                const SHChangeNotifyEntry *entries);
BOOL DeregisterShellChangeNotify(ULONG id);
