#include "Cycle3dbutton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "trackbar/Graphictrackbar.h"
#include "vcl/canvas.h"
#include "vcl/forms.h"
#include "vcl/windows.h"

namespace pellmora {
namespace {

using Shade = orvex::TGraphicTrackBar;

QColor ToQColor(TColor c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// A white image with a black ellipse in the Windows rectangle.
QImage EllipseMask(int w, int h, const QRect &r) {
  QImage mask(w, h, QImage::Format_RGB32);
  mask.fill(Qt::white);
  QPainter p(&mask);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawEllipse(r);
  return mask;
}

void Combine(QImage &dest, const QImage &src, QPainter::CompositionMode mode) {
  QPainter p(&dest);
  p.setCompositionMode(mode);
  p.drawImage(0, 0, src);
}

QImage Inverted(QImage image) {
  image.invertPixels();
  return image;
}

void SetPixel(QImage &image, int x, int y, QRgb c) {
  if (image.valid(x, y)) image.setPixel(x, y, c);
}

}  // namespace

TCycle3DButton::TCycle3DButton(QWidget *parent) : QWidget(parent) {
  resize(25, 25);
  setMouseTracking(true);
}

int TCycle3DButton::BevelCount() const { return (m_bevelInner != bvNone) + (m_bevelOuter != bvNone); }

// ---- Properties ---------------------------------------------------------------------------------

void TCycle3DButton::Remake() {
  CalcImage();
  update();
}

void TCycle3DButton::SetBevelInner(TBevelCut v) {
  m_bevelInner = v;
  update();
}

void TCycle3DButton::SetBevelOuter(TBevelCut v) {
  m_bevelOuter = v;
  update();
}

void TCycle3DButton::SetBevelWidth(int v) {
  // Two rings of it must leave a face: wider bevels only eat the button.
  m_bevelWidth = std::clamp(v, 0, kMaxBevelWidth);
  Remake();
}

void TCycle3DButton::SetBorderColor(TColor v) {
  m_borderColor = v;
  update();
}

void TCycle3DButton::SetBorderStyle(TFormBorderStyle v) {
  m_borderStyle = v;
  update();
}

void TCycle3DButton::SetFaceColor(TColor v) {
  if (v == m_faceColor) return;
  m_faceColor = m_downColor = v;
  Remake();
}

void TCycle3DButton::SetDownColor(TColor v) {
  if (v == m_downColor) return;
  m_downColor = v;
  Remake();
}

void TCycle3DButton::SetFaceShaded(bool v) {
  if (v == m_faceShaded) return;
  m_faceShaded = v;
  Remake();
}

void TCycle3DButton::SetNumGlyphs(int v) {
  if (v == m_numGlyphs) return;
  m_numGlyphs = v;
  Remake();
}

void TCycle3DButton::SetGlyphIndex(int v) {
  if (v == m_glyphIndex || v <= 0 || v > m_numGlyphs) return;
  m_glyphIndex = v;
  Remake();
}

void TCycle3DButton::SetGlyphShaded(bool v) {
  if (v == m_glyphShaded) return;
  m_glyphShaded = v;
  Remake();
}

void TCycle3DButton::SetGlyphTransparent(bool v) {
  if (v == m_glyphTransparent) return;
  m_glyphTransparent = v;
  Remake();
}

void TCycle3DButton::SetGlyph(const QImage &glyph) {
  if (glyph.isNull()) {
    m_glyphValid = false;
    m_glyph = QImage();
  } else {
    m_glyphValid = true;
    m_glyphIndex = 1;
    m_glyph = glyph.convertToFormat(QImage::Format_RGB32);
    const int w = m_glyph.width(), h = m_glyph.height();
    m_numGlyphs = h > 0 && w % h == 0 ? w / h : 1;
    if (m_numGlyphs > 1 && !isEnabled()) m_glyphIndex = 2;
  }
  Remake();
}

// The other buttons of this one's group: same group index, same owner (form
// or frame), not those of a frame placed on it.
std::vector<TCycle3DButton *> TCycle3DButton::GroupOf() const {
  std::vector<TCycle3DButton *> group;
  QWidget *owner = vcl::OwnerOf(this);
  for (QWidget *w : owner->findChildren<QWidget *>()) {
    auto *b = dynamic_cast<TCycle3DButton *>(w);
    if (b && b != this && b->m_groupIndex == m_groupIndex && vcl::OwnerOf(b) == owner) group.push_back(b);
  }
  return group;
}

void TCycle3DButton::SetAllowAllUp(bool v) {
  if (v == m_allowAllUp) return;
  if (m_groupIndex == 0) {
    m_allowAllUp = v;
    return;
  }
  for (TCycle3DButton *b : GroupOf())
    b->m_allowAllUp = v;
  m_allowAllUp = v;
}

void TCycle3DButton::SetDown(bool v) {
  if (v == m_down) return;
  m_down = v;
  std::vector<TCycle3DButton *> group;
  if (m_groupIndex > 0) group = GroupOf();
  if (m_down) {
    for (TCycle3DButton *b : group) b->SetDown(false);
  } else if (m_groupIndex > 0 && !m_allowAllUp &&
             std::none_of(group.begin(), group.end(), [](TCycle3DButton *b) { return b->m_down; })) {
    m_down = true;  // one button of the group stays down
    return;
  }
  update();
}

// ---- Geometry -------------------------------------------------------------------------------

bool TCycle3DButton::InsideEllipse(int x, int y) const {
  const int b = m_bevelWidth * BevelCount();
  const int hw = width() / 2, hh = height() / 2;
  const double rx = hw - b, ry = hh - b;
  // A bevel as wide as the button leaves no face to hit.
  if (rx <= 0 || ry <= 0) return false;
  const double dx = (x - hw) / rx, dy = (y - hh) / ry;
  return dx * dx + dy * dy <= 1;
}

void TCycle3DButton::SetBounds(int left, int top, int width, int height) {
  setGeometry(left, top, width, height);
  SizeChanged();
}

void TCycle3DButton::resizeEvent(QResizeEvent *) { SizeChanged(); }

void TCycle3DButton::SizeChanged() {
  vcl::SetWindowRgn(this, vcl::CreateEllipticRgn(0, 0, width() + 1, height() + 1));
  if (width() != m_lastWidth || height() != m_lastHeight) {
    CalcImage();
    update();
  }
  m_lastWidth = width();
  m_lastHeight = height();
}

void TCycle3DButton::changeEvent(QEvent *event) {
  if (event->type() == QEvent::EnabledChange) {
    m_glyphIndex = m_numGlyphs >= 2 && !isEnabled() ? 2 : 1;
    Remake();
  }
  QWidget::changeEvent(event);
}

// ---- Images ---------------------------------------------------------------------------------

void TCycle3DButton::CalcImage() {
  if (width() < 2 || height() < 2) return;
  DrawingBorder();
  if (m_withArrow) DrawSingleArrow(m_upFace);
}

void TCycle3DButton::DrawingBorder() {
  const int W = width(), H = height(), b = m_bevelWidth;
  const int count = BevelCount();
  const QRect full(0, 0, W, H);
  const QImage outer = EllipseMask(W, H, count > 0 ? full.adjusted(b, b, -b, -b) : full);
  const QImage inner = count == 2 ? EllipseMask(W, H, full.adjusted(2 * b, 2 * b, -2 * b, -2 * b)) : outer;

  auto blank = [&] {
    QImage image(W, H, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
  };
  QImage ring1, ring2;
  if (m_bevelOuter != bvNone) {
    ring1 = blank();
    RenderBorder(ring1, b / 2, b / 2, W - b / 2, H - b / 2, b, m_bevelOuter == bvRaised);
    Combine(ring1, outer, QPainter::RasterOp_SourceAndDestination);
    if (m_bevelInner != bvNone) {
      const int in = b + b / 2;
      ring2 = blank();
      RenderBorder(ring2, in, in, W - in, H - in, b, m_bevelInner == bvRaised);
      Combine(ring2, inner, QPainter::RasterOp_SourceAndDestination);
      Combine(ring2, Inverted(outer), QPainter::RasterOp_SourceAndDestination);
    }
  } else if (m_bevelInner != bvNone) {
    ring1 = blank();
    RenderBorder(ring1, b / 2, b / 2, W - b / 2, H - b / 2, b, m_bevelInner == bvRaised);
    Combine(ring1, outer, QPainter::RasterOp_SourceAndDestination);
  }

  QImage up = blank(), down = blank();
  RenderButtonFaces(up, down);
  if (count > 0) {
    const QImage face = Inverted(inner);
    Combine(up, face, QPainter::RasterOp_SourceAndDestination);
    Combine(down, face, QPainter::RasterOp_SourceAndDestination);
  }
  for (const QImage *ring : {&ring1, &ring2}) {
    if (ring->isNull()) continue;
    Combine(up, *ring, QPainter::RasterOp_SourceOrDestination);
    Combine(down, *ring, QPainter::RasterOp_SourceOrDestination);
  }
  if (m_borderStyle == bsSingle) {
    const int inset = count * b;
    for (QImage *face : {&up, &down}) {
      QPainter p(face);
      p.setPen(ToQColor(m_borderColor));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(full.adjusted(inset, inset, -inset - 1, -inset - 1));
    }
  }
  m_upFace = up;
  m_downFace = down;
}

void TCycle3DButton::RenderButtonFaces(QImage &up, QImage &down) {
  const int W = width(), H = height();
  const int d = BevelCount() * m_bevelWidth;
  const int cw = W / 2, ch = H / 2;
  if (cw == 0 || ch == 0) return;
  for (int i = 0; i <= (H - d) / 2; ++i) {
    const double g = double(i) / ch;
    const int n = static_cast<int>(std::floor(std::sqrt(std::max(0.0, 1 - g * g)) * (W - d) * 0.5));
    if (n <= 1) continue;
    const int yu = static_cast<int>(std::floor(ch - double(i)));
    const int yl = static_cast<int>(std::ceil(double(i) + ch));
    for (int j = 0; j <= n; ++j) {
      const double r = double(j) / cw;
      const double nz = 1 - std::sqrt(g * g + r * r);
      const int xr = static_cast<int>(std::ceil(double(j) + cw));
      const int xl = static_cast<int>(std::floor(cw - double(j)));
      SetFacePixel(xr, yu, r, -g, nz, up, down);
      SetFacePixel(xr, yl, r, g, nz, up, down);
      SetFacePixel(xl, yl, -r, g, nz, up, down);
      SetFacePixel(xl, yu, -r, -g, nz, up, down);
    }
  }
}

void TCycle3DButton::SetFacePixel(int x, int y, double nx, double ny, double nz, QImage &up, QImage &down) {
  if (!up.valid(x, y)) return;
  bool glyphPixel = false;
  QRgb upColour = 0, downColour = 0;
  if (m_glyphValid && m_numGlyphs > 0 && m_glyph.height() > 0) {
    const int gw = m_numGlyphs == 1 ? m_glyph.width() : m_glyph.width() / m_numGlyphs;
    const int gh = m_glyph.height();
    const int gx = static_cast<int>(std::floor(x + gw / 2.0 - width() / 2.0));
    const int gy = static_cast<int>(std::floor(y + gh / 2.0 - height() / 2.0));
    if (gx >= 0 && gx < gw && gy >= 0 && gy < gh) {
      const int sx = gw * (m_glyphIndex - 1) + gx;
      if (m_glyph.valid(sx, gy)) {
        upColour = m_glyph.pixel(sx, gy);
        downColour = m_numGlyphs >= 4 && m_glyph.valid(3 * gw + gx, gy) ? m_glyph.pixel(3 * gw + gx, gy) : upColour;
        glyphPixel = !(m_glyphTransparent && (upColour & 0xFFFFFF) == (m_glyph.pixel(0, 0) & 0xFFFFFF));
      }
    }
  }
  if (!glyphPixel) {
    upColour = isEnabled() ? ToQColor(m_faceColor).rgb() : qRgb(128, 128, 128);
    downColour = isEnabled() ? ToQColor(m_downColor).rgb() : qRgb(128, 128, 128);
  }
  if ((glyphPixel && m_glyphShaded) || (!glyphPixel && m_faceShaded)) {
    const double a = Shade::LightAttenuation(nx, ny, nz) * m_atten;
    upColour = ToQColor(Shade::CalcRGBAtten(qRed(upColour), qGreen(upColour), qBlue(upColour), a)).rgb();
  }
  up.setPixel(x, y, upColour);
  down.setPixel(x, y, downColour);
}

void TCycle3DButton::RenderBorder(QImage &target, int left, int top, int right, int bottom, int width, bool raised) {
  const double rx = (right - left - 1) * 0.5, ry = (bottom - top - 1) * 0.5;
  if (rx < 0 || ry < 0) return;
  const double cx = left + rx, cy = top + ry;
  const int k = width / 2 + 1;
  const double light = 0.5773502692;
  auto grey = [&](double nx, double ny, double nz) {
    const int v = std::clamp(Shade::Round45((-light * nx - light * ny + light * nz) * 128) + 128, 0, 255);
    return qRgb(v, v, v);
  };
  auto plot = [&](double px, double py) {
    const int x = Shade::Round45(px), y = Shade::Round45(py);
    for (int i = x - k; i <= x + k; ++i)
      for (int j = y - k; j <= y + k; ++j) {
        const double d = std::sqrt(double(i) * i + double(j) * j);
        double a = 0, c = 0, w = 1;  // the centre itself faces the viewer
        if (d > 0) {
          const double g = d * std::sqrt(2.0);
          a = j / g;
          c = -i / g;
          w = d / g;
          if (!raised) {
            a = -a;
            c = -c;
          }
        }
        const int xr = static_cast<int>(std::ceil(cx + i)), xl = static_cast<int>(std::floor(cx - i));
        const int yu = static_cast<int>(std::ceil(cy - j)), yl = static_cast<int>(std::floor(cy + j));
        SetPixel(target, xr, yu, grey(-c, -a, w));
        SetPixel(target, xr, yl, grey(-c, a, w));
        SetPixel(target, xl, yl, grey(c, a, w));
        SetPixel(target, xl, yu, grey(c, -a, w));
      }
  };
  const double rx2 = rx * rx, ry2 = ry * ry;
  double x = 0, y = ry;
  double p = ry2 - rx2 * ry + rx2 / 4;
  for (;;) {
    plot(x, y);
    if (ry2 * (x + 1) >= rx2 * (y - 0.5)) {
      p = ry2 * (x + 0.5) * (x + 0.5) + rx2 * (y - 1) * (y - 1) - rx2 * ry2;
      break;
    }
    const bool stepY = p >= 0;
    p += ry2 * (2 * x + 3);
    if (stepY) {
      p += rx2 * (2 - 2 * y);
      y -= 1;
    }
    x += 1;
  }
  while (y > 0) {
    if (p >= 0) {
      p += rx2 * (3 - 2 * y);
    } else {
      p += ry2 * (2 * x + 2) + rx2 * (3 - 2 * y);
      x += 1;
    }
    y -= 1;
    plot(x, y);
  }
}

void TCycle3DButton::DrawSingleArrow(QImage &target) {
  const int W = width(), H = height();
  {
    QPainter painter(&target);
    vcl::TCanvas canvas(painter);
    canvas.Pen.Color = Qt::black;
    canvas.MoveTo(W / 3, H / 4);
    canvas.LineTo(3 * W / 4, H / 2);
    canvas.LineTo(W / 3, 3 * H / 4);
    canvas.LineTo(W / 3, H / 4);
  }
  // Flood fill up to the black border.
  const QRgb green = qRgb(0, 255, 0), black = qRgb(0, 0, 0);
  std::vector<QPoint> stack{QPoint(W / 2, H / 2)};
  while (!stack.empty()) {
    const QPoint pt = stack.back();
    stack.pop_back();
    if (!target.valid(pt)) continue;
    const QRgb c = target.pixel(pt) | 0xFF000000;
    if (c == black || c == green) continue;
    target.setPixel(pt, green);
    stack.push_back(pt + QPoint(1, 0));
    stack.push_back(pt + QPoint(-1, 0));
    stack.push_back(pt + QPoint(0, 1));
    stack.push_back(pt + QPoint(0, -1));
  }
  QPainter painter(&target);
  vcl::TCanvas canvas(painter);
  canvas.Pen.Color = Qt::black;
  canvas.MoveTo(W / 3 + 1, H / 4 + 1);
  canvas.LineTo(3 * W / 4 - 1, H / 2);
  canvas.Pen.Color = Qt::white;
  canvas.LineTo(W / 3 + 1, 3 * H / 4 - 1);
  canvas.Pen.Color = Qt::black;
  canvas.LineTo(W / 3 + 1, H / 4 + 1);
}

// ---- Painting and mouse ------------------------------------------------------------------------

void TCycle3DButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const QImage &face = m_down ? m_downFace : m_upFace;
  if (!face.isNull()) painter.drawImage(0, 0, face);
}

void TCycle3DButton::mousePressEvent(QMouseEvent *event) {
  const QPoint pt = event->position().toPoint();
  if (event->button() == Qt::LeftButton && isEnabled() && InsideEllipse(pt.x(), pt.y())) {
    m_pressing = true;
    m_hovered = true;  // the pointer is over the button now, entered or not
    m_downBeforePress = m_down;
    SetDown(true);
  }
  if (OnMouseDown) OnMouseDown(event);
}

void TCycle3DButton::mouseMoveEvent(QMouseEvent *event) {
  if (m_pressing) {
    const bool inside = rect().contains(event->position().toPoint());
    if (!inside && m_hovered) MouseLeft();
    else if (inside) m_hovered = true;
  }
  if (OnMouseMove) OnMouseMove(event);
}

void TCycle3DButton::mouseReleaseEvent(QMouseEvent *event) {
  if (OnMouseUp) OnMouseUp(event);
  const bool clicked = m_pressing && rect().contains(event->position().toPoint());
  if (m_pressing) {
    m_pressing = false;
    if (m_groupIndex == 0) SetDown(false);
  }
  if (clicked && OnClick) OnClick(this);
}

void TCycle3DButton::enterEvent(QEnterEvent *) {
  m_hovered = true;
  if (OnMouseEnter) OnMouseEnter(this);
}

void TCycle3DButton::leaveEvent(QEvent *) {
  if (m_hovered) MouseLeft();
}

void TCycle3DButton::MouseLeft() {
  if (m_pressing && !m_downBeforePress) {
    SetDown(false);
    if (!m_down) {
      m_pressing = false;
      m_downBeforePress = true;
    }
  }
  m_hovered = false;
  if (OnMouseLeave) OnMouseLeave(this);
}

}  // namespace pellmora
