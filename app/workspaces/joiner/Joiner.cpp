/*
 * Runs the MPEG joiner: a preview player, a transport panel with a track bar, and the segment bar,
 * all kept in step with m_project. Files dropped on the player or on a thumbnail go through
 * AddSegment to the project, whose OnSegmentInserted, OnSegmentRemoved, OnFirstTwoSwapped and
 * OnCleared callbacks add and remove the bar's thumbnails. Moves and deletes arrive as posted
 * messages that Dispatch resolves by file path. After each change, ResumeAfterChange seeks the
 * preview to the project's presented time and restores the player state, and
 * UpdatePositionControls refreshes the labels, track bar and marker. Saving prepares the project's
 * save graph, shows the option dialog, hands the project's callbacks to RenderToFile, and releases
 * the graph on every exit path.
 */
#include "Joiner.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QResizeEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "OptionSaveDialog.h"
#include "PrivateMessages.h"
#include "ProgramServices.h"
#include "ProgramUtilities.h"
#include "RenderToFile.h"
#include "labels/Shadowlabel.h"
#include "filters/common/GraphHelpers.h"
#include "filters/mux/MuxControl.h"
#include "vcl/prompt.h"
#include "win32/win32.h"

namespace {

// A segment's identity as a posted move carries it: the old index and an
// owned copy of the segment's file (the new index travels in wParam).
struct TSegmentMove {
  // The segment's index when it was dropped; it can be stale by the time the posted message is
  // handled.
  int oldIndex;
  // Lets ResolveSegment find the segment again if the indices have shifted before delivery.
  QString path;
};

// Builds "(return code=0x…)" with 8 zero-padded hex digits (an hr of 0x5 gives 0x00000005), then
// adds the system text when GetHresultText returns one; that buffer is freed with LocalFree.
QString HresultText(HRESULT hr) {
  QString text = QStringLiteral("(return code=0x%1)").arg(static_cast<unsigned>(hr), 8, 16, QLatin1Char('0'));
  if (LPSTR message = GetHresultText(hr)) {
    text += QStringLiteral(": ") + QString::fromUtf8(message);
    LocalFree(message);
  }
  return text;
}

// The segment a message means: the index when the segment there still plays
// the same file, else wherever that file is now; -1 when it is gone.
int ResolveSegment(const TJoinerProject &project, int index, const QString *path) {
  // With no path, the index is only range-checked.
  if (!path) return index >= 0 && index < project.SegmentCount() ? index : -1;
  if (project.SegmentPath(index) == *path) return index;
  // indexOf returns the first segment with that path, so with duplicate files the earliest one
  // wins; it returns -1 when none matches.
  return static_cast<int>(project.SegmentPaths().indexOf(*path));
}

}  // namespace

// Adapts the drag manager's calls on the player to the frame's handlers, ignoring the drop point.
class TfmJoiner::TPlayerDropTarget : public vcl::IDragTarget {
 public:
  explicit TPlayerDropTarget(TfmJoiner *owner) : m_owner(owner) {}
  bool DragOver(QObject *source, const QPoint &) override { return m_owner->mpRenderDragOver(source); }
  void DragDrop(QObject *source, const QPoint &) override { m_owner->mpRenderDragDrop(source); }

 private:
  TfmJoiner *m_owner;
};

