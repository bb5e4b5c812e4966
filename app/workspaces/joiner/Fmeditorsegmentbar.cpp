#include "Fmeditorsegmentbar.h"

#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>
#include <cmath>

#include "PrivateMessages.h"
#include "vcl/threads.h"
#include "vcl/windows.h"

// Routes the drag manager's questions for one thumbnail to the owner.
class TEditorSegmentBar::TDropTarget : public vcl::IDragTarget {
 public:
  TDropTarget(TEditorSegmentBar *bar, TMovieImage *image) : m_bar(bar), m_image(image) {}
  bool DragOver(QObject *source, const QPoint &local) override {
    return m_bar->m_onDragOver && m_bar->m_onDragOver(m_image, source, local);
  }
  void DragDrop(QObject *source, const QPoint &local) override {
    if (m_bar->m_onDragDrop) m_bar->m_onDragDrop(m_image, source, local);
  }
  TMovieImage *Image() const { return m_image; }

 private:
  TEditorSegmentBar *m_bar;
  TMovieImage *m_image;
};

class TEditorSegmentBar::TInsertMark : public QWidget {
 public:
  static constexpr int kWidth = 16;
  explicit TInsertMark(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    m_watch = new vcl::TTimer(this);
    m_watch->SetInterval(100);
    m_watch->SetEnabled(false);
    m_watch->OnTimer = [this] {
      if (!vcl::TDragManager::Instance().Dragging()) Hide();
    };
  }
  void ShowAt(int x) {
    setGeometry(x - kWidth / 2, 0, kWidth, parentWidget()->height());
    show();
    raise();
    m_watch->SetEnabled(true);
  }
  void Hide() {
    hide();
    m_watch->SetEnabled(false);
  }
  int X() const { return x() + kWidth / 2; }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    const int c = kWidth / 2;
    // Blue triangles along the top of both edges, pointing at the gap.
    painter.setPen(Qt::blue);
    for (int i = 0; i < 8; ++i) painter.drawLine(c - 8 + i, i, c + 8 - i, i);
    QPen dotted(Qt::white);
    dotted.setStyle(Qt::DotLine);
    painter.setPen(dotted);
    painter.drawLine(c, 8, c, height());
  }

 private:
  vcl::TTimer *m_watch;
};

TEditorSegmentBar::TEditorSegmentBar(QWidget *parent) : TImageBarFrame(parent) {
  // Segments are never placeholders, and the strip starts at the left edge.
  TrailingPlaceholders = false;
  EndMargin = 0;
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0x80, 0, 0));  // maroon
  setPalette(p);
  // As high as one thumbnail.
  TMpegImage probe;
  setMinimumHeight(std::max(60, probe.height()));
  resize(width(), std::max(60, probe.height()));
  tickProcess = new orvex::TBarTick(this);
  tickProcess->SetColor(orvex::clRed);
  tickProcess->SetBounds(0, 0, 7, 81);
  tickProcess->setCursor(Qt::SplitHCursor);
  tickProcess->hide();
  m_insertMark = new TInsertMark(this);
  tickProcess->OnMouseMove = [this](QMouseEvent *event) {
    tickProcessMouseMove(tickProcess->mapToParent(event->position().toPoint()));
  };
}

TEditorSegmentBar::~TEditorSegmentBar() {
  for (auto &target : m_targets) vcl::TDragManager::Instance().Unregister(target->Image());
  m_targets.clear();
}

void TEditorSegmentBar::SetOnSegmentDblClick(TSegmentEvent handler) {
  m_onDblClick = std::move(handler);
  ApplySegmentEvents();
}
void TEditorSegmentBar::SetOnSegmentDragOver(TSegmentDragOver handler) {
  m_onDragOver = std::move(handler);
  ApplySegmentEvents();
}
void TEditorSegmentBar::SetOnSegmentDragDrop(TSegmentDragDrop handler) {
  m_onDragDrop = std::move(handler);
  ApplySegmentEvents();
}

void TEditorSegmentBar::AddSegmentControl(TMovieImage *control, int index) {
  if (!control) return;
  control->setParent(this);
  control->MouseMoveToParent = true;
  control->setEnabled(true);
  control->AutoDrag = true;
  if (index < 0 || index > ControlCount()) index = ControlCount();
  InsertBarControl(control, index);
  control->move(control->x(), 0);
  if (height() < control->height()) {
    setMinimumHeight(control->height());
    resize(width(), control->height());
  }
  ApplySegmentEvents();
  PlaceProcessTick();
}

