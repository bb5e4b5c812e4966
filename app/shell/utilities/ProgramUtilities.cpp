/*
 * Shared helpers with no state of their own except two lazily built statics. One is the private
 * temporary folder, a QTemporaryDir that removes itself when CleanupTempFiles resets it. The other
 * is the cursor map that LoadCustomCursors fills and IsCursorLoaded and CustomCursor read. Time
 * texts work in 100 ns units, 10,000,000 to a second, with 75 frames a second when no rate is
 * given. Start-up runs through RunStartupSteps, which turns any escaping exception into a message
 * box through ShowEscapedException and a failing exit code.
 */
#include "ProgramUtilities.h"

#include <signal.h>
#include <cstdlib>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QPainter>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

#include "ProgramServices.h"
#include "dshow/interfaces.h"
#include "filters/decode/video/VideoProcessorCheck.h"
#include "vcl/messages.h"
#include "vcl/prompt.h"
#include "vcl/propframe.h"
#include "vcl/windows.h"
#include "win32/taskmem.h"

// Hours are not wrapped at 24. Without a rate, 1.5 s (15,000,000) gives 150,000 * 75 / 100,000 =
// 112, and 112 % 75 = 37 frames.
QString FormatTimeCode(LONGLONG time, double frameRate) {
  const LONGLONG seconds = time / 10000000;
  LONGLONG frames;
  if (frameRate <= 0) {
    frames = ((time / 100) * 75 / 100000) % 75;
  } else {
    // MulDiv: rounded to nearest, halves away from zero.
    const LONGLONG rate = static_cast<LONGLONG>(frameRate * 100);
    // The rate is kept to two decimals (29.97 becomes 2997), so the frames are the sub-second
    // remainder times the rate over 10^9. At 29.97 fps, 1.5 s gives 5,000,000 * 2997 =
    // 14,985,000,000; adding half of 10^9 and dividing by 10^9 gives 15.
    const LONGLONG num = (time % 10000000) * rate;
    frames = (num + 500000000) / 1000000000;
  }
  return QStringLiteral("%1:%2:%3:%4")
      .arg(seconds / 3600, 2, 10, QChar('0'))
      .arg((seconds / 60) % 60, 2, 10, QChar('0'))
      .arg(seconds % 60, 2, 10, QChar('0'))
      .arg(frames, 2, 10, QChar('0'));
}

QString FormatDurationText(LONGLONG time, bool shortForm) {
  const LONGLONG seconds = time / 10000000;
  QString text = QString::asprintf("%02d:%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                                   static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60),
                                   static_cast<int>((time % 10000000) * 75 / 10000000));
  // The short form drops the last three characters, the ":ff" frame part; 15,000,000 gives
  // "00:00:01:37", or "00:00:01" in the short form.
  if (shortForm) text.chop(3);
  return text;
}

LONGLONG GetFileSize64(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return -1;
  return file.size();
}

QString FormatFileSize(const QString &path) {
  const LONGLONG size = GetFileSize64(path);
  if (size <= 1024) return QStringLiteral("%1 Bytes").arg(size);
  // Kilobytes are truncated, not rounded: 1025 bytes gives "1 KB" and 5000 bytes gives "4 KB".
  return QLocale().toString(size / 1024) + QStringLiteral(" KB");
}

QString FormatFileDate(const QString &path) {
  return QLocale().toString(QFileInfo(path).lastModified(), QLocale::ShortFormat);
}

QString FormatVersionText(DWORD versionHigh, DWORD versionLow, DWORD flags) {
  if (versionHigh == 0 && versionLow == 0) return QStringLiteral("Not found");
  // Each word holds two 16-bit fields, so high 0x00010002 and low 0x00030004 give "1.2.3.build4".
  QString text = QStringLiteral("%1.%2.%3.build%4")
                     .arg(versionHigh >> 16)
                     .arg(versionHigh & 0xFFFF)
                     .arg(versionLow >> 16)
                     .arg(versionLow & 0xFFFF);
  if (flags & 0x3u) text += QStringLiteral("Beta");  // VS_FF_DEBUG | VS_FF_PRERELEASE
  return text;
}

LONG ScaleToInt32(LONGLONG value, LONGLONG maximum) {
  // Both values shift together so their ratio is kept. A maximum of 2^40 needs two shifts (to
  // 2^32, then 2^24), so a value of 2^39 comes back as 2^23.
  while (maximum > 0x7FFFFFFFLL) {
    maximum >>= 8;
    value >>= 8;
  }
  return static_cast<LONG>(value);
}

LONGLONG ClockDifference(LONGLONG difference) {
  // The 90 kHz clock wraps at 2^33. Adding whole wraps brings negative differences up, and the
  // modulo brings large ones down, so -1 becomes 2^33 - 1.
  const LONGLONG wrap = 1LL << 33;
  while (difference < 0) difference += wrap;
  return difference % wrap;
}

