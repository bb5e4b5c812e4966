// The analyser over every kind of fixture, checked against ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filters/common/AudioSyncInfo.h"
#include "stream/Clock33.h"
#include "stream/MpegInformation.h"
#include "stream_oracle.h"
#include "win32/mmreg.h"

using stream_oracle::ProbeStream;

namespace {

struct Fixture {
  const char *name;
  DWORD kind;
};

const Fixture kFixtures[] = {
    {"mpeg1.m1v", 1},          {"mpeg2_progressive.m2v", 1}, {"mpeg2_interlaced.m2v", 1}, {"mpeg2_422.m2v", 1},
    {"mp2_44100.mp2", 1},      {"mp2_48000.mp2", 1},         {"mp3_44100.mp3", 1},        {"ac3_stereo.ac3", 1},
    {"ac3_51.ac3", 1},         {"dts.dts", 1},               {"vcd.mpg", 2},              {"mpeg1_system.mpg", 2},
    {"svcd.mpg", 4},           {"dvd_ac3.vob", 4},           {"dvd_lpcm.vob", 4},         {"dvd_dts.vob", 4},
    {"dvd_two_audio.vob", 4},  {"ts_one_program.ts", 8},     {"ts_ac3.ts", 8},            {"ts_wrap.ts", 8},
    {"ps_wrap.mpg", 4},        {"mpeg2_ntsc.m2v", 1},        {"dvdset/VIDEO_TS/VTS_01_1.VOB", 4},
    {"ts_junk.ts", 8},  // 317 bytes of noise in front of the first packet
};

int ProfileCode(const std::string &name) {
  if (name == "Main") return 4;
  if (name == "Simple") return 5;
  if (name == "High") return 1;
  if (name == "SNR Scalable") return 3;
  if (name == "Spatially Scalable") return 2;
  if (name == "4:2:2") return 0;
  return -1;
}

int AspectCode(const std::string &dar) {
  if (dar == "4:3") return 2;
  if (dar == "16:9") return 3;
  return 1;
}

const ProbeStream *Match(const std::vector<ProbeStream> &probe, const MPEGSTREAMINFO *s, DWORD kind) {
  if (kind == 1) return probe.size() == 1 ? &probe[0] : nullptr;
  for (const auto &p : probe) {
    long long id = p.Int("id");
    if (kind == 8 && id == static_cast<long long>(s->dwPid)) return &p;
    if (kind != 8 && s->dwStreamId == 0x1BD && id == s->bSubStreamId) return &p;
    if (kind != 8 && s->dwStreamId != 0x1BD && id == static_cast<long long>(s->dwStreamId)) return &p;
  }
  return nullptr;
}

class AnalyserFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(AnalyserFixture, MatchesFfprobe) {
  const Fixture &f = GetParam();
  ASSERT_MEDIA(f.name);
  std::string path = MediaPath(f.name);
  std::vector<ProbeStream> probe = stream_oracle::Probe(path);
  ASSERT_FALSE(probe.empty());

