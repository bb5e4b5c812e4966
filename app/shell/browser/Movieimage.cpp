/*
 * Provides the thumbnail widgets placed in the image strip. TMovieImage paints a picture inside an
 * optional film-strip frame, with sprocket holes, an abridged caption, selection and focus rings
 * and an inline rename editor. It keeps the window title equal to the caption, which the strip
 * reads to tell real thumbnails from empty placeholders. TMpegImage opens its file through COM
 * media filters, turns the streams found into kind flags, a picture or an audio icon and a disc
 * cursor, and then ApplyDecoded enables the widget. Decode may run off the UI thread, so it paints
 * into m_area, which is remembered at each resize, and leaves ApplyDecoded to the UI thread or to
 * TakeDecoded.
 */
#include "Movieimage.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <cstring>
#include <utility>

#include "ProgramServices.h"
#include "ProgramUtilities.h"
#include "com/com.h"
#include "dshow/interfaces.h"
#include "dshow/mediatypes.h"
#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"
#include "vcl/graphics.h"
#include "vcl/messages.h"
#include "vcl/windows.h"

namespace {
QFont CaptionFont() {
  QFont font(QStringLiteral("Arial"));
  font.setPointSize(8);
  font.setBold(true);
  return font;
}

// The top and left edges are dark and the bottom and right edges white, so the rectangle looks
// recessed.
void DrawSunken(QPainter &p, const QRect &r) {
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(Qt::white);
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
}

// Is the name a plain file name that keeps the file in its folder?
bool IsPlainName(const QString &name) {
  // Rejecting separators, NUL and dot names keeps QDir::filePath inside the original folder; for
  // example, "a/b" and ".." both fail.
  return !name.isEmpty() && !name.contains('/') && !name.contains(QChar(0)) && name != "." && name != "..";
}
}  // namespace

// Any name not matched below, including "MPEGAUDIOICON", keeps the blue "MPA" default.
QImage AudioIcon(const QString &name) {
  // Drawn at their own size (smaller than the picture area, so centred).
  QImage icon(48, 48, QImage::Format_RGB32);
  icon.fill(Qt::white);
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ground = QColor(0x20, 0x60, 0xC0);
  QString text = QStringLiteral("MPA");
  if (name == "AC3ICON") ground = QColor(0x30, 0x30, 0x30), text = QStringLiteral("AC3");
  if (name == "DTSICON") ground = QColor(0xA0, 0x20, 0x20), text = QStringLiteral("DTS");
  if (name == "LPCMICON") ground = QColor(0x20, 0x80, 0x40), text = QStringLiteral("LPCM");
  if (name == "WAVEICON") ground = QColor(0x80, 0x40, 0xA0), text = QStringLiteral("WAV");
  p.setBrush(ground);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRect(4, 4, 40, 40), 6, 6);
  // A loudspeaker.
  p.setBrush(Qt::white);
  p.drawRect(12, 12, 6, 10);
  p.drawPolygon(QPolygon({QPoint(18, 12), QPoint(26, 7), QPoint(26, 27), QPoint(18, 22)}));
  p.setPen(QPen(Qt::white, 2));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRect(24, 9, 10, 16), -60 * 16, 120 * 16);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(10);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(4, 30, 40, 12), Qt::AlignCenter, text);
  return icon;
}

// ---- TMovieImage ----------------------------------------------------------------------------

TMovieImage::TMovieImage(QWidget *parent) : QWidget(parent) {
  setFont(CaptionFont());
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_Hover);
  // Moves without a button reach the strip too (its auto-scroll).
  setMouseTracking(true);
  hide();
  setEnabled(false);
}

TMovieImage::~TMovieImage() = default;

