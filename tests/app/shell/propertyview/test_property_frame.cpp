// The stream property view's frame: the list of a DVD file, the clipboard,
// and writing a stream by clicking its heading (save dialog scripted, the
// real render window).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTemporaryDir>
#include <QTest>

#include "Mpegproperty.h"
#include "gui_test.h"
#include "media.h"
#include "register_servers.h"
#include "services/PrivateMessages.h"
#include "vcl/prompt.h"

namespace {

class PropertyFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Ostrilane.so"})
      ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  }
  QTemporaryDir dir;
};

TEST_F(PropertyFrame, ListsADvdFileAndCopiesItsText) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  const QString path = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  ASSERT_EQ(1, frame.OpenPropertyFile(path));
  ASSERT_EQ(2u, frame.Headings().size());
  EXPECT_EQ("MPEG Video Stream [0xe0]", frame.Headings()[0]->WideCaption());
  EXPECT_EQ("AC3 Stream [0x80]", frame.Headings()[1]->WideCaption());
  EXPECT_EQ("Demultiplex AC3 Stream [0x80] to new file", frame.Headings()[1]->toolTip());
  EXPECT_TRUE(frame.sbSourceRun->isEnabled());

  propview::TFileStreams streams;
  ASSERT_EQ(S_OK, propview::ReadFileStreams(path, &streams));
  EXPECT_EQ(propview::PropertyClipboardText(path, propview::BuildPropertyLines(path, streams)), frame.PropertyText());
  frame.sbCopyClipboard->click();
  EXPECT_EQ(QString::fromStdString(frame.PropertyText()), QApplication::clipboard()->text());

  frame.resize(700, 420);
  frame.show();
  QTest::qWait(300);  // the player shows its first picture
  gui::SaveScreenshot(&frame);

  EXPECT_EQ(0, frame.OpenPropertyFile(QString::fromStdString(MediaPath("random.bin"))));
  // The viewer passes the hub's message on.
  const std::u16string es = QString::fromStdString(MediaPath("mp2_48000.mp2")).toStdU16String();
  EXPECT_EQ(1, vcl::SendMessageW(vcl::HandleOf(&frame), DM_SHOWFILEPROPERTY, reinterpret_cast<WPARAM>(es.c_str()), 0));
  ASSERT_EQ(1u, frame.Headings().size());
  EXPECT_EQ("MPEG Audio Stream [0xc0]", frame.Headings()[0]->WideCaption());
}

TEST_F(PropertyFrame, ClickingAHeadingWritesTheStream) {
  vcl::TScriptedPrompts prompts;
  TfmMpegProperty frame;
  const QString path = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  ASSERT_EQ(1, frame.OpenPropertyFile(path));
  const QString raw = dir.filePath("out.ac3"), wav = dir.filePath("out.wav");
  QString proposed;
  prompts.AnswerSaveFile(raw, 1, [&](vcl::TFileDialog &d) { proposed = d.FileName; });
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  EXPECT_TRUE(proposed.endsWith("dvd_ac3_ac3_0") || proposed.endsWith("dvd_ac3_ac3_0.ac3")) << proposed.toStdString();
  const auto expected = [&] {
    const std::string out = dir.filePath("ffmpeg.ac3").toStdString();
    trellant::test::RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(MediaPath("dvd_ac3.vob")) +
                               " -map 0:a:0 -c copy -f ac3 " + trellant::test::ShellQuote(out));
    return apptest::ReadBytes(out);
  }();
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(expected == apptest::ReadBytes(raw.toStdString()));

  // The second filter entry decodes to WAV.
  prompts.AnswerSaveFile(wav, 2);
  frame.Headings()[1]->OnClick(frame.Headings()[1]);
  const auto file = apptest::ReadBytes(wav.toStdString());
  ASSERT_GT(file.size(), 44u);
  EXPECT_EQ("RIFF", std::string(file.begin(), file.begin() + 4));
  EXPECT_GT(apptest::WavData(file).size(), 500000u);  // 3 s of 48 kHz stereo
}

}  // namespace
