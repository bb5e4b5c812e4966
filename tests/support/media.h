// Helpers for tests that read the generated media fixtures (scripts/make-media.sh)
// and use ffmpeg's tools as an independent oracle. Header-only.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace trellant::test {

// Where make-media.sh wrote the fixtures: $TRELLANT_MEDIA_DIR, else build/media.
inline std::string MediaDir() {
  const char* dir = std::getenv("TRELLANT_MEDIA_DIR");
  return dir && *dir ? dir : "build/media";
}

// Full path of a fixture, e.g. MediaPath("svcd.mpg") or MediaPath("dvdset/VIDEO_TS/VTS_01_1.VOB").
inline std::string MediaPath(const char* name) { return MediaDir() + "/" + name; }
inline std::string MediaPath(const std::string& name) { return MediaPath(name.c_str()); }

// True when the fixture exists; tests skip with GTEST_SKIP() when it does not.
inline bool HaveMedia(const char* name) {
  std::FILE* f = std::fopen(MediaPath(name).c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}
inline bool HaveMedia(const std::string& name) { return HaveMedia(name.c_str()); }

// A file's bytes (empty when it cannot be read). One read into a vector of
// the file's size: tests built without optimisation read outputs of several
// megabytes many times, and a byte-wise stream read costs them seconds.
inline std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::vector<unsigned char> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<size_t>(size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    }
  }
  std::fclose(f);
  return bytes;
}

// Quotes a string for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command and returns its stdout. *status gets the exit code
// (-1 when the command could not be started or did not exit normally).
inline std::string RunCapture(const std::string& cmd, int* status = nullptr) {
  std::string output;
  std::FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return output;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
  int rc = pclose(pipe);
  if (status) *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

// ffprobe's JSON for a file; args are extra ffprobe options, for example
// "-show_streams" or "-show_packets -select_streams v". Empty on failure.
inline std::string FfprobeJson(const std::string& path, const std::string& args, int* status = nullptr) {
  return RunCapture("ffprobe -v error -of json " + args + " " + ShellQuote(path) + " 2>/dev/null", status);
}

// One line per decoded picture of the first video stream: pts and checksum.
struct Picture {
  long long pts;
  std::string md5;
};

inline std::vector<Picture> Pictures(const std::string &path) {
  const std::string text =
      RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:v:0 -f framemd5 - 2>/dev/null");
  std::vector<Picture> pictures;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, md5
    std::vector<std::string> fields;
    size_t from = 0;
    while (from <= line.size()) {
      size_t comma = line.find(',', from);
      if (comma == std::string::npos) comma = line.size();
      std::string field = line.substr(from, comma - from);
      while (!field.empty() && field.front() == ' ') field.erase(field.begin());
      fields.push_back(field);
      from = comma + 1;
    }
    if (fields.size() >= 6) pictures.push_back({std::atoll(fields[2].c_str()), fields[5]});
  }
  return pictures;
}

inline std::vector<std::string> Checksums(const std::vector<Picture> &pictures) {
  std::vector<std::string> sums;
  for (const Picture &p : pictures) sums.push_back(p.md5);
  return sums;
}

}  // namespace trellant::test

using trellant::test::FfprobeJson;
using trellant::test::HaveMedia;
using trellant::test::MediaPath;
using trellant::test::RunCapture;
