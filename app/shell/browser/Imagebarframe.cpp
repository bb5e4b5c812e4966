/*
 * Keeps a horizontal row of child controls with one stored x position each, kept in m_positions
 * parallel to m_controls, and scrolls the row by shifting every position by the same delta. Wheel
 * turns, scroll-into-view requests and mouse moves near either end all go through StartAutoScroll,
 * which arms the timer. Each TimerTick then calls ScrollBarControls, which clamps the delta to the
 * content edges and adds or trims empty trailing placeholders. ArrangeBarControls then hides
 * controls outside the frame, deletes obsolete visible ones and moves the rest. m_scrollMode
 * records the scroll's source: 0 for the mouse, 1 for the wheel, 2 for scroll-into-view and -1 for
 * none.
 */
#include "Imagebarframe.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "ProgramUtilities.h"

TImageBarFrame::TImageBarFrame(QWidget *parent) : vcl::TFrame(parent) {
  // Tracking is needed so that moves without a pressed button reach AutoScrollMouseMove.
  setMouseTracking(true);
  m_timer = new vcl::TTimer(this);
  // The timer stays off until StartAutoScroll enables it, and StartAutoScroll replaces this
  // interval with one derived from the scroll speed.
  m_timer->SetInterval(300);
  m_timer->SetEnabled(false);
  m_timer->OnTimer = [this] { TimerTick(); };
}

TImageBarFrame::~TImageBarFrame() {
  // Derived classes remove their controls in their own destructors; what is
  // left goes with the widget tree.
  m_controls.clear();
}

int TImageBarFrame::IndexOf(QWidget *control) const {
  for (size_t i = 0; i < m_controls.size(); ++i)
    if (m_controls[i] == control) return static_cast<int>(i);
  // -1 means the widget is not one of the strip's controls.
  return -1;
}

int TImageBarFrame::GetUsableLength() const { return width(); }

// The 5 px bands at the top and bottom are outside the area that reacts to the wheel and to
// auto-scroll.
QRect TImageBarFrame::GetBarClientRect() const { return rect().adjusted(0, 5, 0, -5); }

int TImageBarFrame::Extent(QWidget *control) const { return control ? control->width() : 0; }

QString TImageBarFrame::ControlCaption(QWidget *control) const { return control ? control->windowTitle() : QString(); }

int TImageBarFrame::GetContentStart() const {
  // With no controls, both the content start and the content end are 0.
  if (m_controls.empty()) return 0;
  // The minimum over all positions is taken, so the result does not depend on the controls being
  // kept in ascending order.
  int start = m_positions[0];
  for (size_t i = 1; i < m_controls.size(); ++i) start = std::min(start, m_positions[i]);
  return start;
}

// Returns the rightmost control edge and, through control, the control that owns it. This is not a
// pure query: if TrailingPlaceholders is set and that last control has a caption, one new empty
// control is appended first, so a real control is never last.
int TImageBarFrame::GetContentEnd(QWidget **control) {
  if (control) *control = nullptr;
  if (m_controls.empty()) return 0;
  int end = m_positions[0] + Extent(m_controls[0]);
  QWidget *at = m_controls[0];
  for (size_t i = 1; i < m_controls.size(); ++i) {
    const int e = m_positions[i] + Extent(m_controls[i]);
    if (e > end) end = e, at = m_controls[i];
  }
  if (TrailingPlaceholders && !ControlCaption(at).isEmpty()) {
    if (QWidget *extra = CreateBarControl()) {
      AddBarControl(extra);
      const int i = IndexOf(extra);
      if (i >= 0) end = m_positions[static_cast<size_t>(i)] + Extent(extra), at = extra;
    }
  }
  if (control) *control = at;
  return end;
}

void TImageBarFrame::StopScroll() {
  m_timer->SetEnabled(false);
  unsetCursor();
  ReleasePointer();
}

