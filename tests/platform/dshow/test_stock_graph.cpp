// The stock filters in real graphs: the file reader, the WAV parser, the PCM
// converter, the WAV writer and the MPEG audio decoder, checked against
// ffmpeg on the generated media.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "stock_test_filters.h"

using namespace stocktest;

namespace {

// Holds only a graph and a temporary directory; each test builds its own chain of filters with the
// helpers below.
class StockGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(RegisterQuartzite(), S_OK);
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder).get();
    ASSERT_TRUE(graph);
    char tmpl[] = "/tmp/stocktest-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  // The graph may be null if SetUp failed before creating it. Stopping first ends any streaming
  // before the graph is released.
  void TearDown() override {
    if (graph) {
      CComPtr<IMediaControl> control;
      graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
      if (control) control->Stop();
    }
    graph.Release();
    CoUninitialize();
    RunCapture("rm -rf " + trellant::test::ShellQuote(dir));
  }

  // A file reader in the graph with the fixture loaded.
  CComPtr<IBaseFilter> AddReader(const std::string &fixture) {
    // A failed Load is only an EXPECT, so the filter is still returned; a later Connect then fails
    // with the real error.
    auto reader = Create<IBaseFilter>(CLSID_AsyncReader, IID_IBaseFilter);
    CComPtr<IFileSourceFilter> source;
    reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source));
    EXPECT_EQ(source->Load(Utf8ToWide(MediaPath(fixture)).c_str(), nullptr), S_OK);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(reader, u"File Reader")));
    return reader;
  }
  CComPtr<IBaseFilter> Add(REFCLSID clsid, LPCWSTR name) {
    auto filter = Create<IBaseFilter>(clsid, IID_IBaseFilter);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(filter, name)));
    return filter;
  }
  // Pin picks the first pin in each direction. A null pmt lets the pins negotiate; a given type
  // forces exactly that type.
  void Connect(IBaseFilter *from, IBaseFilter *to, const AM_MEDIA_TYPE *pmt = nullptr) {
    ASSERT_EQ(graph->ConnectDirect(Pin(from, PINDIR_OUTPUT), Pin(to, PINDIR_INPUT), pmt), S_OK);
  }
  // A file reader with the fixture, connected to the WAV parser (returned).
  CComPtr<IBaseFilter> AddWaveParser(const std::string &fixture) {
    auto reader = AddReader(fixture);
    auto parser = Add(CLSID_WAVEParser, u"Wave Parser");
    Connect(reader, parser);
    return parser;
  }
  // A file reader with the fixture, the test MPEG audio parser and the MPEG
  // audio decoder (returned), connected.
  CComPtr<IBaseFilter> AddMpegAudioDecoder(const std::string &fixture) {
    auto reader = AddReader(fixture);
    // The CComPtr takes the first reference to the new object; AddFilter gives the graph its own.
    CComPtr<IBaseFilter> parser(new CTestMpegParser());
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(parser, u"Parser")));
    Connect(reader, parser);
    auto decoder = Add(CLSID_CMpegAudioCodec, u"MPEG Audio Decoder");
    Connect(parser, decoder);
    return decoder;
  }
  // The File Writer writing path, connected to `from`.
  CComPtr<IBaseFilter> AddWriter(IBaseFilter *from, const std::string &path) {
    auto writer = Add(CLSID_FileWriter, u"Render");
    CComPtr<IFileSinkFilter> sink;
    writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
    // The name is set before connecting, as in the File Writer tests.
    EXPECT_EQ(sink->SetFileName(Utf8ToWide(path).c_str(), nullptr), S_OK);
    Connect(from, writer);
    return writer;
  }
  // The test sink (the graph takes it over), connected to `from`.
  CTestSink *AddSink(IBaseFilter *from, CTestSink *sinkObject) {
    // Once AddFilter succeeds the graph holds a reference. The returned raw pointer therefore
    // stays valid after this local CComPtr is released, for as long as the graph lives.
    CComPtr<IBaseFilter> sink(sinkObject);
    EXPECT_TRUE(SUCCEEDED(graph->AddFilter(sink, u"Sink")));
    Connect(from, sink);
    return sinkObject;
  }
  // Runs the graph until EC_COMPLETE (or an error), then stops it.
  std::vector<Event> RunToEnd() {
    CComPtr<IMediaControl> control;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    EXPECT_TRUE(SUCCEEDED(control->Run()));
    // Waits up to 20 s. Stop is expected to succeed whether the run completed or failed.
    std::vector<Event> events = Events(graph, 20000);
    EXPECT_EQ(control->Stop(), S_OK);
    return events;
  }

  CComPtr<IGraphBuilder> graph;
  std::string dir;
};

