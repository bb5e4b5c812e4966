// Real round trips through the multiplex engine: elementary fixtures in,
// every output type out, checked by our structure checker and by ffmpeg
// (decode without messages, the extracted streams byte for byte, frame
// counts) and, for DVD output, by dvdauthor.
#include <gtest/gtest.h>

#include <regex>

#include "MuxStructureChecker.h"
#include "MuxTestHarness.h"

using muxtest::Input;
using muxtest::Packing;

namespace {

// Video as a comparable byte string: GOP time codes masked (the multiplexer
// rewrites them) and every sequence header (with its extensions, up to the
// next GOP or picture) dropped, since DVD packing repeats them.
std::vector<BYTE> NormalizeVideo(const std::vector<BYTE> &v) {
  std::vector<BYTE> out;
  out.reserve(v.size());
  size_t i = 0;
  // While set, bytes are dropped. A sequence header start code (B3) raises it and a GOP (B8) or
  // picture (00) start code clears it, so sequence extensions are dropped along with their header.
  bool inSequence = false;
  while (i < v.size()) {
    // A start code is only recognised when its code byte is in range; a trailing 00 00 01 is
    // copied as plain bytes.
    if (i + 4 <= v.size() && v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) {
      const BYTE code = v[i + 3];
      if (code == 0xB3) inSequence = true;
      if (code == 0xB8 || code == 0x00) inSequence = false;
      if (code == 0xB8 && i + 8 <= v.size() && !inSequence) {
        // An 8-byte GOP header keeps its start code, zeroes the time code bytes and keeps only the
        // low seven bits of its last byte. For example, 00 00 01 B8 12 34 56 C0 becomes 00 00 01
        // B8 00 00 00 40.
        out.insert(out.end(), {0, 0, 1, 0xB8, 0, 0, 0, static_cast<BYTE>(v[i + 7] & 0x7F)});
        i += 8;
        continue;
      }
    }
    // Bytes inside a sequence header, including its own start code, are dropped.
    if (!inSequence) out.push_back(v[i]);
    ++i;
  }
  return out;
}

// Counts 00 00 01 B3 occurrences; the test compares these so that output may repeat sequence
// headers but never lose one.
int CountSequenceHeaders(const std::vector<BYTE> &v) {
  int n = 0;
  for (size_t i = 0; i + 4 <= v.size(); ++i)
    if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && v[i + 3] == 0xB3) ++n;
  return n;
}

// Every path put into a shell command goes through this quoting.
std::string Q(const std::string &s) { return trellant::test::ShellQuote(s); }

// Index among the output's audio streams of the one ffmpeg names `codec`.
int AudioIndex(const std::string &file, const std::string &codec) {
  // Only audio streams are listed, so the match order is each stream's index among the audio
  // streams as ffprobe reports them.
  const std::string json = FfprobeJson(file, "-select_streams a -show_entries stream=codec_name");
  std::regex re("\"codec_name\": \"([a-z0-9_]+)\"");
  int index = 0;
  // The first stream with the codec name wins; -1 means none matched.
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it, ++index)
    if ((*it)[1] == codec) return index;
  return -1;
}

long CountFrames(const std::string &file, const std::string &selector) {
  // -count_frames makes ffprobe read the stream through, so nb_read_frames is a counted number;
  // the first match is returned, or -1 when there is none.
  const std::string json =
      FfprobeJson(file, "-count_frames -select_streams " + selector + " -show_entries stream=nb_read_frames");
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"nb_read_frames\": \"([0-9]+)\""))) return std::stol(m[1]);
  return -1;
}

// One round-trip case; its name becomes the test-name suffix through the instantiation at the end.
struct Case {
  const char *name;
  std::vector<Input> inputs;
  DWORD outputType;
  Packing packing;
};

const Input kMpeg1Video{"mpeg1.m1v", MUXKIND_MPEG_VIDEO, 1150000, 400000, false};
const Input kMpeg2Progressive{"mpeg2_progressive.m2v", MUXKIND_MPEG_VIDEO, 4000000, 400000, true};
const Input kMpeg2Interlaced{"mpeg2_interlaced.m2v", MUXKIND_MPEG_VIDEO, 4000000, 400000, true};
// Inputs made once per run from other fixtures, removed at exit.
struct MadeInputs {
  // One temporary directory per test process, taken when the object is built.
  std::string dir = muxtest::TempDir();
  // The destructor removes the directory, clearing all made inputs when static objects are
  // destroyed at exit.
  ~MadeInputs() { RunCapture("rm -rf " + trellant::test::ShellQuote(dir)); }
};
const std::string &MadeDir() {
  // Built on the first call only, so no directory is made unless a made input is asked for.
  static const MadeInputs made;
  return made.dir;
}

