// Data behind leading bytes: MPEG audio files with ID3 tags (the source
// delivers the audio between the tags, never the tags themselves), and a
// transport stream behind junk (delivered as without it).
#include "source_test_support.h"

namespace {

using namespace sourcetest;

// An ID3v2.4 tag of bodySize bytes (one text frame, then padding) whose body
// holds bytes that look like an MPEG audio header, as cover art often does.
std::vector<BYTE> Id3v2Tag(size_t bodySize) {
  std::vector<BYTE> body(bodySize, 0);
  const char frame[] = "TIT2\0\0\0\x06\0\0\x03Title";
  std::memcpy(body.data(), frame, sizeof frame - 1);
  body[200] = 0xFF;
  body[201] = 0xFD;
  std::vector<BYTE> tag = {'I', 'D', '3', 4, 0, 0};
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<BYTE>((bodySize >> shift) & 0x7F));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

class Id3Delivery : public SourceGraphTest {};

TEST_F(Id3Delivery, TagsAreNotDelivered) {
  ASSERT_TRUE(RequireMedia("mp2_48000.mp2"));
  const std::vector<BYTE> audio = ReadFileBytes(MediaPath("mp2_48000.mp2"));
  std::vector<BYTE> file = Id3v2Tag(3000);
  file.insert(file.end(), audio.begin(), audio.end());
  std::vector<BYTE> v1(128, 0);
  std::memcpy(v1.data(), "TAGTitle", 8);
  file.insert(file.end(), v1.begin(), v1.end());
  const std::string path = dir + "/tagged.mp2";
  WriteFileBytes(path, file);

  AddSource(path);
  auto pins = OutputPins(source);
  ASSERT_EQ(pins.size(), 1u);
  MPEGSTREAMINFO record{};
  ASSERT_TRUE(PinRecord(pins[0], &record));
  EXPECT_EQ(record.llFirstPackPos, static_cast<LONGLONG>(3010));
  EXPECT_EQ(record.llLastPackPos, static_cast<LONGLONG>(3010 + audio.size()));
  FreeMpegStreamInfo(&record);
  ConnectSinks();
  RunToEnd();
  const std::vector<BYTE> got = Payload(sinks[0]);
  EXPECT_EQ(got.size(), audio.size());
  EXPECT_TRUE(got == audio) << "the delivered bytes are the audio between the tags";
}

class JunkDelivery : public SourceGraphTest {
 protected:
  std::vector<std::vector<BYTE>> DeliverAll(const std::string &path) {
    AddSource(path);
    ConnectSinks();
    RunToEnd();
    std::vector<std::vector<BYTE>> payloads;
    for (auto *sink : sinks) payloads.push_back(Payload(sink));
    // A fresh graph for the next file.
    for (harness::CTestSink *sink : sinks) {
      graph->RemoveFilter(sink);
      sink->Release();
    }
    sinks.clear();
    graph->RemoveFilter(source);
    source.Release();
    return payloads;
  }
};

TEST_F(JunkDelivery, TransportStreamBehindJunkDeliversAsWithout) {
  ASSERT_TRUE(RequireMedia("ts_junk.ts"));
  ASSERT_TRUE(RequireMedia("ts_one_program.ts"));
  const auto plain = DeliverAll(MediaPath("ts_one_program.ts"));
  const auto junk = DeliverAll(MediaPath("ts_junk.ts"));
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(junk.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_FALSE(plain[i].empty());
    EXPECT_TRUE(junk[i] == plain[i]) << "pin " << i;
  }
}

}  // namespace
