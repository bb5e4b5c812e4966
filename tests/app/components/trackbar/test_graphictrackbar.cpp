#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <climits>
#include <cmath>
#include <limits>

#include "gui_test.h"
#include "trackbar/Graphictrackbar.h"

using namespace orvex;

namespace {

void Wheel(QWidget *w, int delta, Qt::KeyboardModifiers modifiers) {
  const QPointF pos(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent event(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &event);
}

struct LimitStep {
  const char *what;
  int64_t min, max;  // set in this order: SetMin, SetMax (0/10 keeps the initial)
  int64_t position;
  int64_t wantMin, wantMax, wantPosition;
};

}  // namespace

TEST(GraphicTrackBar, StartsAsThePropertyTableSays) {
  TGraphicTrackBar bar;
  EXPECT_EQ(bar.size(), QSize(100, 20));
  EXPECT_EQ(bar.Kind(), tkNormal);
  EXPECT_EQ(bar.TickKind(), ttSquare);
  EXPECT_EQ(bar.TickWidth(), 8);
  EXPECT_EQ(bar.TickSize(), 1);
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 10);
  EXPECT_EQ(bar.SelStart(), -1);
  EXPECT_EQ(bar.SelEnd(), -1);
  EXPECT_EQ(bar.SelColor(), 0x800000u);
  EXPECT_EQ(bar.TickColor(), 0x808080u);
  EXPECT_EQ(bar.TrackRange(), -1);
  EXPECT_FALSE(bar.EnableTrackRangeChange());
}

TEST(GraphicTrackBar, LimitsClampThePosition) {
  const LimitStep steps[] = {
      {"a new bar moves between 0 and 10", 0, 10, 15, 0, 10, 10},
      {"below the min", 0, 10, -3, 0, 10, 0},
      {"min equal to the max is ignored", 10, 10, 5, 0, 10, 5},
      {"min above the max is ignored", 11, 10, 5, 0, 10, 5},
      {"max equal to the min is ignored", 5, 5, 7, 5, 10, 7},
      {"max below the min is ignored", 5, 2, 7, 5, 10, 7},
      {"negative limits", -100, -50, -200, -100, -50, -100},
      {"64-bit limits", 0, int64_t(1) << 40, int64_t(1) << 41, 0, int64_t(1) << 40, int64_t(1) << 40},
      {"extreme limits", INT64_MIN, INT64_MAX, 0, INT64_MIN, INT64_MAX, 0},
  };
  for (const LimitStep &s : steps) {
    SCOPED_TRACE(s.what);
    TGraphicTrackBar bar;
    // Widen first so that the order of the two setters does not matter.
    if (s.max > bar.Max()) bar.SetMax(s.max);
    bar.SetMin(s.min);
    bar.SetMax(s.max);
    bar.SetPosition(s.position);
    EXPECT_EQ(bar.Min(), s.wantMin);
    EXPECT_EQ(bar.Max(), s.wantMax);
    EXPECT_EQ(bar.Position(), s.wantPosition);
    bar.resize(200, 20);
    bar.show();
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(150, 10));  // no overflow on any range
    EXPECT_GE(bar.Position(), s.wantMin);
    EXPECT_LE(bar.Position(), s.wantMax);
  }
}

TEST(GraphicTrackBar, OnChangeFiresOnlyWhenThePositionMoves) {
  TGraphicTrackBar bar;
  int changes = 0;
  bar.OnChange = [&](QObject *sender) {
    EXPECT_EQ(sender, &bar);
    ++changes;
  };
  bar.SetPosition(5);
  bar.SetPosition(5);
  bar.SetPosition(50);  // clamped to 10: a change
  bar.SetPosition(11);  // clamped to 10: none
  EXPECT_EQ(changes, 2);
}

TEST(GraphicTrackBar, SelectionRules) {
  TGraphicTrackBar bar;
  struct Step {
    const char *what;
    bool start;
    int64_t value;
    int64_t wantStart, wantEnd;
  } steps[] = {
      {"negative start ignored", true, -5, -1, -1},
      {"start set", true, 3, 3, -1},
      {"end below the start ignored", false, 2, 3, -1},
      {"end set", false, 6, 3, 6},
      {"start above the end accepted", true, 8, 8, 6},
      {"end equal to the start accepted", false, 8, 8, 8},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.start) bar.SetSelStart(s.value);
    else bar.SetSelEnd(s.value);
    EXPECT_EQ(bar.SelStart(), s.wantStart);
    EXPECT_EQ(bar.SelEnd(), s.wantEnd);
  }
}

