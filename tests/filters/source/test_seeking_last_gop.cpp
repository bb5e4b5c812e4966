// A time seek into the last, short GOP of an elementary stream lands on that
// GOP's I picture (ffprobe gives its time and byte position), not at the
// start of the file.
#include <sstream>

#include "source_test_support.h"

using namespace sourcetest;

namespace {

struct KeyPicture {
  double time = -1;  // seconds
  LONGLONG pos = -1;
};

std::vector<KeyPicture> KeyPictures(const std::string &path) {
  std::vector<KeyPicture> keys;
  std::istringstream in(trellant::test::RunCapture(
      "ffprobe -v error -show_entries packet=dts_time,pos,flags -of csv=p=0 " + trellant::test::ShellQuote(path) +
      " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string item; std::getline(fields, item, ',');) f.push_back(item);
    if (f.size() < 3 || f[2].find('K') == std::string::npos) continue;
    keys.push_back({std::atof(f[0].c_str()), std::atoll(f[1].c_str())});
  }
  return keys;
}

class SeekingLastGop : public SourceGraphTest {};

TEST_F(SeekingLastGop, TimeSeekIntoTheLastShortGopLandsOnItsIPicture) {
  ASSERT_TRUE(RequireMedia("mpeg2_progressive.m2v"));
  const std::string path = MediaPath("mpeg2_progressive.m2v");
  const std::vector<KeyPicture> keys = KeyPictures(path);
  ASSERT_GE(keys.size(), 2u);
  const KeyPicture last = keys.back();
  AddSource(path);
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  // The last I picture's time as the filter gives it (display time: its
  // GOP's time plus its temporal reference), reached by stepping from 0; a
  // step forward from it reaches the end of the file, and stays there.
  LONGLONG stepped = 0, previous = -1, reached = 0;
  for (int i = 0; i < 50 && reached != previous; ++i) {
    previous = reached;
    ASSERT_EQ(seeking->SetPositions(&reached, 0x8100000A, nullptr, 0), S_OK);
    if (reached < duration) stepped = reached;
  }
  EXPECT_EQ(duration, reached) << "a step from the last GOP does not reach the end";
  EXPECT_NEAR(last.time, stepped / 1e7, 0.121) << "within three pictures of its decode time";
  // Between the last I picture and the end of the file.
  const LONGLONG asked = static_cast<LONGLONG>(last.time * 1e7) + 600000;
  ASSERT_LT(asked, duration);
  for (LONGLONG time : {asked, static_cast<LONGLONG>(last.time * 1e7)}) {
    SCOPED_TRACE(time);
    LONGLONG value = time;
    ASSERT_EQ(seeking->SetPositions(&value, 0x00000009, nullptr, 0), S_OK);
    EXPECT_EQ(stepped, value) << "landed at " << value / 1e7 << " s";
    ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    LONGLONG bytes = -1;
    EXPECT_EQ(seeking->GetCurrentPosition(&bytes), S_OK);
    EXPECT_EQ(last.pos, bytes);
    ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  }
}

}  // namespace