  CMpegInformation info;
  info.SetQuiet(true);
  ASSERT_EQ(info.Open(stream_oracle::Wide(path).c_str()), S_OK);
  EXPECT_EQ(info.GetPacketType(), f.kind);
  ASSERT_EQ(info.GetStreamCount(), static_cast<int>(probe.size()));
  EXPECT_EQ(info.GetReserved(), 0xFFFFFFFFu);

  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  ASSERT_TRUE(reader);
  int lastKind = 0;
  for (int i = 0; i < info.GetStreamCount(); ++i) {
    MPEGSTREAMINFO *s = info.GetStream(i);
    SCOPED_TRACE(testing::Message() << f.name << " stream " << i << " id " << std::hex << s->dwStreamId);
    const ProbeStream *p = Match(probe, s, f.kind);
    ASSERT_TRUE(p) << "no ffprobe stream for this record";
    // Video, MPEG audio, AC-3/DTS, LPCM: the list keeps that order.
    int order = IsVideoStream(s) ? 1 : IsMpegAudioStream(s) ? 2 : IsLpcmAudio(s) ? 4 : 3;
    EXPECT_GE(order, lastKind);
    lastKind = order;
    std::string codec = p->Get("codec_name");
    if (IsVideoStream(s)) {
      const MPEG_VIDEO_FORMAT *v = GetVideoFormat(s);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->dwVersion, codec == "mpeg1video" ? 1u : 2u);
      EXPECT_EQ(static_cast<long long>(v->dwWidth), p->Int("width"));
      EXPECT_EQ(static_cast<long long>(v->dwHeight), p->Int("height"));
      // The coded frame rate: with 3:2 pulldown flags ffprobe's r_frame_rate is
      // the field rate, its average rate the sequence header's.
      std::string rate = p->Get("avg_frame_rate");
      if (rate.empty() || rate.compare(0, 2, "0/") == 0) rate = p->Get("r_frame_rate");
      double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
      EXPECT_EQ(s->dwRate, static_cast<DWORD>(std::lround(fps * 100)));
      EXPECT_EQ(v->dwChromaFormat, p->Get("pix_fmt") == "yuv422p" ? 2u : p->Get("pix_fmt") == "yuv444p" ? 3u : 1u);
      EXPECT_EQ(static_cast<int>(v->dwAspectRatio), AspectCode(p->Get("display_aspect_ratio")));
      if (v->dwVersion == 2) {
        EXPECT_EQ(static_cast<int>(v->dwProfile), ProfileCode(p->Get("profile")));
        EXPECT_EQ(static_cast<long long>(v->dwLevel), p->Int("level"));
      }
      long long bitRate = p->Int("bit_rate");
      if (f.kind == 1 && bitRate > 0) {
        EXPECT_EQ(s->dwBitRate, bitRate == 104857200 ? 0u : static_cast<DWORD>(bitRate));
      }
    } else if (IsMpegAudioStream(s)) {
      const auto *a = GetFormatBlock<MPEG_AUDIO_FORMAT>(s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->dwLayer, codec == "mp3" ? 3u : codec == "mp2" ? 2u : 1u);
      EXPECT_EQ(static_cast<long long>(s->dwRate), p->Int("sample_rate"));
      EXPECT_EQ(static_cast<long long>(s->dwBitRate), p->Int("bit_rate"));
      EXPECT_EQ(a->bMode == 3, p->Int("channels") == 1);
      EXPECT_EQ(a->wHeader01 & 0xFFF0, 0xFFF0);
    } else if (IsAc3Audio(s)) {
      EXPECT_EQ(codec, "ac3");
      const auto *a = GetFormatBlock<AC3_FORMAT>(s);
      ASSERT_TRUE(a);
      EXPECT_EQ(std::string(s->achFormatId, 4), "AC-3");
      EXPECT_EQ(a->dwBsid, 8u);
      EXPECT_EQ(a->dwAcmod, p->Get("channel_layout") == "stereo" ? 2u : 7u);
      EXPECT_EQ(a->wSyncWord, 0x0B77);
      EXPECT_EQ(static_cast<long long>(s->dwRate), p->Int("sample_rate"));
      EXPECT_EQ(static_cast<long long>(s->dwBitRate), p->Int("bit_rate"));
    } else if (IsDtsAudio(s)) {
      EXPECT_EQ(codec, "dts");
      const auto *d = GetFormatBlock<DTS_FORMAT>(s);
      ASSERT_TRUE(d);
      EXPECT_EQ(std::string(s->achFormatId, 3), "DTS");
      EXPECT_TRUE(d->dwSyncWord == 0x7FFE8001u || d->dwSyncWord == 0xFF1F00E8u);
      EXPECT_EQ(d->dwSamplesPerFrame, 512u);
      EXPECT_EQ(d->dwAmode, p->Int("channels") == 2 ? 2u : d->dwAmode);
      EXPECT_EQ(static_cast<long long>(s->dwRate), p->Int("sample_rate"));
      EXPECT_EQ(static_cast<long long>(s->dwBitRate), p->Int("bit_rate"));
    } else if (IsLpcmAudio(s)) {
      EXPECT_EQ(codec, "pcm_dvd");
      ASSERT_GE(s->cbFormat, 18);
      WAVEFORMATEX w;
      std::memcpy(&w, s->pFormat, 18);
      EXPECT_EQ(w.wFormatTag, 1);
      EXPECT_EQ(static_cast<long long>(w.nChannels), p->Int("channels"));
      EXPECT_EQ(static_cast<long long>(w.nSamplesPerSec), p->Int("sample_rate"));
      EXPECT_EQ(static_cast<long long>(w.wBitsPerSample), p->Int("bits_per_raw_sample"));
      EXPECT_EQ(w.nBlockAlign, w.nChannels * w.wBitsPerSample / 8);
      EXPECT_EQ(s->dwBitRate, w.nAvgBytesPerSec * 8);
      EXPECT_EQ(std::string(s->achFormatId, 4), "LPCM");
    } else {
      ADD_FAILURE() << "unexpected stream kind";
    }

