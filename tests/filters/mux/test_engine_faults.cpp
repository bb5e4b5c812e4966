// Faults found in the multiplex engine with media the other tests lack:
// high-rate video whose pictures outgrow a store, transport streams whose
// first input sends nothing, audio-only program streams, and what the
// engine refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>

#include "MuxStructureChecker.h"
#include "MuxTestHarness.h"

using muxtest::Input;
using muxtest::Packing;

namespace {

std::string Q(const std::string &s) { return trellant::test::ShellQuote(s); }

struct MadeInputs {
  std::string dir = muxtest::TempDir();
  ~MadeInputs() { RunCapture("rm -rf " + Q(dir)); }
};
const std::string &MadeDir() {
  static const MadeInputs made;
  return made.dir;
}

// Seven 1080-line pictures at 80 Mbit/s (I B B I B B I, each I of 400 to
// 900 KB): one reference picture and the B pictures behind it hold more than
// a store's first megabyte.
std::string HighRateVideoFile() {
  static const std::string path = [] {
    const std::string file = MadeDir() + "/hd80.m2v";
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=25,noise=alls=60:allf=t' "
               "-frames:v 7 -fflags +bitexact -flags +bitexact -threads 1 -c:v mpeg2video -b:v 80M -minrate 80M "
               "-maxrate 80M -bufsize 9781248 -g 12 -bf 2 -f mpeg2video " +
               Q(file) + " 2>&1");
    return file;
  }();
  return path;
}

long CountFrames(const std::string &file, const std::string &selector) {
  const std::string json =
      FfprobeJson(file, "-count_frames -select_streams " + selector + " -show_entries stream=nb_read_frames");
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"nb_read_frames\": \"([0-9]+)\""))) return std::stol(m[1]);
  return -1;
}

// The video of a program or transport stream, copied out by ffmpeg; returns its path.
std::string ExtractVideo(const std::string &file) {
  const std::string back = file + ".m2v";
  RunCapture("ffmpeg -nostdin -v error -y -i " + Q(file) + " -map 0:v -c copy -f mpeg2video " + Q(back) + " 2>&1");
  return back;
}

// ---- high-rate video -----------------------------------------------------------------------

struct HighRateCase {
  const char *name;
  DWORD outputType;
  bool oneSample;  // the whole stream in one media sample, larger than a store
};

class HighRateVideo : public ::testing::TestWithParam<HighRateCase> {};

TEST_P(HighRateVideo, IsWrittenWholeWhateverThePictureSizes) {
  const HighRateCase c = GetParam();
  const std::string file = HighRateVideoFile();
  const std::vector<BYTE> es = muxtest::ReadFile(file);
  ASSERT_GT(es.size(), 2u * static_cast<size_t>(MUX_STORE_MEMORY)) << "fixture not made: " << file;
  Input video{file, MUXKIND_MPEG_VIDEO, 80000000, 400000, true};
  if (c.oneSample) video.samples = {{0, es.size(), MUX_NO_TIME}};
  // Video alone: the harness feeds every input from one thread, and the
  // engine's forced choice for such inputs would hide a store that never
  // becomes ready.
  muxtest::RunResult run = muxtest::Multiplex({video}, c.outputType, Packing::Plain, 60000);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  const std::string out = MadeDir() + "/hd80-" + c.name + (c.outputType == MUX_OUTPUT_MPEG2_TRANSPORT ? ".ts" : ".mpg");
  ASSERT_TRUE(muxtest::WriteFile(out, run.output));
  EXPECT_EQ(CountFrames(out, "v:0"), 7);
  const std::string back = out + ".m2v";
  RunCapture("ffmpeg -nostdin -v error -y -i " + Q(out) + " -map 0:v -c copy -f mpeg2video " + Q(back) + " 2>&1");
  EXPECT_EQ(muxtest::ReadFile(back).size(), es.size());
}

const HighRateCase kHighRateCases[] = {
    {"Program", MUX_OUTPUT_MPEG2_PROGRAM, false},
    {"ProgramOneSample", MUX_OUTPUT_MPEG2_PROGRAM, true},
    {"Transport", MUX_OUTPUT_MPEG2_TRANSPORT, false},
};
INSTANTIATE_TEST_SUITE_P(Outputs, HighRateVideo, ::testing::ValuesIn(kHighRateCases),
                         [](const ::testing::TestParamInfo<HighRateCase> &info) { return std::string(info.param.name); });