TfmJoiner::TfmJoiner(QWidget *parent) : vcl::TFrame(parent) {
  mpRender = new TMpegPlayer(this);
  mpRender->SetCaption(QStringLiteral("Drag Mpeg file to here"));
  mpRender->SetOptions(kAllStreamTypes);
  mpRender->DisableScreenSaver = true;
  mpRender->VideoWindowFixed = tvsBoth;
  mpRender->OnComplete = [this](TMpegPlayer *) { mpRenderComplete(); };
  mpRender->OnStatusChange = [this](TMpegPlayer *) { mpRenderStatusChange(); };
  m_playerTarget = std::make_unique<TPlayerDropTarget>(this);
  vcl::TDragManager::Instance().Register(mpRender, m_playerTarget.get());

  plRenderControl = new QWidget(this);
  tbRender = new orvex::TGraphicTrackBar(plRenderControl);
  lbRenderTime = new QLabel(QStringLiteral("00:00:00:00"), plRenderControl);
  lbRenderDuration = new QLabel(QStringLiteral("00:00:00:00"), plRenderControl);
  auto button = [this](const QString &hint, QStyle::StandardPixmap icon) {
    auto *b = new QToolButton(plRenderControl);
    b->setToolTip(hint);
    b->setIcon(style()->standardIcon(icon));
    b->setAutoRaise(true);
    return b;
  };
  sbRenderRun = button(QStringLiteral("Run"), QStyle::SP_MediaPlay);
  sbRenderStop = button(QStringLiteral("Stop"), QStyle::SP_MediaStop);
  aaClear = button(QStringLiteral("Clear Project"), QStyle::SP_DialogDiscardButton);
  aaSave = button(QStringLiteral("Create new file"), QStyle::SP_DialogSaveButton);
  imResultNow = new QLabel(plRenderControl);
  imResultNow->setFixedSize(24, 24);
  connect(sbRenderRun, &QToolButton::clicked, this, [this] { sbRenderRunClick(); });
  connect(sbRenderStop, &QToolButton::clicked, this, [this] { sbRenderStopClick(); });
  connect(aaClear, &QToolButton::clicked, this, [this] { aaClearClick(); });
  connect(aaSave, &QToolButton::clicked, this, [this] { aaSaveClick(); });
  // m_statusAtPress is -1 except between a press and its release, and tbRenderChange uses it to
  // tell a user drag from other changes.
  tbRender->OnChange = [this](auto...) { tbRenderChange(); };
  // A running player (status 2) is paused while the thumb is dragged; the release puts back the
  // status it had at the press.
  tbRender->OnMouseDown = [this](QMouseEvent *) {
    m_statusAtPress = mpRender->Status();
    if (m_statusAtPress == 2) mpRender->Pause();
  };
  tbRender->OnMouseUp = [this](QMouseEvent *) {
    // With no recorded press, -1 makes RestorePlayerState reapply the current status.
    RestorePlayerState(m_statusAtPress < 0 ? -1 : m_statusAtPress);
    m_statusAtPress = -1;
  };

  barSegment = new TEditorSegmentBar(this);
  barSegment->SetOnSegmentDblClick([this](TMovieImage *sender) { SegmentDblClick(sender); });
  barSegment->SetOnSegmentDragOver(
      [this](TMovieImage *target, QObject *source, const QPoint &) { return SegmentDragOver(target, source); });
  barSegment->SetOnSegmentDragDrop(
      [this](TMovieImage *target, QObject *source, const QPoint &) { SegmentDragDrop(target, source); });
  barSegment->OnProcessChange = [this](QWidget *) { ProcessChange(); };
  // The marker's press and release pause and resume the player around a drag, as the track bar
  // does.
  barSegment->tickProcess->OnMouseDown = [this](QMouseEvent *) { barSegmenttickProcessMouseDown(); };
  barSegment->tickProcess->OnMouseUp = [this](QMouseEvent *) { barSegmenttickProcessMouseUp(); };

  // Enabled only while the player runs (see mpRenderStatusChange), refreshing the position twice a
  // second.
  tmRender = new vcl::TTimer(this);
  tmRender->SetInterval(500);
  tmRender->SetEnabled(false);
  tmRender->OnTimer = [this] { tmRenderTimer(); };

  // The project's callbacks keep the bar's thumbnails in the same order as its segments.
  m_project.OnSegmentInserted = [this](int n, const QString &path) { InsertSegmentControl(n, path); };
  m_project.OnSegmentRemoved = [this](int n) { barSegment->DeleteSegmentControl(n); };
  m_project.OnFirstTwoSwapped = [this] {
    // A copy of thumbnail 1 before thumbnail 0, then the old one goes.
    TMovieImage *second = barSegment->SegmentAt(1);
    if (!second) return;
    // After inserting the copy at 0, the old second thumbnail has moved to index 2.
    auto *copy = new TMpegImage(barSegment);
    copy->Assign(*second);
    barSegment->AddSegmentControl(copy, 0);
    barSegment->DeleteSegmentControl(2);
  };
  m_project.OnCleared = [this] {
    mpRender->Destroy();
    while (barSegment->SegmentCount() > 0) barSegment->DeleteSegmentControl(barSegment->SegmentCount() - 1);
    tmRender->SetEnabled(false);
    SetTrackPosition(0);
    EnableRenderControls(false);
    // An empty project has no length: the old total would read as one.
    lbRenderTime->setText(FormatTimeCode(0, -1));
    lbRenderDuration->setText(FormatTimeCode(0, -1));
  };
  // Transport controls stay disabled until a segment is added.
  EnableRenderControls(false);
  SetMessageHandler([this](vcl::TMessage &message) { return Dispatch(message); });
  resize(640, 480);
  LayoutControls();
}

TfmJoiner::~TfmJoiner() {
  // Unregistered first so no drag reaches the frame while it is torn down.
  vcl::TDragManager::Instance().Unregister(mpRender);
  // Clearing fires OnCleared while the bar and player still exist; the callbacks are then dropped
  // so later project events never reach this frame.
  ClearProject(false);
  m_project.OnSegmentInserted = nullptr;
  m_project.OnSegmentRemoved = nullptr;
  m_project.OnFirstTwoSwapped = nullptr;
  m_project.OnCleared = nullptr;
}

