// Registers the filter servers a test graph needs in the test's private
// registry, and small file helpers shared by the front ends' tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "servers.h"

namespace apptest {

using trellant::test::LibDir;
using trellant::test::RegisterServer;

inline std::vector<unsigned char> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data chunk of a RIFF WAVE file (empty when there is none).
inline std::vector<unsigned char> WavData(const std::vector<unsigned char> &file) {
  size_t at = 12;
  while (at + 8 <= file.size()) {
    const size_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | static_cast<size_t>(file[at + 7]) << 24;
    if (std::string(file.begin() + at, file.begin() + at + 4) == "data") {
      const size_t end = std::min(file.size(), at + 8 + size);
      return std::vector<unsigned char>(file.begin() + at + 8, file.begin() + end);
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace apptest
