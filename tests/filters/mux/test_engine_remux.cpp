// Remultiplexing as the source filter feeds it: the PES payloads of a DVD
// program stream arrive as samples with their time stamps, and every access
// unit must come out with its own time plus the start delay. Also checks
// that the structure checker itself sees the faults it is meant to see.
#include <gtest/gtest.h>

#include <map>

#include "MuxStructureChecker.h"
#include "MuxTestHarness.h"

namespace {

// Start offsets of the access units: pictures for video, sync words for AC-3.
std::vector<uint64_t> UnitStarts(const std::vector<BYTE> &es, bool video) {
  std::vector<uint64_t> starts;
  // Each position with three bytes after it is tested; for video a unit starts at a picture start
  // code, the four bytes 00 00 01 00, and every such offset is recorded.
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (video && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) starts.push_back(i);
    if (!video && es[i] == 0x0B && es[i + 1] == 0x77) {
      starts.push_back(i);
      // For AC-3 the byte four past the sync word is read: its top two bits must be zero, and its
      // low six bits pick a table entry in pairs (frmsizecod >> 1).
      const int frmsizecod = es[i + 4] & 0x3F;
      static const int kKbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
      // Jumping ahead by entry x 4 bytes, with the loop's ++i adding the last one, keeps a 0B 77
      // inside a frame body from being counted. For example, frmsizecod 20 picks entry 10, which
      // is 192, so i moves 767 + 1 = 768 bytes. Any other value of that byte leaves the scan going
      // one byte at a time.
      if ((es[i + 4] >> 6) == 0 && frmsizecod < 38) i += static_cast<size_t>(kKbps[frmsizecod >> 1] * 4) - 1;
    }
  }
  return starts;
}

// Access unit index -> PTS of the units that carry one (the first unit
// beginning in a stamped packet).
std::map<size_t, int64_t> StampedUnits(const muxcheck::StreamStats &st, bool video) {
  // Unit starts come out in ascending offset order, which the lower_bound below relies on.
  const std::vector<uint64_t> starts = UnitStarts(st.payload, video);
  std::map<size_t, int64_t> stamps;
  for (const muxcheck::PesRecord &p : st.pes) {
    // Packets without a time stamp (negative pts) give no unit a time.
    if (p.pts < 0) continue;
    auto it = std::lower_bound(starts.begin(), starts.end(), p.esOffset);
    // A stamped packet gives its PTS to the first unit that begins at or after its start and
    // before its end. For example, with starts {0, 500, 1200}, a packet at 400 of length 300
    // stamps unit 1. A packet in which no unit begins stamps nothing, and a later packet mapping
    // to the same unit overwrites the earlier stamp.
    if (it != starts.end() && *it < p.esOffset + p.length) stamps[static_cast<size_t>(it - starts.begin())] = p.pts;
  }
  return stamps;
}

// Runs the same remux once for each packing given by the instantiation below.
class EngineRemux : public ::testing::TestWithParam<muxtest::Packing> {};