// Returns true for handled messages, with the reply in m.Result; false lets default handling run.
bool TfmJoiner::Dispatch(vcl::TMessage &m) {
  switch (m.Msg) {
    // Returns false after clearing so the default handling of the destroy still happens.
    case WM_DESTROY:
      ClearProject(false);
      return false;
    case DM_ISFILEINUSE: {
      // The browser must not delete or rename a file a segment plays (the
      // save reopens each file by its path).
      const auto *path = reinterpret_cast<const char16_t *>(m.WParam);
      m.Result = path && m_project.IsFileInUse(QString::fromUtf16(path)) ? 1 : 0;
      return true;
    }
    case DM_QUERYCLOSEFEATURE:
      // Result 1 allows the close: the project was empty or the user agreed to clear it.
      m.Result = ClearProject(true) ? 1 : 0;
      return true;
    case DM_TOGGLEFULLSCREEN:
      mpRender->SetFullScreen(!mpRender->GetFullScreen());
      m.Result = 1;
      return true;
    case DM_DELETESEGMENT:
      // LParam is an optional path pointer; with it, the index is checked against that file.
      m.Result = DoDeleteSegment(m.WParam, reinterpret_cast<const QString *>(m.LParam));
      return true;
    case DM_SEGMENTMOVED: {
      const auto *move = reinterpret_cast<const TSegmentMove *>(m.LParam);
      // A null payload gets the answer 0 and changes nothing.
      m.Result = move ? DoSegmentMoved(static_cast<int>(m.WParam), move->oldIndex, &move->path) : 0;
      return true;
    }
    default:
      return false;
  }
}

// ---- Segments ---------------------------------------------------------------------------------

HRESULT TfmJoiner::AddSegmentFile(const QString &path, int n) {
  // The thumbnail is only borrowed during AddSegment; the bar keeps its own copy.
  TMpegImage thumbnail;
  thumbnail.SetFileName(path);
  thumbnail.Decode();
  const HRESULT hr = AddSegment(&thumbnail, n);
  if (SUCCEEDED(hr)) {
    // -1 keeps whatever run, pause or stop state the player has.
    ResumeAfterChange(-1);
    UpdatePositionControls();
  }
  return hr;
}

HRESULT TfmJoiner::AddSegment(TMovieImage *thumbnail, int n) {
  if (!thumbnail) return E_POINTER;
  setCursor(Qt::WaitCursor);
  // Set only for the duration of the project's call, so an insertion callback fired during it
  // copies this picture instead of decoding the file again; it is cleared afterwards because the
  // pointer may be a stack object.
  m_pendingThumbnail = thumbnail;
  HRESULT hr = m_project.AddSegment(thumbnail->FileName(), n);
  m_pendingThumbnail = nullptr;
  if (SUCCEEDED(hr)) {
    // On success the player gets the project's demultiplexer as its graph.
    mpRender->SetCalvadexWithGraph(m_project.Demultiplexer());
    EnableRenderControls(true);
  }
  unsetCursor();
  return hr;
}

void TfmJoiner::InsertSegmentControl(int n, const QString &path) {
  // The path is set again after Assign so the thumbnail carries the project's path for the
  // segment.
  auto *copy = new TMpegImage(barSegment);
  copy->SetFileName(path);
  if (m_pendingThumbnail) {
    copy->Assign(*m_pendingThumbnail);
    copy->SetFileName(path);
  } else {
    copy->Decode();
  }
  barSegment->AddSegmentControl(copy, n);
  // A thumbnail taller than the bar makes the layout run again.
  if (barSegment->height() < copy->height()) LayoutControls();
}

HRESULT TfmJoiner::RemoveSegment(int n) {
  HRESULT hr = m_project.RemoveSegment(n);
  // The preview is resumed even when the removal failed.
  ResumeAfterChange(-1);
  return hr;
}

// Returns false only when asked and the user declines; an empty project is cleared without a
// prompt.
bool TfmJoiner::ClearProject(bool ask) {
  if (ask && m_project.SegmentCount() > 0 &&
      vcl::Prompts().MessageBox(this, QStringLiteral("Do you want to clear the current project?"),
                                QStringLiteral("Clear Project"), MB_YESNO | MB_ICONQUESTION) != IDYES)
    return false;
  mpRender->Destroy();
  m_project.Clear();
  return true;
}

void TfmJoiner::ResumeAfterChange(int state) {
  if (m_project.SegmentCount() == 0) return;
  // The project stopped the preview graph to change its inputs. Started
  // again as it is, the demultiplexer would go on from its last run's place
  // (the input its worker had read on to, or one that has moved since) at
  // that run's times, not from where the graph's position and the label
  // stand: a seek puts the preview there on the timeline as it is now.
  mpRender->SetPosition(std::max<LONGLONG>(0, m_project.GetPresentedTime()));
  RestorePlayerState(state);
}

// 0 stops, 1 pauses, 2 runs; -1 reapplies the player's current status; other values do nothing.
void TfmJoiner::RestorePlayerState(int state) {
  if (m_project.SegmentCount() == 0) return;
  if (state < 0) state = mpRender->Status();
  switch (state) {
    case 0:
      mpRender->Stop();
      break;
    case 1:
      mpRender->Pause();
      break;
    case 2:
      mpRender->Run();
      break;
    default:
      break;
  }
}

void TfmJoiner::EnableRenderControls(bool on) {
  for (QWidget *w : {static_cast<QWidget *>(tbRender), static_cast<QWidget *>(sbRenderRun),
                     static_cast<QWidget *>(sbRenderStop), static_cast<QWidget *>(aaClear),
                     static_cast<QWidget *>(aaSave)})
    w->setEnabled(on);
}