void TMovieImage::SetFileName(const QString &path) {
  m_fileName = path;
  // Only the name part is shown; for example, "/v/clip.mpg" gives "clip.mpg", and an empty path
  // gives an empty caption, which marks a placeholder.
  m_caption = path.isEmpty() ? QString() : QFileInfo(path).fileName();
  setWindowTitle(m_caption);
  if (path.isEmpty()) {
    // A widget that becomes a placeholder hands its focus to the parent.
    if (hasFocus() && parentWidget()) parentWidget()->setFocus();
    setToolTip(QString());
  } else {
    setToolTip(m_caption + QStringLiteral("\r\nSize: ") + FormatFileSize(path) + QStringLiteral("\r\nTime: ") +
               FormatFileDate(path));
  }
  m_abridged.clear();
  update();
}

bool TMovieImage::UpdateFileName(const QString &path) {
  // Returns false for a placeholder, so only a thumbnail that already has a file takes over the
  // new path.
  if (m_fileName.isEmpty()) return false;
  SetFileName(path);
  return true;
}

void TMovieImage::SetCaption(const QString &caption) {
  if (caption == m_caption) return;
  m_caption = caption;
  m_abridged.clear();
  update();
}

void TMovieImage::SetFilmFace(bool on) {
  if (on == m_filmFace) return;
  m_filmFace = on;
  // Switching the film face on snaps the current geometry to the film proportions.
  if (on) SetBoundsChecked(x(), y(), width(), height());
  update();
}

void TMovieImage::SetFrameColor(const QColor &color) {
  if (color == m_frameColor) return;
  m_frameColor = color;
  update();
}

void TMovieImage::SetSelectedColor(const QColor &color) {
  if (color == m_selectedColor) return;
  m_selectedColor = color;
  update();
}

void TMovieImage::SetFontColor(const QColor &color) {
  m_fontColor = color;
  update();
}

void TMovieImage::SetCharCase(TEditCharCase charCase) {
  if (charCase == m_charCase) return;
  m_charCase = charCase;
  m_abridged.clear();
  update();
}

// The case-converted caption is shortened to the caption width once and cached; each setter that
// affects the text clears the cache.
QString TMovieImage::GetAbridgeCaption() {
  if (m_abridged.isEmpty() && !m_caption.isEmpty()) {
    const QString shown = m_charCase == ecUpperCase   ? m_caption.toUpper()
                          : m_charCase == ecLowerCase ? m_caption.toLower()
                                                      : m_caption;
    m_abridged = AbridgeCaption(shown, QFontMetrics(font()), GetCaptionRect().width());
  }
  return m_abridged;
}

void TMovieImage::SetUseSystemFont(orvex::TSystemFontType kind) {
  if (kind == m_fontUseSystem) return;
  m_fontUseSystem = kind;
  // sftNone leaves the current font in place.
  if (kind == orvex::sftNone) return;
  if (std::unique_ptr<QFont> system = CreateSystemFont(static_cast<int>(kind))) {
    setFont(*system);
    m_abridged.clear();
    // The caption band follows the font; the height follows the band.
    if (m_filmFace) SetBoundsChecked(x(), y(), width(), height());
  }
  update();
}

void TMovieImage::SetControlCursor(const QCursor &cursor) {
  m_ownCursor = cursor;
  setCursor(cursor);
  if (underMouse()) FollowParentCursor();
}

// When moves are forwarded to a parent that has its own cursor, this widget drops its cursor so
// the parent's cursor shows through. Otherwise the remembered own cursor is put back if none is
// set.
void TMovieImage::FollowParentCursor() {
  QWidget *parent = parentWidget();
  if (MouseMoveToParent && parent && parent->testAttribute(Qt::WA_SetCursor)) {
    // Without a cursor of its own a widget shows its parent's.
    if (testAttribute(Qt::WA_SetCursor)) unsetCursor();
  } else if (m_ownCursor && !testAttribute(Qt::WA_SetCursor)) {
    setCursor(*m_ownCursor);
  }
}

// Copies the file, the size, the picture, the colours and the font; selection, focus and the film
// face stay this widget's own.
void TMovieImage::Assign(const TMovieImage &source) {
  if (&source == this) return;
  SetFileName(source.m_fileName);
  resize(source.size());
  m_picture = source.m_picture;
  m_area = source.m_area;
  m_fontUseSystem = source.m_fontUseSystem;
  m_frameColor = source.m_frameColor;
  m_selectedColor = source.m_selectedColor;
  setFont(source.font());
  m_fontColor = source.m_fontColor;
  m_abridged.clear();
  update();
}

