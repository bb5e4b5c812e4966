// TfmRender: the modal window under which every save runs. The caller builds
// a graph that writes the output, sets the members below, points the graph's
// event notification at the window (DM_GRAPHNOTIFY, instance data = the
// graph's IMediaControl) and shows it modally. The window starts the graph
// through OnStart, shows the output path, a gauge and the elapsed time, and
// ends on the graph's completion, abort or error, or on Cancel; after a
// completion it puts the file in place (OnCommit) while Cancel still counts:
//   1 (mrOk) completed, 2 (mrCancel) cancelled or failed, 3 (mrAbort) no
//   OnStart was set (nothing started).
// Its destruction shows the success message for result 1.
//
// Progress: a 300 ms poll of OnGetProgress until the first EC_SOURCE_PROGRESS
// event; from then on the source filter's events drive the gauge and the
// time. A graph with several sources has several senders of that event, which
// carries no sender: there the caller names the source that counts
// (ProgressSource) and each event only prompts the window to read that
// source's own byte position, so the gauge never jumps between sources.
//
// Everything runs on the user-interface thread.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <functional>

#include "Gauge.h"
#include "com/com.h"
#include "dshow/interfaces.h"
#include "labels/Shadowlabel.h"
#include "services/ProgramServices.h"
#include "vcl/forms.h"
#include "vcl/threads.h"
#include "vcl/windows.h"

class TfmRender : public vcl::TForm {
  Q_OBJECT
 public:
  explicit TfmRender(QWidget *parent = nullptr);
  ~TfmRender() override;  // FormDestroy

  // ---- The caller's contract ----
  QString FileName;      // shown in lbFileName and in the closing message
  int ProgressMax = 10;  // maximum of pbBlocks
  std::function<int()> OnStart;        // starts the graph; once, when shown
  std::function<int()> OnGetProgress;  // on the ProgressMax scale; negative: no change
  std::function<void()> OnStop;        // stops the graph
  // Optional: puts the written file in place once a completed graph has been
  // stopped, while the window still shows and Cancel (or closing the window)
  // still counts. Its argument serves the events that came in (a click on
  // Cancel among them) and answers whether Cancel was pressed; the commit
  // asks it right before it replaces the target. false: the file was not put
  // in place, and the result is mrCancel.
  std::function<bool(const std::function<bool()> &cancelled)> OnCommit;
  // Optional: the seeking of the source whose progress counts when the graph
  // holds several sources (reference kept).
  CComPtr<IMediaSeeking> ProgressSource;

  // ---- Controls ----
  orvex::TShadowLabel *lbFileName;
  orvex::TCGauge *pbBlocks;
  QLabel *lbTime;
  QPushButton *btCancel;
  vcl::TTimer *tmTime;

  // "%02d:%02d:%02d" of a 100-ns count; hours go past 23.
  static QString FormatElapsedTime(LONGLONG time100ns);

  // Handlers (public so that tests drive them as the class library would).
  void FormShow();
  void tmTimeTimer();
  void btCancelClick();
  void FormClose();
  bool Completed() const { return m_completed; }

 private:
  void FinishRender();
  void DoGraphNotify(IMediaControl *control, bool act);
  void SourceProgress(LONG seconds, LONG percent);
  void RestoreCursor();
  // FileName in lbFileName, in the middle shortened to the window's width.
  void ShowFileName();
  static LONGLONG Now();

  bool m_completed = false;
  bool m_finished = false;   // stopped by an ending event or Cancel
  bool m_cursorSet = false;  // the hourglass is ours to take away
  bool m_committing = false;  // in OnCommit: Cancel only asks it to stop
  bool m_cancelled = false;   // Cancel (or a close) while committing
  LONGLONG m_startTime = 0;
  // Holds off the screen saver while a save runs (in place of filtering the
  // screen-saver and monitor-power system commands).
  TActiveScreenSaver m_screenSaver;
};

// The window of the save that runs (null when none): one at a time.
extern TfmRender *fmRender;
