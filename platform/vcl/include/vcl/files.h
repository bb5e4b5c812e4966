// Temporary names beside a target: an item that is not complete yet (a
// copy, a save, a folder stepping aside) is made under a hidden name in the
// target's folder and takes the target's name only when complete.
//
//   ".<name>.<8 hex digits>.part"
//
// The name keeps within the folder's limit on a name (pathconf
// _PC_NAME_MAX, else NAME_MAX, counted in bytes of the encoded name): a
// target whose own name is near that limit lends only the start of its
// name, cut at a character's boundary. The hex digits are random and the
// name is free when it is handed out.
#pragma once

#include <QString>

namespace vcl {

// A free temporary name beside target (nothing is made). reserve: bytes
// of the limit the name leaves unused, for names made from it.
QString TemporaryNameBeside(const QString &target, int reserve = 0);
// Makes a new, empty file under a temporary name beside target (O_EXCL) and
// answers its open descriptor with its path in *path; -1 with errno set when
// none can be made. A new target gets the usual permissions of a new file;
// the successor of an existing one (followed through its links) gets that
// file's permission bits plus its owner's read and write, which the writer
// may need, so a private file's successor is never open to others.
int CreateTemporaryBeside(const QString &target, QString *path);
// Gives the open file fd the permission bits of target (followed through
// its links) when target exists: a file that replaces another takes them
// just before it takes the name. true also when there is no target; false
// with errno set when they cannot be given.
bool KeepPermissionsOf(const QString &target, int fd);
// The file a write to path reaches: path itself, or the file its symbolic
// links finally name (which need not exist yet). Empty with errno set
// (ELOOP for a loop of links) when there is no such file.
QString LinkedFile(const QString &path);

}  // namespace vcl
