// The MPEG audio decoder (CLSID_CMpegAudioCodec), on libmpg123.
#include <algorithm>
#include <cstring>

#include "stockfilters.h"

namespace {

// The four input subtypes here match the ones CheckInputType accepts.
const AMOVIESETUP_MEDIATYPE kCodecIn[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
                                          {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload},
                                          {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
                                          {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3}};
const AMOVIESETUP_MEDIATYPE kCodecOut[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The second pin is the output (bOutput TRUE). The type counts 4 and 1 match the table sizes.
const AMOVIESETUP_PIN kCodecPins[] = {{u"XForm In", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 4, kCodecIn},
                                      {u"XForm Out", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kCodecOut}};

// This is the largest number of samples per MPEG audio frame (Layers II and III), used to size a
// buffer for one whole frame.
constexpr LONG kMaxFrameSamples = 1152;

const WAVEFORMATEX *WaveFormat(const CMediaType &mt) {
  // 16 bytes covers every WAVEFORMATEX field up to wBitsPerSample, all that the callers read.
  if (mt.formattype != FORMAT_WaveFormatEx || mt.FormatLength() < 16 || !mt.Format()) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX *>(mt.Format());
}

}  // namespace

const AMOVIESETUP_FILTER sudMpegAudioCodec = {&CLSID_CMpegAudioCodec, u"MPEG Audio Decoder", MERIT_NORMAL, 2,
                                              kCodecPins};

void MakePcmMediaType(CMediaType *pmt, DWORD rate, WORD channels, WORD bits) {
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&MEDIASUBTYPE_PCM);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  wfx.wBitsPerSample = bits;
  // A block is one sample of every channel: stereo 16-bit gives 4 bytes, and at 44100 Hz that is
  // 176400 bytes per second.
  wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
  wfx.cbSize = 0;
  pmt->SetSampleSize(wfx.nBlockAlign);
  pmt->SetFormat(reinterpret_cast<const BYTE *>(&wfx), sizeof(wfx));
}

CUnknown *CMpegAudioCodec::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  // nothrow new turns an allocation failure into a null result with E_OUTOFMEMORY.
  CMpegAudioCodec *filter = new (std::nothrow) CMpegAudioCodec(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CMpegAudioCodec::CMpegAudioCodec(LPUNKNOWN outer, HRESULT *phr)
    : CTransformFilter("MPEG Audio Decoder", outer, CLSID_CMpegAudioCodec) {
  (void)phr;
}

HRESULT CMpegAudioCodec::CheckInputType(const CMediaType *in) {
  if (in->majortype != MEDIATYPE_Audio) return VFW_E_TYPE_NOT_ACCEPTED;
  if (in->subtype != MEDIASUBTYPE_MPEG1Payload && in->subtype != MEDIASUBTYPE_MPEG1AudioPayload &&
      in->subtype != MEDIASUBTYPE_MPEG2_AUDIO && in->subtype != MEDIASUBTYPE_MP3)
    return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX *wfx = WaveFormat(*in);
  // Only mono or stereo from 8 to 48 kHz is accepted, and these values become the output format.
  if (!wfx || wfx->nChannels < 1 || wfx->nChannels > 2 || wfx->nSamplesPerSec < 8000 || wfx->nSamplesPerSec > 48000)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CMpegAudioCodec::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  // There is a single output type, 16-bit PCM at the input's rate and channel count, which the
  // decoder is told to produce.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  const WAVEFORMATEX *wfx = WaveFormat(m_pInput->CurrentMediaType());
  if (!wfx) return E_UNEXPECTED;
  MakePcmMediaType(pmt, wfx->nSamplesPerSec, wfx->nChannels, 16);
  return S_OK;
}

HRESULT CMpegAudioCodec::CheckTransform(const CMediaType *in, const CMediaType *out) {
  if (FAILED(CheckInputType(in))) return VFW_E_TYPE_NOT_ACCEPTED;
  const WAVEFORMATEX *wi = WaveFormat(*in), *wo = WaveFormat(*out);
  if (out->majortype != MEDIATYPE_Audio || out->subtype != MEDIASUBTYPE_PCM || !wo) return VFW_E_TYPE_NOT_ACCEPTED;
  // nBlockAlign must be channels times 2, since Receive cuts output at block boundaries.
  if (wo->wFormatTag != WAVE_FORMAT_PCM || wo->wBitsPerSample != 16 || wo->nChannels != wi->nChannels ||
      wo->nSamplesPerSec != wi->nSamplesPerSec || wo->nBlockAlign != wo->nChannels * 2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CMpegAudioCodec::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  const WAVEFORMATEX *wfx = WaveFormat(m_pOutput->CurrentMediaType());
  if (!wfx) return E_UNEXPECTED;
  props->cBuffers = std::max<LONG>(props->cBuffers, 8);
  // At least 8 buffers, each big enough for one whole frame: stereo 16-bit gives 1152 x 4 = 4608
  // bytes.
  props->cbBuffer = std::max<LONG>(props->cbBuffer, kMaxFrameSamples * wfx->nBlockAlign);
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  // A buffer smaller than one block could hold no whole sample after Receive rounds down.
  return actual.cbBuffer >= wfx->nBlockAlign && actual.cBuffers > 0 ? S_OK : E_FAIL;
}

HRESULT CMpegAudioCodec::StartStreaming() {
  const WAVEFORMATEX *wfx = WaveFormat(m_pOutput->CurrentMediaType());
  if (!wfx) return E_UNEXPECTED;
  // Timing restarts from the first stamped input, the first output is marked discontinuous, and
  // Init builds a fresh decoder.
  m_bTimeValid = false;
  m_bDiscontinuity = true;
  m_samplesSinceStamp = 0;
  return m_decoder.Init(static_cast<LONG>(wfx->nSamplesPerSec), wfx->nChannels);
}

HRESULT CMpegAudioCodec::Receive(IMediaSample *sample) {
  const WAVEFORMATEX *wfx = WaveFormat(m_pOutput->CurrentMediaType());
  if (!wfx) return E_UNEXPECTED;
  REFERENCE_TIME start = 0, stop = 0;
  // The decoder keeps a continuous clock from the first stamp after a start,
  // a flush or a discontinuity; later stamps would only add jitter.
  if ((!m_bTimeValid || sample->IsDiscontinuity() == S_OK) && SUCCEEDED(sample->GetTime(&start, &stop))) {
    m_rtNext = start;
    m_samplesSinceStamp = 0;
    m_bTimeValid = true;
  }
  BYTE *data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  LONG length = sample->GetActualDataLength();
  if (length > 0) {
    hr = m_decoder.Feed(data, static_cast<size_t>(length));
    if (FAILED(hr)) return hr;
  }
  const BYTE *pcm = nullptr;
  size_t bytes = 0;
  // A decoded frame may span several output buffers: 4608 bytes into 4096-byte buffers go out as
  // 4096, then 512.
  while (m_decoder.NextFrame(&pcm, &bytes) == S_OK) {
    while (bytes > 0) {
      IMediaSample *out = nullptr;
      hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
      if (FAILED(hr)) return hr;
      BYTE *buffer = nullptr;
      out->GetPointer(&buffer);
      size_t n = std::min<size_t>(bytes, static_cast<size_t>(out->GetSize()));
      n -= n % wfx->nBlockAlign;
      std::memcpy(buffer, pcm, n);
      out->SetActualDataLength(static_cast<LONG>(n));
      LONGLONG frames = static_cast<LONGLONG>(n / wfx->nBlockAlign);
      if (m_bTimeValid) {
        // Times come from the sample count since the last stamp rather than from summed durations,
        // so rounding does not build up. At 44100 Hz, 1152 samples after the stamp is
        // 1152*UNITS/44100 later.
        REFERENCE_TIME t0 = m_rtNext + llMulDiv(m_samplesSinceStamp, UNITS, wfx->nSamplesPerSec, 0);
        REFERENCE_TIME t1 = m_rtNext + llMulDiv(m_samplesSinceStamp + frames, UNITS, wfx->nSamplesPerSec, 0);
        out->SetTime(&t0, &t1);
      }
      m_samplesSinceStamp += frames;
      out->SetSyncPoint(TRUE);
      out->SetDiscontinuity(m_bDiscontinuity);
      m_bDiscontinuity = false;
      hr = m_pOutput->Deliver(out);
      out->Release();
      // Any result other than S_OK, including S_FALSE from downstream, stops delivery for this
      // input.
      if (hr != S_OK) return hr;
      pcm += n;
      bytes -= n;
      // A buffer smaller than one block gives n of 0; the break ends this frame instead of looping
      // without progress.
      if (n == 0) break;
    }
  }
  return S_OK;
}

HRESULT CMpegAudioCodec::EndFlush() {
  {
    // The decoder is rebuilt under the receive lock, so Receive cannot be using it meanwhile.
    CAutoLock lock(&m_csReceive);
    m_decoder.Reset();
    m_bTimeValid = false;
    m_bDiscontinuity = true;
  }
  return CTransformFilter::EndFlush();
}

HRESULT CMpegAudioCodec::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  // The next stamped sample restarts the clock for the new segment.
  m_bTimeValid = false;
  return CTransformFilter::NewSegment(start, stop, rate);
}
