// What a save hands to the render progress window: the output path, the
// gauge's maximum and the three callbacks, with the graph's events. The
// window itself runs the job modally; RunRenderWithoutWindow runs the same
// contract without one (the front ends' tests and batch use).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dshow/interfaces.h"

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
  // puts the written file in place; false turns the result into 2.
  std::function<bool()> commit;
};

// The modal result: 1 completed, 2 cancelled or failed, 3 not started.
using TRenderRunner = std::function<int(TRenderJob &job)>;

// Starts the job, polls its progress while waiting for the graph's end,
// then stops it. The Qt event loop is served while waiting. Every progress
// value read goes to *progress when given.
int RunRenderWithoutWindow(TRenderJob &job, std::vector<int> *progress = nullptr, int timeoutMs = 120000);

namespace propview {
// Shifts value and maximum right by whole bytes until the maximum fits a
// positive 32-bit integer; the shifted value (the utilities' rule).
int ScaleToInt32(LONGLONG value, LONGLONG maximum);
}  // namespace propview
