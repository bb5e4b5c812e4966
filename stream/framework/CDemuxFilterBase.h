// CDemuxFilterBase: the base of the two demultiplexing filters (the file
// source and the demultiplexer). A platform base filter that owns
//   - one worker thread, started by Pause from stopped and ended by Stop,
//     that calls FillAndDeliver again and again while no command is pending;
//   - the list of its output pins (CDemuxOutputPin), in pin order; the filter
//     owns and deletes them;
//   - one CAttributeSampleAllocator that all its pins share.
//
// Subclass contract:
// - must implement FillAndDeliver: at most one delivery step or one wait per
//   call, so that commands are seen. When there is nothing to do it waits on
//   the request event (GetRequestHandle, or WaitForSampleOrRequest when no
//   sample is free), never spins. DeliverNextSample is such a step for a
//   filter that reads its samples in ReadSample.
// - must implement the three IKsPropertySet methods of the filter.
// - may override the thread hooks OnThreadCreate (a failure ends the thread
//   and fails Pause), OnThreadDestroy, OnThreadStartPlay (each entry into the
//   delivery loop) and OnThreadStop (leaving it); the base versions do nothing.
// - adds pins with AddPin (under the filter lock, while stopped) and may
//   override GetStreamRecord / GetMpegInformation, which the stream pins read.
//
// Locking:
// - the filter lock (FilterLock(), the platform state lock) is taken by
//   Pause, Run, Stop and GetState, by the pins' DecideBufferSize and
//   Disconnect, and by the subclass's Load-like calls. Stop holds it while it
//   waits for the worker's replies, so the worker must never take it.
// - delivery steps take the subclass's own delivery lock, then a pin's
//   delivery lock, then that pin's block lock (always in this order).
//
// Worker commands (CAMThread request codes): 0 initialise (InitWorker),
// 1 deliver (PauseWorker; 2 is handled alike), 3 leave the delivery loop
// (StopWorker), 4 end the thread (ExitWorker). Delivery therefore starts at
// Pause, not at Run; a second Pause only changes the state.
#pragma once

#include <atomic>

#include "dshow/streams.h"
#include "stream/MpegInformation.h"
#include "stream/framework/CAttributeSampleAllocator.h"

class CDemuxOutputPin;

class CDemuxFilterBase : public CBaseFilter, public CAMThread, public IKsPropertySet {
 public:
  enum WorkerCommand : DWORD { CMD_INIT = 0, CMD_PAUSE = 1, CMD_RUN = 2, CMD_STOP = 3, CMD_EXIT = 4 };

  CDemuxFilterBase(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, REFCLSID clsid);
  ~CDemuxFilterBase() override;

  DECLARE_IUNKNOWN
  // IKsPropertySet (the subclass's), then the platform filter's interfaces.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // Ends a worker that is still running before the object goes away.
  ULONG NonDelegatingRelease() override;

  // Starts the worker when there is none: returns the platform Pause's
  // failure, E_FAIL when the thread cannot be made, or the worker's answer.
  STDMETHODIMP Pause() override;
  // Stops and joins the worker (commands 3 then 4), then, when not stopped
  // already, sets the state and calls Inactive on every connected pin (all of
  // them; the first failure is returned).
  STDMETHODIMP Stop() override;
  // The platform's, keeping a copy of the start time and the clock for
  // GetStreamTime.
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override;

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;  // null outside 0 .. count - 1

  // ---- Pins ---------------------------------------------------------------------
  // The n-th output pin (null past the end or for a negative n).
  CDemuxOutputPin *GetStreamPin(int n);
  // Appends a pin (owned by the filter from now on); E_OUTOFMEMORY.
  HRESULT AddPin(CDemuxOutputPin *pin);
  // Unlinks a pin: S_OK when found, S_FALSE when not. Pins call it from
  // their destructors.
  HRESULT RemovePin(CDemuxOutputPin *pin);
  // Deletes every output pin (while stopped).
  void DeleteAllPins();
  // The largest last output start among the pins that delivered data since
  // their last reset; 0 when none has.
  REFERENCE_TIME GetLatestPinTime();
  // The smallest such time; -1 when no pin has delivered.
  REFERENCE_TIME GetEarliestPinTime();
  // Flushing and end of stream on every output pin (a seek's flush is begun
  // before the delivery lock is taken, so a step blocked downstream lets go).
  void DeliverBeginFlushAll();
  void DeliverEndFlushAll();
  void DeliverEndOfStreamAll();

  // ---- Stream records that the stream pins serve ----------------------------------
  // The analyser of the filter's input (null when none).
  virtual CMpegInformation *GetMpegInformation() { return nullptr; }
  // The record of stream index as it is now (null when there is none).
  virtual MPEGSTREAMINFO *GetStreamRecord(int index);

