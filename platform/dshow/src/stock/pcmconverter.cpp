// The PCM converter ("PCM" in the audio compressor category), on libsoxr.
#include <algorithm>
#include <cstring>

#include "stockfilters.h"

namespace {

// Returns the format block only for a FORMAT_WaveFormatEx type whose block IsUsablePcm accepts at
// its stated length, and null otherwise, so every caller can treat null as "not usable PCM".
const WAVEFORMATEX *WaveFormat(const CMediaType &mt) {
  if (mt.formattype != FORMAT_WaveFormatEx || !mt.Format() ||
      !stock::IsUsablePcm(reinterpret_cast<const WAVEFORMATEX *>(mt.Format()), mt.FormatLength()))
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX *>(mt.Format());
}

// The output types offered after the input's own: common rates, 16 bits.
const DWORD kRates[] = {48000, 44100, 96000, 32000, 22050, 16000, 11025, 8000};

}  // namespace

// Allocation uses nothrow new, so a failure gives a null filter, with *phr set to E_OUTOFMEMORY
// when phr is given.
CUnknown *CPcmConverter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CPcmConverter *filter = new (std::nothrow) CPcmConverter(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CPcmConverter::CPcmConverter(LPUNKNOWN outer, HRESULT *phr)
    : CTransformFilter("PCM converter", outer, CLSID_PcmConverter) {
  (void)phr;
}

HRESULT CPcmConverter::CheckInputType(const CMediaType *in) {
  if (in->majortype != MEDIATYPE_Audio) return VFW_E_TYPE_NOT_ACCEPTED;
  return WaveFormat(*in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The two formats are not compared with each other: any pair of usable PCM types passes, and rate,
// channel and sample-format differences are left to m_converter, which StartStreaming sets up from
// the connected types.
HRESULT CPcmConverter::CheckTransform(const CMediaType *in, const CMediaType *out) {
  if (FAILED(CheckInputType(in)) || out->majortype != MEDIATYPE_Audio || !WaveFormat(*out))
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// Position 0 is the input's own type; later positions walk kRates and, for each rate, the layouts
// below, as 16-bit PCM, skipping the entry equal to the input. For 44100 Hz stereo 16-bit input,
// positions 1 to 3 are 48000/2, 48000/1 and 44100/1, and only positions 1 to 15 exist, so 16
// returns VFW_S_NO_MORE_ITEMS.
HRESULT CPcmConverter::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  const CMediaType &input = m_pInput->CurrentMediaType();
  const WAVEFORMATEX *wfx = WaveFormat(input);
  if (!wfx) return E_UNEXPECTED;
  if (position == 0) return pmt->Set(input);
  // Channel layouts: the input's, then stereo, then mono.
  std::vector<WORD> layouts = {wfx->nChannels};
  // Stereo and mono are appended only when missing, so a stereo input gives {2, 1} and a 6-channel
  // input {6, 2, 1}.
  for (WORD ch : {static_cast<WORD>(2), static_cast<WORD>(1)})
    if (std::find(layouts.begin(), layouts.end(), ch) == layouts.end()) layouts.push_back(ch);
  int index = 1;
  for (DWORD rate : kRates) {
    for (WORD ch : layouts) {
      bool sameAsInput = wfx->wFormatTag == WAVE_FORMAT_PCM && wfx->wBitsPerSample == 16 &&
                         wfx->nSamplesPerSec == rate && wfx->nChannels == ch;
      if (sameAsInput) continue;
      if (index++ == position) {
        MakePcmMediaType(pmt, rate, ch, 16);
        return S_OK;
      }
    }
  }
  return VFW_S_NO_MORE_ITEMS;
}

HRESULT CPcmConverter::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  const WAVEFORMATEX *wfx = WaveFormat(m_pOutput->CurrentMediaType());
  if (!wfx) return E_UNEXPECTED;
  LONG block = wfx->nBlockAlign;
  // About a tenth of a second of output, capped at 1 MiB and rounded down to whole blocks but
  // never below one block: 11025 Hz mono 16-bit gives 22050 / 10 = 2205, rounded to 2204.
  LONG bytes = static_cast<LONG>(std::min<DWORD>(wfx->nAvgBytesPerSec / 10, 1 << 20));
  bytes = std::max(block, bytes - bytes % block);
  props->cBuffers = std::max<LONG>(props->cBuffers, 8);
  props->cbBuffer = std::max(props->cbBuffer, bytes);
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant less than asked, so the result must still hold one block in at least
  // one buffer.
  return actual.cbBuffer >= block && actual.cBuffers > 0 ? S_OK : E_FAIL;
}

HRESULT CPcmConverter::StartStreaming() {
  const WAVEFORMATEX *in = WaveFormat(m_pInput->CurrentMediaType());
  const WAVEFORMATEX *out = WaveFormat(m_pOutput->CurrentMediaType());
  if (!in || !out) return E_UNEXPECTED;
  // A pending discontinuity makes the next timed sample the new time anchor and marks the first
  // delivered sample.
  m_bDiscontinuity = true;
  m_framesSinceStamp = 0;
  m_rtNext = 0;
  return m_converter.Init(*in, *out);
}

HRESULT CPcmConverter::DeliverPcm(const std::vector<BYTE> &pcm, bool discontinuity) {
  const WAVEFORMATEX *wfx = WaveFormat(m_pOutput->CurrentMediaType());
  const BYTE *data = pcm.data();
  size_t bytes = pcm.size();
  while (bytes > 0) {
    IMediaSample *out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *buffer = nullptr;
    out->GetPointer(&buffer);
    size_t n = std::min<size_t>(bytes, static_cast<size_t>(out->GetSize()));
    // A buffer too small for one block leaves n at 0 and ends delivery with E_UNEXPECTED.
    n -= n % wfx->nBlockAlign;
    if (n == 0) {
      out->Release();
      return E_UNEXPECTED;
    }
    std::memcpy(buffer, data, n);
    LONGLONG frames = static_cast<LONGLONG>(n / wfx->nBlockAlign);
    // Both times come from the frame count since the anchor rather than from summing sample
    // durations, so rounding does not build up: at 44100 Hz, after 4410 frames t0 is m_rtNext +
    // 4410 * UNITS / 44100 = m_rtNext + 1000000.
    REFERENCE_TIME t0 = m_rtNext + llMulDiv(m_framesSinceStamp, UNITS, wfx->nSamplesPerSec, 0);
    REFERENCE_TIME t1 = m_rtNext + llMulDiv(m_framesSinceStamp + frames, UNITS, wfx->nSamplesPerSec, 0);
    m_framesSinceStamp += frames;
    out->SetTime(&t0, &t1);
    out->SetActualDataLength(static_cast<LONG>(n));
    out->SetSyncPoint(TRUE);
    out->SetDiscontinuity(discontinuity);
    discontinuity = false;
    hr = m_pOutput->Deliver(out);
    out->Release();
    // Any result other than S_OK, S_FALSE included, stops the splitting and is passed back.
    if (hr != S_OK) return hr;
    data += n;
    bytes -= n;
  }
  return S_OK;
}

HRESULT CPcmConverter::Receive(IMediaSample *sample) {
  REFERENCE_TIME start = 0, stop = 0;
  // Samples without a pending or flagged discontinuity keep counting frames from the previous
  // anchor, even when they carry a time.
  if ((m_bDiscontinuity || sample->IsDiscontinuity() == S_OK) && SUCCEEDED(sample->GetTime(&start, &stop))) {
    m_rtNext = start;
    m_framesSinceStamp = 0;
  }
  BYTE *data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  LONG length = sample->GetActualDataLength();
  m_out.clear();
  if (length > 0) {
    hr = m_converter.Process(data, static_cast<size_t>(length), &m_out);
    if (FAILED(hr)) return hr;
  }
  // When the converter yields nothing, m_bDiscontinuity stays set so the next delivered sample
  // carries it.
  if (m_out.empty()) return S_OK;
  bool discontinuity = m_bDiscontinuity;
  m_bDiscontinuity = false;
  return DeliverPcm(m_out, discontinuity);
}

HRESULT CPcmConverter::EndOfStream() {
  // The resampler's tail belongs before the end of the stream.
  m_out.clear();
  // DeliverPcm's result is not checked, so the end of stream is passed on whether or not the tail
  // was delivered.
  if (SUCCEEDED(m_converter.Drain(&m_out)) && !m_out.empty()) {
    bool discontinuity = m_bDiscontinuity;
    m_bDiscontinuity = false;
    DeliverPcm(m_out, discontinuity);
  }
  return CTransformFilter::EndOfStream();
}

HRESULT CPcmConverter::EndFlush() {
  {
    // Held under the receive lock so the converter and counters do not change while Receive runs.
    CAutoLock lock(&m_csReceive);
    m_converter.Reset();
    m_bDiscontinuity = true;
    m_framesSinceStamp = 0;
  }
  return CTransformFilter::EndFlush();
}