    // Start and end times within one unit of ffprobe's packets.
    ASSERT_TRUE(info.FindStreamStart(reader.get(), s));
    ASSERT_TRUE(info.FindStreamEnd(reader.get(), s));
    LONGLONG unit = CMpegInformation::UnitDuration(s);
    if (f.kind == 1 && IsVideoStream(s)) {
      EXPECT_EQ(s->llStartTime, 0);
      continue;  // ffprobe gives elementary video no times
    }
    ASSERT_TRUE(p->timed);
    long long span = p->lastEnd - p->firstPts;
    EXPECT_NEAR(static_cast<double>(WrapClock33(s->llEndTime - s->llStartTime)), static_cast<double>(span),
                static_cast<double>(unit) + 1);
    if (f.kind != 1 && p->firstPts >= 0) {
      EXPECT_NEAR(static_cast<double>(s->llStartTime), static_cast<double>(p->firstPts), static_cast<double>(unit) + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, AnalyserFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Files the analyser must refuse cleanly: no crash, a clear result, nothing listed.
TEST(AnalyserBadInput, RefusedCleanly) {
  const char *names[] = {"empty.bin", "tiny.bin", "random.bin", "m2ts_192.m2ts", "pcm_48000.wav"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    ASSERT_MEDIA(name);
    CMpegInformation info;
    EXPECT_EQ(info.Open(stream_oracle::Wide(MediaPath(name)).c_str()), MPEGINFO_E_NONE_TYPE);
    EXPECT_EQ(info.GetPacketType(), 0u);
    EXPECT_EQ(info.GetStreamCount(), 0);
  }
}

TEST(AnalyserBadInput, MissingFileIsInvalidHandle) {
  CMpegInformation info;
  EXPECT_EQ(info.Open(u"/nonexistent/dir/file.mpg"), MPEGINFO_E_INVALID_FILEHANDLE);
  EXPECT_EQ(info.GetPacketType(), 0u);
}

// A program stream cut inside a packet still lists its streams; the cut
// packet ends the reads without running past the file.
TEST(AnalyserBadInput, CutProgramStream) {
  ASSERT_MEDIA("ps_cut.mpg");
  CMpegInformation info;
  ASSERT_EQ(info.Open(stream_oracle::Wide(MediaPath("ps_cut.mpg")).c_str()), S_OK);
  EXPECT_EQ(info.GetPacketType(), 4u);
  ASSERT_EQ(info.GetStreamCount(), 2);
  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  for (int i = 0; i < info.GetStreamCount(); ++i) {
    MPEGSTREAMINFO *s = info.GetStream(i);
    info.FindStreamStart(reader.get(), s);
    info.FindStreamEnd(reader.get(), s);
    EXPECT_LE(s->llLastPackPos, info.GetFileSize());
  }
  std::unique_ptr<CMpegParser> parser(info.CreateParser(reader.get()));
  reader->Seek(0, 0);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload);
  LONGLONG total = 0;
  int sid, sub;
  for (LONG n; (n = parser->ReadPacket(buffer.data(), 0, &sid, &sub, nullptr)) >= 0;) total += n;
  EXPECT_GT(total, 0);
  EXPECT_LE(total, info.GetFileSize());
}

// Bytes that the analyser's own readers take from the file.
struct CountingAnalyser : CMpegInformation {
  LONGLONG bytes = 0;
  struct Counter : CBufferedStream {
    std::unique_ptr<CBufferedStream> inner;
    LONGLONG *bytes = nullptr;
    LONGLONG GetLength() override { return inner->GetLength(); }
    bool RawRead(void *b, DWORD n, DWORD *got) override {
      *got = inner->Read(b, n);
      *bytes += *got;
      return true;
    }
    LONGLONG RawSeek(LONGLONG o, int origin) override { return inner->Seek(o, origin); }
  };
  CBufferedStream *CreateReader() override {
    CBufferedStream *file = CMpegInformation::CreateReader();
    if (!file) return nullptr;
    auto *c = new Counter;
    c->inner.reset(file);
    c->bytes = &bytes;
    return c;
  }
};

std::string WriteBytes(const std::vector<BYTE> &data, const std::string &name) {
  std::string path = ::testing::TempDir() + name;
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f) {
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return path;
}

// Large or hostile files: refused or listed after reading a bounded part.
TEST(AnalyserBadInput, TenMegabytesOfZeros) {
  const std::vector<BYTE> zeros(10 * 1000 * 1000, 0);
  for (const char *name : {"zeros.mpg", "zeros.ts", "zeros.bin"}) {
    SCOPED_TRACE(name);
    std::string path = WriteBytes(zeros, name);
    CountingAnalyser info;
    EXPECT_EQ(info.Open(stream_oracle::Wide(path).c_str()), MPEGINFO_E_NONE_TYPE);
    EXPECT_EQ(info.GetStreamCount(), 0);
    // The transport sync search reads the first megabyte, the pack search gives up after 500,000 bytes.
    EXPECT_LT(info.bytes, 1700000);
    std::remove(path.c_str());
  }
}

TEST(AnalyserBadInput, ProgramStreamWithBogusPacketLengths) {
  using Bytes = std::vector<BYTE>;
  const Bytes pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  const Bytes sequence = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB8, 0, 8, 0, 0};
  Bytes file = pack;
  // A video packet that claims 65,535 bytes with 255 bytes of header data.
  file.insert(file.end(), {0, 0, 1, 0xE0, 0xFF, 0xFF, 0x80, 0x80, 0xFF});
  file.insert(file.end(), 100, 0);
  for (int i = 0; i < 300; ++i) {
    file.insert(file.end(), pack.begin(), pack.end());
    // Audio packets whose length runs far past the next pack.
    file.insert(file.end(), {0, 0, 1, static_cast<BYTE>(0xC0 | (i % 32)), 0xFF, 0xFF, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1});
    file.insert(file.end(), sequence.begin(), sequence.end());
    file.insert(file.end(), 50, 0);
  }
  std::string path = WriteBytes(file, "bogus_lengths.mpg");
  CountingAnalyser info;
  HRESULT hr = info.Open(stream_oracle::Wide(path).c_str());
  EXPECT_TRUE(hr == S_OK || hr == MPEGINFO_E_NONE_TYPE);
  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  for (int i = 0; i < info.GetStreamCount(); ++i) {
    MPEGSTREAMINFO *s = info.GetStream(i);
    info.FindStreamStart(reader.get(), s);
    info.FindStreamEnd(reader.get(), s);
    EXPECT_LE(s->llLastPackPos, static_cast<LONGLONG>(file.size()));
  }
  EXPECT_LT(info.bytes, 64 * static_cast<LONGLONG>(file.size()));
  std::remove(path.c_str());
}

// A program map of 100 elementary streams: every one is listed with its PID.
TEST(AnalyserBadInput, TransportStreamWithAHundredStreams) {
  using Bytes = std::vector<BYTE>;
  auto section = [](BYTE table, WORD id, const Bytes &body) {
    int length = 5 + static_cast<int>(body.size()) + 4;
    Bytes s = {table, static_cast<BYTE>(0xB0 | (length >> 8)), static_cast<BYTE>(length), static_cast<BYTE>(id >> 8),
               static_cast<BYTE>(id), 0xC1, 0, 0};
    s.insert(s.end(), body.begin(), body.end());
    s.insert(s.end(), 4, 0);
    return s;
  };
  Bytes file;
  auto packets = [&](WORD pid, const Bytes &payload, bool start) {
    for (size_t at = 0; at < payload.size(); at += 184) {
      Bytes p = {0x47, static_cast<BYTE>((start && at == 0 ? 0x40 : 0) | (pid >> 8)), static_cast<BYTE>(pid), 0x10};
      p.insert(p.end(), payload.begin() + at, payload.begin() + std::min(payload.size(), at + 184));
      p.resize(188, 0xFF);
      file.insert(file.end(), p.begin(), p.end());
    }
  };
  Bytes pat = {0};
  Bytes patSection = section(0, 1, {0, 1, 0xE0, 0x20});
  pat.insert(pat.end(), patSection.begin(), patSection.end());
  Bytes body = {0xE1, 0x00, 0xF0, 0x00};
  for (int i = 0; i < 100; ++i)
    body.insert(body.end(), {static_cast<BYTE>(i % 2 ? 0x04 : 0x02), static_cast<BYTE>(0xE0 | ((0x100 + i) >> 8)),
                             static_cast<BYTE>(0x100 + i), 0xF0, 0x00});
  Bytes pmt = {0};
  Bytes pmtSection = section(2, 1, body);
  pmt.insert(pmt.end(), pmtSection.begin(), pmtSection.end());
  packets(0, pat, true);
  packets(0x20, pmt, true);
  const Bytes sequence = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18,
                          0, 0, 1, 0xB5, 0x14, 0x8A, 0, 1, 0, 0, 0, 0, 1, 0xB8, 0, 8, 0, 0};
  Bytes audio = {0xFF, 0xFD, 0xA4, 0x04};
  audio.resize(160, 0);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i) {
      const LONGLONG pts = 90000 + round * 3600;
      Bytes pes = {0, 0, 1, static_cast<BYTE>(i % 2 ? 0xC0 : 0xE0), 0, 0, 0x80, 0x80, 5,
                   static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
                   static_cast<BYTE>((pts >> 14) | 1), static_cast<BYTE>(pts >> 7), static_cast<BYTE>((pts << 1) | 1)};
      const Bytes &payload = i % 2 ? audio : sequence;
      pes.insert(pes.end(), payload.begin(), payload.end());
      if (i % 2) {
        pes[4] = static_cast<BYTE>((pes.size() - 6) >> 8);
        pes[5] = static_cast<BYTE>(pes.size() - 6);
      }
      packets(static_cast<WORD>(0x100 + i), pes, true);
    }
  }
  std::string path = WriteBytes(file, "hundred_streams.ts");
  CountingAnalyser info;
  ASSERT_EQ(info.Open(stream_oracle::Wide(path).c_str()), S_OK);
  EXPECT_EQ(info.GetPacketType(), 8u);
  ASSERT_EQ(info.GetStreamCount(), 100);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(IsVideoStream(info.GetStream(i)));
    EXPECT_TRUE(IsMpegAudioStream(info.GetStream(50 + i)));
  }
  EXPECT_EQ(info.GetStream(0)->dwPid, 0x100u);
  EXPECT_EQ(info.GetStream(50)->dwPid, 0x101u);
  // Each stream's probe reads its data from the start, at most once through the file.
  EXPECT_LT(info.bytes, 101 * static_cast<LONGLONG>(file.size()));
  std::remove(path.c_str());
}

