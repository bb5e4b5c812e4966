// What the editor's times say against what a cut holds, on sources whose GOPs
// are open (two B pictures coded after each I picture and shown before it,
// which refer to the GOP before): the picture the source preview shows at a
// step against its time, the marks against the pictures of the written file
// (framemd5 against the source's own pictures), and the result's duration
// against the written file's.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <map>

#include "Editor.h"
#include "ProgramUtilities.h"
#include "com/com.h"
#include "editor_oracle.h"
#include "gui_test.h"
#include "media.h"
#include "servers.h"
#include "stream/KVTScriptFile.h"
#include "trackbar/Graphictrackbar.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"

using namespace editortest;

namespace {

using trellant::test::RegisterServer;

constexpr double kFrame = 0.04;  // 25 pictures a second

// The source's pictures in display order as ffmpeg decodes them, as RGB.
struct RgbPictures {
  int width = 0, height = 0;
  std::vector<std::string> pictures;
};

RgbPictures DecodeRgb(const std::string &path) {
  RgbPictures rgb;
  const std::string size = RunCapture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                      ShellQuote(path));
  rgb.width = std::atoi(size.c_str());
  rgb.height = size.find(',') == std::string::npos ? 0 : std::atoi(size.c_str() + size.find(',') + 1);
  const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path) +
                                     " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  const size_t bytes = static_cast<size_t>(rgb.width) * rgb.height * 3;
  for (size_t at = 0; bytes > 0 && at + bytes <= raw.size(); at += bytes) rgb.pictures.push_back(raw.substr(at, bytes));
  return rgb;
}

// The source picture nearest to a picture the player shows (two decoders'
// colour conversions differ by a few levels, two pictures by far more).
int NearestPicture(const RgbPictures &source, const QImage &shown) {
  const QImage image = shown.convertToFormat(QImage::Format_RGB888).scaled(source.width, source.height);
  int best = -1;
  double bestDistance = 0;
  for (size_t i = 0; i < source.pictures.size(); ++i) {
    double distance = 0;
    for (int y = 0; y < source.height; y += 3) {
      const uchar *line = image.constScanLine(y);
      const auto *own = reinterpret_cast<const uchar *>(source.pictures[i].data()) + static_cast<size_t>(y) * source.width * 3;
      for (int x = 0; x < source.width * 3; x += 5) distance += std::abs(int(line[x]) - int(own[x]));
    }
    if (best < 0 || distance < bestDistance) best = static_cast<int>(i), bestDistance = distance;
  }
  return best;
}

// A time of the player as a picture of the source (display order from 0).
int PictureAt(LONGLONG time) { return static_cast<int>(std::lround(time / 1e7 / kFrame)); }

// The first presented sample to the last one's end, over all streams.
double FileExtent(const std::string &path) {
  double first = 1e9, last = -1e9;
  for (const std::string &line : Lines(RunCapture("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                                                  ShellQuote(path)))) {
    const auto f = Fields(line);
    if (f.size() < 2 || f[0].empty() || f[0] == "N/A") continue;
    const double pts = std::atof(f[0].c_str()), duration = f[1] == "N/A" ? kFrame : std::atof(f[1].c_str());
    first = std::min(first, pts);
    last = std::max(last, pts + duration);
  }
  return last - first;
}

struct Source {
  const char *file;
  const char *extension;  // of the written file
};

class EditorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    vcl::InstallMessageBox();
    for (const char *server : {"Quartzite.so", "Nerithon.so", "Bendimar.so", "Ostrilane.so"})
      ASSERT_EQ(S_OK, RegisterServer(server)) << server;
  }
  QTemporaryDir dir;
  vcl::TScriptedPrompts quiet;  // a message box of a player is a failure
  void TearDown() override {
    for (const auto &q : quiet.Asked()) ADD_FAILURE() << "unexpected message: " << q.text.toStdString();
  }
};

class EditorMarks : public EditorTest, public ::testing::WithParamInterface<Source> {};

