// The source filter's program chooser on the Qt dialog host: a transport
// stream whose PAT lists programs 9 and 10 (in that order), both with video
// and audio. The dialog is worked through the scripted prompts as a user
// would; the program taken is checked by the PIDs of the streams the filter
// delivers and by its decoded first picture, against ffmpeg's pictures of
// each program.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "bendimar_support.h"
#include "filter_harness.h"
#include "filters/common/MpegControl.h"
#include "gui_test.h"
#include "stream/MpegStreamInfo.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"
#include "win32/filtermessages.h"

using namespace muxtest;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

DEFINE_GUID(CLSID_NerithonFilter, 0xFFCFB999, 0x8452, 0x4572, 0x94, 0xEE, 0xB4, 0x12, 0x3B, 0xC0, 0x24, 0x86);

constexpr int kWidth = 160, kHeight = 128;

class ProgramChooser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The program's services: the chooser's dialog on the Qt dialog host, and
    // the filters' messages posted to the event loop as a program gets them.
    // Put back at the suite's end: another suite's events must not show
    // this one's messages.
    previousFilterMessages = SetFilterMessageHandler(nullptr);
    previousMessageBox = SetMessageBoxHandler(nullptr);
    vcl::InstallPlatformServices();
    // A folder of its own: other suites of this program remove theirs.
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/program-chooser-XXXXXX";
    dir = mkdtemp(pattern.data()) ? pattern : std::string();
    ts = dir + "/programs.ts";
    const std::string video = "testsrc2=s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":r=25:d=1";
    const std::string bars = "smptebars=s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":r=25:d=1";
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i " + video + " -f lavfi -i sine=f=440:d=1:sample_rate=48000" +
               " -f lavfi -i " + bars + " -f lavfi -i sine=f=880:d=1:sample_rate=48000" +
               " -fflags +bitexact -flags +bitexact -threads 1 -map 0:v -map 1:a -map 2:v -map 3:a" +
               " -c:v mpeg2video -g 12 -c:a mp2 -b:a 128k" +
               " -program program_num=9:st=0:st=1 -program program_num=10:st=2:st=3 -f mpegts " + ShellQuote(ts) +
               " 2>&1");
    for (int program : {9, 10}) pictures[program == 9 ? 0 : 1] = ReadFile(RunPicture(program));
  }
  static void TearDownTestSuite() {
    SetFilterMessageHandler(previousFilterMessages);
    SetMessageBoxHandler(previousMessageBox);
    if (!dir.empty()) (void)std::system(("rm -rf " + ShellQuote(dir)).c_str());
  }
  // A message a test raised (posted) reaches the prompt service within that
  // test: unscripted, it fails the test that raised it.
  void TearDown() override { DrainPostedMessages(); }
  static void DrainPostedMessages() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  void SetUp() override {
    ASSERT_FALSE(dir.empty()) << "no temporary folder";
    ASSERT_EQ(S_OK, RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, RegisterServer("Nerithon.so"));
    ASSERT_EQ(S_OK, RegisterServer("Ostrilane.so"));
    ASSERT_FALSE(ReadFile(ts).empty()) << "ffmpeg wrote no " << ts;
  }

  // ffmpeg's first picture of a program, 24-bit bottom-up BGR as the filter gives it.
  static std::string RunPicture(int program) {
    const std::string out = dir + "/p" + std::to_string(program) + ".bgr";
    RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(ts) + " -map 0:p:" + std::to_string(program) +
               ":v:0 -frames:v 1 -vf vflip -pix_fmt bgr24 -f rawvideo " + ShellQuote(out) + " 2>&1");
    return out;
  }

  // Loads the file (the two-program stream by default) into a new source
  // filter; interactive with Seek Start-End on.
  CComPtr<IBaseFilter> Load(bool interactive, const std::string &path = ts) {
    CComPtr<IBaseFilter> source;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_NerithonFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&source)));
    if (!source) return source;
    CComPtr<IKsPropertySet> props;
    source->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
    BYTE seek = interactive ? 1 : 0;
    EXPECT_EQ(S_OK, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &seek, 1));
    CComPtr<IFileSourceFilter> file;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&file));
    EXPECT_EQ(S_OK, file->Load(Utf8ToWide(path).c_str(), nullptr));
    return source;
  }

  // The PIDs of the streams the filter delivers.
  static std::vector<DWORD> Pids(IBaseFilter *source) {
    CComPtr<IMpegInformation> info;
    source->QueryInterface(IID_IMpegInformation, reinterpret_cast<void **>(&info));
    std::vector<DWORD> pids;
    MPEGSTREAMS list{};
    if (!info || FAILED(info->GetStreamsInfo(&list))) return pids;
    for (DWORD i = 0; i < list.dwStreamCount; ++i) pids.push_back(list.pStreams[i].dwPid);
    FreeMpegStreams(&list);
    return pids;
  }

  // Which program's picture the filter decodes: 9 or 10, by the nearer of ffmpeg's.
  static int PictureProgram(IBaseFilter *source) {
    CComPtr<IMpegInformation> info;
    source->QueryInterface(IID_IMpegInformation, reinterpret_cast<void **>(&info));
    std::vector<BYTE> picture(static_cast<size_t>(kWidth) * kHeight * 3);
    DWORD size = static_cast<DWORD>(picture.size());
    if (!info || info->GetPicture(&size, picture.data()) != S_OK || size != picture.size()) return -1;
    double distance[2] = {0, 0};
    for (int p = 0; p < 2; ++p) {
      if (pictures[p].size() != picture.size()) return -1;
      for (size_t i = 0; i < picture.size(); ++i) distance[p] += std::abs(int(picture[i]) - int(pictures[p][i]));
      distance[p] /= static_cast<double>(picture.size());
    }
    // Two decoders' colour conversions of one picture differ by a few levels;
    // the other program's picture by far more.
    if (std::min(distance[0], distance[1]) * 4 > std::max(distance[0], distance[1])) return -1;
    return distance[0] < distance[1] ? 9 : 10;
  }

  static std::string dir, ts;
  static std::vector<BYTE> pictures[2];  // programs 9 and 10
  static FilterMessageHandler previousFilterMessages;
  static MessageBoxHandler previousMessageBox;
};

