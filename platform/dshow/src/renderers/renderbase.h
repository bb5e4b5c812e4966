// What the video and audio renderers share: one input pin, presentation of
// each sample at its stream time against the graph clock, end of stream
// reported as EC_COMPLETE once the last sample's time has passed.
//
// Threading: Receive and EndOfStream run on the upstream streaming thread
// and wait (for the sample's time, or while paused) without holding the
// filter lock; Stop, Pause, Run and flushing wake them. A paused renderer
// presents the first sample it gets (the poster frame) and holds the
// streaming thread until it runs, is flushed or stops, or until the upstream
// pin decommits the allocator (it is stopping and waits for its thread).
// GetState answers VFW_S_STATE_INTERMEDIATE while paused without a sample.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "dshow/streams.h"

class CRendererBase;
class CRendererAllocator;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CRendererBase *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name);
  ~CRendererInputPin() override;
  // Our allocator tells the renderer when it is committed and decommitted.
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

 private:
  CRendererBase *m_pRenderer;
  CRendererAllocator *m_pOwnAllocator = nullptr;
  IMemAllocator *m_pOwnAllocatorUnknown = nullptr;
};

class CRendererBase : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  CRendererBase(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT *phr, LPCWSTR pinName);
  ~CRendererBase() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  // Paused without a sample (and not at end of stream, input connected):
  // waits up to msTimeout for one, then VFW_S_STATE_INTERMEDIATE.
  STDMETHODIMP GetState(DWORD msTimeout, FILTER_STATE *state) override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pInput.get() : nullptr; }
  CRendererInputPin *InputPin() { return m_pInput.get(); }

  // ---- For subclasses ----
  // The pin's type checks; SetMediaType is called once connected (filter lock held).
  virtual HRESULT CheckMediaType(const CMediaType *pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType *pmt) = 0;
  virtual void BreakConnect() {}
  // Presents one sample (streaming thread, no lock held). hasTime false for
  // a sample without times (presented at once).
  virtual HRESULT Render(IMediaSample *sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool hasTime) = 0;
  // State changes (filter lock held), after the base class's.
  virtual void OnStateChanged(FILTER_STATE) {}
  // Flushing began (any thread).
  virtual void OnBeginFlush() {}
  // How long before its time a sample is handed to Render (an output with a
  // buffer of its own, like a sound device, plays it that much later).
  virtual REFERENCE_TIME RenderAhead() { return 0; }
  // A sample arriving while paused (streaming thread, no lock held). The
  // default presents it as the poster frame and holds the stream.
  enum class PausedSample { Presented, Queued, Held };
  virtual PausedSample OnPausedSample(IMediaSample *sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool hasTime) {
    Render(sample, start, stop, hasTime);
    return PausedSample::Presented;
  }
  // Samples kept while paused: played (streaming thread, running) before the
  // next sample or the end of stream; dropped on stop and flush.
  virtual bool HasQueued() { return false; }
  virtual void PlayQueued() {}

  // Streaming thread: the pin's Receive and EndOfStream.
  HRESULT DoReceive(IMediaSample *sample);
  HRESULT DoEndOfStream();
  void SetFlushing(bool flushing);
  // The input allocator was committed (false) or decommitted (true).
  void SetDecommitted(bool decommitted);

 protected:
  // Waits until the stream time has come while running. false when stopped
  // or flushed meanwhile. Without a clock: at once.
  bool WaitForStreamTime(REFERENCE_TIME streamTime);
  // Waits while paused; false when stopped, decommitted or flushed meanwhile
  // (since the count of flushes and stops was `releases`: a flush that ended,
  // or a stop followed by a pause, before the wait began or woke included).
  bool WaitWhilePaused(unsigned releases);
  unsigned ReleaseCount();
  void Wake();

  CCritSec m_csFilter;
  std::unique_ptr<CRendererInputPin> m_pInput;

 private:
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  bool m_bFlushing = false;
  unsigned m_nReleases = 0;  // flushes begun and stops
  // End of stream: reported at once while running, else at Run.
  bool m_bEos = false;
  bool m_bEosReported = false;
  REFERENCE_TIME m_tLastStop = 0;
  bool m_bHaveLastStop = false;
  // A sample came since pausing from stopped or flushing (the pause is complete).
  bool m_bHaveSample = false;
  bool m_bDecommitted = false;
};