// Elementary files: first-bytes detection, extension second chances, and
// duration from the bit rate.
TEST(AnalyserElementary, SequenceHeaderCopy) {
  ASSERT_MEDIA("mpeg2_interlaced.m2v");
  CMpegInformation info;
  ASSERT_EQ(info.Open(stream_oracle::Wide(MediaPath("mpeg2_interlaced.m2v")).c_str()), S_OK);
  LONG length = info.GetSequenceHeader(0, nullptr);
  ASSERT_GT(length, 12);
  std::vector<BYTE> header(length);
  EXPECT_EQ(info.GetSequenceHeader(0, header.data()), length);
  EXPECT_EQ(header[3], 0xB3);
  // The sequence extension belongs to the copy; a GOP header does not.
  bool extension = false;
  for (LONG i = 0; i + 4 < length; ++i) {
    if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1) {
      EXPECT_NE(header[i + 3], 0xB8);
      if (header[i + 3] == 0xB5) extension = true;
    }
  }
  EXPECT_TRUE(extension);
}

// The duration of elementary video runs to the end of the last picture shown
// (not the last one coded) and counts the fields that repeat_first_field
// repeats. The oracle: the decoded pictures' display lengths from ffprobe.
TEST(AnalyserElementary, VideoDurationCoversTheLastPictureAndRepeatedFields) {
  const std::string dir = ::testing::TempDir() + std::to_string(getpid()) + "-";
  const std::string source = "ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 75 ";
  const struct {
    const char *name;
    std::string command;  // makes the file given as its last argument
    double seconds;
  } cases[] = {
      // B pictures: the last picture coded is not the last one shown.
      {"pal75.m2v", source + "-c:v mpeg2video -g 12 -bf 2 ", 3.000},
      {"pal75.m1v", source + "-c:v mpeg1video -g 15 -bf 2 ", 3.000},
      // 72 film frames coded with 3:2 pulldown flags: 180 fields at 29.97 Hz.
      {"pulldown.m2v",
       "ffmpeg -v error -f lavfi -i testsrc=size=352x480:rate=24000/1001 -frames:v 72 -pix_fmt yuv420p "
       "-f yuv4mpegpipe - | mpeg2enc -v 0 -f 3 -b 1500 -p -F 4 -a 2 -o ",
       3.003},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name;
    int status = -1;
    RunCapture(c.command + trellant::test::ShellQuote(path) + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    // Each decoded picture shows for (2 + repeat_pict) fields.
    const std::string frames = FfprobeJson(path, "-show_frames -show_entries frame=repeat_pict");
    const std::string key = "\"repeat_pict\": ";
    long fields = 0, pictures = 0;
    for (size_t at = frames.find(key); at != std::string::npos; at = frames.find(key, at + 1)) {
      fields += 2 + std::atol(frames.c_str() + at + key.size());
      ++pictures;
    }
    ASSERT_GT(pictures, 0);

    CMpegInformation info;
    ASSERT_EQ(info.Open(stream_oracle::Wide(path).c_str()), S_OK);
    ASSERT_EQ(info.GetPacketType(), 1u);
    const double fieldRate = 2.0 * info.GetStream(0)->dwRate / 100.0;
    EXPECT_NEAR(fields / fieldRate, c.seconds, 0.0005);
    EXPECT_NEAR(info.GetStreamDuration(0), c.seconds, 2.0 / 90000);
    std::remove(path.c_str());
  }
}

}  // namespace

