// Small filters and helpers for the stock filter tests: a sink that counts
// what it receives, a push source of byte-stream samples, a pulling MPEG
// audio parser, and graph helpers (Quartzite registration, events).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dshow/stock.h"
#include "dshow/streams.h"
#include "media.h"

namespace stocktest {

// ---- Quartzite --------------------------------------------------------------------

inline std::string LibDir() {
  // An unset or empty TRELLANT_LIB_DIR both fall back to the relative build/lib, so the tests must
  // then run from the directory that holds it.
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  return dir && *dir ? dir : "build/lib";
}

// Registers Quartzite (class keys and mapper entries) in the test's private registry.
inline HRESULT RegisterQuartzite() {
  // The path is built as UTF-8 and widened, because LoadLibraryW takes a wide string.
  std::u16string path = Utf8ToWide(LibDir() + "/Quartzite.so");
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  // A missing DllRegisterServer export gives CO_E_ERRORINDLL; otherwise the result is the
  // registration's own HRESULT.
  HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  // The module is unloaded right after registering, so later CoCreateInstance calls must load it
  // again through the registry entries just written.
  FreeLibrary(module);
  return hr;
}

template <class T>
CComPtr<T> Create(REFCLSID clsid, REFIID iid) {
  CComPtr<T> object;
  // A failed creation is recorded as a non-fatal test failure, and the caller then gets an empty
  // pointer back.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void **>(&object)), S_OK);
  return object;
}

// Returns the index-th pin of the given direction, counting only pins of that direction, or an
// empty pointer if there are fewer.
inline CComPtr<IPin> Pin(IBaseFilter *filter, PIN_DIRECTION dir, int index = 0) {
  CComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return {};
  IPin *pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    // index is decremented only when the direction matches, so index 1 skips the first matching
    // pin and returns the second.
    if (d == dir && index-- == 0) {
      // The CComPtr takes its own reference, so the reference that Next handed out is dropped on
      // the following line.
      CComPtr<IPin> result(pin);
      pin->Release();
      return result;
    }
    pin->Release();
  }
  return {};
}

struct Event {
  LONG code;
  LONG_PTR param1;
};

// Events until nothing more arrives within waitMs (or EC_COMPLETE / EC_ERRORABORT when stopAtEnd).
inline std::vector<Event> Events(IGraphBuilder *graph, LONG waitMs, bool stopAtEnd = true) {
  std::vector<Event> events;
  CComPtr<IMediaEvent> media;
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&media));
  if (!media) return events;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // GetEvent returns a non-S_OK result once waitMs passes with no event, which ends the loop; each
  // wait restarts the timeout.
  while (media->GetEvent(&code, &p1, &p2, waitMs) == S_OK) {
    events.push_back({code, p1});
    // The parameters are freed right away, so only param1's raw value is kept and it must not be
    // used as a pointer afterwards.
    media->FreeEventParams(code, p1, p2);
    if (stopAtEnd && (code == EC_COMPLETE || code == EC_ERRORABORT)) break;
  }
  return events;
}

inline bool Has(const std::vector<Event> &events, LONG code) {
  for (const Event &e : events)
    if (e.code == code) return true;
  return false;
}

// ---- A counting sink ------------------------------------------------------------------

class CTestSink;
// The input pin forwards each call to its owning sink and keeps no state of its own.
class CTestSinkPin : public CBaseInputPin {
 public:
  CTestSinkPin(CTestSink *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP EndFlush() override;

 private:
  CTestSink *m_pSink;
};

class CTestSink : public CBaseFilter {
 public:
  // The sink takes only media types whose major type equals major, as CheckMediaType checks.
  explicit CTestSink(const GUID &major) : CBaseFilter("test sink", nullptr, &m_lock, GUID_NULL), m_major(major) {
    HRESULT hr = S_OK;
    m_pin = std::make_unique<CTestSinkPin>(this, &m_lock, &hr);
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }
  STDMETHODIMP Run(REFERENCE_TIME start) override {
    HRESULT hr = CBaseFilter::Run(start);
    // If EndOfStream came while the filter was paused, EC_COMPLETE is sent here once running
    // starts; the exchange keeps a run from reporting twice.
    if (m_eos && !m_reported.exchange(true)) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
  }
  STDMETHODIMP Pause() override {
    // Only a Pause from Stopped starts a new run and clears the end-of-stream state; a Pause from
    // Running keeps it, so a resumed run does not report again.
    if (IsStopped()) {
      m_eos = false;
      m_reported = false;
    }
    return CBaseFilter::Pause();
  }

