// The multiplexer filter: pins, run states, the delivery step and seeking.
#include "filters/mux/CMpegMuxFilter.h"

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "filters/common/GraphHelpers.h"

namespace {

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}, {&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM},
                                              {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System}};
const AMOVIESETUP_MEDIATYPE kVideoPreviewTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kAudioPreviewTypes[] = {{&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kSubtitlePreviewTypes[] = {{&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DVD_SUBPICTURE}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Streams Input", FALSE, FALSE, FALSE, TRUE, &CLSID_NULL, nullptr, 2, kInputTypes},
    {u"Stream Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kOutputTypes},
    {u"Video Preview", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kVideoPreviewTypes},
    {u"Audio Preview", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kAudioPreviewTypes},
    {u"Subtitle Preview", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kSubtitlePreviewTypes},
};

std::u16string InputPinName(int index) {
  std::u16string name = u"Mpeg Stream In ";
  for (char c : std::to_string(index)) name += static_cast<char16_t>(c);
  return name;
}

}  // namespace

const AMOVIESETUP_FILTER sudBendimar = {&CLSID_Bendimar, u"Quorbelline Mpeg Multiplex", 0x200000,
                                        sizeof(kPins) / sizeof(kPins[0]), kPins};

// ---- the delivery lock ---------------------------------------------------------------

void CDeliveryLock::Lock() {
  const DWORD self = GetCurrentThreadId();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return;
  }
  bool owned = false;
  for (int i = 0; i < 400 && !owned; ++i) {
    owned = m_mutex.try_lock();
    if (!owned) std::this_thread::yield();
  }
  if (!owned) m_mutex.lock();
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
}

void CDeliveryLock::Unlock() {
  if (--m_depth == 0) {
    m_owner.store(0, std::memory_order_relaxed);
    m_mutex.unlock();
  }
}

// ---- construction -------------------------------------------------------------------

CUnknown *Bendimar::CreateInstance(LPUNKNOWN outer, HRESULT *phr) { return CreateComObject<Bendimar>(outer, phr); }

Bendimar::Bendimar(LPUNKNOWN outer, HRESULT *phr)
    : CBaseFilter("Mpeg Multiplex filter", outer, &m_csFilter, CLSID_Bendimar, phr) {
  CMuxEngine::Reset();
}

Bendimar::~Bendimar() {
  EndMonitors();
  for (int i = 0; i < MAX_INPUTS; ++i) {
    SetStream(i, nullptr);
    delete m_inputs[i];
  }
  delete m_pOutput;
  for (CMuxPreviewPin *pin : m_pPreview) delete pin;
}

HRESULT Bendimar::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages *>(this), ppv);
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

const AMOVIESETUP_FILTER *Bendimar::GetSetupData() { return &sudBendimar; }

STDMETHODIMP Bendimar::GetPages(CAUUID *pages) {
  CheckPointer(pages, E_POINTER);
  pages->cElems = 0;
  pages->pElems = static_cast<GUID *>(CoTaskMemAlloc(2 * sizeof(GUID)));
  if (!pages->pElems) return E_OUTOFMEMORY;
  pages->pElems[0] = CLSID_MultiplexPropertyPage;
  pages->pElems[1] = CLSID_MultiplexMonitorPage;
  pages->cElems = 2;
  return S_OK;
}

// ---- pins ----------------------------------------------------------------------------

bool Bendimar::CreatePins() {
  HRESULT hr = S_OK;
  m_pOutput = new (std::nothrow) CMuxOutputPin(this, &m_csFilter, &hr);
  static const char16_t *const kPreviewNames[3] = {u"Video Preview Out", u"Audio Preview Out",
                                                   u"Subtitle Preview Out"};
  for (int i = 0; i < 3; ++i) m_pPreview[i] = new (std::nothrow) CMuxPreviewPin(this, &m_csFilter, &hr, kPreviewNames[i]);
  m_inputs[0] = new (std::nothrow) CMuxInputPin(this, &m_csFilter, &hr, u"Mpeg Stream In 0", 0);
  if (!m_pOutput || !m_pPreview[0] || !m_pPreview[1] || !m_pPreview[2] || !m_inputs[0] || FAILED(hr)) {
    delete m_inputs[0];
    m_inputs[0] = nullptr;
    delete m_pOutput;
    m_pOutput = nullptr;
    for (CMuxPreviewPin *&pin : m_pPreview) {
      delete pin;
      pin = nullptr;
    }
    return false;
  }
  CDeliveryAutoLock delivery(&m_csDelivery);
  SetStream(0, &m_inputs[0]->Stream());
  return true;
}

