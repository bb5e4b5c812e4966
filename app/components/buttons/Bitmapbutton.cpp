#include "buttons/Bitmapbutton.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "vcl/forms.h"
#include "vcl/windows.h"

namespace orvex {
namespace {

// Halves away from zero.
int RoundToInt(double v) { return static_cast<int>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

QImage Grey(const QImage &source) {
  QImage grey = source.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < grey.height(); ++y) {
    auto *row = reinterpret_cast<QRgb *>(grey.scanLine(y));
    for (int x = 0; x < grey.width(); ++x) {
      const int v = (3 * qRed(row[x]) + 6 * qGreen(row[x]) + qBlue(row[x])) / 10;
      row[x] = qRgb(v, v, v);
    }
  }
  return grey;
}

// The colour `key` made transparent.
QImage KeyedOut(const QImage &source, QRgb key) {
  QImage image = source.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if ((row[x] & 0xFFFFFF) == (key & 0xFFFFFF)) row[x] = 0;
  }
  return image;
}

}  // namespace

TBitmapButton::TBitmapButton(QWidget *parent) : QWidget(parent) {
  resize(75, 25);
  m_ellipseLeft = m_ellipseRight = width();
  setMouseTracking(true);
}

// ---- Properties ---------------------------------------------------------------------------------

void TBitmapButton::SetButtonRoundShape(TRoundButtonKind v) {
  m_shape = v;
  ApplyShape();
}

void TBitmapButton::SetEllipseLeftWidth(int v) {
  if (v < 0 || v == m_ellipseLeft) return;
  m_ellipseLeft = v;
  ApplyShape();
}

void TBitmapButton::SetEllipseRightWidth(int v) {
  if (v < 0 || v == m_ellipseRight) return;
  m_ellipseRight = v;
  ApplyShape();
}

void TBitmapButton::SetBackgroundBitmap(const QImage &bitmap) {
  m_background = bitmap.isNull() ? QImage() : bitmap.convertToFormat(QImage::Format_RGB32);
  CutFrames();
  FitWidth();
  update();
  ApplyShape();
}

QRgb TBitmapButton::CornerColour() const {
  if (m_icon.isNull()) return 0;
  const int r = m_icon.width() - 1, b = m_icon.height() - 1;
  switch (m_transPosition) {
    case transRightTop: return m_icon.pixel(r, 0);
    case transLeftBottom: return m_icon.pixel(0, b);
    case transRightBottom: return m_icon.pixel(r, b);
    default: return m_icon.pixel(0, 0);
  }
}

void TBitmapButton::SetIconBitmap(const QImage &bitmap) {
  m_icon = bitmap.isNull() ? QImage() : bitmap.convertToFormat(QImage::Format_RGB32);
  m_iconIndex = 0;
  CutCells();
  update();
}

void TBitmapButton::SetIconIndex(int v) {
  if (m_icon.isNull() || m_icon.height() <= 0 || v < 0 || v == m_iconIndex) return;
  if (v >= (m_icon.width() / m_icon.height()) / 4) return;
  m_iconIndex = v;
  CutCells();
  update();
}

void TBitmapButton::SetNumGlyphs(int v) {
  if (v < 1 || v > 4 || v == m_numGlyphs) return;
  m_numGlyphs = v;
  CutFrames();
  FitWidth();
  update();
  ApplyShape();
}

void TBitmapButton::SetTransparent(bool v) {
  if (v == m_transparent) return;
  m_transparent = v;
  CutCells();
  update();
}

void TBitmapButton::SetMargin(int v) {
  if (v == m_margin) return;
  m_margin = v;
  update();
}

void TBitmapButton::SetSpace(int v) {
  if (v == m_space) return;
  m_space = v;
  update();
}

void TBitmapButton::SetLayout(TButtonLayout v) {
  if (v == m_layout) return;
  m_layout = v;
  update();
}

void TBitmapButton::SetBackgroundBitmapPlacement(TBackgroundBitmapPlacement v) {
  if (v == m_placement) return;
  m_placement = v;
  update();
}