QString AbridgeCaption(const QString &text, const QFontMetrics &metrics, int width) {
  // Prefixes are measured one character longer at a time until one exceeds width; when even the
  // first character is too wide, the answer is empty.
  int n = 0;
  while (n < text.size() && metrics.horizontalAdvance(text.left(n + 1)) <= width) ++n;
  return text.left(n);
}

// ---- Temporary files ----------------------------------------------------------------------

namespace {
const QString kTempPrefix = QStringLiteral("orvex-");
// The folder lives in a function-local static, so it is made only on the first ProgramTempFolder
// call. Its destructor, which removes the folder, runs at reset or at program exit.
std::unique_ptr<QTemporaryDir> &TempDir() {
  static std::unique_ptr<QTemporaryDir> dir;
  return dir;
}
}  // namespace

QString ProgramTempFolder() {
  auto &dir = TempDir();
  if (!dir) {
    // QTemporaryDir replaces the trailing XXXXXX with a unique suffix, giving orvex-<pid>-<six
    // characters>, the shape RemoveStaleTempFolders looks for.
    dir = std::make_unique<QTemporaryDir>(
        QDir(QDir::tempPath()).filePath(kTempPrefix + QString::number(getpid()) + QStringLiteral("-XXXXXX")));
    if (!dir->isValid()) {
      // A folder that failed is dropped, so the next call tries again instead of keeping an
      // invalid directory.
      dir.reset();
      return {};
    }
    dir->setAutoRemove(true);
  }
  return dir->path();
}

QString MakeTempFileName(const QString &prefix, const QString &extension) {
  const QString folder = ProgramTempFolder();
  if (folder.isEmpty()) return {};
  // An empty extension becomes ".tmp" and a missing dot is added, so "wav" and ".wav" both end in
  // ".wav".
  const QString ext = extension.isEmpty() ? QStringLiteral(".tmp")
                                          : (extension.startsWith('.') ? extension : '.' + extension);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const QString path = QDir(folder).filePath(
        prefix + QString::number(QRandomGenerator::global()->generate() & 0xFFFFF, 16).toUpper() + ext);
    if (!QFileInfo::exists(path)) return path;
  }
  return {};
}

void CleanupTempFiles() { TempDir().reset(); }