// Stepped from GOP to GOP, the preview shows the picture its time names;
// two clips marked at those steps become exactly the pictures the marks
// span in the written file, and the result is as long as that file.
TEST_P(EditorMarks, MarksAndTimesDescribeTheWrittenFile) {
  const Source &param = GetParam();
  if (!HaveMedia(param.file)) GTEST_SKIP() << param.file << " missing: run scripts/make-media.sh";
  const std::string source = MediaPath(param.file);
  const RgbPictures rgb = DecodeRgb(source);
  const std::vector<Picture> pictures = DecodedPictures(source);
  ASSERT_EQ(pictures.size(), rgb.pictures.size());
  std::map<std::string, int> indexOf;
  for (size_t i = 0; i < pictures.size(); ++i) indexOf.emplace(pictures[i].hash, static_cast<int>(i));

  TfmEditor editor;
  editor.resize(900, 400);
  editor.show();
  editor.DropFile(QString::fromStdString(source));
  TMpegPlayer &player = editor.SourcePlayer();
  ASSERT_EQ(1, player.Status());
  auto shown = [&] {
    QImage image;
    // The paused renderer receives the step's first picture from the worker.
    if (!QTest::qWaitFor([&] { return player.StillCapture(image); }, 5000)) return -1;
    QTest::qWait(100);
    player.StillCapture(image);
    return NearestPicture(rgb, image);
  };
  auto step = [&] {
    editor.StepSourceFrame(1);
    const LONGLONG time = player.GetPosition();
    EXPECT_EQ(FormatTimeCode(time, player.VideoFPS()), editor.SourceTimeText());
    EXPECT_EQ(PictureAt(time), shown()) << "the picture shown at " << time / 1e7 << " s";
  };

  // Clips from the first GOP's I picture to the third's, and from the fourth's to the fifth's.
  struct Clip {
    LONGLONG in, out;
  } clips[2];
  for (Clip &clip : clips) {
    step();
    editor.sbMarkInClick();
    step();
    if (&clip == &clips[0]) step();
    editor.sbMarkOutClick();
    clip = {editor.InTime(), editor.OutTime()};
    ASSERT_TRUE(editor.RecordEnabled());
    editor.aaRecordClick();
  }

  const std::string out = dir.filePath(QString("cut.") + param.extension).toStdString();
  vcl::TScriptedPrompts prompts;
  prompts.AnswerSaveFile(QString::fromStdString(out));
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();

  // The written pictures, as pictures of the source: each clip from its in
  // point up to, not including, its out point.
  std::vector<int> expected, written;
  for (const Clip &clip : clips)
    for (int i = PictureAt(clip.in); i < PictureAt(clip.out); ++i) expected.push_back(i);
  for (const Picture &p : DecodedPictures(out)) written.push_back(indexOf.count(p.hash) ? indexOf[p.hash] : -1);
  EXPECT_EQ(expected, written) << "marks " << clips[0].in / 1e7 << "-" << clips[0].out / 1e7 << " and "
                               << clips[1].in / 1e7 << "-" << clips[1].out / 1e7 << " s";
  // The result as long as the written file (its audio too), within half a
  // picture: each clip's audio begins and ends with whole audio frames.
  EXPECT_NEAR(FileExtent(out), editor.ResultPlayer().GetDuration() / 1e7, kFrame / 2);
  ASSERT_TRUE(editor.ClearProject(false));
}

const Source kSources[] = {
    {"dvd_open_gop.vob", "vob"},
    {"ts_one_program.ts", "mpg"},
    {"mpeg1.m1v", "mpg"},
};

INSTANTIATE_TEST_SUITE_P(Editor, EditorMarks, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source> &info) {
                           std::string name = info.param.file;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---- The end of a file and marks the source refuses ----------------------------------------------

// 12.0 s at 25 fps, a GOP of 15 pictures and no B pictures: the last GOP
// starts at 11.4 s.
std::string MakeTwelveSeconds(const QTemporaryDir &dir) {
  const std::string path = dir.filePath("twelve.vob").toStdString();
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=12 -f lavfi -i "
             "sine=f=440:r=48000:d=12 -fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 "
             "-aspect 4:3 -b:v 1M -bf 0 -g 15 -sc_threshold 1000000000 -ac 2 -b:a 192k " +
             ShellQuote(path) + " 2>&1");
  return path;
}

// The track bar moved to its end as a drag does.
void DragSourceToTheEnd(TfmEditor &editor) {
  editor.tbSourceMouseDown();
  editor.SourceTrackBar()->SetPosition(editor.SourcePlayer().GetPhysicalDuration());
  editor.tbSourceChange();
  editor.tbSourceMouseUp();
}

struct EndMove {
  const char *name;
  bool drag;  // the track bar to its end; else steps forward past the last GOP
};

class EditorEnd : public EditorTest {};
class EditorEndMove : public EditorTest, public ::testing::WithParamInterface<EndMove> {};

