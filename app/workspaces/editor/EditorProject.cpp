#include "EditorProject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "ProgramUtilities.h"
#include "stream/FileWrappers.h"
#include "stream/KVTScriptFile.h"

namespace {

// Writes the script header into a freshly created descriptor.
bool WriteHeader(int fd) {
  char header[KVT_HEADER_SIZE] = {};
  std::memcpy(header, kKVTHeaderText, KVT_HEADER_TEXT_SIZE);
  size_t done = 0;
  while (done < sizeof(header)) {
    const ssize_t n = ::write(fd, header + done, sizeof(header) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CreateExclusive(const QString &path) {
  const QByteArray local = QFile::encodeName(path);
  const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteHeader(fd);
  ::close(fd);
  if (!ok) {
    ::unlink(local.constData());
    errno = EIO;
  }
  return ok;
}

}  // namespace

QString CreateProjectScript(QString *error) {
  // The name is new in the program's private folder; the exclusive create
  // still refuses a file that appeared meanwhile, and the next name is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString path = MakeTempFileName(QStringLiteral("edt"), QStringLiteral(".kvt"));
    if (path.isEmpty()) {
      if (error) *error = QStringLiteral("The temporary folder cannot be used.");
      return {};
    }
    if (CreateExclusive(path)) return path;
    if (errno != EEXIST) break;
  }
  if (error) *error = QStringLiteral("The project file cannot be written.");
  return {};
}

bool EnsureProjectScript(QString &path, QString *error) {
  if (!path.isEmpty() && QFileInfo::exists(path)) return true;
  if (!path.isEmpty() && CreateExclusive(path)) return true;
  const QString fresh = CreateProjectScript(error);
  if (fresh.isEmpty()) return false;
  path = fresh;
  return true;
}

bool ProjectHasSegments(const QString &path) {
  return !path.isEmpty() && QFileInfo(path).size() > static_cast<qint64>(KVT_HEADER_SIZE);
}

QStringList ProjectInputs(const QString &path) {
  QStringList inputs;
  const std::u16string wide = path.toStdU16String();
  HANDLE file = CheckKVTFileHead(reinterpret_cast<LPCWSTR>(wide.c_str()));
  if (file == INVALID_HANDLE_VALUE) return inputs;
  for (;;) {
    MPEGSTREAMS segment{};
    DWORD count = 0;
    if (ReadKVTRecord(file, &segment, &count) != S_OK) break;
    if (segment.pwszPath) {
      const QString input = QString::fromUtf16(reinterpret_cast<const char16_t *>(segment.pwszPath));
      if (!inputs.contains(input)) inputs.append(input);
    }
    FreeMpegStreams(&segment);
  }
  CloseFile(file);
  return inputs;
}
