// Between the shell's namespace and its notifications.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "shell/shell.h"

namespace shell {

// The volumes as last polled (mounted volumes at first use).
std::vector<TVolume> CurrentVolumes();
// A folder has been enumerated through the shell: recursive registrations
// above it start watching it.
void FolderEnumerated(const QString &path);
LPITEMIDLIST ComputerList();
LPITEMIDLIST VolumeList(const QString &path);
bool ListIsComputerOrDesktop(LPCITEMIDLIST list);
LPWSTR TaskString(const QString &text);

// Who an item is: the file system's handle for it (its inode and that
// inode's generation) on its mount. An inode number freed by a removal comes
// back at once for the next item made, so a folder removed and made again
// would otherwise pass for the same one. Where the file system gives no
// handles, its device and inode. Empty when there is no such item.
using TIdentity = QByteArray;
TIdentity IdentityAt(int dir, const char *name, bool followLink);

}  // namespace shell
