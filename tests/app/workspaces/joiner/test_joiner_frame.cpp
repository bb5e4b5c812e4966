// The joiner's frame offscreen, over real graphs: the segment bar (thumbnails
// in playing order, the marker, Delete, dragging the marker), moves and
// deletes through the posted segment messages, DM_ISFILEINUSE through the
// hub, saving under the render window, and a screenshot.
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <cmath>

#include "Hub.h"
#include "Fmrender.h"
#include "Joiner.h"
#include "PrivateMessages.h"
#include "gui_test.h"
#include "../save_support.h"
#include "joiner_support.h"
#include "filters/common/MpegControl.h"
#include "vcl/prompt.h"

using namespace joinertest;

// Qt's session-bus thread, which the screen-saver probe of the player and of
// the render window starts where a session bus exists, sometimes outlives the
// leak check at exit. Full stacks, so that the exemption matches that
// allocation only.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:QDBusConnection::sessionBus\n";
}
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

// Waits (handling events) until done() holds; QTest's own macros would
// return from the test without telling GoogleTest.
bool WaitUntil(const std::function<bool()> &done, int ms = 10000) { return QTest::qWaitFor(done, ms); }

class JoinerFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartJoinerProcess());
    s_dir = new QTemporaryDir;
    s_sources = MakeSources(s_dir->path().toStdString(), kKinds[1]);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    CoUninitialize();
  }
  void SetUp() override {
    for (const std::string &s : s_sources) ASSERT_TRUE(QFile::exists(Q(s))) << s;
  }

  static QString Source(int i) { return Q(s_sources[static_cast<size_t>(i)]); }
  // Shows the joiner with the first two sources as its segments.
  static void ShowWithTwoSegments(TfmJoiner &joiner) {
    joiner.show();
    ASSERT_EQ(S_OK, joiner.AddSegmentFile(Source(0)));
    ASSERT_EQ(S_OK, joiner.AddSegmentFile(Source(1)));
  }
  static QStringList BarFiles(TEditorSegmentBar *bar) {
    QStringList files;
    for (int i = 0; i < bar->SegmentCount(); ++i) files << bar->SegmentAt(i)->FileName();
    return files;
  }

  static QTemporaryDir *s_dir;
  static std::vector<std::string> s_sources;
};

// The input the preview's demultiplexer reads now.
int ReadInput(TfmJoiner &joiner) {
  CComPtr<IKsPropertySet> props;
  if (IBaseFilter *demux = joiner.Project().Demultiplexer())
    demux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  DWORD input = static_cast<DWORD>(-1), returned = 0;
  if (!props || FAILED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CURRENT_INPUT, nullptr, 0, &input,
                                  sizeof(input), &returned)))
    return -1;
  return static_cast<int>(input);
}

QTemporaryDir *JoinerFrameTest::s_dir = nullptr;
std::vector<std::string> JoinerFrameTest::s_sources;

