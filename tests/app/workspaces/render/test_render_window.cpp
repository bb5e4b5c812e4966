// The render window over a scripted graph: the poll, the source's progress
// events, completion, error and Cancel with their result codes, and the save
// step around it (no output after Cancel or error, an overwritten target
// intact).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <unistd.h>

#include "Fmrender.h"
#include "RenderToFile.h"
#include "SafeSave.h"
#include "dshow/events.h"
#include "filters/common/MpegControl.h"
#include "gui_test.h"
#include "scripted_graph.h"
#include "services/PrivateMessages.h"
#include "vcl/prompt.h"

using namespace rendertest;

namespace {

QByteArray ReadAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
void WriteAll(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// The longest wait for a posted event or the window's poll to show: a bound
// that a loaded machine never reaches, not a timing (each wait ends as soon as
// its condition holds).
constexpr int kEventWaitMs = 30000;

// Runs script once the window's modal loop is up.
void WhenShown(std::function<void()> script) { QTimer::singleShot(0, std::move(script)); }

class RenderWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = new TScriptedGraph;
    graph->AddRef();
    control = graph;
  }
  void TearDown() override {
    control = nullptr;
    graph->Release();
  }
  // A window wired to the scripted graph as every caller wires it.
  TfmRender *MakeWindow() {
    auto *w = new TfmRender;
    w->FileName = "/tmp/out.mpg";
    w->ProgressMax = 10;
    w->OnStart = [this] { return graph->Run(); };
    w->OnStop = [this] { graph->Stop(); };
    graph->SetNotifyWindow(reinterpret_cast<OAHWND>(w->Handle()), DM_GRAPHNOTIFY, reinterpret_cast<LONG_PTR>(control));
    return w;
  }

  TScriptedGraph *graph = nullptr;
  IMediaControl *control = nullptr;
  vcl::TScriptedPrompts prompts;
};

TEST(RenderTime, ElapsedTimeText) {
  const struct {
    LONGLONG time;
    const char *text;
  } cases[] = {
      {0, "00:00:00"},
      {9999999, "00:00:00"},
      {599999999, "00:00:59"},
      {3725LL * 10000000, "01:02:05"},
      {25LL * 3600 * 10000000, "25:00:00"},  // hours go past 23
      {100LL * 3600 * 10000000 + 59 * 10000000, "100:00:59"},
  };
  for (const auto &c : cases) EXPECT_EQ(QString(c.text), TfmRender::FormatElapsedTime(c.time)) << c.time;
}

TEST_F(RenderWindow, PollThenSourceEventsThenCompleteFillsTheGauge) {
  TfmRender *w = MakeWindow();
  int polls = 0;
  w->OnGetProgress = [&] { return ++polls == 1 ? -1 : 4; };  // the first tick has nothing new
  int pollsAtSwitch = -1;
  QString timeAfterEvent;
  int gaugeByPoll = -1, gaugeAfterEvent = -1;
  bool pollRanAfterSwitch = false;
  WhenShown([&] {
    EXPECT_EQ(1, graph->runs) << "the graph starts when the window shows";
    EXPECT_EQ(QString("/tmp/out.mpg"), w->lbFileName->WideCaption());
    EXPECT_TRUE(w->tmTime->Enabled());
    // No source events yet: the 300 ms poll feeds the gauge.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->pbBlocks->Progress() == 4; }, kEventWaitMs));
    gaugeByPoll = w->pbBlocks->Progress();
    // The source's first event takes over for good.
    graph->Notify(EC_SOURCE_PROGRESS, 3725, 50);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->lbTime->text() == "01:02:05"; }, kEventWaitMs));
    timeAfterEvent = w->lbTime->text();
    gui::SaveScreenshot(w, "during_save");
    gaugeAfterEvent = w->pbBlocks->Progress();
    pollsAtSwitch = polls;
    EXPECT_FALSE(w->tmTime->Enabled());
    QTest::qWait(700);
    pollRanAfterSwitch = polls != pollsAtSwitch;
    graph->Notify(EC_COMPLETE, S_OK, 0);
  });
  EXPECT_EQ(vcl::mrOk, w->ShowModal());
  EXPECT_EQ(4, gaugeByPoll);
  EXPECT_EQ("01:02:05", timeAfterEvent.toStdString());
  EXPECT_EQ(5, gaugeAfterEvent) << "50 % of a maximum of 10";
  EXPECT_FALSE(pollRanAfterSwitch);
  EXPECT_EQ(10, w->pbBlocks->Progress()) << "completion fills the gauge";
  EXPECT_GE(graph->stops, 1);
  EXPECT_TRUE(prompts.Asked().empty());
  delete w;
  // The success message comes with the window's destruction.
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(QString("Render Information"), prompts.Asked()[0].caption);
  EXPECT_TRUE(prompts.Asked()[0].text.startsWith("/tmp/out.mpg created sucessfully.\n[time used - 00:00:"))
      << prompts.Asked()[0].text.toStdString();
}

