#include "labels/Ourstatusbar.h"

namespace orvex {

TOurStatusBar::TOurStatusBar(QWidget *parent) : QStatusBar(parent) {
  vcl::HandleFromHwnd(vcl::HandleOf(this))->SetHandler([this](vcl::TMessage &message) {
    if (message.Msg == DM_IMAGECOUNTNOTIFY) {
      if (OnImageCountNotify) OnImageCountNotify(this, message.WParam, message.LParam);
      return true;
    }
    return OnMessage ? OnMessage(message) : false;
  });
}

}  // namespace orvex