// No segments means nothing to show; OnCleared resets these controls itself.
void TfmJoiner::UpdatePositionControls() {
  if (m_project.SegmentCount() == 0) return;
  // The total is the written file's length; the track bar spans it.
  const LONGLONG duration = m_project.GetJoinedDuration();
  m_settingTrack = true;
  // At least 1, so a zero duration still leaves a valid range; m_settingTrack keeps tbRenderChange
  // from treating this as a seek.
  tbRender->SetMax(std::max<LONGLONG>(1, duration));
  m_settingTrack = false;
  lbRenderDuration->setText(FormatTimeCode(duration, -1));
  ShowPosition();
}

void TfmJoiner::ShowPosition(bool track) {
  // One reading for the label, the track bar and the marker, so that they
  // show one position: the time the preview presents on the joined timeline.
  LONGLONG t = m_project.GetPresentedTime();
  // A negative presented time falls back to the player's own position.
  if (t < 0) t = mpRender->GetPosition();
  lbRenderTime->setText(FormatTimeCode(t, -1));
  if (track) SetTrackPosition(t);
  // The marker is a fractional segment index in units of 1e-7: 25000000 gives 2.5, halfway through
  // the third segment; a negative result keeps the current process position.
  const LONGLONG marker = m_project.PlayPositionAt(t);
  barSegment->SetProcessPosition(static_cast<float>(marker >= 0 ? marker * 1e-7 : GetProcessPosition()));
}

// ---- Dropping files ---------------------------------------------------------------------------

bool TfmJoiner::mpRenderDragOver(QObject *source) {
  // Only an MPEG thumbnail with a video stream may be dropped on the player.
  auto *image = dynamic_cast<TMpegImage *>(source);
  return image && (image->KindFlags() & kKindVideo) != 0;
}

void TfmJoiner::mpRenderDragDrop(QObject *source) {
  auto *image = dynamic_cast<TMpegImage *>(source);
  if (!image) return;
  // The status is read before AddSegment so the same state can be resumed afterwards.
  int status = mpRender->Status();
  const bool first = m_project.SegmentCount() == 0;
  HRESULT hr = AddSegment(image, -1);
  if (FAILED(hr)) {
    const QString text = image->FileName() +
                         QStringLiteral("\nis incompatible with current project.\nDo you want to clear the current "
                                        "project?\r\n") +
                         HresultText(hr);
    // Declining keeps the project as it was.
    if (vcl::Prompts().MessageBox(this, text, QStringLiteral("ShowHresultMessage"),
                                  MB_YESNO | MB_ICONEXCLAMATION) != IDYES) {
      // (The refused file's connection was tried on the stopped preview.)
      ResumeAfterChange(status);
      return;
    }
    // After a clear, the file is tried again as the only segment; a second failure is reported and
    // the drop ends.
    ClearProject(false);
    hr = AddSegment(image, -1);
    if (FAILED(hr)) {
      vcl::Prompts().MessageBox(this, QStringLiteral("Failed add new segment\r\n") + HresultText(hr),
                                QStringLiteral("ShowHresultMessage"), MB_YESNO | MB_ICONEXCLAMATION);
      return;
    }
    // The player was destroyed by the clear, so its current status is used instead of the old one.
    status = -1;
  }
  // The first segment of a project enables the transport and gives the player a hand cursor.
  if (first || m_project.SegmentCount() == 1) {
    EnableRenderControls(true);
    mpRender->SetCursor(Qt::PointingHandCursor);
  }
  ResumeAfterChange(status);
  UpdatePositionControls();
}

// Accepts any movie thumbnail other than the target; an MPEG one must already be in the bar or
// carry video.
bool TfmJoiner::SegmentDragOver(TMovieImage *target, QObject *source) {
  auto *image = dynamic_cast<TMovieImage *>(source);
  bool accept = image && image != target;
  if (accept)
    if (auto *mpeg = dynamic_cast<TMpegImage *>(source))
      accept = barSegment->IndexOfSegment(mpeg) >= 0 || (mpeg->KindFlags() & kKindVideo);
  const int t = barSegment->IndexOfSegment(target);
  if (!accept || t < 0) {
    barSegment->HideInsertMark();
    return false;
  }
  // A new file and a segment moved left go before the target; a segment
  // moved right goes after it.
  const int s = barSegment->IndexOfSegment(image);
  const bool after = s >= 0 && s < t;
  barSegment->ShowInsertMark(barSegment->Position(t) + (after ? target->width() : 0));
  return true;
}

void TfmJoiner::SegmentDragDrop(TMovieImage *target, QObject *source) {
  barSegment->HideInsertMark();
  auto *image = dynamic_cast<TMovieImage *>(source);
  if (!image || !target) return;
  const int targetIndex = barSegment->IndexOfSegment(target);
  const int sourceIndex = barSegment->IndexOfSegment(image);
  // A thumbnail already in the bar is a move, handled from the message queue after this drag
  // handler returns; the copied path lets DoSegmentMoved find the segment even if the indices
  // change first.
  if (sourceIndex >= 0) {
    // By value: the indices and the moved segment's file.
    vcl::PostMessageWith<TSegmentMove>(vcl::HandleOf(this), DM_SEGMENTMOVED, static_cast<WPARAM>(targetIndex),
                                       TSegmentMove{sourceIndex, image->FileName()});
    return;
  }
  // Only MPEG thumbnails from outside the bar are added as new segments.
  if (!dynamic_cast<TMpegImage *>(source)) return;
  AddSegment(image, targetIndex);  // a refused file is not reported here
  ResumeAfterChange(-1);
  UpdatePositionControls();
}

