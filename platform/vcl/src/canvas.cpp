/*
 * Draws on a QPainter as a Windows device context would, from the canvas's Pen, Brush, Font and
 * FontColor settings. Shape methods go through Apply, which turns those settings and the pen's
 * raster mode into painter state on each call. Fill, text, image and pixel methods instead reset
 * the painter to plain source-over drawing. LineTo draws from the position kept in m_pen.
 */
#include "vcl/canvas.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPalette>

namespace vcl {
namespace {

// Only R2_NOT and R2_XORPEN change how pixels combine; other modes draw normally, and Apply forces
// the color for R2_BLACK and R2_WHITE.
QPainter::CompositionMode ModeOf(int rop) {
  switch (rop) {
    case R2_NOT: return QPainter::RasterOp_NotDestination;
    case R2_XORPEN: return QPainter::RasterOp_SourceXorDestination;
    default: return QPainter::CompositionMode_SourceOver;
  }
}

}  // namespace

// Rebuilt on each shape call, as the fill and text methods reset the pen and mode. The brush
// applies only when fill is true and the style is Solid. Antialiasing stays off so edges cover
// whole pixels.
void TCanvas::Apply(bool fill) {
  QPen pen(Pen.Color, Pen.Width);
  switch (Pen.Style) {
    case TPenStyle::Dash: pen.setStyle(Qt::DashLine); break;
    case TPenStyle::Dot: pen.setStyle(Qt::DotLine); break;
    case TPenStyle::Clear: pen.setStyle(Qt::NoPen); break;
    default: break;
  }
  if (Pen.Mode == R2_BLACK) pen.setColor(Qt::black);
  if (Pen.Mode == R2_WHITE) pen.setColor(Qt::white);
  if (Pen.Mode == R2_NOT) pen.setColor(Qt::white);
  pen.setJoinStyle(Qt::MiterJoin);
  m_p.setPen(pen);
  m_p.setBrush(fill && Brush.Style == TBrushStyle::Solid ? QBrush(Brush.Color) : QBrush(Qt::NoBrush));
  m_p.setCompositionMode(ModeOf(Pen.Mode));
  m_p.setRenderHint(QPainter::Antialiasing, false);
}

void TCanvas::LineTo(int x, int y) {
  Apply(false);
  QPoint end(x, y);
  if (end != m_pen) {
    // Windows leaves the last pixel out; step back one pixel toward the start.
    QPoint d = end - m_pen;
    // Each coordinate steps one toward the start: from (0,0) to (10,0) the line ends at (9,0), and
    // to (10,5) it ends at (9,4).
    QPoint last = end - QPoint(d.x() > 0 ? 1 : d.x() < 0 ? -1 : 0, d.y() > 0 ? 1 : d.y() < 0 ? -1 : 0);
    m_p.drawLine(m_pen, last);
  }
  m_pen = end;
}

void TCanvas::Rectangle(const QRect &r) {
  if (Brush.Style == TBrushStyle::Solid) {
    m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    m_p.fillRect(r, Brush.Color);
  }
  Apply(false);
  // A stroked QRect is one pixel larger than its size, so the adjusted rectangle puts the outline
  // on r's border pixels.
  if (Pen.Style != TPenStyle::Clear) m_p.drawRect(r.adjusted(0, 0, -1, -1));
}

void TCanvas::FillRect(const QRect &r) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (Brush.Style == TBrushStyle::Solid) m_p.fillRect(r, Brush.Color);
}

void TCanvas::FrameRect(const QRect &r) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  m_p.setPen(QPen(Brush.Color, 1));
  m_p.setBrush(Qt::NoBrush);
  m_p.drawRect(r.adjusted(0, 0, -1, -1));
}

void TCanvas::Ellipse(const QRect &r) {
  Apply(true);
  m_p.drawEllipse(r.adjusted(0, 0, -1, -1));
}

void TCanvas::RoundRect(const QRect &r, int rx, int ry) {
  Apply(true);
  // Windows takes the corner ellipse's size and Qt takes its radii, so rx 10 and ry 6 become radii
  // 5 and 3.
  m_p.drawRoundedRect(r.adjusted(0, 0, -1, -1), rx / 2.0, ry / 2.0);
}