TEST(GraphicTrackBar, TickWidthAboveFourOnly) {
  const struct {
    int value, want;
  } cases[] = {{4, 8}, {3, 8}, {-1, 8}, {5, 5}, {30, 30}};
  for (const auto &c : cases) {
    TGraphicTrackBar bar;
    bar.SetTickWidth(c.value);
    EXPECT_EQ(bar.TickWidth(), c.want) << c.value;
  }
}

TEST(GraphicTrackBar, SetBoundsKeepsRoomForTickAndBar) {
  const struct {
    TTrackBarOrientation orientation;
    int tickSize, width, height;
    QSize want;
  } cases[] = {
      {trHorizontal, 1, 3, 2, QSize(10, 10)},  // tick width 8 + 2; 2 x 1 + 8
      {trHorizontal, 0, 3, 2, QSize(10, 8)},
      {trHorizontal, -2, 3, 2, QSize(10, 8)},
      {trHorizontal, 5, 300, 40, QSize(300, 40)},
      {trVertical, 1, 2, 3, QSize(10, 10)},
      {trVertical, 3, 2, 3, QSize(14, 10)},
  };
  for (const auto &c : cases) {
    TGraphicTrackBar bar;
    bar.SetOrientation(c.orientation);
    bar.SetTickSize(c.tickSize);
    bar.SetBounds(4, 5, c.width, c.height);
    EXPECT_EQ(bar.size(), c.want);
    EXPECT_EQ(bar.pos(), QPoint(4, 5));
  }
}

TEST(GraphicTrackBar, MouseSetsAndDragsThePosition) {
  TGraphicTrackBar bar;
  bar.resize(100, 20);
  bar.show();
  int changes = 0;
  bar.OnChange = [&](QObject *) { ++changes; };
  // (x - 4) x 10 / 92: the tick's centre sits on the pointer.
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(50, 10));
  EXPECT_EQ(bar.Position(), 5);
  QTest::mouseMove(&bar, QPoint(96, 10));
  EXPECT_EQ(bar.Position(), 10);
  QTest::mouseMove(&bar, QPoint(0, 10));  // left of the travel: 0
  EXPECT_EQ(bar.Position(), 0);
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(0, 10));
  QTest::mouseMove(&bar, QPoint(96, 10));  // no longer dragging
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(changes, 3);
  QTest::mouseClick(&bar, Qt::RightButton, {}, QPoint(96, 10));  // left button only
  EXPECT_EQ(bar.Position(), 0);
}

TEST(GraphicTrackBar, VerticalBarHasItsMaxAtTheTop) {
  TGraphicTrackBar bar;
  bar.SetOrientation(trVertical);
  bar.resize(20, 100);
  bar.show();
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(10, 4));
  EXPECT_EQ(bar.Position(), 10);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(10, 96));
  EXPECT_EQ(bar.Position(), 0);
}

TEST(GraphicTrackBar, CtrlWheelZoomSequence) {
  TGraphicTrackBar bar;
  bar.show();
  bar.SetMax(100000000);
  bar.SetPosition(50000000);
  bar.SetEnableTrackRangeChange(true);
  int rangeChanges = 0;
  bar.OnTrackRangeChanged = [&](QObject *) { ++rangeChanges; };

  // Down: (max - min) / 20,971,520 = 4 has one base-5 digit.
  Wheel(&bar, -120, Qt::ControlModifier);
  EXPECT_EQ(bar.TrackRange(), 20971520);
  EXPECT_EQ(bar.Min(), 50000000 - 20971520 / 2);
  EXPECT_EQ(bar.Max(), 50000000 - 20971520 / 2 + 20971520);
  EXPECT_EQ(rangeChanges, 1);

  // Down again: 4,194,304 is below the smallest range.
  Wheel(&bar, -120, Qt::ControlModifier);
  EXPECT_EQ(bar.TrackRange(), 20971520);
  EXPECT_EQ(rangeChanges, 1);

  // Up: 104,857,600 exceeds max - min, so the whole range shows.
  Wheel(&bar, 120, Qt::ControlModifier);
  EXPECT_EQ(bar.TrackRange(), -1);
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 100000000);
  EXPECT_EQ(rangeChanges, 2);

  // Up from the whole range changes nothing.
  EXPECT_FALSE(bar.ChangeTrackRange(true));
}

