// The filter graph manager (CLSID_FilterGraph).
//
// Threading: the application's threads build and steer the graph; every
// such call takes the graph lock, which is held across the filters' state
// changes. Filters call IMediaEventSink::Notify from any thread (streaming
// threads included); the event queue has a lock of its own that is never
// held while a filter is called, so a filter may notify while the graph
// waits for it to stop.
//
// State changes go downstream first: renderers before the filters that feed
// them, sources last. A source whose Stop waits for its worker thread then
// finds everything below it stopped, its allocators decommitted and its
// worker released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "dshow/messagetarget.h"
#include "dshow/sync.h"
#include "dshow/unknown.h"

namespace quartzite {

class CFilterGraph : public CUnknown,
                     public IFilterGraph2,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaFilter,
                     public IMediaSeeking {
 public:
  CFilterGraph(LPUNKNOWN outer, HRESULT *phr);
  ~CFilterGraph() override;
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IFilterGraph
  STDMETHODIMP AddFilter(IBaseFilter *filter, LPCWSTR name) override;
  STDMETHODIMP RemoveFilter(IBaseFilter *filter) override;
  STDMETHODIMP EnumFilters(IEnumFilters **ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR name, IBaseFilter **filter) override;
  STDMETHODIMP ConnectDirect(IPin *out, IPin *in, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP Reconnect(IPin *pin) override;
  STDMETHODIMP Disconnect(IPin *pin) override;
  STDMETHODIMP SetDefaultSyncSource() override;
  // IGraphBuilder
  STDMETHODIMP Connect(IPin *out, IPin *in) override;
  STDMETHODIMP Render(IPin *out) override;
  STDMETHODIMP RenderFile(LPCWSTR file, LPCWSTR playList) override;
  STDMETHODIMP AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter **filter) override;
  STDMETHODIMP SetLogFile(DWORD_PTR file) override;
  STDMETHODIMP Abort() override;
  STDMETHODIMP ShouldOperationContinue() override;
  // IFilterGraph2
  STDMETHODIMP AddSourceFilterForMoniker(IMoniker *moniker, IBindCtx *ctx, LPCWSTR filterName,
                                         IBaseFilter **filter) override;
  STDMETHODIMP ReconnectEx(IPin *pin, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP RenderEx(IPin *out, DWORD flags, DWORD *context) override;

  // IMediaControl (Pause and Stop are shared with IMediaFilter)
  STDMETHODIMP Run() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState *state) override;
  STDMETHODIMP RenderFile(BSTR file) override;
  STDMETHODIMP AddSourceFilter(BSTR file, IDispatch **filter) override;
  STDMETHODIMP get_FilterCollection(IDispatch **collection) override;
  STDMETHODIMP get_RegFilterCollection(IDispatch **collection) override;
  STDMETHODIMP StopWhenReady() override;

  // IMediaEvent / IMediaEventEx
  STDMETHODIMP GetEventHandle(OAEVENT *event) override;
  STDMETHODIMP GetEvent(LONG *code, LONG_PTR *param1, LONG_PTR *param2, LONG msTimeout) override;
  STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG *code) override;
  STDMETHODIMP CancelDefaultHandling(LONG code) override;
  STDMETHODIMP RestoreDefaultHandling(LONG code) override;
  STDMETHODIMP FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) override;
  STDMETHODIMP SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instanceData) override;
  STDMETHODIMP SetNotifyFlags(LONG flags) override;
  STDMETHODIMP GetNotifyFlags(LONG *flags) override;

  // IMediaEventSink
  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  // IMediaFilter / IPersist
  STDMETHODIMP GetClassID(CLSID *clsid) override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD msTimeout, FILTER_STATE *state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **clock) override;

  // IMediaSeeking: over the graph's renderers (their own IMediaSeeking, else
  // the first pin or filter upstream of them that answers it).
  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

 private:
  class CEnumFilters;
  struct Entry {
    CComPtr<IBaseFilter> filter;
    std::u16string name;
  };
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };
  typedef std::vector<CComPtr<IBaseFilter>> FilterList;

  IFilterGraph *AsGraph() { return static_cast<IFilterGraph2 *>(this); }
  // All under m_lock.
  bool Contains(IBaseFilter *filter) const;
  bool PinInGraph(IPin *pin) const;
  FilterList Snapshot() const;  // newest first, the enumeration order
  FilterList DownstreamFirst() const;
  std::u16string UniqueName(IBaseFilter *filter, LPCWSTR wanted, bool *renamed) const;
  HRESULT AddInternal(IBaseFilter *filter, LPCWSTR name);
  HRESULT RemoveInternal(IBaseFilter *filter);
  HRESULT StopInternal();
  HRESULT PauseInternal();
  HRESULT RunInternal(REFERENCE_TIME start, bool startGiven);
  void ChooseDefaultClock();
  HRESULT SetClockInternal(IReferenceClock *clock);
  REFERENCE_TIME ClockNow();
  REFERENCE_TIME StreamTimeNow();
  HRESULT ConnectThrough(IPin *out, IPin *in, int depth);
  HRESULT RenderInternal(IPin *out, int depth);
  HRESULT RenderOutputs(IBaseFilter *filter, int depth, bool *anyOutput);
  bool IsUpstreamOf(IBaseFilter *candidate, IBaseFilter *filter) const;
  std::vector<CComPtr<IMediaSeeking>> SeekingTargets() const;
  void ResetCompletion();  // a new run or a new segment: EC_COMPLETE may come again
  void ArmCompletion();    // counts the renderers that must report end of stream

  // Event queue (m_eventLock).
  void Enqueue(LONG code, LONG_PTR param1, LONG_PTR param2);
  void SignalQueue();

  mutable CCritSec m_lock;
  std::list<Entry> m_filters;  // in order of addition
  LONG m_version = 0;            // changes with every addition or removal
  FILTER_STATE m_state = State_Stopped;
  std::atomic<bool> m_abort{false};

  // Clock: set explicitly (possibly to none) or chosen at the first pause.
  CComPtr<IReferenceClock> m_clock;
  bool m_clockChosen = false;
  REFERENCE_TIME m_start = 0;          // reference time of stream time 0 while running
  REFERENCE_TIME m_pausedAt = 0;       // stream time reached when paused or stopped

  // Positions (media time), kept by the graph itself.
  GUID m_timeFormat;
  LONGLONG m_positionBase = 0;  // media time at stream time 0
  bool m_stopSet = false;
  LONGLONG m_stop = 0;
  double m_rate = 1.0;

  // Events.
  std::mutex m_eventLock;
  std::condition_variable m_eventArrived;
  std::deque<Event> m_queue;
  HANDLE m_eventHandle = nullptr;  // manual reset, set while the queue holds events
  HWND m_window = nullptr;
  UINT m_message = 0;
  LONG_PTR m_instance = 0;
  LONG m_notifyFlags = 0;
  bool m_defaultComplete = true;
  bool m_eventsActive = false;            // not stopped: end-of-stream reports count
  std::set<IBaseFilter *> m_renderers;    // counted at the start of a run
  // A renderer names itself in EC_COMPLETE by its IBaseFilter or its IUnknown.
  std::map<LONG_PTR, IBaseFilter *> m_rendererKeys;
  std::set<IBaseFilter *> m_completed;    // of those, the ones that reported
  HRESULT m_completeStatus = S_OK;
  bool m_completeSent = false;
  LONG m_completionCode = 0;  // EC_COMPLETE / EC_USERABORT / EC_ERRORABORT once queued
};

}  // namespace quartzite
