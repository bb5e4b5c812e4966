// Audio at the edges of segments marked on a stopped Nerithon and played by a
// fresh one into Bendimar: which of the source's audio frames each segment
// writes. A frame that starts before the segment's last picture ends and
// ends after its first picture starts is written; a segment that follows
// another, or begins at an in point inside its file, starts with its frame
// nearest its first picture (more than half a frame before it gives way);
// the first segment marked from its file's start keeps the audio before its
// first picture, and a cut to the end of a file takes every stream to its
// own end. A segment cut to the end that another follows loses the frames
// past its last picture that would overlap the next segment's first by more
// than half a frame. The oracle: the sources' frames cut at their own
// headers from ffmpeg's stream copies (noise: no two frames alike) and timed
// from the stream's first time stamp, the pictures by ffmpeg's checksums.
#include <algorithm>
#include <cstdio>
#include <map>

#include "join_timing_oracle.h"
#include "lpcm.h"
#include "source_graph.h"

using namespace muxtest;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

// ---- the sources ------------------------------------------------------------------------------

constexpr const char *kExact = "-fflags +bitexact -flags +bitexact -threads 1";
const std::string kVideo = "-f lavfi -i testsrc2=s=352x288:r=25:d=7";
std::string Noise(int rate, double seconds) {
  return "-f lavfi -i anoisesrc=r=" + std::to_string(rate) + ":a=0.3:c=white:s=3:d=" + std::to_string(seconds);
}
const std::string kDvd = "-target pal-dvd -s 352x288 -aspect 4:3 -b:v 1M -sc_threshold 1000000000 -ac 2 -b:a 192k";

struct Shape {
  const char *name;
  std::string Make(const std::string &dir) const { return maker(dir + "/" + name); }
  std::string (*maker)(const std::string &path);
  bool dvd;  // written with DVD packing (and read by dvdauthor)
};

std::string Made(const std::string &path, const std::string &arguments) {
  RunCapture("ffmpeg -nostdin -v error -y " + arguments + " " + ShellQuote(path) + " 2>&1");
  return path;
}

// 7 s at 25 fps: DVD with AC-3, closed GOPs of 15 without B pictures.
const Shape kDvdAc3{"dvd.vob", [](const std::string &p) {
                      return Made(p, kVideo + " " + Noise(48000, 7) + " " + kExact + " " + kDvd + " -bf 0 -g 15");
                    }, true};
// Open GOPs of 12 with two B pictures: a cut loses the leading ones.
const Shape kOpenGop{"open.vob", [](const std::string &p) {
                       return Made(p, kVideo + " " + Noise(48000, 7) + " " + kExact + " " + kDvd + " -bf 2 -g 12");
                     }, true};
// A transport stream with AC-3 and MP2.
const Shape kTransport{"ts.ts", [](const std::string &p) {
                         return Made(p, kVideo + " " + Noise(48000, 7) + " " + kExact +
                                            " -map 0:v -map 1:a -map 1:a -c:v mpeg2video -b:v 1M -g 15 -bf 2 "
                                            "-sc_threshold 1000000000 -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 128k "
                                            "-f mpegts");
                       }, false};
// A VCD: MPEG-1 system stream, MP2 at 44.1 kHz (frames of 2351.02 ticks).
const Shape kVcd{"vcd.mpg", [](const std::string &p) {
                   return Made(p, kVideo + " " + Noise(44100, 7) + " " + kExact + " -target pal-vcd");
                 }, false};
// The audio runs on 0.7 s past the last picture.
const Shape kTail{"tail.vob", [](const std::string &p) {
                    return Made(p, kVideo + " " + Noise(48000, 7.7) + " " + kExact + " " + kDvd + " -bf 0 -g 15");
                  }, true};
// The audio starts 0.5 s before the first picture (and ends before the last).
const Shape kLead{"lead.vob", [](const std::string &p) {
                    const std::string aligned = kDvdAc3.maker(p + ".aligned.vob");
                    return Made(p, "-i " + ShellQuote(aligned) + " -itsoffset -0.5 -i " + ShellQuote(aligned) +
                                       " -map 0:v -map 1:a -c copy -f dvd");
                  }, true};

// ---- the oracle --------------------------------------------------------------------------------

