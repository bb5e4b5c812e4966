/*
 * Builds the About panel from the program's own version block: product name, version, legal text
 * and company. It adds one version line for each of two filter classes looked up under
 * HKEY_CLASSES_ROOT. TfmAbout lays the logo and labels out in a grid, and TAboutWindow only wraps
 * that panel in a form that takes its size. TakeLocal copies each string the version lookup hands
 * back into a QString and frees it with LocalFree, so each string may be passed to it only once.
 */
#include "AboutWindow.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ProgramServices.h"
#include "ProgramUtilities.h"
#include "filters/common/MpegControl.h"
#include "win32/registry.h"

namespace {
// A null text gives an empty QString, and nothing is freed.
QString TakeLocal(LPWSTR text) {
  if (!text) return {};
  QString result = QString::fromUtf16(reinterpret_cast<const char16_t *>(text));
  LocalFree(text);
  return result;
}

// The logo: the program's name on a blue ground, drawn.
QPixmap Logo() {
  // The logo is drawn on a transparent 64 by 64 pixmap: a circle inset by 4 pixels with a 3-pixel
  // outline, and the letter centred over the whole square.
  QPixmap logo(64, 64);
  logo.fill(Qt::transparent);
  QPainter painter(&logo);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0xFF, 0xC0, 0x20));
  painter.setPen(QPen(Qt::white, 3));
  painter.drawEllipse(4, 4, 56, 56);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(34);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(QColor(0, 0, 0x80));
  painter.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("O"));
  return logo;
}

QString LibraryVersion(REFCLSID clsid) {
  // The filter libraries carry no version block of their own; they are
  // built with the program, so a registered, present library has its version.
  const QString path = GetFilterFilePath(clsid);
  // Without a registered path, or with the file gone, both version words are 0, so
  // FormatVersionText answers "Not found".
  if (path.isEmpty() || !QFileInfo::exists(path)) return FormatVersionText(0, 0, 0);
  const ULONGLONG version = GetModuleVersionInfo(nullptr, nullptr, nullptr, nullptr);
  // The upper 32 bits become the high word (the first two version fields) and the lower 32 bits
  // the low word (the last two).
  return FormatVersionText(static_cast<DWORD>(version >> 32), static_cast<DWORD>(version), 0);
}
}  // namespace

QString GetFilterFilePath(REFCLSID clsid) {
  WCHAR guid[64] = {};
  // The class id becomes its braced registry text; the 64-unit buffer holds it.
  StringFromGUID2(clsid, guid, 64);
  const std::u16string key = u"CLSID\\" + std::u16string(reinterpret_cast<const char16_t *>(guid)) + u"\\InprocServer32";
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(key.c_str()), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return {};
  WCHAR value[1024] = {};
  // The read is capped one unit short of the zeroed buffer, so the path stays terminated even when
  // the stored default value has no terminator.
  DWORD size = sizeof(value) - sizeof(WCHAR), type = 0;
  QString path;
  if (RegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) == ERROR_SUCCESS)
    path = QString::fromUtf16(reinterpret_cast<const char16_t *>(value));
  // The key is closed whether or not the default value could be read; a failed read gives an empty
  // path.
  RegCloseKey(handle);
  return path;
}

TfmAbout::TfmAbout(QWidget *parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0, 0, 0x80));
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(12, 12, 12, 25);
  auto *logo = new QLabel(this);
  logo->setPixmap(Logo());
  // The logo spans the five text rows in column 0; the texts sit in columns 1 and 2 of rows 0 to
  // 4.
  grid->addWidget(logo, 0, 0, 5, 1, Qt::AlignTop | Qt::AlignLeft);

  LPWSTR legal = nullptr, product = nullptr, company = nullptr;
  const ULONGLONG version = GetModuleVersionInfo(nullptr, &legal, &product, &company);
  // The file flags decide whether "Beta" follows the version number.
  const DWORD flags = GetModuleFileFlags(nullptr);
  lbSoftwareVersion = new QLabel(TakeLocal(product) + ' ' +
                                     FormatVersionText(static_cast<DWORD>(version >> 32), static_cast<DWORD>(version), flags),
                                 this);
  QFont bold = lbSoftwareVersion->font();
  bold.setBold(true);
  lbSoftwareVersion->setFont(bold);
  lbRight = new QLabel(TakeLocal(legal), this);
  lbCompanyName = new QLabel(TakeLocal(company), this);
  lbDecodeFilterVersion = new QLabel(LibraryVersion(CLSID_Nerithon), this);
  lbEncodeFilterVersion = new QLabel(LibraryVersion(CLSID_Bendimar), this);
  grid->addWidget(lbSoftwareVersion, 0, 1, 1, 2);
  grid->addWidget(lbRight, 1, 1, 1, 2);
  grid->addWidget(lbCompanyName, 2, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("decoder filter ver:"), this), 3, 1);
  grid->addWidget(lbDecodeFilterVersion, 3, 2);
  grid->addWidget(new QLabel(QStringLiteral("encoder filter ver:"), this), 4, 1);
  grid->addWidget(lbEncodeFilterVersion, 4, 2);
}

TAboutWindow::TAboutWindow(QWidget *parent) : vcl::TForm(parent) {
  setWindowTitle(QStringLiteral("About"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_panel = new TfmAbout(this);
  layout->addWidget(m_panel);
  // The fixed size constraint makes the form take the panel's size hint and keeps it from being
  // resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}