void TBitmapButton::SetIconTransparentPosition(TTransparentPosition v) {
  if (v == m_transPosition) return;
  m_transPosition = v;
  CutCells();
  update();
}

void TBitmapButton::SetCaptionShadow(bool v) {
  if (v == m_captionShadow) return;
  m_captionShadow = v;
  update();
}

void TBitmapButton::SetCaption(const QString &text) {
  if (text == m_caption) return;
  m_caption = text;
  setAccessibleName(text);
  update();
}

void TBitmapButton::SetAutoSize(bool v) {
  if (v == m_autoSize) return;
  m_autoSize = v;
  FitWidth();
}

void TBitmapButton::SetFontColor(TColor v) {
  if (v == m_fontColor) return;
  m_fontColor = v;
  update();
}

void TBitmapButton::SetBounds(int left, int top, int width, int height) {
  setGeometry(left, top, std::max(width, 5), std::max(height, 5));
}

void TBitmapButton::FitWidth() {
  if (!m_autoSize || m_background.isNull()) return;
  resize(m_background.width() / m_numGlyphs, m_background.height());
}

void TBitmapButton::Assign(const TBitmapButton &source) {
  m_shape = source.m_shape;
  m_ellipseLeft = source.m_ellipseLeft;
  m_ellipseRight = source.m_ellipseRight;
  m_background = source.m_background;
  m_up = source.m_up;
  m_hover = source.m_hover;
  m_downFrame = source.m_downFrame;
  m_icon = source.m_icon;
  for (int i = 0; i < 4; ++i) m_cells[i] = source.m_cells[i];
  m_iconIndex = source.m_iconIndex;
  SetNumGlyphs(source.m_numGlyphs);
  SetTransparent(source.m_transparent);
  SetMargin(source.m_margin);
  SetSpace(source.m_space);
  SetLayout(source.m_layout);
  SetBackgroundBitmapPlacement(source.m_placement);
  m_activeDesignHitTest = source.m_activeDesignHitTest;
  setFont(source.font());
  SetFontColor(source.m_fontColor);
  SetAutoSize(source.m_autoSize);
  if (!m_autoSize) resize(source.size());
  ApplyShape();
  update();
}

// ---- Frames and cells ------------------------------------------------------------------------

void TBitmapButton::CutFrames() {
  if (m_background.isNull()) {
    m_up = m_hover = m_downFrame = QImage();
    return;
  }
  const int fw = m_background.width() / m_numGlyphs, fh = m_background.height();
  auto frame = [&](int n) { return m_background.copy(n * fw, 0, fw, fh); };
  m_up = frame(0);
  m_hover = m_numGlyphs >= 2 ? frame(1) : m_up;
  m_downFrame = m_numGlyphs >= 3 ? frame(2) : m_up;
}

void TBitmapButton::CutCells() {
  for (auto &cell : m_cells) cell = QImage();
  if (m_icon.isNull() || m_icon.height() <= 0) return;
  const int s = m_icon.height();
  QImage strip = m_transparent ? KeyedOut(m_icon, CornerColour()) : m_icon;
  auto cell = [&](int n) -> QImage {
    if ((n + 1) * s > strip.width()) return strip.copy(0, 0, s, s);
    return strip.copy(n * s, 0, s, s);
  };
  for (int state = 0; state < 4; ++state) m_cells[state] = cell(4 * m_iconIndex + state);
}

// ---- Painting ---------------------------------------------------------------------------------

TBitmapButton::ContentPositions TBitmapButton::LayoutContent(int width, int iconWidth, int textWidth, int margin,
                                                             int space, TButtonLayout layout) {
  const int left = margin < 0 ? RoundToInt((width - iconWidth - textWidth) * 0.5) : margin;
  if (layout == blGlyphLeft) return {left, left + iconWidth + (iconWidth > 0 ? space : 0)};
  return {left + textWidth + (textWidth > 0 ? space : 0), left};
}