// A long output name: the window shows its start and its end within its
// edge (the middle gives way), and the closing box shows it whole, wrapped
// inside the box; at the usual font and at a larger one.
TEST_F(RenderWindow, ALongOutputNameKeepsItsEndInSight) {
  const QString name = QStringLiteral("/tmp/") + QString(220, QLatin1Char('n')) + QStringLiteral("_the_tail.mpg");
  gui::TRealPrompts real;
  gui::AtUsualAndLargerFont([&](const QString &suffix) {
    TfmRender *w = MakeWindow();
    w->FileName = name;
    QRect label;
    QStringList drawn;
    WhenShown([&] {
      label = w->lbFileName->geometry();
      drawn = w->lbFileName->DrawnLines();
      gui::SaveScreenshot(w, suffix);
      graph->Notify(EC_COMPLETE, S_OK, 0);
    });
    EXPECT_EQ(vcl::mrOk, w->ShowModal());
    EXPECT_TRUE(QRect(QPoint(), w->size()).contains(label)) << label.right() << " in " << w->width();
    ASSERT_EQ(1, drawn.size());
    EXPECT_TRUE(drawn[0].startsWith(QStringLiteral("/tmp/nnn"))) << drawn[0].toStdString();
    EXPECT_TRUE(drawn[0].endsWith(QStringLiteral("nnn_the_tail.mpg"))) << drawn[0].toStdString();
    EXPECT_EQ(name.toStdString(), w->lbFileName->toolTip().toStdString());

    gui::TMessageBoxText box;
    QTimer::singleShot(0, [&] { box = gui::ReadAndCloseMessageBox(QStringLiteral("box") + suffix, true); });
    delete w;  // the success message comes with the window's destruction
    EXPECT_EQ("", box.cut.toStdString());
    EXPECT_TRUE(box.inside);
    // Only line breaks were added: the whole name is in the box.
    EXPECT_TRUE(box.shown.remove(QLatin1Char('\n')).startsWith(name + QStringLiteral(" created sucessfully.")))
        << box.shown.toStdString();
  });
  EXPECT_TRUE(prompts.Asked().empty());
}

TEST_F(RenderWindow, ErrorAndCancelEndWithResultTwoAndNoSuccessMessage) {
  for (const bool cancel : {false, true}) {
    TfmRender *w = MakeWindow();
    w->OnGetProgress = [] { return 3; };
    WhenShown([&] {
      graph->Notify(EC_SOURCE_PROGRESS, 1, 30);
      (void)QTest::qWaitFor([&] { return w->pbBlocks->Progress() == 3; }, kEventWaitMs);
      if (cancel)
        w->btCancel->click();
      else
        graph->Notify(EC_ERRORABORT, static_cast<LONG_PTR>(E_OUTOFMEMORY), 0);
    });
    const int stopsBefore = graph->stops;
    EXPECT_EQ(vcl::mrCancel, w->ShowModal()) << (cancel ? "cancel" : "error");
    EXPECT_EQ(stopsBefore + 1, graph->stops) << "OnStop stops the graph";
    EXPECT_EQ(3, w->pbBlocks->Progress()) << "the gauge stays where it was";
    EXPECT_FALSE(w->tmTime->Enabled());
    // A completion that arrives after the window closed changes nothing.
    graph->Notify(EC_COMPLETE, S_OK, 0);
    QApplication::processEvents();
    EXPECT_EQ(vcl::mrCancel, w->ModalResult());
    delete w;
  }
  // Only the error was shown; no success message for either.
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(QString("ShowHresultMessage"), prompts.Asked()[0].caption);
  EXPECT_TRUE(prompts.Asked()[0].text.contains("return code=0x8007000e")) << prompts.Asked()[0].text.toStdString();
  EXPECT_EQ(static_cast<UINT>(MB_ICONERROR), prompts.Asked()[0].type & MB_ICONERROR);
}