// The bar index is mapped to the project's input index; nothing happens when the marker's
// whole-number part is already that input.
void TfmJoiner::SegmentDblClick(TMovieImage *sender) {
  const int n = barSegment->IndexOfSegment(sender);
  const int s = m_project.InputIndexOfReader(n);
  if (s >= 0 && s != static_cast<int>(std::trunc(GetProcessPosition()))) {
    SeekToInput(s);
    UpdatePositionControls();
  }
}

// Inputs are addressed in units of 10000000, so input 3 seeks to 30000000; a running player is
// paused for the seek, a stopped one is stopped again and a running one run again.
void TfmJoiner::SeekToInput(int input) {
  const int status = mpRender->Status();
  if (status == 2) mpRender->Pause();
  mpRender->SetInputPosition(static_cast<LONGLONG>(input) * 10000000LL);
  if (status == 0) mpRender->Stop();
  if (status == 2) mpRender->Run();
}

// Returns 1 only when the segment was found and removed.
LRESULT TfmJoiner::DoDeleteSegment(WPARAM index, const QString *path) {
  const int n = ResolveSegment(m_project, static_cast<int>(index), path);
  if (n < 0 || FAILED(RemoveSegment(n))) return 0;
  UpdatePositionControls();
  return 1;
}

// a is the new index, b the old one; the old index is resolved by path in case the segments
// shifted since the message was posted.
LRESULT TfmJoiner::DoSegmentMoved(int a, int b, const QString *path) {
  if (a == b || a < 0 || b < 0) return 0;
  b = ResolveSegment(m_project, b, path);
  if (b < 0 || a == b) return 0;
  // The moved thumbnail's picture goes with the new reader.
  TMpegImage copy;
  // The picture is copied before the move, since the project's callbacks replace the bar's
  // thumbnails; the copy is a stack object, so the pending pointer is cleared straight after.
  if (TMovieImage *old = barSegment->SegmentAt(b)) copy.Assign(*old);
  m_pendingThumbnail = &copy;
  const HRESULT hr = m_project.MoveSegment(a, b);
  m_pendingThumbnail = nullptr;
  // A success other than S_OK returns 0 without resuming.
  if (hr != S_OK) {
    // A move that failed part way has stopped the preview too.
    if (FAILED(hr)) ResumeAfterChange(-1);
    return 0;
  }
  ResumeAfterChange(-1);
  UpdatePositionControls();
  return 1;
}

// ---- Transport and marker ---------------------------------------------------------------------

void TfmJoiner::sbRenderRunClick() {
  // The run button toggles: a running player pauses, any other state runs.
  if (mpRender->Status() == 2)
    mpRender->Pause();
  else
    mpRender->Run();
}

void TfmJoiner::sbRenderStopClick() { mpRender->Stop(); }

// Stopping at the end leads mpRenderStatusChange to rewind to the start.
void TfmJoiner::mpRenderComplete() { mpRender->Stop(); }

void TfmJoiner::mpRenderStatusChange() {
  switch (mpRender->Status()) {
    case 2:
      tmRender->SetEnabled(true);
      mpRender->setToolTip(QStringLiteral("Pause"));
      break;
    case 0:
      // Stopped: back to the start, paused there.
      tmRender->SetEnabled(false);
      mpRender->setToolTip(QStringLiteral("Run"));
      // m_rewinding guards against re-entry, as the seek and pause below can raise further status
      // changes.
      if (m_project.SegmentCount() > 0 && !m_rewinding) {
        m_rewinding = true;
        mpRender->SetPhysicalPosition(0);
        mpRender->Pause();
        m_rewinding = false;
        ShowPosition();
      }
      break;
    case 1:
      mpRender->setToolTip(QStringLiteral("Run"));
      break;
    default:
      mpRender->setToolTip(QString());
      break;
  }
}

void TfmJoiner::tmRenderTimer() { ShowPosition(); }

void TfmJoiner::SetTrackPosition(LONGLONG position) {
  // The track bar reports every change; only the user's own move seeks.
  m_settingTrack = true;
  tbRender->SetPosition(position);
  m_settingTrack = false;
}

void TfmJoiner::tbRenderChange() {
  // Ignores changes made in code and any change outside a mouse press on the bar.
  if (m_settingTrack || m_statusAtPress < 0) return;
  // The bar is the joined timeline: a seek to its time (the GOP that holds
  // it); the thumb stays under the mouse while it moves.
  mpRender->SetPosition(tbRender->Position());
  ShowPosition(false);
}

// The marker keeps the capture until release so tickProcessMouseMove can drag it; a running player
// is paused meanwhile.
void TfmJoiner::barSegmenttickProcessMouseDown() {
  barSegment->SetMarkerCaptured(true);
  m_statusAtPress = mpRender->Status();
  if (m_statusAtPress == 2) mpRender->Pause();
}

