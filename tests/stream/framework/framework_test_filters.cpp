/*
 * Builds MPEGSTREAMINFO test records and two test filters for the stream framework. Each Make
 * function allocates a record with a format block of the matching type and fills in fixed sample
 * values; FreeRecord releases both. CTestDemux copies records with AddRecord and turns them into
 * pins with BuildPins. Tests push packets with Queue and ask for end of stream with EndAfterQueue,
 * and both signal m_hWork; each FillAndDeliver step delivers at most one queued packet. CGateSink
 * records every sample its pin receives and can hold the delivering thread on a gate event until
 * the test lets it go.
 */
#include "framework_test_filters.h"

#include <cstring>

#include "filters/common/MpegControl.h"
#include "filters/common/PropertyConventions.h"

namespace fwtest {

// Copied into a separate buffer owned by each video record.
const BYTE kSequenceHeader[12] = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18};

namespace {
MPEGSTREAMINFO *NewRecord(BYTE id, BYTE sub) { return NewMpegStreamInfo(id, sub); }

// Shared body of both video builders. The format block belongs to the record, the sequence header
// is copied into a CoTaskMemAlloc buffer the record points to, and rate100 is stored in dwRate
// unchanged.
MPEGSTREAMINFO *Video(DWORD version, DWORD width, DWORD height, DWORD rate100, DWORD bitRate) {
  MPEGSTREAMINFO *r = NewRecord(0xE0, 0);
  auto *vf = reinterpret_cast<MPEG_VIDEO_FORMAT *>(AllocMpegStreamFormat(r, sizeof(MPEG_VIDEO_FORMAT)));
  vf->dwVersion = version;
  vf->dwWidth = width;
  vf->dwHeight = height;
  vf->dwChromaFormat = 1;
  vf->pSequenceHeader = static_cast<BYTE *>(CoTaskMemAlloc(sizeof(kSequenceHeader)));
  std::memcpy(vf->pSequenceHeader, kSequenceHeader, sizeof(kSequenceHeader));
  vf->cbSequenceHeader = sizeof(kSequenceHeader);
  r->dwRate = rate100;
  r->dwBitRate = bitRate;
  r->dwBufferBound = 46 * 1024;
  return r;
}
}  // namespace

// Version 1 sets no aspect, profile or level.
MPEGSTREAMINFO *MakeMpeg1Video(DWORD width, DWORD height, DWORD rate100, DWORD bitRate) {
  return Video(1, width, height, rate100, bitRate);
}

// Builds the version-2 record through Video, then reaches its format block through GetVideoFormat
// to add the three MPEG-2 fields.
MPEGSTREAMINFO *MakeMpeg2Video(DWORD width, DWORD height, DWORD rate100, DWORD bitRate, DWORD aspect, DWORD profile,
                               DWORD level) {
  MPEGSTREAMINFO *r = Video(2, width, height, rate100, bitRate);
  MPEG_VIDEO_FORMAT *vf = GetVideoFormat(r);
  vf->dwAspectRatio = aspect;
  vf->dwProfile = profile;
  vf->dwLevel = level;
  return r;
}

// Header words, mode extension, flags and start time are fixed values; only layer, rate, bit rate
// and mode come from the caller.
MPEGSTREAMINFO *MakeMpegAudio(BYTE streamId, DWORD layer, DWORD rate, DWORD bitRate, BYTE mode) {
  MPEGSTREAMINFO *r = NewRecord(streamId, 0);
  auto *af = reinterpret_cast<MPEG_AUDIO_FORMAT *>(AllocMpegStreamFormat(r, sizeof(MPEG_AUDIO_FORMAT)));
  af->dwLayer = layer;
  af->wHeader01 = 0xFFFD;
  af->wHeader23 = 0xB404;
  af->bMode = mode;
  af->bModeExtension = 2;
  af->wFlags = MPEG_AUDIO_FLAG_MPEG1 | MPEG_AUDIO_FLAG_NO_CRC;
  r->dwRate = rate;
  r->dwBitRate = bitRate;
  r->llStartTime = 0x123456789LL;
  r->dwBufferBound = 4096;
  return r;
}