// stderr is dropped, so the captured text holds only what ffmpeg writes to stdout, such as raw
// s16le samples.
std::string Ffmpeg(const std::string &args) { return RunCapture("ffmpeg -v error -nostdin " + args + " 2>/dev/null"); }

// ---- File reader ---------------------------------------------------------------------------

TEST_F(StockGraph, ReaderGuessesTheStreamSubtype) {
  // Each fixture maps to the subtype the reader should guess. Files it cannot identify (AC-3,
  // random bytes, an empty file, a broken TS) still load as MEDIATYPE_Stream, with subtype
  // GUID_NULL. An MPEG-2 elementary video stream is expected as MPEG1Video, and MP3 as MPEG1Audio.
  struct Case {
    const char *fixture;
    GUID subtype;
  } cases[] = {
      {"vcd.mpg", MEDIASUBTYPE_MPEG1System},
      {"mpeg1_system.mpg", MEDIASUBTYPE_MPEG1System},
      {"svcd.mpg", MEDIASUBTYPE_MPEG2_PROGRAM},
      {"dvd_ac3.vob", MEDIASUBTYPE_MPEG2_PROGRAM},
      {"ts_one_program.ts", MEDIASUBTYPE_MPEG2_TRANSPORT},
      {"mpeg1.m1v", MEDIASUBTYPE_MPEG1Video},
      {"mpeg2_progressive.m2v", MEDIASUBTYPE_MPEG1Video},
      {"mp2_44100.mp2", MEDIASUBTYPE_MPEG1Audio},
      {"mp3_44100.mp3", MEDIASUBTYPE_MPEG1Audio},
      {"pcm_44100.wav", MEDIASUBTYPE_WAVE},
      {"ac3_stereo.ac3", GUID_NULL},
      {"random.bin", GUID_NULL},
      {"empty.bin", GUID_NULL},
      {"ts_junk.ts", GUID_NULL},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(HaveMedia(c.fixture)) << c.fixture << " missing: run scripts/make-media.sh";
    // A fresh reader for each fixture, so no earlier Load leaks into the next case.
    auto reader = Create<IFileSourceFilter>(CLSID_AsyncReader, IID_IFileSourceFilter);
    std::u16string path = Utf8ToWide(MediaPath(c.fixture));
    ASSERT_EQ(reader->Load(path.c_str(), nullptr), S_OK) << c.fixture;
    LPOLESTR name = nullptr;
    AM_MEDIA_TYPE mt{};
    // GetCurFile hands back a task-allocated name and a media type with its own format block; both
    // are freed at the end of the loop body.
    ASSERT_EQ(reader->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(std::u16string(name), path);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream) << c.fixture;
    EXPECT_EQ(mt.subtype, c.subtype) << c.fixture;
    CoTaskMemFree(name);
    FreeMediaType(mt);
  }
  auto reader = Create<IFileSourceFilter>(CLSID_AsyncReader, IID_IFileSourceFilter);
  // A missing file fails Load with ERROR_FILE_NOT_FOUND and leaves the reader without an output
  // pin.
  EXPECT_EQ(reader->Load(Utf8ToWide(dir + "/missing.mpg").c_str(), nullptr), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  CComPtr<IBaseFilter> filter;
  reader->QueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter));
  EXPECT_FALSE(Pin(filter, PINDIR_OUTPUT)) << "no output pin without a file";
}

