// Helpers of the video decoding core's tests: a chunked in-memory source, a
// whole-stream decode into cropped planes, clips made by ffmpeg into a
// temporary folder and ffmpeg's own decode as the oracle.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"
#include "media.h"

namespace vcoretest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string &path) { return trellant::test::ReadFileBytes(path); }

// Hands the stream out in chunks, moving the unread bytes to the front of
// its buffer like the decoder filter does.
class MemorySource : public IVideoCoreSource {
 public:
  MemorySource(const Bytes &data, size_t chunk) : m_data(data), m_chunk(chunk ? chunk : 1) {
    m_buffer.resize(m_chunk + 4096);
  }
  BYTE *Begin() { return m_buffer.data(); }
  int FillBuffer(BYTE **read, BYTE **end) override {
    ++calls;
    const size_t unread = static_cast<size_t>(*end - *read);
    if (m_pos >= m_data.size()) return 1;
    if (unread + m_chunk > m_buffer.size()) {
      // Keep the buffer; a reader that holds on to many bytes gets more room.
      Bytes bigger(unread + m_chunk + 4096);
      std::memcpy(bigger.data(), *read, unread);
      m_buffer.swap(bigger);
    } else {
      std::memmove(m_buffer.data(), *read, unread);
    }
    const size_t n = std::min(m_chunk, m_data.size() - m_pos);
    std::memcpy(m_buffer.data() + unread, m_data.data() + m_pos, n);
    m_pos += n;
    *read = m_buffer.data();
    *end = m_buffer.data() + unread + n;
    return 0;
  }
  int GetTimeStamp(LONGLONG *, LONGLONG *, const BYTE *) override { return 1; }
  int GetSourcePosition(LONGLONG *position, const BYTE *) override {
    *position = -1;
    return 1;
  }
  int calls = 0;

 private:
  const Bytes &m_data;
  size_t m_chunk;
  size_t m_pos = 0;
  Bytes m_buffer;
};

struct Picture {
  int width = 0, height = 0;          // luma, cropped to the display size
  int chromaWidth = 0, chromaHeight = 0;
  Bytes y, cb, cr;
  LONG frameNumber = -1;
  double repeatFactor = 1.0;
};

// Decodes a whole stream the way the filter drives the core (mode 7 steps,
// then one 0x40 step); pictures in output order, cropped.
inline std::vector<Picture> DecodeAll(const Bytes &stream, VideoDspPath path = VideoDspPath::Automatic,
                                      size_t chunk = 4096, CMpegVideoDecoderCore *useCore = nullptr) {
  MemorySource source(stream, chunk);
  CMpegVideoDecoderCore own(&source, path);
  CMpegVideoDecoderCore &core = useCore ? *useCore : own;
  core.SetSource(&source);
  core.SetInput(source.Begin(), source.Begin());
  std::vector<Picture> out;
  auto take = [&]() {
    const BYTE *planes[3];
    LONG ls, cs;
    int cf;
    if (!core.HasOutputPicture() || !core.GetOutputPlanes(planes, &ls, &cs, &cf)) return;
    VideoSequenceInfo info;
    core.GetSequenceInfo(&info);
    Picture p;
    p.width = std::min<LONG>(info.horizontalSize, info.codedWidth);
    p.height = std::min<LONG>(info.verticalSize, info.codedHeight);
    p.chromaWidth = cf == 3 ? p.width : (p.width + 1) / 2;
    p.chromaHeight = cf == 1 ? (p.height + 1) / 2 : p.height;
    p.frameNumber = core.GetOutputFrameNumber();
    p.repeatFactor = core.GetRepeatFactor();
    for (int r = 0; r < p.height; ++r) p.y.insert(p.y.end(), planes[0] + r * ls, planes[0] + r * ls + p.width);
    for (int r = 0; r < p.chromaHeight; ++r) {
      p.cb.insert(p.cb.end(), planes[1] + r * cs, planes[1] + r * cs + p.chromaWidth);
      p.cr.insert(p.cr.end(), planes[2] + r * cs, planes[2] + r * cs + p.chromaWidth);
    }
    out.push_back(std::move(p));
  };
  core.SetModeWord(CMpegVideoDecoderCore::MODE_ALL);
  for (int guard = 0; guard < 100000; ++guard) {
    const int r = core.DecodeStep();
    if (r == VIDEOCORE_END_OF_DATA) break;
    take();
  }
  core.SetModeWord(CMpegVideoDecoderCore::MODE_OUTPUT_LAST);
  if (core.DecodeStep() == VIDEOCORE_OK) take();
  return out;
}

