// The engine's writers, choices and settings rules as tables of small cases.
#include <gtest/gtest.h>

#include "MuxStructureChecker.h"
#include "MuxTestHarness.h"

namespace {

// The engine with its protected writers in reach.
class OpenEngine : public CMuxEngine {
 public:
  using CMuxEngine::BeginVobu;
  using CMuxEngine::WritePat;
  using CMuxEngine::WritePmt;
  using CMuxEngine::WriteTsPacket;
  using CMuxEngine::WriteUnit;
  using CMuxEngine::WriteVideoStartupPack;
  using CMuxEngine::WriteAudioStartupPack;
  // Stages a transport unit of `bytes` bytes of stream `stream`.
  void StageUnit(int stream, LONG bytes) {
    for (LONG i = 0; i < bytes; ++i) m_tsStage[static_cast<size_t>(i)] = static_cast<BYTE>(i);
    m_lTsPending = bytes;
    m_lTsRead = 0;
    m_lTsPayloadStart = 0;
    m_nTsStream = stream;
  }
};

std::vector<BYTE> Bytes(std::initializer_list<int> v) {
  std::vector<BYTE> out;
  for (int b : v) out.push_back(static_cast<BYTE>(b));
  return out;
}

struct Streams {
  std::vector<std::unique_ptr<CMuxStream>> list;
  CMuxStream *Add(CMuxEngine &engine, DWORD kind, DWORD packSize = 2048) {
    auto s = std::make_unique<CMuxStream>();
    s->dwKind = kind;
    s->dwPackSize = packSize;
    s->dwStdBufferSize = CMuxEngine::DefaultStdBufferSize(kind, true, engine.Settings().dwOutputType);
    engine.SetStream(static_cast<int>(list.size()), s.get());
    list.push_back(std::move(s));
    return list.back().get();
  }
};

// ---- PES header fields ----------------------------------------------------------------

struct HeaderCase {
  const char *name;
  DWORD type;
  DWORD kind;
  LONGLONG pts;
  ULONGLONG written;
  std::vector<BYTE> expected;
};

class PesHeaderFields : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PesHeaderFields, StuffingSitsWhereDecodersLookForIt) {
  const HeaderCase &c = GetParam();
  OpenEngine engine;
  engine.Settings().dwOutputType = c.type;
  Streams streams;
  CMuxStream *s = streams.Add(engine, c.kind);
  s->dwStdBufferSize = c.kind == MUXKIND_MPEG_VIDEO ? (c.type == 2 ? 47104 : 147456) : 4096;
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  s->llPts = c.pts;
  s->ullBytesWritten = c.written;
  std::vector<BYTE> out(64, 0xEE);
  const LONG n = engine.WritePesHeaderFields(0, out.data());
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(out, c.expected);
  EXPECT_EQ(engine.WritePesHeaderFields(0, nullptr), n);
}

