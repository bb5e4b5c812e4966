// Test filters around the framework: a small demultiplexing filter built on
// CDemuxFilterBase that delivers scripted packets through CMpegStreamPins,
// hand-made stream records, and a sink whose Receive can be held.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "dshow/streams.h"
#include "stream/framework/CDemuxFilterBase.h"
#include "stream/framework/CMpegStreamPin.h"

namespace fwtest {

// Hand-made records (each the caller's: FreeRecord).
MPEGSTREAMINFO *MakeMpeg1Video(DWORD width, DWORD height, DWORD rate100, DWORD bitRate);
MPEGSTREAMINFO *MakeMpeg2Video(DWORD width, DWORD height, DWORD rate100, DWORD bitRate, DWORD aspect, DWORD profile,
                               DWORD level);
MPEGSTREAMINFO *MakeMpegAudio(BYTE streamId, DWORD layer, DWORD rate, DWORD bitRate, BYTE mode = 0);
MPEGSTREAMINFO *MakeAc3(BYTE subId, DWORD rate, DWORD bitRate, DWORD acmod);
MPEGSTREAMINFO *MakeDts(BYTE subId, DWORD amode);
MPEGSTREAMINFO *MakeLpcm(BYTE subId, DWORD rate, WORD channels);
void FreeRecord(MPEGSTREAMINFO *record);
extern const BYTE kSequenceHeader[12];

struct Packet {
  int stream;
  std::vector<BYTE> data;
  REFERENCE_TIME time;  // CMpegStreamPin::kNoTime: none
};

class CTestDemux : public CDemuxFilterBase {
 public:
  static CTestDemux *Create();  // one reference
  // Takes a copy of the record; BuildPins makes one stream pin per record.
  void AddRecord(const MPEGSTREAMINFO *record);
  HRESULT BuildPins();
  CMpegStreamPin *StreamPin(int n) { return static_cast<CMpegStreamPin *>(GetStreamPin(n)); }
  void Queue(Packet packet);
  // After the queue runs dry, end of stream on every pin (once).
  void EndAfterQueue();
  size_t Pending();
  void SetContainerType(DWORD kind) { m_kind = kind; }
  CMpegInformation *GetMpegInformation() override { return &m_info; }
  using CAMThread::CallWorker;
  using CAMThread::ThreadExists;

  std::atomic<int> creates{0}, destroys{0}, startPlays{0}, stops{0}, steps{0};
  // Deliveries a pin answered with other than S_OK (a stream filter's worker
  // stops delivering every stream on one until a seek).
  std::atomic<int> refusals{0};
  std::atomic<DWORD> workerThread{0};
  std::atomic<LONG> position{0};  // byte position stamped into sample slots 0 and 1

  // IKsPropertySet of the filter: MPEGCTRL_PROPERTY_CONTAINER_TYPE only.
  STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override;
  STDMETHODIMP Get(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD *) override;
  STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override;

 protected:
  HRESULT FillAndDeliver() override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  HRESULT OnThreadStartPlay() override;
  HRESULT OnThreadStop() override;

 private:
  CTestDemux(HRESULT *phr);
  ~CTestDemux() override;
  void WaitForWork();
  CMpegInformation m_info;
  CCritSec m_csDelivery;
  std::mutex m_queueLock;
  std::deque<Packet> m_queue;
  HANDLE m_hWork;  // auto-reset: queued
  bool m_bEndAfterQueue = false, m_bEndSent = false;
  DWORD m_kind = 0;
};

// A sink with one input pin whose Receive records and then waits while the
// gate is closed. Optionally a file sink (IFileSinkFilter2) that records its mode.
struct GateSample {
  LONG length;
  HRESULT timeResult;
  REFERENCE_TIME start, stop;
  bool sync, discontinuity;
  bool hasAttributes;
  DWORD slot0, slot1;
};

class CGateSink;
class CGateSinkPin : public CBaseInputPin {
 public:
  CGateSinkPin(CGateSink *filter, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample *sample) override;

 private:
  CGateSink *m_pSink;
};

class CGateSink : public CBaseFilter, public IFileSinkFilter2 {
 public:
  static CGateSink *Create(bool fileSink);  // one reference
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CGateSinkPin *Pin() { return &m_pin; }

  STDMETHODIMP SetFileName(LPCOLESTR, const AM_MEDIA_TYPE *) override { return S_OK; }
  STDMETHODIMP GetCurFile(LPOLESTR *, AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP SetMode(DWORD flags) override {
    mode = flags;
    return S_OK;
  }
  STDMETHODIMP GetMode(DWORD *flags) override {
    *flags = mode;
    return S_OK;
  }

  void CloseGate() { ResetEvent(m_gate); }
  void OpenGate() { SetEvent(m_gate); }
  // Waits until a Receive has started (auto-reset).
  void WaitForReceive() { WaitForSingleObject(m_entered, INFINITE); }
  std::vector<GateSample> Samples();

  std::atomic<DWORD> mode{0};
  // What Receive answers once the gate opens (a filter stopped while the
  // Receive ran answers a failure).
  std::atomic<HRESULT> answer{S_OK};

 private:
  friend class CGateSinkPin;
  CGateSink(bool fileSink);
  ~CGateSink() override;
  bool m_fileSink;
  CCritSec m_lock;
  CGateSinkPin m_pin;
  HANDLE m_gate, m_entered;
  std::mutex m_dataLock;
  std::vector<GateSample> m_samples;
};

}  // namespace fwtest
