// Forms, the prompt service, message boxes, menus, the application hook and
// the in-process drag manager.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "gui_test.h"
#include "vcl/forms.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"
#include "vcl/threads.h"
#include "vcl/windows.h"
#include "win32/filtermessages.h"
#include "win32/win32.h"

using namespace vcl;

namespace {

// The OK button's click handler sets mrOk through SetModalResult. The click itself is queued with
// a zero-delay timer in OnShow, so it runs from ShowModal's own event loop once the form is up and
// not before ShowModal starts waiting.
TEST(Forms, ShowModalReturnsTheModalResultThatClosedIt) {
  TForm form;
  form.setWindowTitle("Option");
  auto *ok = new QPushButton("OK", &form);
  QObject::connect(ok, &QPushButton::clicked, &form, [&] { form.SetModalResult(mrOk); });
  bool shown = false;
  form.OnShow = [&] {
    shown = true;
    QTimer::singleShot(0, [&] {
      gui::SaveScreenshot(&form);
      QTest::mouseClick(ok, Qt::LeftButton);
    });
  };
  // The form must be hidden again once ShowModal returns the result that closed it.
  EXPECT_EQ(form.ShowModal(), mrOk);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(form.isVisible());

  // Closed by the window manager: mrCancel.
  form.OnShow = [&] { QTimer::singleShot(0, [&] { form.close(); }); };
  // close() sets no modal result, and the test expects ShowModal to report that as mrCancel.
  EXPECT_EQ(form.ShowModal(), mrCancel);
}

// OnCloseQuery is asked on each SetModalResult and can keep the form open by leaving canClose
// false.
TEST(Forms, CloseQueryVetoKeepsTheFormOpen) {
  TForm form;
  int asked = 0;
  // The first request gives asked = 1, and 1 >= 2 is false, so it is vetoed. The second gives
  // asked = 2, and 2 >= 2 is true, so it is allowed.
  form.OnCloseQuery = [&](bool &canClose) { canClose = ++asked >= 2; };
  form.OnShow = [&] {
    QTimer::singleShot(0, [&] {
      // After the veto the form stays visible and its ModalResult is reset to mrNone, so ShowModal
      // keeps waiting until mrNo is set.
      form.SetModalResult(mrYes);  // vetoed
      EXPECT_TRUE(form.isVisible());
      EXPECT_EQ(form.ModalResult(), mrNone);
      form.SetModalResult(mrNo);  // allowed
    });
  };
  EXPECT_EQ(form.ShowModal(), mrNo);
  // Two calls to SetModalResult mean exactly two questions, so the veto is not asked again on
  // close.
  EXPECT_EQ(asked, 2);
}

// Esc is Cancel on a form shown modally (ShowModal or any modal showing);
// a form shown on its own (a main window) stays open, and the key goes on
// to the form's parent.
TEST(Forms, EscapeCancelsOnlyAModalForm) {
  // The form is shown with show() and not ShowModal, so it acts as a main window and Esc must not
  // close it.
  TForm form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  bool closed = false;
  form.OnClose = [&] { closed = true; };
  QTest::keyClick(&form, Qt::Key_Escape);
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(closed);
  // A focused child control with StrongFocus checks that Esc typed inside the form is not turned
  // into Cancel either.
  auto *edit = new QWidget(&form);
  edit->setFocusPolicy(Qt::StrongFocus);
  edit->show();
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_TRUE(form.isVisible()) << "from a control of the form";
  // The Esc handling must not block an explicit close, so OnClose still fires here.
  form.close();
  EXPECT_TRUE(closed) << "closing it still closes it";

  // A form inside another widget passes Esc on to it.
  QWidget outer;
  int outerEscapes = 0;
  // The filter counts Esc presses that reach the outer widget. It returns false so the event goes
  // on unchanged.
  struct TOuterKeys : QObject {
    int &count;
    explicit TOuterKeys(int &c) : count(c) {}
    bool eventFilter(QObject *, QEvent *e) override {
      if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) ++count;
      return false;
    }
  } keys(outerEscapes);
  outer.installEventFilter(&keys);
  auto *inner = new TForm(&outer);
  // The Qt::Widget flag makes the TForm a plain child rather than a window. Esc on it should then
  // go on to the parent, counted exactly once.
  inner->setWindowFlags(Qt::Widget);
  outer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&outer));
  QTest::keyClick(inner, Qt::Key_Escape);
  EXPECT_TRUE(inner->isVisible());
  EXPECT_EQ(1, outerEscapes);

  // Shown modally: Esc answers mrCancel.
  form.OnClose = nullptr;
  // Sent from the modal loop through a zero timer, Esc makes ShowModal return mrCancel and hides
  // the form.
  form.OnShow = [&] { QTimer::singleShot(0, [&] { QTest::keyClick(&form, Qt::Key_Escape); }); };
  EXPECT_EQ(mrCancel, form.ShowModal());
  EXPECT_FALSE(form.isVisible());
  form.OnShow = nullptr;
  // An ApplicationModal show() without ShowModal also counts as modal, so Esc closes the form here
  // too.
  form.setWindowModality(Qt::ApplicationModal);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::keyClick(&form, Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible()) << "a modal showing without ShowModal";
}