// A picture that no store may hold: the store grows to its limit and the run
// then fails with an error instead of waiting for room that never comes.
TEST(StoreGrowth, APictureBeyondTheLimitFailsTheRun) {
  std::vector<BYTE> es = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0xFF, 0xFF, 0xE0, 0x18,  // sequence header
                          0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00,  // GOP
                          0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8};  // I picture
  es.resize(static_cast<size_t>(MUX_STORE_MEMORY_LIMIT) + 4 * 1024 * 1024, 0x55);
  Input video;
  video.kind = MUXKIND_MPEG_VIDEO;
  video.bitRate = 8000000;
  video.mpeg2 = true;
  video.bytes = es;
  for (size_t pos = 0; pos < es.size(); pos += 1 << 20)
    video.samples.push_back({pos, std::min<size_t>(1 << 20, es.size() - pos), MUX_NO_TIME});
  muxtest::RunResult run = muxtest::Multiplex({video}, MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain);
  EXPECT_EQ(run.hr, MUX_E_STORE_LIMIT) << run.failure;
}

// A store that grew keeps its bytes in order and cannot give back bytes
// that were taken before it grew.
TEST(StoreGrowth, GrowingKeepsTheHeldBytes) {
  CTimeCycleMemory store(16, nullptr);
  std::vector<BYTE> bytes(16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i);
  ASSERT_TRUE(store.AddMemory(bytes.data(), 16, MUX_NO_TIME, MUX_NO_TIME));
  BYTE out[32] = {};
  ASSERT_EQ(store.Read(out, 10), 10);
  ASSERT_TRUE(store.AddMemory(bytes.data(), 10, MUX_NO_TIME, MUX_NO_TIME));  // wraps
  EXPECT_FALSE(store.AddMemory(bytes.data(), 1, MUX_NO_TIME, MUX_NO_TIME));
  ASSERT_TRUE(store.Grow(40));
  EXPECT_EQ(store.GetCapacity(), 40);
  EXPECT_EQ(store.GetTotalCount(), 16);
  EXPECT_FALSE(store.PutBack(1));
  ASSERT_TRUE(store.AddMemory(bytes.data(), 16, MUX_NO_TIME, MUX_NO_TIME));
  ASSERT_EQ(store.Read(out, 32), 32);
  const BYTE want[32] = {10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                         0,  1,  2,  3,  4,  5,  6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(0, std::memcmp(out, want, 32));
  EXPECT_TRUE(store.PutBack(8));
}

// ---- a stream that begins inside a GOP -------------------------------------------------------

// The fixture from its first P picture on, with its sequence header in front
// (as a source puts it before the first data it delivers) or without.
class MidGop : public ::testing::TestWithParam<bool> {};

TEST_P(MidGop, OutputBeginsAtTheFirstIPicture) {
  const bool header = GetParam();
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v"));
  const std::vector<BYTE> es = muxtest::ReadFile(MediaPath("mpeg2_progressive.m2v"));
  std::vector<size_t> pictures;
  size_t sequenceEnd = 0;
  for (size_t i = 0; i + 6 <= es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    if (es[i + 3] == 0x00) pictures.push_back(i);
    if ((es[i + 3] == 0xB8 || es[i + 3] == 0x00) && !sequenceEnd) sequenceEnd = i;
  }
  ASSERT_GT(pictures.size(), 20u);
  const size_t cut = pictures[1];  // the P picture after the first I
  ASSERT_EQ((es[cut + 5] >> 3) & 7, 2);
  std::vector<BYTE> input = header ? std::vector<BYTE>(es.begin(), es.begin() + static_cast<long>(sequenceEnd))
                                   : std::vector<BYTE>();
  input.insert(input.end(), es.begin() + static_cast<long>(cut), es.end());
  // The pictures a decoder can show: from the next I picture on, less the B
  // pictures that follow it in an open GOP (they refer to a dropped picture).
  size_t nextI = 2;
  while ((es[pictures[nextI] + 5] >> 3 & 7) != 1) ++nextI;
  size_t leadingB = 0;
  while ((es[pictures[nextI + 1 + leadingB] + 5] >> 3 & 7) == 3) ++leadingB;
  ASSERT_GT(leadingB, 0u) << "the fixture's GOPs are expected to be open";
  const long decodable = static_cast<long>(pictures.size() - nextI - leadingB);

  Input video;
  video.kind = MUXKIND_MPEG_VIDEO;
  video.bitRate = 4000000;
  video.mpeg2 = true;
  video.bytes = input;
  for (DWORD type : {MUX_OUTPUT_MPEG2_PROGRAM, MUX_OUTPUT_ELEMENTARY}) {
    muxtest::RunResult run = muxtest::Multiplex({video}, type, Packing::Plain);
    ASSERT_EQ(run.hr, S_OK) << run.failure;
    const std::string out = MadeDir() + "/midgop-" + std::to_string(header) + "-" + std::to_string(type) +
                            (type == MUX_OUTPUT_ELEMENTARY ? ".m2v" : ".mpg");
    ASSERT_TRUE(muxtest::WriteFile(out, run.output));
    EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + Q(out) + " -f null - 2>&1"), "") << out;
    EXPECT_EQ(CountFrames(out, "v:0"), decodable) << out;
    const std::string first = RunCapture("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 "
                                         "-read_intervals %+#1 " + Q(out));
    EXPECT_EQ(first.substr(0, 1), "I") << out;
    // The first GOP says that its leading B pictures cannot be decoded.
    const std::vector<BYTE> back =
        type == MUX_OUTPUT_ELEMENTARY ? run.output : muxtest::ReadFile(ExtractVideo(out));
    size_t gop = 0;
    while (gop + 8 <= back.size() && !(back[gop] == 0 && back[gop + 1] == 0 && back[gop + 2] == 1 && back[gop + 3] == 0xB8))
      ++gop;
    ASSERT_LT(gop + 8, back.size());
    EXPECT_EQ(back[gop + 7] & 0x60, 0x20) << "closed_gop 0, broken_link 1";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, MidGop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "HeaderInFront" : "AsCut");
                         });