int Bendimar::GetPinCount() { return m_nPinCount; }

CBasePin *Bendimar::GetPin(int n) {
  CAutoLock lock(&m_csFilter);
  if (!m_pOutput && !CreatePins()) return nullptr;
  const int count = m_nPinCount;
  if (n == count - 4) return m_pOutput;
  if (n == count - 3) return m_pPreview[0];
  if (n == count - 2) return m_pPreview[1];
  if (n == count - 1) return m_pPreview[2];
  if (n >= 0 && n < MAX_INPUTS) return m_inputs[n];
  return nullptr;
}

int Bendimar::GetInputCount() {
  // Streaming threads, the application thread and property calls all ask;
  // the pins change only under both locks, and the cache is one atomic value.
  int n = m_nInputCount.load();
  if (n < 0) {
    n = 0;
    while (n < MAX_INPUTS && m_inputs[n]) ++n;
    m_nInputCount.store(n);
  }
  return n;
}

int Bendimar::GetFirstConnectedInput() {
  const int count = GetInputCount();
  for (int i = 0; i < count; ++i)
    if (m_inputs[i]->IsConnected() && m_inputs[i]->Stream().GetKind() != 0) return i;
  return -1;
}

void Bendimar::UpdatePins() {
  CAutoLock lock(&m_csFilter);
  bool anyConnected = false;
  for (int i = m_nPinCount - 4 - 1; i >= 0; --i) {
    CMuxInputPin *pin = m_inputs[i];
    if (!pin || !pin->IsConnected()) continue;
    anyConnected = true;
    if (i + 1 < MAX_INPUTS && !m_inputs[i + 1]) {
      HRESULT hr = S_OK;
      auto *next = new (std::nothrow) CMuxInputPin(this, &m_csFilter, &hr, InputPinName(i + 1).c_str(), i + 1);
      if (next && FAILED(hr)) {
        delete next;
        next = nullptr;
      }
      if (next) {
        CDeliveryAutoLock delivery(&m_csDelivery);
        m_inputs[i + 1] = next;
        SetStream(i + 1, &next->Stream());
        m_nInputCount = -1;
      }
    }
  }
  int inputs = 0;
  while (inputs < MAX_INPUTS && m_inputs[inputs]) ++inputs;
  if (m_nPinCount != 4 + inputs) {
    m_nPinCount = 4 + inputs;
    IncrementPinVersion();
  }
  m_nInputCount = -1;
  if (!anyConnected && m_pOutput) ReconnectOutputPin(m_pOutput);
  UpdatePreviewSources();
  for (CMuxPreviewPin *pin : m_pPreview)
    if (pin && pin->IsConnected()) ReconnectOutputPin(pin);
}

// Disconnects both ends and connects the pin to the same peer again, so the
// peer sees the type the filter offers now (or stays unconnected when the
// filter offers none).
void Bendimar::ReconnectOutputPin(CBaseOutputPin *pin) {
  IPin *peer = pin->GetConnected();
  if (!peer) return;
  peer->AddRef();
  peer->Disconnect();
  pin->Disconnect();
  pin->Connect(peer, nullptr);
  peer->Release();
}

HRESULT Bendimar::CheckStreamLimit(DWORD kind) {
  // Counted over the inputs already connected; the private-stream sub-ids
  // hold eight streams of each kind.
  CDeliveryAutoLock delivery(&m_csDelivery);
  return kind != 0 && SUCCEEDED(CMuxEngine::CheckStreamLimit(kind)) ? S_OK : MUX_E_STREAM_LIMIT;
}

