// TCycle3DButton: a push button shaped as an ellipse (its widget mask) and
// drawn as a shaded dome lit from the upper left, with optional lowered or
// raised bevel rings, a border line, a glyph painted into the dome, an arrow,
// and radio-group behaviour (GroupIndex, AllowAllUp).
//
// The faces are prepared images (CalcImage) re-made when the size, colours,
// glyph, bevel width or shading change; BevelInner and BevelOuter alone only
// repaint the images already made.
#pragma once

#include <QImage>
#include <QWidget>
#include <vector>
#include <cstdint>
#include <functional>

namespace pellmora {

using TColor = std::uint32_t;  // 0x00BBGGRR
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
enum TFormBorderStyle { bsNone, bsSingle };

class TCycle3DButton : public QWidget {
 public:
  explicit TCycle3DButton(QWidget *parent = nullptr);

  TBevelCut BevelInner() const { return m_bevelInner; }
  void SetBevelInner(TBevelCut v);
  TBevelCut BevelOuter() const { return m_bevelOuter; }
  void SetBevelOuter(TBevelCut v);
  int BevelWidth() const { return m_bevelWidth; }
  // Held within 0..kMaxBevelWidth.
  void SetBevelWidth(int v);
  static constexpr int kMaxBevelWidth = 255;
  TColor BorderColor() const { return m_borderColor; }
  void SetBorderColor(TColor v);
  TFormBorderStyle BorderStyle() const { return m_borderStyle; }
  void SetBorderStyle(TFormBorderStyle v);
  double AttenControl() const { return m_atten; }
  void SetAttenControl(double v) { m_atten = v; }
  bool WithArrow() const { return m_withArrow; }
  void SetWithArrow(bool v) { m_withArrow = v; }
  bool Down() const { return m_down; }
  void SetDown(bool v);
  int GroupIndex() const { return m_groupIndex; }
  void SetGroupIndex(int v) { m_groupIndex = v; }
  bool AllowAllUp() const { return m_allowAllUp; }
  void SetAllowAllUp(bool v);
  TColor FaceColor() const { return m_faceColor; }
  void SetFaceColor(TColor v);
  TColor DownColor() const { return m_downColor; }
  void SetDownColor(TColor v);
  bool FaceShaded() const { return m_faceShaded; }
  void SetFaceShaded(bool v);
  const QImage &Glyph() const { return m_glyph; }
  void SetGlyph(const QImage &glyph);  // a null image clears it
  int NumGlyphs() const { return m_numGlyphs; }
  void SetNumGlyphs(int v);
  int GlyphIndex() const { return m_glyphIndex; }
  void SetGlyphIndex(int v);
  bool GlyphShaded() const { return m_glyphShaded; }
  void SetGlyphShaded(bool v);
  bool GlyphTransparent() const { return m_glyphTransparent; }
  void SetGlyphTransparent(bool v);

  // Inside the face ellipse (within the bevels); never for a degenerate one.
  bool InsideEllipse(int x, int y) const;
  const QImage &UpFace() const { return m_upFace; }
  const QImage &DownFace() const { return m_downFace; }
  void CalcImage();
  // Geometry with the images re-made at once for a new size.
  void SetBounds(int left, int top, int width, int height);

  std::function<void(QObject *)> OnMouseEnter, OnMouseLeave, OnClick;
  std::function<void(QMouseEvent *)> OnMouseDown, OnMouseMove, OnMouseUp;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;

 private:
  int BevelCount() const;
  std::vector<TCycle3DButton *> GroupOf() const;
  void DrawingBorder();
  void RenderButtonFaces(QImage &up, QImage &down);
  void SetFacePixel(int x, int y, double nx, double ny, double nz, QImage &up, QImage &down);
  void RenderBorder(QImage &target, int left, int top, int right, int bottom, int width, bool raised);
  void DrawSingleArrow(QImage &target);
  void Remake();
  void MouseLeft();
  void SizeChanged();

  QImage m_upFace, m_downFace, m_glyph;
  bool m_glyphValid = false;
  TColor m_faceColor = 0x808080, m_downColor = 0x808080;
  double m_atten = 1.0;
  TBevelCut m_bevelInner = bvNone, m_bevelOuter = bvLowered;
  int m_bevelWidth = 2;
  TColor m_borderColor = 0;
  TFormBorderStyle m_borderStyle = bsNone;
  bool m_faceShaded = true, m_glyphShaded = false, m_glyphTransparent = true;
  int m_numGlyphs = 0, m_glyphIndex = 1;
  bool m_withArrow = false, m_down = false;
  int m_groupIndex = 0;
  bool m_allowAllUp = false;
  bool m_pressing = false, m_downBeforePress = false, m_hovered = false;
  int m_lastWidth = -1, m_lastHeight = -1;
};

}  // namespace pellmora
