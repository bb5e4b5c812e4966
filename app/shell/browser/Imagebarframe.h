// TImageBarFrame: a horizontal strip of child controls of equal height,
// scrolled without a scroll bar: by the wheel, by holding the mouse near
// either end (auto-scroll), by keyboard navigation that brings a control into
// view, and programmatically. Only controls that intersect the visible area
// are shown; the others keep a stored position and stay hidden.
#pragma once

#include <vector>

#include "vcl/forms.h"
#include "vcl/threads.h"

class TImageBarFrame : public vcl::TFrame {
 public:
  explicit TImageBarFrame(QWidget *parent = nullptr);
  ~TImageBarFrame() override;

  int ControlCount() const { return static_cast<int>(m_controls.size()); }
  QWidget *Control(int index) const { return m_controls[static_cast<size_t>(index)]; }
  int Position(int index) const { return m_positions[static_cast<size_t>(index)]; }
  int IndexOf(QWidget *control) const;

  int GetUsableLength() const;
  int GetContentStart() const;
  int GetContentEnd(QWidget **control = nullptr);
  int EndMargin = 10;
  int AutoScrollZone = 60;
  bool TrailingPlaceholders = true;
  int ScrollMode() const { return m_scrollMode; }
  vcl::TTimer *Timer() const { return m_timer; }

  virtual bool ScrollBarControls(int delta);
  virtual void ArrangeBarControls(int direction);
  virtual void InsertBarControl(QWidget *control, int index);
  virtual void AddBarControl(QWidget *control) = 0;
  virtual bool DeleteBarControl(int index);
  virtual void FreeBarControl(QWidget *control);
  virtual QWidget *CreateBarControl();
  virtual bool IsBarControlObsolete(int index) = 0;
  virtual QRect GetBarClientRect() const;

  int StartAutoScroll(int request);
  void ScrollBarBy(int pixels);
  void ScrollBarControlIntoView(int index);
  void AnimateScrollStep();
  // One timer tick (tests drive it directly).
  void TimerTick();
  int ScrollTarget() const { return m_target; }
  // While the mouse auto-scrolls, the pointer is held inside the strip
  // (widened by 50 px above and below), in global coordinates; empty when
  // it is free. Where the platform cannot move the pointer (Wayland) it is
  // never held.
  QRect PointerConfinement() const { return m_confine; }
  static bool CanMovePointer();

 protected:
  void mouseMoveEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void leaveEvent(QEvent *event) override;
  // The control's extent along the strip.
  int Extent(QWidget *control) const;
  void StopScroll();
  // The auto-scroll part of a mouse move at a point in client coordinates.
  void AutoScrollMouseMove(const QPoint &pt);
  void ConfinePointer();
  void ReleasePointer() { m_confine = QRect(); }
  // Pulls a pointer that has left the confinement back to its nearest edge.
  void KeepPointerConfined();
  virtual QString ControlCaption(QWidget *control) const;

  std::vector<QWidget *> m_controls;
  std::vector<int> m_positions;
  int m_lastMouse = -1;
  int m_request = 0;
  int m_target = 0;
  int m_scrolled = 0;
  int m_scrollMode = -1;
  vcl::TTimer *m_timer;
  QRect m_confine;
};