TEST_F(StockGraph, ReaderServesRequestsOver64BitPositions) {
  // A sparse file of 5 GB with marks at the start and beyond 4 GB.
  std::string path = dir + "/big.bin";
  // size is 5 << 30 = 5368709120 bytes. mark is 4294967296 + 12345 = 4294979641, past what 32 bits
  // can address.
  const LONGLONG size = 5LL << 30, mark = (4LL << 30) + 12345;
  {
    // Seeking past the end and writing leaves holes, so the 5 GB file needs little disk where the
    // file system keeps holes sparse.
    std::ofstream f(path, std::ios::binary);
    f << "HEAD";
    f.seekp(mark);
    f << "MARK";
    f.seekp(size - 4);
    f << "TAIL";
  }
  auto source = Create<IFileSourceFilter>(CLSID_AsyncReader, IID_IFileSourceFilter);
  ASSERT_EQ(source->Load(Utf8ToWide(path).c_str(), nullptr), S_OK);
  CComPtr<IBaseFilter> filter;
  source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&filter));
  CComPtr<IAsyncReader> reader;
  ASSERT_EQ(Pin(filter, PINDIR_OUTPUT)->QueryInterface(IID_IAsyncReader, reinterpret_cast<void **>(&reader)), S_OK);

  LONGLONG total = 0, available = 0;
  ASSERT_EQ(reader->Length(&total, &available), S_OK);
  EXPECT_EQ(total, size);
  EXPECT_EQ(available, size);
  BYTE buf[8] = {};
  EXPECT_EQ(reader->SyncRead(mark, 4, buf), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "MARK");
  // Only two bytes remain at size - 2, so the read is short and returns S_FALSE instead of
  // failing.
  EXPECT_EQ(reader->SyncRead(size - 2, 4, buf), S_FALSE) << "a read past the end is cut short";

  CComPtr<IMemAllocator> allocator;
  // Three buffers of 1000 bytes, aligned to 1 with no prefix. Three buffers let all three requests
  // be outstanding before any is waited for.
  ALLOCATOR_PROPERTIES props{3, 1000, 1, 0};
  ASSERT_EQ(reader->RequestAllocator(nullptr, &props, &allocator), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  struct Ask {
    LONGLONG position;
    LONG length;
    HRESULT expected;
    LONG got;
    const char *head;
  } asks[] = {{0, 1000, S_OK, 1000, "HEAD"}, {mark, 8, S_OK, 8, "MARK"}, {size - 4, 1000, S_FALSE, 4, "TAIL"}};
  for (DWORD_PTR i = 0; i < 3; ++i) {
    IMediaSample *sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    // Request takes the byte range from the sample times scaled by UNITS. The first ask, for
    // example, becomes start 0 and stop 1000 * UNITS.
    REFERENCE_TIME start = asks[i].position * UNITS, stop = (asks[i].position + asks[i].length) * UNITS;
    sample->SetTime(&start, &stop);
    ASSERT_EQ(reader->Request(sample, i), S_OK);
  }
  for (DWORD_PTR i = 0; i < 3; ++i) {
    IMediaSample *sample = nullptr;
    DWORD_PTR user = 99;
    EXPECT_EQ(reader->WaitForNext(5000, &sample, &user), asks[i].expected);
    ASSERT_TRUE(sample);
    EXPECT_EQ(user, i) << "requests complete in order";
    EXPECT_EQ(sample->GetActualDataLength(), asks[i].got);
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 4), asks[i].head);
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    // The stop time is cut back to the bytes actually read. For the tail: (size - 4 + 4) * UNITS =
    // size * UNITS, not (size + 996) * UNITS.
    EXPECT_EQ(stop, (asks[i].position + asks[i].got) * UNITS);
    sample->Release();
  }

  // Flushing: new requests are refused and waiting returns at once.
  ASSERT_EQ(reader->BeginFlush(), S_OK);
  IMediaSample *sample = nullptr;
  // This reuses one of the three buffers released in the loop above.
  ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME start = 0, stop = 100 * UNITS;
  sample->SetTime(&start, &stop);
  EXPECT_EQ(reader->Request(sample, 7), VFW_E_WRONG_STATE);
  IMediaSample *none = nullptr;
  DWORD_PTR user = 0;
  // INFINITE relies on flushing making WaitForNext return at once with VFW_E_WRONG_STATE and no
  // sample.
  EXPECT_EQ(reader->WaitForNext(INFINITE, &none, &user), VFW_E_WRONG_STATE);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(reader->EndFlush(), S_OK);
  REFERENCE_TIME tooLong = 2000 * UNITS;
  sample->SetTime(&start, &tooLong);
  // 2000 bytes do not fit the 1000-byte buffer, so the request is refused outright.
  EXPECT_EQ(reader->Request(sample, 7), E_INVALIDARG) << "more than the sample holds";
  sample->SetTime(&start, &stop);
  EXPECT_EQ(reader->Request(sample, 7), S_OK);
  EXPECT_EQ(reader->WaitForNext(5000, &none, &user), S_OK);
  EXPECT_EQ(none, sample);
  sample->Release();
  allocator->Decommit();
  unlink(path.c_str());
}

