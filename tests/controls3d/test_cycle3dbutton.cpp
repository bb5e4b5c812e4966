#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QTest>
#include <algorithm>
#include <climits>
#include <cmath>

#include "Cycle3dbutton.h"
#include "gui_test.h"
#include "vcl/forms.h"

using namespace pellmora;

namespace {

int Luma(const QImage &image, int x, int y) { return qGray(image.pixel(x, y)); }
bool IsGrey(QRgb c, int level) { return qRed(c) == level && qGreen(c) == level && qBlue(c) == level; }

// Four 16 x 16 glyphs of solid colours; the pixel (0, 0) is the transparent white.
QImage Glyphs() {
  const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
  QImage image(64, 16, QImage::Format_RGB32);
  for (int g = 0; g < 4; ++g)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) image.setPixelColor(g * 16 + x, y, colours[g]);
  image.setPixelColor(0, 0, Qt::white);
  return image;
}

}  // namespace

TEST(Cycle3DButton, StartsAsThePropertyTableSays) {
  TCycle3DButton button;
  EXPECT_EQ(button.size(), QSize(25, 25));
  EXPECT_EQ(button.BevelInner(), bvNone);
  EXPECT_EQ(button.BevelOuter(), bvLowered);
  EXPECT_EQ(button.BevelWidth(), 2);
  EXPECT_EQ(button.BorderStyle(), bsNone);
  EXPECT_EQ(button.AttenControl(), 1.0);
  EXPECT_EQ(button.FaceColor(), 0x808080u);
  EXPECT_EQ(button.DownColor(), 0x808080u);
  EXPECT_TRUE(button.FaceShaded());
  EXPECT_TRUE(button.GlyphTransparent());
  EXPECT_EQ(button.NumGlyphs(), 0);
  EXPECT_EQ(button.GlyphIndex(), 1);
  EXPECT_FALSE(button.Down());
}

TEST(Cycle3DButton, LoweredRingAroundALitDome) {
  TCycle3DButton button;
  button.show();
  const QImage up = button.UpFace(), down = button.DownFace();
  ASSERT_EQ(up.size(), QSize(25, 25));
  // Dome: lit from the upper left.
  EXPECT_GT(Luma(up, 8, 8), Luma(up, 16, 16));
  EXPECT_GT(Luma(up, 12, 12), 128);
  // Down face: a flat grey disc inside the ring.
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 25; ++x)
      if (std::hypot(x - 12, y - 12) <= 9) {
        EXPECT_TRUE(IsGrey(down.pixel(x, y), 128)) << x << "," << y;
      }
  // Lowered ring: dark at the upper left, bright at the lower right, in both faces.
  EXPECT_LT(Luma(up, 4, 4), 128);
  EXPECT_GT(Luma(up, 20, 20), 128);
  EXPECT_EQ(up.pixel(4, 4), down.pixel(4, 4));
  EXPECT_EQ(up.pixel(20, 20), down.pixel(20, 20));
  gui::SaveScreenshot(&button);
}

TEST(Cycle3DButton, RaisedRingIsBrightAtTheUpperLeftAfterTheNextRemake) {
  TCycle3DButton button;
  button.show();
  const QImage before = button.UpFace();
  button.SetBevelOuter(bvRaised);
  EXPECT_EQ(button.UpFace(), before);  // repainted only
  button.SetBevelWidth(2);             // re-made
  EXPECT_GT(Luma(button.UpFace(), 4, 4), 128);
  EXPECT_LT(Luma(button.UpFace(), 20, 20), 128);
}

TEST(Cycle3DButton, WithoutBevelsTheFaceFillsTheEllipse) {
  TCycle3DButton button;
  button.SetBevelOuter(bvNone);
  button.SetBevelWidth(2);
  const QImage down = button.DownFace();
  for (QPoint p : {QPoint(1, 12), QPoint(12, 1), QPoint(23, 12), QPoint(12, 23)})
    EXPECT_TRUE(IsGrey(down.pixel(p), 128)) << p.x() << "," << p.y();
  EXPECT_TRUE(IsGrey(down.pixel(0, 0), 0));  // outside the ellipse
  // Both bevels: two rings, the face inside both.
  button.SetBevelOuter(bvRaised);
  button.SetBevelInner(bvLowered);
  button.SetBounds(0, 0, 41, 41);
  const QImage both = button.DownFace();
  EXPECT_TRUE(IsGrey(both.pixel(20, 20), 128));
  EXPECT_GT(Luma(both, 6, 6), 128);  // raised outer ring, upper left
  EXPECT_LT(Luma(both, 8, 8), 128);  // lowered inner ring, upper left
}

