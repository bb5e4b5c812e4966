// Forms and frames with the class library's modal protocol.
//
// TForm is a QDialog that runs modally through ShowModal and answers the
// ModalResult that closed it: setting a non-zero ModalResult on a modal form
// closes it (as a button with that ModalResult does). Closing a form asks
// CloseQuery / OnCloseQuery first; a veto keeps it open. Qt has no veto on
// resizing, so CanResize / OnCanResize run after a resize and put the form
// back to the size they allow (the program's "vetoes" take effect one event
// later than on Windows, with no flicker offscreen).
//
// Esc is Cancel only on a form shown modally (QDialog would close any form
// on it, a main window included); a form shown on its own ignores it.
//
// Everything here runs on the user-interface thread.
#pragma once

#include <QDialog>
#include <QMargins>
#include <QSize>
#include <QWidget>
#include <functional>

#include "vcl/messages.h"

namespace vcl {

enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrAll = 8,
  mrNoToAll = 9,
  mrYesToAll = 10,
};

// Shared by forms and frames: the resize negotiation.
class TResizeGuard {
 public:
  // Called with the proposed client size; may change it. false keeps the
  // old size.
  std::function<void(int &width, int &height, bool &resize)> OnCanResize;

 protected:
  // Call from resizeEvent; returns true when the widget was put back.
  bool NegotiateResize(QWidget *self, const QSize &oldSize, const QSize &newSize);
  virtual bool CanResize(int &width, int &height);
  virtual ~TResizeGuard() = default;

 private:
  bool m_inResize = false;
};

class TForm : public QDialog, public TResizeGuard {
  Q_OBJECT
 public:
  explicit TForm(QWidget *parent = nullptr);

  HWND Handle() { return HandleOf(this); }

  // Shows the form modally; returns the ModalResult that closed it
  // (mrCancel when it was closed otherwise).
  int ShowModal();
  int ModalResult() const { return m_modalResult; }
  // Non-zero on a modal form that is showing: closes it (subject to
  // CloseQuery).
  void SetModalResult(int result);

  // Fires before closing; set canClose false to keep the form open.
  std::function<void(bool &canClose)> OnCloseQuery;
  std::function<void()> OnShow;
  std::function<void()> OnClose;

  // Messages sent or posted to this form's handle.
  void SetMessageHandler(TMessageHandler handler);

 protected:
  virtual bool CloseQuery();
  void closeEvent(QCloseEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void done(int result) override;
  void reject() override;

 private:
  int m_modalResult = mrNone;
  bool m_modal = false;
};

// A frame: a widget placed on a form.
class TFrame : public QWidget, public TResizeGuard {
  Q_OBJECT
 public:
  explicit TFrame(QWidget *parent = nullptr);
  HWND Handle() { return HandleOf(this); }
  void SetMessageHandler(TMessageHandler handler);

 protected:
  void resizeEvent(QResizeEvent *event) override;
};

// Top-level windows and their screen. The frame is what the window system
// draws around a window: what it has reported, else another shown window's,
// else a guess from the style's title bar (on X11 a window has no frame
// before it is first shown).
QMargins WindowFrameMargins(const QWidget *window);
// The largest client size a top-level window can have on its screen: the
// screen's available area less the window's frame.
QSize AvailableClientSize(const QWidget *window);
// Keeps a top-level window that is neither maximised nor full screen inside
// its screen's available area, its frame included: a larger one is cut to
// that area (not below its minimum size), one partly outside is moved in.
// Forms do this whenever they are shown.
void KeepOnScreen(QWidget *window);

// The form or frame that holds a control (the nearest one among its
// parents; its window when there is none): the owner whose controls make up
// a button group.
QWidget *OwnerOf(const QWidget *control);

}  // namespace vcl