// A bar on its own: thumbnails without graphs.
TEST_F(JoinerFrameTest, SegmentBarOrderMarkerDeleteKeyAndMarkerDrag) {
  QWidget parent;
  std::vector<std::pair<WPARAM, QString>> posted;
  vcl::TWindowHandle *handle = vcl::HandleFromHwnd(vcl::HandleOf(&parent));
  handle->SetHandler([&](vcl::TMessage &m) {
    if (m.Msg != DM_DELETESEGMENT) return false;
    posted.emplace_back(m.WParam, m.LParam ? *reinterpret_cast<const QString *>(m.LParam) : QString());
    return true;
  });
  parent.resize(800, 200);
  auto *bar = new TEditorSegmentBar(&parent);
  bar->setGeometry(0, 0, 800, 120);
  parent.show();
  EXPECT_FALSE(bar->tickProcess->isVisible());  // no segments, no marker

  for (int i : {0, 2}) {
    auto *image = new TMovieImage;
    image->SetFileName(Source(i));
    bar->AddSegmentControl(image, -1);
  }
  EXPECT_TRUE(bar->tickProcess->isVisible());
  // The first segment shows the marker at its thumbnail's left edge.
  EXPECT_EQ(bar->Position(0) - bar->tickProcess->width() / 2, bar->tickProcess->x());
  auto *middle = new TMovieImage;
  middle->SetFileName(Source(1));
  bar->AddSegmentControl(middle, 1);
  EXPECT_EQ((QStringList{Source(0), Source(1), Source(2)}), BarFiles(bar));
  for (int i = 1; i < 3; ++i) EXPECT_EQ(bar->Position(i - 1) + bar->Control(i - 1)->width(), bar->Position(i));

  // 2.5: the marker's centre in the middle of the third thumbnail, selected.
  bar->SetProcessPosition(2.5f);
  const int centre = bar->tickProcess->x() + bar->tickProcess->width() / 2;
  EXPECT_NEAR(bar->Position(2) + bar->Control(2)->width() / 2, centre, 1);
  EXPECT_TRUE(bar->SegmentAt(2)->Selected());
  EXPECT_FALSE(bar->SegmentAt(0)->Selected());

  // Delete posts the thumbnail's index (and its file); the bar keeps it.
  QTest::keyClick(bar->SegmentAt(1), Qt::Key_Delete);
  ASSERT_TRUE(WaitUntil([&] { return posted.size() == 1; }));
  EXPECT_EQ(WPARAM{1}, posted[0].first);
  EXPECT_EQ(Source(1), posted[0].second);
  EXPECT_EQ(3, bar->SegmentCount());

  // Dragging the marker: only while captured; over a thumbnail it moves and
  // fires; past the last thumbnail nothing changes.
  int changes = 0;
  bar->OnProcessChange = [&](QWidget *sender) {
    EXPECT_EQ(bar->tickProcess, sender);
    ++changes;
  };
  const QPoint overSecond(bar->Position(1) + bar->Control(1)->width() / 4, 20);
  bar->tickProcessMouseMove(overSecond);
  EXPECT_EQ(0, changes);
  bar->SetMarkerCaptured(true);
  bar->tickProcessMouseMove(overSecond);
  EXPECT_EQ(1, changes);
  EXPECT_NEAR(1.25f, bar->ProcessPosition(), 0.02f);
  const int end = bar->Position(2) + bar->Control(2)->width();
  if (end + 5 < bar->width()) {
    bar->tickProcessMouseMove(QPoint(end + 5, 20));
    EXPECT_EQ(1, changes);
    EXPECT_NEAR(1.25f, bar->ProcessPosition(), 0.02f);
  }
  EXPECT_EQ(-1.0f, bar->PositionFromX(-50));

  EXPECT_TRUE(bar->DeleteSegmentControl(1));
  EXPECT_EQ((QStringList{Source(0), Source(2)}), BarFiles(bar));
  EXPECT_EQ(bar->Position(0) + bar->Control(0)->width(), bar->Position(1));
}