// Returns false when the delta had to be clamped, which also stops the scroll. For example, with
// usable 500, EndMargin 10, end 520 and delta -30, the sum 490 is below 510, so the delta becomes
// -10 and the end stops at 510.
bool TImageBarFrame::ScrollBarControls(int delta) {
  bool answer = true;
  const int usable = GetUsableLength();
  if (!m_controls.empty()) {
    const int end = GetContentEnd();
    if (delta + end < usable + EndMargin) {
      delta = usable + EndMargin - end;
      StopScroll();
      answer = false;
    }
    const int start = GetContentStart();
    // This check runs after the end clamp and overrides it, so content shorter than the frame
    // stays pinned with its start at -EndMargin. For example, start -40 and delta +50 give a delta
    // of 30.
    if (delta + start > -EndMargin) {
      delta = -start - EndMargin;
      StopScroll();
      answer = false;
    }
  }
  for (int &p : m_positions) p += delta;
  // A negative delta moves the controls left and shows the right-move cursor; wheel and mouse
  // scrolls both show these arrows.
  if (m_scrollMode == 0 || m_scrollMode == 1) {
    if (delta < 0) setCursor(CustomCursor(crRightMove));
    if (delta > 0) setCursor(CustomCursor(crLeftMove));
  } else {
    unsetCursor();
  }
  if (TrailingPlaceholders) {
    // Empty placeholders are appended until the content reaches the frame's right edge. A null
    // result from CreateBarControl, which happens off the UI thread, ends the loop.
    while (GetContentEnd() < usable) {
      QWidget *extra = CreateBarControl();
      if (!extra) break;
      AddBarControl(extra);
    }
    int empty = 0;
    for (int i = 0; i < ControlCount();) {
      if (ControlCaption(m_controls[static_cast<size_t>(i)]).isEmpty()) {
        ++empty;
        // From the third empty control onward, any that lies wholly past the right edge is
        // deleted. The index is not advanced after a deletion because the next control has moved
        // into slot i.
        if (empty >= 3 && m_positions[static_cast<size_t>(i)] > usable) {
          if (!DeleteBarControl(i)) break;
          continue;
        }
      }
      ++i;
    }
  }
  ArrangeBarControls(delta);
  return answer;
}

// The direction sets only the order in which the visible controls are moved.
void TImageBarFrame::ArrangeBarControls(int direction) {
  const QRect client = rect();
  std::vector<int> visible;
  for (int i = 0; i < ControlCount(); ++i) {
    QWidget *c = m_controls[static_cast<size_t>(i)];
    const QRect r(m_positions[static_cast<size_t>(i)], c->y(), c->width(), c->height());
    if (!r.intersects(client))
      c->hide();
    else
      visible.push_back(i);
  }
  // Walking backwards keeps the indices still to be visited valid. After a deletion, the later
  // entries are decremented because their controls have shifted down by one slot.
  for (int k = static_cast<int>(visible.size()) - 1; k >= 0; --k) {
    const int i = visible[static_cast<size_t>(k)];
    if (IsBarControlObsolete(i) && DeleteBarControl(i)) {
      visible.erase(visible.begin() + k);
      for (size_t j = static_cast<size_t>(k); j < visible.size(); ++j) --visible[j];
    }
  }
  auto place = [&](int i) {
    QWidget *c = m_controls[static_cast<size_t>(i)];
    c->move(m_positions[static_cast<size_t>(i)], c->y());
    c->show();
  };
  // A positive direction places controls from right to left.
  if (direction > 0)
    for (auto it = visible.rbegin(); it != visible.rend(); ++it) place(*it);
  else
    for (int i : visible) place(i);
}

// For example, with positions [0,100,200] and extents of 100, inserting at 1 gives left 100 and
// shifted [200,300], so the positions become [0,100,200,300].
void TImageBarFrame::InsertBarControl(QWidget *control, int index) {
  int left = 0;
  int oldEnd = 0;
  for (size_t i = 0; i < m_controls.size(); ++i) oldEnd = std::max(oldEnd, m_positions[i] + Extent(m_controls[i]));
  if (index >= 0 && index < ControlCount()) {
    // The new control takes the place of the one at index; each later one
    // takes its successor's place, the last the old content end.
    left = m_positions[static_cast<size_t>(index)];
    std::vector<int> shifted(m_positions.begin() + index + 1, m_positions.end());
    shifted.push_back(oldEnd);
    m_controls.insert(m_controls.begin() + index, control);
    m_positions.insert(m_positions.begin() + index, left);
    for (size_t k = 0; k < shifted.size(); ++k) m_positions[static_cast<size_t>(index) + 1 + k] = shifted[k];
  } else {
    // An out-of-range index appends at the old content end, or at 0 for an empty strip.
    left = m_controls.empty() ? 0 : oldEnd;
    m_controls.push_back(control);
    m_positions.push_back(left);
  }
  control->move(left, control->y());
  control->show();
  ArrangeBarControls(1);
}

