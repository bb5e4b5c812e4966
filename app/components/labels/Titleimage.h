// TTitleImage: paints a title bitmap at the top, left, right or centred, and
// widens it to the control's width by repeating its edge pixels row by row.
// With TitleBar set, dragging it moves its window like a caption.
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

#include "common/Controls.h"

namespace orvex {

class TTitleImage : public QWidget {
 public:
  explicit TTitleImage(QWidget *parent = nullptr);

  const QImage &BackgroundBitmap() const { return m_bitmap; }
  void SetBackgroundBitmap(const QImage &bitmap);
  TAlignment Alignment() const { return m_alignment; }
  void SetAlignment(TAlignment v);
  bool Transparent() const { return m_transparent; }
  void SetTransparent(bool v);
  bool TitleBar() const { return m_titleBar; }
  void SetTitleBar(bool v) { m_titleBar = v; }

  std::function<void(QMouseEvent *)> OnMouseDown, OnMouseMove, OnMouseUp;
  TNotifyEvent OnDblClick;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;

 private:
  QImage m_bitmap;
  TAlignment m_alignment = taLeftJustify;
  bool m_transparent = false;
  bool m_titleBar = false;
  // Dragging the window ourselves, where the window system offers no move.
  bool m_dragging = false;
  QPoint m_dragStart, m_windowStart;
};

}  // namespace orvex
