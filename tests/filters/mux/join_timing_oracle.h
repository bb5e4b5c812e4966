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

// The AC-3 frames (48 kHz) of a program stream's first AC-3 stream (private
// stream 1, sub-stream 0x80), cut at their sync words and frame sizes, each
// timed as a decoder times it: the time stamp of the PES packet in which it
// begins when it is the first frame to begin there, else the frame before's
// time plus its length. (ffprobe's own frame times put a packet's time stamp
// on a frame that only ends in that packet.)
struct AudioFrame {
  long long pts;
  long long duration;
  std::vector<BYTE> bytes;
};

inline std::vector<AudioFrame> Ac3Frames(const std::string &path) {
  static const int kWords48k[38] = {64,  64,  80,  80,  96,  96,  112, 112, 128, 128, 160,  160,  192,
                                    192, 224, 224, 256, 256, 320, 320, 384, 384, 448, 448,  512,  512,
                                    640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280};
  const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(muxtest::ReadFile(path), {});
  const auto stream = report.streams.find(0xBD80);
  if (stream == report.streams.end()) return {};
  const std::vector<uint8_t> &es = stream->second.payload;
  const std::vector<muxcheck::PesRecord> &pes = stream->second.pes;
  std::vector<AudioFrame> frames;
  size_t at = 0, packet = 0, stamped = static_cast<size_t>(-1);
  constexpr long long kDuration = 1536 * 90000 / 48000;
  while (at + 5 <= es.size()) {
    // A frame of another rate or a lost sync ends the list: not expected here.
    if (es[at] != 0x0B || es[at + 1] != 0x77 || (es[at + 4] >> 6) != 0 || (es[at + 4] & 0x3F) >= 38) return {};
    const size_t size = 2 * static_cast<size_t>(kWords48k[es[at + 4] & 0x3F]);
    if (at + size > es.size()) break;
    while (packet + 1 < pes.size() && pes[packet + 1].esOffset <= at) ++packet;
    long long pts = frames.empty() ? -1 : frames.back().pts + kDuration;
    if (packet < pes.size() && packet != stamped && pes[packet].pts >= 0 && pes[packet].esOffset <= at) {
      pts = pes[packet].pts;
      stamped = packet;
    }
    frames.push_back({pts, kDuration, std::vector<BYTE>(es.begin() + static_cast<long>(at),
                                                          es.begin() + static_cast<long>(at + size))});
    at += size;
  }
  return frames;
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
