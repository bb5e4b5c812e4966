// Copies a file through a graph: file reader -> pass-through -> File Writer.
//
// The pass-through filter pulls the reader through IAsyncReader with several
// requests in flight and hands each filled sample on to the File Writer with
// its byte position as the sample time, as a parser that delivers a byte
// stream does. Prints the time from Run to EC_COMPLETE.
//
// Usage: bench_graph_copy INPUT OUTPUT   (TRELLANT_LIB_DIR names the folder of Quartzite.so)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench_graph.h"
#include "dshow/streams.h"

namespace {

// Each request is 1 MiB (1048576 bytes) of the file.
constexpr LONG kRequestBytes = 1 << 20;
// Buffers asked of the reader's allocator, and so the most requests outstanding at once.
constexpr LONG kInFlight = 4;

class CPassThrough;

// Accepts any stream type and, once connected, stores the upstream IAsyncReader through the
// pointer it was given, the filter's m_reader.
class CPassInput : public CBaseInputPin {
 public:
  CPassInput(CBaseFilter *filter, CCritSec *lock, HRESULT *phr, IAsyncReader **reader)
      : CBaseInputPin("pass input", filter, lock, phr, u"In"), m_reader(reader) {}
  HRESULT CheckMediaType(const CMediaType *pmt) override { return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  HRESULT CompleteConnect(IPin *pin) override {
    HRESULT hr = CBaseInputPin::CompleteConnect(pin);
    if (SUCCEEDED(hr)) hr = pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(m_reader));
    return hr;
  }
  // Bypasses the input pin's own deactivation: samples come from the reader's allocator, requested
  // in Pull.
  HRESULT Inactive() override { return CBasePin::Inactive(); }  // pulls: no allocator
  HRESULT BreakConnect() override {
    if (*m_reader) (*m_reader)->Release();
    *m_reader = nullptr;
    return CBaseInputPin::BreakConnect();
  }

 private:
  IAsyncReader **m_reader;
};

// Offers one type, a stream with the MPEG-2 program subtype and no format, but accepts any stream
// subtype when asked.
class CPassOutput : public CBaseOutputPin {
 public:
  CPassOutput(CBaseFilter *filter, CCritSec *lock, HRESULT *phr)
      : CBaseOutputPin("pass output", filter, lock, phr, u"Out") {}
  HRESULT CheckMediaType(const CMediaType *pmt) override { return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
    pmt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  // Whatever downstream asked for in props is replaced; the samples actually delivered are the
  // reader's, of up to kRequestBytes.
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override {
    // Samples come from the pull allocator; this one stays small.
    props->cBuffers = 1;
    props->cbBuffer = 4096;
    props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(props, &actual);
  }
};

// Pause out of Stopped starts a thread that pulls the whole file and delivers it downstream; Stop
// flushes the reader so that thread leaves WaitForNext, then joins it.
class CPassThrough : public CBaseFilter {
 public:
  CPassThrough() : CBaseFilter("pass-through", nullptr, &m_lock, GUID_NULL) {
    HRESULT hr = S_OK;
    // The input pin gets the address of m_reader, so the reader it obtains on connection is the
    // one Pull and Stop use.
    m_in = std::make_unique<CPassInput>(this, &m_lock, &hr, &m_reader);
    m_out = std::make_unique<CPassOutput>(this, &m_lock, &hr);
  }
  // Joins a thread still running when the filter is destroyed without a Stop.
  ~CPassThrough() override {
    if (m_thread.joinable()) m_thread.join();
  }
  int GetPinCount() override { return 2; }
  CBasePin *GetPin(int n) override {
    return n == 0 ? static_cast<CBasePin *>(m_in.get()) : n == 1 ? m_out.get() : nullptr;
  }
  STDMETHODIMP Pause() override {
    // Only the move out of Stopped starts a thread, so pausing a running graph does not start a
    // second one.
    bool starting = IsStopped();
    HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && starting) m_thread = std::thread([this] { Pull(); });
    return hr;
  }
  STDMETHODIMP Stop() override {
    // Flushing first makes WaitForNext in Pull return so the join can finish; EndFlush afterwards
    // ends the flush for the next run.
    if (m_reader) m_reader->BeginFlush();
    HRESULT hr = CBaseFilter::Stop();
    if (m_thread.joinable()) m_thread.join();
    if (m_reader) m_reader->EndFlush();
    return hr;
  }

