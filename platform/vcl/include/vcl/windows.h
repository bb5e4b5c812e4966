// Small window services: shapes (regions as masks), cursors from pictures,
// the clipboard, menus with tags and radio groups, and an application-wide
// key and mouse hook.
#pragma once

#include <QCursor>
#include <QImage>
#include <QObject>
#include <QRegion>
#include <functional>
#include <vector>

#include "win32/types.h"

class QAction;
class QMenu;
class QWidget;
class QKeyEvent;
class QWheelEvent;
class QMouseEvent;

#ifndef RGN_AND
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5
#endif

namespace vcl {

// ---- Regions: a window's shape is its mask -------------------------------------------------
// Rectangles are Windows ones (right and bottom exclusive).
QRegion CreateEllipticRgn(int left, int top, int right, int bottom);
QRegion CreateRoundRectRgn(int left, int top, int right, int bottom, int widthEllipse, int heightEllipse);
QRegion CreatePolygonRgn(const std::vector<QPoint> &points);
QRegion CombineRgn(const QRegion &a, const QRegion &b, int mode);
// An empty region removes the shape (the whole window shows).
void SetWindowRgn(QWidget *window, const QRegion &region);

// ---- Cursors and clipboard ------------------------------------------------------------------
// A cursor from a picture: transparent where the mask is white (set), as in a
// Windows AND mask; without a mask the picture's own alpha is used.
QCursor CursorFromPicture(const QImage &picture, int hotX, int hotY, const QImage &mask = QImage());
void CopyImageToClipboard(const QImage &image);
void CopyTextToClipboard(const QString &text);

// ---- Menus --------------------------------------------------------------------------------
// Adds an item with a Tag. groupIndex > 0 with radio true makes the item one
// of an exclusive radio group of that menu (the class library's GroupIndex
// and RadioItem). A caption "-" adds a separator.
QAction *AddMenuItem(QMenu *menu, const QString &caption, int tag, std::function<void(QAction *)> onClick = {},
                     int groupIndex = 0, bool radio = false);
int MenuTag(const QAction *action);
// The first item of the menu (not of submenus) with that tag, or null.
QAction *FindMenuItem(QMenu *menu, int tag);

// ---- Application-wide hook -------------------------------------------------------------------
// An event filter on the application, for what the program does with keyboard
// and mouse hooks (Alt+Enter for full screen, wheel routing). A callback
// that returns true eats the event. target is the widget the event went to.
class TApplicationHook : public QObject {
 public:
  TApplicationHook();
  ~TApplicationHook() override;
  std::function<bool(QWidget *target, QKeyEvent *event)> OnKey;
  std::function<bool(QWidget *target, QWheelEvent *event)> OnWheel;
  std::function<bool(QWidget *target, QMouseEvent *event)> OnMouse;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};

// ---- In-process drag and drop ---------------------------------------------------------------
// Qt's drag runs a nested platform loop that the offscreen platform cannot
// drive; the program only drags between its own widgets, so a small manager
// does it: BeginDrag starts, mouse moves ask the widget under the pointer
// (DragOver), the release drops on it (DragDrop) and ends the drag.
// Tests call Over/Drop with explicit widgets and points.
class IDragTarget {
 public:
  virtual ~IDragTarget() = default;
  virtual bool DragOver(QObject *source, const QPoint &local) = 0;  // accept?
  virtual void DragDrop(QObject *source, const QPoint &local) = 0;
};

class TDragManager : public QObject {
 public:
  static TDragManager &Instance();
  void Register(QWidget *widget, IDragTarget *target);
  void Unregister(QWidget *widget);
  void BeginDrag(QObject *source);
  bool Dragging() const { return m_source != nullptr; }
  QObject *Source() const { return m_source; }
  // Returns whether the target under that point accepts.
  bool Over(QWidget *widget, const QPoint &local);
  // Ends the drag, then drops (when accepted); returns whether it dropped.
  // The target's DragDrop runs with the drag over: no drag cursor, filter or
  // source, so a question it asks gets the keys and clicks.
  bool Drop(QWidget *widget, const QPoint &local);
  void Cancel();
  std::function<void(QObject *source, bool dropped)> OnEndDrag;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  IDragTarget *TargetOf(QWidget *widget, QWidget **found);
  void ShowCursor(Qt::CursorShape shape);
  std::vector<std::pair<QWidget *, IDragTarget *>> m_targets;
  QObject *m_source = nullptr;
  bool m_cursorSet = false;
};

}  // namespace vcl
