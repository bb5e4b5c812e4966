// What a save hands to the render progress window: the output path, the
// gauge's maximum and the three callbacks, with the graph's events. The
// window itself runs the job modally; RunRenderWithoutWindow runs the same
// contract without one (the front ends' tests and batch use).
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "dshow/interfaces.h"

class TSafeSave;

struct TRenderJob {
  std::u16string fileName;
  int progressMax = 10;
  std::function<int()> onStart;
  // Position on the progressMax scale; negative: nothing changed.
  std::function<int()> onGetProgress;
  std::function<void()> onStop;
  // The graph whose events end the job (EC_COMPLETE, EC_ERRORABORT,
  // EC_USERABORT); not owned.
  IMediaEvent *events = nullptr;
  // With several sources: the one whose byte position the gauge follows.
  IMediaSeeking *progressSource = nullptr;
  // Called once a completed graph has stopped, before success is reported:
  // puts the written file in place; false turns the result into 2. A runner
  // whose Cancel still counts then passes what answers whether it was
  // pressed (asked right before the target is replaced; see TfmRender's
  // OnCommit), else an empty function.
  std::function<bool(const std::function<bool()> &cancelled)> commit;
};

// The modal result: 1 completed, 2 cancelled or failed, 3 not started.
using TRenderRunner = std::function<int(TRenderJob &job)>;

// Starts the job, polls its progress while waiting for the graph's end,
// then stops it. The Qt event loop is served while waiting. Every progress
// value read goes to *progress when given.
int RunRenderWithoutWindow(TRenderJob &job, std::vector<int> *progress = nullptr, int timeoutMs = 120000);

// Runs a save graph that writes into `save`'s temporary file (begun): the
// job's commit stops the graph (the File Writer closes the file) and puts the
// file in place; a runner that reports completion without committing is
// committed here. Anything but result 1 abandons the temporary file; *error
// then says why, except after a cancel or a graph error that the runner's
// window has shown (empty): a caller shows every non-empty error. The graph
// is stopped on return.
int RunSaveJob(TRenderJob &job, TSafeSave &save, const std::function<void()> &stopGraph, const TRenderRunner &runner,
               QString *error);

namespace propview {
// Shifts value and maximum right by whole bytes until the maximum fits a
// positive 32-bit integer; the shifted value (the utilities' rule).
int ScaleToInt32(LONGLONG value, LONGLONG maximum);
}  // namespace propview
