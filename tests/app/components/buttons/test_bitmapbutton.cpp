#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

#include "buttons/Bitmapbutton.h"
#include "gui_test.h"
#include "vcl/forms.h"

using namespace orvex;

namespace {

// A strip of `frames` solid frames of width `w`, colours distinct per frame.
QImage Strip(int frames, int w, int h) {
  static const QColor colours[] = {QColor(200, 30, 30), QColor(30, 200, 30), QColor(30, 30, 200), QColor(200, 200, 30)};
  QImage image(frames * w, h, QImage::Format_RGB32);
  for (int f = 0; f < frames; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image.setPixelColor(f * w + x, y, colours[f % 4]);
  return image;
}

// An icon strip of square cells whose colour encodes the cell number.
QImage Cells(int count, int side) {
  QImage image(count * side, side, QImage::Format_RGB32);
  for (int n = 0; n < count; ++n)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) image.setPixelColor(n * side + x, y, QColor(n * 20, 100, 255 - n * 20));
  return image;
}

QColor CellColour(const QImage &cell) { return cell.pixelColor(cell.width() / 2, cell.height() / 2); }

void Enter(QWidget *w) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(w, &event);
}

void Leave(QWidget *w) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(w, &event);
}

}  // namespace

TEST(BitmapButton, FramesAreCutFromTheBackgroundStrip) {
  const QImage strip = Strip(3, 100, 40);
  const struct {
    int numGlyphs;
    int up, hover, down;  // frame numbers
    int frameWidth;
  } cases[] = {{3, 0, 1, 2, 100}, {1, 0, 0, 0, 300}, {2, 0, 1, 0, 150}, {4, 0, 1, 2, 75}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.numGlyphs);
    TBitmapButton button;
    button.SetNumGlyphs(c.numGlyphs);
    button.SetBackgroundBitmap(strip);
    ASSERT_EQ(button.UpFrame().size(), QSize(c.frameWidth, 40));
    auto sameAs = [&](const QImage &frame, int n) {
      return frame == strip.copy(n * c.frameWidth, 0, c.frameWidth, 40);
    };
    EXPECT_TRUE(sameAs(button.UpFrame(), c.up));
    EXPECT_TRUE(sameAs(button.HoverFrame(), c.hover));
    EXPECT_TRUE(sameAs(button.DownFrame(), c.down));
  }
  TBitmapButton button;
  for (int ignored : {0, 5, -1}) {
    button.SetNumGlyphs(ignored);
    EXPECT_EQ(button.NumGlyphs(), 1);
  }
}

TEST(BitmapButton, AutoSizeTakesOneFrame) {
  TBitmapButton button;
  button.SetAutoSize(true);
  button.SetNumGlyphs(3);
  button.SetBackgroundBitmap(Strip(3, 100, 40));
  EXPECT_EQ(button.size(), QSize(100, 40));
  button.SetNumGlyphs(2);
  EXPECT_EQ(button.size(), QSize(150, 40));
}

TEST(BitmapButton, IconCellsFourPerIcon) {
  TBitmapButton button;
  const QImage strip = Cells(10, 16);  // 160 x 16: icons 0 and 1
  button.SetIconBitmap(strip);
  for (int state = 0; state < 4; ++state) EXPECT_EQ(CellColour(button.IconCell(state)), CellColour(strip.copy(state * 16, 0, 16, 16)));
  button.SetIconIndex(1);
  EXPECT_EQ(button.IconIndex(), 1);
  for (int state = 0; state < 4; ++state)
    EXPECT_EQ(CellColour(button.IconCell(state)), CellColour(strip.copy((4 + state) * 16, 0, 16, 16))) << state;
  button.SetIconIndex(2);  // would need cells 8 to 11
  EXPECT_EQ(button.IconIndex(), 1);
  button.SetIconIndex(-1);
  EXPECT_EQ(button.IconIndex(), 1);
  // A strip of 6 cells: one icon; a strip of 2 cells has none but its cells
  // fall back to the first.
  TBitmapButton small;
  small.SetIconBitmap(Cells(2, 16));
  EXPECT_EQ(CellColour(small.IconCell(0)), CellColour(Cells(2, 16).copy(0, 0, 16, 16)));
  EXPECT_EQ(CellColour(small.IconCell(1)), CellColour(Cells(2, 16).copy(16, 0, 16, 16)));
  EXPECT_EQ(CellColour(small.IconCell(2)), CellColour(Cells(2, 16).copy(0, 0, 16, 16)));
  EXPECT_EQ(CellColour(small.IconCell(3)), CellColour(Cells(2, 16).copy(0, 0, 16, 16)));
  // No icon strip: index changes are ignored.
  TBitmapButton none;
  none.SetIconIndex(0);
  none.SetIconIndex(1);
  EXPECT_EQ(none.IconIndex(), 0);
}

