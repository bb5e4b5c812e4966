// "WAV Dest": writes its audio input as a RIFF WAVE byte stream.
#include <algorithm>
#include <cstring>

#include "stockfilters.h"

namespace {

// GUID_NULL leaves the registered input subtype open. CheckInputType still requires a WAVEFORMATEX
// format block.
const AMOVIESETUP_MEDIATYPE kWavDestIn[] = {{&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kWavDestOut[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_WAVE}};
const AMOVIESETUP_PIN kWavDestPins[] = {{u"In", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kWavDestIn},
                                        {u"Out", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kWavDestOut}};

// Smallest buffer size requested for each output sample. DeliverBytes splits longer runs of bytes
// across several samples.
constexpr LONG kOutputBytes = 64 * 1024;

// The input's format as a whole WAVEFORMATEX (a 16-byte PCMWAVEFORMAT gets cbSize 0).
std::vector<BYTE> InputFormat(const CMediaType &mt) {
  // The block is at least sizeof(WAVEFORMATEX) and starts zero-filled. That way cbSize can be read
  // and written even when the input format holds only 16 bytes, or none at all.
  std::vector<BYTE> block(std::max<size_t>(mt.FormatLength(), sizeof(WAVEFORMATEX)), 0);
  if (mt.Format()) std::memcpy(block.data(), mt.Format(), mt.FormatLength());
  auto *wfx = reinterpret_cast<WAVEFORMATEX *>(block.data());
  // For a 16-byte format, the two cbSize bytes were never copied from the input. They are set to 0
  // here.
  if (mt.FormatLength() < sizeof(WAVEFORMATEX)) wfx->cbSize = 0;
  // cbSize is clamped to the bytes actually present after the structure. For example, a 20-byte
  // format that claims cbSize 22 gets cbSize 2, so BuildWaveHeader never reads past the block.
  wfx->cbSize = static_cast<WORD>(std::min<size_t>(wfx->cbSize, block.size() - sizeof(WAVEFORMATEX)));
  return block;
}

}  // namespace

const AMOVIESETUP_FILTER sudWavDest = {&CLSID_WavDest, u"WAV Dest", MERIT_DO_NOT_USE, 2, kWavDestPins};

CUnknown *CWavDestFilter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  // With nothrow new, a failed allocation yields null. The caller then gets E_OUTOFMEMORY and a
  // null pointer.
  CWavDestFilter *filter = new (std::nothrow) CWavDestFilter(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CWavDestFilter::CWavDestFilter(LPUNKNOWN outer, HRESULT *phr) : CTransformFilter("WAV Dest", outer, CLSID_WavDest) {
  (void)phr;
}

HRESULT CWavDestFilter::CheckInputType(const CMediaType *in) {
  // At least 16 bytes guarantees that every field up to wBitsPerSample is readable. A null format
  // pointer is rejected along with a short one.
  if (in->majortype != MEDIATYPE_Audio || in->formattype != FORMAT_WaveFormatEx || in->FormatLength() < 16 ||
      !in->Format())
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(in->Format());
  // A zero channel count, sample rate or block size rejects the type, even when the format tag is
  // valid.
  if (wfx->nChannels == 0 || wfx->nSamplesPerSec == 0 || wfx->nBlockAlign == 0) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CWavDestFilter::CheckTransform(const CMediaType *in, const CMediaType *out) {
  if (FAILED(CheckInputType(in))) return VFW_E_TYPE_NOT_ACCEPTED;
  if (out->majortype != MEDIATYPE_Stream) return VFW_E_TYPE_NOT_ACCEPTED;
  // The output accepts a WAVE stream subtype or an unspecified one.
  if (out->subtype != MEDIASUBTYPE_WAVE && out->subtype != GUID_NULL) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CWavDestFilter::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Stream);
  pmt->SetSubtype(&MEDIASUBTYPE_WAVE);
  pmt->SetFormatType(&FORMAT_None);
  // A sample size of 1 declares the output a plain byte stream, which DeliverBytes cuts at
  // arbitrary byte boundaries.
  pmt->SetSampleSize(1);
  return S_OK;
}

HRESULT CWavDestFilter::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  // The request asks for at least 4 buffers of at least 64 KiB each, but keeps any larger value
  // already requested.
  props->cBuffers = std::max<LONG>(props->cBuffers, 4);
  props->cbBuffer = std::max<LONG>(props->cbBuffer, kOutputBytes);
  if (props->cbAlign <= 0) props->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  // The allocator may grant less than was asked. The connection fails only if it grants no buffers
  // or buffers under 64 bytes.
  return actual.cbBuffer >= 64 && actual.cBuffers > 0 ? S_OK : E_FAIL;
}

HRESULT CWavDestFilter::CheckConnect(PIN_DIRECTION direction, IPin *pin) {
  if (direction == PINDIR_OUTPUT) {
    // The header is finished through the downstream IStream at the end.
    CComPtr<IStream> stream;
    // WriteHeader later seeks to offset 0 on this same downstream IStream, so a peer without
    // IStream cannot connect.
    if (FAILED(pin->QueryInterface(IID_IStream, reinterpret_cast<void **>(&stream)))) return E_NOINTERFACE;
  }
  return CTransformFilter::CheckConnect(direction, pin);
}

HRESULT CWavDestFilter::CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) {
  if (direction == PINDIR_OUTPUT) {
    PIN_INFO info{};
    // QueryPinInfo hands back an AddRef'd pFilter, which is released below whether or not the sink
    // interface was found.
    if (SUCCEEDED(receivePin->QueryPinInfo(&info)) && info.pFilter) {
      CComPtr<IFileSinkFilter2> sink;
      if (SUCCEEDED(info.pFilter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink))))
        sink->SetMode(AM_FILE_OVERWRITE);
      info.pFilter->Release();
    }
  }
  return CTransformFilter::CompleteConnect(direction, receivePin);
}

