// Pins: CBasePin (connection protocol), CBaseOutputPin (allocator and
// delivery), CBaseInputPin (IMemInputPin, streaming checks, flushing).
//
// A pin belongs to a CBaseFilter and shares its state lock (m_pLock). Its
// AddRef/Release are the filter's: a pin lives as long as its filter, which
// deletes it.
//
// Connection protocol (the output pin drives it, under both pins' locks in turn):
//   Output::Connect(in, pmt)
//     -> AgreeMediaType: a full pmt is tried alone; otherwise the input pin's
//        types, then the output pin's own (the other way round when
//        m_bTryMyTypesFirst), each filtered by the partial pmt
//     -> AttemptConnection(in, type): CheckConnect(in), CheckMediaType(type)
//        == S_OK, SetMediaType(type), in->ReceiveConnection(this, type),
//        CompleteConnect(in). Any failure undoes the connection (BreakConnect)
//        and the next type is tried.
//   Input::ReceiveConnection(out, type): CheckConnect(out), CheckMediaType(type)
//     == S_OK, SetMediaType(type), CompleteConnect(out).
// Failures: VFW_E_ALREADY_CONNECTED, VFW_E_NOT_STOPPED (filter not stopped and
// m_bCanReconnectWhenActive not set), VFW_E_TYPE_NOT_ACCEPTED (CheckMediaType
// answered S_FALSE, E_FAIL or E_INVALIDARG), VFW_E_NO_ACCEPTABLE_TYPES (no
// offered type worked), VFW_E_INVALID_DIRECTION (two pins of one direction),
// or the first other failure of the steps.
//
// Subclass contract (CBasePin):
// - must override CheckMediaType (S_OK to accept; anything else refuses);
// - may override GetMediaType(i, pmt) to offer types (S_OK, VFW_S_NO_MORE_ITEMS
//   past the end; the default offers none), CheckConnect (call the base
//   first: it checks the direction), CompleteConnect, BreakConnect (undo what
//   CheckConnect/CompleteConnect did; called on every failed attempt and on
//   Disconnect), SetMediaType (call the base: it stores m_mt), Active /
//   Inactive / Run (called by the filter's state changes, under its lock).
#pragma once

#include "dshow/allocator.h"
#include "dshow/filter.h"

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name, PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  // IPin, IQualityControl.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // The filter's count.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // IPin
  STDMETHODIMP Connect(IPin *receivePin, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) override;
  // VFW_E_NOT_STOPPED unless stopped (or reconnection while active is
  // allowed); S_FALSE when not connected. Disconnects this end only.
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin **pin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override;
  STDMETHODIMP QueryId(LPWSTR *id) override;
  // S_OK when CheckMediaType answers S_OK, else S_FALSE.
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
  STDMETHODIMP QueryInternalConnections(IPin **pins, ULONG *count) override;  // E_NOTIMPL
  STDMETHODIMP EndOfStream() override;  // S_OK
  // Stores the segment in m_tStart, m_tStop, m_dRate.
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // IQualityControl: Notify E_NOTIMPL; SetSink keeps the sink (no reference).
  STDMETHODIMP Notify(IBaseFilter *self, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl *sink) override;

  // Overridables (see the contract above).
  virtual HRESULT CheckMediaType(const CMediaType *pmt) = 0;
  virtual HRESULT GetMediaType(int position, CMediaType *pmt);
  virtual HRESULT SetMediaType(const CMediaType *pmt);
  virtual HRESULT CheckConnect(IPin *pin);
  virtual HRESULT CompleteConnect(IPin *receivePin);
  virtual HRESULT BreakConnect();
  virtual HRESULT Active();
  virtual HRESULT Inactive();  // clears the run-time error
  virtual HRESULT Run(REFERENCE_TIME start);
  // Releases the peer after BreakConnect; S_FALSE when not connected. Does
  // not check the state (for pins that disconnect themselves while active).
  virtual HRESULT DisconnectInternal();
  virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
  void IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

  BOOL IsConnected() const { return m_Connected != nullptr; }
  IPin *GetConnected() const { return m_Connected; }  // no reference added
  BOOL IsStopped() const { return m_pFilter->IsStopped(); }
  LPCWSTR Name() const { return m_pName; }
  const CMediaType &CurrentMediaType() const { return m_mt; }
  BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
  void SetReconnectWhenActive(bool can) { m_bCanReconnectWhenActive = can; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  virtual HRESULT AgreeMediaType(IPin *receivePin, const CMediaType *pmt);
  HRESULT TryMediaTypes(IPin *receivePin, const CMediaType *pmt, IEnumMediaTypes *types);
  HRESULT AttemptConnection(IPin *receivePin, const CMediaType *pmt);

  WCHAR *m_pName;
  IPin *m_Connected = nullptr;  // AddRef'ed peer
  PIN_DIRECTION m_dir;
  CCritSec *m_pLock;
  std::atomic<bool> m_bRunTimeError{false};  // polled by the streaming thread
  bool m_bCanReconnectWhenActive = false;
  bool m_bTryMyTypesFirst = false;
  CBaseFilter *m_pFilter;
  IQualityControl *m_pQSink = nullptr;
  volatile LONG m_TypeVersion = 1;
  CMediaType m_mt;  // the connection's type
  CRefTime m_tStart;
  CRefTime m_tStop = CRefTime(MAX_TIME);
  double m_dRate = 1.0;
};

