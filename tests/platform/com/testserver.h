// The interface of the small COM server the COM tests load by CLSID.
#pragma once

#include "com/com.h"

DEFINE_GUID(CLSID_TestObject, 0x5a1e0001, 0x7c11, 0x4e6b, 0x9f, 0x21, 0x3b, 0x44, 0x10, 0x00, 0x00, 0x01);
DEFINE_GUID(IID_ITestObject, 0x5a1e0002, 0x7c11, 0x4e6b, 0x9f, 0x21, 0x3b, 0x44, 0x10, 0x00, 0x00, 0x02);
// The same object, but the server calls CoFreeUnusedLibraries at the start of
// DllGetClassObject and of CreateInstance, while it has no object yet: what a
// concurrent call on another thread could do at that moment.
DEFINE_GUID(CLSID_TestObjectFreeing, 0x5a1e0006, 0x7c11, 0x4e6b, 0x9f, 0x21, 0x3b, 0x44, 0x10, 0x00, 0x00, 0x06);

struct ITestObject : public IUnknown {
  // Returns a task-memory copy of `text` that the caller frees.
  STDMETHOD(CopyText)(LPCWSTR text, LPWSTR *copy) PURE;
  STDMETHOD_(LONG, LiveObjects)() PURE;
};
