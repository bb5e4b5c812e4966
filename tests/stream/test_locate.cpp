// Locate: time to position and back, I pictures, durations across the wrap.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "stream/Clock33.h"
#include "stream/MpegInformation.h"
#include "stream/MpegUnitReader.h"
#include "stream/StartCodeSearch.h"
#include "stream_oracle.h"

namespace {

struct Opened {
  CMpegInformation info;
  std::unique_ptr<CBufferedStream> reader;
  bool Open(const char *name) {
    if (!HaveMedia(name)) {
      ADD_FAILURE() << "fixture missing: " << name << " (run scripts/make-media.sh)";
      return false;
    }
    if (info.Open(stream_oracle::Wide(MediaPath(name)).c_str()) != S_OK) return false;
    reader.reset(info.CreateReader());
    for (int i = 0; i < info.GetStreamCount(); ++i) {
      info.FindStreamStart(reader.get(), info.GetStream(i));
      info.FindStreamEnd(reader.get(), info.GetStream(i));
    }
    return true;
  }
  // The first bytes of the stream at a located unit.
  std::vector<BYTE> BytesAt(const MPEGSTREAMINFO *record, const MPEGUNITPOS &at, LONG n = 8) {
    std::unique_ptr<CMpegParser> parser(info.CreateParser(reader.get()));
    std::vector<BYTE> out(n);
    out.resize(mpeg_internal::ReadAtUnit(parser.get(), record, at.llPackPos, at.llPacketPos, at.llUnitOffset,
                                         out.data(), n));
    return out;
  }
  bool IsIPicture(const MPEGSTREAMINFO *record, const MPEGUNITPOS &at) {
    std::vector<BYTE> b = BytesAt(record, at);
    return b.size() >= 6 && mpeg_internal::IsCode(b.data(), 0x00) && ((b[5] >> 3) & 7) == 1;
  }
};

// Video of a program stream and a transport stream: a located I picture
// lies within one GOP of the target, and locating its time again lands on it.
class LocateVideo : public ::testing::TestWithParam<const char *> {};

TEST_P(LocateVideo, TimeToPictureAndBack) {
  Opened f;
  ASSERT_TRUE(f.Open(GetParam()));
  MPEGSTREAMINFO *video = f.info.GetStream(f.info.GetFirstVideoIndex());
  ASSERT_TRUE(video);
  const LONGLONG gop = 18 * 3600;  // the fixtures' GOPs are at most 18 frames at 25 fps
  for (double seconds : {0.3, 1.0, 1.7, 2.5}) {
    SCOPED_TRACE(seconds);
    LONGLONG target = WrapClock33(video->llStartTime + static_cast<LONGLONG>(seconds * 90000));
    LONGLONG time = target;
    MPEGUNITPOS at{};
    f.reader->Seek(video->llFirstPackPos, 0);
    ASSERT_TRUE(f.info.LocatePSStream(f.reader.get(), video, &time, &at, 0, true));
    EXPECT_TRUE(f.IsIPicture(video, at));
    EXPECT_LE(Clock33Distance(time, target), gop);
    // The same time again gives the same picture.
    LONGLONG again = time;
    MPEGUNITPOS at2{};
    f.reader->Seek(video->llFirstPackPos, 0);
    ASSERT_TRUE(f.info.LocatePSStream(f.reader.get(), video, &again, &at2, 0, true));
    EXPECT_EQ(at2.llPacketPos, at.llPacketPos);
    EXPECT_EQ(at2.llUnitOffset, at.llUnitOffset);
    EXPECT_EQ(again, time);

    // Next I picture: one GOP later; previous from there: back here.
    LONGLONG nextTime = 0;
    MPEGUNITPOS next = at;
    f.reader->Seek(at.llPackPos, 0);
    if (f.info.FindNextIPicture(f.reader.get(), video, &nextTime, &next) && seconds < 2.0) {
      EXPECT_TRUE(f.IsIPicture(video, next));
      LONGLONG step = WrapClock33(nextTime - time);
      EXPECT_GT(step, 0);
      EXPECT_LE(step, gop);
      EXPECT_EQ(step % 3600, 0);
      LONGLONG prevTime = 0;
      MPEGUNITPOS prev = next;
      f.reader->Seek(next.llPackPos, 0);
      ASSERT_TRUE(f.info.FindPreviousIPicture(f.reader.get(), video, &prevTime, &prev));
      EXPECT_EQ(prev.llPacketPos, at.llPacketPos);
      EXPECT_EQ(prev.llUnitOffset, at.llUnitOffset);
      EXPECT_EQ(prevTime, time);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, LocateVideo,
                         ::testing::Values("svcd.mpg", "dvd_ac3.vob", "ts_one_program.ts", "ps_wrap.mpg", "ts_wrap.ts"),
                         [](const auto &info) {
                           std::string n = info.param;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(Locate, BeyondTheEndGivesTheEndAndTheLastIPicture) {
  Opened f;
  ASSERT_TRUE(f.Open("svcd.mpg"));
  MPEGSTREAMINFO *video = f.info.GetStream(0);
  LONGLONG time = WrapClock33(video->llEndTime + 10 * 90000);
  MPEGUNITPOS at{};
  f.reader->Seek(video->llFirstPackPos, 0);
  EXPECT_FALSE(f.info.LocatePSStream(f.reader.get(), video, &time, &at, 0, true));
  EXPECT_TRUE(f.IsIPicture(video, at));
  EXPECT_GT(at.llPackPos, f.info.GetFileSize() / 2);
}

TEST(Locate, NegativePositionIsReportedNotShown) {
  Opened f;
  ASSERT_TRUE(f.Open("svcd.mpg"));
  std::u16string text, caption;
  f.info.SetMessageSink([&](LPCWSTR t, LPCWSTR c) {
    text = t;
    caption = c;
  });
  LONGLONG time = 90000;
  MPEGUNITPOS at{1, 2, 3};
  EXPECT_FALSE(f.info.LocatePSStream(f.reader.get(), f.info.GetStream(0), &time, &at, -1, true));
  EXPECT_EQ(text, u"Invalid locate");
  EXPECT_EQ(caption, u"LocatePSStream");
  EXPECT_EQ(time, 90000);
  EXPECT_EQ(at.llPackPos, 1);
}

// Audio of each kind: the located unit is a frame's sync word, the frame
// whose time is nearest the target (an AC-3 or DTS format block is never
// read as an MPEG audio header).
struct AudioLocate {
  const char *file;
  std::vector<BYTE> sync;
  std::vector<BYTE> mask;
};

class LocateAudio : public ::testing::TestWithParam<AudioLocate> {};

TEST_P(LocateAudio, FrameNearestTheTarget) {
  const AudioLocate &c = GetParam();
  Opened f;
  ASSERT_TRUE(f.Open(c.file));
  MPEGSTREAMINFO *audio = f.info.GetStream(f.info.GetFirstAudioIndex());
  ASSERT_TRUE(audio);
  LONGLONG unit = CMpegInformation::UnitDuration(audio, true);
  ASSERT_GT(unit, 0);
  for (double seconds : {0.5, 1.25, 2.0}) {
    SCOPED_TRACE(seconds);
    LONGLONG target = audio->llStartTime + static_cast<LONGLONG>(seconds * 90000);
    LONGLONG time = target;
    MPEGUNITPOS at{};
    f.reader->Seek(audio->llFirstPackPos, 0);
    ASSERT_TRUE(f.info.LocatePSStream(f.reader.get(), audio, &time, &at, 0, true));
    EXPECT_LE(Clock33Distance(time, target), unit / 2 + 1);
    std::vector<BYTE> b = f.BytesAt(audio, at, static_cast<LONG>(c.sync.size()));
    ASSERT_EQ(b.size(), c.sync.size());
    for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i] & c.mask[i], c.sync[i]) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocateAudio,
                         ::testing::Values(AudioLocate{"svcd.mpg", {0xFF, 0xF0}, {0xFF, 0xF0}},
                                           AudioLocate{"dvd_ac3.vob", {0x0B, 0x77}, {0xFF, 0xFF}},
                                           AudioLocate{"dvd_dts.vob", {0x7F, 0xFE, 0x80, 0x01},
                                                       {0xFF, 0xFF, 0xFF, 0xFF}}),
                         [](const ::testing::TestParamInfo<AudioLocate> &info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

TEST(Locate, HeadersBeforeAPicture) {
  Opened f;
  ASSERT_TRUE(f.Open("dvd_ac3.vob"));
  MPEGSTREAMINFO *video = f.info.GetStream(0);
  LONGLONG time = WrapClock33(video->llStartTime + 90000);
  MPEGUNITPOS at{};
  f.reader->Seek(video->llFirstPackPos, 0);
  ASSERT_TRUE(f.info.LocatePSStream(f.reader.get(), video, &time, &at, 0, true));
  MPEGUNITPOS header = at;
  ASSERT_TRUE(f.info.FindHeadersBeforePicture(f.reader.get(), video, &header));
  std::vector<BYTE> b = f.BytesAt(video, header, 4);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_TRUE(mpeg_internal::IsCode(b.data(), 0xB3) || mpeg_internal::IsCode(b.data(), 0xB8));
}

TEST(Locate, ElementaryVideoGop) {
  Opened f;
  ASSERT_TRUE(f.Open("mpeg2_progressive.m2v"));
  LONGLONG time = 10000000;  // 1 s in 100 ns
  LONGLONG position = f.info.LocateVideoGop(f.reader.get(), &time, 0, true);
  ASSERT_GT(position, 0);
  f.reader->Seek(position, 0);
  BYTE b[6];
  ASSERT_EQ(f.reader->Read(b, 6), 6u);
  EXPECT_TRUE(mpeg_internal::IsCode(b, 0x00));
  EXPECT_LE(time, 10000000);
  EXPECT_GT(time, 10000000 - 12 * 400000);
}

// From a later GOP the search steps back GOP by GOP to the last one before
// the target (each step must move: a GOP found at the starting point is the
// one already held).
TEST(Locate, ElementaryVideoGopStepsBack) {
  Opened f;
  ASSERT_TRUE(f.Open("mpeg2_progressive.m2v"));  // GOPs of 12 frames: 0, 0.48, 0.96, 1.44 s
  std::vector<LONGLONG> gops;
  f.reader->Seek(0, 0);
  while (SeekToStartCode(f.reader.get(), MakeStartCode(0xB8), false)) gops.push_back(f.reader->Tell() - 4);
  ASSERT_GE(gops.size(), 4u);
  LONGLONG time = 5000000;  // 0.5 s: inside the second GOP
  LONGLONG position = f.info.LocateVideoGop(f.reader.get(), &time, gops[2], true);
  EXPECT_GT(position, gops[1]);
  EXPECT_LT(position, gops[2]);
  // The GOP at 0.48 s plus the temporal reference of the picture behind it.
  EXPECT_GE(time, 4800000);
  EXPECT_LT(time, 4800000 + 3 * 400000);
}

TEST(Locate, ElementaryAudioFrame) {
  Opened f;
  ASSERT_TRUE(f.Open("mp2_48000.mp2"));
  LONGLONG time = 15000000;  // 1.5 s
  LONGLONG position = f.info.LocateAudioFrame(f.reader.get(), &time, -1);
  ASSERT_GT(position, 0);
  EXPECT_EQ(position % 576, 0);  // 192 kbit/s at 48 kHz: 576-byte frames
  EXPECT_NEAR(static_cast<double>(time), 15000000.0, 240000.0);
}

// A long time over a large file: the time-to-position estimate must not
// overflow (the product of the two exceeds 64 bits).
TEST(Locate, ElementaryAudioFrameFromAFarTime) {
  Opened f;
  ASSERT_TRUE(f.Open("mp2_48000.mp2"));
  MPEGSTREAMINFO *audio = f.info.GetStream(0);
  audio->llStartTime = 0;
  audio->llEndTime = (1LL << 33) - 1;
  audio->llLastPackPos = 1LL << 40;
  LONGLONG time = ClockToRefTime(1LL << 32);
  LONGLONG position = f.info.LocateAudioFrame(f.reader.get(), &time, -1);
  EXPECT_EQ(position, 1LL << 40);  // estimated past the data: the stream's end
  EXPECT_EQ(time, ClockToRefTime(audio->llEndTime));
}

// A picture far larger than any fixed buffer: the walks back from its end
// still find the I picture and the headers in front of it.
TEST(Locate, PicturesLargerThanAnyBuffer) {
  using Bytes = std::vector<BYTE>;
  auto pack = []() { return Bytes{0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x83}; };
  auto packet = [](const Bytes &payload, LONGLONG pts) {
    Bytes header;
    if (pts >= 0)
      header = {static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
                static_cast<BYTE>((pts >> 14) | 1), static_cast<BYTE>(pts >> 7), static_cast<BYTE>((pts << 1) | 1)};
    else
      header = {0x0F};
    int length = static_cast<int>(header.size() + payload.size());
    Bytes p = {0, 0, 1, 0xE0, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
    p.insert(p.end(), header.begin(), header.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  Bytes first = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18,  // 352x288, 25 fps
                 0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00,                           // GOP 00:00:00:00
                 0, 0, 1, 0x00, 0x00, 0x08};                                      // I picture
  Bytes filler(2000, 0x55);
  Bytes file;
  auto add = [&](const Bytes &b) { file.insert(file.end(), b.begin(), b.end()); };
  add(pack());
  add(packet(first, 90000));
  for (int i = 0; i < 400; ++i) {  // 800 KB of one picture
    add(pack());
    add(packet(filler, -1));
  }
  Bytes last = {0, 0, 1, 0x00, 0x00, 0x10, 0x55, 0x55};  // P picture
  add(pack());
  add(packet(last, 93600));
  add(pack());
  add(packet(filler, -1));
  std::string path = ::testing::TempDir() + "large_picture.mpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());

  CMpegInformation info;
  ASSERT_EQ(info.Open(stream_oracle::Wide(path).c_str()), S_OK);
  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  MPEGSTREAMINFO *video = info.GetStream(0);
  ASSERT_TRUE(info.FindStreamStart(reader.get(), video));
  ASSERT_TRUE(info.FindStreamEnd(reader.get(), video));
  EXPECT_EQ(video->llStartTime, 90000);
  EXPECT_EQ(video->llEndTime, 93600 + 3600);

  MPEGUNITPOS at = {video->llLastPackPos, video->llLastPacketPos, video->llLastUnitOffset};
  LONGLONG time = 0;
  reader->Seek(at.llPackPos, 0);
  ASSERT_TRUE(info.FindPreviousIPicture(reader.get(), video, &time, &at));
  EXPECT_EQ(at.llPacketPos, 12);
  EXPECT_EQ(at.llUnitOffset, 20);
  EXPECT_EQ(time, 90000);
  ASSERT_TRUE(info.FindHeadersBeforePicture(reader.get(), video, &at));
  EXPECT_EQ(at.llUnitOffset, 0);  // the sequence header

  // Without any I picture the searches give up instead of calling each other for ever.
  ASSERT_EQ(file[48], 0x08);
  file[48] = 0x10;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(file.data()), file.size());
  CMpegInformation noI;
  ASSERT_EQ(noI.Open(stream_oracle::Wide(path).c_str()), S_OK);
  std::unique_ptr<CBufferedStream> r2(noI.CreateReader());
  MPEGSTREAMINFO *v2 = noI.GetStream(0);
  noI.FindStreamStart(r2.get(), v2);
  noI.FindStreamEnd(r2.get(), v2);
  MPEGUNITPOS lastUnit = {v2->llLastPackPos, v2->llLastPacketPos, v2->llLastUnitOffset};
  EXPECT_FALSE(noI.FindPreviousIPicture(r2.get(), v2, &time, &lastUnit));
  MPEGUNITPOS firstUnit = {v2->llFirstPackPos, v2->llFirstPacketPos, v2->llFirstUnitOffset};
  EXPECT_FALSE(noI.FindNextIPicture(r2.get(), v2, &time, &firstUnit));
  std::remove(path.c_str());
}

// A time stamp names the first picture that starts in its packet: a picture
// start code split over two packets belongs to the earlier one, so it must
// not be counted after the later packet's stamp.
TEST(Locate, PictureCodeSplitOverTwoPackets) {
  using Bytes = std::vector<BYTE>;
  auto pack = []() { return Bytes{0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x83}; };
  auto packet = [](const Bytes &payload, LONGLONG pts) {
    Bytes header = {0x0F};
    if (pts >= 0)
      header = {static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
                static_cast<BYTE>((pts >> 14) | 1), static_cast<BYTE>(pts >> 7), static_cast<BYTE>((pts << 1) | 1)};
    int length = static_cast<int>(header.size() + payload.size());
    Bytes p = {0, 0, 1, 0xE0, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
    p.insert(p.end(), header.begin(), header.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &b : parts) all.insert(all.end(), b.begin(), b.end());
    return all;
  };
  const Bytes filler(100, 0x55);
  const Bytes head = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18,  // 352x288, 25 fps
                      0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00,                           // GOP
                      0, 0, 1, 0x00, 0x00, 0x08};                                      // I picture, 90000
  // Packet 1 ends inside the P picture's start code (decode time 93600);
  // packet 2's stamp names the I picture behind it (97200).
  const Bytes first = cat({head, filler, {0, 0, 1}});
  const Bytes second = cat({{0x00, 0x00, 0x10}, filler, {0, 0, 1, 0x00, 0x00, 0x08}, filler});
  const Bytes file = cat({pack(), packet(first, 90000), pack(), packet(second, 97200), pack(), packet(filler, -1)});
  std::string path = ::testing::TempDir() + "split_picture_code.mpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());

  CMpegInformation info;
  ASSERT_EQ(info.Open(stream_oracle::Wide(path).c_str()), S_OK);
  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  MPEGSTREAMINFO *video = info.GetStream(0);
  ASSERT_TRUE(info.FindStreamStart(reader.get(), video));
  ASSERT_TRUE(info.FindStreamEnd(reader.get(), video));
  const LONGLONG secondPes = 12 + 6 + 5 + static_cast<LONGLONG>(first.size()) + 12;

  MPEGUNITPOS at = {video->llFirstPackPos, video->llFirstPacketPos, 20};
  LONGLONG time = 0;
  ASSERT_TRUE(info.FindNextIPicture(reader.get(), video, &time, &at));
  EXPECT_EQ(at.llPacketPos, secondPes);
  EXPECT_EQ(at.llUnitOffset, 3 + 100);
  EXPECT_EQ(time, 97200);

  LONGLONG located = 97200;
  MPEGUNITPOS where{};
  reader->Seek(0, 0);
  ASSERT_TRUE(info.LocatePSStream(reader.get(), video, &located, &where, 0, true));
  EXPECT_EQ(where.llPacketPos, secondPes);
  EXPECT_EQ(located, 97200);

  LONGLONG back = 0;
  MPEGUNITPOS prev = where;
  ASSERT_TRUE(info.FindPreviousIPicture(reader.get(), video, &back, &prev));
  EXPECT_EQ(prev.llPacketPos, 12);  // the first I picture
  EXPECT_EQ(back, 90000);
  std::remove(path.c_str());
}

// Durations are taken the short way round the 33-bit clock.
TEST(Duration, AcrossTheClockWrap) {
  struct Kind2 : CMpegInformation {
    Kind2() { m_dwPacketType = MPEG_STREAM_SYSTEM; }
  } info;
  MPEGSTREAMINFO *r = info.AddStreamRecord(0xE0, 0);
  ASSERT_TRUE(r);
  r->llStartTime = 8589900000LL;
  r->llEndTime = 500;
  EXPECT_DOUBLE_EQ(info.GetStreamDuration(0), static_cast<double>(WrapClock33(500 - 8589900000LL)) / 90000.0);
  EXPECT_EQ(info.GetEarliestStart(), 0);
  info.UpdateEarliestStart();
  EXPECT_EQ(info.GetEarliestStart(), 8589900000LL);

  Opened f;
  ASSERT_TRUE(f.Open("ps_wrap.mpg"));
  EXPECT_GT(f.info.GetStream(0)->llStartTime, f.info.GetStream(0)->llEndTime);  // the clock wrapped
  EXPECT_NEAR(f.info.GetStreamDuration(0), 4.0, 0.041);
}

// Rates of 0 (reserved frame rate code, unknown sampling rate) never divide.
TEST(Duration, UnknownRatesAreNoUnit) {
  MPEGSTREAMINFO r{};
  InitMpegStreamInfo(&r, 0xE0, 0);
  EXPECT_EQ(CMpegInformation::UnitDuration(&r), 0);
  InitMpegStreamInfo(&r, 0xC0, 0);
  EXPECT_EQ(CMpegInformation::UnitDuration(&r), 0);
}

}  // namespace