// Output pin. Subclass contract: must override DecideBufferSize (SetProperties
// on the allocator and check what was granted) and CheckMediaType; may
// override GetMediaType, DecideAllocator, InitAllocator.
//
// Allocator negotiation (CompleteConnect -> DecideAllocator): the input pin's
// requirements (GetAllocatorRequirements; alignment 0 taken as 1), its own
// allocator (GetAllocator) sized by DecideBufferSize and announced with
// NotifyAllocator; when that fails, our InitAllocator (a CMemAllocator) the
// same way. Active commits the allocator, Inactive decommits it (so a thread
// blocked in GetDeliveryBuffer wakes with VFW_E_NOT_COMMITTED).
//
// Delivery (any streaming thread; not serialised by the pin): Deliver is
// IMemInputPin::Receive of the peer; DeliverEndOfStream, DeliverBeginFlush,
// DeliverEndFlush and DeliverNewSegment call the peer's IPin; all answer
// VFW_E_NOT_CONNECTED when unconnected.
class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name);

  HRESULT CompleteConnect(IPin *receivePin) override;
  // Also requires IMemInputPin on the peer (VFW_E_NO_TRANSPORT).
  HRESULT CheckConnect(IPin *pin) override;
  // Decommits and releases the allocator, releases the peer's IMemInputPin.
  HRESULT BreakConnect() override;
  // Commit / Decommit; VFW_E_NO_ALLOCATOR without one.
  HRESULT Active() override;
  HRESULT Inactive() override;

  virtual HRESULT DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator);
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) = 0;
  virtual HRESULT InitAllocator(IMemAllocator **allocator);

  virtual HRESULT GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *stop,
                                    DWORD flags);
  virtual HRESULT Deliver(IMediaSample *sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Upstream-only calls on an output pin: E_UNEXPECTED.
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  IMemAllocator *Allocator() const { return m_pAllocator; }

 protected:
  IMemAllocator *m_pAllocator = nullptr;  // AddRef'ed while connected
  IMemInputPin *m_pInputPin = nullptr;    // the peer's, AddRef'ed while connected
};

// Input pin. Subclass contract: must override CheckMediaType; overrides
// Receive to consume samples (call the base Receive first and go on only when
// it answers S_OK), and EndOfStream / BeginFlush / EndFlush / NewSegment to
// pass them downstream (call the base BeginFlush before and the base EndFlush
// after its own work).
//
// Threading: Receive, ReceiveMultiple and EndOfStream arrive on the upstream
// streaming thread; BeginFlush and EndFlush on the thread that seeks or stops;
// state changes on the graph's thread. The base does not serialise Receive
// against the state changes: subclasses keep their own streaming lock.
class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCSTR objectName, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  // IMemInputPin, then CBasePin's.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IMemInputPin
  // Our allocator (a CMemAllocator made on first use), one reference added.
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  // Keeps the allocator the output pin chose and the read-only flag.
  STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL readOnly) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;  // E_NOTIMPL
  // CheckStreaming, then the sample's properties into m_SampleProps. A sample
  // carrying a new media type that CheckMediaType refuses sets the run-time
  // error, sends EC_ERRORABORT and answers VFW_E_INVALIDMEDIATYPE.
  STDMETHODIMP Receive(IMediaSample *sample) override;
  // Receive for each sample while it answers S_OK.
  STDMETHODIMP ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) override;
  // S_OK when some connected output pin of the filter feeds a pin that can
  // block (or the filter has no connected output), else S_FALSE.
  STDMETHODIMP ReceiveCanBlock() override;

  // IPin: flushing sets / clears m_bFlushing (EndFlush also clears the run-time error).
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  // IQualityControl: passes the message upstream (PassNotify).
  STDMETHODIMP Notify(IBaseFilter *self, Quality q) override;

  // S_OK when samples may flow; VFW_E_WRONG_STATE when the filter is
  // stopped, S_FALSE while flushing, VFW_E_RUNTIME_ERROR after a run-time error.
  virtual HRESULT CheckStreaming();
  // Decommits the allocator and clears the flushing flag; VFW_E_NO_ALLOCATOR without one.
  HRESULT Inactive() override;
  // Decommits and releases the allocator.
  HRESULT BreakConnect() override;
  // To the quality sink when set, else to the upstream pin's IQualityControl.
  HRESULT PassNotify(Quality &q);

  BOOL IsReadOnly() const { return m_bReadOnly; }
  BOOL IsFlushing() const { return m_bFlushing; }
  AM_SAMPLE2_PROPERTIES *SampleProps() { return &m_SampleProps; }

 protected:
  IMemAllocator *m_pAllocator = nullptr;  // AddRef'ed
  BYTE m_bReadOnly = FALSE;
  std::atomic<bool> m_bFlushing{false};  // set by the flushing thread, polled by the streaming thread
  AM_SAMPLE2_PROPERTIES m_SampleProps{};  // of the sample in Receive (its type pointer is the sample's)
};

// Enumerates a pin's GetMediaType list. Holds a reference on the pin (its
// filter). Out of sync after the pin's type version changed, until Reset.
class CEnumMediaTypes final : public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin *pin, const CEnumMediaTypes *from);
  ~CEnumMediaTypes() override;
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override;

 private:
  volatile LONG m_cRef = 1;
  CBasePin *m_pPin;
  int m_Position = 0;
  LONG m_Version;
};
