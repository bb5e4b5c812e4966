// TBitmapButton: the skinned push button. Its face comes from a strip of up
// to four background frames (up, hover, down), an optional icon from a strip
// of square cells, four per icon (normal, hover, down, disabled). The window
// can be cut to a rounded, elliptical or bitmap-traced shape (a widget mask,
// so clicks outside fall through). Buttons of the same window with the same
// GroupIndex above 0 act as a radio group (all may be up).
#pragma once

#include <QImage>
#include <QRegion>
#include <QWidget>

#include "common/Controls.h"

namespace orvex {

enum TRoundButtonKind { rbkBoth, rbkEllipse, rbkBitmap };
enum TBackgroundBitmapPlacement { bpCenter, bpStretch, bpHalfPointStretch };
enum TTransparentPosition { transLeftTop, transRightTop, transLeftBottom, transRightBottom };
enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

class TBitmapButton : public QWidget {
 public:
  explicit TBitmapButton(QWidget *parent = nullptr);

  TRoundButtonKind ButtonRoundShape() const { return m_shape; }
  void SetButtonRoundShape(TRoundButtonKind v);
  int EllipseLeftWidth() const { return m_ellipseLeft; }
  void SetEllipseLeftWidth(int v);
  int EllipseRightWidth() const { return m_ellipseRight; }
  void SetEllipseRightWidth(int v);
  const QImage &BackgroundBitmap() const { return m_background; }
  void SetBackgroundBitmap(const QImage &bitmap);
  const QImage &IconBitmap() const { return m_icon; }
  void SetIconBitmap(const QImage &bitmap);
  int IconIndex() const { return m_iconIndex; }
  void SetIconIndex(int v);
  int NumGlyphs() const { return m_numGlyphs; }
  void SetNumGlyphs(int v);  // 1 to 4
  bool Transparent() const { return m_transparent; }
  void SetTransparent(bool v);
  int Margin() const { return m_margin; }
  void SetMargin(int v);
  int Space() const { return m_space; }
  void SetSpace(int v);
  bool Down() const { return m_down; }
  void SetDown(bool v);
  TButtonLayout Layout() const { return m_layout; }
  void SetLayout(TButtonLayout v);
  int GroupIndex() const { return m_groupIndex; }
  void SetGroupIndex(int v) { m_groupIndex = v; }
  bool ActiveDesignHitTest() const { return m_activeDesignHitTest; }
  void SetActiveDesignHitTest(bool v) { m_activeDesignHitTest = v; }
  TBackgroundBitmapPlacement BackgroundBitmapPlacement() const { return m_placement; }
  void SetBackgroundBitmapPlacement(TBackgroundBitmapPlacement v);
  TTransparentPosition IconTransparentPosition() const { return m_transPosition; }
  void SetIconTransparentPosition(TTransparentPosition v);
  bool CaptionShadow() const { return m_captionShadow; }
  void SetCaptionShadow(bool v);
  bool Default() const { return m_default; }
  void SetDefault(bool v) { m_default = v; }
  const QString &Caption() const { return m_caption; }
  void SetCaption(const QString &text);
  bool AutoSize() const { return m_autoSize; }
  void SetAutoSize(bool v);
  TColor FontColor() const { return m_fontColor; }
  void SetFontColor(TColor v);

  // Width and height at least 5.
  void SetBounds(int left, int top, int width, int height);
  // Copies another button's look (bitmaps as they are, without cutting).
  void Assign(const TBitmapButton &source);

  // The frames and cells as cut.
  const QImage &UpFrame() const { return m_up; }
  const QImage &HoverFrame() const { return m_hover; }
  const QImage &DownFrame() const { return m_downFrame; }
  const QImage &IconCell(int state) const { return m_cells[state & 3]; }  // normal, hover, down, disabled
  bool Hovered() const { return m_hovered; }
  // Where icon and caption start (left start from Margin, then the layout).
  struct ContentPositions {
    int iconX;
    int captionX;
  };
  static ContentPositions LayoutContent(int width, int iconWidth, int textWidth, int margin, int space,
                                        TButtonLayout layout);
  // The shape as a region (empty: the whole rectangle).
  QRegion ShapeRegion();
  // The button painted, without its shape.
  QImage Render();

  TNotifyEvent OnMouseEnter, OnMouseLeave, OnMouseHadDown, OnButtonDown, OnButtonUp, OnClick, OnDblClick;
  std::function<void(QMouseEvent *)> OnMouseDown, OnMouseUp;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;

 private:
  void CutFrames();
  void CutCells();
  void ApplyShape();
  void FitWidth();
  void MouseEntered();
  void MouseLeft();
  QRgb CornerColour() const;
  void DrawBackground(QImage &target);
  void DrawContent(QImage &target);

  TRoundButtonKind m_shape = rbkBoth;
  int m_ellipseLeft = 0, m_ellipseRight = 0;
  QImage m_background, m_up, m_hover, m_downFrame;
  QImage m_icon, m_cells[4];
  int m_iconIndex = 0;
  int m_numGlyphs = 1;
  bool m_transparent = false;
  int m_margin = -1, m_space = 10;
  bool m_down = false;
  TButtonLayout m_layout = blGlyphLeft;
  int m_groupIndex = 0;
  bool m_activeDesignHitTest = false;
  TBackgroundBitmapPlacement m_placement = bpCenter;
  TTransparentPosition m_transPosition = transLeftTop;
  bool m_captionShadow = false, m_default = false;
  QString m_caption;
  bool m_autoSize = false;
  TColor m_fontColor = clBlack;
  bool m_hovered = false, m_pressing = false, m_downBeforePress = false;
};

}  // namespace orvex
