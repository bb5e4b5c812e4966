// The hub.
#include "Hub.h"

#include <QLabel>
#include <QWidget>
#include <memory>

#include "ApplicationConfigure.h"
#include "ProgramServices.h"
#include "shell/shell.h"

namespace {

// The DM_ messages that DoProcessPrivateMessage takes. DM_TOGGLEFULLSCREEN is not among them
// because Dispatch handles it on its own path.
bool IsHubMessage(UINT message) {
  switch (message) {
    case DM_FILECREATED:
    case DM_ISFILEINUSE:
    case DM_SHOWFILEPROPERTY:
    case DM_IMAGECOUNTNOTIFY:
    case DM_SETMPEGDIR:
    case DM_CONFIGURE_SNAPSHOTPATH:
    case DM_CONFIGURE_SAVEPATH:
    case DM_UNUSED_0B:
    case DM_CONFIGURE_EXPLORERPIDL:
    case DM_CONFIGURE_EXPLORERPIDLSIZE:
    case DM_CONFIGURE_WINDOWBOUNDS:
    case DM_CONFIGURE_WINDOWMAXIMIZED:
    case DM_CONFIGURE_EXPLORERWIDTH:
    case DM_CONFIGURE_SNAPSHOTRATIO:
    case DM_CONFIGURE_SNAPSHOTTYPE:
      return true;
    default:
      return false;
  }
}

// False both when the handle maps to no widget and when the widget is hidden.
bool Visible(HWND window) {
  QWidget *widget = vcl::WidgetFromHwnd(window);
  return widget && widget->isVisible();
}

}  // namespace

// Full screen is checked before the list because it is not in it. Any other message outside the
// list returns false, so the installed fallback or the inherited dispatch gets it.
bool THub::Dispatch(vcl::TMessage &message) {
  if (message.Msg == DM_TOGGLEFULLSCREEN) {
    message.Result = DoToggleFullScreen(message.WParam, message.LParam);
    return true;
  }
  if (!IsHubMessage(message.Msg)) return false;
  DoProcessPrivateMessage(message);
  return true;
}

// Without a handle nothing is installed and Dispatch is never reached. The handler captures this,
// so the hub must outlive the handle.
void THub::Install(QWidget *mainWindow, vcl::TMessageHandler fallback) {
  vcl::TWindowHandle *handle = vcl::HandleFromHwnd(vcl::HandleOf(mainWindow));
  if (!handle) return;
  handle->SetHandler([this, fallback](vcl::TMessage &message) {
    if (Dispatch(message)) return true;
    return fallback ? fallback(message) : false;
  });
}

void THub::DoProcessPrivateMessage(vcl::TMessage &m) {
  switch (m.Msg) {
    case DM_FILECREATED:
    case DM_SETMPEGDIR:
      // Sent, not posted, to each owned frame in turn. No Result is set.
      for (HWND frame : OwnedFrames) vcl::SendMessageW(frame, m.Msg, m.WParam, m.LParam);
      return;
    case DM_IMAGECOUNTNOTIFY: {
      // Posted, so the bars see the count later. The label shows it right away: LParam 3 reads "3
      // files", and 0 or less hides the label.
      for (HWND bar : StatusBars) vcl::PostWindowMessage(bar, m.Msg, m.WParam, m.LParam);
      if (ImagesCountLabel) {
        ImagesCountLabel->setText(QStringLiteral("%1 files").arg(static_cast<long long>(m.LParam)));
        ImagesCountLabel->setVisible(m.LParam > 0);
      }
      return;
    }
    case DM_SHOWFILEPROPERTY: {
      if (!ViewerFactory) return;
      // The viewer is kept hidden and is shown modal only when it answers nonzero. The unique_ptr
      // destroys it on return either way.
      std::unique_ptr<vcl::TForm> viewer(ViewerFactory());
      if (!viewer) return;
      viewer->hide();
      if (vcl::SendMessageW(viewer->Handle(), m.Msg, m.WParam, m.LParam) != 0) viewer->ShowModal();
      return;
    }
    case DM_ISFILEINUSE:
      // The first nonzero answer from editor, joiner or multiplex front end wins. The result stays
      // 0 when none is set or all answer 0.
      m.Result = 0;
      for (HWND frame : {Editor, Joiner, MultiplexFrontEnd}) {
        if (!frame) continue;
        LRESULT answer = vcl::SendMessageW(frame, m.Msg, m.WParam, m.LParam);
        if (answer != 0) {
          m.Result = answer;
          return;
        }
      }
      return;
    case DM_UNUSED_0B:
      return;
    default:
      // The messages left in the list are the configure ones.
      m.Result = Configure(m.Msg, m.WParam, m.LParam);
      return;
  }
}

