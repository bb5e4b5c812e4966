// The Qt dialog host of the graph layer's property pages.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "vcl/messages.h"
#include "vcl/prompt.h"
#include "vcl/propframe.h"

namespace vcl {
namespace {

// A null pointer gives a null QString; otherwise the text is read up to its terminating zero.
QString Text(LPCWSTR text) { return text ? QString::fromUtf16(text) : QString(); }

// Copies at most max - 1 UTF-16 units plus a terminating zero and returns the count copied:
// "Hello" with max 4 writes "Hel" and returns 3. A null buffer or a max of zero or less writes
// nothing and returns 0.
UINT CopyText(const QString &text, LPWSTR out, int max) {
  if (!out || max <= 0) return 0;
  int n = std::min<int>(text.size(), max - 1);
  std::memcpy(out, text.utf16(), n * sizeof(WCHAR));
  out[n] = 0;
  return static_cast<UINT>(n);
}

// The application font, with the template's point size when it gives one above zero.
QFont TemplateFont(const DialogTemplate &t) {
  QFont font = QApplication::font();
  if (t.fontSize > 0) font.setPointSize(t.fontSize);
  return font;
}

// Windows' dialog base units of a font.
QSize BaseUnits(const QFont &font) {
  QFontMetrics fm(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The average letter width rounded to the nearest pixel: 52 letters 364 pixels wide give 364 /
  // 26 = 14, then (14 + 1) / 2 = 7. Both units are kept at least 1.
  int x = (fm.horizontalAdvance(letters) / 26 + 1) / 2;
  return QSize(std::max(1, x), std::max(1, fm.height()));
}

// Horizontal dialog units are quarters of the base width and vertical ones eighths of the base
// height, truncated: with base 7 by 16, x 8 becomes 14 and y 12 becomes 24.
QRect ToPixels(const QSize &base, int x, int y, int cx, int cy) {
  return QRect(x * base.width() / 4, y * base.height() / 8, cx * base.width() / 4, cy * base.height() / 8);
}

// The widget that stands for one dialog: its handle is what procs and callers pass around, and its
// controls turn user actions into WM_COMMAND calls to proc.
class TDialogWidget : public QWidget {
 public:
  TDialogWidget(QWidget *parent, IDialogProc *proc) : QWidget(parent), proc(proc) {}
  IDialogProc *proc;
  QDialog *modal = nullptr;  // the dialog of a modal run
  // Template id to control; controls with id -1 are left out, and a repeated id keeps the later
  // control.
  std::map<int, QWidget *> controls;
  std::map<int, QButtonGroup *> groups;  // radio button id -> its group
  HWND Hwnd() { return HandleOf(this); }
  // The id goes in the low word of wParam and the notification code in the high word, with the
  // control's handle in lParam; once proc is cleared nothing is sent.
  void Command(int id, int code, QWidget *control) {
    if (proc) proc->DialogProc(Hwnd(), WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(HandleOf(control)));
  }
};

TDialogWidget *DialogOf(HWND hwnd) { return dynamic_cast<TDialogWidget *>(WidgetFromHwnd(hwnd)); }

// Null when the handle is not a dialog widget, the id is unknown, or the control is not a T.
template <class T>
T *Control(HWND dialog, int id) {
  TDialogWidget *d = DialogOf(dialog);
  if (!d) return nullptr;
  auto it = d->controls.find(id);
  return it == d->controls.end() ? nullptr : qobject_cast<T *>(it->second);
}

// Changes to controls from another thread are posted, never waited for: a
// filter's thread that refreshes a page must not wait for a user-interface
// thread that may itself be waiting for that filter (releasing it, stopping
// it). The post is dropped when the dialog has gone by then.
void Change(HWND dialog, std::function<void()> work) {
  // On the user-interface thread the work runs at once; without an application object there is no
  // event loop to post to.
  if (IsUiThread() || !QCoreApplication::instance()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(QCoreApplication::instance(), [dialog, work = std::move(work)] {
    if (DialogOf(dialog)) work();
  }, Qt::QueuedConnection);
}

// A single-selection list box whose focus and selection are one item. Qt
// makes an item current without selecting it when the list takes the
// keyboard focus, and a key then moves past it: here the list selects the
// item it stands on instead (the first when none is current), when it takes
// the focus from the keyboard and when a navigation key finds no selection.
class TListBox : public QListWidget {
 public:
  using QListWidget::QListWidget;

 protected:
  void focusInEvent(QFocusEvent *event) override {
    QListWidget::focusInEvent(event);
    const Qt::FocusReason reason = event->reason();
    // Focus from a mouse click, window activation or a closed popup is left alone, since a click
    // selects by itself.
    if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::OtherFocusReason ||
         reason == Qt::ShortcutFocusReason) &&
        count() > 0 && selectedItems().isEmpty())
      SelectCurrent();
  }

  void keyPressEvent(QKeyEvent *event) override {
    static const int kNavigation[] = {Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right, Qt::Key_Home,
                                      Qt::Key_End, Qt::Key_PageUp, Qt::Key_PageDown};
    const bool navigation = std::find(std::begin(kNavigation), std::end(kNavigation), event->key()) !=
                            std::end(kNavigation);
    // The key is consumed: Down with no selection and current row 3 selects row 3 rather than
    // moving to row 4. Keys with modifiers go to Qt unchanged.
    if (navigation && count() > 0 && selectedItems().isEmpty() && event->modifiers() == Qt::NoModifier) {
      SelectCurrent();
      event->accept();
      return;
    }
    QListWidget::keyPressEvent(event);
  }

 private:
  void SelectCurrent() {
    // ClearAndSelect keeps the selection to the one current row.
    setCurrentRow(currentRow() >= 0 ? currentRow() : 0, QItemSelectionModel::ClearAndSelect);
    scrollToItem(currentItem());
  }
};

// The frame of a modal template dialog: Enter and Escape go to the dialog's
// proc as IDOK and IDCANCEL, which ends it with EndDialog or keeps it.
class TModalDialog : public QDialog {
 public:
  using QDialog::QDialog;
  std::function<void(int)> command;
  // Without command the dialog closes as a plain QDialog; RunModalDialog clears command once its
  // run ends.
  void accept() override {
    if (command) command(IDOK);
    else QDialog::accept();
  }
  void reject() override {
    if (command) command(IDCANCEL);
    else QDialog::reject();
  }
};

class TDialogHost : public IDialogHost {
 public:
  // Built under parent's widget and kept until DestroyDialog; its proc gets WM_INITDIALOG only
  // after every control exists.
  HWND CreateDialogFromTemplate(const DialogTemplate &t, HWND parent, IDialogProc *proc) override {
    HWND result = nullptr;
    CallOnUiThread([&] {
      result = Build(t, WidgetFromHwnd(parent), proc)->Hwnd();
      if (proc) proc->DialogProc(result, WM_INITDIALOG, 0, 0);
    });
    return result;
  }