bool TImageBarFrame::DeleteBarControl(int index) {
  // Returns false off the UI thread or for a bad index, and callers treat false as "stop
  // deleting".
  if (!vcl::IsUiThread()) return false;
  if (index < 0 || index >= ControlCount()) return false;
  QWidget *control = m_controls[static_cast<size_t>(index)];
  // The positions stay: each later control takes its predecessor's place.
  m_controls.erase(m_controls.begin() + index);
  m_positions.pop_back();
  FreeBarControl(control);
  return true;
}

void TImageBarFrame::FreeBarControl(QWidget *control) { delete control; }

QWidget *TImageBarFrame::CreateBarControl() {
  if (!vcl::IsUiThread()) return nullptr;
  auto *control = new QWidget(this);
  control->move(0, 0);
  return control;
}

// Returns the signed speed, or 0 when scrolling stops. For example, a request of -80 gives a
// magnitude of floor(sqrt(80)) = 8, a timer step of +8 px every 100/8 = 12 ms, and a return value
// of -8.
int TImageBarFrame::StartAutoScroll(int request) {
  bool any = false;
  for (QWidget *c : m_controls)
    if (!TrailingPlaceholders || !ControlCaption(c).isEmpty()) any = true;
  auto stop = [&] {
    m_timer->SetEnabled(false);
    unsetCursor();
    ReleasePointer();
    m_request = 0;
    return 0;
  };
  if (!any || request == 0) return stop();
  m_request = request;
  const int start = GetContentStart();
  // At the start edge, with the content end inside the frame and an empty last control, only
  // placeholders lie ahead, so a forward request stops.
  if (request > 0 && TrailingPlaceholders && start == -EndMargin && !m_controls.empty()) {
    QWidget *last = nullptr;
    const int end = GetContentEnd(&last);
    if (last && end <= GetUsableLength() && ControlCaption(last).isEmpty()) return stop();
  }
  // A backward request needs content hidden past the start margin, and a forward request needs
  // content past the end margin.
  const bool possible = request < 0 ? start < -EndMargin : GetContentEnd() > GetUsableLength() + EndMargin;
  if (!possible) return stop();
  const int magnitude = static_cast<int>(std::sqrt(std::abs(static_cast<double>(request))));
  if (magnitude == 0) return stop();
  const int sign = request > 0 ? 1 : -1;
  const int step = -sign * magnitude;
  m_timer->SetInterval(std::max(1, 100 / magnitude));
  m_timer->setProperty("tag", step);
  m_timer->SetEnabled(true);
  return sign * magnitude;
}

// The timer tag holds the pixel delta that StartAutoScroll stored.
void TImageBarFrame::TimerTick() {
  const int tag = m_timer->property("tag").toInt();
  if (m_scrollMode == 0) {
    KeepPointerConfined();
    const QPoint pointer = mapFromGlobal(QCursor::pos());
    if (GetBarClientRect().contains(pointer)) {
      if (!ScrollBarControls(tag)) m_timer->SetEnabled(false);
    } else {
      // The pointer has gone: the move stops or re-aims the scroll.
      AutoScrollMouseMove(pointer);
    }
  } else if (m_scrollMode == 1 || m_scrollMode == 2) {
    if (!ScrollBarControls(tag)) m_timer->SetEnabled(false);
    AnimateScrollStep();
  }
  // Any path that disabled the timer also clears the confinement, the cursor and the mode.
  if (!m_timer->Enabled()) {
    ReleasePointer();
    unsetCursor();
    m_scrollMode = -1;
  }
}

// Eases toward m_target at one fifth of the remaining distance per call, with at least 5 in
// magnitude. For example, target 300 and scrolled 0 give a step of 60, which StartAutoScroll turns
// into a speed of 7, and m_scrolled becomes 7. Once the step reaches 0, StartAutoScroll(0) returns
// 0 and both values reset.
void TImageBarFrame::AnimateScrollStep() {
  if (m_target == 0) return;
  int step = static_cast<int>((m_target - m_scrolled) * 0.2);
  if (step != 0 && std::abs(step) < 5) step = step > 0 ? 5 : -5;
  // This keeps a step from carrying m_scrolled past the target.
  if (std::abs(m_target) < std::abs(m_scrolled + step)) step = m_target - m_scrolled;
  if (step == 0) {
    m_scrolled = m_target;
  }
  const int answer = StartAutoScroll(step);
  if (answer != 0)
    m_scrolled += answer;
  else
    m_target = m_scrolled = 0;
}

void TImageBarFrame::wheelEvent(QWheelEvent *event) {
  if (!GetBarClientRect().contains(event->position().toPoint()) || m_controls.empty()) {
    vcl::TFrame::wheelEvent(event);
    return;
  }
  // A turn away from the user moves the strip towards its end.
  m_target += (event->angleDelta().y() / 120) * Extent(m_controls[0]);
  m_scrollMode = 1;
  AnimateScrollStep();
  event->accept();
}

