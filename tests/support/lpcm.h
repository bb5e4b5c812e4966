// DVD LPCM test media and the check that a cut or joined LPCM stream decodes
// to runs of its sources' samples. ffmpeg writes the program streams and
// decodes them (the oracle); a 20-bit stream, which ffmpeg cannot encode, is
// a 24-bit one whose packets are relabelled 20-bit and retimed. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media.h"

namespace trellant::test {

struct LpcmShape {
  int bits;      // 16, 20 or 24
  int rate;      // 48000 or 96000
  int channels;  // 1, 2, 6 or 8 (ffmpeg's layouts)
};

// Bytes of one group of sample frames in a DVD LPCM stream: one frame at 16
// bits, two at 20 and 24 (their low bits gathered behind the high 16).
inline int LpcmGroupBytes(const LpcmShape &s) {
  return s.bits == 16 ? 2 * s.channels : s.bits == 20 ? 5 * s.channels : 6 * s.channels;
}

namespace lpcm_detail {

inline std::vector<unsigned char> ReadAll(const std::string &path) { return trellant::test::ReadFileBytes(path); }

inline void WriteAll(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline long long ReadPts(const unsigned char *b) {
  return (static_cast<long long>((b[0] >> 1) & 7) << 30) | (static_cast<long long>(b[1]) << 22) |
         (static_cast<long long>(b[2] >> 1) << 15) | (static_cast<long long>(b[3]) << 7) | (b[4] >> 1);
}

inline void WritePts(unsigned char *b, long long pts) {
  b[0] = static_cast<unsigned char>((b[0] & 0xF1) | (((pts >> 30) & 7) << 1));
  b[1] = static_cast<unsigned char>(pts >> 22);
  b[2] = static_cast<unsigned char>((((pts >> 15) & 0x7F) << 1) | 1);
  b[3] = static_cast<unsigned char>(pts >> 7);
  b[4] = static_cast<unsigned char>(((pts & 0x7F) << 1) | 1);
}

// Calls f(packet, payload, end) for each DVD LPCM packet of a program stream:
// where its PES packet starts, where its LPCM header starts and where it ends.
template <class F>
void ForEachLpcmPacket(const std::vector<unsigned char> &d, F &&f) {
  size_t i = 0;
  while (i + 6 <= d.size()) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) {
      ++i;
      continue;
    }
    const unsigned char code = d[i + 3];
    if (code == 0xBA) {
      if (i + 14 > d.size()) break;
      i += 14 + (d[i + 13] & 7);
      continue;
    }
    if (code < 0xBB) {
      i += 4;
      continue;
    }
    const size_t end = i + 6 + ((static_cast<size_t>(d[i + 4]) << 8) | d[i + 5]);
    if (code == 0xBD && i + 9 <= d.size()) {
      const size_t payload = i + 9 + d[i + 8];
      if (payload + 7 <= end && end <= d.size() && (d[payload] & 0xF0) == 0xA0) f(i, payload, end);
    }
    i = end;
  }
}

// Relabels every LPCM packet of an MPEG-2 program stream as 20-bit and
// stamps it with the playing time of the 20-bit samples before it, from the
// first packet's time on. False when no LPCM packet was found.
inline bool RelabelAs20Bit(std::vector<unsigned char> &d, int rate, int channels) {
  const long long bytesPerSecond = static_cast<long long>(rate) * channels * 20 / 8;
  long long first = -1, before = 0;
  bool found = false;
  ForEachLpcmPacket(d, [&](size_t i, size_t payload, size_t end) {
    found = true;
    d[payload + 5] = static_cast<unsigned char>((d[payload + 5] & 0x3F) | 0x40);
    if (d[i + 7] & 0x80) {
      if (first < 0) first = ReadPts(&d[i + 9]);
      WritePts(&d[i + 9], first + before * 90000 / bytesPerSecond);
    }
    before += static_cast<long long>(end - (payload + 7));
  });
  return found;
}

}  // namespace lpcm_detail

// The sample bytes of the first DVD LPCM stream of an MPEG-2 program stream,
// its packets' payloads one after another (each behind its LPCM header).
inline std::vector<unsigned char> LpcmStreamBytes(const std::string &path) {
  const std::vector<unsigned char> d = lpcm_detail::ReadAll(path);
  std::vector<unsigned char> out;
  int stream = -1;
  lpcm_detail::ForEachLpcmPacket(d, [&](size_t, size_t payload, size_t end) {
    if (stream < 0) stream = d[payload];
    if (d[payload] == stream)
      out.insert(out.end(), d.begin() + static_cast<long>(payload + 7), d.begin() + static_cast<long>(end));
  });
  return out;
}

