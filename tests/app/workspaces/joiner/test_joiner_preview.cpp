// The joiner's first preview after its project changed: the pictures the
// video renderer presents against the position label, on the first Play
// after three files were added and after the third was dragged to the front.
// Each file's pictures carry their place (ffmpeg's geq): the file's number in
// their blue difference, the picture's number in their brightness and red
// difference, so the picture on show tells the time of the joined timeline
// it stands for. (A preview that goes on from where its last run had read
// to shows another file, at that run's times.)
#include <QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Joiner.h"
#include "joiner_support.h"

using namespace joinertest;

namespace {

constexpr int kFiles = 3;
constexpr int kSeconds = 2;  // each file's
constexpr int kPictures = 25 * kSeconds;
constexpr double kPicture = 1.0 / 25;

// "hh:mm:ss:ff" with ff in 75ths of a second.
double LabelSeconds(const QString &label) {
  const QStringList parts = label.split(':');
  if (parts.size() != 4) return -1;
  return parts[0].toInt() * 3600.0 + parts[1].toInt() * 60.0 + parts[2].toInt() + parts[3].toInt() / 75.0;
}

struct Case {
  const char *name;
  bool audio;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {{"WithAudio", true}, {"PicturesOnly", false}};

// File n: 2 s of flat pictures: brightness 64 + 4 x the picture's number
// within its second, red difference 104 + 48 x the second, blue difference
// 104 + 24 x n (no colour of them clipped in RGB); with audio a tone as long.
std::string MakeFile(const QTemporaryDir &dir, const Case &c, int n) {
  const std::string path = dir.filePath(QString("%1_%2.mpg").arg(c.name).arg(n)).toStdString();
  const std::string seconds = std::to_string(kSeconds);
  std::string args = "-f lavfi -i color=c=gray:s=176x144:r=25:d=" + seconds +
                     ",format=yuv420p,geq=lum='64+4*(N-25*floor(N/25))':cb='" + std::to_string(104 + 24 * n) +
                     "':cr='104+48*floor(N/25)'";
  if (c.audio) args += " -f lavfi -i sine=f=440:r=48000:d=" + seconds + " -ac 2 -c:a mp2 -b:a 128k";
  args += " -c:v mpeg2video -qscale:v 2 -g 12 -bf 2 -f vob";
  RunCapture("ffmpeg -nostdin -v error -y " + args + " -fflags +bitexact -flags +bitexact -threads 1 " +
             ShellQuote(path) + " 2>&1");
  return path;
}

// How far the first file's pictures start after its earliest stream
// (ffprobe's start times): the joined timeline begins with that lead.
double PictureLead(const std::string &path) {
  const std::string text =
      RunCapture("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 " + ShellQuote(path));
  double video = -1, earliest = 1e9;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double t = std::atof(line.c_str() + comma + 1);
    earliest = std::min(earliest, t);
    if (line.compare(0, comma, "video") == 0) video = t;
  }
  return video < 0 ? 0 : video - earliest;
}

// The picture the video renderer shows: its file and picture number from the
// middle of the picture; false when it shows none.
bool ShownPicture(TfmJoiner &joiner, int *file, int *picture) {
  CComPtr<IBasicVideo> video;
  IGraphBuilder *graph = joiner.Project().PreviewGraph();
  if (!graph || FAILED(graph->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&video))) || !video)
    return false;
  LONG size = 0;
  if (video->GetCurrentImage(&size, nullptr) != S_OK || size <= 0) return false;
  std::vector<LONG> buffer((static_cast<size_t>(size) + 3) / 4);
  if (video->GetCurrentImage(&size, buffer.data()) != S_OK) return false;
  BITMAPINFOHEADER header;
  std::memcpy(&header, buffer.data(), sizeof(header));
  const auto *pixels = reinterpret_cast<const BYTE *>(buffer.data()) + sizeof(header) +
                       (header.biCompression == 3 ? 12 : 0);
  const int width = header.biWidth, height = std::abs(header.biHeight), bytes = header.biBitCount / 8;
  if (bytes < 3 || width < 8 || height < 8) return false;
  const int stride = ((width * header.biBitCount + 31) / 32) * 4;
  double r = 0, g = 0, b = 0;
  int count = 0;
  for (int y = height / 4; y < height * 3 / 4; ++y)
    for (int x = width / 4; x < width * 3 / 4; ++x) {
      const BYTE *p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bytes;
      b += p[0];
      g += p[1];
      r += p[2];
      ++count;
    }
  r /= count;
  g /= count;
  b /= count;
  // Back to studio-range luma and colour differences (ITU-R BT.601).
  const double luma = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
  const double cb = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
  const double cr = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
  *file = static_cast<int>(std::lround((cb - 104) / 24));
  *picture = 25 * static_cast<int>(std::lround((cr - 104) / 48)) + static_cast<int>(std::lround((luma - 64) / 4));
  return true;
}

