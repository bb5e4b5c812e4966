#include <gtest/gtest.h>

#include <QTest>

#include "bars/Bartick.h"
#include "bars/Moviebar.h"
#include "gui_test.h"

using namespace orvex;

TEST(BarTick, IsSevenWideAndAtLeastTenHigh) {
  TBarTick tick;
  EXPECT_EQ(tick.Color(), clRed);
  const struct {
    int width, height;
    QSize want;
  } cases[] = {{20, 5, QSize(7, 10)}, {1, 10, QSize(7, 10)}, {7, 30, QSize(7, 30)}, {0, -4, QSize(7, 10)}};
  for (const auto &c : cases) {
    tick.SetBounds(3, 4, c.width, c.height);
    EXPECT_EQ(tick.size(), c.want) << c.width << "x" << c.height;
    EXPECT_EQ(tick.pos(), QPoint(3, 4));
  }
}

TEST(BarTick, PinShapeLetsClicksBesideTheStemThrough) {
  QWidget bar;
  bar.resize(100, 40);
  auto *tick = new TBarTick(&bar);
  tick->SetBounds(20, 5, 7, 20);
  bar.show();
  // Head: the square as wide as the tick; stem: one pixel at x = 3 below it.
  const QRegion shape = tick->mask();
  for (QPoint inside : {QPoint(0, 0), QPoint(6, 6), QPoint(3, 7), QPoint(3, 19)})
    EXPECT_TRUE(shape.contains(inside)) << inside.x() << "," << inside.y();
  for (QPoint outside : {QPoint(0, 8), QPoint(2, 12), QPoint(4, 12), QPoint(6, 19)})
    EXPECT_FALSE(shape.contains(outside)) << outside.x() << "," << outside.y();
  EXPECT_EQ(bar.childAt(QPoint(23, 15)), tick);   // the stem
  EXPECT_EQ(bar.childAt(QPoint(21, 15)), nullptr);  // beside it: the bar
  // The shape follows a new height.
  tick->SetBounds(20, 5, 7, 30);
  EXPECT_TRUE(tick->mask().contains(QPoint(3, 29)));
  // Drawn in its colour.
  tick->SetColor(0x00FF00);
  EXPECT_EQ(tick->grab().toImage().pixelColor(3, 3), QColor(0, 255, 0));
}

TEST(MovieBar, AcceptsOnlySensibleBoxes) {
  TMovieBar bar;
  EXPECT_EQ(bar.BarDirection(), sbVertical);
  EXPECT_EQ(bar.FrameColor(), 0x004455u);
  bar.SetBoxWidth(5);
  bar.SetBoxHeight(3);
  bar.SetBoxInterval(0);
  bar.SetBorderWidth(0);
  EXPECT_EQ(bar.BoxWidth(), 6);
  EXPECT_EQ(bar.BoxHeight(), 4);
  EXPECT_EQ(bar.BoxInterval(), 10);
  EXPECT_EQ(bar.BorderWidth(), 2);
  bar.SetBoxWidth(7);
  bar.SetBoxHeight(5);
  EXPECT_EQ(bar.BoxWidth(), 7);
  EXPECT_EQ(bar.BoxHeight(), 5);
}

TEST(MovieBar, PerforationRows) {
  const struct {
    int interval, height;
    std::vector<int> boxTops;  // each box is BoxHeight (4) rows
  } cases[] = {{10, 40, {6, 16, 26, 36}}, {20, 40, {16, 36}}, {10, 9, {}}, {10, 45, {6, 16, 26, 36}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.height);
    QWidget host;
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, QColor(250, 250, 250));
    host.setPalette(pal);
    auto *bar = new TMovieBar(&host);
    bar->setGeometry(0, 0, 20, c.height);
    bar->SetBoxInterval(c.interval);
    host.show();
    const QImage shot = bar->grab().toImage();
    const QColor frame(0x55, 0x44, 0x00);
    // Both columns: left from x 2 (BorderWidth), right at 20 - 2 - 6 = 12.
    for (int x : {2, 4, 7, 12, 17}) {
      for (int y = 0; y < c.height; ++y) {
        bool inBox = false;
        for (int top : c.boxTops) inBox |= y >= top && y < top + 4;
        EXPECT_EQ(shot.pixelColor(x, y) != frame, inBox) << x << "," << y;
      }
    }
    for (int x : {0, 1, 8, 11, 18, 19}) EXPECT_EQ(shot.pixelColor(x, 7), frame) << x;
    if (c.height == 40 && c.interval == 10) gui::SaveScreenshot(&host);
  }
}
