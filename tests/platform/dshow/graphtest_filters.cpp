/*
 * Implements three test filters on the DirectShow base classes, along with a shared count of live
 * filter objects and a call log that many threads can write to. The source's Pause from stopped
 * starts a worker thread. The worker takes buffers from its output pin's allocator, fills them
 * with consecutive timestamps, delivers them and then sends end of stream. Stop decommits through
 * the base class and joins the worker. A seek flushes downstream, waits for any delivery step
 * still running and flags a restart, so the worker sends a new segment and counts from zero. The
 * renderer counts stream calls and can hold samples or block in Receive until a flush or stop.
 */
#include "graphtest_filters.h"

namespace graphtest {

namespace {
// Rises in each filter constructor and falls in each destructor; it is atomic so that any thread
// may create or destroy filters.
std::atomic<LONG> g_live{0};
}  // namespace

LONG LiveFilters() { return g_live.load(); }

// Has no format block and a 1,000-byte sample size, the same size every pin here asks its
// allocator for.
CMediaType MakeType(REFGUID major, REFGUID sub) {
  CMediaType mt;
  mt.SetType(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_None);
  mt.SetSampleSize(1000);
  return mt;
}

void StateLog::Add(const std::string &call) {
  std::lock_guard<std::mutex> guard(lock);
  calls.push_back(call);
}

// Swapping under the lock returns every logged call and leaves the log empty, so each call comes
// back from exactly one Take.
std::vector<std::string> StateLog::Take() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> out;
  out.swap(calls);
  return out;
}

// ---- Source ----------------------------------------------------------------------------

CPushPin::CPushPin(CPushSource *filter, HRESULT *phr)
    : CBaseOutputPin("push pin", filter, filter->pStateLock(), phr, u"Out"), m_source(filter) {}

// Only the source's own major type and subtype are accepted; S_FALSE is a refusal, not an error.
HRESULT CPushPin::CheckMediaType(const CMediaType *pmt) {
  return *pmt->Type() == *m_source->type.Type() && *pmt->Subtype() == *m_source->type.Subtype() ? S_OK : S_FALSE;
}

HRESULT CPushPin::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  // Only one type is offered, at position 0.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = m_source->type;
  return S_OK;
}

// Asks for the configured buffer count at 1,000 bytes each. The allocator reports what it really
// set, and anything under 1,000 bytes fails because the worker writes 1,000 bytes into every
// buffer.
HRESULT CPushPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  request->cBuffers = m_source->buffers;
  request->cbBuffer = 1000;
  // An alignment below 1 is raised to 1 before it goes to the allocator.
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer >= 1000 ? S_OK : E_FAIL;
}

CPushSource::CPushSource(const char *name, REFGUID major, REFGUID sub, int samples, LONG bufferCount, StateLog *log)
    : CBaseFilter("push source", nullptr, &m_lock, GUID_NULL),
      type(MakeType(major, sub)),
      buffers(bufferCount),
      m_pin(this, nullptr),
      m_log(log),
      m_name(name),
      m_samples(samples) {
  ++g_live;
}

CPushSource::~CPushSource() {
  StopWorker();
  --g_live;
}

HRESULT CPushSource::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CPushSource::Stop() {
  if (m_log) m_log->Add(m_name + ":Stop");
  // The base decommits the allocator first, which wakes a worker waiting for a buffer.
  HRESULT hr = CBaseFilter::Stop();
  // Runs after the base Stop: with the allocator decommitted, GetDeliveryBuffer fails, the worker
  // reaches its wait, sees m_quit and the join returns.
  StopWorker();
  return hr;
}

STDMETHODIMP CPushSource::Pause() {
  if (m_log) m_log->Add(m_name + ":Pause");
  // Read before the base Pause changes the state, so the worker starts only on stopped to paused,
  // not on running to paused, and only when the pin has a peer.
  bool start = IsStopped();
  HRESULT hr = CBaseFilter::Pause();
  if (SUCCEEDED(hr) && start && m_pin.IsConnected()) StartWorker();
  return hr;
}

STDMETHODIMP CPushSource::Run(REFERENCE_TIME start) {
  if (m_log) m_log->Add(m_name + ":Run");
  return CBaseFilter::Run(start);
}

