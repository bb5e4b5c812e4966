// Bendimar: the multiplexer filter "Quorbelline Mpeg Multiplex".
//
// Up to 100 elementary streams arrive on input pins that appear as they are
// connected ("Mpeg Stream In 0", "Mpeg Stream In 1", ...); each input keeps
// its data in a stream store and the multiplex engine (CMuxEngine, a base of
// the filter) writes one stream to "Mpeg Packet Out": an elementary stream,
// an MPEG-1 system stream, an MPEG-2 program stream (DVD packing: with
// navigation packs, rewritten at the end through the downstream IStream) or
// an MPEG-2 transport stream. Output sample times are byte positions, for
// the File Writer. Three preview pins repeat the elementary data of chosen
// inputs. Settings, the per-input monitor and the output pin answer through
// the property sets of MuxControl.h.
//
// Threads and locks:
// - The filter has no thread of its own for data: every upstream thread
//   that delivers a sample runs the delivery step (DeliverStep) under the
//   delivery lock, so the file is written on whichever source thread is
//   delivering.
// - The state lock (m_csFilter) is the base filter's lock, shared by the
//   pins; Pause, Stop and connections take it. The delivery lock is taken
//   inside it (Stop, flush, pause), never the other way round.
// - Stores are created, filled, read and deleted only under the delivery
//   lock, and the engine is reset only under it, so no input thread ever
//   touches a store another thread deletes.
// - An input whose store is full waits (holding no lock) on its event until
//   a delivery step took data from it, a flush begins or the filter stops:
//   Stop raises a stopping state that every waiting Receive checks after
//   each wake, so Stop always returns.
// - The monitor page's Apply runs on a notifier thread of its own, never on
//   a streaming thread; the filter joins that thread before it goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "dshow/streams.h"
#include "filters/mux/CMuxEngine.h"
#include "filters/mux/MuxControl.h"

class Bendimar;
class CMonitorNotifier;

// The delivery lock: recursive, and it spins briefly before it sleeps, since
// delivery steps are short and the source threads take turns at every sample.
class CDeliveryLock {
 public:
  void Lock();
  void Unlock();

 private:
  std::mutex m_mutex;
  std::atomic<DWORD> m_owner{0};
  int m_depth = 0;
};

class CDeliveryAutoLock {
 public:
  explicit CDeliveryAutoLock(CDeliveryLock *lock) : m_lock(lock) { m_lock->Lock(); }
  ~CDeliveryAutoLock() { m_lock->Unlock(); }
  CDeliveryAutoLock(const CDeliveryAutoLock &) = delete;
  CDeliveryAutoLock &operator=(const CDeliveryAutoLock &) = delete;

 private:
  CDeliveryLock *m_lock;
};

// ---- input pin -------------------------------------------------------------------------
class CMuxInputPin : public CBaseInputPin {
 public:
  CMuxInputPin(Bendimar *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name, int index);
  ~CMuxInputPin() override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT Inactive() override;
  // Also VFW_E_NOT_CONNECTED while "Mpeg Packet Out" is unconnected.
  HRESULT CheckStreaming() override;

  // Kind, bit rate, STD buffer size, pack size and LPCM header from the
  // connection type and the upstream pin's PROPSETID_MpegStreamPin.
  void ReadUpstreamProperties();
  // A DWORD of PROPSETID_MpegStreamPin from the upstream pin; 0 when it fails.
  DWORD GetUpstreamPinProperty(DWORD id);

  int Index() const { return m_index; }
  CMuxStream &Stream() { return m_stream; }
  HANDLE Event() const { return m_hEvent; }
  // Under the delivery lock, at the end of a delivery step, when this
  // input's thread waits: wakes it when
  // - the step took data from it and ran on its own thread (the retry is
  //   what lets the engine force a full store forward, as before), or
  // - no other input's thread can deliver (`othersIdle`: each waits, has
  //   ended or is this thread) and the step took data from it or its store
  //   has room for the refused sample, or
  // - a quarter of its store is free (and so room for the sample).
  // Otherwise the wake waits for more room: a thread woken for less adds one
  // sample and waits again, a context switch per packet for both threads.
  void WakeIfRoom(bool taken, bool ownThread, bool othersIdle);
  // Under the delivery lock: the thread waits for store space.
  bool IsWaiting() const { return m_lWaitingFor > 0; }

 private:
  Bendimar *m_pMux;
  int m_index;
  CMuxStream m_stream;
  HANDLE m_hEvent;  // auto-reset: a delivery step made room in this input's store (or stop / flush)
  LONG m_lWaitingFor = 0;  // under the delivery lock: length of the refused sample, 0 when not waiting
  BYTE m_videoFormat[112] = {};  // the first bytes of the connection's video format
};