  // ---- Samples --------------------------------------------------------------------
  // GetBuffer on the shared allocator; S_FALSE without one.
  HRESULT GetFreeSample(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *stop, DWORD flags);
  // Sets the valid length (the buffer is the allocator's; not used).
  HRESULT PrepareSample(IMediaSample *sample, BYTE *buffer, LONG length);
  // Waits for a free sample or a worker command; WaitForMultipleObjects' answer.
  DWORD WaitForSampleOrRequest(BOOL waitAll, DWORD timeout);
  // The stream time (clock time - Run's start time) into *out (untouched on
  // failure); VFW_E_NO_CLOCK without a clock. Never takes the filter lock:
  // the worker calls it, and Stop holds that lock while it waits for the
  // worker.
  HRESULT GetStreamTime(REFERENCE_TIME *out);
  // GetStreamTime for the worker thread only, which asks once per sample: it
  // keeps its own copy of the clock and start time and takes the clock lock
  // only when Run or SetSyncSource changed them.
  HRESULT GetWorkerStreamTime(REFERENCE_TIME *out);

  // ---- Control set ----------------------------------------------------------------
  // The PROPSETID_MpegFilterControl values both stream filters answer alike:
  // MPEGCTRL_PROPERTY_DISC_COMPLIANCE, _START_TIME (RunStartTime) and
  // _CONTAINER_TYPE (the analyser's packet type). True when id is one of
  // them, with the Get's answer in *hr.
  bool GetSharedControlProperty(DWORD id, LPVOID propData, DWORD cbPropData, DWORD *cbReturned, HRESULT *hr);

  CCritSec *FilterLock() { return &m_csFilter; }
  CAttributeSampleAllocator *SharedAllocator() { return m_pAllocator; }
  // The reference time of the last Run (what MPEGCTRL_PROPERTY_START_TIME reports).
  REFERENCE_TIME RunStartTime() const { return m_tStart; }

 protected:
  // ---- Worker -------------------------------------------------------------------
  virtual HRESULT FillAndDeliver() = 0;
  // One delivery step as the stream filters take it (their FillAndDeliver):
  // takes a free sample, or waits for one or a command; then, holding lock,
  // has ReadSample fill it and delivers it on its stream pin at its time. At
  // the end of the data every pin gets end of stream (OnEndOfData follows).
  // After a refused sample, at the end, and while DeliveryEnded, it waits for
  // restart (set by a seek) or a command.
  HRESULT DeliverNextSample(CCritSec *lock, HANDLE restart);
  // Fills buffer (sample's) with the next data: its length (<= 0 at the end
  // of the data), its stream index and its sample time. Called with the lock
  // of DeliverNextSample held. The base has no data.
  virtual LONG ReadSample(IMediaSample *sample, BYTE *buffer, int *index, REFERENCE_TIME *time);
  virtual bool DeliveryEnded() { return false; }
  virtual void OnEndOfData() {}
  // The sample time (100 ns, rounded up) of a 90 kHz time stamp pts >= 0
  // against base: a stamp before base is a wrap of the 33-bit clock only
  // once the pins have all delivered past half a turn of it; before that it
  // gives 0.
  REFERENCE_TIME SampleTimeFrom(LONGLONG pts, LONGLONG base);
  virtual HRESULT DoBufferProcessingLoop();
  virtual HRESULT InitWorker() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  virtual HRESULT ExitWorker() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  virtual HRESULT PauseWorker() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  virtual HRESULT StopWorker() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }
  virtual HRESULT OnThreadStop() { return S_OK; }
  DWORD ThreadProc() override;

  CCritSec m_csFilter;  // the filter (state) lock
  CGenericList<CDemuxOutputPin> m_pins{"COurList"};
  CAttributeSampleAllocator *m_pAllocator = nullptr;  // one reference held
  CCritSec m_csClock;                           // guards the two copies below
  IReferenceClock *m_pStreamClock = nullptr;    // one reference held
  REFERENCE_TIME m_tStreamStart = 0;

 private:
  // Counts the changes of the two copies above (changed under m_csClock).
  std::atomic<unsigned> m_clockGeneration{0};
  // The worker's copies (worker thread only; released when it ends).
  unsigned m_workerClockGeneration = 0;
  IReferenceClock *m_pWorkerClock = nullptr;  // one reference held
  REFERENCE_TIME m_tWorkerStart = 0;
  bool m_bWorkerClockValid = false;
  void ReleaseWorkerClock();
  // Waits for the worker to end and closes its handle.
  void JoinWorker();
};
