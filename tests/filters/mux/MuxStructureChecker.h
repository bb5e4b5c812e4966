// An independent reader of the multiplexer's output for the tests: walks an
// MPEG-1 system / MPEG-2 program stream pack by pack or a transport stream
// packet by packet and reports every structural fault it finds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace muxcheck {

struct ProgramOptions {
  bool mpeg1 = false;
  // Exact size every pack must have: video/other packs and audio packs.
  // 0 = do not check.
  long videoPackSize = 0;
  long audioPackSize = 0;
  // Pack slots: every SCR difference must be a positive multiple of this
  // (0 = only increasing); with `everySlot` exactly one pack time.
  int64_t packTime = 0;
  bool everySlot = false;
  bool dvd = false;  // navigation packs must open the run and be consistent
  // Any run of zero bytes may fill a pack (ffmpeg's VCD sectors end so);
  // else at most 6, as a fixed-size pack's filler.
  bool zeroFill = false;
};

// One PES packet of a stream: where its payload lies in the elementary
// stream and its time stamps (-1 none).
struct PesRecord {
  uint64_t esOffset = 0;
  uint64_t length = 0;
  int64_t pts = -1, dts = -1;
};

struct StreamStats {
  uint64_t payloadBytes = 0;
  long packets = 0;
  long stdBufferSize = 0;  // from the first PES header's P-STD field
  long maxOccupancy = 0;  // of the P-STD simulation
  std::vector<uint8_t> payload;  // elementary bytes (private headers removed)
  std::vector<PesRecord> pes;
};

struct ProgramReport {
  std::vector<std::string> errors;
  long packs = 0;
  long endCodes = 0;
  long navPacks = 0;
  long paddingPacks = 0;  // packs holding nothing but padding
  long muxRate = 0;  // bytes/s of the first pack header
  std::map<int, StreamStats> streams;  // key: stream id, or 0xBD00 | sub-stream id
};

ProgramReport CheckProgramStream(const std::vector<uint8_t> &data, const ProgramOptions &options);

struct TransportReport {
  std::vector<std::string> errors;
  long packets = 0;
  long pcrCount = 0;
  int64_t maxPcrInterval = 0;  // 90 kHz
  long pcrOnlyPackets = 0;
  int pmtPid = -1;
  int pcrPid = -1;
  std::map<int, int> streamTypes;  // PID -> stream_type from the PMT
  std::map<int, std::vector<uint8_t>> payload;  // PID -> elementary bytes of its PES packets
  std::map<int, long> pesPackets;  // PID -> PES packets
  std::map<int, std::vector<PesRecord>> pes;  // PID -> where each PES packet's payload lies, its times
  // Largest step (90 kHz) between consecutive PATs and between consecutive
  // PMTs. A packet's time lies between the PCRs around it by its position,
  // as a receiver at a steady rate sees it; before the first PCR and after
  // the last, a packet has that PCR's time.
  double maxPatInterval = 0;
  double maxPmtInterval = 0;
};

TransportReport CheckTransportStream(const std::vector<uint8_t> &data);

// CRC-32 of the MPEG-2 systems sections, computed bit by bit.
uint32_t MpegCrc32(const uint8_t *data, size_t length);

}  // namespace muxcheck
