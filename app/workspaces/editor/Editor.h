// TfmEditor: the "Real-Time Editor" feature frame. The user opens an MPEG
// file in the source panel, marks an in point and an out point, and copies
// the marked clip into the project, an edit script in the program's private
// temporary folder; the result panel shows the project, the last copy can be
// undone, and "Create new file" writes the project through the save graph
// (EditorSaveGraph.h) under the render window.
//
// Both panels are player controls (TMpegPlayer): the source player holds the
// file being cut and makes the marks and segments through its source filter;
// the result player plays the project script. The frame holds no graph logic
// that a test cannot reach without a window.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "EditorSaveGraph.h"
#include "Mpegplayer.h"
#include "vcl/messages.h"
#include "shell/shell.h"
#include "vcl/windows.h"

class QLabel;
class QPushButton;
class QWheelEvent;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TOptionSaveDialog;
namespace vcl {
class TTimer;
}
namespace orvex {
class TGraphicTrackBar;
class TShadowLabel;
}

class TfmEditor : public QFrame {
  Q_OBJECT
 public:
  explicit TfmEditor(QWidget *parent = nullptr);
  ~TfmEditor() override;

  // ---- Source panel ----
  // A file dropped on the source player with its stream list (the
  // thumbnail's); DropFile reads the list itself.
  void mpSourceDragDrop(const QString &file, const MPEGSTREAMS *streams);
  void DropFile(const QString &file);
  // Accepts only a thumbnail (TMpegImage) of a file with video.
  bool mpSourceDragOver(QObject *source);
  void mpSourceDragDropImage(QObject *source);
  void sbMarkInClick();
  void sbMarkOutClick();
  void aaRecordClick();
  void StepSourceFrame(int direction);
  bool tbSourceMouseWheel(QWheelEvent *event);
  orvex::TGraphicTrackBar *SourceTrackBar() const { return tbSource; }
  void sbSourceRunClick();
  void sbSourceStopClick();
  void tmSourceTimer();
  void tbSourceMouseDown();
  void tbSourceMouseUp();
  void tbSourceChange();
  void tbSourceTrackRangeChanged();

  // ---- Result panel ----
  void sbRenderRunClick();
  void sbRenderStopClick();
  void tmRenderTimer();
  void tbRenderMouseDown();
  void tbRenderMouseUp();
  void tbRenderChange();
  orvex::TGraphicTrackBar *RenderTrackBar() const { return tbRender; }
  void aaCancelClick();
  void aaClearClick();
  bool ClearProject(bool ask);
  void aaSaveClick();

  // How saves show their render window (owner, main window, a hook that
  // sees the window before it shows).
  TSaveOptions &SaveOptions() { return m_saveOptions; }
  // Called with the path of every file written (the main window's thumbnail
  // strip lists it).
  std::function<void(const QString &path)> OnFileCreated;

  // ---- Save dialog panel ----
  // The panel below the save dialog: "Option" at the OK button and, when the
  // project has streams, the stream list (a checked row goes into the output)
  // and the note. Its controls are made when the dialog shows; the panel is
  // destroyed when it closes. A ".vob" first file preselects the ".vob" type;
  // the chosen type sets DVD packing and the note; OK stays disabled while
  // every row is unchecked.
  void OnMPEGSaveDialogShow(TOptionSaveDialog &dialog);
  void OnMPEGSaveDialogClose(TOptionSaveDialog &dialog);
  void OnMPEGSaveDialogTypeChange(TOptionSaveDialog &dialog);
  void dlSaveResize(TOptionSaveDialog &dialog);
  void btOptionClick();
  void StreamListChange(QTreeWidgetItem *item);
  void UpdateAudioWarning();
  QTreeWidget *StreamList() const { return m_streamList; }
  QString AudioWarning() const;