// ---- WAV parser, PCM converter, WAV writer ------------------------------------------------------

WAVEFORMATEX Pcm16(DWORD rate, WORD channels) {
  // The fields are tag, channels, rate, bytes per second (rate * channels * 2), block align
  // (channels * 2), 16 bits and no extra bytes. For example, 48000 Hz stereo gives 192000 bytes
  // per second and a block of 4.
  return {WAVE_FORMAT_PCM, channels, rate, rate * channels * 2, static_cast<WORD>(channels * 2), 16, 0};
}
CMediaType PcmType(DWORD rate, WORD channels) {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX w = Pcm16(rate, channels);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&w), sizeof(w));
  // The fixed sample size is one block, i.e. one frame across all channels.
  mt.SetSampleSize(w.nBlockAlign);
  return mt;
}

// Reads the bytes as native-endian 16-bit values and drops an odd trailing byte: 5 bytes give 2
// samples.
std::vector<int16_t> Samples(const std::string &bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// 44.1 kHz WAV -> reader -> WAV parser -> "PCM" converter (48 kHz) -> WAV Dest -> File Writer.
TEST_F(StockGraph, WavIsResampledTo48kHzAndWrittenAsWav) {
  ASSERT_TRUE(HaveMedia("pcm_44100.wav")) << "pcm_44100.wav missing: run scripts/make-media.sh";
  std::string out = dir + "/out48.wav";
  auto parser = AddWaveParser("pcm_44100.wav");

  // The converter as the multiplex front end finds it: by friendly name in its category.
  auto devenum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  // The filter is found by friendly name in the audio compressor category rather than by class ID.
  CComPtr<IEnumMoniker> monikers;
  ASSERT_EQ(devenum->CreateClassEnumerator(CLSID_AudioCompressorCategory, &monikers, 0), S_OK);
  CComPtr<IBaseFilter> converter;
  IMoniker *moniker = nullptr;
  // The loop stops at the first moniker named "PCM", or when the enumerator runs out. Each moniker
  // is released whether it matched or not.
  while (!converter && monikers->Next(1, &moniker, nullptr) == S_OK) {
    CComPtr<IPropertyBag> bag;
    moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag));
    VARIANT name;
    VariantInit(&name);
    // vt is set to VT_BSTR to ask the bag for the name as a string. VariantClear below frees it.
    name.vt = VT_BSTR;
    if (bag && SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && lstrcmpW(name.bstrVal, u"PCM") == 0)
      moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&converter));
    VariantClear(&name);
    moniker->Release();
  }
  ASSERT_TRUE(converter) << "\"PCM\" in the audio compressor category";
  ASSERT_TRUE(SUCCEEDED(graph->AddFilter(converter, u"PCM")));
  Connect(parser, converter);

  auto dest = Add(CLSID_WavDest, u"Wave Dest");
  CMediaType to48 = PcmType(48000, 2);
  // The forced 48 kHz stereo type decides the converter's output rate.
  Connect(converter, dest, &to48);
  AddWriter(dest, out);

  std::vector<Event> events = RunToEnd();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  EXPECT_FALSE(Has(events, EC_ERRORABORT));

  std::string probe = FfprobeJson(out, "-show_streams");
  EXPECT_NE(probe.find("\"sample_rate\": \"48000\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"codec_name\": \"pcm_s16le\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"channels\": 2"), std::string::npos) << probe;
  // 3 s at 48000 Hz is 144000 frames.
  EXPECT_NE(probe.find("\"duration_ts\": 144000"), std::string::npos) << "3 s at 48 kHz\n" << probe;

  // Against ffmpeg's own soxr resampling of the same input.
  std::vector<int16_t> ours = Samples(Ffmpeg("-i " + trellant::test::ShellQuote(out) + " -f s16le -"));
  std::vector<int16_t> ref = Samples(Ffmpeg("-i " + trellant::test::ShellQuote(MediaPath("pcm_44100.wav")) +
                                            " -af aresample=resampler=soxr -ar 48000 -f s16le -"));
  // 144000 frames × 2 channels = 288000 int16 values, and the reference must have the same count
  // for the comparison to line up.
  ASSERT_EQ(ours.size(), 144000u * 2);
  ASSERT_EQ(ref.size(), ours.size());
  int worst = 0;
  double square = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // The int16 values are promoted to int, so the difference cannot overflow.
    int d = std::abs(ours[i] - ref[i]);
    worst = std::max(worst, d);
    square += static_cast<double>(d) * d;
  }
  // rms is over all 288000 values. It is recorded times 1000 as an integer, so an rms of 0.4567
  // appears as 456.
  double rms = std::sqrt(square / ours.size());
  RecordProperty("worst_lsb", worst);
  RecordProperty("rms_lsb_x1000", static_cast<int>(rms * 1000));
  // The same resampler; only rounding differs: within 2 LSB, RMS under 1 LSB.
  EXPECT_LE(worst, 2);
  EXPECT_LT(rms, 1.0);
}

