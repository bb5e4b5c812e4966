// The vector search for 00 00 01 against its byte loop, and the scanner built
// on it against a byte-at-a-time reference, on data dense in zeros and ones.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "filters/mux/CStartCodeScanner.h"

namespace {

// Bytes drawn mostly from {0, 1} so that prefixes, near misses and long zero
// runs occur at every alignment.
std::vector<BYTE> DenseBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<BYTE> out(n);
  for (auto &b : out) {
    const unsigned r = rng() % 8;
    b = r < 4 ? 0 : r < 6 ? 1 : static_cast<BYTE>(rng());
  }
  return out;
}

TEST(StartCodeFind, VectorSearchAgreesWithTheByteLoop) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const std::vector<BYTE> data = DenseBytes(37 + seed * 7, seed);
    const LONG n = static_cast<LONG>(data.size());
    // An exact-size copy, so reading past the end is caught.
    std::unique_ptr<BYTE[]> copy(new BYTE[data.size()]);
    std::copy(data.begin(), data.end(), copy.get());
    for (LONG from = 0; from <= n; ++from)
      for (LONG length : {n, n - 1, n - 17, from + 2, from + 3}) {
        if (length < from || length > n) continue;
        ASSERT_EQ(CStartCodeScanner::FindPrefixPlain(copy.get(), from, length),
                  CStartCodeScanner::FindPrefix(copy.get(), from, length))
            << "seed " << seed << " from " << from << " length " << length;
      }
  }
  // None in a long run of one value, one at the very end of a long buffer.
  std::vector<BYTE> flat(1000, 0);
  EXPECT_EQ(-1, CStartCodeScanner::FindPrefix(flat.data(), 0, 1000));
  flat.back() = 1;
  EXPECT_EQ(997, CStartCodeScanner::FindPrefix(flat.data(), 0, 1000));
  EXPECT_EQ(997, CStartCodeScanner::FindPrefix(flat.data(), 997, 1000));
  EXPECT_EQ(-1, CStartCodeScanner::FindPrefix(flat.data(), 998, 1000));
}

class Collector : public CStartCodeScanner {
 public:
  Collector() : CStartCodeScanner(3, kCodes) {}
  std::vector<std::pair<BYTE, LONGLONG>> hits;
  LONGLONG base = 0;
  void Feed(const BYTE *data, LONG n) {
    std::unique_ptr<BYTE[]> copy(new BYTE[static_cast<size_t>(n) + 1]);
    std::copy(data, data + n, copy.get());
    Scan(copy.get(), n);
    base += n;
  }

 protected:
  void OnStartCode(BYTE code, LONGLONG, LONGLONG position) override { hits.push_back({code, base + position}); }
  void OnCodeByte(BYTE, int, BYTE &) override {}

 private:
  static constexpr BYTE kCodes[3] = {0x00, 0x01, 0xB3};
};

// Table codes as a reader following the rules byte by byte finds them: after
// a table code, its 5 header bytes are only watched for a new prefix.
std::vector<std::pair<BYTE, LONGLONG>> Reference(const std::vector<BYTE> &d) {
  std::vector<std::pair<BYTE, LONGLONG>> hits;
  for (size_t k = 0; k + 3 < d.size(); ++k) {
    if (d[k] || d[k + 1] || d[k + 2] != 1) continue;
    const BYTE code = d[k + 3];
    if (code == 0x00 || code == 0x01 || code == 0xB3) hits.push_back({code, static_cast<LONGLONG>(k)});
    k += 3;  // the code byte never begins a prefix
  }
  return hits;
}

TEST(StartCodeFind, ScannerFindsWhatAByteReaderFindsAtAnySplit) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    const std::vector<BYTE> data = DenseBytes(400, seed);
    const auto expected = Reference(data);
    std::mt19937 rng(seed);
    for (int split = 0; split < 8; ++split) {
      Collector c;
      size_t pos = 0;
      while (pos < data.size()) {
        const size_t n = std::min(data.size() - pos, static_cast<size_t>(1 + rng() % (split == 0 ? 400 : 20)));
        c.Feed(data.data() + pos, static_cast<LONG>(n));
        pos += n;
      }
      ASSERT_EQ(expected, c.hits) << "seed " << seed << " split " << split;
    }
  }
}

}  // namespace