// An AC-3 (48 kHz) or MPEG-1 layer II frame's length from its header; 0 when
// none begins at p.
size_t FrameLength(const std::vector<BYTE> &es, size_t p) {
  if (p + 5 > es.size()) return 0;
  if (es[p] == 0x0B && es[p + 1] == 0x77) {
    static const int kWords[38] = {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160, 160, 192,
                                   192, 224, 224, 256, 256, 320, 320, 384, 384, 448, 448, 512, 512,
                                   640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280};
    if ((es[p + 4] >> 6) != 0 || (es[p + 4] & 0x3F) >= 38) return 0;
    return 2 * static_cast<size_t>(kWords[es[p + 4] & 0x3F]);
  }
  if (es[p] == 0xFF && (es[p + 1] & 0xFE) == 0xFC) {
    static const int kKbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int kRates[4] = {44100, 48000, 32000, 0};
    const int kbps = kKbps[es[p + 2] >> 4], rate = kRates[(es[p + 2] >> 2) & 3];
    if (!kbps || !rate) return 0;
    return static_cast<size_t>(144000 * kbps / rate + ((es[p + 2] >> 1) & 1));
  }
  return 0;
}

std::vector<std::vector<BYTE>> SplitFrames(const std::vector<BYTE> &es) {
  std::vector<std::vector<BYTE>> frames;
  for (size_t p = 0; p < es.size();) {
    const size_t n = FrameLength(es, p);
    if (n == 0 || p + n > es.size()) break;
    frames.emplace_back(es.begin() + static_cast<long>(p), es.begin() + static_cast<long>(p + n));
    p += n;
  }
  return frames;
}

struct Track {
  std::string codec;
  double start = 0;  // the first frame's time, 90 kHz
  double unit = 0;   // a frame's length
  std::vector<std::vector<BYTE>> frames;
  double At(size_t k) const { return start + static_cast<double>(k) * unit; }
};

