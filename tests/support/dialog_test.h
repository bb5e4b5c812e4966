// Driving Qt's real dialogs in a test: the accept button of a file dialog,
// and a watchdog so that a dialog the test failed to answer is closed and
// reported instead of waiting forever.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTimer>

namespace gui {

// The accept ("Save"/"Open") button of a file dialog's button box.
inline QAbstractButton *AcceptButton(QFileDialog *dialog) {
  auto *box = dialog ? dialog->findChild<QDialogButtonBox *>() : nullptr;
  if (!box) return nullptr;
  for (QAbstractButton *b : box->buttons())
    if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) return b;
  return nullptr;
}

// Rejects every visible dialog after ms (a failure of the test) unless
// stopped or destroyed first.
class TDialogWatchdog {
 public:
  explicit TDialogWatchdog(int ms = 20000) {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [] {
      ADD_FAILURE() << "a dialog was not answered";
      for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible()) d->reject();
    });
    m_timer.start(ms);
  }
  void Stop() { m_timer.stop(); }

 private:
  QTimer m_timer;
};

}  // namespace gui