namespace {

std::vector<BYTE> ReadAll(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::vector<BYTE> data;
  if (!f) return data;
  BYTE block[65536];
  for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) data.insert(data.end(), block, block + n);
  std::fclose(f);
  return data;
}

// Temporary files carry the process id: test programs of several build
// folders may run at once.
std::string TempPrefix() { return ::testing::TempDir() + std::to_string(getpid()) + "-"; }

std::string WriteAll(const std::vector<BYTE> &data, const std::string &name) {
  std::string path = TempPrefix() + name;
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return path;
}

struct PrefixCase {
  const char *fixture;
  const char *name;  // the copy's name (its extension matters)
  std::vector<BYTE> prefix;
  DWORD kind;  // 0: not recognised
};

// What lies in front of the data decides whether the first-bytes checks
// still see it.
std::vector<BYTE> Noise(size_t n, unsigned seed) {
  std::vector<BYTE> bytes(n);
  for (BYTE &b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<BYTE>(seed >> 16);
  }
  return bytes;
}

TEST(AnalyserEdges, LeadingBytes) {
  const PrefixCase cases[] = {
      {"ts_one_program.ts", "sync188.ts", std::vector<BYTE>(188, 0x00), 8},
      // Junk in front of the first packet: sync is searched in the first megabyte.
      {"ts_one_program.ts", "sync189.ts", std::vector<BYTE>(189, 0x00), 8},
      {"ts_one_program.ts", "noise189.ts", Noise(189, 1), 8},
      {"ts_one_program.ts", "noise100000.ts", Noise(100000, 2), 8},
      {"ts_one_program.ts", "beyond.ts", std::vector<BYTE>(1024 * 1024 + 1, 0x00), 0},
      {"ac3_stereo.ac3", "first.ac3", {}, 1},
      {"mp2_48000.mp2", "falsesync.mp2", {0xFF, 0xF4, 0xF0, 0x00}, 0},  // bit-rate index 15 first
      {"mp2_48000.mp2", "falsesync.mpa", {0xFF, 0xF4, 0xF0, 0x00}, 0},
      {"mp2_48000.mp2", "junk.mpa", {0x12, 0x34, 0x56}, 1},  // found by the extension's second chance
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_MEDIA(c.fixture);
    std::vector<BYTE> data = c.prefix;
    std::vector<BYTE> body = ReadAll(MediaPath(c.fixture));
    data.insert(data.end(), body.begin(), body.end());
    std::string path = WriteAll(data, c.name);
    CMpegInformation info;
    HRESULT hr = info.Open(stream_oracle::Wide(path).c_str());
    EXPECT_EQ(info.GetPacketType(), c.kind);
    EXPECT_EQ(hr, c.kind ? S_OK : MPEGINFO_E_NONE_TYPE);
    if (c.kind == 8) {
      // The same streams as without the junk, found at their shifted places.
      CMpegInformation plain;
      ASSERT_EQ(plain.Open(stream_oracle::Wide(MediaPath(c.fixture)).c_str()), S_OK);
      EXPECT_EQ(info.GetFirstTransportPacket(), plain.GetFirstTransportPacket() + LONGLONG(c.prefix.size()));
      ASSERT_EQ(info.GetStreamCount(), plain.GetStreamCount());
      std::unique_ptr<CBufferedStream> reader(info.CreateReader()), plainReader(plain.CreateReader());
      for (int i = 0; i < info.GetStreamCount(); ++i) {
        MPEGSTREAMINFO *s = info.GetStream(i), *p = plain.GetStream(i);
        EXPECT_EQ(s->dwPid, p->dwPid);
        EXPECT_EQ(s->dwStreamId, p->dwStreamId);
        ASSERT_TRUE(info.FindStreamStart(reader.get(), s));
        ASSERT_TRUE(plain.FindStreamStart(plainReader.get(), p));
        EXPECT_EQ(s->llStartTime, p->llStartTime);
        EXPECT_EQ(s->llFirstPackPos, p->llFirstPackPos + LONGLONG(c.prefix.size()));
      }
    }
    std::remove(path.c_str());
  }
}

