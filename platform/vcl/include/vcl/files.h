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

// The longest name, in bytes of its encoded form, that the folder takes
// (pathconf _PC_NAME_MAX, else NAME_MAX).
long NameLimit(const QString &folder);
// A free temporary name beside target (nothing is made). reserve: bytes
// of the limit the name leaves unused, for names made from it.
QString TemporaryNameBeside(const QString &target, int reserve = 0);
// Makes a new, empty file under a temporary name beside target (O_EXCL) and
// answers its open descriptor with its path in *path; -1 with errno set when
// none can be made. A new target gets the usual permissions of a new file;
// the successor of an existing one (followed through its links) gets that
// file's permission bits plus its owner's read and write, which the writer
// may need, so a private file's successor is never open to others. Set-id
// and sticky bits are not passed on. It takes the old file's group where
// its owner may (a member of that group); where not, its group's members
// get no more than the old file gave everyone else. It is never open to
// more than that, from the moment it is made.
int CreateTemporaryBeside(const QString &target, QString *path);
// Gives the open file fd the permission bits and group of target (followed
// through its links) when target exists, as CreateTemporaryBeside does
// (without the owner's read and write): a file that replaces another takes
// them just before it takes the name. true also when there is no target;
// false with errno set when they cannot be given.
bool KeepPermissionsOf(const QString &target, int fd);
// The file a write to path reaches: path itself, or the file its symbolic
// links finally name (which need not exist yet). Empty with errno set
// (ELOOP for a loop of links) when there is no such file. A link is followed
// only where the kernel would follow it (fs.protected_symlinks): in a
// folder with the sticky bit that everyone may write into, only a link of
// the effective user or of the folder's owner; for another's link there the
// answer is empty with errno EACCES, and *refused (when given) names it.
QString LinkedFile(const QString &path, QString *refused = nullptr);

// What a person reads when the link `link` on the way to `path` is not
// followed (see LinkedFile).
QString RefusedLinkText(const QString &path, const QString &link);

}  // namespace vcl
