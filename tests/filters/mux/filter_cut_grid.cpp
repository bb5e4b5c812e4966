// Edit scripts of two marked segments, played by Nerithon into Bendimar (DVD
// packing): at the join the second segment's first picture follows the
// first's last by exactly one frame, so dvdauthor finds every picture on the
// field grid, and each segment's audio keeps its place against its pictures
// (within half an audio frame) without a gap of more than half a frame. Cuts
// in one file (the second segment later, or right where the first ends: the
// source's audio runs on there) and in two, at 25 and 29.97 fps.
#include "join_timing_oracle.h"
#include "source_graph.h"

using namespace muxtest;
using trellant::test::ShellQuote;

namespace {

struct GridCut {
  const char *name;
  const char *files[2];  // the source of each segment
  std::pair<double, double> marks[2];  // in and out, seconds
  long long frame;  // 90 kHz ticks of one picture
  const char *videoFormat;  // dvdauthor's VIDEO_FORMAT
};

class CutGridTest : public NerithonGraph, public ::testing::WithParamInterface<GridCut> {};

// Where an output picture comes from: the segment's source and its time there.
struct SourcePicture {
  int file;
  long long pts;
};

TEST_P(CutGridTest, JoinKeepsPicturesOnTheFrameGridAndAudioInPlace) {
  const GridCut &c = GetParam();
  for (const char *file : c.files) ASSERT_TRUE(HaveMedia(file)) << file << " missing: run scripts/make-media.sh";
  const std::string script = dir + "/" + c.name + ".kvt", out = dir + "/" + c.name + ".vob";
  for (int s = 0; s < 2; ++s)
    ASSERT_NO_FATAL_FAILURE(AppendSegment(MediaPath(c.files[s]), c.marks[s].first, c.marks[s].second, script));
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));

  // Every picture one frame after the one before, across the join too.
  const std::vector<long long> times = jointest::PictureTimes(out);
  ASSERT_GT(times.size(), 10u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(c.frame, times[i] - times[i - 1], 1) << "picture " << i;
  const std::string log = jointest::DvdauthorLog(out, c.videoFormat);
  EXPECT_EQ(std::string::npos, log.find(jointest::kFieldGridWarning)) << log;
  EXPECT_EQ(std::string::npos, log.find("ERR")) << log;

  // Each output picture found in its source by its checksum; a segment
  // starts where the source times stop running on.
  std::vector<jointest::TimedPicture> sourcePictures[2];
  std::vector<jointest::AudioFrame> sourceFrames[2];
  for (int s = 0; s < 2; ++s) {
    sourcePictures[s] = jointest::TimedPictures(MediaPath(c.files[s]));
    sourceFrames[s] = jointest::Ac3Frames(MediaPath(c.files[s]));
    ASSERT_FALSE(sourcePictures[s].empty());
    ASSERT_FALSE(sourceFrames[s].empty());
  }
  const std::vector<jointest::TimedPicture> pictures = jointest::TimedPictures(out);
  ASSERT_EQ(times.size(), pictures.size());
  struct Segment {
    int file;
    long long outStart, sourceStart;
  };
  std::vector<Segment> segments;
  SourcePicture previous{-1, 0};
  for (size_t i = 0; i < pictures.size(); ++i) {
    SourcePicture from{-1, 0};
    for (int s = 0; s < 2 && from.file < 0; ++s)
      for (const jointest::TimedPicture &p : sourcePictures[s])
        if (p.md5 == pictures[i].md5) {
          from = {s, p.pts};
          break;
        }
    ASSERT_GE(from.file, 0) << "output picture " << i << " is in no source";
    if (segments.empty() || from.file != previous.file || std::llabs(from.pts - (previous.pts + c.frame)) > 1)
      segments.push_back({from.file, pictures[i].pts, from.pts});
    previous = from;
  }
  ASSERT_EQ(2u, segments.size()) << "the pictures do not run on within each segment";

  // The audio of each segment is a run of its source's frames, one after
  // another, each as far from the segment's pictures as in the source, or
  // all of them by one slip (the first segment's not at all): whole frames
  // cut next to the pictures at both ends of a join leave up to a frame and
  // a half of overlap or half a frame of gap between them. The join leaves
  // neither overlap nor more than half a frame of gap.
  const std::vector<jointest::AudioFrame> frames = jointest::Ac3Frames(out);
  ASSERT_GT(frames.size(), 10u);
  size_t i = 0;
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("segment " + std::to_string(k));
    const Segment &s = segments[k];
    const std::vector<jointest::AudioFrame> &source = sourceFrames[s.file];
    ASSERT_LT(i, frames.size()) << "no audio";
    const long long half = frames[i].duration / 2;
    // How much later than its source time (moved as the pictures are) a frame plays.
    auto lateness = [&](const jointest::AudioFrame &played, const jointest::AudioFrame &from) {
      return played.pts - s.outStart - (from.pts - s.sourceStart);
    };
    // (A frame plays at most a frame and a half late: see below.)
    const long long reach = frames[i].duration + half + 2;
    size_t at = source.size();
    for (size_t j = 0; j < source.size(); ++j)
      if (source[j].bytes == frames[i].bytes && std::llabs(lateness(frames[i], source[j])) <= reach &&
          (at == source.size() || std::llabs(lateness(frames[i], source[j])) < std::llabs(lateness(frames[i], source[at]))))
        at = j;
    ASSERT_LT(at, source.size()) << "audio frame " << i << " at " << frames[i].pts
                                 << " is no source frame near the time the segment's pictures give";
    const long long slip = lateness(frames[i], source[at]);
    if (k == 0) {
      EXPECT_NEAR(0, slip, 2) << "the audio moved against the pictures";
    } else {
      // Where its first frame would overlap the segment before's last, the
      // audio plays right after it: no frame under either segment's pictures
      // is left out, so it plays late by what the frame before overhangs
      // its last picture (up to a frame) and what its own first frame leads
      // its first picture (up to half a frame); more than half a frame of
      // gap closes to half a frame, the audio at most half a frame early.
      EXPECT_GE(slip, -half - 2) << "the audio plays early against its pictures by more than half a frame";
      EXPECT_LE(slip, reach) << "the audio plays late against its pictures by more than a frame and a half";
      const long long gap = frames[i].pts - (frames[i - 1].pts + frames[i - 1].duration);
      EXPECT_GE(gap, -2) << "audio frames overlap at the join";
      EXPECT_LE(gap, half + 2) << "audio gap at the join";
    }
    while (i < frames.size() && at < source.size() && frames[i].bytes == source[at].bytes &&
           std::llabs(lateness(frames[i], source[at]) - slip) <= 2) {
      ++i;
      ++at;
    }
  }
  EXPECT_EQ(frames.size(), i) << "audio frames that are no run of their segment's source";
}