HRESULT Bendimar::AssignStreamIds() {
  UpdatePins();
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    const DWORD allowed = GetAllowedTypes();
    if (!(m_settings.dwOutputType & allowed)) {
      m_settings.dwOutputType = 0;
      for (DWORD t : {1u, 2u, 4u, 8u})
        if (allowed & t) {
          m_settings.dwOutputType = t;
          break;
        }
    }
    HRESULT hr = CMuxEngine::AssignStreamIds();
    if (FAILED(hr)) return MUX_E_STREAM_LIMIT;
  }
  ComputeMuxRate();
  return S_OK;
}

// ---- run states -------------------------------------------------------------------------

void Bendimar::StartRun() {
  m_bStopping = false;
  m_nFlushing = 0;
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    m_delivery = MuxDeliveryState{};
    m_heldOutput.clear();
    m_bErrorReported = false;
    CMuxEngine::Reset();
  }
  if (m_pOutput->IsConnected()) m_pOutput->DeliverNewSegment(0, 0x7F00000000000000LL, 1.0);
  for (CMuxPreviewPin *pin : m_pPreview)
    if (pin->IsConnected()) pin->DeliverNewSegment(0, 0x7F00000000000000LL, 1.0);
}

STDMETHODIMP Bendimar::Pause() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Paused || !m_pOutput) return CBaseFilter::Pause();
  bool inputConnected = false;
  for (int i = 0; i < GetInputCount(); ++i) inputConnected |= m_inputs[i]->IsConnected() != FALSE;
  bool outputConnected = m_pOutput->IsConnected() != FALSE;
  for (CMuxPreviewPin *pin : m_pPreview) outputConnected |= pin->IsConnected() != FALSE;
  m_bStopping = false;
  if (inputConnected && !outputConnected) {
    m_State = State_Paused;
  } else if (inputConnected) {
    if (m_State == State_Stopped) StartRun();
  } else {
    if (!m_delivery.bEndOfStreamSent) {
      DeliverEndOfStreamAll();
      m_delivery.bEndOfStreamSent = true;
    }
    m_State = State_Paused;
  }
  return CBaseFilter::Pause();
}

STDMETHODIMP Bendimar::Stop() {
  CAutoLock lock(&m_csFilter);
  std::vector<CMuxPreviewPin *> flushed;
  if (!IsStopped()) {
    // Every waiting Receive checks this after it wakes, so none waits again.
    m_bStopping = true;
    for (int i = 0; i < GetInputCount(); ++i)
      if (m_inputs[i]->IsConnected()) SetEvent(m_inputs[i]->Event());
    // A delivery step waiting for an output buffer wakes once the
    // allocators are decommitted, so the stores can then be deleted.
    if (m_pOutput->IsConnected()) m_pOutput->Inactive();
    for (CMuxPreviewPin *pin : m_pPreview)
      if (pin->IsConnected()) pin->Inactive();
    // Stopped on its own (a pin of a running or paused graph disconnected),
    // a delivery step may be held in a renderer behind a preview pin whose
    // chain still streams, with the delivery lock that every input's
    // Inactive takes: those chains are flushed around the stop.
    for (CMuxPreviewPin *pin : m_pPreview)
      if (pin->IsConnected() && ChainIsActive(pin)) {
        pin->DeliverBeginFlush();
        flushed.push_back(pin);
      }
  }
  HRESULT hr = CBaseFilter::Stop();
  for (CMuxPreviewPin *pin : flushed) pin->DeliverEndFlush();
  if (SUCCEEDED(hr)) m_delivery.bEndOfStreamSent = false;
  return hr;
}

// The filter behind the pin is not stopped (a stopped one refuses and holds nothing).
bool Bendimar::ChainIsActive(CBasePin *pin) {
  IPin *peer = pin->GetConnected();
  if (!peer) return false;
  PIN_INFO info{};
  if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter) return false;
  FILTER_STATE state = State_Stopped;
  const HRESULT hr = info.pFilter->GetState(0, &state);
  info.pFilter->Release();
  return SUCCEEDED(hr) && state != State_Stopped;
}

