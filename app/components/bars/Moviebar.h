// TMovieBar: a film-strip border, two columns of small sunken boxes like the
// perforation of a film, on a frame colour.
#pragma once

#include <QWidget>

#include "common/Controls.h"

namespace orvex {

enum TScrollBarKind { sbHorizontal, sbVertical };

class TMovieBar : public QWidget {
 public:
  explicit TMovieBar(QWidget *parent = nullptr);

  TScrollBarKind BarDirection() const { return m_direction; }
  void SetBarDirection(TScrollBarKind v);
  TColor FrameColor() const { return m_frameColor; }
  void SetFrameColor(TColor v);
  int BoxInterval() const { return m_boxInterval; }
  void SetBoxInterval(int v);  // above 0
  int BoxWidth() const { return m_boxWidth; }
  void SetBoxWidth(int v);  // above 5
  int BoxHeight() const { return m_boxHeight; }
  void SetBoxHeight(int v);  // above 3
  int BorderWidth() const { return m_borderWidth; }
  void SetBorderWidth(int v);  // above 0

  std::function<bool(QWheelEvent *)> OnMouseWheel;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;

 private:
  TScrollBarKind m_direction = sbVertical;
  TColor m_frameColor = 0x004455;
  int m_boxInterval = 10, m_boxWidth = 6, m_boxHeight = 4, m_borderWidth = 2;
};

}  // namespace orvex
