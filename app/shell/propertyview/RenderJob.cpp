#include "RenderJob.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <vector>

#include "SafeSave.h"
#include "dshow/events.h"

int propview::ScaleToInt32(LONGLONG value, LONGLONG maximum) {
  while (maximum > 0x7FFFFFFFLL) {
    maximum >>= 8;
    value >>= 8;
  }
  return static_cast<int>(value);
}

int RunSaveJob(TRenderJob &job, TSafeSave &save, const std::function<void()> &stopGraph, const TRenderRunner &runner,
               QString *error) {
  QString commitError;
  bool committed = false;
  job.commit = [&](const std::function<bool()> &cancelled) {
    stopGraph();
    committed = true;
    if (save.Commit(cancelled)) return true;
    commitError = save.Error();
    return false;
  };
  int result = runner(job);
  if (result == 1 && !committed && !job.commit({})) result = 2;
  job.commit = nullptr;
  stopGraph();
  if (result != 1) {
    save.Abandon();
    // A cancel by the user, and a graph error the render window has shown,
    // need no further word; a file that could not take the target's place
    // and a job that never started do.
    if (error) {
      if (!commitError.isEmpty()) *error = commitError;
      else if (result == 2) error->clear();
      else *error = QStringLiteral("The write did not start");
    }
  }
  return result;
}

int RunRenderWithoutWindow(TRenderJob &job, std::vector<int> *progress, int timeoutMs) {
  if (!job.onStart || !job.events) return 3;
  job.onStart();
  int result = 0;
  QElapsedTimer clock;
  clock.start();
  while (!result) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (job.events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      job.events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE) result = 1;
      else if (code == EC_ERRORABORT || code == EC_USERABORT) result = 2;
      if (result) break;
    }
    if (job.onGetProgress) {
      const int value = job.onGetProgress();
      if (progress && value >= 0) progress->push_back(value);
    }
    if (result) break;
    if (clock.elapsed() > timeoutMs) {
      result = 2;
      break;
    }
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    LONG c = 0;
    LONG_PTR a = 0, b = 0;
    // A short wait for the next event instead of spinning.
    if (job.events->GetEvent(&c, &a, &b, 20) == S_OK) {
      job.events->FreeEventParams(c, a, b);
      if (c == EC_COMPLETE) result = 1;
      else if (c == EC_ERRORABORT || c == EC_USERABORT) result = 2;
    }
  }
  if (job.onStop) job.onStop();
  if (result == 1 && job.commit && !job.commit({})) result = 2;
  return result;
}