  GUID m_major;
  std::atomic<LONGLONG> m_bytes{0};
  std::atomic<int> m_samples{0};
  std::atomic<bool> m_eos{false};
  std::atomic<bool> m_reported{false};
  // -1 means no timed sample seen yet. A flush puts m_firstStart back to -1, while m_lastStop
  // keeps its value until the next timed sample.
  REFERENCE_TIME m_firstStart = -1;
  REFERENCE_TIME m_lastStop = -1;
  std::vector<BYTE> m_data;  // kept when m_keep
  bool m_keep = false;
  DWORD m_onlyRate = 0;  // nonzero: accept PCM at this rate only
  std::atomic<int> m_flushes{0};

 private:
  friend class CTestSinkPin;
  CCritSec m_lock;
  std::unique_ptr<CTestSinkPin> m_pin;
};

inline CTestSinkPin::CTestSinkPin(CTestSink *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("test sink pin", filter, lock, phr, u"In"), m_pSink(filter) {}

inline HRESULT CTestSinkPin::CheckMediaType(const CMediaType *pmt) {
  // S_FALSE rejects the type without an error, so the connection code can try the next type
  // offered.
  if (pmt->majortype != m_pSink->m_major) return S_FALSE;
  if (m_pSink->m_onlyRate) {
    // Like a multiplexer that takes one PCM rate only.
    if (pmt->subtype != MEDIASUBTYPE_PCM || pmt->formattype != FORMAT_WaveFormatEx || pmt->FormatLength() < 16)
      return S_FALSE;
    if (reinterpret_cast<const WAVEFORMATEX *>(pmt->Format())->nSamplesPerSec != m_pSink->m_onlyRate) return S_FALSE;
  }
  return S_OK;
}

inline STDMETHODIMP CTestSinkPin::Receive(IMediaSample *sample) {
  // Any result from the base class other than S_OK is passed back, and the sample is then not
  // counted.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  REFERENCE_TIME start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) == S_OK) {
    // Only the first timed sample after a reset sets m_firstStart, while every timed sample
    // updates m_lastStop.
    if (m_pSink->m_firstStart < 0) m_pSink->m_firstStart = start;
    m_pSink->m_lastStop = stop;
  }
  LONG n = sample->GetActualDataLength();
  m_pSink->m_bytes += n;
  ++m_pSink->m_samples;
  if (m_pSink->m_keep) {
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    m_pSink->m_data.insert(m_pSink->m_data.end(), p, p + n);
  }
  return S_OK;
}

// A flush starts the count again: what follows belongs to the new segment.
inline STDMETHODIMP CTestSinkPin::EndFlush() {
  // m_flushes is the only counter here that a flush raises instead of clearing.
  m_pSink->m_bytes = 0;
  m_pSink->m_samples = 0;
  m_pSink->m_firstStart = -1;
  m_pSink->m_eos = false;
  m_pSink->m_reported = false;
  ++m_pSink->m_flushes;
  return CBaseInputPin::EndFlush();
}

inline STDMETHODIMP CTestSinkPin::EndOfStream() {
  m_pSink->m_eos = true;
  // EC_COMPLETE goes out at once only while running; when paused, Run sends it later. m_reported
  // makes sure only one of the two paths sends it.
  if (m_pSink->GetStateNoLock() == State_Running && !m_pSink->m_reported.exchange(true))
    m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

// ---- A push source of byte-stream samples -----------------------------------------------

class CTestPushPin : public CBaseOutputPin {
 public:
  CTestPushPin(CBaseFilter *filter, CCritSec *lock, HRESULT *phr)
      : CBaseOutputPin("test push pin", filter, lock, phr, u"Out") {}
  // Only MEDIATYPE_Stream is accepted, with any subtype or format; GetMediaType proposes a single
  // MPEG-1 system stream type.
  HRESULT CheckMediaType(const CMediaType *pmt) override { return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG1System);
    pmt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    // Four buffers of 64 KiB are asked for; the actual properties the allocator grants are not
    // checked.
    props->cBuffers = 4;
    props->cbBuffer = 1 << 16;
    props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }
  // One sample; offset < 0 sends it without times.
  HRESULT Send(LONGLONG offset, const std::string &bytes) {
    IMediaSample *sample = nullptr;
    HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    // The bytes must fit the buffer size the allocator granted, since the copy does not check it.
    std::memcpy(p, bytes.data(), bytes.size());
    sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
    if (offset >= 0) {
      // Times are the byte offset and the offset plus the length: offset 100 with 5 bytes gives
      // 100 to 105.
      REFERENCE_TIME start = offset, stop = offset + static_cast<LONGLONG>(bytes.size());
      sample->SetTime(&start, &stop);
    }
    hr = Deliver(sample);
    // Deliver does not take over the caller's reference, so it is released here whatever Deliver
    // returned.
    sample->Release();
    return hr;
  }
};

class CTestPushSource : public CBaseFilter {
 public:
  CTestPushSource() : CBaseFilter("test push source", nullptr, &m_lock, GUID_NULL) {
    HRESULT hr = S_OK;
    m_pin = std::make_unique<CTestPushPin>(this, &m_lock, &hr);
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }
  CTestPushPin *Out() { return m_pin.get(); }

