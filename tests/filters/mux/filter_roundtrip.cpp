// Round trips through real graphs: elementary streams from test sources ->
// Bendimar -> File Writer, then ffmpeg copies the streams back out and they
// must equal what went in.
#include "MuxStructureChecker.h"
#include "bendimar_support.h"

using namespace muxtest;

namespace {

// Each row of kCases feeds a fixture video and/or audio stream into a MuxGraph, sets packing and
// output type, writes the file and waits for the end of the run. The output must then decode
// without ffmpeg errors and pass the project's program or transport structure checker. The streams
// ffmpeg copies back out must equal the inputs, with video compared after NormaliseVideo.
// Compressed audio must also keep its frame count, and DVD-packed files must build a dvdauthor
// title set without warnings or errors.
enum class Packing { None, Vcd, Dvd };

// One audio fixture; format doubles as the ffmpeg muxer for extraction and as the suffix of the
// PCM decoder name, e.g. "s16be" gives "-c:a pcm_s16be".
struct AudioInput {
  const char *file;
  const GUID *subtype;
  DWORD rate;
  WORD channels;
  DWORD avgBytes;
  const char *format;  // ffmpeg muxer that copies the stream out
};

const AudioInput kAc3 = {"ac3_stereo.ac3", &MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 24000, "ac3"};
const AudioInput kMp2_48 = {"mp2_48000.mp2", &MEDIASUBTYPE_MPEG1AudioPayload, 48000, 2, 24000, "mp2"};
const AudioInput kMp2_44 = {"mp2_44100.mp2", &MEDIASUBTYPE_MPEG1Payload, 44100, 2, 24000, "mp2"};
const AudioInput kDts = {"dts.dts", &MEDIASUBTYPE_DTS, 48000, 2, 96000, "dts"};
const AudioInput kPcm = {"pcm_48000.wav", &MEDIASUBTYPE_PCM, 48000, 2, 192000, "s16le"};
// DVD LPCM: the WAV's samples made big-endian.
const AudioInput kLpcm = {"pcm_48000.wav", &MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 2, 192000, "s16be"};

// outputType is written to MPEGMUX_PROPERTY_OUTPUT_TYPE. The checks below treat 1 as elementary
// output, 2 as an MPEG-1 program stream, 4 as an MPEG-2 program stream and 8 as a transport
// stream. name is both the test's name and the output file's base name, so it must be unique.
struct RoundTrip {
  const char *name;
  DWORD outputType;
  Packing packing;
  const char *video;  // null: no video input; a program stream: its video stream
  bool mpeg2;
  const AudioInput *audio;  // null: no audio input
  const char *extension;
};

const RoundTrip kCases[] = {
    {"ElementaryVideo", 1, Packing::None, "mpeg2_progressive.m2v", true, nullptr, "m2v"},
    {"ElementaryAc3", 1, Packing::None, nullptr, false, &kAc3, "ac3"},
    {"SystemMpeg1", 2, Packing::None, "mpeg1.m1v", false, &kMp2_44, "mpg"},
    {"SystemVcd", 2, Packing::Vcd, "mpeg1.m1v", false, &kMp2_44, "mpg"},
    {"ProgramMp2", 4, Packing::None, "mpeg2_progressive.m2v", true, &kMp2_48, "mpg"},
    {"ProgramAc3", 4, Packing::None, "mpeg2_interlaced.m2v", true, &kAc3, "mpg"},
    {"ProgramDts", 4, Packing::None, "mpeg2_progressive.m2v", true, &kDts, "mpg"},
    {"ProgramPcm", 4, Packing::None, "mpeg2_progressive.m2v", true, &kPcm, "mpg"},
    {"ProgramSvcdSizes", 4, Packing::Vcd, "mpeg2_progressive.m2v", true, &kMp2_44, "mpg"},
    {"DvdAc3", 4, Packing::Dvd, "dvd_ac3.vob", true, &kAc3, "vob"},
    {"DvdPcm", 4, Packing::Dvd, "dvd_ac3.vob", true, &kPcm, "vob"},
    {"TransportAc3", 8, Packing::None, "mpeg2_progressive.m2v", true, &kAc3, "ts"},
    {"TransportMp2", 8, Packing::None, "mpeg1.m1v", false, &kMp2_48, "ts"},
    {"ElementaryPcm", 1, Packing::None, nullptr, false, &kPcm, "pcm"},
    {"ProgramSvcdAc3", 4, Packing::Vcd, "mpeg2_interlaced.m2v", true, &kAc3, "mpg"},
    {"DvdLpcm", 4, Packing::Dvd, "dvd_ac3.vob", true, &kLpcm, "vob"},
    {"DvdDts", 4, Packing::Dvd, "dvd_ac3.vob", true, &kDts, "vob"},
    {"TransportDts", 8, Packing::None, "mpeg2_progressive.m2v", true, &kDts, "ts"},
};

class RoundTripTest : public BendimarGraph, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, StreamsComeBackUnchanged) {
  const RoundTrip &c = GetParam();
  // make-media.sh always makes these: a missing one is a failure.
  ASSERT_TRUE(!c.video || HaveMedia(c.video)) << "fixture missing: " << c.video;
  // The streamed message is only built when the assertion fails, which needs c.audio to be
  // non-null, so the dereference is never reached with null.
  ASSERT_TRUE(!c.audio || HaveMedia(c.audio->file)) << "fixture missing: " << c.audio->file;
  // For example, "ProgramAc3" writes dir + "/ProgramAc3.mpg".
  const std::string out = dir + "/" + c.name + "." + c.extension;
  std::vector<BYTE> videoIn, audioIn;