// Writes a PAL DVD program stream of `seconds` (small pictures in open GOPs
// of 12 with two B pictures, and white noise, which no stretch of repeats)
// with DVD LPCM of the given shape to path. ffmpeg lays the LPCM packets out
// on whole sample frames, not on whole groups. False when it did not.
inline bool MakeLpcmProgramStream(const std::string &path, const LpcmShape &s, double seconds, int seed) {
  const std::string made = s.bits == 20 ? path + ".24" : path;
  const std::string layout = s.channels == 1 ? "mono" : s.channels == 2 ? "stereo" : s.channels == 6 ? "5.1(side)" : "7.1";
  const std::string duration = std::to_string(seconds);
  const std::string noise = "anoisesrc=r=" + std::to_string(s.rate) + ":a=0.5:c=white:s=" + std::to_string(seed) +
                            ":d=" + duration + ",aformat=channel_layouts=" + layout;
  int status = -1;
  RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=352x288:r=25:d=" + duration + " -f lavfi -i " +
                 ShellQuote(noise) + " -fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 " +
                 "-aspect 4:3 -b:v 1M -bf 2 -g 12 -c:a pcm_dvd -ar " + std::to_string(s.rate) +
                 " -sample_fmt " + (s.bits == 16 ? "s16" : "s32") + " " + ShellQuote(made) + " 2>&1",
             &status);
  if (status != 0) return false;
  if (s.bits != 20) return true;
  std::vector<unsigned char> bytes = lpcm_detail::ReadAll(made);
  std::remove(made.c_str());
  if (!lpcm_detail::RelabelAs20Bit(bytes, s.rate, s.channels)) return false;
  lpcm_detail::WriteAll(path, bytes);
  return true;
}

// The first audio stream of a file as ffmpeg decodes it: 32-bit samples,
// interleaved (16- and 20-bit samples in the high bits).
inline std::vector<int32_t> DecodedSamples(const std::string &path) {
  const std::string out = path + ".s32";
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(path) + " -map 0:a:0 -c:a pcm_s32le -f s32le " +
             ShellQuote(out) + " 2>&1");
  const std::vector<unsigned char> bytes = lpcm_detail::ReadAll(out);
  std::remove(out.c_str());
  std::vector<int32_t> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// The DVD audio decoder's output (little-endian PCM of 16 bits, or 24 bits
// for 20- and 24-bit LPCM) as ffmpeg's 32-bit samples, to compare with
// DecodedSamples.
inline std::vector<int32_t> PcmAsS32(const std::vector<unsigned char> &pcm, int outputBits) {
  const size_t width = outputBits == 16 ? 2 : 3;
  std::vector<int32_t> samples(pcm.size() / width);
  for (size_t i = 0; i < samples.size(); ++i) {
    const unsigned char *p = &pcm[i * width];
    const uint32_t v = width == 2 ? static_cast<uint32_t>(p[0] | p[1] << 8) << 16
                                  : static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8;
    samples[i] = static_cast<int32_t>(v);
  }
  return samples;
}

// A stretch of an output's sample frames that are a source's, in order.
struct SampleRun {
  int source;         // which source
  size_t sourceFrame;  // where in it the stretch begins
  size_t outputFrame;
  size_t frames;
};

// Splits the output's sample frames into the fewest stretches that each
// repeat a stretch of one of the sources. *unmatched is the first output
// frame that no source holds (a misaligned sample group decodes to values
// that no source has), or the output's frame count when every frame is found.
inline std::vector<SampleRun> SplitIntoSourceRuns(const std::vector<std::vector<int32_t>> &sources,
                                                  const std::vector<int32_t> &output, int channels,
                                                  size_t *unmatched) {
  const size_t c = static_cast<size_t>(channels);
  const size_t frames = output.size() / c;
  auto same = [&](const std::vector<int32_t> &src, size_t at, size_t out, size_t n) {
    return std::memcmp(&src[at * c], &output[out * c], n * c * sizeof(int32_t)) == 0;
  };
  std::vector<SampleRun> runs;
  size_t pos = 0;
  while (pos < frames) {
    // Enough frames to place the stretch without doubt (noise repeats nowhere).
    const size_t probe = std::min<size_t>(16, frames - pos);
    SampleRun best{-1, 0, pos, 0};
    for (size_t s = 0; s < sources.size(); ++s) {
      const std::vector<int32_t> &src = sources[s];
      const size_t have = src.size() / c;
      for (size_t at = 0; at + probe <= have; ++at) {
        if (!same(src, at, pos, probe)) continue;
        size_t n = probe;
        while (pos + n < frames && at + n < have && same(src, at + n, pos + n, 1)) ++n;
        if (n > best.frames) best = {static_cast<int>(s), at, pos, n};
      }
    }
    if (best.source < 0) break;
    runs.push_back(best);
    pos += best.frames;
  }
  *unmatched = pos;
  return runs;
}

}  // namespace trellant::test
