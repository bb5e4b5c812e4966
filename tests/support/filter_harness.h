// A harness around any filter, without a graph manager: a test source whose
// output pin pushes samples the test builds, and a test sink whose input pin
// records what arrives (bytes, times, flags, end of stream, flushes,
// segments). Pins are connected directly and the filters' states are driven
// by hand, downstream first on Stop as a graph would.
//
//   FilterHarness h(filter);                 // filter: AddRef'ed by the harness
//   ASSERT_EQ(S_OK, h.Connect(inputType));   // source -> filter -> sink
//   h.Run();
//   h.source->Deliver(bytes, n, &start, &stop);
//   h.source->DeliverEndOfStream();
//   h.sink->Samples() ...
//   h.Stop();
//
// The harness also stands in for the graph as an IMediaEventSink, so events a
// filter sends (NotifyEvent) are recorded in h.events.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "dshow/streams.h"

namespace harness {

// Records IMediaEventSink::Notify calls; joins filters as their "graph".
class CEventRecorder : public IFilterGraph, public IMediaEventSink {
 public:
  struct Event {
    LONG code;
    LONG_PTR param1, param2;
  };
  std::vector<Event> Events();
  int Count(LONG code);

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }  // lives on the harness
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;
  // IFilterGraph: not a real graph.
  STDMETHODIMP AddFilter(IBaseFilter *, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

class CTestSource;
class CTestSourcePin : public CBaseOutputPin {
 public:
  CTestSourcePin(CTestSource *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;

 private:
  CTestSource *m_pSource;
};

// A source filter with one output pin "Out" that offers the given types (the
// first is preferred; an empty list offers nothing and accepts anything).
class CTestSource : public CBaseFilter {
 public:
  // A new source with one reference.
  static CTestSource *Create(std::vector<CMediaType> types = {}, LONG buffers = 4, LONG bufferSize = 65536);
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CTestSourcePin *Pin() { return &m_pin; }

  // Fills a delivery buffer (waits for one) and delivers it. Null times
  // leave the sample without times; a null stop gives a start only.
  HRESULT Deliver(const void *data, LONG length, const REFERENCE_TIME *start = nullptr,
                  const REFERENCE_TIME *stop = nullptr, bool sync = true, bool discontinuity = false,
                  const AM_MEDIA_TYPE *newType = nullptr);
  HRESULT DeliverEndOfStream() { return m_pin.DeliverEndOfStream(); }
  HRESULT DeliverBeginFlush() { return m_pin.DeliverBeginFlush(); }
  HRESULT DeliverEndFlush() { return m_pin.DeliverEndFlush(); }
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return m_pin.DeliverNewSegment(start, stop, rate);
  }

  std::vector<CMediaType> types;
  LONG buffers;
  LONG bufferSize;

 private:
  CTestSource(std::vector<CMediaType> t, LONG count, LONG size);
  CCritSec m_lock;
  CTestSourcePin m_pin;
};

// What the sink saw, in order.
struct ReceivedSample {
  std::vector<BYTE> data;
  HRESULT timeResult;  // GetTime's answer
  REFERENCE_TIME start = 0, stop = 0;
  bool hasMediaTime = false;
  LONGLONG mediaStart = 0, mediaStop = 0;
  bool sync = false, discontinuity = false, preroll = false;
  bool typeChanged = false;
};
struct ReceivedSegment {
  REFERENCE_TIME start, stop;
  double rate;
};

class CTestSink;
class CTestSinkPin : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  CTestSink *m_pSink;
};

// A sink filter with one input pin "In". By default it accepts every type;
// `accept` narrows that; `offered` are the types its pin proposes.
class CTestSink : public CBaseFilter {
 public:
  static CTestSink *Create();
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CTestSinkPin *Pin() { return &m_pin; }

  std::vector<ReceivedSample> Samples();
  size_t SampleCount();
  int EndOfStreamCount();
  int BeginFlushCount();
  int EndFlushCount();
  std::vector<ReceivedSegment> Segments();
  // Waits (without a time limit) until `count` samples or an end of stream arrived.
  void WaitForSamples(size_t count);
  void WaitForEndOfStream();
  // Samples kept with a reference (holding the upstream allocator's buffers).
  void KeepSamples(bool keep);
  void ReleaseKeptSamples();

  std::function<HRESULT(const CMediaType *)> accept;  // null: accept all
  std::vector<CMediaType> offered;
  ALLOCATOR_PROPERTIES requirements{};  // cBuffers 0: no requirements
  HRESULT receiveResult = S_OK;         // what Receive answers after recording
  // Runs on the delivering thread as Receive begins, before the pin's
  // flushing check: a test can start a flush between a filter's last look
  // at its state and its Deliver.
  std::function<void(IMediaSample *)> beforeReceive;

 private:
  friend class CTestSinkPin;
  CTestSink();
  ~CTestSink() override;
  void Record(IMediaSample *sample);
  CCritSec m_lock;
  CTestSinkPin m_pin;
  std::mutex m_dataLock;
  HANDLE m_changed;  // auto-reset: something arrived
  std::vector<ReceivedSample> m_samples;
  std::vector<ReceivedSegment> m_segments;
  std::vector<IMediaSample *> m_kept;
  bool m_keep = false;
  int m_eos = 0, m_beginFlush = 0, m_endFlush = 0;
};

// Connects a source, the filter under test and a sink in a line.
class FilterHarness {
 public:
  // filter: the filter under test (a reference is taken). Its first input
  // pin and first output pin are used (a filter may have only one of them).
  explicit FilterHarness(IBaseFilter *filter, std::vector<CMediaType> sourceTypes = {});
  ~FilterHarness();  // stops, disconnects and releases everything

  // Source -> filter input (with inputType, or negotiated when null), then
  // filter output -> sink (negotiated, or outputType).
  HRESULT Connect(const AM_MEDIA_TYPE *inputType = nullptr, const AM_MEDIA_TYPE *outputType = nullptr);
  HRESULT ConnectInput(const AM_MEDIA_TYPE *inputType = nullptr);
  HRESULT ConnectOutput(const AM_MEDIA_TYPE *outputType = nullptr);
  // State changes over the three filters, sink first (as a graph does).
  HRESULT Pause();
  HRESULT Run(REFERENCE_TIME start = 0);
  HRESULT Stop();
  void Disconnect();

  IPin *FilterPin(PIN_DIRECTION dir);  // no reference added (kept by the harness)

  CEventRecorder events;
  CTestSource *source;
  IBaseFilter *filter;
  CTestSink *sink;

 private:
  IPin *m_in = nullptr;
  IPin *m_out = nullptr;
};

// A media type from its GUIDs and an optional format block.
CMediaType MakeMediaType(const GUID &major, const GUID &sub, const GUID &format = GUID_NULL,
                         const void *formatBytes = nullptr, ULONG formatLength = 0);

}  // namespace harness
