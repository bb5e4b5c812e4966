// Remultiplexing and cutting files through the source filter: Nerithon ->
// Bendimar -> File Writer, the streams checked against the source file's with ffmpeg.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "MuxStructureChecker.h"
#include "bendimar_support.h"
#include "join_timing_oracle.h"
#include "source_graph.h"

using namespace muxtest;

namespace {

class BendimarWithSource : public NerithonGraph {
 protected:
  // The LPCM packets (sub-stream 0xA0) of a multiplexed program stream;
  // none when its structure is wrong.
  static std::vector<muxcheck::PesRecord> LpcmPackets(const std::string &path, bool dvd) {
    muxcheck::ProgramOptions options;
    options.dvd = dvd;
    if (dvd) options.videoPackSize = options.audioPackSize = 2048;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(ReadFile(path), options);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_TRUE(report.streams.count(0xBDA0));
    if (!report.errors.empty() || !report.streams.count(0xBDA0)) return {};
    return report.streams.at(0xBDA0).pes;
  }
};

struct Remux {
  const char *name;
  const char *file;
  DWORD outputType;
  bool dvd;
  const char *extension;
  // dvdauthor builds a title set from the output without a warning.
  bool authorCheck = false;
};

class RemuxTest : public BendimarWithSource, public ::testing::WithParamInterface<Remux> {};

TEST_P(RemuxTest, StreamsOfTheSourceComeBackUnchanged) {
  const Remux &c = GetParam();
  ASSERT_TRUE(HaveMedia(c.file)) << "fixture missing: " << c.file;
  const std::string in = MediaPath(c.file), out = dir + "/" + c.name + "." + c.extension;
  ASSERT_NO_FATAL_FAILURE(Multiplex(in, out, c.outputType, c.dvd, 2));

  EXPECT_EQ("", DecodeErrors(out));
  if (c.outputType == 8) {
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(ReadFile(out));
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  } else {
    muxcheck::ProgramOptions options;
    options.mpeg1 = c.outputType == 2;
    options.dvd = c.dvd;
    if (c.dvd) options.videoPackSize = options.audioPackSize = 2048;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(ReadFile(out), options);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(1, report.endCodes);
  }
  const std::string videoFormat = c.outputType == 2 ? "mpeg1video" : "mpeg2video";
  const std::vector<BYTE> videoIn = ExtractStream(in, "0:v:0", videoFormat);
  const std::vector<BYTE> videoOut = ExtractStream(out, "0:v:0", videoFormat);
  EXPECT_EQ(CountPictures(videoIn), CountPictures(videoOut));
  EXPECT_TRUE(NormaliseVideo(videoIn) == NormaliseVideo(videoOut))
      << videoIn.size() << " bytes in, " << videoOut.size() << " out";
  const std::string audioFormat = trellant::test::RunCapture(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " +
      trellant::test::ShellQuote(in));
  const bool lpcm = audioFormat.rfind("pcm", 0) == 0;
  const std::string format = lpcm ? "s16le" : audioFormat.substr(0, audioFormat.find('\n'));
  const std::string codec = lpcm ? "-c:a pcm_s16le" : "-c copy";
  EXPECT_TRUE(ExtractStream(in, "0:a:0", format, codec) == ExtractStream(out, "0:a:0", format, codec));
  if (c.dvd && c.authorCheck) {
    // dvdauthor builds a title set from the VOB without complaint.
    const std::string set = out + ".dvd";
    const std::string log = trellant::test::RunCapture("VIDEO_FORMAT=PAL dvdauthor -o " + trellant::test::ShellQuote(set) +
                                                       " -t " + trellant::test::ShellQuote(out) + " 2>&1; rm -rf " +
                                                       trellant::test::ShellQuote(set));
    EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
  }
}

const Remux kRemuxes[] = {
    {"DvdAc3ToVob", "dvd_ac3.vob", 4, true, "vob", true},
    {"DvdAc3ToProgram", "dvd_ac3.vob", 4, false, "mpg"},
    {"DvdAc3ToTransport", "dvd_ac3.vob", 8, false, "ts"},
    {"DvdLpcmToVob", "dvd_lpcm.vob", 4, true, "vob", true},
    {"SvcdToProgram", "svcd.mpg", 4, false, "mpg"},
    {"VcdToSystem", "vcd.mpg", 2, false, "mpg"},
    {"TransportToProgram", "ts_one_program.ts", 4, false, "mpg"},
};

INSTANTIATE_TEST_SUITE_P(Bendimar, RemuxTest, ::testing::ValuesIn(kRemuxes),
                         [](const ::testing::TestParamInfo<Remux> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

// One video or audio packet as ffprobe reads it from a file.
struct ProbedPacket {
  LONGLONG pts = -1;
  LONGLONG dts = -1;
  LONGLONG duration = 0;
  bool key = false;
};

// The packets of one stream ("v:0", "a:0") in file order, times in the
// stream's time base (90 kHz for MPEG containers).
std::vector<ProbedPacket> ProbePackets(const std::string &path, const char *stream) {
  const std::string text = RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                      " -show_entries packet=pts,dts,duration,flags -of csv=p=0 " + ShellQuote(path));
  auto number = [](const std::string &field) {
    return field.empty() || field == "N/A" ? -1 : std::atoll(field.c_str());
  };
  std::vector<ProbedPacket> packets;
  for (const std::vector<std::string> &fields : jointest::CsvRows(text)) {
    if (fields.size() < 4) continue;
    ProbedPacket p;
    p.pts = number(fields[0]);
    p.dts = fields[1].empty() || fields[1] == "N/A" ? p.pts : number(fields[1]);
    p.duration = std::max<LONGLONG>(0, number(fields[2]));
    p.key = fields[3].find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

// How long a stream's packets play (seconds): from the earliest one's time
// to the latest one's end, each audio frame on its own. (ffprobe's stream
// duration of a transport or program stream counts from the last PES
// packet's time, missing the other frames that packet carries.)
double PlayedSpan(const std::vector<ProbedPacket> &packets) {
  LONGLONG first = -1, end = -1;
  for (const ProbedPacket &p : packets) {
    if (p.pts < 0) continue;
    if (first < 0 || p.pts < first) first = p.pts;
    end = std::max(end, p.pts + p.duration);
  }
  return first < 0 ? 0.0 : static_cast<double>(end - first) / 90000.0;
}

// Frames of the first video stream that ffprobe decodes in a file.
int CountFrames(const std::string &path) {
  const std::string out = RunCapture(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
      ShellQuote(path));
  return std::atoi(out.c_str());
}

double Duration(const std::string &path, const char *stream) {
  const std::string out = RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                     " -show_entries stream=duration -of csv=p=0 " + ShellQuote(path));
  return std::atof(out.c_str());
}

// The GOP headers of a video elementary stream: how many pictures come
// before each, and its closed_gop and broken_link flags.
struct GopFlags {
  int picturesBefore;
  bool closed;
  bool broken;
};

std::vector<GopFlags> ReadGops(const std::vector<BYTE> &es) {
  std::vector<GopFlags> gops;
  int pictures = 0;
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    if (es[i + 3] == 0x00) ++pictures;
    if (es[i + 3] == 0xB8) gops.push_back({pictures, (es[i + 7] & 0x40) != 0, (es[i + 7] & 0x20) != 0});
  }
  return gops;
}

struct Cut {
  const char *name;
  const char *file;
  DWORD outputType;
  bool dvd;
  const char *extension;
  const char *videoFormat;  // ffmpeg's raw format of the video stream
  double frameRate;
  // ffprobe reads the audio as whole frames with exact times (not LPCM,
  // whose packets it times from their first byte).
  bool audioFrames = true;
  // dvdauthor takes the output without a warning.
  bool authorCheck = false;
  // The second segment's recording, when not `file`.
  const char *secondFile = nullptr;
  // How the writing graph reaches the first segment's start before it runs:
  // as loaded, by selecting the segment (input position), or by a seek to time 0.
  enum class Start { Loaded, SelectedSegment, SoughtTime } start = Start::Loaded;
};

// The MD5 of every decoded video frame of a file, in presentation order.
std::vector<std::string> FrameHashes(const std::string &path) {
  return trellant::test::Checksums(trellant::test::Pictures(path));
}

class CuttingTest : public BendimarWithSource, public ::testing::WithParamInterface<Cut> {};

// An edit script of two marked segments, played through Nerithon and
// Bendimar, gives a file with exactly the frames of the segments (the
// pictures from each in point's I picture up to the out point's), timed
// without gap or overlap at the join, decodable from its first frame. At
// each cut (the first segment's start too) an open GOP loses the B pictures
// that are shown before its I picture and refer to a picture cut away, and
// becomes a closed GOP; the audio ends with the shortened video. An open GOP
// without such pictures gets broken_link instead.
TEST_P(CuttingTest, TwoMarkedSegmentsGiveExactlyTheirFrames) {
  const Cut &c = GetParam();
  const std::string sources[2] = {MediaPath(c.file), MediaPath(c.secondFile ? c.secondFile : c.file)};
  for (const char *file : {c.file, c.secondFile})
    if (file) ASSERT_TRUE(HaveMedia(file)) << file << " missing: run scripts/make-media.sh";
  const std::string script = dir + "/" + c.name + ".kvt", out = dir + "/" + c.name + "." + c.extension;
  std::remove(script.c_str());
  const LONGLONG frame = static_cast<LONGLONG>(90000 / c.frameRate + 0.5);

  int storedFrames = 0, firstSegmentFrames = 0;
  int leadingAt[2] = {0, 0};  // the leading B pictures at each segment's in point
  // The second out point lies before the 3 s fixtures' last GOP (an out
  // point in the last GOP takes the segment to the end of the file).
  const std::pair<double, double> marks[2] = {{0.5, 1.3}, {1.7, 2.3}};
  for (int segment = 0; segment < 2; ++segment) {
    SCOPED_TRACE(sources[segment]);
    // The source's streams as ffprobe reads them: the filter's times count
    // from the earliest start of its streams (video decode time, audio
    // presentation time).
    const std::vector<ProbedPacket> video = ProbePackets(sources[segment], "v:0");
    const std::vector<ProbedPacket> audio = ProbePackets(sources[segment], "a:0");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    LONGLONG earliest = video.front().dts;
    for (const ProbedPacket &p : audio)
      if (p.pts >= 0) {
        earliest = std::min(earliest, p.pts);
        break;
      }

    // The segment marked in a source filter outside any graph, appended to the script.
    // Each seek lands on an I picture and answers the time of the first
    // picture shown there: its own decode time, later by the B pictures
    // coded right after it and shown before it when they refer to the GOP
    // before (an open GOP), which are not shown.
    Marks landed;
    ASSERT_NO_FATAL_FAILURE(
        AppendSegment(sources[segment], marks[segment].first, marks[segment].second, script, &landed));
    const LONGLONG inTime = landed.in, outTimeFound = landed.out;
    // The segment holds the pictures in decode order from the in point's
    // I picture up to, not including, the out point's.
    const LONGLONG inShown = earliest + inTime * 9 / 1000, outShown = earliest + outTimeFound * 9 / 1000;
    auto shownAt = [&](size_t i) {
      LONGLONG time = video[i].dts;
      for (size_t j = i + 1; j < video.size() && !video[j].key && video[j].pts < video[i].pts; ++j) time += frame;
      return time;
    };
    const ProbedPacket *inPicture = nullptr;
    bool outIsKey = false;
    LONGLONG inDts = inShown, outDts = outShown;
    for (size_t i = 0; i < video.size(); ++i) {
      const ProbedPacket &p = video[i];
      if (std::llabs(shownAt(i) - inShown) <= 1 && p.key) inPicture = &p, inDts = p.dts;
      if (std::llabs(shownAt(i) - outShown) <= 1 && p.key) outIsKey = true, outDts = p.dts;
    }
    ASSERT_TRUE(inPicture) << "in point " << inShown << " is no I picture";
    EXPECT_TRUE(outIsKey) << "out point " << outShown << " is no I picture";
    int frames = 0, leading = 0;
    for (const ProbedPacket &p : video) {
      if (p.dts < inDts - 1 || p.dts >= outDts - 1) continue;
      ++frames;
      // B pictures of an open GOP shown before its I picture.
      if (p.pts < inPicture->pts) ++leading;
    }
    EXPECT_GT(frames, 0);
    if (segment == 0) firstSegmentFrames = frames;
    leadingAt[segment] = leading;
    storedFrames += frames;
  }

  MuxGraph g;
  ASSERT_GE(ConnectSource(g, script), 2);
  CComPtr<IBaseFilter> player;
  ASSERT_EQ(S_OK, g.graph->FindFilterByName(u"Qorb Splitter", &player));
  CComPtr<IMediaSeeking> seeking;
  player->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
  ASSERT_TRUE(seeking);
  LONGLONG scriptDuration = 0;
  ASSERT_EQ(S_OK, seeking->GetDuration(&scriptDuration));
  if (c.start != Cut::Start::Loaded) {
    // A host picks the first segment before it runs the graph: its start is a cut all the same.
    LONGLONG value = 0;
    const DWORD flags = c.start == Cut::Start::SelectedSegment
                            ? MPEG_SEEKING_Private | MPEG_SEEKING_InputPosition | AM_SEEKING_RelativePositioning
                            : AM_SEEKING_AbsolutePositioning;
    ASSERT_EQ(S_OK, seeking->SetPositions(&value, flags, nullptr, 0));
  }
  if (c.dvd) {
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  }
  ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, c.outputType));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();

