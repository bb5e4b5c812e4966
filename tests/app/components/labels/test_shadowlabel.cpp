#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QTest>

#include "gui_test.h"
#include "labels/Ourstatusbar.h"
#include "labels/Shadowlabel.h"

using namespace orvex;

namespace {

void Enter(QWidget *w) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(w, &event);
}

void Leave(QWidget *w) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(w, &event);
}

// Pixels clearly of the colour's hue (text is antialiased).
int CountColour(const QImage &image, const QColor &colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const int d = std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue());
      n += d < 120;
    }
  return n;
}

}  // namespace

TEST(ShadowLabel, StartsAsThePropertyTableSays) {
  TShadowLabel label;
  EXPECT_EQ(label.ShadowXPos(), 0);
  EXPECT_EQ(label.ShadowYPos(), 0);
  EXPECT_FALSE(label.ShadowAllTime());
  EXPECT_FALSE(label.PressDown());
  EXPECT_EQ(label.Alignment(), taLeftJustify);
  EXPECT_EQ(label.LineSpace(), 2);
  EXPECT_EQ(label.ShadowColor(), clBlack);
  EXPECT_EQ(label.FontUseSystem(), sftNone);
  EXPECT_TRUE(label.AutoSize());
  EXPECT_TRUE(label.WideCaption().isEmpty());
}

TEST(ShadowLabel, NegativeShadowOffsetsAreIgnored) {
  TShadowLabel label;
  label.SetWideCaption(QStringLiteral("Exit"));
  label.SetShadowXPos(3);
  label.SetShadowYPos(2);
  const QSize before = label.size();
  label.SetShadowXPos(-1);
  label.SetShadowYPos(-1);
  EXPECT_EQ(label.ShadowXPos(), 3);
  EXPECT_EQ(label.ShadowYPos(), 2);
  EXPECT_EQ(label.size(), before);
}

TEST(ShadowLabel, AutoSizeFitsTheTextAndNeverGoesBelowTenByTen) {
  const QFontMetrics fm(TShadowLabel().CanvasFont());
  const struct {
    const char *caption;
    int shadowX, shadowY, lineSpace;
    QSize want;
  } cases[] = {
      {"", 0, 0, 2, QSize(10, 10)},
      {".", 0, 0, 2, QSize(std::max(10, fm.horizontalAdvance(".")), std::max(10, fm.height()))},
      {"Real-Time Editor", 2, 1, 2, QSize(fm.horizontalAdvance("Real-Time Editor") + 2, fm.height() + 1)},
      {"one\ntwo lines", 0, 3, 2,
       QSize(fm.horizontalAdvance("two lines"), 2 * fm.height() + 2 + 3)},
      {"a\r\nb\rc", 0, 0, 5, QSize(10, 3 * fm.height() + 2 * 5)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.caption);
    TShadowLabel label;
    label.SetShadowXPos(c.shadowX);
    label.SetShadowYPos(c.shadowY);
    label.SetLineSpace(c.lineSpace);
    label.SetWideCaption(QString::fromUtf8(c.caption));
    EXPECT_EQ(label.size().expandedTo(QSize(10, 10)), c.want.expandedTo(QSize(10, 10)));
    EXPECT_GE(label.width(), 10);
    EXPECT_GE(label.height(), 10);
  }
}

TEST(ShadowLabel, RightAlignedLabelKeepsItsRightEdge) {
  QWidget host;
  auto *label = new TShadowLabel(&host);
  label->SetAlignment(taRightJustify);
  label->SetWideCaption(QStringLiteral("Tools"));
  label->move(200, 10);
  const int right = label->x() + label->width();
  label->SetWideCaption(QStringLiteral("Tools and more text"));
  EXPECT_EQ(label->x() + label->width(), right);
}

TEST(ShadowLabel, LongLinesAreShortenedWithDots) {
  const QString text = QStringLiteral("A rather long caption that does not fit");
  for (int width : {40, 60, 5}) {
    SCOPED_TRACE(width);
    TShadowLabel label;
    label.SetAutoSize(false);
    label.SetWideCaption(text + QStringLiteral("\nok"));
    label.resize(width, 40);
    const QFontMetrics fm(label.CanvasFont());
    // The longest prefix whose width with "..." is below the control's.
    QString want;
    for (int n = int(text.size()) - 1; n >= 0; --n) {
      const QString candidate = text.left(n) + QStringLiteral("...");
      if (n > 0 && fm.horizontalAdvance(candidate) < width) {
        want = candidate;
        break;
      }
    }
    const QStringList lines = label.DrawnLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], want);
    EXPECT_EQ(lines[1], fm.horizontalAdvance("ok") < width ? QStringLiteral("ok") : lines[1]);
  }
  // Right-aligned or auto-sized labels are not shortened.
  TShadowLabel right;
  right.SetAutoSize(false);
  right.SetAlignment(taRightJustify);
  right.SetWideCaption(text);
  right.resize(40, 20);
  EXPECT_EQ(right.DrawnLines().value(0), text);
}

