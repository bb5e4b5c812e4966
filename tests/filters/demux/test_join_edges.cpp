// Audio at the joins of whole files through Calvadex -> Bendimar (DVD
// packing), on files made by ffmpeg whose audio leads or lags their pictures
// or runs on past them. Read back frame by frame: each input's audio frames
// that lie under its own pictures are written, whole and in order; a later
// input's lead-in (frames that start more than half a frame before its first
// picture) gives way, and so does an input's tail past its last picture
// where it would overlap the next input's first frame by more than half a
// frame, also where a slip pushed its frames past its pictures; the last
// input keeps its whole tail; the audio runs on without a gap of more than
// half a frame. Inputs whose audio cannot all reach the output are refused.
#include <cstdint>

#include "../mux/join_timing_oracle.h"
#include "demux_test_support.h"

using namespace demuxtest;

namespace {

constexpr long long kFrame = 3600;  // one PAL picture, 90 kHz

// The MPEG audio frames (layer II, 48 kHz) of a program stream's first MPEG
// audio stream (0xC0), timed as jointest::Ac3Frames times AC-3 frames.
std::vector<jointest::AudioFrame> MpegAudioFrames(const std::string &path) {
  static const int kKbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(muxtest::ReadFile(path), {});
  const auto stream = report.streams.find(0xC0);
  if (stream == report.streams.end()) return {};
  const std::vector<uint8_t> &es = stream->second.payload;
  const std::vector<muxcheck::PesRecord> &pes = stream->second.pes;
  std::vector<jointest::AudioFrame> frames;
  size_t at = 0, packet = 0, stamped = static_cast<size_t>(-1);
  constexpr long long kDuration = 1152 * 90000 / 48000;
  while (at + 4 <= es.size()) {
    // Layer II at 48 kHz only: anything else ends the list.
    if (es[at] != 0xFF || (es[at + 1] & 0xFE) != 0xFC || ((es[at + 2] >> 2) & 3) != 1) return {};
    const int kbps = kKbps[es[at + 2] >> 4];
    if (kbps == 0) return {};
    const size_t size = static_cast<size_t>(144 * kbps * 1000 / 48000 + ((es[at + 2] >> 1) & 1));
    if (at + size > es.size()) break;
    while (packet + 1 < pes.size() && pes[packet + 1].esOffset <= at) ++packet;
    long long pts = frames.empty() ? -1 : frames.back().pts + kDuration;
    if (packet < pes.size() && packet != stamped && pes[packet].pts >= 0 && pes[packet].esOffset <= at) {
      pts = pes[packet].pts;
      stamped = packet;
    }
    frames.push_back({pts, kDuration, std::vector<BYTE>(es.begin() + static_cast<long>(at),
                                                          es.begin() + static_cast<long>(at + size))});
    at += size;
  }
  return frames;
}

std::vector<jointest::AudioFrame> AudioFrames(const std::string &path, bool mp2) {
  return mp2 ? MpegAudioFrames(path) : jointest::Ac3Frames(path);
}

// The shapes of the inputs, each made from a tone of its own.
struct Shape {
  const char *name;
  double seconds;      // the pictures'
  double audioShift;   // seconds the audio starts after the first picture (negative: before)
  double audioExtra;   // seconds the audio runs past the pictures
};

constexpr Shape kAligned{"aligned", 7, 0, 0};
constexpr Shape kLeading{"leading", 7, -0.485, 0};
constexpr Shape kLagging{"lagging", 7, 0.3, 0};
constexpr Shape kTail{"tail", 7, 0, 0.7};
constexpr Shape kShort{"short", 3, 0, 0};
// Frames whose times make the second join's slip push the input's last
// frames under its pictures past them (see SlipPushesFramesPastThePictures).
constexpr Shape kLate{"late", 7, 0.028444, 0.04};
constexpr Shape kEarly{"early", 7, -0.009111, 0.04};

struct EdgeJoin {
  const char *name;
  std::vector<Shape> inputs;
  bool mp2 = false;
  // The input whose slip pushes frames under its pictures past them (-1 none).
  int pushedPast = -1;
};

void PrintTo(const EdgeJoin &c, std::ostream *os) { *os << c.name; }

class JoinEdgeTest : public DemuxTest, public ::testing::WithParamInterface<EdgeJoin> {
 protected:
  // A PAL DVD file (AC-3, or MP2 with mp2) of the shape; tone tells the inputs apart.
  std::string Make(const Shape &s, int tone, bool mp2) {
    const std::string path = dir + "/" + s.name + std::to_string(tone) + ".vob";
    const double audio = s.seconds + s.audioExtra - s.audioShift;
    char video[128], sound[128], shift[32];
    std::snprintf(video, sizeof video, "testsrc2=s=352x288:r=25:d=%g", s.seconds);
    std::snprintf(shift, sizeof shift, "%g", s.audioShift);
    std::snprintf(sound, sizeof sound, "aevalsrc=0.4*sin(2*PI*%d*t)|0.4*sin(2*PI*%d*t):s=48000:c=stereo:d=%g", tone,
                  tone + 110, audio);
    int status = -1;
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i " + ShellQuote(video) + " -itsoffset " + shift +
                   " -f lavfi -i " + ShellQuote(sound) +
                   " -fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 -aspect 4:3 -b:v 2M "
                   "-bf 2" + (mp2 ? " -c:a mp2 -b:a 192k" : "") + " " + ShellQuote(path) + " 2>&1",
               &status);
    EXPECT_EQ(0, status) << path;
    return path;
  }
};

