#include "labels/Titleimage.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace orvex {

TTitleImage::TTitleImage(QWidget *parent) : QWidget(parent) {}

void TTitleImage::SetBackgroundBitmap(const QImage &bitmap) {
  m_bitmap = bitmap.convertToFormat(QImage::Format_RGB32);
  update();
}

void TTitleImage::SetAlignment(TAlignment v) {
  if (v == m_alignment) return;
  m_alignment = v;
  update();
}

void TTitleImage::SetTransparent(bool v) {
  if (v == m_transparent) return;
  m_transparent = v;
  update();
}

void TTitleImage::paintEvent(QPaintEvent *) {
  if (m_bitmap.isNull()) return;
  QPainter painter(this);
  const int bw = m_bitmap.width(), bh = m_bitmap.height();
  int left = 0;
  if (m_alignment == taRightJustify) left = width() - bw;
  else if (m_alignment == taCenter) left = (width() - bw) / 2;
  if (m_transparent) {
    // White is the transparent colour.
    QImage image = m_bitmap.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < bh; ++y) {
      auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
      for (int x = 0; x < bw; ++x)
        if ((row[x] & 0xFFFFFF) == 0xFFFFFF) row[x] = 0;
    }
    painter.drawImage(left, 0, image);
  } else {
    painter.drawImage(left, 0, m_bitmap);
  }
  if (bw >= width()) return;
  // Rows of the bitmap carry on in their edge pixel's colour.
  for (int y = 0; y < bh && y <= height(); ++y) {
    auto line = [&](int from, int to, const QColor &color) {
      if (to <= from) return;
      painter.setPen(color);
      painter.drawLine(from, y, to - 1, y);
    };
    if (m_alignment == taLeftJustify) {
      line(bw, width(), m_bitmap.pixelColor(bw - 1, y));
    } else if (m_alignment == taRightJustify) {
      line(0, left, m_bitmap.pixelColor(0, y));
    } else {
      line(0, left, m_bitmap.pixelColor(0, y));
      line(left + bw, width(), m_bitmap.pixelColor(bw - 1, y));
    }
  }
}

void TTitleImage::mousePressEvent(QMouseEvent *event) {
  if (OnMouseDown) OnMouseDown(event);
  if (!m_titleBar || event->button() != Qt::LeftButton) return;
  // The window system moves the window when it can; otherwise we follow the mouse.
  QWidget *form = window();
  if (form->windowHandle() && form->windowHandle()->startSystemMove()) return;
  m_dragging = true;
  m_dragStart = event->globalPosition().toPoint();
  m_windowStart = form->pos();
}

void TTitleImage::mouseMoveEvent(QMouseEvent *event) {
  if (m_dragging) window()->move(m_windowStart + event->globalPosition().toPoint() - m_dragStart);
  if (OnMouseMove) OnMouseMove(event);
}

void TTitleImage::mouseReleaseEvent(QMouseEvent *event) {
  m_dragging = false;
  if (OnMouseUp) OnMouseUp(event);
}

void TTitleImage::mouseDoubleClickEvent(QMouseEvent *) {
  if (OnDblClick) OnDblClick(this);
}

}  // namespace orvex
