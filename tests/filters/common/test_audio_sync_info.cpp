#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "filters/common/AudioSyncInfo.h"
#include "media.h"

namespace {

struct MpegCase {
  const char *name;
  BYTE header[4];
  int length, sampleRate, bitRate, layer, headerBits;
};

TEST(MpegAudioSyncInfo, HeaderTable) {
  const MpegCase cases[] = {
      {"layer II 192k 48k", {0xFF, 0xFD, 0xA4, 0x04}, 576, 48000, 192000, 2, 0x004},
      {"layer II with padding", {0xFF, 0xFD, 0xA6, 0x04}, 576, 48000, 192000, 2, 0x004},
      {"private bit kept", {0xFF, 0xFD, 0xA5, 0xC4}, 576, 48000, 192000, 2, 0x1C4},
      {"layer I 384k 48k", {0xFF, 0xFF, 0xC4, 0x00}, 96, 48000, 384000, 1, 0},
      {"layer III 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, 417, 44100, 128000, 3, 0},
      {"MPEG-2 layer III 64k 24k", {0xFF, 0xF3, 0x84, 0x00}, 384, 24000, 64000, 3, 0},
      {"MPEG-2 layer I 256k 16k", {0xFF, 0xF7, 0xE8, 0x00}, 192, 16000, 256000, 1, 0},
      {"free format", {0xFF, 0xFD, 0x04, 0x00}, 0, 48000, 0, 2, 0},
  };
  for (const MpegCase &c : cases) {
    int bits = -7, rate = -7, kbps = -7, layer = -7;
    EXPECT_EQ(c.length, MpegAudioSyncInfo(c.header, &bits, &rate, &kbps, &layer)) << c.name;
    EXPECT_EQ(c.sampleRate, rate) << c.name;
    EXPECT_EQ(c.bitRate, kbps) << c.name;
    EXPECT_EQ(c.layer, layer) << c.name;
    EXPECT_EQ(c.headerBits, bits) << c.name;
    EXPECT_EQ(c.length, MpegAudioSyncInfo(c.header, nullptr, nullptr, nullptr, nullptr)) << c.name;
  }
}

TEST(MpegAudioSyncInfo, InvalidHeadersLeaveLaterOutputsUnwritten) {
  const BYTE badLayer[4] = {0xFF, 0xF9, 0xA4, 0x00};
  const BYTE badRate[4] = {0xFF, 0xFD, 0xF4, 0x00};
  const BYTE badFreq[4] = {0xFF, 0xFD, 0xAC, 0x00};
  int bits = -7, rate = -7, kbps = -7, layer = -7;
  EXPECT_EQ(-1, MpegAudioSyncInfo(badLayer, &bits, &rate, &kbps, &layer));
  EXPECT_EQ(-7, layer);
  EXPECT_EQ(-1, MpegAudioSyncInfo(badRate, &bits, &rate, &kbps, &layer));
  EXPECT_EQ(2, layer);
  EXPECT_EQ(-7, kbps);
  EXPECT_EQ(-1, MpegAudioSyncInfo(badFreq, &bits, &rate, &kbps, &layer));
  EXPECT_EQ(192000, kbps);
  EXPECT_EQ(-7, rate);
}

struct Ac3Case {
  const char *name;
  BYTE b4, b5, b6;
  int length, flags, sampleRate, bitRate;
};

TEST(Ac3SyncInfo, HeaderTable) {
  // frmsizecod 30 is 448 kbit/s (the rate table is indexed by frmsizecod / 2).
  const Ac3Case cases[] = {
      {"48k 448k 3/2+LFE", 0x1E, 0x40, 0xE1, 1792, 23, 48000, 448000},
      {"44.1k 448k odd frmsizecod", 0x5F, 0x40, 0x40, 1952, 2, 44100, 448000},
      {"44.1k 448k even frmsizecod", 0x5E, 0x40, 0x40, 1950, 2, 44100, 448000},
      {"32k 192k mono", 0x94, 0x40, 0x20, 1152, 1, 32000, 192000},
      {"Dolby surround stereo", 0x14, 0x40, 0x50, 768, 10, 48000, 192000},
      {"2/0 with LFE", 0x14, 0x40, 0x44, 768, 18, 48000, 192000},
      {"bsid 9 half rate", 0x1E, 0x48, 0x40, 1792, 2, 24000, 224000},
      {"bsid 10 quarter rate", 0x1E, 0x50, 0x40, 1792, 2, 12000, 112000},
      {"bsid 12 invalid", 0x1E, 0x60, 0x40, -1, -7, -7, -7},
      {"frmsizecod 38 invalid", 0x26, 0x40, 0x40, -1, 2, -7, -7},
      {"fscod 3 invalid", 0xDE, 0x40, 0x40, -1, 2, -7, 448000},
  };
  for (const Ac3Case &c : cases) {
    const BYTE h[7] = {0x0B, 0x77, 0, 0, c.b4, c.b5, c.b6};
    int flags = -7, rate = -7, kbps = -7;
    EXPECT_EQ(c.length, Ac3SyncInfo(h, &flags, &rate, &kbps)) << c.name;
    EXPECT_EQ(c.flags, flags) << c.name;
    EXPECT_EQ(c.sampleRate, rate) << c.name;
    EXPECT_EQ(c.bitRate, kbps) << c.name;
  }
  const BYTE noSync[7] = {0x0B, 0x78, 0, 0, 0x1E, 0x40, 0x40};
  EXPECT_EQ(-1, Ac3SyncInfo(noSync, nullptr, nullptr, nullptr));
}

// Writes DTS core header fields after a 16-bit big-endian sync.
std::vector<BYTE> DtsHeader(int nblks, int fsize, int amode, int sfreq, int rate) {
  std::vector<BYTE> h = {0x7F, 0xFE, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0};
  ULONGLONG bits = 0;
  int n = 0;
  auto put = [&](ULONGLONG v, int width) {
    bits = bits << width | (v & ((1ull << width) - 1));
    n += width;
  };
  put(1, 1);       // FTYPE
  put(31, 5);      // SHORT
  put(0, 1);       // CPF
  put(nblks, 7);
  put(fsize, 14);
  put(amode, 6);
  put(sfreq, 4);
  put(rate, 5);
  put(0, 5);
  for (int i = 0; i < 6; ++i) h[4 + i] = static_cast<BYTE>(bits >> (n - 8 * (i + 1)));
  return h;
}

TEST(DtsSyncInfo, SixteenBitBigEndian) {
  const auto h = DtsHeader(15, 2011, 2, 13, 15);
  int amode = -7, rate = -7, kbps = -7, samples = -7;
  EXPECT_EQ(2012, DtsSyncInfo(h.data(), &amode, &rate, &kbps, &samples));
  EXPECT_EQ(2, amode);
  EXPECT_EQ(48000, rate);
  EXPECT_EQ(768000, kbps);
  EXPECT_EQ(512, samples);
}

// NBLKS has seven bits: 128 blocks of 32 samples at most.
TEST(DtsSyncInfo, SamplesPerFrameUsesAllBlockBits) {
  const struct {
    int nblks, samples;
  } cases[] = {{15, 512}, {63, 2048}, {64, 2080}, {127, 4096}};
  for (const auto &c : cases) {
    const auto h = DtsHeader(c.nblks, 1000, 2, 13, 15);
    int samples = -7;
    EXPECT_EQ(1001, DtsSyncInfo(h.data(), nullptr, nullptr, nullptr, &samples)) << c.nblks;
    EXPECT_EQ(c.samples, samples) << c.nblks;
  }
}

TEST(DtsSyncInfo, FieldTable) {
  struct {
    int amode, sfreq, rate;
    int wantAmode, wantRate, wantBitRate;
  } cases[] = {
      {16, 8, 24, 16, 44100, 1536000},  // AMODE above 15 reported unchanged
      {63, 5, 29, 63, 0, 1},            // reserved frequency; open rate
      {9, 15, 31, 9, 192000, 3},
  };
  for (const auto &c : cases) {
    const auto h = DtsHeader(15, 1000, c.amode, c.sfreq, c.rate);
    int amode, rate, kbps;
    EXPECT_EQ(1001, DtsSyncInfo(h.data(), &amode, &rate, &kbps, nullptr));
    EXPECT_EQ(c.wantAmode, amode);
    EXPECT_EQ(c.wantRate, rate);
    EXPECT_EQ(c.wantBitRate, kbps);
  }
}

TEST(DtsSyncInfo, SyncForms) {
  struct {
    const char *name;
    BYTE h[10];
    int length;
  } cases[] = {
      // 14-bit big-endian: FSIZE 2011 -> 2 x floor(4 x 2012 / 7)
      {"14-bit BE", {0x1F, 0xFF, 0xE8, 0x00, 0x07, 0xF0, 0x7D, 0xB0, 0x00, 0x00}, 2298},
      // 14-bit little-endian: bytes 4-5 fix the top FSIZE bits (0x3000).
      {"14-bit LE", {0xFF, 0x1F, 0x00, 0xE8, 0xF0, 0x07, 0x00, 0x00, 0x00, 0x00}, 2 * (4 * 12289 / 7)},
      {"16-bit LE", {0xFE, 0x7F, 0x01, 0x80, 0x00, 0x00, 0x7D, 0xB0, 0x00, 0x00}, 2012},
      {"14-bit LE, bad byte 5", {0xFF, 0x1F, 0x00, 0xE8, 0xF0, 0x06, 0, 0, 0, 0}, -1},
      {"14-bit BE, bad byte 5", {0x1F, 0xFF, 0xE8, 0x00, 0x07, 0xE0, 0, 0, 0, 0}, -1},
      {"no sync", {0x7F, 0xFE, 0x80, 0x02, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const auto &c : cases) EXPECT_EQ(c.length, DtsSyncInfo(c.h, nullptr, nullptr, nullptr, nullptr)) << c.name;
}

// ---- fixtures checked against ffprobe ----------------------------------------

std::vector<BYTE> ReadHead(const std::string &path, size_t n) {
  std::vector<BYTE> data(n);
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  data.resize(std::fread(data.data(), 1, n, f));
  std::fclose(f);
  return data;
}

int ProbeInt(const std::string &json, const char *key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex(std::string("\"") + key + "\": \"?([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(AudioSyncInfoMedia, FirstFramesAgreeWithFfprobe) {
  struct {
    const char *file;
    int kind;  // 0 MPEG audio, 1 AC-3, 2 DTS
  } files[] = {{"mp2_44100.mp2", 0}, {"mp2_48000.mp2", 0}, {"mp3_44100.mp3", 0},
               {"ac3_stereo.ac3", 1}, {"ac3_51.ac3", 1},   {"dts.dts", 2}};
  for (const auto &f : files) {
    ASSERT_TRUE(HaveMedia(f.file)) << "fixture missing: " << f.file << " (run scripts/make-media.sh)";
    const auto data = ReadHead(MediaPath(f.file), 64 * 1024);
    const std::string json = FfprobeJson(MediaPath(f.file), "-show_streams");
    ASSERT_FALSE(json.empty()) << f.file;
    int rate = -1, kbps = -1, length = -1;
    size_t pos = 0;
    // Walk three consecutive frames: each length must lead to the next sync.
    for (int frame = 0; frame < 3; ++frame) {
      ASSERT_LT(pos + 16, data.size()) << f.file;
      if (f.kind == 0) {
        int layer;
        length = MpegAudioSyncInfo(&data[pos], nullptr, &rate, &kbps, &layer);
        const int padding = (data[pos + 2] >> 1) & 1;
        ASSERT_GT(length, 0) << f.file;
        pos += static_cast<size_t>(length + padding);
        ASSERT_EQ(0xFF, data[pos]) << f.file;
      } else if (f.kind == 1) {
        length = Ac3SyncInfo(&data[pos], nullptr, &rate, &kbps);
        ASSERT_GT(length, 0) << f.file;
        pos += static_cast<size_t>(length);
        ASSERT_EQ(0x0B, data[pos]) << f.file;
      } else {
        length = DtsSyncInfo(&data[pos], nullptr, &rate, &kbps, nullptr);
        ASSERT_GT(length, 0) << f.file;
        pos += static_cast<size_t>(length);
        ASSERT_EQ(0x7F, data[pos]) << f.file;
      }
    }
    EXPECT_EQ(ProbeInt(json, "sample_rate"), rate) << f.file;
    if (f.kind != 2) {
      EXPECT_EQ(ProbeInt(json, "bit_rate"), kbps) << f.file;
    }
  }
}

}  // namespace
