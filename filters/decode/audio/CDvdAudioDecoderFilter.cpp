#include "filters/decode/audio/CDvdAudioDecoderFilter.h"

#include <algorithm>
#include <cstring>

#include "filters/common/StreamHelpers.h"

namespace {

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_DTS}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_PIN kPins[] = {
    {u"AC-3/LPCM/DTS Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 3, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes},
};

// The 18 bytes of a WAVEFORMATEX that a media type carries, or false.
bool ReadWaveFormat(const CMediaType *mt, WAVEFORMATEX *wfx) {
  if (*mt->FormatType() != FORMAT_WaveFormatEx || !mt->Format() || mt->FormatLength() < 18) return false;
  std::memcpy(wfx, mt->Format(), 18);
  return true;
}

LONG OutputBlockAlign(const WAVEFORMATEX &wfx) { return wfx.wBitsPerSample * wfx.nChannels / 8; }

}  // namespace

const AMOVIESETUP_FILTER sudDvdAudioDecoder = {&CLSID_DvdAudioDecoder, u"Quorbelline DVD Audio Decoder", 0x5FFFFF,
                                               2, kPins};

// ---- construction -------------------------------------------------------------------------

CUnknown *CDvdAudioDecoderFilter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  return CreateComObject<CDvdAudioDecoderFilter>(outer, phr);
}

CDvdAudioDecoderFilter::CDvdAudioDecoderFilter(LPUNKNOWN outer, HRESULT *phr)
    : CTransformFilter("AC3 Audio Decode filter", outer, CLSID_DvdAudioDecoder) {
  if (m_fifo.GetCapacity() != FIFO_SIZE && phr) *phr = E_OUTOFMEMORY;
}

CDvdAudioDecoderFilter::~CDvdAudioDecoderFilter() = default;

// ---- state --------------------------------------------------------------------------------

STDMETHODIMP CDvdAudioDecoderFilter::Stop() {
  {
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Paused && m_pOutput && m_pOutput->IsConnected() && m_pInput && m_pInput->IsConnected()) {
      m_pInput->Inactive();
      m_pOutput->DeliverBeginFlush();
      m_pOutput->DeliverEndFlush();
    }
  }
  return CTransformFilter::Stop();
}

HRESULT CDvdAudioDecoderFilter::StartStreaming() { return ChooseDecoder(); }

// The base Stop calls this holding the filter lock and the receive lock, so
// a Receive in progress has finished.
HRESULT CDvdAudioDecoderFilter::StopStreaming() { return S_OK; }

HRESULT CDvdAudioDecoderFilter::ChooseDecoder() {
  CAutoLock lock(&m_csFilter);
  ResetInput();
  m_rtBase = 0;
  m_rtAccumulated = 0;
  m_bDiscontinuity = true;
  m_pDecoder.reset();
  if (!m_pInput) return S_OK;
  const CMediaType &mt = m_pInput->CurrentMediaType();
  IAudioByteSource *const source = this;
  if (*mt.Subtype() == MEDIASUBTYPE_DOLBY_AC3) {
    m_pDecoder = std::make_unique<CAc3FrameDecoder>(source);
  } else if (*mt.Subtype() == MEDIASUBTYPE_DTS) {
    m_pDecoder = std::make_unique<CDtsFrameDecoder>(source);
  } else if (*mt.Subtype() == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
    WAVEFORMATEX wfx{};
    if (ReadWaveFormat(&mt, &wfx))
      m_pDecoder = std::make_unique<CLpcmFrameDecoder>(source, wfx.wBitsPerSample, wfx.nChannels);
  }
  return S_OK;
}

void CDvdAudioDecoderFilter::ResetInput() {
  m_times.clear();
  m_fifo.Reset();
  m_llTaken = 0;
  m_llMediaTime = 0;
}

// ---- types --------------------------------------------------------------------------------

HRESULT CDvdAudioDecoderFilter::Transform(IMediaSample *, IMediaSample *) { return S_OK; }

