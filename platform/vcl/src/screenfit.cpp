// Top-level windows inside their screen's available area (vcl/forms.h).
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWindow>
#include <algorithm>

#include "vcl/forms.h"

namespace vcl {

namespace {
// A window the window system frames: a normal window or a dialog with a frame.
bool Framed(const QWindow *window) {
  const Qt::WindowType type = window->type();
  return (type == Qt::Window || type == Qt::Dialog) && !(window->flags() & Qt::FramelessWindowHint);
}

QScreen *ScreenOf(const QWidget *window) {
  if (QScreen *at = QGuiApplication::screenAt(window->geometry().center())) return at;
  return window->screen();
}
}  // namespace

QMargins WindowFrameMargins(const QWidget *window) {
  if (const QWindow *handle = window ? window->windowHandle() : nullptr) {
    if (!Framed(handle)) return {};
    const QMargins frame = handle->frameMargins();
    if (!frame.isNull()) return frame;
  }
  for (const QWindow *other : QGuiApplication::topLevelWindows())
    if (other->isVisible() && Framed(other) && !other->frameMargins().isNull()) return other->frameMargins();
  const QStyle *style = window ? window->style() : QApplication::style();
  const int border = 4;
  return QMargins(border, style->pixelMetric(QStyle::PM_TitleBarHeight) + border, border, border);
}

QSize AvailableClientSize(const QWidget *window) {
  const QWidget *top = window ? window->window() : nullptr;
  QScreen *screen = top ? ScreenOf(top) : QGuiApplication::primaryScreen();
  if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  return screen->availableGeometry().marginsRemoved(WindowFrameMargins(top)).size();
}

void KeepOnScreen(QWidget *window) {
  if (!window || !window->isWindow()) return;
  if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  QScreen *screen = ScreenOf(window);
  if (!screen) return;
  const QRect room = screen->availableGeometry().marginsRemoved(WindowFrameMargins(window));
  QRect client = window->geometry();
  client.setSize(client.size().boundedTo(room.size()).expandedTo(window->minimumSize()));
  // Right and bottom first: a window larger than the room keeps its title
  // bar and left edge on the screen.
  if (client.right() > room.right()) client.moveRight(room.right());
  if (client.bottom() > room.bottom()) client.moveBottom(room.bottom());
  if (client.left() < room.left()) client.moveLeft(room.left());
  if (client.top() < room.top()) client.moveTop(room.top());
  if (client != window->geometry()) window->setGeometry(client);
}

}  // namespace vcl
