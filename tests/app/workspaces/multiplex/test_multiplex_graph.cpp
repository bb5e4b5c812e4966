// The multiplex front end's graph end to end on real filters: a video
// elementary stream, a 48 kHz WAV, a 44.1 kHz WAV (through the "PCM"
// converter) and an AC-3 file; preview, write, and the output's streams
// against the inputs with ffmpeg as the oracle.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "MultiplexGraph.h"
#include "dshow/stock.h"
#include "dshow/streams.h"
#include "filter_harness.h"
#include "filters/common/GraphHelpers.h"
#include "media.h"
#include "register_servers.h"

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

// Each test gets a TMultiplexGraph of its own and a fresh temporary directory for outputs, while
// the four filter servers are registered once for the whole suite; the static helpers look at the
// graph only through its DirectShow interfaces.
class MultiplexFrontEnd : public ::testing::Test {
 protected:
  // A server that fails to register stops the loop there, and the failure message names it.
  static void SetUpTestSuite() {
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so", "Bendimar.so"})
      ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  }
  // The directory and the four media files are checked before any test body runs, so a missing
  // file fails here and not deep inside a graph build.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    for (const char *f : {"mpeg2_progressive.m2v", "pcm_48000.wav", "pcm_44100.wav", "ac3_stereo.ac3"})
      ASSERT_TRUE(HaveMedia(f)) << f;
  }
  static QString Media(const char *name) { return QString::fromStdString(MediaPath(name)); }

  // Adds the four files and checks every stream.
  void AddAll(TMultiplexGraph &g) {
    // AddFile returns the new entry's index, so 0 to 3 in call order shows that each file became
    // an entry of its own; a file that opens no way gets -1 instead.
    ASSERT_EQ(0, g.AddFile(Media("mpeg2_progressive.m2v")));
    ASSERT_EQ(1, g.AddFile(Media("pcm_48000.wav")));
    ASSERT_EQ(2, g.AddFile(Media("pcm_44100.wav")));
    ASSERT_EQ(3, g.AddFile(Media("ac3_stereo.ac3")));
    // Each of these files carries exactly one stream, and checking it is what joins its branch to
    // the multiplexer (ConnectedInputs counts four afterwards).
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(1u, g.Entry(i).streams.size());
      g.SetStreamChecks(i, {true});
      EXPECT_TRUE(g.Entry(i).streams[0].checked) << i;
    }
  }

  // Filters in the graph by name.
  static std::vector<std::u16string> FilterNames(IGraphBuilder *graph) {
    std::vector<std::u16string> names;
    CComPtr<IEnumFilters> filters;
    graph->EnumFilters(&filters);
    IBaseFilter *f = nullptr;
    // The `filters` test covers an EnumFilters call that fails and leaves the enumerator null,
    // which yields an empty list.
    while (filters && filters->Next(1, &f, nullptr) == S_OK) {
      FILTER_INFO info{};
      // QueryFilterInfo hands back a counted reference to the graph in pGraph, so it is released
      // here, just as each filter that Next returns is released below.
      f->QueryFilterInfo(&info);
      names.emplace_back(info.achName);
      if (info.pGraph) info.pGraph->Release();
      f->Release();
    }
    return names;
  }
  static int CountNamed(IGraphBuilder *graph, const std::u16string &part) {
    int n = 0;
    // A substring match: each name containing `part` adds one through the bool-to-int conversion,
    // so u"PCM" counts the converter however its full name reads.
    for (const auto &name : FilterNames(graph)) n += name.find(part) != std::u16string::npos;
    return n;
  }

  // Runs the preview until its position moves (the Qt loop served).
  static bool PreviewAdvances(TMultiplexGraph &g) {
    // Positions are in 100 ns units, so 2000000 is 0.2 s of playback; the loop gives up after 10 s
    // of wall time.
    if (FAILED(g.RunPreview())) return false;
    CComPtr<IMediaSeeking> seeking;
    g.Graph()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
    QElapsedTimer clock;
    clock.start();
    LONGLONG position = 0;
    while (clock.elapsed() < 10000) {
      // Events are served for at most 20 ms per pass, keeping the Qt loop alive for the preview
      // while the position is polled.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (SUCCEEDED(seeking->GetCurrentPosition(&position)) && position > 2000000) break;
    }
    // The graph is stopped on both outcomes, so the next Write or preview starts from a stopped
    // graph.
    g.MediaControl()->Stop();
    return position > 2000000;
  }

  static bool Connected(IBaseFilter *mux, const char16_t *name) {
    CComPtr<IPin> pin;
    return SUCCEEDED(mux->FindPin(name, &pin)) && IsPinConnected(pin) == S_OK;
  }

  QString Out(const QString &name) { return dir.filePath(name); }
  QTemporaryDir dir;
};

