// TOurStatusBar: a status bar that turns the private message
// DM_IMAGECOUNTNOTIFY, sent to its window handle, into an event.
#pragma once

#include <QStatusBar>
#include <functional>

#include "vcl/messages.h"

namespace orvex {

#ifndef DM_IMAGECOUNTNOTIFY
#define DM_IMAGECOUNTNOTIFY (WM_APP + 5)
#endif

class TOurStatusBar : public QStatusBar {
 public:
  explicit TOurStatusBar(QWidget *parent = nullptr);
  HWND Handle() { return vcl::HandleOf(this); }

  // sender, the source frame (wParam), the count (lParam).
  std::function<void(QObject *sender, WPARAM sourceFrame, LPARAM count)> OnImageCountNotify;
  // Every other message sent or posted to the bar.
  vcl::TMessageHandler OnMessage;
};

}  // namespace orvex