class JoinerPreview : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(StartJoinerProcess()); }

  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    for (int n = 0; n < kFiles; ++n) m_files.push_back(MakeFile(m_dir, GetParam(), n));
    m_lead = PictureLead(m_files[0]);
  }

  // Plays from the start until the label reaches until s, or to the end:
  // every picture the renderer shows against the label read right after it.
  // The files are seen in the order given; the last picture shown.
  void PlayInStep(TfmJoiner &joiner, const std::vector<int> &order, double until, int *lastFile, int *lastPicture) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return joiner.mpRender->Status() == 1; }, 10000)) << joiner.mpRender->Status();
    // Paused with its first picture (until then the renderer holds the one
    // it had before the change).
    CComPtr<IMediaControl> control;
    ASSERT_EQ(S_OK, joiner.Project().PreviewGraph()->QueryInterface(IID_IMediaControl,
                                                                    reinterpret_cast<void **>(&control)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          OAFilterState state = State_Stopped;
          return control->GetState(0, &state) == S_OK && state == State_Paused;
        },
        10000));
    joiner.sbRenderRunClick();
    int checked = 0;
    std::vector<int> seen;
    const bool reached = QTest::qWaitFor(
        [&] {
          if (joiner.mpRender->Status() != 2) return true;  // at the end (and back at the start)
          int file = -1, picture = -1;
          if (!ShownPicture(joiner, &file, &picture)) return false;
          joiner.tmRenderTimer();  // what the timer shows
          const double label = LabelSeconds(joiner.lbRenderTime->text());
          if (seen.empty() || seen.back() != file) seen.push_back(file);
          *lastFile = file;
          *lastPicture = picture;
          const auto place = std::find(order.begin(), order.end(), file);
          EXPECT_NE(order.end(), place) << "a picture of no file: " << file;
          if (place == order.end()) return true;
          const double shown = m_lead + kSeconds * static_cast<double>(place - order.begin()) + picture * kPicture;
          // A picture stays on for a picture period; the label counts 75ths.
          EXPECT_NEAR(shown, label, 0.25) << "file " << file << " picture " << picture << " under the label "
                                          << joiner.lbRenderTime->text().toStdString();
          ++checked;
          return label >= until || ::testing::Test::HasFailure();
        },
        30000);
    EXPECT_TRUE(reached) << "the preview did not reach " << until << " s";
    EXPECT_GT(checked, 10);
    const std::vector<int> expected(order.begin(),
                                    order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), seen.size())));
    EXPECT_EQ(expected, seen) << "the files shown in another order";
  }

  QTemporaryDir m_dir;
  std::vector<std::string> m_files;
  double m_lead = 0;
};

// Three files added, then Play: the pictures keep to the label through every
// file to the end.
TEST_P(JoinerPreview, FirstPlayAfterAddingIsInStep) {
  TfmJoiner joiner;
  joiner.resize(640, 480);
  joiner.show();
  for (const std::string &file : m_files) ASSERT_EQ(S_OK, joiner.AddSegmentFile(Q(file)));
  int file = -1, picture = -1;
  // Played to its end: the last file's last pictures under the label's end.
  ASSERT_NO_FATAL_FAILURE(PlayInStep(joiner, {0, 1, 2}, 1e9, &file, &picture));
  EXPECT_EQ(2, file);
  EXPECT_GE(picture, kPictures - 2);
}

// The third file dragged to the front, then Play: the new first file from
// its start, in step with the label, then the next.
TEST_P(JoinerPreview, FirstPlayAfterAReorderIsInStep) {
  TfmJoiner joiner;
  joiner.resize(640, 480);
  joiner.show();
  for (const std::string &file : m_files) ASSERT_EQ(S_OK, joiner.AddSegmentFile(Q(file)));
  TEditorSegmentBar *bar = joiner.barSegment;
  joiner.SegmentDragDrop(bar->SegmentAt(0), bar->SegmentAt(2));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return joiner.Project().SegmentPaths() == QStringList{Q(m_files[2]), Q(m_files[0]), Q(m_files[1])}; },
      10000));
  int file = -1, picture = -1;
  ASSERT_NO_FATAL_FAILURE(PlayInStep(joiner, {2, 0, 1}, kSeconds + 0.6 + m_lead, &file, &picture));
  EXPECT_EQ(0, file);
}

INSTANTIATE_TEST_SUITE_P(Joiner, JoinerPreview, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
