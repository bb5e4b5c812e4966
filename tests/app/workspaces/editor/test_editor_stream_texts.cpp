// The records of the editor's save dialog: each stream's name and property
// texts come from the program's stream text builder on the source's output
// pin, and the language of a DVD stream is there for the dialog's third
// column.
#include <gtest/gtest.h>

#include "EditorSaveGraph.h"
#include "Mpegplayer.h"
#include "media.h"
#include "register_servers.h"
#include "vcl/prompt.h"

namespace {

TEST(EditorStreamTexts, RecordsNameTheirStreams) {
  CoInitialize(nullptr);
  vcl::InstallMessageBox();
  for (const char *server : {"Quartzite.so", "Nerithon.so", "Bendimar.so"})
    ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  const char *file = "dvdset/VIDEO_TS/VTS_01_1.VOB";
  if (!HaveMedia(file)) GTEST_SKIP() << "dvdset missing";
  {
    // The source filter reads a plain MPEG file as it reads a project script.
    TEditorSaveGraph save;
    ASSERT_TRUE(save.PrepareSaveGraph(QString::fromStdString(MediaPath(file))));
    const auto &records = save.ConnectInformation();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("MPEG Video Stream", records[0].nameText.toStdString());
    EXPECT_TRUE(records[0].propertyText.startsWith("Size:720 x 576;Frames/Second:25.00;BitRate:"))
        << records[0].propertyText.toStdString();
    EXPECT_EQ(2u, records[0].kind);
    EXPECT_EQ("Dolby AC3 Stream", records[1].nameText.toStdString());
    EXPECT_EQ("BitRate:448000;Sampling Freq:48000", records[1].propertyText.toStdString());
    EXPECT_EQ("", GetStreamLanguageName(records[0].sourcePin).toStdString());
    EXPECT_EQ("English", GetStreamLanguageName(records[1].sourcePin).toStdString());
  }
  CoUninitialize();
}

}  // namespace