void TfmJoiner::ProcessChange() {
  // The fractional marker becomes an input position: 2.5 gives 25000000.
  mpRender->SetInputPosition(static_cast<LONGLONG>(std::trunc(barSegment->ProcessPosition() * 10000000.0)));
  // (The marker stays under the mouse.)
  LONGLONG t = m_project.GetPresentedTime();
  if (t < 0) t = mpRender->GetPosition();
  SetTrackPosition(t);
  lbRenderTime->setText(FormatTimeCode(t, -1));
}

void TfmJoiner::barSegmenttickProcessMouseUp() {
  barSegment->SetMarkerCaptured(false);
  // A paused player stays paused; stopped and running states are put back.
  if (m_statusAtPress == 0) mpRender->Stop();
  if (m_statusAtPress == 2) mpRender->Run();
  m_statusAtPress = -1;
}

void TfmJoiner::aaClearClick() { ClearProject(true); }

// ---- Saving -----------------------------------------------------------------------------------

void TfmJoiner::aaSaveClick() {
  const int status = mpRender->Status();
  if (status == 2) mpRender->Pause();
  m_lastSaveError.clear();
  // Runs on every exit path: drops the stream choices, releases the save graph and puts back the
  // player state from before the save.
  auto finish = [&] {
    m_project.ClearConnectInformation(false);
    m_project.ReleaseSaveGraph();
    RestorePlayerState(status);
  };
  QString segmentError;
  HRESULT hr = m_project.PrepareSaveGraph(&segmentError);
  if (FAILED(hr)) {
    // Nothing is written when a segment cannot be joined.
    m_lastSaveError = segmentError.isEmpty() ? QStringLiteral("The joined file cannot be prepared.\r\n") +
                                                   HresultText(hr)
                                             : segmentError;
    vcl::Prompts().MessageBox(this, m_lastSaveError, QStringLiteral("Create new file"), MB_OK | MB_ICONERROR);
    finish();
    return;
  }
  // The output type follows the source before the dialog lists the streams.
  m_project.SetOutputTypeFromSource();

  const QString first = m_project.GetFirstSegmentPath();
  TOptionSaveDialog dlSave(this);
  dlSave.TemplateName = QStringLiteral("IDD_LARGEPANEL_BOTTOM");
  dlSave.DefaultExt = QStringLiteral("mpg");
  dlSave.Filter = QStringLiteral("Mpeg Files (*.mpg;*.mpeg)|*.mpg;*.mpeg");
  if (m_project.HasDvdCompliance()) dlSave.Filter += QStringLiteral("|DVD VOB Files (*.vob)|*.vob");
  dlSave.FilterIndex = 1;
  dlSave.Title = QStringLiteral("Save Mpeg File as...");
  // Default name: the first segment's title plus "_new", in its folder unless the main window
  // returns a configured, non-empty save folder.
  dlSave.FileName = ExtractFileTitle(first) + QStringLiteral("_new");
  dlSave.InitialDir = QFileInfo(first).absolutePath();
  WCHAR folder[kConfigurePathUnits] = {};
  if (MainWindow &&
      vcl::SendMessageW(MainWindow, DM_CONFIGURE_SAVEPATH, reinterpret_cast<WPARAM>(folder), 0) != 0 && folder[0])
    dlSave.InitialDir = QString::fromUtf16(folder);
  dlSave.InputPaths = m_project.SegmentPaths();
  dlSave.OnShow = [this, &dlSave] { OnMPEGSaveDialogShow(dlSave); };
  dlSave.OnClose = [this, &dlSave] { OnMPEGSaveDialogClose(dlSave); };
  dlSave.OnTypeChange = [this, &dlSave] { OnMPEGSaveDialogTypeChange(dlSave); };
  dlSave.OnResize = [this, &dlSave] { dlSaveResize(dlSave); };
  WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick prepare dlSave->Execute() at ") + dlSave.InitialDir);
  const bool chosen = dlSave.Execute();
  if (!chosen) {
    finish();
    return;
  }
  const QString path = dlSave.FileName;
  WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick dlSave->Execute() get ") + path);
  // The chosen file's folder is stored back through the main window as the next default.
  if (MainWindow) {
    WCHAR chosen[kConfigurePathUnits] = {};
    const std::u16string dir = QFileInfo(path).absolutePath().toStdU16String();
    lstrcpynW(chosen, dir.c_str(), kConfigurePathUnits);
    vcl::SendMessageW(MainWindow, DM_CONFIGURE_SAVEPATH, reinterpret_cast<WPARAM>(chosen), ConfigureWrite(sizeof(chosen)));
  }
  // Paused again in case the player runs by now, before the DVD packing and the writing.
  if (mpRender->Status() == 2) mpRender->Pause();
  // A ".vob" extension, in any case, turns on DVD packing.
  m_project.SetDvdPacking(QFileInfo(path).suffix().compare(QLatin1String("vob"), Qt::CaseInsensitive) == 0);

  // RenderToFile drives the write through these callbacks: connect the writer to a temporary file,
  // start, poll progress against ProgressMax, stop.
  TRenderRequest request;
  request.Target = path;
  request.Inputs = m_project.SegmentPaths();
  request.ProgressMax = m_project.GetSaveProgressMax();
  request.ConnectOutput = [this](const QString &temporary) { return m_project.ConnectFileWriter(temporary); };
  request.Control = m_project.SaveMediaControl();
  request.OnStart = [this] { return m_project.StartSave(); };
  request.OnGetProgress = [this] { return m_project.GetSaveProgress(); };
  request.OnStop = [this] { m_project.StopSave(); };
  request.Owner = this;
  request.MainWindow = MainWindow;
  request.OnPrepare = [](TfmRender *) {
    WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick GetMediaControl ok."));
    WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick fmRender->ShowModal()"));
  };
  QString error;
  const int result = RenderToFile(request, &error);
  WriteTraceLine(QStringLiteral("TfmEditor::aaSaveClick delete fmRender"));
  // Any result other than 1 is kept as the last error, with a generic text when none was returned.
  if (result != 1)
    m_lastSaveError = error.isEmpty() ? QStringLiteral("Writing the file failed or was cancelled.") : error;
  finish();
}

