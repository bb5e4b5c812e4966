#include "filters/common/AudioSyncInfo.h"

namespace {

// kbit/s by bit-rate index (0 free format, 15 invalid).
const int kMpeg1Rates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
};
const int kMpeg2Rates[2][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
};

const int kAc3Rates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// LFE bit of byte 6 by acmod.
const BYTE kAc3LfeMask[8] = {0x10, 0x10, 0x04, 0x04, 0x04, 0x01, 0x04, 0x01};

const int kDtsSampleRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 96000, 192000};
const int kDtsBitRates[32] = {32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,
                              256000,  320000,  384000,  448000,  512000,  576000,  640000,  768000,
                              896000,  1024000, 1152000, 1280000, 1344000, 1408000, 1411200, 1472000,
                              1536000, 1920000, 2048000, 3072000, 3840000, 1,       2,       3};

}  // namespace

int MpegAudioSyncInfo(const BYTE *header, int *headerBits, int *sampleRate, int *bitRate, int *layer) {
  const int id = (header[1] >> 3) & 1;
  const int layerField = (header[1] >> 1) & 3;
  if (layerField == 0) return -1;
  const int layerNo = 4 - layerField;
  if (layer) *layer = layerNo;
  if (headerBits) *headerBits = (header[2] & 1) << 8 | header[3];

  const int rateIndex = header[2] >> 4;
  if (rateIndex == 15) return -1;
  const int kbps = id ? kMpeg1Rates[layerNo - 1][rateIndex] : kMpeg2Rates[layerNo == 1 ? 0 : 1][rateIndex];
  if (bitRate) *bitRate = kbps * 1000;

  static const int kRates[3] = {44100, 48000, 32000};
  const int freqIndex = (header[2] >> 2) & 3;
  if (freqIndex == 3) return -1;
  const int rate = id ? kRates[freqIndex] : kRates[freqIndex] / 2;
  if (sampleRate) *sampleRate = rate;

  if (kbps == 0) return 0;
  return layerNo == 1 ? kbps * 12000 / rate : kbps * 144000 / rate;
}

int Ac3SyncInfo(const BYTE *header, int *flags, int *sampleRate, int *bitRate) {
  if (header[0] != 0x0B || header[1] != 0x77) return -1;
  const int bsid = header[5] >> 3;
  if (bsid >= 12) return -1;
  const int half = bsid <= 8 ? 0 : bsid - 8;

  const int acmod = header[6] >> 5;
  if (flags) {
    int f = (header[6] & 0xF8) == 0x50 ? 10 : acmod;
    if (header[6] & kAc3LfeMask[acmod]) f += 16;
    *flags = f;
  }

  const int frmsizecod = header[4] & 0x3F;
  if (frmsizecod >= 38) return -1;
  const int rate = kAc3Rates[frmsizecod >> 1];
  if (bitRate) *bitRate = (rate * 1000) >> half;

  switch (header[4] >> 6) {
  case 0:
    if (sampleRate) *sampleRate = 48000 >> half;
    return 4 * rate;
  case 1:
    if (sampleRate) *sampleRate = 44100 >> half;
    return 2 * (rate * 320 / 147 + (frmsizecod & 1));
  case 2:
    if (sampleRate) *sampleRate = 32000 >> half;
    return 6 * rate;
  default:
    return -1;
  }
}

int DtsSyncInfo(const BYTE *h, int *amode, int *sampleRate, int *bitRate, int *samplesPerFrame) {
  bool fourteenBit;
  if (h[0] == 0xFF && h[1] == 0x1F && h[2] == 0x00 && h[3] == 0xE8 && (h[4] & 0xF0) == 0xF0 && h[5] == 0x07)
    fourteenBit = true;
  else if (h[0] == 0x1F && h[1] == 0xFF && h[2] == 0xE8 && h[3] == 0x00 && h[4] == 0x07 && (h[5] & 0xF0) == 0xF0)
    fourteenBit = true;
  else if (h[0] == 0xFE && h[1] == 0x7F && h[2] == 0x01 && h[3] == 0x80)
    fourteenBit = false;
  else if (h[0] == 0x7F && h[1] == 0xFE && h[2] == 0x80 && h[3] == 0x01)
    fourteenBit = false;
  else
    return -1;

  auto be32 = [h](int i) {
    return static_cast<DWORD>(h[i]) << 24 | static_cast<DWORD>(h[i + 1]) << 16 | static_cast<DWORD>(h[i + 2]) << 8 | h[i + 3];
  };
  auto be16 = [h](int i) { return static_cast<DWORD>(h[i]) << 8 | h[i + 1]; };

  const int n = static_cast<int>((be32(4) >> 4) & 0x3FFF) + 1;
  const int frameLength = fourteenBit ? 2 * (4 * n / 7) : n;
  // NBLKS is seven bits wide (frames of up to 4,096 samples).
  if (samplesPerFrame) *samplesPerFrame = static_cast<int>(((be16(4) >> 2) & 0x7F) + 1) * 32;
  if (amode) *amode = static_cast<int>((be32(5) >> 6) & 0x3F);
  if (sampleRate) *sampleRate = kDtsSampleRates[(h[8] >> 2) & 0xF];
  if (bitRate) *bitRate = kDtsBitRates[(be16(8) >> 5) & 0x1F];
  return frameLength;
}