  // With no owner, the active window becomes the parent. The dialog lives on this stack frame, so
  // the call returns only after the run ends.
  INT_PTR RunModalDialog(const DialogTemplate &t, HWND owner, LPCWSTR caption, IDialogProc *proc) override {
    INT_PTR result = -1;
    CallOnUiThread([&] {
      QWidget *parent = owner ? WidgetFromHwnd(owner) : QApplication::activeWindow();
      TModalDialog dialog(parent);
      dialog.setWindowTitle(Text(caption));
      TDialogWidget *d = Build(t, &dialog, proc);
      d->modal = &dialog;
      dialog.setFixedSize(d->size());
      // Enter and Escape are the dialog's IDOK and IDCANCEL: its proc decides.
      dialog.command = [d](int id) { d->Command(id, BN_CLICKED, nullptr); };
      if (proc) proc->DialogProc(d->Hwnd(), WM_INITDIALOG, 0, 0);
      TQuestionCursor cursor;
      result = Prompts().Dialog(parent, dialog);
      // d is a child of the stack dialog and is destroyed with it; clearing proc and command first
      // keeps anything sent while it closes from reaching the proc.
      d->proc = nullptr;
      dialog.command = nullptr;
    });
    return result;
  }

  // Only a dialog run by RunModalDialog has modal set; for a modeless dialog or an unknown handle
  // this does nothing. done closes the modal dialog with result as its code.
  void EndDialog(HWND dialog, INT_PTR result) override {
    CallOnUiThread([&] {
      if (TDialogWidget *d = DialogOf(dialog); d && d->modal) d->modal->done(static_cast<int>(result));
    });
  }

