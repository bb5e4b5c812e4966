// CTransformFilter: one input pin, one output pin, a transform per sample.
//
// Pins: GetPin creates them on first use (input "XForm In", output
// "XForm Out"); FindPin also accepts "In" and "Out". A subclass may create
// its own pin classes by overriding GetPin and setting m_pInput / m_pOutput
// (the destructor deletes both).
//
// Subclass contract:
// - must override CheckInputType, CheckTransform, DecideBufferSize and
//   GetMediaType (the output types, built from the input pin's type);
// - overrides Transform(in, out) for the ordinary copy-transform (S_OK:
//   deliver; S_FALSE: skip this sample; error: returned to upstream), or
//   Receive itself to deliver any number of output samples;
// - may override StartStreaming / StopStreaming (called on entering Paused
//   from Stopped and on Stop, under the filter lock and the receive lock),
//   EndOfStream / BeginFlush / EndFlush / NewSegment (the base passes each on
//   downstream), AlterQuality (quality messages from downstream; S_FALSE
//   passes them upstream), SetMediaType / CheckConnect / BreakConnect /
//   CompleteConnect per direction.
//
// Locks: m_csFilter is the state lock (pins share it); m_csReceive is held by
// the input pin around Receive and EndOfStream, and around EndFlush (so
// EndFlush waits for a Receive that the begin-flush released). Stop first
// decommits the input pin's allocator (an upstream thread blocked in
// GetBuffer wakes) and the output pin's (a thread waiting for one of its
// buffers wakes, a renderer holding a Receive while paused lets it go, and
// every later GetDeliveryBuffer fails), then takes m_csReceive (waits for a
// running Receive, which now ends even when downstream was not stopped
// first) and calls StopStreaming; the state turns to Stopped under
// m_csReceive on every path. Order: m_csFilter, then m_csReceive.
//
// Taking the output off while upstream still delivers: the input pin's
// streaming check (under m_csReceive) reads the state before the output
// pin, so a stopped filter refuses samples (VFW_E_WRONG_STATE) without
// looking at a pin that is being disconnected; the transform pins disconnect
// only once the filter is stopped, and Stop passes through m_csReceive, so
// no check that found the filter active is still reading the pin. Run again
// with its output unconnected, the filter answers VFW_E_NOT_CONNECTED.
//
// Pausing with an unconnected input delivers end of stream downstream once.
#pragma once

#include "dshow/seeking.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
 public:
  CTransformInputPin(LPCSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);
  ~CTransformInputPin() override = default;

  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  // CheckInputType, then CheckTransform against a connected output.
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  // VFW_E_WRONG_STATE while the filter is stopped, then VFW_E_NOT_CONNECTED
  // while the output pin is unconnected, then the base's. Called under the
  // receive lock.
  HRESULT CheckStreaming() override;

  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;

  const CMediaType &CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter *m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin {
 public:
  CTransformOutputPin(LPCSTR objectName, CTransformFilter *filter, HRESULT *phr, LPCWSTR name);
  ~CTransformOutputPin() override;

  DECLARE_IUNKNOWN
  // IMediaSeeking (a CPosPassThru over the input pin), then the base's.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  // The filter's CheckTransform against the input type; E_UNEXPECTED while the input is unconnected.
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  // The filter's GetMediaType; E_UNEXPECTED while the input is unconnected.
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  // The filter's AlterQuality; S_FALSE passes the message upstream.
  STDMETHODIMP Notify(IBaseFilter *sender, Quality q) override;

  const CMediaType &CurrentMediaType() { return m_mt; }

 protected:
  CTransformFilter *m_pTransformFilter;
  IUnknown *m_pPosition = nullptr;  // inner IUnknown of the CPosPassThru
};

class CTransformFilter : public CBaseFilter {
 public:
  CTransformFilter(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid);
  ~CTransformFilter() override;

  int GetPinCount() override { return 2; }
  CBasePin *GetPin(int n) override;
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // Overridables (see the contract above).
  virtual HRESULT Transform(IMediaSample *in, IMediaSample *out);  // E_UNEXPECTED
  virtual HRESULT CheckInputType(const CMediaType *in) = 0;
  virtual HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) = 0;
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType *pmt) = 0;
  virtual HRESULT StartStreaming();
  virtual HRESULT StopStreaming();
  virtual HRESULT AlterQuality(Quality q);  // S_FALSE
  virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt);
  virtual HRESULT CheckConnect(PIN_DIRECTION direction, IPin *pin);
  virtual HRESULT BreakConnect(PIN_DIRECTION direction);
  virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin *receivePin);
  // Called by the input pin under m_csReceive after the base checks passed:
  // InitializeOutputSample, Transform, deliver.
  virtual HRESULT Receive(IMediaSample *sample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // An output buffer (no wait flags but AM_GBF_PREVFRAMESKIPPED after a
  // skip) carrying the input sample's times, media times, sync point,
  // preroll and discontinuity (set also after a skipped sample).
  HRESULT InitializeOutputSample(IMediaSample *sample, IMediaSample **outSample);

  CTransformInputPin *InputPin() const { return m_pInput; }
  CTransformOutputPin *OutputPin() const { return m_pOutput; }

 protected:
  friend class CTransformInputPin;
  friend class CTransformOutputPin;
  BOOL m_bEOSDelivered = FALSE;
  BOOL m_bSampleSkipped = FALSE;   // under m_csReceive
  BOOL m_bQualityChanged = FALSE;  // under m_csReceive
  CCritSec m_csFilter;
  CCritSec m_csReceive;
  CTransformInputPin *m_pInput = nullptr;
  CTransformOutputPin *m_pOutput = nullptr;
};