  // Decodable from the first frame, which is a key frame.
  EXPECT_EQ("", DecodeErrors(out));
  const std::string first = RunCapture("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                                       "frame=key_frame -of csv=p=0 " + ShellQuote(out));
  EXPECT_EQ("1", first.substr(0, 1));

  // Exactly the segments' frames but the leading ones, lasting as long as
  // they do, with the audio cut within a frame of the video; the script's
  // duration is that of its segments as the cuts leave them.
  const int decodedFrames = storedFrames - leadingAt[0] - leadingAt[1];
  EXPECT_EQ(decodedFrames, CountFrames(out));
  // Every coded picture decodes: none refers to a picture cut away.
  EXPECT_EQ(CountPictures(ExtractStream(out, "0:v:0", c.videoFormat)), CountFrames(out));
  EXPECT_NEAR(decodedFrames / c.frameRate, Duration(out, "v:0"), 0.03);
  if (c.audioFrames) {
    // The audio plays as long as the pictures but for its frames at the
    // edges: each segment's run from its frame nearest its first picture to
    // the last that starts before its last picture ends, the second's played
    // right after the first's (late by up to a frame and a half). So from a
    // frame shorter to three frames longer.
    const std::vector<ProbedPacket> audio = ProbePackets(out, "a:0");
    LONGLONG unit = 0;
    for (const ProbedPacket &p : audio) unit = std::max(unit, p.duration);
    EXPECT_GT(unit, 0);
    const double frameSeconds = static_cast<double>(unit + 1) / 90000.0;
    EXPECT_GE(PlayedSpan(audio), decodedFrames / c.frameRate - frameSeconds);
    EXPECT_LE(PlayedSpan(audio), decodedFrames / c.frameRate + 3 * frameSeconds);
  } else {
    EXPECT_NEAR(decodedFrames / c.frameRate, Duration(out, "a:0"), 0.08);
  }
  EXPECT_NEAR(decodedFrames / c.frameRate, static_cast<double>(scriptDuration) / 1e7, 0.08);

  // Every picture is one of its segment's source's, none smeared by a
  // missing reference.
  std::vector<std::string> sourceHashes[2];
  for (int s = 0; s < 2; ++s) sourceHashes[s] = FrameHashes(sources[s]);
  const std::vector<std::string> outputHashes = FrameHashes(out);
  EXPECT_EQ(static_cast<size_t>(decodedFrames), outputHashes.size());
  for (size_t i = 0; i < outputHashes.size(); ++i) {
    const std::vector<std::string> &own = sourceHashes[static_cast<int>(i) < firstSegmentFrames - leadingAt[0] ? 0 : 1];
    EXPECT_TRUE(std::find(own.begin(), own.end(), outputHashes[i]) != own.end())
        << "frame " << i << " is no picture of its segment's source";
  }
  if (c.authorCheck) {
    // dvdauthor builds a title set from it. Whole audio frames cut next to
    // the pictures leave the audio up to half a frame apart at a join, which
    // it reports; nothing else.
    const std::string set = out + ".dvd";
    const std::string log = RunCapture("VIDEO_FORMAT=PAL dvdauthor -o " + ShellQuote(set) + " -t " + ShellQuote(out) +
                                       " 2>&1; rm -rf " + ShellQuote(set));
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
    size_t at = 0;
    while ((at = log.find("WARN: ", at)) != std::string::npos) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      at += line.size();
      int gap = 0;
      if (std::sscanf(line.c_str(), "WARN: Discontinuity of %d in audio", &gap) == 1) {
        EXPECT_LE(std::abs(gap), 1440) << line;
        continue;
      }
      EXPECT_TRUE(line.rfind("WARN: Previous sector:", 0) == 0 || line.rfind("WARN: Current sector:", 0) == 0) << line;
    }
  }