STDMETHODIMP Bendimar::GetState(DWORD milliSecsTimeout, FILTER_STATE *state) {
  HRESULT hr = CBaseFilter::GetState(milliSecsTimeout, state);
  if (hr == S_OK && state && *state == State_Paused) return VFW_S_CANT_CUE;
  return hr;
}

// ---- delivery ---------------------------------------------------------------------------------

// The output pin as the engine's sink for the navigation-pack rewrite: the
// File Writer's input pin offers IStream on the same file.
namespace {
class CStreamRewriteSink : public IMuxSink {
 public:
  CStreamRewriteSink(IStream *stream, LONGLONG base) : m_stream(stream), m_base(base) {}
  HRESULT WriteUnit(LONGLONG, const BYTE *, LONG) override { return E_NOTIMPL; }
  HRESULT RewriteUnit(LONGLONG position, const BYTE *data, LONG length) override {
    LARGE_INTEGER move;
    move.QuadPart = m_base + position;
    HRESULT hr = m_stream->Seek(move, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    hr = m_stream->Write(data, static_cast<ULONG>(length), &written);
    if (FAILED(hr)) return hr;
    return written == static_cast<ULONG>(length) ? S_OK : STG_E_MEDIUMFULL;
  }

 private:
  IStream *m_stream;
  LONGLONG m_base;
};
}  // namespace

bool Bendimar::OutputGoesToFile() {
  // A file sink's pin offers IStream (the File Writer's does, for the
  // navigation packs' rewrite); a renderer's does not.
  IPin *peer = m_pOutput ? m_pOutput->GetConnected() : nullptr;
  IStream *stream = nullptr;
  if (!peer || FAILED(peer->QueryInterface(IID_IStream, reinterpret_cast<void **>(&stream))) || !stream) return false;
  stream->Release();
  return true;
}

HRESULT Bendimar::DeliverStep() {
  CDeliveryAutoLock delivery(&m_csDelivery);
  // Waiting inputs are woken when the step ends: a woken thread needs the
  // delivery lock before it can do anything anyway.
  bool taken[MAX_INPUTS] = {};
  auto wake = [this, &taken] {
    const DWORD self = GetCurrentThreadId();
    for (int i = 0; i < MAX_INPUTS; ++i)
      if (m_inputs[i] && m_inputs[i]->IsWaiting())
        m_inputs[i]->WakeIfRoom(taken[i], m_inputs[i]->Stream().dwThreadId == self, OtherInputsIdle(i));
  };
  // A transport packet is 188 bytes: a sample each costs the File Writer a
  // call, a lock and a write per packet. Without a preview pin, which repeats
  // the output unit by unit, consecutive packets share a sample at their
  // first packet's byte position. It goes out when full and always before
  // the step ends, so a flush, a stop or the end of the run finds nothing
  // held back.
  bool pack = m_settings.dwOutputType == MUX_OUTPUT_MPEG2_TRANSPORT;
  for (CMuxPreviewPin *pin : m_pPreview) pack = pack && !pin->IsConnected();
  IMediaSample *sample = nullptr;
  BYTE *data = nullptr;
  LONG filled = 0;
  bool resending = false;  // the sample carries m_heldOutput
  // Delivers what the sample holds, then lets it go.
  auto deliver = [&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (filled > 0) {
      REFERENCE_TIME start = m_delivery.llBytesDelivered, stop = start + filled;
      sample->SetTime(&start, &stop);
      sample->SetSyncPoint(TRUE);
      if (m_delivery.llBytesDelivered == 0) {
        sample->SetDiscontinuity(TRUE);
        for (CMuxPreviewPin *pin : m_pPreview) pin->SetDiscontinuityPending();
      }
      sample->SetActualDataLength(filled);
      hr = m_pOutput->Deliver(sample);
      if (hr == S_FALSE && IsFlushing()) {
        // An input began its flush after this step looked (the output is
        // flushed without the delivery lock). The units are the other
        // inputs' data as much as the flushing one's, and S_FALSE would stop
        // a non-flushing upstream: keep them for the flush's end, and the
        // step ends as at the flush check. The preview does without them.
        if (!resending) m_heldOutput.assign(data, data + filled);
        hr = S_OK;
      } else {
        if (hr == S_OK && !pack && !resending) DeliverPreview(data);
        // Packets that failed during a flush never reached the file: the
        // restarted run continues where the file ends.
        if (hr == S_OK || !pack || !IsFlushing()) m_delivery.llBytesDelivered += filled;
        if (resending) m_heldOutput.clear();
      }
    }
    sample->Release();
    sample = nullptr;
    filled = 0;
    return hr;
  };
  HRESULT result = S_OK;
  for (;;) {
    if (m_bStopping || IsFlushing()) break;
    if (!sample) {
      HRESULT hr = m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        wake();
        return hr;
      }
      data = nullptr;
      if (FAILED(sample->GetPointer(&data)) || !data || sample->GetSize() < MIN_BUFFER) {
        sample->Release();
        wake();
        return E_UNEXPECTED;
      }
      if (!m_heldOutput.empty() && m_heldOutput.size() <= static_cast<size_t>(sample->GetSize())) {
        // What a flush refused goes before anything of the restarted run.
        std::memcpy(data, m_heldOutput.data(), m_heldOutput.size());
        filled = static_cast<LONG>(m_heldOutput.size());
        resending = true;
        result = deliver();
        resending = false;
        if (result != S_OK || !m_heldOutput.empty()) break;
        continue;
      }
      m_heldOutput.clear();
    }
    const LONGLONG n = FillBuffer(data + filled);
    if (n > 0) {
      filled += static_cast<LONG>(n);
      const int chosen = GetChosenStream();
      if (chosen >= 0 && chosen < MAX_INPUTS) taken[chosen] = true;
      if (pack && sample->GetSize() - filled >= MIN_BUFFER) continue;
      result = deliver();
      if (result != S_OK) break;
      continue;
    }
    // What is packed goes out before the end of stream or a failure is told.
    const bool packed = filled > 0;
    HRESULT hr = deliver();
    if (packed) {
      result = hr;
      if (hr != S_OK) break;
    }
    if (n == 0) {
      if (HasEnded() && !m_delivery.bEndOfStreamSent) {
        m_delivery.bEndOfStreamSent = true;
        if (!m_delivery.bMaterialWritten && !AnyMaterialWritten() && OutputGoesToFile()) {
          // No input delivered a unit: the file holds nothing, and no end of
          // stream tells the writer's graph that it is complete. (A preview
          // that stands at the end of its sources writes no file.)
          ReportError(MUX_E_NO_MATERIAL);
          result = MUX_E_NO_MATERIAL;
          break;
        }
        if (m_settings.DvdNavigation()) {
          IStream *stream = nullptr;
          IPin *peer = m_pOutput->GetConnected();
          if (peer && SUCCEEDED(peer->QueryInterface(IID_IStream, reinterpret_cast<void **>(&stream))) && stream) {
            CStreamRewriteSink sink(stream, m_delivery.llRunBase);
            hr = RewriteNavPacks(sink);
            stream->Release();
            if (FAILED(hr)) {
              // The navigation packs would point nowhere: the file is not a success.
              ReportError(hr);
              result = hr;
              break;
            }
          }
        }
        DeliverEndOfStreamAll();
      }
    } else if (FAILED(GetError())) {
      ReportError(GetError());
      result = GetError();
    }
    break;
  }
  // Stopped or flushing with packets packed: they go as they would have one by one.
  if (sample) {
    const bool packed = filled > 0;
    const HRESULT hr = deliver();
    if (packed) result = hr;
  }
  wake();
  NotifyMonitor();
  return result;
}