void CPushSource::StartWorker() {
  // Joins any earlier worker first, because assigning over a joinable std::thread calls
  // std::terminate.
  StopWorker();
  {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_quit = false;
    // With m_restart set, the new worker's first step sends a new segment and resets delivered.
    m_restart = true;
  }
  m_thread = std::thread([this] { Worker(); });
}

void CPushSource::StopWorker() {
  {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_quit = true;
  }
  m_wake.notify_all();
  // The joinable check lets StopWorker run when no worker was ever started, as in the destructor
  // of a source that never paused.
  if (m_thread.joinable()) m_thread.join();
}

// On each pass the worker checks, under m_wakeLock and in this order, quit, then restart, then the
// gate, then whether the sample count is used up. It delivers one sample only if none of these
// applies, so a quit beats a pending restart, and a seek restarts even a gated or finished worker.
void CPushSource::Worker() {
  bool eosSent = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_wakeLock);
      if (m_quit) return;
      if (m_restart) {
        m_restart = false;
        delivered = 0;
        eosSent = false;
        // The lock is dropped before calling the pin, so Gate, SetPositions and StopWorker are not
        // held up while downstream handles the segment.
        guard.unlock();
        m_pin.DeliverNewSegment(0, kDuration, 1.0);
        continue;
      }
      if (m_gated) {
        m_wake.wait(guard, [&] { return m_quit || m_restart || !m_gated; });
        continue;
      }
      // A negative m_samples never reaches this limit. With 3, once delivered is 3 the worker
      // sends end of stream once, then sleeps until quit or restart.
      if (m_samples >= 0 && delivered >= m_samples) {
        if (!eosSent) {
          eosSent = true;
          guard.unlock();
          m_pin.DeliverEndOfStream();
          continue;
        }
        m_wake.wait(guard, [&] { return m_quit || m_restart; });
        continue;
      }
    }
    HRESULT hr;
    {
      std::lock_guard<std::mutex> step(m_deliveryLock);
      IMediaSample *sample = nullptr;
      // Lets tests see the worker waiting for a buffer, for example after a holding renderer has
      // kept all of them.
      ++blockedInGetBuffer;
      hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      --blockedInGetBuffer;
      if (SUCCEEDED(hr)) {
        BYTE *data = nullptr;
        sample->GetPointer(&data);
        // The fill byte is the sample index's low 8 bits, so sample 257 is filled with 1.
        std::memset(data, delivered & 0xFF, 1000);
        sample->SetActualDataLength(1000);
        // Each sample spans 400,000 units of 100 ns (40 ms); sample 2 runs from 800,000 to
        // 1,200,000.
        REFERENCE_TIME start = delivered * 400000LL, stop = start + 400000LL;
        sample->SetTime(&start, &stop);
        hr = m_pin.Deliver(sample);
        sample->Release();
        // Only S_OK advances the count; any other result retries the same index after the wait
        // below.
        if (hr == S_OK) ++delivered;
      }
    }
    if (hr != S_OK) {
      // Decommitted (stopping) or flushing (seeking): give the other side the
      // delivery lock and wait for the stop or the restart.
      std::unique_lock<std::mutex> guard(m_wakeLock);
      // The 2 ms bound makes the loop retry delivery even when neither flag changes.
      m_wake.wait_for(guard, std::chrono::milliseconds(2), [&] { return m_quit || m_restart; });
    }
  }
}

void CPushSource::Gate(bool gated) {
  {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    // Notifying after the change makes a worker waiting at the gate check the flag again.
    m_gated = gated;
  }
  m_wake.notify_all();
}