// A private temporary folder, removed at exit.
inline const std::string &TempDir() {
  static const std::string *dir = [] {
    char tmpl[] = "/tmp/videocore_tests.XXXXXX";
    const char *d = mkdtemp(tmpl);
    static char path[64];
    std::snprintf(path, sizeof(path), "%s", d ? d : "/tmp/videocore_tests.failed");
    std::atexit([] {
      const std::string cmd = "rm -rf '" + std::string(path) + "'";
      if (std::system(cmd.c_str())) {
      }
    });
    return new std::string(path);  // outlives the exit handler
  }();
  return *dir;
}

inline bool Run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// ffmpeg's decode of a clip as planar frames of the given pixel format, in
// output order (every coded picture once).
inline std::vector<Picture> FfmpegDecode(const std::string &clip, const std::string &pixFmt, int width, int height,
                                         const std::string &extra = "") {
  const std::string raw = clip + "." + pixFmt + std::to_string(std::hash<std::string>()(extra)) + ".yuv";
  std::vector<Picture> out;
  if (!Run("ffmpeg -v error -y " + extra + " -i " + trellant::test::ShellQuote(clip) +
           " -f rawvideo -fps_mode passthrough -pix_fmt " + pixFmt + " " + trellant::test::ShellQuote(raw)))
    return out;
  const Bytes data = ReadFile(raw);
  const bool c420 = pixFmt == "yuv420p", c444 = pixFmt == "yuv444p";
  const int cw = c444 ? width : (width + 1) / 2, ch = c420 ? (height + 1) / 2 : height;
  const size_t frame = static_cast<size_t>(width) * height + 2u * cw * ch;
  for (size_t off = 0; off + frame <= data.size(); off += frame) {
    Picture p;
    p.width = width;
    p.height = height;
    p.chromaWidth = cw;
    p.chromaHeight = ch;
    const uint8_t *b = data.data() + off;
    p.y.assign(b, b + width * height);
    p.cb.assign(b + width * height, b + width * height + cw * ch);
    p.cr.assign(b + width * height + cw * ch, b + frame);
    out.push_back(std::move(p));
  }
  return out;
}

// One frame field per picture in display order, as ffprobe reports it
// (pict_type gives "I", "P", "B").
inline std::vector<std::string> FfprobeFrames(const std::string &clip, const std::string &field = "pict_type") {
  const std::string text = trellant::test::RunCapture("ffprobe -v error -select_streams v -show_entries frame=" + field + " -of csv=p=0 " +
                                                      trellant::test::ShellQuote(clip) + " 2>/dev/null");
  std::vector<std::string> types;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.pop_back();
    if (!line.empty()) types.push_back(line);
    start = nl + 1;
  }
  return types;
}

inline std::vector<std::string> FfprobePictureTypes(const std::string &clip) { return FfprobeFrames(clip); }

inline bool SamePixels(const Picture &a, const Picture &b) { return a.y == b.y && a.cb == b.cb && a.cr == b.cr; }