void TMovieImage::SetDefaultBitmap(const QImage &bitmap) {
  m_defaultBitmap = bitmap;
  update();
}

void TMovieImage::SetSelected(bool on) {
  if (on == m_selected) return;
  m_selected = on;
  // Selection is exclusive among TMovieImage siblings. The recursion ends because each sibling
  // returns early once it is already deselected.
  if (on && parentWidget())
    for (QObject *child : parentWidget()->children())
      if (auto *other = dynamic_cast<TMovieImage *>(child); other && other != this) other->SetSelected(false);
  update();
}

// "Hq" measures the height of the ascenders and descenders; for example, a text height of 14 gives
// a caption band of 27.
int TMovieImage::GetCaptionAndFrameHeight() const { return QFontMetrics(font()).size(0, QStringLiteral("Hq")).height() + 13; }

QSize TMovieImage::GetImageSize() const {
  if (!m_filmFace) return size();
  return QSize(width() - 4, height() - GetCaptionAndFrameHeight());
}

QPoint TMovieImage::GetImageUpLeft() const {
  if (!m_filmFace) return QPoint(0, 0);
  // The picture is centred horizontally and starts 8 px down, below the top row of sprocket holes.
  return QPoint((width() - GetImageSize().width()) / 2, 8);
}

QRect TMovieImage::GetCaptionRect() const {
  const int top = GetImageUpLeft().y() + GetImageSize().height() + 2;
  return QRect(QPoint(2, top), QPoint(width() - 2 - 1, height() - 1 - 1));
}

// In film mode, the width is rounded down to a multiple of 14 so the sprocket holes tile evenly,
// and the height is the band plus 3/4 of the width. For example, with band 27, a width of 100
// becomes 98 and the height 27 + 73 = 100. When only the height changes, h 200 gives w 230, which
// becomes 224, and h 195. Widths under 56 are refused.
bool TMovieImage::CalResizeWidthHeight(int &w, int &h) const {
  if (!m_filmFace) {
    w = std::max(w, 10);
    h = std::max(h, 10);
    return true;
  }
  const int band = GetCaptionAndFrameHeight();
  // A change of height alone derives the width from it.
  if (w == width() && h != height()) w = static_cast<int>((h - band) / 0.75);
  if (w / 14 < 4) return false;
  w = w / 14 * 14;
  h = band + static_cast<int>(w * 0.75);
  return true;
}

void TMovieImage::SetBoundsChecked(int left, int top, int w, int h) {
  if (!CalResizeWidthHeight(w, h)) return;
  setGeometry(left, top, w, h);
}

void TMovieImage::resizeEvent(QResizeEvent *event) {
  // Stored for Decode running off the UI thread, which must not query the geometry.
  m_area = GetImageSize();
  m_abridged.clear();
  QWidget::resizeEvent(event);
}

// A source smaller than the area in both dimensions is centred unless stretching is on; for
// example, a 48×48 icon in a 94×73 area lands at (23,12). Any other source is scaled to fill the
// area, without keeping its aspect ratio.
void TMovieImage::DrawDIB(const QImage &source) {
  // The worker thread reads the area remembered at the last resize.
  const QSize area = vcl::IsUiThread() ? GetImageSize() : m_area;
  if (source.isNull() || area.isEmpty()) return;
  // expandedTo is a guard only; the empty-area check above has already returned.
  QImage picture(area.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  picture.fill(m_whiteCanvas ? Qt::white : Qt::black);
  QPainter p(&picture);
  if (!m_stretch && source.width() < area.width() && source.height() < area.height()) {
    p.drawImage(QPoint((area.width() - source.width()) / 2, (area.height() - source.height()) / 2), source);
  } else {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(QPoint(0, 0), area), source);
  }
  p.end();
  m_picture = picture;
}

