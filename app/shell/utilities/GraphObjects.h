// Small helpers for building filter graphs by hand: an interface of an
// object, a filter made from its class, and a filter's n-th pin of a
// direction, each as a smart pointer that is empty when there is none.
#pragma once

#include "com/com.h"
#include "dshow/interfaces.h"
#include "filters/common/GraphHelpers.h"

namespace graphobj {

template <class T>
CComPtr<T> Query(IUnknown *object, REFIID iid) {
  CComPtr<T> result;
  if (object) object->QueryInterface(iid, reinterpret_cast<void **>(&result));
  return result;
}

inline CComPtr<IBaseFilter> Create(REFCLSID clsid) {
  CComPtr<IBaseFilter> filter;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void **>(&filter));
  return filter;
}

inline CComPtr<IPin> Pin(IBaseFilter *filter, PIN_DIRECTION direction, int n) {
  CComPtr<IPin> pin;
  if (filter) GetFilterPin(filter, &pin, direction, n);
  return pin;
}

}  // namespace graphobj