void TfmJoiner::OnMPEGSaveDialogShow(TOptionSaveDialog &dialog) {
  QWidget *panel = dialog.OptionPanel();
  // A dialog shown again (a refused name) gets fresh controls.
  for (QWidget *control : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) delete control;
  auto *btOption = NewOptionButton(panel);
  QObject::connect(btOption, &QPushButton::clicked, panel, [this] {
    if (IBaseFilter *mux = m_project.SaveMultiplexer())
      ShowFilterPropertyPages(mux, CLSID_MultiplexPropertyPage, QStringLiteral("Option"));
  });
  btOption->show();
  FillSavePanel(dialog);
  dlSaveResize(dialog);
  UpdateAudioWarning(dialog);
  const QString first = m_project.GetFirstSegmentPath();
  // A first segment with a ".vob" extension preselects the VOB filter when the filter list has one
  // (index above 0).
  if (QFileInfo(first).suffix().compare(QLatin1String("vob"), Qt::CaseInsensitive) == 0) {
    const int vob = TOptionSaveDialog::FilterIndexOfExt(dialog.Filter, QStringLiteral(".vob"));
    if (vob > 0) dialog.FilterIndex = vob;
  }
}

// The dialog's panel: the save graph's streams, each of which can be left
// out (never the video), and the warning about several audio streams in an
// MPEG file.
void TfmJoiner::FillSavePanel(TOptionSaveDialog &dialog) {
  QWidget *panel = dialog.OptionPanel();
  auto &records = m_project.ConnectInformation();
  // With no stream records the panel stays empty and UpdateAudioWarning finds no note.
  if (records.empty()) return;
  auto *warning = new orvex::TShadowLabel(panel);
  warning->setObjectName(QStringLiteral("lbNote"));
  warning->SetShadowColor(orvex::clWhite);
  warning->SetWideCaption(QStringLiteral("Note"));
  warning->setMinimumHeight(32);
  QFont bold = warning->font();
  bold.setBold(true);
  warning->setFont(bold);
  auto *list = new QTreeWidget(panel);
  list->setObjectName(QStringLiteral("lvStreams"));
  list->setRootIsDecorated(false);
  list->setHeaderLabels({QStringLiteral("Stream Name"), QStringLiteral("Property"), QStringLiteral("note")});
  list->setColumnWidth(0, 150);
  list->setColumnWidth(1, 300);
  list->show();
  // The note follows the connected audio; OK needs a checked row.
  auto updateWarning = [this, &dialog] {
    UpdateAudioWarning(dialog);
    bool any = false;
    for (const auto &record : m_project.ConnectInformation()) any = any || record.Enabled;
    dialog.SetOkEnabled(any);
  };
  for (int i = 0; i < static_cast<int>(records.size()); ++i) {
    auto *row = new QTreeWidgetItem(list);
    row->setText(0, QString::fromStdString(records[i].NameText));
    row->setText(1, QString::fromStdString(records[i].PropertyText));
    row->setText(2, GetStreamLanguageName(records[i].OutputPin));
    // The record index is kept in the row so the check handler can find its record.
    row->setData(0, Qt::UserRole, i);
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(0, records[i].Enabled ? Qt::Checked : Qt::Unchecked);
    const DWORD kind = records[i].StreamKind;
    // Kind 2 rows get a blue tint, other nonzero kinds a pink one, kind 0 no colour.
    const QColor back = kind == 2 ? QColor(0xE0, 0xE0, 0xFF) : kind ? QColor(0xFF, 0xE0, 0xE0) : QColor();
    if (back.isValid())
      for (int c = 0; c < 3; ++c) row->setBackground(c, back);
  }
  QObject::connect(list, &QTreeWidget::itemChanged, list, [this, updateWarning, list](QTreeWidgetItem *row, int) {
    const int n = row->data(0, Qt::UserRole).toInt();
    auto &records = m_project.ConnectInformation();
    if (n < 0 || n >= static_cast<int>(records.size())) return;
    const bool checked = row->checkState(0) == Qt::Checked;
    // A check that already matches the record, such as a reset below, does nothing.
    if (checked == (records[n].Enabled != 0)) return;
    // The video stream always goes into the file.
    HRESULT hr = records[n].StreamKind == 2 ? E_ACCESSDENIED : m_project.SetStreamEnabled(n, checked);
    if (FAILED(hr)) {
      if (records[n].StreamKind != 2)
        vcl::Prompts().MessageBox(this, QStringLiteral("Cann't disable this stream\r\n") + HresultText(hr),
                                  QStringLiteral("ShowHresultMessage"), MB_OK | MB_ICONERROR);
      // Signals are blocked so restoring the check doesn't re-enter this handler.
      const QSignalBlocker block(list);
      row->setCheckState(0, records[n].Enabled ? Qt::Checked : Qt::Unchecked);
    }
    updateWarning();
  });
  updateWarning();
}

