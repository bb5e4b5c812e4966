// CBaseFilter: state, clock, graph membership and pin enumeration of a filter.
//
// Subclass contract:
// - must override GetPinCount() and GetPin(n) (n from 0; null outside the
//   range). Pins are owned by the filter (usually members or deleted in its
//   destructor); their reference counts are the filter's.
// - may override Stop/Pause/Run (call the base to change the state and to
//   activate / deactivate the pins), GetState (renderers: VFW_S_STATE_INTERMEDIATE
//   while waiting for a first sample; live sources VFW_S_CANT_CUE), StreamTime,
//   NonDelegatingQueryInterface (add interfaces, pass the rest on),
//   GetSetupData (the registration data of the filter, else null).
// - calls IncrementPinVersion() whenever pins appear or disappear, so that
//   open enumerators answer VFW_E_ENUM_OUT_OF_SYNC.
//
// Locking: m_pLock is the filter's state lock, handed in by the subclass and
// shared with its pins. Stop, Pause, Run, SetSyncSource and JoinFilterGraph
// take it. GetState does not: it reads the state as it is, so that a
// streaming thread (a pin asking whether its filter is stopped) never waits
// for a Stop that is itself waiting for that thread; m_State is atomic for
// that reason. Streaming threads must not take the lock while they wait for
// something the state-changing thread controls.
//
// State transitions (base behaviour):
// - Pause from Stopped: Active() on every connected pin (the first failure is
//   returned and the state stays Stopped); then Paused.
// - Run: records m_tStart, pauses first when stopped, calls Run(tStart) on
//   every connected pin, then Running.
// - Stop: Inactive() on every connected pin (all of them; the first failure
//   is returned), then Stopped.
#pragma once

#include <atomic>

#include "dshow/cmediatype.h"
#include "dshow/interfaces.h"
#include "dshow/reftime.h"
#include "dshow/sync.h"
#include "dshow/unknown.h"

class CBasePin;
struct AMOVIESETUP_FILTER;

class CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  CBaseFilter(LPCSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid, HRESULT *phr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  // IBaseFilter, IMediaFilter, IPersist.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID *clsid) override;
  // IMediaFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  // The current state at once (the time-out is for subclasses that wait).
  STDMETHODIMP GetState(DWORD milliSecsTimeout, FILTER_STATE *state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **clock) override;
  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
  // The pin whose name equals id; VFW_E_NOT_FOUND.
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override;
  // Keeps the graph without a reference and its IMediaEventSink (also
  // without one: the graph owns the filter, not the other way round).
  STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR *vendorInfo) override;  // E_NOTIMPL

  // The stream time: clock time minus m_tStart. VFW_E_NO_CLOCK without a clock.
  virtual HRESULT StreamTime(CRefTime &streamTime);
  BOOL IsActive() const { return m_State != State_Stopped; }
  BOOL IsStopped() const { return m_State == State_Stopped; }
  FILTER_STATE GetStateNoLock() const { return m_State; }

  virtual LONG GetPinVersion() { return m_PinVersion; }
  void IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }
  virtual int GetPinCount() = 0;
  virtual CBasePin *GetPin(int n) = 0;
  virtual const AMOVIESETUP_FILTER *GetSetupData() { return nullptr; }

  // Sends an event to the graph's IMediaEventSink; E_NOTIMPL outside a graph.
  // EC_COMPLETE with param2 0 gets this filter as param2.
  HRESULT NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
  IFilterGraph *GetFilterGraph() const { return m_pGraph; }
  // Asks the graph (IFilterGraph2::ReconnectEx, else IFilterGraph::Reconnect
  // when pmt is null) to reconnect pin; VFW_E_NOT_IN_GRAPH outside a graph.
  HRESULT ReconnectPin(IPin *pin, const AM_MEDIA_TYPE *pmt);
  LPCWSTR Name() const { return m_pName; }
  CCritSec *pStateLock() const { return m_pLock; }

 protected:
  std::atomic<FILTER_STATE> m_State{State_Stopped};  // written under m_pLock, read anywhere
  IReferenceClock *m_pClock = nullptr;  // AddRef'ed
  CRefTime m_tStart;                    // reference time of stream time 0 (set by Run)
  CLSID m_clsid;
  CCritSec *m_pLock;
  WCHAR *m_pName = nullptr;             // name in the graph (owned copy)
  IFilterGraph *m_pGraph = nullptr;     // not AddRef'ed
  IMediaEventSink *m_pSink = nullptr;   // not AddRef'ed
  volatile LONG m_PinVersion = 1;
};

// Enumerates a filter's pins through GetPinCount/GetPin. Holds a reference on
// the filter. Next fails with VFW_E_ENUM_OUT_OF_SYNC after the filter's pin
// version changed, until Reset.
class CEnumPins final : public IEnumPins {
 public:
  CEnumPins(CBaseFilter *filter, const CEnumPins *from);
  ~CEnumPins() override;
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG count, IPin **pins, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins **ppEnum) override;

 private:
  volatile LONG m_cRef = 1;
  CBaseFilter *m_pFilter;
  int m_Position = 0;
  LONG m_Version;
};
