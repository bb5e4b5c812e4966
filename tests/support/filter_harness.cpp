/*
 * Implements a DirectShow test harness around one filter under test. A source filter sends buffers
 * that the test hands it, and a sink filter records every sample, flush, end of stream and new
 * segment it receives. An event recorder serves as the graph and collects notifications.
 * FilterHarness joins all three to the recorder, keeps the filter's first input and first output
 * pin, connects source to filter to sink, and changes state sink first, then filter, then source.
 * The sink's counters and samples are guarded by m_dataLock, and an event wakes the waiting calls
 * after each change.
 */
#include "filter_harness.h"

#include <algorithm>
#include <cstring>

namespace harness {

CMediaType MakeMediaType(const GUID &major, const GUID &sub, const GUID &format, const void *formatBytes,
                         ULONG formatLength) {
  CMediaType mt;
  mt.SetType(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&format);
  // The format block is copied only when a length is given, so formatBytes may be null when
  // formatLength is zero.
  if (formatLength) mt.SetFormat(static_cast<const BYTE *>(formatBytes), formatLength);
  return mt;
}

// ---- CEventRecorder --------------------------------------------------------------------
STDMETHODIMP CEventRecorder::QueryInterface(REFIID riid, void **ppv) {
  // Answers as the graph for IUnknown and IFilterGraph, and as IMediaEventSink, so a filter joined
  // to it can send the notifications that Notify stores.
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *ppv = static_cast<IFilterGraph *>(this);
    return S_OK;
  }
  if (riid == IID_IMediaEventSink) {
    *ppv = static_cast<IMediaEventSink *>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP CEventRecorder::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  // Notify may be called from streaming threads, so every access to m_events takes the lock.
  std::lock_guard<std::mutex> lock(m_lock);
  m_events.push_back({code, param1, param2});
  return S_OK;
}

std::vector<CEventRecorder::Event> CEventRecorder::Events() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events;
}

int CEventRecorder::Count(LONG code) {
  std::lock_guard<std::mutex> lock(m_lock);
  int n = 0;
  // Adds one per matching code: for events EC_COMPLETE, EC_ERRORABORT, EC_COMPLETE,
  // Count(EC_COMPLETE) is 2.
  for (const Event &e : m_events) n += e.code == code;
  return n;
}

// ---- Source ----------------------------------------------------------------------------
CTestSourcePin::CTestSourcePin(CTestSource *filter, HRESULT *phr)
    : CBaseOutputPin("Test source pin", filter, filter->pStateLock(), phr, u"Out"), m_pSource(filter) {}

HRESULT CTestSourcePin::CheckMediaType(const CMediaType *pmt) {
  // With no types configured any type is accepted; otherwise only an exact match is, and S_FALSE
  // rejects the rest.
  if (m_pSource->types.empty()) return S_OK;
  for (const CMediaType &t : m_pSource->types)
    if (t == *pmt) return S_OK;
  return S_FALSE;
}

HRESULT CTestSourcePin::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  // With an empty list the pin proposes nothing, so the type comes from the peer or from the type
  // passed to Connect.
  if (static_cast<size_t>(position) >= m_pSource->types.size()) return VFW_S_NO_MORE_ITEMS;
  return pmt->Set(m_pSource->types[position]);
}

HRESULT CTestSourcePin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  // Takes the larger of the downstream request and the source's own settings: a request of 1×4096
  // against a source made with 4×65536 asks for 4×65536.
  request->cBuffers = std::max(request->cBuffers, m_pSource->buffers);
  request->cbBuffer = std::max(request->cbBuffer, m_pSource->bufferSize);
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may settle for less than asked. That counts as failure here, so a test never
  // delivers into fewer or smaller buffers than it configured.
  return (actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer) ? E_FAIL : S_OK;
}