  // Times run on across the join: each picture follows the one before by a
  // frame, at the join by less than two (the segments' audio may begin or end
  // a little outside the video); audio frames never overlap.
  std::vector<LONGLONG> times;
  for (const ProbedPacket &p : ProbePackets(out, "v:0")) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  int joins = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const LONGLONG step = times[i] - times[i - 1];
    EXPECT_GE(step, frame - 1) << "picture " << i;
    EXPECT_LT(step, 2 * frame) << "picture " << i;
    if (step > frame + 1) ++joins;
  }
  EXPECT_LE(joins, 1);
  const std::vector<ProbedPacket> audioOut = ProbePackets(out, "a:0");
  for (size_t i = 1; c.audioFrames && i < audioOut.size(); ++i) {
    if (audioOut[i].pts < 0 || audioOut[i - 1].pts < 0) continue;
    EXPECT_GE(audioOut[i].pts, audioOut[i - 1].pts + audioOut[i - 1].duration - 1) << "audio packet " << i;
  }

  // The GOP at each cut is closed when it lost leading pictures, else has
  // broken_link set unless it was closed; no other GOP changes, and the
  // source sets broken_link nowhere.
  for (const std::string &source : sources)
    for (const GopFlags &gop : ReadGops(ExtractStream(source, "0:v:0", c.videoFormat))) ASSERT_FALSE(gop.broken);
  const std::vector<GopFlags> gops = ReadGops(ExtractStream(out, "0:v:0", c.videoFormat));
  ASSERT_GE(gops.size(), 2u);
  int joinGops = 0;
  for (const GopFlags &gop : gops) {
    const bool join = gop.picturesBefore == firstSegmentFrames - leadingAt[0];
    joinGops += join;
    const bool start = gop.picturesBefore == 0;
    const int leading = start ? leadingAt[0] : join ? leadingAt[1] : 0;
    SCOPED_TRACE("GOP after " + std::to_string(gop.picturesBefore) + " pictures");
    if (leading > 0) EXPECT_TRUE(gop.closed);
    EXPECT_EQ((join || start) && !gop.closed, gop.broken);
  }
  EXPECT_EQ(1, joinGops);
}

