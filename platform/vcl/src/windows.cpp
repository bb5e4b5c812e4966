/*
 * Maps Win32-style calls onto Qt: region helpers build QRegions that SetWindowRgn applies as
 * widget masks, and other helpers build cursors from images, copy to the clipboard and manage menu
 * items. Menu items carry an integer tag in their action data and can share an exclusive radio
 * group per menu. TApplicationHook forwards key, wheel and mouse events from every widget to
 * optional callbacks. TDragManager keeps registered drop targets and installs its application-wide
 * event filter only between BeginDrag and Cancel. During that time, mouse moves set the drag
 * cursor, a button release drops, and Escape cancels.
 */
#include "vcl/windows.h"


#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBitmap>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPolygon>
#include <QWheelEvent>
#include <QWidget>

namespace vcl {

QRegion CreateEllipticRgn(int left, int top, int right, int bottom) {
  // The right and bottom edges are exclusive: (10, 10, 50, 30) gives a 40x20 ellipse.
  return QRegion(left, top, right - left, bottom - top, QRegion::Ellipse);
}

QRegion CreateRoundRectRgn(int left, int top, int right, int bottom, int widthEllipse, int heightEllipse) {
  QPainterPath path;
  // Win32 gives the full corner ellipse sizes, while Qt wants radii: 20 and 10 become 10 and 5.
  // The rounded path is flattened to a polygon because QRegion cannot hold curves.
  path.addRoundedRect(QRectF(left, top, right - left, bottom - top), widthEllipse / 2.0, heightEllipse / 2.0);
  return QRegion(path.toFillPolygon().toPolygon());
}

QRegion CreatePolygonRgn(const std::vector<QPoint> &points) {
  QPolygon polygon;
  for (const QPoint &p : points) polygon << p;
  // With odd-even filling, parts where the polygon overlaps itself become holes.
  return QRegion(polygon, Qt::OddEvenFill);
}

QRegion CombineRgn(const QRegion &a, const QRegion &b, int mode) {
  switch (mode) {
    case RGN_AND: return a.intersected(b);
    case RGN_OR: return a.united(b);
    case RGN_XOR: return a.xored(b);
    case RGN_DIFF: return a.subtracted(b);
    // An unknown mode returns the first region unchanged.
    default: return a;
  }
}

void SetWindowRgn(QWidget *window, const QRegion &region) {
  if (!window) return;
  // An empty region removes the mask rather than hiding the whole window.
  if (region.isEmpty()) window->clearMask();
  else window->setMask(region);
}

QCursor CursorFromPicture(const QImage &picture, int hotX, int hotY, const QImage &mask) {
  QPixmap pixmap = QPixmap::fromImage(picture);
  if (!mask.isNull()) {
    // A bitmap's white (color0) is transparent: the mask's set bits, as in
    // the AND mask of a Windows cursor.
    pixmap.setMask(QBitmap::fromImage(mask.convertToFormat(QImage::Format_Mono)));
  }
  // The hot spot is in pixels of the picture.
  return QCursor(pixmap, hotX, hotY);
}

void CopyImageToClipboard(const QImage &image) { QGuiApplication::clipboard()->setImage(image); }
void CopyTextToClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text); }

QAction *AddMenuItem(QMenu *menu, const QString &caption, int tag, std::function<void(QAction *)> onClick,
                     int groupIndex, bool radio) {
  // A caption of "-" yields a separator, which gets no tag, group or handler.
  if (caption == QLatin1String("-")) return menu->addSeparator();
  QAction *action = menu->addAction(caption);
  action->setData(tag);
  // Unless radio is set and groupIndex is above zero, the item is a plain action that cannot be
  // checked.
  if (groupIndex > 0 && radio) {
    const QByteArray name = "vclRadioGroup" + QByteArray::number(groupIndex);
    // Each menu gets one exclusive group per index, found by object name among its direct children
    // and created on first use: two radio items with groupIndex 2 share "vclRadioGroup2".
    auto *group = menu->findChild<QActionGroup *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (!group) {
      group = new QActionGroup(menu);
      group->setObjectName(QString::fromLatin1(name));
      group->setExclusive(true);
    }
    action->setCheckable(true);
    group->addAction(action);
  }
  // The action is the connection's context, so the handler goes away with the action and receives
  // it as its argument.
  if (onClick) QObject::connect(action, &QAction::triggered, action, [action, onClick] { onClick(action); });
  return action;
}

// A null action, or data that is not a number, gives 0.
int MenuTag(const QAction *action) { return action ? action->data().toInt() : 0; }

QAction *FindMenuItem(QMenu *menu, int tag) {
  for (QAction *a : menu->actions())
    if (!a->isSeparator() && a->data().toInt() == tag) return a;
  return nullptr;
}

TApplicationHook::TApplicationHook() {
  if (qApp) qApp->installEventFilter(this);
}
TApplicationHook::~TApplicationHook() {
  if (qApp) qApp->removeEventFilter(this);
}