TEST(Forms, CanResizeLimitsAndVetoesSizes) {
  TForm form;
  form.resize(300, 200);
  form.show();
  QTRY_VERIFY(form.isVisible());
  // OnCanResize receives the requested width and height by reference. It can rewrite them, or set
  // resize to false to refuse the change entirely.
  form.OnCanResize = [](int &w, int &h, bool &resize) {
    if (w < 200) resize = false;  // veto
    h = 200;                      // fixed height
  };
  // A request of 400x500 passes the width check, but the height is forced to 200, so the form ends
  // up 400x200.
  form.resize(400, 500);
  EXPECT_EQ(form.size(), QSize(400, 200));
  // Width 100 is below 200, so the request is vetoed and the size stays 400x200.
  form.resize(100, 200);
  EXPECT_EQ(form.size(), QSize(400, 200));
}

TEST(Prompts, ScriptedServiceAnswersInOrderAndRecordsQuestions) {
  // Answers are queued per kind and consumed in order by the matching prompt call.
  TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDNO);
  prompts.AnswerInputBox(QString("New Folder"));
  QWidget panel;
  // The save answer gives a file name, a filter index and an inspect hook. The hook runs with the
  // dialog settings the caller passed in, here to check the extra panel.
  prompts.AnswerSaveFile(QString("/tmp/out.mpg"), 2, [&](TFileDialog &d) { EXPECT_EQ(d.ExtraPanel, &panel); });

  EXPECT_EQ(Prompts().MessageBox(nullptr, "Overwrite?", "Save", MB_YESNO), IDNO);
  EXPECT_EQ(Prompts().InputBox(nullptr, "Rename", "Name:", "x"), std::optional<QString>("New Folder"));
  TFileDialog save;
  save.Title = "Save As";
  save.Filter = "MPEG|*.mpg|VOB|*.vob";
  save.ExtraPanel = &panel;
  ASSERT_TRUE(Prompts().SaveFile(nullptr, save));
  EXPECT_EQ(save.FileName, "/tmp/out.mpg");
  EXPECT_EQ(save.FilterIndex, 2);
  // Nothing queued: answered as cancelled, never waits.
  TFileDialog open;
  // With no open-file answer queued, OpenFile returns false at once. The question is counted in
  // Unanswered.
  EXPECT_FALSE(Prompts().OpenFile(nullptr, open));
  EXPECT_EQ(prompts.Unanswered(), 1u);
  // Every question is recorded, answered or not: message box, input box, save and open. So entry 2
  // is the save dialog, and its caption is the dialog's Title.
  ASSERT_EQ(prompts.Asked().size(), 4u);
  EXPECT_EQ(prompts.Asked()[0].text, "Overwrite?");
  EXPECT_EQ(prompts.Asked()[2].caption, "Save As");
}

