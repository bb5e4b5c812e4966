#include "filters/decode/audio/CAudioFrameDecoder.h"

#include <algorithm>
#include <array>

#include "filters/common/StreamHelpers.h"

namespace {

// Tables for CRC-16 eight bytes at a time: kCrcTables[k][x] is the CRC
// register after byte x followed by k zero bytes.
using CrcTables = std::array<std::array<WORD, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (int i = 0; i < 256; ++i) {
    WORD crc = static_cast<WORD>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<WORD>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    t[0][static_cast<size_t>(i)] = crc;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i)
      t[k][i] = static_cast<WORD>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  return t;
}
constexpr CrcTables kCrc = MakeCrcTables();

// The most LPCM bytes taken in one step.
constexpr LONG kLpcmChunk = 5000;

}  // namespace

// ---- CAudioFrameDecoder ------------------------------------------------------------------

WORD CAudioFrameDecoder::Crc16(const BYTE *data, size_t length, WORD crc) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const BYTE *d = data + i;
    crc = static_cast<WORD>(kCrc[7][d[0] ^ (crc >> 8)] ^ kCrc[6][d[1] ^ (crc & 0xFF)] ^ kCrc[5][d[2]] ^
                            kCrc[4][d[3]] ^ kCrc[3][d[4]] ^ kCrc[2][d[5]] ^ kCrc[1][d[6]] ^ kCrc[0][d[7]]);
  }
  for (; i < length; ++i) crc = static_cast<WORD>((crc << 8) ^ kCrc[0][(crc >> 8) ^ data[i]]);
  return crc;
}

HRESULT CAudioFrameDecoder::ReadBytes(BYTE *destination, LONG n) {
  if (!m_pSource) return E_FAIL;
  return m_pSource->ReadExact(destination, n);
}

LONG CAudioFrameDecoder::GetAvailable() {
  LONG count = 0;
  if (!m_pSource || FAILED(m_pSource->GetAvailable(&count))) return 0;
  return count;
}

void CAudioFrameDecoder::MarkFrameStart() {
  if (m_pSource) m_pSource->MarkFrameStart();
}

// ---- CLpcmFrameDecoder -------------------------------------------------------------------

CLpcmFrameDecoder::CLpcmFrameDecoder(IAudioByteSource *source, int bits, int channels)
    : CAudioFrameDecoder(source), m_nBits(bits), m_nChannels(channels) {}

LONG CLpcmFrameDecoder::ConvertGroups(const BYTE *in, LONG length, BYTE *out, int bits, int channels) {
  const LONG group = DvdLpcmGroupBytes(bits, channels);
  if (group <= 0 || length < group) return 0;
  const LONG whole = length - length % group;
  if (bits == 16) {
    std::copy(in, in + whole, out);
    SwapLpcmSampleBytes(out, whole, 16);
    return whole;
  }
  // A group holds 2 x channels samples: their upper 16 bits first, then the
  // low bits in the same order (a byte each at 24 bits, a nibble at 20).
  const int samples = 2 * channels;
  BYTE *o = out;
  for (LONG g = 0; g < whole; g += group) {
    const BYTE *p = in + g;
    const BYTE *low = p + 2 * samples;
    for (int s = 0; s < samples; ++s) {
      o[0] = bits == 24 ? low[s] : static_cast<BYTE>(s & 1 ? low[s / 2] << 4 : low[s / 2] & 0xF0);
      o[1] = p[2 * s + 1];
      o[2] = p[2 * s];
      o += 3;
    }
  }
  return static_cast<LONG>(o - out);
}

LONG CLpcmFrameDecoder::DecodeFrame(BYTE *pcm, DWORD flags) {
  (void)flags;
  LONG group = DvdLpcmGroupBytes(m_nBits, m_nChannels);
  if (group <= 0) return -1;
  const LONG available = GetAvailable();
  // Whole groups only, so a sample frame is never split between two output
  // samples (their times are counted in whole sample frames).
  LONG n = std::min(available, kLpcmChunk - kLpcmChunk % group);
  n -= n % group;
  if (n <= 0) return -1;
  BYTE raw[kLpcmChunk];
  MarkFrameStart();
  if (ReadBytes(raw, n) != S_OK) return -1;
  return ConvertGroups(raw, n, pcm, m_nBits, m_nChannels);
}