bool Bendimar::OtherInputsIdle(int index) const {
  const DWORD self = m_inputs[index]->Stream().dwThreadId;
  for (int i = 0; i < MAX_INPUTS; ++i) {
    if (i == index || !m_inputs[i] || !m_inputs[i]->IsConnected()) continue;
    CMuxStream &stream = m_inputs[i]->Stream();
    const DWORD thread = stream.dwThreadId;
    // A thread not seen yet may be this one.
    if (m_inputs[i]->IsWaiting() || stream.bEndOfStream || thread == 0 || thread == self) continue;
    return false;
  }
  return true;
}

void Bendimar::ReportError(HRESULT hr) {
  if (m_bErrorReported) return;
  m_bErrorReported = true;
  NotifyEvent(EC_ERRORABORT, hr, 0);
}

void Bendimar::DeliverEndOfStreamAll() {
  if (m_pOutput->IsConnected()) m_pOutput->DeliverEndOfStream();
  for (CMuxPreviewPin *pin : m_pPreview)
    if (pin->IsConnected()) pin->DeliverEndOfStream();
}

// ---- flushing ------------------------------------------------------------------------------------

void Bendimar::OnInputBeginFlush(CMuxInputPin *) {
  if (IsStopped()) return;
  // Counted first: from here no delivery step runs, so no unit of another
  // input goes into the flushing output and is lost there.
  if (m_nFlushing.fetch_add(1) != 0) return;
  // The output side flushes once while any input flushes, and before the
  // delivery lock is taken: a step may hold that lock while it waits in a
  // preview renderer's Receive, which only a flush releases. The restarted
  // multiplex begins again on every pin.
  for (int i = 0; i < 3; ++i) {
    m_bPreviewFlushing[i] = m_pPreview[i]->IsConnected() != FALSE;
    if (m_bPreviewFlushing[i]) m_pPreview[i]->DeliverBeginFlush();
  }
  m_bOutputFlushing = m_pOutput->IsConnected() != FALSE;
  if (m_bOutputFlushing) m_pOutput->DeliverBeginFlush();
  // A step that began before the count ends before the flush goes on.
  CDeliveryAutoLock delivery(&m_csDelivery);
}