  MuxGraph g;
  ASSERT_TRUE(g.mux);
  if (c.video) {
    // DVD runs take the 4:3 video of the DVD fixture: dvdauthor wants a DVD aspect ratio.
    const std::string video(c.video);
    // A .vob fixture is a program stream, so its MPEG-2 video is extracted first; other fixtures
    // are raw elementary streams.
    videoIn = video.ends_with(".vob") ? ExtractStream(MediaPath(video), "0:v:0", "mpeg2video") : ReadFile(MediaPath(video));
    ASSERT_FALSE(videoIn.empty());
    ASSERT_EQ(S_OK, g.AddInput({VideoType(c.mpeg2, 400000, c.mpeg2 ? 8000000 : 1150000), videoIn, 8192}));
  }
  if (c.audio) {
    audioIn = ReadFile(MediaPath(c.audio->file));
    // PCM and LPCM inputs are WAV files: WavData keeps only their sample bytes, so the input
    // matches what comes back.
    const bool lpcm = *c.audio->subtype == MEDIASUBTYPE_PCM || *c.audio->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO;
    if (lpcm) audioIn = WavData(audioIn);
    if (*c.audio->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO)
      for (size_t i = 0; i + 1 < audioIn.size(); i += 2) std::swap(audioIn[i], audioIn[i + 1]);
    // Bits per sample are given only for the PCM kinds; compressed audio passes 0.
    const WORD bits = lpcm ? 16 : 0;
    ASSERT_EQ(S_OK, g.AddInput({AudioType(*c.audio->subtype, c.audio->rate, c.audio->channels, bits, c.audio->avgBytes),
                                audioIn, 3000}));
  }
  if (c.packing == Packing::Vcd) {
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_VCD_PACKING, 1));
  }
  if (c.packing == Packing::Dvd) {
    ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  }
  ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, c.outputType));
  // Reading the property back confirms the multiplexer kept the value it accepted.
  ASSERT_EQ(c.outputType, g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  // EXPECT rather than ASSERT, so a failed feed still waits for the end and stops the graph.
  EXPECT_EQ(S_OK, g.Feed());
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
  // The graph is stopped before the written file is read and checked.
  g.control->Stop();

  // Elementary PCM output has no header; the -f s16le -ar 48000 -ac 2 flags match kPcm.
  if (c.outputType == 1 && c.audio && *c.audio->subtype == MEDIASUBTYPE_PCM) {
    // Raw samples: ffmpeg needs their format named.
    EXPECT_EQ("", trellant::test::RunCapture("ffmpeg -nostdin -v error -f s16le -ar 48000 -ac 2 -i " +
                                             trellant::test::ShellQuote(out) + " -f null - 2>&1"));
  } else {
    EXPECT_EQ("", DecodeErrors(out));
  }
  // The structure as the project's own checker reads it.
  const std::vector<BYTE> written = ReadFile(out);
  if (c.outputType == 2 || c.outputType == 4) {
    muxcheck::ProgramOptions options;
    options.mpeg1 = c.outputType == 2;
    // Packs have exactly their size with fixed-size packs (VCD and DVD packing).
    if (c.packing != Packing::None) {
      // With VCD or DVD packing, packs have a fixed size, so the checker is given the expected
      // size for each stream.
      options.videoPackSize = c.packing == Packing::Vcd ? 2324 : 2048;
      options.audioPackSize = c.packing == Packing::Vcd ? 2304 : 2048;
    }
    options.dvd = c.packing == Packing::Dvd;
    const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(written, options);
    // report.errors.front() is only evaluated on failure, when errors is non-empty.
    EXPECT_TRUE(report.errors.empty()) << report.errors.size() << " faults, first: " << report.errors.front();
    // Exactly one program end code must appear.
    EXPECT_EQ(1, report.endCodes);
    if (c.packing == Packing::Vcd && c.outputType == 2) {
      EXPECT_EQ(176400, report.muxRate);
    }
  } else if (c.outputType == 8) {
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(written);
    EXPECT_TRUE(report.errors.empty()) << report.errors.size() << " faults, first: " << report.errors.front();
    EXPECT_LE(report.maxPcrInterval, 9000);
  }
  // An elementary output is the stream itself, so it is compared with the input directly and
  // nothing else is extracted.
  if (c.outputType == 1) {
    if (c.video)
      EXPECT_TRUE(NormaliseVideo(written) == NormaliseVideo(videoIn)) << "video differs";
    else
      EXPECT_TRUE(written == audioIn) << "audio differs";
    return;
  }
  if (c.video) {
    const std::vector<BYTE> video = ExtractStream(out, "0:v:0", c.mpeg2 ? "mpeg2video" : "mpeg1video");
    // Picture counts are compared before the bytes, so a lost picture shows up as a count rather
    // than only as a byte mismatch.
    EXPECT_EQ(CountPictures(videoIn), CountPictures(video));
    EXPECT_TRUE(NormaliseVideo(video) == NormaliseVideo(videoIn))
        << "video differs: " << video.size() << " bytes out, " << videoIn.size() << " in";
  }
  if (c.audio) {
    // LPCM comes back through ffmpeg's decoder, everything else as copied frames.
    const bool pcm = *c.audio->subtype == MEDIASUBTYPE_PCM || *c.audio->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO;
    // PCM kinds are decoded back to the input's sample layout, so kLpcm returns big-endian samples
    // equal to the swapped input; other audio is copied frame for frame.
    const std::string codec = pcm ? std::string("-c:a pcm_") + c.audio->format : std::string("-c copy");
    const std::vector<BYTE> audio = ExtractStream(out, "0:a:0", c.audio->format, codec);
    EXPECT_TRUE(audio == audioIn) << "audio differs: " << audio.size() << " bytes out, " << audioIn.size() << " in";
    if (!pcm) {
      // Frame counts: what ffprobe finds in the output against the input file.
      const auto frames = [](const std::string &file) {
        // std::atoi yields 0 when ffprobe prints nothing numeric, so a failed probe fails the
        // EXPECT_GT below.
        return std::atoi(trellant::test::RunCapture("ffprobe -v error -select_streams a:0 -count_frames -show_entries "
                                                    "stream=nb_read_frames -of csv=p=0 " +
                                                    trellant::test::ShellQuote(file))
                             .c_str());
      };
      EXPECT_GT(frames(out), 0);
      // The count is checked against the original fixture file, not the bytes that were fed.
      EXPECT_EQ(frames(MediaPath(c.audio->file)), frames(out));
    }
  }
  if (c.packing == Packing::Dvd) {
    // dvdauthor builds a title set from it without a warning.
    const std::string set = out + ".dvd";
    // The first run (-t) adds the title and the second (-T) writes the table of contents, and it
    // runs only if the first succeeds; the set directory is removed in either case.
    const std::string log = trellant::test::RunCapture(
        "VIDEO_FORMAT=PAL dvdauthor -o " + trellant::test::ShellQuote(set) + " -t " + trellant::test::ShellQuote(out) +
        " 2>&1 && VIDEO_FORMAT=PAL dvdauthor -o " + trellant::test::ShellQuote(set) + " -T 2>&1; rm -rf " +
        trellant::test::ShellQuote(set));
    // The match is case-sensitive on the substrings WARN and ERR anywhere in the combined log.
    EXPECT_EQ(std::string::npos, log.find("WARN")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
  }
}

// Each instance is named after its row's name, e.g.
// Bendimar/RoundTripTest.StreamsComeBackUnchanged/DvdAc3.
INSTANTIATE_TEST_SUITE_P(Bendimar, RoundTripTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

}  // namespace