TEST(Cycle3DButton, HitTestIsTheEllipseInsideTheBevels) {
  TCycle3DButton button;  // 25 x 25, one bevel of 2: radii 10
  const struct {
    int x, y;
    bool inside;
  } cases[] = {{12, 12, true}, {12, 2, true}, {12, 1, false}, {2, 12, true}, {1, 12, false},
               {0, 0, false},  {4, 4, false}, {5, 5, true},   {22, 12, true}, {23, 12, false}};
  for (const auto &c : cases) EXPECT_EQ(button.InsideEllipse(c.x, c.y), c.inside) << c.x << "," << c.y;
  // Bevels as wide as the button leave nothing to hit (and divide by nothing).
  for (int width : {12, 13, 40}) {
    button.SetBevelWidth(width);
    EXPECT_FALSE(button.InsideEllipse(12, 12)) << width;
  }
}

TEST(Cycle3DButton, ClickOutsideTheEllipseDoesNothing) {
  QWidget form;
  auto *button = new TCycle3DButton(&form);
  button->setGeometry(10, 10, 25, 25);
  int clicks = 0;
  button->OnClick = [&](QObject *) { ++clicks; };
  form.show();
  // The mask holds the ellipse only.
  EXPECT_TRUE(button->mask().contains(QPoint(12, 12)));
  EXPECT_FALSE(button->mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(button->mask().contains(QPoint(24, 24)));
  EXPECT_EQ(form.childAt(QPoint(11, 11)), nullptr);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(4, 4));  // in the rectangle, outside the face
  EXPECT_FALSE(button->Down());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(clicks, 0);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(12, 12));
  EXPECT_TRUE(button->Down());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(12, 12));
  EXPECT_FALSE(button->Down());
  EXPECT_EQ(clicks, 1);
  // Pressed and dragged out: raised.
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(12, 12));
  QTest::mouseMove(button, QPoint(60, 60));
  EXPECT_FALSE(button->Down());
}

TEST(Cycle3DButton, RadioGroupKeepsOneDown) {
  QWidget form;
  auto *a = new TCycle3DButton(&form);
  auto *b = new TCycle3DButton(&form);
  b->move(30, 0);
  a->SetGroupIndex(1);
  b->SetGroupIndex(1);
  form.show();
  QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(12, 12));
  EXPECT_TRUE(a->Down());
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(12, 12));
  EXPECT_TRUE(b->Down());
  EXPECT_FALSE(a->Down());
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(12, 12));
  EXPECT_TRUE(b->Down());
  b->SetDown(false);  // the only one down stays down
  EXPECT_TRUE(b->Down());
  // AllowAllUp set on one button reaches the whole group.
  a->SetAllowAllUp(true);
  EXPECT_TRUE(b->AllowAllUp());
  b->SetDown(false);
  EXPECT_FALSE(b->Down());
}

// A frame placed on a form has groups of its own: its group-1 button neither
// releases the form's nor takes the form's AllowAllUp.
TEST(Cycle3DButton, GroupsBelongToTheirFormOrFrame) {
  QWidget form;
  auto *a = new TCycle3DButton(&form);
  a->SetGroupIndex(1);
  auto *frame = new vcl::TFrame(&form);
  frame->setGeometry(0, 40, 100, 40);
  auto *b = new TCycle3DButton(frame);
  b->SetGroupIndex(1);
  form.show();
  QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(12, 12));
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(12, 12));
  EXPECT_TRUE(a->Down());
  EXPECT_TRUE(b->Down());
  a->SetAllowAllUp(true);
  EXPECT_FALSE(b->AllowAllUp());
}