int RemoveStaleTempFolders() {
  QDir temp(QDir::tempPath());
  int removed = 0;
  const QFileInfoList entries =
      temp.entryInfoList({kTempPrefix + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  for (const QFileInfo &entry : entries) {
    // orvex-<pid>-<suffix>, owned by this user, whose process has ended.
    const QStringList parts = entry.fileName().split('-');
    // Splitting on '-' must give exactly the prefix, the pid and a six-character suffix; other
    // names with the prefix are left alone.
    if (parts.size() != 3 || parts[2].size() != 6) continue;
    bool ok = false;
    const qint64 pid = parts[1].toLongLong(&ok);
    // Only folders owned by this user that are not symbolic links are considered.
    if (!ok || pid <= 0 || entry.ownerId() != getuid() || entry.isSymLink()) continue;
    // kill with signal 0 only probes. Success, or any error other than ESRCH (such as a permission
    // error), means the process may still live, so its folder is kept; this process's own folder
    // is kept the same way.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (QDir(entry.absoluteFilePath()).removeRecursively()) ++removed;
  }
  return removed;
}

// ---- Cursors ------------------------------------------------------------------------------

namespace {
QMap<int, QCursor> &Cursors() {
  static QMap<int, QCursor> cursors;
  return cursors;
}

// A disc cursor: a hand-like arrow with the format's name under it.
QCursor DiscCursor(const QString &name) {
  QPixmap picture(32, 32);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPolygon arrow({QPoint(1, 1), QPoint(1, 14), QPoint(4, 11), QPoint(7, 17), QPoint(9, 16), QPoint(6, 10),
                        QPoint(10, 10)});
  painter.setPen(Qt::black);
  painter.setBrush(Qt::white);
  painter.drawPolygon(arrow);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(9);
  font.setBold(true);
  painter.setFont(font);
  painter.fillRect(QRect(4, 19, 27, 11), Qt::yellow);
  painter.drawRect(QRect(4, 19, 27, 11));
  painter.drawText(QRect(4, 19, 27, 11), Qt::AlignCenter, name);
  // The hot spot (1, 1) is the arrow's tip.
  return QCursor(picture, 1, 1);
}

// A scroll cursor: a filled triangle pointing one way.
QCursor MoveCursor(int dx, int dy) {
  QPixmap picture(32, 32);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::white);
  painter.setBrush(Qt::black);
  QPolygonF shape;
  const QPointF c(16, 16);
  const QPointF dir(dx, dy), side(-dy, dx);
  // The tip lies 12 pixels from the centre in the given direction, and the base 4 pixels behind it
  // and 10 to each side. For (1, 0) this gives (28, 16), (12, 26) and (12, 6).
  shape << c + dir * 12 << c - dir * 4 + side * 10 << c - dir * 4 - side * 10;
  painter.drawPolygon(shape);
  // The hot spot is the centre of the picture.
  return QCursor(picture, 16, 16);
}
}  // namespace

void LoadCustomCursors() {
  auto &cursors = Cursors();
  // Ids already present keep their cursor, so a second call makes the pictures again but inserts
  // none of them.
  auto add = [&](int id, const QCursor &cursor) {
    if (!cursors.contains(id)) cursors.insert(id, cursor);
  };
  add(crVcd, DiscCursor(QStringLiteral("VCD")));
  add(crSvcd, DiscCursor(QStringLiteral("SVCD")));
  add(crDvd, DiscCursor(QStringLiteral("DVD")));
  add(crLeftMove, MoveCursor(-1, 0));
  add(crUpMove, MoveCursor(0, -1));
  add(crRightMove, MoveCursor(1, 0));
  add(crDownMove, MoveCursor(0, 1));
  add(crOurDrag, QCursor(Qt::DragCopyCursor));
  add(crOurDrop, QCursor(Qt::DragMoveCursor));
}

bool IsCursorLoaded(int id) { return Cursors().contains(id); }

// An id that was never loaded gives the standard arrow, not an empty cursor.
QCursor CustomCursor(int id) { return Cursors().value(id, QCursor(Qt::ArrowCursor)); }

HRESULT ShowFilterPropertyPages(IBaseFilter *filter, REFCLSID pageClsid, const QString &caption) {
  if (!filter) return E_POINTER;
  ISpecifyPropertyPages *specify = nullptr;
  HRESULT hr = filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void **>(&specify));
  if (FAILED(hr)) return hr;
  CAUUID pages{};
  hr = specify->GetPages(&pages);
  // The interface is released as soon as the page list is read; the list itself is task memory
  // held here and freed after the frame returns.
  specify->Release();
  if (FAILED(hr)) return hr;
  // A non-null pageClsid shows that one page alone, though the filter's page list must still be
  // read successfully first.
  const bool one = !IsEqualGUID(pageClsid, GUID_NULL);
  QWidget *owner = QApplication::activeWindow();
  IUnknown *object = filter;
  const std::u16string title = caption.toStdU16String();
  // The frame's owner is the active window's handle, or none when no window is active; its result
  // is what the function answers.
  hr = vcl::OleCreatePropertyFrame(owner ? vcl::HandleOf(owner) : nullptr, 0, 0,
                                   reinterpret_cast<LPCOLESTR>(title.c_str()), 1, &object, one ? 1 : pages.cElems,
                                   one ? &pageClsid : pages.pElems, 0, 0, nullptr);
  if (pages.pElems) CoTaskMemFree(pages.pElems);
  return hr;
}

QImage CaptureScreenBitmap() {
  QScreen *screen = QGuiApplication::primaryScreen();
  // grabWindow(0) takes the whole primary screen; without a primary screen, a null image is
  // answered.
  return screen ? screen->grabWindow(0).toImage() : QImage();
}

void CopyControlImageToClipboard(QWidget *control) {
  if (!control) return;
  vcl::CopyImageToClipboard(control->grab().toImage());
}

int GetPanelBevelExtent(QWidget *control) {
  auto *frame = qobject_cast<QFrame *>(control);
  // Any control that is not a QFrame counts as having no bevel.
  return frame ? frame->frameWidth() : 0;
}

void FocusParentForm(QWidget *control) {
  if (!control) return;
  QWidget *form = control->window();
  form->activateWindow();
  form->setFocus();
}

int RunStartupSteps(const std::function<int()> &steps) {
  try {
    return steps();
  } catch (...) {
    ShowEscapedException(std::current_exception());
    return EXIT_FAILURE;  // a script or launcher must not see success
  }
}

void ShowEscapedException(std::exception_ptr error) {
  QString text = QStringLiteral("An unknown exception ended the operation.");
  try {
    // Rethrowing reaches the stored exception. A std::exception gives its what() text, and
    // anything else keeps the default text.
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    text = QString::fromLocal8Bit(e.what());
  } catch (...) {
  }
  // The trace line is written before the box, so it is recorded even while the box waits for the
  // user.
  WriteTraceLine(QStringLiteral("Exception: ") + text);
  vcl::Prompts().MessageBox(QApplication::activeWindow(), text, QApplication::applicationDisplayName(),
                            MB_OK | MB_ICONERROR);
}

bool CheckProcessor(QString *message) {
  if (VideoDecoderProcessorSupported()) return true;
  if (message) {
    // Without a requirement text, the message names MMX.
    const char *need = VideoDecoderProcessorRequirement();
    *message = QStringLiteral("This Software require CPU with ") + QString::fromLatin1(need ? need : "MMX");
  }
  return false;
}
