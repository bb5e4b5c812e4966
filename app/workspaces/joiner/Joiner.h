// TfmJoiner: the "Quick Joiner" feature frame. Whole MPEG files dropped on
// its player, or between the thumbnails of its segment bar, play at once as
// one joined result (TJoinerProject's preview graph); "Create new file"
// writes the joined segments to one MPEG file under the render window.
#pragma once

#include <QLabel>
#include <QToolButton>
#include <memory>

#include "Fmeditorsegmentbar.h"
#include "JoinerProject.h"
#include "Mpegplayer.h"
#include "trackbar/Graphictrackbar.h"
#include "vcl/forms.h"
#include "vcl/threads.h"
#include "vcl/windows.h"

class TfmJoiner : public vcl::TFrame {
  Q_OBJECT
 public:
  explicit TfmJoiner(QWidget *parent = nullptr);
  ~TfmJoiner() override;

  // ---- Controls ----
  TMpegPlayer *mpRender;
  QWidget *plRenderControl;
  orvex::TGraphicTrackBar *tbRender;
  QLabel *lbRenderTime;
  QLabel *lbRenderDuration;
  QToolButton *sbRenderRun;
  QToolButton *sbRenderStop;
  QToolButton *aaClear;
  QToolButton *aaSave;
  QLabel *imResultNow;
  TEditorSegmentBar *barSegment;
  vcl::TTimer *tmRender;

  TJoinerProject &Project() { return m_project; }
  // The main window: keeps the save folder (DM_CONFIGURE_SAVEPATH) and
  // hears of new files (DM_FILECREATED). Null: neither.
  HWND MainWindow = nullptr;

  // ---- Segments ----
  // Adds the file of a thumbnail at segment n (-1 appends); its HRESULT.
  HRESULT AddSegment(TMovieImage *thumbnail, int n);
  HRESULT AddSegmentFile(const QString &path, int n = -1);
  HRESULT RemoveSegment(int n);
  // false when the user keeps the project (asked only when segments exist).
  bool ClearProject(bool ask);

  // ---- Handlers (public so that tests drive them as the class library would) ----
  bool mpRenderDragOver(QObject *source);
  void mpRenderDragDrop(QObject *source);
  void mpRenderComplete();
  void mpRenderStatusChange();
  void sbRenderRunClick();
  void sbRenderStopClick();
  void tmRenderTimer();
  void tbRenderChange();
  void barSegmenttickProcessMouseDown();
  void barSegmenttickProcessMouseUp();
  void aaClearClick();
  void aaSaveClick();
  bool SegmentDragOver(TMovieImage *target, QObject *source);
  void SegmentDragDrop(TMovieImage *target, QObject *source);
  void SegmentDblClick(TMovieImage *sender);
  void ProcessChange();
  LRESULT DoDeleteSegment(WPARAM index, const QString *path);
  LRESULT DoSegmentMoved(int newIndex, int oldIndex, const QString *path);

  double GetProcessPosition() const { return m_project.GetProcessPosition(); }
  void RestorePlayerState(int state);
  // After the project changed the preview graph's inputs (stopping it): the
  // preview put at the time the label shows, on the joined timeline as it
  // stands now, then RestorePlayerState(state).
  void ResumeAfterChange(int state);
  // The save's last failure text (empty after a successful save).
  const QString &LastSaveError() const { return m_lastSaveError; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  class TPlayerDropTarget;
  bool Dispatch(vcl::TMessage &message);
  void InsertSegmentControl(int n, const QString &path);
  void UpdatePositionControls();
  // The position label, the track bar (unless track is false) and the
  // segment bar's marker at the time the preview presents.
  void ShowPosition(bool track = true);
  void EnableRenderControls(bool on);
  void SeekToInput(int input);
  void LayoutControls();
  void SetTrackPosition(LONGLONG position);
  // The save dialog while it shows: "Option" at the OK button, the stream
  // list and the note on its panel; the chosen type sets DVD packing and the
  // note; a ".vob" first segment preselects the ".vob" type.
  void OnMPEGSaveDialogShow(class TOptionSaveDialog &dialog);
  void OnMPEGSaveDialogClose(class TOptionSaveDialog &dialog);
  void OnMPEGSaveDialogTypeChange(class TOptionSaveDialog &dialog);
  void dlSaveResize(class TOptionSaveDialog &dialog);
  void UpdateAudioWarning(class TOptionSaveDialog &dialog);
  void FillSavePanel(class TOptionSaveDialog &dialog);

  TJoinerProject m_project;
  std::unique_ptr<TPlayerDropTarget> m_playerTarget;
  TMovieImage *m_pendingThumbnail = nullptr;  // the thumbnail being added
  int m_statusAtPress = -1;
  bool m_settingTrack = false;
  bool m_rewinding = false;
  QString m_lastSaveError;
};
