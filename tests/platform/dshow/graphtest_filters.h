// Small filters for the graph manager's tests: a pushing source with a
// worker thread and its own IMediaSeeking, a renderer that can hold samples
// and reports end of stream, and a transform that turns one type into
// another. The transform and the renderer are also served by the test
// server library (graphtest_server.cpp) under the CLSIDs below, so that
// Intelligent Connect can create them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/streams.h"

namespace graphtest {

// Stream types: X comes from the sources, Y from the transforms, Z nobody takes.
DEFINE_GUID(kMajorX, 0x6d2b0001, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x00, 0x01);
DEFINE_GUID(kSubX, 0x6d2b0002, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x00, 0x02);
DEFINE_GUID(kMajorY, 0x6d2b0003, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x00, 0x03);
DEFINE_GUID(kSubY, 0x6d2b0004, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x00, 0x04);
DEFINE_GUID(kMajorZ, 0x6d2b0005, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x00, 0x05);

// Classes of the test server: transforms X -> Y (one of them refuses X in
// CheckMediaType although its registration says it takes it) and a Y renderer.
DEFINE_GUID(CLSID_TestDecoderA, 0x6d2b0101, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x01, 0x01);
DEFINE_GUID(CLSID_TestDecoderB, 0x6d2b0102, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x01, 0x02);
DEFINE_GUID(CLSID_TestDecoderC, 0x6d2b0103, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x01, 0x03);
DEFINE_GUID(CLSID_TestDecoderRefusing, 0x6d2b0104, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x01, 0x04);
DEFINE_GUID(CLSID_TestRendererY, 0x6d2b0105, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x01, 0x05);

CMediaType MakeType(REFGUID major, REFGUID sub);

// Calls of Stop / Pause / Run on the filters, in order, for order checks.
struct StateLog {
  std::mutex lock;
  std::vector<std::string> calls;  // "<filter name>:<Stop|Pause|Run>"
  void Add(const std::string &call);
  std::vector<std::string> Take();
};

// Live objects of the test filters in this module.
LONG LiveFilters();

class CPushSource;
class CPushPin : public CBaseOutputPin {
 public:
  CPushPin(CPushSource *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;

 private:
  CPushSource *m_source;
};

// Delivers `samples` samples (forever when negative) of 1,000 bytes from a
// worker thread that starts on Pause and ends on Stop, then end of stream.
// Its IMediaSeeking (on the filter only, not on the pin) flushes, restarts
// delivery, records the flags it got and, with AM_SEEKING_ReturnTime, writes
// back the asked position + kReturnedOffset.
class CPushSource : public CBaseFilter, public IMediaSeeking {
 public:
  static constexpr LONGLONG kReturnedOffset = 1234;
  static constexpr LONGLONG kDuration = 10 * UNITS;

  CPushSource(const char *name, REFGUID major, REFGUID sub, int samples, LONG buffers, StateLog *log);
  ~CPushSource() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  // IMediaSeeking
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
  STDMETHODIMP ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) override { return E_NOTIMPL; }
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP GetAvailable(LONGLONG *, LONGLONG *) override { return E_NOTIMPL; }
  STDMETHODIMP SetRate(double rate) override { return rate == 1.0 ? S_OK : E_NOTIMPL; }
  STDMETHODIMP GetRate(double *rate) override {
    *rate = 1.0;
    return S_OK;
  }
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override {
    *preroll = 0;
    return S_OK;
  }

  CMediaType type;
  LONG buffers;
  std::atomic<int> delivered{0};      // samples delivered since the last start or seek
  std::atomic<int> blockedInGetBuffer{0};
  std::atomic<DWORD> lastSeekFlags{0};
  std::atomic<int> seeks{0};
  // While gated the worker delivers nothing (Open lets it go on).
  void Gate(bool gated);

 private:
  void Worker();
  void StartWorker();
  void StopWorker();
  CCritSec m_lock;
  CPushPin m_pin;
  StateLog *m_log;
  std::string m_name;
  int m_samples;
  std::thread m_thread;
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  bool m_quit = false;
  bool m_restart = false;
  bool m_gated = false;
  std::mutex m_deliveryLock;  // one delivery step at a time; a seek waits for it
};

class CTestRenderer;
class CRendererPin : public CBaseInputPin {
 public:
  CRendererPin(CTestRenderer *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  CTestRenderer *m_renderer;
};

// Takes one type (any when the major type is GUID_NULL). With `hold` it keeps
// every sample until a flush or stop, so its upstream allocator runs dry;
// with `blockReceive` Receive itself waits until a flush or stop, as a
// renderer waiting for its presentation time does. End of stream sends EC_COMPLETE.
// With `cue`, pausing from stopped is complete only once a sample or the end
// of the stream arrived: Pause answers S_FALSE and GetState
// VFW_S_STATE_INTERMEDIATE (after waiting up to its time-out) until then.
class CTestRenderer : public CBaseFilter {
 public:
  CTestRenderer(const char *name, REFCLSID clsid, REFGUID major, bool hold, StateLog *log);
  ~CTestRenderer() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD msTimeout, FILTER_STATE *state) override;
  bool cue = false;
  void ReleaseHeld();
  void Unblock(bool unblocked);

  GUID major;
  bool hold;
  bool blockReceive = false;
  std::atomic<int> blockedInReceive{0};
  std::atomic<int> received{0}, endOfStreams{0}, beginFlushes{0}, endFlushes{0}, segments{0};

 private:
  friend class CRendererPin;
  CCritSec m_lock;
  CRendererPin m_pin;
  StateLog *m_log;
  std::string m_name;
  std::mutex m_heldLock;
  std::vector<IMediaSample *> m_held;
  std::condition_variable m_unblock;
  bool m_unblocked = false;
  void Cued();
  CAMEvent m_cued{TRUE};  // set while not waiting for a first sample
};

// A renderer that is also a clock, as an audio renderer is.
class CClockRenderer : public CTestRenderer, public IReferenceClock {
 public:
  CClockRenderer() : CTestRenderer("clock renderer", GUID_NULL, kMajorX, false, nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock *>(this), ppv);
    return CTestRenderer::NonDelegatingQueryInterface(riid, ppv);
  }
  STDMETHODIMP GetTime(REFERENCE_TIME *time) override {
    *time = ++m_ticks;
    return S_OK;
  }
  STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR *) override { return E_NOTIMPL; }
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR *) override { return E_NOTIMPL; }
  STDMETHODIMP Unadvise(DWORD_PTR) override { return S_FALSE; }

 private:
  std::atomic<REFERENCE_TIME> m_ticks{1000};
};

class CTestTransform;
class CTransformIn : public CBaseInputPin {
 public:
  CTransformIn(CTestTransform *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int, CMediaType *) override { return VFW_S_NO_MORE_ITEMS; }

 private:
  CTestTransform *m_transform;
};
class CTransformOut : public CBaseOutputPin {
 public:
  CTransformOut(CTestTransform *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;
};

// X in, Y out; with `refuse` it turns every input type down.
class CTestTransform : public CBaseFilter {
 public:
  CTestTransform(REFCLSID clsid, bool refuse);
  ~CTestTransform() override;
  int GetPinCount() override { return 2; }
  CBasePin *GetPin(int n) override { return n == 0 ? static_cast<CBasePin *>(&m_in) : n == 1 ? &m_out : nullptr; }
  bool refuse;

 private:
  CCritSec m_lock;
  CTransformIn m_in;
  CTransformOut m_out;
};

}  // namespace graphtest