 private:
  CCritSec m_lock;
  std::unique_ptr<CTestPushPin> m_pin;
};

// ---- A pulling MPEG audio parser -----------------------------------------------------------
// Reads the upstream IAsyncReader with queued requests (Request / WaitForNext)
// and delivers the bytes unchanged as MPEG audio payload; the type's format
// comes from the first frame header.
class CTestMpegParser;
class CTestParserInput : public CBaseInputPin {
 public:
  CTestParserInput(CTestMpegParser *filter, CCritSec *lock, HRESULT *phr);
  // Only a MEDIATYPE_Stream upstream is accepted, and CompleteConnect then also needs an
  // IAsyncReader on it.
  HRESULT CheckMediaType(const CMediaType *pmt) override { return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  HRESULT CompleteConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  // The base input pin's Inactive is skipped because this pin never uses an upstream push
  // allocator.
  HRESULT Inactive() override { return CBasePin::Inactive(); }  // pulls: no allocator

 private:
  CTestMpegParser *m_pParser;
};

class CTestParserOutput : public CBaseOutputPin {
 public:
  CTestParserOutput(CTestMpegParser *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  // Four 8192-byte output buffers; each delivers at most one 4096-byte read, so every copy fits.
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    props->cBuffers = 4;
    props->cbBuffer = 8192;
    props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }

 private:
  // The output pin reads m_type from the filter, so nothing can be offered until the input has
  // connected.
  CTestMpegParser *m_pParser;
};

class CTestMpegParser : public CBaseFilter {
 public:
  CTestMpegParser() : CBaseFilter("test mpeg parser", nullptr, &m_lock, GUID_NULL) {
    HRESULT hr = S_OK;
    m_in = std::make_unique<CTestParserInput>(this, &m_lock, &hr);
    m_out = std::make_unique<CTestParserOutput>(this, &m_lock, &hr);
  }
  ~CTestMpegParser() override {
    // The pull thread uses m_reader, so it is joined before the reader reference is dropped.
    Join();
    if (m_reader) m_reader->Release();
  }
  int GetPinCount() override { return 2; }
  CBasePin *GetPin(int n) override {
    return n == 0 ? static_cast<CBasePin *>(m_in.get()) : n == 1 ? m_out.get() : nullptr;
  }
  STDMETHODIMP Pause() override {
    // The state is read before the base Pause changes it, so a thread starts only on the move from
    // Stopped and never twice.
    bool starting = IsStopped();
    HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && starting && m_reader) {
      m_quit = false;
      // With no connected reader no thread starts, and the filter then delivers nothing.
      m_thread = std::thread([this] { Pull(); });
    }
    return hr;
  }
  STDMETHODIMP Stop() override {
    // m_quit is set before the flush so that the loop, once WaitForNext returns because of the
    // flush, exits without delivering end-of-stream.
    m_quit = true;
    // BeginFlush makes the reader give back queued requests, which unblocks the INFINITE
    // WaitForNext in Pull so Join can finish; EndFlush runs only after the thread is gone.
    if (m_reader) m_reader->BeginFlush();
    HRESULT hr = CBaseFilter::Stop();
    Join();
    if (m_reader) m_reader->EndFlush();
    return hr;
  }

