// Shared pieces of the joiner's tests: the filter servers registered in the
// test's private registry, small MPEG files made by ffmpeg (three of each
// container kind, each with its own picture content), and ffmpeg's readings
// of the output.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "com/com.h"
#include "servers.h"
#include "media.h"
#include "win32/win32.h"

namespace joinertest {

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

using trellant::test::RegisterServer;

// A joiner test process's set-up: no sound device, COM, and every filter a
// join, a preview or a written file's reading passes through. For
// SetUpTestSuite (ASSERT_NO_FATAL_FAILURE after it).
inline void StartJoinerProcess() {
  setenv("TRELLANT_AUDIO_DEVICE", "null", 1);
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  for (const char *server : {"Quartzite.so", "Calvadex.so", "Bendimar.so", "Nerithon.so", "Ostrilane.so"})
    ASSERT_EQ(S_OK, RegisterServer(server)) << server;
}

// The container kinds the joiner writes, with the ffmpeg arguments of one
// short source file (PATTERN and TONE filled in per file).
struct Kind {
  const char *name;
  const char *extension;
  const char *args;
};

inline void PrintTo(const Kind &kind, std::ostream *os) { *os << kind.name; }

inline const Kind kKinds[] = {
    {"Elementary", "m2v", "-f lavfi -i PATTERN=s=352x288:r=25:d=1 -c:v mpeg2video -b:v 2M -g 12 -bf 2 -f mpeg2video"},
    {"Program", "mpg",
     "-f lavfi -i PATTERN=s=480x576:r=25:d=1 -f lavfi -i sine=f=TONE:r=44100:d=1 -ac 2 -target pal-svcd"},
    {"Dvd", "vob",
     "-f lavfi -i PATTERN=s=720x576:r=25:d=1 -f lavfi -i sine=f=TONE:r=48000:d=1 -ac 2 -target pal-dvd -aspect 4:3 "
     "-b:v 4M"},
    {"Transport", "ts",
     "-f lavfi -i PATTERN=s=352x288:r=25:d=1 -f lavfi -i sine=f=TONE:r=48000:d=1 -ac 2 -c:v mpeg2video -b:v 2M -g 12 "
     "-bf 2 -c:a mp2 -b:a 192k -f mpegts"},
};

// Makes dir/<kind>_<i>.<ext> for i = 0, 1, 2 (three different pictures and
// tones); the paths.
inline std::vector<std::string> MakeSources(const std::string &dir, const Kind &kind) {
  static const char *patterns[] = {"testsrc2", "smptebars", "testsrc"};
  static const char *tones[] = {"440", "660", "880"};
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    std::string args = kind.args;
    args.replace(args.find("PATTERN"), 7, patterns[i]);
    if (args.find("TONE") != std::string::npos) args.replace(args.find("TONE"), 4, tones[i]);
    const std::string path = dir + "/" + kind.name + "_" + std::to_string(i) + "." + kind.extension;
    RunCapture("ffmpeg -nostdin -v error -y " + args + " -fflags +bitexact -flags +bitexact -threads 1 " +
               ShellQuote(path) + " 2>&1");
    paths.push_back(path);
  }
  return paths;
}

using trellant::test::Checksums;
using trellant::test::Picture;
using trellant::test::Pictures;

// What `ffmpeg -v error -i FILE -f null -` prints (empty for a clean file).
inline std::string DecodeErrors(const std::string &path) {
  return RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -f null - 2>&1");
}

// The video elementary stream of a file (copied out by ffmpeg).
inline std::vector<unsigned char> VideoStream(const std::string &path) {
  const std::string out = path + ".video.m2v";
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(path) + " -map 0:v:0 -c copy -f mpeg2video " +
             ShellQuote(out) + " 2>&1");
  std::vector<unsigned char> bytes;
  if (FILE *f = std::fopen(out.c_str(), "rb")) {
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  std::remove(out.c_str());
  return bytes;
}

// GOP headers: pictures before each, closed_gop and broken_link.
struct Gop {
  int picturesBefore;
  bool closed;
  bool broken;
};

inline std::vector<Gop> ReadGops(const std::vector<unsigned char> &es) {
  std::vector<Gop> gops;
  int pictures = 0;
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    if (es[i + 3] == 0x00) ++pictures;
    if (es[i + 3] == 0xB8) gops.push_back({pictures, (es[i + 7] & 0x40) != 0, (es[i + 7] & 0x20) != 0});
  }
  return gops;
}

// Packet decoding times (90 kHz) of one stream in file order.
inline std::vector<long long> PacketTimes(const std::string &path, const char *stream) {
  const std::string text = RunCapture("ffprobe -v error -select_streams " + std::string(stream) +
                                      " -show_entries packet=dts -of csv=p=0 " + ShellQuote(path));
  std::vector<long long> times;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line != "N/A") times.push_back(std::atoll(line.c_str()));
  }
  return times;
}

inline QString Q(const std::string &text) { return QString::fromStdString(text); }

}  // namespace joinertest