TEST_P(EngineRemux, EveryUnitKeepsItsTimePlusTheStartDelay) {
  ASSERT_TRUE(HaveMedia("dvd_ac3.vob")) << "fixture missing: dvd_ac3.vob";
  // The source fixture is split by the structure checker with default options, and its payloads
  // and PES records become the engine's input.
  const muxcheck::ProgramReport source = muxcheck::CheckProgramStream(muxtest::ReadFile(MediaPath("dvd_ac3.vob")), {});
  // The test treats key 0xE0 as the video and 0xBD80 as the AC-3 stream; both must be present
  // before any at() call.
  ASSERT_TRUE(source.streams.count(0xE0) && source.streams.count(0xBD80));
  std::vector<muxtest::Input> inputs(2);
  const int keys[] = {0xE0, 0xBD80};
  for (int k = 0; k < 2; ++k) {
    const muxcheck::StreamStats &st = source.streams.at(keys[k]);
    muxtest::Input &in = inputs[static_cast<size_t>(k)];
    in.kind = k == 0 ? MUXKIND_MPEG_VIDEO : MUXKIND_AC3;
    in.bitRate = k == 0 ? 4000000 : 192000;
    in.mpeg2 = true;
    in.bytes = st.payload;
    // Each source PES becomes one sample over the same byte range of the payload, so sample
    // boundaries and stamps match the source's; unstamped packets go in as MUX_NO_TIME.
    for (const muxcheck::PesRecord &p : st.pes)
      in.samples.push_back({p.esOffset, p.length, p.pts >= 0 ? p.pts : MUX_NO_TIME});
  }
  const muxtest::Packing packing = GetParam();
  muxtest::RunResult run = muxtest::Multiplex(inputs, MUX_OUTPUT_MPEG2_PROGRAM, packing);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  muxcheck::ProgramOptions opt;
  // The checker is given the pack time the engine chose, as reported in its settings.
  opt.packTime = static_cast<int64_t>(run.settings.fPackTime);
  opt.dvd = packing == muxtest::Packing::Dvd;
  // DVD output is checked against fixed 2048-byte packs for both video and audio.
  if (opt.dvd) opt.videoPackSize = opt.audioPackSize = 2048;
  const muxcheck::ProgramReport out = muxcheck::CheckProgramStream(run.output, opt);
  // Each checker error becomes its own failure without stopping the test, so every fault of one
  // run is listed.
  for (const std::string &e : out.errors) ADD_FAILURE() << e;
  ASSERT_TRUE(out.streams.count(0xE0) && out.streams.count(0xBD80));
  // The AC-3 payload must come out byte for byte.
  EXPECT_TRUE(out.streams.at(0xBD80).payload == source.streams.at(0xBD80).payload);
  const int64_t delay = run.settings.llStartDelay;
  // A positive start delay is required, so unchanged times alone cannot pass the comparison below.
  EXPECT_GT(delay, 0);
  for (int k = 0; k < 2; ++k) {
    const auto before = StampedUnits(source.streams.at(keys[k]), k == 0);
    const auto after = StampedUnits(out.streams.at(keys[k]), k == 0);
    // More than ten stamped output units are required so that the comparison has material to work
    // on.
    ASSERT_GT(after.size(), 10u);
    size_t compared = 0;
    for (const auto &[unit, pts] : after) {
      auto it = before.find(unit);
      // Units the source did not stamp have no time to compare against and are skipped.
      if (it == before.end()) continue;
      EXPECT_EQ(pts - it->second, delay) << "stream " << keys[k] << " unit " << unit;
      ++compared;
    }
    // More than half of the output's stamped units must have been compared, so the check cannot
    // pass by skipping nearly everything.
    EXPECT_GT(compared, after.size() / 2);
  }
}

// The name generator turns the packing into the Plain or Dvd test-name suffix.
INSTANTIATE_TEST_SUITE_P(Packing, EngineRemux, ::testing::Values(muxtest::Packing::Plain, muxtest::Packing::Dvd),
                         [](const auto &info) { return info.param == muxtest::Packing::Dvd ? "Dvd" : "Plain"; });

// ---- the checker catches what it must ------------------------------------------------------

TEST(MuxStructureChecker, SeesBrokenProgramStreams) {
  ASSERT_TRUE(HaveMedia("mpeg1.m1v")) << "fixture missing: mpeg1.m1v";
  ASSERT_TRUE(HaveMedia("mp2_44100.mp2")) << "fixture missing: mp2_44100.mp2";
  const std::vector<muxtest::Input> inputs = {{"mpeg1.m1v", MUXKIND_MPEG_VIDEO, 1150000},
                                              {"mp2_44100.mp2", MUXKIND_MPEG_AUDIO, 192000}};
  // A VCD-packed MPEG-1 system stream of one video and one audio input serves as the unbroken
  // reference.
  muxtest::RunResult run = muxtest::Multiplex(inputs, MUX_OUTPUT_MPEG1_SYSTEM, muxtest::Packing::Vcd);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  muxcheck::ProgramOptions opt;
  opt.mpeg1 = true;
  // Pack sizes are stated to the checker here rather than taken from the run's settings.
  opt.videoPackSize = 2324;
  opt.audioPackSize = 2304;
  opt.packTime = static_cast<int64_t>(run.settings.fPackTime);
  opt.everySlot = true;
  const muxcheck::ProgramReport good = muxcheck::CheckProgramStream(run.output, opt);
  // The unbroken output must pass cleanly, or the error counts on the corrupted copies below would
  // prove nothing.
  EXPECT_TRUE(good.errors.empty());
  // A positive video buffer peak shows the checker tracked occupancy at all; the upper bounds are
  // the limits the test holds each buffer to.
  EXPECT_GT(good.streams.at(0xE0).maxOccupancy, 0);
  EXPECT_LE(good.streams.at(0xE0).maxOccupancy, 47104);
  EXPECT_LE(good.streams.at(0xC0).maxOccupancy, 4096);

  // Each corruption is checked with the same options as the clean run, so only the altered bytes
  // differ; the lambda takes its bytes by value.
  auto errorsOf = [&opt](std::vector<BYTE> bytes) { return muxcheck::CheckProgramStream(bytes, opt).errors.size(); };
  std::vector<BYTE> twoEnds = run.output;
  // An extra 00 00 01 B9 is put in before the last four bytes, giving two end codes.
  twoEnds.insert(twoEnds.end() - 4, {0, 0, 1, 0xB9});
  EXPECT_GT(errorsOf(twoEnds), 0u);
  std::vector<BYTE> shortPack = run.output;
  // Removing the byte at offset 3 x 2324 - 1 = 6971 shifts every following byte back by one, so a
  // pack comes out one byte short.
  shortPack.erase(shortPack.begin() + 3 * 2324 - 1);
  EXPECT_GT(errorsOf(shortPack), 0u);
  // A P-STD buffer announced smaller than what the stream needs.
  std::vector<BYTE> tinyBuffer = run.output;
  for (size_t i = 0; i + 8 < tinyBuffer.size(); ++i) {
    if (tinyBuffer[i] == 0 && tinyBuffer[i + 1] == 0 && tinyBuffer[i + 2] == 1 && tinyBuffer[i + 3] == 0xE0) {
      // Starting six bytes past the first video packet's start skips its start code, stream id and
      // two length bytes; any FF stuffing bytes after that are passed over next.
      size_t h = i + 6;
      while (tinyBuffer[h] == 0xFF) ++h;
      tinyBuffer[h] = 0x60;  // scale 1024, size 2
      tinyBuffer[h + 1] = 0x02;
      // Only the first video packet is changed.
      break;
    }
  }
  EXPECT_GT(errorsOf(tinyBuffer), 0u);
}

