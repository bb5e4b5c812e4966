// Field-coded video through Nerithon -> Bendimar -> File Writer: a frame
// coded as two field pictures is one picture on the clock, so the output
// keeps the source's frame count, pictures and time stamps (ffprobe's and
// ffmpeg's reading of it), its GOP time codes count frames, and its DVD
// navigation packs describe whole frames.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "MuxStructureChecker.h"
#include "bendimar_support.h"
#include "source_graph.h"
#include "field_coded_media.h"
#include "video_timing_oracle.h"

using namespace muxtest;
using fieldcoded::Container;
using fieldcoded::Fixture;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

const Fixture kPalTop{"pal_top", fieldcoded::PalTopFirst()};
const Fixture kPalBottom{"pal_bottom", fieldcoded::PalBottomFirst()};
const Fixture kNtscIntraPairs{"ntsc_ii", fieldcoded::NtscIntraPairsNoB()};

// A frame rate code of 3 gives 3600 ticks of the 90 kHz clock (25 frames a second); any other code
// is taken as 3003 ticks, the 30000/1001 rate.
double FramePeriod(const Fixture &f) { return f.options.frameRateCode == 3 ? 3600.0 : 3003.0; }

// The GOP time codes of an elementary stream, as frame counts.
std::vector<int> GopTimeCodes(const std::vector<BYTE> &es, int fps) {
  std::vector<int> codes;
  // Scans every byte offset for the GOP start code 00 00 01 B8; the bound keeps the four time code
  // bytes after it inside the buffer.
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || es[i + 3] != 0xB8) continue;
    const uint32_t v = static_cast<uint32_t>(es[i + 4]) << 24 | static_cast<uint32_t>(es[i + 5]) << 16 |
                       static_cast<uint32_t>(es[i + 6]) << 8 | es[i + 7];
    // Time code bits below the drop flag: hours 5 bits at 26, minutes 6 at 20, a marker bit at 19,
    // seconds 6 at 13, pictures 6 at 7.
    const int hours = (v >> 26) & 31, minutes = (v >> 20) & 63, seconds = (v >> 13) & 63, pictures = (v >> 7) & 63;
    // The drop frame flag is ignored and the nominal rate is used, so 0:00:01 and picture 5 at 25
    // fps gives 1*25+5 = 30.
    codes.push_back(((hours * 60 + minutes) * 60 + seconds) * fps + pictures);
  }
  return codes;
}

class FieldPictures : public NerithonGraph {};

// The fixtures themselves, as ffmpeg reads them: a frame per field pair, in
// the field order written, on the frame grid, in each container.
TEST_F(FieldPictures, FixturesAreFieldPairsOnTheFrameGrid) {
  for (const Fixture *f : {&kPalTop, &kPalBottom, &kNtscIntraPairs}) {
    SCOPED_TRACE(f->name);
    const fieldcoded::Stream &stream = fieldcoded::MediaFolder::Get().StreamOf(*f);
    // Every frame is coded as two field pictures, so the picture list must be exactly twice the
    // frame count.
    EXPECT_EQ(stream.pictures.size(), 2u * static_cast<size_t>(stream.frames));
    for (Container c : {Container::Elementary, Container::Program, Container::Transport}) {
      const std::string path = fieldcoded::MakeFile(*f, c);
      ASSERT_FALSE(path.empty());
      EXPECT_EQ("", DecodeErrors(path)) << path;
      const std::vector<Frame> frames = ProbeFrames(path);
      EXPECT_EQ(frames.size(), static_cast<size_t>(stream.frames)) << path;
      // An elementary stream carries no time stamps, so timing is only checked for the program and
      // transport files.
      if (c != Container::Elementary) EXPECT_EQ("", TimingFaults(path, FramePeriod(*f))) << path;
    }
    // -read_intervals %+#1 reads just the first frame, so the first character of the output is its
    // top_field_first flag.
    const std::string order = RunCapture("ffprobe -v error -select_streams v:0 -show_entries frame=top_field_first "
                                         "-read_intervals %+#1 -of csv=p=0 " +
                                         ShellQuote(fieldcoded::MakeFile(*f, Container::Elementary)));
    EXPECT_EQ(f->options.topFirst ? "1" : "0", order.substr(0, 1));
  }
}

// One parameterised run: which fixture, the container it is fed from, the output type, and whether
// DVD packing is on (the table pairs DVD only with kProgram).
struct Case {
  const char *name;
  const Fixture *fixture;
  Container source;
  DWORD outputType;
  bool dvd;
};

class FieldPicturesTest : public FieldPictures, public ::testing::WithParamInterface<Case> {};

