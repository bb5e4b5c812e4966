#include "trackbar/Graphictrackbar.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cmath>

#include "vcl/canvas.h"

namespace orvex {
namespace {

using i128 = __int128;

constexpr double kLight = 0.5773502692;
constexpr int64_t kSmallestTrackRange = 20971520;  // 0x1400000

int64_t Clamp64(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

// ---- Shading -------------------------------------------------------------------------------

int TGraphicTrackBar::Round45(double x) {
  if (std::isnan(x)) return 0;
  if (x >= double(INT_MAX)) return INT_MAX;
  if (x <= double(INT_MIN)) return INT_MIN;
  const double t = std::trunc(x);
  const double f = x - t;
  int r = static_cast<int>(t);
  if (f >= 0.5) ++r;
  else if (f <= -0.5) --r;
  return r;
}

TColor TGraphicTrackBar::CalcRGBAtten(int red, int green, int blue, double a) {
  auto channel = [a](int c) {
    const long long v = static_cast<long long>(c) + Round45(c * a);
    return static_cast<TColor>(std::clamp<long long>(v, 0, 255));
  };
  return channel(red) | (channel(green) << 8) | (channel(blue) << 16);
}

double TGraphicTrackBar::LightAttenuation(double nx, double ny, double nz) {
  return -kLight * nx + -kLight * ny + kLight * nz;
}

// ---- Construction and properties ------------------------------------------------------------

TGraphicTrackBar::TGraphicTrackBar(QWidget *parent) : QWidget(parent) {
  resize(100, 20);
}

void TGraphicTrackBar::SetKind(TTrackBarKind v) {
  if (v == m_kind) return;
  m_kind = v;
  update();
}

void TGraphicTrackBar::SetTickKind(TTrackTickKind v) {
  if (v == m_tickKind) return;
  m_tickKind = v;
  if (m_tickKind == ttRound) RenderTickRoundFace();
  update();
}

void TGraphicTrackBar::SetTickWidth(int v) {
  if (v <= 4 || v == m_tickWidth) return;
  m_tickWidth = v;
  update();
}

void TGraphicTrackBar::SetTickSize(int v) {
  if (v == m_tickSize) return;
  m_tickSize = v;
  update();
}

void TGraphicTrackBar::SetSelColor(TColor v) {
  if (v == m_selColor) return;
  m_selColor = v;
  update();
}

void TGraphicTrackBar::SetOrientation(TTrackBarOrientation v) {
  if (v == m_orientation) return;
  m_orientation = v;
  if (m_tickKind == ttRound) RenderTickRoundFace();
  update();
}

void TGraphicTrackBar::SetTickColor(TColor v) {
  m_tickColor = v;
  m_tickRed = int(v & 0xFF);
  m_tickGreen = int((v >> 8) & 0xFF);
  m_tickBlue = int((v >> 16) & 0xFF);
  RenderTickRoundFace();
  update();
}

void TGraphicTrackBar::SetMin(int64_t v) {
  if (v == m_winMin || v >= m_winMax) return;
  m_min = m_winMin = v;
  m_trackRange = -1;
  CalMinMaxByRange(false);
  update();
}

void TGraphicTrackBar::SetMax(int64_t v) {
  if (v == m_winMax || v <= m_winMin) return;
  m_max = m_winMax = v;
  m_trackRange = -1;
  CalMinMaxByRange(false);
  update();
}

void TGraphicTrackBar::SetSelStart(int64_t v) {
  if (v == m_selStart || v < 0) return;
  m_selStart = v;
  update();
}

void TGraphicTrackBar::SetSelEnd(int64_t v) {
  if (v == m_selEnd || v < m_selStart) return;
  m_selEnd = v;
  update();
}

void TGraphicTrackBar::SetPosition(int64_t v) {
  v = std::clamp(v, m_min, m_max);
  if (v == m_position) return;
  m_position = v;
  CalMinMaxByRange(false);
  // A widget repaints itself; no need to work out the changed rectangles.
  update();
  if (OnChange) OnChange(this);
}

void TGraphicTrackBar::SetBounds(int left, int top, int width, int height) {
  const int across = m_tickSize > 0 ? 2 * m_tickSize + 8 : 8;
  if (Horizontal()) {
    width = std::max(width, m_tickWidth + 2);
    height = std::max(height, across);
  } else {
    height = std::max(height, m_tickWidth + 2);
    width = std::max(width, across);
  }
  setGeometry(left, top, width, height);
}

void TGraphicTrackBar::resizeEvent(QResizeEvent *) {
  if (m_tickKind == ttRound) RenderTickRoundFace();
}

void TGraphicTrackBar::changeEvent(QEvent *event) {
  // The face goes grey while disabled.
  if (event->type() == QEvent::EnabledChange && m_tickKind == ttRound) {
    RenderTickRoundFace();
    update();
  }
  QWidget::changeEvent(event);
}

// ---- Track range --------------------------------------------------------------------------------

bool TGraphicTrackBar::TrackRangeValid() const {
  return m_trackRange >= 0 && i128(m_trackRange) <= i128(m_max) - m_min;
}

int64_t TGraphicTrackBar::GetTrackRange() const { return TrackRangeValid() ? m_trackRange : -1; }

void TGraphicTrackBar::CalMinMaxByRange(bool centre) {
  const int64_t oldMin = m_winMin, oldMax = m_winMax;
  if (!TrackRangeValid()) {
    m_winMin = m_min;
    m_winMax = m_max;
  } else {
    const i128 range = m_trackRange;
    i128 low;
    if (centre) {
      low = i128(m_position) - range / 2;
    } else {
      const i128 margin = static_cast<i128>(std::trunc(double(i128(m_winMax) - m_winMin) * 0.1));
      if (i128(m_position) - m_winMin < margin && m_winMin > 0)
        low = i128(m_position) - margin;
      else if (i128(m_winMax) - m_position < margin && i128(m_winMax) < i128(m_max) - m_min)
        low = i128(m_position) + margin - range;
      else
        low = m_winMin;
    }
    i128 high = low + range;
    if (high > m_max) {
      high = m_max;
      low = i128(m_max) - range;
    }
    if (low < m_min) {
      low = m_min;
      high = i128(m_min) + range;
    }
    m_winMin = Clamp64(low);
    m_winMax = Clamp64(high);
  }
  if ((m_winMin != oldMin || m_winMax != oldMax) && OnTrackRangeChanged) OnTrackRangeChanged(this);
}

bool TGraphicTrackBar::ChangeTrackRange(bool widen) {
  if (!m_enableTrackRangeChange) return false;
  const i128 whole = i128(m_max) - m_min;
  const bool valid = TrackRangeValid();
  i128 range;
  if (widen) {
    if (!valid) return false;
    range = i128(m_trackRange) * 5;
    if (range > whole) range = -1;  // the whole range shows again
  } else if (valid) {
    range = m_trackRange / 5;
    if (range < kSmallestTrackRange) return false;
  } else {
    i128 q = whole / kSmallestTrackRange;
    if (q == 0) return false;
    int digits = 0;
    for (i128 n = q; n > 0; n /= 5) ++digits;
    range = kSmallestTrackRange;
    for (int i = 1; i < digits; ++i) range *= 5;
  }
  const int64_t before = GetTrackRange();
  m_trackRange = Clamp64(range);
  if (GetTrackRange() == before) return false;
  CalMinMaxByRange(true);
  update();
  return true;
}

// ---- Geometry ---------------------------------------------------------------------------------

int TGraphicTrackBar::TickOffset(int length) const {
  const i128 span = i128(m_winMax) - m_winMin;
  if (span <= 0) return 0;
  const int64_t pos = std::clamp(m_position, m_winMin, m_winMax);
  const double part = Horizontal() ? double(i128(pos) - m_winMin) : double(i128(m_winMax) - pos);
  return static_cast<int>(std::trunc(double(length - m_tickWidth) * part / double(span)));
}

int64_t TGraphicTrackBar::GetPos(int c) const {
  const int length = Horizontal() ? width() : height();
  const int a = Horizontal() ? c - m_tickWidth / 2 : height() - m_tickWidth / 2 - c;
  const int travel = length - m_tickWidth;
  if (travel <= 0) return 0;
  const i128 value = i128(a) * (i128(m_winMax) - m_winMin) / travel;
  return value < 0 ? 0 : Clamp64(value);
}

// ---- Painting ---------------------------------------------------------------------------------

void TGraphicTrackBar::RenderTickRoundFace() {
  const int side = Horizontal() ? height() : width();
  if (side <= 0) {
    m_roundTick = QImage();
    return;
  }
  m_roundTick = QImage(side, side, QImage::Format_RGB32);
  m_roundTick.fill(Qt::black);
  const int hh = side / 2, hw = side / 2;
  if (hh == 0 || hw == 0) return;
  for (int i = 0; i <= side / 2; ++i) {
    const double g = double(i) / hh;
    const int h = static_cast<int>(std::floor(std::sqrt(std::max(0.0, 1 - g * g)) * side * 0.5));
    if (h < 2) continue;
    const int yu = static_cast<int>(std::floor(hh - double(i)));
    const int yl = static_cast<int>(std::ceil(double(i) + hh));
    for (int n = 0; n <= h; ++n) {
      const double r = double(n) / hw;
      const double u = std::sqrt(g * g + r * r);
      const double nz = 1 - u;
      const int xr = static_cast<int>(std::ceil(double(n) + hw));
      const int xl = static_cast<int>(std::floor(hw - double(n)));
      SetFacePixel(xr, yu, r, -g, nz);
      SetFacePixel(xr, yl, r, g, nz);
      SetFacePixel(xl, yl, -r, g, nz);
      SetFacePixel(xl, yu, -r, -g, nz);
    }
  }
}

void TGraphicTrackBar::SetFacePixel(int x, int y, double nx, double ny, double nz) {
  if (!m_roundTick.valid(x, y)) return;
  const bool enabled = isEnabled();
  const TColor c = CalcRGBAtten(enabled ? m_tickRed : 128, enabled ? m_tickGreen : 128, enabled ? m_tickBlue : 128,
                                LightAttenuation(nx, ny, nz));
  m_roundTick.setPixelColor(x, y, ToQColor(c));
}

void TGraphicTrackBar::paintEvent(QPaintEvent *) {
  const int w = width(), h = height();
  if (w <= 0 || h <= 0) return;
  // Painted into an image first: the round tick combines with what lies under it.
  QImage buffer(w, h, QImage::Format_RGB32);
  buffer.fill(palette().color(backgroundRole()));
  {
    QPainter painter(&buffer);
    vcl::TCanvas canvas(painter);
    const int across = Horizontal() ? h : w;
    const int length = Horizontal() ? w : h;
    const int barSize = m_tickSize > 0 ? across - 2 * m_tickSize : across;
    const int barLow = (across - barSize) / 2, barHigh = (across + barSize) / 2;
    const QRect bar = Horizontal() ? vcl::WinRect(0, barLow, w, barHigh) : vcl::WinRect(barLow, 0, barHigh, h);
    const i128 span = i128(m_winMax) - m_winMin;

    if (m_kind == tkNormal) {
      canvas.Brush.Color = Qt::white;
      canvas.FillRect(bar);
      canvas.DrawEdge(bar, EDGE_SUNKEN, BF_RECT);
      if (m_selStart >= 0 && m_selEnd >= 0 && span > 0) {
        const int64_t s = std::max(m_selStart, m_winMin), e = std::min(m_selEnd, m_winMax);
        if (!(s > m_winMax || e < m_winMin)) {
          auto at = [&](int64_t v) {
            const double part = Horizontal() ? double(i128(v) - m_winMin) : double(i128(m_winMax) - v);
            return 2 + static_cast<int>(part * (length - 4) / double(span));
          };
          canvas.Brush.Color = ToQColor(m_selColor);
          if (Horizontal()) canvas.FillRect(vcl::WinRect(at(s), bar.top() + 2, at(e), bar.bottom() + 1 - 2));
          else canvas.FillRect(vcl::WinRect(bar.left() + 2, at(e), bar.right() + 1 - 2, at(s)));
        }
      }
    } else if (m_kind == tkRaise) {
      const int l = bar.left(), t = bar.top(), r = bar.right() + 1, b = bar.bottom() + 1;
      const QColor border = ToQColor(clActiveBorder);
      if (isEnabled()) {
        canvas.Brush.Color = Qt::white;
        canvas.Pen.Color = border;
        canvas.Polygon({QPoint(l + 1, b - 2), QPoint(r - 2, b - 2), QPoint(r - 2, t)});
      }
      canvas.Pen.Color = border;
      canvas.MoveTo(l + 1, b - 2);
      canvas.LineTo(r - 2, b - 2);
      canvas.LineTo(r - 2, t);
      canvas.Pen.Color = ToQColor(clGray);
      canvas.MoveTo(l, b - 1);
      canvas.LineTo(r, t);
      canvas.Pen.Color = Qt::white;
      canvas.MoveTo(l, b - 1);
      canvas.LineTo(r - 1, b - 1);
      canvas.LineTo(r - 1, t - 1);
    }

    const int p = TickOffset(length);
    if (m_tickKind == ttSquare) {
      int low, high;
      if (m_tickSize > 0) {
        low = 0;
        high = 2 * m_tickSize + barSize;
      } else {
        low = std::abs(m_tickSize);
        high = across - std::abs(m_tickSize);
      }
      const QRect tick = Horizontal() ? vcl::WinRect(p, low, p + m_tickWidth, high)
                                      : vcl::WinRect(low, p, high, p + m_tickWidth);
      canvas.Brush.Color = QApplication::palette().color(QPalette::Button);
      canvas.FillRect(tick);
      canvas.DrawEdge(tick, EDGE_RAISED, BF_RECT);
    }
  }
  // A hidden control gets its resize event only when shown; keep the face in step.
  if (m_tickKind == ttRound && m_roundTick.width() != (Horizontal() ? h : w)) RenderTickRoundFace();
  if (m_tickKind == ttRound && !m_roundTick.isNull()) {
    const int p = TickOffset(Horizontal() ? w : h);
    const QPoint at = Horizontal() ? QPoint(p, 0) : QPoint(0, p);
    const QSize size = m_roundTick.size();
    // Disc mask: black inside, white outside.
    QImage mask(size, QImage::Format_RGB32);
    mask.fill(Qt::white);
    {
      QPainter mp(&mask);
      mp.setPen(Qt::NoPen);
      mp.setBrush(Qt::black);
      mp.drawEllipse(QRect(QPoint(0, 0), size));
    }
    QImage under = buffer.copy(QRect(at, size));
    {
      QPainter up(&under);
      up.setCompositionMode(QPainter::RasterOp_SourceAndDestination);  // SRCAND
      up.drawImage(0, 0, mask);
    }
    {
      QPainter mp(&mask);
      mp.setCompositionMode(QPainter::RasterOp_SourceAndNotDestination);  // SRCERASE
      mp.drawImage(0, 0, m_roundTick);
    }
    {
      QPainter up(&under);
      up.setCompositionMode(QPainter::RasterOp_SourceOrDestination);  // SRCPAINT
      up.drawImage(0, 0, mask);
    }
    QPainter bp(&buffer);
    bp.drawImage(at, under);
  }
  QPainter painter(this);
  painter.drawImage(0, 0, buffer);
}

// ---- Mouse ------------------------------------------------------------------------------------

void TGraphicTrackBar::mousePressEvent(QMouseEvent *event) {
  // The owner hears of the press first (a player notes its state and
  // pauses), so the jump to the point clicked is a change it follows.
  if (OnMouseDown) OnMouseDown(event);
  if (event->button() == Qt::LeftButton) {
    const QPoint pt = event->position().toPoint();
    SetPosition(Clamp64(i128(m_winMin) + GetPos(Horizontal() ? pt.x() : pt.y())));
    m_dragging = true;
  }
}

void TGraphicTrackBar::mouseMoveEvent(QMouseEvent *event) {
  if (m_dragging) {
    const QPoint pt = event->position().toPoint();
    SetPosition(Clamp64(i128(m_winMin) + GetPos(Horizontal() ? pt.x() : pt.y())));
  }
  if (OnMouseMove) OnMouseMove(event);
}

void TGraphicTrackBar::mouseReleaseEvent(QMouseEvent *event) {
  m_dragging = false;
  if (OnMouseUp) OnMouseUp(event);
}

void TGraphicTrackBar::wheelEvent(QWheelEvent *event) {
  if (event->modifiers() & Qt::ControlModifier) {
    const int notches = event->angleDelta().y() / 120;
    if (notches > 0) ChangeTrackRange(true);
    else if (notches < 0) ChangeTrackRange(false);
  }
  const bool handled = OnMouseWheel && OnMouseWheel(event);
  event->setAccepted(handled);
}

}  // namespace orvex