CTestSource::CTestSource(std::vector<CMediaType> t, LONG count, LONG size)
    : CBaseFilter("Test source", nullptr, &m_lock, GUID_NULL),
      types(std::move(t)),
      buffers(count),
      bufferSize(size),
      m_pin(this, nullptr) {}

CTestSource *CTestSource::Create(std::vector<CMediaType> types, LONG buffers, LONG bufferSize) {
  // Returns with one reference, which the caller owns.
  auto *s = new CTestSource(std::move(types), buffers, bufferSize);
  s->AddRef();
  return s;
}

HRESULT CTestSource::Deliver(const void *data, LONG length, const REFERENCE_TIME *start, const REFERENCE_TIME *stop,
                             bool sync, bool discontinuity, const AM_MEDIA_TYPE *newType) {
  IMediaSample *sample = nullptr;
  HRESULT hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *p = nullptr;
  sample->GetPointer(&p);
  // Data longer than the buffer is cut without notice: 10000 bytes into a 4096-byte buffer
  // delivers the first 4096.
  if (length > sample->GetSize()) length = sample->GetSize();
  if (length > 0) std::memcpy(p, data, length);
  sample->SetActualDataLength(length);
  // A null start or stop leaves that time unset in the sample.
  REFERENCE_TIME s = start ? *start : 0, e = stop ? *stop : 0;
  sample->SetTime(start ? &s : nullptr, stop ? &e : nullptr);
  sample->SetSyncPoint(sync);
  sample->SetDiscontinuity(discontinuity);
  if (newType) sample->SetMediaType(const_cast<AM_MEDIA_TYPE *>(newType));
  // Returns the downstream result after dropping this function's reference to the sample.
  hr = m_pin.Deliver(sample);
  sample->Release();
  return hr;
}

// ---- Sink ---------------------------------------------------------------------------------
CTestSinkPin::CTestSinkPin(CTestSink *filter, HRESULT *phr)
    : CBaseInputPin("Test sink pin", filter, filter->pStateLock(), phr, u"In"), m_pSink(filter) {}

HRESULT CTestSinkPin::CheckMediaType(const CMediaType *pmt) {
  // Without an accept callback every type is accepted.
  return m_pSink->accept ? m_pSink->accept(pmt) : S_OK;
}

HRESULT CTestSinkPin::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  if (static_cast<size_t>(position) >= m_pSink->offered.size()) return VFW_S_NO_MORE_ITEMS;
  return pmt->Set(m_pSink->offered[position]);
}

STDMETHODIMP CTestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) {
  // cBuffers of zero means no requirements; E_NOTIMPL lets the upstream pin choose its own.
  if (m_pSink->requirements.cBuffers == 0) return E_NOTIMPL;
  *props = m_pSink->requirements;
  return S_OK;
}

STDMETHODIMP CTestSinkPin::Receive(IMediaSample *sample) {
  // beforeReceive runs even for samples that the base Receive then refuses.
  if (m_pSink->beforeReceive) m_pSink->beforeReceive(sample);
  HRESULT hr = CBaseInputPin::Receive(sample);
  // Only samples the base class accepts are recorded; a refused one returns its result uncounted.
  if (hr != S_OK) return hr;
  m_pSink->Record(sample);
  // receiveResult lets a test make the sink answer the filter with S_FALSE or an error after
  // recording.
  return m_pSink->receiveResult;
}

STDMETHODIMP CTestSinkPin::EndOfStream() {
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_dataLock);
    // The count is raised under the lock before the event is set, so a woken waiter sees it.
    ++m_pSink->m_eos;
  }
  SetEvent(m_pSink->m_changed);
  return S_OK;
}

STDMETHODIMP CTestSinkPin::BeginFlush() {
  // The base BeginFlush runs first, so the pin refuses samples before the flush is counted.
  CBaseInputPin::BeginFlush();
  std::lock_guard<std::mutex> lock(m_pSink->m_dataLock);
  ++m_pSink->m_beginFlush;
  return S_OK;
}