// ffmpeg runs with -y so a file left from an earlier call is overwritten, and its stderr is folded
// into the captured output; the result is read from the file, not from what ffmpeg prints.
std::vector<unsigned char> Extract(const std::string &in, const std::string &args, const std::string &out) {
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(in) + " " + args + " " + ShellQuote(out) + " 2>&1");
  return apptest::ReadBytes(out);
}

// What the "PCM" converter makes of the 44.1 kHz file for the multiplexer:
// reader -> WAV parser -> converter -> a sink that takes 48 kHz stereo only.
std::vector<unsigned char> ConverterOutput(const QString &wav) {
  // A graph separate from the one under test, so the converter's output can be captured on its
  // own.
  CComPtr<IGraphBuilder> graph;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                   reinterpret_cast<void **>(&graph));
  CComPtr<IBaseFilter> parser;
  // Attach takes over the reference AddSourceForFile returns without adding one.
  parser.Attach(TMultiplexGraph::AddSourceForFile(graph, wav));
  CComPtr<IBaseFilter> converter;
  // An empty result on any failed step; the caller asserts that the vector is not empty.
  if (!parser || FAILED(FindFilterByFriendlyName(&converter, CLSID_AudioCompressorCategory, PCM_CONVERTER_FRIENDLY_NAME)))
    return {};
  CComPtr<IPin> parserOut;
  GetFilterPin(parser, &parserOut, PINDIR_OUTPUT, 0);
  if (FAILED(ConnectPinToFilter(parserOut, converter))) return {};
  harness::CTestSink *sink = harness::CTestSink::Create();
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  // Stereo 16-bit samples make 2 × 2 = 4 bytes per block, and 48000 × 4 = 192000 bytes per second.
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  CMediaType type;
  type.SetType(&MEDIATYPE_Audio);
  type.SetSubtype(&MEDIASUBTYPE_PCM);
  type.SetFormatType(&FORMAT_WaveFormatEx);
  type.SetFormat(reinterpret_cast<const BYTE *>(&wf), sizeof(wf));
  sink->offered = {type};
  // Only a 48 kHz WaveFormatEx type is accepted, which forces the converter to turn the 44.1 kHz
  // input into 48 kHz before the pins can connect.
  sink->accept = [](const CMediaType *mt) {
    return mt->formattype == FORMAT_WaveFormatEx &&
                   reinterpret_cast<const WAVEFORMATEX *>(mt->pbFormat)->nSamplesPerSec == 48000
               ? S_OK
               : S_FALSE;
  };
  std::vector<unsigned char> bytes;
  graph->AddFilter(sink, u"Sink");
  CComPtr<IPin> converterOut;
  GetFilterPin(converter, &converterOut, PINDIR_OUTPUT, 0);
  if (SUCCEEDED(graph->ConnectDirect(converterOut, sink->Pin(), nullptr))) {
    CComPtr<IMediaControl> control;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    control->Run();
    // Blocks until the sink sees end of stream; samples are then joined in the order they arrived.
    sink->WaitForEndOfStream();
    control->Stop();
    for (const auto &s : sink->Samples()) bytes.insert(bytes.end(), s.data.begin(), s.data.end());
  }
  // The sink leaves the graph before its own reference is dropped.
  graph->RemoveFilter(sink);
  sink->Release();
  return bytes;
}

