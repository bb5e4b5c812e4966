// RIFF WAVE headers: reading the layout of a file, writing a canonical header.
#include <algorithm>
#include <cstring>

#include "stockcore.h"

namespace stock {
namespace {

// Both readers assemble values from little-endian bytes regardless of host byte order or
// alignment. Put32 writes in the same order.
DWORD Le32(const BYTE *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
WORD Le16(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
void Put32(std::vector<BYTE> &v, DWORD x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(x >> (8 * i)));
}
void PutTag(std::vector<BYTE> &v, const char *tag) { v.insert(v.end(), tag, tag + 4); }

constexpr WORD kWaveFormatIeeeFloat = 0x0003;
constexpr WORD kWaveFormatExtensible = 0xFFFE;
// This bounds the chunk walk. Hitting it without finding "data" makes the file invalid.
constexpr int kMaxChunks = 4096;  // a file with more chunks before "data" is not audio we can use
// Upper limit on a "fmt " chunk's size; a larger one fails the parse.
constexpr DWORD kMaxFormatBytes = 4096;

}  // namespace

// The function walks the chunks that follow the 12-byte RIFF/WAVE header. It keeps the latest "fmt
// " chunk, skips unknown ones and stops at the first "data" chunk. read must return the number of
// bytes it read. The RIFF size field is not used; fileLength bounds the walk instead.
HRESULT ParseWave(const std::function<LONG(LONGLONG, LONG, BYTE *)> &read, LONGLONG fileLength, WaveLayout *layout) {
  BYTE head[12];
  if (read(0, 12, head) != 12) return VFW_E_INVALID_FILE_FORMAT;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return VFW_E_INVALID_FILE_FORMAT;
  layout->format.clear();
  LONGLONG pos = 12;
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    BYTE ch[8];
    if (pos + 8 > fileLength || read(pos, 8, ch) != 8) return VFW_E_INVALID_FILE_FORMAT;
    DWORD size = Le32(ch + 4);
    LONGLONG body = pos + 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16 || size > kMaxFormatBytes || body + size > fileLength) return VFW_E_INVALID_FILE_FORMAT;
      std::vector<BYTE> fmt(std::max<DWORD>(size, sizeof(WAVEFORMATEX)), 0);
      if (read(body, static_cast<LONG>(size), fmt.data()) != static_cast<LONG>(size)) return VFW_E_INVALID_FILE_FORMAT;
      // cbSize must describe exactly the bytes that follow the structure.
      WORD extra = size >= sizeof(WAVEFORMATEX) ? Le16(fmt.data() + 16) : 0;
      extra = static_cast<WORD>(std::min<DWORD>(extra, size >= sizeof(WAVEFORMATEX) ? size - sizeof(WAVEFORMATEX) : 0));
      // Any bytes beyond cbSize are trimmed, so the stored format is exactly sizeof(WAVEFORMATEX)
      // + cbSize bytes long.
      fmt.resize(sizeof(WAVEFORMATEX) + extra);
      fmt[16] = static_cast<BYTE>(extra);
      fmt[17] = static_cast<BYTE>(extra >> 8);
      const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(fmt.data());
      if (wfx->nChannels == 0 || wfx->nSamplesPerSec == 0 || wfx->nBlockAlign == 0) return VFW_E_INVALID_FILE_FORMAT;
      layout->format = std::move(fmt);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      // A "data" chunk that comes before any "fmt " chunk makes the file invalid.
      if (layout->format.empty()) return VFW_E_INVALID_FILE_FORMAT;
      layout->dataOffset = body;
      LONGLONG present = std::max<LONGLONG>(0, fileLength - body);
      // The declared size is trusted only as far as the file goes. A declared size of 0xFFFFFFFF
      // in a 1000-byte body yields 1000.
      LONGLONG length = std::min<LONGLONG>(size, present);
      // Whole blocks only: a torn last block is not audio.
      const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(layout->format.data());
      // For example, 1003 present bytes with nBlockAlign 4 give 1000.
      layout->dataLength = length - length % wfx->nBlockAlign;
      return S_OK;
    }
    // Chunk bodies are padded to an even length. A 5-byte chunk at position 12 puts the next chunk
    // at 12 + 8 + 5 + 1 = 26.
    pos = body + size + (size & 1);
  }
  return VFW_E_INVALID_FILE_FORMAT;
}