STDMETHODIMP CTestSinkPin::EndFlush() {
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_dataLock);
    // The flush is counted before the base EndFlush lets samples in again.
    ++m_pSink->m_endFlush;
  }
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTestSinkPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  std::lock_guard<std::mutex> lock(m_pSink->m_dataLock);
  m_pSink->m_segments.push_back({start, stop, rate});
  return S_OK;
}

CTestSink::CTestSink() : CBaseFilter("Test sink", nullptr, &m_lock, GUID_NULL), m_pin(this, nullptr) {
  // An auto-reset event that starts unsignaled. Waiters recheck the counts in a loop, so merged
  // signals do no harm.
  m_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CTestSink::~CTestSink() {
  // Kept samples are released before the handle their arrival signals is closed.
  ReleaseKeptSamples();
  CloseHandle(m_changed);
}

CTestSink *CTestSink::Create() {
  auto *s = new CTestSink();
  s->AddRef();
  return s;
}

void CTestSink::Record(IMediaSample *sample) {
  ReceivedSample r;
  BYTE *p = nullptr;
  sample->GetPointer(&p);
  LONG n = sample->GetActualDataLength();
  // A null pointer or zero length records empty data.
  if (p && n > 0) r.data.assign(p, p + n);
  // The raw GetTime result is kept, so tests can tell a full time, a start-only time and an unset
  // time apart.
  r.timeResult = sample->GetTime(&r.start, &r.stop);
  r.hasMediaTime = sample->GetMediaTime(&r.mediaStart, &r.mediaStop) == S_OK;
  r.sync = sample->IsSyncPoint() == S_OK;
  r.discontinuity = sample->IsDiscontinuity() == S_OK;
  r.preroll = sample->IsPreroll() == S_OK;
  // Reads the flag from the sample properties that the base Receive filled.
  r.typeChanged = (m_pin.SampleProps()->dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0;
  {
    std::lock_guard<std::mutex> lock(m_dataLock);
    m_samples.push_back(std::move(r));
    // The extra reference holds the buffer out of its allocator until ReleaseKeptSamples runs, so
    // keeping many can leave the upstream pin waiting for buffers.
    if (m_keep) {
      sample->AddRef();
      m_kept.push_back(sample);
    }
  }
  SetEvent(m_changed);
}

std::vector<ReceivedSample> CTestSink::Samples() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_samples;
}

size_t CTestSink::SampleCount() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_samples.size();
}

int CTestSink::EndOfStreamCount() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_eos;
}

int CTestSink::BeginFlushCount() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_beginFlush;
}

int CTestSink::EndFlushCount() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_endFlush;
}

std::vector<ReceivedSegment> CTestSink::Segments() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_segments;
}

void CTestSink::WaitForSamples(size_t count) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_dataLock);
      // Any end of stream also ends the wait, so a short stream cannot hang the test; the caller
      // must then check SampleCount.
      if (m_samples.size() >= count || m_eos > 0) return;
    }
    WaitForSingleObject(m_changed, INFINITE);
  }
}

void CTestSink::WaitForEndOfStream() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_dataLock);
      if (m_eos > 0) return;
    }
    WaitForSingleObject(m_changed, INFINITE);
  }
}

void CTestSink::KeepSamples(bool keep) {
  std::lock_guard<std::mutex> lock(m_dataLock);
  m_keep = keep;
}

void CTestSink::ReleaseKeptSamples() {
  std::vector<IMediaSample *> kept;
  {
    std::lock_guard<std::mutex> lock(m_dataLock);
    // Swaps under the lock and releases outside it, so buffers go back to their allocators without
    // m_dataLock held.
    kept.swap(m_kept);
  }
  for (IMediaSample *s : kept) s->Release();
}

