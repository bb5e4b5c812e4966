// The render window over a real save graph: Nerithon -> Bendimar -> File
// Writer on a fixture, through the save step. A completed save replaces the
// target with a file ffmpeg decodes without complaint, with the replaced
// file's permission bits; a cancelled one leaves the overwritten target as it
// was and nothing beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "Fmrender.h"
#include "RenderToFile.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"
#include "gui_test.h"
#include "media.h"
#include "servers.h"
#include "vcl/prompt.h"
#include "win32/win32.h"

namespace {

using trellant::test::HaveMedia;
using trellant::test::MediaPath;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

using trellant::test::RegisterServer;

// Returns the n-th pin of the given direction, counting from 0, or the pin with that name when one
// is given (n is then ignored). It returns an empty pointer when enumeration fails or the pins run
// out.
CComPtr<IPin> PinOf(IBaseFilter *filter, PIN_DIRECTION direction, int n, const char16_t *name = nullptr) {
  CComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return {};
  for (;;) {
    CComPtr<IPin> pin;
    ULONG fetched = 0;
    if (pins->Next(1, &pin, &fetched) != S_OK) return {};
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    // QueryPinInfo adds a reference to the owning filter; releasing it here keeps the filter's
    // count balanced.
    if (info.pFilter) info.pFilter->Release();
    if (info.dir != direction) continue;
    // n counts down once per pin of the right direction: with n=1 the first such pin sees 1 and
    // the second sees 0, so the second is returned.
    if (name ? std::u16string(info.achName) == name : n-- == 0) return pin;
  }
}

// Builds source, then multiplexer, on the fixture in SetUp, leaving the multiplexer's output free
// for the writer that Request's ConnectOutput adds at the path the save step hands over.
class RenderGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The servers are registered before any of their classes is created below.
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Bendimar.so"})
      ASSERT_EQ(S_OK, RegisterServer(server)) << server;
    if (!HaveMedia("svcd.mpg")) GTEST_SKIP() << "fixture svcd.mpg missing";
    ASSERT_TRUE(dir.isValid());
    target = dir.filePath("saved.mpg");
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&source)));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&mux)));
    ASSERT_EQ(S_OK, graph->AddFilter(source, u"Nerithon"));
    ASSERT_EQ(S_OK, graph->AddFilter(mux, u"Mpeg Multiplexer"));
    CComPtr<IFileSourceFilter> load;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    ASSERT_TRUE(load);
    ASSERT_EQ(S_OK, load->Load(Utf8ToWide(MediaPath("svcd.mpg")).c_str(), nullptr));
    int connected = 0;
    // Each source output tries the next free multiplexer input. A failed connection does not
    // advance that input, so the next output tries the same one, and the loop stops at the first
    // missing output.
    for (int i = 0;; ++i) {
      CComPtr<IPin> out = PinOf(source, PINDIR_OUTPUT, i);
      if (!out) break;
      CComPtr<IPin> in = PinOf(mux, PINDIR_INPUT, connected);
      if (in && SUCCEEDED(graph->ConnectDirect(out, in, nullptr))) ++connected;
    }
    // At least two streams must reach the multiplexer, or the saved file cannot be checked against
    // the fixture.
    ASSERT_GE(connected, 2);
    CComPtr<IKsPropertySet> props;
    mux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
    DWORD programStream = 4;
    ASSERT_EQ(S_OK, props->Set(PROPSETID_MpegMuxSettings, MPEGMUX_PROPERTY_OUTPUT_TYPE, nullptr, 0, &programStream,
                               sizeof(programStream)));
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    ASSERT_TRUE(control);
  }
  // The graph is stopped and every interface released before CoUninitialize, since COM objects
  // must not outlive the apartment.
  void TearDown() override {
    if (control) control->Stop();
    control.Release();
    writer.Release();
    mux.Release();
    source.Release();
    graph.Release();
    CoUninitialize();
  }

  TRenderRequest Request() {
    TRenderRequest r;
    r.Target = target;
    r.Inputs = {QString::fromStdString(MediaPath("svcd.mpg"))};
    r.Control = control;
    r.ProgressMax = 1000;
    r.ConnectOutput = [this](const QString &path) {
      HRESULT hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void **>(&writer));
      if (FAILED(hr)) return hr;
      if (FAILED(hr = graph->AddFilter(writer, u"Render"))) return hr;
      CComPtr<IFileSinkFilter> sink;
      writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
      if (!sink) return E_NOINTERFACE;
      if (FAILED(hr = sink->SetFileName(reinterpret_cast<LPCOLESTR>(path.utf16()), nullptr))) return hr;
      // Joins the multiplexer's output pin named "Mpeg Packet Out" to the writer's first input.
      return graph->ConnectDirect(PinOf(mux, PINDIR_OUTPUT, 0, u"Mpeg Packet Out"), PinOf(writer, PINDIR_INPUT, 0),
                                  nullptr);
    };
    r.OnGetProgress = [] { return -1; };
    r.OnStop = [this] { control->Stop(); };
    return r;
  }
  // Hidden files are listed too, so a leftover file beside the target would show.
  QStringList Files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

  QTemporaryDir dir;
  QString target;
  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> source, mux, writer;
  CComPtr<IMediaControl> control;
  // Records each message box the code asks for instead of showing it; Asked() lists them in order.
  vcl::TScriptedPrompts prompts;
};