TEST_P(FieldPicturesTest, FramesKeepTheirTimesAndPictures) {
  const Case &c = GetParam();
  const Fixture &f = *c.fixture;
  const std::string in = fieldcoded::MakeFile(f, c.source);
  ASSERT_FALSE(in.empty());
  const std::string out = dir + "/" + c.name + "." + OutputExtension(c.outputType, c.dvd);
  MultiplexVideo(in, out, c.outputType, c.dvd);
  // MultiplexVideo's fatal assertions only leave the helper, so the test must check for them
  // itself before reading the output.
  if (HasFatalFailure()) return;

  const int frames = fieldcoded::MediaFolder::Get().StreamOf(f).frames;
  EXPECT_EQ("", DecodeErrors(out));
  // The same pictures: every frame, decoded alike.
  EXPECT_EQ(Checksums(trellant::test::Pictures(fieldcoded::MakeFile(f, Container::Elementary))),
            Checksums(trellant::test::Pictures(out)));
  EXPECT_EQ(ProbeFrames(out).size(), static_cast<size_t>(frames));
  if (c.outputType != kElementary)
    EXPECT_EQ("", TimingFaults(out, FramePeriod(f), c.source == Container::Elementary ? "" : in));
  EXPECT_EQ("", RemuxComplaints(out, RemuxFormat(c.outputType)));

  // GOP time codes count frames: each GOP's is the number of frames coded before it.
  const std::vector<BYTE> es = c.outputType == kElementary ? ReadFile(out) : ExtractStream(out, "0:v", "mpeg2video");
  const fieldcoded::Stream &stream = fieldcoded::MediaFolder::Get().StreamOf(f);
  std::vector<int> want;
  // For each GOP start offset, counts the pictures before it that are not second fields, i.e.
  // whole frames; a GOP after 12 field pictures expects 6.
  for (size_t g : stream.gopOffsets) {
    int before = 0;
    for (const fieldcoded::Picture &p : stream.pictures)
      if (p.offset < g && !p.second) ++before;
    want.push_back(before);
  }
  // The nominal rate used to turn the time codes into frame counts: 25 for code 3, otherwise 30.
  EXPECT_EQ(GopTimeCodes(es, f.options.frameRateCode == 3 ? 25 : 30), want);

  // DVD output is checked twice: by the structure checker with 2048-byte packs, then by dvdauthor,
  // whose log must hold no WARN or ERR.
  if (c.dvd) {
    muxcheck::ProgramOptions options;
    options.dvd = true;
    options.videoPackSize = options.audioPackSize = 2048;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(ReadFile(out), options);
    std::string errors;
    for (const std::string &e : report.errors) errors += e + "\n";
    EXPECT_EQ("", errors);
    const std::string set = out + ".dvd";
    // VIDEO_FORMAT follows the frame rate, and the authored set is removed in the same shell
    // command so reruns start clean.
    const std::string log = RunCapture(std::string("VIDEO_FORMAT=") + (f.options.frameRateCode == 3 ? "PAL" : "NTSC") +
                                       " dvdauthor -o " + ShellQuote(set) + " -t " + ShellQuote(out) +
                                       " 2>&1; rm -rf " + ShellQuote(set));
    EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
  }
}

const Case kCases[] = {
    {"TopFirstToProgram", &kPalTop, Container::Elementary, kProgram, false},
    {"TopFirstToDvd", &kPalTop, Container::Elementary, kProgram, true},
    {"TopFirstToTransport", &kPalTop, Container::Elementary, kTransport, false},
    {"BottomFirstToProgram", &kPalBottom, Container::Elementary, kProgram, false},
    {"BottomFirstToDvd", &kPalBottom, Container::Elementary, kProgram, true},
    {"IntraPairsToDvd", &kNtscIntraPairs, Container::Elementary, kProgram, true},
    {"ProgramTopFirstToElementary", &kPalTop, Container::Program, kElementary, false},
    {"ProgramTopFirstToProgram", &kPalTop, Container::Program, kProgram, false},
    {"ProgramTopFirstToDvd", &kPalTop, Container::Program, kProgram, true},
    {"ProgramBottomFirstToTransport", &kPalBottom, Container::Program, kTransport, false},
    {"ProgramIntraPairsToDvd", &kNtscIntraPairs, Container::Program, kProgram, true},
    {"TransportTopFirstToProgram", &kPalTop, Container::Transport, kProgram, false},
    {"TransportBottomFirstToDvd", &kPalBottom, Container::Transport, kProgram, true},
};

// Each instance is named after its case, so names in kCases must stay unique and usable as test
// name characters.
INSTANTIATE_TEST_SUITE_P(Bendimar, FieldPicturesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