// ---- audio-only program streams -------------------------------------------------------------

struct AudioOnlyCase {
  const char *name;
  Input audio;
  const char *codec;
  DWORD outputType;
  Packing packing;
};

class AudioOnlyProgram : public ::testing::TestWithParam<AudioOnlyCase> {};

// The first pack carries a system header that lists the audio, so readers
// take the file for a program stream, not for raw audio.
TEST_P(AudioOnlyProgram, FirstPackCarriesTheSystemHeader) {
  const AudioOnlyCase c = GetParam();
  ASSERT_TRUE(HaveMedia(c.audio.file)) << c.audio.file;
  muxtest::RunResult run = muxtest::Multiplex({c.audio}, c.outputType, c.packing);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  const size_t header = c.outputType == MUX_OUTPUT_MPEG1_SYSTEM ? 12 : 14;
  ASSERT_GT(run.output.size(), header + 12);
  const BYTE systemHeader[] = {0, 0, 1, 0xBB};
  EXPECT_EQ(0, std::memcmp(&run.output[header], systemHeader, 4));
  const int audioBound = run.output[header + 9] >> 2;
  EXPECT_EQ(audioBound, 1);
  // The stream entry names the audio: its stream id or 0xBD for private audio.
  const BYTE entry = run.output[header + 12];
  EXPECT_EQ(entry, c.audio.kind == MUXKIND_MPEG_AUDIO ? 0xC0 : 0xBD);
  const std::string out = MadeDir() + "/audio-only-" + c.name + ".mpg";
  ASSERT_TRUE(muxtest::WriteFile(out, run.output));
  const std::string format = FfprobeJson(out, "-show_entries format=format_name");
  EXPECT_NE(format.find("\"mpeg\""), std::string::npos) << format;
  EXPECT_EQ(CountFrames(out, "a:0"), CountFrames(MediaPath(c.audio.file), "a:0"));
  const std::string back = out + "." + c.codec;
  RunCapture("ffmpeg -nostdin -v error -y -i " + Q(out) + " -map 0:a -c copy -f " + c.codec + " " + Q(back) + " 2>&1");
  EXPECT_TRUE(muxtest::ReadFile(back) == run.inputs[0]);
}