void Bendimar::OnInputEndFlush(CMuxInputPin *) {
  {
    // The restart and the output's end flush happen together under the
    // delivery lock, so no step delivers between them.
    CDeliveryAutoLock delivery(&m_csDelivery);
    // The multiplex starts over, but the other inputs' upstreams will not
    // send their end of stream again: without it the run would never end.
    BYTE ended[MAX_INPUTS] = {};
    for (int i = 0; i < MAX_INPUTS; ++i)
      if (CMuxStream *s = GetStream(i)) ended[i] = s->bEndOfStream;
    // What the run wrote stays in the output the restarted run continues.
    if (AnyMaterialWritten()) m_delivery.bMaterialWritten = true;
    CMuxEngine::Reset();
    // Units held from a refused sample go out first, in front of the new run.
    m_delivery.llRunBase = m_delivery.llBytesDelivered + static_cast<LONGLONG>(m_heldOutput.size());
    for (int i = 0; i < MAX_INPUTS; ++i)
      if (CMuxStream *s = GetStream(i)) s->bEndOfStream = ended[i];
    if (!IsStopped()) {
      int flushing = m_nFlushing.load();
      while (flushing > 0 && !m_nFlushing.compare_exchange_weak(flushing, flushing - 1)) {
      }
      if (flushing == 1) {
        // Downstream forgot the end of stream it had: the restarted run sends it again.
        m_delivery.bEndOfStreamSent = false;
        for (int i = 0; i < 3; ++i)
          if (m_bPreviewFlushing[i] && m_pPreview[i]->IsConnected()) m_pPreview[i]->DeliverEndFlush();
        if (m_bOutputFlushing && m_pOutput->IsConnected()) m_pOutput->DeliverEndFlush();
        m_bPreviewFlushing[0] = m_bPreviewFlushing[1] = m_bPreviewFlushing[2] = false;
        m_bOutputFlushing = false;
      }
    }
  }
  // Inputs that found their store full while no step ran try again.
  for (CMuxInputPin *input : m_inputs)
    if (input) SetEvent(input->Event());
}