TEST(Prompts, MessageBoxesOfAnyThreadGoThroughTheService) {
  // InstallMessageHandlers routes MessageBoxW calls into the prompt service, including calls from
  // other threads.
  InstallMessageHandlers();
  TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDRETRY);
  prompts.AnswerMessageBox(IDOK);
  std::atomic<int> answer{0};
  // The worker blocks in MessageBoxW. The main thread waits with WaitFor until the answer is
  // stored, and joins only afterwards.
  std::thread worker([&] { answer = MessageBoxW(nullptr, u"Disk full", u"Writer", MB_RETRYCANCEL); });
  ASSERT_TRUE(WaitFor([&] { return answer != 0; }, 10000));
  worker.join();
  EXPECT_EQ(answer, IDRETRY);
  // A filter's message is posted, never waited for.
  std::thread([] { RaiseFilterMessage(E_FAIL, u"Render_Nerithon", u"ShowHresultMessage", MB_OK); }).join();
  // The filter message is posted rather than waited for, so the second record appears only after
  // events run. QTRY_COMPARE retries until it does.
  QTRY_COMPARE(prompts.Asked().size(), size_t(2));
  EXPECT_EQ(prompts.Asked()[1].text, "Render_Nerithon");
  // The handlers are reset so that later tests no longer route message boxes into this scripted
  // service.
  SetMessageBoxHandler(nullptr);
  SetFilterMessageHandler(nullptr);
}

// A dialog that was not found is closed, so the test fails instead of hanging.
void CloseDialogs() {
  // Every visible top-level dialog is rejected, so the blocking call under test returns and the
  // test fails instead of waiting forever.
  ADD_FAILURE() << "no modal dialog";
  for (QWidget *w : QApplication::topLevelWidgets())
    if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible()) d->reject();
}

// The Qt service itself, driven the way a user would: the dialogs are found
// as the active modal widget and answered.
TEST(Prompts, QtServiceShowsRealDialogsWithTheExtraPanel) {
  TQtPromptService qt;
  QWidget owner;
  QWidget holder;
  // The panel belongs to holder. While the dialog is open it sits inside the dialog, and
  // afterwards it must be back under holder.
  auto *panel = new QWidget(&holder);
  panel->setObjectName("OptionPanel");
  const QString dir = QDir(gui::TestHome()).filePath("dialogs");
  QDir().mkpath(dir);
  bool sawPanel = false;
  // The answer is queued before SaveFile blocks. It then runs from the dialog's event loop, where
  // the dialog is the active modal widget.
  QTimer::singleShot(0, [&] {
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    // If no file dialog is found, CloseDialogs fails the test and closes whatever dialog is open.
    if (!dialog) return CloseDialogs();
    sawPanel = dialog->findChild<QWidget *>("OptionPanel") == panel && panel->isVisible();
    EXPECT_EQ(dialog->windowTitle(), "Save As");
    gui::SaveScreenshot(dialog);
    // The name is chosen without an extension. DefaultExt "mpg" is then appended, giving dir +
    // "/movie.mpg".
    dialog->selectFile(dir + "/movie");
    QMetaObject::invokeMethod(dialog, "accept");
  });
  TFileDialog save;
  save.Title = "Save As";
  save.InitialDir = dir;
  save.Filter = "MPEG|*.mpg|VOB|*.vob";
  save.DefaultExt = "mpg";
  save.ExtraPanel = panel;
  ASSERT_TRUE(qt.SaveFile(&owner, save));
  EXPECT_TRUE(sawPanel);
  EXPECT_EQ(save.FileName, dir + "/movie.mpg") << "the default extension is added";
  // FilterIndex counts filter pairs from 1, so the untouched first pair "MPEG|*.mpg" reports 1.
  EXPECT_EQ(save.FilterIndex, 1);
  EXPECT_EQ(panel->parentWidget(), &holder) << "the panel goes back to its owner";

  QTimer::singleShot(0, [&] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box) return CloseDialogs();
    EXPECT_EQ(box->text(), "Replace the file?");
    // Clicking the button whose text is "&No" must come back from MessageBox as IDNO.
    for (QAbstractButton *b : box->buttons())
      if (b->text() == "&No") b->click();
  });
  EXPECT_EQ(qt.MessageBox(&owner, "Replace the file?", "Save", MB_YESNO | MB_ICONQUESTION), IDNO);
}