TEST_F(JoinerFrameTest, SegmentsMoveDeleteSeekInUseAndScreenshot) {
  TfmJoiner joiner;
  joiner.resize(900, 560);
  joiner.show();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, joiner.AddSegmentFile(Source(i))) << i;
  EXPECT_EQ((QStringList{Source(0), Source(1), Source(2)}), BarFiles(joiner.barSegment));
  EXPECT_EQ(joiner.Project().SegmentPaths(), BarFiles(joiner.barSegment));

  // Dragging the marker into the second half of the second thumbnail seeks
  // there; paused, so that playback does not carry the position on. The
  // paused preview still reads ahead (its worker fills the queues behind it)
  // on into the third file, while the picture shown stays in the second: the
  // position is the one shown, once the preview has settled.
  if (joiner.mpRender->Status() == 2) joiner.sbRenderRunClick();
  ASSERT_TRUE(WaitUntil([&] { return joiner.mpRender->Status() == 1; })) << joiner.mpRender->Status();
  TEditorSegmentBar *bar = joiner.barSegment;
  joiner.barSegmenttickProcessMouseDown();
  bar->tickProcessMouseMove(QPoint(bar->Position(1) + bar->Control(1)->width() / 2, 20));
  joiner.barSegmenttickProcessMouseUp();
  ASSERT_TRUE(WaitUntil([&] { return ReadInput(joiner) == 2; })) << "the preview reads input " << ReadInput(joiner);
  EXPECT_EQ(1, static_cast<int>(std::trunc(joiner.GetProcessPosition()))) << joiner.GetProcessPosition();
  bar->SetProcessPosition(static_cast<float>(joiner.GetProcessPosition()));
  EXPECT_TRUE(bar->SegmentAt(1)->Selected());
  const QString shot = gui::SaveScreenshot(&joiner);
  if (std::getenv("TRELLANT_SCREENSHOTS")) EXPECT_FALSE(shot.isEmpty()) << "screenshot not written";

  // Stop goes back to the start of the first segment, paused there.
  joiner.sbRenderStopClick();
  EXPECT_TRUE(WaitUntil([&] { return joiner.GetProcessPosition() >= 0 && joiner.GetProcessPosition() < 0.5; }))
      << joiner.GetProcessPosition();
  EXPECT_EQ(1, joiner.mpRender->Status());

  // The hub asks the joiner before the browser deletes a file.
  THub hub;
  hub.Joiner = joiner.Handle();
  const std::u16string held = Source(1).toStdU16String();
  vcl::TMessage ask{DM_ISFILEINUSE, reinterpret_cast<WPARAM>(held.c_str()), 0, 0};
  hub.DoProcessPrivateMessage(ask);
  EXPECT_NE(0, ask.Result);
  const std::u16string other = (s_dir->path() + "/other.mpg").toStdU16String();
  vcl::TMessage free{DM_ISFILEINUSE, reinterpret_cast<WPARAM>(other.c_str()), 0, 0};
  hub.DoProcessPrivateMessage(free);
  EXPECT_EQ(0, free.Result);

  // The drag marks the place: before the target when moving left, after it
  // when moving right; a thumbnail over itself is refused.
  EXPECT_TRUE(joiner.SegmentDragOver(bar->SegmentAt(2), bar->SegmentAt(0)));
  EXPECT_TRUE(bar->InsertMarkVisible());
  EXPECT_EQ(bar->Position(2) + bar->Control(2)->width(), bar->InsertMarkX());
  EXPECT_FALSE(joiner.SegmentDragOver(bar->SegmentAt(1), bar->SegmentAt(1)));
  EXPECT_FALSE(bar->InsertMarkVisible());
  EXPECT_TRUE(joiner.SegmentDragOver(bar->SegmentAt(0), bar->SegmentAt(2)));
  EXPECT_EQ(bar->Position(0), bar->InsertMarkX());
  gui::SaveScreenshot(&joiner, "dragging");
  // The third thumbnail dropped on the first: it plays first.
  joiner.SegmentDragDrop(bar->SegmentAt(0), bar->SegmentAt(2));
  EXPECT_FALSE(bar->InsertMarkVisible());
  ASSERT_TRUE(WaitUntil([&] { return joiner.Project().SegmentPaths() == QStringList{Source(2), Source(0), Source(1)}; }));
  EXPECT_EQ(joiner.Project().SegmentPaths(), BarFiles(bar));

  // Delete on the middle thumbnail.
  QTest::keyClick(bar->SegmentAt(1), Qt::Key_Delete);
  ASSERT_TRUE(WaitUntil([&] { return joiner.Project().SegmentCount() == 2; }));
  EXPECT_EQ((QStringList{Source(2), Source(1)}), joiner.Project().SegmentPaths());
  EXPECT_EQ(joiner.Project().SegmentPaths(), BarFiles(bar));

  // A stale message (its segment already gone) deletes nothing else.
  const QString gone = Source(0);
  EXPECT_EQ(0, joiner.DoDeleteSegment(0, &gone));
  EXPECT_EQ(2, joiner.Project().SegmentCount());

  // Saved under the render window: the pictures of both files in order.
  vcl::TScriptedPrompts prompts;
  const QString out = s_dir->path() + "/frame_joined.mpg";
  prompts.AnswerSaveFile(out);
  joiner.aaSaveClick();
  EXPECT_EQ(QString(), joiner.LastSaveError());
  ASSERT_TRUE(QFile::exists(out));
  std::vector<std::string> expected = Checksums(Pictures(s_sources[2]));
  for (const std::string &s : Checksums(Pictures(s_sources[1]))) expected.push_back(s);
  EXPECT_EQ(expected, Checksums(Pictures(out.toStdString())));
  EXPECT_EQ("", DecodeErrors(out.toStdString()));

  // Deleting the last segments empties the joiner.
  EXPECT_EQ(1, joiner.DoDeleteSegment(0, nullptr));
  EXPECT_EQ(1, joiner.DoDeleteSegment(0, nullptr));
  EXPECT_EQ(0, bar->SegmentCount());
  EXPECT_EQ(nullptr, joiner.Project().PreviewGraph());
  EXPECT_FALSE(bar->tickProcess->isVisible());
}

