// Reading through an upstream IAsyncReader: the byte source's edges, and the
// analysis's clues that only the upstream source gives (its media type, its
// file name's extension), and a transport stream with two programs.
#include "demux_test_support.h"
#include "filters/demux/CAsyncReaderStream.h"

using namespace demuxtest;

namespace {

// An IAsyncReader over bytes in memory; SyncRead answers S_FALSE past the
// end, as the file reader does, or `failure` when set.
class CMemoryReader : public IAsyncReader {
 public:
  explicit CMemoryReader(std::vector<BYTE> bytes) : data(std::move(bytes)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IUnknown || riid == IID_IAsyncReader) {
      *ppv = static_cast<IAsyncReader *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP RequestAllocator(IMemAllocator *, ALLOCATOR_PROPERTIES *, IMemAllocator **) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Request(IMediaSample *, DWORD_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP WaitForNext(DWORD, IMediaSample **, DWORD_PTR *) override { return E_NOTIMPL; }
  STDMETHODIMP SyncReadAligned(IMediaSample *) override { return E_NOTIMPL; }
  STDMETHODIMP SyncRead(LONGLONG position, LONG length, BYTE *buffer) override {
    ++reads;
    if (failure != S_OK) return failure;
    if (position < 0 || length < 0) return E_INVALIDARG;
    const LONGLONG size = static_cast<LONGLONG>(data.size());
    const LONGLONG n = std::clamp<LONGLONG>(size - position, 0, length);
    if (n > 0) std::memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    return n == length ? S_OK : S_FALSE;
  }
  STDMETHODIMP Length(LONGLONG *total, LONGLONG *available) override {
    *total = *available = static_cast<LONGLONG>(data.size());
    return S_OK;
  }
  STDMETHODIMP BeginFlush() override { return S_OK; }
  STDMETHODIMP EndFlush() override { return S_OK; }

  std::vector<BYTE> data;
  HRESULT failure = S_OK;
  int reads = 0;
  ULONG refs = 1;
};

std::vector<BYTE> Counting(size_t n) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 7 + i / 251);
  return v;
}

TEST(AsyncReaderStream, ReadsUpToTheEndAndRefusesNegativeSeeks) {
  CMemoryReader reader(Counting(300000));
  {
    CAsyncReaderStream stream(&reader);
    EXPECT_EQ(2u, reader.refs);  // one reference held
    EXPECT_EQ(300000, stream.GetLength());
    // Past the end: the bytes up to the end, the position at the end.
    EXPECT_EQ(299900, stream.RawSeek(299900, 0));
    std::vector<BYTE> buffer(1000);
    DWORD got = 0;
    ASSERT_TRUE(stream.RawRead(buffer.data(), 1000, &got));
    EXPECT_EQ(100u, got);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, reader.data.begin() + 299900));
    EXPECT_EQ(300000, stream.RawSeek(0, 1));
    // A negative target leaves the position and reports -1.
    EXPECT_EQ(-1, stream.RawSeek(-5, 0));
    EXPECT_EQ(-1, stream.RawSeek(-300001, 2));
    EXPECT_EQ(300000, stream.RawSeek(0, 1));
    EXPECT_EQ(299990, stream.RawSeek(-10, 2));
    // Through the window: small and large reads, in order and after seeks.
    std::vector<BYTE> all(300000);
    stream.Seek(0, 0);
    size_t at = 0;
    for (DWORD n : {3u, 4u, 100u, 70000u, 17u, 300000u}) {
      const DWORD r = stream.Read(all.data() + at, std::min<DWORD>(n, static_cast<DWORD>(all.size() - at)));
      at += r;
    }
    EXPECT_EQ(all.size(), at);
    EXPECT_TRUE(all == reader.data);
    stream.Seek(123456, 0);
    BYTE four[4];
    ASSERT_EQ(4u, stream.Read(four, 4));
    EXPECT_TRUE(std::equal(four, four + 4, reader.data.begin() + 123456));
    // A failing reader ends the data (where nothing is held yet).
    reader.failure = E_FAIL;
    stream.Seek(1000, 0);
    EXPECT_EQ(0u, stream.Read(buffer.data(), 1000));
  }
  EXPECT_EQ(1u, reader.refs);
}

