#include "audiorenderer.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../graph/clock.h"
#include "win32/mmreg.h"
#include "win32/win32.h"

namespace {

const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kAudioPins[] = {{u"Audio Input pin (rendered)", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAudioTypes}};

void Trace(const std::string &text) { OutputDebugStringA(("CAudioRenderer: " + text + "\r\n").c_str()); }

// ALSA's own complaints go to the trace, not to standard error.
void AlsaError(const char *file, int line, const char *function, int, const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Trace(std::string("ALSA ") + (file ? file : "") + ":" + std::to_string(line) + " " + (function ? function : "") + ": " + text);
}

}  // namespace

const AMOVIESETUP_FILTER sudAudioRenderer = {&CLSID_DSoundRender, u"Default DirectSound Device", MERIT_PREFERRED, 1,
                                             kAudioPins};

CUnknown *CAudioRenderer::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  auto *filter = new (std::nothrow) CAudioRenderer(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CAudioRenderer::CAudioRenderer(LPUNKNOWN outer, HRESULT *phr)
    : CRendererBase("Audio Renderer", outer, CLSID_DSoundRender, phr, u"Audio Input pin (rendered)") {
  HRESULT hr = S_OK;
  m_pClockObject = quartzite::CSystemClock::CreateInstance(nullptr, &hr);
  if (m_pClockObject) {
    m_pClockObject->NonDelegatingAddRef();
    m_pClockObject->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void **>(&m_pSystemClock));
  }
  if (!m_pSystemClock && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CAudioRenderer::~CAudioRenderer() {
  CloseDevice();
  if (m_pSystemClock) m_pSystemClock->Release();
  if (m_pClockObject) m_pClockObject->NonDelegatingRelease();
}

HRESULT CAudioRenderer::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IBasicAudio) return GetInterface(static_cast<IBasicAudio *>(this), ppv);
  if (riid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock *>(this), ppv);
  return CRendererBase::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAudioRenderer::CheckMediaType(const CMediaType *pmt) {
  if (!pmt || pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM ||
      pmt->formattype != FORMAT_WaveFormatEx || !pmt->pbFormat || pmt->cbFormat < sizeof(WAVEFORMATEX))
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(pmt->pbFormat);
  if ((wfx->wBitsPerSample != 16 && wfx->wBitsPerSample != 8) || wfx->nChannels < 1 || wfx->nChannels > 8 ||
      wfx->nSamplesPerSec < 1000 || wfx->nSamplesPerSec > 192000)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CAudioRenderer::SetMediaType(const CMediaType *pmt) {
  const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(pmt->pbFormat);
  std::lock_guard<std::mutex> lock(m_deviceLock);
  m_channels = wfx->nChannels;
  m_bits = wfx->wBitsPerSample;
  m_rate = wfx->nSamplesPerSec;
  return S_OK;
}

void CAudioRenderer::OpenDevice() {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  if (m_pcm) return;
  const char *env = std::getenv("TRELLANT_AUDIO_DEVICE");
  std::string device = env && *env ? env : "default";
  if (device == "null") {
    Trace("null output asked for; playing to the clock only");
    return;
  }
  if (m_deviceTried) return;
  m_deviceTried = true;
  snd_lib_error_set_handler(AlsaError);
  snd_pcm_t *pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc == 0)
    rc = snd_pcm_set_params(pcm, m_bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                            m_channels, m_rate, 1, static_cast<unsigned>(kDeviceLatency / 10));
  if (rc < 0) {
    Trace("no audio device \"" + device + "\" (" + snd_strerror(rc) + "); playing to the clock only");
    if (pcm) snd_pcm_close(pcm);
    snd_config_update_free_global();
    return;
  }
  m_pcm = pcm;
  m_hasDevice = true;
}

void CAudioRenderer::CloseDevice() {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  m_deviceTried = false;
  m_hasDevice = false;
  if (!m_pcm) return;
  snd_pcm_drop(m_pcm);
  snd_pcm_close(m_pcm);
  m_pcm = nullptr;
  snd_config_update_free_global();
}

void CAudioRenderer::OnStateChanged(FILTER_STATE state) {
  if (state == State_Stopped) {
    CloseDevice();
    ClearQueue();
  } else {
    OpenDevice();
  }
}

void CAudioRenderer::ClearQueue() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  m_queue.clear();
  m_queuedBytes = 0;
}

CRendererBase::PausedSample CAudioRenderer::OnPausedSample(IMediaSample *sample, REFERENCE_TIME start, REFERENCE_TIME,
                                                           bool hasTime) {
  BYTE *data = nullptr;
  LONG length = sample->GetActualDataLength();
  if (FAILED(sample->GetPointer(&data)) || !data || length <= 0) return PausedSample::Queued;
  size_t limit;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    limit = static_cast<size_t>(static_cast<LONGLONG>(m_rate) * m_channels * m_bits / 8 * kPausedQueue / 10000000);
  }
  std::lock_guard<std::mutex> lock(m_queueLock);
  // The first sample always fits; a full queue holds the stream until running.
  if (!m_queue.empty() && m_queuedBytes + static_cast<size_t>(length) > limit) return PausedSample::Held;
  m_queue.push_back(Queued{std::vector<BYTE>(data, data + length), start, hasTime});
  m_queuedBytes += static_cast<size_t>(length);
  return PausedSample::Queued;
}