const Cut kCuts[] = {
    {"DvdToDvd", "dvd_ac3.vob", 4, true, "vob", "mpeg2video", 25.0},
    {"DvdLpcmToDvd", "dvd_lpcm.vob", 4, true, "vob", "mpeg2video", 25.0, false},
    {"DvdDtsToDvd", "dvd_dts.vob", 4, true, "vob", "mpeg2video", 25.0},
    {"SvcdToProgram", "svcd.mpg", 4, false, "mpg", "mpeg2video", 25.0},
    {"TransportToTransport", "ts_one_program.ts", 8, false, "ts", "mpeg2video", 25.0},
    // The second segment from a recording with another program number and PIDs.
    {"TwoTransportStreamsToTransport", "ts_one_program.ts", 8, false, "ts", "mpeg2video", 25.0, true, false,
     "ts_other_program.ts"},
    {"OpenGopDvdToDvd", "dvd_open_gop.vob", 4, true, "vob", "mpeg2video", 25.0, true, true},
    {"OpenGopDvdToProgram", "dvd_open_gop.vob", 4, false, "mpg", "mpeg2video", 25.0},
    {"OpenGopDvdSelectedToDvd", "dvd_open_gop.vob", 4, true, "vob", "mpeg2video", 25.0, true, true, nullptr,
     Cut::Start::SelectedSegment},
    {"OpenGopDvdSoughtToProgram", "dvd_open_gop.vob", 4, false, "mpg", "mpeg2video", 25.0, true, false, nullptr,
     Cut::Start::SoughtTime},
    {"TransportSelectedToTransport", "ts_one_program.ts", 8, false, "ts", "mpeg2video", 25.0, true, false, nullptr,
     Cut::Start::SelectedSegment},
};