class ScriptTimelineTest : public NerithonGraph {};

// A script's timeline against the file it writes: three segments, the
// middle one of a copy whose audio leads its pictures by half a second. The
// duration is the written file's length, and the start of a later segment
// (asked by its number) the time at which the file shows its first picture.
TEST_F(ScriptTimelineTest, TimelineIsTheWrittenFiles) {
  for (const char *file : {"dvd_25_7s.vob", "dvd_25_11s.vob"}) ASSERT_TRUE(HaveMedia(file)) << file;
  const std::string ahead = dir + "/ahead.vob";
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(MediaPath("dvd_25_11s.vob")) + " -itsoffset -0.5 -i " +
             ShellQuote(MediaPath("dvd_25_11s.vob")) + " -map 0:v -map 1:a -c copy -f dvd " + ShellQuote(ahead) + " 2>&1");
  const std::string files[3] = {MediaPath("dvd_25_7s.vob"), ahead, MediaPath("dvd_25_11s.vob")};
  const std::pair<double, double> marks[3] = {{0.9, 3.3}, {1.3, 4.7}, {6.1, 9.9}};
  const std::string script = dir + "/timeline.kvt", out = dir + "/timeline.vob";
  for (int s = 0; s < 3; ++s)
    ASSERT_NO_FATAL_FAILURE(AppendSegment(files[s], marks[s].first, marks[s].second, script));

  CComPtr<IBaseFilter> source;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void **>(&source)));
  CComPtr<IFileSourceFilter> load;
  CComPtr<IMediaSeeking> seeking;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
  source->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  ASSERT_TRUE(load && seeking);
  ASSERT_EQ(S_OK, load->Load(Utf8ToWide(script).c_str(), nullptr));
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, seeking->GetDuration(&duration));
  std::vector<LONGLONG> starts;
  for (int n = 0; n < 3; ++n) {
    LONGLONG value = static_cast<LONGLONG>(n) * 10000000;
    ASSERT_EQ(S_OK, seeking->SetPositions(&value,
                                          MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition |
                                              AM_SEEKING_RelativePositioning,
                                          nullptr, 0));
    starts.push_back(value);
  }
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));

  long long first = -1, last = -1;
  for (const char *stream : {"v:0", "a:0"})
    for (const jointest::Packet &p : jointest::Packets(out, stream)) {
      const long long t = p.pts >= 0 ? p.pts : p.dts;
      if (t < 0) continue;
      if (first < 0 || t < first) first = t;
      last = std::max(last, t + (p.duration > 0 ? p.duration : 3600));
    }
  ASSERT_GT(last, first);
  const double frame = 3600 / 90000.0;
  EXPECT_NEAR(static_cast<double>(last - first) / 90000, duration * 1e-7, frame)
      << "the duration is not the written file's length";
  // A segment begins where the pictures stop running on from the one before.
  const std::vector<long long> pictures = jointest::PictureTimes(out);
  std::vector<jointest::TimedPicture> sources[3];
  for (int s = 0; s < 3; ++s) sources[s] = jointest::TimedPictures(files[s]);
  const std::vector<jointest::TimedPicture> shown = jointest::TimedPictures(out);
  ASSERT_EQ(pictures.size(), shown.size());
  int segment = -1;
  long long previous = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    auto find = [&](int k, bool runsOn) -> long long {
      for (const jointest::TimedPicture &p : sources[k])
        if (p.md5 == shown[i].md5 && (!runsOn || std::llabs(p.pts - (previous + 3600)) <= 1)) return p.pts;
      return -1;
    };
    const long long on = segment >= 0 ? find(segment, true) : -1;
    if (on >= 0) {
      previous = on;
      continue;
    }
    ++segment;
    ASSERT_LT(segment, 3) << "output picture " << i << " runs on from no segment";
    previous = find(segment, false);
    ASSERT_GE(previous, 0) << "output picture " << i << " is not in segment " << segment << "'s source";
    // (The first segment begins with the file, its audio before its first picture.)
    if (segment > 0)
      EXPECT_NEAR(static_cast<double>(pictures[i] - first) / 90000, starts[segment] * 1e-7, frame)
          << "segment " << segment << " does not begin where the file shows it";
  }
  EXPECT_EQ(2, segment) << "the segments' pictures are not found in the file";
}

