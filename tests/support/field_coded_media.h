// Field-coded MPEG-2 video (field_coded_stream.h) as files: the elementary
// stream, and the same in a program stream (with MPEG audio when the media
// folder has it) and a transport stream, both made by ffmpeg (`-c copy`, its
// parser stamping every frame). Made once per process in a folder removed at
// exit. Header-only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "field_coded_stream.h"
#include "media.h"

namespace fieldcoded {

// The kinds of file made of one stream.
enum class Container { Elementary, Program, Transport };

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
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_streams.find(f.name);
    if (it == m_streams.end()) it = m_streams.emplace(f.name, Write(f.options)).first;
    return it->second;
  }

  // The file of the fixture in the container (empty when it could not be made).
  std::string Path(const Fixture &f, Container c) {
    using trellant::test::ShellQuote;
    const Stream &stream = StreamOf(f);
    std::lock_guard<std::mutex> lock(m_lock);
    const std::string es = m_path + "/" + f.name + ".m2v";
    if (!m_made.count(es)) {
      std::ofstream out(es, std::ios::binary);
      out.write(reinterpret_cast<const char *>(stream.bytes.data()), static_cast<std::streamsize>(stream.bytes.size()));
      m_made[es] = out ? es : "";
    }
    if (c == Container::Elementary || m_made[es].empty()) return m_made[es];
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
  std::mutex m_lock;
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