void Bendimar::OnInputNewSegment(CMuxInputPin *pin, REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  // The preview sources change under the delivery lock (the user picks
  // another stream while this input's thread delivers); the segment goes
  // downstream under the pin's connection lock, as samples do.
  CMuxPreviewPin *targets[2] = {};
  {
    CDeliveryAutoLock delivery(&m_csDelivery);
    for (int i = 0; i < 2; ++i)
      if (m_pPreviewSource[i] == pin) targets[i] = m_pPreview[i];
  }
  for (CMuxPreviewPin *preview : targets) {
    if (!preview) continue;
    std::lock_guard<std::mutex> connection(preview->ConnectionLock());
    if (preview->IsConnected()) preview->DeliverNewSegment(start, stop, rate);
  }
}

int Bendimar::ChooseStream(int *chosen) {
  *chosen = -1;
  if (ChooseRefusedInput(chosen)) return 0;
  return CMuxEngine::ChooseStream(chosen);
}

// ---- IMediaSeeking ------------------------------------------------------------------------------

IMediaSeeking *Bendimar::GetUpstreamSeeking(int i) {
  CMuxInputPin *pin = InputPin(i);
  if (!pin || !pin->IsConnected()) return nullptr;
  IPin *peer = pin->GetConnected();
  IMediaSeeking *seeking = nullptr;
  if (!peer || FAILED(peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)))) return nullptr;
  return seeking;
}

STDMETHODIMP Bendimar::GetCapabilities(DWORD *capabilities) {
  CheckPointer(capabilities, E_POINTER);
  DWORD caps = ~0u;
  bool any = false;
  for (int i = 0; i < GetInputCount(); ++i) {
    IMediaSeeking *s = GetUpstreamSeeking(i);
    if (!s) continue;
    DWORD c = 0;
    if (s->GetCapabilities(&c) == S_OK) {
      caps &= c;
      any = true;
    }
    s->Release();
  }
  if (!any) return E_NOTIMPL;
  *capabilities = caps;
  return S_OK;
}

STDMETHODIMP Bendimar::CheckCapabilities(DWORD *capabilities) {
  CheckPointer(capabilities, E_POINTER);
  DWORD caps = 0;
  HRESULT hr = GetCapabilities(&caps);
  if (FAILED(hr)) return hr;
  const DWORD asked = *capabilities;
  const DWORD both = asked & caps;
  *capabilities = both;
  if (both == asked) return S_OK;
  return both ? S_FALSE : E_FAIL;
}

STDMETHODIMP Bendimar::IsFormatSupported(const GUID *format) {
  bool any = false;
  for (int i = 0; i < GetInputCount(); ++i) {
    IMediaSeeking *s = GetUpstreamSeeking(i);
    if (!s) continue;
    any = true;
    HRESULT hr = s->IsFormatSupported(format);
    s->Release();
    if (hr == S_FALSE) return S_FALSE;
  }
  return any ? S_OK : E_NOTIMPL;
}

STDMETHODIMP Bendimar::IsUsingTimeFormat(const GUID *format) {
  bool any = false;
  for (int i = 0; i < GetInputCount(); ++i) {
    IMediaSeeking *s = GetUpstreamSeeking(i);
    if (!s) continue;
    any = true;
    HRESULT hr = s->IsUsingTimeFormat(format);
    s->Release();
    if (hr == S_FALSE) return S_FALSE;
  }
  return any ? S_OK : E_NOTIMPL;
}

STDMETHODIMP Bendimar::QueryPreferredFormat(GUID *) { return E_NOTIMPL; }
STDMETHODIMP Bendimar::GetTimeFormat(GUID *) { return E_NOTIMPL; }
STDMETHODIMP Bendimar::SetTimeFormat(const GUID *) { return E_NOTIMPL; }
STDMETHODIMP Bendimar::ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) { return E_NOTIMPL; }
STDMETHODIMP Bendimar::GetAvailable(LONGLONG *, LONGLONG *) { return E_NOTIMPL; }

