// The trace log: first entry of a run replaces the old log, UTF-16LE without
// a byte-order mark, one whole line per entry whatever the threads do.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <thread>
#include <vector>

#include "ProgramServices.h"

namespace {

QString g_state;

QByteArray ReadLog() {
  QFile f(TraceLogPath());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString Decode(const QByteArray &bytes) {
  return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData()), bytes.size() / 2);
}

class TraceLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/tracelog-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    g_state = QString::fromLocal8Bit(folder);
    setenv("XDG_STATE_HOME", folder, 1);
  }
  static void TearDownTestSuite() { QDir(g_state).removeRecursively(); }
  // Each test's first entry is a run's first entry: it starts the log anew.
  void SetUp() override { ResetTraceLogRun(); }
  void TearDown() override { ResetProgramVersionBlock(); }
};

TEST_F(TraceLog, FirstEntryOfARunReplacesTheOldLogThenEntriesAppend) {
  const QString path = TraceLogPath();
  EXPECT_EQ(g_state + QStringLiteral("/trellant/Trellant Orvex.log"), path);
  QDir().mkpath(g_state + QStringLiteral("/trellant"));
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the previous run's log, which must go");
  }
  WriteTraceLine(u"TDecodeImageThread::Execute DecodeImage OK");
  WriteTraceLineA("TfmEditor::aaSaveClick GetMediaControl ok.");
  const QByteArray bytes = ReadLog();
  ASSERT_GE(bytes.size(), 20);
  EXPECT_EQ('P', bytes[0]);  // "ProcessID:" in UTF-16LE, no byte-order mark
  EXPECT_EQ('\0', bytes[1]);
  const QString expected = QStringLiteral("ProcessID:%1\r\n%2: TDecodeImageThread::Execute DecodeImage OK\r\n"
                                          "%2: TfmEditor::aaSaveClick GetMediaControl ok.\r\n")
                               .arg(QString::number(getpid(), 16).toUpper().rightJustified(4, QLatin1Char('0')),
                                    QString::number(GetCurrentThreadId(), 16).toUpper().rightJustified(4, QLatin1Char('0')));
  EXPECT_EQ(expected, Decode(bytes));
}

TEST_F(TraceLog, EntriesOfTwoThreadsNeverInterleave) {
  const int kLines = 400;
  // Long lines, so that a split write would show.
  auto writer = [](char tag) {
    const std::u16string text(300, static_cast<char16_t>(tag));
    for (int i = 0; i < kLines; ++i) WriteTraceLine(text.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  writer('c');
  a.join();
  b.join();
  const QStringList lines = Decode(ReadLog()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(1 + 3 * kLines, lines.size());  // after the "ProcessID:" line
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ProcessID:")));
  static const QRegularExpression whole(QStringLiteral("^[0-9A-F]{4,}: (a{300}|b{300}|c{300})$"));
  int counts[3] = {0, 0, 0};
  for (int i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(whole.match(lines[i]).hasMatch()) << lines[i].left(80).toStdString();
    ++counts[lines[i].back().toLatin1() - 'a'];
  }
  EXPECT_EQ(kLines, counts[0]);
  EXPECT_EQ(kLines, counts[1]);
  EXPECT_EQ(kLines, counts[2]);
}

TEST_F(TraceLog, NoProductNameWritesNoLog) {
  const QByteArray before = ReadLog();
  TVersionBlock block;
  block.productVersion = 0x0001000000000000ull;
  SetProgramVersionBlock(block);  // a block without a product name
  EXPECT_TRUE(TraceLogPath().isEmpty());
  WriteTraceLine(u"never written");
  SetProgramVersionBlock(std::nullopt);  // no block at all
  WriteTraceLine(u"never written");
  ResetProgramVersionBlock();
  EXPECT_EQ(before, ReadLog());
}

}  // namespace