INSTANTIATE_TEST_SUITE_P(Bendimar, CuttingTest, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });

// A remultiplexed DVD LPCM stream (16-bit stereo 48 kHz: 320-byte frames of
// 150 ticks, 192,000 bytes a second) carries in each packet the time of the
// first frame that begins in it, on the grid of whole frames from the first:
// within 20 ms of what the source packet holding that frame's first byte
// says (ffmpeg stamps its LPCM loosely). So ffprobe, which takes a
// packet's time for its first byte, sees no packet begin more than a frame
// before the previous one ends.
TEST_F(BendimarWithSource, LpcmPacketsCarryTheTimeOfTheirFirstFrame) {
  ASSERT_TRUE(HaveMedia("dvd_lpcm.vob"));
  const std::string source = MediaPath("dvd_lpcm.vob");
  const muxcheck::ProgramReport in = muxcheck::CheckProgramStream(ReadFile(source), {});
  ASSERT_TRUE(in.streams.count(0xBDA0));
  const std::vector<muxcheck::PesRecord> &sourcePes = in.streams.at(0xBDA0).pes;
  ASSERT_FALSE(sourcePes.empty());
  ASSERT_GE(sourcePes.front().pts, 0);
  const uint64_t frameBytes = 320;
  const LONGLONG frameTicks = 150;
  auto playingTime = [](uint64_t bytes) { return static_cast<LONGLONG>(bytes * 90000 / 192000); };
  // The source time of the byte at `offset` of the elementary stream.
  auto sourceTime = [&](uint64_t offset) {
    const muxcheck::PesRecord *holder = nullptr;
    for (const muxcheck::PesRecord &p : sourcePes)
      if (p.esOffset <= offset && p.pts >= 0) holder = &p;
    return holder ? holder->pts + playingTime(offset - holder->esOffset) : -1;
  };

  for (const bool dvd : {true, false}) {
    SCOPED_TRACE(dvd ? "DVD packing" : "program stream");
    const std::string out = dir + (dvd ? "/lpcm.vob" : "/lpcm.mpg");
    ASSERT_NO_FATAL_FAILURE(Multiplex(source, out, 4, dvd, 2));

    const std::vector<muxcheck::PesRecord> pes = LpcmPackets(out, dvd);
    ASSERT_GT(pes.size(), 20u);
    // The output's times are the source's moved by a constant; the first
    // packet begins with the stream's first frame in both.
    ASSERT_EQ(0u, pes.front().esOffset);
    ASSERT_GE(pes.front().pts, 0);
    const LONGLONG shift = pes.front().pts - sourcePes.front().pts;
    int stamped = 0;
    for (size_t i = 0; i < pes.size(); ++i) {
      const muxcheck::PesRecord &p = pes[i];
      const uint64_t firstFrame = (p.esOffset + frameBytes - 1) / frameBytes * frameBytes;
      if (firstFrame >= p.esOffset + p.length) continue;
      ++stamped;
      EXPECT_EQ(pes.front().pts + static_cast<LONGLONG>(firstFrame / frameBytes) * frameTicks, p.pts)
          << "packet " << i << " at byte " << p.esOffset;
      // ffmpeg's stamps run up to a packet (940 ticks) ahead of the bytes; the
      // multiplexer follows the source only where it strays more than 20 ms.
      EXPECT_NEAR(sourceTime(firstFrame) + shift, p.pts, 1800) << "packet " << i << " at byte " << p.esOffset;
    }
    EXPECT_GT(stamped, 20);

    const std::vector<ProbedPacket> audio = ProbePackets(out, "a:0");
    ASSERT_GT(audio.size(), 20u);
    for (size_t i = 1; i < audio.size(); ++i) {
      EXPECT_GT(audio[i].pts, audio[i - 1].pts) << "audio packet " << i;
      EXPECT_GE(audio[i].pts, audio[i - 1].pts + audio[i - 1].duration - frameTicks - 1) << "audio packet " << i;
    }
  }
}

