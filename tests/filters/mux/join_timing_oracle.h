// What ffprobe and dvdauthor say about the joins of a cut or joined file: the
// video's time steps, the audio frames with their times and bytes, and
// dvdauthor's messages. Shared by the editor-script cuts (Nerithon) and the
// joins of whole files (Calvadex).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "MuxStructureChecker.h"
#include "bendimar_support.h"

namespace jointest {

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

// The comma-separated fields of each line of ffprobe's csv or ffmpeg's
// framemd5 output, without leading spaces; empty and comment lines left out.
inline std::vector<std::vector<std::string>> CsvRows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      const size_t comma = line.find(',', from);
      std::string field = line.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      field.erase(0, field.find_first_not_of(' '));
      fields.push_back(field);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// One packet of a stream as ffprobe reads it; times in 90 kHz ticks.
struct Packet {
  long long pts = -1;
  long long dts = -1;
  long long duration = 0;
  long long size = 0;
};

inline std::vector<Packet> Packets(const std::string &path, const char *stream) {
  const std::string text = RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                      " -show_entries packet=pts,dts,duration,size -of csv=p=0 " + ShellQuote(path));
  auto number = [](const std::string &field) {
    return field.empty() || field == "N/A" ? -1 : std::atoll(field.c_str());
  };
  std::vector<Packet> packets;
  for (const std::vector<std::string> &fields : CsvRows(text)) {
    if (fields.size() < 4) continue;
    Packet p;
    p.pts = number(fields[0]);
    p.dts = number(fields[1]);
    p.duration = std::max(0LL, number(fields[2]));
    p.size = std::max(0LL, number(fields[3]));
    packets.push_back(p);
  }
  return packets;
}

// The presentation times of the first video stream's pictures, in order.
inline std::vector<long long> PictureTimes(const std::string &path) {
  std::vector<long long> times;
  for (const Packet &p : Packets(path, "v:0"))
    if (p.pts >= 0) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  return times;
}

// The decoded pictures of the first video stream in presentation order: the
// container's time of each (90 kHz) and its checksum.
struct TimedPicture {
  long long pts;
  std::string md5;
};

inline std::vector<TimedPicture> TimedPictures(const std::string &path) {
  const std::string text =
      RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) +
                 " -map 0:v:0 -copyts -enc_time_base -1 -vsync passthrough -f framemd5 - 2>/dev/null");
  std::vector<TimedPicture> pictures;
  // stream, dts, pts, duration, size, md5
  for (const std::vector<std::string> &fields : CsvRows(text)) {
    if (fields.size() >= 6) pictures.push_back({std::atoll(fields[2].c_str()), fields[5]});
  }
  return pictures;
}

// The audio streams of a program stream (by stream key: 0xBD80.. AC-3,
// 0xBDA0.. LPCM, 0xC0.. MPEG audio) or a transport stream (by PID, told by
// its first bytes): elementary bytes and PES records, in key order.
struct AudioStream {
  enum Kind { kAc3, kMpegAudio, kLpcm } kind;
  int key;
  std::vector<uint8_t> es;
  std::vector<muxcheck::PesRecord> pes;
};

inline std::vector<AudioStream> AudioStreams(const std::string &path) {
  const std::vector<uint8_t> data = muxtest::ReadFile(path);
  std::vector<AudioStream> streams;
  if (data.size() >= 188 && data[0] == 0x47 && data.size() % 188 == 0) {
    const muxcheck::TransportReport report = muxcheck::CheckTransportStream(data);
    for (const auto &[pid, es] : report.payload) {
      if (es.size() < 2 || !report.pes.count(pid)) continue;
      if (es[0] == 0x0B && es[1] == 0x77)
        streams.push_back({AudioStream::kAc3, pid, es, report.pes.at(pid)});
      else if (es[0] == 0xFF && (es[1] & 0xE0) == 0xE0)
        streams.push_back({AudioStream::kMpegAudio, pid, es, report.pes.at(pid)});
    }
    return streams;
  }
  // An MPEG-1 pack header: '0010' where MPEG-2's has '01'.
  muxcheck::ProgramOptions options;
  options.mpeg1 = data.size() > 4 && (data[4] & 0xF0) == 0x20;
  options.zeroFill = true;
  const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(data, options);
  for (const auto &[key, stats] : report.streams) {
    if ((key & 0xFFF8) == 0xBD80)
      streams.push_back({AudioStream::kAc3, key, stats.payload, stats.pes});
    else if ((key & 0xFFF8) == 0xBDA0)
      streams.push_back({AudioStream::kLpcm, key, stats.payload, stats.pes});
    else if (key >= 0xC0 && key <= 0xDF)
      streams.push_back({AudioStream::kMpegAudio, key, stats.payload, stats.pes});
  }
  return streams;
}