  LRESULT ListMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) override {
    LRESULT r = CB_ERR;
    CallOnUiThread([&] {
      // Changes made here notify nobody, as on Windows.
      if (auto *combo = Control<QComboBox>(dialog, id)) {
        const QSignalBlocker quiet(combo);
        switch (message) {
          case CB_ADDSTRING:
            combo->addItem(Text(reinterpret_cast<LPCWSTR>(lParam)));
            r = combo->count() - 1;
            break;
          case CB_RESETCONTENT: combo->clear(); r = 0; break;
          case CB_GETCOUNT: r = combo->count(); break;
          case CB_GETCURSEL: r = combo->currentIndex(); break;
          case CB_SETCURSEL:
            // An index at or past the end changes nothing and returns CB_ERR; a negative one
            // passes the check and leaves no item current.
            if (static_cast<int>(wParam) < combo->count()) {
              combo->setCurrentIndex(static_cast<int>(wParam));
              r = static_cast<LRESULT>(wParam);
            }
            break;
          case CB_GETLBTEXT:
            // The buffer in lParam is taken as 256 characters: at most 255 are copied and the
            // count is returned; an index out of range gives CB_ERR.
            if (static_cast<int>(wParam) >= 0 && static_cast<int>(wParam) < combo->count())
              r = CopyText(combo->itemText(static_cast<int>(wParam)), reinterpret_cast<LPWSTR>(lParam), 256);
            break;
        }
      } else if (auto *list = Control<QListWidget>(dialog, id)) {
        const QSignalBlocker quiet(list);
        switch (message) {
          case LB_ADDSTRING: {
            auto *item = new QListWidgetItem(Text(reinterpret_cast<LPCWSTR>(lParam)));
            list->addItem(item);
            // The row is looked up after adding because a sorted list may place the item anywhere:
            // adding "a" to "b" and "c" returns 0.
            r = list->row(item);
            break;
          }
          case LB_RESETCONTENT: list->clear(); r = 0; break;
          case LB_GETCOUNT: r = list->count(); break;
          // A current item that is not selected counts as no selection, matching how TListBox
          // keeps focus and selection as one item.
          case LB_GETCURSEL: r = list->currentItem() && list->currentItem()->isSelected() ? list->currentRow() : LB_ERR; break;
          case LB_SETCURSEL:
            // A negative index clears both the current item and the selection and returns LB_ERR;
            // an index at or past the end leaves the list as it is.
            if (static_cast<int>(wParam) < list->count()) {
              list->setCurrentRow(static_cast<int>(wParam));
              if (static_cast<int>(wParam) < 0) list->clearSelection();
              r = static_cast<int>(wParam) < 0 ? LB_ERR : static_cast<LRESULT>(wParam);
            }
            break;
          case LB_GETTEXT:
            if (static_cast<int>(wParam) >= 0 && static_cast<int>(wParam) < list->count())
              r = CopyText(list->item(static_cast<int>(wParam))->text(), reinterpret_cast<LPWSTR>(lParam), 256);
            break;
        }
      }
    });
    return r;
  }