// The converter's offered types reach a pin that takes only 48 kHz, as the multiplexer does.
TEST_F(StockGraph, ConverterOffersAFormatThatA48kHzPinTakes) {
  ASSERT_TRUE(HaveMedia("pcm_44100_mono.wav")) << "pcm_44100_mono.wav missing: run scripts/make-media.sh";
  auto parser = AddWaveParser("pcm_44100_mono.wav");
  auto converter = Add(CLSID_PcmConverter, u"PCM");
  Connect(parser, converter);
  auto *sinkObject = new CTestSink(MEDIATYPE_Audio);
  sinkObject->m_onlyRate = 48000;
  AddSink(converter, sinkObject);
  AM_MEDIA_TYPE mt{};
  // The connected type shows what the converter offered that the 48 kHz pin took.
  ASSERT_EQ(Pin(sinkObject, PINDIR_INPUT)->ConnectionMediaType(&mt), S_OK);
  auto *w = reinterpret_cast<const WAVEFORMATEX *>(mt.pbFormat);
  EXPECT_EQ(w->nSamplesPerSec, 48000u);
  EXPECT_EQ(w->nChannels, 1) << "the input's channel layout comes first";
  FreeMediaType(mt);
  std::vector<Event> events = RunToEnd();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  // Mono 16-bit, 3 s at 48 kHz: 144000 frames × 2 bytes = 288000 bytes.
  EXPECT_EQ(sinkObject->m_bytes, 144000 * 2);
}

