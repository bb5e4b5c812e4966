// Writing MPEG video bit by bit, for tests that make streams no encoder at
// hand writes: a bit writer with start codes, and intra DC differences.
// Header-only.
#pragma once

#include <cstdint>
#include <vector>

namespace mpegbits {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  void Put(const char *code) {
    for (; *code; ++code) PutBit(*code == '1');
  }
  void PutBit(int b) {
    m_acc = static_cast<uint8_t>((m_acc << 1) | b);
    if (++m_n == 8) Flush();
  }
  void Align() {
    while (m_n) PutBit(0);
  }
  void StartCode(uint8_t code) {
    Align();
    m_out.insert(m_out.end(), {0, 0, 1, code});
  }
  Bytes &Out() { return m_out; }

 private:
  void Flush() {
    m_out.push_back(m_acc);
    m_acc = 0;
    m_n = 0;
  }
  Bytes m_out;
  uint8_t m_acc = 0;
  int m_n = 0;
};

inline const char *const kDcLuma[12] = {"100",      "00",        "01",       "101",      "110",      "1110",
                                        "11110",    "111110",    "1111110",  "11111110", "111111110", "111111111"};
inline const char *const kDcChroma[12] = {"00",       "01",        "10",         "110",       "1110",
                                          "11110",    "111110",    "1111110",    "11111110",  "111111110",
                                          "1111111110", "1111111111"};

// A DC difference (dct_dc_size, then the differential).
inline void PutDc(BitWriter &w, int diff, bool luma) {
  int size = 0;
  for (int a = diff < 0 ? -diff : diff; a; a >>= 1) ++size;
  w.Put(luma ? kDcLuma[size] : kDcChroma[size]);
  if (size) w.Put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

}  // namespace mpegbits