TEST(GraphicTrackBar, NarrowingFromTheWholeRangeUsesBaseFiveDigits) {
  const struct {
    int64_t max, want;
  } cases[] = {
      {20971519, -1},                 // quotient 0: no narrowing
      {20971520, 20971520},           // quotient 1
      {5 * int64_t(20971520) - 1, 20971520},  // quotient 4
      {5 * int64_t(20971520), 5 * int64_t(20971520)},  // quotient 5: two digits
      {INT64_MAX, 0},                 // checked below
  };
  for (const auto &c : cases) {
    TGraphicTrackBar bar;
    bar.SetMax(c.max);
    bar.SetEnableTrackRangeChange(true);
    bar.ChangeTrackRange(false);
    if (c.max == INT64_MAX) {
      // The range is a power of five times the base and no wider than the whole.
      int64_t r = bar.TrackRange();
      ASSERT_GT(r, 0);
      EXPECT_EQ(r % 20971520, 0);
      for (r /= 20971520; r % 5 == 0; r /= 5) {
      }
      EXPECT_EQ(r, 1);
      EXPECT_LE(bar.TrackRange(), INT64_MAX);
      EXPECT_GT(int64_t(bar.TrackRange()), INT64_MAX / 5 / 20971520 * 20971520 / 5);
      // Widening past the whole range never overflows.
      while (bar.ChangeTrackRange(true)) {
      }
      EXPECT_EQ(bar.TrackRange(), -1);
    } else {
      EXPECT_EQ(bar.TrackRange(), c.want) << c.max;
    }
  }
}

TEST(GraphicTrackBar, WheelWithoutCtrlNeverZooms) {
  TGraphicTrackBar bar;
  bar.show();
  bar.SetMax(100000000);
  bar.SetEnableTrackRangeChange(true);
  int wheels = 0;
  bar.OnMouseWheel = [&](QWheelEvent *) {
    ++wheels;
    return true;
  };
  for (int delta : {-120, -240, 120}) Wheel(&bar, delta, Qt::NoModifier);
  Wheel(&bar, -120, Qt::ShiftModifier);
  Wheel(&bar, -60, Qt::ControlModifier);  // less than a notch
  EXPECT_EQ(bar.TrackRange(), -1);
  EXPECT_EQ(wheels, 5);
  // Ctrl without EnableTrackRangeChange: nothing either.
  bar.SetEnableTrackRangeChange(false);
  Wheel(&bar, -120, Qt::ControlModifier);
  EXPECT_EQ(bar.TrackRange(), -1);
}

TEST(GraphicTrackBar, ZoomedWindowFollowsThePosition) {
  TGraphicTrackBar bar;
  bar.show();
  bar.SetMax(200000000);
  bar.SetPosition(100000000);
  bar.SetEnableTrackRangeChange(true);
  ASSERT_TRUE(bar.ChangeTrackRange(false));
  const int64_t range = bar.TrackRange();
  ASSERT_GT(range, 0);
  // A click at the left end gives the window's min; near its edge the
  // window then scrolls so that a tenth of it stays left of the position.
  const int64_t windowMin = bar.Min();
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(0, 10));
  EXPECT_EQ(bar.Position(), windowMin);
  EXPECT_EQ(bar.Min(), windowMin - int64_t(range * 0.1));
  EXPECT_EQ(bar.Max() - bar.Min(), range);
  // Past the window's max the window moves along, keeping its width.
  bar.SetPosition(bar.Max() + 1000);
  EXPECT_EQ(bar.Max() - bar.Min(), range);
  EXPECT_GE(bar.Max(), bar.Position());
  // Limited at the top of the whole range.
  bar.SetPosition(200000000);
  EXPECT_EQ(bar.Max(), 200000000);
  EXPECT_EQ(bar.Min(), 200000000 - range);
  // Setting a limit shows the whole range again.
  bar.SetMax(300000000);
  EXPECT_EQ(bar.TrackRange(), -1);
  EXPECT_EQ(bar.Min(), 0);
}

// ---- Shading --------------------------------------------------------------------------------

TEST(FaceShading, Round45HalvesAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double x;
    int want;
  } cases[] = {{0, 0},     {0.49, 0},   {0.5, 1},          {1.5, 2},          {2.4, 2},
               {-0.49, 0}, {-0.5, -1},  {-1.5, -2},        {-2.6, -3},        {73.9, 74},
               {nan, 0},   {1e300, INT_MAX}, {-1e300, INT_MIN}, {std::numeric_limits<double>::infinity(), INT_MAX}};
  for (const auto &c : cases) EXPECT_EQ(TGraphicTrackBar::Round45(c.x), c.want) << c.x;
}