void TBitmapButton::DrawBackground(QImage &target) {
  QImage chosen;
  if (isEnabled()) chosen = m_down ? m_downFrame : m_hovered ? m_hover : m_up;
  else if (!m_up.isNull()) chosen = Grey(m_up);
  if (chosen.isNull()) return;
  const int W = target.width(), H = target.height(), bw = chosen.width(), bh = chosen.height();
  QPainter painter(&target);
  switch (m_placement) {
    case bpCenter: painter.drawImage((W - bw) / 2, (H - bh) / 2, chosen); break;
    case bpStretch: painter.drawImage(QRect(0, 0, W, H), chosen); break;
    case bpHalfPointStretch: {
      const int cw = std::min(W, bw), ch = std::min(H, bh);
      const int qw = cw / 2, qh = ch / 2;
      painter.drawImage(QPoint(0, 0), chosen, QRect(0, 0, qw, qh));
      painter.drawImage(QPoint(W - qw, 0), chosen, QRect(bw - qw, 0, qw, qh));
      painter.drawImage(QPoint(0, H - qh), chosen, QRect(0, bh - qh, qw, qh));
      painter.drawImage(QPoint(W - qw, H - qh), chosen, QRect(bw - qw, bh - qh, qw, qh));
      painter.end();
      // Stretch by continuing the pixels next to the middle lines.
      if (qh > 0 && qh < H - qh)
        for (int x = 0; x < W; ++x) {
          if (!(x < qw || x >= W - qw)) continue;
          const QRgb c = target.pixel(x, qh - 1);
          for (int y = qh; y < H - qh; ++y) target.setPixel(x, y, c);
        }
      if (qw > 0 && qw < W - qw)
        for (int y = 0; y < H; ++y) {
          const QRgb c = target.pixel(qw - 1, y);
          for (int x = qw; x < W - qw; ++x) target.setPixel(x, y, c);
        }
      break;
    }
  }
}

void TBitmapButton::DrawContent(QImage &target) {
  const int W = target.width(), H = target.height();
  const QFontMetrics fm(font());
  const int iw = m_icon.isNull() ? 0 : m_cells[0].width();
  const int tw = m_caption.isEmpty() ? 0 : fm.horizontalAdvance(m_caption);
  const ContentPositions at = LayoutContent(W, iw, tw, m_margin, m_space, m_layout);
  QPainter painter(&target);
  if (iw > 0) {
    const QImage &cell = !isEnabled() && !m_cells[3].isNull() ? m_cells[3]
                         : m_down                             ? m_cells[2]
                         : m_hovered                          ? m_cells[1]
                                                              : m_cells[0];
    painter.drawImage(at.iconX, RoundToInt((H - cell.height()) * 0.5), cell);
  }
  if (tw > 0) {
    painter.setFont(font());
    const int top = (H - fm.height()) / 2;
    if (m_captionShadow) {
      painter.setPen(ToQColor(m_fontColor ^ 0xFFFFFF));
      painter.drawText(QPoint(at.captionX + 1, top + 1 + fm.ascent()), m_caption);
    }
    painter.setPen(ToQColor(m_fontColor));
    painter.drawText(QPoint(at.captionX, top + fm.ascent()), m_caption);
  }
}

QImage TBitmapButton::Render() {
  QImage image(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
  image.fill(palette().color(QPalette::Button));
  DrawBackground(image);
  DrawContent(image);
  return image;
}

void TBitmapButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.drawImage(0, 0, Render());
}

// ---- Shape ------------------------------------------------------------------------------------

