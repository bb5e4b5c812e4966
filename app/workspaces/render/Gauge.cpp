#include "Gauge.h"

#include <QPainter>
#include <algorithm>

namespace orvex {

TCGauge::TCGauge(QWidget *parent) : QWidget(parent) {}

void TCGauge::SetProgress(int value) {
  value = std::clamp(value, 0, m_max);
  if (value == m_progress) return;
  m_progress = value;
  update();
}

void TCGauge::SetMaxValue(int value) {
  m_max = std::max(1, value);
  m_progress = std::min(m_progress, m_max);
  update();
}

void TCGauge::SetForeColor(TColor color) {
  m_foreColor = color;
  update();
}

int TCGauge::PercentDone() const { return static_cast<int>(static_cast<long long>(m_progress) * 100 / m_max); }

void TCGauge::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const QRect frame = rect();
  painter.fillRect(frame, palette().color(QPalette::Base));
  QRect inner = frame.adjusted(2, 2, -2, -2);
  const int filled = static_cast<int>(static_cast<long long>(inner.width()) * m_progress / m_max);
  painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), ToQColor(m_foreColor));
  painter.setPen(palette().color(QPalette::Dark));
  painter.drawLine(frame.topLeft(), frame.topRight());
  painter.drawLine(frame.topLeft(), frame.bottomLeft());
  painter.setPen(palette().color(QPalette::Light));
  painter.drawLine(frame.bottomLeft(), frame.bottomRight());
  painter.drawLine(frame.topRight(), frame.bottomRight());
  // The percentage, inverted where it crosses the filled part.
  const QString text = QString::number(PercentDone()) + "%";
  painter.setPen(Qt::black);
  painter.drawText(inner, Qt::AlignCenter, text);
  painter.setClipRect(QRect(inner.left(), inner.top(), filled, inner.height()));
  painter.setPen(Qt::white);
  painter.drawText(inner, Qt::AlignCenter, text);
}

}  // namespace orvex
