// Every control of the component set in its states on one sheet; saved as a
// PNG when TRELLANT_SCREENSHOTS names a folder. Painting each state also runs
// every drawing path under the sanitizers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>

#include "bars/Bartick.h"
#include "bars/Moviebar.h"
#include "buttons/Bitmapbutton.h"
#include "gui_test.h"
#include "labels/Ourstatusbar.h"
#include "labels/Shadowlabel.h"
#include "labels/Titleimage.h"
#include "trackbar/Graphictrackbar.h"

using namespace orvex;

namespace {

void Enter(QWidget *w) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(w, &event);
}

// Three frames (up, hover, down) of a rounded gradient face.
QImage ButtonStrip(int w, int h) {
  QImage strip(3 * w, h, QImage::Format_RGB32);
  strip.fill(Qt::white);
  QPainter p(&strip);
  const QColor tops[] = {QColor(220, 225, 235), QColor(235, 240, 255), QColor(160, 170, 190)};
  const QColor bottoms[] = {QColor(150, 160, 180), QColor(170, 185, 215), QColor(210, 215, 225)};
  for (int f = 0; f < 3; ++f) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, tops[f]);
    g.setColorAt(1, bottoms[f]);
    p.setBrush(g);
    p.setPen(QColor(90, 100, 120));
    p.drawRoundedRect(QRect(f * w, 0, w - 1, h - 1), 8, 8);
  }
  return strip;
}

// One icon: normal, hover, down and disabled cells of 16 x 16.
QImage IconStrip() {
  QImage strip(64, 16, QImage::Format_RGB32);
  strip.fill(Qt::magenta);
  QPainter p(&strip);
  const QColor colours[] = {QColor(40, 120, 40), QColor(60, 200, 60), QColor(20, 80, 20), QColor(150, 150, 150)};
  for (int c = 0; c < 4; ++c) {
    p.setBrush(colours[c]);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRect(c * 16 + 2, 2, 12, 12));
  }
  return strip;
}

QImage TitleBitmap() {
  QImage image(120, 40, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 120, 40);
  g.setColorAt(0, QColor(20, 40, 120));
  g.setColorAt(1, QColor(60, 120, 200));
  p.fillRect(image.rect(), g);
  p.setPen(Qt::white);
  p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Trellant"));
  return image;
}

}  // namespace