// The AC-3, DTS and LPCM builders share one stream id and differ by subId and by the
// four-character achFormatId, which is copied without a terminator.
MPEGSTREAMINFO *MakeAc3(BYTE subId, DWORD rate, DWORD bitRate, DWORD acmod) {
  MPEGSTREAMINFO *r = NewRecord(0xBD, subId);
  std::memcpy(r->achFormatId, "AC-3", 4);
  auto *ac3 = reinterpret_cast<AC3_FORMAT *>(AllocMpegStreamFormat(r, sizeof(AC3_FORMAT)));
  ac3->dwFrameSize = 1792;
  ac3->dwAcmod = acmod;
  ac3->wSyncWord = 0x0B77;
  r->dwRate = rate;
  r->dwBitRate = bitRate;
  return r;
}

MPEGSTREAMINFO *MakeDts(BYTE subId, DWORD amode) {
  MPEGSTREAMINFO *r = NewRecord(0xBD, subId);
  // The explicit \0 fills DTS out to the four bytes copied.
  std::memcpy(r->achFormatId, "DTS\0", 4);
  auto *dts = reinterpret_cast<DTS_FORMAT *>(AllocMpegStreamFormat(r, sizeof(DTS_FORMAT)));
  dts->dwFrameSize = 2012;
  dts->dwSyncWord = 0x7FFE8001;
  dts->dwAmode = amode;
  r->dwRate = 48000;
  r->dwBitRate = 1536000;
  return r;
}

// Samples are fixed at 16 bits, so block align is channels * 2 and the byte rate is rate *
// channels * 2; 48000 Hz stereo gives 4 and 192000.
MPEGSTREAMINFO *MakeLpcm(BYTE subId, DWORD rate, WORD channels) {
  MPEGSTREAMINFO *r = NewRecord(0xBD, subId);
  std::memcpy(r->achFormatId, "LPCM", 4);
  auto *wfx = reinterpret_cast<WAVEFORMATEX *>(AllocMpegStreamFormat(r, sizeof(WAVEFORMATEX)));
  wfx->wFormatTag = WAVE_FORMAT_PCM;
  wfx->nChannels = channels;
  wfx->nSamplesPerSec = rate;
  wfx->wBitsPerSample = 16;
  wfx->nBlockAlign = static_cast<WORD>(channels * 2);
  wfx->nAvgBytesPerSec = rate * channels * 2;
  r->dwRate = rate;
  return r;
}

// Releases the record's owned parts first, then the record block itself.
void FreeRecord(MPEGSTREAMINFO *record) {
  FreeMpegStreamInfo(record);
  CoTaskMemFree(record);
}

// ---- CTestDemux ---------------------------------------------------------------------------
DEFINE_GUID(CLSID_TestDemux, 0x1D3C0F00, 0x1111, 0x4222, 0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);

// Auto-reset, so each SetEvent from Queue or EndAfterQueue wakes one WaitForWork.
CTestDemux::CTestDemux(HRESULT *phr) : CDemuxFilterBase("Test demux", nullptr, phr, CLSID_TestDemux) {
  m_hWork = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CTestDemux::~CTestDemux() { CloseHandle(m_hWork); }

// Returns the filter holding one reference, which the caller must release.
CTestDemux *CTestDemux::Create() {
  HRESULT hr = S_OK;
  auto *f = new CTestDemux(&hr);
  f->AddRef();
  return f;
}

// Stores a copy, so the caller still owns and frees its record.
void CTestDemux::AddRecord(const MPEGSTREAMINFO *record) { m_info.AddStreamRecordCopy(record); }

// Runs under the filter lock and rebuilds from scratch with one pin per record, passing the record
// index. If a pin fails it returns at once and keeps the pins already added.
HRESULT CTestDemux::BuildPins() {
  CAutoLock lock(FilterLock());
  DeleteAllPins();
  for (int i = 0; i < m_info.GetStreamCount(); ++i) {
    HRESULT hr = S_OK;
    auto *pin = new CMpegStreamPin("Stream pin", this, &hr, i == 0 ? u"Stream 0" : u"Stream n", i);
    if (FAILED(hr)) return hr;
    hr = AddPin(pin);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The packet is pushed under the lock before the event is set, so the worker finds it when it
// wakes.
void CTestDemux::Queue(Packet packet) {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.push_back(std::move(packet));
  }
  SetEvent(m_hWork);
}

// Only marks the request; end of stream is sent by FillAndDeliver once the queue has drained.
void CTestDemux::EndAfterQueue() {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_bEndAfterQueue = true;
  }
  SetEvent(m_hWork);
}

size_t CTestDemux::Pending() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_queue.size();
}