TEST_F(RenderGraph, ACompletedSaveReplacesTheTargetWithTheRemultiplexedFile) {
  {
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older file of that name");
    // A private file: its successor stays private.
    ASSERT_EQ(0, ::fchmod(old.handle(), 0600));
  }
  TRenderRequest r = Request();
  r.OnStart = [this] {
    QTimer::singleShot(0, [] { gui::SaveScreenshot(fmRender, "during_save"); });
    return control->Run();
  };
  int gauge = -1, maximum = 0;
  // The gauge is read in OnStop, while the window still exists.
  r.OnStop = [&] {
    control->Stop();
    gauge = fmRender->pbBlocks->Progress();
    maximum = fmRender->pbBlocks->MaxValue();
  };
  EXPECT_EQ(vcl::mrOk, RenderToFile(r));
  EXPECT_EQ(1000, maximum);
  EXPECT_GE(gauge, 0);
  EXPECT_EQ(QStringList{"saved.mpg"}, Files());
  // More than 100000 bytes rules out the 26-byte old file or a nearly empty output.
  EXPECT_GT(QFileInfo(target).size(), 100000);
  struct stat st {};
  ASSERT_EQ(0, ::stat(QFile::encodeName(target).constData(), &st));
  // Masking with 07777 keeps only the permission bits, which must equal the 0600 set on the
  // replaced file.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const std::string path = target.toStdString();
  // ffmpeg at error level prints nothing when the file decodes cleanly; any output fails the test.
  EXPECT_EQ("", RunCapture("ffmpeg -v error -nostdin -i " + ShellQuote(path) + " -f null - 2>&1"));
  EXPECT_EQ(RunCapture("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 " +
                       ShellQuote(MediaPath("svcd.mpg"))),
            RunCapture("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 " +
                       ShellQuote(path)))
      << "every picture is in the output";
  // Exactly one message, the success box, so no error was shown on the way.
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(QString("Render Information"), prompts.Asked()[0].caption);
}

TEST_F(RenderGraph, ACancelledSaveKeepsTheOverwrittenFileAndLeavesNothingBeside) {
  {
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older file of that name");
  }
  TRenderRequest r = Request();
  // The graph is started but held paused, so Cancel always comes first.
  r.OnStart = [this] {
    const HRESULT hr = control->Pause();
    QTimer::singleShot(0, [] {
      gui::SaveScreenshot(fmRender, "before_cancel");
      // The click comes from the timer once the modal loop is running, while the graph is still
      // paused.
      fmRender->btCancel->click();
    });
    return hr;
  };
  EXPECT_EQ(vcl::mrCancel, RenderToFile(r));
  // Only the target is listed, so no partial output is left beside it.
  EXPECT_EQ(QStringList{"saved.mpg"}, Files());
  QFile old(target);
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(QByteArray("an older file of that name"), old.readAll());
  EXPECT_TRUE(prompts.Asked().empty());
}

}  // namespace
