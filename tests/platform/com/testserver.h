// The interface of the small COM server the COM tests load by CLSID.
#pragma once

#include "com/com.h"

DEFINE_GUID(CLSID_TestObject, 0x5a1e0001, 0x7c11, 0x4e6b, 0x9f, 0x21, 0x3b, 0x44, 0x10, 0x00, 0x00, 0x01);
DEFINE_GUID(IID_ITestObject, 0x5a1e0002, 0x7c11, 0x4e6b, 0x9f, 0x21, 0x3b, 0x44, 0x10, 0x00, 0x00, 0x02);

struct ITestObject : public IUnknown {
  // Returns a task-memory copy of `text` that the caller frees.
  STDMETHOD(CopyText)(LPCWSTR text, LPWSTR *copy) PURE;
  STDMETHOD_(LONG, LiveObjects)() PURE;
};
