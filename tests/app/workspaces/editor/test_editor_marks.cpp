// What the editor's times say against what a cut holds, on sources whose GOPs
// are open (two B pictures coded after each I picture and shown before it,
// which refer to the GOP before): the picture the source preview shows at a
// step against its time, the marks against the pictures of the written file
// (framemd5 against the source's own pictures), and the result's duration
// against the written file's.
#include <gtest/gtest.h>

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

class EditorMarks : public ::testing::TestWithParam<Source> {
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

}  // namespace
