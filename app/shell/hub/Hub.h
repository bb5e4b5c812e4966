// The hub: the main window's routing of the private messages
// (PrivateMessages.h). Frames and controls never call one another; they send
// or post a DM_ message to the main window, and the hub forwards it to the
// windows that handle it or answers it from the settings store.
//
// The main window owns one THub and calls Dispatch from its message handler
// (or lets Install do that). It tells the hub its windows:
//   - OwnedFrames: the frames it owns, in order (the thumbnail strip);
//   - StatusBars: its status bars;
//   - feature frames: editor, joiner and multiplex front end;
//   - ImagesCountLabel: the label "slImagesCount";
//   - ViewerFactory: makes the file viewer for DM_SHOWFILEPROPERTY.
// Everything runs on the user-interface thread.
#pragma once

#include <QPointer>
#include <functional>
#include <vector>

#include "PrivateMessages.h"
#include "vcl/forms.h"

class QLabel;
class QWidget;

class THub {
 public:
  THub() = default;

  std::vector<HWND> OwnedFrames;
  std::vector<HWND> StatusBars;
  HWND Editor = nullptr;
  HWND Joiner = nullptr;
  HWND MultiplexFrontEnd = nullptr;
  QPointer<QLabel> ImagesCountLabel;
  // A new, hidden viewer window (owned by the caller of the factory, i.e. the
  // hub, which destroys it after the message); null when it cannot be made.
  std::function<vcl::TForm *()> ViewerFactory;

  // The main window's dispatch: the DM_ messages the hub takes and
  // DM_TOGGLEFULLSCREEN. false for everything else (the inherited dispatch).
  bool Dispatch(vcl::TMessage &message);
  // Makes Dispatch the handler of the window's handle, ahead of fallback.
  void Install(QWidget *mainWindow, vcl::TMessageHandler fallback = {});

  // The hub proper; sets message.Result where the message has one.
  void DoProcessPrivateMessage(vcl::TMessage &message);
  // DM_FEATURECHANGED to each feature frame.
  void NotifyFeatureChanged();
  // DM_TOGGLEFULLSCREEN to the first visible of editor, multiplex front end
  // and joiner; its answer, 0 when none is visible.
  LRESULT DoToggleFullScreen(WPARAM wParam, LPARAM lParam);
  // DM_QUERYCLOSEFEATURE to the visible feature frame: false when it answers
  // 0 (the switch is cancelled).
  static bool QueryCloseFeature(HWND frame);

 private:
  LRESULT Configure(UINT message, WPARAM wParam, LPARAM lParam);
};
