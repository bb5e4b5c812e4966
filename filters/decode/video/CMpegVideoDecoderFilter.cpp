// The video decoder filter: creation, streaming, the input buffer and the
// worker thread that decodes, stamps and delivers pictures.
#include "filters/decode/video/CMpegVideoDecoderFilter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

namespace {

// The worker thread object: its procedure is the filter's.
}  // namespace

class CVideoDecoderWorker : public CAMThread {
 public:
  explicit CVideoDecoderWorker(CMpegVideoDecoderFilter *filter) : m_pFilter(filter) {}
  DWORD ThreadProc() override { return m_pFilter->WorkerProc(); }

 private:
  CMpegVideoDecoderFilter *m_pFilter;
};

// ---- Output pin --------------------------------------------------------------------------------------

CVideoDecoderOutputPin::CVideoDecoderOutputPin(CMpegVideoDecoderFilter *filter, HRESULT *phr)
    : CTransformOutputPin("Transform output pin", filter, phr, u"XForm Out"), m_pDecoder(filter) {}

HRESULT CVideoDecoderOutputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
  return CTransformOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CVideoDecoderOutputPin::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (code != EC_REPAINT) return E_NOTIMPL;
  return static_cast<IMediaEventSink *>(m_pDecoder)->Notify(code, param1, param2);
}

// ---- Creation ----------------------------------------------------------------------------------------

CUnknown *CMpegVideoDecoderFilter::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  return CreateComObject<CMpegVideoDecoderFilter>(outer, phr);
}

CMpegVideoDecoderFilter::CMpegVideoDecoderFilter(LPUNKNOWN outer, HRESULT *phr)
    : CTransformFilter("Quorbelline MPEG Video Decoder filter", outer, CLSID_MPEGVIDEO_DECODER),
      m_coreSource(static_cast<IStreamDataSource *>(this), &m_pBuffer) {
  m_pCore.reset(new (std::nothrow) CMpegVideoDecoderCore(&m_coreSource));
  if (!m_pCore && phr) *phr = E_OUTOFMEMORY;
  ReadSettings();
  m_dwLevel = 7;
}

CMpegVideoDecoderFilter::~CMpegVideoDecoderFilter() {
  CloseWorker(VDREQ_STOP);
  ReleaseHeldSample();
  FreeInputBuffer();
}

HRESULT CMpegVideoDecoderFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_ISampleGrabber) return GetInterface(static_cast<ISampleGrabber *>(this), ppv);
  if (riid == IID_IStreamDataSource) return GetInterface(static_cast<IStreamDataSource *>(this), ppv);
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
  if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin *CMpegVideoDecoderFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("Transform input pin", this, &hr, u"XForm In");
    if (!m_pInput) return nullptr;
    if (FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
    m_pOutput = new (std::nothrow) CVideoDecoderOutputPin(this, &hr);
    if (!m_pOutput || FAILED(hr)) {
      delete m_pOutput;
      m_pOutput = nullptr;
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

HRESULT CMpegVideoDecoderFilter::Transform(IMediaSample *, IMediaSample *) { return S_OK; }

HRESULT CMpegVideoDecoderFilter::CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) {
  (void)direction;
  if (receivePin) {
    PIN_INFO info{};
    if (SUCCEEDED(receivePin->QueryPinInfo(&info)) && info.pFilter) {
      FILTER_INFO finfo{};
      if (SUCCEEDED(info.pFilter->QueryFilterInfo(&finfo)) && finfo.pGraph) finfo.pGraph->Release();
      info.pFilter->Release();
    }
  }
  return S_OK;
}

void CMpegVideoDecoderFilter::ReadSettings() {
  m_bGrey = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Multimedia\\ActiveMovie Filters\\Sample MPEG Video Decoder",
                    0, KEY_READ, &key) != ERROR_SUCCESS)
    return;
  DWORD value = 0, size = sizeof(value), type = 0;
  if (RegQueryValueExW(key, u"GreyScale", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(value))
    m_bGrey = value != 0;
  RegCloseKey(key);
}