  // The dialog's widget with its controls, on the user-interface thread.
  static TDialogWidget *Build(const DialogTemplate &t, QWidget *parent, IDialogProc *proc) {
      // The widget is sized from the template's cx and cy in the base units of the template's
      // font, the same computation DialogSize makes.
      auto *d = new TDialogWidget(parent, proc);
      QFont font = TemplateFont(t);
      d->setFont(font);
      QSize base = BaseUnits(font);
      d->resize(ToPixels(base, 0, 0, t.cx, t.cy).size());
      // The radio group being filled: a radio button with DCS_GROUP, or one with no open group,
      // starts a new QButtonGroup, which makes its members exclusive; Qt's own auto-exclusion is
      // turned off so only these groups decide.
      QButtonGroup *group = nullptr;
      for (const ::DialogControl &c : t.controls) {
        QWidget *w = nullptr;
        const QString text = Text(c.text);
        switch (c.kind) {
          case DialogControlKind::Static: w = new QLabel(text, d); break;
          case DialogControlKind::Edit: {
            auto *edit = new QLineEdit(text, d);
            edit->setReadOnly(c.style & DCS_READONLY);
            edit->setFrame(true);
            // textEdited fires only for the user's typing, so SetItemText sends no EN_CHANGE.
            QObject::connect(edit, &QLineEdit::textEdited, d, [d, id = c.id, edit] { d->Command(id, EN_CHANGE, edit); });
            w = edit;
            break;
          }
          case DialogControlKind::CheckBox:
          case DialogControlKind::PushButton:
          case DialogControlKind::RadioButton: {
            QAbstractButton *b;
            if (c.kind == DialogControlKind::CheckBox) b = new QCheckBox(text, d);
            else if (c.kind == DialogControlKind::PushButton) b = new QPushButton(text, d);
            else {
              b = new QRadioButton(text, d);
              b->setAutoExclusive(false);
              if ((c.style & DCS_GROUP) || !group) group = new QButtonGroup(d);
              group->addButton(b);
              d->groups[c.id] = group;
            }
            // clicked fires for the user's clicks but not for setChecked, so CheckButton sends no
            // BN_CLICKED.
            QObject::connect(b, &QAbstractButton::clicked, d, [d, id = c.id, b] { d->Command(id, BN_CLICKED, b); });
            w = b;
            break;
          }
          case DialogControlKind::GroupBox: w = new QGroupBox(text, d); break;
          case DialogControlKind::ListView: {
            auto *list = new QTreeWidget(d);
            list->setRootIsDecorated(false);
            list->setColumnCount(0);
            list->setUniformRowHeights(true);
            w = list;
            break;
          }
          case DialogControlKind::ComboBox: {
            auto *combo = new QComboBox(d);
            // currentIndexChanged also fires when the index is set in code; ListMessage blocks it
            // there.
            QObject::connect(combo, &QComboBox::currentIndexChanged, d,
                             [d, id = c.id, combo] { d->Command(id, CBN_SELCHANGE, combo); });
            w = combo;
            break;
          }
          case DialogControlKind::ListBox: {
            auto *list = new TListBox(d);
            list->setSortingEnabled(c.style & DCS_SORT);
            // The selection, not the current item: a click makes the item
            // current before it selects it, and the proc reads the selection.
            QObject::connect(list, &QListWidget::itemSelectionChanged, d,
                             [d, id = c.id, list] { d->Command(id, LBN_SELCHANGE, list); });
            w = list;
            break;
          }
          case DialogControlKind::Picture: {
            auto *label = new QLabel(d);
            label->setFrameShape(QFrame::Box);
            label->setObjectName(text);
            w = label;
            break;
          }
        }
        // Any other kind of control with DCS_GROUP closes the open radio group: radios A
        // (DCS_GROUP) and B, then an edit with DCS_GROUP, then radio C, make A and B one group and
        // C another.
        if (c.kind != DialogControlKind::RadioButton && c.kind != DialogControlKind::CheckBox &&
            c.kind != DialogControlKind::Static && c.kind != DialogControlKind::GroupBox && (c.style & DCS_GROUP))
          group = nullptr;
        QRect r = ToPixels(base, c.x, c.y, c.cx, c.cy);
        // A drop-down's template height includes its open list; closed it is one line.
        if (c.kind == DialogControlKind::ComboBox) r.setHeight(w->sizeHint().height());
        // Statics of several lines begin at their top, as on Windows.
        if (c.kind == DialogControlKind::Static && c.cy > 12) static_cast<QLabel *>(w)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w->setGeometry(r);
        // Lowered below its siblings so the controls it surrounds stay above it and take clicks.
        if (c.kind == DialogControlKind::GroupBox) w->lower();
        w->setVisible(!(c.style & DCS_HIDDEN));
        w->setEnabled(!(c.style & DCS_DISABLED));
        if (c.id != -1) d->controls[c.id] = w;
      }
      return d;
  }

  void DestroyDialog(HWND dialog) override {
    CallOnUiThread([&] {
      if (TDialogWidget *d = DialogOf(dialog)) {
        // Out of its parent at once (a new dialog may take its place before
        // the event loop deletes it); deleted later, as this may run inside
        // one of its own controls' signals.
        d->proc = nullptr;
        d->hide();
        d->setParent(nullptr);
        d->deleteLater();
      }
    });
  }

