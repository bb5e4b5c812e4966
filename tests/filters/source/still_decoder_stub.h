// What the still-decoder stand-in (still_decoder_stub.cpp) reports at the
// start of its output buffer: counts of FillBuffer calls that broke a rule.
#pragma once

#include "win32/types.h"

struct StillStubReport {
  static constexpr LONG kWorkBuffer = 10000;  // the source's work buffer
  static constexpr LONG kFillBytes = 3000;    // what one call appends at most
  DWORD calls;
  DWORD failures;     // a failing answer, or null pointers back
  DWORD notAtStart;   // the unread bytes were not moved to the buffer's start
  DWORD outOfBounds;  // the data ran past the work buffer, or unread bytes were dropped
  DWORD overFilled;   // more than kFillBytes appended in one call
  DWORD unreadLost;   // the unread bytes changed
  DWORD bytesAtEnd;   // bytes appended by the call that reported the end
  DWORD fullCalls;    // calls made with the work buffer full
  DWORD bytes;        // bitstream bytes that follow the report
};