// ---- Streaming ---------------------------------------------------------------------------------------

STDMETHODIMP CMpegVideoDecoderFilter::Stop() {
  // A Receive waiting for room in the input buffer must not hold the receive
  // lock that the base's Stop takes.
  m_evAbort.Set();
  return CTransformFilter::Stop();
}

HRESULT CMpegVideoDecoderFilter::AllocateInputBuffer() {
  const LONGLONG vbv = (static_cast<LONGLONG>(std::max<LONG>(m_seq.bufferBytes, 0)) + 65535) / 65536 * 65536;
  const LONGLONG size = 3 * std::max<LONGLONG>(vbv, 2LL * m_cbInputAllocator);
  // Without either figure a megabyte holds several pictures of the common
  // profiles; a damaged buffer-size field cannot ask for more than 64 MB.
  const LONGLONG want = std::min<LONGLONG>(size > 0 ? size : 1 << 20, 64LL << 20);
  CAutoLock lock(&m_csInput);
  if (m_pBuffer && m_cbBuffer == want) return S_OK;
  delete[] m_pBuffer;
  m_pBuffer = new (std::nothrow) BYTE[static_cast<size_t>(want)];
  m_cbBuffer = m_pBuffer ? static_cast<LONG>(want) : 0;
  m_nStart = m_nLength = 0;
  m_times.clear();
  m_positions.clear();
  return m_pBuffer ? S_OK : E_OUTOFMEMORY;
}

void CMpegVideoDecoderFilter::FreeInputBuffer() {
  CAutoLock lock(&m_csInput);
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_cbBuffer = 0;
  m_nStart = m_nLength = 0;
  m_times.clear();
  m_positions.clear();
}