std::string ProgramChooser::dir, ProgramChooser::ts;
std::vector<BYTE> ProgramChooser::pictures[2];
FilterMessageHandler ProgramChooser::previousFilterMessages = nullptr;
MessageBoxHandler ProgramChooser::previousMessageBox = nullptr;

QStringList Items(QListWidget *list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

// How the user picks a program in the list.
enum class Pick {
  kCurrent,  // the list's current item set (what a host's own code does)
  kClick,    // a mouse click on the item
  kDown,     // Down where the dialog starts: the untouched list's first item
  kTabDown,  // Tab into the untouched list (its first item), then Down: the next
};

// What the user does in the chooser, and what the load then takes.
struct Case {
  const char *name;
  bool interactive;
  const char *choose;  // the program picked in the list; null for none
  bool ok;             // OK; else Escape (Cancel)
  int program;         // the program taken
  Pick pick = Pick::kCurrent;
};

// Picks the item with that text as a user would; the dialog shows meanwhile.
void PickProgram(QDialog &dialog, QListWidget *list, const char *text, Pick pick) {
  const QList<QListWidgetItem *> found = list->findItems(text, Qt::MatchExactly);
  ASSERT_EQ(1, found.size());
  switch (pick) {
    case Pick::kCurrent:
      list->setCurrentItem(found.front());
      return;
    case Pick::kClick: {
      dialog.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
      const QPoint at = list->visualItemRect(found.front()).center();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      return;
    }
    case Pick::kDown:
    case Pick::kTabDown: {
      ASSERT_EQ(pick == Pick::kDown ? 0 : 1, list->row(found.front()));
      dialog.show();
      dialog.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
      ASSERT_FALSE(list->hasFocus()) << "the list is to be reached from the keyboard";
      if (pick == Pick::kTabDown) {
        while (!list->hasFocus() && dialog.focusWidget()) QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(1, list->selectedItems().size());
        EXPECT_EQ(list->item(0), list->selectedItems().front());
      }
      QTest::keyClick(dialog.focusWidget(), Qt::Key_Down);
      EXPECT_TRUE(list->hasFocus());
      return;
    }
  }
}

class ProgramChooserCases : public ProgramChooser, public ::testing::WithParamInterface<Case> {};

TEST_P(ProgramChooserCases, TakesTheProgramChosen) {
  const Case &c = GetParam();
  vcl::TScriptedPrompts prompts;
  QStringList shown;
  QString pids;
  bool comboEnabled = true;
  bool busyCursorOverDialog = false;
  prompts.AnswerDialog([&](QDialog &dialog) {
    busyCursorOverDialog = QGuiApplication::overrideCursor() != nullptr;
    auto *combo = dialog.findChild<QComboBox *>();
    auto *list = dialog.findChild<QListWidget *>();
    QPushButton *ok = nullptr;
    for (QPushButton *b : dialog.findChildren<QPushButton *>())
      if (b->text() == "OK") ok = b;
    ASSERT_TRUE(combo && list && ok);
    comboEnabled = combo->isEnabled();
    shown = Items(list);
    // OK without a program: asked for one, and the dialog stays.
    ok->click();
    ASSERT_FALSE(dialog.isHidden() && dialog.result() != 0);
    if (c.choose) {
      PickProgram(dialog, list, c.choose, c.pick);
      for (QLabel *label : dialog.findChildren<QLabel *>())
        if (label->text().contains('\n')) pids = label->text();
      gui::SaveScreenshot(&dialog);
    }
    if (c.ok) ok->click();
    else dialog.reject();
  });
  // The program's workspaces load under the busy cursor; the dialog waits
  // for the user with the ordinary one, and the busy one is back after it.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  CComPtr<IBaseFilter> source = Load(c.interactive);
  ASSERT_TRUE(QGuiApplication::overrideCursor());
  EXPECT_EQ(Qt::WaitCursor, QGuiApplication::overrideCursor()->shape());
  QGuiApplication::restoreOverrideCursor();
  EXPECT_FALSE(busyCursorOverDialog);
  ASSERT_TRUE(source);

  if (!c.interactive) {
    EXPECT_TRUE(prompts.Asked().empty());
  } else {
    ASSERT_GE(prompts.Asked().size(), 2u);
    EXPECT_EQ(vcl::TScriptedPrompts::kDialog, prompts.Asked()[0].kind);
    EXPECT_EQ(vcl::TScriptedPrompts::kMessageBox, prompts.Asked()[1].kind);
    EXPECT_EQ("Please select a Program Stream", prompts.Asked()[1].text);
    EXPECT_EQ("TS Stream", prompts.Asked()[1].caption);
    // One transport stream id: nothing to choose there.
    EXPECT_FALSE(comboEnabled);
    // A sorted list box orders its items as text.
    EXPECT_EQ((QStringList{"10", "9"}), shown);
    if (c.choose) {
      EXPECT_EQ(std::string(c.choose) == "9" ? "256\n257\n" : "258\n259\n", pids.toStdString());
    }
  }
  const std::vector<DWORD> expected = c.program == 9 ? std::vector<DWORD>{256, 257} : std::vector<DWORD>{258, 259};
  EXPECT_EQ(expected, Pids(source));
  EXPECT_EQ(c.program, PictureProgram(source));
}

const Case kCases[] = {
    {"Choose10", true, "10", true, 10},
    {"Choose9", true, "9", true, 9},
    {"CancelKeepsTheFirst", true, "10", false, 9},
    {"QuietLoadTakesTheFirst", false, nullptr, true, 9},
    {"ClickChooses9", true, "9", true, 9, Pick::kClick},
    {"ClickChooses10", true, "10", true, 10, Pick::kClick},
    {"DownChoosesTheFirst", true, "10", true, 10, Pick::kDown},
    {"TabAndDownChooseTheNext", true, "9", true, 9, Pick::kTabDown},
};

// A segment cut from program 10 plays program 10 from the script: the
// script's records name it, and the user is not asked again.
TEST_F(ProgramChooser, ScriptPlaysTheSegmentsProgramWithoutAsking) {
  const std::string script = dir + "/program10.kvt";
  std::remove(script.c_str());
  {
    vcl::TScriptedPrompts prompts;
    prompts.AnswerDialog([](QDialog &dialog) {
      auto *list = dialog.findChild<QListWidget *>();
      ASSERT_TRUE(list);
      const QList<QListWidgetItem *> found = list->findItems("10", Qt::MatchExactly);
      ASSERT_EQ(1, found.size());
      list->setCurrentItem(found.front());
      for (QPushButton *b : dialog.findChildren<QPushButton *>())
        if (b->text() == "OK") b->click();
    });
    CComPtr<IBaseFilter> source = Load(true);
    ASSERT_TRUE(source);
    ASSERT_EQ((std::vector<DWORD>{258, 259}), Pids(source));
    CComPtr<IKsPropertySet> props;
    source->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
    ASSERT_TRUE(SUCCEEDED(props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 0)));
    std::u16string wide = Utf8ToWide(script);
    ASSERT_EQ(S_OK, props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                               const_cast<char16_t *>(wide.c_str()), static_cast<DWORD>((wide.size() + 1) * 2)));
    // A mark on a file just loaded is at its start: nothing to complain of.
    DrainPostedMessages();
    ASSERT_EQ(1u, prompts.Asked().size()) << prompts.Asked().back().text.toStdString();
    EXPECT_EQ(vcl::TScriptedPrompts::kDialog, prompts.Asked()[0].kind);
  }
  // Unanswered, a dialog would be cancelled and give program 9.
  vcl::TScriptedPrompts prompts;
  CComPtr<IBaseFilter> source = Load(true, script);
  ASSERT_TRUE(source);
  DrainPostedMessages();
  EXPECT_TRUE(prompts.Asked().empty());
  EXPECT_EQ((std::vector<DWORD>{258, 259}), Pids(source));
  EXPECT_EQ(10, PictureProgram(source));
  // Its stream pins connect: a pin of another program than the analysis took refuses.
  CComPtr<IGraphBuilder> graph;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void **>(&graph)));
  ASSERT_EQ(S_OK, graph->AddFilter(source, u"Source"));
  for (int i = 0; i < 2; ++i) {
    CComPtr<IPin> out = FilterPin(source, PINDIR_OUTPUT, i);
    ASSERT_TRUE(out);
    CComPtr<IBaseFilter> sink;
    sink.Attach(harness::CTestSink::Create());  // Create's reference
    ASSERT_TRUE(SUCCEEDED(graph->AddFilter(sink, nullptr)));
    EXPECT_EQ(S_OK, graph->ConnectDirect(out, FilterPin(sink, PINDIR_INPUT), nullptr)) << "pin " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Source, ProgramChooserCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