// Escape in a message box answers Cancel where the box has one, OK where OK
// is its only button, and nothing in a Yes/No box, as on the platform the
// program was designed for.
TEST(Prompts, EscapeInAMessageBox) {
  TQtPromptService qt;
  QWidget owner;
  // Each case lists a button set, the answer expected after Esc, and whether Esc alone closed the
  // box.
  struct Case {
    UINT type;
    int answer;
    bool closedByEscape;
  } cases[] = {
      {MB_OKCANCEL, IDCANCEL, true},
      {MB_OK, IDOK, true},
      {MB_YESNOCANCEL | MB_ICONQUESTION, IDCANCEL, true},
      {MB_RETRYCANCEL, IDCANCEL, true},
      {MB_YESNO | MB_ICONQUESTION, IDNO, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    bool open = false;
    QTimer::singleShot(0, [&] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box) return CloseDialogs();
      // If Esc closed the box, the returned answer comes from Esc alone.
      QTest::keyClick(box, Qt::Key_Escape);
      open = box->isVisible();
      if (!open) return;
      // If the box stays open, as with Yes/No, the No button is clicked so the call returns IDNO.
      // Any other box is rejected.
      for (QAbstractButton *b : box->buttons())
        if (b->text() == "&No") return b->click();
      box->reject();
    });
    EXPECT_EQ(c.answer, qt.MessageBox(&owner, "Go on?", "Question", c.type));
    EXPECT_EQ(!c.closedByEscape, open);
  }
}

TEST(Prompts, ProgramMessageTexts) {
  // The registered program texts are looked up by HRESULT. A code without registered text gives an
  // empty string, while the common E_FAIL still has one.
  RegisterProgramMessages();
  EXPECT_EQ(HResultText(static_cast<HRESULT>(0xC0040316)), "Different Video Frames/Second.");
  EXPECT_EQ(HResultText(static_cast<HRESULT>(0x80040503)), "CMpegInformation::GetFileType None Type");
  EXPECT_FALSE(HResultText(E_FAIL).isEmpty());
  EXPECT_TRUE(HResultText(static_cast<HRESULT>(0xC00403FF)).isEmpty());
}

TEST(Menus, RadioGroupsAndTags) {
  QMenu menu;
  int clicked = 0;
  // The two items share group 3 and pass true, and the test expects them to act as a radio group.
  // The handler stores the triggered item's tag, read back through MenuTag.
  QAction *a = AddMenuItem(&menu, "Stream 1", 1, [&](QAction *x) { clicked = MenuTag(x); }, 3, true);
  QAction *b = AddMenuItem(&menu, "Stream 2", 2, [&](QAction *x) { clicked = MenuTag(x); }, 3, true);
  AddMenuItem(&menu, "-", 0);
  QAction *c = AddMenuItem(&menu, "Full screen", 9);
  a->trigger();
  EXPECT_TRUE(a->isChecked());
  b->trigger();
  EXPECT_EQ(clicked, 2);
  EXPECT_TRUE(b->isChecked());
  // Triggering b must uncheck a, because only one item per group stays checked.
  EXPECT_FALSE(a->isChecked()) << "one checked item per group";
  // An item added with only a caption and a tag is not checkable, and FindMenuItem finds it by tag
  // 9.
  EXPECT_FALSE(c->isCheckable());
  EXPECT_EQ(FindMenuItem(&menu, 9), c);
}