TEST_F(StockGraph, WaveParserSeeksByTime) {
  ASSERT_TRUE(HaveMedia("pcm_44100.wav")) << "pcm_44100.wav missing: run scripts/make-media.sh";
  auto parser = AddWaveParser("pcm_44100.wav");
  CTestSink *sinkObject = AddSink(parser, new CTestSink(MEDIATYPE_Audio));

  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(parser->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  // The fixture is 3 s long: 3 * UNITS in reference time.
  EXPECT_EQ(duration, 3 * UNITS);
  LONGLONG start = UNITS;
  ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  std::vector<Event> events = RunToEnd();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  // Starting at 1 s leaves 2 s × 44100 frames × 4 bytes (stereo 16-bit) = 352800 bytes.
  EXPECT_EQ(sinkObject->m_bytes, 2 * 44100 * 4) << "the last two seconds";
  EXPECT_EQ(sinkObject->m_firstStart, 0) << "times count from the seek position";

  // A seek while paused flushes and delivers from the new position.
  CComPtr<IMediaControl> control;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  ASSERT_TRUE(SUCCEEDED(control->Pause()));
  OAFilterState state;
  // Waits up to 5 s for the pause to settle before seeking; the state itself is not checked.
  control->GetState(5000, &state);
  // 2500 to 2750 ms is 0.25 s: 11025 frames × 4 bytes = 44100 bytes.
  start = 2500 * MILLISECONDS;
  LONGLONG stop = 2750 * MILLISECONDS;
  ASSERT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  events = Events(graph, 20000);
  control->Stop();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  EXPECT_GE(sinkObject->m_flushes, 1);
  EXPECT_EQ(sinkObject->m_bytes, 11025 * 4) << "a quarter of a second";
}

TEST_F(StockGraph, WaveParserRefusesAFileThatIsNoWave) {
  ASSERT_TRUE(HaveMedia("mp2_44100.mp2")) << "mp2_44100.mp2 missing: run scripts/make-media.sh";
  // Loaded with the WAVE type forced, an MPEG audio file still does not parse.
  auto reader = Create<IBaseFilter>(CLSID_AsyncReader, IID_IBaseFilter);
  CComPtr<IFileSourceFilter> source;
  reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&source));
  CMediaType wave(&MEDIATYPE_Stream);
  wave.SetSubtype(&MEDIASUBTYPE_WAVE);
  // The forced WAVE type lets Load succeed, so the refusal must come from the parser when the pins
  // connect.
  ASSERT_EQ(source->Load(Utf8ToWide(MediaPath("mp2_44100.mp2")).c_str(), &wave), S_OK);
  ASSERT_TRUE(SUCCEEDED(graph->AddFilter(reader, u"File Reader")));
  auto parser = Add(CLSID_WAVEParser, u"Wave Parser");
  EXPECT_EQ(graph->ConnectDirect(Pin(reader, PINDIR_OUTPUT), Pin(parser, PINDIR_INPUT), nullptr),
            VFW_E_INVALID_FILE_FORMAT);
}