// At the end of the file (the track bar at its end, or a step forward from
// the last GOP) the user marks out there, and the clip holds the last GOP:
// the written file ends with the source's last picture.
TEST_P(EditorEndMove, OutAtTheEndHoldsTheLastGop) {
  const std::string source = MakeTwelveSeconds(dir);
  const std::vector<Picture> pictures = DecodedPictures(source);
  ASSERT_EQ(300u, pictures.size()) << "ffmpeg made no " << source;

  TfmEditor editor;
  editor.resize(900, 400);
  editor.show();
  editor.DropFile(QString::fromStdString(source));
  TMpegPlayer &player = editor.SourcePlayer();
  ASSERT_EQ(1, player.Status());
  player.SetPosition(72000000);
  editor.sbMarkInClick();
  if (GetParam().drag) {
    DragSourceToTheEnd(editor);
  } else {
    player.SetPosition(105000000);
    for (int i = 0; i < 5 && player.GetPosition() < 114000000; ++i) editor.StepSourceFrame(1);
    const LONGLONG lastGop = player.GetPosition();
    ASSERT_GE(lastGop, 114000000) << "no step reached the last GOP";
    editor.StepSourceFrame(1);
    EXPECT_GT(player.GetPosition(), lastGop) << "a step forward from the last GOP does not reach the end";
  }
  EXPECT_EQ(player.GetPhysicalDuration(), player.GetPhysicalPosition());
  editor.sbMarkOutClick();
  EXPECT_NEAR(12.0, editor.OutTime() / 1e7, kFrame / 2);
  ASSERT_TRUE(editor.RecordEnabled());
  editor.aaRecordClick();

  const std::string out = dir.filePath("end.vob").toStdString();
  vcl::TScriptedPrompts prompts;
  prompts.AnswerSaveFile(QString::fromStdString(out));
  editor.aaSaveClick();
  ASSERT_EQ(1, editor.LastSaveResult()) << editor.LastSaveError().toStdString();
  const std::vector<Picture> written = DecodedPictures(out);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(pictures.back().hash, written.back().hash) << "the clip does not end with the file's last picture";
  EXPECT_NEAR(300 - PictureAt(editor.InTime()), static_cast<double>(written.size()), 0.5);
  ASSERT_TRUE(editor.ClearProject(false));
}

const EndMove kEndMoves[] = {{"TrackBarAtTheEnd", true}, {"StepPastTheLastGop", false}};

INSTANTIATE_TEST_SUITE_P(Editor, EditorEndMove, ::testing::ValuesIn(kEndMoves),
                         [](const ::testing::TestParamInfo<EndMove> &info) { return std::string(info.param.name); });

// Marks the source refuses: an in point at the end holds nothing, and a clip
// whose out point lies before its in point is not copied. The user is told
// why before anything is written; the project keeps no file.
TEST_F(EditorEnd, RefusedMarksAreExplainedAndNothingIsWritten) {
  vcl::RegisterProgramMessages();
  const std::string source = MakeTwelveSeconds(dir);
  TfmEditor editor;
  editor.resize(900, 400);
  editor.show();
  editor.DropFile(QString::fromStdString(source));
  TMpegPlayer &player = editor.SourcePlayer();
  ASSERT_EQ(1, player.Status());

  vcl::TScriptedPrompts prompts;
  prompts.AnswerMessageBox(IDOK);
  DragSourceToTheEnd(editor);
  editor.sbMarkInClick();
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ("ShowHresultMessage", prompts.Asked()[0].caption.toStdString());
  EXPECT_TRUE(prompts.Asked()[0].text.startsWith("Mark In\r\n(return code=0xc0040505): The marked segment holds no material"))
      << prompts.Asked()[0].text.toStdString();
  EXPECT_LT(editor.InTime(), 0) << "the refused mark was taken";

  // In at 4.7 s and out at 1.3 s on the source filter itself (the editor's
  // own marking drops the other end instead).
  player.SetPosition(47000000);
  ASSERT_TRUE(player.MarkInOut(0, false));
  player.SetPosition(13000000);
  ASSERT_TRUE(player.MarkInOut(1, false));
  prompts.AnswerMessageBox(IDOK);
  editor.aaRecordClick();
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_TRUE(prompts.Asked()[1].text.startsWith(
      "Copy the marked clip\r\n(return code=0xc0040504): The segment's out point lies before its in point."))
      << prompts.Asked()[1].text.toStdString();
  EXPECT_EQ(0, editor.SegmentCount());
  EXPECT_TRUE(editor.ProjectPath().isEmpty() || !QFileInfo::exists(editor.ProjectPath())) << "a project file was written";
  ASSERT_TRUE(editor.ClearProject(false));
}

}  // namespace
