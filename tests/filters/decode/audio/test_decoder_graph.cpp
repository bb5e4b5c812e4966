// The decoder in whole graphs built from the registered servers: Nerithon on
// a DVD program stream -> DVD audio decoder -> WAV Dest -> File Writer. The
// WAV's samples are compared with the libraries' own decode of the stream
// that ffmpeg copies out of the file, or with the samples the LPCM was made from.
#include <cstring>

#include "audio_test_support.h"
#include "dshow/stock.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"

using namespace audiotest;

namespace {

std::string LibDir() {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  return dir && *dir ? dir : "build/lib";
}

HRESULT RegisterServer(const char *library) {
  std::u16string path = Utf8ToWide(LibDir() + "/" + library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

CComPtr<IPin> PinOf(IBaseFilter *filter, PIN_DIRECTION dir, int index = 0) {
  CComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return {};
  IPin *pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (d == dir && index-- == 0) {
      CComPtr<IPin> result(pin);
      pin->Release();
      return result;
    }
    pin->Release();
  }
  return {};
}

CComPtr<IBaseFilter> Create(REFCLSID clsid) {
  CComPtr<IBaseFilter> filter;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void **>(&filter));
  return filter;
}

// The data chunk and format of a RIFF WAVE file.
Bytes WavData(const Bytes &file, WAVEFORMATEX *format) {
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const DWORD size = file[pos + 4] | (file[pos + 5] << 8) | (file[pos + 6] << 16) | (DWORD(file[pos + 7]) << 24);
    if (std::memcmp(&file[pos], "fmt ", 4) == 0 && format && size >= 16 && pos + 8 + 16 <= file.size())
      std::memcpy(format, &file[pos + 8], 16);
    if (std::memcmp(&file[pos], "data", 4) == 0)
      return Bytes(file.begin() + static_cast<long>(pos + 8),
                   file.begin() + static_cast<long>(std::min<size_t>(file.size(), pos + 8 + size)));
    pos += 8 + size + (size & 1);
  }
  return {};
}

class DecoderGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, RegisterServer("Nerithon.so"));
    ASSERT_EQ(S_OK, RegisterServer("Ostrilane.so"));
  }

  // Plays the file's first audio stream into a WAV file; returns its bytes.
  Bytes DecodeToWav(const std::string &file, WAVEFORMATEX *format) {
    const std::string out = TempDir() + "/graph-" + std::to_string(++m_count) + ".wav";
    CComPtr<IGraphBuilder> graph;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    if (!graph) return {};
    CComPtr<IBaseFilter> source = Create(CLSID_Nerithon), decoder = Create(CLSID_DvdAudioDecoder),
                         wav = Create(CLSID_WavDest), writer = Create(CLSID_FileWriter);
    EXPECT_TRUE(source && decoder && wav && writer);
    if (!source || !decoder || !wav || !writer) return {};
    EXPECT_EQ(S_OK, graph->AddFilter(source, u"Source"));
    EXPECT_EQ(S_OK, graph->AddFilter(decoder, u"Quorbelline DVD Audio Decoder"));
    EXPECT_EQ(S_OK, graph->AddFilter(wav, u"WAV Dest"));
    EXPECT_EQ(S_OK, graph->AddFilter(writer, u"File Writer"));
    CComPtr<IFileSourceFilter> load;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    EXPECT_TRUE(load);
    if (!load || FAILED(load->Load(Utf8ToWide(file).c_str(), nullptr))) return {};
    CComPtr<IFileSinkFilter> sink;
    writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
    EXPECT_EQ(S_OK, sink->SetFileName(Utf8ToWide(out).c_str(), nullptr));
    // The audio pin is the one the decoder takes.
    bool connected = false;
    for (int i = 0; !connected; ++i) {
      CComPtr<IPin> pin = PinOf(source, PINDIR_OUTPUT, i);
      if (!pin) break;
      connected = SUCCEEDED(graph->ConnectDirect(pin, PinOf(decoder, PINDIR_INPUT), nullptr));
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(S_OK, graph->ConnectDirect(PinOf(decoder, PINDIR_OUTPUT), PinOf(wav, PINDIR_INPUT), nullptr));
    EXPECT_EQ(S_OK, graph->ConnectDirect(PinOf(wav, PINDIR_OUTPUT), PinOf(writer, PINDIR_INPUT), nullptr));
    // Unconnected video pins are left alone: they deliver nowhere.
    CComPtr<IMediaControl> control;
    CComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 60000) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
      code = 0;
    }
    EXPECT_EQ(EC_COMPLETE, code);
    control->Stop();
    graph.Release();
    return WavData(ReadFile(out), format);
  }

  // One stream copied out of a file by ffmpeg.
  static Bytes Extract(const std::string &file, const std::string &args) {
    int status = -1;
    const std::string raw = trellant::test::RunCapture(
        "ffmpeg -nostdin -v error -i " + trellant::test::ShellQuote(file) + " -map 0:a:0 " + args + " - 2>/dev/null",
        &status);
    EXPECT_EQ(0, status);
    return Bytes(raw.begin(), raw.end());
  }

 private:
  int m_count = 0;
};

TEST_F(DecoderGraph, Ac3TrackOfADvdFileBecomesAWav) {
  ASSERT_TRUE(HaveMedia("dvd_ac3.vob"));
  const std::string file = MediaPath("dvd_ac3.vob");
  const std::vector<RefFrame> ref = ReferenceAc3(Extract(file, "-c copy -f ac3"));
  ASSERT_GT(ref.size(), 50u);
  WAVEFORMATEX wfx{};
  const Bytes data = DecodeToWav(file, &wfx);
  EXPECT_EQ(2, wfx.nChannels);
  EXPECT_EQ(48000u, wfx.nSamplesPerSec);
  EXPECT_EQ(16, wfx.wBitsPerSample);
  EXPECT_EQ(ref.size() * 1536 * 4, data.size());
  EXPECT_TRUE(Concat(ref) == ToPcm(data));
}

TEST_F(DecoderGraph, DtsTrackOfADvdFileBecomesAWav) {
  ASSERT_TRUE(HaveMedia("dvd_dts.vob"));
  const std::string file = MediaPath("dvd_dts.vob");
  const std::vector<RefFrame> ref = ReferenceDts(Extract(file, "-c copy -f dts"));
  ASSERT_GT(ref.size(), 50u);
  WAVEFORMATEX wfx{};
  const Bytes data = DecodeToWav(file, &wfx);
  EXPECT_EQ(2, wfx.nChannels);
  EXPECT_TRUE(Concat(ref) == ToPcm(data));
}

// LPCM made by ffmpeg from a WAV file decodes to exactly the WAV's samples.
TEST_F(DecoderGraph, LpcmTracksGiveBackTheSourceSamples) {
  for (const char *name : {"lpcm16", "lpcm24"}) {
    const std::string vob = Fixture(std::string(name) + ".vob");
    const std::string wav = Fixture(std::string(name) + ".wav");
    ASSERT_FALSE(vob.empty() || wav.empty()) << name;
    WAVEFORMATEX sourceFormat{}, format{};
    const Bytes source = WavData(ReadFile(wav), &sourceFormat);
    const Bytes data = DecodeToWav(vob, &format);
    EXPECT_EQ(sourceFormat.wBitsPerSample, format.wBitsPerSample) << name;
    EXPECT_EQ(sourceFormat.nChannels, format.nChannels) << name;
    EXPECT_EQ(source.size(), data.size()) << name;
    EXPECT_TRUE(source == data) << name;
  }
}

}  // namespace