void TEditorSegmentBar::ApplySegmentEvents() {
  for (QWidget *widget : m_controls) {
    auto *image = dynamic_cast<TMovieImage *>(widget);
    if (!image) continue;
    image->OnDblClick = [this](TMovieImage *sender) {
      if (m_onDblClick) m_onDblClick(sender);
    };
    image->OnKeyDown = [this](TMovieImage *sender, QKeyEvent *event) { return SegmentKeyDown(sender, event); };
    bool registered = false;
    for (auto &target : m_targets) registered = registered || target->Image() == image;
    if (!registered) {
      m_targets.push_back(std::make_unique<TDropTarget>(this, image));
      vcl::TDragManager::Instance().Register(image, m_targets.back().get());
    }
  }
}

bool TEditorSegmentBar::SegmentKeyDown(TMovieImage *sender, QKeyEvent *event) {
  if (event->key() != Qt::Key_Delete) return false;
  // The segment travels by value (its index and an owned copy of its path),
  // never as a pointer into the bar, which may be refilled before the
  // message arrives.
  const int index = IndexOf(sender);
  if (index >= 0 && parentWidget())
    vcl::PostMessageWith<QString>(vcl::HandleOf(parentWidget()), DM_DELETESEGMENT, static_cast<WPARAM>(index),
                                  sender->FileName());
  return false;  // not consumed
}

void TEditorSegmentBar::FreeBarControl(QWidget *control) {
  auto *image = dynamic_cast<TMovieImage *>(control);
  if (!image) return;
  vcl::TDragManager::Instance().Unregister(image);
  for (auto it = m_targets.begin(); it != m_targets.end(); ++it)
    if ((*it)->Image() == image) {
      m_targets.erase(it);
      break;
    }
  delete image;
}

bool TEditorSegmentBar::DeleteSegmentControl(int index) {
  const bool done = DeleteBarControl(index);
  ScrollBarControls(0);
  PlaceProcessTick();
  return done;
}

TMovieImage *TEditorSegmentBar::SegmentAt(int index) const {
  if (index < 0 || index >= ControlCount()) return nullptr;
  return dynamic_cast<TMovieImage *>(Control(index));
}

void TEditorSegmentBar::ArrangeBarControls(int direction) {
  TImageBarFrame::ArrangeBarControls(direction);
  PlaceProcessTick();
}

void TEditorSegmentBar::SetProcessPosition(float x) {
  if (x < 0) return;
  const int i = static_cast<int>(std::trunc(x));
  if (i >= ControlCount()) return;
  if (TMovieImage *image = SegmentAt(i)) image->SetSelected(true);
  m_processPosition = x;
  ScrollBarControlIntoView(i);
  PlaceProcessTick();
}

void TEditorSegmentBar::PlaceProcessTick() {
  if (m_controls.empty()) {
    tickProcess->hide();
    return;
  }
  tickProcess->show();
  tickProcess->raise();
  const int i = static_cast<int>(std::trunc(m_processPosition));
  if (i >= 0 && i < ControlCount()) {
    const int left = static_cast<int>(std::trunc(Position(i) + Extent(Control(i)) * (m_processPosition - i) -
                                                 tickProcess->width() / 2));
    tickProcess->move(left, tickProcess->y());
  }
}

float TEditorSegmentBar::PositionFromX(int x) const {
  for (int i = 0; i < ControlCount(); ++i) {
    QWidget *control = Control(i);
    if (!control->isVisible()) continue;
    const int p = Position(i), e = control->width();
    if (e > 0 && p <= x && x < p + e) return static_cast<float>(i) + static_cast<float>(x - p) / static_cast<float>(e);
  }
  return -1;
}

void TEditorSegmentBar::tickProcessMouseMove(const QPoint &barPosition) {
  if (!m_captured) return;
  const float x = PositionFromX(barPosition.x());
  if (x < 0) return;
  tickProcess->move(barPosition.x() - tickProcess->width() / 2, tickProcess->y());
  m_processPosition = x;
  if (OnProcessChange) OnProcessChange(tickProcess);
}

void TEditorSegmentBar::resizeEvent(QResizeEvent *event) {
  TImageBarFrame::resizeEvent(event);
  if (event->oldSize().width() != event->size().width()) ArrangeBarControls(0);
}

void TEditorSegmentBar::ShowInsertMark(int x) { m_insertMark->ShowAt(x); }

void TEditorSegmentBar::HideInsertMark() { m_insertMark->Hide(); }

bool TEditorSegmentBar::InsertMarkVisible() const { return m_insertMark->isVisible(); }

int TEditorSegmentBar::InsertMarkX() const { return m_insertMark->X(); }