HRESULT CMpegVideoDecoderFilter::StartWorker() {
  if (m_pWorker && m_pWorker->ThreadExists()) return S_OK;
  m_pWorker.reset(new (std::nothrow) CVideoDecoderWorker(this));
  if (!m_pWorker || !m_pWorker->Create()) {
    m_pWorker.reset();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CMpegVideoDecoderFilter::CloseWorker(DWORD request) {
  if (!m_pWorker) return;
  if (m_pWorker->ThreadExists()) {
    m_pWorker->CallWorker(request);
    m_pWorker->Close();
  }
  m_pWorker.reset();
}

HRESULT CMpegVideoDecoderFilter::StartStreaming() {
  CAutoLock lock(&m_csFilter);
  if (!m_pCore) return E_UNEXPECTED;
  m_evAbort.Reset();
  IMemAllocator *allocator = nullptr;
  if (m_pInput && SUCCEEDED(m_pInput->GetAllocator(&allocator)) && allocator) {
    ALLOCATOR_PROPERTIES props{};
    if (SUCCEEDED(allocator->GetProperties(&props))) m_cbInputAllocator = props.cbBuffer;
    allocator->Release();
  }
  if (m_seq.headerLength > 0) {
    if (FAILED(AllocateInputBuffer())) {
      m_pCore.reset();
      return E_OUTOFMEMORY;
    }
  }
  m_llTimeOffset = -1;
  m_llLateness = 0;
  m_dwLevel = 7;
  m_bDiscontinuityPending = true;
  ResetDecoding(true);
  if (m_pBuffer && m_cbBuffer > 0) return StartWorker();
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::StopStreaming() {
  CAutoLock lock(&m_csFilter);
  CAutoLock receive(&m_csReceive);
  CloseWorker(VDREQ_STOP);
  ReleaseHeldSample();
  FreeInputBuffer();
  return S_OK;
}

void CMpegVideoDecoderFilter::ResetDecoding(bool full) {
  const bool worker = m_pWorker && m_pWorker->ThreadExists();
  if (worker) m_pWorker->CallWorker(VDREQ_HOLD);
  {
    CAutoLock input(&m_csInput);
    m_nStart = 0;
    m_nLength = 0;
    if (m_pBuffer && m_seq.headerLength > 0 && m_seq.headerLength <= m_cbBuffer) {
      // Decoding restarts at a sequence header.
      std::memcpy(m_pBuffer, m_seq.header, static_cast<size_t>(m_seq.headerLength));
      m_nLength = m_seq.headerLength;
    }
    m_times.clear();
    m_positions.clear();
  }
  m_llBaseTime = kUnsetTime;
  m_llLastStop = kUnsetTime;
  m_llAccumulated = 0;
  ReleaseHeldSample();
  if (m_pCore) {
    m_pCore->ResetBitReader();
    if (full)
      m_pCore->FreeFrames();
    else
      m_pCore->InvalidatePictures();
  }
  if (worker) m_pWorker->CallWorker(VDREQ_RESUME);
}

void CMpegVideoDecoderFilter::ReleaseHeldSample() {
  CAutoLock lock(&m_csHeld);
  if (m_pHeldSample) {
    m_pHeldSample->Release();
    m_pHeldSample = nullptr;
  }
  // A repaint that came after the worker decided not to repeat this picture
  // must not send the next one twice.
  m_bRepaintPending = false;
  m_evRepaint.Reset();
}

// ---- Upstream: Receive, end of stream, flushing ---------------------------------------------------------

HRESULT CMpegVideoDecoderFilter::Receive(IMediaSample *sample) {
  if (!m_pCore) return E_UNEXPECTED;
  const LONG length = sample->GetActualDataLength();
  if (length < 1) return S_OK;
  BYTE *data = nullptr;
  if (m_seq.headerLength == 0) {
    if (FAILED(sample->GetPointer(&data)) || !data) return E_UNEXPECTED;
    SequenceHeaderInfo info;
    // Not yet a header: the next sample tries again.
    if (ParseSequenceHeader(data, length, &info)) {
      info.kind = m_seq.kind;
      // A running worker reads the record: hold it meanwhile.
      const bool worker = m_pWorker && m_pWorker->ThreadExists();
      if (worker) m_pWorker->CallWorker(VDREQ_HOLD);
      m_seq = info;
      if (worker) m_pWorker->CallWorker(VDREQ_RESUME);
    }
  }
  if (!m_pBuffer) {
    if (FAILED(AllocateInputBuffer())) {
      m_pCore.reset();
      return E_OUTOFMEMORY;
    }
    ResetDecoding(true);
    if (FAILED(StartWorker())) return E_OUTOFMEMORY;
  } else if (!m_pWorker || !m_pWorker->ThreadExists()) {
    // Data after an end of stream (a seek that sent no discontinuity) needs
    // a worker again, or it would only fill the buffer.
    if (FAILED(StartWorker())) return E_OUTOFMEMORY;
  }
  if (sample->IsDiscontinuity() == S_OK) {
    CloseWorker(VDREQ_STOP);
    ResetDecoding(true);
    m_bDiscontinuityPending = true;
    if (FAILED(StartWorker())) return E_OUTOFMEMORY;
  }
  if (!data && (FAILED(sample->GetPointer(&data)) || !data)) return E_UNEXPECTED;
  QueueSampleTime(sample);
  QueueSamplePosition(sample, length);
  return CopySampleData(data, length);
}

void CMpegVideoDecoderFilter::QueueSampleTime(IMediaSample *sample) {
  if (sample->IsSyncPoint() != S_OK) return;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT hr = sample->GetTime(&start, &stop);
  if (FAILED(hr) || start < 0) start = 0;
  LONGLONG streamTime = -1;
  IKsPropertySet *props = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) && props) {
    DWORD lo = 0, hi = 0, got = 0;
    if (props->Get(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT4, nullptr, 0, &lo, 4, &got) == S_OK &&
        props->Get(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT5, nullptr, 0, &hi, 4, &got) == S_OK)
      streamTime = static_cast<LONGLONG>((static_cast<ULONGLONG>(hi) << 32) | lo);
    props->Release();
  }
  CAutoLock lock(&m_csInput);
  m_times.push_back({start, static_cast<LONGLONG>(m_nStart) + m_nLength, streamTime});
}

void CMpegVideoDecoderFilter::QueueSamplePosition(IMediaSample *sample, LONG length) {
  IKsPropertySet *props = nullptr;
  if (FAILED(sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) || !props) return;
  DWORD lo = 0, hi = 0, got = 0;
  const bool ok = props->Get(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT0, nullptr, 0, &lo, 4, &got) == S_OK &&
                  props->Get(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT1, nullptr, 0, &hi, 4, &got) == S_OK;
  props->Release();
  if (!ok) return;
  CAutoLock lock(&m_csInput);
  m_positions.push_back({static_cast<LONGLONG>((static_cast<ULONGLONG>(hi) << 32) | lo), length,
                         static_cast<LONGLONG>(m_nStart) + m_nLength});
}

HRESULT CMpegVideoDecoderFilter::CopySampleData(const BYTE *data, LONG length) {
  while (length > 0) {
    LONG copied = 0;
    {
      CAutoLock lock(&m_csInput);
      if (!m_pBuffer) return S_FALSE;
      const LONG room = m_cbBuffer - (m_nStart + m_nLength);
      copied = std::min(room, length);
      if (copied > 0) {
        std::memcpy(m_pBuffer + m_nStart + m_nLength, data, static_cast<size_t>(copied));
        m_nLength += copied;
      }
    }
    if (copied > 0) {
      data += copied;
      length -= copied;
      m_evDataAdded.Set();
      continue;
    }
    // Full: wait for the worker to make room, or for a flush or stop.
    HANDLE handles[2] = {m_evSpaceFreed, m_evAbort};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return S_FALSE;
  }
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::EndOfStream() {
  if (!m_pCore) return VFW_E_WRONG_STATE;
  // The worker decodes what is buffered and outputs the last picture first.
  CloseWorker(VDREQ_EXIT);
  ResetDecoding(true);
  return CTransformFilter::EndOfStream();
}

HRESULT CMpegVideoDecoderFilter::BeginFlush() {
  m_evAbort.Set();
  return CTransformFilter::BeginFlush();
}

HRESULT CMpegVideoDecoderFilter::EndFlush() {
  if (m_pWorker && m_pWorker->ThreadExists()) ResetDecoding(false);
  m_llTimeOffset = -1;
  m_evAbort.Reset();
  return CTransformFilter::EndFlush();
}

HRESULT CMpegVideoDecoderFilter::AlterQuality(Quality q) {
  m_llLateness = q.Late;
  DWORD level = m_dwLevel & 0x3F;
  if (q.Late <= 750000) {
    level = level == 1 ? 3 : 7;
  } else if (q.Late <= 2310000) {
    level = 3;
  } else {
    level = level == 7 ? 3 : 1;
  }
  m_dwLevel = level | 1;
  return S_OK;
}

// ---- IStreamDataSource (the worker's core) ------------------------------------------------------------

STDMETHODIMP CMpegVideoDecoderFilter::FillBuffer(BYTE **ppRead, BYTE **ppEnd) {
  if (!ppRead || !ppEnd) return E_POINTER;
  // Only the worker's core calls this (the worker object exists while it runs).
  if (!m_pWorker) return S_FALSE;
  for (;;) {
    BYTE *writeEnd;
    {
      CAutoLock lock(&m_csInput);
      if (!m_pBuffer) return S_FALSE;
      writeEnd = m_pBuffer + m_nStart + m_nLength;
      if (*ppEnd < writeEnd) {
        *ppEnd = writeEnd;
        return S_OK;
      }
      if (m_nStart + m_nLength >= m_cbBuffer) {
        // Full: give back what the core has read, then wait for more.
        BYTE *before = *ppRead;
        CompactInput(ppRead);
        *ppEnd = m_pBuffer + m_nStart + m_nLength;
        // Nothing could be freed: the unread data alone fills the buffer.
        if (*ppRead == before && m_nStart == 0 && m_nLength >= m_cbBuffer) return S_FALSE;
      }
    }
    HANDLE handles[2] = {m_evDataAdded, m_pWorker->GetRequestHandle()};
    const DWORD which = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      const DWORD request = m_pWorker->GetRequestParam();
      if (request == VDREQ_HOLD || request == VDREQ_STOP || request == VDREQ_EXIT) return S_FALSE;
      m_pWorker->Reply(0);
    }
  }
}

STDMETHODIMP CMpegVideoDecoderFilter::GetPictureLayout(BYTE **, LONG *, LONG *, LONG *, LONG *) { return E_NOTIMPL; }

STDMETHODIMP CMpegVideoDecoderFilter::GetTimeStamp(LONGLONG *pTime, LONGLONG *pStreamTime, LONGLONG offset) {
  CAutoLock lock(&m_csInput);
  bool found = false;
  TimeRecord last{};
  while (!m_times.empty() && m_times.front().offset <= offset) {
    last = m_times.front();
    m_times.pop_front();
    found = true;
  }
  if (!found) return S_FALSE;
  if (pTime) *pTime = last.start;
  if (pStreamTime) *pStreamTime = last.streamTime;
  return S_OK;
}

STDMETHODIMP CMpegVideoDecoderFilter::GetSourcePosition(LONGLONG *pPosition, LONGLONG offset) {
  CAutoLock lock(&m_csInput);
  for (size_t i = 0; i < m_positions.size(); ++i) {
    const PositionRecord &r = m_positions[i];
    if (offset >= r.offset && offset < r.offset + r.length) {
      if (pPosition) *pPosition = r.position + (offset - r.offset);
      if (i > 0) m_positions.pop_front();
      return S_OK;
    }
  }
  if (pPosition) *pPosition = -1;
  return S_FALSE;
}

// Called under m_csInput.
void CMpegVideoDecoderFilter::CompactInput(BYTE **readPointer) {
  if (readPointer && *readPointer) {
    const LONG consumed = static_cast<LONG>(std::clamp<LONGLONG>(*readPointer - (m_pBuffer + m_nStart), 0, m_nLength));
    m_nStart += consumed;
    m_nLength -= consumed;
  }
  if (m_nStart == 0) return;
  const LONG shift = m_nStart;
  std::memmove(m_pBuffer, m_pBuffer + shift, static_cast<size_t>(m_nLength));
  m_nStart = 0;
  for (TimeRecord &r : m_times) r.offset -= shift;
  for (PositionRecord &r : m_positions) r.offset -= shift;
  if (readPointer && *readPointer) *readPointer -= shift;
  m_evSpaceFreed.Set();
}

void CMpegVideoDecoderFilter::ConsumeInput(const BYTE *readPointer) {
  CAutoLock lock(&m_csInput);
  if (!m_pBuffer) return;
  const LONGLONG consumed = std::clamp<LONGLONG>(readPointer - (m_pBuffer + m_nStart), 0, m_nLength);
  m_nStart += static_cast<LONG>(consumed);
  m_nLength -= static_cast<LONG>(consumed);
  m_evSpaceFreed.Set();
}

// ---- The worker ---------------------------------------------------------------------------------------

DWORD CMpegVideoDecoderFilter::WorkerProc() {
  CAMThread *thread = m_pWorker.get();
  for (;;) {
    DWORD request = 0;
    if (thread->CheckRequest(&request)) {
      if (request == VDREQ_STOP) {
        thread->Reply(0);
        return 0;
      }
      if (request == VDREQ_EXIT) {
        Drain();
        thread->Reply(0);
        return 0;
      }
      if (request == VDREQ_HOLD) {
        thread->Reply(0);
        for (;;) {
          request = thread->GetRequest();
          if (request != VDREQ_HOLD) break;
          thread->Reply(0);
        }
        // The first other request is answered by FillBuffer (or below).
        if (request == VDREQ_STOP || request == VDREQ_EXIT) continue;
        thread->Reply(0);
        continue;
      }
      thread->Reply(0);
      continue;
    }
    DecodeAndDeliver(m_dwLevel);
  }
}

HRESULT CMpegVideoDecoderFilter::GetOutputBuffer(IMediaSample **sample, BYTE **data) {
  *sample = nullptr;
  REFERENCE_TIME start = m_llLastStop == kUnsetTime ? 0 : m_llLastStop;
  REFERENCE_TIME stop = start + m_seq.framePeriod;
  IMediaSample *out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, &start, &stop, 0);
  if (FAILED(hr)) return hr;
  BYTE *p = nullptr;
  hr = out->GetPointer(&p);
  if (FAILED(hr) || !p) {
    out->Release();
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  AM_MEDIA_TYPE *type = nullptr;
  if (out->GetMediaType(&type) == S_OK && type) {
    // The renderer changed surfaces: packing and geometry follow before the
    // copy. The type must pass the connection's check, and a type whose
    // bitmap does not fit the buffer (whatever its biSizeImage says) is never
    // written.
    const BITMAPINFOHEADER *bi = GetBitmapInfoHeader(type);
    if (!bi || CheckTransform(&m_pInput->CurrentMediaType(), AsCMediaType(type)) != S_OK ||
        static_cast<LONGLONG>(GetBitmapSize(bi)) > out->GetSize()) {
      DeleteMediaType(type);
      out->Release();
      return VFW_E_BUFFER_OVERFLOW;
    }
    {
      CAutoLock lock(&m_csOutputType);
      m_pOutput->CBaseOutputPin::SetMediaType(AsCMediaType(type));
    }
    TakeOutputType(type);
    DeleteMediaType(type);
  }
  *sample = out;
  *data = p;
  return S_OK;
}

HRESULT CMpegVideoDecoderFilter::DeliverPicture(IMediaSample *sample) {
  CAutoLock lock(&m_csDelivery);
  const LONGLONG offset = m_llTimeOffset;
  if (offset >= 0) {
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) {
      start -= offset;
      stop -= offset;
      sample->SetTime(&start, &stop);
    }
  }
  return m_pOutput->Deliver(sample);
}