  // Measured on the user-interface thread as Build measures it, so the answer agrees with the
  // built widget's size.
  SIZE DialogSize(const DialogTemplate &t) override {
    SIZE size{t.cx * 2, t.cy * 2};
    CallOnUiThread([&] {
      QRect r = ToPixels(BaseUnits(TemplateFont(t)), 0, 0, t.cx, t.cy);
      size.cx = r.width();
      size.cy = r.height();
    });
    return size;
  }

  void ShowDialog(HWND dialog, bool show) override {
    CallOnUiThread([&] {
      if (TDialogWidget *d = DialogOf(dialog)) d->setVisible(show);
    });
  }

  void MoveDialog(HWND dialog, const RECT &r) override {
    CallOnUiThread([&] {
      // Only the position is taken from r; the widget keeps its size.
      if (TDialogWidget *d = DialogOf(dialog)) d->move(r.left, r.top);
    });
  }

  BOOL SetItemText(HWND dialog, int id, LPCWSTR text) override {
    // TRUE means the change was made or posted, not that the control exists; the text is copied
    // into a QString before posting, so the caller's buffer need not outlive the call.
    if (!IsWindow(dialog)) return FALSE;
    Change(dialog, [dialog, id, value = Text(text)] {
      TDialogWidget *d = DialogOf(dialog);
      QWidget *w = d && d->controls.count(id) ? d->controls[id] : nullptr;
      // A picture is a QLabel and takes the text too; any other control or an unknown id is left
      // unchanged.
      if (auto *edit = qobject_cast<QLineEdit *>(w)) edit->setText(value);
      else if (auto *label = qobject_cast<QLabel *>(w)) label->setText(value);
      else if (auto *button = qobject_cast<QAbstractButton *>(w)) button->setText(value);
      else if (auto *box = qobject_cast<QGroupBox *>(w)) box->setTitle(value);
    });
    return TRUE;
  }

  UINT GetItemText(HWND dialog, int id, LPWSTR text, int max) override {
    UINT n = 0;
    CallOnUiThread([&] {
      TDialogWidget *d = DialogOf(dialog);
      QWidget *w = d && d->controls.count(id) ? d->controls[id] : nullptr;
      QString value;
      // A group box's title is not read, so it and any unknown control yield an empty string,
      // written as a lone terminator when the buffer allows.
      if (auto *edit = qobject_cast<QLineEdit *>(w)) value = edit->text();
      else if (auto *label = qobject_cast<QLabel *>(w)) value = label->text();
      else if (auto *button = qobject_cast<QAbstractButton *>(w)) value = button->text();
      n = CopyText(value, text, max);
    });
    return n;
  }

  BOOL CheckButton(HWND dialog, int id, UINT check) override {
    if (!IsWindow(dialog)) return FALSE;
    Change(dialog, [dialog, id, check] {
      TDialogWidget *d = DialogOf(dialog);
      auto *b = Control<QAbstractButton>(dialog, id);
      if (!b) return;
      QButtonGroup *group = d->groups.count(id) ? d->groups[id] : nullptr;
      // Unchecking the checked button of an exclusive group lifts exclusivity for that one change;
      // checking a grouped button lets the group uncheck the others. Any value other than
      // BST_CHECKED unchecks.
      if (group && !check && b->isChecked()) {
        // An exclusive group refuses to uncheck its checked button.
        group->setExclusive(false);
        b->setChecked(false);
        group->setExclusive(true);
      } else {
        b->setChecked(check == BST_CHECKED);
      }
    });
    return TRUE;
  }

  UINT IsButtonChecked(HWND dialog, int id) override {
    UINT checked = BST_UNCHECKED;
    CallOnUiThread([&] {
      if (auto *b = Control<QAbstractButton>(dialog, id)) checked = b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
    });
    return checked;
  }

  BOOL EnableItem(HWND dialog, int id, BOOL enable) override {
    if (!IsWindow(dialog)) return FALSE;
    Change(dialog, [dialog, id, enable] {
      if (auto *w = Control<QWidget>(dialog, id)) w->setEnabled(enable);
    });
    return TRUE;
  }

  BOOL IsItemEnabled(HWND dialog, int id) override {
    BOOL enabled = FALSE;
    CallOnUiThread([&] {
      if (auto *w = Control<QWidget>(dialog, id)) enabled = w->isEnabled();
    });
    return enabled;
  }