QRegion TBitmapButton::ShapeRegion() {
  const int W = width(), H = height();
  if (m_shape == rbkEllipse) return vcl::CreateEllipticRgn(0, 0, W + 1, H + 1);
  if (m_shape == rbkBoth && (m_ellipseLeft > 0 || m_ellipseRight > 0)) {
    QRegion left = vcl::CombineRgn(vcl::CreateRoundRectRgn(0, 0, W + 1, H + 1, m_ellipseLeft, m_ellipseLeft),
                                   QRegion(W / 2, 0, W + 1, H + 1), RGN_DIFF);
    QRegion right = vcl::CombineRgn(vcl::CreateRoundRectRgn(0, 0, W + 1, H + 1, m_ellipseRight, m_ellipseRight),
                                    QRegion(0, 0, W / 2, H + 1), RGN_DIFF);
    return vcl::CombineRgn(left, right, RGN_OR);
  }
  if (m_shape == rbkBitmap && !m_up.isNull()) {
    const QImage painted = Render();
    std::vector<QPoint> points;
    auto add = [&](QPoint p) {
      if (points.empty() || points.back() != p) points.push_back(p);
    };
    auto white = [&](int x, int y) { return (painted.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF; };
    for (int x = 0; x < painted.width(); ++x)
      for (int y = painted.height() - 1; y >= 0; --y)
        if (!white(x, y)) {
          add(QPoint(x, y + 1));
          break;
        }
    for (int x = painted.width() - 1; x >= 0; --x)
      for (int y = 0; y < painted.height(); ++y)
        if (!white(x, y)) {
          add(QPoint(x, y - 1));
          break;
        }
    if (points.size() >= 3) return vcl::CreatePolygonRgn(points);
  }
  return QRegion();
}

void TBitmapButton::ApplyShape() { vcl::SetWindowRgn(this, ShapeRegion()); }

void TBitmapButton::resizeEvent(QResizeEvent *) { ApplyShape(); }

void TBitmapButton::changeEvent(QEvent *event) {
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) update();
  QWidget::changeEvent(event);
}

// ---- Down and groups --------------------------------------------------------------------------

void TBitmapButton::SetDown(bool v) {
  if (v == m_down) return;
  m_down = v;
  if (m_down && m_groupIndex > 0) {
    // The group: the buttons of the same owner (form or frame), not those of
    // a frame placed on it.
    QWidget *owner = vcl::OwnerOf(this);
    for (QWidget *w : owner->findChildren<QWidget *>()) {
      auto *other = dynamic_cast<TBitmapButton *>(w);
      if (other && other != this && other->m_groupIndex == m_groupIndex && vcl::OwnerOf(other) == owner)
        other->SetDown(false);
    }
  }
  if (m_down) {
    if (OnButtonDown) OnButtonDown(this);
  } else if (OnButtonUp) {
    OnButtonUp(this);
  }
  update();
}

// ---- Mouse ------------------------------------------------------------------------------------

void TBitmapButton::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton && isEnabled()) {
    if (!m_hovered) MouseEntered();  // the pointer is over the button now, entered or not
    m_pressing = true;
    m_downBeforePress = m_down;
    SetDown(true);
    if (OnMouseHadDown) OnMouseHadDown(this);
  }
  if (OnMouseDown) OnMouseDown(event);
  update();
}

void TBitmapButton::mouseMoveEvent(QMouseEvent *event) {
  // While the mouse is held the widget keeps the pointer, so leaving and
  // coming back are seen here.
  if (!m_pressing) return;
  const bool inside = rect().contains(event->position().toPoint());
  if (inside && !m_hovered) MouseEntered();
  else if (!inside && m_hovered) MouseLeft();
}

void TBitmapButton::mouseReleaseEvent(QMouseEvent *event) {
  const bool clicked = m_pressing && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  if (m_pressing) {
    m_pressing = false;
    if (m_groupIndex == 0) SetDown(false);
  }
  if (OnMouseUp) OnMouseUp(event);
  update();
  if (clicked && OnClick) OnClick(this);
}

void TBitmapButton::mouseDoubleClickEvent(QMouseEvent *event) {
  if (OnDblClick) OnDblClick(this);
  mousePressEvent(event);
}

void TBitmapButton::enterEvent(QEnterEvent *) {
  if (!m_hovered) MouseEntered();
}

void TBitmapButton::leaveEvent(QEvent *) {
  if (m_hovered) MouseLeft();
}

void TBitmapButton::MouseEntered() {
  m_hovered = true;
  if (OnMouseEnter) OnMouseEnter(this);
  update();
}

void TBitmapButton::MouseLeft() {
  if (m_pressing && !m_downBeforePress) {
    SetDown(false);
    if (!m_down) {
      m_pressing = false;
      m_downBeforePress = true;
    }
  }
  m_hovered = false;
  if (OnMouseLeave) OnMouseLeave(this);
  update();
}

}  // namespace orvex
