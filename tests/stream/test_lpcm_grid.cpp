// The group grid of DVD LPCM: where a cut may fall in each packet's payload,
// on program streams built here byte by byte (24-bit stereo: 12-byte groups,
// 2,010-byte payloads that break them; frames of 1/600 s are 480 bytes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "stream/LpcmGroupGrid.h"
#include "stream/MpegInformation.h"
#include "win32/win32.h"

namespace {

constexpr int kGroup = 12;
constexpr int kFrame = 480;
constexpr int kPayload = 2010;

// How the packets' first access unit pointers are set.
enum class Pointers { Frames, Four };

struct Packet {
  long long before;  // stream bytes before the payload
  int length;
  int pointer;
};

// An MPEG-2 program stream with one 24-bit stereo LPCM packet a pack. Packet
// `skipped` (-1 none) is left out, as a recording that lost it would.
std::vector<BYTE> BuildStream(int count, Pointers pointers, int skipped, std::vector<Packet> *written) {
  std::vector<BYTE> out;
  long long before = 0;
  for (int k = 0; k < count; ++k) {
    const int length = k == 0 ? 2004 : kPayload;
    int pointer = 4;
    if (pointers == Pointers::Frames) {
      const long long next = (before + kFrame - 1) / kFrame * kFrame;
      pointer = next - before < length ? static_cast<int>(next - before) + 4 : 0;
    }
    if (k != skipped) {
      const BYTE pack[] = {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x00, 0x5E, 0xE7, 0xF8};
      out.insert(out.end(), pack, pack + sizeof(pack));
      const long long pts = 45000 + before * 90000 / 288000;
      const int pesLength = 3 + 5 + 7 + length;
      const BYTE header[] = {0, 0, 1, 0xBD, static_cast<BYTE>(pesLength >> 8), static_cast<BYTE>(pesLength), 0x81, 0x80,
                             5, static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
                             static_cast<BYTE>(((pts >> 14) & 0xFE) | 1), static_cast<BYTE>(pts >> 7),
                             static_cast<BYTE>(((pts << 1) & 0xFE) | 1), 0xA0, 0x07, static_cast<BYTE>(pointer >> 8),
                             static_cast<BYTE>(pointer), 0x00, 0x81, 0x80};
      out.insert(out.end(), header, header + sizeof(header));
      for (int i = 0; i < length; ++i) out.push_back(static_cast<BYTE>((before + i) * 7));
      written->push_back({before, length, pointer});
    }
    before += length;
  }
  const BYTE end[] = {0, 0, 1, 0xB9};
  out.insert(out.end(), end, end + 4);
  return out;
}

class LpcmGroupGrid : public ::testing::Test {
 protected:
  // Writes the stream and opens it; the LPCM record in *record.
  void Open(const std::vector<BYTE> &bytes) {
    path = ::testing::TempDir() + std::to_string(getpid()) + "-lpcm-grid.vob";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(S_OK, info.Open(Utf8ToWide(path).c_str()));
    ASSERT_EQ(1, info.GetStreamCount());
    record = info.GetStream(0);
    ASSERT_TRUE(IsLpcmAudio(record));
    reader.reset(info.CreateReader());
    ASSERT_TRUE(reader);
  }
  void TearDown() override { std::remove(path.c_str()); }

  // The PES position of each LPCM packet, in file order.
  std::vector<LONGLONG> PesPositions() {
    std::vector<LONGLONG> positions;
    std::unique_ptr<CMpegParser, void (*)(CMpegParser *)> parser(info.CreateParser(reader.get()),
                                                                 CMpegInformation::DeleteParser);
    parser->SetPosition(0, -1);
    while (parser->ReadStreamData(nullptr, 0, record) > 0) positions.push_back(parser->GetPesPosition());
    return positions;
  }