std::vector<BYTE> BuildWaveHeader(const WAVEFORMATEX &wfx, ULONGLONG dataBytes) {
  // Plain PCM keeps the 16-byte format chunk every reader knows.
  DWORD fmtBytes = wfx.wFormatTag == WAVE_FORMAT_PCM ? 16 : static_cast<DWORD>(sizeof(WAVEFORMATEX)) + wfx.cbSize;
  // The RIFF size covers "WAVE", the fmt chunk header and body, the data chunk header and the
  // padded data. For PCM with 1001 data bytes this gives fixed 36 and riff 36 + 1002 = 1038.
  DWORD fixed = 4 + 8 + fmtBytes + 8;
  ULONGLONG padded = dataBytes + (dataBytes & 1);
  // Both sizes saturate at 0xFFFFFFFF instead of wrapping when the data outgrows 32 bits.
  DWORD riff = padded + fixed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(padded + fixed);
  DWORD data = dataBytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(dataBytes);
  std::vector<BYTE> h;
  // fixed + 8 is the whole header length, because the RIFF size excludes the 8 bytes of "RIFF" and
  // the size itself. For PCM that is 44 bytes.
  h.reserve(fixed + 8);
  PutTag(h, "RIFF");
  Put32(h, riff);
  PutTag(h, "WAVE");
  PutTag(h, "fmt ");
  Put32(h, fmtBytes);
  const BYTE *f = reinterpret_cast<const BYTE *>(&wfx);
  h.insert(h.end(), f, f + std::min<DWORD>(fmtBytes, sizeof(WAVEFORMATEX)));
  // The extra bytes are read from memory that follows the structure. The caller must supply cbSize
  // bytes there, as InputFormat's block does.
  if (fmtBytes > sizeof(WAVEFORMATEX)) {
    const BYTE *extra = f + sizeof(WAVEFORMATEX);
    h.insert(h.end(), extra, extra + wfx.cbSize);
  }
  PutTag(h, "data");
  Put32(h, data);
  return h;
}

// Accepts PCM at 8, 16, 24 or 32 bits, or IEEE float at 32 bits, with 1–8 channels and 1000–768000
// Hz. nBlockAlign must be exactly channels × bits / 8; for stereo 16-bit that is 4.
bool IsUsablePcm(const WAVEFORMATEX *wfx, ULONG cbFormat) {
  if (!wfx || cbFormat < 16) return false;
  WORD tag = wfx->wFormatTag;
  if (tag == kWaveFormatExtensible) {
    // WAVEFORMATEXTENSIBLE: the real tag is the first two bytes of the sub-format GUID.
    if (cbFormat < 40 || wfx->cbSize < 22) return false;
    // Offset 24 is 18 bytes of WAVEFORMATEX, plus 2 for valid bits per sample, plus 4 for the
    // channel mask.
    tag = Le16(reinterpret_cast<const BYTE *>(wfx) + 24);
  }
  if (wfx->nChannels < 1 || wfx->nChannels > 8) return false;
  if (wfx->nSamplesPerSec < 1000 || wfx->nSamplesPerSec > 768000) return false;
  WORD bits = wfx->wBitsPerSample;
  if (tag == WAVE_FORMAT_PCM) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  } else if (tag == kWaveFormatIeeeFloat) {
    if (bits != 32) return false;
  } else {
    return false;
  }
  return wfx->nBlockAlign == wfx->nChannels * bits / 8;
}

}  // namespace stock