TEST_F(MultiplexFrontEnd, PreviewWriteAndPreviewAgain) {
  TMultiplexGraph g;
  AddAll(g);
  EXPECT_EQ(4, g.ConnectedInputs());
  EXPECT_NE(std::string::npos, g.Entry(2).streams[0].text.find("\"PCM Stream\"")) << g.Entry(2).streams[0].text;
  EXPECT_NE(std::string::npos, g.Entry(2).streams[0].text.find("\"Sampling Freq:44100\""));
  // A find result of 0 means the text begins with the quoted name and its comma.
  EXPECT_EQ(0u, g.Entry(0).streams[0].text.find("\"MPEG Video Stream [0xe0]\",")) << g.Entry(0).streams[0].text;
  // The 44.1 kHz file goes through the converter, the 48 kHz one directly.
  EXPECT_EQ(1, CountNamed(g.Graph(), u"PCM"));
  std::vector<QString> captions;
  for (const TStreamMenuItem &item : g.StreamMenu()) captions.push_back(item.caption);
  // LPCM captions are numbered within their type (0, 1), not by entry index.
  EXPECT_EQ((std::vector<QString>{"Mpeg Video 0", "DVD LPCM 0", "DVD LPCM 1", "AC3 0"}), captions);
  EXPECT_TRUE(Connected(g.Multiplexer(), u"Video Preview Out"));
  EXPECT_TRUE(Connected(g.Multiplexer(), u"Audio Preview Out"));
  EXPECT_TRUE(PreviewAdvances(g));

  // Write; the gauge follows the longest source (the video file) only.
  const QString target = Out("result.mpg");
  // The -1 start shows whether the runner was called at all.
  int progressMax = -1;
  std::vector<int> progress;
  QString error;
  // Write returns 1 for a finished write; the tests below also see 0 for a refused target and 2
  // for a cancelled or failed one.
  ASSERT_EQ(1, g.Write(target, false,
                       [&](TRenderJob &job) {
                         progressMax = job.progressMax;
                         return RunRenderWithoutWindow(job, &progress);
                       },
                       &error))
      << error.toStdString();
  // The gauge's range is the byte size of the video file, the longest source.
  EXPECT_EQ(QFile(Media("mpeg2_progressive.m2v")).size(), progressMax);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]) << i;
  for (int p : progress) EXPECT_LE(p, progressMax);

  const std::string out = target.toStdString();
  // The streams checked, in input order (ffprobe's side-data lines left out).
  std::string codecs;
  // Commas are dropped, and a newline is kept only after a non-newline, so blank lines vanish:
  // "ac3,\n\n" becomes "ac3\n".
  for (char c : RunCapture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + ShellQuote(out)))
    if (c != ',' && !(c == '\n' && (codecs.empty() || codecs.back() == '\n'))) codecs += c;
  EXPECT_EQ("mpeg2video\npcm_dvd\npcm_dvd\nac3\n", codecs);
  // Copied streams must come out byte for byte equal to their source files.
  const auto video = Extract(out, "-map 0:v:0 -c copy -f mpeg2video", Out("v.m2v").toStdString());
  EXPECT_TRUE(apptest::ReadBytes(MediaPath("mpeg2_progressive.m2v")) == video) << video.size();
  // Streams are picked by id: 0x80 for the AC-3 file, 0xa0 and 0xa1 for the two LPCM ones, in
  // input order.
  const auto ac3 = Extract(out, "-map 0:i:0x80 -c copy -f ac3", Out("a.ac3").toStdString());
  EXPECT_TRUE(apptest::ReadBytes(MediaPath("ac3_stereo.ac3")) == ac3) << ac3.size();
  // DVD LPCM is decoded to little-endian 16-bit and compared with the WAV file's sample data.
  const auto pcm48 = Extract(out, "-map 0:i:0xa0 -c:a pcm_s16le -f s16le", Out("a0.pcm").toStdString());
  EXPECT_TRUE(apptest::WavData(apptest::ReadBytes(MediaPath("pcm_48000.wav"))) == pcm48) << pcm48.size();
  const auto pcm44 = Extract(out, "-map 0:i:0xa1 -c:a pcm_s16le -f s16le", Out("a1.pcm").toStdString());
  // The resampled stream cannot equal its source file, so it is compared with what the converter
  // alone produces.
  const auto converted = ConverterOutput(Media("pcm_44100.wav"));
  ASSERT_FALSE(converted.empty());
  EXPECT_TRUE(converted == pcm44) << converted.size() << " converted, " << pcm44.size() << " written";

  // The preview comes back and plays again.
  EXPECT_TRUE(Connected(g.Multiplexer(), u"Video Preview Out"));
  EXPECT_TRUE(Connected(g.Multiplexer(), u"Mpeg Packet Out"));
  // The writer used for the output is gone from the graph once the write ends.
  EXPECT_EQ(0, CountNamed(g.Graph(), u"File Writer"));
  EXPECT_FALSE(g.DvdPacking());
  EXPECT_TRUE(PreviewAdvances(g));

  // With DVD packing (the ".vob" type) the output carries navigation packs;
  // the preview runs without it again.
  ASSERT_TRUE(g.HasDvdCompliance());
  const QString vob = Out("result.vob");
  // The second argument asks for DVD packing; once the write is done, DvdPacking reads false
  // again.
  ASSERT_EQ(1, g.Write(vob, true, [](TRenderJob &job) { return RunRenderWithoutWindow(job); }, &error))
      << error.toStdString();
  EXPECT_NE(std::string::npos, RunCapture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                          ShellQuote(vob.toStdString()))
                                   .find("dvd_nav_packet"));
  EXPECT_FALSE(g.DvdPacking());
}

