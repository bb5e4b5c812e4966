// The save step every workspace runs its save graph through: the graph writes
// to a temporary file beside the target; the render window (TfmRender) runs
// it; only a completed render (result 1) replaces the target, so a cancelled
// or failed save leaves no output and an overwritten file as it was.
//
//   TRenderRequest r;
//   r.Target = chosen path; r.Inputs = the files the graph reads;
//   r.ConnectOutput = [&](const QString &path) { ...SetFileName(path), connect...; return hr; };
//   r.Control = graph's IMediaControl; r.OnStart / OnGetProgress / OnStop = the frame's callbacks;
//   int result = RenderToFile(r);
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "dshow/interfaces.h"
#include "vcl/messages.h"

class QWidget;

struct TRenderRequest {
  QString Target;
  // An output equal to one of these is refused before anything runs.
  QStringList Inputs;
  int ProgressMax = 10;
  // Points the graph's writer at the path (the temporary file); S_OK to go on.
  std::function<HRESULT(const QString &path)> ConnectOutput;
  IMediaControl *Control = nullptr;  // the graph's; events notify the window, stopped afterwards
  IMediaSeeking *ProgressSource = nullptr;  // see TfmRender::ProgressSource
  std::function<int()> OnStart;
  std::function<int()> OnGetProgress;
  std::function<void()> OnStop;
  // Gets DM_FILECREATED afterwards (the thumbnail strip lists new files).
  HWND MainWindow = nullptr;
  QWidget *Owner = nullptr;
  // Called with the window after its members are set, before it is shown
  // (tests; a caller's extra settings).
  std::function<void(class TfmRender *)> OnPrepare;
};

// The render window's result (1 completed, 2 cancelled or failed, 3 nothing
// started). A refused output or a failed preparation answers 3 and says why
// (a message box with caption "Error"; *error too when given).
int RenderToFile(const TRenderRequest &request, QString *error = nullptr);

// The render window's OnStart for a save graph: runs it; 0 once it runs, -1
// without a control or when Run fails. A graph that fails to start gets an
// EC_ERRORABORT with the HRESULT, so the window shows the error and ends
// (result 2) instead of waiting for Cancel.
int StartRenderGraph(IMediaControl *control);
