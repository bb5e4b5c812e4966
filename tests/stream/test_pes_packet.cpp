/*
 * Checks CPesPacket's header parsing on hand-built PES packets, read from a stream or given in
 * memory. FileCases pairs each MPEG-1, MPEG-2, LPCM and padding layout with the values expected
 * back, including the payload's offset from the start code. After parsing, the reader must stand
 * at that offset. Damaged headers must be refused with the reader moved forward, not back. Memory
 * packets can be completed by Append, and pre-parsed buffers can be copied into owned storage and
 * released.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream/CPesPacket.h"

namespace {

// The five-byte time stamp: the 4-bit prefix with bits 32–30, then two 15-bit halves, each group
// ending in a marker bit of 1.
void PutTime(std::vector<BYTE> &v, BYTE prefix, LONGLONG t) {
  v.push_back(static_cast<BYTE>(prefix << 4 | ((t >> 29) & 0x0E) | 1));
  v.push_back(static_cast<BYTE>(t >> 22));
  v.push_back(static_cast<BYTE>(((t >> 14) & 0xFE) | 1));
  v.push_back(static_cast<BYTE>(t >> 7));
  v.push_back(static_cast<BYTE>(((t << 1) & 0xFE) | 1));
}

// Start code, stream id, then the body; the length field is filled in.
std::vector<BYTE> Packet(BYTE id, const std::vector<BYTE> &body, int lengthOverride = -1) {
  std::vector<BYTE> p = {0, 0, 1, id, 0, 0};
  // A lengthOverride of 0 or more replaces the body size in the length field, so damaged packets
  // can claim fewer bytes than they carry.
  const int length = lengthOverride >= 0 ? lengthOverride : static_cast<int>(body.size());
  p[4] = static_cast<BYTE>(length >> 8);
  p[5] = static_cast<BYTE>(length);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

std::vector<BYTE> Payload(size_t n) {
  std::vector<BYTE> v(n);
  // Byte i is 0x40 + i, so a payload read from the right place begins with 0x40.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(0x40 + i);
  return v;
}

std::vector<BYTE> Cat(std::vector<BYTE> a, const std::vector<BYTE> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct FileCase {
  const char *name;
  int syntax;
  std::vector<BYTE> bytes;
  int streamId, subStreamId;
  LONGLONG pts, dts;
  LONG pstd;
  LONG payloadLength;
  LONGLONG payloadPos;
};

std::vector<FileCase> FileCases() {
  std::vector<FileCase> cases;
  {  // MPEG-1: 5 stuffing bytes, STD buffer with the scale bit, PTS
    // STD 0x60 0x10 has scale bit 1 and size 16, so 16 × 1024 bytes; the payload is at 6 + 5 + 2 +
    // 5 = 18.
    std::vector<BYTE> h = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x10};
    PutTime(h, 2, 90000);
    cases.push_back({"MPEG-1 stuffing STD PTS", 1, Packet(0xE0, Cat(h, Payload(100))), 0xE0, 0, 90000,
                     NO_TIMESTAMP, 16 * 1024, 100, 18});
  }
  {  // MPEG-1: STD without scale, PTS and DTS
    // Scale bit 0 and size 32 give 32 × 128; the PTS is the largest 33-bit value.
    std::vector<BYTE> h = {0x40, 0x20};
    PutTime(h, 3, 0x1FFFFFFFFLL);
    PutTime(h, 1, 12345);
    cases.push_back({"MPEG-1 PTS DTS", 1, Packet(0xC0, Cat(h, Payload(50))), 0xC0, 0, 0x1FFFFFFFFLL, 12345,
                     32 * 128, 50, 18});
  }
  cases.push_back({"MPEG-1 no time stamps", 1, Packet(0xC0, Cat({0xFF, 0x0F}, Payload(30))), 0xC0, 0,
                   NO_TIMESTAMP, NO_TIMESTAMP, -1, 30, 8});
  {  // MPEG-2: PTS only, header data length 10 (5 bytes of padding in the header)
    std::vector<BYTE> h = {0x81, 0x80, 10};
    PutTime(h, 2, 3600);
    h.insert(h.end(), 5, 0xFF);
    cases.push_back({"MPEG-2 PTS with header padding", 2, Packet(0xE0, Cat(h, Payload(40))), 0xE0, 0, 3600,
                     NO_TIMESTAMP, -1, 40, 19});
  }
  {  // MPEG-2: PTS, DTS and an extension with the P-STD field
    // Flags 0xC1 ask for PTS, DTS and the extension; 0x1E sets the P-STD flag, and 0x60 0x3A gives
    // scale 1, size 0x3A, so the payload is at 6 + 3 + 13 = 22.
    std::vector<BYTE> h = {0x81, 0xC1, 13};
    PutTime(h, 3, 7200);
    PutTime(h, 1, 3600);
    h.insert(h.end(), {0x1E, 0x60, 0x3A});
    cases.push_back({"MPEG-2 PTS DTS P-STD", 2, Packet(0xE0, Cat(h, Payload(10))), 0xE0, 0, 7200, 3600,
                     0x3A * 1024, 10, 22});
  }
  {  // DVD LPCM: the 6 private header bytes are kept, the payload starts 7 bytes after the header data
    std::vector<BYTE> h = {0x81, 0x80, 5};
    PutTime(h, 2, 900);
    // The third and fourth private bytes hold the first access unit pointer, 4.
    h.insert(h.end(), {0xA0, 0x07, 0x00, 0x04, 0x00, 0x01, 0x80});
    cases.push_back({"LPCM private header", 2, Packet(0xBD, Cat(h, Payload(64))), 0xBD, 0xA0, 900, NO_TIMESTAMP,
                     -1, 64, 21});
  }
  cases.push_back({"padding packet", 2, Packet(0xBE, std::vector<BYTE>(20, 0xFF)), 0xBE, 0, NO_TIMESTAMP,
                   NO_TIMESTAMP, -1, 20, 6});
  return cases;
}

TEST(CPesPacket, FileHeaders) {
  for (const FileCase &c : FileCases()) {
    CMemoryStream reader(c.bytes.data(), c.bytes.size());
    CPesPacket p(&reader, c.syntax);
    EXPECT_TRUE(p.IsValid()) << c.name;
    EXPECT_TRUE(p.IsHeaderParsed()) << c.name;
    EXPECT_EQ(c.streamId, p.GetStreamId()) << c.name;
    EXPECT_EQ(c.subStreamId, p.GetSubStreamId()) << c.name;
    EXPECT_EQ(c.pts, p.GetPts()) << c.name;
    EXPECT_EQ(c.dts, p.GetDts()) << c.name;
    EXPECT_EQ(c.pstd, p.GetPStdBufferSize()) << c.name;
    EXPECT_EQ(c.payloadLength, p.GetPayloadLength()) << c.name;
    EXPECT_EQ(c.payloadPos, p.GetPayloadPosition()) << c.name;
    EXPECT_EQ(c.payloadPos, reader.Tell()) << c.name;
    // The packet length is the length field's value: every byte after the six fixed ones.
    EXPECT_EQ(static_cast<LONG>(c.bytes.size() - 6), p.GetPacketLength()) << c.name;
  }
}

TEST(CPesPacket, LpcmPrivateHeaderBytes) {
  const auto c = FileCases()[5];
  CMemoryStream reader(c.bytes.data(), c.bytes.size());
  CPesPacket p(&reader, 2);
  ASSERT_EQ(6u, p.GetPrivateHeaderLength());
  // Index 0 is the byte after the sub-stream id.
  EXPECT_EQ(0x07, p.GetPrivateHeader()[0]);
  EXPECT_EQ(4, p.GetFirstAccessUnitPointer());
  EXPECT_EQ(0x80, p.GetPrivateHeader()[5]);
}

TEST(CPesPacket, DamagedHeadersAreRefusedAndNeverStepBack) {
  {  // header_data_length larger than the packet
    std::vector<BYTE> h = {0x81, 0x80, 0x40};
    PutTime(h, 2, 1);
    // The length field says 8, fewer than the 3 + 64 header bytes claimed.
    auto bytes = Packet(0xE0, Cat(h, Payload(200)), 8);
    CMemoryStream reader(bytes.data(), bytes.size());
    CPesPacket p(&reader, 2);
    EXPECT_FALSE(p.IsValid());
    EXPECT_FALSE(p.IsHeaderParsed());
    EXPECT_GT(reader.Tell(), 0);
    EXPECT_EQ(-1, p.GetPayloadLength());
  }
  {  // MPEG-1 stuffing running past the packet length
    auto bytes = Packet(0xC0, std::vector<BYTE>(40, 0xFF), 10);
    CMemoryStream reader(bytes.data(), bytes.size());
    CPesPacket p(&reader, 1);
    EXPECT_FALSE(p.IsHeaderParsed());
    EXPECT_GT(reader.Tell(), 0);
  }
  {  // LPCM private bytes beyond the packet length
    std::vector<BYTE> h = {0x81, 0x00, 0, 0xA0, 7, 0, 4};
    // Length 5 covers the three header bytes, the sub-stream id and one private byte, not all six.
    auto bytes = Packet(0xBD, Cat(h, Payload(10)), 5);
    CMemoryStream reader(bytes.data(), bytes.size());
    CPesPacket p(&reader, 2);
    EXPECT_FALSE(p.IsValid());
    EXPECT_GT(reader.Tell(), 0);
  }
  {  // no start code: the reader stays at the packet start
    const std::vector<BYTE> bytes = {0, 0, 2, 0xE0, 0, 0, 0, 0};
    CMemoryStream reader(bytes.data(), bytes.size());
    reader.Seek(0, 0);
    CPesPacket p(&reader, 2);
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(0, reader.Tell());
  }
}

TEST(CPesPacket, MemoryHeaderCompletedByAppend) {
  std::vector<BYTE> h = {0x81, 0xC0, 10};
  PutTime(h, 3, 180000);
  PutTime(h, 1, 176400);
  const auto bytes = Packet(0xBD, Cat(h, Payload(30)));
  // The first transport packet holds only part of the header.
  CPesPacket p(bytes.data(), 12, 2);
  // Twelve bytes end inside the PTS (6 + 3 + 3), so the packet is valid but its header is not yet
  // parsed.
  EXPECT_TRUE(p.IsValid());
  EXPECT_FALSE(p.IsHeaderParsed());
  EXPECT_FALSE(p.HasPts());
  p.Append(bytes.data() + 12, static_cast<DWORD>(bytes.size() - 12));
  EXPECT_TRUE(p.IsHeaderParsed());
  EXPECT_TRUE(p.IsComplete());
  EXPECT_EQ(180000, p.GetPts());
  EXPECT_EQ(176400, p.GetDts());
  EXPECT_EQ(0, p.GetSubStreamId());  // transport streams carry no sub-stream id
  ASSERT_EQ(30, p.GetPayloadLength());
  EXPECT_EQ(0x40, p.GetPayload()[0]);

  // Five bytes are fewer than the six-byte fixed header.
  CPesPacket tooShort(bytes.data(), 5, 2);
  EXPECT_FALSE(tooShort.IsValid());

  // Damaged: header data longer than the packet.
  auto bad = bytes;
  bad[5] = 6;
  CPesPacket damaged(bad.data(), static_cast<DWORD>(bad.size()), 2);
  EXPECT_FALSE(damaged.IsValid());
  EXPECT_FALSE(damaged.IsHeaderParsed());
}

TEST(CPesPacket, PreParsedAndOwnedBuffers) {
  std::vector<BYTE> data = Payload(16);
  CPesPacket p(data.data(), 16, 0xC0, 0);
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(0xC0, p.GetStreamId());
  EXPECT_EQ(16, p.GetPayloadLength());
  // The owned copy must survive the source being overwritten, so 0x40 is still read back.
  p.MakeOwned();
  data.assign(16, 0);
  EXPECT_EQ(0x40, p.GetPayload()[0]);
  p.ReleaseBuffer();
  EXPECT_EQ(nullptr, p.GetPayload());
}

}  // namespace
