// A graph stand-in for the render window: IMediaControl and IMediaEventEx
// whose events the test raises on cue (Notify), and an IMediaSeeking whose
// byte position the test sets.
#pragma once

#include <deque>
#include <mutex>
#include <tuple>

#include "com/com.h"
#include "dshow/interfaces.h"
#include "dshow/messagetarget.h"
#include "dshow/unknown.h"
#include "dshow/uuids.h"

namespace rendertest {

// Stands in for the graph manager, sharing a mutex-guarded event queue and notify target between
// Notify on the test side and GetEvent and SetNotifyWindow on the window side. Run, Pause and Stop
// only count their calls. Notify queues an event and then posts the registered message. The window
// drains the queue one event per GetEvent until it returns E_ABORT.
class TScriptedGraph : public CUnknown, public IMediaControl, public IMediaEventEx {
 public:
  // The null outer unknown means the object is not aggregated: its own IUnknown controls its
  // lifetime.
  TScriptedGraph() : CUnknown(NAME("Scripted graph"), nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl *>(this), ppv);
    // IMediaEventEx derives from IMediaEvent, so both IIDs hand out the same interface pointer.
    if (riid == IID_IMediaEvent) return GetInterface(static_cast<IMediaEvent *>(this), ppv);
    if (riid == IID_IMediaEventEx) return GetInterface(static_cast<IMediaEventEx *>(this), ppv);
    // Any other IID, IUnknown included, is left to the base class, which fails unknown ones.
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // Queues an event and tells the window, as the graph manager does.
  void Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
    // The notify target is copied under the lock, so a concurrent SetNotifyWindow cannot change it
    // half-read, and the post then runs without holding the mutex.
    OAHWND window;
    LONG message;
    LONG_PTR instance;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The event is queued before the post, so a handler woken by the message finds it in the
      // queue.
      m_events.emplace_back(code, param1, param2);
      window = m_window;
      message = m_message;
      instance = m_instance;
    }
    // With no window registered (0) the event still queues but nobody is told; lParam carries the
    // instance value from SetNotifyWindow, which the window tests set to the control pointer.
    if (window) PostMessageW(reinterpret_cast<HWND>(window), static_cast<UINT>(message), 0, instance);
  }

  // These are public counters read by the tests; they are not guarded by the mutex.
  int runs = 0, pauses = 0, stops = 0;
  OAHWND window() const { return m_window; }

  // IMediaControl
  STDMETHODIMP Run() override { return ++runs, S_OK; }
  STDMETHODIMP Pause() override { return ++pauses, S_OK; }
  STDMETHODIMP Stop() override { return ++stops, S_OK; }
  STDMETHODIMP GetState(LONG, OAFilterState *) override { return E_NOTIMPL; }
  STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP AddSourceFilter(BSTR, IDispatch **) override { return E_NOTIMPL; }
  STDMETHODIMP get_FilterCollection(IDispatch **) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegFilterCollection(IDispatch **) override { return E_NOTIMPL; }
  STDMETHODIMP StopWhenReady() override { return E_NOTIMPL; }
  // IMediaEvent(Ex)
  STDMETHODIMP GetEventHandle(OAEVENT *) override { return E_NOTIMPL; }
  // Events come out first in, first out; the timeout argument is ignored and an empty queue
  // answers E_ABORT at once.
  STDMETHODIMP GetEvent(LONG *code, LONG_PTR *param1, LONG_PTR *param2, LONG) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_events.empty()) return E_ABORT;
    std::tie(*code, *param1, *param2) = m_events.front();
    m_events.pop_front();
    return S_OK;
  }
  STDMETHODIMP WaitForCompletion(LONG, LONG *) override { return E_NOTIMPL; }
  // Accepted and ignored, so the caller sees success without any change in behaviour.
  STDMETHODIMP CancelDefaultHandling(LONG) override { return S_OK; }
  STDMETHODIMP RestoreDefaultHandling(LONG) override { return S_OK; }
  STDMETHODIMP FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  // A later call replaces the earlier target; passing window 0 turns off posting but keeps
  // queueing.
  STDMETHODIMP SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instance) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_window = window;
    m_message = message;
    m_instance = instance;
    return S_OK;
  }
  STDMETHODIMP SetNotifyFlags(LONG) override { return S_OK; }
  // Always reports no flags set.
  STDMETHODIMP GetNotifyFlags(LONG *flags) override { return *flags = 0, S_OK; }

 private:
  std::mutex m_lock;
  std::deque<std::tuple<LONG, LONG_PTR, LONG_PTR>> m_events;
  // Zero means no window has been registered.
  OAHWND m_window = 0;
  LONG m_message = 0;
  LONG_PTR m_instance = 0;
};

// A source's seeking: byte format only, position and length set by the test.
class TScriptedSeeking : public CUnknown, public IMediaSeeking {
 public:
  TScriptedSeeking() : CUnknown(NAME("Scripted seeking"), nullptr) {}
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // The test sets these fields directly; nothing here keeps position within length.
  LONGLONG position = 0, length = 0;
  GUID format = TIME_FORMAT_MEDIA_TIME;

  STDMETHODIMP GetCapabilities(DWORD *) override { return E_NOTIMPL; }
  STDMETHODIMP CheckCapabilities(DWORD *) override { return E_NOTIMPL; }
  // Only the byte format is accepted; media time and every other format answer S_FALSE.
  STDMETHODIMP IsFormatSupported(const GUID *f) override { return *f == TIME_FORMAT_BYTE ? S_OK : S_FALSE; }
  STDMETHODIMP QueryPreferredFormat(GUID *f) override { return *f = TIME_FORMAT_MEDIA_TIME, S_OK; }
  STDMETHODIMP GetTimeFormat(GUID *f) override { return *f = format, S_OK; }
  STDMETHODIMP IsUsingTimeFormat(const GUID *f) override { return *f == format ? S_OK : S_FALSE; }
  // Any format is stored unchecked, so a test can see what the caller set and whether it put the
  // old one back.
  STDMETHODIMP SetTimeFormat(const GUID *f) override { return format = *f, S_OK; }
  // Valid only in byte format: after SetTimeFormat(TIME_FORMAT_BYTE) with length 1000 it yields
  // 1000, otherwise E_FAIL.
  STDMETHODIMP GetDuration(LONGLONG *d) override {
    if (format != TIME_FORMAT_BYTE) return E_FAIL;
    return *d = length, S_OK;
  }
  STDMETHODIMP GetStopPosition(LONGLONG *) override { return E_NOTIMPL; }
  // Same rule as GetDuration: position 300 over length 1000 reads as 30 %, while any other format
  // gives E_FAIL.
  STDMETHODIMP GetCurrentPosition(LONGLONG *p) override {
    if (format != TIME_FORMAT_BYTE) return E_FAIL;
    return *p = position, S_OK;
  }
  STDMETHODIMP ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP SetPositions(LONGLONG *, DWORD, LONGLONG *, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP GetPositions(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double) override { return E_NOTIMPL; }
  STDMETHODIMP GetRate(double *) override { return E_NOTIMPL; }
  STDMETHODIMP GetPreroll(LONGLONG *) override { return E_NOTIMPL; }
};

}  // namespace rendertest
