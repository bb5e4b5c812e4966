// The WAV parser (CLSID_WAVEParser).
#include <algorithm>

#include "stockfilters.h"

namespace {

const AMOVIESETUP_MEDIATYPE kParserIn[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_WAVE}};
const AMOVIESETUP_MEDIATYPE kParserOut[] = {{&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_PIN kParserPins[] = {{u"input pin", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kParserIn},
                                       {u"output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kParserOut}};

constexpr WORD kWaveFormatExtensible = 0xFFFE;

}  // namespace

// MERIT_NORMAL, unlike the other registrations here, lets graph building pick this parser for WAVE
// byte streams.
const AMOVIESETUP_FILTER sudWaveParser = {&CLSID_WAVEParser, u"Wave Parser", MERIT_NORMAL, 2, kParserPins};

// ---- Pins ---------------------------------------------------------------------------------

CWaveParserInputPin::CWaveParserInputPin(CWaveParser *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("Wave parser input", filter, lock, phr, u"input pin"), m_pParser(filter) {}

HRESULT CWaveParserInputPin::CheckMediaType(const CMediaType *pmt) {
  // S_FALSE rejects the type without treating it as an error.
  return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_WAVE ? S_OK : S_FALSE;
}

HRESULT CWaveParserInputPin::CheckConnect(IPin *pin) {
  HRESULT hr = CBaseInputPin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  CComPtr<IAsyncReader> reader;
  // The parser pulls data with SyncRead, so an upstream pin without IAsyncReader cannot connect.
  if (FAILED(pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader)))) return VFW_E_NO_TRANSPORT;
  return S_OK;
}

HRESULT CWaveParserInputPin::CompleteConnect(IPin *receivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  CComPtr<IAsyncReader> reader;
  hr = receivePin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader));
  if (FAILED(hr)) return VFW_E_NO_TRANSPORT;
  // The file is parsed during connection. A stream that fails ParseWave makes the connection
  // itself fail with Open's HRESULT.
  return m_pParser->Open(reader);
}

HRESULT CWaveParserInputPin::Inactive() {
  m_bFlushing = FALSE;
  return CBasePin::Inactive();
}

HRESULT CWaveParserInputPin::BreakConnect() {
  // Releases the reader and the parsed layout and sets the duration to zero, so the output stops
  // offering a type.
  m_pParser->Close();
  return CBaseInputPin::BreakConnect();
}

CWaveParserOutputPin::CWaveParserOutputPin(CWaveParser *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin("Wave parser output", filter, lock, phr, u"output"), m_pParser(filter) {}

HRESULT CWaveParserOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  // The output pin and the filter hand out the same seeking object, so positions set through
  // either one are shared.
  if (riid == IID_IMediaSeeking) return m_pParser->m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CWaveParserOutputPin::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  // No type is offered until Open has stored a format.
  if (position > 0 || m_pParser->m_layout.format.empty()) return VFW_S_NO_MORE_ITEMS;
  const WAVEFORMATEX *wfx = m_pParser->Format();
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Audio);
  // FOURCCMap turns the format tag into the matching subtype GUID. For extensible formats of at
  // least 40 bytes, the SubFormat GUID at offset 24 replaces it.
  GUID subtype = FOURCCMap(wfx->wFormatTag);
  if (wfx->wFormatTag == kWaveFormatExtensible && m_pParser->m_layout.format.size() >= 40)
    std::memcpy(&subtype, m_pParser->m_layout.format.data() + 24, sizeof(GUID));
  pmt->SetSubtype(&subtype);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  pmt->SetSampleSize(wfx->nBlockAlign);
  pmt->SetTemporalCompression(FALSE);
  if (!pmt->SetFormat(m_pParser->m_layout.format.data(), static_cast<ULONG>(m_pParser->m_layout.format.size())))
    return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT CWaveParserOutputPin::CheckMediaType(const CMediaType *pmt) {
  CMediaType own;
  // Only the exact type built above is accepted. With no file open, the check returns
  // E_UNEXPECTED.
  if (GetMediaType(0, &own) != S_OK) return E_UNEXPECTED;
  return *pmt == own ? S_OK : S_FALSE;
}