const GridCut kGridCuts[] = {
    {"PalOneFile", {"dvd_25_11s.vob", "dvd_25_11s.vob"}, {{1.3, 4.7}, {6.1, 9.9}}, 3600, "PAL"},
    {"PalTwoFiles", {"dvd_25_7s.vob", "dvd_25_11s.vob"}, {{0.9, 3.3}, {4.4, 8.0}}, 3600, "PAL"},
    {"PalAdjacent", {"dvd_25_11s.vob", "dvd_25_11s.vob"}, {{2.0, 5.0}, {5.0, 8.0}}, 3600, "PAL"},
    {"NtscOneFile", {"dvd_2997_11s.vob", "dvd_2997_11s.vob"}, {{2.0, 5.0}, {6.0, 9.0}}, 3003, "NTSC"},
    {"NtscTwoFiles", {"dvd_2997_7s.vob", "dvd_2997_11s.vob"}, {{1.1, 4.3}, {5.5, 10.2}}, 3003, "NTSC"},
    {"NtscAdjacent", {"dvd_2997_7s.vob", "dvd_2997_7s.vob"}, {{1.5, 3.6}, {3.6, 6.0}}, 3003, "NTSC"},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, CutGridTest, ::testing::ValuesIn(kGridCuts),
                         [](const ::testing::TestParamInfo<GridCut> &info) { return std::string(info.param.name); });

}  // namespace
