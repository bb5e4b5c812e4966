// A prompt service whose next message box first lets something happen while
// it is open (another program changing the disk, the program's notifications
// running meanwhile, as under a real box), then answers as scripted.
#pragma once

#include <functional>
#include <utility>

#include "vcl/prompt.h"

class PromptsWithEvents : public vcl::TScriptedPrompts {
 public:
  std::function<void()> whileOpen;
  int MessageBox(QWidget *owner, const QString &text, const QString &caption, UINT type) override {
    if (auto during = std::exchange(whileOpen, nullptr)) during();
    return vcl::TScriptedPrompts::MessageBox(owner, text, caption, type);
  }
};
