// Field-coded video in the analyser: a frame coded as two field pictures is
// one picture of the stream's clock. Durations, located I pictures and their
// times against ffprobe's reading of the same files (a packet per frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "field_coded_media.h"
#include "stream/Clock33.h"
#include "stream/MpegInformation.h"
#include "stream/MpegUnitReader.h"
#include "stream_oracle.h"

namespace {

using fieldcoded::Container;
using fieldcoded::Fixture;

const Fixture kTop{"top", fieldcoded::PalTopFirst()};
const Fixture kBottom{"bottom", fieldcoded::PalBottomFirst()};
const Fixture kIntraPairs{"intra_pairs", fieldcoded::NtscIntraPairsNoB()};

LONGLONG Period(const Fixture &f) { return f.options.frameRateCode == 3 ? 3600 : 3003; }

// ffprobe's video packets (one per frame), in coding order.
struct Packet {
  LONGLONG pts = -1, dts = -1;
  bool key = false;
};
std::vector<Packet> Packets(const std::string &path) {
  const std::string text = RunCapture("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags "
                                      "-of csv=p=0 " + trellant::test::ShellQuote(path));
  std::vector<Packet> packets;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    if (fields.size() < 3) continue;
    auto number = [](const std::string &s) { return s.empty() || s == "N/A" ? -1LL : std::atoll(s.c_str()); };
    packets.push_back({number(fields[0]), number(fields[1]), fields[2].find('K') != std::string::npos});
  }
  return packets;
}

// The picture at a located unit: its type, structure and temporal reference.
struct PictureAt {
  int type = 0, structure = 0, reference = -1;
};

struct Opened {
  CMpegInformation info;
  std::unique_ptr<CBufferedStream> reader;
  MPEGSTREAMINFO *video = nullptr;
  bool Open(const std::string &path) {
    if (info.Open(stream_oracle::Wide(path).c_str()) != S_OK) return false;
    reader.reset(info.CreateReader());
    for (int i = 0; i < info.GetStreamCount(); ++i) {
      info.FindStreamStart(reader.get(), info.GetStream(i));
      info.FindStreamEnd(reader.get(), info.GetStream(i));
    }
    video = info.GetStream(info.GetFirstVideoIndex());
    return video != nullptr;
  }
  PictureAt At(const MPEGUNITPOS &at) {
    std::unique_ptr<CMpegParser> parser(info.CreateParser(reader.get()));
    std::vector<BYTE> b(64);
    b.resize(mpeg_internal::ReadAtUnit(parser.get(), video, at.llPackPos, at.llPacketPos, at.llUnitOffset, b.data(),
                                       static_cast<LONG>(b.size())));
    PictureAt p;
    if (b.size() < 6 || !mpeg_internal::IsCode(b.data(), 0x00)) return p;
    p.type = (b[5] >> 3) & 7;
    p.reference = b[4] << 2 | b[5] >> 6;
    for (size_t i = 4; i + 7 <= b.size(); ++i)
      if (mpeg_internal::IsCode(&b[i], 0xB5) && (b[i + 4] >> 4) == 8) {
        p.structure = b[i + 6] & 3;
        break;
      }
    return p;
  }
};

class FieldPicturesStream : public ::testing::TestWithParam<std::pair<const Fixture *, Container>> {};

// A program or transport stream's video lasts as long as ffprobe's frames.
TEST_P(FieldPicturesStream, DurationCountsFrames) {
  const auto [f, c] = GetParam();
  const std::string path = fieldcoded::MakeFile(*f, c);
  ASSERT_FALSE(path.empty());
  Opened o;
  ASSERT_TRUE(o.Open(path));
  const int frames = fieldcoded::MediaFolder::Get().StreamOf(*f).frames;
  const LONGLONG span = frames * Period(*f);
  if (c == Container::Elementary) {
    EXPECT_NEAR(o.info.GetStreamDuration(o.info.GetFirstVideoIndex()) * 90000, static_cast<double>(span), 2);
    return;
  }
  // The first frame's decode time to the last frame's end, at most a frame
  // off either way as for frame pictures (ffprobe: presentation times).
  const LONGLONG length = WrapClock33(o.video->llEndTime - o.video->llStartTime);
  EXPECT_NEAR(static_cast<double>(length), static_cast<double>(span), static_cast<double>(Period(*f)));
}

// Located I pictures are whole frames: the first field of an I frame, at
// that frame's decode time; the next and the previous I picture step a GOP.
TEST_P(FieldPicturesStream, LocatedIPicturesAreFirstFields) {
  const auto [f, c] = GetParam();
  if (c == Container::Elementary) GTEST_SKIP() << "elementary video locates GOPs";
  const std::string path = fieldcoded::MakeFile(*f, c);
  ASSERT_FALSE(path.empty());
  Opened o;
  ASSERT_TRUE(o.Open(path));
  std::vector<LONGLONG> keys;  // decode times of the I frames
  for (const Packet &p : Packets(path))
    if (p.key) keys.push_back(p.dts >= 0 ? p.dts : p.pts);
  ASSERT_GE(keys.size(), 3u);
  const int firstParity = f->options.topFirst ? 1 : 2;
  for (size_t k = 0; k + 1 < keys.size(); ++k) {
    SCOPED_TRACE("I frame " + std::to_string(k));
    // A target a little after the I frame's time lands on it.
    LONGLONG time = keys[k] + Period(*f) / 2;
    MPEGUNITPOS at{};
    o.reader->Seek(o.video->llFirstPackPos, 0);
    ASSERT_TRUE(o.info.LocatePSStream(o.reader.get(), o.video, &time, &at, 0, true));
    PictureAt p = o.At(at);
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.structure, firstParity);
    EXPECT_EQ(time, keys[k]);

    LONGLONG nextTime = 0;
    MPEGUNITPOS next = at;
    o.reader->Seek(at.llPackPos, 0);
    ASSERT_TRUE(o.info.FindNextIPicture(o.reader.get(), o.video, &nextTime, &next));
    p = o.At(next);
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.structure, firstParity);
    EXPECT_EQ(nextTime, keys[k + 1]);

    LONGLONG previousTime = 0;
    MPEGUNITPOS previous = next;
    o.reader->Seek(next.llPackPos, 0);
    ASSERT_TRUE(o.info.FindPreviousIPicture(o.reader.get(), o.video, &previousTime, &previous));
    EXPECT_EQ(previous.llPacketPos, at.llPacketPos);
    EXPECT_EQ(previous.llUnitOffset, at.llUnitOffset);
    EXPECT_EQ(previousTime, keys[k]);
  }
}

using Case = std::pair<const Fixture *, Container>;
const Case kCases[] = {{&kTop, Container::Elementary},        {&kTop, Container::Program},
                       {&kTop, Container::Transport},         {&kTop, Container::ProgramKeyStamps},
                       {&kBottom, Container::Program},        {&kBottom, Container::Transport},
                       {&kBottom, Container::ProgramKeyStamps}, {&kIntraPairs, Container::Program},
                       {&kIntraPairs, Container::Transport},  {&kIntraPairs, Container::ProgramKeyStamps}};

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  const char *kinds[] = {"Elementary", "Program", "Transport", "ProgramKeyStamps"};
  return info.param.first->name + std::string(kinds[static_cast<int>(info.param.second)]);
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldPicturesStream, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