TEST_P(JoinEdgeTest, EachInputsAudioUnderItsPicturesIsWrittenAndLeadInGivesWay) {
  const EdgeJoin &c = GetParam();
  std::vector<std::string> inputs;
  for (size_t n = 0; n < c.inputs.size(); ++n) inputs.push_back(Make(c.inputs[n], 300 + 200 * static_cast<int>(n), c.mp2));
  const std::string out = dir + "/joined.vob";
  DemuxGraph g;
  for (const std::string &file : inputs) ASSERT_EQ(S_OK, g.AddInput(file)) << file;
  ASSERT_NO_FATAL_FAILURE(ConnectWriter(g, 4, true, out));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  // Every picture, one frame after the one before.
  const std::vector<long long> pictures = jointest::PictureTimes(out);
  size_t expectedPictures = 0;
  for (const std::string &file : inputs) expectedPictures += jointest::PictureTimes(file).size();
  ASSERT_EQ(expectedPictures, pictures.size());
  for (size_t i = 1; i < pictures.size(); ++i) EXPECT_NEAR(kFrame, pictures[i] - pictures[i - 1], 1) << "picture " << i;
  const std::string log = jointest::DvdauthorLog(out, "PAL");
  EXPECT_EQ(std::string::npos, log.find(jointest::kFieldGridWarning)) << log;
  EXPECT_EQ(std::string::npos, log.find("ERR")) << log;

  const std::vector<jointest::AudioFrame> written = AudioFrames(out, c.mp2);
  ASSERT_FALSE(written.empty());
  const long long unit = written.front().duration, half = unit / 2;
  size_t at = 0, firstPicture = 0;
  // Where the input before ended (its last frame's end as written), and
  // where the next input's first kept frame begins with its pictures placed.
  long long endedAt = -1;
  bool gapsLeft = false;
  for (size_t n = 0; n < inputs.size(); ++n) {
    SCOPED_TRACE(inputs[n]);
    const std::vector<long long> own = jointest::PictureTimes(inputs[n]);
    const std::vector<jointest::AudioFrame> frames = AudioFrames(inputs[n], c.mp2);
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(frames.empty());
    const long long shownStart = own.front(), shownEnd = own.back() + kFrame;
    const long long picturesOffset = pictures[firstPicture] - shownStart;
    const long long shownEndWritten = shownEnd + picturesOffset;
    const bool last = n + 1 == inputs.size();
    // A later input begins with its frame nearest its first picture: those
    // that start more than half a frame before it give way.
    size_t first = 0;
    if (n > 0)
      while (first < frames.size() && shownStart - frames[first].pts > half) ++first;
    ASSERT_LT(first, frames.size());
    ASSERT_LT(at, written.size()) << "no audio of this input";
    ASSERT_TRUE(written[at].bytes == frames[first].bytes)
        << "the input's audio does not begin with its frame " << first << " (written frame " << at << ")";
    const long long offset = written[at].pts - frames[first].pts;
    const long long late = offset - picturesOffset;
    size_t end = first;
    while (end < frames.size() && at + (end - first) < written.size() &&
           written[at + (end - first)].bytes == frames[end].bytes) {
      EXPECT_NEAR(offset, written[at + (end - first)].pts - frames[end].pts, 1) << "frame " << end;
      ++end;
    }
    // Under its pictures where it plays: written.
    for (size_t k = first; k < frames.size(); ++k)
      if (frames[k].pts + offset < shownEndWritten && frames[k].pts + frames[k].duration + offset > pictures[firstPicture])
        ASSERT_LT(k, end) << "frame " << k << " of the input lies under its pictures and is missing";
    if (last) {
      EXPECT_EQ(frames.size(), end) << "the last input's tail is cut";
    } else {
      // The tail past the last picture gives way where it would overlap the
      // next input's first kept frame by more than half a frame.
      const std::vector<long long> nextPictures = jointest::PictureTimes(inputs[n + 1]);
      const std::vector<jointest::AudioFrame> nextFrames = AudioFrames(inputs[n + 1], c.mp2);
      size_t nextFirst = 0;
      while (nextFirst < nextFrames.size() && nextPictures.front() - nextFrames[nextFirst].pts > half) ++nextFirst;
      ASSERT_LT(nextFirst, nextFrames.size());
      const long long nextPlaced = shownEndWritten + (nextFrames[nextFirst].pts - nextPictures.front());
      auto givesWay = [&](size_t k) {
        const long long start = frames[k].pts + offset;
        return start >= shownEndWritten && start + frames[k].duration - nextPlaced > half;
      };
      for (size_t k = first; k < end; ++k) EXPECT_FALSE(givesWay(k)) << "frame " << k << " should have given way";
      if (end < frames.size()) EXPECT_TRUE(givesWay(end)) << "frame " << end << " is missing";
    }
    // The audio keeps its place against the pictures, or plays at most half
    // a frame early or a frame and a half late where it follows another input.
    EXPECT_GE(late, n == 0 ? -1 : -half - 1) << "the audio moved against its pictures";
    EXPECT_LE(late, n == 0 ? 1 : unit + half + 1) << "the audio moved against its pictures";
    if (n > 0) {
      // Where the first kept frame lies with its pictures placed, against
      // the end of the input before's last: the frames play right after the
      // ended ones where they would overlap them, a gap of less than a frame
      // closes to half a frame, and one of a frame or more is the material's
      // own.
      const long long placedGap = frames[first].pts - shownStart + pictures[firstPicture] - endedAt;
      long long expectedGap = placedGap;
      if (placedGap < 0) expectedGap = 0;
      else if (placedGap > half && placedGap < unit) expectedGap = half;
      const long long gap = written[at].pts - endedAt;
      EXPECT_NEAR(expectedGap, gap, 1) << "the audio at the join (" << placedGap << " with the pictures placed)";
      if (expectedGap > 1) gapsLeft = true;
    }
    if (static_cast<int>(n) == c.pushedPast) {
      // Its last frames under its pictures by their own times play past
      // them (slipped after the input before's), as tail, and give way.
      size_t under = first;
      while (under < frames.size() && frames[under].pts < shownEnd) ++under;
      EXPECT_LT(end, under) << "the slip was not kept within a frame";
      EXPECT_GT(late, unit) << "the shape no longer slips by more than a frame";
    }
    at += end - first;
    endedAt = written[at - 1].pts + written[at - 1].duration;
    firstPicture += own.size();
  }
  EXPECT_EQ(written.size(), at) << "audio frames that no input holds";
  // Where the audio runs on without a gap, dvdauthor finds none.
  if (!gapsLeft) EXPECT_EQ(std::string::npos, log.find("Discontinuity")) << log;
}