STDMETHODIMP CPushSource::GetCapabilities(DWORD *capabilities) {
  *capabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                  AM_SEEKING_CanGetDuration;
  return S_OK;
}
STDMETHODIMP CPushSource::CheckCapabilities(DWORD *capabilities) {
  DWORD have = 0;
  GetCapabilities(&have);
  DWORD asked = *capabilities;
  *capabilities &= have;
  // Asking for CanSeekAbsolute plus a capability not offered leaves only CanSeekAbsolute, so
  // S_FALSE; nothing in common gives E_FAIL.
  return *capabilities == asked ? S_OK : *capabilities ? S_FALSE : E_FAIL;
}
STDMETHODIMP CPushSource::IsFormatSupported(const GUID *format) {
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CPushSource::QueryPreferredFormat(GUID *format) {
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
STDMETHODIMP CPushSource::GetTimeFormat(GUID *format) { return QueryPreferredFormat(format); }
STDMETHODIMP CPushSource::IsUsingTimeFormat(const GUID *format) { return IsFormatSupported(format); }
STDMETHODIMP CPushSource::SetTimeFormat(const GUID *format) {
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
STDMETHODIMP CPushSource::GetDuration(LONGLONG *duration) {
  *duration = kDuration;
  return S_OK;
}
STDMETHODIMP CPushSource::GetStopPosition(LONGLONG *stop) { return GetDuration(stop); }
STDMETHODIMP CPushSource::GetCurrentPosition(LONGLONG *) { return E_NOTIMPL; }

STDMETHODIMP CPushSource::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *, DWORD) {
  // Flags and the count are recorded for every call, including ones without positioning bits,
  // which return without seeking.
  lastSeekFlags = currentFlags;
  ++seeks;
  if (!(currentFlags & AM_SEEKING_PositioningBitsMask)) return S_OK;
  // Flush first so that a delivery step blocked downstream returns, then
  // wait for the step, then restart.
  m_pin.DeliverBeginFlush();
  {
    // Taking the delivery lock waits out any running step. Ending the flush and setting m_restart
    // while holding it means the worker's next step is the restart. The worker never holds both
    // locks at once, so taking them in this order cannot deadlock.
    std::lock_guard<std::mutex> step(m_deliveryLock);
    m_pin.DeliverEndFlush();
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_restart = true;
  }
  m_wake.notify_all();
  // For example, a request for 5,000,000 with AM_SEEKING_ReturnTime writes back 5,001,234.
  if (current && (currentFlags & AM_SEEKING_ReturnTime)) *current += kReturnedOffset;
  return S_OK;
}

// ---- Renderer ---------------------------------------------------------------------------

CRendererPin::CRendererPin(CTestRenderer *filter, HRESULT *phr)
    : CBaseInputPin("renderer pin", filter, filter->pStateLock(), phr, u"In"), m_renderer(filter) {}

HRESULT CRendererPin::CheckMediaType(const CMediaType *pmt) {
  return m_renderer->major == GUID_NULL || *pmt->Type() == m_renderer->major ? S_OK : S_FALSE;
}

STDMETHODIMP CRendererPin::Receive(IMediaSample *sample) {
  // The base Receive rejects samples while flushing or stopped; only S_OK is counted.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  ++m_renderer->received;
  // A received sample completes a cued pause.
  m_renderer->Cued();
  if (m_renderer->blockReceive) {
    std::unique_lock<std::mutex> guard(m_renderer->m_heldLock);
    ++m_renderer->blockedInReceive;
    // Waits until Unblock(true) from BeginFlush or Stop.
    m_renderer->m_unblock.wait(guard, [&] { return m_renderer->m_unblocked; });
    --m_renderer->blockedInReceive;
  }
  if (m_renderer->hold) {
    std::lock_guard<std::mutex> guard(m_renderer->m_heldLock);
    // The extra reference keeps the buffer from returning to the allocator until ReleaseHeld.
    sample->AddRef();
    m_renderer->m_held.push_back(sample);
  }
  return S_OK;
}

STDMETHODIMP CRendererPin::EndOfStream() {
  // End of stream during a flush or while stopped is ignored and not counted.
  if (IsFlushing() || IsStopped()) return S_OK;
  ++m_renderer->endOfStreams;
  m_renderer->Cued();
  m_renderer->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CRendererPin::BeginFlush() {
  HRESULT hr = CBaseInputPin::BeginFlush();
  ++m_renderer->beginFlushes;
  // Releases a Receive blocked in blockReceive, and returns held buffers so an upstream thread
  // waiting for a buffer can finish its step.
  m_renderer->Unblock(true);
  m_renderer->ReleaseHeld();
  return hr;
}

STDMETHODIMP CRendererPin::EndFlush() {
  ++m_renderer->endFlushes;
  // Clears the release flag so that, with blockReceive, the next Receive blocks again.
  m_renderer->Unblock(false);
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CRendererPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  ++m_renderer->segments;
  return CBaseInputPin::NewSegment(start, stop, rate);
}

CTestRenderer::CTestRenderer(const char *name, REFCLSID clsid, REFGUID majorType, bool holdSamples, StateLog *log)
    : CBaseFilter("test renderer", nullptr, &m_lock, clsid),
      major(majorType),
      hold(holdSamples),
      m_pin(this, nullptr),
      m_log(log),
      m_name(name) {
  ++g_live;
}

CTestRenderer::~CTestRenderer() {
  ReleaseHeld();
  --g_live;
}

// Swaps the samples out under the lock and releases them outside it, so Release runs without
// m_heldLock held.
void CTestRenderer::ReleaseHeld() {
  std::vector<IMediaSample *> held;
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    held.swap(m_held);
  }
  for (IMediaSample *sample : held) sample->Release();
}

void CTestRenderer::Unblock(bool unblocked) {
  {
    std::lock_guard<std::mutex> guard(m_heldLock);
    m_unblocked = unblocked;
  }
  m_unblock.notify_all();
}

STDMETHODIMP CTestRenderer::Stop() {
  if (m_log) m_log->Add(m_name + ":Stop");
  // Done before the base Stop so a streaming thread blocked in Receive returns and a GetState
  // caller stops waiting.
  Unblock(true);
  Cued();
  HRESULT hr = CBaseFilter::Stop();
  ReleaseHeld();
  return hr;
}

STDMETHODIMP CTestRenderer::Pause() {
  if (m_log) m_log->Add(m_name + ":Pause");
  CAutoLock lock(&m_lock);
  // Only a pause from stopped re-arms blocking and the cue; a pause from running keeps both as
  // they are.
  bool fromStopped = IsStopped();
  if (fromStopped) {
    Unblock(false);
    if (cue) m_cued.Reset();
  }
  HRESULT hr = CBaseFilter::Pause();
  // With cue on and no sample or end of stream yet, S_OK becomes S_FALSE.
  if (hr == S_OK && cue && fromStopped && !m_cued.Check()) hr = S_FALSE;
  return hr;
}

void CTestRenderer::Cued() { m_cued.Set(); }

STDMETHODIMP CTestRenderer::GetState(DWORD msTimeout, FILTER_STATE *state) {
  CheckPointer(state, E_POINTER);
  // Waits without the filter lock: the sample comes on a streaming thread.
  *state = GetStateNoLock();
  if (*state != State_Paused || !cue) return S_OK;
  // Waits up to msTimeout for a sample or end of stream before reporting an intermediate state.
  return m_cued.Wait(msTimeout) ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

STDMETHODIMP CTestRenderer::Run(REFERENCE_TIME start) {
  if (m_log) m_log->Add(m_name + ":Run");
  return CBaseFilter::Run(start);
}

// ---- Transform ---------------------------------------------------------------------------

CTransformIn::CTransformIn(CTestTransform *filter, HRESULT *phr)
    : CBaseInputPin("transform in", filter, filter->pStateLock(), phr, u"In"), m_transform(filter) {}

HRESULT CTransformIn::CheckMediaType(const CMediaType *pmt) {
  // With refuse set, every input type is turned down before the type is even looked at.
  if (m_transform->refuse) return S_FALSE;
  return *pmt->Type() == kMajorX && *pmt->Subtype() == kSubX ? S_OK : S_FALSE;
}

CTransformOut::CTransformOut(CTestTransform *filter, HRESULT *phr)
    : CBaseOutputPin("transform out", filter, filter->pStateLock(), phr, u"Out") {}

HRESULT CTransformOut::CheckMediaType(const CMediaType *pmt) {
  return *pmt->Type() == kMajorY && *pmt->Subtype() == kSubY ? S_OK : S_FALSE;
}

HRESULT CTransformOut::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *pmt = MakeType(kMajorY, kSubY);
  return S_OK;
}

HRESULT CTransformOut::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  // Always two buffers; the allocator's result is returned without checking the actual size.
  request->cBuffers = 2;
  request->cbBuffer = 1000;
  if (request->cbAlign < 1) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  return allocator->SetProperties(request, &actual);
}

CTestTransform::CTestTransform(REFCLSID clsid, bool refuseAll)
    : CBaseFilter("test transform", nullptr, &m_lock, clsid), refuse(refuseAll), m_in(this, nullptr), m_out(this, nullptr) {
  ++g_live;
}

CTestTransform::~CTestTransform() { --g_live; }

}  // namespace graphtest