const AudioOnlyCase kAudioOnlyCases[] = {
    {"Ac3Program", {"ac3_stereo.ac3", MUXKIND_AC3, 192000}, "ac3", MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain},
    {"Ac3Svcd", {"ac3_stereo.ac3", MUXKIND_AC3, 192000}, "ac3", MUX_OUTPUT_MPEG2_PROGRAM, Packing::Vcd},
    {"Mp2Program", {"mp2_48000.mp2", MUXKIND_MPEG_AUDIO, 192000}, "mp2", MUX_OUTPUT_MPEG2_PROGRAM, Packing::Plain},
    {"Mp2System", {"mp2_44100.mp2", MUXKIND_MPEG_AUDIO, 192000}, "mp2", MUX_OUTPUT_MPEG1_SYSTEM, Packing::Vcd},
};
INSTANTIATE_TEST_SUITE_P(Kinds, AudioOnlyProgram, ::testing::ValuesIn(kAudioOnlyCases),
                         [](const ::testing::TestParamInfo<AudioOnlyCase> &info) { return std::string(info.param.name); });

// ---- DVD packing with transport output ---------------------------------------------------------

// DVD packing is ignored for transport output: no navigation packs, no
// rewrite at the end, every packet intact.
TEST(TransportWithDvdPacking, IsAPlainTransportStream) {
  const Input video{"mpeg2_progressive.m2v", MUXKIND_MPEG_VIDEO, 4000000, 400000, true};
  const Input audio{"ac3_stereo.ac3", MUXKIND_AC3, 192000};
  ASSERT_TRUE(HaveMedia(video.file) && HaveMedia(audio.file));
  muxtest::RunResult run = muxtest::Multiplex({video, audio}, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Dvd);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  EXPECT_EQ(run.rewrites, 0);
  const muxcheck::TransportReport report = muxcheck::CheckTransportStream(run.output);
  for (const std::string &e : report.errors) ADD_FAILURE() << e;
  const std::string out = MadeDir() + "/dvd-packing.ts";
  ASSERT_TRUE(muxtest::WriteFile(out, run.output));
  EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + Q(out) + " -f null - 2>&1"), "");
  // No navigation data and no repeated sequence headers: the streams come back as they went in.
  EXPECT_TRUE(report.payload.count(0x12) && report.payload.at(0x12) == run.inputs[1]);
  const std::string back = out + ".m2v";
  RunCapture("ffmpeg -nostdin -v error -y -i " + Q(out) + " -map 0:v -c copy -f mpeg2video " + Q(back) + " 2>&1");
  EXPECT_EQ(muxtest::ReadFile(back).size(), run.inputs[0].size());
}

// ---- transport clock -------------------------------------------------------------------------

// The PCR travels on the first stream's PID. When that input sends nothing,
// or sends its data late, the other streams' packets still need a PCR
// every 100 ms, from the start of the file to its end.
struct PcrCase {
  const char *name;
  std::vector<Input> inputs;
};

class TransportClock : public ::testing::TestWithParam<PcrCase> {};

TEST_P(TransportClock, APcrAtLeastEvery100msWhoeverDelivers) {
  const PcrCase c = GetParam();
  for (const Input &in : c.inputs) ASSERT_TRUE(in.file.empty() || HaveMedia(in.file)) << in.file;
  muxtest::RunResult run = muxtest::Multiplex(c.inputs, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Plain);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  const muxcheck::TransportReport report = muxcheck::CheckTransportStream(run.output);
  for (const std::string &e : report.errors) ADD_FAILURE() << e;
  EXPECT_EQ(report.pcrPid, 0x11);
  ASSERT_GT(report.pcrCount, 0);
  EXPECT_LE(report.maxPcrInterval, 9000);
  // The first PCR comes before the first payload of any stream.
  long firstPcr = -1, firstPayload = -1;
  for (size_t i = 0; i + 188 <= run.output.size(); i += 188) {
    const BYTE *p = &run.output[i];
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    const int afc = p[3] >> 4 & 3;
    const bool pcr = (afc & 2) && p[4] > 0 && (p[5] & 0x10);
    if (pcr && firstPcr < 0) firstPcr = static_cast<long>(i / 188);
    if (pid > 0x10 && (afc & 1) && firstPayload < 0) firstPayload = static_cast<long>(i / 188);
  }
  EXPECT_GE(firstPcr, 0);
  EXPECT_LE(firstPcr, firstPayload);
  // ffmpeg reads it without a word.
  const std::string out = MadeDir() + std::string("/pcr-") + c.name + ".ts";
  ASSERT_TRUE(muxtest::WriteFile(out, run.output));
  EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + Q(out) + " -f null - 2>&1"), "");
}

