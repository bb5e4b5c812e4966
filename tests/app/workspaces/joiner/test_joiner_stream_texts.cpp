// The save dialog's stream list of the joiner: each row names its stream
// and lists its parameters with the program's stream text builder, and a
// DVD stream with a language shows it in the third column.
#include <gtest/gtest.h>

#include <QTreeWidget>

#include "Joiner.h"
#include "gui_test.h"
#include "joiner_support.h"
#include "vcl/prompt.h"

namespace {

TEST(JoinerStreamTexts, RowsShowNamePropertiesAndLanguage) {
  setenv("TRELLANT_AUDIO_DEVICE", "null", 1);
  CoInitialize(nullptr);
  for (const char *server : {"Quartzite.so", "Calvadex.so", "Bendimar.so", "Ostrilane.so"})
    ASSERT_EQ(S_OK, joinertest::RegisterServer(server)) << server;
  // The title set of a DVD: its IFO gives the AC-3 stream the language English.
  const std::string vob = MediaPath("dvdset/VIDEO_TS/VTS_01_1.VOB");
  if (!HaveMedia("dvdset/VIDEO_TS/VTS_01_1.VOB")) GTEST_SKIP() << "dvdset missing";
  TfmJoiner joiner;
  joiner.show();
  ASSERT_EQ(S_OK, joiner.AddSegmentFile(QString::fromStdString(vob)));
  vcl::TScriptedPrompts prompts;
  QStringList rows;
  prompts.AnswerSaveFile(std::nullopt, 0, [&](vcl::TFileDialog &dialog) {
    ASSERT_TRUE(dialog.ExtraPanel);
    auto *list = dialog.ExtraPanel->findChild<QTreeWidget *>(QStringLiteral("lvStreams"));
    ASSERT_TRUE(list);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      const QTreeWidgetItem *row = list->topLevelItem(i);
      rows << row->text(0) + "|" + row->text(1) + "|" + row->text(2);
    }
    gui::SaveScreenshot(dialog.ExtraPanel, "panel");
  });
  joiner.aaSaveClick();
  ASSERT_EQ(2, rows.size()) << rows.join("\n").toStdString();
  // The keys in the order the dialog asks for them; the video has no language.
  EXPECT_TRUE(rows[0].startsWith("MPEG Video Stream|Size:720 x 576;Frames/Second:25.00;BitRate:"))
      << rows[0].toStdString();
  EXPECT_TRUE(rows[0].endsWith("|")) << rows[0].toStdString();
  EXPECT_EQ("Dolby AC3 Stream|BitRate:448000;Sampling Freq:48000|English", rows[1].toStdString());
  CoUninitialize();
}

}  // namespace