void TMovieImage::paintEvent(QPaintEvent *) {
  QPainter p(this);
  const QSize area = GetImageSize();
  const QPoint origin = GetImageUpLeft();
  const QRect pictureRect(origin, area);
  if (m_filmFace) {
    p.fillRect(rect(), m_frameColor);
    p.fillRect(pictureRect, QColor(0xC0, 0xC0, 0xC0));
    // Sprocket holes.
    const int textHeight = QFontMetrics(font()).size(0, QStringLiteral("Hq")).height();
    // The holes repeat every 14 px from x 4, matching the widths that CalResizeWidthHeight allows.
    for (int x = 4; x + 6 <= width(); x += 14) {
      p.fillRect(QRect(x, 2, 6, 4), QColor(0x40, 0x40, 0x40));
      DrawSunken(p, QRect(x, 2, 6, 4));
      // The lower row of holes takes the caption's place when there is no caption.
      if (m_caption.isEmpty()) {
        const int y = (textHeight - 2) / 2 + area.height() + 6;
        p.fillRect(QRect(x, y, 6, 4), QColor(0x40, 0x40, 0x40));
        DrawSunken(p, QRect(x, y, 6, 4));
      }
    }
    if (!m_caption.isEmpty()) {
      const QRect cr = GetCaptionRect();
      // Called only to refill m_abridged, which the drawing below reads.
      GetAbridgeCaption();
      p.setFont(font());
      if (m_hover) {
        // On hover, the caption's background and text are drawn in inverted colours, covering only
        // the width of the text.
        const QColor inverted(255 - m_frameColor.red(), 255 - m_frameColor.green(), 255 - m_frameColor.blue());
        const QRect textRect(cr.left() + 1, cr.top(), QFontMetrics(font()).horizontalAdvance(m_abridged), cr.height());
        p.fillRect(textRect, inverted);
        p.setPen(QColor(255 - m_fontColor.red(), 255 - m_fontColor.green(), 255 - m_fontColor.blue()));
      } else {
        p.setPen(m_fontColor);
      }
      p.drawText(cr.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, m_abridged);
    }
  }
  if (!m_picture.isNull())
    p.drawImage(origin, m_picture, QRect(QPoint(0, 0), area));
  else if (!m_defaultBitmap.isNull())
    p.drawImage(pictureRect, m_defaultBitmap);
  if (m_selected && isEnabled()) {
    p.setPen(QPen(m_selectedColor, 6));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(origin + QPoint(3, 3), area - QSize(5, 5)).adjusted(3, 3, -3, -3));
  }
  if (hasFocus() && isEnabled()) {
    p.setPen(QPen(Qt::red, 2, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(origin + QPoint(1, 1), area - QSize(1, 1)).adjusted(1, 1, -1, -1));
  }
  if (m_filmFace) DrawSunken(p, pictureRect.adjusted(-1, -1, 0, 0));
}

void TMovieImage::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    if (!hasFocus()) setFocus(Qt::MouseFocusReason);
    SetSelected(true);
    m_pressed = true;
    // The press point is the origin for the drag distance measured in mouseMoveEvent.
    m_pressAt = event->pos();
  }
  QWidget::mousePressEvent(event);
}

void TMovieImage::mouseMoveEvent(QMouseEvent *event) {
  if (AutoDrag && m_pressed && (event->buttons() & Qt::LeftButton) &&
      (event->pos() - m_pressAt).manhattanLength() >= QApplication::startDragDistance()) {
    m_pressed = false;
    vcl::TDragManager::Instance().BeginDrag(this);
  }
  if (MouseMoveToParent && parentWidget()) {
    // The move is resent in parent coordinates so the strip's auto-scroll sees the pointer over
    // its thumbnails too.
    QMouseEvent forwarded(QEvent::MouseMove, mapToParent(event->position()), event->globalPosition(), event->button(),
                          event->buttons(), event->modifiers());
    QApplication::sendEvent(parentWidget(), &forwarded);
  }
  // Each move, as the system asks each move which cursor to show.
  FollowParentCursor();
  QWidget::mouseMoveEvent(event);
}