bool TApplicationHook::eventFilter(QObject *watched, QEvent *event) {
  auto *widget = qobject_cast<QWidget *>(watched);
  if (!widget) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
      // ShortcutOverride is neither passed to OnKey nor filtered. For a KeyPress, a true result
      // from OnKey swallows the event.
      return OnKey && event->type() == QEvent::KeyPress && OnKey(widget, static_cast<QKeyEvent *>(event));
    case QEvent::Wheel: return OnWheel && OnWheel(widget, static_cast<QWheelEvent *>(event));
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    // A callback that returns true swallows the event before the widget sees it.
    case QEvent::MouseMove: return OnMouse && OnMouse(widget, static_cast<QMouseEvent *>(event));
    default: return false;
  }
}

TDragManager &TDragManager::Instance() {
  static TDragManager manager;
  return manager;
}

void TDragManager::Register(QWidget *widget, IDragTarget *target) {
  // A widget has at most one target, so registering it again replaces the old one.
  Unregister(widget);
  m_targets.emplace_back(widget, target);
  // The target is removed when the widget is destroyed, so m_targets never keeps a dead widget.
  connect(widget, &QObject::destroyed, this, [this, widget] { Unregister(widget); });
}

void TDragManager::Unregister(QWidget *widget) {
  std::erase_if(m_targets, [widget](const auto &t) { return t.first == widget; });
}

void TDragManager::BeginDrag(QObject *source) {
  m_source = source;
  if (qApp) qApp->installEventFilter(this);
}

IDragTarget *TDragManager::TargetOf(QWidget *widget, QWidget **found) {
  // The search walks from the widget up through its parents. The nearest registered ancestor wins
  // and is written to found.
  for (QWidget *w = widget; w; w = w->parentWidget())
    for (const auto &t : m_targets)
      if (t.first == w) {
        *found = w;
        return t.second;
      }
  return nullptr;
}

bool TDragManager::Over(QWidget *widget, const QPoint &local) {
  if (!m_source || !widget) return false;
  QWidget *found = nullptr;
  IDragTarget *target = TargetOf(widget, &found);
  // The point is given to the target in the coordinates of the widget it was registered for.
  return target && target->DragOver(m_source, found == widget ? local : widget->mapTo(found, local));
}

bool TDragManager::Drop(QWidget *widget, const QPoint &local) {
  // The QPointer catches a source destroyed by the drop handler, so OnEndDrag is not called with
  // it.
  const QPointer<QObject> source = m_source;
  IDragTarget *target = nullptr;
  QPoint p = local;
  if (source && widget) {
    QWidget *found = nullptr;
    target = TargetOf(widget, &found);
    if (target && found != widget) p = widget->mapTo(found, local);
    // A target must also accept at the drop point, otherwise the drop counts as refused.
    if (target && !target->DragOver(source, p)) target = nullptr;
  }
  // The drag ends before the drop is handled: the handler may ask the user,
  // and the question must get the ordinary cursor, the keys (Escape) and the
  // clicks (a release on its OK button is no second drop).
  Cancel();
  if (target && source) target->DragDrop(source, p);
  // OnEndDrag learns whether a target took the drop.
  if (OnEndDrag && source) OnEndDrag(source, target != nullptr);
  return target != nullptr;
}

void TDragManager::Cancel() {
  m_source = nullptr;
  if (qApp) qApp->removeEventFilter(this);
  // The override cursor is restored once, matching the single setOverrideCursor in ShowCursor.
  if (m_cursorSet) {
    QApplication::restoreOverrideCursor();
    m_cursorSet = false;
  }
}

void TDragManager::ShowCursor(Qt::CursorShape shape) {
  // The drag's cursor is the application's while it lasts: the widgets it
  // passes keep their own.
  if (!m_cursorSet) {
    QApplication::setOverrideCursor(shape);
    m_cursorSet = true;
  } else if (const QCursor *current = QApplication::overrideCursor(); current && current->shape() != shape) {
    QApplication::changeOverrideCursor(shape);
  }
}

bool TDragManager::eventFilter(QObject *watched, QEvent *event) {
  // This guards against events that arrive while no drag is running.
  if (!m_source) return false;
  auto *widget = qobject_cast<QWidget *>(watched);
  if (!widget) return false;
  if (event->type() == QEvent::MouseMove) {
    auto *e = static_cast<QMouseEvent *>(event);
    QWidget *under = QApplication::widgetAt(e->globalPosition().toPoint());
    ShowCursor(under && Over(under, under->mapFromGlobal(e->globalPosition().toPoint())) ? Qt::DragMoveCursor
                                                                                        : Qt::ForbiddenCursor);
    // Moves and releases pass through, so widgets still get their own mouse events during a drag.
    return false;
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    auto *e = static_cast<QMouseEvent *>(event);
    QWidget *under = QApplication::widgetAt(e->globalPosition().toPoint());
    // A release outside every widget of the application drops on nothing, which ends the drag with
    // a refusal.
    Drop(under, under ? under->mapFromGlobal(e->globalPosition().toPoint()) : QPoint());
    return false;
  }
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
    // The source is saved because Cancel clears m_source.
    QObject *source = m_source;
    Cancel();
    if (OnEndDrag) OnEndDrag(source, false);
    // The Escape key is swallowed so the focused widget does not also act on it.
    return true;
  }
  return false;
}

}  // namespace vcl
