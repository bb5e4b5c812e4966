// CDemuxOutputPin: the output pin base of the demultiplexing filters.
//
// - Always uses the filter's shared allocator (a downstream allocator is
//   never used) and asks it for 10 buffers of 200,000 bytes.
// - Keeps the sample times of its stream continuous: the first sample after
//   a reset opens a new segment (0 .. 0x7F00000000000000) and is a
//   discontinuity; a later sample whose start jumps back more than a second
//   (or, while re-basing, forward more than a second) is moved to the
//   filter's latest pin time, and the samples after it keep that offset.
// - Feeding a plain byte stream (major type MEDIATYPE_Stream), the sample
//   times are the byte offsets of the data; connected to a sink with
//   IFileSinkFilter2 such a pin puts it into overwrite mode.
// - IPinFlowControl::Block switches the stream off while the graph runs:
//   a blocked pin swallows samples, flushes, new segments and end of stream
//   with S_OK (its byte count still grows).
// - Connected or disconnected while the filter runs (CompleteConnect
//   activates the pin and makes the next sample open a new segment for the
//   new peer, Disconnect deactivates it first). A sample whose Receive was
//   in progress as the pin was disconnected goes with the old branch: its
//   refusal (the filter below stopping) is answered S_OK, so the worker
//   goes on delivering the other streams.
//
// Subclass contract: implement CheckMediaType and the pin's IKsPropertySet;
// usually GetMediaType. Deliver is called on the filter's worker thread with
// the subclass's delivery lock held; Block, Disconnect and the state calls
// come on other threads. Locks: the pin's delivery lock (one Receive at a
// time, against Block), then its block lock (the pending block event); the
// peer lock only guards the peer pointers for a moment, so that Disconnect
// never waits for a Receive that may block.
#pragma once

#include <atomic>

#include "dshow/streams.h"

class CDemuxFilterBase;

class CDemuxOutputPin : public CBaseOutputPin, public IKsPropertySet, public IPinFlowControl {
 public:
  static constexpr LONG kBufferCount = 10;
  static constexpr LONG kBufferSize = 200000;
  static constexpr REFERENCE_TIME kJumpThreshold = 10000000;  // 1 s
  static constexpr REFERENCE_TIME kSegmentEnd = 0x7F00000000000000;

  CDemuxOutputPin(LPCSTR objectName, CDemuxFilterBase *filter, HRESULT *phr, LPCWSTR pinName, int streamIndex);
  // Unlinks the pin from the filter's list (under the filter lock).
  ~CDemuxOutputPin() override;

  DECLARE_IUNKNOWN
  // IKsPropertySet and IPinFlowControl, then the platform pin's.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT Active() override;    // S_OK when not connected
  HRESULT Inactive() override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  // The shared allocator with the pin's buffer request; NotifyAllocator(not read-only).
  HRESULT DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator) override;
  // 10 x 200,000 bytes, alignment 1, prefix 0; E_FAIL when less is granted.
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;
  HRESULT InitAllocator(IMemAllocator **allocator) override;  // the shared one, AddRef'ed
  HRESULT Deliver(IMediaSample *sample) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // Connected: deactivates and disconnects under the filter lock, also while
  // the filter runs (after any Receive in progress). Else the platform's.
  STDMETHODIMP Disconnect() override;
  // Both under the peer lock, so that delivery never uses a peer being dropped.
  HRESULT DisconnectInternal() override;
  HRESULT BreakConnect() override;

  // IPinFlowControl: flags 0 unblocks (S_FALSE when not blocked), 1 blocks:
  // without an event once no Receive runs; with an event at once when no
  // Receive runs, else the event is signalled when the running one ends.
  // While such a block is pending the pin counts as blocked: a second block
  // answers VFW_E_PIN_ALREADY_BLOCKED.
  STDMETHODIMP Block(DWORD flags, HANDLE event) override;

  int StreamIndex() const { return m_nStreamIndex; }
  LONGLONG DeliveredBytes() const { return m_llDelivered.load(); }
  REFERENCE_TIME LastOutputStart() const { return m_rtLastOutputStart.load(); }
  bool IsBlocked() const { return m_bBlocked.load(); }
  bool EndOfStreamSent() const { return m_bEndOfStreamSent.load(); }
  CDemuxFilterBase *Filter() const { return m_pDemux; }

 protected:
  // A critical section that can also be tried.
  class CDeliveryLock {
   public:
    CDeliveryLock() { InitializeCriticalSection(&m_cs); }
    ~CDeliveryLock() { DeleteCriticalSection(&m_cs); }
    CDeliveryLock(const CDeliveryLock &) = delete;
    CDeliveryLock &operator=(const CDeliveryLock &) = delete;
    void Lock() { EnterCriticalSection(&m_cs); }
    bool TryLock() { return TryEnterCriticalSection(&m_cs) != FALSE; }
    void Unlock() { LeaveCriticalSection(&m_cs); }

   private:
    CRITICAL_SECTION m_cs;
  };

  // Applies the time continuity rule to a sample after the first.
  void MakeTimesContinuous(IMediaSample *sample);
  bool IsByteStream() const { return m_mt.majortype == MEDIATYPE_Stream; }
  bool FilterIsStopped();
  // The peer's IMemInputPin / IPin with a reference (null when unconnected).
  IMemInputPin *TakeInputPin();
  IPin *TakeConnectedPin();
  template <class Call>
  HRESULT CallPeer(Call call);

  CDemuxFilterBase *m_pDemux;
  int m_nStreamIndex;
  CDeliveryLock m_DeliveryLock;
  CCritSec m_BlockLock;
  CCritSec m_PeerLock;  // guards m_pInputPin and m_Connected against delivery
  std::atomic<LONGLONG> m_llDelivered{0};
  std::atomic<bool> m_bEndOfStreamSent{false};
  std::atomic<bool> m_bBlocked{false};
  HANDLE m_hBlockEvent = nullptr;  // pending block, under the block lock
  REFERENCE_TIME m_rtLastInputStart = 0;
  std::atomic<REFERENCE_TIME> m_rtLastOutputStart{0};
  bool m_bRebasing = false;
};
