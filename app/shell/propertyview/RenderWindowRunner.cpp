#include "RenderWindowRunner.h"

#include "Fmrender.h"
#include "services/PrivateMessages.h"

TRenderRunner RenderWindowRunner(QWidget *owner) {
  return [owner](TRenderJob &job) {
    auto *window = new TfmRender(owner);
    window->FileName = QString::fromStdU16String(job.fileName);
    window->ProgressMax = job.progressMax;
    window->OnStart = job.onStart;
    window->OnGetProgress = job.onGetProgress;
    window->OnStop = job.onStop;
    window->ProgressSource = job.progressSource;
    // Committed while the window shows, where Cancel still counts.
    bool committed = false;
    if (job.commit)
      window->OnCommit = [&](const std::function<bool()> &cancelled) {
        committed = true;
        return job.commit(cancelled);
      };
    CComPtr<IMediaEventEx> events;
    CComPtr<IMediaControl> control;
    if (job.events) {
      job.events->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void **>(&events));
      job.events->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    }
    if (events)
      events->SetNotifyWindow(reinterpret_cast<OAHWND>(window->Handle()), DM_GRAPHNOTIFY,
                              reinterpret_cast<LONG_PTR>(static_cast<IMediaControl *>(control)));
    int result = window->ShowModal();
    // The window goes before the graph may post again.
    if (events) events->SetNotifyWindow(0, 0, 0);
    if (control) control->Stop();
    if (result == 1 && job.commit && !committed && !job.commit({})) {
      result = 2;
      window->SetModalResult(result);  // no success message
    }
    delete window;  // shows the success message for result 1
    return result;
  };
}
