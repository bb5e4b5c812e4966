/*
 * Provides Qt-backed form and frame classes that let event handlers adjust or veto resizes, return
 * a modal result and refuse to close. TForm builds on QDialog. ShowModal runs exec(), and every
 * close, Esc or SetModalResult reaches done(), which asks CloseQuery first. TForm and TFrame both
 * send their resize events through NegotiateResize, which lets OnCanResize change or refuse the
 * new size. OwnerOf looks up the parent chain for the nearest of these classes.
 */
#include "vcl/forms.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QShowEvent>

namespace vcl {

bool TResizeGuard::CanResize(int &width, int &height) {
  bool resize = true;
  if (OnCanResize) OnCanResize(width, height, resize);
  return resize;
}

bool TResizeGuard::NegotiateResize(QWidget *self, const QSize &oldSize, const QSize &newSize) {
  // m_inResize keeps the resize() below from starting a second negotiation. An invalid old size
  // (the first layout) is taken as it is.
  if (m_inResize || !oldSize.isValid()) return false;
  int width = newSize.width(), height = newSize.height();
  bool allowed = CanResize(width, height);
  // A veto snaps back to the old size. For example, if the handler turns 300x200 into 300x250, the
  // target differs from the new size, so the widget is resized and true is returned.
  QSize target = allowed ? QSize(width, height) : oldSize;
  if (target == newSize) return false;
  m_inResize = true;
  self->resize(target);
  m_inResize = false;
  return true;
}

TForm::TForm(QWidget *parent) : QDialog(parent) {}

int TForm::ShowModal() {
  m_modalResult = mrNone;
  m_modal = true;
  exec();
  m_modal = false;
  // A form that ended with no result stored reports mrCancel.
  return m_modalResult == mrNone ? mrCancel : m_modalResult;
}

void TForm::SetModalResult(int result) {
  m_modalResult = result;
  // The result only ends the dialog while it runs modally and is visible; otherwise it is only
  // stored.
  if (result != mrNone && m_modal && isVisible()) done(result);
}

void TForm::SetMessageHandler(TMessageHandler handler) { HandleFromHwnd(Handle())->SetHandler(std::move(handler)); }

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(canClose);
  return canClose;
}

// QDialog turns a close into reject(), which reaches done() and its query.
void TForm::closeEvent(QCloseEvent *event) { QDialog::closeEvent(event); }

void TForm::done(int result) {
  // A refused query keeps the dialog open and clears the result, so exec() goes on.
  if (!CloseQuery()) {
    m_modalResult = mrNone;
    return;
  }
  // A zero result is stored as mrCancel.
  m_modalResult = result == 0 ? mrCancel : result;
  if (OnClose) OnClose();
  QDialog::done(result);
}

void TForm::reject() { done(mrCancel); }

// A form not shown modally is a window of its own, as on the platform the
// forms come from: Esc does not end it.
void TForm::keyPressEvent(QKeyEvent *event) {
  // The event is ignored, so Esc goes on to the parent instead of rejecting the form.
  if (event->matches(QKeySequence::Cancel) && !m_modal && !isModal()) {
    event->ignore();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TForm::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (OnShow) OnShow();
  // Non-spontaneous means the program showed the form, not the window system restoring it.
  if (isWindow() && !event->spontaneous()) KeepOnScreen(this);
}

void TForm::resizeEvent(QResizeEvent *event) {
  if (NegotiateResize(this, event->oldSize(), event->size())) return;
  QDialog::resizeEvent(event);
}

TFrame::TFrame(QWidget *parent) : QWidget(parent) {}

void TFrame::SetMessageHandler(TMessageHandler handler) { HandleFromHwnd(Handle())->SetHandler(std::move(handler)); }

void TFrame::resizeEvent(QResizeEvent *event) {
  if (NegotiateResize(this, event->oldSize(), event->size())) return;
  QWidget::resizeEvent(event);
}

QWidget *OwnerOf(const QWidget *control) {
  if (!control) return nullptr;
  // Returns the nearest ancestor that is a TFrame or TForm, else the control's top-level window.
  for (QWidget *p = control->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<TFrame *>(p) || qobject_cast<TForm *>(p)) return p;
  return control->window();
}

}  // namespace vcl