 private:
  void Pull() {
    IMemAllocator *allocator = nullptr;
    ALLOCATOR_PROPERTIES props{kInFlight, kRequestBytes, 1, 0};
    // If RequestAllocator fails, the thread ends at once and no end of stream is sent.
    if (FAILED(m_reader->RequestAllocator(nullptr, &props, &allocator))) return;
    allocator->Commit();
    LONGLONG total = 0, available = 0;
    m_reader->Length(&total, &available);
    LONGLONG next = 0;
    int outstanding = 0;
    // Queues a sample for the next 1 MiB, with times in UNITS per byte; samples at or past the end
    // are released instead, which is how outstanding reaches zero. A 2.5 MiB file is requested at
    // 0, 1 and 2 MiB, and the fourth primed sample is released at once.
    auto request = [&](IMediaSample *sample) {
      if (next >= total) {
        sample->Release();
        return;
      }
      REFERENCE_TIME start = next * UNITS, stop = (next + kRequestBytes) * UNITS;
      sample->SetTime(&start, &stop);
      if (FAILED(m_reader->Request(sample, 0))) {
        sample->Release();
        return;
      }
      next += kRequestBytes;
      ++outstanding;
    };
    for (int i = 0; i < kInFlight; ++i) {
      IMediaSample *sample = nullptr;
      if (SUCCEEDED(allocator->GetBuffer(&sample, nullptr, nullptr, 0))) request(sample);
    }
    bool ok = true;
    while (outstanding > 0) {
      IMediaSample *sample = nullptr;
      DWORD_PTR user = 0;
      HRESULT hr = m_reader->WaitForNext(INFINITE, &sample, &user);
      // A null sample ends the loop at once, even with requests outstanding.
      if (!sample) break;
      --outstanding;
      // After the first failure, later completions are drained and released, never delivered.
      if (FAILED(hr) || !ok) {
        sample->Release();
        ok = false;
        continue;
      }
      // The reader's times are byte positions x UNITS; the File Writer's are bytes.
      REFERENCE_TIME start = 0, stop = 0;
      sample->GetTime(&start, &stop);
      // A sample read at 2 MiB comes back with start 2097152 × UNITS, which becomes 2097152; stop
      // is start plus the bytes actually read, so a short last sample gets its true end.
      start /= UNITS;
      stop = start + sample->GetActualDataLength();
      sample->SetTime(&start, &stop);
      // Anything but S_OK, including S_FALSE, stops further delivery.
      if (m_out->Deliver(sample) != S_OK) ok = false;
      if (ok)
        request(sample);
      else
        sample->Release();
    }
    // End of stream is sent only when every completion was delivered.
    if (ok) m_out->DeliverEndOfStream();
    allocator->Decommit();
    allocator->Release();
  }

  CCritSec m_lock;
  IAsyncReader *m_reader = nullptr;
  std::unique_ptr<CPassInput> m_in;
  std::unique_ptr<CPassOutput> m_out;
  std::thread m_thread;
};

// The reference from Next is dropped once the CComPtr holds its own, so pins of the other
// direction are released too; the result is empty when none matches.
CComPtr<IPin> FirstPin(IBaseFilter *filter, PIN_DIRECTION dir) {
  CComPtr<IEnumPins> pins;
  filter->EnumPins(&pins);
  IPin *pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    CComPtr<IPin> held(pin);
    pin->Release();
    if (d == dir) return held;
  }
  return {};
}

int Fail(const char *what, HRESULT hr) {
  std::fprintf(stderr, "bench_graph_copy: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_graph_copy INPUT OUTPUT\n");
    return 2;
  }
  CoInitialize(nullptr);
  // The block ends before CoUninitialize so its CComPtrs release while COM is initialized.
  int rc = 0;
  {
    // Registered on every run but before t0, so registration stays outside the timing.
    HRESULT hr = bench::RegisterServer("Quartzite.so");
    if (FAILED(hr)) return Fail("registering Quartzite", hr);

    CComPtr<IGraphBuilder> graph;
    CComPtr<IBaseFilter> reader, writer;
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void **>(&graph));
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void **>(&reader));
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void **>(&writer));
    if (FAILED(hr)) return Fail("creating the filters", hr);
    CComPtr<IFileSourceFilter> source;
    CComPtr<IFileSinkFilter2> sink;
    reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source));
    writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink));
    if (FAILED(hr = source->Load(Utf8ToWide(argv[1]).c_str(), nullptr))) return Fail("Load", hr);
    sink->SetFileName(Utf8ToWide(argv[2]).c_str(), nullptr);
    sink->SetMode(AM_FILE_OVERWRITE);
    CComPtr<IBaseFilter> pass(new CPassThrough());
    graph->AddFilter(reader, u"Reader");
    graph->AddFilter(pass, u"Pass");
    graph->AddFilter(writer, u"Writer");
    if (FAILED(hr = graph->ConnectDirect(FirstPin(reader, PINDIR_OUTPUT), FirstPin(pass, PINDIR_INPUT), nullptr)))
      return Fail("connecting the reader", hr);
    if (FAILED(hr = graph->ConnectDirect(FirstPin(pass, PINDIR_OUTPUT), FirstPin(writer, PINDIR_INPUT), nullptr)))
      return Fail("connecting the writer", hr);

    CComPtr<IMediaControl> control;
    CComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
    // t0 follows building and connecting the graph, so only streaming from Run to the end event is
    // timed.
    auto t0 = std::chrono::steady_clock::now();
    if (FAILED(hr = control->Run())) return Fail("Run", hr);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // Each wait lasts up to 600000 ms (ten minutes); unlike RunToEnd, EC_USERABORT does not end
    // it.
    while (events->GetEvent(&code, &p1, &p2, 600000) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
    }
    control->Stop();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (code != EC_COMPLETE) {
      rc = Fail("the copy", static_cast<HRESULT>(p1));
    } else {
      std::printf("%lld\n", static_cast<long long>(ms));
    }
  }
  CoUninitialize();
  return rc;
}