bool CAudioRenderer::HasQueued() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return !m_queue.empty();
}

void CAudioRenderer::PlayQueued() {
  for (;;) {
    Queued next;
    {
      std::lock_guard<std::mutex> lock(m_queueLock);
      if (m_queue.empty()) return;
      next = std::move(m_queue.front());
      m_queue.pop_front();
      m_queuedBytes -= next.data.size();
    }
    if (next.hasTime && !WaitForStreamTime(next.start - RenderAhead())) {
      ClearQueue();  // stopped or flushed meanwhile
      return;
    }
    Write(next.data.data(), static_cast<LONG>(next.data.size()));
  }
}

void CAudioRenderer::OnBeginFlush() {
  ClearQueue();
  m_abort = true;  // ends a write in progress
  std::lock_guard<std::mutex> lock(m_deviceLock);
  m_abort = false;
  if (m_pcm) snd_pcm_drop(m_pcm), snd_pcm_prepare(m_pcm);
}

HRESULT CAudioRenderer::Render(IMediaSample *sample, REFERENCE_TIME, REFERENCE_TIME, bool) {
  BYTE *data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  Write(data, sample->GetActualDataLength());
  return S_OK;
}

void CAudioRenderer::Write(const BYTE *data, LONG length) {
  std::lock_guard<std::mutex> lock(m_deviceLock);
  if (!m_pcm || length <= 0) return;
  const size_t frameBytes = static_cast<size_t>(m_channels) * m_bits / 8;
  const size_t frames = static_cast<size_t>(length) / frameBytes;
  // Volume and balance as gains on the samples.
  const double gain = m_volume <= -10000 ? 0.0 : std::pow(10.0, m_volume / 2000.0);
  const double left = m_balance > 0 ? std::pow(10.0, -m_balance / 2000.0) : 1.0;
  const double right = m_balance < 0 ? std::pow(10.0, m_balance / 2000.0) : 1.0;
  std::vector<BYTE> scaled(data, data + frames * frameBytes);
  if (m_bits == 16 && (gain != 1.0 || left != 1.0 || right != 1.0)) {
    auto *s = reinterpret_cast<int16_t *>(scaled.data());
    for (size_t f = 0; f < frames; ++f)
      for (WORD c = 0; c < m_channels; ++c) {
        double g = gain * (m_channels == 2 ? (c == 0 ? left : right) : 1.0);
        s[f * m_channels + c] = static_cast<int16_t>(s[f * m_channels + c] * g);
      }
  }
  size_t done = 0;
  while (done < frames) {
    if (GetStateNoLock() == State_Stopped || m_abort || m_pInput->IsFlushing()) break;
    snd_pcm_sframes_t n = snd_pcm_writei(m_pcm, scaled.data() + done * frameBytes, frames - done);
    if (n == -EAGAIN) {
      snd_pcm_wait(m_pcm, 50);
      continue;
    }
    if (n < 0) {
      if (snd_pcm_recover(m_pcm, static_cast<int>(n), 1) < 0) {
        Trace(std::string("write failed: ") + snd_strerror(static_cast<int>(n)));
        break;
      }
      continue;
    }
    done += static_cast<size_t>(n);
  }
}

STDMETHODIMP CAudioRenderer::put_Volume(LONG volume) {
  if (volume < -10000 || volume > 0) return E_INVALIDARG;
  m_volume = volume;
  return S_OK;
}
STDMETHODIMP CAudioRenderer::get_Volume(LONG *volume) {
  CheckPointer(volume, E_POINTER);
  *volume = m_volume;
  return S_OK;
}
STDMETHODIMP CAudioRenderer::put_Balance(LONG balance) {
  if (balance < -10000 || balance > 10000) return E_INVALIDARG;
  m_balance = balance;
  return S_OK;
}
STDMETHODIMP CAudioRenderer::get_Balance(LONG *balance) {
  CheckPointer(balance, E_POINTER);
  *balance = m_balance;
  return S_OK;
}

STDMETHODIMP CAudioRenderer::GetTime(REFERENCE_TIME *time) { return m_pSystemClock->GetTime(time); }
STDMETHODIMP CAudioRenderer::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event,
                                        DWORD_PTR *cookie) {
  return m_pSystemClock->AdviseTime(baseTime, streamTime, event, cookie);
}
STDMETHODIMP CAudioRenderer::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE semaphore,
                                            DWORD_PTR *cookie) {
  return m_pSystemClock->AdvisePeriodic(startTime, periodTime, semaphore, cookie);
}
STDMETHODIMP CAudioRenderer::Unadvise(DWORD_PTR cookie) { return m_pSystemClock->Unadvise(cookie); }