// ---- output pin "Mpeg Packet Out" ----------------------------------------------------------
class CMuxOutputPin : public CBaseOutputPin, public IKsPropertySet {
 public:
  CMuxOutputPin(Bendimar *filter, CCritSec *lock, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT CheckConnect(IPin *pin) override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;

  // PROPSETID_MpegMuxOutputPin.
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID instance, DWORD cbInstance, LPVOID data, DWORD cbData) override;
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID instance, DWORD cbInstance, LPVOID data, DWORD cbData,
                   DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD *typeSupport) override;

  static constexpr LONG BUFFER_COUNT = 50;
  static constexpr LONG BUFFER_SIZE = 5000;
  // Transport stream output: some 300 packets a sample.
  static constexpr LONG PACKED_BUFFER_SIZE = 60 * 1024;

 private:
  Bendimar *m_pMux;
};

// ---- preview pins ----------------------------------------------------------------------------
class CMuxPreviewPin : public CBaseOutputPin, public IPinFlowControl {
 public:
  CMuxPreviewPin(Bendimar *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name);
  ~CMuxPreviewPin() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  HRESULT Deliver(IMediaSample *sample) override;
  HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT DeliverEndOfStream() override;
  HRESULT DeliverBeginFlush() override;
  HRESULT DeliverEndFlush() override;
  STDMETHODIMP Connect(IPin *receivePin, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP Disconnect() override;
  // IPinFlowControl
  STDMETHODIMP Block(DWORD flags, HANDLE event) override;

  void SetDiscontinuityPending() { m_bDiscontinuityPending = true; }
  // Held from GetDeliveryBuffer to Deliver by the delivering thread and by
  // Connect and Disconnect (after decommitting), so connecting or
  // disconnecting while running never changes the allocator or peer under a
  // delivery.
  std::mutex &ConnectionLock() { return m_connectionLock; }

 private:
  void DeliverPendingSegment();
  Bendimar *m_pMux;
  std::mutex m_connectionLock;
  std::atomic<bool> m_bDiscontinuityPending{false};
  std::atomic<bool> m_bBlocked{false};
  HANDLE m_hBlockEvent = nullptr;
  std::mutex m_blockLock;  // held while a sample or segment is delivered
  // A segment that arrived while blocked: the branch being built behind the
  // block gets it before its first sample.
  bool m_bSegmentPending = false;
  REFERENCE_TIME m_tPendingStart = 0, m_tPendingStop = 0;
  double m_dPendingRate = 1.0;
  // An end of stream that arrived while blocked goes downstream when the
  // block ends; a flush cancels it. A flush that began while blocked ends
  // there too.
  std::atomic<bool> m_bEndOfStreamPending{false};
  std::atomic<bool> m_bFlushHeld{false};
  CCritSec m_csEvent;  // guards m_hBlockEvent
};

// ---- the filter ----------------------------------------------------------------------------------
class Bendimar : public CBaseFilter,
                 public CMuxEngine,
                 public ISpecifyPropertyPages,
                 public IKsPropertySet,
                 public IMediaSeeking {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  ~Bendimar() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // CBaseFilter
  int GetPinCount() override;
  CBasePin *GetPin(int n) override;
  const AMOVIESETUP_FILTER *GetSetupData() override;
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP GetState(DWORD milliSecsTimeout, FILTER_STATE *state) override;

  // ISpecifyPropertyPages: the multiplex page, then the monitor page.
  STDMETHODIMP GetPages(CAUUID *pages) override;

  // IKsPropertySet: PROPSETID_MpegMuxSettings, PROPSETID_MpegMuxMonitor and
  // id 11 of PROPSETID_MpegFilterControl.
  STDMETHODIMP Set(REFGUID set, DWORD id, LPVOID instance, DWORD cbInstance, LPVOID data, DWORD cbData) override;
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID instance, DWORD cbInstance, LPVOID data, DWORD cbData,
                   DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD *typeSupport) override;

  // IMediaSeeking over the upstream pins of the connected inputs.
  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

  // CMuxEngine
  int ChooseStream(int *chosen) override;
  int GetInputCount() override;
  int GetFirstConnectedInput() override;

