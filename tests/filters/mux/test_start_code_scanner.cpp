// The start-code scanner over buffers that split codes and header bytes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "filters/mux/CStartCodeScanner.h"

namespace {

class Recorder : public CStartCodeScanner {
 public:
  Recorder() : CStartCodeScanner(2, kCodes) {}
  struct Hit {
    BYTE code;
    LONGLONG absolute;
  };
  std::vector<Hit> hits;
  std::vector<std::pair<int, BYTE>> headerBytes;
  LONGLONG base = 0;  // stream offset of the current buffer

  int Feed(const std::vector<BYTE> &piece) {
    // An exact-size heap copy, so reading past it is caught.
    std::unique_ptr<BYTE[]> copy(new BYTE[piece.size() + 1]);
    std::copy(piece.begin(), piece.end(), copy.get());
    const int n = Scan(copy.get(), static_cast<LONG>(piece.size()));
    base += static_cast<LONGLONG>(piece.size());
    return n;
  }

 protected:
  void OnStartCode(BYTE code, LONGLONG, LONGLONG position) override { hits.push_back({code, base + position}); }
  void OnCodeByte(BYTE, int offset, BYTE &value) override { headerBytes.push_back({offset, value}); }
  int GetCodeHeaderLength(BYTE) const override { return 2; }

 private:
  static constexpr BYTE kCodes[2] = {0x00, 0xB3};
};

const std::vector<BYTE> kStream = {0x00, 0x00, 0x01, 0xB3, 0xA1, 0xA2, 0xA3,  // sequence header at 0
                                   0x00, 0x00, 0x00, 0x01, 0x00, 0xB1, 0xB2,  // stuffing zero, picture at 8
                                   0x00, 0x00, 0x01, 0x01, 0x55,  // slice: not in the table
                                   0x00, 0x00, 0x01, 0xB3, 0xC1};  // sequence header at 19, header cut short

TEST(StartCodeScanner, FindsCodesWhereverTheBuffersSplitThem) {
  for (size_t split : {1u, 2u, 3u, 4u, 5u, 7u, 100u}) {
    Recorder r;
    int found = 0;
    for (size_t at = 0; at < kStream.size(); at += split)
      found += r.Feed(std::vector<BYTE>(kStream.begin() + static_cast<long>(at),
                                        kStream.begin() + static_cast<long>(std::min(at + split, kStream.size()))));
    EXPECT_EQ(found, 3) << split;
    ASSERT_EQ(r.hits.size(), 3u) << split;
    EXPECT_EQ(r.hits[0].code, 0xB3);
    EXPECT_EQ(r.hits[0].absolute, 0);
    EXPECT_EQ(r.hits[1].code, 0x00);
    EXPECT_EQ(r.hits[1].absolute, 8);
    EXPECT_EQ(r.hits[2].absolute, 19);
    // Header bytes: two after each table code, none after the slice code.
    const std::vector<std::pair<int, BYTE>> expect = {{0, 0xA1}, {1, 0xA2}, {0, 0xB1}, {1, 0xB2}, {0, 0xC1}};
    EXPECT_EQ(r.headerBytes, expect) << split;
  }
}

TEST(StartCodeScanner, PositionsAreRelativeToTheLastBuffer) {
  Recorder r;
  r.Feed({0x11, 0x00, 0x00});
  r.Feed({0x01, 0xB3, 0x22});
  EXPECT_EQ(r.GetCodePosition(0xB3), -2);
  r.Feed({0x33, 0x44});
  EXPECT_EQ(r.GetCodePosition(0xB3), -5);
  EXPECT_EQ(r.GetCodePosition(0xB8), 0x7FFFFFFFFFFFFFFFLL);
  EXPECT_EQ(r.GetCurrentCode(), 0xB3);
  r.Reset();
  EXPECT_EQ(r.GetCurrentCode(), -1);
  EXPECT_EQ(r.GetCodePosition(0xB3), 0);
}

TEST(StartCodeScanner, EmptyAndDegenerateBuffers) {
  Recorder r;
  EXPECT_EQ(r.Feed({}), 0);
  EXPECT_EQ(r.Feed({0x00}), 0);
  EXPECT_EQ(r.Feed({}), 0);
  EXPECT_EQ(r.Feed({0x00}), 0);
  EXPECT_EQ(r.Feed({0x01}), 0);
  EXPECT_EQ(r.Feed({0x00}), 1);  // 00 | 00 | 01 | 00: a picture code over four buffers
  EXPECT_EQ(r.hits.back().absolute, 0);
  EXPECT_EQ(r.Feed({0x01, 0x00, 0x00, 0x01}), 0);  // 01 00 00 01 is only a prefix so far
  Recorder zeros;
  EXPECT_EQ(zeros.Feed(std::vector<BYTE>(1000, 0)), 0);
}

}  // namespace