// Returns on queued work or on a request for the worker thread, whichever comes first; the result
// is not examined.
void CTestDemux::WaitForWork() {
  HANDLE handles[2] = {m_hWork, GetRequestHandle()};
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

// One worker step. With an empty queue and end requested, end of stream goes to every pin once,
// guarded by m_bEndSent. With nothing pending it blocks for work, and without a free sample it
// waits for one. Otherwise it pops one packet, tags the sample with the running byte position and
// hands it to its pin; for example, packets of 100 and 50 bytes get slot 0 values of 0 and 100.
HRESULT CTestDemux::FillAndDeliver() {
  ++steps;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_queue.empty()) {
      bool end = m_bEndAfterQueue && !m_bEndSent;
      m_bEndSent = m_bEndSent || end;
      if (end) {
        CAutoLock delivery(&m_csDelivery);
        for (int i = 0; i < GetPinCount(); ++i) GetStreamPin(i)->DeliverEndOfStream();
      }
    }
  }
  if (Pending() == 0) {
    WaitForWork();
    return S_OK;
  }
  IMediaSample *sample = nullptr;
  // AM_GBF_NOWAIT keeps GetFreeSample from blocking; the step returns after WaitForSampleOrRequest
  // and is tried again.
  if (GetFreeSample(&sample, nullptr, nullptr, AM_GBF_NOWAIT) != S_OK || !sample) {
    WaitForSampleOrRequest(FALSE, INFINITE);
    return S_OK;
  }
  // Serializes packet delivery with the end-of-stream delivery above, which takes the same lock.
  CAutoLock delivery(&m_csDelivery);
  Packet packet;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    packet = std::move(m_queue.front());
    m_queue.pop_front();
  }
  BYTE *buffer = nullptr;
  sample->GetPointer(&buffer);
  std::memcpy(buffer, packet.data.data(), packet.data.size());
  PrepareSample(sample, buffer, static_cast<LONG>(packet.data.size()));
  IKsPropertySet *attributes = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&attributes)))) {
    // Slot 0 carries the low 32 bits of the byte position before this packet; slot 1 is always 0.
    DWORD low = static_cast<DWORD>(position.load()), high = 0;
    attributes->Set(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT0, nullptr, 0, &low, 4);
    attributes->Set(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT1, nullptr, 0, &high, 4);
    attributes->Release();
  }
  position += static_cast<LONG>(packet.data.size());
  CMpegStreamPin *pin = StreamPin(packet.stream);
  // A stream index with no pin drops the sample and counts as success.
  HRESULT hr = pin ? pin->DeliverAt(sample, packet.time) : S_OK;
  sample->Release();
  // A refused delivery is counted, and the step waits for new work before returning the refusal.
  if (hr != S_OK) {
    ++refusals;
    WaitForWork();
  }
  return hr;
}

// The lifecycle hooks only count calls; workerThread keeps the id of the thread that ran
// OnThreadCreate.
HRESULT CTestDemux::OnThreadCreate() {
  ++creates;
  workerThread = GetCurrentThreadId();
  return S_OK;
}
HRESULT CTestDemux::OnThreadDestroy() {
  ++destroys;
  return S_OK;
}
HRESULT CTestDemux::OnThreadStartPlay() {
  ++startPlays;
  return S_OK;
}
HRESULT CTestDemux::OnThreadStop() {
  ++stops;
  return S_OK;
}

