#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QTest>

#include "gui_test.h"
#include "labels/Titleimage.h"

using namespace orvex;

namespace {

// Rows of different colours, first and last columns distinct from the middle.
QImage TitleBitmap(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      QColor c(x * 2 % 256, 50, y * 10 % 256);
      if (x == 0) c = QColor(255, y * 10 % 256, 0);
      if (x == width - 1) c = QColor(0, y * 10 % 256, 255);
      image.setPixelColor(x, y, c);
    }
  return image;
}

}  // namespace

TEST(TitleImage, FillsFromItsEdgePixels) {
  const QImage bitmap = TitleBitmap(100, 20);
  const struct {
    TAlignment alignment;
    int bitmapLeft;
  } cases[] = {{taLeftJustify, 0}, {taRightJustify, 200}, {taCenter, 100}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alignment);
    TTitleImage title;
    title.resize(300, 30);
    title.SetBackgroundBitmap(bitmap);
    title.SetAlignment(c.alignment);
    title.show();
    const QImage shot = title.grab().toImage();
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 300; ++x) {
        QColor want;
        if (x < c.bitmapLeft) want = bitmap.pixelColor(0, y);
        else if (x >= c.bitmapLeft + 100) want = bitmap.pixelColor(99, y);
        else want = bitmap.pixelColor(x - c.bitmapLeft, y);
        ASSERT_EQ(shot.pixelColor(x, y), want) << x << "," << y;
      }
    }
    gui::SaveScreenshot(&title, QString::number(c.alignment));
  }
}

TEST(TitleImage, WhiteIsTransparentWhenAsked) {
  QWidget host;
  host.setAutoFillBackground(true);
  QPalette pal = host.palette();
  pal.setColor(QPalette::Window, QColor(10, 200, 10));
  host.setPalette(pal);
  host.resize(50, 20);
  auto *title = new TTitleImage(&host);
  title->resize(50, 20);
  QImage bitmap(50, 20, QImage::Format_RGB32);
  bitmap.fill(Qt::white);
  bitmap.setPixelColor(5, 5, Qt::black);
  title->SetBackgroundBitmap(bitmap);
  host.show();
  EXPECT_EQ(host.grab().toImage().pixelColor(10, 10), QColor(Qt::white));
  title->SetTransparent(true);
  const QImage shot = host.grab().toImage();
  EXPECT_EQ(shot.pixelColor(10, 10), QColor(10, 200, 10));
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(Qt::black));
}

TEST(TitleImage, TitleBarDragsItsWindow) {
  QWidget form;
  form.resize(300, 100);
  form.move(100, 100);
  auto *title = new TTitleImage(&form);
  title->setGeometry(0, 0, 300, 40);
  title->SetBackgroundBitmap(TitleBitmap(50, 40));
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  const QPoint start = form.pos();
  // Without TitleBar the window stays.
  QTest::mousePress(title, Qt::LeftButton, {}, QPoint(20, 20));
  QTest::mouseMove(title, QPoint(50, 35));
  QTest::mouseRelease(title, Qt::LeftButton, {}, QPoint(50, 35));
  EXPECT_EQ(form.pos(), start);
  title->SetTitleBar(true);
  int downs = 0;
  title->OnMouseDown = [&](QMouseEvent *) { ++downs; };
  QTest::mousePress(title, Qt::LeftButton, {}, QPoint(20, 20));
  QTest::mouseMove(title, QPoint(50, 35));
  QTest::mouseRelease(title, Qt::LeftButton, {}, QPoint(50, 35));
  EXPECT_EQ(downs, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.pos() == start + QPoint(30, 15); }));
  EXPECT_EQ(form.pos(), start + QPoint(30, 15));
}

// Without a bitmap the form shows through everywhere.
TEST(TitleImage, EmptyBitmapPaintsNothing) {
  QWidget form;
  form.setAutoFillBackground(true);
  QPalette palette = form.palette();
  palette.setColor(QPalette::Window, Qt::magenta);
  form.setPalette(palette);
  form.resize(40, 10);
  auto *title = new TTitleImage(&form);
  title->setGeometry(0, 0, 40, 10);
  form.show();
  EXPECT_TRUE(title->BackgroundBitmap().isNull());
  const QImage shot = form.grab().toImage();
  int other = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) other += shot.pixelColor(x, y) != QColor(Qt::magenta);
  EXPECT_EQ(0, other);
}