TEST(Cycle3DButton, GlyphsAndTheirIndex) {
  TCycle3DButton button;
  button.SetBounds(0, 0, 40, 40);
  button.SetGlyph(Glyphs());
  EXPECT_EQ(button.NumGlyphs(), 4);
  EXPECT_EQ(button.GlyphIndex(), 1);
  EXPECT_EQ(button.UpFace().pixelColor(20, 20), QColor(Qt::red));
  EXPECT_EQ(button.DownFace().pixelColor(20, 20), QColor(Qt::yellow));  // four glyphs: the fourth when down
  button.setEnabled(false);
  EXPECT_EQ(button.GlyphIndex(), 2);
  EXPECT_EQ(button.UpFace().pixelColor(20, 20), QColor(Qt::green));
  EXPECT_EQ(button.DownFace().pixelColor(20, 20), QColor(Qt::yellow));
  // Outside the glyph a disabled face is grey.
  EXPECT_TRUE(IsGrey(button.DownFace().pixel(20, 8), 128));
  button.SetGlyphIndex(0);
  button.SetGlyphIndex(5);
  EXPECT_EQ(button.GlyphIndex(), 2);
  button.SetGlyphIndex(3);
  EXPECT_EQ(button.GlyphIndex(), 3);
  // A width that is no multiple of the height: one glyph.
  button.SetGlyph(QImage(30, 16, QImage::Format_RGB32));
  EXPECT_EQ(button.NumGlyphs(), 1);
  button.SetGlyph(QImage());
  button.setEnabled(true);
  EXPECT_FALSE(IsGrey(button.UpFace().pixel(20, 20), 0));
}

// Any size and bevel width renders faces as large as the button (from two
// pixels on); the bevel width is held within its bounds.
TEST(Cycle3DButton, DegenerateSizesAndOptionsRender) {
  const QSize sizes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {2, 50}, {50, 3}, {25, 25}};
  for (const QSize &size : sizes)
    for (int bevelWidth : {-5, 0, 1, 2, 7, 30, 1 << 30, INT_MAX})
      for (bool both : {false, true}) {
        TCycle3DButton button;
        button.SetBevelInner(both ? bvRaised : bvNone);
        button.SetBorderStyle(bsSingle);
        button.SetWithArrow(true);
        button.SetBevelWidth(bevelWidth);
        button.SetBounds(0, 0, size.width(), size.height());
        button.CalcImage();
        button.show();
        button.grab();
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << " bevel " << bevelWidth);
        EXPECT_EQ(std::clamp(bevelWidth, 0, TCycle3DButton::kMaxBevelWidth), button.BevelWidth());
        if (size.width() >= 2 && size.height() >= 2) {
          EXPECT_EQ(size, button.UpFace().size());
          EXPECT_EQ(size, button.DownFace().size());
        }
        EXPECT_FALSE(button.InsideEllipse(0, 0));  // a corner is never inside
      }
}

TEST(Cycle3DButton, ArrowIsFilledGreen) {
  TCycle3DButton button;
  button.SetWithArrow(true);
  button.SetBounds(0, 0, 40, 40);
  EXPECT_EQ(button.UpFace().pixelColor(20, 20), QColor(0, 255, 0));
  EXPECT_NE(button.DownFace().pixelColor(20, 20), QColor(0, 255, 0));
}

TEST(Cycle3DButton, ScreenshotSheet) {
  QWidget sheet;
  auto *grid = new QGridLayout(&sheet);
  auto add = [&](int column, auto setup) {
    auto *button = new TCycle3DButton(&sheet);
    button->setFixedSize(40, 40);
    setup(button);
    grid->addWidget(button, 0, column);
  };
  add(0, [](TCycle3DButton *) {});
  add(1, [](TCycle3DButton *b) { b->SetDown(true); });
  add(2, [](TCycle3DButton *b) { b->setEnabled(false); });
  add(3, [](TCycle3DButton *b) {
    b->SetBevelOuter(bvRaised);
    b->SetBevelInner(bvLowered);
    b->SetFaceColor(0x2080E0);
  });
  add(4, [](TCycle3DButton *b) {
    b->SetWithArrow(true);
    b->SetBorderStyle(bsSingle);
    b->SetBorderColor(0x0000FF);
    b->SetBevelWidth(3);
  });
  add(5, [](TCycle3DButton *b) {
    b->SetGlyph(Glyphs());
    b->SetGlyphShaded(true);
  });
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  gui::SaveScreenshot(&sheet);
}

TEST(Cycle3DButton, RingPointAtTheCentreFacesTheViewer) {
  // In a 3 x 3 button the ring's ellipse has no radius, so its one point is
  // the centre itself: its normal is (0, 0, 1), grey 128 + Round45(128 / sqrt 3).
  QWidget host;
  auto *button = new TCycle3DButton(&host);
  button->SetBounds(0, 0, 3, 3);
  EXPECT_TRUE(IsGrey(button->UpFace().pixel(1, 1), 202));
  EXPECT_TRUE(IsGrey(button->DownFace().pixel(1, 1), 202));
}
