// Guessing a file's stream subtype from its first bytes, as the file reader
// reports it in its media type.
#include "stockcore.h"

namespace stock {
namespace {

constexpr size_t kTsPacket = 188;

// Returns false instead of reading past size when the bytes do not fit at offset.
bool At(const BYTE *data, size_t size, size_t offset, std::initializer_list<BYTE> bytes) {
  if (offset + bytes.size() > size) return false;
  size_t i = offset;
  for (BYTE b : bytes)
    if (data[i++] != b) return false;
  return true;
}

}  // namespace

// p must hold at least four bytes; each out-pointer may be null.
bool ParseMpegAudioHeader(const BYTE *p, LONG *rate, int *channels, int *layer, int *frameBytes) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  int version = (p[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int layerBits = (p[1] >> 1) & 3;
  int bitrateIndex = p[2] >> 4;
  int rateIndex = (p[2] >> 2) & 3;
  // The version value missing from the list above, a zero layer field, bitrate index 15 and rate
  // index 3 are refused.
  if (version == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
  static const LONG kRates[3] = {44100, 48000, 32000};
  LONG r = kRates[rateIndex];
  // MPEG-2 halves and MPEG-2.5 quarters the base rate, so 44100 becomes 22050 or 11025.
  if (version == 2) r /= 2;
  if (version == 0) r /= 4;
  int l = 4 - layerBits;
  static const int kBitrates[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                           {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                           {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
                                          {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                           {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                           {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  int kbps = kBitrates[version == 3 ? 0 : 1][l - 1][bitrateIndex];
  int padding = (p[2] >> 1) & 1;
  int bytes = 0;
  if (kbps > 0) {
    if (l == 1)
      bytes = (12 * kbps * 1000 / r + padding) * 4;
    else if (l == 3 && version != 3)
      bytes = 72 * kbps * 1000 / r + padding;
    else
      bytes = 144 * kbps * 1000 / r + padding;
  }
  if (rate) *rate = r;
  // A channel mode of 3 gives one channel; every other mode gives two.
  if (channels) *channels = ((p[3] >> 6) & 3) == 3 ? 1 : 2;
  if (layer) *layer = l;
  if (frameBytes) *frameBytes = bytes;
  return true;
}

GUID GuessStreamSubtype(const BYTE *data, size_t size) {
  if (At(data, size, 0, {'R', 'I', 'F', 'F'}) && At(data, size, 8, {'W', 'A', 'V', 'E'})) return MEDIASUBTYPE_WAVE;
  // Once these four bytes match, the next byte alone decides between the two system subtypes and
  // GUID_NULL; no later check is tried.
  if (At(data, size, 0, {0x00, 0x00, 0x01, 0xBA}) && size > 4) {
    if ((data[4] & 0xC0) == 0x40) return MEDIASUBTYPE_MPEG2_PROGRAM;
    if ((data[4] & 0xF0) == 0x20) return MEDIASUBTYPE_MPEG1System;
    return GUID_NULL;
  }
  // Transport streams: the sync byte at the start of three packets in a row.
  if (size > 2 * kTsPacket && data[0] == 0x47 && data[kTsPacket] == 0x47 && data[2 * kTsPacket] == 0x47)
    return MEDIASUBTYPE_MPEG2_TRANSPORT;
  if (At(data, size, 0, {0x00, 0x00, 0x01, 0xB3})) return MEDIASUBTYPE_MPEG1Video;
  // The audio header is tried only at offset 0, so audio behind other leading data gives
  // GUID_NULL.
  if (size >= 4 && ParseMpegAudioHeader(data, nullptr, nullptr, nullptr, nullptr)) return MEDIASUBTYPE_MPEG1Audio;
  return GUID_NULL;
}

}  // namespace stock