TEST(BitmapButton, IconAndCaptionPlacement) {
  const struct {
    int width, iconWidth, textWidth, margin, space;
    TButtonLayout layout;
    int iconX, captionX;
  } cases[] = {
      {100, 16, 40, -1, 10, blGlyphLeft, 22, 48},   // centred together
      {100, 16, 40, -1, 10, blGlyphRight, 72, 22},  // caption first
      {100, 16, 41, -1, 10, blGlyphLeft, 22, 48},   // 21.5 rounds away from zero
      {100, 0, 40, -1, 10, blGlyphLeft, 30, 30},    // no icon: no space
      {100, 16, 0, -1, 10, blGlyphRight, 42, 42},   // no caption: no space
      {100, 16, 40, 5, 3, blGlyphLeft, 5, 24},
      {20, 16, 40, -1, 10, blGlyphLeft, -18, 8},    // wider than the button
  };
  for (const auto &c : cases) {
    const auto at = TBitmapButton::LayoutContent(c.width, c.iconWidth, c.textWidth, c.margin, c.space, c.layout);
    EXPECT_EQ(at.iconX, c.iconX) << c.width << " " << c.textWidth << " " << c.layout;
    EXPECT_EQ(at.captionX, c.captionX) << c.width << " " << c.textWidth << " " << c.layout;
  }
}

TEST(BitmapButton, SetBoundsKeepsAtLeastFivePixels) {
  TBitmapButton button;
  button.SetBounds(1, 2, 3, 0);
  EXPECT_EQ(button.geometry(), QRect(1, 2, 5, 5));
  button.SetBounds(1, 2, 30, 20);
  EXPECT_EQ(button.size(), QSize(30, 20));
}

TEST(BitmapButton, StateChoosesTheFrame) {
  QWidget form;
  auto *button = new TBitmapButton(&form);
  button->SetNumGlyphs(3);
  button->SetBackgroundBitmap(Strip(3, 60, 30));
  button->resize(60, 30);
  form.show();
  auto centre = [&] { return button->Render().pixelColor(30, 15); };
  EXPECT_EQ(centre(), QColor(200, 30, 30));  // up
  Enter(button);
  EXPECT_EQ(centre(), QColor(30, 200, 30));  // hover
  button->SetDown(true);
  EXPECT_EQ(centre(), QColor(30, 30, 200));  // down
  button->SetDown(false);
  Leave(button);
  button->setEnabled(false);
  // Disabled: the up frame in grey, (3 x red + 6 x green + blue) / 10.
  const int grey = (3 * 200 + 6 * 30 + 30) / 10;
  EXPECT_EQ(centre(), QColor(grey, grey, grey));
}

TEST(BitmapButton, HalfPointStretchContinuesTheCorners) {
  // 20 x 20: four coloured quadrants, in a 60 x 40 button.
  QImage bitmap(20, 20, QImage::Format_RGB32);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      bitmap.setPixelColor(x, y, QColor(x < 10 ? 250 : 10, y < 10 ? 250 : 10, 100 + x));
  TBitmapButton button;
  button.resize(60, 40);
  button.SetBackgroundBitmap(bitmap);
  button.SetBackgroundBitmapPlacement(bpHalfPointStretch);
  const QImage shot = button.Render();
  EXPECT_EQ(shot.pixelColor(0, 0), bitmap.pixelColor(0, 0));
  EXPECT_EQ(shot.pixelColor(59, 39), bitmap.pixelColor(19, 19));
  EXPECT_EQ(shot.pixelColor(50, 0), bitmap.pixelColor(10, 0));
  // Corner columns continue downwards in their row 9 colour, then every row
  // continues rightwards from column 9.
  EXPECT_EQ(shot.pixelColor(3, 20), bitmap.pixelColor(3, 9));
  EXPECT_EQ(shot.pixelColor(55, 20), bitmap.pixelColor(15, 9));
  EXPECT_EQ(shot.pixelColor(30, 5), bitmap.pixelColor(9, 5));
  EXPECT_EQ(shot.pixelColor(30, 35), bitmap.pixelColor(9, 15));
}