// A cleared project shows neither the old total time nor the old position.
TEST_F(JoinerFrameTest, ClearedProjectShowsNoTime) {
  TfmJoiner joiner;
  const QString empty = joiner.lbRenderDuration->text();
  ASSERT_NO_FATAL_FAILURE(ShowWithTwoSegments(joiner));
  ASSERT_NE(empty, joiner.lbRenderDuration->text());
  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDYES);
  joiner.aaClearClick();
  ASSERT_EQ(0, joiner.Project().SegmentCount());
  EXPECT_EQ(empty, joiner.lbRenderDuration->text());
  EXPECT_EQ(empty, joiner.lbRenderTime->text());
}

// A save graph that fails to start ends the render window with its error;
// nothing is written.
TEST_F(JoinerFrameTest, ASaveGraphThatFailsToStartEndsTheRenderWindow) {
  TfmJoiner joiner;
  ASSERT_NO_FATAL_FAILURE(ShowWithTwoSegments(joiner));
  vcl::TScriptedPrompts prompts;
  QTemporaryDir out;
  const QString target = out.filePath("never.mpg");
  prompts.AnswerSaveFile(target, 1, [&](vcl::TFileDialog &) {
    ASSERT_EQ(S_OK, savetest::AddRefusingFilter(joiner.Project().SaveMediaControl()));
  });
  // Only so that a render left waiting cannot hang the test.
  QTimer::singleShot(60000, &joiner, [] {
    if (fmRender) fmRender->btCancelClick();
  });
  joiner.aaSaveClick();
  EXPECT_FALSE(joiner.LastSaveError().isEmpty());
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ("ShowHresultMessage", prompts.Asked()[1].caption.toStdString());
  EXPECT_TRUE(QDir(out.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(JoinerFrameTest, VanishedSegmentStopsTheSaveBeforeTheDialog) {
  const QString doomed = s_dir->path() + "/doomed.mpg";
  QFile::remove(doomed);
  ASSERT_TRUE(QFile::copy(Source(1), doomed));
  TfmJoiner joiner;
  joiner.show();
  ASSERT_EQ(S_OK, joiner.AddSegmentFile(Source(0)));
  ASSERT_EQ(S_OK, joiner.AddSegmentFile(doomed));
  ASSERT_TRUE(QFile::remove(doomed));
  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDOK);
  joiner.aaSaveClick();
  EXPECT_TRUE(joiner.LastSaveError().contains("Segment 2")) << joiner.LastSaveError().toStdString();
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(vcl::TScriptedPrompts::kMessageBox, prompts.Asked()[0].kind);
  EXPECT_TRUE(prompts.Asked()[0].text.contains(doomed));
  EXPECT_EQ(nullptr, joiner.Project().SaveMultiplexer());
}

}  // namespace

namespace {

int StreamCount(const std::string &path, const char *kind) {
  const std::string text = RunCapture("ffprobe -v error -select_streams " + std::string(kind) +
                                      " -show_entries stream=codec_type -of default=nw=1:nk=1 " + ShellQuote(path));
  int count = 0;
  for (size_t at = text.find(kind[0] == 'v' ? "video" : "audio"); at != std::string::npos;
       at = text.find(kind[0] == 'v' ? "video" : "audio", at + 1))
    ++count;
  return count;
}

// Unchecks every row of the dialog's stream list; the video row refuses.
void UncheckAll(vcl::TFileDialog &dialog) {
  ASSERT_NE(nullptr, dialog.ExtraPanel);
  auto *list = dialog.ExtraPanel->findChild<QTreeWidget *>(QStringLiteral("lvStreams"));
  ASSERT_NE(nullptr, list);
  ASSERT_GE(list->topLevelItemCount(), 2);
  for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
  int checked = 0;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    checked += list->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
  EXPECT_EQ(1, checked);  // the video
}

TEST_F(JoinerFrameTest, StreamLeftOutStaysOutInTheNextSave) {
  TfmJoiner joiner;
  ASSERT_NO_FATAL_FAILURE(ShowWithTwoSegments(joiner));
  vcl::TScriptedPrompts prompts;
  const QString first = s_dir->path() + "/no_audio_1.mpg", second = s_dir->path() + "/no_audio_2.mpg";
  prompts.AnswerSaveFile(first, 0, [](vcl::TFileDialog &dialog) {
    UncheckAll(dialog);
    if (dialog.ExtraPanel) gui::SaveScreenshot(dialog.ExtraPanel, "panel");
  });
  joiner.aaSaveClick();
  ASSERT_EQ(QString(), joiner.LastSaveError());
  prompts.AnswerSaveFile(second);
  joiner.aaSaveClick();
  ASSERT_EQ(QString(), joiner.LastSaveError());
  for (const QString &out : {first, second}) {
    EXPECT_EQ(1, StreamCount(out.toStdString(), "v")) << out.toStdString();
    EXPECT_EQ(0, StreamCount(out.toStdString(), "a")) << out.toStdString();
    EXPECT_EQ(2 * Pictures(s_sources[0]).size(), Pictures(out.toStdString()).size());
  }
}

// OK is enabled exactly while a row of the stream list is checked: with the
// only stream of an audio join left out the dialog takes no name, and
// checking it again lets the file be written.
TEST_F(JoinerFrameTest, SaveDialogOkNeedsACheckedStream) {
  const std::string audio = s_dir->path().toStdString() + "/audio_only.mp2";
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=48000:d=1 -ac 2 -c:a mp2 -b:a 192k "
             "-fflags +bitexact -flags +bitexact -threads 1 " + ShellQuote(audio) + " 2>&1");
  TfmJoiner joiner;
  joiner.show();
  ASSERT_EQ(S_OK, joiner.AddSegmentFile(Q(audio)));
  vcl::TScriptedPrompts prompts;
  const QString out = s_dir->path() + "/audio_join.mpg";
  std::vector<bool> ok;
  auto setRow = [&](Qt::CheckState state) {
    return [&ok, state](vcl::TFileDialog &dialog) {
      ASSERT_NE(nullptr, dialog.ExtraPanel);
      auto *list = dialog.ExtraPanel->findChild<QTreeWidget *>(QStringLiteral("lvStreams"));
      ASSERT_NE(nullptr, list);
      ASSERT_EQ(1, list->topLevelItemCount());
      ok.push_back(dialog.OkEnabled);
      list->topLevelItem(0)->setCheckState(0, state);
      ok.push_back(dialog.OkEnabled);
    };
  };
  prompts.AnswerSaveFile(out, 0, setRow(Qt::Unchecked));
  joiner.aaSaveClick();
  EXPECT_EQ(1u, prompts.Refused());
  EXPECT_FALSE(QFile::exists(out));
  prompts.AnswerSaveFile(out, 0, setRow(Qt::Checked));
  joiner.aaSaveClick();
  ASSERT_EQ(QString(), joiner.LastSaveError());
  EXPECT_EQ((std::vector<bool>{true, false, false, true}), ok);
  EXPECT_EQ(1u, prompts.Refused());
  EXPECT_EQ(1, StreamCount(out.toStdString(), "a"));
}

}  // namespace