// An ID3v2 tag: header, one text frame, and padding. The body holds bytes
// that look like an MPEG audio frame header, as cover art often does.
std::vector<BYTE> Id3v2Tag(size_t bodySize) {
  std::vector<BYTE> body(bodySize, 0);
  const char frame[] = "TIT2\0\0\0\x06\0\0\x03Title";
  std::memcpy(body.data(), frame, sizeof frame - 1);
  body[100] = 0xFF;
  body[101] = 0xFD;
  body[102] = 0x94;
  std::vector<BYTE> tag = {'I', 'D', '3', 4, 0, 0};
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<BYTE>((bodySize >> shift) & 0x7F));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

std::vector<BYTE> Id3v1Tag() {
  std::vector<BYTE> tag(128, 0);
  std::memcpy(tag.data(), "TAGTitle", 8);
  tag[127] = 0xFF;  // genre "none"
  return tag;
}

// MPEG audio files with ID3 tags: the tags are not audio. The extent of the
// data, the stream's parameters and its duration are those of the untagged file.
TEST(AnalyserEdges, Id3TagsAroundMpegAudio) {
  ASSERT_MEDIA("mp2_48000.mp2");
  ASSERT_MEDIA("mp3_44100.mp3");
  const std::string dir = TempPrefix();
  const std::string mp3 = dir + "id3_ffmpeg.mp3", mp3Plain = dir + "id3_plain.mp3";
  // ffmpeg's own tags (ID3v2.4 with a long comment, and ID3v1) on the MP3
  // fixture, and the same audio without them.
  const std::string copy = "ffmpeg -v error -y -i " + trellant::test::ShellQuote(MediaPath("mp3_44100.mp3")) +
                           " -c copy -write_xing 0 ";
  int status = -1;
  RunCapture(copy + "-id3v2_version 4 -write_id3v1 1 -metadata title=Tagged -metadata comment=" +
                 std::string(7000, 'x') + " " + trellant::test::ShellQuote(mp3),
             &status);
  ASSERT_EQ(status, 0);
  RunCapture(copy + "-id3v2_version 0 -write_id3v1 0 " + trellant::test::ShellQuote(mp3Plain), &status);
  ASSERT_EQ(status, 0);
  struct Case {
    std::string plain;
    std::string path;
    bool v1;
  };
  std::vector<BYTE> mp2 = Id3v2Tag(6000);
  const LONGLONG mp2Tag = static_cast<LONGLONG>(mp2.size());
  std::vector<BYTE> body = ReadAll(MediaPath("mp2_48000.mp2"));
  mp2.insert(mp2.end(), body.begin(), body.end());
  std::vector<BYTE> v1 = Id3v1Tag();
  mp2.insert(mp2.end(), v1.begin(), v1.end());
  const Case cases[] = {
      {MediaPath("mp2_48000.mp2"), WriteAll(mp2, "id3_tagged.bin"), true},  // no MPEG extension: found by its first bytes
      {mp3Plain, mp3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<BYTE> file = ReadAll(c.path);
    const std::vector<BYTE> plainBytes = ReadAll(c.plain);
    CMpegInformation plain, info;
    ASSERT_EQ(plain.Open(stream_oracle::Wide(c.plain).c_str()), S_OK);
    ASSERT_EQ(info.Open(stream_oracle::Wide(c.path).c_str()), S_OK);
    EXPECT_EQ(info.GetPacketType(), 1u);
    ASSERT_EQ(info.GetStreamCount(), 1);
    const LONGLONG start = info.GetDataStart(), end = info.GetDataEnd();
    // The data between the tags are the untagged file, byte for byte.
    ASSERT_GT(start, 10);
    ASSERT_EQ(end - start, static_cast<LONGLONG>(plainBytes.size()));
    EXPECT_TRUE(std::equal(plainBytes.begin(), plainBytes.end(), file.begin() + start));
    if (c.path.find(".bin") != std::string::npos) {
      EXPECT_EQ(start, mp2Tag);
    }
    EXPECT_EQ(file.size() - end, c.v1 ? 128u : 0u);

    MPEGSTREAMINFO *s = info.GetStream(0), *p = plain.GetStream(0);
    EXPECT_EQ(s->dwBitRate, p->dwBitRate);
    EXPECT_EQ(s->dwRate, p->dwRate);
    ASSERT_GT(s->cbFormat, 0);
    EXPECT_EQ(std::memcmp(s->pFormat, p->pFormat, s->cbFormat), 0);
    info.FindAllExtents();
    plain.FindAllExtents();
    EXPECT_EQ(s->llFirstPackPos, start);
    EXPECT_EQ(s->llLastPackPos, end);
    EXPECT_DOUBLE_EQ(info.GetStreamDuration(0), plain.GetStreamDuration(0));

    // A locate lands on frames inside the data, never in a tag.
    std::unique_ptr<CBufferedStream> reader(info.CreateReader());
    for (LONGLONG t : {0LL, 5000000LL, 1000000000LL}) {
      LONGLONG time = t;
      LONGLONG at = info.LocateAudioFrame(reader.get(), &time, -1);
      EXPECT_GE(at, start);
      EXPECT_LE(at, end);
      if (at < end) {
        EXPECT_EQ(file[at], 0xFF);
      }
    }
    std::remove(c.path.c_str());
  }
  std::remove(mp3Plain.c_str());

  // Without tags the extent is the whole file.
  CMpegInformation plain;
  ASSERT_EQ(plain.Open(stream_oracle::Wide(MediaPath("mp2_48000.mp2")).c_str()), S_OK);
  EXPECT_EQ(plain.GetDataStart(), 0);
  EXPECT_EQ(plain.GetDataEnd(), static_cast<LONGLONG>(body.size()));
}

// An encoder's Xing, Info or VBRI frame in front of MPEG audio carries the
// frame count and seek table, no sound: like a tag it is outside the data,
// and the extent, parameters and duration are those of the bare frames.
TEST(AnalyserEdges, XingInfoAndVbriFramesAreNotAudio) {
  ASSERT_MEDIA("mp3_44100.mp3");
  const std::string dir = TempPrefix();
  const std::string plainPath = MediaPath("mp3_44100.mp3");  // bare frames
  const std::vector<BYTE> plainBytes = ReadAll(plainPath);
  ASSERT_GT(plainBytes.size(), 1000u);
  const std::string copy = "ffmpeg -v error -y -i " + trellant::test::ShellQuote(plainPath) + " -c copy ";
  const std::string tagged = dir + "xing_tagged.mp3", bare = dir + "xing_bare.mp3";
  int status = -1;
  // ffmpeg's defaults: an ID3v2 tag and an Info frame; then the Info frame alone.
  RunCapture(copy + trellant::test::ShellQuote(tagged), &status);
  ASSERT_EQ(status, 0);
  RunCapture(copy + "-id3v2_version 0 -write_id3v1 0 " + trellant::test::ShellQuote(bare), &status);
  ASSERT_EQ(status, 0);
  const std::vector<BYTE> info = ReadAll(bare);
  ASSERT_GT(info.size(), plainBytes.size());
  const size_t frame = info.size() - plainBytes.size();
  ASSERT_TRUE(std::equal(plainBytes.begin(), plainBytes.end(), info.begin() + frame));
  ASSERT_EQ(0, std::memcmp(info.data() + 36, "Info", 4));  // MPEG-1 stereo: 4 + 32
  std::vector<BYTE> xing = info;
  std::memcpy(xing.data() + 36, "Xing", 4);
  // A VBRI frame: the first frame's header, silence, the tag 32 bytes on.
  std::vector<BYTE> vbri(plainBytes.begin(), plainBytes.begin() + static_cast<long>(frame));
  std::fill(vbri.begin() + 4, vbri.end(), 0);
  std::memcpy(vbri.data() + 36, "VBRI", 4);
  vbri.insert(vbri.end(), plainBytes.begin(), plainBytes.end());
  const std::string paths[] = {tagged, bare, WriteAll(xing, "xing.mp3"), WriteAll(vbri, "vbri.mp3")};

  CMpegInformation plain;
  ASSERT_EQ(plain.Open(stream_oracle::Wide(plainPath).c_str()), S_OK);
  EXPECT_EQ(plain.GetDataStart(), 0);  // a stream without one is unchanged
  plain.FindAllExtents();
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const std::vector<BYTE> file = ReadAll(path);
    CMpegInformation a;
    ASSERT_EQ(a.Open(stream_oracle::Wide(path).c_str()), S_OK);
    ASSERT_EQ(a.GetStreamCount(), 1);
    const LONGLONG start = a.GetDataStart(), end = a.GetDataEnd();
    ASSERT_EQ(end - start, static_cast<LONGLONG>(plainBytes.size()));
    EXPECT_TRUE(std::equal(plainBytes.begin(), plainBytes.end(), file.begin() + start));
    MPEGSTREAMINFO *s = a.GetStream(0), *p = plain.GetStream(0);
    EXPECT_EQ(s->dwBitRate, p->dwBitRate);
    EXPECT_EQ(s->dwRate, p->dwRate);
    a.FindAllExtents();
    EXPECT_EQ(s->llFirstPackPos, start);
    EXPECT_DOUBLE_EQ(a.GetStreamDuration(0), plain.GetStreamDuration(0));
  }
  for (const std::string &path : paths) std::remove(path.c_str());
}

