// ffmpeg as the oracle of the editor's cuts: the pictures of a file decoded
// one by one (framemd5), its video packets' times and its audio frames
// (each compressed frame's checksum; DVD LPCM as 320-byte frames of samples).
#pragma once

#include <QCryptographicHash>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "media.h"

namespace editortest {

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

struct Picture {
  double pts = 0;  // seconds
  std::string hash;
};

struct Packet {
  double pts = -1, dts = -1;  // seconds
  bool key = false;
};

struct AudioFrame {
  double pts = -1;  // seconds
  double duration = 0;
  std::string hash;
};

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Fields(const std::string &line, char separator = ',') {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) {
    const size_t a = field.find_first_not_of(' '), b = field.find_last_not_of(' ');
    fields.push_back(a == std::string::npos ? std::string() : field.substr(a, b - a + 1));
  }
  return fields;
}

// framemd5 lines: "stream, dts, pts, duration, size, hash" in the time base
// of the "#tb 0: num/den" header.
struct FrameList {
  double timeBase = 1;
  std::vector<std::vector<std::string>> rows;
};

inline FrameList ReadFrameMd5(const std::string &command) {
  FrameList list;
  for (const std::string &line : Lines(RunCapture(command + " 2>/dev/null"))) {
    if (line.rfind("#tb 0:", 0) == 0) {
      const size_t slash = line.find('/');
      const double num = std::atof(line.c_str() + 6), den = std::atof(line.c_str() + slash + 1);
      if (den > 0) list.timeBase = num / den;
      continue;
    }
    if (line[0] == '#') continue;
    list.rows.push_back(Fields(line));
  }
  return list;
}

// The decoded pictures in display order.
inline std::vector<Picture> DecodedPictures(const std::string &path) {
  const FrameList list =
      ReadFrameMd5("ffmpeg -v error -copyts -i " + ShellQuote(path) + " -map 0:v:0 -f framemd5 -");
  std::vector<Picture> pictures;
  for (const auto &row : list.rows)
    if (row.size() >= 6) pictures.push_back({std::atof(row[2].c_str()) * list.timeBase, row[5]});
  return pictures;
}

// The pictures of an MPEG video elementary stream in decode order, timed from
// their count (fps pictures a second) and their temporal references.
inline std::vector<Packet> ElementaryPictures(const std::string &path, double fps) {
  const std::string es = RunCapture("cat " + ShellQuote(path));
  std::vector<Packet> packets;
  std::vector<int> display;
  int gopBase = 0;
  bool bPictures = false;
  for (size_t i = 0; i + 6 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const unsigned char code = static_cast<unsigned char>(es[i + 3]);
    if (code == 0xB8) gopBase = static_cast<int>(packets.size());
    if (code != 0x00) continue;
    const unsigned char b4 = static_cast<unsigned char>(es[i + 4]), b5 = static_cast<unsigned char>(es[i + 5]);
    const int temporalReference = (b4 << 2) | (b5 >> 6);
    const int type = (b5 >> 3) & 7;
    bPictures = bPictures || type == 3;
    Packet p;
    p.dts = static_cast<double>(packets.size()) / fps;
    p.key = type == 1;
    packets.push_back(p);
    display.push_back(gopBase + temporalReference);
  }
  for (size_t i = 0; i < packets.size(); ++i) packets[i].pts = (display[i] + (bPictures ? 1 : 0)) / fps;
  return packets;
}

// The video packets in file (decode) order.
inline std::vector<Packet> VideoPackets(const std::string &path) {
  std::vector<Packet> packets;
  for (const std::string &line : Lines(RunCapture("ffprobe -v error -select_streams v:0 -show_entries "
                                                  "packet=pts_time,dts_time,flags -of csv=p=0 " +
                                                  ShellQuote(path)))) {
    const auto f = Fields(line);
    if (f.size() < 3) continue;
    Packet p;
    p.pts = f[0].empty() || f[0] == "N/A" ? -1 : std::atof(f[0].c_str());
    p.dts = f[1].empty() || f[1] == "N/A" ? p.pts : std::atof(f[1].c_str());
    p.key = f[2].find('K') != std::string::npos;
    packets.push_back(p);
  }
  return packets;
}

inline std::string AudioCodec(const std::string &path) {
  const auto lines = Lines(RunCapture("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " +
                                      ShellQuote(path)));
  return lines.empty() ? std::string() : lines.front();
}

// The audio frames of the first audio stream: compressed frames as ffmpeg's
// parser splits them, LPCM as 320-byte frames of 16-bit stereo 48 kHz.
inline std::string PcmBytes(const std::string &path) {
  return RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a:0 -f s16le -c:a pcm_s16le - 2>/dev/null");
}

// gridOffset: where LPCM frames begin in the decoded samples (the first
// packet's samples need not begin a frame).
inline std::vector<AudioFrame> AudioFrames(const std::string &path, size_t gridOffset = 0) {
  std::vector<AudioFrame> frames;
  const std::string codec = AudioCodec(path);
  if (codec.empty()) return frames;
  if (codec.rfind("pcm", 0) == 0) {
    const std::string start = RunCapture("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 " +
                                         ShellQuote(path));
    const double t0 = std::atof(start.c_str());
    const std::string samples = PcmBytes(path);
    for (size_t at = gridOffset % 320; at + 320 <= samples.size(); at += 320) {
      const QByteArray hash = QCryptographicHash::hash(QByteArray(samples.data() + at, 320), QCryptographicHash::Md5);
      frames.push_back({t0 + static_cast<double>(at) / 192000.0, 1.0 / 600.0, hash.toHex().toStdString()});
    }
    return frames;
  }
  const FrameList list =
      ReadFrameMd5("ffmpeg -v error -copyts -i " + ShellQuote(path) + " -map 0:a:0 -c copy -f framemd5 -");
  for (const auto &row : list.rows)
    if (row.size() >= 6)
      frames.push_back({std::atof(row[2].c_str()) * list.timeBase, std::atof(row[3].c_str()) * list.timeBase, row[5]});
  return frames;
}

inline std::string DecodeErrors(const std::string &path) {
  return RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0 -f null - 2>&1");
}

inline double FormatDuration(const std::string &path) {
  return std::atof(
      RunCapture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + ShellQuote(path)).c_str());
}

}  // namespace editortest
