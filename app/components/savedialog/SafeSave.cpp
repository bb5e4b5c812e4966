// The shared save step.
#include "SafeSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shell/shell.h"
#include "vcl/files.h"

int (*g_safeSaveFlush)(int fd) = ::fsync;

TSafeSave::TSafeSave(QString target, bool trashReplaced)
    : m_target(QFileInfo(target).absoluteFilePath()), m_trashReplaced(trashReplaced) {}

TSafeSave::~TSafeSave() { Abandon(); }

bool TSafeSave::Begin() {
  Abandon();
  const QFileInfo info(m_target);
  if (info.fileName().isEmpty() || info.isDir()) {
    m_error = QStringLiteral("%1 is not a file name").arg(m_target);
    return false;
  }
  QString temp;
  const int fd = vcl::CreateTemporaryBeside(m_target, &temp);
  if (fd < 0) {
    m_error = QStringLiteral("Can't create a file in %1: %2").arg(info.path(), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  ::close(fd);
  m_temp = temp;
  m_error.clear();
  return true;
}

bool TSafeSave::Commit(const std::function<bool()> &cancelled) {
  if (m_temp.isEmpty()) {
    m_error = QStringLiteral("Nothing was written");
    return false;
  }
  const QByteArray temp = QFile::encodeName(m_temp), target = QFile::encodeName(m_target);
  // A file that replaces another takes its permission bits, whatever its
  // writer made, and reaches the disk before it takes the old one's name, so
  // a crash cannot leave the name on a partial file where a complete one
  // stood. A new name replaces nothing: waiting for the disk there would
  // only slow every save to the disk's pace.
  if (QFileInfo::exists(m_target)) {
    int fd = ::open(temp.constData(), O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (err == 0 && !vcl::KeepPermissionsOf(m_target, fd)) err = errno;
    if (err == 0 && g_safeSaveFlush(fd) != 0) err = errno;
    if (fd >= 0) ::close(fd);
    if (err != 0) {
      m_error = QStringLiteral("Can not overwrite %1: %2").arg(m_target, QString::fromLocal8Bit(std::strerror(err)));
      Abandon();
      return false;
    }
  }
  // The last moment a cancel can still keep the old file: nothing below
  // waits for anyone, so a cancel is either seen here or comes too late.
  if (cancelled && cancelled()) {
    m_error.clear();
    Abandon();
    return false;
  }
  // The replaced file goes to the trash only now that its successor is
  // complete; when no trash can take it, it stays and the save is refused
  // rather than the old file lost for good.
  QString trashed;
  if (m_trashReplaced && QFileInfo(m_target).isFile()) {
    QString why;
    if (!shell::MoveToTrash(m_target, &why, &trashed)) {
      m_error = QStringLiteral("Can not overwrite %1: %2").arg(m_target, why);
      Abandon();
      return false;
    }
  }
  if (::rename(temp.constData(), target.constData()) != 0) {
    const int err = errno;
    if (!trashed.isEmpty()) QFile::rename(trashed, m_target);  // put the old file back
    m_error = QStringLiteral("Can not overwrite %1: %2").arg(m_target, QString::fromLocal8Bit(std::strerror(err)));
    Abandon();
    return false;
  }
  m_temp.clear();
  return true;
}

void TSafeSave::Abandon() {
  if (m_temp.isEmpty()) return;
  QFile::remove(m_temp);
  m_temp.clear();
}

bool SaveThroughTemporary(const QString &target, const std::function<bool(const QString &tempPath)> &writer,
                          QString *error, bool trashReplaced) {
  TSafeSave save(target, trashReplaced);
  bool ok = save.Begin();
  if (ok && !(writer && writer(save.TempPath()))) {
    save.Abandon();
    if (error) *error = QStringLiteral("The file was not written");
    return false;
  }
  if (ok) ok = save.Commit();
  if (!ok && error) *error = save.Error();
  return ok;
}

bool SameFile(const QString &a, const QString &b) {
  struct stat sa {}, sb {};
  if (::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return QDir::cleanPath(QFileInfo(a).absoluteFilePath()) == QDir::cleanPath(QFileInfo(b).absoluteFilePath());
}
