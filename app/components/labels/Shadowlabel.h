// TShadowLabel: multi-line text with an optional drop shadow (always, or
// only while the mouse is over it), a pressed look and automatic sizing.
// With AutoSize the label fits its text (never smaller than 10 x 10); a
// left-aligned label without AutoSize shortens too long lines with "...".
#pragma once

#include <QFont>
#include <QStringList>
#include <QWidget>
#include <string>

#include "common/Controls.h"

namespace orvex {

enum TSystemFontType { sftNone, sftCaption, sftSmCaption, sftMenu, sftStatus, sftMessage };

class TShadowLabel : public QWidget {
 public:
  explicit TShadowLabel(QWidget *parent = nullptr);

  int ShadowXPos() const { return m_shadowX; }
  void SetShadowXPos(int v);  // negative ignored
  int ShadowYPos() const { return m_shadowY; }
  void SetShadowYPos(int v);
  bool ShadowAllTime() const { return m_shadowAllTime; }
  void SetShadowAllTime(bool v);
  bool PressDown() const { return m_pressDown; }
  void SetPressDown(bool v) { m_pressDown = v; }
  bool LockText() const { return m_lockText; }
  void SetLockText(bool v) { m_lockText = v; }
  TAlignment Alignment() const { return m_alignment; }
  void SetAlignment(TAlignment v);
  int LineSpace() const { return m_lineSpace; }
  void SetLineSpace(int v);
  const QStringList &WideLines() const { return m_lines; }
  void SetWideLines(const QStringList &lines);
  TColor ShadowColor() const { return m_shadowColor; }
  void SetShadowColor(TColor v);
  // The caption in the local 8-bit encoding.
  std::string Caption() const;
  void SetCaption(const std::string &text);
  const QString &WideCaption() const { return m_caption; }
  void SetWideCaption(const QString &text);
  TSystemFontType FontUseSystem() const { return m_fontUseSystem; }
  void SetFontUseSystem(TSystemFontType v);
  bool AutoSize() const { return m_autoSize; }
  void SetAutoSize(bool v);
  // The font colour (the class library's Font.Color).
  TColor FontColor() const { return m_fontColor; }
  void SetFontColor(TColor v);

  bool Hovered() const { return m_hovered; }
  bool Pressed() const { return m_pressed; }
  // The font the text is measured and drawn with.
  QFont CanvasFont() const;
  int TextWidth() const;
  int TextHeight() const;
  // The lines as drawn in the current width (shortened where needed).
  QStringList DrawnLines() const;

  TNotifyEvent OnMouseEnter, OnMouseLeave, OnClick;
  std::function<void(QMouseEvent *)> OnMouseDown, OnMouseMove, OnMouseUp;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;

 private:
  void TextChanged();
  void Refit();
  void DrawText(QPainter &painter, int dx, int dy, const QColor &color);

  QString m_caption;
  QStringList m_lines;
  int m_shadowX = 0, m_shadowY = 0;
  bool m_shadowAllTime = false, m_pressDown = false, m_lockText = false;
  TAlignment m_alignment = taLeftJustify;
  int m_lineSpace = 2;
  TColor m_shadowColor = clBlack;
  TColor m_fontColor = clBlack;
  TSystemFontType m_fontUseSystem = sftNone;
  bool m_autoSize = true;
  bool m_hovered = false, m_pressed = false;
};

}  // namespace orvex