const HeaderCase kHeaderCases[] = {
    // MPEG-1: stuffing, then the STD buffer field, then the time stamps.
    {"Mpeg1VideoFirst", 2, MUXKIND_MPEG_VIDEO, 90000, 0,
     Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x2E, 0x21, 0x00, 0x05, 0xBF, 0x21})},
    {"Mpeg1VideoLater", 2, MUXKIND_MPEG_VIDEO, 90000, 1,
     Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x21, 0x00, 0x05, 0xBF, 0x21})},
    {"Mpeg1VideoNoTimeFirst", 2, MUXKIND_MPEG_VIDEO, MUX_NO_TIME, 0,
     Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x60, 0x2E, 0x0F})},
    {"Mpeg1AudioLater", 2, MUXKIND_MPEG_AUDIO, 0, 5, Bytes({0xFF, 0xFF, 0x21, 0x00, 0x01, 0x00, 0x01})},
    {"Mpeg1AudioFirst", 2, MUXKIND_MPEG_AUDIO, 0, 0, Bytes({0x40, 0x20, 0x21, 0x00, 0x01, 0x00, 0x01})},
    // MPEG-2: optional fields in order, stuffing after all of them.
    {"Mpeg2VideoFirst", 4, MUXKIND_MPEG_VIDEO, 90000, 0,
     Bytes({0x80, 0x81, 0x0D, 0x21, 0x00, 0x05, 0xBF, 0x21, 0x1E, 0x60, 0x90, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    {"Mpeg2VideoLater", 4, MUXKIND_MPEG_VIDEO, 90000, 7,
     Bytes({0x80, 0x80, 0x0A, 0x21, 0x00, 0x05, 0xBF, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    {"Mpeg2AudioNoTime", 8, MUXKIND_MPEG_AUDIO, MUX_NO_TIME, 7, Bytes({0x80, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    {"Mpeg2AudioFirstNoTime", 4, MUXKIND_MPEG_AUDIO, MUX_NO_TIME, 0,
     Bytes({0x80, 0x01, 0x08, 0x1E, 0x40, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
};

INSTANTIATE_TEST_SUITE_P(Cases, PesHeaderFields, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- ids, limits and capacities ---------------------------------------------------------

TEST(MuxStreamIds, PrivateSubStreamsStayInTheirKindsRange) {
  CMuxEngine engine;
  Streams streams;
  for (DWORD kind : {MUXKIND_AC3, MUXKIND_AC3, MUXKIND_DTS, MUXKIND_PCM, MUXKIND_MPEG_VIDEO, MUXKIND_MPEG_AUDIO})
    streams.Add(engine, kind);
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  const BYTE subIds[] = {0x80, 0x81, 0x88, 0xA0, 0, 0};
  const DWORD ids[] = {0x1BD, 0x1BD, 0x1BD, 0x1BD, 0x1E0, 0x1C0};
  const DWORD audioNumbers[] = {0, 1, 2, 3, 0, 4};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(streams.list[i]->bSubStreamId, subIds[i]) << i;
    EXPECT_EQ(streams.list[i]->dwStreamId, ids[i]) << i;
    if (i != 4) {
      EXPECT_EQ(streams.list[i]->dwAudioNumber, audioNumbers[i]) << i;
    }
  }
}

TEST(MuxStreamIds, EightOfEachPrivateKindFitAndANinthIsRefused) {
  CMuxEngine engine;
  Streams streams;
  for (DWORD kind : {MUXKIND_AC3, MUXKIND_DTS, MUXKIND_DVD_LPCM}) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(engine.CheckStreamLimit(kind), S_OK);
      streams.Add(engine, kind);
    }
    EXPECT_EQ(engine.CheckStreamLimit(kind), E_FAIL);
  }
  EXPECT_EQ(engine.CheckStreamLimit(MUXKIND_PCM), E_FAIL);  // LPCM and PCM share their range
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  EXPECT_EQ(streams.list[7]->bSubStreamId, 0x87);
  EXPECT_EQ(streams.list[15]->bSubStreamId, 0x8F);
  EXPECT_EQ(streams.list[23]->bSubStreamId, 0xA7);
  // A ninth AC-3 stream that got past the check still does not leave its range.
  streams.Add(engine, MUXKIND_AC3);
  EXPECT_EQ(engine.AssignStreamIds(), E_FAIL);
  EXPECT_EQ(streams.list[24]->bSubStreamId, 0x87);
}

TEST(MuxCapacity, PrivateHeaderAllowanceFollowsTheKind) {
  CMuxEngine engine;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_AUDIO);
  streams.Add(engine, MUXKIND_AC3);
  streams.Add(engine, MUXKIND_DTS);
  streams.Add(engine, MUXKIND_PCM);
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  // 2048 - 14 - 6 - 8 (first packet: PES flags, length, 5-byte time, P-STD extension)
  EXPECT_EQ(engine.PayloadCapacity(0), 2048 - 14 - 6 - 11);
  EXPECT_EQ(engine.PayloadCapacity(1), 2048 - 14 - 6 - 11 - 4);
  EXPECT_EQ(engine.PayloadCapacity(2), 2048 - 14 - 6 - 11 - 4);
  EXPECT_EQ(engine.PayloadCapacity(3), 2048 - 14 - 6 - 11 - 7);
}

TEST(MuxPadding, NegativeLengthIsAnErrorNotAWrap) {
  CMuxEngine engine;
  BYTE buf[16] = {};
  EXPECT_EQ(engine.WritePadding(buf, -5), -1);
  EXPECT_EQ(engine.GetError(), E_UNEXPECTED);
  BYTE out[6];
  EXPECT_EQ(engine.FillBuffer(out), -1);  // a failed run writes nothing more
}

TEST(MuxPadding, ShortRemaindersDependOnFixedSizePacks) {
  CMuxEngine engine;
  BYTE buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(engine.WritePadding(buf, 5), 0);
  engine.Settings().bFixedSizePacks = 1;
  EXPECT_EQ(engine.WritePadding(buf, 5), 5);
  EXPECT_EQ(Bytes({0, 0, 0, 0, 0}), std::vector<BYTE>(buf, buf + 5));
  EXPECT_EQ(engine.WritePadding(buf, 9), 9);
  EXPECT_EQ(Bytes({0, 0, 1, 0xBE, 0, 3, 0x0F, 0xFF, 0xFF}), std::vector<BYTE>(buf, buf + 9));
}

// ---- mux rate ------------------------------------------------------------------------------

struct RateCase {
  const char *name;
  DWORD type;
  std::vector<DWORD> bitRates;  // first video, then MPEG audio
  DWORD packSize, packetSize;
  LONG upstream;
  DWORD rate;
  float packTime;
};

class MuxRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(MuxRate, FollowsTheStreamsIn64Bits) {
  const RateCase &c = GetParam();
  CMuxEngine engine;
  engine.Settings().dwOutputType = c.type;
  Streams streams;
  for (size_t i = 0; i < c.bitRates.size(); ++i) {
    CMuxStream *s = streams.Add(engine, i == 0 ? MUXKIND_MPEG_VIDEO : MUXKIND_MPEG_AUDIO, i == 0 ? c.packSize : c.packetSize);
    s->dwBitRate = c.bitRates[i];
  }
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(c.upstream);
  EXPECT_EQ(engine.Settings().dwMuxRate, c.rate);
  EXPECT_EQ(engine.Settings().fPackTime, c.packTime);
  if (c.packTime > 0) {
    EXPECT_GT(engine.Settings().llStartDelay, 0);
  }
}

const RateCase kRateCases[] = {
    {"VcdFloor", 2, {1150000, 224000}, 2324, 2304, 0, 176400, 1200},
    {"ProgramFloor", 4, {4000000}, 2048, 2048, 0, 509000, 362},
    {"UpstreamRate", 4, {1000000}, 2048, 2048, 280001, 280050, 658},
    // VBR headers announce bit_rate 0x3FFFF (104,857,200 bit/s): 32 bits would wrap.
    {"VbrVideo", 4, {104857200, 104857200}, 2048, 2048, 0, 26683400, 6},
    // Beyond what the pack header's 22 bits can carry.
    {"Clamped", 4, {4000000000u, 4000000000u}, 2048, 2048, 0, 0x3FFFFF * 50, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, MuxRate, ::testing::ValuesIn(kRateCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MuxAllowedTypes, FollowTheInputKinds) {
  struct Row {
    std::vector<DWORD> kinds;
    bool mpeg2, dvd;
    DWORD mask;
  } rows[] = {
      {{MUXKIND_MPEG_VIDEO, MUXKIND_MPEG_AUDIO}, false, false, 14},
      {{MUXKIND_MPEG_VIDEO}, false, false, 15},
      {{MUXKIND_MPEG_VIDEO, MUXKIND_AC3}, false, false, 12},
      {{MUXKIND_AC3}, false, false, 13},
      {{MUXKIND_MPEG_VIDEO}, true, false, 13},
      {{MUXKIND_MPEG_VIDEO, MUXKIND_MPEG_AUDIO}, false, true, 12},
      {{}, false, false, 0},
  };
  for (const Row &r : rows) {
    CMuxEngine engine;
    engine.Settings().bDvdPacking = r.dvd;
    Streams streams;
    for (DWORD k : r.kinds) streams.Add(engine, k)->bMpeg2Video = r.mpeg2;
    EXPECT_EQ(engine.GetAllowedTypes(), r.mask);
  }
}

// ---- pack writers ----------------------------------------------------------------------------

TEST(MuxStartupPacks, ProgramStreamOpensWithTheVideoSystemHeader) {
  OpenEngine engine;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO);
  streams.Add(engine, MUXKIND_AC3);
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(0);
  engine.Reset();
  std::vector<BYTE> buf(CMuxEngine::MIN_BUFFER);
  ASSERT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + 4), Bytes({0, 0, 1, 0xBA}));
  EXPECT_EQ(Bytes({0x44, 0x00, 0x04, 0x00, 0x04, 0x01}), std::vector<BYTE>(buf.begin() + 4, buf.begin() + 10));
  EXPECT_EQ(Bytes({0, 0, 1, 0xBB, 0, 9}), std::vector<BYTE>(buf.begin() + 14, buf.begin() + 20));
  EXPECT_EQ(buf[14 + 12], 0xE0);
  EXPECT_EQ(engine.GetKindsWritten(), 2u);
  // The second pack: no MPEG audio to list, so only padding, still 2,048 bytes.
  ASSERT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_EQ(Bytes({0, 0, 1, 0xBE}), std::vector<BYTE>(buf.begin() + 14, buf.begin() + 18));
  EXPECT_EQ(engine.GetKindsWritten(), 4u);
}

TEST(MuxStartupPacks, AudioPackWithoutAudioTakesTheLargestStream) {
  OpenEngine engine;
  engine.Settings().dwOutputType = MUX_OUTPUT_MPEG1_SYSTEM;
  engine.Settings().bFixedSizePacks = 1;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO, 2324);
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(0);
  engine.Reset();
  std::vector<BYTE> buf(CMuxEngine::MIN_BUFFER);
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2324);
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2324);
  EXPECT_EQ(engine.GetError(), S_OK);
}

// ---- stream choice ---------------------------------------------------------------------------

TEST(MuxChoice, TiesGoToTheLowerInputAndAStreamAtEndIsWrittenShort) {
  OpenEngine engine;
  engine.Settings().dwOutputType = MUX_OUTPUT_MPEG2_PROGRAM;
  Streams streams;
  WAVEFORMATEX wfx = {};
  wfx.nSamplesPerSec = 48000;
  for (int i = 0; i < 2; ++i) {
    CMuxStream *s = streams.Add(engine, MUXKIND_AC3);
    s->bHasWaveFormat = true;
    s->wfx = wfx;
  }
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(0);
  engine.Reset();
  for (auto &s : streams.list) ASSERT_EQ(s->CreateStore(engine.Settings()), S_OK);
  // Two AC-3 frames of 768 bytes each (192 kbit/s, 48 kHz) on both inputs, then end of stream.
  std::vector<BYTE> frame(768, 0);
  frame[0] = 0x0B;
  frame[1] = 0x77;
  frame[4] = 20;  // 48 kHz, 192 kbit/s
  frame[5] = 8 << 3;
  for (auto &s : streams.list) {
    s->pStore->AddMemory(frame.data(), 768, MUX_NO_TIME, MUX_NO_TIME);
    s->pStore->AddMemory(frame.data(), 768, MUX_NO_TIME, MUX_NO_TIME);
  }
  std::vector<BYTE> buf(CMuxEngine::MIN_BUFFER);
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2048);
  // Less than a payload and no end of stream: the step stops.
  EXPECT_LT(engine.FillBuffer(buf.data()), 0);
  streams.list[0]->bEndOfStream = 1;
  streams.list[1]->bEndOfStream = 1;
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_EQ(engine.GetChosenStream(), 0);
  EXPECT_EQ(engine.GetPayloadLength(), 1536);
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_EQ(engine.GetChosenStream(), 1);
  // Each stream ends with a padding pack; only the last pack of the run carries the end code.
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_NE(Bytes({0, 0, 1, 0xB9}), std::vector<BYTE>(buf.begin() + 2044, buf.begin() + 2048));
  EXPECT_EQ(engine.FillBuffer(buf.data()), 2048);
  EXPECT_EQ(Bytes({0, 0, 1, 0xB9}), std::vector<BYTE>(buf.begin() + 2044, buf.begin() + 2048));
  EXPECT_EQ(engine.FillBuffer(buf.data()), 0);
  EXPECT_TRUE(engine.HasEnded());
}

TEST(MuxChoice, AFullInputOfTheOnlyThreadIsWrittenOutOfOrder) {
  muxtest::TestEngine engine;
  Streams streams;
  CMuxStream *audio = streams.Add(engine, MUXKIND_MPEG_AUDIO);
  audio->bHasWaveFormat = true;
  audio->wfx.nSamplesPerSec = 48000;
  CMuxStream *video = streams.Add(engine, MUXKIND_MPEG_VIDEO);
  video->llAvgTimePerFrame = 400000;
  CMuxStream *audio2 = streams.Add(engine, MUXKIND_MPEG_AUDIO);
  audio2->bHasWaveFormat = true;
  audio2->wfx.nSamplesPerSec = 48000;
  video->dwThreadId = audio->dwThreadId = audio2->dwThreadId = 7;
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(0);
  engine.Reset();
  ASSERT_EQ(video->CreateStore(engine.Settings()), S_OK);
  ASSERT_EQ(audio->CreateStore(engine.Settings()), S_OK);
  ASSERT_EQ(audio2->CreateStore(engine.Settings()), S_OK);
  // Video pictures until the store refuses; the audio store stays empty.
  std::vector<BYTE> picture(50000, 0x11);
  picture[0] = 0;
  picture[1] = 0;
  picture[2] = 1;
  picture[3] = 0;
  picture[5] = 1 << 3;  // I picture
  int added = 0;
  while (video->pStore->AddMemory(picture.data(), 50000, MUX_NO_TIME, MUX_NO_TIME)) ++added;
  ASSERT_GT(added, 10);
  // The start-up packs, then the time order waits for audio (the lower input wins the tie).
  muxtest::MemorySink sink;
  MuxDeliveryState state;
  ASSERT_EQ(engine.DeliverUnits(sink, state), S_OK);
  EXPECT_EQ(sink.bytes.size(), 2u * 2048);
  ASSERT_EQ(engine.DeliverUnits(sink, state), S_OK);
  EXPECT_EQ(sink.bytes.size(), 2u * 2048);
  // The refused video input of the same thread is forced.
  video->bRefused = 1;
  ASSERT_EQ(engine.DeliverUnits(sink, state), S_OK);
  EXPECT_EQ(sink.bytes.size(), 3u * 2048);
  EXPECT_EQ(video->bRefused, 0);
  // The first audio input's own thread could still bring its data: no forcing...
  audio->dwThreadId = 8;
  video->bRefused = 1;
  ASSERT_EQ(engine.DeliverUnits(sink, state), S_OK);
  EXPECT_EQ(sink.bytes.size(), 3u * 2048);
  // ...unless that thread waits itself.
  audio->bLocked = 1;
  ASSERT_EQ(engine.DeliverUnits(sink, state), S_OK);
  EXPECT_EQ(sink.bytes.size(), 4u * 2048);
}

// ---- transport -------------------------------------------------------------------------------

TEST(MuxTransport, PatAndPmtBytes) {
  OpenEngine engine;
  engine.Settings().dwOutputType = MUX_OUTPUT_MPEG2_TRANSPORT;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO)->bMpeg2Video = true;
  streams.Add(engine, MUXKIND_AC3);
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.Reset();
  BYTE pat[16];
  ASSERT_EQ(engine.WritePat(pat), 16);
  EXPECT_EQ(Bytes({0x00, 0xB0, 0x0D, 0x00, 0x00, 0xC3, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10}),
            std::vector<BYTE>(pat, pat + 12));
  EXPECT_EQ(muxcheck::MpegCrc32(pat, 16), 0u);
  EXPECT_EQ(CMuxEngine::Crc32(pat, 12), muxcheck::MpegCrc32(pat, 12));
  BYTE pmt[200];
  const LONG n = engine.WritePmt(pmt);
  ASSERT_EQ(n, 12 + 5 + 11 + 4);
  EXPECT_EQ(Bytes({0x02, 0xE0, 0x11, 0xF0, 0x00}), std::vector<BYTE>(pmt + 12, pmt + 17));
  EXPECT_EQ(Bytes({0x81, 0xE0, 0x12, 0xF0, 0x06, 0x05, 0x04, 'A', 'C', '-', '3'}), std::vector<BYTE>(pmt + 17, pmt + 28));
  EXPECT_EQ(muxcheck::MpegCrc32(pmt, static_cast<size_t>(n)), 0u);
}

TEST(MuxTransport, UnitsAreCutIntoPacketsWithStuffingInTheLast) {
  struct Row {
    LONG unit;
    std::vector<int> adaptationLengths;  // of the stream packets, -1 none
  } rows[] = {
      {2020, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3}},
      {183, {0}},
      {184, {-1}},
      {185, {-1, 182}},
  };
  for (const Row &r : rows) {
    OpenEngine engine;
    engine.Settings().dwOutputType = MUX_OUTPUT_MPEG2_TRANSPORT;
    Streams streams;
    streams.Add(engine, MUXKIND_MPEG_VIDEO);
    streams.Add(engine, MUXKIND_MPEG_AUDIO);
    ASSERT_EQ(engine.AssignStreamIds(), S_OK);
    engine.Reset();
    engine.StageUnit(1, r.unit);
    std::vector<BYTE> out;
    BYTE packet[188];
    while (engine.WriteTsPacket(packet) == 188) out.insert(out.end(), packet, packet + 188);
    ASSERT_EQ(out.size(), (2 + r.adaptationLengths.size()) * 188) << r.unit;
    EXPECT_EQ(out[1] & 0x1F, 0);
    EXPECT_EQ(out[188 + 2], 0x10);
    for (size_t k = 0; k < r.adaptationLengths.size(); ++k) {
      const BYTE *p = &out[(k + 2) * 188];
      EXPECT_EQ(((p[1] & 0x1F) << 8) | p[2], 0x12);
      EXPECT_EQ((p[1] & 0x40) != 0, k == 0);
      EXPECT_EQ(p[3] & 15, static_cast<int>(k & 15));
      if (r.adaptationLengths[k] < 0) {
        EXPECT_EQ(p[3] >> 4, 1);
      } else {
        EXPECT_EQ(p[3] >> 4, 3);
        EXPECT_EQ(p[4], r.adaptationLengths[k]) << r.unit;
      }
    }
  }
}

TEST(MuxTransport, TablePacketsFollowTheStreamTableFromRunToRun) {
  OpenEngine engine;
  engine.Settings().dwOutputType = MUX_OUTPUT_MPEG2_TRANSPORT;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO)->bMpeg2Video = true;
  CMuxStream *audio = streams.Add(engine, MUXKIND_AC3);
  // Every table packet of a run of two units, against one made from the section writers.
  auto checkRun = [&engine](const char *what) {
    ASSERT_EQ(engine.AssignStreamIds(), S_OK);
    engine.Reset();
    std::vector<std::vector<BYTE>> tables;
    for (int unit = 0; unit < 2; ++unit) {
      engine.StageUnit(0, 300);
      BYTE packet[188];
      while (engine.WriteTsPacket(packet) == 188)
        if ((packet[1] & 0x1F) == 0 && (packet[2] == 0x00 || packet[2] == 0x10)) tables.emplace_back(packet, packet + 188);
    }
    ASSERT_EQ(tables.size(), 4u) << what;
    for (size_t i = 0; i < tables.size(); ++i) {
      const bool pat = i % 2 == 0;
      std::vector<BYTE> expected(188, 0xFF);
      expected[0] = 0x47;
      expected[1] = 0x40;
      expected[2] = pat ? 0x00 : 0x10;
      expected[3] = static_cast<BYTE>(0x10 | i / 2);
      expected[4] = 0x00;
      const LONG n = pat ? engine.WritePat(&expected[5]) : engine.WritePmt(&expected[5]);
      ASSERT_LT(n, 184);
      EXPECT_EQ(tables[i], expected) << what << ", table packet " << i;
    }
  };
  checkRun("video and AC-3");
  audio->dwKind = MUXKIND_MPEG_AUDIO;
  checkRun("video and MPEG audio");
}

