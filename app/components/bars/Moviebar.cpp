#include "bars/Moviebar.h"

#include <QPainter>
#include <QWheelEvent>

#include "vcl/canvas.h"

namespace orvex {

TMovieBar::TMovieBar(QWidget *parent) : QWidget(parent) {}

void TMovieBar::SetBarDirection(TScrollBarKind v) {
  if (v == m_direction) return;
  m_direction = v;
  update();
}

void TMovieBar::SetFrameColor(TColor v) {
  if (v == m_frameColor) return;
  m_frameColor = v;
  update();
}

void TMovieBar::SetBoxInterval(int v) {
  if (v <= 0 || v == m_boxInterval) return;
  m_boxInterval = v;
  update();
}

void TMovieBar::SetBoxWidth(int v) {
  if (v <= 5 || v == m_boxWidth) return;
  m_boxWidth = v;
  update();
}

void TMovieBar::SetBoxHeight(int v) {
  if (v <= 3 || v == m_boxHeight) return;
  m_boxHeight = v;
  update();
}

void TMovieBar::SetBorderWidth(int v) {
  if (v <= 0 || v == m_borderWidth) return;
  m_borderWidth = v;
  update();
}

void TMovieBar::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  vcl::TCanvas canvas(painter);
  canvas.Brush.Color = ToQColor(m_frameColor);
  canvas.FillRect(rect());
  const QWidget *parent = parentWidget();
  canvas.Brush.Color = parent ? parent->palette().color(parent->backgroundRole()) : palette().color(QPalette::Window);
  QRect box = vcl::WinRect(m_borderWidth, m_boxInterval - m_boxHeight, m_borderWidth + m_boxWidth, m_boxInterval);
  const int rightLeft = width() - m_borderWidth - m_boxWidth;
  while (box.bottom() + 1 <= height()) {
    canvas.FillRect(box);
    canvas.DrawEdge(box, BDR_SUNKENINNER, BF_RECT);
    const QRect right = box.translated(rightLeft - box.left(), 0);
    canvas.FillRect(right);
    canvas.DrawEdge(right, BDR_SUNKENINNER, BF_RECT);
    box.translate(0, m_boxInterval);
  }
}

void TMovieBar::wheelEvent(QWheelEvent *event) { event->setAccepted(OnMouseWheel && OnMouseWheel(event)); }

}  // namespace orvex
