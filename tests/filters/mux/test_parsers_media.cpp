// The stores fed with the generated elementary streams, against ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filters/mux/CAudioStreamParsers.h"
#include "filters/mux/CVideoStreamParser.h"
#include "media.h"

namespace {

using Bytes = std::vector<BYTE>;
using trellant::test::ShellQuote;

Bytes ReadFile(const std::string &path) { return trellant::test::ReadFileBytes(path); }

// One ffprobe entry per line ("-of compact=p=0:nk=1"), keeping lines that
// begin with a digit (side data sections are skipped).
std::vector<std::string> Probe(const std::string &path, const std::string &args) {
  // ffprobe's errors are discarded, and the compact writer with nk=1 prints one value per entry
  // without key names, so each kept line is a bare number or rate.
  std::string out = RunCapture("ffprobe -v error " + args + " -of compact=p=0:nk=1 " + ShellQuote(path) + " 2>/dev/null");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') lines.push_back(line);
  return lines;
}

// Zeroes GOP time codes (the store rewrites them).
void MaskGops(Bytes &s) {
  // The bound i + 8 <= size keeps all four bytes after a 00 00 01 B8 prefix inside the buffer, so
  // a prefix in the last seven bytes is left as it is.
  for (size_t i = 0; i + 8 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB8) {
      // Bytes 4 to 6 and the top bit of byte 7 hold the 25-bit time code; the low bits of byte 7
      // (closed_gop, broken_link) stay, so those flags are still compared.
      s[i + 4] = s[i + 5] = s[i + 6] = 0;
      s[i + 7] &= 0x7F;
    }
}

class VideoMedia : public ::testing::TestWithParam<const char *> {};

TEST_P(VideoMedia, PicturesDurationsAndBytesMatchFfprobe) {
  const std::string name = GetParam();
  ASSERT_TRUE(HaveMedia(name)) << "fixture missing: " << name;
  const std::string path = MediaPath(name);
  // The coded frame rate (a 3:2 pulldown stream's r_frame_rate is its field rate).
  auto rate = Probe(path, "-select_streams v:0 -show_entries stream=avg_frame_rate");
  ASSERT_EQ(rate.size(), 1u);
  long num = 0, den = 1;
  ASSERT_EQ(std::sscanf(rate[0].c_str(), "%ld/%ld", &num, &den), 2);
  // Turns the rate into 100 ns per frame with integer division: 25/1 gives 10000000 * 1 / 25 =
  // 400000, and 30000/1001 gives 10010000000 / 30000 = 333666.
  const LONGLONG avg = 10000000LL * den / num;
  auto repeats = Probe(path, "-select_streams v:0 -show_entries frame=repeat_pict");
  ASSERT_FALSE(repeats.empty());
  double frames = 0;
  // Each repeat_pict unit adds half a frame, so a picture with repeat_pict 1 counts as 1.5 frame
  // periods.
  for (const auto &r : repeats) frames += 1.0 + std::atoi(r.c_str()) / 2.0;

  const Bytes input = ReadFile(path);
  CVideoStreamParser p(MUX_STORE_MEMORY, avg);
  Bytes output;
  size_t pictures = 0;
  LONGLONG duration = 0;
  std::vector<LONGLONG> presentation;
  Bytes buf(2048);
  auto readOne = [&] {
    const LONG r = p.ReadUnit(buf.data(), 2048, nullptr, nullptr, false, false);
    output.insert(output.end(), buf.begin(), buf.begin() + r);
    for (const auto &u : p.GetFrameList())
      if (u.dwPictureType) {
        ++pictures;
        duration += u.llDuration;
        presentation.push_back(u.llPresentationTime);
        EXPECT_LE(u.llDecodeTime, u.llPresentationTime);
      }
    return r;
  };
  for (size_t at = 0; at < input.size(); at += 3000) {
    const size_t n = std::min<size_t>(3000, input.size() - at);
    while (!p.AddMemory(input.data() + at, static_cast<LONG>(n), MUX_NO_TIME, MUX_NO_TIME)) ASSERT_GT(readOne(), 0);
    while (p.IsUnitReady(2048) && p.HasUnit(2048)) readOne();
  }
  // After the last chunk, units are read until the store hands out nothing more.
  while (readOne() > 0) {
  }
  EXPECT_EQ(pictures, repeats.size());
  // Converts the 100 ns period to 90 kHz ticks: 400000 * 9 / 1000 = 3600. The tolerance of one
  // tick per picture absorbs the rounding of each picture's duration.
  const double period = static_cast<double>(avg) * 9 / 1000;
  EXPECT_NEAR(static_cast<double>(duration), frames * period, static_cast<double>(pictures));
  // Every picture shown once, each after the previous one.
  std::sort(presentation.begin(), presentation.end());
  for (size_t i = 1; i < presentation.size(); ++i) EXPECT_GT(presentation[i], presentation[i - 1]) << i;
  // Both copies have their time codes masked because the store rewrites them; all other bytes must
  // come out unchanged and the same in number.
  Bytes masked = input;
  MaskGops(masked);
  MaskGops(output);
  EXPECT_EQ(output.size(), input.size());
  EXPECT_TRUE(output == masked);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VideoMedia,
                         ::testing::Values("mpeg1.m1v", "mpeg2_progressive.m2v", "mpeg2_interlaced.m2v",
                                           "mpeg2_ntsc.m2v"));

class AudioMedia : public ::testing::TestWithParam<const char *> {};

TEST_P(AudioMedia, FramesStartWhereFfprobeFindsPackets) {
  const std::string name = GetParam();
  ASSERT_TRUE(HaveMedia(name)) << "fixture missing: " << name;
  const std::string path = MediaPath(name);
  auto packets = Probe(path, "-show_entries packet=pos");
  ASSERT_FALSE(packets.empty());
  std::unique_ptr<CMpegAudioStreamParser> p;
  // The parser is chosen by the extension in the fixture name; mp2 and mp3 fall through to the
  // base MPEG audio parser.
  if (name.find(".ac3") != std::string::npos)
    p = std::make_unique<CAc3StreamParser>(MUX_STORE_MEMORY);
  else if (name.find(".dts") != std::string::npos)
    p = std::make_unique<CDtsStreamParser>(MUX_STORE_MEMORY);
  else
    p = std::make_unique<CMpegAudioStreamParser>(MUX_STORE_MEMORY);
  const Bytes input = ReadFile(path);
  std::vector<LONGLONG> starts;
  LONGLONG readTotal = 0;
  Bytes buf(2000);
  auto readOne = [&](LONG n) {
    const LONG r = p->ReadUnit(buf.data(), n, nullptr, nullptr, false, false);
    // Frame starts are reported relative to the current read, so adding the bytes already read
    // gives stream offsets comparable with ffprobe's packet positions.
    for (const auto &f : p->GetFrameList()) starts.push_back(readTotal + f.llStart);
    readTotal += r;
    return r;
  };
  for (size_t at = 0; at < input.size(); at += 1500) {
    const size_t n = std::min<size_t>(1500, input.size() - at);
    // Unlike the video test, every audio chunk must be accepted at once; the loop below drains
    // whole 2000-byte units only while HasUnit reports one.
    ASSERT_TRUE(p->AddMemory(input.data() + at, static_cast<LONG>(n), MUX_NO_TIME, MUX_NO_TIME));
    while (p->HasUnit(2000)) readOne(2000);
  }
  while (readOne(2000) > 0) {
  }
  ASSERT_EQ(starts.size(), packets.size());
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], std::atoll(packets[i].c_str())) << i;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AudioMedia,
                         ::testing::Values("mp2_48000.mp2", "mp2_44100.mp2", "mp3_44100.mp3", "ac3_51.ac3",
                                           "ac3_stereo.ac3", "dts.dts"));

}  // namespace
