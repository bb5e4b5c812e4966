// Program-wide utilities.
#include "ProgramServices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OrvexVersion.h"
#include "vcl/messages.h"
#include "vcl/prompt.h"

// ---- Version information ------------------------------------------------------------------
namespace {

std::mutex g_versionLock;

TVersionBlock GeneratedBlock() {
  TVersionBlock block;
  block.productVersion = (static_cast<ULONGLONG>(ORVEX_VERSION_MS) << 32) | ORVEX_VERSION_LS;
  block.fileFlags = ORVEX_FILE_FLAGS;
  block.productName = ORVEX_PRODUCT_NAME;
  block.companyName = ORVEX_COMPANY_NAME;
  block.legalNotice = ORVEX_LEGAL_NOTICE;
  return block;
}

std::optional<TVersionBlock> &ProgramBlock() {
  static std::optional<TVersionBlock> block = GeneratedBlock();
  return block;
}

bool IsProgramPath(LPCWSTR path) {
  if (!path || !*path) return true;
  return std::u16string(path) == GetModulePath(nullptr);
}

std::optional<TVersionBlock> BlockOf(LPCWSTR path) {
  if (!IsProgramPath(path)) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_versionLock);
  return ProgramBlock();
}

LPWSTR CopyOrNull(const std::u16string &text) { return text.empty() ? nullptr : LocalCopyText(text.c_str()); }

}  // namespace

void SetProgramVersionBlock(std::optional<TVersionBlock> block) {
  std::lock_guard<std::mutex> lock(g_versionLock);
  ProgramBlock() = std::move(block);
}

void ResetProgramVersionBlock() { SetProgramVersionBlock(GeneratedBlock()); }

ULONGLONG GetModuleVersionInfo(LPCWSTR path, LPWSTR *legalNotice, LPWSTR *productName, LPWSTR *companyName) {
  if (legalNotice) *legalNotice = nullptr;
  if (productName) *productName = nullptr;
  if (companyName) *companyName = nullptr;
  std::optional<TVersionBlock> block = BlockOf(path);
  if (!block) return 0;
  if (legalNotice) *legalNotice = CopyOrNull(block->legalNotice);
  if (productName) *productName = CopyOrNull(block->productName);
  if (companyName) *companyName = CopyOrNull(block->companyName);
  return block->productVersion;
}

DWORD GetModuleFileFlags(LPCWSTR path) {
  std::optional<TVersionBlock> block = BlockOf(path);
  return block ? block->fileFlags : 0;
}