TEST_F(RenderWindow, WithoutOnStartNothingStartsAndTheResultIsThree) {
  TfmRender *w = MakeWindow();
  w->OnStart = nullptr;
  EXPECT_EQ(vcl::mrAbort, w->ShowModal());
  EXPECT_EQ(0, graph->runs);
  EXPECT_EQ(0, graph->stops);
  delete w;
  EXPECT_TRUE(prompts.Asked().empty());
}

TEST_F(RenderWindow, WithAChosenSourceOtherSourcesEventsNeverMoveTheGauge) {
  TfmRender *w = MakeWindow();
  auto *seeking = new TScriptedSeeking;
  seeking->length = 1000;
  seeking->position = 300;
  w->ProgressSource = seeking;
  int gaugeAfterOther = -1, gaugeAfterOwn = -1;
  WhenShown([&] {
    // Another source reports 90 %; the chosen one stands at 30 %.
    graph->Notify(EC_SOURCE_PROGRESS, 7, 90);
    (void)QTest::qWaitFor([&] { return !w->tmTime->Enabled(); }, kEventWaitMs);
    gaugeAfterOther = w->pbBlocks->Progress();
    seeking->position = 600;
    graph->Notify(EC_SOURCE_PROGRESS, 8, 10);
    (void)QTest::qWaitFor([&] { return w->pbBlocks->Progress() == 6; }, kEventWaitMs);
    gaugeAfterOwn = w->pbBlocks->Progress();
    graph->Notify(EC_COMPLETE, S_OK, 0);
  });
  EXPECT_EQ(vcl::mrOk, w->ShowModal());
  EXPECT_EQ(3, gaugeAfterOther);
  EXPECT_EQ(6, gaugeAfterOwn);
  EXPECT_TRUE(seeking->format == TIME_FORMAT_MEDIA_TIME) << "the source's time format is put back";
  w->SetModalResult(vcl::mrCancel);  // no success message needed here
  delete w;
}

// ---- The save step around the window ----------------------------------------------------

class RenderSave : public RenderWindow {
 protected:
  void SetUp() override {
    RenderWindow::SetUp();
    ASSERT_TRUE(dir.isValid());
    target = dir.filePath("out.mpg");
  }
  // A request whose "graph" writes what it is given into the file it is
  // pointed at, then ends as the script says.
  TRenderRequest Request(LONG endEvent, bool cancel = false) {
    TRenderRequest r;
    r.Target = target;
    r.Control = control;
    r.ProgressMax = 100;
    r.ConnectOutput = [this](const QString &path) {
      writtenTo = path;
      return S_OK;
    };
    r.OnStart = [this, endEvent, cancel] {
      graph->Run();
      WriteAll(writtenTo, "new half-written output");
      WhenShown([this, endEvent, cancel] {
        if (cancel)
          fmRender->btCancel->click();
        else
          graph->Notify(endEvent, endEvent == EC_ERRORABORT ? static_cast<LONG_PTR>(E_FAIL) : 0, 0);
      });
      return 0;
    };
    r.OnStop = [this] { graph->Stop(); };
    return r;
  }
  QStringList Files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

  QTemporaryDir dir;
  QString target, writtenTo;
};

TEST_F(RenderSave, CancelOrErrorLeavesNoOutputAndTheOverwrittenFileIntact) {
  struct Case {
    const char *name;
    bool existing, cancel;
    LONG event;
  } cases[] = {
      {"cancel, new file", false, true, 0},
      {"error, new file", false, false, EC_ERRORABORT},
      {"user abort, new file", false, false, EC_USERABORT},
      {"cancel over a file", true, true, 0},
      {"error over a file", true, false, EC_ERRORABORT},
  };
  for (const Case &c : cases) {
    QFile::remove(target);
    if (c.existing) WriteAll(target, "the old file");
    EXPECT_EQ(vcl::mrCancel, RenderToFile(Request(c.event, c.cancel))) << c.name;
    EXPECT_NE(writtenTo, target) << "the graph writes beside the target, never onto it";
    if (c.existing) {
      EXPECT_EQ(QByteArray("the old file"), ReadAll(target)) << c.name;
      EXPECT_EQ(QStringList{"out.mpg"}, Files()) << c.name;
    } else {
      EXPECT_TRUE(Files().isEmpty()) << c.name << ": " << Files().join(",").toStdString();
    }
  }
  for (const auto &q : prompts.Asked()) EXPECT_NE(QString("Render Information"), q.caption);
}

