// Field-coded video through the demultiplexer: a frame coded as two field
// pictures is one picture of the clock. The input's duration, the times that
// seeks and picture steps write back, and the picture delivery starts with,
// against ffprobe's reading of the same files (a packet per frame).
#include <cmath>
#include <sstream>

#include "demux_test_support.h"
#include "field_coded_media.h"

using namespace demuxtest;

namespace {

using fieldcoded::Container;
using fieldcoded::Fixture;

constexpr DWORD kAbsolute = AM_SEEKING_AbsolutePositioning;
constexpr DWORD kStepForward = MPEG_SEEKING_Private | MPEG_SEEKING_StepForward | AM_SEEKING_RelativePositioning;
constexpr DWORD kStepBackward = MPEG_SEEKING_Private | MPEG_SEEKING_StepBackward | AM_SEEKING_RelativePositioning;

const Fixture kTop{"top", fieldcoded::PalTopFirst()};
const Fixture kBottom{"bottom", fieldcoded::PalBottomFirst()};
const Fixture kIntraPairs{"intra_pairs", fieldcoded::NtscIntraPairsNoB()};

LONGLONG Period(const Fixture &f) { return f.options.frameRateCode == 3 ? 3600 : 3003; }
double RefTime(LONGLONG ticks) { return static_cast<double>(ticks) * 1000.0 / 9.0; }

// ffprobe's decode times (presentation times where a packet has none) of the I frames.
std::vector<LONGLONG> KeyTimes(const std::string &path) {
  std::istringstream lines(RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags "
                                      "-of csv=p=0 " + ShellQuote(path)));
  std::vector<LONGLONG> keys;
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) cells.push_back(cell);
    if (cells.size() < 3 || cells[2].find('K') == std::string::npos) continue;
    auto number = [](const std::string &s) { return s.empty() || s == "N/A" ? -1LL : std::atoll(s.c_str()); };
    keys.push_back(number(cells[1]) >= 0 ? number(cells[1]) : number(cells[0]));
  }
  return keys;
}

struct Case {
  const char *name;
  const Fixture *fixture;
  Container container;
};

class FieldPictures : public DemuxTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FieldPictures, SeeksStepsAndDeliveryCountFrames) {
  const Case &c = GetParam();
  const Fixture &f = *c.fixture;
  const std::string path = fieldcoded::MakeFile(f, c.container);
  ASSERT_FALSE(path.empty());
  const std::vector<LONGLONG> keys = KeyTimes(path);
  ASSERT_GE(keys.size(), 3u);
  const int frames = fieldcoded::MediaFolder::Get().StreamOf(f).frames;

  DemuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput(path));
  // As long as its frames, give or take one.
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, g.seeking->GetDuration(&duration));
  EXPECT_NEAR(static_cast<double>(duration), RefTime(frames * Period(f)), RefTime(Period(f)));

  // The input's start is its first I frame's time, which the others are
  // counted from. Steps walk the I frames (the first from the start may
  // stay on the first I frame), each at its own frame's time, and back.
  LONGLONG first = 0;
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&first, kAbsolute, nullptr, 0));
  auto expected = [&](size_t k) { return static_cast<double>(first) + RefTime(keys[k] - keys[0]); };
  std::vector<LONGLONG> stepped;
  size_t k0 = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    LONGLONG t = 0;
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&t, kStepForward, nullptr, 0));
    if (k == 0 && std::abs(static_cast<double>(t) - expected(0)) > 1.0) k0 = 1;
    if (k + k0 >= keys.size()) break;
    EXPECT_NEAR(static_cast<double>(t), expected(k + k0), 1.0) << "step forward to I frame " << k + k0;
    stepped.push_back(t);
  }
  ASSERT_GE(stepped.size(), 2u);
  for (size_t k = stepped.size() - 1; k-- > 0;) {
    LONGLONG t = 0;
    ASSERT_EQ(S_OK, g.seeking->SetPositions(&t, kStepBackward, nullptr, 0));
    EXPECT_EQ(t, stepped[k]) << "step back to I frame " << k + k0;
  }

  // A seek by time lands on an I frame (the demultiplexer goes by the
  // byte position the time estimates) and writes back its time; delivery
  // begins with that frame's first field.
  LONGLONG value = static_cast<LONGLONG>(expected(keys.size() / 2) + RefTime(Period(f) / 2));
  ASSERT_EQ(S_OK, g.seeking->SetPositions(&value, kAbsolute, nullptr, 0));
  size_t target = keys.size();
  for (size_t k = 0; k < keys.size(); ++k)
    if (std::abs(static_cast<double>(value) - expected(k)) <= 1.0) target = k;
  ASSERT_LT(target, keys.size()) << value << " is no I frame's time";
  Sinks sinks;
  ASSERT_EQ(S_OK, sinks.Attach(g));
  ASSERT_EQ(S_OK, g.Run());
  for (harness::CTestSink *s : sinks.sinks) s->WaitForEndOfStream();
  g.control->Stop();
  std::vector<BYTE> video;
  for (harness::CTestSink *s : sinks.sinks) {
    std::vector<BYTE> bytes;
    for (const auto &sample : s->Samples()) bytes.insert(bytes.end(), sample.data.begin(), sample.data.end());
    if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0xB3) video = bytes;
  }
  ASSERT_FALSE(video.empty()) << "no pin delivered video from a sequence header";
  size_t picture = 0;
  while (picture + 4 < video.size() &&
         !(video[picture] == 0 && video[picture + 1] == 0 && video[picture + 2] == 1 && video[picture + 3] == 0))
    ++picture;
  ASSERT_LT(picture + 6, video.size());
  EXPECT_EQ((video[picture + 5] >> 3) & 7, 1) << "not an I picture";
  int structure = 0;
  for (size_t i = picture + 4; i + 7 < video.size() && !structure; ++i)
    if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && video[i + 3] == 0xB5 && (video[i + 4] >> 4) == 8)
      structure = video[i + 6] & 3;
  EXPECT_EQ(structure, f.options.topFirst ? 1 : 2) << "not the frame's first field";
  // Every field from there on, in pairs: the frames from that I frame to the end.
  const fieldcoded::Stream &stream = fieldcoded::MediaFolder::Get().StreamOf(f);
  size_t fields = 0;
  for (size_t i = picture; i + 3 < video.size(); ++i)
    fields += video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1 && video[i + 3] == 0;
  size_t want = 0, firstFields = 0;
  for (const fieldcoded::Picture &p : stream.pictures) {
    if (p.type == 1 && !p.second) ++firstFields;
    if (firstFields > target) ++want;
  }
  EXPECT_EQ(fields, want);
}

const Case kCases[] = {
    {"TopProgram", &kTop, Container::Program},
    {"TopProgramKeyStamps", &kTop, Container::ProgramKeyStamps},
    {"BottomTransport", &kBottom, Container::Transport},
    {"IntraPairsProgram", &kIntraPairs, Container::Program},
    {"IntraPairsTransport", &kIntraPairs, Container::Transport},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, FieldPictures, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