// Every write is refused: the control set reports the id as unsupported, and any other set reports
// the set as unsupported.
STDMETHODIMP CTestDemux::Set(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  return set == PROPSETID_MpegFilterControl ? E_PROP_ID_UNSUPPORTED : E_PROP_SET_UNSUPPORTED;
}

// Only the container-type property is readable. BeginPropertyGet checks the caller's buffer, and
// when it returns false its hr is returned as is; otherwise m_kind is copied out as a DWORD.
STDMETHODIMP CTestDemux::Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD cb, DWORD *returned) {
  if (set != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGCTRL_PROPERTY_CONTAINER_TYPE) return E_PROP_ID_UNSUPPORTED;
  HRESULT hr;
  if (!BeginPropertyGet(sizeof(DWORD), data, cb, returned, PropertyGetMode::NoSizeQuery, E_POINTER, &hr)) return hr;
  std::memcpy(data, &m_kind, sizeof(DWORD));
  return S_OK;
}

// Reports get-only support for the one property Get serves.
STDMETHODIMP CTestDemux::QuerySupported(REFGUID set, DWORD id, DWORD *support) {
  if (set != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGCTRL_PROPERTY_CONTAINER_TYPE) return E_PROP_ID_UNSUPPORTED;
  *support = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

// ---- CGateSink ------------------------------------------------------------------------------
CGateSinkPin::CGateSinkPin(CGateSink *filter, HRESULT *phr)
    : CBaseInputPin("Gate sink pin", filter, &filter->m_lock, phr, u"In"), m_pSink(filter) {}

// Passes the sample to the base class first and returns any non-S_OK result without recording it.
// Each accepted sample is recorded, with both slot values only when both reads succeed. m_entered
// then tells the test the sample arrived, and the thread blocks on m_gate; the result is whatever
// answer holds when the gate opens.
STDMETHODIMP CGateSinkPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  GateSample s{};
  s.length = sample->GetActualDataLength();
  s.timeResult = sample->GetTime(&s.start, &s.stop);
  s.sync = sample->IsSyncPoint() == S_OK;
  s.discontinuity = sample->IsDiscontinuity() == S_OK;
  IKsPropertySet *attributes = nullptr;
  if (SUCCEEDED(sample->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&attributes)))) {
    DWORD returned = 0;
    s.hasAttributes =
        attributes->Get(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT0, nullptr, 0, &s.slot0, 4, &returned) ==
            S_OK &&
        attributes->Get(PROPSETID_MpegSampleInfo, MPEGSAMPLE_PROPERTY_SLOT1, nullptr, 0, &s.slot1, 4, &returned) ==
            S_OK;
    attributes->Release();
  }
  {
    std::lock_guard<std::mutex> lock(m_pSink->m_dataLock);
    m_pSink->m_samples.push_back(s);
  }
  SetEvent(m_pSink->m_entered);
  WaitForSingleObject(m_pSink->m_gate, INFINITE);
  return m_pSink->answer.load();
}

// m_gate is manual-reset and starts open, so Receive passes straight through until a test resets
// it; m_entered is auto-reset and gives one signal per received sample.
CGateSink::CGateSink(bool fileSink)
    : CBaseFilter("Gate sink", nullptr, &m_lock, GUID_NULL), m_fileSink(fileSink), m_pin(this, nullptr) {
  m_gate = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  m_entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CGateSink::~CGateSink() {
  CloseHandle(m_gate);
  CloseHandle(m_entered);
}

CGateSink *CGateSink::Create(bool fileSink) {
  auto *s = new CGateSink(fileSink);
  s->AddRef();
  return s;
}

// The file sink interfaces are exposed only when the sink was created with fileSink true.
HRESULT CGateSink::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (m_fileSink && riid == IID_IFileSinkFilter2) return GetInterface(static_cast<IFileSinkFilter2 *>(this), ppv);
  if (m_fileSink && riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Returns a copy taken under m_dataLock, so the caller can read it while Receive keeps appending.
std::vector<GateSample> CGateSink::Samples() {
  std::lock_guard<std::mutex> lock(m_dataLock);
  return m_samples;
}

}  // namespace fwtest