// DVD video: the video of the DVD fixture (4:3, as dvdauthor wants it).
std::string DvdVideo() {
  // The lambda runs once per process, and later calls return the cached path.
  static const std::string path = [] {
    const std::string file = MadeDir() + "/dvd_video.m2v";
    // The video stream of the DVD fixture is copied out unchanged as a raw MPEG-2 video stream.
    RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(MediaPath("dvd_ac3.vob")) +
               " -map 0:v -c copy -f mpeg2video " + trellant::test::ShellQuote(file) + " 2>&1");
    return file;
  }();
  return path;
}
// DVD LPCM (big-endian 16-bit samples) in a WAV-shaped file: the harness
// takes its format block from there and feeds the samples as they are.
std::string Lpcm16() {
  static const std::string path = [] {
    const std::string file = MadeDir() + "/lpcm16.wav";
    std::vector<BYTE> wav = muxtest::ReadFile(MediaPath("pcm_48000.wav"));
    WAVEFORMATEX wfx;
    size_t start = 0, length = 0;
    // When the WAV cannot be parsed, the path is returned without the file being written.
    if (!muxtest::ParseWav(wav, &wfx, &start, &length)) return file;
    // Swapping each byte pair of the data chunk turns the 16-bit samples big-endian while the
    // header stays, so the harness still reads the format block; an odd last byte is left alone.
    for (size_t i = start; i + 1 < start + length; i += 2) std::swap(wav[i], wav[i + 1]);
    muxtest::WriteFile(file, wav);
    return file;
  }();
  return path;
}
// MPEG-1 video flagged 4:3 for 625 lines, as a DVD wants it (the fixture is square-pixel).
std::string DvdMpeg1Video() {
  static const std::string path = [] {
    const std::string file = MadeDir() + "/dvd_mpeg1.m1v";
    // A 2 s, 25 fps, 352x288 test pattern is encoded with the 4:3 aspect flag, and the bitexact
    // flags keep the output the same from run to run.
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=2 -c:v mpeg1video -b:v 1150k "
               "-g 12 -bf 2 -aspect 4:3 -fflags +bitexact -flags +bitexact -f mpeg1video " +
               trellant::test::ShellQuote(file) + " 2>&1");
    return file;
  }();
  return path;
}
// 24-bit PCM, made from the 16-bit fixture.
std::string Pcm24() {
  static const std::string path = [] {
    const std::string file = MadeDir() + "/pcm24.wav";
    RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(MediaPath("pcm_48000.wav")) +
               " -c:a pcm_s24le " + trellant::test::ShellQuote(file) + " 2>&1");
    return file;
  }();
  return path;
}
const Input kMpeg2Ntsc{"mpeg2_ntsc.m2v", MUXKIND_MPEG_VIDEO, 5000000, 333667, true};
const Input kMp2_44{"mp2_44100.mp2", MUXKIND_MPEG_AUDIO, 192000};
const Input kMp2_48{"mp2_48000.mp2", MUXKIND_MPEG_AUDIO, 192000};
const Input kAc3{"ac3_stereo.ac3", MUXKIND_AC3, 192000};
const Input kAc3_51{"ac3_51.ac3", MUXKIND_AC3, 448000};
const Input kDts{"dts.dts", MUXKIND_DTS, 768000};
const Input kPcm{"pcm_48000.wav", MUXKIND_PCM, 1536000};