  // Set by the input pin's CompleteConnect and owned by the filter; BreakConnect or the destructor
  // releases it.
  IAsyncReader *m_reader = nullptr;
  CMediaType m_type;

 private:
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  void Pull() {
    // Requests go through our own samples, two at a time.
    CComPtr<IMemAllocator> allocator;
    // Two 4096-byte buffers; the request lambda always asks for 4096 bytes, so a request cannot
    // exceed a buffer.
    ALLOCATOR_PROPERTIES props{2, 4096, 1, 0};
    if (FAILED(m_reader->RequestAllocator(nullptr, &props, &allocator)) || FAILED(allocator->Commit())) return;
    LONGLONG total = 0, available = 0;
    m_reader->Length(&total, &available);
    LONGLONG next = 0;
    int outstanding = 0;
    auto request = [&]() -> bool {
      // Requests stop once next reaches the reported total; the last one may reach past the end,
      // and the reader then returns fewer bytes.
      if (next >= total) return false;
      IMediaSample *sample = nullptr;
      if (FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0))) return false;
      // IAsyncReader takes byte positions in the sample times scaled by UNITS, so the read at byte
      // 4096 asks for 4096*UNITS to 8192*UNITS.
      REFERENCE_TIME start = next * UNITS, stop = (next + 4096) * UNITS;
      sample->SetTime(&start, &stop);
      if (FAILED(m_reader->Request(sample, 0))) {
        sample->Release();
        return false;
      }
      next += 4096;
      ++outstanding;
      return true;
    };
    // Two requests are queued up front, one per allocator buffer, and each finished one is
    // replaced below, so reading and delivery overlap.
    request();
    request();
    bool first = true;
    while (outstanding > 0 && !m_quit) {
      IMediaSample *done = nullptr;
      DWORD_PTR user = 0;
      HRESULT hr = m_reader->WaitForNext(INFINITE, &done, &user);
      // A null sample means the wait itself failed, so nothing is counted off.
      if (!done) break;
      --outstanding;
      if (FAILED(hr)) {
        done->Release();
        break;
      }
      IMediaSample *out = nullptr;
      if (SUCCEEDED(m_out->GetDeliveryBuffer(&out, nullptr, nullptr, 0))) {
        BYTE *src = nullptr, *dst = nullptr;
        done->GetPointer(&src);
        out->GetPointer(&dst);
        LONG n = done->GetActualDataLength();
        std::memcpy(dst, src, n);
        out->SetActualDataLength(n);
        // Only the first output sample is stamped, with start 0 and the discontinuity flag; later
        // samples carry no times.
        if (first) {
          REFERENCE_TIME t0 = 0;
          out->SetTime(&t0, nullptr);
          out->SetDiscontinuity(TRUE);
          first = false;
        }
        hr = m_out->Deliver(out);
        out->Release();
      }
      done->Release();
      // S_FALSE from downstream still continues; any other non-S_OK result stops pulling.
      if (hr != S_OK && hr != S_FALSE) break;
      request();
    }
    // Every queued request must be taken back before Decommit, or its sample would stay with the
    // reader.
    while (outstanding > 0) {  // collect what is still queued
      IMediaSample *done = nullptr;
      DWORD_PTR user = 0;
      m_reader->WaitForNext(INFINITE, &done, &user);
      if (!done) break;
      done->Release();
      --outstanding;
    }
    // End-of-stream goes out only when the data ran out or delivery stopped, not when Stop asked
    // the thread to quit.
    if (!m_quit) m_out->DeliverEndOfStream();
    allocator->Decommit();
  }

  CCritSec m_lock;
  std::unique_ptr<CTestParserInput> m_in;
  std::unique_ptr<CTestParserOutput> m_out;
  std::thread m_thread;
  std::atomic<bool> m_quit{false};
};