TEST(FaceShading, CalcRGBAttenLimitsEachChannel) {
  const struct {
    int r, g, b;
    double a;
    TColor want;
  } cases[] = {
      {128, 128, 128, 0, 0x808080},
      {200, 100, 0, 0.5, 0x0096FF},    // 300 -> 255, 150, 0
      {128, 128, 128, -1, 0x000000},
      {128, 128, 128, -2, 0x000000},  // below 0 -> 0
      {10, 20, 30, 0.25, 0x26190D},    // 10 + 2.5 -> 13, 20 + 5, 30 + 7.5 -> 38
      {128, 128, 128, std::numeric_limits<double>::quiet_NaN(), 0x808080},
      {255, 255, 255, 1e300, 0xFFFFFF},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TGraphicTrackBar::CalcRGBAtten(c.r, c.g, c.b, c.a), c.want) << c.r << " " << c.a;
}

TEST(FaceShading, LightComesFromTheUpperLeftTowardsTheViewer) {
  const double k = 0.5773502692;
  EXPECT_NEAR(TGraphicTrackBar::LightAttenuation(0, 0, 1), k, 1e-9);  // centre
  EXPECT_NEAR(TGraphicTrackBar::LightAttenuation(-1, -1, 1), 3 * k, 1e-9);
  EXPECT_NEAR(TGraphicTrackBar::LightAttenuation(1, 0, 0), -k, 1e-9);  // right edge
  EXPECT_NEAR(TGraphicTrackBar::LightAttenuation(0, 1, 0), -k, 1e-9);  // bottom edge
  EXPECT_NEAR(TGraphicTrackBar::LightAttenuation(-1, 0, 0), k, 1e-9);  // left edge
}

TEST(FaceShading, RoundFaceIsLitFromTheUpperLeft) {
  TGraphicTrackBar bar;
  bar.resize(100, 21);
  bar.SetTickKind(ttRound);
  const QImage &face = bar.RoundTickFace();
  ASSERT_EQ(face.size(), QSize(21, 21));
  // Centre: normal (0, 0, 1), 128 + Round45(128 x 0.577...) = 202.
  EXPECT_EQ(face.pixelColor(10, 10), QColor(202, 202, 202));
  const QColor upperLeft = face.pixelColor(5, 5), lowerRight = face.pixelColor(15, 15);
  EXPECT_GT(upperLeft.red(), lowerRight.red());
  EXPECT_EQ(upperLeft.red(), upperLeft.blue());
}

TEST(FaceShading, DegenerateRoundTicksRenderWithoutFault) {
  // Tiny and odd sizes: half sizes of 0 and rows without a chord.
  for (int side : {0, 1, 2, 3, 4, 5, 8, 9}) {
    TGraphicTrackBar bar;
    bar.resize(50, side);
    bar.SetTickKind(ttRound);
    bar.show();
    bar.grab();
    EXPECT_EQ(bar.RoundTickFace().width(), side);
  }
  TGraphicTrackBar vertical;
  vertical.SetOrientation(trVertical);
  vertical.resize(3, 50);
  vertical.SetTickKind(ttRound);
  vertical.show();
  vertical.grab();
  EXPECT_EQ(vertical.RoundTickFace().width(), 3);
}

TEST(GraphicTrackBar, DisabledRoundTickIsAGreyDisc) {
  QWidget host;
  host.resize(120, 40);
  auto *bar = new TGraphicTrackBar(&host);
  bar->setGeometry(0, 0, 100, 20);
  bar->SetTickColor(0x0000FF);  // red
  bar->SetTickKind(ttRound);
  host.show();
  QImage enabled = bar->grab().toImage();
  const QColor lit = enabled.pixelColor(10, 10);
  EXPECT_GT(lit.red(), lit.green());
  bar->setEnabled(false);
  QImage disabled = bar->grab().toImage();
  // Every pixel of the disc is grey; the corners keep the background.
  int discPixels = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const double dx = x + 0.5 - 10, dy = y + 0.5 - 10;
      if (dx * dx + dy * dy > 8 * 8) continue;
      const QColor c = disabled.pixelColor(x, y);
      EXPECT_TRUE(c.red() == c.green() && c.green() == c.blue()) << x << "," << y;
      ++discPixels;
    }
  EXPECT_GT(discPixels, 150);
  EXPECT_EQ(disabled.pixelColor(0, 0), enabled.pixelColor(0, 0));
  gui::SaveScreenshot(&host, "disabled");
}
