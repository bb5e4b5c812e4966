#include "dshow/messagetarget.h"

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!window) return FALSE;
  MessageTargetFromHwnd(window)->PostMessage(message, wParam, lParam);
  return TRUE;
}