  int ListViewInsertColumn(HWND dialog, int id, int column, LPCWSTR text, int width) override {
    if (!IsWindow(dialog)) return -1;
    Change(dialog, [dialog, id, column, value = Text(text), width] {
      auto *list = Control<QTreeWidget>(dialog, id);
      if (!list) return;
      QStringList headers;
      // QTreeWidget has no column insertion, so the header labels are read out, the new one
      // inserted and all set again: with two columns, column 5 clamps to 2 and is appended.
      for (int i = 0; i < list->columnCount(); ++i) headers << list->headerItem()->text(i);
      int at = std::clamp(column, 0, static_cast<int>(headers.size()));
      headers.insert(at, value);
      list->setColumnCount(static_cast<int>(headers.size()));
      list->setHeaderLabels(headers);
      list->setColumnWidth(at, width);
    });
    // The requested column comes back unclamped, even when the change is only posted.
    return column;
  }

  int ListViewInsertItem(HWND dialog, int id, int item, LPCWSTR text) override {
    if (!IsWindow(dialog)) return -1;
    Change(dialog, [dialog, id, item, value = Text(text)] {
      auto *list = Control<QTreeWidget>(dialog, id);
      if (!list) return;
      // The position clamps to between 0 and the item count, so -1 inserts first and a large value
      // appends; only the first column gets text.
      list->insertTopLevelItem(std::clamp(item, 0, list->topLevelItemCount()), new QTreeWidgetItem(QStringList{value}));
    });
    return item;
  }

  BOOL ListViewSetItemText(HWND dialog, int id, int item, int column, LPCWSTR text) override {
    if (!IsWindow(dialog)) return FALSE;
    Change(dialog, [dialog, id, item, column, value = Text(text)] {
      auto *list = Control<QTreeWidget>(dialog, id);
      // An item or column out of range is ignored, and TRUE is still returned.
      if (!list || item < 0 || item >= list->topLevelItemCount() || column < 0 || column >= list->columnCount()) return;
      list->topLevelItem(item)->setText(column, value);
    });
    return TRUE;
  }

  BOOL ListViewDeleteAllItems(HWND dialog, int id) override {
    if (!IsWindow(dialog)) return FALSE;
    Change(dialog, [dialog, id] {
      if (auto *list = Control<QTreeWidget>(dialog, id)) list->clear();
    });
    return TRUE;
  }

  int ListViewItemCount(HWND dialog, int id) override {
    int n = 0;
    CallOnUiThread([&] {
      if (auto *list = Control<QTreeWidget>(dialog, id)) n = list->topLevelItemCount();
    });
    return n;
  }

  UINT ListViewGetItemText(HWND dialog, int id, int item, int column, LPWSTR text, int max) override {
    UINT n = 0;
    CallOnUiThread([&] {
      auto *list = Control<QTreeWidget>(dialog, id);
      if (!list || item < 0 || item >= list->topLevelItemCount()) {
        // An unknown list or a row out of range writes an empty string and returns 0.
        CopyText({}, text, max);
        return;
      }
      n = CopyText(list->topLevelItem(item)->text(column), text, max);
    });
    return n;
  }

  // path is both the starting name and the result; it is written only when the user picks a file
  // whose name fits with its terminator, so with max 260 a 260-character name returns FALSE and
  // leaves path as it was.
  BOOL GetOpenFileName(HWND owner, LPWSTR path, DWORD max, LPCWSTR filter) override {
    BOOL ok = FALSE;
    CallOnUiThread([&] {
      TFileDialog dialog;
      dialog.FileName = Text(path);
      dialog.Filter = Text(filter);
      dialog.FileMustExist = true;
      if (!Prompts().OpenFile(WidgetFromHwnd(owner), dialog)) return;
      if (static_cast<DWORD>(dialog.FileName.size()) >= max) return;
      CopyText(dialog.FileName, path, static_cast<int>(max));
      ok = TRUE;
    });
    return ok;
  }
};

}  // namespace

void InstallDialogHost() {
  // A function-local static: one host for the program's life, registered again on each call.
  static TDialogHost host;
  SetDialogHost(&host);
}

// Reads the control map directly on the calling thread; null for an unknown dialog or id.
QWidget *DialogItem(HWND dialog, int id) { return Control<QWidget>(dialog, id); }

}  // namespace vcl