const PcrCase kPcrCases[] = {
    {"FirstInputSendsNothing", {Input{"", MUXKIND_MPEG_VIDEO, 4000000, 400000, true}, {"mp2_48000.mp2", MUXKIND_MPEG_AUDIO, 192000}}},
    {"FirstInputIsAudioOnlyBesideVideo",
     {Input{"", MUXKIND_AC3, 192000}, {"mpeg2_progressive.m2v", MUXKIND_MPEG_VIDEO, 4000000, 400000, true}}},
    {"AudioOnly", {{"ac3_stereo.ac3", MUXKIND_AC3, 192000}}},
};
INSTANTIATE_TEST_SUITE_P(Inputs, TransportClock, ::testing::ValuesIn(kPcrCases),
                         [](const ::testing::TestParamInfo<PcrCase> &info) { return std::string(info.param.name); });

// ---- transport tables ------------------------------------------------------------------------

// Sparse elementary data: a still picture (a dozen tiny pictures to a PES
// packet) and low-rate audio (half a second to a PES packet). Receivers want
// the PAT and the PMT at least every 0.5 s; they come before every PES
// packet and, between packets, every 0.1 s of PCR time.
std::string SparseFile(const char *name) {
  const std::string file = MadeDir() + "/" + name;
  if (!muxtest::ReadFile(file).empty()) return file;
  if (std::string(name) == "still.m2v")
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=352x288:r=25:d=4 -fflags +bitexact "
               "-flags +bitexact -threads 1 -c:v mpeg2video -q:v 2 -g 100 -bf 2 -f mpeg2video " + Q(file) + " 2>&1");
  else
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=48000:d=4 -fflags +bitexact -flags +bitexact "
               "-ac 1 -c:a mp2 -b:a 32k -f mp2 " + Q(file) + " 2>&1");
  return file;
}

struct SparseCase {
  const char *name;
  std::vector<Input> inputs;  // file names made by SparseFile
};

class TransportTables : public ::testing::TestWithParam<SparseCase> {};