// The audio streams of a file (AC-3 and MP2), in the file's order.
std::vector<Track> Tracks(const std::string &path) {
  std::vector<Track> tracks;
  // (A transport stream's streams are listed again under its program.)
  const std::string streams = RunCapture("ffprobe -v error -select_streams a -show_entries "
                                         "stream=index,codec_name,sample_rate -of csv=p=0 " + ShellQuote(path));
  std::vector<std::string> seen;
  for (const std::vector<std::string> &fields : jointest::CsvRows(streams)) {
    if (fields.size() < 3 || std::find(seen.begin(), seen.end(), fields[0]) != seen.end()) continue;
    const std::string map = "0:a:" + std::to_string(seen.size());
    const std::string selected = "a:" + std::to_string(seen.size());
    seen.push_back(fields[0]);
    Track t;
    t.codec = fields[1];
    if (t.codec != "ac3" && t.codec != "mp2") continue;
    t.unit = (t.codec == "ac3" ? 1536 : 1152) * 90000.0 / std::atof(fields[2].c_str());
    t.frames = SplitFrames(ExtractStream(path, map, t.codec));
    const std::vector<jointest::Packet> packets = jointest::Packets(path, selected.c_str());
    if (!packets.empty()) t.start = static_cast<double>(packets.front().pts);
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// Where an output's segment came from: its source pictures' first showing
// and the end of its last.
struct ShownSpan {
  double first, end;
};

// The output's pictures in runs of the source's, one run a segment.
std::vector<ShownSpan> SegmentSpans(const std::string &source, const std::string &out, double frame) {
  const std::vector<jointest::TimedPicture> in = jointest::TimedPictures(source), cut = jointest::TimedPictures(out);
  std::map<std::string, long long> at;
  for (const jointest::TimedPicture &p : in) at.emplace(p.md5, p.pts);
  std::vector<ShownSpan> spans;
  long long previous = -1;
  for (size_t i = 0; i < cut.size(); ++i) {
    const auto found = at.find(cut[i].md5);
    EXPECT_NE(at.end(), found) << "output picture " << i << " is no source picture";
    if (found == at.end()) return {};
    if (spans.empty() || std::llabs(found->second - (previous + static_cast<long long>(frame))) > 1)
      spans.push_back({static_cast<double>(found->second), 0});
    spans.back().end = static_cast<double>(found->second) + frame;
    previous = found->second;
  }
  return spans;
}

struct Segment {
  double in, out;  // seconds; out past the end: a cut to the end
};

// The source frames a track of the script's output holds, by the rule: the
// segments' pictures placed one after another, each segment's frames
// played as far from its pictures as in the source but for the slip that
// keeps them continuous at a join (a frame that would overlap the one
// before plays right after it; a gap of less than a frame closes to half
// a frame).
std::vector<int> ExpectedFrames(const Track &t, const std::vector<ShownSpan> &spans,
                                const std::vector<Segment> &segments, double firstPicture) {
  const int count = static_cast<int>(t.frames.size());
  const double unit = t.unit;
  // The first frame each segment keeps: all from the file's start for the
  // first segment marked there, else the one nearest its first picture.
  std::vector<int> first(spans.size());
  for (size_t s = 0; s < spans.size(); ++s) {
    const bool ownStart = s == 0 && std::abs(spans[s].first - firstPicture) < 1;
    int k = 0;
    while (!ownStart && k < count && spans[s].first - t.At(static_cast<size_t>(k)) > unit / 2) ++k;
    first[s] = k;
  }
  std::vector<int> frames;
  double offset = 0, slip = 0;  // segment s's source times to the joined timeline's, and its frames' slip
  for (size_t s = 0; s < spans.size(); ++s) {
    const bool toTheEnd = segments[s].out > 50;
    const bool last = s + 1 == spans.size();
    // Where the next segment's first frame begins, its pictures placed.
    const double nextOffset = last ? 0 : spans[s].end + offset - spans[s + 1].first;
    const double next = last ? 0 : t.At(static_cast<size_t>(first[s + 1])) + nextOffset;
    double ended = -1;
    for (int k = first[s]; k < count; ++k) {
      const double start = t.At(static_cast<size_t>(k));
      // The marks hold the frames under the pictures; a cut to the end all.
      if (start >= spans[s].end && !toTheEnd) break;
      const double played = start + offset + slip;
      const double past = played - (spans[s].end + offset);
      if (!last && past >= 0 && played + unit - next > unit / 2) break;
      frames.push_back(k);
      ended = played + unit;
    }
    if (last) break;
    const double gap = next - ended;
    slip = gap < 0 ? -gap : (gap > unit / 2 && gap < unit ? unit / 2 - gap : 0);
    offset = nextOffset;
  }
  return frames;
}

// The source frames the output's track holds, in order (-1: none of them).
std::vector<int> WrittenFrames(const Track &source, const std::vector<std::vector<BYTE>> &written) {
  std::map<std::vector<BYTE>, int> index;
  for (size_t k = 0; k < source.frames.size(); ++k) index.emplace(source.frames[k], static_cast<int>(k));
  std::vector<int> frames;
  for (const std::vector<BYTE> &f : written) {
    const auto found = index.find(f);
    frames.push_back(found == index.end() ? -1 : found->second);
  }
  return frames;
}

std::string Describe(const std::vector<int> &frames) {
  std::string text;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool runsOn = i > 0 && frames[i] == frames[i - 1] + 1;
    const bool runGoesOn = i + 1 < frames.size() && frames[i + 1] == frames[i] + 1;
    if (runsOn && runGoesOn) continue;
    text += runsOn ? "-" : (text.empty() ? "" : " ");
    text += std::to_string(frames[i]);
  }
  return text;
}

// ---- the cases ------------------------------------------------------------------------------------

struct EdgeCase {
  const char *name;
  const Shape *shape;
  std::vector<Segment> segments;
  // A gap of up to half a frame is the rule's own where a segment's tail
  // gives way (the next frame would overlap by more), and dvdauthor reports
  // any gap; where cuts lie inside the files the frames run on exactly.
  bool authorSilent = true;
};

class CutAudioEdges : public NerithonGraph, public ::testing::WithParamInterface<EdgeCase> {
 protected:
  static void SetUpTestSuite() {
    s_dir = "/tmp/bendimar-cut-audio-" + std::to_string(getpid());
    RunCapture("mkdir -p " + ShellQuote(s_dir));
  }
  static void TearDownTestSuite() { RunCapture("rm -rf " + ShellQuote(s_dir)); }
  // Each source made on first use: a shard runs few of the cases.
  static std::string Source(const Shape &shape) {
    static std::map<std::string, std::string> made;
    auto found = made.find(shape.name);
    if (found == made.end()) found = made.emplace(shape.name, shape.Make(s_dir)).first;
    return found->second;
  }
  static std::string s_dir;
};
std::string CutAudioEdges::s_dir;

TEST_P(CutAudioEdges, EachSegmentWritesItsFramesByTheRule) {
  const EdgeCase &c = GetParam();
  const std::string source = Source(*c.shape);
  const std::vector<Track> tracks = Tracks(source);
  ASSERT_FALSE(tracks.empty()) << "ffmpeg made no " << source;
  for (const Track &t : tracks) ASSERT_GT(t.frames.size(), 100u) << t.codec;
  const std::vector<jointest::TimedPicture> pictures = jointest::TimedPictures(source);
  ASSERT_GT(pictures.size(), 100u);

  const std::string script = dir + "/edges.kvt", out = dir + "/edges." + (c.shape->dvd ? "vob" : "mpg");
  for (const Segment &s : c.segments) ASSERT_NO_FATAL_FAILURE(AppendSegment(source, s.in, s.out, script));
  MuxGraph g;
  ASSERT_EQ(static_cast<int>(tracks.size()) + 1, ConnectSource(g, script));
  ASSERT_NO_FATAL_FAILURE(RunToFile(g, out, kProgram, c.shape->dvd));

  const std::vector<ShownSpan> spans = SegmentSpans(source, out, 3600);
  ASSERT_EQ(c.segments.size(), spans.size()) << "the pictures do not run on within each segment";
  const std::vector<Track> written = Tracks(out);
  ASSERT_EQ(tracks.size(), written.size());
  for (const Track &t : tracks) {
    SCOPED_TRACE(t.codec);
    const Track *w = nullptr;
    for (const Track &candidate : written)
      if (candidate.codec == t.codec) w = &candidate;
    ASSERT_TRUE(w) << "no " << t.codec << " written";
    const std::vector<int> expected = ExpectedFrames(t, spans, c.segments, static_cast<double>(pictures.front().pts));
    const std::vector<int> got = WrittenFrames(t, w->frames);
    EXPECT_EQ(Describe(expected), Describe(got)) << "source frames " << t.frames.size();
  }
  if (c.shape->dvd) {
    const std::string log = jointest::DvdauthorLog(out, "PAL");
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
    for (size_t at = 0; (at = log.find("WARN: ", at)) != std::string::npos;) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      at += line.size();
      int gap = 0;
      if (!c.authorSilent && std::sscanf(line.c_str(), "WARN: Discontinuity of %d in audio", &gap) == 1) {
        EXPECT_LE(std::abs(gap), 1440) << line;
        continue;
      }
      EXPECT_TRUE(!c.authorSilent && (line.rfind("WARN: Previous sector:", 0) == 0 ||
                                      line.rfind("WARN: Current sector:", 0) == 0))
          << line;
    }
  }
}