void TMovieImage::mouseDoubleClickEvent(QMouseEvent *event) {
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  // Focus is taken for any button, but only a left double-click reaches OnDblClick.
  if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick(this);
}

void TMovieImage::keyPressEvent(QKeyEvent *event) {
  // A true result from OnKeyDown consumes the key.
  if (OnKeyDown && OnKeyDown(this, event)) return;
  QWidget::keyPressEvent(event);
}

void TMovieImage::enterEvent(QEnterEvent *event) {
  m_hover = true;
  FollowParentCursor();
  // Only the caption area is repainted, since hover changes nothing else.
  if (m_filmFace) update(GetCaptionRect());
  QWidget::enterEvent(event);
}

void TMovieImage::leaveEvent(QEvent *event) {
  m_hover = false;
  if (m_filmFace) update(GetCaptionRect());
  QWidget::leaveEvent(event);
}

void TMovieImage::focusInEvent(QFocusEvent *event) {
  SetSelected(true);
  update();
  QWidget::focusInEvent(event);
}

void TMovieImage::focusOutEvent(QFocusEvent *event) {
  update();
  QWidget::focusOutEvent(event);
}

void TMovieImage::contextMenuEvent(QContextMenuEvent *event) {
  // Placeholders show no menu. The property tells the menu's handlers which thumbnail it was
  // opened on.
  if (!PopupMenu || m_fileName.isEmpty()) return;
  setFocus(Qt::MouseFocusReason);
  PopupMenu->setProperty("orvexTarget", QVariant::fromValue<QObject *>(this));
  PopupMenu->popup(event->globalPos());
}

// Only one editor exists at a time, and it lies over the caption. Its keys and focus loss are
// handled in eventFilter.
void TMovieImage::BeginRename() {
  if (m_renameEdit) {
    m_renameEdit->setFocus();
    return;
  }
  auto *edit = new QLineEdit(this);
  edit->setFrame(false);
  edit->setFont(parentWidget() ? parentWidget()->font() : font());
  edit->setGeometry(GetCaptionRect());
  edit->setText(m_caption);
  edit->selectAll();
  edit->installEventFilter(this);
  m_renameEdit = edit;
  edit->show();
  edit->setFocus();
}

bool TMovieImage::CommitRename(const QString &typed) {
  if (m_fileName.isEmpty() || !IsPlainName(typed)) return false;
  const QString folder = QFileInfo(m_fileName).absolutePath();
  const QString newPath = QDir(folder).filePath(typed);
  // Renaming onto the same path or over an existing file is refused.
  if (newPath == m_fileName || QFileInfo::exists(newPath)) return false;
  if (OnCanRename && !OnCanRename(m_fileName)) return false;
  const std::u16string from = m_fileName.toStdU16String(), to = newPath.toStdU16String();
  // ShellRenameFile takes the destination first, then the source.
  ShellRenameFile(reinterpret_cast<LPCWSTR>(to.c_str()), reinterpret_cast<LPCWSTR>(from.c_str()));
  // Success is judged by which of the two files exists afterwards, not by a result from the call.
  if (!QFileInfo::exists(m_fileName) && QFileInfo::exists(newPath)) {
    const QString oldPath = m_fileName;
    SetFileName(newPath);
    if (OnRenamed) OnRenamed(oldPath, newPath);
    return true;
  }
  return false;
}

void TMovieImage::EndRename() {
  if (!m_renameEdit) return;
  QLineEdit *edit = m_renameEdit;
  m_renameEdit = nullptr;
  edit->removeEventFilter(this);
  edit->hide();
  edit->deleteLater();  // the edit's own handlers may still be on the stack
  setFocus();
}