TEST(ShadowLabel, ShadowShowsOnlyWhileHoveredAndLeavingClearsThePress) {
  QWidget host;
  host.resize(200, 60);
  auto *label = new TShadowLabel(&host);
  QFont font = label->font();
  font.setPointSize(16);
  label->setFont(font);
  label->SetWideCaption(QStringLiteral("Shadow"));
  label->SetShadowXPos(1);
  label->SetShadowYPos(1);
  label->SetShadowColor(0x0000FF);  // red
  label->SetFontColor(0xFF0000);    // blue
  label->SetPressDown(true);
  int enters = 0, leaves = 0;
  label->OnMouseEnter = [&](QObject *) { ++enters; };
  label->OnMouseLeave = [&](QObject *) { ++leaves; };
  host.show();
  const QColor red(255, 0, 0);
  EXPECT_EQ(CountColour(label->grab().toImage(), red), 0);
  Enter(label);
  EXPECT_TRUE(label->Hovered());
  EXPECT_GT(CountColour(label->grab().toImage(), red), 10);
  gui::SaveScreenshot(&host, "hover");
  QTest::mousePress(label, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(label->Pressed());
  // Pressed: the text once, at the shadow offset, in the font colour.
  EXPECT_EQ(CountColour(label->grab().toImage(), red), 0);
  Leave(label);
  EXPECT_FALSE(label->Hovered());
  EXPECT_FALSE(label->Pressed());
  EXPECT_EQ(CountColour(label->grab().toImage(), red), 0);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(leaves, 1);
  // ShadowAllTime shows it without the mouse.
  label->SetShadowAllTime(true);
  EXPECT_GT(CountColour(label->grab().toImage(), red), 10);
  // Disabled: no enter and leave events.
  label->setEnabled(false);
  Enter(label);
  Leave(label);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(leaves, 1);
}

TEST(ShadowLabel, ReleaseClearsThePressAndClicks) {
  TShadowLabel label;
  label.SetWideCaption(QStringLiteral("Exit"));
  label.SetPressDown(true);
  label.show();
  int clicks = 0;
  label.OnClick = [&](QObject *) { ++clicks; };
  QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(label.Pressed());
  QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_FALSE(label.Pressed());
  EXPECT_EQ(clicks, 1);
  label.SetPressDown(false);
  QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_FALSE(label.Pressed());
}

TEST(ShadowLabel, LinesFollowTheCaptionUnlessLocked) {
  TShadowLabel label;
  label.SetWideCaption(QStringLiteral("one\ntwo"));
  EXPECT_EQ(label.WideLines(), QStringList({"one", "two"}));
  label.SetLockText(true);
  label.SetWideCaption(QStringLiteral("three"));
  EXPECT_EQ(label.WideLines(), QStringList({"one", "two"}));  // locked with more than one line
  label.SetWideLines({QStringLiteral("single")});
  label.SetWideCaption(QStringLiteral("four"));
  EXPECT_EQ(label.WideLines(), QStringList({"four"}));  // a single line is not kept
  // A font change rebuilds the lines too.
  label.SetLockText(false);
  label.SetWideLines({QStringLiteral("x"), QStringLiteral("y")});
  QFont f = label.font();
  f.setPointSize(f.pointSize() + 3);
  label.setFont(f);
  EXPECT_EQ(label.WideLines(), QStringList({"four"}));
  // Caption in the 8-bit encoding.
  label.SetCaption("Tools");
  EXPECT_EQ(label.WideCaption(), QStringLiteral("Tools"));
  EXPECT_EQ(label.Caption(), "Tools");
}

TEST(ShadowLabel, SystemFontsChangeTheMeasure) {
  TShadowLabel label;
  label.SetWideCaption(QStringLiteral("Status"));
  for (TSystemFontType type : {sftCaption, sftSmCaption, sftMenu, sftStatus, sftMessage, sftNone}) {
    label.SetFontUseSystem(type);
    const QFontMetrics fm(label.CanvasFont());
    EXPECT_EQ(label.width(), std::max(10, fm.horizontalAdvance(QStringLiteral("Status")))) << type;
  }
}

TEST(OurStatusBar, ImageCountMessageBecomesAnEvent) {
  TOurStatusBar bar;
  QObject *sender = nullptr;
  WPARAM frame = 0;
  LPARAM count = 0;
  bar.OnImageCountNotify = [&](QObject *s, WPARAM f, LPARAM c) {
    sender = s;
    frame = f;
    count = c;
  };
  UINT other = 0;
  bar.OnMessage = [&](vcl::TMessage &m) {
    other = m.Msg;
    return true;
  };
  EXPECT_EQ(DM_IMAGECOUNTNOTIFY, 0x8005u);
  vcl::SendMessageW(bar.Handle(), DM_IMAGECOUNTNOTIFY, 7, 42);
  EXPECT_EQ(sender, &bar);
  EXPECT_EQ(frame, 7u);
  EXPECT_EQ(count, 42);
  // Posted messages arrive through the event loop.
  vcl::PostWindowMessage(bar.Handle(), DM_IMAGECOUNTNOTIFY, 1, 3);
  vcl::PostWindowMessage(bar.Handle(), WM_APP + 6, 0, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return count == 3 && other == WM_APP + 6; }));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(other, UINT(WM_APP + 6));
}