TEST(Hooks, ApplicationHookSeesKeysOfEveryWidget) {
  QWidget w;
  w.show();
  TApplicationHook hook;
  int altEnter = 0;
  // The hook sees key presses sent to any widget. Only Alt+Return is counted and returns true.
  // Plain Return returns false, so altEnter ends at 1.
  hook.OnKey = [&](QWidget *, QKeyEvent *e) {
    if (e->key() == Qt::Key_Return && (e->modifiers() & Qt::AltModifier)) {
      ++altEnter;
      return true;
    }
    return false;
  };
  QTest::keyClick(&w, Qt::Key_Return, Qt::AltModifier);
  QTest::keyClick(&w, Qt::Key_Return);
  EXPECT_EQ(altEnter, 1);
}

TEST(Hooks, TimerClipboardAndCursor) {
  TTimer timer;
  int ticks = 0;
  // The handler disables the timer on the third tick, so the count stops at exactly 3 and
  // Enabled() reads false.
  timer.OnTimer = [&] {
    if (++ticks == 3) timer.SetEnabled(false);
  };
  timer.SetInterval(5);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  QTRY_COMPARE(ticks, 3);
  EXPECT_FALSE(timer.Enabled());

  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(qRgb(10, 200, 30));
  CopyImageToClipboard(picture);
  // The clipboard image is converted to RGB32 before comparing, since the clipboard may hand the
  // image back in another format.
  EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), picture);
  CopyTextToClipboard("00:01:02.03");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "00:01:02.03");

  QImage mask(8, 8, QImage::Format_RGB32);
  mask.fill(Qt::black);
  // A white mask pixel makes that cursor pixel transparent (alpha 0). Black pixels stay opaque
  // (alpha 255). The hot spot is the given (3, 4).
  mask.setPixel(0, 0, qRgb(255, 255, 255));  // set: transparent
  QCursor cursor = CursorFromPicture(picture, 3, 4, mask);
  EXPECT_EQ(cursor.hotSpot(), QPoint(3, 4));
  EXPECT_EQ(cursor.pixmap().size(), QSize(8, 8));
  EXPECT_EQ(cursor.pixmap().toImage().pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(cursor.pixmap().toImage().pixelColor(1, 1).alpha(), 255);
}

// The test target records the source and point of a drop. Its accept field decides what DragOver
// answers.
struct DropZone : IDragTarget {
  bool accept = true;
  QObject *dropped = nullptr;
  QPoint at;
  bool DragOver(QObject *, const QPoint &) override { return accept; }
  void DragDrop(QObject *source, const QPoint &p) override {
    dropped = source;
    at = p;
  }
};

TEST(Hooks, InProcessDragDropsOnTheRegisteredTarget) {
  QWidget form, source;
  auto *target = new QWidget(&form);
  auto *child = new QWidget(target);
  target->setGeometry(10, 10, 100, 100);
  child->setGeometry(5, 5, 20, 20);
  DropZone zone;
  TDragManager &drag = TDragManager::Instance();
  drag.Register(target, &zone);
  bool ended = false;
  drag.OnEndDrag = [&](QObject *, bool dropped) { ended = dropped; };
  drag.BeginDrag(&source);
  // Over and Drop on the child reach the target registered on its parent. Point (1, 1) in the
  // child, which sits at (5, 5), maps to (6, 6) in the target.
  EXPECT_TRUE(drag.Over(child, QPoint(1, 1)));
  EXPECT_TRUE(drag.Drop(child, QPoint(1, 1)));
  EXPECT_EQ(zone.dropped, &source);
  EXPECT_EQ(zone.at, QPoint(6, 6)) << "point in the target's coordinates";
  EXPECT_TRUE(ended);
  EXPECT_FALSE(drag.Dragging());
  zone.accept = false;
  drag.BeginDrag(&source);
  // With accept false, Drop returns false for the source.
  EXPECT_FALSE(drag.Drop(target, QPoint(1, 1)));
  // TDragManager is one shared instance, so the target and OnEndDrag are cleared for the tests
  // that follow.
  drag.Unregister(target);
  drag.OnEndDrag = nullptr;
}