const EdgeCase kEdgeCases[] = {
    {"DvdCutToTheEnd", &kDvdAc3, {{2.0, 99}}},
    {"TransportCutToTheEnd", &kTransport, {{2.0, 99}}},
    {"VcdCutToTheEnd", &kVcd, {{2.0, 99}}},
    {"TailCutToTheEnd", &kTail, {{2.0, 99}}},
    {"DvdCut", &kDvdAc3, {{2.0, 4.5}}},
    {"OpenGopCut", &kOpenGop, {{2.0, 4.5}}},
    {"TransportCut", &kTransport, {{2.0, 4.5}}},
    {"VcdCut", &kVcd, {{2.0, 4.5}}},
    {"DvdJoin", &kDvdAc3, {{1.0, 3.0}, {4.0, 6.0}}},
    {"OpenGopJoin", &kOpenGop, {{1.0, 3.0}, {4.0, 6.0}}},
    {"TransportJoin", &kTransport, {{1.0, 3.0}, {4.0, 6.0}}},
    {"VcdJoin", &kVcd, {{1.0, 3.0}, {4.0, 6.0}}},
    {"DvdJoinOfThree", &kDvdAc3, {{1.0, 2.5}, {4.0, 5.0}, {2.5, 3.5}}},
    {"LeadFromTheStart", &kLead, {{0.0, 3.0}}},
    {"LeadFromTheStartAfterAnother", &kLead, {{1.0, 3.0}, {0.0, 2.0}}},
    {"TailToTheEndThenAnother", &kTail, {{4.0, 99}, {1.0, 3.0}}, false},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, CutAudioEdges, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return std::string(info.param.name); });