inline CTestParserInput::CTestParserInput(CTestMpegParser *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("test parser input", filter, lock, phr, u"In"), m_pParser(filter) {}

inline HRESULT CTestParserInput::CompleteConnect(IPin *pin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pin);
  if (FAILED(hr)) return hr;
  IAsyncReader *reader = nullptr;
  // QueryInterface's reference is kept in m_reader on success; each failure path below releases
  // it.
  hr = pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader));
  if (FAILED(hr)) return hr;
  BYTE head[4];
  // A stream shorter than 4 bytes fails here, and the connection is refused.
  if (reader->SyncRead(0, 4, head) != S_OK) {
    reader->Release();
    return VFW_E_INVALID_FILE_FORMAT;
  }
  // Frame header: version, layer, rate, mode.
  static const DWORD kRates[3] = {44100, 48000, 32000};
  // Example: head[1] = 0xFB gives version 3 and layer 4 - 1 = 3; head[2] = 0x90 gives rate index
  // 0.
  int version = (head[1] >> 3) & 3, layer = 4 - ((head[1] >> 1) & 3), rateIndex = (head[2] >> 2) & 3;
  // A layer field of 0 makes layer 4 and a rate index of 3 has no table entry, so both are refused
  // along with a bad sync pattern.
  if (head[0] != 0xFF || (head[1] & 0xE0) != 0xE0 || rateIndex == 3 || layer == 4) {
    reader->Release();
    return VFW_E_INVALID_FILE_FORMAT;
  }
  MPEG1WAVEFORMAT f{};
  f.wfx.wFormatTag = WAVE_FORMAT_MPEG;
  // A mode field of 3 gives one channel; every other value gives two.
  f.wfx.nChannels = ((head[3] >> 6) & 3) == 3 ? 1 : 2;
  // The table rate is halved for version 2 and quartered for any other version except 3; with the
  // example above, 44100 >> 0 stays 44100.
  f.wfx.nSamplesPerSec = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  f.wfx.nBlockAlign = 1;
  f.wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
  // Layer 1, 2, 3 give 1, 2, 4 as a bit flag.
  f.fwHeadLayer = static_cast<WORD>(1 << (layer - 1));
  CMediaType &mt = m_pParser->m_type;
  mt.InitMediaType();
  mt.SetType(&MEDIATYPE_Audio);
  // Layer 3 is typed as MP3; layers 1 and 2 as MPEG-1 audio payload.
  mt.SetSubtype(layer == 3 ? &MEDIASUBTYPE_MP3 : &MEDIASUBTYPE_MPEG1AudioPayload);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&f), sizeof(f));
  m_pParser->m_reader = reader;
  return S_OK;
}

inline HRESULT CTestParserInput::BreakConnect() {
  if (m_pParser->m_reader) {
    // Releasing here also makes a later Pause start no pull thread until a new connection.
    m_pParser->m_reader->Release();
    m_pParser->m_reader = nullptr;
  }
  return CBaseInputPin::BreakConnect();
}

inline CTestParserOutput::CTestParserOutput(CTestMpegParser *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin("test parser output", filter, lock, phr, u"Out"), m_pParser(filter) {}

inline HRESULT CTestParserOutput::CheckMediaType(const CMediaType *pmt) {
  // Only an exact match of the type read from the frame header is accepted.
  return *pmt == m_pParser->m_type ? S_OK : S_FALSE;
}

inline HRESULT CTestParserOutput::GetMediaType(int position, CMediaType *pmt) {
  // Before the input connects, m_type is not valid and nothing is proposed.
  if (position != 0 || !m_pParser->m_type.IsValid()) return VFW_S_NO_MORE_ITEMS;
  return pmt->Set(m_pParser->m_type);
}

}  // namespace stocktest
