// The mouse-message block: while the real-time editor performs one frame
// step for a wheel notch (the step pumps messages), further wheel messages
// are dropped, so a fast wheel steps one frame per handled notch and never
// piles steps up.
//
//   SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 0);   // install
//   step ...
//   SetMouseMessageBlock(nullptr, WM_MOUSEWHEEL, 1);   // remove
//
// The hook is an application-wide event filter (there are no system-wide
// hooks here): it drops the blocked message for every window of the program.
// One block exists at a time; installing again replaces the message number.
#pragma once

#include "win32/types.h"

#ifndef HC_ACTION
#define HC_ACTION 0
#endif

// remove 0: store the message number and install the hook; remove 1: take
// the hook away. TRUE on success.
BOOL SetMouseMessageBlock(HINSTANCE instance, UINT message, BYTE remove);
// The hook's decision: 1 (swallowed) for HC_ACTION and the blocked message
// while a block is installed, else 0 (the message goes on).
LRESULT MouseMessageBlockProc(int code, WPARAM wParam, LPARAM lParam);
// True while a block is installed.
bool MouseMessageBlockInstalled();

// Installs the block for its lifetime.
class TMouseMessageBlock {
 public:
  explicit TMouseMessageBlock(UINT message) { SetMouseMessageBlock(nullptr, message, 0); }
  ~TMouseMessageBlock() { SetMouseMessageBlock(nullptr, 0, 1); }
  TMouseMessageBlock(const TMouseMessageBlock &) = delete;
  TMouseMessageBlock &operator=(const TMouseMessageBlock &) = delete;
};
