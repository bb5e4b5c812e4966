// TBarTick: a pin-shaped marker (a square head with a one-pixel stem below
// it), always 7 pixels wide and at least 10 high. Its shape is its mask, so
// the bar under it takes the clicks beside the stem.
#pragma once

#include <QRegion>
#include <QWidget>

#include "common/Controls.h"

namespace orvex {

class TBarTick : public QWidget {
 public:
  explicit TBarTick(QWidget *parent = nullptr);

  TColor Color() const { return m_color; }
  void SetColor(TColor v);
  void SetBounds(int left, int top, int width, int height);
  // The pin for the current size.
  QRegion Shape() const;

  std::function<void(QMouseEvent *)> OnMouseDown, OnMouseUp, OnMouseMove;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;

 private:
  TColor m_color = clRed;
};

}  // namespace orvex