// Entries whose file is "dvd", "pcm24", "dvdm1v" or "lpcm" name made inputs, which the test swaps
// in before the run. Input order sets stream order and, in transport output, the PIDs.
const Case kCases[] = {
    {"Mpeg1SystemPlain", {kMpeg1Video, kMp2_44}, MUX_OUTPUT_MPEG1_SYSTEM, Packing::Plain},
    {"Mpeg1SystemVcd", {kMpeg1Video, kMp2_44}, MUX_OUTPUT_MPEG1_SYSTEM, Packing::Vcd},
    {"ProgramPlain", {kMpeg2Progressive, kMp2_48, kAc3, kDts}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain},
    {"ProgramSvcd", {kMpeg2Interlaced, kMp2_48}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Vcd},
    {"ProgramLpcm", {kMpeg2Ntsc, kPcm, kAc3_51}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain},
    {"Dvd", {{"dvd"}, kAc3, kPcm, kMp2_48}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Dvd},
    {"DvdDts", {{"dvd"}, kDts}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Dvd},
    {"DvdAudioFirst", {kAc3, {"dvd"}, {"pcm24"}}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Dvd},
    {"Mpeg1VideoOnlyVcd", {kMpeg1Video}, MUX_OUTPUT_MPEG1_SYSTEM, Packing::Vcd},
    {"ProgramPcm24", {kMpeg2Progressive, {"pcm24"}}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain},
    {"Transport", {kMpeg2Progressive, kMp2_48, kAc3_51}, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Plain},
    {"TransportAudioFirst", {kAc3, kMpeg2Interlaced, kDts}, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Plain},
    {"ElementaryVideo", {kMpeg2Ntsc}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    {"ElementaryAudio", {kAc3_51}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    // The rest of the output type x input kind matrix.
    {"ElementaryMpeg1Video", {kMpeg1Video}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    {"ElementaryMpegAudio", {kMp2_48}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    {"ElementaryDts", {kDts}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    {"ElementaryLpcm", {{"lpcm"}}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    {"ElementaryPcm", {kPcm}, MUX_OUTPUT_ELEMENTARY, Packing::Plain},
    {"ProgramMpeg1VideoLpcm", {kMpeg1Video, {"lpcm"}}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain},
    {"SvcdPrivateAudio", {kMpeg2Interlaced, kAc3, kDts, {"lpcm"}}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Vcd},
    {"SvcdMpeg1Pcm", {kMpeg1Video, kPcm}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Vcd},
    {"DvdLpcm", {{"dvd"}, {"lpcm"}, kMp2_48}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Dvd},
    {"DvdMpeg1Video", {{"dvdm1v"}, kAc3}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Dvd},
    {"TransportMpeg1Pcm", {kMpeg1Video, kPcm, kDts}, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Plain},
    {"TransportLpcm", {kMpeg2Progressive, {"lpcm"}}, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Plain},
};

class EngineRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(EngineRoundTrip, StreamsSurviveByteForByte) {
  // Taken as a copy so that the made inputs can be swapped into the case's input list.
  Case c = GetParam();
  // make-media.sh always makes these: a missing one is a failure, not a reason to skip.
  for (Input &in : c.inputs) {
    // The DVD video is made from the VOB fixture, so that fixture is required; the made PCM inputs
    // below are given a bit rate of 0.
    if (in.file == "dvd") {
      ASSERT_TRUE(HaveMedia("dvd_ac3.vob")) << "fixture missing: dvd_ac3.vob";
      in = Input{DvdVideo(), MUXKIND_MPEG_VIDEO, 4000000, 400000, true};
    }
    if (in.file == "pcm24") {
      ASSERT_TRUE(HaveMedia("pcm_48000.wav")) << "fixture missing: pcm_48000.wav";
      in = Input{Pcm24(), MUXKIND_PCM, 0};
    }
    // The MPEG-1 DVD video is made from ffmpeg's own test source and needs no fixture.
    if (in.file == "dvdm1v") in = Input{DvdMpeg1Video(), MUXKIND_MPEG_VIDEO, 1150000, 400000, false};
    if (in.file == "lpcm") {
      ASSERT_TRUE(HaveMedia("pcm_48000.wav")) << "fixture missing: pcm_48000.wav";
      in = Input{Lpcm16(), MUXKIND_DVD_LPCM, 0};
    }
    // Absolute paths, as the made inputs have, skip the fixture check; bare names must be present
    // as media.
    ASSERT_TRUE(in.file[0] == '/' || HaveMedia(in.file)) << "fixture missing: " << in.file;
  }
  muxtest::RunResult run = muxtest::Multiplex(c.inputs, c.outputType, c.packing);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  // The run must report exactly one end of streams.
  EXPECT_EQ(run.endOfStreams, 1);
  ASSERT_FALSE(run.output.empty());

  const std::string dir = muxtest::TempDir();
  // Transport and elementary output are named by output type first; program streams get .vob only
  // with DVD packing.
  const char *ext = c.outputType == MUX_OUTPUT_MPEG2_TRANSPORT ? ".ts"
                    : c.outputType == MUX_OUTPUT_ELEMENTARY    ? ".es"
                    : c.packing == Packing::Dvd                ? ".vob"
                                                               : ".mpg";
  const std::string out = dir + "/out" + ext;
  ASSERT_TRUE(muxtest::WriteFile(out, run.output));

  // Structure.
  const bool program = c.outputType == MUX_OUTPUT_MPEG1_SYSTEM || c.outputType == MUX_OUTPUT_MPEG2_PROGRAM;
  if (program) {
    muxcheck::ProgramOptions opt;
    opt.mpeg1 = c.outputType == MUX_OUTPUT_MPEG1_SYSTEM;
    opt.packTime = static_cast<int64_t>(run.settings.fPackTime);
    // Pack sizes are checked only for VCD and DVD packing: video uses the settings' pack size and
    // audio its packet size.
    if (c.packing != Packing::Plain) {
      opt.videoPackSize = static_cast<long>(run.settings.dwPackSize);
      opt.audioPackSize = static_cast<long>(run.settings.dwPacketSize);
    }
    opt.everySlot = c.packing == Packing::Vcd;
    opt.dvd = c.packing == Packing::Dvd;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(run.output, opt);
    for (const std::string &e : report.errors) ADD_FAILURE() << e;
    EXPECT_EQ(report.endCodes, 1);
    // The mux rate in the pack headers must equal the one in the settings.
    EXPECT_EQ(report.muxRate, static_cast<long>(run.settings.dwMuxRate));
    if (c.packing == Packing::Vcd && opt.mpeg1) {
      // MPEG-1 with VCD packing must use mux rate 176400 and contain padding packs.
      EXPECT_EQ(report.muxRate, 176400);
      EXPECT_GT(report.paddingPacks, 0);
    }
    if (opt.dvd) {
      EXPECT_GT(report.navPacks, 1);
      // The run must have rewritten exactly as many packs as the checker counted nav packs.
      EXPECT_EQ(run.rewrites, report.navPacks);
    }
  } else if (c.outputType == MUX_OUTPUT_MPEG2_TRANSPORT) {
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(run.output);
    for (const std::string &e : report.errors) ADD_FAILURE() << e;
    EXPECT_LE(report.maxPcrInterval, 9000);
    // The PCR is expected on PID 0x11, and there must be one stream type per input.
    EXPECT_EQ(report.pcrPid, 0x11);
    EXPECT_EQ(report.streamTypes.size(), c.inputs.size());
    // LPCM in a transport stream has no demultiplexer to read it back (ffmpeg
    // lists it as data): its PES payload must be the DVD LPCM samples.
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const DWORD kind = c.inputs[i].kind;
      if (kind != MUXKIND_PCM && kind != MUXKIND_DVD_LPCM) continue;
      // The expected payload starts from the bytes the run fed in for this input.
      std::vector<BYTE> want = run.inputs[i];
      // For example, 1001 bytes are cut to 1000.
      want.resize(want.size() / 4 * 4);  // whole 16-bit stereo sample frames
      // Little-endian PCM input is expected byte-swapped to big-endian; DVD LPCM input already is
      // big-endian.
      if (kind == MUXKIND_PCM)
        for (size_t k = 0; k + 1 < want.size(); k += 2) std::swap(want[k], want[k + 1]);
      // PIDs follow input order from 0x11, so the third input is expected on 0x13.
      const int pid = 0x11 + static_cast<int>(i);
      EXPECT_TRUE(report.payload.count(pid) && report.payload.at(pid) == want)
          << "LPCM on PID " << pid << ": " << (report.payload.count(pid) ? report.payload.at(pid).size() : 0)
          << " bytes of " << want.size();
    }
  }

  // ffmpeg decodes it without a word (raw PCM needs its format named).
  int status = 0;
  std::string rawFormat;
  // Elementary output of a PCM kind is raw samples, so ffmpeg is told the format: little-endian
  // for PCM, big-endian for DVD LPCM.
  if (c.outputType == MUX_OUTPUT_ELEMENTARY && IsMuxLpcmKind(c.inputs[0].kind))
    rawFormat = c.inputs[0].kind == MUXKIND_PCM ? "-f s16le -ar 48000 -ac 2 " : "-f s16be -ar 48000 -ac 2 ";
  // With -v error and output to null, any text at all counts as a failure, as does a non-zero
  // status.
  const std::string messages =
      RunCapture("ffmpeg -nostdin -v error " + rawFormat + "-i " + Q(out) + " -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(messages, "");

  // Every stream comes back as it went in.
  int videoIndex = 0;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const Input &in = c.inputs[i];
    const std::string x = dir + "/x" + std::to_string(i);
    const std::string source = in.file[0] == '/' ? in.file : MediaPath(in.file);
    // Elementary output holds a single stream, so the output itself is compared: video after
    // normalising, audio byte for byte.
    if (c.outputType == MUX_OUTPUT_ELEMENTARY) {
      if (in.kind == MUXKIND_MPEG_VIDEO)
        EXPECT_TRUE(NormalizeVideo(run.output) == NormalizeVideo(run.inputs[i]));
      else
        EXPECT_TRUE(run.output == run.inputs[i]);
      continue;
    }
    if (in.kind == MUXKIND_MPEG_VIDEO) {
      // The video stream is copied out of the container without re-encoding.
      RunCapture("ffmpeg -nostdin -v error -y -i " + Q(out) + " -map 0:v:" + std::to_string(videoIndex++) +
                 " -c copy -f mpeg2video " + Q(x) + " 2>&1");
      const std::vector<BYTE> back = muxtest::ReadFile(x);
      EXPECT_TRUE(NormalizeVideo(back) == NormalizeVideo(run.inputs[i]))
          << in.file << ": " << back.size() << " bytes back of " << run.inputs[i].size();
      EXPECT_GE(CountSequenceHeaders(back), CountSequenceHeaders(run.inputs[i]));
      EXPECT_EQ(CountFrames(out, "v:0"), CountFrames(source, "v:0")) << in.file;
      continue;
    }
    // Anything other than MPEG audio, AC-3 or DTS is looked for under ffmpeg's pcm_dvd name.
    const char *codec = in.kind == MUXKIND_MPEG_AUDIO ? "mp2"
                        : in.kind == MUXKIND_AC3      ? "ac3"
                        : in.kind == MUXKIND_DTS      ? "dts"
                                                      : "pcm_dvd";
    // Transport LPCM was already compared on its PES payload in the structure checks.
    if (c.outputType == MUX_OUTPUT_MPEG2_TRANSPORT && IsMuxLpcmKind(in.kind)) continue;  // checked above
    const int a = AudioIndex(out, codec);
    // Made an assertion because a missing stream leaves no index to extract.
    ASSERT_GE(a, 0) << codec << " not found in the output";
    if (in.kind == MUXKIND_PCM || in.kind == MUXKIND_DVD_LPCM) {
      // LPCM against ffmpeg's decode: the samples we fed (LPCM inputs are big-endian).
      const bool bits24 = in.file.find("pcm24") != std::string::npos;
      // The decode format matches what was fed, so the decoded samples compare byte for byte:
      // big-endian 16-bit for DVD LPCM, and 24-bit or 16-bit little-endian for PCM.
      const char *format = in.kind == MUXKIND_DVD_LPCM ? " -f s16be " : bits24 ? " -f s24le " : " -f s16le ";
      RunCapture("ffmpeg -nostdin -v error -y -i " + Q(out) + " -map 0:a:" + std::to_string(a) + format + Q(x) +
                 " 2>&1");
      const std::vector<BYTE> back = muxtest::ReadFile(x);
      EXPECT_TRUE(back == run.inputs[i]) << in.file << ": " << back.size() << " bytes back of " << run.inputs[i].size();
      continue;
    }
    // Compressed audio is copied out in its own format and must match both the input bytes and the
    // source's frame count.
    RunCapture("ffmpeg -nostdin -v error -y -i " + Q(out) + " -map 0:a:" + std::to_string(a) + " -c copy -f " + codec +
               " " + Q(x) + " 2>&1");
    const std::vector<BYTE> back = muxtest::ReadFile(x);
    EXPECT_TRUE(back == run.inputs[i]) << in.file << ": " << back.size() << " bytes back of " << run.inputs[i].size();
    EXPECT_EQ(CountFrames(out, "a:" + std::to_string(a)), CountFrames(source, "a:0")) << in.file;
  }

  // With VIDEO_FORMAT=PAL, dvdauthor first adds the output as a title and then builds the table of
  // contents; both must exit cleanly with no WARN or ERR in the joint log.
  if (c.packing == Packing::Dvd) {
    // dvdauthor builds a title set from it without a warning.
    const std::string log = RunCapture("cd " + Q(dir) + " && VIDEO_FORMAT=PAL dvdauthor -o dvd -t " + Q(out) +
                                           " 2>&1 && VIDEO_FORMAT=PAL dvdauthor -o dvd -T 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
  }
  // The working directory is removed only after a run with no failures and MUXTEST_KEEP unset;
  // otherwise its path is printed.
  if (!HasFailure() && !std::getenv("MUXTEST_KEEP")) RunCapture("rm -rf " + Q(dir));
  else
    std::printf("output kept in %s\n", dir.c_str());
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Outputs, EngineRoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
