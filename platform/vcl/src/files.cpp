#include "vcl/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <climits>

namespace vcl {
namespace {

// ".<name>.<tag>.part" within limit bytes: the name cut from its end, whole
// characters at a time, until the encoded whole fits.
QString Compose(const QString &name, quint32 tag, long limit) {
  const QString tail = QStringLiteral(".%1.part").arg(tag, 8, 16, QLatin1Char('0'));
  const long room = limit - 1 - QFile::encodeName(tail).size();
  QString stem = name;
  while (!stem.isEmpty() && QFile::encodeName(stem).size() > room) {
    stem.chop(1);
    if (!stem.isEmpty() && stem.back().isHighSurrogate()) stem.chop(1);
  }
  return QLatin1Char('.') + stem + tail;
}

bool Exists(const QString &path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The file target names (through its links), when there is one.
bool Replaced(const QString &target, struct stat *st) {
  return ::stat(QFile::encodeName(target).constData(), st) == 0;
}

// The permission bits a successor of old may have once it is in group gid:
// old's bits (set-id and sticky bits are not passed on); in another group
// than old's, that group's members get no more than old gave everyone else,
// since they need not be members of old's group.
mode_t SuccessorBits(const struct stat &old, gid_t gid) {
  mode_t bits = old.st_mode & 0777;
  if (gid != old.st_gid) bits = (bits & ~mode_t{070}) | (bits & ((bits & 07) << 3));
  return bits;
}

// Gives the open file fd old's group where its owner may (a member of that
// group, or the superuser), then the bits it may have in the group it has,
// plus extra.
bool GiveGroupAndBits(int fd, const struct stat &old, mode_t extra) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return false;
  gid_t gid = own.st_gid;
  if (gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) gid = old.st_gid;
  return ::fchmod(fd, SuccessorBits(old, gid) | extra) == 0;
}

// The kernel's rule for following a link (fs.protected_symlinks): in a
// folder with the sticky bit that everyone may write into, only a link of
// the follower (its effective user) or of the folder's owner is followed;
// another's link there may have been planted under a name the user is
// expected to use.
bool MayFollow(const QByteArray &link, const struct stat &st) {
  if (st.st_uid == ::geteuid()) return true;
  const qsizetype slash = link.lastIndexOf('/');
  const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : link.left(slash);
  struct stat parent {};
  if (::stat(folder.constData(), &parent) != 0) return false;
  if ((parent.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return parent.st_uid == st.st_uid;
}

}  // namespace

long NameLimit(const QString &folder) {
  errno = 0;
  const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
  return limit > 0 ? limit : NAME_MAX;
}

QString TemporaryNameBeside(const QString &target, int reserve) {
  const QFileInfo info(target);
  const QDir folder(info.absolutePath());
  const long limit = NameLimit(folder.path()) - reserve;
  for (;;) {
    const QString candidate = folder.filePath(Compose(info.fileName(), QRandomGenerator::global()->generate(), limit));
    if (!Exists(candidate)) return candidate;
  }
}

int CreateTemporaryBeside(const QString &target, QString *path) {
  const QFileInfo info(target);
  const QDir folder(info.absolutePath());
  const long limit = NameLimit(folder.path());
  // Made with no more than the replaced file allows to anyone in the group
  // the new file starts in (the umask only takes away), then put in the old
  // file's group where it may be and given the bits it may have there, so
  // nothing written is ever readable by anyone the old file kept out.
  struct stat old {};
  const bool replaces = Replaced(target, &old);
  const mode_t mode = replaces ? SuccessorBits(old, static_cast<gid_t>(-1)) | S_IRUSR | S_IWUSR : 0666;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString candidate = folder.filePath(Compose(info.fileName(), QRandomGenerator::global()->generate(), limit));
    const QByteArray native = QFile::encodeName(candidate);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (replaces && !GiveGroupAndBits(fd, old, S_IRUSR | S_IWUSR)) {
        const int err = errno;
        ::close(fd);
        ::unlink(native.constData());
        errno = err;
        return -1;
      }
      if (path) *path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool KeepPermissionsOf(const QString &target, int fd) {
  struct stat old {};
  return !Replaced(target, &old) || GiveGroupAndBits(fd, old, 0);
}

QString LinkedFile(const QString &path, QString *refused) {
  QByteArray file = QFile::encodeName(path);
  // As many links as the system itself follows in one path.
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    if (::lstat(file.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return QFile::decodeName(file);
    if (!MayFollow(file, st)) {
      if (refused) *refused = QFile::decodeName(file);
      errno = EACCES;
      return {};
    }
    QByteArray named(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = ::readlink(file.constData(), named.data(), named.size());
    if (n < 0) return QFile::decodeName(file);
    if (n >= named.size()) {
      errno = ENAMETOOLONG;
      return {};
    }
    named.truncate(n);
    // A relative link names a file from the link's own folder.
    file = named.startsWith('/') ? named : file.left(file.lastIndexOf('/') + 1) + named;
  }
  errno = ELOOP;
  return {};
}

QString RefusedLinkText(const QString &path, const QString &link) {
  return QStringLiteral("Cannot write %1: the symbolic link %2 belongs to another user in a folder that everyone "
                        "may write into, and is not followed.").arg(path, link);
}

}  // namespace vcl
