// TCGauge: the class library's sample gauge, horizontal bar kind: a sunken
// frame, the filled part in the fore colour and the percentage in the middle.
#pragma once

#include <QWidget>

#include "common/Controls.h"

namespace orvex {

class TCGauge : public QWidget {
 public:
  explicit TCGauge(QWidget *parent = nullptr);
  int Progress() const { return m_progress; }
  // Kept within 0 .. MaxValue.
  void SetProgress(int value);
  int MaxValue() const { return m_max; }
  // At least 1; the progress is clamped to the new maximum.
  void SetMaxValue(int value);
  TColor ForeColor() const { return m_foreColor; }
  void SetForeColor(TColor color);
  // Whole percent of MaxValue reached.
  int PercentDone() const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  int m_progress = 0;
  int m_max = 100;
  TColor m_foreColor = clBlack;
};

}  // namespace orvex
