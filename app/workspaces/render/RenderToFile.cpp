#include "RenderToFile.h"

#include "Fmrender.h"
#include "SafeSave.h"
#include "dshow/events.h"
#include "services/PrivateMessages.h"
#include "vcl/prompt.h"

namespace {

int Refuse(QWidget *owner, const QString &text, QString *error) {
  if (error) *error = text;
  vcl::Prompts().MessageBox(owner, text, "Error", MB_OK | MB_ICONERROR);
  return vcl::mrAbort;
}

}  // namespace

int RenderToFile(const TRenderRequest &request, QString *error) {
  if (error) error->clear();
  for (const QString &input : request.Inputs)
    if (SameFile(input, request.Target))
      return Refuse(request.Owner, "The output file cannot be one of the input files:\n" + request.Target, error);

  TSafeSave save(request.Target);
  if (!save.Begin()) return Refuse(request.Owner, save.Error(), error);
  if (!request.ConnectOutput || FAILED(request.ConnectOutput(save.TempPath()))) {
    save.Abandon();
    if (error) *error = "The output could not be connected.";
    return vcl::mrAbort;
  }

  auto *window = new TfmRender(request.Owner);
  window->FileName = request.Target;
  window->ProgressMax = request.ProgressMax;
  window->OnStart = request.OnStart;
  window->OnGetProgress = request.OnGetProgress;
  window->OnStop = request.OnStop;
  window->ProgressSource = request.ProgressSource;
  // The file takes the target's place while the window still shows, so
  // that Cancel counts until the moment it is replaced.
  bool committed = false;
  QString commitError;
  window->OnCommit = [&](const std::function<bool()> &cancelled) {
    committed = true;
    // The writer closes its file when the graph stops.
    if (request.Control) request.Control->Stop();
    if (save.Commit(cancelled)) return true;
    commitError = save.Error();
    return false;
  };
  if (request.OnPrepare) request.OnPrepare(window);

  CComPtr<IMediaEventEx> events;
  if (request.Control)
    request.Control->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void **>(&events));
  if (events)
    events->SetNotifyWindow(reinterpret_cast<OAHWND>(window->Handle()), DM_GRAPHNOTIFY,
                            reinterpret_cast<LONG_PTR>(request.Control));
  int result = window->ShowModal();
  // The window goes before the graph may post again.
  if (events) events->SetNotifyWindow(0, 0, 0);
  // The writer closes its file when the graph stops; only then can the
  // finished file take the target's place.
  if (request.Control) request.Control->Stop();
  if (result == vcl::mrOk && !committed && !save.Commit()) {
    result = vcl::mrCancel;
    window->SetModalResult(result);  // no success message
    commitError = save.Error();
  }
  if (result != vcl::mrOk) {
    save.Abandon();
    if (!commitError.isEmpty()) Refuse(request.Owner, commitError, error);
  }
  delete window;  // the success message for result 1
  if (request.MainWindow) vcl::PostWindowMessage(request.MainWindow, DM_FILECREATED, 0, 0);
  return result;
}

int StartRenderGraph(IMediaControl *control) {
  if (!control) return -1;
  const HRESULT hr = control->Run();
  if (SUCCEEDED(hr)) return 0;
  CComPtr<IMediaEventSink> sink;
  if (SUCCEEDED(control->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink))) && sink)
    sink->Notify(EC_ERRORABORT, hr, 0);
  return -1;
}