namespace {

TEST_F(JoinerFrameTest, IncompatibleDropAsksAndClearsOnlyWhenTold) {
  QTemporaryDir dir;
  const std::vector<std::string> transport = MakeSources(dir.path().toStdString(), kKinds[3]);
  TfmJoiner joiner;
  ASSERT_NO_FATAL_FAILURE(ShowWithTwoSegments(joiner));
  TMpegImage dropped;
  dropped.SetFileName(Q(transport[0]));
  dropped.Decode();
  ASSERT_TRUE(joiner.mpRenderDragOver(&dropped));

  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDNO);
  joiner.mpRenderDragDrop(&dropped);
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_TRUE(prompts.Asked()[0].text.contains("is incompatible with current project.")) << prompts.Asked()[0].text.toStdString();
  EXPECT_EQ((QStringList{Source(0), Source(1)}), joiner.Project().SegmentPaths());
  EXPECT_EQ(2, joiner.barSegment->SegmentCount());

  prompts.AnswerMessageBox(IDYES);
  joiner.mpRenderDragDrop(&dropped);
  EXPECT_EQ(QStringList{Q(transport[0])}, joiner.Project().SegmentPaths());
  EXPECT_EQ(1, joiner.barSegment->SegmentCount());
}

}  // namespace

namespace {

bool SaveDvdPacking(TfmJoiner &joiner) { return savetest::MuxDvdPacking(joiner.Project().SaveMultiplexer()); }

// The save dialog of DVD segments: "Option" on the panel, the ".vob" type
// preselected for a ".vob" first segment, DVD packing of the save
// multiplexer following the type chosen, and the file written by it.
TEST_F(JoinerFrameTest, ChosenTypeSetsDvdPackingOfTheSave) {
  QTemporaryDir dir;
  const std::vector<std::string> dvd = MakeSources(dir.path().toStdString(), kKinds[2]);
  TfmJoiner joiner;
  joiner.show();
  ASSERT_EQ(S_OK, joiner.AddSegmentFile(Q(dvd[0])));
  ASSERT_EQ(S_OK, joiner.AddSegmentFile(Q(dvd[1])));
  vcl::TScriptedPrompts prompts;
  int shownType = 0;
  bool option = false, packingShown = false, packingMpg = true, packingVob = false;
  prompts.AnswerSaveFile(dir.filePath("joined.mpg"), 0, [&](vcl::TFileDialog &d) {
    option = d.ExtraPanel && d.ExtraPanel->findChild<QPushButton *>(QStringLiteral("btOption"));
    shownType = d.FilterIndex;
    packingShown = SaveDvdPacking(joiner);
    vcl::TScriptedPrompts::ChooseType(d, 1);
    packingMpg = SaveDvdPacking(joiner);
    vcl::TScriptedPrompts::ChooseType(d, 2);
    packingVob = SaveDvdPacking(joiner);
  });
  joiner.aaSaveClick();
  ASSERT_EQ(QString(), joiner.LastSaveError());
  EXPECT_TRUE(option);
  EXPECT_EQ(2, shownType);
  EXPECT_TRUE(packingShown);
  EXPECT_FALSE(packingMpg);
  EXPECT_TRUE(packingVob);
  EXPECT_GT(savetest::NavigationPacks(dir.filePath("joined.vob")), 0);  // the name follows the type
}

}  // namespace
