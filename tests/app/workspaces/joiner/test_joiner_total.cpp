// The joiner's total time against the file it writes: one file of 2 s, and
// files of 2, 3 and 4 s joined, of each container kind with its own times
// (an elementary stream's are its pictures' display times; a program or
// transport stream's video starts at its first picture's decode time). The
// preview's position against the same kind of file.
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Joiner.h"
#include "joiner_support.h"
#include "vcl/prompt.h"

using namespace joinertest;

namespace {

// From the first presented sample to the last one's end, over all streams
// (ffprobe's packets; one without a presentation time is presented when it
// is decoded, one without a duration lasts a picture, 1/25 s).
double FileExtent(const std::string &path) {
  double first = 1e9, last = -1e9;
  const std::string packets = RunCapture("ffprobe -v error -show_entries packet=pts_time,dts_time,duration_time -of csv=p=0 " +
                                         ShellQuote(path));
  size_t at = 0;
  while (at < packets.size()) {
    const size_t end = std::min(packets.find('\n', at), packets.size());
    std::string line = packets.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      const size_t comma = line.find(',', from);
      fields.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (fields.size() < 3) continue;
    auto known = [](const std::string &f) { return !f.empty() && f != "N/A"; };
    const std::string &time = known(fields[0]) ? fields[0] : fields[1];
    if (!known(time)) continue;
    const double t = std::atof(time.c_str()), duration = known(fields[2]) ? std::atof(fields[2].c_str()) : 0.04;
    first = std::min(first, t);
    last = std::max(last, t + duration);
  }
  return last - first;
}

// A copy of a DVD file whose audio leads its pictures by half a second.
void MakeAudioLead(const std::string &from, const std::string &to) {
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(from) + " -itsoffset -0.5 -i " + ShellQuote(from) +
             " -map 0:v -map 1:a -c copy -f dvd " + ShellQuote(to) + " 2>&1");
}

// The joiner shown with the files.
void ShowJoined(TfmJoiner &joiner, const std::vector<std::string> &files) {
  joiner.show();
  for (const std::string &file : files) ASSERT_EQ(S_OK, joiner.AddSegmentFile(Q(file)));
}

// The joiner writes what it holds to out, the save dialog's answer.
void SaveJoined(TfmJoiner &joiner, const QString &out) {
  vcl::TScriptedPrompts prompts;
  prompts.AnswerSaveFile(out);
  joiner.aaSaveClick();
  ASSERT_EQ(QString(), joiner.LastSaveError());
}

// Each packet's presentation time (its decoding time without one) and
// duration (a picture, 1/25 s, without one); 90 kHz.
struct Timed {
  long long time, duration;
};
std::vector<Timed> PacketExtents(const std::string &path, const char *stream) {
  std::vector<Timed> packets;
  const std::string text = RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                      " -show_entries packet=pts,dts,duration -of csv=p=0 " + ShellQuote(path));
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    long long pts = -1, dts = -1, duration = -1;
    char a[32] = "", b[32] = "", c[32] = "";
    if (std::sscanf(line.c_str(), "%31[^,],%31[^,],%31s", a, b, c) < 2) continue;
    if (std::strcmp(a, "N/A")) pts = std::atoll(a);
    if (std::strcmp(b, "N/A")) dts = std::atoll(b);
    if (*c && std::strcmp(c, "N/A")) duration = std::atoll(c);
    const long long time = pts >= 0 ? pts : dts;
    if (time >= 0) packets.push_back({time, duration > 0 ? duration : 3600});
  }
  return packets;
}

// "hh:mm:ss:ff" with ff in 75ths of a second.
double LabelSeconds(const QString &label) {
  const QStringList parts = label.split(':');
  if (parts.size() != 4) return -1;
  return parts[0].toInt() * 3600.0 + parts[1].toInt() * 60.0 + parts[2].toInt() + parts[3].toInt() / 75.0;
}

class JoinerTotal : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartJoinerProcess());
  }
};

class JoinerTimeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(StartJoinerProcess());
  }
};