  std::string path;
  CMpegInformation info;
  MPEGSTREAMINFO *record = nullptr;
  std::unique_ptr<CBufferedStream> reader;
};

// Pointers that name the frames place the grid in every packet, also behind
// a packet the recording lost after its first ones (the byte count from the
// start is wrong there); pointers that say nothing leave it to the count.
// Packets are asked for out of order: the count starts again where it must.
TEST_F(LpcmGroupGrid, FirstBoundaryOfEveryPayload) {
  for (const Pointers pointers : {Pointers::Frames, Pointers::Four}) {
    SCOPED_TRACE(pointers == Pointers::Frames ? "pointers name frames" : "pointers say nothing");
    const int skipped = pointers == Pointers::Frames ? 27 : -1;
    std::vector<Packet> packets;
    ASSERT_NO_FATAL_FAILURE(Open(BuildStream(30, pointers, skipped, &packets)));
    const std::vector<LONGLONG> pes = PesPositions();
    ASSERT_EQ(packets.size(), pes.size());
    CLpcmGroupGrid grid(info, reader.get(), record);
    EXPECT_EQ(kGroup, grid.GroupBytes());
    for (const size_t k : {25u, 3u, 4u, 0u, 17u, 28u, 12u, 27u}) {
      SCOPED_TRACE("packet " + std::to_string(k));
      const Packet &p = packets[k];
      const LONG expected = static_cast<LONG>((kGroup - p.before % kGroup) % kGroup);
      EXPECT_EQ(expected, grid.FirstBoundary(pes[k], static_cast<WORD>(p.pointer), p.length));
    }
    // The grid leaves the reader where it was.
    reader->Seek(1234, 0);
    grid.FirstBoundary(pes[20], static_cast<WORD>(packets[20].pointer), packets[20].length);
    EXPECT_EQ(1234, reader->Tell());
    info.Close();
  }
}

// Counts a CBufferedStream's reads from its file.
class CCountingStream : public CBufferedStream {
 public:
  CCountingStream(CBufferedStream *inner, LONGLONG *bytes) : m_inner(inner), m_bytes(bytes) {}
  LONGLONG GetLength() override { return m_inner->GetLength(); }
  bool RawRead(void *buffer, DWORD count, DWORD *read) override {
    *read = m_inner->Read(buffer, count);
    *m_bytes += *read;
    return true;
  }
  LONGLONG RawSeek(LONGLONG offset, int origin) override { return m_inner->Seek(offset, origin); }

 private:
  std::unique_ptr<CBufferedStream> m_inner;
  LONGLONG *m_bytes;
};

// A grid kept while a player seeks back and forth in a long stream whose
// pointers say nothing: a packet behind the count is counted again from the
// nearest place an earlier count passed, not from the file's start, and
// every answer is the one a fresh count gives.
TEST_F(LpcmGroupGrid, CountsBackFromPlacesPassed) {
  std::vector<Packet> packets;
  ASSERT_NO_FATAL_FAILURE(Open(BuildStream(6000, Pointers::Four, -1, &packets)));
  const std::vector<LONGLONG> pes = PesPositions();
  ASSERT_EQ(packets.size(), pes.size());
  LONGLONG kept = 0;
  CCountingStream keptReader(info.CreateReader(), &kept);
  CLpcmGroupGrid grid(info, &keptReader, record);
  auto ask = [&](CLpcmGroupGrid &g, size_t k) {
    return g.FirstBoundary(pes[k], static_cast<WORD>(packets[k].pointer), packets[k].length);
  };
  for (const size_t k : {5900u, 3100u, 5950u, 12u, 4500u, 2222u, 5999u, 700u}) {
    SCOPED_TRACE("packet " + std::to_string(k));
    const LONGLONG before = kept;
    EXPECT_EQ(static_cast<LONG>((kGroup - packets[k].before % kGroup) % kGroup), ask(grid, k));
    LONGLONG fresh = 0;
    CCountingStream freshReader(info.CreateReader(), &fresh);
    CLpcmGroupGrid once(info, &freshReader, record);
    EXPECT_EQ(ask(once, k), ask(grid, k));
    // Far into the part the first count (to packet 5,900) passed: from a
    // place it noted, wherever the count stood before.
    if (k < 5900 && k > 2100) {
      EXPECT_LT(kept - before, fresh / 2) << "counted from the start or from far back";
    }
  }
}

// The boundary nearest an offset, never past the payload's end; none when the
// payload holds no boundary.
TEST_F(LpcmGroupGrid, NearestBoundary) {
  std::vector<Packet> packets;
  ASSERT_NO_FATAL_FAILURE(Open(BuildStream(3, Pointers::Four, -1, &packets)));
  CLpcmGroupGrid grid(info, reader.get(), record);
  struct Case {
    LONG first;
    LONGLONG offset;
    LONG n;
    LONG nearest;
  } cases[] = {
      {6, 0, 2010, 6},       {6, 11, 2010, 6},      {6, 12, 2010, 18},    {0, 5, 2010, 0},
      {0, 6, 2010, 12},      {6, 2010, 2010, 2010}, {0, 2010, 2010, 2004}, {0, 5000, 2010, 2004},
      {6, 2006, 2010, 2010}, {11, 0, 8, -1},        {0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.offset) + " " + std::to_string(c.n));
    EXPECT_EQ(c.nearest, grid.Nearest(c.first, c.offset, c.n));
  }
}

}  // namespace