TEST_P(TransportTables, EveryTenthOfASecondBetweenSparseUnits) {
  const SparseCase c = GetParam();
  std::vector<Input> inputs = c.inputs;
  for (Input &in : inputs) {
    in.file = SparseFile(in.file.c_str());
    ASSERT_FALSE(muxtest::ReadFile(in.file).empty()) << "fixture not made: " << in.file;
  }
  muxtest::RunResult run = muxtest::Multiplex(inputs, MUX_OUTPUT_MPEG2_TRANSPORT, Packing::Plain);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  const muxcheck::TransportReport report = muxcheck::CheckTransportStream(run.output);
  for (const std::string &e : report.errors) ADD_FAILURE() << e;
  const std::vector<BYTE> &ts = run.output;
  const size_t count = ts.size() / 188;
  auto pidOf = [&ts](size_t i) { return (ts[i * 188 + 1] & 0x1F) << 8 | ts[i * 188 + 2]; };
  // The clock: every PCR and its packet; a packet between two PCRs is placed
  // between them by its position, as a receiver at a steady rate sees it.
  std::vector<std::pair<size_t, int64_t>> pcrs;
  for (size_t i = 0; i < count; ++i) {
    const BYTE *p = &ts[i * 188];
    if ((p[3] & 0x20) && p[4] > 0 && (p[5] & 0x10))
      pcrs.emplace_back(i, int64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7);
  }
  ASSERT_GT(pcrs.size(), 2u);
  auto timeOf = [&pcrs](size_t i) -> double {
    auto next = std::lower_bound(pcrs.begin(), pcrs.end(), std::make_pair(i, int64_t(-1)));
    if (next == pcrs.begin()) return double(next->second);
    if (next == pcrs.end()) return double(pcrs.back().second);
    const auto &prev = *(next - 1);
    return double(prev.second) +
           double(next->second - prev.second) * double(i - prev.first) / double(next->first - prev.first);
  };
  // The largest step between consecutive PATs, PMTs and PES packets.
  double last[3] = {-1, -1, -1}, largest[3] = {0, 0, 0};
  long units = 0;
  for (size_t i = 0; i < count; ++i) {
    const int pid = pidOf(i);
    const bool pusi = ts[i * 188 + 1] & 0x40;
    const int kind = pid == 0 ? 0 : pid == 0x10 ? 1 : pid > 0x10 && pusi ? 2 : -1;
    if (kind >= 0) {
      const double t = timeOf(i);
      if (last[kind] >= 0) largest[kind] = std::max(largest[kind], t - last[kind]);
      last[kind] = t;
    }
    if (kind == 2) {
      ++units;
      // Its own tables come right before it; only a packet without payload
      // (a PCR alone) may stand between.
      size_t k = i;
      while (k > 0 && (ts[(k - 1) * 188 + 3] & 0x30) == 0x20) --k;
      ASSERT_GE(k, 2u);
      EXPECT_EQ(pidOf(k - 2), 0) << "PES packet at packet " << i << " without the PAT before it";
      EXPECT_EQ(pidOf(k - 1), 0x10) << "PES packet at packet " << i << " without the PMT before it";
    }
  }
  // The run must have had the sparse stretches the test is about.
  EXPECT_GT(largest[2], 27000) << "PES packets are not sparse: " << units << " of them";
  // The tables go in at the first pack slot after 0.1 s.
  const double bound = 9000 + double(run.settings.fPackTime) + 1;
  EXPECT_LE(largest[0], bound) << "PAT";
  EXPECT_LE(largest[1], bound) << "PMT";
  EXPECT_LT(std::max(largest[0], largest[1]), 45000);
  const std::string out = MadeDir() + std::string("/tables-") + c.name + ".ts";
  ASSERT_TRUE(muxtest::WriteFile(out, run.output));
  EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + Q(out) + " -f null - 2>&1"), "");
}

const SparseCase kSparseCases[] = {
    {"StillPicture", {Input{"still.m2v", MUXKIND_MPEG_VIDEO, 60000, 400000, true}}},
    {"LowRateAudio", {Input{"low.mp2", MUXKIND_MPEG_AUDIO, 32000}}},
    {"StillPictureWithLowRateAudio",
     {Input{"still.m2v", MUXKIND_MPEG_VIDEO, 60000, 400000, true}, Input{"low.mp2", MUXKIND_MPEG_AUDIO, 32000}}},
    {"LowRateAudioWithStillPicture",
     {Input{"low.mp2", MUXKIND_MPEG_AUDIO, 32000}, Input{"still.m2v", MUXKIND_MPEG_VIDEO, 60000, 400000, true}}},
};
INSTANTIATE_TEST_SUITE_P(Inputs, TransportTables, ::testing::ValuesIn(kSparseCases),
                         [](const ::testing::TestParamInfo<SparseCase> &info) { return std::string(info.param.name); });

// ---- tables before a unit without the PCR ----------------------------------------------------

// The engine with a planned choice: the i-th pack slot of a run carries a
// unit of stream plan[i], or nothing (-1); after the plan the streams end as
// usual.
class PlannedEngine : public CMuxEngine {
 public:
  int ChooseStream(int *chosen) override {
    if (next >= plan.size()) return CMuxEngine::ChooseStream(chosen);
    *chosen = plan[next++];
    return 0;
  }
  void Reset() override {
    next = 0;
    CMuxEngine::Reset();
  }
  std::vector<int> plan;

 private:
  size_t next = 0;
};

