// TEditorSegmentBar: the strip of segment thumbnails under the joiner's
// player, one TMovieImage per segment in playing order, with a red marker
// (tickProcess) at the playing position inside the thumbnail of the segment
// that plays. The bar passes the thumbnails' double-click and drag events to
// its owner, turns the Delete key on a thumbnail into DM_DELETESEGMENT to its
// parent, and lets the user drag the marker to seek.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Imagebarframe.h"
#include "Movieimage.h"
#include "bars/Bartick.h"

class TEditorSegmentBar : public TImageBarFrame {
 public:
  explicit TEditorSegmentBar(QWidget *parent = nullptr);
  ~TEditorSegmentBar() override;

  // Owner events, put on every segment thumbnail.
  using TSegmentEvent = std::function<void(TMovieImage *sender)>;
  using TSegmentDragOver = std::function<bool(TMovieImage *target, QObject *source, const QPoint &at)>;
  using TSegmentDragDrop = std::function<void(TMovieImage *target, QObject *source, const QPoint &at)>;
  void SetOnSegmentDblClick(TSegmentEvent handler);
  void SetOnSegmentDragOver(TSegmentDragOver handler);
  void SetOnSegmentDragDrop(TSegmentDragDrop handler);
  // Fired after the user dragged the marker (Sender: the marker).
  std::function<void(QWidget *sender)> OnProcessChange;

  // Inserts a thumbnail at index (-1 appends); the bar owns it from then on.
  void AddSegmentControl(TMovieImage *control, int index = -1);
  bool DeleteSegmentControl(int index);
  int IndexOfSegment(QWidget *control) const { return IndexOf(control); }
  TMovieImage *SegmentAt(int index) const;
  int SegmentCount() const { return ControlCount(); }

  // The playing position as a fractional segment index.
  void SetProcessPosition(float x);
  float ProcessPosition() const { return m_processPosition; }
  // The fractional segment index under client x; -1 on no visible thumbnail.
  float PositionFromX(int x) const;
  void PlaceProcessTick();
  orvex::TBarTick *tickProcess;

  // The place where a dragged segment or file would go: a blue triangle at
  // the top and a white dotted line at bar x (the edge between two
  // thumbnails). It hides itself when the drag ends.
  void ShowInsertMark(int x);
  void HideInsertMark();
  bool InsertMarkVisible() const;
  int InsertMarkX() const;

  // Virtual operations of the strip.
  void ArrangeBarControls(int direction) override;
  void AddBarControl(QWidget *control) override { InsertBarControl(control, -1); }
  void FreeBarControl(QWidget *control) override;
  bool IsBarControlObsolete(int) override { return false; }

  // The marker's mouse move while it has the capture (tests drive it).
  void tickProcessMouseMove(const QPoint &barPosition);
  bool MarkerCaptured() const { return m_captured; }
  void SetMarkerCaptured(bool on) { m_captured = on; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  class TDropTarget;
  class TInsertMark;
  TInsertMark *m_insertMark = nullptr;
  void ApplySegmentEvents();
  bool SegmentKeyDown(TMovieImage *sender, QKeyEvent *event);

  TSegmentEvent m_onDblClick;
  TSegmentDragOver m_onDragOver;
  TSegmentDragDrop m_onDragDrop;
  float m_processPosition = 0;
  bool m_captured = false;
  std::vector<std::unique_ptr<TDropTarget>> m_targets;
};