TEST(MuxStructureChecker, SeesBrokenTransportStreams) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("mp2_48000.mp2")) << "fixture missing: mp2_48000.mp2";
  // The PCR stream (the first input) ends after 0.48 s, the video goes on to 2 s.
  muxtest::Input audio("", MUXKIND_MPEG_AUDIO, 192000);
  const std::vector<BYTE> mp2 = muxtest::ReadFile(MediaPath("mp2_48000.mp2"));
  // At 192 kb/s and 48 kHz a layer II frame is 576 bytes long and lasts 24 ms, so 20 frames make
  // the 0.48 s.
  audio.bytes.assign(mp2.begin(), mp2.begin() + 20 * 576);
  // The short audio comes first so that it carries the PCR.
  const std::vector<muxtest::Input> inputs = {audio, {"mpeg2_progressive.m2v", MUXKIND_MPEG_VIDEO, 4000000, 400000, true}};
  muxtest::RunResult run = muxtest::Multiplex(inputs, MUX_OUTPUT_MPEG2_TRANSPORT, muxtest::Packing::Plain);
  ASSERT_EQ(run.hr, S_OK) << run.failure;
  const muxcheck::TransportReport good = muxcheck::CheckTransportStream(run.output);
  EXPECT_TRUE(good.errors.empty());
  // Once the PCR stream has ended, the clock must go on in packets that carry only an adaptation
  // field, here more than 20 of them.
  EXPECT_GT(good.pcrOnlyPackets, 20);
  EXPECT_LE(good.maxPcrInterval, 9000);

  std::vector<BYTE> badCrc = run.output;
  // Flipping one bit here must break the section's CRC.
  badCrc[10] ^= 1;  // inside the first PAT section
  EXPECT_GT(muxcheck::CheckTransportStream(badCrc).errors.size(), 0u);
  std::vector<BYTE> badCc = run.output;
  // Byte 3 of the sixth 188-byte packet holds its continuity counter in the low four bits;
  // flipping the lowest bit breaks the count.
  badCc[188 * 5 + 3] ^= 1;
  EXPECT_GT(muxcheck::CheckTransportStream(badCc).errors.size(), 0u);
  // Dropping the PCR-only packets leaves gaps in the clock.
  std::vector<BYTE> noPcrOnly;
  // Packets whose adaptation field control is 2 (adaptation field only, no payload) are dropped;
  // every other whole packet is copied.
  for (size_t p = 0; p + 188 <= run.output.size(); p += 188)
    if (((run.output[p + 3] >> 4) & 3) != 2) noPcrOnly.insert(noPcrOnly.end(), run.output.begin() + long(p), run.output.begin() + long(p + 188));
  // Without those packets, the longest PCR gap must exceed the limit the clean stream kept.
  EXPECT_GT(muxcheck::CheckTransportStream(noPcrOnly).maxPcrInterval, 9000);
}

}  // namespace