HRESULT CWaveParserOutputPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) {
  const WAVEFORMATEX *wfx = m_pParser->Format();
  LONG block = wfx->nBlockAlign;
  // About a tenth of a second per sample.
  LONG bytes = static_cast<LONG>(std::min<DWORD>(wfx->nAvgBytesPerSec / 10, 1 << 20));
  // The size is rounded down to whole blocks, but is never less than one block; a very low byte
  // rate would otherwise give 0.
  bytes = std::max(block, bytes - bytes % block);
  request->cBuffers = std::max<LONG>(request->cBuffers, 4);
  request->cbBuffer = std::max(request->cbBuffer, bytes);
  if (request->cbAlign <= 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // Each buffer must hold at least one block, because Deliver fills buffers with whole blocks
  // only.
  return actual.cbBuffer >= block && actual.cBuffers > 0 ? S_OK : E_FAIL;
}

// ---- Seeking -------------------------------------------------------------------------------

CWaveSeeking::CWaveSeeking(CWaveParser *parser, LPUNKNOWN outer, HRESULT *phr, CCritSec *lock)
    : CSourceSeeking("Wave parser seeking", outer, phr, lock), m_pParser(parser) {}

// A new duration also resets start and stop to cover the whole file.
void CWaveSeeking::SetDuration(REFERENCE_TIME duration) {
  CAutoLock lock(m_pLock);
  m_rtDuration = duration;
  m_rtStart = 0;
  m_rtStop = duration;
}

void CWaveSeeking::Positions(REFERENCE_TIME *start, REFERENCE_TIME *stop, double *rate) {
  // Start, stop and rate are read under the seeking lock, so the delivery thread gets values from
  // a single update.
  CAutoLock lock(m_pLock);
  *start = m_rtStart;
  *stop = m_rtStop;
  *rate = m_dRateSeeking;
}

HRESULT CWaveSeeking::ChangeStart() {
  // Any position change restarts a running delivery from the new positions. Restart returns at
  // once when nothing is delivering.
  m_pParser->Restart();
  return S_OK;
}

HRESULT CWaveSeeking::ChangeStop() {
  m_pParser->Restart();
  return S_OK;
}

HRESULT CWaveSeeking::ChangeRate() {
  // Samples carry times at the normal rate; the rate goes downstream with the segment.
  m_pParser->Restart();
  return S_OK;
}

// ---- Filter ----------------------------------------------------------------------------------

CUnknown *CWaveParser::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CWaveParser *filter = new (std::nothrow) CWaveParser(outer, phr);
  if (!filter && phr) *phr = E_OUTOFMEMORY;
  return filter;
}

CWaveParser::CWaveParser(LPUNKNOWN outer, HRESULT *phr)
    : CBaseFilter("Wave Parser", outer, &m_csFilter, CLSID_WAVEParser, phr) {
  m_pInput = std::make_unique<CWaveParserInputPin>(this, &m_csFilter, phr);
  m_pOutput = std::make_unique<CWaveParserOutputPin>(this, &m_csFilter, phr);
  // The seeking object is aggregated into the filter's owner and uses its own lock, separate from
  // the filter lock.
  m_pSeeking = std::make_unique<CWaveSeeking>(this, GetOwner(), phr, &m_csSeeking);
}

CWaveParser::~CWaveParser() {
  // The delivery thread is stopped before Close releases the reader that thread reads from.
  StopDelivery();
  Close();
}

HRESULT CWaveParser::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin *CWaveParser::GetPin(int n) {
  if (n == 0) return m_pInput.get();
  if (n == 1) return m_pOutput.get();
  return nullptr;
}

// Close runs first, so reconnecting drops any earlier file. The reader is AddRef'd only after
// parsing succeeds, which leaves the filter closed on failure. Duration counts whole frames:
// 176400 bytes at block 4 and 44100 Hz give 44100 frames, which is 10,000,000 units.
HRESULT CWaveParser::Open(IAsyncReader *reader) {
  Close();
  LONGLONG total = 0, available = 0;
  HRESULT hr = reader->Length(&total, &available);
  if (FAILED(hr)) return hr;
  // Reads are clipped at the file length. Any SyncRead result other than S_OK gives -1, which
  // ParseWave treats as an invalid file.
  auto read = [reader, total](LONGLONG position, LONG length, BYTE *buffer) -> LONG {
    if (position >= total) return 0;
    length = static_cast<LONG>(std::min<LONGLONG>(length, total - position));
    return reader->SyncRead(position, length, buffer) == S_OK ? length : -1;
  };
  stock::WaveLayout layout;
  hr = stock::ParseWave(read, total, &layout);
  if (FAILED(hr)) return hr;
  m_layout = std::move(layout);
  reader->AddRef();
  m_pReader = reader;
  const WAVEFORMATEX *wfx = Format();
  m_pSeeking->SetDuration(TimeOfFrame(m_layout.dataLength / wfx->nBlockAlign));
  // Bumping the type version tells anything enumerating the output's types that the format has
  // changed.
  m_pOutput->IncrementTypeVersion();
  return S_OK;
}

void CWaveParser::Close() {
  if (m_pReader) {
    m_pReader->Release();
    m_pReader = nullptr;
  }
  m_layout = stock::WaveLayout();
  if (m_pSeeking) m_pSeeking->SetDuration(0);
}

// Times convert to frames rounding down. At 44100 Hz, t = 5,000,000 gives frame 22050. TimeOfFrame
// is the inverse.
LONGLONG CWaveParser::FrameOfTime(REFERENCE_TIME t) const { return llMulDiv(t, Format()->nSamplesPerSec, UNITS, 0); }

REFERENCE_TIME CWaveParser::TimeOfFrame(LONGLONG frame) const {
  return llMulDiv(frame, UNITS, Format()->nSamplesPerSec, 0);
}

