/*
 * Validates a muxed MPEG stream and fills a report with counts and error strings, capped at 50
 * errors. CheckProgramStream walks a program stream pack by pack and packet by packet. It checks
 * header syntax, SCR steps and pack sizes, and collects each stream's payload and per-packet
 * arrival and stamp data. It then replays that data through SimulateBuffer to measure P-STD buffer
 * occupancy, and cross-checks DVD navigation packs when asked. CheckTransportStream walks 188-byte
 * packets, following continuity, PCRs and the PAT and PMT. It reassembles each elementary PID's
 * PES packets and measures table repetition intervals on a PCR-interpolated clock.
 */
#include "MuxStructureChecker.h"

#include <algorithm>
#include <cstdio>

namespace muxcheck {
namespace {

// Big-endian reads: bytes {0x12, 0x34} give 0x1234, and Be32 joins two such halves.
uint32_t Be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t *p) { return Be16(p) << 16 | Be16(p + 2); }

// Always passes three long long varargs, so every conversion in fmt must be %lld or %llx. Output
// longer than 255 characters is cut off.
std::string Format(const char *fmt, long long a = 0, long long b = 0, long long c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// Assembles a 33-bit 90 kHz time from five bytes, dropping the marker bit after each field. It
// takes 3 bits from bits 1 to 3 of the first byte, then 15 bits from each following 16-bit pair.
int64_t ReadTime(const uint8_t *p) {
  return (int64_t(p[0] >> 1) & 7) << 30 | int64_t(Be16(p + 1) >> 1) << 15 | int64_t(Be16(p + 3) >> 1);
}

// ---- access units of each elementary stream (our own frame parsers) ----

long MpegAudioFrameLength(const uint8_t *h) {
  // Returns the frame size in bytes, or -1 for a bad sync, reserved version or layer, free or
  // invalid bitrate, or reserved sample rate. Callers treat -1 as "no frame here".
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return -1;
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = 4 - ((h[1] >> 1) & 3);
  const int bitIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (version == 1 || layer == 4 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return -1;
  static const int kRates[3] = {44100, 48000, 32000};
  int rate = kRates[rateIndex];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  static const int kL1[] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
  static const int kL2[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  static const int kL3[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kLsf1[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
  static const int kLsf[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  // Every version other than 3 takes the low-sampling-frequency bitrate tables and, for layer 3,
  // the halved size factor.
  const bool lsf = version != 3;
  const int kbps = layer == 1 ? (lsf ? kLsf1 : kL1)[bitIndex] : lsf ? kLsf[bitIndex] : (layer == 2 ? kL2 : kL3)[bitIndex];
  // Example: layer 3, version 3, 128 kbps at 44100 Hz gives 144000*128/44100 = 417, plus the
  // padding bit. Layer 1 counts 4-byte slots, hence the final *4.
  if (layer == 1) return (12000L * kbps / rate + pad) * 4;
  if (layer == 3 && lsf) return 72000L * kbps / rate + pad;
  return 144000L * kbps / rate + pad;
}

long Ac3FrameLength(const uint8_t *h) {
  if (h[0] != 0x0B || h[1] != 0x77) return -1;
  // The sample rate code is the top two bits of byte 4, and the size code is the low six bits.
  // Each bitrate entry serves two size codes, hence the >>1.
  const int fscod = h[4] >> 6, frmsizecod = h[4] & 0x3F;
  if (fscod == 3 || frmsizecod > 37) return -1;
  static const int kKbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  const int kbps = kKbps[frmsizecod >> 1];
  if (fscod == 0) return kbps * 4L;
  if (fscod == 2) return kbps * 6L;
  // For the remaining code 1 the size depends on the odd size code. Example: kbps 192 gives
  // 192000*1536/44100 = 6687, then /16 = 417, plus the odd bit, times 2, so 834 or 836 bytes. For
  // code 0, 192 kbps gives 768 bytes.
  return 2L * (kbps * 1000L * 1536 / 44100 / 16 + (frmsizecod & 1));
}

long DtsFrameLength(const uint8_t *h) {
  if (Be32(h) != 0x7FFE8001u) return -1;
  // The frame size field spans the low 2 bits of byte 5, all of byte 6 and the top nibble of byte
  // 7. It holds the size minus one.
  return ((long(h[5] & 3) << 12) | (long(h[6]) << 4) | (h[7] >> 4)) + 1;
}

// The second field picture of a frame begins at `i` (a picture start code):
// a field picture right after a field of the opposite parity with the same
// temporal reference that was not itself a second field. `before` carries
// the last picture's parity (0 none or not a waiting first field) and
// temporal reference from call to call.
bool IsSecondField(const std::vector<uint8_t> &es, size_t i, int *beforeParity, int *beforeReference) {
  const size_t n = es.size();
  // Stays 3 unless a picture extension says otherwise; only structures 1 and 2 count as field
  // pictures below.
  int structure = 3;
  // Searches at most 256 bytes after the picture start and stops 7 bytes short of the end, so
  // every index read stays inside es.
  for (size_t j = i + 4; j + 6 < n && j < i + 256; ++j) {
    if (es[j] != 0 || es[j + 1] != 0 || es[j + 2] != 1) continue;
    // An extension start code whose identifier nibble is 8 carries the structure in the low two
    // bits of its third payload byte.
    if (es[j + 3] == 0xB5 && (es[j + 4] >> 4) == 8) structure = es[j + 6] & 3;
    // Any start code other than 0xB5 or 0xB2 ends the picture's header, so a later picture's
    // extension is never read.
    if (es[j + 3] != 0xB5 && es[j + 3] != 0xB2) break;
  }
  // The 10-bit temporal reference spans byte 4 and the top two bits of byte 5. It is -1 when the
  // header is cut off.
  const int reference = i + 5 < n ? (es[i + 4] << 2 | es[i + 5] >> 6) : -1;
  // For example, a top field (1) with reference 5 followed by a bottom field (2) with reference 5
  // makes the second one a second field. A third field of reference 5 is not one, because the
  // parity was reset to 0.
  const bool second = (structure == 1 || structure == 2) && *beforeParity && *beforeParity != structure &&
                      *beforeReference == reference;
  *beforeParity = (structure == 1 || structure == 2) && !second ? structure : 0;
  *beforeReference = reference;
  return second;
}

// Start offsets of the access units of a stream's payload (a video frame
// coded as two field pictures is one).
std::vector<uint64_t> AccessUnits(int key, const std::vector<uint8_t> &es, long lpcmBlock) {
  std::vector<uint64_t> starts;
  const size_t n = es.size();
  // Video keys 0xE0 to 0xEF are split at picture start codes. The first unit is placed at offset
  // 0, so headers before the first picture count with it.
  if ((key & 0xF0) == 0xE0) {
    int parity = 0, reference = 0;
    // parity and reference carry state between IsSecondField calls, so the scan must visit
    // pictures in stream order.
    for (size_t i = 0; i + 3 < n; ++i)
      if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0 && !IsSecondField(es, i, &parity, &reference))
        starts.push_back(starts.empty() ? 0 : i);
    return starts;
  }
  // A linear-PCM stream has no frame headers and is cut into fixed blocks; the last block may be
  // short.
  if (lpcmBlock > 0) {
    for (uint64_t o = 0; o < n; o += static_cast<uint64_t>(lpcmBlock)) starts.push_back(o);
    return starts;
  }
  // Audio keys 0xC0 to 0xDF are parsed as MPEG audio, and private-stream keys with substream 0x80
  // to 0x87 as AC-3. Every other key is parsed as DTS.
  const bool mpa = (key & 0xE0) == 0xC0;
  const bool ac3 = (key & 0xFF00) == 0xBD00 && (key & 0xF8) == 0x80;
  size_t o = 0;
  // Ten bytes must remain because the frame parsers read up to byte 7 of the header.
  while (o + 10 <= n) {
    const long len = mpa ? MpegAudioFrameLength(&es[o]) : ac3 ? Ac3FrameLength(&es[o]) : DtsFrameLength(&es[o]);
    // No valid header here: resynchronize by moving one byte forward. A frame whose length runs
    // past the end is still listed.
    if (len <= 0) {
      ++o;
      continue;
    }
    starts.push_back(o);
    o += static_cast<size_t>(len);
  }
  return starts;
}

// One non-empty payload piece of a stream, with its arrival interval, used by SimulateBuffer.
struct PacketInfo {
  uint64_t esStart = 0;  // payload offset in the elementary stream
  uint64_t length = 0;
  double arrivalStart = 0, arrivalEnd = 0;  // 90 kHz
  int64_t stamp = -1;  // DTS, else PTS
};

// P-STD buffer simulation: bytes arrive at the pack's rate from its SCR and
// leave with their access unit at its decode time.
long SimulateBuffer(const std::vector<PacketInfo> &packets, const std::vector<uint64_t> &units, uint64_t total) {
  // Returns the largest number of bytes held at once, or 0 when there are no units, packets or
  // stamps to time them.
  if (units.empty() || packets.empty()) return 0;
  // Decode time of every access unit: the stamps name the first unit that
  // begins in their packet; units between stamps are interpolated.
  std::vector<double> dts(units.size(), -1);
  for (const PacketInfo &p : packets) {
    if (p.stamp < 0) continue;
    // The stamp belongs to the first unit starting inside this packet's payload. A packet in which
    // no unit starts leaves its stamp unused.
    auto it = std::lower_bound(units.begin(), units.end(), p.esStart);
    if (it != units.end() && *it < p.esStart + p.length) dts[static_cast<size_t>(it - units.begin())] = double(p.stamp);
  }
  std::vector<size_t> known;
  for (size_t i = 0; i < dts.size(); ++i)
    if (dts[i] >= 0) known.push_back(i);
  if (known.empty()) return 0;
  // With one stamp, step stays 0 and every unit gets that stamp's time.
  double step = 0;
  if (known.size() >= 2)
    step = (dts[known.back()] - dts[known.front()]) / double(known.back() - known.front());
  for (size_t i = 0, k = 0; i < dts.size(); ++i) {
    while (k + 1 < known.size() && known[k + 1] <= i) ++k;
    if (dts[i] >= 0) continue;
    // Units before the first stamp or after the last are extrapolated with step; with the example,
    // unit 5 gets 15000. Units between two stamps are interpolated, so unit 2 gets 6000.
    if (i < known[k] || k + 1 >= known.size()) {
      dts[i] = dts[known[k]] + (double(i) - double(known[k])) * step;
    } else {
      const size_t a = known[k], b = known[k + 1];
      dts[i] = dts[a] + (dts[b] - dts[a]) * double(i - a) / double(b - a);
    }
  }
  // The units removed by a time are those before the first one decoded after
  // it, the packets arrived those before the first one arriving after it:
  // found by a binary search in running maxima (a stream whose times step
  // back is measured as in a scan from its start), so a stream of thousands
  // of units and packets is checked in a blink.
  std::vector<double> decodedBy(dts.size()), startedBy(packets.size());
  // The running maxima are sorted, which the binary searches in the lambdas need.
  for (size_t i = 0; i < dts.size(); ++i) decodedBy[i] = i ? std::max(decodedBy[i - 1], dts[i]) : dts[i];
  for (size_t i = 0; i < packets.size(); ++i)
    startedBy[i] = i ? std::max(startedBy[i - 1], packets[i].arrivalStart) : packets[i].arrivalStart;
  // Bytes removed by time t (inclusive or not).
  auto removedBy = [&](double t, bool inclusive) -> uint64_t {
    // An inclusive search counts units decoded exactly at t as gone. The bytes removed are those
    // before the first unit not yet decoded, or all bytes.
    const auto end = inclusive ? std::upper_bound(decodedBy.begin(), decodedBy.end(), t)
                               : std::lower_bound(decodedBy.begin(), decodedBy.end(), t);
    const size_t n = static_cast<size_t>(end - decodedBy.begin());
    if (n == 0) return 0;
    return n < units.size() ? units[n] : total;
  };
  auto arrivedBy = [&](double t) -> uint64_t {
    // Packets whose arrival begins before t. The last of them may still be arriving, so only the
    // fraction delivered by t is counted, at its constant byte rate.
    const size_t n = static_cast<size_t>(std::lower_bound(startedBy.begin(), startedBy.end(), t) - startedBy.begin());
    if (n == 0) return 0;
    const PacketInfo &p = packets[n - 1];
    if (p.arrivalEnd <= t) return p.esStart + p.length;
    const double f = (t - p.arrivalStart) / (p.arrivalEnd - p.arrivalStart);
    return p.esStart + static_cast<uint64_t>(double(p.length) * f);
  };
  long peak = 0;
  for (const PacketInfo &p : packets) {
    // The first pass measures the buffer at the end of each packet's arrival, after removing the
    // units decoded by then.
    const uint64_t removed = removedBy(p.arrivalEnd, true);
    const uint64_t arrived = p.esStart + p.length;
    if (arrived > removed) peak = std::max(peak, long(arrived - removed));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    // The second pass measures the buffer just before each unit is removed, which is when it holds
    // the most.
    const uint64_t arrived = arrivedBy(dts[i]);
    const uint64_t removed = removedBy(dts[i], false);
    if (arrived > removed) peak = std::max(peak, long(arrived - removed));
  }
  return peak;
}

}  // namespace

uint32_t MpegCrc32(const uint8_t *data, size_t length) {
  // Processes bits most significant first, starting from all ones with no final inversion. Running
  // it over a section that includes its own CRC gives 0 when the section is intact.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((data[i] >> bit) & 1) != 0;
      const bool top = (crc & 0x80000000u) != 0;
      crc <<= 1;
      if (in != top) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

ProgramReport CheckProgramStream(const std::vector<uint8_t> &data, const ProgramOptions &options) {
  ProgramReport report;
  // Keeps only the first 50 messages, so a broken stream cannot flood the report.
  auto error = [&report](const std::string &text) {
    if (report.errors.size() < 50) report.errors.push_back(text);
  };
  const size_t n = data.size();
  size_t pos = 0;
  int64_t lastScr = -1;
  std::map<int, std::vector<PacketInfo>> packetInfo;
  std::map<int, long> lpcmBlocks;
  std::map<int, long> systemBounds;
  long navIndexExpected = -1;
  // Fields of one navigation pack: the PCI packet creates the entry and a following DSI packet
  // fills in the rest.
  struct Nav {
    size_t pos;
    uint32_t pciLbn, dsiLbn, scr, vobuEa, nextVideo, next, prev, prevVideo;
    int64_t packScr;
    uint32_t forward[19], backward[19];
    uint32_t refEnd[3];
  };
  // Where the first video stream's bytes lie: pack start offset, ES range.
  struct VideoPiece {
    size_t pack;
    uint64_t esStart, esEnd;
  };
  std::vector<VideoPiece> videoPieces;
  std::vector<Nav> navs;
  while (pos < n) {
    // Fewer than 4 bytes left cannot hold a start code.
    if (pos + 4 > n) {
      error(Format("trailing %lld bytes at %lld", (long long)(n - pos), (long long)pos));
      break;
    }
    const uint32_t code = Be32(&data[pos]);
    if (code == 0x000001B9) {
      ++report.endCodes;
      // A valid end code must be the last 4 bytes; an end code elsewhere is counted and also
      // reported.
      if (pos + 4 != n) error(Format("end code at %lld is not the last 4 bytes", (long long)pos));
      pos += 4;
      continue;
    }
    if (code != 0x000001BA) {
      error(Format("no pack start at %lld (0x%llx)", (long long)pos, code));
      break;
    }
    const size_t packStart = pos;
    ++report.packs;
    int64_t scr;
    long rate;
    if (options.mpeg1) {
      // MPEG-1 pack headers are 12 bytes, with a 22-bit mux rate in units of 50 bytes per second.
      if ((data[pos + 4] & 0xF0) != 0x20) error(Format("MPEG-1 pack header expected at %lld", (long long)pos));
      scr = ReadTime(&data[pos + 4]);
      rate = long((Be32(&data[pos + 9]) >> 9) & 0x3FFFFF) * 50;
      pos += 12;
    } else {
      const uint8_t *p = &data[pos + 4];
      if ((p[0] & 0xC0) != 0x40) error(Format("MPEG-2 pack header expected at %lld", (long long)pos));
      // The 33-bit MPEG-2 SCR base is assembled around its marker bits; the SCR extension is not
      // read.
      scr = (int64_t(p[0] >> 3) & 7) << 30 | (int64_t(p[0] & 3) << 28) | (int64_t(p[1]) << 20) |
            (int64_t(p[2] >> 3) << 15) | (int64_t(p[2] & 3) << 13) | (int64_t(p[3]) << 5) | (p[4] >> 3);
      rate = long(uint32_t(p[6]) << 14 | uint32_t(p[7]) << 6 | p[8] >> 2) * 50;
      // The low three bits of the last fixed header byte give the count of stuffing bytes that
      // follow the 14-byte header.
      pos += 14 + (p[9] & 7);
    }
    // The report's mux rate is only the first pack's rate.
    if (report.packs == 1) report.muxRate = rate;
    if (rate <= 0) error("mux rate 0");
    if (lastScr >= 0) {
      const int64_t d = scr - lastScr;
      // With packTime set, each SCR step must be a multiple of it. everySlot further requires
      // exactly one packTime, so no slot is skipped.
      if (d <= 0) error(Format("SCR does not increase at pack %lld", report.packs));
      else if (options.packTime > 0 && d % options.packTime) error(Format("SCR step %lld at pack %lld", d, report.packs));
      else if (options.everySlot && d != options.packTime) error(Format("SCR skips slots at pack %lld", report.packs));
    }
    lastScr = scr;
    bool audio = false, onlyPadding = true, nav = false;
    // Packets of this pack.
    while (pos + 4 <= n) {
      const uint32_t c = Be32(&data[pos]);
      if (c == 0x000001BA || c == 0x000001B9) break;
      if ((c >> 8) != 1) {
        // Filler zero bytes at the end of a fixed-size pack.
        size_t z = pos;
        while (z < n && data[z] == 0 && !(z + 3 < n && data[z + 1] == 0 && data[z + 2] == 1)) ++z;
        // More than 6 zeros need the zeroFill option. A non-start-code byte that is not zero is
        // garbage, and parsing stops.
        if ((z - pos > 6 && !options.zeroFill) || z == pos) {
          error(Format("garbage at %lld in pack %lld", (long long)pos, report.packs));
          pos = n;
        } else {
          pos = z;
        }
        continue;
      }
      if (pos + 6 > n) {
        error("truncated packet");
        pos = n;
        break;
      }
      const int id = data[pos + 3];
      const size_t len = Be16(&data[pos + 4]);
      const size_t end = pos + 6 + len;
      if (end > n) {
        error(Format("packet at %lld runs past the end", (long long)pos));
        pos = n;
        break;
      }
      if (id == 0xBB) {
        // System header: remember the bounds.
        for (size_t e = pos + 12; e + 3 <= end; e += 3) {
          const int sid = data[e];
          const long bound = long(Be16(&data[e + 1]) & 0x1FFF) * ((data[e + 1] & 0x20) ? 1024 : 128);
          // The largest bound seen for each id across all system headers is kept.
          systemBounds[sid] = std::max(systemBounds[sid], bound);
        }
      } else if (id == 0xBE) {
        // padding
      } else if (id == 0xBF) {
        nav = true;
        // A PCI packet (substream byte 0) opens a new navigation entry holding the pack offset and
        // SCR.
        if (len == 0x3D4 && data[pos + 6] == 0) {
          navs.push_back(Nav{packStart, Be32(&data[pos + 7]), 0, 0, 0, 0, 0, 0, 0, scr, {}, {}, {}});
        } else if (len == 0x3FA && data[pos + 6] == 1 && !navs.empty()) {
          const uint8_t *d = &data[pos + 7];
          Nav &v = navs.back();
          v.scr = Be32(d);
          v.dsiLbn = Be32(d + 4);
          v.vobuEa = Be32(d + 8);
          for (int k = 0; k < 3; ++k) v.refEnd[k] = Be32(d + 12 + 4 * k);
          const uint8_t *sri = d + 32 + 148 + 54;
          v.nextVideo = Be32(sri);
          v.next = Be32(sri + 4 + 76);
          v.prev = Be32(sri + 84);
          v.prevVideo = Be32(sri + 88 + 76);
          for (int k = 0; k < 19; ++k) {
            v.forward[k] = Be32(sri + 4 + 4 * k);
            v.backward[k] = Be32(sri + 88 + 4 * k);
          }
        }
      } else if (id >= 0xBD) {
        onlyPadding = false;
        size_t h = pos + 6;
        int64_t pts = -1, dts = -1;
        long stdSize = 0;
        if (options.mpeg1) {
          while (h < end && data[h] == 0xFF) ++h;
          if (h < end && (data[h] & 0xC0) == 0x40) {
            stdSize = long(Be16(&data[h]) & 0x1FFF) * ((data[h] & 0x20) ? 1024 : 128);
            h += 2;
          }
          if (h < end && (data[h] & 0xF0) == 0x20) {
            pts = ReadTime(&data[h]);
            h += 5;
          } else if (h < end && (data[h] & 0xF0) == 0x30) {
            pts = ReadTime(&data[h]);
            dts = ReadTime(&data[h + 5]);
            h += 10;
          } else if (h < end && data[h] == 0x0F) {
            h += 1;
          } else {
            error(Format("bad MPEG-1 packet header at %lld", (long long)pos));
          }
        } else {
          if ((data[h] & 0xC0) != 0x80) error(Format("bad PES header at %lld", (long long)pos));
          const int flags = data[h + 1] >> 6;
          const bool ext = data[h + 1] & 1;
          const size_t hdl = data[h + 2];
          const size_t fields = h + 3;
          size_t f = fields;
          if (flags & 2) {
            pts = ReadTime(&data[f]);
            f += 5;
          }
          if (flags == 3) {
            dts = ReadTime(&data[f]);
            f += 5;
          }
          // PES extension flags in order: private data (16 bytes), pack header field
          // (length-prefixed), sequence counter (2 bytes), P-STD buffer (2 bytes, read).
          if (ext) {
            const uint8_t e = data[f++];
            if (e & 0x80) f += 16;
            if (e & 0x40) f += 1 + data[f];
            if (e & 0x20) f += 2;
            if (e & 0x10) {
              stdSize = long(Be16(&data[f]) & 0x1FFF) * ((data[f] & 0x20) ? 1024 : 128);
              f += 2;
            }
          }
          // Every header byte past the announced fields must be 0xFF stuffing.
          for (; f < fields + hdl; ++f)
            if (data[f] != 0xFF) error(Format("stuffing byte 0x%llx in PES header at %lld", data[f], (long long)pos));
          h = fields + hdl;
        }
        int key = id;
        // Private stream 1 is keyed by its substream byte, so each substream gets its own stats
        // and buffer.
        if (id == 0xBD) {
          key = 0xBD00 | data[h];
          const int sub = data[h];
          if (!options.mpeg1) {
            // Linear-PCM substreams have 7 bytes before the audio, other substreams 4.
            if ((sub & 0xF0) == 0xA0) {
              const uint8_t q = data[h + 5];
              const int bits = 16 + 4 * (q >> 6);
              const long rate2 = (q & 0x30) == 0x10 ? 96000 : 48000;
              // Example: 16 bits, 48000 Hz, 2 channels gives 48000/600 = 80, times 2 times 16/8,
              // so 320 bytes per block.
              lpcmBlocks[key] = rate2 / 600 * ((q & 7) + 1) * bits / 8;
              h += 7;
            } else {
              h += 4;
            }
          }
          audio = true;
        } else if ((id & 0xE0) == 0xC0) {
          audio = true;
        }
        StreamStats &st = report.streams[key];
        if (st.packets == 0) {
          st.stdBufferSize = stdSize;
          if (stdSize == 0) error(Format("first packet of stream 0x%llx has no P-STD buffer size", key));
        }
        ++st.packets;
        PacketInfo info;
        info.esStart = st.payload.size();
        info.length = end - h;
        // 90 kHz ticks per byte at the pack's rate. At 900000 bytes/s, a payload starting 100
        // bytes into the pack arrives 10 ticks after the SCR.
        const double perByte = rate > 0 ? 90000.0 / rate : 0;
        info.arrivalStart = double(scr) + double(h - packStart) * perByte;
        info.arrivalEnd = double(scr) + double(end - packStart) * perByte;
        info.stamp = dts >= 0 ? dts : pts;
        st.pes.push_back(PesRecord{st.payload.size(), end - h, pts, dts});
        st.payload.insert(st.payload.end(), data.begin() + long(h), data.begin() + long(end));
        st.payloadBytes += end - h;
        if (info.length) packetInfo[key].push_back(info);
        // Only stream 0xE0 is tracked per pack, for the DVD reference-picture check.
        if (key == 0xE0 && info.length) videoPieces.push_back({packStart, info.esStart, info.esStart + info.length});
      } else {
        error(Format("unexpected stream id 0x%llx at %lld", id, (long long)pos));
      }
      pos = end;
    }
    // The end code belongs to the last pack.
    const bool last = pos + 4 <= n && Be32(&data[pos]) == 0x000001B9;
    // A trailing end code is counted in the last pack's size.
    const long size = long(pos - packStart) + (last ? 4 : 0);
    if (nav) ++report.navPacks;
    else if (onlyPadding) ++report.paddingPacks;
    const long want = audio ? options.audioPackSize : options.videoPackSize;
    // Packs without payload (start-up and padding packs) take either size.
    const bool either = onlyPadding && !nav && (size == options.videoPackSize || size == options.audioPackSize);
    if (want > 0 && size != want && !either)
      error(Format("pack %lld is %lld bytes, not %lld", report.packs, size, want));
    (void)navIndexExpected;
  }
  if (report.endCodes != 1) error(Format("%lld end codes", report.endCodes));
  // P-STD buffers against the sizes the stream announces and the system headers allow.
  for (auto &[key, st] : report.streams) {
    // Streams with no linear-PCM entry get block 0, which selects the frame parsers.
    const auto units = AccessUnits(key, st.payload, lpcmBlocks.count(key) ? lpcmBlocks[key] : 0);
    st.maxOccupancy = SimulateBuffer(packetInfo[key], units, st.payload.size());
    if (st.stdBufferSize && st.maxOccupancy > st.stdBufferSize)
      error(Format("stream 0x%llx: P-STD buffer holds %lld bytes, more than its %lld", key, st.maxOccupancy,
                   st.stdBufferSize));
    const int sid = key > 0xFF ? 0xBD : key;
    // When a stream's own id has no bound, the system header's group entry applies: 0xB8 for
    // audio, 0xB9 for video, and 0xBD for the rest.
    const int group = (sid & 0xE0) == 0xC0 ? 0xB8 : (sid & 0xF0) == 0xE0 ? 0xB9 : 0xBD;
    long bound = systemBounds.count(sid) ? systemBounds[sid] : systemBounds.count(group) ? systemBounds[group] : 0;
    if (bound && st.stdBufferSize > bound)
      error(Format("stream 0x%llx: buffer size %lld above the system header's bound %lld", key, st.stdBufferSize, bound));
  }
  if (options.dvd) {
    if (navs.empty() || navs.front().pos != 0) error("the run does not open with a navigation pack");
    // DVD packs are 2048 bytes, so a logical block number is an offset divided by 2048.
    const long totalPacks = long(n / 2048);
    for (size_t i = 0; i < navs.size(); ++i) {
      const Nav &v = navs[i];
      const uint32_t lbn = uint32_t(v.pos / 2048);
      if (v.pos % 2048) error(Format("navigation pack at %lld not on a 2,048-byte boundary", (long long)v.pos));
      if (v.pciLbn != lbn || v.dsiLbn != lbn) error(Format("navigation pack %lld: lbn %lld", (long long)i, v.pciLbn));
      if (v.scr != uint32_t(v.packScr)) error(Format("navigation pack %lld: DSI SCR differs", (long long)i));
      const uint32_t nextLbn = i + 1 < navs.size() ? uint32_t(navs[i + 1].pos / 2048) : uint32_t(totalPacks);
      // vobu_ea is the last pack of this unit relative to its navigation pack. Example: navigation
      // packs at blocks 0 and 10 want 9, and a next pointer of 0x80000000 plus 10.
      if (v.vobuEa != nextLbn - lbn - 1)
        error(Format("navigation pack %lld: vobu_ea %lld, want %lld", (long long)i, v.vobuEa, nextLbn - lbn - 1));
      const uint32_t wantNext = i + 1 < navs.size() ? 0x80000000u + (nextLbn - lbn) : 0x3FFFFFFFu;
      if (v.next != wantNext) error(Format("navigation pack %lld: next VOBU 0x%llx", (long long)i, v.next));
      if (i + 1 == navs.size() && v.nextVideo != 0xBFFFFFFFu) error("last navigation pack: next video VOBU");
      const uint32_t wantPrev = i ? 0x80000000u + (lbn - uint32_t(navs[i - 1].pos / 2048)) : 0x3FFFFFFFu;
      if (v.prev != wantPrev) error(Format("navigation pack %lld: previous VOBU 0x%llx", (long long)i, v.prev));
      if (i == 0 && v.prevVideo != 0xBFFFFFFFu) error("first navigation pack: previous video VOBU");
      // The end packs of the VOBU's first three reference pictures: a picture
      // ends where the next picture, GOP or sequence header begins (a frame
      // of two field pictures where the unit after its second field begins).
      if (report.streams.count(0xE0)) {
        const std::vector<uint8_t> &es = report.streams.at(0xE0).payload;
        auto packOf = [&](uint64_t offset) -> int64_t {
          for (const VideoPiece &piece : videoPieces)
            if (piece.esStart <= offset && offset < piece.esEnd) return int64_t(piece.pack / 2048);
          return -1;
        };
        // Units here include sequence and GOP headers (type 0), so a picture ends where the next
        // header begins. Second fields are left out, so a field-coded frame ends after its second
        // field.
        std::vector<std::pair<uint64_t, int>> units;  // offset, picture_coding_type (0: header)
        int parity = 0, reference = 0;
        for (size_t k = 0; k + 5 < es.size(); ++k)
          if (es[k] == 0 && es[k + 1] == 0 && es[k + 2] == 1 && (es[k + 3] == 0 || es[k + 3] == 0xB3 || es[k + 3] == 0xB8) &&
              !(es[k + 3] == 0 && IsSecondField(es, k, &parity, &reference)))
            units.push_back({k, es[k + 3] == 0 ? (es[k + 5] >> 3) & 7 : 0});
        uint32_t want[3] = {0, 0, 0};
        int found = 0;
        for (size_t u = 0; u < units.size() && found < 3; ++u) {
          // Only coding types 1 and 2 are counted as reference pictures.
          if (units[u].second != 1 && units[u].second != 2) continue;
          const int64_t start = packOf(units[u].first);
          // Only pictures starting in this unit's packs count; positions with no such picture must
          // hold 0.
          if (start < int64_t(lbn) || start >= int64_t(nextLbn)) continue;
          const uint64_t last = (u + 1 < units.size() ? units[u + 1].first : es.size()) - 1;
          want[found++] = uint32_t(packOf(last) - int64_t(lbn));
        }
        for (int k = 0; k < 3; ++k)
          if (v.refEnd[k] != want[k])
            error(Format("navigation pack %lld: reference picture %lld ends in pack %lld", (long long)i, k + 1,
                         v.refEnd[k]));
      }
      // Search entries must point at navigation packs.
      for (int k = 0; k < 19; ++k) {
        for (int dir = 0; dir < 2; ++dir) {
          const uint32_t e = dir ? v.backward[k] : v.forward[k];
          if (e == 0x3FFFFFFFu) continue;
          // The low 30 bits hold the distance in packs, forward or backward from this pack.
          const int64_t target = int64_t(lbn) + (dir ? -1 : 1) * int64_t(e & 0x3FFFFFFFu);
          bool found = false;
          for (const Nav &w : navs) found = found || int64_t(w.pos / 2048) == target;
          if (!found) error(Format("navigation pack %lld: search entry %lld points at %lld", (long long)i, k, target));
        }
      }
    }
  }
  return report;
}

TransportReport CheckTransportStream(const std::vector<uint8_t> &data) {
  TransportReport report;
  auto error = [&report](const std::string &text) {
    if (report.errors.size() < 50) report.errors.push_back(text);
  };
  // Only whole packets are checked; a short tail is reported and then ignored.
  if (data.size() % 188) error("size is not a multiple of 188");
  std::map<int, int> lastCc;
  std::map<int, std::vector<uint8_t>> pesBytes;
  int64_t lastPcr = -1;
  std::vector<std::pair<long, int64_t>> pcrs;  // packet number, PCR base
  std::vector<long> pats, pmts;  // packet numbers of the table sections
  for (size_t pos = 0; pos + 188 <= data.size(); pos += 188) {
    const uint8_t *p = &data[pos];
    ++report.packets;
    if (p[0] != 0x47) {
      error(Format("lost sync at %lld", (long long)pos));
      break;
    }
    const int pid = int(Be16(p + 1) & 0x1FFF);
    const bool pusi = p[1] & 0x40;
    const int afc = (p[3] >> 4) & 3;
    const int cc = p[3] & 15;
    if (afc == 0) error("adaptation_field_control 0");
    size_t payload = 4;
    if (afc & 2) {
      const int len = p[4];
      payload = 5 + size_t(len);
      if (payload > 188) error("adaptation field too long");
      if (len > 0 && (p[5] & 0x10)) {
        // The 33-bit PCR base: 32 bits starting at byte 6 plus the top bit of byte 10; the
        // extension is ignored.
        const int64_t base = int64_t(Be32(p + 6)) << 1 | (p[10] >> 7);
        ++report.pcrCount;
        // The PCR PID check only applies once a PMT has been read.
        if (report.pcrPid >= 0 && pid != report.pcrPid) error("PCR on a PID other than the PMT's PCR_PID");
        if (lastPcr >= 0) {
          // The interval is taken before the backward check, so a step back never raises it.
          report.maxPcrInterval = std::max(report.maxPcrInterval, base - lastPcr);
          if (base < lastPcr) error("PCR goes back");
        }
        lastPcr = base;
        pcrs.emplace_back(report.packets - 1, base);
      }
      if (afc == 2) ++report.pcrOnlyPackets;
    }
    // Continuity: counted on packets with payload; others repeat the last value.
    if (lastCc.count(pid)) {
      // Packets carrying payload must advance the counter mod 16 (15 is followed by 0).
      // Adaptation-only packets must repeat it.
      const int want = afc & 1 ? (lastCc[pid] + 1) & 15 : lastCc[pid];
      if (cc != want) error(Format("continuity of PID 0x%llx at packet %lld", pid, report.packets));
    }
    lastCc[pid] = cc;
    // PES bytes are gathered only from the first unit start on. A PID's bytes before that are
    // dropped.
    if (pid != 0 && pid != report.pmtPid && (afc & 1) && payload < 188) {
      std::vector<uint8_t> &bytes = pesBytes[pid];
      if (pusi || !bytes.empty()) bytes.insert(bytes.end(), p + payload, p + 188);
    }
    if ((pid == 0 || pid == report.pmtPid) && pusi && (afc & 1)) {
      // The pointer field gives how many bytes to skip before the section starts.
      const uint8_t *s = p + payload + 1 + p[payload];
      const size_t sectionLength = Be16(s + 1) & 0xFFF;
      // Sections must fit inside this packet; sections spread over several packets are not
      // reassembled.
      if (s + 3 + sectionLength > p + 188) {
        error("section does not fit its packet");
        continue;
      }
      if (MpegCrc32(s, 3 + sectionLength) != 0) error(Format("CRC of table 0x%llx", s[0]));
      if (s[0] == 0 || s[0] == 2) (s[0] == 0 ? pats : pmts).push_back(report.packets - 1);
      if (pid == 0 && s[0] == 0) {
        // Only the first program entry's PID is taken as the PMT PID.
        report.pmtPid = int(Be16(s + 10) & 0x1FFF);
      } else if (s[0] == 2) {
        report.pcrPid = int(Be16(s + 8) & 0x1FFF);
        const size_t infoLength = Be16(s + 10) & 0xFFF;
        const uint8_t *e = s + 12 + infoLength, *last = s + 3 + sectionLength - 4;
        // Stream entries are 5 bytes plus their descriptor length. The loop stops before the 4 CRC
        // bytes and maps each elementary PID to its stream type.
        while (e + 5 <= last) {
          report.streamTypes[int(Be16(e + 1) & 0x1FFF)] = e[0];
          e += 5 + (Be16(e + 3) & 0xFFF);
        }
      }
    }
  }
  // The PES packets of every elementary PID, one after the other in its packets' payloads.
  for (auto &[pid, bytes] : pesBytes) {
    std::vector<uint8_t> &es = report.payload[pid];
    size_t pos = 0;
    while (pos < bytes.size()) {
      if (pos + 9 > bytes.size() || Be32(&bytes[pos]) >> 8 != 1) {
        error(Format("PID 0x%llx: no PES packet at byte %lld", pid, (long long)pos));
        break;
      }
      const size_t len = Be16(&bytes[pos + 4]);
      const size_t end = pos + 6 + len;
      const size_t fields = pos + 9, hdl = bytes[pos + 8];
      // Zero-length (unbounded) PES packets are rejected, as are packets that run past the
      // collected bytes.
      if (len == 0 || end > bytes.size() || (bytes[pos + 6] & 0xC0) != 0x80 || fields + hdl > end) {
        error(Format("PID 0x%llx: bad PES packet at byte %lld", pid, (long long)pos));
        break;
      }
      // Stuffing (0xFF) follows the optional fields the flags announce.
      const int flags = bytes[pos + 7] >> 6;
      size_t f = fields + (flags == 3 ? 10 : flags == 2 ? 5 : 0);
      // Only the P-STD buffer flag in the extension byte is accounted for when locating the
      // stuffing.
      if (bytes[pos + 7] & 1) f += (bytes[f] & 0x10) ? 3 : 1;
      for (; f < fields + hdl; ++f)
        if (bytes[f] != 0xFF) error(Format("PID 0x%llx: stuffing byte 0x%llx in a PES header", pid, bytes[f]));
      PesRecord record{es.size(), end - fields - hdl, -1, -1};
      if (flags & 2) record.pts = ReadTime(&bytes[fields]);
      if (flags == 3) record.dts = ReadTime(&bytes[fields + 5]);
      report.pes[pid].push_back(record);
      es.insert(es.end(), bytes.begin() + long(fields + hdl), bytes.begin() + long(end));
      ++report.pesPackets[pid];
      pos = end;
    }
  }
  if (!pcrs.empty()) {
    auto timeOf = [&pcrs](long packet) {
      // Finds the first PCR at or after this packet.
      const auto next = std::lower_bound(pcrs.begin(), pcrs.end(), std::make_pair(packet, int64_t(-1)));
      if (next == pcrs.begin()) return double(next->second);
      if (next == pcrs.end()) return double(pcrs.back().second);
      const auto &prev = *(next - 1);
      // Example: PCRs of 0 at packet 0 and 9000 at packet 10 put packet 4 at 3600. Packets outside
      // the PCR range take the nearest PCR.
      return double(prev.second) +
             double(next->second - prev.second) * double(packet - prev.first) / double(next->first - prev.first);
    };
    auto largestStep = [&timeOf](const std::vector<long> &packets) {
      double largest = 0;
      for (size_t i = 1; i < packets.size(); ++i)
        largest = std::max(largest, timeOf(packets[i]) - timeOf(packets[i - 1]));
      return largest;
    };
    report.maxPatInterval = largestStep(pats);
    report.maxPmtInterval = largestStep(pmts);
  }
  if (report.pcrCount == 0) error("no PCR");
  // 9000 ticks of the 90 kHz clock is 100 ms.
  if (report.maxPcrInterval > 9000) error(Format("PCR interval %lld ticks", report.maxPcrInterval));
  return report;
}

}  // namespace muxcheck