// PSNR over all three planes (infinity for identical pictures).
inline double Psnr(const Picture &a, const Picture &b) {
  if (a.y.size() != b.y.size() || a.cb.size() != b.cb.size()) return -1;
  double se = 0;
  size_t n = 0;
  for (const auto *pa : {&a.y, &a.cb, &a.cr}) {
    const Bytes &pb = pa == &a.y ? b.y : pa == &a.cb ? b.cb : b.cr;
    for (size_t i = 0; i < pa->size(); ++i) {
      const double d = double((*pa)[i]) - pb[i];
      se += d * d;
    }
    n += pa->size();
  }
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

// ---- the clip table ----
struct ClipCase {
  const char *name;
  const char *make;      // shell command; $S is the lavfi source, $O the output
  const char *source;    // lavfi source
  const char *pixFmt;    // ffmpeg's planar format of the stream
  int width, height;
};

// Short clips of a moving test pattern with noise, so that motion vectors,
// half-pel prediction and coded residuals all occur.
// The encoder's thread count is fixed: it decides the number of slices (and
// so the bytes), and its default follows the machine's processors.
inline const ClipCase kClips[] = {
    {"mpeg1", "ffmpeg -v error -y -f lavfi -i $S -frames:v 30 -c:v mpeg1video -threads 9 -g 12 -bf 2 -q:v 4 -f mpeg1video $O",
     "testsrc2=s=176x144:r=25,noise=alls=12:allf=t", "yuv420p", 176, 144},
    {"mpeg2_progressive_b",
     "ffmpeg -v error -y -f lavfi -i $S -frames:v 30 -c:v mpeg2video -threads 9 -g 12 -bf 2 -q:v 4 -f mpeg2video $O",
     "testsrc2=s=176x144:r=25,noise=alls=12:allf=t", "yuv420p", 176, 144},
    {"mpeg2_interlaced_tools",
     "ffmpeg -v error -y -f lavfi -i $S -frames:v 26 -c:v mpeg2video -threads 9 -flags +ilme+ildct -top 1 -alternate_scan 1 "
     "-intra_vlc 1 -non_linear_quant 1 -qmax 28 -dc 10 -g 12 -bf 2 -q:v 3 -f mpeg2video $O",
     "testsrc2=s=352x288:r=25,noise=alls=12:allf=t,setfield=tff", "yuv420p", 352, 288},
    {"mpeg2_422",
     "ffmpeg -v error -y -f lavfi -i $S -frames:v 26 -pix_fmt yuv422p -c:v mpeg2video -threads 9 -g 12 -bf 2 -q:v 4 -f mpeg2video $O",
     "testsrc2=s=176x144:r=25,noise=alls=12:allf=t", "yuv422p", 176, 144},
    {"mpeg2_718x476",
     "ffmpeg -v error -y -f lavfi -i $S -frames:v 14 -c:v mpeg2video -threads 9 -g 12 -bf 2 -q:v 4 -f mpeg2video $O",
     "testsrc2=s=718x476:r=25,noise=alls=8:allf=t", "yuv420p", 718, 476},
    {"mpeg2_100x60", "ffmpeg -v error -y -f lavfi -i $S -frames:v 30 -c:v mpeg2video -threads 9 -g 12 -bf 2 -q:v 4 -f mpeg2video $O",
     "testsrc2=s=100x60:r=25,noise=alls=12:allf=t", "yuv420p", 100, 60},
    {"mpeg2_dual_prime",
     "ffmpeg -v error -y -f lavfi -i $S -frames:v 24 -pix_fmt yuv420p -f yuv4mpegpipe - | "
     "mpeg2enc -v 0 -f 3 -b 3000 -I 1 --dualprime-mpeg2 -o $O",
     "testsrc2=s=352x288:r=25,noise=alls=12:allf=t,setfield=tff", "yuv420p", 352, 288},
};

inline std::string MakeClip(const ClipCase &c) {
  const std::string out = TempDir() + "/" + c.name + ".m2v";
  if (std::FILE *f = std::fopen(out.c_str(), "rb")) {  // made earlier in this run
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    if (size > 0) return out;
  }
  std::string cmd = c.make;
  cmd.replace(cmd.find("$S"), 2, trellant::test::ShellQuote(c.source));
  cmd.replace(cmd.find("$O"), 2, trellant::test::ShellQuote(out));
  if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return "";
  return out;
}

}  // namespace vcoretest
