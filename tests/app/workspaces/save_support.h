// What the workspaces' save tests read back: the DVD packing flag of a
// multiplexer and the navigation packs of a written file; and a filter that
// keeps a save graph from starting.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "com/com.h"
#include "dshow/filter.h"
#include "dshow/interfaces.h"
#include "filters/mux/MuxControl.h"

namespace savetest {

inline bool MuxDvdPacking(IBaseFilter *mux) {
  CComPtr<IKsPropertySet> props;
  if (!mux || FAILED(mux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props)))) return false;
  BYTE value = 0;
  DWORD returned = 0;
  return SUCCEEDED(props->Get(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_DVD_PACKING, nullptr, 0, &value,
                              sizeof(value), &returned)) &&
         value != 0;
}

// Private stream 2 packets (DVD navigation packs) in a file; -1 when it
// cannot be read.
inline int NavigationPacks(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return -1;
  const QByteArray bytes = file.readAll(), start("\0\0\1\xBF", 4);
  int count = 0;
  for (qsizetype at = bytes.indexOf(start); at >= 0; at = bytes.indexOf(start, at + 4)) ++count;
  return count;
}

// A filter without pins that refuses to leave the stopped state: a graph
// holding it fails to start. Added to a graph, which then owns it.
class CRefusingFilter : public CBaseFilter {
 public:
  CRefusingFilter() : CBaseFilter("Refusing filter", nullptr, &m_lock, GUID_NULL) {}
  int GetPinCount() override { return 0; }
  CBasePin *GetPin(int) override { return nullptr; }
  STDMETHODIMP Pause() override { return E_FAIL; }
  STDMETHODIMP Run(REFERENCE_TIME) override { return E_FAIL; }

 private:
  CCritSec m_lock;
};

inline HRESULT AddRefusingFilter(IUnknown *graph) {
  CComPtr<IFilterGraph> filters;
  if (!graph || FAILED(graph->QueryInterface(IID_IFilterGraph, reinterpret_cast<void **>(&filters)))) return E_NOINTERFACE;
  CComPtr<IBaseFilter> refusing(new CRefusingFilter);
  return filters->AddFilter(refusing, u"Refusing filter");
}

}  // namespace savetest