HRESULT CMpegVideoDecoderFilter::DecodeAndDeliver(DWORD mode) {
  CMpegVideoDecoderCore *core = m_pCore.get();
  BYTE *read;
  {
    CAutoLock lock(&m_csInput);
    if (!m_pBuffer) return S_FALSE;
    read = m_pBuffer + m_nStart;
    core->SetInput(read, read + m_nLength);
  }
  core->SetModeWord(mode);
  int result;
  try {
    result = core->DecodeStep();
  } catch (...) {
    result = 2;
  }
  HRESULT hr = S_OK;
  IMediaSample *sample = nullptr;
  BYTE *out = nullptr;
  const bool skipped = core->GetSkipFlag();
  if (!skipped && core->HasOutputPicture()) {
    hr = GetOutputBuffer(&sample, &out);
    // A buffer whose type cannot be written loses this picture only.
    if (hr == VFW_E_BUFFER_OVERFLOW) hr = S_OK;
    if (FAILED(hr)) result = 8;
  }
  if (result == 0) {
    if (skipped && m_llLateness.load() > m_seq.framePeriod) m_llLateness -= m_seq.framePeriod;
    const LONGLONG t = core->GetPictureTime(false);
    if (t >= 0) {
      m_llBaseTime = t;
      m_llAccumulated = 0;
    }
    const LONGLONG duration = static_cast<LONGLONG>(core->GetRepeatFactor() * m_seq.framePeriod);
    if (sample) {
      if (m_llBaseTime == kUnsetTime) {
        m_llBaseTime = std::max<LONGLONG>(core->GetPictureTime(true), 0);
        m_llAccumulated = 0;
      }
      if (m_llLastStop == kUnsetTime) m_llLastStop = m_llBaseTime;
      REFERENCE_TIME start = m_llLastStop;
      REFERENCE_TIME stop = std::max<LONGLONG>(m_llBaseTime + m_llAccumulated + duration, start);
      CopyOutput(out, sample->GetSize());
      // A long gap (a missing time stamp, a jump) shows the picture for ten periods at most.
      if (stop - start > 10 * m_seq.framePeriod) stop = start + 10 * m_seq.framePeriod;
      for (;;) {
        sample->SetDiscontinuity(m_bDiscontinuityPending ? TRUE : FALSE);
        sample->SetSyncPoint(TRUE);
        sample->SetActualDataLength(std::min(OutputImageSize(), sample->GetSize()));
        sample->SetTime(&start, &stop);
        {
          CAutoLock lock(&m_csHeld);
          if (m_pHeldSample) m_pHeldSample->Release();
          m_pHeldSample = sample;
          sample->AddRef();
        }
        hr = DeliverPicture(sample);
        if (FAILED(hr) || hr == S_FALSE) break;
        bool again;
        {
          CAutoLock lock(&m_csHeld);
          again = m_bRepaintPending;
        }
        if (!again) break;
        // The repaint's flush reaches the renderer before the picture goes
        // again; releasing the held sample ends the request.
        m_evRepaint.Wait(INFINITE);
        ReleaseHeldSample();
        sample->Release();
        sample = nullptr;
        if (FAILED(GetOutputBuffer(&sample, &out))) break;
        CopyOutput(out, sample->GetSize());
      }
      m_bDiscontinuityPending = false;
      m_llLastStop = stop;
    }
    m_llAccumulated += duration;
  } else if (result == 8) {
    // The output-buffer failure is the step's result.
  } else {
    NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, 0, 0);
  }
  if (sample) sample->Release();
  ReleaseHeldSample();
  BYTE *after = core->GetReadPointer();
  {
    CAutoLock lock(&m_csInput);
    if (m_pBuffer) {
      BYTE *base = m_pBuffer + m_nStart;
      // A picture larger than the whole buffer can never complete: drop it
      // rather than wait for room that never comes.
      if (result != 0 && after <= base && m_nStart + m_nLength >= m_cbBuffer) after = base + m_nLength;
    }
  }
  ConsumeInput(after);
  {
    CAutoLock lock(&m_csInput);
    if (m_pBuffer) CompactInput(nullptr);
  }
  return result == 8 ? hr : S_OK;
}

