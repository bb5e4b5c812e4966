// The multiplex front end's frame: entries with their stream lists, the
// file-in-use answer, clearing, and a write through the save dialog
// (scripted) and the real render window.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>
#include <QTemporaryDir>

#include "Bendimar.h"
#include "Movieimage.h"
#include "filters/common/GraphHelpers.h"
#include "gui_test.h"
#include "media.h"
#include "register_servers.h"
#include "services/PrivateMessages.h"
#include "vcl/prompt.h"

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

class MultiplexFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so", "Bendimar.so"})
      ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  }
  static QString Media(const char *name) { return QString::fromStdString(MediaPath(name)); }
  QTemporaryDir dir;
};

LRESULT InUse(TfmBendimar &frame, const QString &path) {
  const std::u16string wide = path.toStdU16String();
  return vcl::SendMessageW(vcl::HandleOf(&frame), DM_ISFILEINUSE, reinterpret_cast<WPARAM>(wide.c_str()), 0);
}

TEST_F(MultiplexFrame, ThreeFilesWrittenThroughTheDialog) {
  vcl::TScriptedPrompts prompts;
  TfmBendimar frame;
  frame.resize(760, 460);
  frame.show();
  ASSERT_TRUE(frame.AddFile(Media("mpeg2_progressive.m2v")));
  ASSERT_TRUE(frame.AddFile(Media("pcm_48000.wav")));
  ASSERT_TRUE(frame.AddFile(Media("ac3_stereo.ac3")));
  EXPECT_FALSE(frame.AddFile(Media("random.bin")));
  ASSERT_EQ(3, frame.EntryCount());
  EXPECT_EQ("pcm_48000.wav", frame.NameLabel(1)->WideCaption());
  EXPECT_FALSE(frame.btMultiplex->isEnabled());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, frame.StreamList(i)->count());
    frame.SetStreamChecks(i, {true});
    EXPECT_EQ(std::vector<bool>{true}, frame.StreamList(i)->Checks());
  }
  EXPECT_TRUE(frame.btMultiplex->isEnabled());
  EXPECT_EQ(3, frame.Graph().ConnectedInputs());
  EXPECT_NE("00:00:00", frame.lbRenderDuration->text());
  QTest::qWait(300);  // the paused preview shows its first picture
  gui::SaveScreenshot(&frame);

  EXPECT_EQ(1, InUse(frame, Media("pcm_48000.wav")));
  EXPECT_EQ(0, InUse(frame, Media("pcm_44100.wav")));

  const QString target = dir.filePath("combined.mpg");
  vcl::TFileDialog seen;
  prompts.AnswerSaveFile(target, 1, [&](vcl::TFileDialog &d) { seen = d; });
  frame.btMultiplexClick();
  EXPECT_EQ("Save Mpeg File as...", seen.Title);
  EXPECT_EQ("mpeg2_progressive_new", QFileInfo(seen.FileName).fileName());
  EXPECT_TRUE(seen.Filter.startsWith("Mpeg Files (*.mpg;*.mpeg)")) << seen.Filter.toStdString();
  std::string codecs;
  for (char c : RunCapture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                           ShellQuote(target.toStdString())))
    if (c != ',' && !(c == '\n' && (codecs.empty() || codecs.back() == '\n'))) codecs += c;
  EXPECT_EQ("mpeg2video\npcm_dvd\nac3\n", codecs);
  // The preview is back after the write.
  CComPtr<IPin> packets;
  ASSERT_EQ(S_OK, frame.Graph().Multiplexer()->FindPin(u"Video Preview Out", &packets));
  EXPECT_EQ(S_OK, IsPinConnected(packets));

  // Removing the middle entry moves the third into its place.
  const int secondTop = frame.Thumbnail(1)->y();
  frame.RemoveEntry(1);
  ASSERT_EQ(2, frame.EntryCount());
  EXPECT_EQ(secondTop, frame.Thumbnail(1)->y());
  EXPECT_EQ(2, frame.Graph().ConnectedInputs());

  prompts.AnswerMessageBox(IDNO);
  EXPECT_FALSE(frame.ClearProject(true));
  EXPECT_EQ(2, frame.EntryCount());
  prompts.AnswerMessageBox(IDYES);
  EXPECT_TRUE(frame.ClearProject(true));
  EXPECT_EQ(0, frame.EntryCount());
  EXPECT_FALSE(frame.btClear->isEnabled());
  EXPECT_FALSE(frame.btMultiplex->isEnabled());
}

TEST_F(MultiplexFrame, ThumbnailsDropOntoTheBoxOrAnEntry) {
  TfmBendimar frame;
  frame.show();
  TMpegImage video, audio, random;
  video.SetFileName(Media("mpeg2_progressive.m2v"));
  audio.SetFileName(Media("ac3_stereo.ac3"));
  random.SetFileName(Media("random.bin"));
  auto &drag = vcl::TDragManager::Instance();
  drag.BeginDrag(&video);
  EXPECT_TRUE(drag.Over(frame.MultiplexScrollBox->viewport(), QPoint(20, 300)));
  EXPECT_TRUE(drag.Drop(frame.MultiplexScrollBox->viewport(), QPoint(20, 300)));
  ASSERT_EQ(1, frame.EntryCount());
  // Onto the first entry's list: added like a drop onto the box.
  drag.BeginDrag(&audio);
  drag.Drop(frame.StreamList(0), QPoint(5, 5));
  ASSERT_EQ(2, frame.EntryCount());
  EXPECT_EQ("ac3_stereo.ac3", frame.NameLabel(1)->WideCaption());
  EXPECT_GT(frame.Thumbnail(1)->y(), frame.StreamList(0)->geometry().bottom());
  // A file that opens neither way adds nothing.
  drag.BeginDrag(&random);
  drag.Drop(frame.MultiplexScrollBox->viewport(), QPoint(20, 300));
  EXPECT_EQ(2, frame.EntryCount());
  // Something that is not a thumbnail is refused.
  QObject other;
  drag.BeginDrag(&other);
  EXPECT_FALSE(drag.Over(frame.MultiplexScrollBox->viewport(), QPoint(20, 300)));
  drag.Cancel();
}

TEST_F(MultiplexFrame, ViewPostsACopyOfTheFileName) {
  vcl::TScriptedPrompts prompts;
  QObject main;
  QString received;
  vcl::TWindowHandle handle(&main, [&](vcl::TMessage &m) {
    if (m.Msg != DM_SHOWFILEPROPERTY) return false;
    received = QString::fromUtf16(reinterpret_cast<const char16_t *>(m.WParam));
    return true;
  });
  TfmBendimar frame;
  frame.MainWindow = handle.Handle();
  ASSERT_TRUE(frame.AddFile(Media("ac3_stereo.ac3")));
  QTest::mouseDClick(frame.Thumbnail(0), Qt::LeftButton);
  // The entry goes before the message arrives: the message has its own copy.
  frame.RemoveEntry(0);
  QTRY_COMPARE(received, Media("ac3_stereo.ac3"));
}

}  // namespace