TEST(BitmapButton, GroupActsAsRadioButtons) {
  QWidget form;
  TBitmapButton *buttons[3];
  int downs[3] = {}, ups[3] = {};
  for (int i = 0; i < 3; ++i) {
    buttons[i] = new TBitmapButton(&form);
    buttons[i]->setGeometry(i * 80, 0, 75, 25);
    buttons[i]->SetGroupIndex(1);
    buttons[i]->OnButtonDown = [&, i](QObject *) { ++downs[i]; };
    buttons[i]->OnButtonUp = [&, i](QObject *) { ++ups[i]; };
  }
  auto *other = new TBitmapButton(&form);  // group 2 is not touched
  other->SetGroupIndex(2);
  other->SetDown(true);
  form.show();
  QTest::mouseClick(buttons[0], Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_TRUE(buttons[0]->Down());  // releasing leaves it down
  QTest::mouseClick(buttons[1], Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_FALSE(buttons[0]->Down());
  EXPECT_TRUE(buttons[1]->Down());
  QTest::mouseClick(buttons[1], Qt::LeftButton, {}, QPoint(30, 12));  // down already: nothing changes
  EXPECT_TRUE(buttons[1]->Down());
  EXPECT_EQ(downs[0], 1);
  EXPECT_EQ(ups[0], 1);
  EXPECT_EQ(downs[1], 1);
  EXPECT_EQ(ups[1], 0);
  EXPECT_TRUE(other->Down());
  // All may be up.
  buttons[1]->SetDown(false);
  for (auto *b : buttons) EXPECT_FALSE(b->Down());
}

// A frame placed on a form has groups of its own: pressing its group-1
// button leaves the form's group-1 button down, and the other way round.
TEST(BitmapButton, GroupsBelongToTheirFormOrFrame) {
  QWidget form;
  auto *feature = new TBitmapButton(&form);
  feature->setGeometry(0, 0, 75, 25);
  feature->SetGroupIndex(1);
  auto *frame = new vcl::TFrame(&form);
  frame->setGeometry(0, 40, 200, 40);
  auto *framed = new TBitmapButton(frame);
  framed->setGeometry(0, 0, 75, 25);
  framed->SetGroupIndex(1);
  form.show();
  QTest::mouseClick(feature, Qt::LeftButton, {}, QPoint(30, 12));
  QTest::mouseClick(framed, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_TRUE(framed->Down());
  EXPECT_TRUE(feature->Down());
  feature->SetDown(false);
  QTest::mouseClick(feature, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_TRUE(feature->Down());
  EXPECT_TRUE(framed->Down());
}

TEST(BitmapButton, UngroupedButtonPopsUpAndDragOutRaisesIt) {
  QWidget form;
  auto *button = new TBitmapButton(&form);
  button->setGeometry(10, 10, 75, 25);
  form.show();
  int clicks = 0, hadDown = 0;
  button->OnClick = [&](QObject *) { ++clicks; };
  button->OnMouseHadDown = [&](QObject *) { ++hadDown; };
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_TRUE(button->Down());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_FALSE(button->Down());
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(hadDown, 1);
  // Pressed, then dragged out: raised, and the release is no click.
  Enter(button);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_TRUE(button->Down());
  QTest::mouseMove(button, QPoint(200, 12));
  EXPECT_FALSE(button->Down());
  EXPECT_FALSE(button->Hovered());
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(200, 12));
  EXPECT_FALSE(button->Down());
  EXPECT_EQ(clicks, 1);
  // Disabled: a press does nothing.
  button->setEnabled(false);
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(30, 12));
  EXPECT_FALSE(button->Down());
}

TEST(BitmapButton, ShapesAreMasks) {
  QWidget form;
  auto *button = new TBitmapButton(&form);
  button->setGeometry(0, 0, 80, 30);
  form.show();
  // rbkBoth with both ellipse widths (the width at construction): rounded ends.
  EXPECT_FALSE(button->mask().isEmpty());
  EXPECT_FALSE(button->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(button->mask().contains(QPoint(40, 15)));
  // Square ends when both widths are 0: no mask.
  button->SetEllipseLeftWidth(0);
  button->SetEllipseRightWidth(0);
  EXPECT_TRUE(button->mask().isEmpty());
  // Only the right end rounded.
  button->SetEllipseRightWidth(20);
  EXPECT_TRUE(button->mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(button->mask().contains(QPoint(79, 0)));
  button->SetEllipseLeftWidth(-5);  // ignored
  EXPECT_EQ(button->EllipseLeftWidth(), 0);
  // Ellipse.
  button->SetButtonRoundShape(rbkEllipse);
  EXPECT_FALSE(button->mask().contains(QPoint(2, 2)));
  EXPECT_TRUE(button->mask().contains(QPoint(40, 15)));
  EXPECT_TRUE(button->mask().contains(QPoint(1, 15)));
  // Traced from the painted bitmap: a black bar on white, rows 10 to 19.
  QImage face(80, 30, QImage::Format_RGB32);
  face.fill(Qt::white);
  for (int y = 10; y < 20; ++y)
    for (int x = 0; x < 80; ++x) face.setPixelColor(x, y, Qt::black);
  button->SetBackgroundBitmap(face);
  button->SetButtonRoundShape(rbkBitmap);
  EXPECT_TRUE(button->mask().contains(QPoint(40, 15)));
  EXPECT_FALSE(button->mask().contains(QPoint(40, 3)));
  EXPECT_FALSE(button->mask().contains(QPoint(40, 27)));
  // Without a frame the shape is removed.
  button->SetBackgroundBitmap(QImage());
  EXPECT_TRUE(button->mask().isEmpty());
}

TEST(BitmapButton, TransparentIconShowsTheFaceThroughItsCornerColour) {
  QImage icon = Cells(4, 16);
  for (int x = 0; x < 64; ++x) icon.setPixelColor(x, 0, Qt::magenta);  // top row keyed out
  icon.setPixelColor(0, 0, Qt::magenta);
  TBitmapButton button;
  button.resize(40, 40);
  button.SetBackgroundBitmap(Strip(1, 40, 40));
  button.SetIconBitmap(icon);
  button.SetTransparent(true);
  const QImage shot = button.Render();
  // The icon sits at ((40 - 16) / 2, (40 - 16) / 2) = (12, 12).
  EXPECT_EQ(shot.pixelColor(20, 12), QColor(200, 30, 30));  // keyed: the face shows
  EXPECT_EQ(shot.pixelColor(20, 20), QColor(0, 100, 255));  // cell 0
  button.SetTransparent(false);
  EXPECT_EQ(button.Render().pixelColor(20, 12), QColor(Qt::magenta));
  // Another corner's colour: nothing keyed out on the top row.
  button.SetTransparent(true);
  button.SetIconTransparentPosition(transLeftBottom);
  EXPECT_EQ(button.Render().pixelColor(20, 12), QColor(Qt::magenta));
}

TEST(BitmapButton, AssignCopiesTheLook) {
  TBitmapButton source;
  source.SetNumGlyphs(3);
  source.SetBackgroundBitmap(Strip(3, 50, 20));
  source.SetMargin(4);
  source.SetSpace(7);
  source.SetLayout(blGlyphRight);
  source.SetButtonRoundShape(rbkEllipse);
  source.resize(50, 20);
  TBitmapButton copy;
  copy.Assign(source);
  EXPECT_EQ(copy.NumGlyphs(), 3);
  EXPECT_EQ(copy.Margin(), 4);
  EXPECT_EQ(copy.Space(), 7);
  EXPECT_EQ(copy.Layout(), blGlyphRight);
  EXPECT_EQ(copy.ButtonRoundShape(), rbkEllipse);
  EXPECT_EQ(copy.size(), QSize(50, 20));
  EXPECT_EQ(copy.HoverFrame(), source.HoverFrame());
}