TEST(MuxTransport, APmtBeyondOnePacketFailsTheRun) {
  CMuxEngine engine;
  engine.Settings().dwOutputType = MUX_OUTPUT_MPEG2_TRANSPORT;
  Streams streams;
  for (DWORD kind : {MUXKIND_AC3, MUXKIND_DTS, MUXKIND_DVD_LPCM})
    for (int i = 0; i < 8; ++i) streams.Add(engine, kind)->dwStdBufferSize = 59392;
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(0);
  engine.Reset();
  for (auto &s : streams.list) s->bEndOfStream = 1;
  std::vector<BYTE> buf(CMuxEngine::MIN_BUFFER);
  LONGLONG n = 0;
  for (int i = 0; i < 10 && n >= 0; ++i) n = engine.FillBuffer(buf.data());
  EXPECT_LT(n, 0);
  EXPECT_EQ(engine.GetError(), E_FAIL);
}

TEST(MuxTransport, UnconnectedInputsTakeNoPid) {
  CMuxEngine engine;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO);
  streams.Add(engine, 0);
  streams.Add(engine, MUXKIND_MPEG_AUDIO);
  streams.Add(engine, MUXKIND_AC3);
  EXPECT_EQ(engine.GetStreamPid(0), 0x11);
  EXPECT_EQ(engine.GetStreamPid(1), 0);
  EXPECT_EQ(engine.GetStreamPid(2), 0x12);
  EXPECT_EQ(engine.GetStreamPid(3), 0x13);
}