class AnalysisTest : public DemuxTest {
 protected:
  // A file of junk followed by a fixture, so that no first-bytes probe finds it.
  std::string Prefixed(const std::string &fixture, const std::string &name) {
    std::vector<BYTE> bytes(97, 0x11);
    std::vector<BYTE> body = ReadFile(MediaPath(fixture));
    bytes.insert(bytes.end(), body.begin(), body.end());
    const std::string path = dir + "/" + name;
    muxtest::WriteFileBytes(path, bytes);
    return path;
  }
  // A reader on path (with the media type, when given) into a new Calvadex.
  HRESULT Connect(DemuxGraph &g, const std::string &path, const AM_MEDIA_TYPE *pmt) {
    CComPtr<IBaseFilter> reader;
    HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void **>(&reader));
    if (FAILED(hr)) return hr;
    g.graph->AddFilter(reader, u"Reader");
    hr = Query<IFileSourceFilter>(reader, IID_IFileSourceFilter)->Load(Utf8ToWide(path).c_str(), pmt);
    if (FAILED(hr)) return hr;
    return g.graph->ConnectDirect(FilterPin(reader, PINDIR_OUTPUT), FilterPin(g.demux, PINDIR_INPUT), nullptr);
  }
};

TEST_F(AnalysisTest, MpegAudioRecognisedByTheSourcesMediaType) {
  ASSERT_TRUE(Require("mp2_48000.mp2"));
  const std::string path = Prefixed("mp2_48000.mp2", "audio.bin");
  {
    DemuxGraph g;
    EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, Connect(g, path, nullptr));
  }
  DemuxGraph g;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG1Packet);
  ASSERT_EQ(S_OK, Connect(g, path, &mt));
  std::vector<CComPtr<IPin>> outputs = g.Outputs();
  ASSERT_EQ(1u, outputs.size());
  MPEGSTREAMINFO record{};
  DWORD returned = 0;
  ASSERT_EQ(S_OK, Query<IKsPropertySet>(outputs[0], IID_IKsPropertySet)
                      ->Get(PROPSETID_MpegStreamPin, MPEGPIN_PROPERTY_STREAM_INFO, nullptr, 0, &record,
                            sizeof(record), &returned));
  EXPECT_EQ(0x1C0u, record.dwStreamId);
  EXPECT_EQ(48000u, record.dwRate);
  FreeMpegStreamInfo(&record);
  DWORD kind = 0;
  ASSERT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CONTAINER_TYPE, &kind));
  EXPECT_EQ(1u, kind);
}

TEST_F(AnalysisTest, Ac3RecognisedByTheSourcesFileName) {
  ASSERT_TRUE(Require("ac3_stereo.ac3"));
  {
    DemuxGraph g;
    EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, Connect(g, Prefixed("ac3_stereo.ac3", "audio.bin"), nullptr));
  }
  DemuxGraph g;
  ASSERT_EQ(S_OK, Connect(g, Prefixed("ac3_stereo.ac3", "audio.ac3"), nullptr));
  std::vector<CComPtr<IPin>> outputs = g.Outputs();
  ASSERT_EQ(1u, outputs.size());
  PIN_INFO info{};
  outputs[0]->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  EXPECT_EQ("AC-3 Audio [0x80]", WideToUtf8(info.achName));
}

// Two programs: the first one that carries streams, without a chooser, as
// the source filter takes it.
TEST_F(AnalysisTest, TransportStreamWithTwoProgramsTakesTheFirst) {
  ASSERT_TRUE(Require("ts_two_programs.ts"));
  const std::string path = MediaPath("ts_two_programs.ts");
  CComPtr<IBaseFilter> source;
  ASSERT_NO_FATAL_FAILURE(LoadNerithon(path, source));
  auto names = [](IBaseFilter *filter) {
    std::vector<std::string> result;
    for (CComPtr<IPin> &pin : Pins(filter, PINDIR_OUTPUT)) {
      PIN_INFO info{};
      pin->QueryPinInfo(&info);
      if (info.pFilter) info.pFilter->Release();
      result.push_back(WideToUtf8(info.achName));
    }
    return result;
  };
  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(path));
  ASSERT_EQ(S_OK, g.AddInput(path));
  const std::vector<std::string> pins = names(g.demux);
  ASSERT_FALSE(pins.empty());
  EXPECT_EQ(names(source), pins);
  // Both inputs play through to the end.
  {
    std::vector<harness::CTestSink *> sinks;
    for (CComPtr<IPin> &out : g.Outputs()) {
      harness::CTestSink *sink = harness::CTestSink::Create();
      sinks.push_back(sink);
      ASSERT_EQ(S_OK, g.graph->AddFilter(sink, Utf8ToWide("Sink " + std::to_string(sinks.size())).c_str()));
      ASSERT_EQ(S_OK, g.graph->ConnectDirect(out, sink->Pin(), nullptr));
    }
    ASSERT_EQ(S_OK, g.Run());
    for (harness::CTestSink *sink : sinks) sink->WaitForEndOfStream();
    DWORD current = 0;
    EXPECT_EQ(S_OK, g.GetDword(MPEGCTRL_PROPERTY_CURRENT_INPUT, &current));
    EXPECT_EQ(1u, current);
    g.control->Stop();
    for (harness::CTestSink *sink : sinks) {
      EXPECT_GT(sink->SampleCount(), 0u);
      sink->Release();
    }
  }
}

}  // namespace