TEST_F(MultiplexFrontEnd, StreamMenuSwitchesThePreviewSource) {
  TMultiplexGraph g;
  ASSERT_EQ(0, g.AddFile(Media("pcm_48000.wav")));
  ASSERT_EQ(1, g.AddFile(Media("ac3_stereo.ac3")));
  g.SetStreamChecks(0, {true});
  g.SetStreamChecks(1, {true});
  // At first only the first entry's menu item is checked.
  auto menu = g.StreamMenu();
  ASSERT_EQ(2u, menu.size());
  EXPECT_EQ("DVD LPCM 0", menu[0].caption);
  EXPECT_EQ("AC3 0", menu[1].caption);
  EXPECT_TRUE(menu[0].checked);
  EXPECT_FALSE(menu[1].checked);
  // Switched while the preview runs: the new branch joins the running graph.
  ASSERT_EQ(S_OK, g.RunPreview());
  g.SelectPreviewSource(1);
  OAFilterState state = State_Stopped;
  // Waits up to 1000 ms for the state to settle, so a transition in progress is not mistaken for a
  // stop.
  g.MediaControl()->GetState(1000, &state);
  EXPECT_EQ(State_Running, state);
  g.MediaControl()->Stop();
  menu = g.StreamMenu();
  EXPECT_FALSE(menu[0].checked);
  EXPECT_TRUE(menu[1].checked);
  EXPECT_TRUE(Connected(g.Multiplexer(), u"Audio Preview Out"));
  EXPECT_TRUE(PreviewAdvances(g));
}