void TCanvas::Polygon(const std::vector<QPoint> &points) {
  Apply(true);
  m_p.drawPolygon(points.data(), static_cast<int>(points.size()));
}

void TCanvas::Polyline(const std::vector<QPoint> &points) {
  Apply(false);
  m_p.drawPolyline(points.data(), static_cast<int>(points.size()));
}

// XOR with white inverts each dotted pixel, so drawing the same rectangle twice restores it.
void TCanvas::DrawFocusRect(const QRect &r) {
  QPen pen(Qt::white, 1, Qt::DotLine);
  m_p.setPen(pen);
  m_p.setBrush(Qt::NoBrush);
  m_p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  m_p.drawRect(r.adjusted(0, 0, -1, -1));
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Outer flags draw on r's border and inner flags one pixel inside it; top and left take side's
// first color, bottom and right its second.
void TCanvas::DrawEdge(const QRect &r, UINT edge, UINT flags) {
  const QPalette pal = QApplication::palette();
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  auto side = [&](const QRect &rect, const QColor &topLeft, const QColor &bottomRight) {
    if (flags & BF_TOP) { m_p.setPen(topLeft); m_p.drawLine(rect.left(), rect.top(), rect.right(), rect.top()); }
    if (flags & BF_LEFT) { m_p.setPen(topLeft); m_p.drawLine(rect.left(), rect.top(), rect.left(), rect.bottom()); }
    if (flags & BF_BOTTOM) { m_p.setPen(bottomRight); m_p.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom()); }
    if (flags & BF_RIGHT) { m_p.setPen(bottomRight); m_p.drawLine(rect.right(), rect.top(), rect.right(), rect.bottom()); }
  };
  const QColor light = pal.color(QPalette::Light), mid = pal.color(QPalette::Midlight);
  const QColor shadow = pal.color(QPalette::Mid), dark = pal.color(QPalette::Dark);
  if (edge & BDR_RAISEDOUTER) side(r, mid, dark);
  if (edge & BDR_SUNKENOUTER) side(r, shadow, light);
  QRect inner = r.adjusted(1, 1, -1, -1);
  if (edge & BDR_RAISEDINNER) side(inner, light, shadow);
  if (edge & BDR_SUNKENINNER) side(inner, dark, mid);
}

void TCanvas::TextOut(int x, int y, const QString &text) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  m_p.setFont(Font);
  QFontMetrics fm(Font);
  // y is the text's top: the baseline sits ascent below it, so y 10 with ascent 12 draws the
  // baseline at 22.
  QRect box(x, y, fm.horizontalAdvance(text), fm.height());
  if (Brush.Style == TBrushStyle::Solid) m_p.fillRect(box, Brush.Color);
  m_p.setPen(FontColor);
  m_p.drawText(QPoint(x, y + fm.ascent()), text);
}

void TCanvas::TextRect(const QRect &r, const QString &text, int flags) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  m_p.setFont(Font);
  m_p.setPen(FontColor);
  // The clip lasts only for this call; font and pen, set before save, remain afterward.
  m_p.save();
  m_p.setClipRect(r);
  m_p.drawText(r, flags, text);
  m_p.restore();
}

int TCanvas::TextWidth(const QString &text) const { return QFontMetrics(Font).horizontalAdvance(text); }
int TCanvas::TextHeight(const QString &) const { return QFontMetrics(Font).height(); }

void TCanvas::Draw(int x, int y, const QImage &image) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  m_p.drawImage(QPoint(x, y), image);
}

void TCanvas::StretchDraw(const QRect &r, const QImage &image) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  m_p.drawImage(r, image);
}

QColor TCanvas::Pixel(int x, int y) const {
  // Only a QImage device can be read; any other device, or a point outside the image, gives an
  // invalid QColor.
  auto *image = dynamic_cast<QImage *>(m_p.device());
  return image && image->valid(x, y) ? image->pixelColor(x, y) : QColor();
}

void TCanvas::SetPixel(int x, int y, const QColor &color) {
  m_p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  m_p.setPen(color);
  m_p.drawPoint(x, y);
}

}  // namespace vcl
