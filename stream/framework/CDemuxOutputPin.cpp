// The output pin base of the demultiplexing filters.
#include "stream/framework/CDemuxOutputPin.h"

#include "stream/framework/CDemuxFilterBase.h"

CDemuxOutputPin::CDemuxOutputPin(LPCSTR objectName, CDemuxFilterBase *filter, HRESULT *phr, LPCWSTR pinName,
                                 int streamIndex)
    : CBaseOutputPin(objectName, filter, filter->FilterLock(), phr, pinName),
      m_pDemux(filter),
      m_nStreamIndex(streamIndex) {
  // The program switches streams while the graph runs: a pin may be
  // connected then as well (CompleteConnect activates it), not only
  // disconnected. The shared pool stays committed until the filter stops.
  m_bCanReconnectWhenActive = TRUE;
}

CDemuxOutputPin::~CDemuxOutputPin() {
  CAutoLock lock(m_pDemux->FilterLock());
  m_pDemux->RemovePin(this);
  // Drop a connection left over at destruction (the peer is told nothing:
  // the graph removes the filter only once it is disconnected).
  if (m_Connected) DisconnectInternal();
}

HRESULT CDemuxOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
  if (riid == IID_IPinFlowControl) return GetInterface(static_cast<IPinFlowControl *>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Connection and allocator ------------------------------------------------------------
HRESULT CDemuxOutputPin::InitAllocator(IMemAllocator **allocator) {
  CheckPointer(allocator, E_POINTER);
  *allocator = m_pDemux->SharedAllocator();
  if (!*allocator) return E_OUTOFMEMORY;
  (*allocator)->AddRef();
  return S_OK;
}

HRESULT CDemuxOutputPin::DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator) {
  CheckPointer(pin, E_POINTER);
  CheckPointer(allocator, E_POINTER);
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES props{};
  pin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;
  HRESULT hr = InitAllocator(allocator);
  if (SUCCEEDED(hr)) hr = DecideBufferSize(*allocator, &props);
  if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*allocator, FALSE);
  if (FAILED(hr) && *allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  return hr;
}

HRESULT CDemuxOutputPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  (void)request;  // the pool's size is ours, whatever downstream asks
  CheckPointer(allocator, E_POINTER);
  CAutoLock lock(m_pDemux->FilterLock());
  ALLOCATOR_PROPERTIES props{kBufferCount, kBufferSize, 1, 0};
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(&props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < kBufferCount || actual.cbBuffer < kBufferSize) return E_FAIL;
  return S_OK;
}

HRESULT CDemuxOutputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = CBaseOutputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  // A new peer has seen no segment yet: the next sample opens one.
  m_llDelivered = 0;
  if (IsByteStream() && receivePin) {
    PIN_INFO info{};
    if (SUCCEEDED(receivePin->QueryPinInfo(&info)) && info.pFilter) {
      IFileSinkFilter2 *sink = nullptr;
      if (SUCCEEDED(info.pFilter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink))) && sink) {
        sink->SetMode(AM_FILE_OVERWRITE);
        sink->Release();
      }
      info.pFilter->Release();
    }
  }
  FILTER_STATE state = State_Stopped;
  if (SUCCEEDED(m_pFilter->GetState(1000000, &state)) && state != State_Stopped) return Active();
  return S_OK;
}

HRESULT CDemuxOutputPin::Active() {
  if (!IsConnected()) return S_OK;
  return CBaseOutputPin::Active();
}