TEST_P(JoinerTotal, TotalIsTheJoinedFilesLength) {
  QTemporaryDir dir;
  const Kind &kind = GetParam();
  std::vector<std::string> files;
  for (int seconds : {2, 3, 4}) {
    std::string args = kind.args;
    args.replace(args.find("PATTERN"), 7, "testsrc2");
    if (args.find("TONE") != std::string::npos) args.replace(args.find("TONE"), 4, "440");
    for (size_t d = args.find("d=1"); d != std::string::npos; d = args.find("d=1"))
      args.replace(d, 3, "d=" + std::to_string(seconds));
    const std::string path = dir.filePath(QString("s%1.%2").arg(seconds).arg(kind.extension)).toStdString();
    RunCapture("ffmpeg -nostdin -v error -y " + args + " -fflags +bitexact -flags +bitexact -threads 1 " +
               ShellQuote(path) + " 2>&1");
    files.push_back(path);
  }
  for (size_t count : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(count);
    TfmJoiner joiner;
    joiner.show();
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(S_OK, joiner.AddSegmentFile(QString::fromStdString(files[i])));
    const QString label = joiner.lbRenderDuration->text();

    const QString out = dir.filePath(QString("joined%1.mpg").arg(count));
    ASSERT_NO_FATAL_FAILURE(SaveJoined(joiner, out));
    // The label counts whole 75ths of a second: the time it stands for lies
    // within one of them of the file's length.
    const double shown = LabelSeconds(label), extent = FileExtent(out.toStdString());
    EXPECT_GE(shown, extent - 2.0 / 75) << label.toStdString() << " for " << extent << " s";
    EXPECT_LE(shown, extent + 1.0 / 75) << label.toStdString() << " for " << extent << " s";
  }
}

// The preview's position against the file the joiner writes: a DVD file
// joined with two copies whose audio leads their pictures by half a second.
// Where the file shows input k's first picture the position is in segment
// k; at the file's end it reaches the end of the last segment.
TEST_F(JoinerTimeline, PositionFollowsTheWrittenFile) {
  QTemporaryDir dir;
  const Kind &kind = kKinds[2];
  std::string args = kind.args;
  args.replace(args.find("PATTERN"), 7, "testsrc2");
  args.replace(args.find("TONE"), 4, "440");
  for (size_t d = args.find("d=1"); d != std::string::npos; d = args.find("d=1")) args.replace(d, 3, "d=3");
  std::vector<std::string> files{dir.filePath("s.vob").toStdString()};
  RunCapture("ffmpeg -nostdin -v error -y " + args + " -fflags +bitexact -flags +bitexact -threads 1 " +
             ShellQuote(files[0]) + " 2>&1");
  for (int n = 1; n < 3; ++n) {
    files.push_back(dir.filePath(QString("ahead%1.vob").arg(n)).toStdString());
    MakeAudioLead(files[0], files[n]);
  }
  TfmJoiner joiner;
  ASSERT_NO_FATAL_FAILURE(ShowJoined(joiner, files));
  const QString out = dir.filePath("joined.vob");
  ASSERT_NO_FATAL_FAILURE(SaveJoined(joiner, out));

  // The file's extent and the time each input's first picture is shown at.
  long long first = -1, last = -1;
  for (const char *stream : {"v:0", "a:0"})
    for (const Timed &p : PacketExtents(out.toStdString(), stream)) {
      if (first < 0 || p.time < first) first = p.time;
      last = std::max(last, p.time + p.duration);
    }
  ASSERT_GT(last, first);
  std::vector<long long> pictures;
  for (const Timed &p : PacketExtents(out.toStdString(), "v:0")) pictures.push_back(p.time);
  std::sort(pictures.begin(), pictures.end());

  // Paused: the position is where the preview graph was put.
  if (joiner.mpRender->Status() == 2) joiner.sbRenderRunClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return joiner.mpRender->Status() == 1; }, 20000)) << joiner.mpRender->Status();
  CComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(S_OK, joiner.Project().PreviewGraph()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking)));
  auto positionAt = [&](long long ticks) {
    LONGLONG t = (ticks - first) * 1000 / 9;
    EXPECT_EQ(S_OK, seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    return joiner.GetProcessPosition();
  };
  const long long frame = 3600;
  size_t before = 0;
  for (int n = 0; n < 3; ++n) {
    ASSERT_LT(before, pictures.size());
    const double position = positionAt(pictures[before] + frame / 2);
    EXPECT_EQ(n, static_cast<int>(std::trunc(position))) << "input " << n << "'s first picture at " << position;
    before += PacketExtents(files[n], "v:0").size();
  }
  const double end = positionAt(last);
  EXPECT_GE(end, 3.0 - 2.0 * frame / (3 * 90000)) << "the end of the file at " << end;
}

