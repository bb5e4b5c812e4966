// The audio renderer (CLSID_DSoundRender): plays 16-bit (and 8-bit) PCM
// through ALSA's default device and is the graph's reference clock.
//
// The device is opened when the filter pauses from stopped and closed when
// it stops. When no device can be opened (no sound card, as in CI, or the
// device named by TRELLANT_AUDIO_DEVICE does not exist; "null" asks for none)
// the filter plays to a null output: samples are consumed at their stream
// times against the clock, so the graph still runs and completes. That is a
// note in the trace (OutputDebugString), never an error.
//
// The clock is the system clock (monotonic); samples are handed to the device
// 200 ms (its buffer) before their stream times, so they sound at about
// their times. IBasicAudio: volume in hundredths of a dB (-10000 silent .. 0) and
// balance (-10000 left .. 10000 right), applied to the samples.
//
// While paused the filter keeps up to a second of sound in a queue of its own
// instead of holding the streaming thread at the first sample: a source that
// delivers every stream from one thread still gets its first picture to the
// video renderer. Only a full queue holds the thread; running plays the queue.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "renderbase.h"

extern const AMOVIESETUP_FILTER sudAudioRenderer;

class CAudioRenderer : public CRendererBase, public IBasicAudio, public IReferenceClock {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CAudioRenderer(LPUNKNOWN outer, HRESULT *phr);
  ~CAudioRenderer() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudAudioRenderer; }

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT SetMediaType(const CMediaType *pmt) override;
  HRESULT Render(IMediaSample *sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool hasTime) override;
  void OnStateChanged(FILTER_STATE state) override;
  void OnBeginFlush() override;
  PausedSample OnPausedSample(IMediaSample *sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool hasTime) override;
  bool HasQueued() override;
  void PlayQueued() override;
  // Sound kept while paused before the streaming thread is held.
  static constexpr REFERENCE_TIME kPausedQueue = 10000000;  // 1 s
  // The device's buffer: samples go to it this much before their time.
  REFERENCE_TIME RenderAhead() override { return m_hasDevice ? kDeviceLatency : 0; }
  static constexpr REFERENCE_TIME kDeviceLatency = 2000000;  // 200 ms

  // True while a real device is open (tests, diagnostics).
  bool HasDevice() const { return m_hasDevice; }

  // IBasicAudio
  STDMETHODIMP put_Volume(LONG volume) override;
  STDMETHODIMP get_Volume(LONG *volume) override;
  STDMETHODIMP put_Balance(LONG balance) override;
  STDMETHODIMP get_Balance(LONG *balance) override;

  // IReferenceClock (the system clock's).
  STDMETHODIMP GetTime(REFERENCE_TIME *time) override;
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR *cookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE semaphore,
                              DWORD_PTR *cookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR cookie) override;

 private:
  void OpenDevice();
  void CloseDevice();
  void ClearQueue();
  void Write(const BYTE *data, LONG length);

  struct Queued {
    std::vector<BYTE> data;
    REFERENCE_TIME start = 0;
    bool hasTime = false;
  };
  std::mutex m_queueLock;
  std::deque<Queued> m_queue;
  size_t m_queuedBytes = 0;

  IReferenceClock *m_pSystemClock = nullptr;
  CUnknown *m_pClockObject = nullptr;
  std::mutex m_deviceLock;
  struct _snd_pcm *m_pcm = nullptr;
  bool m_deviceTried = false;  // one attempt per run from stopped
  std::atomic<bool> m_hasDevice{false};
  WORD m_channels = 2, m_bits = 16;
  DWORD m_rate = 48000;
  std::atomic<bool> m_abort{false};
  std::atomic<LONG> m_volume{0};
  std::atomic<LONG> m_balance{0};
};