TEST(ComponentSheet, EveryControlInItsStates) {
  QWidget sheet;
  sheet.setWindowTitle(QStringLiteral("Component set"));
  auto *grid = new QGridLayout(&sheet);
  int row = 0;
  auto caption = [&](const char *text) { grid->addWidget(new QLabel(QString::fromUtf8(text), &sheet), row, 0); };
  std::vector<std::function<void()>> afterShow;

  // Track bars.
  const char *barStates[] = {"normal", "selection", "round tick", "disabled round", "wedge", "zoomed"};
  caption("TGraphicTrackBar");
  for (int i = 0; i < 6; ++i) {
    auto *bar = new TGraphicTrackBar(&sheet);
    bar->setFixedSize(140, 20);
    bar->SetMax(1000);
    bar->SetPosition(300 + 100 * i);
    bar->setToolTip(QString::fromUtf8(barStates[i]));
    if (i == 1) {
      bar->SetSelStart(200);
      bar->SetSelEnd(600);
    }
    if (i == 2 || i == 3) {
      bar->SetTickColor(0x2060D0);
      bar->SetTickKind(ttRound);
    }
    if (i == 3) bar->setEnabled(false);
    if (i == 4) {
      bar->SetKind(tkRaise);
      bar->SetTickSize(0);
    }
    if (i == 5) {
      bar->SetMax(200000000);
      bar->SetPosition(100000000);
      bar->SetSelStart(90000000);
      bar->SetSelEnd(110000000);
      bar->SetEnableTrackRangeChange(true);
      bar->ChangeTrackRange(false);
    }
    grid->addWidget(bar, row, i + 1);
  }
  ++row;
  auto *vertical = new TGraphicTrackBar(&sheet);
  vertical->SetOrientation(trVertical);
  vertical->SetTickKind(ttRound);
  vertical->setFixedSize(20, 80);
  vertical->SetPosition(7);
  caption("vertical");
  grid->addWidget(vertical, row++, 1);

  // Shadow labels: normal, hover (shadow), shadow all the time, disabled, centred two lines.
  caption("TShadowLabel");
  for (int i = 0; i < 5; ++i) {
    auto *label = new TShadowLabel(&sheet);
    label->SetWideCaption(i == 4 ? QStringLiteral("Two\nlines") : QStringLiteral("Real-Time Editor"));
    label->SetShadowXPos(1);
    label->SetShadowYPos(1);
    label->SetShadowColor(0x808080);
    label->SetFontColor(0x800000);
    if (i == 1) afterShow.push_back([label] { Enter(label); });
    if (i == 2) label->SetShadowAllTime(true);
    if (i == 3) label->setEnabled(false);
    if (i == 4) label->SetAlignment(taCenter);
    label->setFixedSize(label->size());  // the label sizes itself, not the layout
    grid->addWidget(label, row, i + 1);
  }
  ++row;

  // Bitmap buttons: normal, hover, down, disabled, checked in a group, ellipse.
  caption("TBitmapButton");
  TBitmapButton *group[2] = {};
  for (int i = 0; i < 6; ++i) {
    auto *button = new TBitmapButton(&sheet);
    button->SetNumGlyphs(3);
    button->SetBackgroundBitmap(ButtonStrip(130, 28));
    button->SetIconBitmap(IconStrip());
    button->SetTransparent(true);
    button->SetCaption(i == 4 ? QStringLiteral("Checked") : QStringLiteral("Quick Joiner"));
    button->SetCaptionShadow(i == 5);
    button->setFixedSize(130, 28);
    if (i == 1) afterShow.push_back([button] { Enter(button); });
    if (i == 2) button->SetDown(true);
    if (i == 3) button->setEnabled(false);
    if (i == 4 || i == 5) {
      button->SetGroupIndex(1);
      group[i - 4] = button;
    }
    if (i == 5) button->SetButtonRoundShape(rbkEllipse);
    grid->addWidget(button, row, i + 1);
  }
  group[0]->SetDown(true);
  ++row;

  // Status bar and title images.
  caption("TOurStatusBar");
  auto *status = new TOurStatusBar(&sheet);
  status->showMessage(QStringLiteral("12 images"));
  grid->addWidget(status, row++, 1, 1, 3);
  caption("TTitleImage");
  const TAlignment alignments[] = {taLeftJustify, taCenter, taRightJustify};
  for (int i = 0; i < 3; ++i) {
    auto *title = new TTitleImage(&sheet);
    title->SetBackgroundBitmap(TitleBitmap());
    title->SetAlignment(alignments[i]);
    title->setFixedSize(200, 40);
    grid->addWidget(title, row, 1 + 2 * i, 1, 2);
  }
  ++row;

  // Bar ticks over a bar, and a movie bar.
  caption("TBarTick / TMovieBar");
  auto *tickHost = new QWidget(&sheet);
  tickHost->setFixedSize(140, 30);
  tickHost->setAutoFillBackground(true);
  for (int i = 0; i < 3; ++i) {
    auto *tick = new TBarTick(tickHost);
    tick->SetBounds(20 + 40 * i, 2, 7, 26);
    if (i == 1) tick->SetColor(0x00A000);
  }
  grid->addWidget(tickHost, row, 1);
  auto *movie = new TMovieBar(&sheet);
  movie->setFixedSize(24, 80);
  grid->addWidget(movie, row, 2);
  ++row;

  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  for (auto &step : afterShow) step();
  const QImage shot = sheet.grab().toImage();
  EXPECT_FALSE(shot.isNull());
  EXPECT_TRUE(group[0]->Down());
  EXPECT_FALSE(group[1]->Down());
  gui::SaveScreenshot(&sheet);
}