// ---- navigation packs ------------------------------------------------------------------------

TEST(MuxNavigation, DvdTimeCodes) {
  BYTE tc[4];
  CMuxEngine::DvdTimeCode(tc, 180000, 25);
  EXPECT_EQ(Bytes({0, 0, 2, 0x40}), std::vector<BYTE>(tc, tc + 4));
  CMuxEngine::DvdTimeCode(tc, 225000, 25);
  EXPECT_EQ(Bytes({0, 0, 2, 0x52}), std::vector<BYTE>(tc, tc + 4));
  CMuxEngine::DvdTimeCode(tc, 90000LL * 3725 + 45045, 30);
  EXPECT_EQ(Bytes({1, 2, 5, 0xD5}), std::vector<BYTE>(tc, tc + 4));
}

TEST(MuxNavigation, ALonelyVobuPointsNowhere) {
  OpenEngine engine;
  engine.Settings().bDvdPacking = 1;
  engine.Settings().bFixedSizePacks = 1;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO);
  ASSERT_EQ(engine.AssignStreamIds(), S_OK);
  engine.ComputeMuxRate(0);
  engine.Reset();
  std::vector<BYTE> buf(CMuxEngine::MIN_BUFFER);
  ASSERT_EQ(engine.BeginVobu(buf.data(), 0, true), 2048);
  muxtest::MemorySink sink;
  sink.bytes.assign(buf.begin(), buf.begin() + 2048);
  ASSERT_EQ(engine.RewriteNavPacks(sink), S_OK);
  ASSERT_EQ(sink.rewrites, 1);
  const BYTE *dsi = sink.bytes.data() + 14 + 24 + 986;
  EXPECT_EQ(Bytes({0, 0, 1, 0xBF, 0x03, 0xFA, 0x01}), std::vector<BYTE>(dsi, dsi + 7));
  const BYTE *sri = dsi + 7 + 32 + 148 + 54;
  auto be32 = [](const BYTE *p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]; };
  EXPECT_EQ(be32(sri), 0xBFFFFFFFu);  // next VOBU with video
  EXPECT_EQ(be32(sri + 80), 0x3FFFFFFFu);  // next VOBU
  EXPECT_EQ(be32(sri + 84), 0x3FFFFFFFu);  // previous VOBU
  EXPECT_EQ(be32(sri + 164), 0xBFFFFFFFu);  // previous VOBU with video
  for (int i = 0; i < 19; ++i) EXPECT_EQ(be32(sri + 4 + 4 * i), 0x3FFFFFFFu);
}

