// IStreamDataSource::FillBuffer, driven through the single-picture request by
// a stand-in decoder (still_decoder_stub.cpp) that keeps anything from no
// byte to the whole work buffer unread between calls: every call appends at
// most what one call may and what the buffer has room for, the unread bytes
// survive, and the bytes handed out are the video stream, none lost or
// doubled (ffmpeg's copy of the stream is the oracle).
#include "source_test_support.h"
#include "still_decoder_stub.h"

using namespace sourcetest;

namespace {

struct FillFixture {
  const char *name;
  bool elementary;  // the file is the video stream itself
};

void PrintTo(const FillFixture &f, std::ostream *os) { *os << f.name; }

class FillBufferTest : public ::testing::TestWithParam<FillFixture> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(RegisterSource(), S_OK);
    // The stand-in takes the decoder's class for this test only.
    ASSERT_EQ(CallServer("StillDecoderStub.so", "DllRegisterServer"), S_OK);
    char tmpl[] = "/tmp/nerithon-fill-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override {
    CallServer("StillDecoderStub.so", "DllUnregisterServer");
    CoUninitialize();
    trellant::test::RunCapture("rm -rf " + trellant::test::ShellQuote(dir));
  }
  std::string dir;
};

TEST_P(FillBufferTest, AppendsWithinTheRoomAndLosesNoByte) {
  ASSERT_TRUE(RequireMedia(GetParam().name));
  const std::string path = MediaPath(GetParam().name);
  auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
  ASSERT_TRUE(filter);
  ASSERT_EQ(Query<IFileSourceFilter>(filter, IID_IFileSourceFilter)->Load(W(path).c_str(), nullptr), S_OK);
  auto information = Query<IMpegInformation>(filter, IID_IMpegInformation);
  ASSERT_TRUE(information);

  std::vector<BYTE> buffer(16 << 20);
  DWORD size = static_cast<DWORD>(buffer.size());
  ASSERT_EQ(information->GetPicture(&size, buffer.data()), S_OK);
  ASSERT_GE(size, sizeof(StillStubReport));
  StillStubReport report;
  std::memcpy(&report, buffer.data(), sizeof(report));
  EXPECT_GT(report.calls, 20u);
  EXPECT_GT(report.fullCalls, 0u) << "no call was made with a full buffer";
  EXPECT_EQ(report.failures, 0u);
  EXPECT_EQ(report.notAtStart, 0u);
  EXPECT_EQ(report.outOfBounds, 0u);
  EXPECT_EQ(report.overFilled, 0u);
  EXPECT_EQ(report.unreadLost, 0u);
  EXPECT_EQ(report.bytesAtEnd, 0u);
  ASSERT_EQ(size, sizeof(report) + report.bytes);
  const std::vector<BYTE> got(buffer.begin() + sizeof(report), buffer.begin() + size);

  std::vector<BYTE> want;
  if (GetParam().elementary) {
    want = ReadFileBytes(path);
  } else {
    const std::string out = dir + "/video.bin";
    trellant::test::RunCapture("ffmpeg -v error -nostdin -y -i " + trellant::test::ShellQuote(path) +
                               " -map 0:v:0 -c copy -f mpeg2video " + trellant::test::ShellQuote(out) + " 2>&1");
    want = ReadFileBytes(out);
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes handed out are not the video stream";
}

INSTANTIATE_TEST_SUITE_P(Containers, FillBufferTest,
                         ::testing::Values(FillFixture{"svcd.mpg", false}, FillFixture{"ts_one_program.ts", false},
                                           FillFixture{"mpeg2_progressive.m2v", true}),
                         [](const ::testing::TestParamInfo<FillFixture> &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