namespace {
// The largest (or smallest) value of a getter over the upstreams that answer
// S_OK; an error other than E_NOTIMPL wins.
template <class Getter>
HRESULT CombineUpstream(Bendimar *filter, int count, IMediaSeeking *(Bendimar::*upstream)(int), LONGLONG *out,
                        bool largest, Getter get) {
  CheckPointer(out, E_POINTER);
  bool any = false;
  LONGLONG best = 0;
  for (int i = 0; i < count; ++i) {
    IMediaSeeking *s = (filter->*upstream)(i);
    if (!s) continue;
    LONGLONG v = 0;
    HRESULT hr = get(s, &v);
    s->Release();
    if (hr == S_OK) {
      if (!any || (largest ? v > best : v < best)) best = v;
      any = true;
    } else if (FAILED(hr) && hr != E_NOTIMPL) {
      return hr;
    }
  }
  if (!any) return E_NOTIMPL;
  *out = best;
  return S_OK;
}
}  // namespace

STDMETHODIMP Bendimar::GetDuration(LONGLONG *duration) {
  return CombineUpstream(this, GetInputCount(), &Bendimar::GetUpstreamSeeking, duration, true,
                         [](IMediaSeeking *s, LONGLONG *v) { return s->GetDuration(v); });
}

STDMETHODIMP Bendimar::GetStopPosition(LONGLONG *stop) {
  return CombineUpstream(this, GetInputCount(), &Bendimar::GetUpstreamSeeking, stop, true,
                         [](IMediaSeeking *s, LONGLONG *v) { return s->GetStopPosition(v); });
}

STDMETHODIMP Bendimar::GetCurrentPosition(LONGLONG *current) {
  return CombineUpstream(this, GetInputCount(), &Bendimar::GetUpstreamSeeking, current, false,
                         [](IMediaSeeking *s, LONGLONG *v) { return s->GetCurrentPosition(v); });
}

STDMETHODIMP Bendimar::GetPositions(LONGLONG *current, LONGLONG *stop) {
  // The upstreams' own pairs: the smallest current and the largest stop
  // position; either pointer may be null.
  bool any = false;
  LONGLONG newCurrent = 0, newStop = 0;
  for (int i = 0; i < GetInputCount(); ++i) {
    IMediaSeeking *s = GetUpstreamSeeking(i);
    if (!s) continue;
    LONGLONG c = 0, t = 0;
    HRESULT hr = s->GetPositions(&c, &t);
    s->Release();
    if (hr == S_OK) {
      if (!any || c < newCurrent) newCurrent = c;
      if (!any || t > newStop) newStop = t;
      any = true;
    } else if (FAILED(hr) && hr != E_NOTIMPL) {
      return hr;
    }
  }
  if (!any) return E_NOTIMPL;
  if (current) *current = newCurrent;
  if (stop) *stop = newStop;
  return S_OK;
}

STDMETHODIMP Bendimar::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) {
  bool any = false;
  LONGLONG newCurrent = 0, newStop = 0;
  for (int i = 0; i < GetInputCount(); ++i) {
    IMediaSeeking *s = GetUpstreamSeeking(i);
    if (!s) continue;
    LONGLONG c = current ? *current : 0, t = stop ? *stop : 0;
    HRESULT hr = s->SetPositions(current ? &c : nullptr, currentFlags, stop ? &t : nullptr, stopFlags);
    s->Release();
    if (SUCCEEDED(hr)) {
      if (!any || c < newCurrent) newCurrent = c;
      if (!any || t > newStop) newStop = t;
      any = true;
    } else if (hr != E_NOTIMPL) {
      return hr;
    }
  }
  if (!any) return E_NOTIMPL;
  if (current) *current = newCurrent;
  if (stop) *stop = newStop;
  return S_OK;
}

STDMETHODIMP Bendimar::SetRate(double rate) { return rate == 1.0 ? S_OK : E_NOTIMPL; }

STDMETHODIMP Bendimar::GetRate(double *rate) {
  CheckPointer(rate, E_POINTER);
  *rate = 1.0;
  return S_OK;
}

STDMETHODIMP Bendimar::GetPreroll(LONGLONG *preroll) {
  CheckPointer(preroll, E_POINTER);
  *preroll = 0;
  return S_OK;
}