// An MPEG audio stream written as WAV, as the stream writer of the program does it.
TEST_F(StockGraph, MpegAudioIsWrittenAsWavThroughWavDest) {
  ASSERT_TRUE(HaveMedia("mp2_48000.mp2")) << "mp2_48000.mp2 missing: run scripts/make-media.sh";
  std::string out = dir + "/decoded.wav";
  // A 1 MiB file of 'J' is left where the output goes; any byte that survives would show in the
  // final size.
  std::ofstream(out, std::ios::binary) << std::string(1 << 20, 'J');  // an older, longer file
  auto decoder = AddMpegAudioDecoder("mp2_48000.mp2");
  auto dest = Add(CLSID_WavDest, u"Wave Dest");
  Connect(decoder, dest);
  auto writer = AddWriter(dest, out);
  CComPtr<IFileSinkFilter2> sink;
  ASSERT_EQ(writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink)), S_OK);
  DWORD mode = 0;
  // The mode is only read here. The test expects AM_FILE_OVERWRITE without ever setting it.
  sink->GetMode(&mode);
  EXPECT_EQ(mode, static_cast<DWORD>(AM_FILE_OVERWRITE)) << "no bytes of the older file may remain";

  std::vector<Event> events = RunToEnd();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  // The byte count of ffmpeg's 16-bit decode. duration_ts = bytes / 4 assumes stereo, 4 bytes per
  // frame.
  size_t reference = Ffmpeg("-i " + trellant::test::ShellQuote(MediaPath("mp2_48000.mp2")) + " -f s16le -").size();
  std::string probe = FfprobeJson(out, "-show_streams");
  EXPECT_NE(probe.find("\"sample_rate\": \"48000\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"duration_ts\": " + std::to_string(reference / 4)), std::string::npos) << probe;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The expected size is a 44-byte WAV header plus exactly the decoded data, so nothing of the 1
  // MiB file remains.
  EXPECT_EQ(static_cast<size_t>(st.st_size), 44 + reference);
}

TEST_F(StockGraph, WavDestNeedsAStreamDownstream) {
  ASSERT_TRUE(HaveMedia("pcm_44100.wav")) << "pcm_44100.wav missing: run scripts/make-media.sh";
  auto parser = AddWaveParser("pcm_44100.wav");
  auto dest = Add(CLSID_WavDest, u"Wave Dest");
  Connect(parser, dest);
  // Unlike the File Writer, the Null Renderer's pin is not expected to offer IStream.
  auto null = Add(CLSID_NullRenderer, u"Null");
  EXPECT_TRUE(FAILED(graph->ConnectDirect(Pin(dest, PINDIR_OUTPUT), Pin(null, PINDIR_INPUT), nullptr)))
      << "no IStream: the header could not be finished";
}

TEST_F(StockGraph, NullRendererTakesAnythingAndCompletes) {
  ASSERT_TRUE(HaveMedia("pcm_44100.wav")) << "pcm_44100.wav missing: run scripts/make-media.sh";
  auto parser = AddWaveParser("pcm_44100.wav");
  auto null = Add(CLSID_NullRenderer, u"Null");
  Connect(parser, null);
  std::vector<Event> events = RunToEnd();
  EXPECT_TRUE(Has(events, EC_COMPLETE));
  // And a second run completes again.
  CComPtr<IMediaSeeking> seeking;
  parser->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  // Each new run is seeked back to 0 before it starts.
  LONGLONG start = 0;
  seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  events = RunToEnd();
  EXPECT_TRUE(Has(events, EC_COMPLETE));
}

// State changes in any order while the parser's thread delivers: no hang, and
// a full run afterwards still writes a complete file.
TEST_F(StockGraph, StateChangesInAnyOrderWhileDelivering) {
  ASSERT_TRUE(HaveMedia("pcm_44100.wav")) << "pcm_44100.wav missing: run scripts/make-media.sh";
  std::string out = dir + "/states.wav";
  auto parser = AddWaveParser("pcm_44100.wav");
  auto converter = Add(CLSID_PcmConverter, u"PCM");
  Connect(parser, converter);
  auto dest = Add(CLSID_WavDest, u"Wave Dest");
  CMediaType to48 = PcmType(48000, 2);
  Connect(converter, dest, &to48);
  AddWriter(dest, out);

  CComPtr<IMediaControl> control;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  // P pause, R run, S stop.
  for (char step : std::string("PPRSRPSSRSPS")) {
    HRESULT hr = step == 'P' ? control->Pause() : step == 'R' ? control->Run() : control->Stop();
    EXPECT_TRUE(SUCCEEDED(hr)) << step << ": 0x" << std::hex << hr;
  }
  // A zero wait just drains the queue, so the leftovers from these steps cannot satisfy the checks
  // of the final run.
  Events(graph, 0, false);  // drop what those runs queued

  CComPtr<IMediaSeeking> seeking;
  parser->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  LONGLONG start = 0;
  // Rewinding first lets the final run deliver the whole file, whatever position the steps above
  // left behind.
  seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  std::vector<Event> events = RunToEnd();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  std::string probe = FfprobeJson(out, "-show_streams");
  // The complete 3 s at 48 kHz must still arrive after all the interrupted runs.
  EXPECT_NE(probe.find("\"duration_ts\": 144000"), std::string::npos) << probe;
}