// For most cases the lParam low word chooses write (nonzero) or read, and the high word is the
// byte size. For example, 0x00100001 writes 16 bytes from wParam.
LRESULT THub::Configure(UINT message, WPARAM wParam, LPARAM lParam) {
  TApplicationConfigure store;
  const UINT low = static_cast<UINT>(lParam) & 0xFFFFu;
  const UINT high = (static_cast<UINT>(lParam) >> 16) & 0xFFFFu;
  auto *data = reinterpret_cast<void *>(wParam);
  switch (message) {
    case DM_CONFIGURE_SNAPSHOTPATH:
    case DM_CONFIGURE_SAVEPATH: {
      auto *buffer = reinterpret_cast<LPWSTR>(wParam);
      if (!buffer) return 0;
      // For the path cases any nonzero lParam means write. A read fills the caller's buffer.
      if (lParam != 0) {
        // The caller's buffer holds 260 units; never read past it.
        WCHAR text[kConfigurePathUnits];
        lstrcpynW(text, buffer, kConfigurePathUnits);
        return store.WriteString(message, text) ? 1 : 0;
      }
      return store.ReadString(message, buffer) ? 1 : 0;
    }
    case DM_CONFIGURE_EXPLORERPIDL: {
      if (!data) return 0;
      if (low != 0) {
        const UINT size = ILGetSize(static_cast<LPCITEMIDLIST>(data));
        return store.WriteBinary(message, data, size) ? 1 : 0;
      }
      WriteTraceLine(u"TfmMain::DoProcessPrivateMessage DM_CONFIGURE_EXPLORERPIDL start.");
      // The high word is the capacity of data, which ReadBinary receives as an in/out size.
      LONG size = static_cast<LONG>(high);
      return store.ReadBinary(message, data, &size) ? 1 : 0;
    }
    case DM_CONFIGURE_EXPLORERPIDLSIZE: {
      auto *out = reinterpret_cast<LONG *>(wParam);
      if (!out) return 0;
      // ReadBinary is called with no buffer and size -1, and the size it leaves is copied to *out.
      LONG size = -1;
      if (!store.ReadBinary(DM_CONFIGURE_EXPLORERPIDL, nullptr, &size)) return 0;
      *out = size;
      return 1;
    }
    case DM_CONFIGURE_WINDOWBOUNDS:
    case DM_CONFIGURE_WINDOWMAXIMIZED:
    case DM_CONFIGURE_EXPLORERWIDTH:
    case DM_CONFIGURE_SNAPSHOTRATIO:
    case DM_CONFIGURE_SNAPSHOTTYPE: {
      // A null buffer is accepted only when the size is 0.
      if (!data && high) return 0;
      if (low != 0) return store.WriteBinary(message, data, high) ? 1 : 0;
      LONG size = static_cast<LONG>(high);
      return store.ReadBinary(message, data, &size) ? 1 : 0;
    }
    default:
      return 0;
  }
}

void THub::NotifyFeatureChanged() {
  for (HWND frame : {Editor, Joiner, MultiplexFrontEnd})
    if (frame) vcl::SendMessageW(frame, DM_FEATURECHANGED, 0, 0);
}

LRESULT THub::DoToggleFullScreen(WPARAM wParam, LPARAM lParam) {
  // The order is editor, multiplex front end, joiner. Only the first visible one is asked.
  for (HWND frame : {Editor, MultiplexFrontEnd, Joiner})
    if (frame && Visible(frame)) return vcl::SendMessageW(frame, DM_TOGGLEFULLSCREEN, wParam, lParam);
  return 0;
}

bool THub::QueryCloseFeature(HWND frame) {
  // No frame means nothing to close, so the switch goes on.
  if (!frame) return true;
  return vcl::SendMessageW(frame, DM_QUERYCLOSEFEATURE, 0, 0) != 0;
}