HRESULT CDvdAudioDecoderFilter::CheckInputType(const CMediaType *in) {
  CheckPointer(in, E_POINTER);
  if (*in->Type() != MEDIATYPE_Audio) return E_INVALIDARG;
  const GUID &sub = *in->Subtype();
  const bool lpcm = sub == MEDIASUBTYPE_DVD_LPCM_AUDIO;
  if (sub != MEDIASUBTYPE_DOLBY_AC3 && sub != MEDIASUBTYPE_DTS && !lpcm) return E_INVALIDARG;
  WAVEFORMATEX wfx{};
  if (!ReadWaveFormat(in, &wfx)) return E_INVALIDARG;
  // The output's times and sizes are counted in sample frames of this rate.
  if (wfx.nSamplesPerSec == 0 || wfx.nChannels == 0) return E_INVALIDARG;
  if (lpcm && DvdLpcmGroupBytes(wfx.wBitsPerSample, wfx.nChannels) <= 0) return E_INVALIDARG;
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::CheckTransform(const CMediaType *in, const CMediaType *out) {
  (void)in;
  CheckPointer(out, E_POINTER);
  if (*out->Type() != MEDIATYPE_Audio || *out->FormatType() != FORMAT_WaveFormatEx) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  CheckPointer(allocator, E_POINTER);
  CheckPointer(props, E_POINTER);
  const LONG align = std::max<LONG>(1, OutputBlockAlign(m_wfxOut));
  props->cBuffers = std::max(props->cBuffers, OUTPUT_BUFFERS);
  props->cbBuffer = std::max(props->cbBuffer, OUTPUT_BUFFER_SIZE - OUTPUT_BUFFER_SIZE % align);
  if (props->cbAlign < 1) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cBuffers < OUTPUT_BUFFERS || actual.cbBuffer < OUTPUT_BUFFER_SIZE - OUTPUT_BUFFER_SIZE % align)
    return E_INVALIDARG;
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::GetMediaType(int position, CMediaType *pmt) {
  CheckPointer(pmt, E_POINTER);
  if (position < 0) return E_INVALIDARG;
  if (position > 0 || !m_pInput || !m_pInput->IsConnected()) return VFW_S_NO_MORE_ITEMS;
  HRESULT hr = pmt->Set(m_pInput->CurrentMediaType());
  if (FAILED(hr)) return hr;
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_PCM);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  pmt->SetSampleSize(1);
  pmt->SetTemporalCompression(FALSE);
  return pmt->SetFormat(reinterpret_cast<const BYTE *>(&m_wfxOut), 18) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CDvdAudioDecoderFilter::AlterQuality(Quality) { return S_OK; }

HRESULT CDvdAudioDecoderFilter::SetMediaType(PIN_DIRECTION, const CMediaType *) { return S_OK; }

HRESULT CDvdAudioDecoderFilter::CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) {
  if (direction == PINDIR_INPUT) {
    const CMediaType &mt = m_pInput->CurrentMediaType();
    WAVEFORMATEX wfx{};
    if (!ReadWaveFormat(&mt, &wfx)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (*mt.Subtype() == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
      wfx.wBitsPerSample = static_cast<WORD>(CLpcmFrameDecoder::OutputBits(wfx.wBitsPerSample));
    } else {
      wfx.nChannels = 2;
      wfx.wBitsPerSample = 16;
    }
    wfx.cbSize = 0;
    wfx.nBlockAlign = static_cast<WORD>(wfx.wBitsPerSample * wfx.nChannels / 8);
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
    m_wfxOut = wfx;
  }
  return CTransformFilter::CompleteConnect(direction, receivePin);
}

// ---- streaming ----------------------------------------------------------------------------

HRESULT CDvdAudioDecoderFilter::Receive(IMediaSample *sample) {
  m_bInputStarted = false;
  m_pInputBytes = nullptr;
  m_lInputLeft = 0;
  const LONG length = sample->GetActualDataLength();
  if (length < 1) return S_OK;
  if (sample->IsDiscontinuity() == S_OK) {
    ResetInput();
    m_bDiscontinuity = true;
  }
  // Every sample gets a record, with or without a time, so the byte counts
  // of the records stay in step with the bytes in the FIFO.
  REFERENCE_TIME start = -1, stop = 0;
  if (sample->IsSyncPoint() == S_OK && SUCCEEDED(sample->GetTime(&start, &stop)))
    start = std::max<REFERENCE_TIME>(start, 0);
  else
    start = -1;
  m_times.push_back({length, start});
  if (!m_pDecoder) return S_OK;

  HRESULT hr = S_OK;
  do {
    hr = FillFifo(sample);
    if (FAILED(hr)) break;
    const LONG before = m_fifo.GetCount();
    for (;;) {
      const LONG n = m_pDecoder->DecodeFrame(m_pcm, CAudioFrameDecoder::DECODE_MONO_AS_STEREO);
      if (n <= 0) break;
      hr = DeliverPcm(m_pcm, n);
      if (FAILED(hr)) break;
    }
    // A full FIFO that no decoder step could shorten would never take the rest.
    if (SUCCEEDED(hr) && m_lInputLeft > 0 && m_fifo.GetFree() == 0 && m_fifo.GetCount() == before) break;
  } while (SUCCEEDED(hr) && m_lInputLeft > 0);
  return hr;
}

HRESULT CDvdAudioDecoderFilter::FillFifo(IMediaSample *sample) {
  if (!m_bInputStarted) {
    BYTE *data = nullptr;
    HRESULT hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    m_pInputBytes = data;
    m_lInputLeft = sample->GetActualDataLength();
    m_bInputStarted = true;
  }
  const LONG n = std::min(m_lInputLeft, m_fifo.GetFree());
  if (n > 0 && m_fifo.Write(m_pInputBytes, n)) {
    m_pInputBytes += n;
    m_lInputLeft -= n;
  }
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::DeliverPcm(const BYTE *pcm, LONG n) {
  const LONG align = OutputBlockAlign(m_wfxOut);
  if (align <= 0 || m_wfxOut.nSamplesPerSec == 0) return E_UNEXPECTED;
  while (n > 0) {
    IMediaSample *out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    LONG take = std::min<LONG>(out->GetSize(), n);
    if (take < n && take >= align) take -= take % align;
    BYTE *data = nullptr;
    if (take <= 0 || FAILED(out->GetPointer(&data))) {
      out->Release();
      return E_UNEXPECTED;
    }
    std::memcpy(data, pcm, static_cast<size_t>(take));
    out->SetActualDataLength(take);
    const LONGLONG frames = take / align;
    LONGLONG mediaStart = m_llMediaTime, mediaStop = m_llMediaTime + frames;
    m_llMediaTime = mediaStop;
    out->SetMediaTime(&mediaStart, &mediaStop);
    out->SetSyncPoint(TRUE);
    REFERENCE_TIME start = m_rtBase + m_rtAccumulated;
    const REFERENCE_TIME duration = 10000000LL * frames / static_cast<LONGLONG>(m_wfxOut.nSamplesPerSec);
    REFERENCE_TIME stop = start + duration;
    out->SetTime(&start, &stop);
    m_rtAccumulated += duration;
    out->SetDiscontinuity(m_bDiscontinuity ? TRUE : FALSE);
    m_bDiscontinuity = false;
    hr = m_pOutput->Deliver(out);
    out->Release();
    if (FAILED(hr)) return hr;
    pcm += take;
    n -= take;
  }
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::EndOfStream() {
  ResetInput();  // an unfinished frame is dropped
  return CTransformFilter::EndOfStream();
}

HRESULT CDvdAudioDecoderFilter::EndFlush() {
  ResetInput();
  return CTransformFilter::EndFlush();
}

// ---- IAudioByteSource ---------------------------------------------------------------------

bool CDvdAudioDecoderFilter::PutBack(LONG n) {
  if (!m_fifo.PutBack(n)) return false;
  m_llTaken -= n;
  return true;
}

HRESULT CDvdAudioDecoderFilter::ReadSome(BYTE *destination, LONG n, LONG *count) {
  if (count) *count = 0;
  if (n < 0) return PutBack(-n) ? S_OK : S_FALSE;
  const LONG got = m_fifo.Read(destination, n);
  m_llTaken += got;
  if (count) *count = got;
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::ReadExact(BYTE *destination, LONG n) {
  if (n < 0) return PutBack(-n) ? S_OK : S_FALSE;
  if (m_fifo.GetCount() < n) return S_FALSE;
  m_llTaken += m_fifo.Read(destination, n);
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::GetAvailable(LONG *count) {
  CheckPointer(count, E_POINTER);
  *count = m_fifo.GetCount();
  return S_OK;
}

HRESULT CDvdAudioDecoderFilter::MarkFrameStart() {
  TakeFrameTime();
  return S_OK;
}

void CDvdAudioDecoderFilter::TakeFrameTime() {
  while (!m_times.empty()) {
    TimeRecord &record = m_times.front();
    if (record.start >= 0) {
      m_rtBase = record.start;
      m_rtAccumulated = 0;
    }
    if (m_llTaken >= record.length) {
      m_llTaken -= record.length;
      m_times.pop_front();
      continue;
    }
    record.start = -1;
    record.length -= static_cast<LONG>(m_llTaken);
    m_llTaken = 0;
    break;
  }
}