bool TMovieImage::eventFilter(QObject *watched, QEvent *event) {
  if (watched == m_renameEdit) {
    if (event->type() == QEvent::KeyPress) {
      auto *key = static_cast<QKeyEvent *>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        const QString typed = m_renameEdit->text();
        // The text is read before EndRename drops the editor. EndRename removes the filter before
        // hiding the editor, so the focus loss it causes does not reach this filter again.
        EndRename();
        CommitRename(typed);
        return true;
      }
      if (key->key() == Qt::Key_Escape) {
        EndRename();
        return true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      // Losing focus closes the editor without renaming.
      EndRename();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- TMpegImage -----------------------------------------------------------------------------

unsigned StreamKindFlags(const MPEGSTREAMS &streams) {
  unsigned kinds = 0;
  for (DWORD i = 0; i < streams.dwStreamCount && streams.pStreams; ++i) {
    const MPEGSTREAMINFO &s = streams.pStreams[i];
    const DWORD id = s.dwStreamId & 0xFF;
    if ((id & 0xF0) == 0xE0) kinds |= kKindVideo;
    if (id >= 0xC0 && id <= 0xDF) kinds |= kKindMpegAudio;
    if (id == 0xBD) {
      const BYTE sub = s.bSubStreamId;
      const bool dvdAudio = (sub >= 0x80 && sub <= 0x8F) || sub <= 0x0F;
      const bool tagged = s.pDescriptor && s.pDescriptor[0] == 5 && s.pDescriptor[1] >= 4;
      if ((dvdAudio && std::memcmp(s.achFormatId, "AC-3", 4) == 0) ||
          (tagged && std::memcmp(s.pDescriptor + 2, "AC-3", 4) == 0))
        kinds |= kKindAc3;
      if ((dvdAudio && std::memcmp(s.achFormatId, "DTS", 3) == 0) ||
          (tagged && std::memcmp(s.pDescriptor + 2, "DTS", 3) == 0))
        kinds |= kKindDts;
      if (sub >= 0xA0 && sub <= 0xAF) kinds |= kKindLpcm;
    }
  }
  return kinds;
}

TMpegImage::TMpegImage(QWidget *parent) : TMovieImage(parent) { SetDefaultSize(); }

TMpegImage::~TMpegImage() { FreeStreams(); }

void TMpegImage::FreeStreams() {
  FreeMpegStreams(&m_streams);
  // Zeroing leaves the stream count at 0 and the pointer null, so later loops see no streams.
  std::memset(&m_streams, 0, sizeof(m_streams));
}

void TMpegImage::SetDefaultSize() {
  // Explorer's thumbnail size has no equivalent; the default of 100 holds.
  const int w = 100;
  int h = GetCaptionAndFrameHeight() + static_cast<int>(w * 0.75);
  int ww = w;
  // A width of 100 passes through the film rounding, so in film mode it becomes 98.
  if (CalResizeWidthHeight(ww, h)) resize(ww, h);
  // m_area is set directly, so a decode off the UI thread has an area before any resize event has
  // reached the widget.
  m_area = GetImageSize();
}

void TMpegImage::SetFileName(const QString &path) {
  WriteTraceLine(QStringLiteral("TMpegImage::SetFileName enter"));
  TMovieImage::SetFileName(path);
  WriteTraceLine(QStringLiteral("TMpegImage::SetFileName inherited::SetFileName(filename) over"));
  // Stream data and flags are reset for the new path, but the picture stays until Decode replaces
  // it.
  FreeStreams();
  m_decoded = false;
  m_kinds = 0;
  m_discMask = 0;
  m_discCursor = 0;
  WriteTraceLine(QStringLiteral("TMpegImage::SetFileName over"));
}

void TMpegImage::Decode() {
  // Decoding happens at most once per file name.
  if (m_decoded || m_fileName.isEmpty()) return;
  const QString path = m_fileName;
  if (OnDecode) OnDecode(path);
  WriteTraceLine(QStringLiteral("TMpegImage::Decode ") + path);
  // A new decode replaces the picture of an earlier file (a reused
  // thumbnail); a rename alone keeps it.
  m_picture = QImage();
  if (path.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive)) {
    DecodeWaveFile(path);
    if (vcl::IsUiThread()) ApplyDecoded();
    return;
  }
  IBaseFilter *filter = nullptr;
  if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                              reinterpret_cast<void **>(&filter))) ||
      !filter)
    return;
  WriteTraceLine(QStringLiteral("TMpegImage::Decode CoCreateInstance CLSID_Nerithon ok"));
  IKsPropertySet *props = nullptr;
  filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  if (props) {
    BYTE off = 0;
    // The filter's seek start/end property is set to 0 before the file is loaded.
    props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &off, 1);
  }
  IFileSourceFilter *file = nullptr;
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&file));
  const std::u16string wide = path.toStdU16String();
  const bool loaded = file && SUCCEEDED(file->Load(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr));
  if (file) file->Release();
  IMpegInformation *info = nullptr;
  // Streams, disc mask and the information interface are read only after a successful load.
  if (loaded && props) {
    DWORD returned = 0;
    props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_STREAMS, nullptr, 0, &m_streams, sizeof(m_streams),
               &returned);
    props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_DISC_COMPLIANCE, nullptr, 0, &m_discMask,
               sizeof(m_discMask), &returned);
    filter->QueryInterface(IID_IMpegInformation, reinterpret_cast<void **>(&info));
  }
  if (props) props->Release();
  if (info) {
    WriteTraceLine(QStringLiteral("TMpegImage::Decode pQorbSplitter->QueryInterface IID_IMpegInformation ok"));
    m_kinds = StreamKindFlags(m_streams);
    // The disc bits are checked in the order 4, 2, 1, so the first match sets the cursor.
    if (m_discMask & 4)
      m_discCursor = crDvd;
    else if (m_discMask & 2)
      m_discCursor = crSvcd;
    else if (m_discMask & 1)
      m_discCursor = crVcd;
    if (m_kinds & kKindVideo) {
      LONG width = 0, height = 0;
      for (DWORD i = 0; i < m_streams.dwStreamCount; ++i) {
        const MPEGSTREAMINFO &s = m_streams.pStreams[i];
        // The first video stream with a format block of at least 12 bytes supplies the dimensions.
        if ((s.dwStreamId & 0xF0) == 0xE0 && s.pFormat && s.cbFormat >= 12) {
          const auto *format = reinterpret_cast<const MPEG_VIDEO_FORMAT *>(s.pFormat);
          width = static_cast<LONG>(format->dwWidth);
          height = static_cast<LONG>(format->dwHeight);
          break;
        }
      }
      // The 4096 cap bounds the buffer at about 48 MiB for 24-bit rows.
      if (width > 0 && height > 0 && width <= 4096 && height <= 4096) {
        BITMAPINFOHEADER header{};
        header.biSize = sizeof(header);
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = 24;
        // Rows are padded to 4 bytes: a 94-pixel row needs 284 bytes.
        const DWORD stride = static_cast<DWORD>(vcl::DibStride(width, 24));
        std::vector<BYTE> bits(static_cast<size_t>(stride) * static_cast<size_t>(height));
        DWORD size = static_cast<DWORD>(bits.size());
        if (info->GetPicture(&size, bits.data()) == S_OK) {
          const QImage picture = vcl::ImageFromDib(&header, bits.data(), bits.size());
          SetStretch(true);
          DrawDIB(picture);
        }
      }
      m_decoded = true;
    } else if (m_kinds) {
      // Icon priority is MPEG audio, then AC-3, then DTS, and otherwise LPCM.
      const char *icon = (m_kinds & kKindMpegAudio) ? "MPEGAUDIOICON"
                         : (m_kinds & kKindAc3)     ? "AC3ICON"
                         : (m_kinds & kKindDts)     ? "DTSICON"
                                                    : "LPCMICON";
      SetWhiteCanvas(true);
      SetStretch(false);
      DrawDIB(AudioIcon(QString::fromLatin1(icon)));
    }
    info->Release();
  }
  filter->Release();
  // Off the UI thread, the results wait for TakeDecoded.
  if (vcl::IsUiThread()) ApplyDecoded();
}

