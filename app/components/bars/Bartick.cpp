#include "bars/Bartick.h"

#include <QPainter>
#include <algorithm>

#include "vcl/canvas.h"
#include "vcl/windows.h"

namespace orvex {

TBarTick::TBarTick(QWidget *parent) : QWidget(parent) { SetBounds(0, 0, 7, 10); }

void TBarTick::SetColor(TColor v) {
  if (v == m_color) return;
  m_color = v;
  update();
}

void TBarTick::SetBounds(int left, int top, int, int height) { setGeometry(left, top, 7, std::max(height, 10)); }

QRegion TBarTick::Shape() const {
  const int W = width(), H = height();
  return vcl::CombineRgn(QRegion(0, 0, W + 1, W + 1), QRegion(vcl::WinRect(W / 2, W, W / 2 + 1, H + 1)), RGN_OR);
}

// The shape follows every size, so a taller tick keeps its stem.
void TBarTick::resizeEvent(QResizeEvent *) { vcl::SetWindowRgn(this, Shape()); }

void TBarTick::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(m_color));
}

void TBarTick::mousePressEvent(QMouseEvent *event) {
  if (OnMouseDown) OnMouseDown(event);
}
void TBarTick::mouseReleaseEvent(QMouseEvent *event) {
  if (OnMouseUp) OnMouseUp(event);
}
void TBarTick::mouseMoveEvent(QMouseEvent *event) {
  if (OnMouseMove) OnMouseMove(event);
}

}  // namespace orvex
