// Disc-format tests over media types.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dshow/streams.h"
#include "filters/common/DiscCompliance.h"

namespace {

CMediaType Mpeg1Video(LONG w, LONG h, REFERENCE_TIME frame, DWORD bitRate) {
  MPEG1VIDEOINFO vi{};
  vi.hdr.rcSource = {0, 0, w, h};
  vi.hdr.AvgTimePerFrame = frame;
  vi.hdr.dwBitRate = bitRate;
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  mt.SetFormatType(&FORMAT_MPEGVideo);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vi), sizeof(vi));
  return mt;
}

CMediaType Mpeg2Video(LONG w, LONG h, REFERENCE_TIME frame, DWORD bitRate) {
  MPEG2VIDEOINFO vi{};
  vi.hdr.rcSource = {0, 0, w, h};
  vi.hdr.AvgTimePerFrame = frame;
  vi.hdr.dwBitRate = bitRate;
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&vi), sizeof(vi));
  return mt;
}

CMediaType MpegAudio(DWORD rate, DWORD bytesPerSecond, WORD layer, WORD flags = 0x10) {
  MPEG1WAVEFORMAT wf{};
  wf.wfx.wFormatTag = 0x50;
  wf.wfx.nSamplesPerSec = rate;
  wf.wfx.nAvgBytesPerSec = bytesPerSecond;
  wf.fwHeadLayer = layer;
  wf.fwHeadFlags = flags;
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&wf), sizeof(wf));
  return mt;
}

CMediaType WaveAudio(const GUID &subtype, DWORD rate, DWORD bytesPerSecond) {
  WAVEFORMATEX wfx{};
  wfx.nSamplesPerSec = rate;
  wfx.nAvgBytesPerSec = bytesPerSecond;
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetFormat(reinterpret_cast<const BYTE *>(&wfx), sizeof(wfx));
  return mt;
}

TEST(DiscCompliance, SingleTypeTests) {
  struct Row {
    const char *name;
    CMediaType mt;
    bool vcd, svcd, dvd;
  } rows[] = {
      {"VCD PAL", Mpeg1Video(352, 288, 400000, 1150000), true, false, true},
      {"VCD NTSC", Mpeg1Video(352, 240, 333667, 1150000), true, false, true},
      {"VCD bit rate too high", Mpeg1Video(352, 288, 400000, 1150001), false, false, true},
      {"MPEG-1 film rate", Mpeg1Video(352, 240, 416667, 1000000), false, false, true},
      {"MPEG-1 wrong size", Mpeg1Video(320, 240, 333667, 1000000), false, false, false},
      {"SVCD PAL", Mpeg2Video(480, 576, 400000, 2600000), false, true, false},
      {"SVCD NTSC 352", Mpeg2Video(352, 480, 333333, 2000000), false, true, true},
      {"SVCD too fast", Mpeg2Video(480, 480, 333667, 2600001), false, false, false},
      {"DVD PAL", Mpeg2Video(720, 576, 400000, 8000000), false, false, true},
      {"DVD NTSC", Mpeg2Video(704, 480, 333500, 8000000), false, false, true},
      {"DVD frame time high half", Mpeg2Video(720, 576, 400000 + (1LL << 32), 8000000), false, false, false},
      {"VCD audio", MpegAudio(44100, 28000, 2), true, true, true},
      {"layer I at VCD rate", MpegAudio(44100, 28000, 1), false, false, false},
      {"MPEG-2 audio layer I", MpegAudio(44100, 24000, 1, 0), false, true, false},
      {"MPEG audio 48 kHz", MpegAudio(48000, 24000, 2), false, false, true},
      {"AC-3 448", WaveAudio(MEDIASUBTYPE_DOLBY_AC3, 48000, 56000), false, false, true},
      {"AC-3 too fast", WaveAudio(MEDIASUBTYPE_DOLBY_AC3, 48000, 56001), false, false, false},
      {"DTS", WaveAudio(MEDIASUBTYPE_DTS, 48000, 192000), false, false, true},
      {"DTS 44.1", WaveAudio(MEDIASUBTYPE_DTS, 44100, 100000), false, false, false},
      {"LPCM 96", WaveAudio(MEDIASUBTYPE_DVD_LPCM_AUDIO, 96000, 768000), false, false, true},
      {"PCM 44.1", WaveAudio(MEDIASUBTYPE_PCM, 44100, 176400), false, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const bool video = r.mt.majortype == MEDIATYPE_Video;
    EXPECT_EQ(r.vcd, video ? IsVcdVideoType(&r.mt) : IsVcdAudioType(&r.mt));
    EXPECT_EQ(r.svcd, video ? IsSvcdVideoType(&r.mt) : IsSvcdAudioType(&r.mt));
    EXPECT_EQ(r.dvd, video ? IsDvdVideoType(&r.mt) : IsDvdAudioType(&r.mt));
  }
}

TEST(DiscCompliance, ShortFormatBlocksPassNothing) {
  CMediaType video = Mpeg1Video(352, 288, 400000, 1150000);
  video.cbFormat = 88;
  EXPECT_FALSE(IsVcdVideoType(&video));
  video.cbFormat = 89;
  EXPECT_TRUE(IsVcdVideoType(&video));
  video.cbFormat = sizeof(MPEG1VIDEOINFO);
  // A bare WAVEFORMATEX under an MPEG audio type has no head fields to read.
  CMediaType audio = WaveAudio(MEDIASUBTYPE_MPEG1Payload, 44100, 28000);
  EXPECT_FALSE(IsVcdAudioType(&audio));
  EXPECT_FALSE(IsSvcdAudioType(&audio));
}

TEST(DiscCompliance, SetsNeedOneVideoAndFewEnoughAudio) {
  CMediaType vcdVideo = Mpeg1Video(352, 288, 400000, 1150000);
  CMediaType vcdAudio = MpegAudio(44100, 28000, 2);
  CMediaType dvdVideo = Mpeg2Video(720, 576, 400000, 8000000);
  CMediaType ac3 = WaveAudio(MEDIASUBTYPE_DOLBY_AC3, 48000, 56000);

  const AM_MEDIA_TYPE *vcd[] = {&vcdVideo, &vcdAudio};
  EXPECT_EQ(DISC_COMPLIANCE_VCD | DISC_COMPLIANCE_DVD, GetDiscCompliance(vcd, 2));
  const AM_MEDIA_TYPE *twoAudio[] = {&vcdVideo, &vcdAudio, &vcdAudio};
  EXPECT_EQ(DISC_COMPLIANCE_DVD, GetDiscCompliance(twoAudio, 3));
  const AM_MEDIA_TYPE *noVideo[] = {&vcdAudio};
  EXPECT_EQ(0u, GetDiscCompliance(noVideo, 1));
  const AM_MEDIA_TYPE *twoVideo[] = {&dvdVideo, &dvdVideo};
  EXPECT_EQ(0u, GetDiscCompliance(twoVideo, 2));
  std::vector<const AM_MEDIA_TYPE *> dvd{&dvdVideo};
  for (int i = 0; i < 8; ++i) dvd.push_back(&ac3);
  EXPECT_EQ(DISC_COMPLIANCE_DVD, GetDiscCompliance(dvd.data(), 9));
  dvd.push_back(&ac3);
  EXPECT_EQ(0u, GetDiscCompliance(dvd.data(), 10));
  EXPECT_EQ(0u, GetDiscCompliance(nullptr, 0));
}

}  // namespace