// An MP3 file as ffmpeg writes it by default (an ID3v2 tag and an Info frame
// in front of the audio): every output kind carries exactly the audio frames,
// as ffmpeg's own stream copy does, without the Info frame.
TEST_F(BendimarWithSource, InfoFrameOfMp3IsNotMultiplexed) {
  ASSERT_TRUE(HaveMedia("mp3_44100.mp3"));
  const std::string bare = MediaPath("mp3_44100.mp3"), source = dir + "/info.mp3";
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(bare) + " -c copy " + ShellQuote(source) + " 2>&1");
  const std::vector<BYTE> frames = ReadFile(bare), file = ReadFile(source);
  ASSERT_GT(file.size(), frames.size() + 100) << "ffmpeg wrote no tag or Info frame";
  // Stream copies without a new Info frame or tags.
  const std::string copy = "-c copy -write_xing 0 -id3v2_version 0 -write_id3v1 0";
  ASSERT_TRUE(ExtractStream(source, "0:a:0", "mp3", copy) == frames);
  // Elementary, MPEG-1 system, MPEG-2 program and transport stream.
  for (const DWORD type : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(type);
    const std::string out = dir + "/info-" + std::to_string(type) + (type == 1 ? ".mp3" : ".mpg");
    ASSERT_NO_FATAL_FAILURE(Multiplex(source, out, type, false, 1));
    if (type == 1) {
      EXPECT_TRUE(ReadFile(out) == frames);
    } else {
      EXPECT_TRUE(ExtractStream(out, "0:a:0", "mp3", copy) == frames);
    }
  }
}

