// Field-coded MPEG-2 video (field_coded_stream.h) as files: the elementary
// stream, and the same in a program stream (with MPEG audio when the media
// folder has it) and a transport stream, both made by ffmpeg (`-c copy`, its
// parser stamping every frame). Made once per process in a folder removed at
// exit. Header-only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "field_coded_stream.h"
#include "media.h"

namespace fieldcoded {

// The kinds of file made of one stream. ProgramKeyStamps: the program stream
// with time stamps only on the video packets where a GOP begins (as some
// encoders stamp), so that the pictures between are counted, not read.
enum class Container { Elementary, Program, Transport, ProgramKeyStamps };

// Turns the time stamps of the video PES packets in which no GOP header
// begins into stuffing bytes (the packets keep their sizes).
inline void KeepKeyStamps(Bytes &ps) {
  size_t i = 0;
  while (i + 9 <= ps.size()) {
    if (ps[i] != 0 || ps[i + 1] != 0 || ps[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t id = ps[i + 3];
    if (id == 0xBA) {
      i += 14 + (ps[i + 13] & 7);
      continue;
    }
    if (id < 0xBB) {
      ++i;
      continue;
    }
    const size_t end = std::min(ps.size(), i + 6 + (static_cast<size_t>(ps[i + 4]) << 8 | ps[i + 5]));
    if (id == 0xE0 && (ps[i + 7] & 0xC0)) {
      const size_t payload = i + 9 + ps[i + 8];
      bool gop = false;
      for (size_t k = payload; k + 4 <= end && !gop; ++k)
        gop = ps[k] == 0 && ps[k + 1] == 0 && ps[k + 2] == 1 && ps[k + 3] == 0xB8;
      if (!gop) {
        const size_t stamps = (ps[i + 7] & 0x40) ? 10 : 5;
        std::fill(ps.begin() + static_cast<long>(i + 9), ps.begin() + static_cast<long>(i + 9 + stamps), 0xFF);
        ps[i + 7] &= 0x3F;
      }
    }
    i = end;
  }
}

struct Fixture {
  std::string name;  // the file's name in the folder, without extension
  Options options;
};

class MediaFolder {
 public:
  static MediaFolder &Get() {
    static MediaFolder folder;
    return folder;
  }
  ~MediaFolder() { trellant::test::RunCapture("rm -rf " + trellant::test::ShellQuote(m_path)); }

  // The stream as written.
  const Stream &StreamOf(const Fixture &f) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_streams.find(f.name);
    if (it == m_streams.end()) it = m_streams.emplace(f.name, Write(f.options)).first;
    return it->second;
  }

  // The file of the fixture in the container (empty when it could not be made).
  std::string Path(const Fixture &f, Container c) {
    using trellant::test::ShellQuote;
    const Stream &stream = StreamOf(f);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::string es = m_path + "/" + f.name + ".m2v";
    if (!m_made.count(es)) {
      std::ofstream out(es, std::ios::binary);
      out.write(reinterpret_cast<const char *>(stream.bytes.data()), static_cast<std::streamsize>(stream.bytes.size()));
      m_made[es] = out ? es : "";
    }
    if (c == Container::Elementary || m_made[es].empty()) return m_made[es];
    if (c == Container::ProgramKeyStamps) {
      const std::string path = m_path + "/" + f.name + "_keys.mpg";
      if (!m_made.count(path)) {
        const std::string program = Path(f, Container::Program);
        std::ifstream in(program, std::ios::binary);
        Bytes ps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        KeepKeyStamps(ps);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(ps.data()), static_cast<std::streamsize>(ps.size()));
        m_made[path] = !program.empty() && out ? path : "";
      }
      return m_made[path];
    }
    const std::string path = m_path + "/" + f.name + (c == Container::Program ? ".mpg" : ".ts");
    if (!m_made.count(path)) {
      const bool audio = c == Container::Program && trellant::test::HaveMedia("mp2_48000.mp2");
      const std::string inputs =
          audio ? " -i " + ShellQuote(trellant::test::MediaPath("mp2_48000.mp2")) + " -map 0:v -map 1:a -shortest"
                : std::string(" -map 0:v");
      int status = -1;
      trellant::test::RunCapture("ffmpeg -nostdin -v error -y -fflags +genpts -i " + ShellQuote(es) + inputs +
                                     " -c copy -f " + (c == Container::Program ? "vob " : "mpegts ") +
                                     ShellQuote(path) + " 2>&1",
                                 &status);
      m_made[path] = status == 0 ? path : "";
    }
    return m_made[path];
  }

  const std::string &Folder() const { return m_path; }

 private:
  MediaFolder() { trellant::test::RunCapture("mkdir -p " + trellant::test::ShellQuote(m_path)); }

  std::string m_path = "/tmp/trellant-fields-" + std::to_string(getpid());
  std::recursive_mutex m_lock;
  std::map<std::string, Stream> m_streams;
  std::map<std::string, std::string> m_made;
};

inline std::string MakeFile(const Fixture &f, Container c) { return MediaFolder::Get().Path(f, c); }

// A small set of the shapes that matter: either field order, I frames of an
// I and a P field or of two I fields, with and without B frames, both frame
// rates of the discs.
inline Options PalTopFirst() {
  Options o;
  o.width = 720;
  o.height = 576;
  o.frames = 52;
  o.gop = 12;
  o.distance = 3;
  o.topFirst = true;
  o.seed = 11;
  return o;
}
inline Options PalBottomFirst() {
  Options o = PalTopFirst();
  o.topFirst = false;
  o.seed = 12;
  return o;
}
inline Options NtscIntraPairsNoB() {
  Options o;
  o.width = 720;
  o.height = 480;
  o.frames = 46;
  o.gop = 15;
  o.distance = 1;
  o.topFirst = true;
  o.intraPairs = true;
  o.fieldTopFlag = true;
  o.frameRateCode = 4;
  o.seed = 13;
  return o;
}

}  // namespace fieldcoded
