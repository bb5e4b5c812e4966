// Between the shell's namespace and its notifications.
#pragma once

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

}  // namespace shell
