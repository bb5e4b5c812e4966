#include "labels/Shadowlabel.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <algorithm>

namespace orvex {

TShadowLabel::TShadowLabel(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  Refit();
}

void TShadowLabel::SetShadowXPos(int v) {
  if (v < 0 || v == m_shadowX) return;
  m_shadowX = v;
  Refit();
  update();
}

void TShadowLabel::SetShadowYPos(int v) {
  if (v < 0 || v == m_shadowY) return;
  m_shadowY = v;
  Refit();
  update();
}

void TShadowLabel::SetShadowAllTime(bool v) {
  if (v == m_shadowAllTime) return;
  m_shadowAllTime = v;
  update();
}

void TShadowLabel::SetAlignment(TAlignment v) {
  if (v == m_alignment) return;
  m_alignment = v;
  update();
}

void TShadowLabel::SetLineSpace(int v) {
  if (v == m_lineSpace) return;
  m_lineSpace = v;
  Refit();
  update();
}

void TShadowLabel::SetWideLines(const QStringList &lines) {
  m_lines = lines;
  Refit();
  update();
}

void TShadowLabel::SetShadowColor(TColor v) {
  if (v == m_shadowColor) return;
  m_shadowColor = v;
  update();
}

std::string TShadowLabel::Caption() const { return m_caption.toLocal8Bit().toStdString(); }

void TShadowLabel::SetCaption(const std::string &text) { SetWideCaption(QString::fromLocal8Bit(text)); }

void TShadowLabel::SetWideCaption(const QString &text) {
  if (text == m_caption) return;
  m_caption = text;
  setAccessibleName(text);
  TextChanged();
}

void TShadowLabel::SetFontUseSystem(TSystemFontType v) {
  if (v == m_fontUseSystem) return;
  m_fontUseSystem = v;
  Refit();
  update();
}

void TShadowLabel::SetAutoSize(bool v) {
  if (v == m_autoSize) return;
  m_autoSize = v;
  Refit();
  update();
}

void TShadowLabel::SetFontColor(TColor v) {
  if (v == m_fontColor) return;
  m_fontColor = v;
  update();
}

void TShadowLabel::changeEvent(QEvent *event) {
  if (event->type() == QEvent::FontChange) TextChanged();
  if (event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}

void TShadowLabel::TextChanged() {
  if (!(m_lockText && m_lines.size() > 1)) {
    m_lines.clear();
    if (!m_caption.isEmpty()) m_lines = m_caption.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
  }
  update();
  Refit();
}

QFont TShadowLabel::CanvasFont() const {
  switch (m_fontUseSystem) {
    case sftCaption: return QFontDatabase::systemFont(QFontDatabase::TitleFont);
    case sftSmCaption: return QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    case sftMenu: return QApplication::font("QMenu");
    case sftStatus: return QApplication::font("QStatusBar");
    case sftMessage: return QApplication::font("QMessageBox");
    default: return font();
  }
}

int TShadowLabel::TextWidth() const {
  const QFontMetrics fm(CanvasFont());
  int w = 0;
  for (const QString &line : m_lines) w = std::max(w, fm.horizontalAdvance(line));
  return w;
}

int TShadowLabel::TextHeight() const {
  const QFontMetrics fm(CanvasFont());
  if (m_lines.isEmpty()) return 0;
  return int(m_lines.size()) * fm.height() + (int(m_lines.size()) - 1) * m_lineSpace;
}

void TShadowLabel::Refit() {
  if (!m_autoSize) return;
  const int tw = TextWidth(), th = TextHeight();
  int left = x();
  if (m_alignment == taRightJustify) left = x() + width() - tw - m_shadowX;
  else if (m_alignment == taCenter) left = x() + (width() - (tw + m_shadowX)) / 2;
  // Never smaller than 10 x 10, so an empty label stays visible and clickable.
  setGeometry(left, y(), std::max(10, tw + m_shadowX), std::max(10, th + m_shadowY));
}

QStringList TShadowLabel::DrawnLines() const {
  QStringList lines = m_lines;
  if (m_alignment != taLeftJustify || m_autoSize) return lines;
  const QFontMetrics fm(CanvasFont());
  const QString dots = QStringLiteral("...");
  for (QString &line : lines) {
    if (fm.horizontalAdvance(line) < width()) continue;
    QString cut = line;
    QString shown;
    while (!cut.isEmpty()) {
      cut.chop(1);
      shown = cut + dots;
      if (fm.horizontalAdvance(shown) < width()) break;
      shown.clear();
    }
    line = shown;
  }
  return lines;
}

void TShadowLabel::DrawText(QPainter &painter, int dx, int dy, const QColor &color) {
  const QFontMetrics fm(CanvasFont());
  const int tw = TextWidth();
  painter.setPen(color);
  int y = dy;
  for (const QString &line : DrawnLines()) {
    const int lw = fm.horizontalAdvance(line);
    int x = 0;
    if (m_alignment == taRightJustify) x = tw - lw;
    else if (m_alignment == taCenter) x = (tw - lw) / 2;
    painter.drawText(QPoint(x + dx, y + fm.ascent()), line);
    y += fm.height() + m_lineSpace;
  }
}

void TShadowLabel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setClipRect(rect());
  painter.setFont(CanvasFont());
  if (m_pressed) {
    DrawText(painter, m_shadowX, m_shadowY, ToQColor(m_fontColor));
    return;
  }
  if ((m_shadowX > 0 || m_shadowY > 0) && (m_shadowAllTime || m_hovered))
    DrawText(painter, m_shadowX, m_shadowY, ToQColor(m_shadowColor));
  DrawText(painter, 0, 0, isEnabled() ? ToQColor(m_fontColor) : ToQColor(clSilver));
}

void TShadowLabel::mousePressEvent(QMouseEvent *event) {
  m_pressed = m_pressDown;
  update();
  if (OnMouseDown) OnMouseDown(event);
}

void TShadowLabel::mouseMoveEvent(QMouseEvent *event) {
  if (OnMouseMove) OnMouseMove(event);
}

void TShadowLabel::mouseReleaseEvent(QMouseEvent *event) {
  m_pressed = false;
  if (OnMouseUp) OnMouseUp(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick(this);
  update();
}

void TShadowLabel::enterEvent(QEnterEvent *) {
  m_hovered = true;
  if (isEnabled() && OnMouseEnter) OnMouseEnter(this);
  update();
}

void TShadowLabel::leaveEvent(QEvent *) {
  m_hovered = false;
  m_pressed = false;
  if (isEnabled() && OnMouseLeave) OnMouseLeave(this);
  update();
}

}  // namespace orvex