STDMETHODIMP CWaveParser::Pause() {
  CAutoLock lock(&m_csFilter);
  bool starting = IsStopped();
  HRESULT hr = CBaseFilter::Pause();
  // Delivery starts only on the move out of Stopped, and only with a file open and the output
  // connected. Pausing a running graph does not start a second thread.
  if (SUCCEEDED(hr) && starting && m_pReader && m_pOutput->IsConnected()) {
    CAutoLock delivery(&m_csDelivery);
    StartDelivery();
  }
  return hr;
}

STDMETHODIMP CWaveParser::Stop() {
  // The flag is set before the base Stop decommits the allocator, so the delivery loop exits once
  // its buffer request fails.
  m_bStopDelivery = true;
  HRESULT hr = CBaseFilter::Stop();  // decommits the allocator: a waiting delivery wakes
  // The delivery lock is taken only after the base Stop. A thread blocked waiting for a buffer has
  // been released by then.
  CAutoLock delivery(&m_csDelivery);
  StopDelivery();
  return hr;
}

void CWaveParser::StartDelivery() {
  // At most one delivery thread exists; a second start is ignored.
  if (m_thread.joinable()) return;
  m_bStopDelivery = false;
  m_thread = std::thread([this] { Deliver(); });
}

void CWaveParser::StopDelivery() {
  m_bStopDelivery = true;
  if (m_thread.joinable()) {
    // Decommitting makes a blocked GetDeliveryBuffer fail, so the join does not wait forever.
    if (IMemAllocator *allocator = m_pOutput->Allocator()) allocator->Decommit();
    m_thread.join();
  }
  // The flag is cleared after the join, so a later StartDelivery begins unflagged.
  m_bStopDelivery = false;
}

// Downstream is flushed around the thread stop. The allocator that StopDelivery decommitted is
// committed again, then delivery restarts from the new positions. If the commit fails, delivery
// stays stopped.
void CWaveParser::Restart() {
  CAutoLock delivery(&m_csDelivery);
  if (!m_thread.joinable()) return;  // not delivering: the positions apply at the next start
  m_pOutput->DeliverBeginFlush();
  StopDelivery();
  m_pOutput->DeliverEndFlush();
  if (IMemAllocator *allocator = m_pOutput->Allocator()) {
    if (FAILED(allocator->Commit())) return;
  }
  StartDelivery();
}

void CWaveParser::Deliver() {
  REFERENCE_TIME start = 0, stop = 0;
  double rate = 1.0;
  m_pSeeking->Positions(&start, &stop, &rate);
  const WAVEFORMATEX *wfx = Format();
  const LONG block = wfx->nBlockAlign;
  const LONGLONG totalFrames = m_layout.dataLength / block;
  LONGLONG frame = std::clamp<LONGLONG>(FrameOfTime(start), 0, totalFrames);
  // The stop position rounds up to a whole frame. At 44100 Hz, a stop of 1 unit includes frame 0,
  // giving endFrame 1. The end is clamped to be no earlier than the first frame.
  LONGLONG endFrame = std::clamp<LONGLONG>(llMulDiv(stop, wfx->nSamplesPerSec, UNITS, UNITS - 1), frame, totalFrames);
  m_pOutput->DeliverNewSegment(start, stop, rate);
  bool first = true;
  while (!m_bStopDelivery) {
    if (frame >= endFrame) {
      m_pOutput->DeliverEndOfStream();
      return;
    }
    IMediaSample *sample = nullptr;
    if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return;
    // Each sample carries as many whole blocks as its buffer holds, limited by the frames left
    // before endFrame.
    LONGLONG frames = std::min<LONGLONG>(sample->GetSize() / block, endFrame - frame);
    BYTE *data = nullptr;
    // A buffer smaller than one block gives zero frames, which is handled as a read failure.
    HRESULT hr = frames > 0 ? sample->GetPointer(&data) : E_UNEXPECTED;
    if (SUCCEEDED(hr))
      hr = m_pReader->SyncRead(m_layout.dataOffset + frame * block, static_cast<LONG>(frames * block), data);
    // S_FALSE from SyncRead, a short read, counts as failure here too.
    if (hr != S_OK) {
      sample->Release();
      // The file got shorter under us or cannot be read: the stream ends with an error.
      NotifyEvent(EC_ERRORABORT, FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), 0);
      return;
    }
    // Sample times are relative to the segment start. With start at 1 s, frame 44100 at 44100 Hz
    // is stamped 0.
    REFERENCE_TIME t0 = TimeOfFrame(frame) - start, t1 = TimeOfFrame(frame + frames) - start;
    LONGLONG m0 = frame, m1 = frame + frames;
    sample->SetTime(&t0, &t1);
    // Media times are the frame numbers that the sample spans.
    sample->SetMediaTime(&m0, &m1);
    sample->SetActualDataLength(static_cast<LONG>(frames * block));
    sample->SetSyncPoint(TRUE);
    // Only the first sample after each start or restart is marked as a discontinuity.
    sample->SetDiscontinuity(first);
    hr = m_pOutput->Deliver(sample);
    sample->Release();
    // If downstream refuses a sample, either with S_FALSE or an error, the thread ends without
    // sending end-of-stream.
    if (hr != S_OK) return;
    frame += frames;
    first = false;
  }
}