const EdgeJoin kEdgeJoins[] = {
    // Broadcast recordings: the later inputs' audio leads by half a second.
    {"AlignedThenTwoLeading", {kAligned, kLeading, kLeading}},
    {"AlignedThenTwoLeadingMp2", {kAligned, kLeading, kLeading}, true},
    // The last input's audio runs 0.7 s past its pictures; in the middle
    // its tail gives way.
    {"TailLast", {kAligned, kTail}},
    {"TailInTheMiddle", {kAligned, kTail, kAligned}},
    {"LeadingThenLagging", {kLeading, kLagging, kShort}},
    // The first input's last frame under its pictures reaches almost a
    // frame past them, the second's first leads its pictures by almost half
    // a frame: the second's frames play more than a frame late, and those
    // that this pushes past its pictures give way at the next join.
    {"SlipPushesFramesPastThePictures", {kLate, kEarly, kAligned}, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Calvadex, JoinEdgeTest, ::testing::ValuesIn(kEdgeJoins),
                         [](const ::testing::TestParamInfo<EdgeJoin> &info) { return std::string(info.param.name); });

// An input whose audio the output cannot carry: the first input has none
// (its streams are the filter's, so no pin takes the later inputs' audio),
// or a later input has none. Refused in either order, the filter as it was.
TEST_F(DemuxTest, JoinOfInputsWithAndWithoutAudioIsRefused) {
  const std::string silent = dir + "/silent.vob", sound = dir + "/sound.vob";
  int status = -1;
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=3 -fflags +bitexact -flags +bitexact "
             "-threads 1 -target pal-dvd -s 352x288 -aspect 4:3 -b:v 2M -bf 2 -an " + ShellQuote(silent) + " 2>&1",
             &status);
  ASSERT_EQ(0, status);
  ASSERT_TRUE(Require("dvd_25_7s.vob"));
  ASSERT_TRUE(Remux(MediaPath("dvd_25_7s.vob"), "-c copy -f dvd", sound));
  for (const auto &order : {std::pair{silent, sound}, std::pair{sound, silent}}) {
    SCOPED_TRACE(order.first + " then " + order.second);
    DemuxGraph g;
    ASSERT_EQ(S_OK, g.AddInput(order.first));
    const size_t outputs = g.Outputs().size();
    EXPECT_EQ(MPEGERR_DIFFERENT_STREAM_COUNT, g.AddInput(order.second));
    EXPECT_EQ(outputs, g.Outputs().size());
    std::vector<CComPtr<IPin>> pins = Pins(g.demux, PINDIR_INPUT);
    ASSERT_GE(pins.size(), 2u);
    EXPECT_FALSE(IsConnected(pins[1]));
  }
}

}  // namespace