TEST_F(MultiplexFrontEnd, UncheckingAFileRemovesItsSource) {
  TMultiplexGraph g;
  AddAll(g);
  // The baseline count, used to measure what unchecking removes and rechecking restores.
  const size_t filters = FilterNames(g.Graph()).size();
  g.SetStreamChecks(2, {false});
  EXPECT_EQ(3, g.ConnectedInputs());
  EXPECT_FALSE(g.Entry(2).streams[0].pin);
  EXPECT_EQ(0, CountNamed(g.Graph(), u"PCM"));
  EXPECT_EQ(0, CountNamed(g.Graph(), u"pcm_44100"));
  // Unchecking the stream takes out its entire branch, not just the pin connection.
  EXPECT_EQ(filters - 3, FilterNames(g.Graph()).size());  // reader, parser, converter
  g.SetStreamChecks(2, {true});
  EXPECT_EQ(4, g.ConnectedInputs());
  EXPECT_EQ(filters, FilterNames(g.Graph()).size());

  // Removing the middle entry keeps the others in order.
  g.RemoveEntry(1);
  ASSERT_EQ(3, g.EntryCount());
  EXPECT_TRUE(g.Entry(1).file.endsWith("pcm_44100.wav"));
  EXPECT_EQ(3, g.ConnectedInputs());
  EXPECT_EQ(0, CountNamed(g.Graph(), u"pcm_48000"));
  EXPECT_TRUE(g.IsFileInUse(Media("ac3_stereo.ac3")));
  EXPECT_FALSE(g.IsFileInUse(Media("pcm_48000.wav")));

  // An output equal to an input is refused before anything runs.
  QString error;
  int ran = 0;
  // The comma expression counts the call and returns 1; `ran` staying 0 shows that the runner
  // never started.
  EXPECT_EQ(0, g.Write(Media("ac3_stereo.ac3"), false, [&](TRenderJob &) { return ++ran, 1; }, &error));
  EXPECT_EQ(0, ran);
  // The input keeps its size, so nothing was written over it.
  EXPECT_EQ(72192, QFile(Media("ac3_stereo.ac3")).size());

  // A cancelled write leaves no output and brings the preview back.
  const QString target = Out("cancelled.mpg");
  // The runner only fires the start and stop callbacks and reports 2, as a cancelled render does.
  EXPECT_EQ(2, g.Write(target, false, [](TRenderJob &job) {
    job.onStart();
    job.onStop();
    return 2;
  }));
  EXPECT_FALSE(QFile::exists(target));
  // No hidden or temporary file is left behind either.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_TRUE(Connected(g.Multiplexer(), u"Mpeg Packet Out"));

  g.ClearEntries();
  EXPECT_EQ(0, g.ConnectedInputs());
  // With no entries, FirstFile is empty.
  EXPECT_TRUE(g.FirstFile().isEmpty());
  EXPECT_EQ(-1, g.AddFile(QString::fromStdString(MediaPath("random.bin"))));
}

// A video stream without a single picture (a sequence header and its
// extension) gives the multiplexer nothing to write: the write fails with
// its error, and neither the target nor a temporary file is left behind.
TEST_F(MultiplexFrontEnd, AWriteWithoutMaterialFailsAndLeavesNoFile) {
  // Only the first 22 bytes of the video file are kept.
  std::vector<unsigned char> header = apptest::ReadBytes(MediaPath("mpeg2_progressive.m2v"));
  ASSERT_GT(header.size(), 22u);
  header.resize(22);
  const QString source = Out("header.m2v");
  {
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char *>(header.data()), static_cast<qint64>(header.size()));
  }
  TMultiplexGraph g;
  ASSERT_EQ(0, g.AddFile(source));
  ASSERT_EQ(1u, g.Entry(0).streams.size());
  g.SetStreamChecks(0, {true});
  ASSERT_EQ(1, g.ConnectedInputs());
  for (const bool dvd : {false, true}) {
    SCOPED_TRACE(dvd ? "DVD" : "program stream");
    const QString target = Out(dvd ? "nothing.vob" : "nothing.mpg");
    QString error;
    // Both packings must fail with 2, the multiplexer's error filled in.
    EXPECT_EQ(2, g.Write(target, dvd, [](TRenderJob &job) { return RunRenderWithoutWindow(job); }, &error));
    EXPECT_FALSE(QFile::exists(target));
    // Only the truncated source remains in the directory.
    EXPECT_EQ(QStringList{"header.m2v"}, QDir(dir.path()).entryList(QDir::Files | QDir::Hidden));
  }
}

}  // namespace
