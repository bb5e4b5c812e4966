// Helpers for tests that read the generated media fixtures (scripts/make-media.sh)
// and use ffmpeg's tools as an independent oracle. Header-only.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace trellant::test

using trellant::test::FfprobeJson;
using trellant::test::HaveMedia;
using trellant::test::MediaPath;
using trellant::test::RunCapture;
