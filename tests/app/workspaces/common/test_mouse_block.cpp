// The mouse-wheel block: a wheel notch steps one frame, and notches that
// arrive while the step pumps messages are dropped rather than stepping
// again inside it (or piling up behind it).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <vector>

#include "MouseBlock.h"
#include "vcl/messages.h"

namespace {

// A track bar stand-in: each wheel notch performs one frame step, which
// pumps the message queue while it waits for its frame, as the player's
// step does.
class TStepper : public QWidget {
 public:
  bool block = true;
  int steps = 0, depth = 0, maxDepth = 0;

 protected:
  void wheelEvent(QWheelEvent *) override {
    if (block) SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 0);
    ++steps;
    maxDepth = std::max(maxDepth, ++depth);
    for (int i = 0; i < 5; ++i) QApplication::processEvents();  // waiting for the frame
    --depth;
    if (block) SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 1);
  }
};

class TWheelCounter : public QWidget {
 public:
  int wheels = 0;

 protected:
  void wheelEvent(QWheelEvent *) override { ++wheels; }
};

void SendNotch(QWidget *target) {
  const QPointF at(5, 5);
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &event);
}

// The mouse: each queued notch arrives when the event loop turns, as input
// arrives from the window system, also inside a step's message pump (one
// timer per notch: Qt never runs one timer inside its own slot).
class TWheelDevice {
 public:
  TWheelDevice(QWidget *target, int notches) : pending(notches) {
    for (int i = 0; i < notches; ++i) {
      auto timer = std::make_unique<QTimer>();
      timer->setSingleShot(true);
      timer->setInterval(0);
      QObject::connect(timer.get(), &QTimer::timeout, [this, target] {
        --pending;
        SendNotch(target);
      });
      timer->start();
      m_timers.push_back(std::move(timer));
    }
  }
  int pending;

 private:
  std::vector<std::unique_ptr<QTimer>> m_timers;
};

void PostNotch(QWidget *target) {
  TWheelDevice device(target, 1);
  for (int i = 0; i < 50 && device.pending > 0; ++i) QApplication::processEvents();
}

TEST(MouseBlock, FastNotchesStepOneFrameEachAndNeverPileUp) {
  for (const bool block : {true, false}) {
    TStepper stepper;
    stepper.block = block;
    stepper.resize(100, 20);
    stepper.show();
    {
      // Three notches, faster than one step takes.
      TWheelDevice device(&stepper, 3);
      for (int i = 0; i < 50 && device.pending > 0; ++i) QApplication::processEvents();
      ASSERT_EQ(0, device.pending);
    }
    if (block) {
      EXPECT_EQ(1, stepper.steps) << "notches during the step are dropped";
      EXPECT_EQ(1, stepper.maxDepth);
      EXPECT_FALSE(MouseMessageBlockInstalled());
      // The block is gone: the next notch steps again.
      PostNotch(&stepper);
      EXPECT_EQ(2, stepper.steps);
    } else {
      // What the block prevents: steps nested inside steps.
      EXPECT_EQ(3, stepper.steps);
      EXPECT_EQ(3, stepper.maxDepth);
    }
  }
}

TEST(MouseBlock, WhileInstalledEveryWindowLosesTheBlockedMessageOnly) {
  TWheelCounter a, b;
  a.show();
  b.show();
  ASSERT_TRUE(SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 0));
  EXPECT_EQ(1, MouseMessageBlockProc(HC_ACTION, WM_MOUSEWHEEL, 0));
  EXPECT_EQ(0, MouseMessageBlockProc(HC_ACTION, WM_MOUSEMOVE, 0));
  EXPECT_EQ(0, MouseMessageBlockProc(1, WM_MOUSEWHEEL, 0)) << "only HC_ACTION is swallowed";
  PostNotch(&a);
  PostNotch(&b);
  QApplication::processEvents();
  EXPECT_EQ(0, a.wheels);
  EXPECT_EQ(0, b.wheels);
  ASSERT_TRUE(SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 1));
  EXPECT_EQ(0, MouseMessageBlockProc(HC_ACTION, WM_MOUSEWHEEL, 0));
  EXPECT_FALSE(SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 1)) << "nothing left to remove";
  // Removal restores the messages at once.
  PostNotch(&a);
  PostNotch(&b);
  QApplication::processEvents();
  EXPECT_EQ(1, a.wheels);
  EXPECT_EQ(1, b.wheels);
}

}  // namespace