// The frames of an AC-3 (48 kHz) or MPEG-1 audio layer I or II stream, cut at their
// sync words and frame sizes, each timed as a decoder times it: the time
// stamp of the PES packet in which it begins when it is the first frame to
// begin there, else the frame before's time plus its length. (ffprobe's own
// frame times put a packet's time stamp on a frame that only ends in that
// packet.) Empty for LPCM, and where a frame of another kind or a lost sync
// shows up: not expected here.
struct AudioFrame {
  long long pts;
  long long duration;
  std::vector<BYTE> bytes;
};

inline std::vector<AudioFrame> AudioFrames(const AudioStream &stream) {
  static const int kWords48k[38] = {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160,  160,  192,
                                    192, 224, 224, 256, 256, 320, 320, 384, 384, 448, 448,  512,  512,
                                    640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280};
  static const int kLayer2Kbps[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  static const int kMpeg1Rates[3] = {44100, 48000, 32000};
  const std::vector<uint8_t> &es = stream.es;
  const std::vector<muxcheck::PesRecord> &pes = stream.pes;
  std::vector<AudioFrame> frames;
  size_t at = 0, packet = 0, stamped = static_cast<size_t>(-1);
  while (at + 5 <= es.size()) {
    size_t size = 0;
    long long duration = 0;
    if (stream.kind == AudioStream::kAc3) {
      if (es[at] != 0x0B || es[at + 1] != 0x77 || (es[at + 4] >> 6) != 0 || (es[at + 4] & 0x3F) >= 38) return {};
      size = 2 * static_cast<size_t>(kWords48k[es[at + 4] & 0x3F]);
      duration = 1536 * 90000 / 48000;
    } else if (stream.kind == AudioStream::kMpegAudio) {
      // MPEG-1 layers I and II.
      const int bitrate = es[at + 2] >> 4, rate = (es[at + 2] >> 2) & 3, padding = (es[at + 2] >> 1) & 1;
      const bool layer1 = (es[at + 1] & 0xFE) == 0xFE;
      if (es[at] != 0xFF || (!layer1 && (es[at + 1] & 0xFE) != 0xFC) || bitrate == 0 || bitrate == 15 || rate == 3)
        return {};
      if (layer1) {
        // Slots of four bytes, 384 samples.
        size = static_cast<size_t>((12000 * 32 * bitrate / kMpeg1Rates[rate] + padding) * 4);
        duration = 384LL * 90000 / kMpeg1Rates[rate];
      } else {
        size = static_cast<size_t>(144000 * kLayer2Kbps[bitrate] / kMpeg1Rates[rate] + padding);
        duration = 1152LL * 90000 / kMpeg1Rates[rate];
      }
    } else {
      return {};
    }
    if (at + size > es.size()) break;
    while (packet + 1 < pes.size() && pes[packet + 1].esOffset <= at) ++packet;
    long long pts = frames.empty() ? -1 : frames.back().pts + frames.back().duration;
    if (packet < pes.size() && packet != stamped && pes[packet].pts >= 0 && pes[packet].esOffset <= at) {
      pts = pes[packet].pts;
      stamped = packet;
    }
    frames.push_back({pts, duration, std::vector<BYTE>(es.begin() + static_cast<long>(at),
                                                         es.begin() + static_cast<long>(at + size))});
    at += size;
  }
  return frames;
}

// The frames of a program stream's first AC-3 stream (48 kHz).
inline std::vector<AudioFrame> Ac3Frames(const std::string &path) {
  for (const AudioStream &stream : AudioStreams(path))
    if (stream.kind == AudioStream::kAc3) return AudioFrames(stream);
  return {};
}

// dvdauthor's messages on a title set made of one VOB ("PAL" or "NTSC").
inline std::string DvdauthorLog(const std::string &vob, const char *videoFormat) {
  const std::string set = vob + ".dvd";
  return RunCapture(std::string("VIDEO_FORMAT=") + videoFormat + " dvdauthor -o " + ShellQuote(set) + " -t " +
                    ShellQuote(vob) + " 2>&1; rm -rf " + ShellQuote(set));
}

// The message dvdauthor gives for video times off the field grid.
inline constexpr const char *kFieldGridWarning = "Video PTS does not line up on a multiple of a field";

}  // namespace jointest
