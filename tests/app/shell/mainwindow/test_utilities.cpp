// Time, size and version texts, the private temporary folder and the About
// window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <stdexcept>

#include "AboutWindow.h"
#include "ProgramUtilities.h"
#include "filters/common/MpegControl.h"
#include "gui_test.h"
#include "vcl/prompt.h"

TEST(Utilities, TimeCodes) {
  EXPECT_EQ("01:01:01:13", FormatTimeCode(36615000000LL, 25.0).toStdString());  // 12.5 frames round up
  EXPECT_EQ("01:01:01:37", FormatTimeCode(36615000000LL, 0).toStdString());
  EXPECT_EQ("00:00:00:00", FormatTimeCode(0, 29.97).toStdString());
  EXPECT_EQ("100:00:00:00", FormatTimeCode(3600LL * 100 * 10000000, 25).toStdString());  // hours not cut at 24
  EXPECT_EQ("01:01:01:37", FormatDurationText(36615000000LL, false).toStdString());
  EXPECT_EQ("01:01:01", FormatDurationText(36615000000LL, true).toStdString());
}

TEST(Utilities, VersionAndNumbers) {
  EXPECT_EQ("3.3.6.build109Beta", FormatVersionText(0x00030003, 0x0006006D, 0x2).toStdString());
  EXPECT_EQ("1.0.0.build0", FormatVersionText(0x00010000, 0, 0).toStdString());
  EXPECT_EQ("Not found", FormatVersionText(0, 0, 0).toStdString());
  EXPECT_EQ(1000, ScaleToInt32(1000, 5000));
  EXPECT_EQ(0x100000 >> 0, ScaleToInt32(0x100000LL << 8, 0x7FFFFFFFLL << 8) >> 0);
  EXPECT_LE(0, ScaleToInt32(0x7FFFFFFFFFFFLL, 0x7FFFFFFFFFFFLL));
  // A difference across the 33-bit wrap is still positive.
  EXPECT_EQ(100, ClockDifference(100 - (1LL << 33)));
  EXPECT_EQ(5, ClockDifference(5));
}

TEST(Utilities, FileSizeTexts) {
  const QString dir = QDir::tempPath();
  QFile small(dir + "/small.bin"), large(dir + "/large.bin");
  ASSERT_TRUE(small.open(QIODevice::WriteOnly) && large.open(QIODevice::WriteOnly));
  small.write(QByteArray(1024, 'x'));
  large.write(QByteArray(2048 * 1024 + 10, 'x'));
  small.close();
  large.close();
  EXPECT_EQ("1024 Bytes", FormatFileSize(small.fileName()).toStdString());
  EXPECT_EQ(QLocale().toString(2048) + " KB", FormatFileSize(large.fileName()));
  EXPECT_EQ("-1 Bytes", FormatFileSize(dir + "/missing.bin").toStdString());
  EXPECT_FALSE(FormatFileDate(small.fileName()).isEmpty());
}

// The program's temporary files live in a folder of its own; cleanup never
// touches anything else, and only folders of dead processes are swept.
TEST(Utilities, PrivateTemporaryFolder) {
  const QString temp = QDir::tempPath();
  QFile foreign(temp + "/other-program.tmp");
  ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
  foreign.close();
  QDir(temp).mkdir("orvex-999999-abcdef");  // no such process
  QDir(temp).mkdir(QStringLiteral("orvex-%1-ghijkl").arg(getppid()));  // alive
  QDir(temp).mkdir("orvex-notes");  // not our naming

  const QString folder = ProgramTempFolder();
  ASSERT_FALSE(folder.isEmpty());
  EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("orvex-%1-").arg(getpid())));
  const QString a = MakeTempFileName("kvt", ".kvt"), b = MakeTempFileName("kvt", ".kvt");
  EXPECT_TRUE(a.startsWith(folder + "/kvt") && a.endsWith(".kvt"));
  EXPECT_NE(a, b);
  EXPECT_FALSE(QFile::exists(a));
  QFile made(a);
  ASSERT_TRUE(made.open(QIODevice::WriteOnly));
  made.close();

  EXPECT_EQ(1, RemoveStaleTempFolders());
  EXPECT_FALSE(QDir(temp + "/orvex-999999-abcdef").exists());
  EXPECT_TRUE(QDir(temp + QStringLiteral("/orvex-%1-ghijkl").arg(getppid())).exists());
  EXPECT_TRUE(QDir(temp + "/orvex-notes").exists());
  EXPECT_TRUE(QDir(folder).exists()) << "our own folder is alive";

  CleanupTempFiles();
  EXPECT_FALSE(QDir(folder).exists());
  EXPECT_TRUE(QFile::exists(foreign.fileName()));
}

TEST(Utilities, CursorsAndProcessor) {
  LoadCustomCursors();
  for (int id : {crVcd, crSvcd, crDvd, crLeftMove, crRightMove, crUpMove, crDownMove, crOurDrag, crOurDrop})
    EXPECT_TRUE(IsCursorLoaded(id)) << id;
  EXPECT_FALSE(IsCursorLoaded(12345));
  QString message;
  EXPECT_TRUE(CheckProcessor(&message)) << message.toStdString();
}

// An exception that escapes the start-up steps is shown in a message box
// with its text and the program ends with a failure status (a launcher must
// not see success); steps that end normally answer their own code and show
// nothing.
TEST(Utilities, StartupStepsShowAnEscapedException) {
  vcl::TScriptedPrompts prompts;
  EXPECT_EQ(3, RunStartupSteps([] { return 3; }));
  EXPECT_EQ(0, RunStartupSteps([] { return 0; }));
  EXPECT_TRUE(prompts.Asked().empty());
  EXPECT_EQ(EXIT_FAILURE, RunStartupSteps([]() -> int { throw std::runtime_error("The settings store is damaged"); }));
  EXPECT_EQ(EXIT_FAILURE, RunStartupSteps([]() -> int { throw 42; }));
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ("The settings store is damaged", prompts.Asked()[0].text.toStdString());
  EXPECT_EQ(QApplication::applicationDisplayName(), prompts.Asked()[0].caption);
  EXPECT_FALSE(prompts.Asked()[1].text.isEmpty());
}

TEST(About, ShowsVersionsAndNames) {
  TAboutWindow about;
  TfmAbout *panel = about.Panel();
  EXPECT_TRUE(panel->lbSoftwareVersion->text().startsWith("Trellant Orvex "));
  EXPECT_FALSE(panel->lbCompanyName->text().isEmpty());
  EXPECT_FALSE(panel->lbRight->text().isEmpty());
  // "Not found" unless the source library is registered.
  if (GetFilterFilePath(CLSID_Nerithon).isEmpty())
    EXPECT_EQ("Not found", panel->lbDecodeFilterVersion->text().toStdString());
  else
    EXPECT_TRUE(panel->lbDecodeFilterVersion->text().contains(".build"));
  about.show();
  gui::SaveScreenshot(&about);
}