void TfmJoiner::OnMPEGSaveDialogClose(TOptionSaveDialog &dialog) {
  WriteTraceLine(QStringLiteral("TfmEditor::OnMPEGSaveDialogClose enter"));
  // The panel's controls are deleted on close, as on show.
  for (QWidget *control : dialog.OptionPanel()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) delete control;
  WriteTraceLine(QStringLiteral("TfmEditor::OnMPEGSaveDialogClose exit"));
}

void TfmJoiner::OnMPEGSaveDialogTypeChange(TOptionSaveDialog &dialog) {
  // Choosing the VOB type turns DVD packing on, any other type off.
  m_project.SetDvdPacking(dialog.FilterExt().compare(QLatin1String(".vob"), Qt::CaseInsensitive) == 0);
  UpdateAudioWarning(dialog);
}

void TfmJoiner::dlSaveResize(TOptionSaveDialog &dialog) {
  QWidget *panel = dialog.OptionPanel();
  // Controls are looked up by object name, so a panel without the note or list passes null for
  // them.
  PlaceOptionButton(panel->findChild<QPushButton *>(QStringLiteral("btOption")), dialog.OkButton(),
                    panel->findChild<orvex::TShadowLabel *>(QStringLiteral("lbNote")),
                    panel->findChild<QTreeWidget *>(QStringLiteral("lvStreams")));
}

// The note: several audio streams in an MPEG file (never in a ".vob").
void TfmJoiner::UpdateAudioWarning(TOptionSaveDialog &dialog) {
  auto *warning = dialog.OptionPanel()->findChild<orvex::TShadowLabel *>(QStringLiteral("lbNote"));
  // No note exists when there were no stream records.
  if (!warning) return;
  // Only the ".mpg" type warns; ".vob" and others hide the note.
  const bool mpg = dialog.FilterExt().compare(QLatin1String(".mpg"), Qt::CaseInsensitive) == 0;
  if (mpg && m_project.CountConnectedAudio() > 1) {
    warning->SetWideCaption(
        QStringLiteral("WARNING: more than one audio in mpeg file\n    some software can't play it perfectly."));
    QPalette p = warning->palette();
    p.setColor(QPalette::WindowText, QColor(0xDD, 0, 0));
    warning->setPalette(p);
    warning->show();
  } else {
    warning->hide();
  }
}

// ---- Layout -----------------------------------------------------------------------------------

void TfmJoiner::LayoutControls() {
  // Player on top, a 32-px panel, the bar at the bottom at its own height: at 640x480 with a
  // 100-px bar the player is 348 high, the panel at 348, the bar at 380.
  const int w = width(), h = height();
  const int panelHeight = 32;
  const int barHeight = barSegment->height();
  const int playerHeight = std::max(0, h - panelHeight - barHeight);
  mpRender->setGeometry(0, 0, w, playerHeight);
  plRenderControl->setGeometry(0, playerHeight, w, panelHeight);
  barSegment->setGeometry(0, playerHeight + panelHeight, w, barHeight);
  // Panel: buttons on the left, aaSave 4 px from the right edge, the
  // picture left of it, the track bar up to 4 px before the picture.
  int x = 4;
  for (QToolButton *b : {sbRenderRun, sbRenderStop, aaClear}) {
    b->setGeometry(x, 4, 24, 24);
    x += 26;
  }
  lbRenderTime->setGeometry(x, 4, 80, 24);
  x += 84;
  aaSave->setGeometry(w - 4 - 24, 4, 24, 24);
  imResultNow->move(aaSave->x() - 4 - imResultNow->width(), 4);
  const int trackRight = imResultNow->x() - 4;
  lbRenderDuration->setGeometry(trackRight - 80, 4, 80, 24);
  // At width 640: x reaches 166, aaSave sits at 612, the picture at 584, trackRight is 580, the
  // duration label spans 500–580, and the track bar runs 330 px from 166; it never goes below 10
  // px.
  tbRender->setGeometry(x, 4, std::max(10, trackRight - 84 - x), 24);
}

void TfmJoiner::resizeEvent(QResizeEvent *event) {
  vcl::TFrame::resizeEvent(event);
  // Every resize repeats the layout, which depends on the bar's height.
  LayoutControls();
}