  // ---- for the pins ----
  // One delivery step: units from the engine to the output pin until it has
  // nothing more now (transport packets several to a sample, the others one
  // each). Returns the last Deliver result (S_OK when none) or
  // the failure that stopped the run. A sample the output refuses because
  // some input flushes counts as S_OK: it is held and sent first after the
  // flush (m_heldOutput), so no other input's upstream hears of the flush.
  HRESULT DeliverStep();
  // Whether the packet output feeds a file (its peer offers IStream).
  bool OutputGoesToFile();
  void UpdatePins();
  HRESULT CheckStreamLimit(DWORD kind);
  HRESULT AssignStreamIds();
  void OnInputBeginFlush(CMuxInputPin *pin);
  void OnInputEndFlush(CMuxInputPin *pin);
  void OnInputNewSegment(CMuxInputPin *pin, REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
  bool IsStopping() const { return m_bStopping.load(); }
  // Some input is between BeginFlush and EndFlush: no delivery step runs.
  bool IsFlushing() const { return m_nFlushing.load() > 0; }
  CDeliveryLock *DeliveryLock() { return &m_csDelivery; }
  CMuxOutputPin *OutputPin() const { return m_pOutput; }
  CMuxInputPin *InputPin(int i) const { return i >= 0 && i < MAX_INPUTS ? m_inputs[i] : nullptr; }
  // Under the delivery lock: no input other than `index` has a thread of its
  // own that may still deliver (see CMuxInputPin::WakeIfRoom).
  bool OtherInputsIdle(int index) const;
  DWORD OutputType() const { return m_settings.dwOutputType; }

  // ---- settings (property set handlers) ----
  HRESULT SetOutputType(DWORD type);
  HRESULT SetVcdPacking(BYTE on);
  HRESULT SetDvdPacking(BYTE on);
  HRESULT ApplySettings();
  void ComputeMuxRate();
  DWORD GetDiscCompliance();

  // ---- preview routing ----
  IPin *SetPreviewSource(int input);
  // The filter behind the pin is not stopped.
  static bool ChainIsActive(CBasePin *pin);
  bool IsPreviewSource(int input) const;
  void UpdatePreviewSources();
  CMuxInputPin *GetPreviewSourceOf(const CMuxPreviewPin *pin) const;

 private:
  Bendimar(LPUNKNOWN outer, HRESULT *phr);
  template <class T>
  friend CUnknown *CreateComObject(LPUNKNOWN, HRESULT *);
  bool CreatePins();
  void StartRun();
  void DeliverPreview(const BYTE *unit);
  void DeliverEndOfStreamAll();
  void ReportError(HRESULT hr);
  void ReconnectOutputPin(CBaseOutputPin *pin);
  // The upstream IMediaSeeking of connected input i (a reference added), or null.
  IMediaSeeking *GetUpstreamSeeking(int i);
  void NotifyMonitor();
  HRESULT SetMonitor(IPropertyPage *page);
  // Detaches the monitor page and joins every notifier thread.
  void EndMonitors();

  CCritSec m_csFilter;
  CDeliveryLock m_csDelivery;
  CMuxInputPin *m_inputs[MAX_INPUTS] = {};
  int m_nPinCount = 5;
  std::atomic<int> m_nInputCount{-1};  // cache; -1: count again
  CMuxOutputPin *m_pOutput = nullptr;
  CMuxPreviewPin *m_pPreview[3] = {};  // video, audio, subtitle
  CMuxInputPin *m_pPreviewSource[3] = {};
  MuxDeliveryState m_delivery;
  // Under the delivery lock: an output sample refused because an input began
  // its flush after the step had looked. Its units belong to the file before
  // the restarted run, at llBytesDelivered; the next step sends them first.
  std::vector<BYTE> m_heldOutput;
  std::atomic<bool> m_bStopping{false};
  std::atomic<int> m_nFlushing{0};  // inputs between BeginFlush and EndFlush
  // Output-side pins flushed by the first input's BeginFlush, to end at the last EndFlush.
  bool m_bPreviewFlushing[3] = {};
  bool m_bOutputFlushing = false;
  bool m_bErrorReported = false;
  std::shared_ptr<CMonitorNotifier> m_monitor;  // while a monitor page is attached
  CCritSec m_csMonitor;
  // Detached notifiers whose threads may still finish an Apply; joined by EndMonitors.
  std::vector<std::shared_ptr<CMonitorNotifier>> m_retiredMonitors;
  std::mutex m_retiredLock;

  friend class CMuxOutputPin;
  friend class CMuxPreviewPin;
  friend class CMuxInputPin;
};

// The filter's registration data (pins and merit), for the server's table.
extern const AMOVIESETUP_FILTER sudBendimar;
