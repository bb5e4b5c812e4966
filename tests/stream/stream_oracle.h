// ffprobe as the oracle for the analyser tests: stream parameters and the
// first and last time stamps of each stream.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media.h"
#include "stream/MpegInformation.h"
#include "win32/win32.h"

namespace stream_oracle {

struct ProbeStream {
  std::map<std::string, std::string> fields;
  long long firstPts = 0;  // 90 kHz, ffprobe's unwrapped clock
  long long lastEnd = 0;   // pts + duration of the latest packet
  bool timed = false;

  std::string Get(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
  long long Int(const std::string &key) const {
    std::string v = Get(key);
    if (v.empty() || v == "N/A") return -1;
    return std::stoll(v, nullptr, 0);
  }
};

// Streams as ffprobe lists them (DVD navigation streams left out), with
// their packet time range.
inline std::vector<ProbeStream> Probe(const std::string &path) {
  std::vector<ProbeStream> streams;
  std::string flat = RunCapture("ffprobe -v error -show_streams -of flat " + trellant::test::ShellQuote(path));
  std::istringstream lines(flat);
  std::string line;
  std::map<int, ProbeStream> byIndex;
  while (std::getline(lines, line)) {
    const std::string prefix = "streams.stream.";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    size_t dot = line.find('.', prefix.size());
    size_t eq = line.find('=', dot);
    if (dot == std::string::npos || eq == std::string::npos) continue;
    int index = std::stoi(line.substr(prefix.size(), dot - prefix.size()));
    std::string key = line.substr(dot + 1, eq - dot - 1);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    byIndex[index].fields[key] = value;
  }
  std::string packets = RunCapture("ffprobe -v error -show_entries packet=stream_index,pts,duration -of csv=p=0 " +
                                   trellant::test::ShellQuote(path));
  std::istringstream rows(packets);
  while (std::getline(rows, line)) {
    int index;
    long long pts, duration = 0;
    char comma;
    std::istringstream row(line);
    if (!(row >> index >> comma >> pts)) continue;
    row >> comma >> duration;
    ProbeStream &s = byIndex[index];
    if (!s.timed || pts < s.firstPts) s.firstPts = pts;
    if (!s.timed || pts + duration > s.lastEnd) s.lastEnd = pts + duration;
    s.timed = true;
  }
  for (auto &[index, s] : byIndex) {
    // Packet times come in the stream's time base; the library counts 90 kHz.
    std::string base = s.Get("time_base");
    size_t slash = base.find('/');
    if (s.timed && slash != std::string::npos) {
      long double num = std::stold(base.substr(0, slash)), den = std::stold(base.substr(slash + 1));
      if (den > 0 && !(num == 1 && den == 90000)) {
        s.firstPts = static_cast<long long>(s.firstPts * num * 90000 / den);
        s.lastEnd = static_cast<long long>(s.lastEnd * num * 90000 / den);
      }
    }
  }
  for (auto &[index, s] : byIndex)
    if (s.Get("codec_name") != "dvd_nav_packet" && !s.Get("codec_name").empty()) streams.push_back(s);
  return streams;
}

// Fixtures that scripts/make-media.sh always makes (CI makes them before the
// tests): a missing one fails the test instead of skipping it.
#define ASSERT_MEDIA(name) \
  ASSERT_TRUE(HaveMedia(name)) << "fixture missing: " << (name) << " (run scripts/make-media.sh)"

inline std::u16string Wide(const std::string &path) { return Utf8ToWide(path); }

}  // namespace stream_oracle