// ---- MPEG audio decoder -----------------------------------------------------------------------

TEST_F(StockGraph, MpegAudioDecodesAsManySamplesAsFfmpeg) {
  for (const char *fixture : {"mp2_44100.mp2", "mp2_48000.mp2", "mp3_44100.mp3"}) {
    SCOPED_TRACE(fixture);
    ASSERT_TRUE(HaveMedia(fixture)) << fixture << " missing: run scripts/make-media.sh";
    // A fresh graph for each fixture. The assignment releases the previous graph, which RunToEnd
    // already stopped.
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder).get();
    auto decoder = AddMpegAudioDecoder(fixture);
    CTestSink *sinkObject = AddSink(decoder, new CTestSink(MEDIATYPE_Audio));

    std::vector<Event> events = RunToEnd();
    ASSERT_TRUE(Has(events, EC_COMPLETE));
    // -ac 2 makes ffmpeg decode to stereo for every fixture, so its byte count matches the
    // decoder's 16-bit stereo output.
    size_t reference = Ffmpeg("-i " + trellant::test::ShellQuote(MediaPath(fixture)) + " -f s16le -ac 2 -").size();
    ASSERT_GT(reference, 0u);
    EXPECT_EQ(static_cast<size_t>(sinkObject->m_bytes), reference) << "16-bit stereo bytes";
    EXPECT_EQ(sinkObject->m_firstStart, 0);
  }
}

TEST_F(StockGraph, MpegAudioDecoderTakesOnlyMpegAudio) {
  // QueryAccept needs no graph, so the decoder stands alone here.
  auto decoder = Create<IBaseFilter>(CLSID_CMpegAudioCodec, IID_IBaseFilter);
  CMediaType pcm = PcmType(44100, 2);
  EXPECT_EQ(Pin(decoder, PINDIR_INPUT)->QueryAccept(&pcm), S_FALSE);
  MPEG1WAVEFORMAT f{};
  // The fields are MPEG tag, 2 channels, 48000 Hz, 24000 bytes per second, block align 1 and 0
  // bits. cbSize 22 is the extra size that MPEG1WAVEFORMAT adds beyond WAVEFORMATEX.
  f.wfx = {WAVE_FORMAT_MPEG, 2, 48000, 24000, 1, 0, 22};
  // The same format block must be accepted under each of the four MPEG audio subtypes.
  for (const GUID *subtype :
       {&MEDIASUBTYPE_MPEG1Payload, &MEDIASUBTYPE_MPEG1AudioPayload, &MEDIASUBTYPE_MPEG2_AUDIO, &MEDIASUBTYPE_MP3}) {
    CMediaType mpeg(&MEDIATYPE_Audio);
    mpeg.SetSubtype(subtype);
    mpeg.SetFormatType(&FORMAT_WaveFormatEx);
    mpeg.SetFormat(reinterpret_cast<const BYTE *>(&f), sizeof(f));
    EXPECT_EQ(Pin(decoder, PINDIR_INPUT)->QueryAccept(&mpeg), S_OK);
  }
}

}  // namespace
