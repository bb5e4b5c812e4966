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

// The longest name the folder takes, in bytes.
long NameLimit(const QString &folder) {
  errno = 0;
  const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
  return limit > 0 ? limit : NAME_MAX;
}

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

// The permission bits of the file target names (through its links); -1
// when there is none. Set-id and sticky bits are not passed on.
int PermissionsOf(const QString &target) {
  struct stat st {};
  if (::stat(QFile::encodeName(target).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace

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
  // Made with no more than the replaced file allows (the umask only takes
  // away), then given exactly that, so nothing written is ever readable by
  // anyone the old file kept out.
  const int kept = PermissionsOf(target);
  const mode_t mode = kept < 0 ? 0666 : static_cast<mode_t>(kept) | S_IRUSR | S_IWUSR;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString candidate = folder.filePath(Compose(info.fileName(), QRandomGenerator::global()->generate(), limit));
    const QByteArray native = QFile::encodeName(candidate);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (kept >= 0 && ::fchmod(fd, mode) != 0) {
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
  const int kept = PermissionsOf(target);
  return kept < 0 || ::fchmod(fd, static_cast<mode_t>(kept)) == 0;
}

QString LinkedFile(const QString &path) {
  QByteArray file = QFile::encodeName(path);
  // As many links as the system itself follows in one path.
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    if (::lstat(file.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return QFile::decodeName(file);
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

}  // namespace vcl
