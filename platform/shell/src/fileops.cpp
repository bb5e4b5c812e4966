// File operations: copy, move, rename and delete, with the trash.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUrl>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "shell/shell.h"
#include "shell_internal.h"
#include "vcl/files.h"
#include "vcl/messages.h"
#include "vcl/prompt.h"

namespace {

QStringList SplitList(LPCWSTR list) {
  QStringList out;
  if (!list) return out;
  while (*list) {
    QString item = QString::fromUtf16(list);
    out << QDir::cleanPath(QDir::fromNativeSeparators(item));
    list += item.size() + 1;
  }
  return out;
}

// "Copy of name", "Copy (2) of name", ...
QString FreeName(const QString &folder, const QString &name) {
  QDir dir(folder);
  if (!QFileInfo::exists(dir.filePath(name))) return dir.filePath(name);
  for (int n = 1; n < 10000; ++n) {
    QString candidate = n == 1 ? QStringLiteral("Copy of %1").arg(name) : QStringLiteral("Copy (%1) of %2").arg(n).arg(name);
    if (!QFileInfo::exists(dir.filePath(candidate))) return dir.filePath(candidate);
  }
  return {};
}

bool CopyTree(const QString &from, const QString &to) {
  QFileInfo info(from);
  if (!info.isDir()) return QFile::copy(from, to);
  if (!QDir().mkpath(to)) return false;
  QDir dir(from);
  for (const QFileInfo &e : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    if (!CopyTree(e.filePath(), QDir(to).filePath(e.fileName()))) return false;
  return true;
}

bool RemoveTree(const QString &path) {
  QFileInfo info(path);
  if (info.isDir() && !info.isSymLink()) return QDir(path).removeRecursively();
  return QFile::remove(path);
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// The home trash ($XDG_DATA_HOME/Trash), made with its files and info
// folders when missing (a fresh account has no data folder yet); empty when
// it cannot be made.
QString HomeTrash() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (data.isEmpty() || !QDir::isAbsolutePath(data)) return {};
  const QString trash = QDir::cleanPath(data + QStringLiteral("/Trash"));
  for (const QString &folder : {data, trash, trash + QStringLiteral("/files"), trash + QStringLiteral("/info")}) {
    if (QFileInfo(folder).isDir()) continue;
    if (!QDir().mkpath(folder)) return {};
    QFile::setPermissions(folder, kOwnerOnly);
  }
  return trash;
}

// Is this a place in a freedesktop trash: the home trash's files folder, or
// a volume's $top/.Trash/$uid/files or $top/.Trash-$uid/files?
bool InTrash(const QString &trashed, const QString &homeTrash) {
  const QFileInfo files(QFileInfo(trashed).absolutePath());
  if (files.fileName() != QLatin1String("files")) return false;
  const QString trash = QDir::cleanPath(files.absolutePath());
  if (trash == homeTrash) return true;
  const QString uid = QString::number(::getuid());
  const QString name = QFileInfo(trash).fileName();
  return name == QStringLiteral(".Trash-") + uid ||
         (name == uid && QFileInfo(QFileInfo(trash).absolutePath()).fileName() == QLatin1String(".Trash"));
}

// Folders that receive a path: the path itself or one below it.
bool IsInside(const QString &path, const QString &folder) {
  return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

// The resolved absolute path of a target that may not exist yet.
QString Resolved(const QString &path) {
  const QFileInfo info(path);
  if (info.exists()) return info.canonicalFilePath();
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : QDir(folder).filePath(info.fileName());
}

// Two names of one file or folder (a hard link, another case of the name
// on a volume that ignores case, a link): the same device and inode.
bool SameItem(const QString &a, const QString &b) {
  struct stat sa {}, sb {};
  return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Who an item is (a link itself, not what it points to).
shell::TIdentity IdentityOf(const QString &path) { return shell::IdentityAt(AT_FDCWD, QFile::encodeName(path).constData(), false); }

bool Exists(const QString &path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The complete new item takes the target's name. A file over a file is one
// rename (the old one stays until then); otherwise the old one steps aside
// under a temporary name first and comes back when the new one cannot take
// the name.
bool ReplaceWith(const QString &complete, const QString &target) {
  const QFileInfo a(complete), b(target);
  const bool folder = (a.isDir() && !a.isSymLink()) || (b.isDir() && !b.isSymLink());
  if (!folder) return ::rename(QFile::encodeName(complete).constData(), QFile::encodeName(target).constData()) == 0;
  const QString aside = vcl::TemporaryNameBeside(target);
  if (!QDir().rename(target, aside)) return false;
  if (!QDir().rename(complete, target)) {
    QDir().rename(aside, target);
    return false;
  }
  RemoveTree(aside);
  return true;
}

// The bytes a trash record's name adds to its item's: "-NNNN" and
// ".trashinfo".
constexpr int kTrashRecordSuffix = 15;

// The trash record of an item that went into the trash under another name
// (moved) gets its own name (original) back in its path.
void RecordOriginalName(const QString &trashed, const QString &moved, const QString &original) {
  const QFileInfo item(trashed);
  QFile record(QDir::cleanPath(item.absolutePath() + QStringLiteral("/../info/") + item.fileName() +
                               QStringLiteral(".trashinfo")));
  if (!record.open(QIODevice::ReadOnly)) return;
  QList<QByteArray> lines = record.readAll().split('\n');
  record.close();
  // The path is percent-encoded, as the trash's rules say, or not.
  const std::pair<QByteArray, QByteArray> forms[] = {{moved.toUtf8(), original.toUtf8()},
                                                     {QUrl::toPercentEncoding(moved), QUrl::toPercentEncoding(original)}};
  for (QByteArray &line : lines)
    for (const auto &[from, to] : forms)
      if (line.startsWith("Path=") && line.endsWith(from)) {
        line = line.left(line.size() - from.size()) + to;
        break;
      }
  if (record.open(QIODevice::WriteOnly | QIODevice::Truncate)) record.write(lines.join('\n'));
}

int Fail(SHFILEOPSTRUCTW *op, const QString &text, int code) {
  if (!(op->fFlags & (FOF_NOERRORUI | FOF_SILENT)))
    vcl::Prompts().MessageBox(vcl::WidgetFromHwnd(op->hwnd), text, QStringLiteral("Error"), MB_OK | MB_ICONERROR);
  return code;
}

}  // namespace

int SHFileOperationW(SHFILEOPSTRUCTW *op) {
  if (!op) return ERROR_INVALID_PARAMETER;
  op->fAnyOperationsAborted = FALSE;
  const QStringList from = SplitList(op->pFrom);
  const QStringList to = SplitList(op->pTo);
  if (from.isEmpty()) return ERROR_INVALID_PARAMETER;
  const bool confirm = !(op->fFlags & FOF_NOCONFIRMATION);
  QWidget *owner = vcl::WidgetFromHwnd(op->hwnd);

  if (op->wFunc == FO_DELETE) {
    const bool trash = op->fFlags & FOF_ALLOWUNDO;
    // What the question is about, by device and inode: while it is shown
    // another program may rename an item and give its name to another, and
    // the answer is for the item the user saw, not for the name.
    std::vector<shell::TIdentity> asked;
    for (const QString &path : from) asked.push_back(IdentityOf(path));
    if (confirm) {
      QString what = from.size() == 1 ? QStringLiteral("'%1'").arg(QFileInfo(from[0]).fileName())
                                      : QStringLiteral("these %1 items").arg(from.size());
      QString text = trash ? QStringLiteral("Are you sure you want to move %1 to the Trash?").arg(what)
                           : QStringLiteral("Are you sure you want to delete %1 permanently?").arg(what);
      if (vcl::Prompts().MessageBox(owner, text, QStringLiteral("Confirm Delete"), MB_YESNO | MB_ICONQUESTION) != IDYES) {
        op->fAnyOperationsAborted = TRUE;
        return 0;
      }
    }
    for (qsizetype i = 0; i < from.size(); ++i) {
      const QString &path = from[i];
      QFileInfo info(path);
      if (!info.exists() && !info.isSymLink()) return Fail(op, QStringLiteral("Cannot delete %1: it does not exist.").arg(path), ERROR_FILE_NOT_FOUND);
      if (IdentityOf(path) != asked[static_cast<size_t>(i)])
        return Fail(op,
                    QStringLiteral("Cannot delete %1: it was renamed or replaced while the question was shown; "
                                   "the item that has its name now is kept.")
                        .arg(path),
                    ERROR_FILE_NOT_FOUND);
      QString why;
      const bool ok = trash ? shell::MoveToTrash(path, &why) : RemoveTree(path);
      if (!ok) {
        if (why.isEmpty()) why = QStringLiteral("Cannot delete %1.").arg(path);
        return Fail(op, why, ERROR_ACCESS_DENIED);
      }
    }
    return 0;
  }

  if (to.isEmpty()) return ERROR_INVALID_PARAMETER;
  if (op->wFunc == FO_RENAME) {
    if (from.size() != 1 || to.size() != 1) return ERROR_INVALID_PARAMETER;
    if (!QFileInfo::exists(from[0])) return Fail(op, QStringLiteral("Cannot rename %1: it does not exist.").arg(from[0]), ERROR_FILE_NOT_FOUND);
    if (QFileInfo::exists(to[0])) return Fail(op, QStringLiteral("Cannot rename %1: %2 exists.").arg(from[0], to[0]), ERROR_ALREADY_EXISTS);
    if (!QDir().rename(from[0], to[0])) return Fail(op, QStringLiteral("Cannot rename %1.").arg(from[0]), ERROR_ACCESS_DENIED);
    return 0;
  }

  if (op->wFunc != FO_COPY && op->wFunc != FO_MOVE) return ERROR_INVALID_PARAMETER;
  const bool multi = op->fFlags & FOF_MULTIDESTFILES;
  if (multi && to.size() != from.size()) return ERROR_INVALID_PARAMETER;
  for (int i = 0; i < from.size(); ++i) {
    const QString &source = from[i];
    if (!QFileInfo::exists(source)) return Fail(op, QStringLiteral("Cannot find %1.").arg(source), ERROR_FILE_NOT_FOUND);
    QString target = multi ? to[i] : to[0];
    // A target that is a folder receives the item under its own name.
    if (!multi && QFileInfo(target).isDir())
      target = QDir(target).filePath(QFileInfo(source).fileName());
    // Onto itself (by device and inode, whatever the names say): replacing
    // the target would remove the source; into its own sub-folder: the copy
    // would copy itself.
    const QString realSource = QFileInfo(source).canonicalFilePath(), realTarget = Resolved(target);
    const bool same = realSource == realTarget || SameItem(source, target);
    if (same && !(op->wFunc == FO_COPY && (op->fFlags & FOF_RENAMEONCOLLISION)))
      return Fail(op, QStringLiteral("Cannot copy %1: the source and destination are the same.").arg(source), DE_SAMEFILE);
    if (!same && QFileInfo(realSource).isDir() && IsInside(realTarget, realSource))
      return Fail(op, QStringLiteral("Cannot copy %1: the destination is a subfolder of the source.").arg(source),
                  DE_DESTSUBTREE);
    bool replace = false;
    if (Exists(target)) {
      if (op->fFlags & FOF_RENAMEONCOLLISION) {
        target = FreeName(QFileInfo(target).path(), QFileInfo(target).fileName());
        if (target.isEmpty()) return Fail(op, QStringLiteral("No free name for %1.").arg(source), ERROR_ALREADY_EXISTS);
      } else if (confirm &&
                 vcl::Prompts().MessageBox(owner, QStringLiteral("%1 already exists. Replace it?").arg(target),
                                           QStringLiteral("Confirm File Replace"), MB_YESNO | MB_ICONQUESTION) != IDYES) {
        op->fAnyOperationsAborted = TRUE;
        continue;
      } else {
        replace = true;
      }
    }
    // The new item is made under a temporary name beside the target and
    // takes the name only when complete: a copy that fails leaves a
    // replaced target as it was, and what is removed then is only its own.
    const QString made = vcl::TemporaryNameBeside(target);
    bool moved = false;
    if (op->wFunc == FO_MOVE) moved = QDir().rename(source, replace ? made : target);  // never replaces
    if (moved) {
      if (replace && !ReplaceWith(made, target)) {
        QDir().rename(made, source);  // back where it was
        return Fail(op, QStringLiteral("Cannot replace %1.").arg(target), ERROR_ACCESS_DENIED);
      }
      continue;
    }
    if (!CopyTree(source, made)) {
      RemoveTree(made);
      return Fail(op, QStringLiteral("Cannot copy %1 to %2.").arg(source, target), ERROR_ACCESS_DENIED);
    }
    if (replace ? !ReplaceWith(made, target) : !QDir().rename(made, target)) {
      RemoveTree(made);
      return Fail(op, QStringLiteral("Cannot copy %1 to %2.").arg(source, target), ERROR_ACCESS_DENIED);
    }
    if (op->wFunc == FO_MOVE && !RemoveTree(source))
      return Fail(op, QStringLiteral("Cannot remove %1 after copying it to %2.").arg(source, target), ERROR_ACCESS_DENIED);
  }
  return 0;
}

namespace shell {

namespace {
std::mutex g_trashMoveLock;
std::function<bool(const QString &, QString *)> g_trashMove;
}  // namespace

void SetTrashMove(std::function<bool(const QString &path, QString *moved)> move) {
  std::lock_guard<std::mutex> guard(g_trashMoveLock);
  g_trashMove = std::move(move);
}

bool CanMoveToTrash(const QString &path) {
  const QString homeTrash = HomeTrash();
  struct stat item {}, trash {};
  if (homeTrash.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &item) != 0) return false;
  if (::stat(QFile::encodeName(homeTrash + QStringLiteral("/files")).constData(), &trash) == 0 &&
      trash.st_dev == item.st_dev)
    return true;
  const QString top = QStorageInfo(QFileInfo(path).absolutePath()).rootPath();
  if (top.isEmpty()) return false;
  const QString uid = QString::number(::getuid());
  return QFileInfo(top + QStringLiteral("/.Trash/") + uid).isDir() ||
         QFileInfo(top + QStringLiteral("/.Trash-") + uid).isDir() || QFileInfo(top).isWritable();
}

bool MoveToTrash(const QString &path, QString *error, QString *inTrash) {
  auto fail = [error](const QString &why) {
    if (error) *error = why;
    return false;
  };
  const QString homeTrash = HomeTrash();
  if (homeTrash.isEmpty())
    return fail(QStringLiteral("Cannot move %1 to the Trash: there is no trash folder and none can be made.").arg(path));
  std::function<bool(const QString &, QString *)> move;
  {
    std::lock_guard<std::mutex> guard(g_trashMoveLock);
    move = g_trashMove;
  }
  // The platform's move names the trash record after the item (its name,
  // "-NNNN" when the trash has that name already, ".trashinfo") and tries
  // other names without end when that is longer than a name may be. An item
  // with a long name goes into the trash under a shorter temporary name, and
  // its record is given back the item's own name.
  QString moving = path;
  if (QFile::encodeName(QFileInfo(path).fileName()).size() > NAME_MAX - kTrashRecordSuffix) {
    moving = vcl::TemporaryNameBeside(path, kTrashRecordSuffix);
    if (!QDir().rename(path, moving)) return fail(QStringLiteral("Cannot move %1 to the Trash.").arg(path));
  }
  QString trashed;
  if (!(move ? move(moving, &trashed) : QFile::moveToTrash(moving, &trashed))) {
    if (moving != path && !Exists(path)) QDir().rename(moving, path);
    return fail(QStringLiteral("Cannot move %1 to the Trash.").arg(path));
  }
  if (!InTrash(trashed, homeTrash)) {
    // Somewhere that is no trash: back where it came from, with the trash
    // record written beside it. The way back never replaces an item that
    // took the name meanwhile (a rename here does not replace); then the
    // item stays where it went, and the error says where that is.
    const QFileInfo moved(trashed);
    const QString info = QDir::cleanPath(moved.absolutePath() + QStringLiteral("/../info/") + moved.fileName() +
                                         QStringLiteral(".trashinfo"));
    QFile::remove(info);
    if (Exists(path) || !QDir().rename(trashed, path))
      return fail(QStringLiteral("Cannot move %1 to the Trash: no trash folder can take it, and it cannot go back "
                                 "to its name. It is now at %2.")
                      .arg(path, trashed));
    return fail(QStringLiteral("Cannot move %1 to the Trash: no trash folder can take it.").arg(path));
  }
  if (moving != path) RecordOriginalName(trashed, QFileInfo(moving).fileName(), QFileInfo(path).fileName());
  if (inTrash) *inTrash = trashed;
  return true;
}

}  // namespace shell