// A DVD program stream of AC-3 frames, one pack a payload of up to `payload`
// bytes, each payload in which a frame begins stamped with that frame's time
// (frames of 2,880 ticks from 45,000).
std::vector<BYTE> Ac3ProgramStream(const std::vector<BYTE> &es, size_t frameBytes, size_t payload) {
  std::vector<BYTE> out;
  for (size_t at = 0; at < es.size(); at += payload) {
    const size_t length = std::min(payload, es.size() - at);
    const size_t frame = (at + frameBytes - 1) / frameBytes;
    const bool stamped = frame * frameBytes < at + length;
    const long long pts = 45000 + static_cast<long long>(frame) * 2880;
    const BYTE pack[] = {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    out.insert(out.end(), pack, pack + sizeof pack);
    const size_t pesLength = 3 + (stamped ? 5 : 0) + 4 + length;
    const BYTE head[] = {0, 0, 1, 0xBD, static_cast<BYTE>(pesLength >> 8), static_cast<BYTE>(pesLength), 0x81,
                         static_cast<BYTE>(stamped ? 0x80 : 0), static_cast<BYTE>(stamped ? 5 : 0)};
    out.insert(out.end(), head, head + sizeof head);
    if (stamped) {
      const BYTE time[] = {static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E)), static_cast<BYTE>(pts >> 22),
                           static_cast<BYTE>(((pts >> 14) & 0xFE) | 1), static_cast<BYTE>(pts >> 7),
                           static_cast<BYTE>(((pts << 1) & 0xFE) | 1)};
      out.insert(out.end(), time, time + sizeof time);
    }
    const size_t pointer = stamped ? frame * frameBytes - at + 1 : 0;
    const BYTE sub[] = {0x80, 1, static_cast<BYTE>(pointer >> 8), static_cast<BYTE>(pointer)};
    out.insert(out.end(), sub, sub + sizeof sub);
    out.insert(out.end(), es.begin() + static_cast<long>(at), es.begin() + static_cast<long>(at + length));
  }
  const BYTE end[] = {0, 0, 1, 0xB9};
  out.insert(out.end(), end, end + sizeof end);
  return out;
}