HRESULT CWavDestFilter::StartStreaming() {
  // Each run starts a new file image: the byte count restarts at zero and the header is sent again
  // at offset 0.
  m_dataBytes = 0;
  m_bHeaderSent = false;
  return S_OK;
}

// Each sample's start and stop times carry its byte range in the output, not media time. For
// example, 100000 bytes at position 44 with 65536-byte buffers become two samples, 44–65580 and
// 65580–100044.
HRESULT CWavDestFilter::DeliverBytes(const BYTE *data, size_t bytes, ULONGLONG position) {
  while (bytes > 0) {
    IMediaSample *out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *buffer = nullptr;
    out->GetPointer(&buffer);
    // GetSize may be larger than kOutputBytes if the allocator granted more, so each sample is
    // filled up to its actual size.
    size_t n = std::min<size_t>(bytes, static_cast<size_t>(out->GetSize()));
    std::memcpy(buffer, data, n);
    REFERENCE_TIME start = static_cast<REFERENCE_TIME>(position);
    REFERENCE_TIME stop = start + static_cast<REFERENCE_TIME>(n);
    out->SetTime(&start, &stop);
    out->SetActualDataLength(static_cast<LONG>(n));
    out->SetSyncPoint(TRUE);
    hr = m_pOutput->Deliver(out);
    out->Release();
    // Any result other than S_OK stops the split, including S_FALSE. The bytes not yet sent are
    // dropped, and that result is returned.
    if (hr != S_OK) return hr;
    data += n;
    bytes -= n;
    position += n;
  }
  return S_OK;
}

HRESULT CWavDestFilter::Receive(IMediaSample *sample) {
  // The header is rebuilt for every sample even after it has been sent. Its size is the offset at
  // which this sample's data begins.
  std::vector<BYTE> format = InputFormat(m_pInput->CurrentMediaType());
  const auto &wfx = *reinterpret_cast<const WAVEFORMATEX *>(format.data());
  // The first header carries the sizes known at that point, zero for the first sample. WriteHeader
  // overwrites it with the final sizes.
  std::vector<BYTE> header = stock::BuildWaveHeader(wfx, m_dataBytes);
  if (!m_bHeaderSent) {
    // Sizes unknown yet; EndOfStream writes them.
    HRESULT hr = DeliverBytes(header.data(), header.size(), 0);
    if (hr != S_OK) return hr;
    m_bHeaderSent = true;
  }
  BYTE *data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  LONG length = sample->GetActualDataLength();
  // An empty sample still triggers the header, but adds no data.
  if (length <= 0) return S_OK;
  // Data is placed after the header and everything written so far. With a 44-byte header and 1000
  // bytes already written, this sample starts at 1044.
  hr = DeliverBytes(data, static_cast<size_t>(length), header.size() + m_dataBytes);
  // m_dataBytes grows only when the whole sample was delivered. The final sizes therefore count
  // only successfully delivered samples.
  if (SUCCEEDED(hr)) m_dataBytes += static_cast<ULONGLONG>(length);
  return hr;
}

HRESULT CWavDestFilter::WriteHeader() {
  std::vector<BYTE> format = InputFormat(m_pInput->CurrentMediaType());
  const auto &wfx = *reinterpret_cast<const WAVEFORMATEX *>(format.data());
  std::vector<BYTE> header = stock::BuildWaveHeader(wfx, m_dataBytes);
  HRESULT hr = S_OK;
  // If no sample ever arrived, the header is sent here, so an empty stream still produces a valid
  // WAVE header.
  if (!m_bHeaderSent) {
    hr = DeliverBytes(header.data(), header.size(), 0);
    if (hr != S_OK) return hr;
    m_bHeaderSent = true;
  }
  // BuildWaveHeader already counts this pad byte in the RIFF size. The data size stays the
  // unpadded m_dataBytes.
  if (m_dataBytes & 1) {
    // RIFF chunks are padded to an even length.
    const BYTE pad = 0;
    hr = DeliverBytes(&pad, 1, header.size() + m_dataBytes);
    if (hr != S_OK) return hr;
  }
  // The final header goes straight through the peer's IStream rather than as a sample. It
  // overwrites bytes 0 onward with a header of the same length, since the format is unchanged.
  IPin *peer = m_pOutput->GetConnected();
  if (!peer) return VFW_E_NOT_CONNECTED;
  CComPtr<IStream> stream;
  hr = peer->QueryInterface(IID_IStream, reinterpret_cast<void **>(&stream));
  if (FAILED(hr)) return hr;
  LARGE_INTEGER zero{};
  hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  return stream->Write(header.data(), static_cast<ULONG>(header.size()), &written);
}

HRESULT CWavDestFilter::EndOfStream() {
  // A failed rewrite has been reported by the writer, which then never claims completion.
  WriteHeader();
  return CTransformFilter::EndOfStream();
}