HRESULT CDemuxOutputPin::Inactive() {
  HRESULT hr = CBaseOutputPin::Inactive();
  return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CDemuxOutputPin::Disconnect() {
  CAutoLock lock(m_pDemux->FilterLock());
  if (!IsConnected()) return CBaseOutputPin::Disconnect();
  Inactive();
  return DisconnectInternal();
}

HRESULT CDemuxOutputPin::DisconnectInternal() {
  CAutoLock lock(m_pLock);
  CAutoLock peer(&m_PeerLock);
  return CBaseOutputPin::DisconnectInternal();
}

HRESULT CDemuxOutputPin::BreakConnect() {
  CAutoLock peer(&m_PeerLock);
  return CBaseOutputPin::BreakConnect();
}

IMemInputPin *CDemuxOutputPin::TakeInputPin() {
  CAutoLock peer(&m_PeerLock);
  if (m_pInputPin) m_pInputPin->AddRef();
  return m_pInputPin;
}

IPin *CDemuxOutputPin::TakeConnectedPin() {
  CAutoLock peer(&m_PeerLock);
  if (m_Connected) m_Connected->AddRef();
  return m_Connected;
}

// ---- Delivery --------------------------------------------------------------------------------
void CDemuxOutputPin::MakeTimesContinuous(IMediaSample *sample) {
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return;  // no times: nothing changes
  const REFERENCE_TIME lastIn = m_rtLastInputStart;
  const bool jump = start < lastIn - kJumpThreshold || (m_bRebasing && start > lastIn + kJumpThreshold);
  REFERENCE_TIME newStart = start, newStop = stop;
  if (jump) {
    m_bRebasing = true;
    const REFERENCE_TIME base = m_pDemux->GetLatestPinTime();
    newStart = base;
    newStop = stop + (base - start);
  } else if (m_bRebasing) {
    const REFERENCE_TIME offset = m_rtLastOutputStart.load() - lastIn;
    newStart = start + offset;
    newStop = stop + offset;
  }
  m_rtLastInputStart = start;
  if (newStart < 0) {
    sample->SetTime(nullptr, nullptr);
    sample->SetSyncPoint(FALSE);
  } else if (newStart != start || newStop != stop) {
    sample->SetTime(&newStart, &newStop);
  }
  m_rtLastOutputStart = newStart;
}

HRESULT CDemuxOutputPin::Deliver(IMediaSample *sample) {
  CheckPointer(sample, E_POINTER);
  if (m_llDelivered.load() > 0) {
    MakeTimesContinuous(sample);
  } else {
    DeliverNewSegment(0, kSegmentEnd, 1.0);
    sample->SetDiscontinuity(TRUE);
    if (sample->IsSyncPoint() != S_OK) {
      sample->SetSyncPoint(TRUE);
      REFERENCE_TIME start = 0, stop = 1;
      sample->SetTime(&start, &stop);
    }
    m_rtLastInputStart = 0;
    m_rtLastOutputStart = 0;
    m_bRebasing = false;
  }

  const LONG n = sample->GetActualDataLength();
  if (IsByteStream()) {
    REFERENCE_TIME start = m_llDelivered.load(), stop = start + n;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    sample->SetMediaTime(nullptr, nullptr);
  }
  m_llDelivered += n;
  m_bEndOfStreamSent = false;

  m_DeliveryLock.Lock();
  if (m_bBlocked.load()) {
    m_DeliveryLock.Unlock();
    return S_OK;  // switched off: dropped
  }
  // The peer is held for the call, so a Disconnect on another thread need
  // not wait for a Receive that may block.
  HRESULT hr = VFW_E_NOT_CONNECTED;
  if (IMemInputPin *input = TakeInputPin()) {
    hr = input->Receive(sample);
    if (hr != S_OK) {
      // Taken off meanwhile (a stream switched while running): the filter
      // below refused the sample as it stopped. That branch alone loses it;
      // a refusal would stop the worker's delivery of every stream.
      IMemInputPin *now = TakeInputPin();
      if (now != input) hr = S_OK;
      if (now) now->Release();
    }
    input->Release();
  }
  // The delivery lock goes while the block lock is held, so that a Block
  // with an event either finds the lock free or leaves its event for us.
  m_BlockLock.Lock();
  if (m_hBlockEvent) {
    // Blocked before the event fires: whoever wakes on it sees the pin blocked.
    m_bBlocked = true;
    SetEvent(m_hBlockEvent);
    m_hBlockEvent = nullptr;
  }
  m_DeliveryLock.Unlock();
  m_BlockLock.Unlock();
  return hr;
}

bool CDemuxOutputPin::FilterIsStopped() {
  FILTER_STATE state = State_Stopped;
  HRESULT hr = m_pFilter->GetState(10, &state);
  return (hr == S_OK || hr == VFW_S_STATE_INTERMEDIATE) && state == State_Stopped;
}

template <class Call>
HRESULT CDemuxOutputPin::CallPeer(Call call) {
  IPin *peer = TakeConnectedPin();
  if (!peer) return VFW_E_NOT_CONNECTED;
  HRESULT hr = call(peer);
  peer->Release();
  return hr;
}

HRESULT CDemuxOutputPin::DeliverBeginFlush() {
  if (FilterIsStopped() || m_bBlocked.load()) return S_OK;
  return CallPeer([](IPin *peer) { return peer->BeginFlush(); });
}

HRESULT CDemuxOutputPin::DeliverEndFlush() {
  m_llDelivered = 0;
  if (FilterIsStopped() || m_bBlocked.load()) return S_OK;
  return CallPeer([](IPin *peer) { return peer->EndFlush(); });
}

HRESULT CDemuxOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_llDelivered = 0;
  m_bEndOfStreamSent = false;
  if (m_bBlocked.load()) return S_OK;
  return CallPeer([&](IPin *peer) { return peer->NewSegment(start, stop, rate); });
}

HRESULT CDemuxOutputPin::DeliverEndOfStream() {
  m_bEndOfStreamSent = true;
  if (m_bBlocked.load()) return S_OK;
  return CallPeer([](IPin *peer) { return peer->EndOfStream(); });
}

// ---- IPinFlowControl -----------------------------------------------------------------------------
STDMETHODIMP CDemuxOutputPin::Block(DWORD flags, HANDLE event) {
  if (flags == 0) {
    CAutoLock block(&m_BlockLock);
    if (!m_bBlocked.load()) {
      // A block still waiting for its delivery is cancelled as well.
      if (!m_hBlockEvent) return S_FALSE;
      m_hBlockEvent = nullptr;
      return S_OK;
    }
    m_hBlockEvent = nullptr;
    m_bBlocked = false;
    return S_OK;
  }
  if (flags != AM_PIN_FLOW_CONTROL_BLOCK) return E_INVALIDARG;
  if (!event) {
    if (m_bBlocked.load()) return VFW_E_PIN_ALREADY_BLOCKED;
    m_DeliveryLock.Lock();  // waits for a Receive in progress
    CAutoLock block(&m_BlockLock);
    HRESULT hr = S_OK;
    if (m_bBlocked.load()) {
      hr = VFW_E_PIN_ALREADY_BLOCKED;
    } else {
      m_bBlocked = true;
      // A block with an event that found the delivery lock held by us (not by
      // a delivery) waits for a delivery that a blocked pin never makes.
      if (m_hBlockEvent) {
        SetEvent(m_hBlockEvent);
        m_hBlockEvent = nullptr;
      }
    }
    m_DeliveryLock.Unlock();
    return hr;
  }
  CAutoLock block(&m_BlockLock);
  // A pending block counts as a block: a second event would replace the
  // first, whose waiter would then never be woken.
  if (m_bBlocked.load() || m_hBlockEvent) return VFW_E_PIN_ALREADY_BLOCKED;
  if (m_DeliveryLock.TryLock()) {
    m_bBlocked = true;
    SetEvent(event);
    m_DeliveryLock.Unlock();
    return S_OK;
  }
  m_hBlockEvent = event;  // the running delivery signals it when it ends
  return S_OK;
}