// Builds a graph from a file reader to a wave parser and looks for a PCM subtype among the
// parser's output types. Each interface obtained is released, and the filters are removed before
// the graph is released. m_decoded is set whether or not PCM was found, so a failed wave file is
// not opened again.
void TMpegImage::DecodeWaveFile(const QString &path) {
  IGraphBuilder *graph = nullptr;
  IBaseFilter *reader = nullptr, *parser = nullptr;
  bool pcm = false;
  if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                 reinterpret_cast<void **>(&graph))) &&
      SUCCEEDED(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                 reinterpret_cast<void **>(&reader))) &&
      SUCCEEDED(CoCreateInstance(CLSID_WAVEParser, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                 reinterpret_cast<void **>(&parser))) &&
      SUCCEEDED(graph->AddFilter(reader, u"File Reader")) && SUCCEEDED(graph->AddFilter(parser, u"Wave Parser"))) {
    IFileSourceFilter *file = nullptr;
    reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&file));
    const std::u16string wide = path.toStdU16String();
    IPin *out = nullptr, *in = nullptr;
    if (file && SUCCEEDED(file->Load(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr)) &&
        SUCCEEDED(GetFilterPin(reader, &out, PINDIR_OUTPUT, 0)) && SUCCEEDED(GetFilterPin(parser, &in, PINDIR_INPUT, 0)) &&
        SUCCEEDED(graph->ConnectDirect(out, in, nullptr))) {
      IPin *parsed = nullptr;
      IEnumMediaTypes *types = nullptr;
      if (SUCCEEDED(GetFilterPin(parser, &parsed, PINDIR_OUTPUT, 0)) && SUCCEEDED(parsed->EnumMediaTypes(&types))) {
        AM_MEDIA_TYPE *type = nullptr;
        while (!pcm && types->Next(1, &type, nullptr) == S_OK) {
          if (type->subtype == MEDIASUBTYPE_PCM) pcm = true;
          DeleteMediaType(type);
        }
        types->Release();
      }
      if (parsed) parsed->Release();
    }
    if (out) out->Release();
    if (in) in->Release();
    if (file) file->Release();
  }
  if (parser) {
    if (graph) graph->RemoveFilter(parser);
    parser->Release();
  }
  if (reader) {
    if (graph) graph->RemoveFilter(reader);
    reader->Release();
  }
  if (graph) graph->Release();
  if (pcm) {
    SetWhiteCanvas(true);
    SetStretch(false);
    DrawDIB(AudioIcon(QStringLiteral("WAVEICON")));
    m_kinds |= kKindLpcm;
  }
  m_decoded = true;
}

void TMpegImage::TakeDecoded(TMpegImage &from) {
  // Swapping the streams leaves each object to free only what it now holds.
  std::swap(m_streams, from.m_streams);
  m_decoded = from.m_decoded;
  m_kinds = from.m_kinds;
  m_discMask = from.m_discMask;
  m_discCursor = from.m_discCursor;
  m_whiteCanvas = from.m_whiteCanvas;
  m_stretch = from.m_stretch;
  // Decoded at the default size: drawn again where this one is another.
  if (from.m_picture.isNull() || from.m_picture.size() == GetImageSize())
    m_picture = from.m_picture;
  else
    DrawDIB(from.m_picture);
  // The base class's SetFileName refreshes the caption and tooltip; TMpegImage's own version would
  // clear the decode state just taken over.
  TMovieImage::SetFileName(m_fileName);
  ApplyDecoded();
}

void TMpegImage::ApplyDecoded() {
  // A file with no recognised stream stays disabled. A disc cursor set afterwards replaces the
  // pointing hand.
  setEnabled(m_kinds != 0);
  if (m_kinds) SetControlCursor(Qt::PointingHandCursor);
  if (m_discCursor) SetControlCursor(CustomCursor(m_discCursor));
  update();
}