// Two 32 kbit/s MPEG audio inputs (the first carries the PCR) whose data is
// all there when a run starts, in whole frames of `mp2`: the first has one
// unit, the second `units` full ones and the start of one more frame. The
// slots: the first's unit, the second's full units, `gap` slots without
// data, the second's last unit, then 0.1 s without data.
class PlannedMux {
 public:
  PlannedMux(LONG muxRate, const std::vector<BYTE> &mp2, size_t frame) : mp2(mp2), frame(frame) {
    MuxSettings &st = engine.Settings();
    st.dwOutputType = MUX_OUTPUT_MPEG2_TRANSPORT;
    for (int i = 0; i < 2; ++i) {
      CMuxStream &s = streams[static_cast<size_t>(i)];
      s.dwKind = MUXKIND_MPEG_AUDIO;
      s.dwBitRate = 32000;
      s.wfx.nSamplesPerSec = 48000;
      s.wfx.nChannels = 1;
      s.wfx.nAvgBytesPerSec = 4000;
      s.bHasWaveFormat = true;
      s.dwPackSize = st.dwPacketSize;
      s.dwStdBufferSize = CMuxEngine::DefaultStdBufferSize(MUXKIND_MPEG_AUDIO, false, st.dwOutputType);
      s.dwThreadId = 1;
      engine.SetStream(i, &s);
    }
    EXPECT_EQ(engine.AssignStreamIds(), S_OK);
    engine.ComputeMuxRate(muxRate);
    for (CMuxStream &s : streams) EXPECT_EQ(s.CreateStore(st), S_OK);
  }
  float PackTime() const { return engine.Settings().fPackTime; }

  std::vector<BYTE> Run(int units, int gap) {
    const size_t capacity = static_cast<size_t>(engine.PayloadCapacity(1));
    const size_t bytes[2] = {capacity / frame * frame, (units * capacity / frame + 1) * frame};
    if (PackTime() < 1 || bytes[1] > mp2.size() || !streams[0].pStore || !streams[1].pStore) {
      ADD_FAILURE() << "pack time " << PackTime() << ", " << bytes[1] << " bytes wanted";
      return {};
    }
    engine.plan.assign(1, 0);
    engine.plan.insert(engine.plan.end(), static_cast<size_t>(units), 1);
    engine.plan.insert(engine.plan.end(), static_cast<size_t>(gap), -1);
    engine.plan.push_back(1);
    engine.plan.insert(engine.plan.end(), static_cast<size_t>(9000 / PackTime()) + 1, -1);
    engine.Reset();
    for (int i = 0; i < 2; ++i) {
      CMuxStream &s = streams[static_cast<size_t>(i)];
      s.pStore->Reset();
      EXPECT_TRUE(engine.AddToStore(i, mp2.data(), static_cast<LONG>(bytes[i]), MUX_NO_TIME, MUX_NO_TIME));
      s.bEndOfStream = 1;
    }
    muxtest::MemorySink sink;
    MuxDeliveryState state;
    EXPECT_EQ(engine.DeliverUnits(sink, state), S_OK);
    EXPECT_TRUE(engine.HasEnded());
    return std::move(sink.bytes);
  }

 private:
  std::array<CMuxStream, 2> streams;  // before the engine, which points at them
  PlannedEngine engine;
  const std::vector<BYTE> &mp2;
  const size_t frame;
};

// While the PCR's stream sends nothing, PCRs go out alone every 40 ms and
// the tables every 0.1 s. A PES packet on another PID carries no PCR, and its
// tables take their time from the PCRs around them: after a lone PCR, with
// few packets before the next one 40 ms later, they land well into those
// 40 ms. When the tables before were nearly 0.1 s old, only a PCR right after
// the new tables keeps the two within 0.1 s. The packet here is the audio's
// last, a few bytes long. The engine's own choice puts units where their
// times fall; the plan puts this one in every pack slot of a 0.3 s stretch,
// after one to three full units that place the tables before it differently
// between their PCRs.
struct TablesBeforeUnitCase {
  const char *name;
  LONG muxRate;  // bytes/s, 0: the engine's default
};

class TransportTablesBeforeUnit : public ::testing::TestWithParam<TablesBeforeUnitCase> {};