void CMpegVideoDecoderFilter::Drain() {
  for (;;) {
    LONG before;
    {
      CAutoLock lock(&m_csInput);
      if (!m_pBuffer || m_nLength <= 0) break;
      before = m_nLength;
    }
    HRESULT hr = DecodeAndDeliver(m_dwLevel);
    CAutoLock lock(&m_csInput);
    if (FAILED(hr) || m_nLength >= before) break;
    if (m_nLength <= 9) {
      m_nStart += m_nLength;
      m_nLength = 0;
      break;
    }
  }
  DecodeAndDeliver(CMpegVideoDecoderCore::MODE_OUTPUT_LAST);
}

// ---- IMediaEventSink ---------------------------------------------------------------------------------

STDMETHODIMP CMpegVideoDecoderFilter::Notify(LONG code, LONG_PTR, LONG_PTR) {
  if (code != EC_REPAINT) return E_NOTIMPL;
  bool held;
  {
    CAutoLock lock(&m_csHeld);
    held = m_pHeldSample != nullptr;
    if (held) m_bRepaintPending = true;
  }
  if (!held) return S_OK;
  m_pOutput->DeliverBeginFlush();
  m_pOutput->DeliverEndFlush();
  CAutoLock lock(&m_csHeld);
  // Unless the picture was released meanwhile.
  if (m_bRepaintPending) m_evRepaint.Set();
  return S_OK;
}