// ---- FilterHarness -------------------------------------------------------------------------
FilterHarness::FilterHarness(IBaseFilter *f, std::vector<CMediaType> sourceTypes)
    : source(CTestSource::Create(std::move(sourceTypes))), filter(f), sink(CTestSink::Create()) {
  // The harness holds its own reference to the filter and drops it in the destructor.
  filter->AddRef();
  source->JoinFilterGraph(&events, u"Source");
  filter->JoinFilterGraph(&events, u"Filter");
  sink->JoinFilterGraph(&events, u"Sink");
  IEnumPins *pins = nullptr;
  if (SUCCEEDED(filter->EnumPins(&pins))) {
    IPin *pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
      PIN_DIRECTION dir;
      pin->QueryDirection(&dir);
      // Keeps the first pin of each direction along with the enumerator's reference and releases
      // later ones; a filter without a pin of a direction leaves that slot null.
      IPin *&slot = dir == PINDIR_INPUT ? m_in : m_out;
      if (!slot) slot = pin;
      else pin->Release();
    }
    pins->Release();
  }
}

FilterHarness::~FilterHarness() {
  // Stops first and then frees kept samples, so allocators can decommit before the pins disconnect
  // and the filters leave the graph.
  Stop();
  sink->ReleaseKeptSamples();
  Disconnect();
  if (m_in) m_in->Release();
  if (m_out) m_out->Release();
  source->JoinFilterGraph(nullptr, nullptr);
  filter->JoinFilterGraph(nullptr, nullptr);
  sink->JoinFilterGraph(nullptr, nullptr);
  source->Release();
  filter->Release();
  sink->Release();
}

IPin *FilterHarness::FilterPin(PIN_DIRECTION dir) { return dir == PINDIR_INPUT ? m_in : m_out; }

HRESULT FilterHarness::ConnectInput(const AM_MEDIA_TYPE *inputType) {
  if (!m_in) return VFW_E_NOT_FOUND;
  return source->Pin()->Connect(m_in, inputType);
}

HRESULT FilterHarness::ConnectOutput(const AM_MEDIA_TYPE *outputType) {
  if (!m_out) return VFW_E_NOT_FOUND;
  return m_out->Connect(sink->Pin(), outputType);
}

HRESULT FilterHarness::Connect(const AM_MEDIA_TYPE *inputType, const AM_MEDIA_TYPE *outputType) {
  // A missing pin is skipped. The input is connected first, so the filter knows its input type
  // before the output is negotiated.
  HRESULT hr = m_in ? ConnectInput(inputType) : S_OK;
  if (FAILED(hr)) return hr;
  return m_out ? ConnectOutput(outputType) : S_OK;
}

HRESULT FilterHarness::Pause() {
  // Stops at the first failure, which leaves the filters before it in the new state.
  HRESULT hr = sink->Pause();
  if (FAILED(hr)) return hr;
  hr = filter->Pause();
  if (FAILED(hr)) return hr;
  return source->Pause();
}

HRESULT FilterHarness::Run(REFERENCE_TIME start) {
  HRESULT hr = sink->Run(start);
  if (FAILED(hr)) return hr;
  hr = filter->Run(start);
  if (FAILED(hr)) return hr;
  return source->Run(start);
}

HRESULT FilterHarness::Stop() {
  // Stops all three whatever fails and returns the first failure in sink, filter, source order.
  HRESULT hr = sink->Stop();
  HRESULT hr2 = filter->Stop();
  HRESULT hr3 = source->Stop();
  if (FAILED(hr)) return hr;
  if (FAILED(hr2)) return hr2;
  return hr3;
}

void FilterHarness::Disconnect() {
  auto unlink = [](IPin *pin) {
    if (!pin) return;
    IPin *peer = nullptr;
    // Each end is disconnected separately, since IPin::Disconnect affects only the pin it is
    // called on.
    if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
      peer->Disconnect();
      peer->Release();
    }
    pin->Disconnect();
  };
  unlink(m_in);
  unlink(m_out);
}

}  // namespace harness