  // ---- State (for the other workspaces and the tests) ----
  TMpegPlayer &SourcePlayer() { return *mpSource; }
  TMpegPlayer &ResultPlayer() { return *mpRender; }
  vcl::TTimer *SourceTimer() const { return tmSource; }
  vcl::TTimer *RenderTimer() const { return tmRender; }
  // The stream choices carried from one player to the other: output pin
  // indexes, ascending, ended by -1; the last volume set, -1 when none.
  const int *SourcePins() const { return m_sourcePins; }
  const int *RenderPins() const { return m_renderPins; }
  int SourceVolume() const { return m_sourceVolume; }
  int RenderVolume() const { return m_renderVolume; }
  QString SourceTimeText() const;
  QString RenderTimeText() const;
  QString RenderDurationText() const;
  TEditorSaveGraph &SaveGraph() { return m_save; }
  const QString &ProjectPath() const { return m_projectPath; }
  const QString &FirstSourcePath() const { return m_firstSourcePath; }
  LONGLONG InTime() const { return m_inTime; }
  LONGLONG OutTime() const { return m_outTime; }
  int SegmentCount() const { return mpRender->Status() >= 0 ? mpRender->GetKVTCount() : 0; }
  bool RecordEnabled() const;
  bool DoIsFileInUse(const QString &path) const;
  void DoPausePlayers();
  void DoToggleFullScreen();
  // A shell change notification: a removed folder, medium or drive that a
  // player reads from clears the project.
  void DoShellNotify(const LPCITEMIDLIST *lists, LONG event);
  // The frame's window handle: the private messages of the hub arrive here.
  HWND Handle() const { return m_handle; }
  // The last save's result (the render window's: 1 written, 2 cancelled or
  // failed, 3 not started; 0 when no file was chosen) and the reason of a
  // refused save.
  int LastSaveResult() const { return m_lastSaveResult; }
  const QString &LastSaveError() const { return m_lastSaveError; }

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  bool Dispatch(vcl::TMessage &message);
  void BuildControls();
  void EnableSourceControls(bool on);
  void EnableRenderControls(bool on);
  void UpdateMarkCaptions();
  void ShowSourceTime();
  void ShowRenderTime();
  void LayoutControls();
  void mpSourceComplete();
  void mpRenderComplete();
  void mpSourceStatusChange();
  void mpRenderStatusChange();
  void UpdatePlayerHint(TMpegPlayer *player);
  void RecordConnectedPins(TMpegPlayer *player, int *pins);
  void RestorePlayerChoices(TMpegPlayer *player, const int *pins, int volume);
  void StepButtonDown(QToolButton *button, int direction);
  void UpdateOkButton();

  class TSourceDropTarget;
  std::unique_ptr<TSourceDropTarget> m_dropTarget;
  TEditorSaveGraph m_save;
  int m_sourcePins[5] = {-1, -1, -1, -1, -1}, m_renderPins[5] = {-1, -1, -1, -1, -1};
  int m_sourceVolume = -1, m_renderVolume = -1;
  int m_sourceStatusAtPress = -1, m_renderStatusAtPress = -1;
  TSaveOptions m_saveOptions;
  LONGLONG m_inTime = -1, m_outTime = -1;
  QString m_projectPath, m_firstSourcePath;
  int m_lastSaveResult = 0;
  QString m_lastSaveError;

  TMpegPlayer *mpSource = nullptr, *mpRender = nullptr;
  vcl::TTimer *tmSource = nullptr, *tmRender = nullptr;
  QFrame *plSourceControl = nullptr, *plRenderControl = nullptr;
  orvex::TGraphicTrackBar *tbSource = nullptr, *tbRender = nullptr;
  QLabel *lbSourceTime = nullptr, *lbSourceDuration = nullptr, *lbRenderTime = nullptr, *lbRenderDuration = nullptr;
  QLabel *lbMarkIn = nullptr, *lbMarkOut = nullptr;
  QLabel *slMin = nullptr, *slMax = nullptr, *slTrackRange = nullptr;
  QToolButton *sbSourceRun = nullptr, *sbSourceStop = nullptr, *sbRenderRun = nullptr, *sbRenderStop = nullptr;
  QToolButton *sbStepBack = nullptr, *sbStepFront = nullptr, *sbMarkIn = nullptr, *sbMarkOut = nullptr,
              *aaRecord = nullptr;
  QToolButton *aaCancel = nullptr, *aaClear = nullptr, *aaSave = nullptr;
  TOptionSaveDialog *m_dlSave = nullptr;  // while the save dialog shows
  QTreeWidget *m_streamList = nullptr;
  orvex::TShadowLabel *m_note = nullptr;
  QPushButton *m_btOption = nullptr;
  QString m_saveTypeExt;  // extension of the type chosen in the save dialog
  bool m_updatingList = false;
  HWND m_handle = nullptr;
  ULONG m_shellNotify = 0;
};