TEST_P(TransportTablesBeforeUnit, StayATenthOfASecondApartWhereverTheUnitFalls) {
  const TablesBeforeUnitCase c = GetParam();
  const std::vector<BYTE> mp2 = muxtest::ReadFile(SparseFile("low.mp2"));
  const size_t frame = 144 * 32000 / 48000;  // bytes of a 32 kbit/s frame at 48 kHz
  ASSERT_GT(mp2.size(), 4 * 2048u);
  for (size_t k = 0; k < 4 * 2048 / frame + 1; ++k) ASSERT_EQ(mp2[k * frame], 0xFF) << "frame " << k;
  PlannedMux mux(c.muxRate, mp2, frame);
  const float packTime = mux.PackTime();
  ASSERT_GE(packTime, 1);
  double worst = 0;
  std::vector<BYTE> worstOutput;
  std::string worstRun;
  for (int units = 1; units <= 3; ++units) {
    for (int gap = 1; gap * packTime <= 27000; ++gap) {
      std::vector<BYTE> ts = mux.Run(units, gap);
      ASSERT_FALSE(ts.empty());
      const muxcheck::TransportReport report = muxcheck::CheckTransportStream(ts);
      for (const std::string &e : report.errors) ADD_FAILURE() << units << " units, gap " << gap << ": " << e;
      ASSERT_EQ(report.pesPackets.count(0x12) ? report.pesPackets.at(0x12) : 0, units + 1);
      const double largest = std::max(report.maxPatInterval, report.maxPmtInterval);
      if (largest > worst) {
        worst = largest;
        worstOutput = std::move(ts);
        worstRun = std::to_string(units) + " full units, then the last one " + std::to_string(gap) + " slots on";
      }
    }
  }
  // The tables go in at the first pack slot after 0.1 s.
  EXPECT_LE(worst, 9000 + double(packTime) + 1) << worstRun;
  const std::string out = MadeDir() + "/tables-before-unit-" + c.name + ".ts";
  ASSERT_TRUE(muxtest::WriteFile(out, worstOutput));
  EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + Q(out) + " -f null - 2>&1"), "");
}

const TablesBeforeUnitCase kTablesBeforeUnitCases[] = {
    {"DefaultRate", 0},
    {"DvdRate", 1260000},  // 10.08 Mbit/s
};
INSTANTIATE_TEST_SUITE_P(Rates, TransportTablesBeforeUnit, ::testing::ValuesIn(kTablesBeforeUnitCases),
                         [](const ::testing::TestParamInfo<TablesBeforeUnitCase> &info) {
                           return std::string(info.param.name);
                         });


// A run whose inputs end without a unit to write (a video stream of a
// sequence header alone, an audio input that ends at once) fails with
// MUX_E_NO_MATERIAL and never tells the sink the output is complete.
TEST(NoMaterial, ARunThatWritesNoUnitFails) {
  const std::vector<BYTE> es = muxtest::ReadFile(MediaPath("mpeg2_progressive.m2v"));
  ASSERT_GT(es.size(), 22u) << "fixture missing: mpeg2_progressive.m2v";
  Input header{"", MUXKIND_MPEG_VIDEO, 8000000, 400000, true};
  header.bytes.assign(es.begin(), es.begin() + 22);
  const Input silence{"", MUXKIND_AC3, 192000};
  for (const DWORD type : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(type);
    for (const std::vector<Input> &inputs : {std::vector<Input>{header}, std::vector<Input>{header, silence}}) {
      if (type == 2 && inputs.size() > 1) continue;  // no AC-3 in an MPEG-1 system stream
      const muxtest::RunResult run = muxtest::Multiplex(inputs, type, Packing::Plain);
      EXPECT_EQ(MUX_E_NO_MATERIAL, run.hr) << run.failure;
      EXPECT_EQ(0, run.endOfStreams);
    }
  }
  const muxtest::RunResult dvd = muxtest::Multiplex({header, silence}, 4, Packing::Dvd);
  EXPECT_EQ(MUX_E_NO_MATERIAL, dvd.hr) << dvd.failure;
  EXPECT_EQ(0, dvd.endOfStreams);
}

}  // namespace
