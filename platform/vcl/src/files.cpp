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
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString candidate = folder.filePath(Compose(info.fileName(), QRandomGenerator::global()->generate(), limit));
    const int fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (path) *path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace vcl