// An AC-3 stream ends with its last frame. Its 16-bit sync word turns up in
// frame data now and then; counted as frames, such bytes ended the stream a
// frame late (and a join after it played the next input's audio a frame
// late). Twelve of ffmpeg's frames (768 bytes) in payloads of 2,000 bytes:
// the last payload holds the end of frame 10 and frame 11.
TEST(AnalyserEdges, Ac3StreamEndsWithItsLastFrame) {
  ASSERT_MEDIA("ac3_stereo.ac3");
  const std::vector<BYTE> source = ReadAll(MediaPath("ac3_stereo.ac3"));
  constexpr size_t kFrameBytes = 768, kFrames = 12;
  ASSERT_GE(source.size(), kFrames * kFrameBytes);
  ASSERT_EQ(kFrameBytes, static_cast<size_t>(Ac3SyncInfo(source.data(), nullptr, nullptr, nullptr)));
  // A header that gives a frame of 768 bytes, and one of 1,792.
  const BYTE kShort[] = {0x0B, 0x77, 0x12, 0x34, 0x14, 0x40, 0x43};
  const BYTE kLong[] = {0x0B, 0x77, 0x12, 0x34, 0x24, 0x40, 0x43};
  struct Case {
    const char *name;
    const BYTE *header;  // written at `at`, null: none
    size_t at;
    size_t length;  // of the stream
  };
  const Case cases[] = {
      {"plain", nullptr, 0, kFrames * kFrameBytes},
      // Inside the last frame: a frame from there would run past the end.
      {"sync word in the last frame", kShort, 11 * kFrameBytes + 300, kFrames * kFrameBytes},
      // In the last payload before its first frame, and a frame of its
      // length from there would run past the end.
      {"sync word before the last payload's frame", kLong, 8100, kFrames * kFrameBytes},
      // The last frame cut short by the end of the file counts still.
      {"last frame cut short", nullptr, 0, kFrames * kFrameBytes - 300},
      {"last frame cut short after a sync word", kLong, 8100, kFrames * kFrameBytes - 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> es(source.begin(), source.begin() + static_cast<long>(c.length));
    if (c.header) std::copy(c.header, c.header + 7, es.begin() + static_cast<long>(c.at));
    const std::string path = WriteAll(Ac3ProgramStream(es, kFrameBytes, 2000), "ac3-end.vob");
    CMpegInformation info;
    info.SetQuiet(true);
    ASSERT_EQ(S_OK, info.Open(stream_oracle::Wide(path).c_str()));
    ASSERT_EQ(4u, info.GetPacketType());
    ASSERT_EQ(1, info.GetStreamCount());
    MPEGSTREAMINFO *s = info.GetStream(0);
    ASSERT_TRUE(IsAc3Audio(s));
    std::unique_ptr<CBufferedStream> reader(info.CreateReader());
    ASSERT_TRUE(info.FindStreamStart(reader.get(), s));
    ASSERT_TRUE(info.FindStreamEnd(reader.get(), s));
    EXPECT_EQ(45000, s->llStartTime);
    EXPECT_EQ(45000 + static_cast<LONGLONG>(kFrames) * 2880, s->llEndTime);
    std::remove(path.c_str());
  }
}

}  // namespace