// A drop may ask the user (a modal question) under the busy cursor of the
// work it starts: the drag has ended by then, so the pointer moving over the
// program while the question waits drives no drag, and every cursor is back
// as it was afterwards.
TEST(Hooks, DropThatAsksTheUserRunsAfterTheDragEnded) {
  QWidget form;
  form.resize(300, 120);
  auto *button = new QPushButton("Button", &form);
  button->setGeometry(10, 10, 80, 30);
  auto *target = new QWidget(&form);
  target->setGeometry(150, 10, 100, 100);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // This target's drop mimics a question under a busy cursor: it pushes a wait cursor and then
  // opens a TQuestionCursor scope.
  struct AskingZone : DropZone {
    QWidget *elsewhere = nullptr;
    bool draggingWhileAsked = true;
    const QCursor *cursorWhileAsked = nullptr;
    void DragDrop(QObject *source, const QPoint &p) override {
      DropZone::DragDrop(source, p);
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
      {
        TQuestionCursor question;  // what a question lifts while it waits
        // Inside the question scope the drag must already be over, so a pointer move over the
        // button cannot drive it.
        draggingWhileAsked = TDragManager::Instance().Dragging();
        const QPoint at = elsewhere->rect().center();
        QMouseEvent move(QEvent::MouseMove, at, elsewhere->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(elsewhere, &move);
        cursorWhileAsked = QGuiApplication::overrideCursor();
      }
      // Pops the wait cursor pushed above. After that no override cursor may remain, neither the
      // drag's nor this one.
      QGuiApplication::restoreOverrideCursor();
    }
  } zone;
  zone.elsewhere = button;
  QObject source;
  TDragManager &drag = TDragManager::Instance();
  drag.Register(target, &zone);
  drag.BeginDrag(&source);
  EXPECT_TRUE(drag.Over(target, QPoint(5, 5)));
  const QPoint at = target->rect().center();
  // A move with the left button held over the target during the drag is expected to set the drag's
  // override cursor.
  QMouseEvent move(QEvent::MouseMove, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  ASSERT_NE(nullptr, QApplication::overrideCursor());
  EXPECT_TRUE(drag.Drop(target, QPoint(5, 5)));
  EXPECT_EQ(&source, zone.dropped);
  EXPECT_FALSE(zone.draggingWhileAsked);
  EXPECT_EQ(nullptr, zone.cursorWhileAsked);
  EXPECT_FALSE(drag.Dragging());
  EXPECT_EQ(nullptr, QApplication::overrideCursor());
  drag.Unregister(target);
}

// While a drag lasts the application shows its cursor (forbidden, or the
// move cursor over a target that accepts); afterwards no widget it passed
// keeps it, and a widget's own cursor stays.
TEST(Hooks, DragCursorLastsOnlyAsLongAsTheDrag) {
  QWidget form;
  form.resize(300, 120);
  auto *button = new QPushButton("Button", &form);
  button->setGeometry(10, 10, 80, 30);
  auto *hand = new QPushButton("Hand", &form);
  hand->setGeometry(10, 60, 80, 30);
  // The hand button's own cursor must survive the drag, while widgets without one must not keep a
  // cursor the drag set.
  hand->setCursor(Qt::PointingHandCursor);
  auto *target = new QWidget(&form);
  target->setGeometry(150, 10, 100, 100);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  DropZone zone;
  QObject source;
  TDragManager &drag = TDragManager::Instance();
  drag.Register(target, &zone);
  // Move events carry the left button as held. A release carries no held buttons, as a real
  // button-up would.
  auto send = [](QWidget *w, QEvent::Type type) {
    const QPoint at = w->rect().center();
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseMove ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
  };
  // Each pass ends the drag one way: a release over the target drops, and Esc on the form cancels.
  for (bool drop : {true, false}) {
    drag.BeginDrag(&source);
    send(button, QEvent::MouseMove);
    ASSERT_NE(nullptr, QApplication::overrideCursor());
    // The button is not a registered target, so the drag shows the forbidden cursor over it.
    EXPECT_EQ(Qt::ForbiddenCursor, QApplication::overrideCursor()->shape());
    send(hand, QEvent::MouseMove);
    send(target, QEvent::MouseMove);
    // Over the target, whose DragOver accepts, the cursor becomes the move cursor.
    EXPECT_EQ(Qt::DragMoveCursor, QApplication::overrideCursor()->shape());
    if (drop) {
      send(target, QEvent::MouseButtonRelease);
      EXPECT_EQ(&source, zone.dropped);
    } else {
      QTest::keyClick(&form, Qt::Key_Escape);
    }
    EXPECT_FALSE(drag.Dragging());
    EXPECT_EQ(nullptr, QApplication::overrideCursor());
    // WA_SetCursor still set on a widget would mean the drag cursor was left behind there.
    for (QWidget *w : {static_cast<QWidget *>(button), target})
      EXPECT_FALSE(w->testAttribute(Qt::WA_SetCursor)) << w->metaObject()->className();
    EXPECT_EQ(Qt::PointingHandCursor, hand->cursor().shape());
  }
  drag.Unregister(target);
}

// The drop handler runs once the drag has ended (its cursor, its filter and
// its source gone), as it may ask the user: the question shows the ordinary
// cursor, Escape reaches the question, and a release in it (on its OK
// button) drops nothing more.
TEST(Hooks, DropHandlerRunsAfterTheDragHasEnded) {
  // KeyRecorder stands in for the question box and counts the Esc presses that reach it.
  struct KeyRecorder : QWidget {
    using QWidget::QWidget;
    int escapes = 0;
    void keyPressEvent(QKeyEvent *event) override {
      if (event->key() == Qt::Key_Escape) ++escapes;
    }
  };
  // asking runs only on the first drop, so a second DragDrop caused by the release inside the
  // question would show up as drops == 2.
  struct AskingZone : IDragTarget {
    int drops = 0;
    std::function<void()> asking;
    bool DragOver(QObject *, const QPoint &) override { return true; }
    void DragDrop(QObject *, const QPoint &) override {
      if (++drops == 1 && asking) asking();
    }
  };
  QWidget form;
  form.resize(300, 120);
  auto *target = new QWidget(&form);
  target->setGeometry(150, 10, 100, 100);
  // The box the handler shows, owned by the target's window.
  auto *question = new KeyRecorder(target);
  question->setGeometry(10, 10, 60, 60);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto send = [](QWidget *w, QEvent::Type type) {
    const QPoint at = w->rect().center();
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseMove ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
  };
  TDragManager &drag = TDragManager::Instance();
  AskingZone zone;
  drag.Register(target, &zone);
  struct Case {
    const char *user;
    std::function<void()> answers;  // in the question
  } cases[] = {
      {"presses Escape", [&] { QTest::keyClick(question, Qt::Key_Escape); }},
      {"clicks OK",
       [&] {
         send(question, QEvent::MouseButtonPress);
         send(question, QEvent::MouseButtonRelease);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    bool dragging = true, dragCursor = true;
    zone.drops = 0;
    question->escapes = 0;
    // asking records the drag state at the moment the handler asks the user, and then answers
    // through the case's action.
    zone.asking = [&] {
      dragging = drag.Dragging();
      dragCursor = QApplication::overrideCursor() != nullptr;
      c.answers();
    };
    QObject source;
    drag.BeginDrag(&source);
    send(target, QEvent::MouseMove);
    ASSERT_NE(nullptr, QApplication::overrideCursor());
    send(target, QEvent::MouseButtonRelease);
    EXPECT_FALSE(dragging);
    EXPECT_FALSE(dragCursor);
    EXPECT_EQ(1, zone.drops);
    // Only the "presses Escape" case, selected by its first letter, expects the Esc key to have
    // reached the question.
    if (c.user[0] == 'p') EXPECT_EQ(1, question->escapes);
    EXPECT_FALSE(drag.Dragging());
    EXPECT_EQ(nullptr, QApplication::overrideCursor());
  }
  drag.Unregister(target);
}

}  // namespace