std::u16string GetModulePath(HMODULE module) {
  WCHAR buffer[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::u16string(buffer, n);
}

// ---- Trace log --------------------------------------------------------------------------
namespace {

// One lock for the whole log: every entry is built first and written with
// one call under it, and the first entry of the run empties the file.
std::mutex g_traceLock;
DWORD g_traceProcess = 0;  // the process id once this run has created the log

std::u16string ProductName() {
  LPWSTR product = nullptr;
  GetModuleVersionInfo(nullptr, nullptr, &product, nullptr);
  std::u16string name = product ? product : u"";
  if (product) LocalFree(product);
  return name;
}

QString StateFolder() {
  QString state = QString::fromLocal8Bit(std::getenv("XDG_STATE_HOME"));
  if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
  return state + QStringLiteral("/trellant");
}

bool WriteAll(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void AppendUtf16(std::u16string &out, const std::u16string &text) { out += text; }

std::string LittleEndianBytes(const std::u16string &text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

}  // namespace

void ResetTraceLogRun() {
  std::lock_guard<std::mutex> lock(g_traceLock);
  g_traceProcess = 0;
}

QString TraceLogPath() {
  std::u16string product = ProductName();
  if (product.empty()) return {};
  return StateFolder() + QLatin1Char('/') + QString::fromStdU16String(product) + QStringLiteral(".log");
}

void WriteTraceLine(LPCWSTR text) {
  const QString path = TraceLogPath();
  if (path.isEmpty()) return;
  std::u16string entry = FormatW(u"%04X: ", static_cast<unsigned>(GetCurrentThreadId()));
  AppendUtf16(entry, text ? text : u"");
  entry += u"\r\n";
  const std::string bytes = LittleEndianBytes(entry);
  const QByteArray file = QFile::encodeName(path);

  std::lock_guard<std::mutex> lock(g_traceLock);
  int fd;
  std::string head;
  if (g_traceProcess == 0) {
    QDir().mkpath(QFileInfo(path).path());
    fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    g_traceProcess = GetCurrentProcessId();
    head = LittleEndianBytes(FormatW(u"ProcessID:%04X\r\n", static_cast<unsigned>(g_traceProcess)));
  } else {
    fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  // Another process writing the same log waits for the whole entry.
  ::flock(fd, LOCK_EX);
  ::lseek(fd, 0, SEEK_END);
  if (!head.empty()) WriteAll(fd, head.data(), head.size());
  WriteAll(fd, bytes.data(), bytes.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

void WriteTraceLineA(LPCSTR text) {
  std::u16string wide = Utf8ToWide(text ? text : "");
  WriteTraceLine(wide.c_str());
}

DWORD WriteTraceText(HANDLE file, LPCWSTR text) {
  if (!text) return 0;
  const std::string bytes = LittleEndianBytes(std::u16string(text));
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return 0;
  return written;
}

// ---- Shell file operations ----------------------------------------------------------------
namespace {
HWND g_shellOwner = nullptr;

// A double-zero-terminated copy of one path.
std::u16string ShellList(LPCWSTR path) {
  std::u16string list = path ? path : u"";
  list.push_back(u'\0');
  list.push_back(u'\0');
  return list;
}
}  // namespace

void SetShellOwnerWindow(HWND window) { g_shellOwner = window; }

int ShellFileOperation(SHFILEOPSTRUCTW *operation) { return SHFileOperationW(operation); }

bool ShellCopyFile(LPCWSTR destination, LPCWSTR source) {
  const QString text = QStringLiteral("From %1\n  To %2 ?")
                           .arg(QString::fromStdU16String(source ? source : u""),
                                QString::fromStdU16String(destination ? destination : u""));
  if (vcl::Prompts().MessageBox(vcl::WidgetFromHwnd(g_shellOwner), text, QStringLiteral("Confirm copy file"),
                                MB_OKCANCEL) != IDOK)
    return false;
  std::u16string from = ShellList(source), to = ShellList(destination);
  SHFILEOPSTRUCTW op{};
  op.hwnd = g_shellOwner;
  op.wFunc = FO_COPY;
  op.pFrom = from.c_str();
  op.pTo = to.c_str();
  op.fFlags = FOF_RENAMEONCOLLISION | FOF_FILESONLY;
  return ShellFileOperation(&op) == 0;
}

bool ShellDeleteFile(HWND owner, LPCWSTR path, bool toRecycleBin, bool confirm) {
  std::u16string from = ShellList(path);
  SHFILEOPSTRUCTW op{};
  op.hwnd = owner;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.fFlags = FOF_FILESONLY;
  if (toRecycleBin) op.fFlags |= FOF_ALLOWUNDO;
  if (!confirm) op.fFlags |= FOF_NOCONFIRMATION;
  return ShellFileOperation(&op) == 0 && !op.fAnyOperationsAborted;
}

bool ShellRenameFile(LPCWSTR newPath, LPCWSTR oldPath) {
  std::u16string from = ShellList(oldPath), to = ShellList(newPath);
  SHFILEOPSTRUCTW op{};
  op.hwnd = g_shellOwner;
  op.wFunc = FO_RENAME;
  op.pFrom = from.c_str();
  op.pTo = to.c_str();
  op.fFlags = FOF_FILESONLY;
  return ShellFileOperation(&op) == 0;
}

// ---- Screen saver -----------------------------------------------------------------------
namespace {
const char kScreenSaverService[] = "org.freedesktop.ScreenSaver";
const char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";

// A session bus is named by the environment or listens in the runtime
// folder. Without one there is no screen saver to ask, and asking anyway
// starts Qt's bus thread, which is then still running when the process ends.
bool SessionBusExpected() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

bool ScreenSaverAvailable() {
  if (!SessionBusExpected()) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  return bus.interface()->isServiceRegistered(QString::fromLatin1(kScreenSaverService));
}
}  // namespace

TActiveScreenSaver::TActiveScreenSaver() : m_active(ScreenSaverAvailable()) {}

TActiveScreenSaver::~TActiveScreenSaver() { Resume(); }

void TActiveScreenSaver::Suspend() {
  if (!m_active || m_cookie != 0) return;
  QDBusInterface saver(QString::fromLatin1(kScreenSaverService), QString::fromLatin1(kScreenSaverPath),
                       QString::fromLatin1(kScreenSaverService), QDBusConnection::sessionBus());
  QDBusReply<unsigned> reply = saver.call(QStringLiteral("Inhibit"), QStringLiteral("Orvex"), QStringLiteral("Playing"));
  if (reply.isValid()) m_cookie = reply.value();
}

void TActiveScreenSaver::Resume() {
  if (m_cookie == 0) return;
  QDBusInterface saver(QString::fromLatin1(kScreenSaverService), QString::fromLatin1(kScreenSaverPath),
                       QString::fromLatin1(kScreenSaverService), QDBusConnection::sessionBus());
  saver.call(QStringLiteral("UnInhibit"), m_cookie);
  m_cookie = 0;
}

// ---- Small utilities ----------------------------------------------------------------------
QString IncludePathBackslash(const QString &path) {
  if (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))) return path;
  return path + QLatin1Char('/');
}

QString ExtractFileTitle(const QString &path) {
  QString name = path;
  int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  if (slash >= 0) name = name.mid(slash + 1);
  int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) name.truncate(dot);
  return name;
}

void FitRectToAspect(RECT &rect, double ratio) {
  const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0 || ratio <= 0) return;
  const double current = static_cast<double>(height) / width;
  if (current > ratio) {
    LONG h = static_cast<LONG>(width * ratio);
    rect.top += (height - h) / 2;
    rect.bottom = rect.top + h;
  } else if (current < ratio) {
    LONG w = static_cast<LONG>(height / ratio);
    rect.left += (width - w) / 2;
    rect.right = rect.left + w;
  }
}

void StretchRectToAspect(RECT &rect, double ratio) {
  const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0 || ratio <= 0) return;
  const double current = static_cast<double>(height) / width;
  if (current > ratio) rect.right = rect.left + static_cast<LONG>(height / ratio);
  else if (current < ratio) rect.bottom = rect.top + static_cast<LONG>(width * ratio);
}

std::unique_ptr<QFont> CreateSystemFont(int kind) {
  switch (kind) {
    case 1:
      return std::make_unique<QFont>(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    case 2:
      return std::make_unique<QFont>(QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont));
    case 3:
      return std::make_unique<QFont>(QApplication::font("QMenu"));
    case 4:
      return std::make_unique<QFont>(QApplication::font("QStatusBar"));
    case 5:
      return std::make_unique<QFont>(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    default:
      return nullptr;
  }
}

bool QueryControlResize(QWidget *control, int *width, int *height) {
  if (!control || !width || !height) return false;
  WINDOWPOS pos{};
  pos.hwnd = vcl::HandleOf(control);
  pos.x = control->x();
  pos.y = control->y();
  pos.cx = *width;
  pos.cy = *height;
  vcl::SendMessageW(pos.hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  if (pos.flags & SWP_NOSIZE) return false;
  *width = pos.cx;
  *height = pos.cy;
  return true;
}

UINT ShiftStateToMouseKeys(unsigned shift) {
  UINT keys = 0;
  if (shift & ssShift) keys |= MK_SHIFT;
  if (shift & ssCtrl) keys |= MK_CONTROL;
  if (shift & ssLeft) keys |= MK_LBUTTON;
  if (shift & ssRight) keys |= MK_RBUTTON;
  if (shift & ssMiddle) keys |= MK_MBUTTON;
  return keys;
}

std::u16string WideTextOrNull(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(u"NULL"); }
std::u16string WideTextOrNull(LPCSTR text) { return text ? Utf8ToWide(text) : std::u16string(u"NULL"); }

LPWSTR LocalCopyText(LPCWSTR text) {
  const size_t n = text ? static_cast<size_t>(lstrlenW(text)) : 0;
  auto *copy = static_cast<LPWSTR>(LocalAlloc(LPTR, (n + 2) * sizeof(WCHAR)));
  if (copy && n) std::memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

LPSTR LocalCopyText(LPCSTR text) {
  const size_t n = text ? std::strlen(text) : 0;
  auto *copy = static_cast<LPSTR>(LocalAlloc(LPTR, n + 2));
  if (copy && n) std::memcpy(copy, text, n);
  return copy;
}
