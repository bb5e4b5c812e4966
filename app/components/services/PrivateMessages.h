// The program's private window messages (WM_APP + n). Windows never call
// one another across frames: what crosses travels as one of these messages
// to the main window, whose hub routes it (app/shell/hub) or answers it from
// the settings store. The numbers name the stored settings too, so they
// never change.
#pragma once

#include <memory>
#include <string>

#include "vcl/messages.h"

enum : UINT {
  DM_GRAPHNOTIFY = WM_APP + 0x01,
  DM_FILECREATED = WM_APP + 0x02,
  DM_ISFILEINUSE = WM_APP + 0x03,
  DM_SHOWFILEPROPERTY = WM_APP + 0x04,
  DM_IMAGECOUNTNOTIFY = WM_APP + 0x05,
  DM_SETMPEGDIR = WM_APP + 0x07,
  DM_CONFIGURE_SNAPSHOTPATH = WM_APP + 0x09,
  DM_CONFIGURE_SAVEPATH = WM_APP + 0x0A,
  DM_UNUSED_0B = WM_APP + 0x0B,  // still routed to the hub, which ignores it
  DM_FEATURECHANGED = WM_APP + 0x0D,
  DM_DELETECHILDCONTROL = WM_APP + 0x0E,
  DM_SHELLNOTIFY = WM_APP + 0x0F,
  DM_CONFIGURE_EXPLORERPIDL = WM_APP + 0x10,
  DM_CONFIGURE_EXPLORERPIDLSIZE = WM_APP + 0x11,
  DM_CONFIGURE_WINDOWBOUNDS = WM_APP + 0x12,
  DM_CONFIGURE_WINDOWMAXIMIZED = WM_APP + 0x13,
  DM_CONFIGURE_EXPLORERWIDTH = WM_APP + 0x14,
  DM_QUERYCLOSEFEATURE = WM_APP + 0x15,
  DM_CONFIGURE_SNAPSHOTRATIO = WM_APP + 0x16,
  DM_CONFIGURE_SNAPSHOTTYPE = WM_APP + 0x17,
  DM_TOGGLEFULLSCREEN = WM_APP + 0x1A,
  DM_DELETESEGMENT = WM_APP + 0x1B,
  DM_SEGMENTMOVED = WM_APP + 0x1C,
};

// The string settings' buffers: 260 UTF-16 units with the terminator.
constexpr int kConfigurePathUnits = 260;

// lParam of the byte-array settings: low word 1 write, 0 read; high word the
// size in bytes.
constexpr LPARAM ConfigureWrite(UINT size) { return static_cast<LPARAM>((size << 16) | 1u); }
constexpr LPARAM ConfigureRead(UINT size) { return static_cast<LPARAM>(size << 16); }

// Posts a message whose wParam is a UTF-16 path (LPCWSTR), as for a sent
// message. The receiver gets a copy that lives until its handler returns,
// never a pointer into the sender's data.
inline BOOL PostPathMessage(HWND window, UINT message, std::u16string path, LPARAM lParam = 0) {
  auto owner = std::make_shared<std::u16string>(std::move(path));
  // Aliasing pointer: owns the string, points at its characters.
  std::shared_ptr<void> text(owner, const_cast<char16_t *>(owner->c_str()));
  return vcl::PostMessageWithPayloadW(window, message, std::move(text), lParam);
}