// The preview playing three files, the third's audio leading its pictures by
// half a second: the position label, the track bar and the segment bar's
// marker show one position, which only grows while it plays and reaches the
// end of the file the joiner writes; the bar spans that file.
TEST_F(JoinerTimeline, LabelBarAndMarkerShowOnePositionWhilePlaying) {
  QTemporaryDir dir;
  // Three DVD files of 3 s, each of its own pictures and tone (small
  // pictures: the preview decodes them as it plays).
  std::vector<std::string> files;
  const char *patterns[] = {"testsrc2", "smptebars", "testsrc"}, *tones[] = {"440", "660", "880"};
  for (int i = 0; i < 3; ++i) {
    files.push_back(dir.filePath(QString("s%1.vob").arg(i)).toStdString());
    RunCapture(std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") + patterns[i] +
               "=s=352x288:r=25:d=3 -f lavfi -i sine=f=" + tones[i] +
               ":r=48000:d=3 -ac 2 -target pal-dvd -s 352x288 -aspect 4:3 -b:v 2M -fflags +bitexact -flags "
               "+bitexact -threads 1 " + ShellQuote(files.back()) + " 2>&1");
  }
  const std::string ahead = dir.filePath("ahead.vob").toStdString();
  MakeAudioLead(files[2], ahead);
  files[2] = ahead;
  TfmJoiner joiner;
  ASSERT_NO_FATAL_FAILURE(ShowJoined(joiner, files));
  const QString out = dir.filePath("joined.vob");
  ASSERT_NO_FATAL_FAILURE(SaveJoined(joiner, out));
  // The written file's length: from its first sample to the end of its last,
  // its pictures one frame after another from the first (the last one's
  // packet may carry no time of its own).
  long long first = -1, last = -1;
  const std::vector<Timed> video = PacketExtents(out.toStdString(), "v:0");
  ASSERT_FALSE(video.empty());
  long long firstPicture = -1;
  for (const Timed &p : video)
    if (firstPicture < 0 || p.time < firstPicture) firstPicture = p.time;
  first = firstPicture;
  last = firstPicture + static_cast<long long>(video.size()) * 3600;
  for (const Timed &p : PacketExtents(out.toStdString(), "a:0")) {
    first = std::min(first, p.time);
    last = std::max(last, p.time + p.duration);
  }
  const double end = static_cast<double>(last - first) / 90000;
  ASSERT_GT(end, 8.5);
  EXPECT_NEAR(end, joiner.tbRender->Max() * 1e-7, 1.0 / 75) << "the track bar does not span the written file";

  struct Shown {
    double label, bar, marker;
  };
  std::vector<Shown> shown;
  if (joiner.mpRender->Status() != 2) joiner.sbRenderRunClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return joiner.mpRender->Status() == 2; }, 20000));
  // Every change while it plays (the timer shows the position twice a
  // second), until the end stops it.
  QString label;
  int64_t bar = -1;
  auto ended = [&] {
    if (joiner.mpRender->Status() != 2) return true;
    if (joiner.lbRenderTime->text() != label || joiner.tbRender->Position() != bar) {
      label = joiner.lbRenderTime->text();
      bar = joiner.tbRender->Position();
      shown.push_back({LabelSeconds(label), bar * 1e-7, joiner.barSegment->ProcessPosition()});
    }
    return false;
  };
  ASSERT_TRUE(QTest::qWaitFor(ended, 600000)) << "the preview did not end";
  ASSERT_GT(shown.size(), 5u);
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE("shown " + std::to_string(i) + ": label " + std::to_string(shown[i].label) + " s, bar " +
                 std::to_string(shown[i].bar) + " s, marker " + std::to_string(shown[i].marker));
    // The label counts whole 75ths of a second.
    EXPECT_GE(shown[i].bar, shown[i].label - 1e-6) << "the bar and the label show other positions";
    EXPECT_LT(shown[i].bar, shown[i].label + 1.0 / 75) << "the bar and the label show other positions";
    EXPECT_LE(shown[i].label, end + 1.0 / 75);
    if (i > 0) {
      EXPECT_GE(shown[i].label, shown[i - 1].label) << "the position went back";
      EXPECT_GE(shown[i].bar, shown[i - 1].bar) << "the position went back";
      EXPECT_GE(shown[i].marker, shown[i - 1].marker) << "the position went back";
    }
  }
  // The last position shown before the end is within a timer period of it.
  EXPECT_GE(shown.back().label, end - 0.5 - 2.0 / 75) << "the position stopped before the end";
}

INSTANTIATE_TEST_SUITE_P(Joiner, JoinerTotal, ::testing::Values(kKinds[0], kKinds[1], kKinds[3]),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

}  // namespace
