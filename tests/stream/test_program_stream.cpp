// Program stream parser: packet reads forward and backward, system header
// bounds, navigation packets, the start-code search, and DVD title sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "stream/MpegInformation.h"
#include "stream/ProgramStreamParser.h"
#include "stream/StartCodeSearch.h"
#include "stream_oracle.h"

namespace {

using Bytes = std::vector<BYTE>;

// MPEG-1 pack header with SCR 0 and a mux rate.
Bytes Pack1() { return {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x83}; }

// MPEG-1 packet: stream id, optional STD field, PTS flag, payload.
Bytes Packet1(BYTE id, const Bytes &payload, bool std = false) {
  // The optional STD field 0x60 0x01 has its scale bit set and size 1, so its buffer bound is 1 ×
  // 1,024. The single 0x0F byte marks a header with no time stamps.
  Bytes header;
  if (std) header.insert(header.end(), {0x40 | 0x20, 0x01});
  header.push_back(0x0F);
  // The packet length counts everything after the length field, for example 1 + 100 = 101 for a
  // 100-byte payload without STD field.
  int length = static_cast<int>(header.size() + payload.size());
  Bytes p = {0, 0, 1, id, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Values wrap modulo 256, so Filled(50, 200) runs 200..249 and then 0..43.
Bytes Filled(size_t n, BYTE start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(start + i);
  return b;
}

// The record is zeroed before InitMpegStreamInfo fills in its markers.
MPEGSTREAMINFO Record(BYTE id, BYTE sub = 0) {
  MPEGSTREAMINFO r{};
  InitMpegStreamInfo(&r, id, sub);
  return r;
}

// Each read returns bytes from one packet only. A 60-byte request takes the first 60 of the
// 100-byte payload, the next takes only the remaining 40, and a size of 0 takes the whole 50-byte
// second packet.
TEST(ProgramStreamParser, PartialReadsFinishThePacketFirst) {
  Bytes file = Concat({Pack1(), Packet1(0xE0, Filled(100, 0)), Packet1(0xE0, Filled(50, 200)), Pack1()});
  CMemoryStream reader(file.data(), file.size());
  CProgramStreamParser parser(&reader);
  MPEGSTREAMINFO video = Record(0xE0);
  BYTE out[CMpegParser::kMaxPayload];
  EXPECT_EQ(parser.ReadStreamData(out, 60, &video), 60);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(parser.GetPayloadOffset(), 0);
  // Only 40 bytes remain in the first packet, so the read stops there instead of taking 20 bytes
  // from the next one. The payload offset then shows the read began 60 bytes into the packet.
  EXPECT_EQ(parser.ReadStreamData(out, 60, &video), 40);
  EXPECT_EQ(out[0], 60);
  EXPECT_EQ(parser.GetPayloadOffset(), 60);
  EXPECT_EQ(parser.ReadStreamData(out, 0, &video), 50);
  EXPECT_EQ(out[0], 200);
  // The trailing pack header holds no packet of this stream, so the read ends with 0.
  EXPECT_EQ(parser.ReadStreamData(out, 0, &video), 0);
  // The mux rate is taken from bytes 0x80 0x1B 0x83: (0 << 15 | 27 << 7 | 65) = 3,521 units of 50
  // bytes, which is 176,050.
  EXPECT_EQ(parser.GetProgramMuxRate(), ((0x80 & 0x7F) << 15 | 0x1B << 7 | 0x83 >> 1) * 50u);
}

TEST(ProgramStreamParser, BackwardReadsMirrorForwardReads) {
  ASSERT_MEDIA("svcd.mpg");
  CMpegInformation info;
  ASSERT_EQ(info.Open(stream_oracle::Wide(MediaPath("svcd.mpg")).c_str()), S_OK);
  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  for (int s = 0; s < info.GetStreamCount(); ++s) {
    const MPEGSTREAMINFO *record = info.GetStream(s);
    std::vector<std::pair<LONGLONG, LONG>> forward, backward;
    reader->Seek(0, 0);
    std::unique_ptr<CMpegParser> parser(info.CreateParser(reader.get()));
    // A null buffer with size 0 still reports each packet's payload length, which is enough to
    // pair lengths with PES positions.
    for (LONG n; (n = parser->ReadStreamData(nullptr, 0, record)) > 0;) forward.push_back({parser->GetPesPosition(), n});
    reader->Seek(0, 2);
    reader->Seek(info.GetFileSize(), 0);
    parser.reset(info.CreateParser(reader.get()));
    for (LONG n; (n = parser->ReadStreamDataBackward(nullptr, record)) > 0;)
      backward.push_back({parser->GetPesPosition(), n});
    // Backward reading must end exactly at the first packet. The reversed list must then equal the
    // forward list position for position.
    EXPECT_TRUE(parser->IsAtStart());
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward) << "stream " << s;
    // More than ten packets per stream keep the comparison from passing on a nearly empty stream.
    EXPECT_GT(forward.size(), 10u);
  }
}

TEST(ProgramStreamParser, SystemHeaderBounds) {
  Bytes system = {0, 0, 1, 0xBB, 0, 12, 0x80, 0x1B, 0x83, 0x04, 0xE1, 0xFF,
                  0xB8, 0xC0, 32,  // 32 x 128 = 4,096
                  0xE0, 0xE0, 232};  // 232 x 1,024 = 237,568
  Bytes file = Concat({Pack1(), system, Packet1(0xE0, Filled(64, 1)), Packet1(0xC0, Filled(64, 2)),
                       Packet1(0xC1, Filled(64, 3), true), Pack1()});
  CMemoryStream reader(file.data(), file.size());
  CProgramStreamParser parser(&reader);
  CTaskMemList list(FreeMpegStreamInfoItem);
  ASSERT_EQ(parser.EnumerateStreams(&list, 100), 3);
  auto at = [&](int i) { return static_cast<MPEGSTREAMINFO *>(list.GetAt(i)); };
  EXPECT_EQ(at(0)->dwStreamId, 0x1E0u);
  EXPECT_EQ(at(0)->dwBufferBound, 237568u);
  EXPECT_EQ(at(1)->dwStreamId, 0x1C0u);
  // Stream 0xC0 has no entry of its own, so its bound comes from the 0xB8 entry, which covers all
  // audio streams.
  EXPECT_EQ(at(1)->dwBufferBound, 4096u);
  EXPECT_EQ(at(2)->dwStreamId, 0x1C1u);
  EXPECT_EQ(at(2)->dwBufferBound, 1024u);  // its own P-STD field wins
}

// Navigation packets shorter than their tables are read as far as they go.
TEST(ProgramStreamParser, ShortNavigationPackets) {
  for (int length : {1, 2, 10, 300, 420}) {
    SCOPED_TRACE(length);
    // The first payload byte is 1, and the other length − 1 bytes form the data counted in cbData.
    Bytes nav = {0, 0, 1, 0xBF, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length), 1};
    Bytes data = Filled(static_cast<size_t>(length - 1), 0x11);
    nav.insert(nav.end(), data.begin(), data.end());
    Bytes file = Concat({nav, Pack1()});
    CMemoryStream reader(file.data(), file.size());
    CProgramStreamParser parser(&reader);
    // The read starts just past the 4-byte start code, at the length field.
    reader.Seek(4, 0);
    EXPECT_EQ(parser.ReadNavigationPacket(), 1);
    ASSERT_TRUE(parser.GetDsi());
    EXPECT_EQ(parser.GetDsi()->cbData, static_cast<DWORD>(length - 1));
    if (length - 1 < 418) {
      EXPECT_EQ(parser.GetDsi()->a_synca[7], 0);  // beyond the data
    }
    // Every length, even 1, leaves the reader right after the packet, at the following pack
    // header.
    EXPECT_EQ(reader.Tell(), static_cast<LONGLONG>(nav.size()));
  }
}

TEST(ProgramStreamParser, StartCodeAcrossTwoReads) {
  // 1,998 bytes, then a sequence header code across the 2,000-byte read boundary.
  Bytes payload = Filled(1998, 0x40);
  // Setting bit 6 keeps every filler byte non-zero, so no false 00 00 01 prefix can form before
  // the real code.
  for (auto &b : payload) b |= 0x40;
  payload.insert(payload.end(), {0, 0, 1, 0xB3, 9, 9});
  Bytes file = Concat({Pack1(), Packet1(0xE0, payload), Pack1()});
  CMemoryStream reader(file.data(), file.size());
  CProgramStreamParser parser(&reader);
  MPEGSTREAMINFO video = Record(0xE0);
  // The result is the code's offset within the payload, 1998. Its four bytes straddle the
  // 2,000-byte boundary.
  EXPECT_EQ(parser.FindStartCode(MakeStartCode(0xB3), &video, true), 1998);
  // The PES position is 12, just past the 12-byte pack header.
  EXPECT_EQ(parser.GetPesPosition(), 12);
}

// A DVD title set's IFO declares the streams; the scan ends once they are seen.
TEST(DvdTitleSetScan, EndsEarlyWithTheIfo) {
  const char *vob = "dvdset/VIDEO_TS/VTS_01_1.VOB";
  ASSERT_MEDIA(vob);
  namespace fs = std::filesystem;
  std::string alone = ::testing::TempDir() + "noifo_VTS_01_1.VOB";
  // The copy sits alone in the temp directory with no IFO beside it, so the stream count must come
  // from a full scan.
  fs::copy_file(MediaPath(vob), alone, fs::copy_options::overwrite_existing);

  // Bytes read through the analyser's readers.
  struct CountingInfo : CMpegInformation {
    LONGLONG bytes = 0;
    struct Counter : CBufferedStream {
      std::unique_ptr<CBufferedStream> inner;
      LONGLONG *bytes;
      LONGLONG GetLength() override { return inner->GetLength(); }
      // Every byte read through the wrapped reader is added to the owner's counter.
      bool RawRead(void *b, DWORD n, DWORD *got) override {
        *got = inner->Read(b, n);
        *bytes += *got;
        return true;
      }
      LONGLONG RawSeek(LONGLONG o, int origin) override { return inner->Seek(o, origin); }
    };
    // Each reader the analyser creates is wrapped so that its reads are counted. The Counter owns
    // the inner reader, and a null reader passes through unwrapped.
    CBufferedStream *CreateReader() override {
      CBufferedStream *file = CMpegInformation::CreateReader();
      if (!file) return nullptr;
      auto *c = new Counter;
      c->inner.reset(file);
      c->bytes = &bytes;
      return c;
    }
  };
  CountingInfo withIfo, without;
  ASSERT_EQ(withIfo.Open(stream_oracle::Wide(MediaPath(vob)).c_str()), S_OK);
  ASSERT_EQ(without.Open(stream_oracle::Wide(alone).c_str()), S_OK);
  EXPECT_EQ(withIfo.GetStreamCount(), without.GetStreamCount());
  // With the IFO the scan ends as soon as the declared streams are seen, so it reads fewer bytes
  // for the same stream count.
  EXPECT_LT(withIfo.bytes, without.bytes);
  BYTE attributes[8];
  EXPECT_EQ(withIfo.GetDvdStreamAttributes(attributes, 0), 2);
  EXPECT_EQ(withIfo.GetDvdStreamAttributes(attributes, 1), 8);
  // Without the IFO no DVD attributes exist, and the call returns -1.
  EXPECT_EQ(without.GetDvdStreamAttributes(attributes, 0), -1);
  fs::remove(alone);
}

}  // namespace