// While a scroll is running, the amount is added to its remaining target; otherwise a new
// animation starts from 0.
void TImageBarFrame::ScrollBarBy(int pixels) {
  if (m_timer->Enabled()) {
    m_target += pixels;
    return;
  }
  m_target = pixels;
  m_scrolled = 0;
  AnimateScrollStep();
}

// For example, a control at p 450 with extent 100 in a 500 px frame gives 450 + 200 - 500 = 150,
// which scrolls one extent past the control.
void TImageBarFrame::ScrollBarControlIntoView(int index) {
  if (index < 0 || index >= ControlCount()) return;
  QWidget *c = m_controls[static_cast<size_t>(index)];
  const int p = m_positions[static_cast<size_t>(index)], e = Extent(c);
  const QRect client = rect();
  if (p >= client.left() && p + e <= client.right() + 1) {
    // For a control that is already visible, only the pending animation is shortened, to at most
    // 100 ahead of m_scrolled.
    if (std::abs(m_target - m_scrolled) > 100) m_target = m_scrolled + (m_scrolled >= 0 ? 100 : -100);
    return;
  }
  const int amount = p < client.left() ? p - client.left() - e : p + 2 * e - (client.right() + 1);
  if (amount != 0) {
    m_scrollMode = 2;
    ScrollBarBy(amount);
  }
}

void TImageBarFrame::mouseMoveEvent(QMouseEvent *event) {
  vcl::TFrame::mouseMoveEvent(event);
  KeepPointerConfined();
  AutoScrollMouseMove(event->position().toPoint());
}

// A request is made only when the pointer moves toward a 60 px end zone after an earlier point
// inside the bar. For example, x 20 gives a request of -40, which is passed to StartAutoScroll
// doubled, as -80.
void TImageBarFrame::AutoScrollMouseMove(const QPoint &pt) {
  int request = 0;
  const bool moved = pt.x() != m_lastMouse;
  if (GetBarClientRect().contains(pt)) {
    const int x = pt.x();
    if (m_lastMouse >= 0 && x <= m_lastMouse && x < AutoScrollZone)
      request = x - AutoScrollZone;
    else if (m_lastMouse >= 0 && x >= m_lastMouse && x > GetUsableLength() - AutoScrollZone)
      request = x + AutoScrollZone - GetUsableLength();
    m_lastMouse = x;
  } else {
    m_lastMouse = -1;
  }
  if (moved || m_timer->Enabled()) {
    if (request != 0) m_scrollMode = 0;
    // A wheel or scroll-into-view animation is left alone by a still pointer.
    if (m_scrollMode == 0 || request != 0) {
      if (StartAutoScroll(2 * request) != 0)
        ConfinePointer();
      else
        ReleasePointer();
    }
  }
}

bool TImageBarFrame::CanMovePointer() {
  // Wayland does not let a client move the pointer (and warns at each try);
  // X11 and the offscreen platform do.
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void TImageBarFrame::ConfinePointer() {
  if (!CanMovePointer()) return;
  // The confinement is the bar rectangle widened by 50 px above and below, converted to global
  // coordinates.
  const QRect r = GetBarClientRect().adjusted(0, -50, 0, 50);
  m_confine = QRect(mapToGlobal(r.topLeft()), r.size());
  KeepPointerConfined();
}

void TImageBarFrame::KeepPointerConfined() {
  if (m_confine.isEmpty()) return;
  // A strip that is no longer shown holds nothing.
  if (!isVisible()) {
    ReleasePointer();
    return;
  }
  const QPoint at = QCursor::pos();
  if (m_confine.contains(at)) return;
  // The pointer is moved to the nearest point on the confinement's edge.
  const QPoint held(std::clamp(at.x(), m_confine.left(), m_confine.right()),
                    std::clamp(at.y(), m_confine.top(), m_confine.bottom()));
  QCursor::setPos(held);
}

void TImageBarFrame::leaveEvent(QEvent *event) {
  // A held pointer that slipped out is pulled back and the scroll goes on.
  if (!m_confine.isEmpty()) {
    KeepPointerConfined();
    vcl::TFrame::leaveEvent(event);
    return;
  }
  m_lastMouse = -1;
  // Leaving the strip stops only a scroll driven by the mouse.
  if (m_scrollMode == 0) StartAutoScroll(0);
  vcl::TFrame::leaveEvent(event);
}
