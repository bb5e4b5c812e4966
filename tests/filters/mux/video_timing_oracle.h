// ffprobe and ffmpeg as the oracle of a multiplexed file's video time
// stamps: every picture is shown for as long as its flags say, the DTS rise,
// and ffmpeg copies the file without a time-stamp complaint.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bendimar_support.h"

namespace muxtest {

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

inline std::vector<std::vector<std::string>> ProbeRows(const std::string &path, const std::string &entries) {
  const std::string text =
      RunCapture("ffprobe -v error -select_streams v:0 " + entries + " -of csv=p=0 " + ShellQuote(path));
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

inline LONGLONG Number(const std::string &field) {
  return field.empty() || field == "N/A" ? -1 : std::atoll(field.c_str());
}

// Decoded pictures in display order: PTS (-1 none) and ffmpeg's repeat_pict
// (extra half frame periods: 1 for a 3:2 pulldown picture, 2 doubled, 4 tripled).
struct Frame {
  LONGLONG pts;
  int repeat;
};
inline std::vector<Frame> ProbeFrames(const std::string &path) {
  std::vector<Frame> frames;
  for (const auto &row : ProbeRows(path, "-show_entries frame=pts,repeat_pict"))
    if (row.size() >= 2) frames.push_back({Number(row[0]), static_cast<int>(Number(row[1]))});
  return frames;
}

inline std::string Repeats(const std::vector<Frame> &frames) {
  std::string s;
  for (const Frame &f : frames) s += static_cast<char>('0' + f.repeat);
  return s;
}

// Faults of the video time stamps of a multiplexed file, empty when none:
// every picture's PTS is the first picture's plus the display time of the
// pictures before it (frame period x (1 + repeat_pict / 2); within a tick,
// as multiplexers round half ticks and their sums either way); a picture
// stamped in `source` too keeps that stamp, moved by the same amount as
// every other; DTS rise strictly in decode order and never pass the PTS.
inline std::string TimingFaults(const std::string &path, double framePeriod, const std::string &source = "") {
  std::ostringstream faults;
  int shown = 0;
  auto fault = [&](const std::string &text) {
    if (shown++ < 6) faults << text << "\n";
  };
  const std::vector<Frame> frames = ProbeFrames(path);
  if (frames.empty() || frames[0].pts < 0) return "no first presentation time\n";
  double shownFor = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double expected = static_cast<double>(frames[0].pts) + shownFor;
    if (frames[i].pts >= 0 && std::fabs(static_cast<double>(frames[i].pts) - expected) > 1.0)
      fault("picture " + std::to_string(i) + " (display order): PTS " + std::to_string(frames[i].pts) +
            ", expected " + std::to_string(std::llround(expected)) + " (step from the previous picture " +
            (i && frames[i - 1].pts >= 0 ? std::to_string(frames[i].pts - frames[i - 1].pts) : std::string("?")) +
            ")");
    shownFor += framePeriod * (1.0 + frames[i].repeat / 2.0);
  }
  if (!source.empty()) {
    const std::vector<Frame> original = ProbeFrames(source);
    if (original.size() != frames.size()) fault("the source has " + std::to_string(original.size()) + " pictures");
    LONGLONG offset = 0;
    bool offsetKnown = false;
    for (size_t i = 0; i < std::min(original.size(), frames.size()); ++i) {
      if (original[i].pts < 0 || frames[i].pts < 0) continue;
      if (!offsetKnown) {
        offset = frames[i].pts - original[i].pts;
        offsetKnown = true;
      } else if (frames[i].pts - original[i].pts != offset) {
        fault("picture " + std::to_string(i) + " (display order): PTS " + std::to_string(frames[i].pts) +
              ", the source's " + std::to_string(original[i].pts) + " + " + std::to_string(offset) + " = " +
              std::to_string(original[i].pts + offset));
      }
    }
  }
  LONGLONG lastDts = -1;
  int index = 0;
  for (const auto &row : ProbeRows(path, "-show_entries packet=pts,dts")) {
    if (row.size() < 2) continue;
    const LONGLONG pts = Number(row[0]), dts = Number(row[1]);
    if (dts >= 0 && lastDts >= 0 && dts <= lastDts)
      fault("packet " + std::to_string(index) + " (decode order): DTS " + std::to_string(dts) + " after " +
            std::to_string(lastDts));
    if (pts >= 0 && dts >= 0 && pts < dts)
      fault("packet " + std::to_string(index) + ": PTS " + std::to_string(pts) + " before its DTS " +
            std::to_string(dts));
    if (dts >= 0) lastDts = dts;
    ++index;
  }
  if (shown > 6) faults << "(" << shown - 6 << " more)\n";
  return faults.str();
}

// What ffmpeg says about time stamps when it copies the file's streams into
// a file of the same kind.
inline std::string RemuxComplaints(const std::string &path, const char *format) {
  const std::string copy = path + ".copy";
  const std::string log = RunCapture("ffmpeg -nostdin -v warning -y -i " + ShellQuote(path) +
                                     " -map 0:v -map 0:a? -c copy -f " + format + " " + ShellQuote(copy) + " 2>&1");
  std::remove(copy.c_str());
  std::string complaints;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("monoton") != std::string::npos) complaints += line + "\n";
  }
  return complaints;
}

}  // namespace muxtest
