// The joiner's graphs end to end: files added, moved and deleted through
// the preview graph's input pins, then written by the save graph. ffmpeg is
// the oracle: the output's pictures are those of the remaining files in
// the segments' order, its times run on, it decodes cleanly, and
// broken_link stands only at the joins.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "JoinerProject.h"
#include "joiner_support.h"

using namespace joinertest;

namespace {

class JoinerProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, RegisterServer("Calvadex.so"));
    ASSERT_EQ(S_OK, RegisterServer("Bendimar.so"));
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override { CoUninitialize(); }

  std::string Dir() const { return dir.path().toStdString(); }
  QTemporaryDir dir;
};

class JoinerKindTest : public JoinerProjectTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(JoinerKindTest, MoveThirdToFrontDeleteMiddleAndSave) {
  const Kind &kind = GetParam();
  const std::vector<std::string> sources = MakeSources(Dir(), kind);
  for (const std::string &s : sources) ASSERT_TRUE(QFile::exists(Q(s))) << s;

  TJoinerProject project;
  std::vector<QString> bar;  // what the segment bar would show
  project.OnSegmentInserted = [&](int n, const QString &path) { bar.insert(bar.begin() + n, path); };
  project.OnSegmentRemoved = [&](int n) { bar.erase(bar.begin() + n); };
  project.OnFirstTwoSwapped = [&] { std::swap(bar[0], bar[1]); };
  project.OnCleared = [&] { bar.clear(); };
  for (const std::string &s : sources) ASSERT_EQ(S_OK, project.AddSegment(Q(s)));
  ASSERT_EQ(3, project.SegmentCount());

  ASSERT_EQ(S_OK, project.MoveSegment(0, 2));
  EXPECT_EQ((QStringList{Q(sources[2]), Q(sources[0]), Q(sources[1])}), project.SegmentPaths());
  ASSERT_EQ(S_OK, project.RemoveSegment(1));
  const QStringList order{Q(sources[2]), Q(sources[1])};
  ASSERT_EQ(order, project.SegmentPaths());
  EXPECT_EQ(std::vector<QString>(order.begin(), order.end()), bar);
  // The pins' order is the segments' order.
  EXPECT_EQ(0, project.InputIndexOfReader(0));
  EXPECT_EQ(1, project.InputIndexOfReader(1));

  const std::string out = Dir() + "/joined." + kind.extension;
  QString error;
  ASSERT_TRUE(project.Save(Q(out), &error)) << error.toStdString();
  ASSERT_TRUE(QFile::exists(Q(out)));
  // The temporary file is gone.
  EXPECT_EQ(4u, QDir(dir.path()).entryList(QDir::Files).size());

  // The pictures of the third file, then those of the second.
  const std::vector<Picture> first = Pictures(sources[2]), second = Pictures(sources[1]);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<std::string> expected = Checksums(first);
  for (const std::string &s : Checksums(second)) expected.push_back(s);
  const std::vector<Picture> joined = Pictures(out);
  EXPECT_EQ(expected, Checksums(joined));
  EXPECT_EQ("", DecodeErrors(out));

  // Times run on: one picture duration from each picture to the next.
  ASSERT_GE(joined.size(), 2u);
  const long long step = joined[1].pts - joined[0].pts;
  ASSERT_GT(step, 0);
  std::string times;
  for (const Picture &p : joined) times += std::to_string(p.pts) + " ";
  SCOPED_TRACE("picture times: " + times);
  for (size_t i = 1; i < joined.size(); ++i) {
    const long long gap = joined[i].pts - joined[i - 1].pts;
    if (i + 1 >= first.size() && i <= first.size()) {
      // At the join the second file starts after the first one's last unit
      // of any stream, so the video may wait for the audio's last frame
      // (and a last picture without a time stamp of its own is guessed into
      // that pause): never an overlap, never more than one picture's time.
      EXPECT_GE(gap, step) << "join";
      EXPECT_LE(gap, 2 * step) << "join";
    } else {
      ASSERT_EQ(step, gap) << "picture " << i;
    }
  }
  if (std::string(kind.name) != "Elementary") {
    for (const char *stream : {"v:0", "a:0"}) {
      const std::vector<long long> times = PacketTimes(out, stream);
      ASSERT_FALSE(times.empty()) << stream;
      for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << stream << " packet " << i;
    }
  }

  // broken_link at the join only (unless the second file starts closed).
  const std::vector<Gop> secondGops = ReadGops(VideoStream(sources[1]));
  ASSERT_FALSE(secondGops.empty());
  std::vector<int> expectedBroken;
  if (!secondGops.front().closed) expectedBroken.push_back(static_cast<int>(first.size()));
  std::vector<int> broken;
  for (const Gop &gop : ReadGops(VideoStream(out)))
    if (gop.broken) broken.push_back(gop.picturesBefore);
  EXPECT_EQ(expectedBroken, broken);
}