// DVD LPCM at every rate and depth the multiplexer takes, from program
// streams ffmpeg writes: each packet's time is the first packet's plus the
// exact playing time of the samples before its first frame, so packet times
// step by whole 1/600 s frames; dvdauthor builds a title set without a
// warning and ffmpeg decodes the same samples as from the source.
struct LpcmFormat {
  const char *name;
  int rate;
  const char *sampleFormat;  // ffmpeg's: s16 for 16 bits, s32 for 24
  int bytesPerSample;  // of one channel in the stream
};

class LpcmDvdTest : public BendimarWithSource, public ::testing::WithParamInterface<LpcmFormat> {};

TEST_P(LpcmDvdTest, PacketTimesStepByWholeFramesAndDvdauthorAccepts) {
  const LpcmFormat &f = GetParam();
  const std::string source = dir + "/" + f.name + ".vob", out = dir + "/" + f.name + "-out.vob";
  const std::string tone = "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*550*t):s=" + std::to_string(f.rate) +
                           ":c=stereo:d=1.2";
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=720x576:r=25:d=1.2 -f lavfi -i " +
             ShellQuote(tone) + " -fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -aspect 4:3 " +
             "-b:v 2M -c:a pcm_dvd -ar " + std::to_string(f.rate) + " -ac 2 -sample_fmt " + f.sampleFormat + " " +
             ShellQuote(source) + " 2>&1");
  ASSERT_FALSE(ReadFile(source).empty()) << "ffmpeg wrote no " << source;
  ASSERT_NO_FATAL_FAILURE(Multiplex(source, out, 4, true, 2));

  const std::vector<muxcheck::PesRecord> pes = LpcmPackets(out, true);
  ASSERT_GT(pes.size(), 10u);
  ASSERT_EQ(0u, pes.front().esOffset);
  ASSERT_GE(pes.front().pts, 0);
  const uint64_t frameBytes = static_cast<uint64_t>(f.rate / 600 * 2 * f.bytesPerSample);
  int stamped = 0;
  for (size_t i = 0; i < pes.size(); ++i) {
    const muxcheck::PesRecord &p = pes[i];
    const uint64_t firstFrame = (p.esOffset + frameBytes - 1) / frameBytes * frameBytes;
    if (firstFrame >= p.esOffset + p.length) continue;
    ++stamped;
    const uint64_t samples = firstFrame / (2 * f.bytesPerSample);
    EXPECT_EQ(pes.front().pts + static_cast<LONGLONG>(samples * 90000 / f.rate), p.pts) << "packet " << i;
  }
  EXPECT_GT(stamped, 10);

  const std::string set = out + ".dvd";
  const std::string log = RunCapture("VIDEO_FORMAT=PAL dvdauthor -o " + ShellQuote(set) + " -t " + ShellQuote(out) +
                                     " 2>&1; rm -rf " + ShellQuote(set));
  EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
  EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
  EXPECT_EQ("", DecodeErrors(out));
  const std::string codec = f.bytesPerSample == 2 ? "-c:a pcm_s16le" : "-c:a pcm_s32le";
  const std::string format = f.bytesPerSample == 2 ? "s16le" : "s32le";
  const std::vector<BYTE> in = ExtractStream(source, "0:a:0", format, codec);
  ASSERT_FALSE(in.empty());
  EXPECT_TRUE(in == ExtractStream(out, "0:a:0", format, codec));
}

const LpcmFormat kLpcmFormats[] = {
    {"Lpcm48k16", 48000, "s16", 2},
    {"Lpcm48k24", 48000, "s32", 3},
    {"Lpcm96k16", 96000, "s16", 2},
    {"Lpcm96k24", 96000, "s32", 3},
};

INSTANTIATE_TEST_SUITE_P(Bendimar, LpcmDvdTest, ::testing::ValuesIn(kLpcmFormats),
                         [](const ::testing::TestParamInfo<LpcmFormat> &info) { return std::string(info.param.name); });

}  // namespace