TEST_F(RenderSave, CompletionReplacesTheTargetThenSaysSo) {
  WriteAll(target, "the old file");
  vcl::TWindowHandle main(qApp);
  int created = 0;
  main.SetHandler([&](vcl::TMessage &m) { if (m.Msg != DM_FILECREATED) return false;
    ++created;
    return true; });
  TRenderRequest r = Request(EC_COMPLETE);
  r.MainWindow = main.Handle();
  EXPECT_EQ(vcl::mrOk, RenderToFile(r));
  EXPECT_EQ(QByteArray("new half-written output"), ReadAll(target));
  EXPECT_EQ(QStringList{"out.mpg"}, Files());
  EXPECT_EQ(nullptr, fmRender);
  EXPECT_GE(graph->stops, 1);
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_TRUE(prompts.Asked()[0].text.startsWith(target + " created sucessfully."));
  (void)QTest::qWaitFor([&] { return created == 1; }, kEventWaitMs);
  EXPECT_EQ(1, created) << "the main window hears of the new file";
}

// Cancel counts up to the moment the target is replaced: a click that comes
// in with the graph's completion, or while the finished file is flushed to
// the disk (the commit's longest step), and Esc then, keep the old file and
// leave nothing beside it; no success is reported.
TEST_F(RenderSave, CancelAtTheEndOfWritingKeepsTheOldFile) {
  static std::function<void()> whileFlushed;
  const auto flush = g_safeSaveFlush;
  g_safeSaveFlush = [](int fd) {
    if (whileFlushed) whileFlushed();
    return ::fsync(fd);
  };
  struct Case {
    const char *what;
    bool withTheCompletion;  // else while flushed
    bool escape;
  } cases[] = {
      {"Cancel clicked as the graph completes", true, false},
      {"Cancel clicked while the file is flushed", false, false},
      {"Esc while the file is flushed", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(target, "the old file");
    TRenderRequest r = Request(EC_COMPLETE);
    auto cancel = [c] {
      if (c.escape) QTest::keyClick(fmRender, Qt::Key_Escape);
      else fmRender->btCancel->click();
    };
    whileFlushed = c.withTheCompletion ? std::function<void()>() : cancel;
    if (c.withTheCompletion)
      r.OnStart = [this, cancel] {
        graph->Run();
        WriteAll(writtenTo, "new output");
        // The click comes in right behind the completion.
        WhenShown([this, cancel] {
          graph->Notify(EC_COMPLETE, 0, 0);
          QMetaObject::invokeMethod(fmRender, cancel, Qt::QueuedConnection);
        });
        return 0;
      };
    EXPECT_EQ(vcl::mrCancel, RenderToFile(r));
    EXPECT_EQ(QByteArray("the old file"), ReadAll(target));
    EXPECT_EQ(QStringList{"out.mpg"}, Files());
    EXPECT_EQ(nullptr, fmRender);
  }
  whileFlushed = nullptr;
  g_safeSaveFlush = flush;
  EXPECT_TRUE(prompts.Asked().empty()) << prompts.Asked()[0].caption.toStdString();
}

TEST_F(RenderSave, AnOutputThatIsAnInputIsRefusedBeforeAnythingRuns) {
  WriteAll(target, "the input");
  TRenderRequest r = Request(EC_COMPLETE);
  r.Inputs = {dir.filePath("other.mpg"), dir.path() + "/./out.mpg"};
  QString error;
  EXPECT_EQ(vcl::mrAbort, RenderToFile(r, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(0, graph->runs);
  EXPECT_TRUE(writtenTo.isEmpty());
  EXPECT_EQ(QByteArray("the input"), ReadAll(target));
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(QString("Error"), prompts.Asked()[0].caption);
}

}  // namespace