INSTANTIATE_TEST_SUITE_P(Joiner, JoinerKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

TEST_F(JoinerProjectTest, VanishedSegmentFailsTheSaveAndKeepsTheTarget) {
  const std::vector<std::string> sources = MakeSources(Dir(), kKinds[1]);
  const QString doomed = dir.filePath("doomed.mpg");
  ASSERT_TRUE(QFile::copy(Q(sources[1]), doomed));
  TJoinerProject project;
  ASSERT_EQ(S_OK, project.AddSegment(Q(sources[0])));
  ASSERT_EQ(S_OK, project.AddSegment(doomed));
  ASSERT_EQ(S_OK, project.AddSegment(Q(sources[2])));
  ASSERT_TRUE(QFile::remove(doomed));

  const QString target = dir.filePath("target.mpg");
  {
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the old file");
  }
  const QStringList before = QDir(dir.path()).entryList(QDir::Files);
  QString error;
  EXPECT_FALSE(project.Save(target, &error));
  EXPECT_TRUE(error.contains("Segment 2")) << error.toStdString();
  EXPECT_TRUE(error.contains(doomed)) << error.toStdString();
  QFile old(target);
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  EXPECT_EQ(QByteArray("the old file"), old.readAll());
  EXPECT_EQ(before, QDir(dir.path()).entryList(QDir::Files));

  // A new target: nothing is left behind either.
  EXPECT_FALSE(project.Save(dir.filePath("new.mpg"), &error));
  EXPECT_FALSE(QFile::exists(dir.filePath("new.mpg")));
  EXPECT_EQ(before, QDir(dir.path()).entryList(QDir::Files));
}

TEST_F(JoinerProjectTest, OutputEqualToASegmentIsRefusedAndFilesInUseAreKnown) {
  const std::vector<std::string> sources = MakeSources(Dir(), kKinds[3]);
  TJoinerProject project;
  ASSERT_EQ(S_OK, project.AddSegment(Q(sources[0])));
  ASSERT_EQ(S_OK, project.AddSegment(Q(sources[1])));
  const QByteArray bytes = [&] {
    QFile f(Q(sources[1]));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  QString error;
  EXPECT_FALSE(project.Save(Q(sources[1]), &error));
  EXPECT_FALSE(error.isEmpty());
  QFile same(Q(sources[1]));
  ASSERT_TRUE(same.open(QIODevice::ReadOnly));
  EXPECT_EQ(bytes, same.readAll());

  EXPECT_TRUE(project.IsFileInUse(Q(sources[0])));
  EXPECT_TRUE(project.IsFileInUse(Q(sources[1])));
  EXPECT_FALSE(project.IsFileInUse(Q(sources[2])));
  // Deleting the last segment empties the joiner: no graph is left.
  ASSERT_EQ(S_OK, project.RemoveSegment(0));
  ASSERT_EQ(S_OK, project.RemoveSegment(0));
  EXPECT_EQ(nullptr, project.PreviewGraph());
  EXPECT_EQ(nullptr, project.Demultiplexer());
  EXPECT_FALSE(project.IsFileInUse(Q(sources[0])));
}

TEST_F(JoinerProjectTest, RefusedFileLeavesTheSegmentsAsTheyWere) {
  const std::vector<std::string> sources = MakeSources(Dir(), kKinds[3]);
  TJoinerProject project;
  ASSERT_EQ(S_OK, project.AddSegment(Q(sources[0])));
  ASSERT_EQ(S_OK, project.AddSegment(Q(sources[1])));
  const QString junk = dir.filePath("junk.mpg");
  {
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'x'));
  }
  EXPECT_TRUE(FAILED(project.AddSegment(junk, 0)));
  EXPECT_TRUE(FAILED(project.AddSegment(dir.filePath("missing.mpg"))));
  EXPECT_EQ((QStringList{Q(sources[0]), Q(sources[1])}), project.SegmentPaths());
  // Dropping before the only segment plays the new file first.
  TJoinerProject single;
  ASSERT_EQ(S_OK, single.AddSegment(Q(sources[0])));
  ASSERT_EQ(S_OK, single.AddSegment(Q(sources[1]), 0));
  EXPECT_EQ((QStringList{Q(sources[1]), Q(sources[0])}), single.SegmentPaths());
  EXPECT_EQ(0, single.InputIndexOfReader(0));
}

}  // namespace