// Cuts of open-GOP material from other encoders and multiplexers, where a
// cut loses the B pictures that lead an I picture: mplex's program stream of
// mpeg2enc's 3:2 pulldown film, and ffmpeg's own. The audio runs on at each
// cut and join, and dvdauthor finds nothing to report on the DVD written.
struct OpenGopSource {
  const char *name;
  const char *file;
  const char *videoFormat;  // dvdauthor's
  std::pair<double, double> segments[2];
};

class OpenGopCutsForDvd : public NerithonGraph, public ::testing::WithParamInterface<OpenGopSource> {};

TEST_P(OpenGopCutsForDvd, DvdauthorFindsNothingToReport) {
  const OpenGopSource &c = GetParam();
  std::string source = dir + "/" + c.file;
  if (std::string(c.file) == "film_mplex.mpg") {
    for (const char *f : {"mpeg2_ntsc.m2v", "mp2_48000.mp2"}) ASSERT_TRUE(HaveMedia(f)) << f;
    RunCapture("mplex -v 0 -f 8 -o " + ShellQuote(source) + " " + ShellQuote(MediaPath("mpeg2_ntsc.m2v")) + " " +
               ShellQuote(MediaPath("mp2_48000.mp2")) + " 2>&1");
  } else {
    source = kOpenGop.Make(dir);
  }
  ASSERT_FALSE(ReadFile(source).empty()) << "no " << source;
  const std::string script = dir + "/open.kvt", out = dir + "/open-cut.vob";
  for (const auto &[in, outPoint] : c.segments)
    ASSERT_NO_FATAL_FAILURE(AppendSegment(source, in, outPoint, script));
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));
  ASSERT_FALSE(Tracks(out).empty());
  const std::string log = jointest::DvdauthorLog(out, c.videoFormat);
  EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
  EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
}

const OpenGopSource kOpenGopSources[] = {
    {"MplexFilmFromTheStart", "film_mplex.mpg", "NTSC", {{0.1, 1.1}, {1.1, 1.6}}},
    {"MplexFilmAdjacent", "film_mplex.mpg", "NTSC", {{0.6, 1.1}, {1.1, 1.6}}},
    {"MplexFilmOverlapping", "film_mplex.mpg", "NTSC", {{0.6, 1.6}, {0.6, 1.1}}},
    {"FfmpegOpenGops", "open.vob", "PAL", {{1.3, 3.1}, {4.3, 5.5}}},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, OpenGopCutsForDvd, ::testing::ValuesIn(kOpenGopSources),
                         [](const ::testing::TestParamInfo<OpenGopSource> &info) { return std::string(info.param.name); });

// 24-bit LPCM cut to the end: the segment's samples run to the source's last.
TEST_F(NerithonGraph, LpcmCutToTheEndRunsToTheSourcesLastSample) {
  const trellant::test::LpcmShape shape{24, 48000, 2};
  const std::string source = dir + "/lpcm.vob", script = dir + "/lpcm.kvt", out = dir + "/lpcm-cut.vob";
  ASSERT_TRUE(trellant::test::MakeLpcmProgramStream(source, shape, 5.0, 11)) << "ffmpeg wrote no " << source;
  ASSERT_NO_FATAL_FAILURE(AppendSegment(source, 2.0, 99, script));
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));
  const std::vector<int32_t> in = trellant::test::DecodedSamples(source), cut = trellant::test::DecodedSamples(out);
  ASSERT_GT(cut.size(), 0u);
  size_t unmatched = 0;
  const std::vector<trellant::test::SampleRun> runs =
      trellant::test::SplitIntoSourceRuns({in}, cut, shape.channels, &unmatched);
  ASSERT_EQ(cut.size() / 2, unmatched) << "sample frames that are none of the source's";
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(in.size() / 2, runs[0].sourceFrame + runs[0].frames)
      << "the segment ends " << in.size() / 2 - runs[0].sourceFrame - runs[0].frames << " sample frames before the source";
}

}  // namespace
