// What the video and audio renderers share: one input pin, presentation of
// each sample at its stream time against the graph clock, end of stream
// reported as EC_COMPLETE once the last sample's time has passed.
//
// Threading: Receive and EndOfStream run on the upstream streaming thread
// and wait (for the sample's time, or while paused) without holding the
// filter lock; Stop, Pause, Run and flushing wake them. A paused renderer
// presents the first sample it gets (the poster frame) and holds the
// streaming thread until it runs, is flushed or stops.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "dshow/streams.h"

class CRendererBase;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CRendererBase *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name);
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

  // Streaming thread: the pin's Receive and EndOfStream.
  HRESULT DoReceive(IMediaSample *sample);
  HRESULT DoEndOfStream();
  void SetFlushing(bool flushing);

 protected:
  // Waits until the stream time has come while running. false when stopped
  // or flushed meanwhile. Without a clock: at once.
  bool WaitForStreamTime(REFERENCE_TIME streamTime);
  // Waits while paused; false when stopped or flushed meanwhile.
  bool WaitWhilePaused();
  void Wake();

  CCritSec m_csFilter;
  std::unique_ptr<CRendererInputPin> m_pInput;

 private:
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  bool m_bFlushing = false;
  // End of stream: reported at once while running, else at Run.
  bool m_bEos = false;
  bool m_bEosReported = false;
  REFERENCE_TIME m_tLastStop = 0;
  bool m_bHaveLastStop = false;
};