TEST(MuxNavigation, RewriteNeedsAnOutputThatGoesBack) {
  OpenEngine engine;
  engine.Settings().bDvdPacking = 1;
  Streams streams;
  streams.Add(engine, MUXKIND_MPEG_VIDEO);
  engine.Reset();
  std::vector<BYTE> buf(CMuxEngine::MIN_BUFFER);
  ASSERT_EQ(engine.BeginVobu(buf.data(), 0, true), 2048);
  muxtest::MemorySink sink;
  sink.canRewrite = false;
  EXPECT_EQ(engine.RewriteNavPacks(sink), E_NOTIMPL);
}

// ---- stores -------------------------------------------------------------------------------

TEST(MuxStreamStore, PcmOnlyInLayoutsTheDvdCanCarry) {
  struct Row {
    DWORD kind;
    WORD bits, channels;
    HRESULT hr;
  } rows[] = {
      {MUXKIND_PCM, 16, 2, S_OK},  {MUXKIND_PCM, 24, 2, S_OK},       {MUXKIND_PCM, 20, 2, E_INVALIDARG},
      {MUXKIND_PCM, 24, 6, E_INVALIDARG}, {MUXKIND_DVD_LPCM, 24, 6, S_OK}, {MUXKIND_PCM, 16, 8, S_OK},
  };
  for (const Row &r : rows) {
    CMuxStream s;
    s.dwKind = r.kind;
    s.bHasWaveFormat = true;
    s.wfx.nSamplesPerSec = 48000;
    s.wfx.wBitsPerSample = r.bits;
    s.wfx.nChannels = r.channels;
    s.wfx.nBlockAlign = static_cast<WORD>(r.bits / 8 * r.channels);
    EXPECT_EQ(s.CreateStore(MuxSettings{}), r.hr) << r.bits << " bits, " << r.channels << " channels";
    EXPECT_EQ(s.pStore != nullptr, r.hr == S_OK);
  }
}

}  // namespace
