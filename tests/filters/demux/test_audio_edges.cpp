// Audio at every edge of a cut and a join, through both filters: which audio
// frames of which input are written, and where. Nerithon cuts (marks on a
// source outside any graph, the edit script played into Bendimar) and joins
// scripts of whole files; Calvadex joins whole files into Bendimar and marks
// across its inputs. The sources are made by ffmpeg (pink noise of its own
// seed in each, so every audio frame tells its file); the oracle reads them
// and the written file with an independent stream reader and ffprobe, and
// applies the rule to them:
// - a frame under its input's pictures (it starts before the last picture
//   ends and ends after the first starts) is written;
// - an input that follows another starts with its frame nearest its first
//   picture (lead-in of more than half a frame gives way); the first input
//   keeps its lead-in when it starts at its file's start;
// - past its last picture an input's frames give way where they would
//   overlap the next input's first frame by more than half a frame; the last
//   input runs to its own end when it ends at its file's end;
// - kept frames stay continuous: the next input's play right after the
//   ended input's where they would overlap, a gap under a frame closes to
//   half a frame, a larger one is the material's own. (The multiplexer
//   times a frame on from the one before across a gap of up to a quarter
//   frame: no row leaves such a gap.)
// dvdauthor must stay silent on the DVD outputs where the frames are continuous.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "../mux/join_timing_oracle.h"
#include "../mux/source_graph.h"
#include "demux_test_support.h"

namespace {

using demuxtest::DemuxGraph;
using demuxtest::Query;
using jointest::AudioFrame;
using jointest::AudioStream;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

constexpr long long kFrame = 3600;  // 25 pictures a second
// DVD LPCM, 24-bit stereo at 48 kHz: bytes per 90 kHz tick, and one of its
// 1/600 s frames.
constexpr double kLpcmBytesPerTick = 48000.0 * 2 * 3 / 90000;
constexpr long long kLpcmFrame = 150;

// ---- Sources ------------------------------------------------------------------------------------

enum class Audio { kNone, kAc3, kMp2, kLpcm24, kAc3AndMp2, kMp1 };
// The container, and what the written material goes into: a DVD program
// stream (read by dvdauthor too), a transport stream, or a VCD's MPEG-1
// system stream (MP2 at 44.1 kHz, frames of 2351.02 ticks) into a program
// stream; or a DVD program stream written as a plain program stream (audio
// that a DVD does not carry).
enum class Container { kDvd, kTransport, kVcd, kProgram };

// `seconds` of pictures at 25 a second; the audio from `from` to `to`
// seconds against the first picture's showing (negative: it leads).
struct Shape {
  const char *name;
  Audio audio;
  double from, to;
  bool openGop = false;  // two B pictures per anchor, GOPs open after the first
  Container container = Container::kDvd;
  double seconds = 7;
  int seed = 0;  // the noise's seed; 0: by the shape's place in kShapes
};

const Shape kAligned{"aligned.vob", Audio::kAc3, 0, 7.0};
const Shape kAligned2{"aligned2.vob", Audio::kAc3, 0, 7.0};
const Shape kAligned3{"aligned3.vob", Audio::kAc3, 0, 7.0};
// Broadcast recordings: the audio starts half a second before the pictures.
const Shape kLead{"lead.vob", Audio::kAc3, -0.485, 7.0};
const Shape kLead2{"lead2.vob", Audio::kAc3, -0.485, 7.0};
const Shape kLag{"lag.vob", Audio::kAc3, 0.3, 7.0};
const Shape kTail{"tail.vob", Audio::kAc3, 0, 7.7};
const Shape kOpenGop{"open.vob", Audio::kAc3, 0, 7.0, true};
const Shape kNoAudio{"noaudio.vob", Audio::kNone, 0, 0};
const Shape kMp2{"mp2.vob", Audio::kMp2, 0, 7.0};
const Shape kMp2b{"mp2b.vob", Audio::kMp2, 0, 7.0};
const Shape kMp2c{"mp2c.vob", Audio::kMp2, -0.3, 7.2};
const Shape kLpcm{"lpcm.vob", Audio::kLpcm24, 0, 7.0};
const Shape kLpcmLead{"lpcmlead.vob", Audio::kLpcm24, -0.485, 7.0};
const Shape kTransport{"two.ts", Audio::kAc3AndMp2, 0, 7.3, true, Container::kTransport};
const Shape kVcd{"vcd.mpg", Audio::kMp2, 0, 7.0, false, Container::kVcd};
// Frames timed so that the slip at the second join pushes the middle
// input's last frames under its pictures wholly past them.
const Shape kLate{"late.vob", Audio::kAc3, 0.028444, 7.04, true};
const Shape kEarly{"early.vob", Audio::kAc3, -0.009111, 7.04, true};
// MPEG-1 layer I: frames of 384 samples (8 ms), not layer II's 1,152.
const Shape kMp1Tail{"mp1tail.vob", Audio::kMp1, 0, 7.3, false, Container::kProgram};
const Shape kMp1Lead{"mp1lead.vob", Audio::kMp1, -0.25, 7.0, false, Container::kProgram};

// Leading audio whose frames from the last time stamp on hold the bytes of
// a sync word (the seeds are chosen for it): counted as a frame, the stream
// ended a frame late, and the next input's audio played a frame late.
const Shape kLead6{"lead6.vob", Audio::kAc3, -0.3, 6.0, false, Container::kDvd, 6, 18};
const Shape kLead4{"lead4.vob", Audio::kAc3, -0.25, 4.0, false, Container::kDvd, 4, 94};

// Audio that starts after the first picture by 1,280, 2,080 and 2,400 ticks
// (ffmpeg leads AC-3 by 480 ticks): joined after the tail, its first frame
// begins 1,040 and 1,840 ticks after the tail's first frame past the
// pictures, which overlaps it by 1,840 (more than half a frame: it gives
// way) and 1,040 (less: it stays); joined after aligned audio that ends 240
// ticks past its pictures, 2,160 ticks after it (a gap of more than half a
// frame, closed to half a frame).
const Shape kLag1280{"lag1280.vob", Audio::kAc3, 1760.0 / 90000, 7.0};
const Shape kLag2080{"lag2080.vob", Audio::kAc3, 2560.0 / 90000, 7.0};
const Shape kLag2400{"lag2400.vob", Audio::kAc3, 2880.0 / 90000, 7.0};

const Shape *const kShapes[] = {&kAligned,   &kAligned2, &kAligned3, &kLead,     &kLead2,   &kLag,     &kTail,
                                &kOpenGop,   &kNoAudio,  &kMp2,      &kMp2b,     &kMp2c,    &kLpcm,    &kLpcmLead,
                                &kTransport, &kVcd,      &kLate,     &kEarly,    &kMp1Tail, &kMp1Lead, &kLead6,
                                &kLead4,     &kLag1280,  &kLag2080,  &kLag2400};

// An MPEG-1 layer I stream (ffmpeg encodes none): 48 kHz, one channel at
// 192 kbit/s, every subband at two bits a sample, scale factors and samples
// drawn from seed, so that every frame tells its file.
bool WriteLayerOne(const std::string &path, double seconds, int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  std::vector<BYTE> stream;
  const int frames = static_cast<int>(std::ceil(seconds * 48000 / 384));
  for (int f = 0; f < frames; ++f) {
    std::vector<BYTE> frame(192, 0);
    size_t bit = 0;
    auto put = [&](unsigned value, int bits) {
      for (int i = bits - 1; i >= 0; --i, ++bit)
        if ((value >> i) & 1) frame[bit / 8] |= static_cast<BYTE>(0x80 >> (bit % 8));
    };
    put(0xFFFF, 16);  // sync, MPEG-1, layer I, no CRC
    put(0x64, 8);     // 192 kbit/s, 48 kHz, no padding
    put(0xC0, 8);     // one channel
    for (int sb = 0; sb < 32; ++sb) put(1, 4);
    for (int sb = 0; sb < 32; ++sb) put(20 + random() % 31, 6);
    // (A sample of all ones is none.)
    for (int n = 0; n < 12 * 32; ++n) put(random() % 3, 2);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
  return std::fclose(file) == 0 && written;
}

// layerOne: the layer I stream of an Audio::kMp1 shape.
std::string MakeCommand(const Shape &s, int seed, const std::string &layerOne) {
  char video[100];
  std::snprintf(video, sizeof video, "-f lavfi -i testsrc2=s=352x288:r=25:d=%g ", s.seconds);
  std::string c = std::string("ffmpeg -nostdin -v error -y ") + video;
  char audio[200];
  std::snprintf(audio, sizeof audio, "-itsoffset %.6f -f lavfi -i anoisesrc=d=%.6f:c=pink:r=%d:a=0.2:seed=%d ", s.from,
                s.to - s.from, s.container == Container::kVcd ? 44100 : 48000, seed);
  if (s.audio == Audio::kMp1) {
    std::snprintf(audio, sizeof audio, "-itsoffset %.6f -f mp3 -i ", s.from);
    c += audio + ShellQuote(layerOne) + " ";
  } else if (s.audio != Audio::kNone) {
    c += audio;
  }
  c += "-fflags +bitexact -flags +bitexact -threads 1 ";
  switch (s.container) {
    case Container::kDvd:
    case Container::kProgram: c += "-target pal-dvd -s 352x288 -aspect 4:3 -b:v 1M "; break;
    case Container::kTransport: c += "-c:v mpeg2video -s 352x288 -aspect 4:3 -b:v 1M "; break;
    case Container::kVcd: c += "-target pal-vcd "; break;
  }
  c += "-g 15 -sc_threshold 1000000000 ";
  c += s.openGop ? "-bf 2 " : "-bf 0 ";
  switch (s.audio) {
    case Audio::kNone: c += "-an "; break;
    case Audio::kAc3: c += "-c:a ac3 -b:a 192k -ac 2 "; break;
    case Audio::kMp2: c += s.container == Container::kVcd ? "" : "-c:a mp2 -b:a 192k -ac 2 "; break;
    case Audio::kLpcm24: c += "-c:a pcm_dvd -sample_fmt s32 -ac 2 "; break;
    case Audio::kMp1: c += "-c:a copy "; break;
    case Audio::kAc3AndMp2:
      c += "-map 0:v -map 1:a -map 1:a -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -ac 2 ";
      break;
  }
  c += s.container == Container::kTransport ? "-f mpegts " : "";
  return c;
}

// ---- What the sources hold --------------------------------------------------------------------

// One input of the written material: a part of a source file from the GOP
// that holds `in` (negative: the file's start) to before the GOP that holds
// `out` (negative: to the file's end). (The marks' times lie just past a
// GOP's first picture, GOPs being 0.6 s long.)
struct Part {
  const Shape *shape;
  double in = -1, out = -1;
};

// A part's pictures as the written file shows them: a run of its source's
// pictures (found by their checksums) from the first shown to the last.
struct PartPictures {
  long long first = 0, end = 0;  // the first one's showing and the last one's end, source clock
  long long written = 0;         // the first one's showing in the written file
  size_t from = 0, count = 0;    // in the source's showing order
};

// Splits the written pictures into one run per part, each a run of its
// source's pictures one after the other; false (and why) when they are not.
bool SplitIntoParts(const std::vector<jointest::TimedPicture> &out,
                    const std::vector<const std::vector<jointest::TimedPicture> *> &sources,
                    std::vector<PartPictures> *parts, std::string *why) {
  parts->clear();
  size_t next = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!parts->empty()) {
      const std::vector<jointest::TimedPicture> &source = *sources[parts->size() - 1];
      if (next < source.size() && source[next].md5 == out[i].md5) {
        ++parts->back().count;
        parts->back().end = source[next].pts + kFrame;
        ++next;
        continue;
      }
    }
    if (parts->size() == sources.size()) {
      *why = "written picture " + std::to_string(i) + " follows the last part's run and is none of its";
      return false;
    }
    const std::vector<jointest::TimedPicture> &source = *sources[parts->size()];
    size_t at = 0;
    while (at < source.size() && source[at].md5 != out[i].md5) ++at;
    if (at == source.size()) {
      *why = "written picture " + std::to_string(i) + " is not in part " + std::to_string(parts->size()) + "'s source";
      return false;
    }
    parts->push_back({source[at].pts, source[at].pts + kFrame, out[i].pts, at, 1});
    next = at + 1;
  }
  if (parts->size() != sources.size()) {
    *why = std::to_string(parts->size()) + " runs of pictures written for " + std::to_string(sources.size()) + " parts";
    return false;
  }
  return true;
}

// The time of byte b of an LPCM stream: that of the last time stamp at or
// before it, and its samples' length since (ffmpeg's stamps keep their own
// count, which runs a few ticks a second from the bytes').
long long LpcmTime(const AudioStream &s, size_t b) {
  const muxcheck::PesRecord *stamped = nullptr;
  for (const muxcheck::PesRecord &r : s.pes) {
    if (r.esOffset > b) break;
    if (r.pts >= 0) stamped = &r;
  }
  if (!stamped) return -1;
  return stamped->pts + std::llround(static_cast<double>(b - stamped->esOffset) / kLpcmBytesPerTick);
}

// How many AC-3 sync words lie inside the frames of a stream from its last
// time stamp on, where a reader that counts sync words finds its end.
size_t SyncWordsInsideLastFrames(const AudioStream &s) {
  size_t from = 0;
  for (const muxcheck::PesRecord &r : s.pes)
    if (r.pts >= 0) from = r.esOffset;
  size_t inside = 0, at = 0;
  for (const AudioFrame &f : jointest::AudioFrames(s)) {
    for (size_t i = 1; i + 1 < f.bytes.size(); ++i)
      if (at + i >= from && f.bytes[i] == 0x0B && f.bytes[i + 1] == 0x77) ++inside;
    at += f.bytes.size();
  }
  return inside;
}

// ---- The rule, applied by the oracle ----------------------------------------------------------

struct Expected {
  size_t part;
  const AudioFrame *frame;
  long long offset;  // where it plays against its part's first picture (slip included)
};

struct PartFrames {
  std::vector<AudioFrame> frames;  // the whole source's
  PartPictures pictures;
  bool leadKept, tailKept;         // the part starts at its file's start / ends at its end
  bool first, last;
};

// Every frame the written stream must hold, in order, the gaps at its joins,
// and the parts whose slip pushed frames under their pictures past them.
std::vector<Expected> ApplyRule(const std::vector<PartFrames> &parts, std::vector<long long> *gaps,
                                std::vector<size_t> *pushedPast) {
  const size_t n = parts.size();
  // The frames each part holds before its joins are judged: a cut at an in
  // point starts at the frame nearest the first picture, at an out point
  // ends after the last frame that starts before the last picture ends.
  std::vector<std::vector<const AudioFrame *>> held(n);
  for (size_t k = 0; k < n; ++k) {
    const PartFrames &p = parts[k];
    for (const AudioFrame &f : p.frames) {
      const long long unit = f.duration, half = unit / 2;
      if (!(p.first && p.leadKept) && p.pictures.first - f.pts > half) continue;
      if (!p.tailKept && f.pts >= p.pictures.end) continue;
      held[k].push_back(&f);
    }
  }
  std::vector<Expected> out;
  long long slip = 0;
  for (size_t k = 0; k < n; ++k) {
    const PartFrames &p = parts[k];
    // Where the next part's first frame begins against this part's last
    // picture's end (the next part's pictures follow on at once).
    const bool nextHasAudio = k + 1 < n && !held[k + 1].empty();
    const long long nextBegins =
        nextHasAudio ? held[k + 1].front()->pts - parts[k + 1].pictures.first : 0;
    const AudioFrame *lastKept = nullptr;
    for (const AudioFrame *f : held[k]) {
      const long long half = f->duration / 2;
      const long long past = f->pts + slip - p.pictures.end;
      const long long overlap = f->pts + f->duration + slip - p.pictures.end - nextBegins;
      if (!p.last && nextHasAudio && past >= 0 && overlap > half) {
        if (f->pts < p.pictures.end) pushedPast->push_back(k);
        break;
      }
      out.push_back({k, f, f->pts - p.pictures.first + slip});
      lastKept = f;
    }
    if (k + 1 >= n) break;
    // The next part's slip keeps the frames continuous.
    long long next = 0;
    if (lastKept && nextHasAudio) {
      const long long unit = lastKept->duration, half = unit / 2;
      const long long gap = nextBegins - (lastKept->pts + lastKept->duration + slip - p.pictures.end);
      if (gap < 0)
        next = -gap;
      else if (gap > half && gap < unit)
        next = half - gap;
      if (gaps) gaps->push_back(gap + next);
    }
    slip = next;
  }
  return out;
}

// ---- The table --------------------------------------------------------------------------------

enum Filters { kNerithon = 1, kCalvadex = 2, kBoth = 3 };

struct EdgeCase {
  const char *name;
  std::vector<Part> parts;
  int filters;
  bool refused = false;  // the join cannot carry every input's audio: refused, never written
  int pushedPast = -1;    // the part whose slip pushes frames under its pictures past them
  // Calvadex: where the out mark of a last part that runs to its file's end
  // is taken, in seconds of its input (past its end, in its last GOP, ...).
  double endMark = 99;
  int syncInTail = -1;  // the part whose source's frames past its last time stamp hold a sync word
};

const EdgeCase kEdgeCases[] = {
    // Cut in and out: a middle part cut away, the two parts joined again.
    {"Ac3CutInAndOut", {{&kAligned, 0.7, 2.5}, {&kAligned, 4.3, 6.1}}, kBoth},
    {"Ac3OpenGopCut", {{&kOpenGop, 0.7, 2.5}, {&kOpenGop, 4.3, 6.1}}, kBoth},
    {"Mp2CutInAndOut", {{&kMp2, 1.3, 3.1}, {&kMp2, 4.3, 5.5}}, kBoth},
    {"VcdCutInAndOut", {{&kVcd, 1.3, 3.1}, {&kVcd, 4.3, 5.5}}, kBoth},
    {"TransportCutInAndOut", {{&kTransport, 1.3, 3.1}, {&kTransport, 4.3, 5.5}}, kNerithon},
    {"Ac3CutsOfThreeOutOfOrder", {{&kAligned, 1.3, 2.5}, {&kAligned, 4.3, 5.5}, {&kAligned, 2.5, 3.7}}, kBoth},
    // From the file's start: the first part keeps its lead-in, one that
    // follows another does not.
    {"LeadingAudioFromTheStart", {{&kLead, -1, 3.1}}, kBoth},
    {"LeadingAudioFromTheStartAfterAnother", {{&kLead, 1.3, 3.1}, {&kLead, -1, 1.9}}, kBoth},
    // Cut to the end: every stream runs to its own end.
    {"Ac3CutToTheEnd", {{&kAligned, 3.1, -1}}, kNerithon},
    {"Ac3TailCutToTheEnd", {{&kTail, 3.1, -1}}, kNerithon},
    {"Mp2CutToTheEnd", {{&kMp2, 3.1, -1}}, kNerithon},
    {"VcdCutToTheEnd", {{&kVcd, 3.1, -1}}, kNerithon},
    {"Lpcm24CutToTheEnd", {{&kLpcm, 3.1, -1}}, kNerithon},
    {"TransportAc3AndMp2CutToTheEnd", {{&kTransport, 3.1, -1}}, kNerithon},
    // A part cut to the end that another follows: its tail gives way.
    {"TailCutToTheEndThenAnother", {{&kTail, 4.3, -1}, {&kTail, 1.9, 3.1}}, kNerithon},
    // Joins of whole files.
    {"JoinOfLeadingAudio", {{&kAligned}, {&kLead}, {&kLead2}}, kBoth},
    {"JoinLeadingAudioFirst", {{&kLead}, {&kAligned}}, kBoth},
    {"JoinTailLast", {{&kAligned}, {&kTail}}, kBoth},
    {"JoinTailFirst", {{&kTail}, {&kAligned}}, kBoth},
    {"JoinTailInTheMiddle", {{&kAligned}, {&kTail}, {&kAligned2}}, kBoth},
    {"JoinLaggingAudio", {{&kAligned}, {&kLag}, {&kAligned2}}, kBoth},
    // The tail's frame past the pictures overlaps the next input's first
    // frame by more than half a frame (it gives way), by less (it stays).
    {"JoinTailOverlappingByMoreThanHalfAFrame", {{&kTail}, {&kLag1280}}, kBoth},
    {"JoinTailOverlappingByLessThanHalfAFrame", {{&kTail}, {&kLag2080}}, kBoth},
    // A gap of more than half a frame and less than one closes to half a frame.
    {"JoinWithAGapUnderAFrame", {{&kAligned}, {&kLag2400}}, kBoth},
    {"Mp2JoinOfThree", {{&kMp2}, {&kMp2b}, {&kMp2c}}, kBoth},
    {"Lpcm24Join", {{&kLpcm}, {&kLpcmLead}}, kBoth},
    // A sync word's bytes inside the first input's last frames.
    {"JoinLeading6sFirstSyncWordInItsLastFrames", {{&kLead6}, {&kAligned}}, kBoth, false, -1, 99, 0},
    {"JoinLeading4sFirstSyncWordInItsLastFrame", {{&kLead4}, {&kAligned}}, kBoth, false, -1, 99, 0},
    // The slip at the second join pushes the middle input's last frames
    // under its pictures past them: they give way, so slips never add up.
    {"JoinWhoseSlipPushesFramesPastThePictures", {{&kLate}, {&kEarly}, {&kAligned}}, kBoth, false, 1},
    // Marks across the inputs of a join: a part of every input between them.
    {"MarksAcrossTwo", {{&kAligned, 1.3, -1}, {&kAligned2, -1, 4.3}}, kCalvadex},
    {"MarksAcrossThree", {{&kAligned, 5.5, -1}, {&kAligned2}, {&kAligned3, -1, 2.5}}, kCalvadex},
    // Out marks at the end of the last input, past it, in its last GOP
    // (from 6.6 s) and in its audio past the last picture: the last part runs
    // every stream to its own end.
    {"MarksAcrossToPastTheEnd", {{&kAligned, 5.5, -1}, {&kTail}}, kCalvadex},
    {"MarksAcrossToTheLastGop", {{&kAligned, 5.5, -1}, {&kTail}}, kCalvadex, false, -1, 6.9},
    {"MarksAcrossToTheTail", {{&kAligned, 5.5, -1}, {&kTail}}, kCalvadex, false, -1, 7.3},
    {"MarksAcrossThreeToTheEnd", {{&kAligned, 5.5, -1}, {&kAligned2}, {&kAligned3}}, kCalvadex, false, -1, 7.0},
    // Layer I frames are a third of layer II's: a tail that gives way and a
    // lead-in, each by its own frames' length.
    {"Mp1JoinTailThenLead", {{&kMp1Tail}, {&kMp1Lead}}, kBoth},
    // A join that cannot carry every input's audio.
    {"NoAudioFirst", {{&kNoAudio}, {&kAligned}}, kCalvadex, true},
    {"NoAudioLast", {{&kAligned}, {&kNoAudio}}, kCalvadex, true},
};

// The runs of source pictures that a written file shows, for the messages:
// "aligned.vob 15-59, aligned.vob 105-149" (pictures in showing order).
std::string PictureRuns(const EdgeCase &c, const std::string &out);

struct Run {
  const EdgeCase *edge;
  Filters filter;
};
void PrintTo(const Run &run, std::ostream *os) {
  *os << (run.filter == kNerithon ? "Nerithon " : "Calvadex ") << run.edge->name;
}

std::vector<Run> Runs() {
  std::vector<Run> runs;
  for (const EdgeCase &c : kEdgeCases)
    for (Filters f : {kNerithon, kCalvadex})
      if (c.filters & f) runs.push_back({&c, f});
  return runs;
}

class AudioEdges : public muxtest::NerithonGraph, public ::testing::WithParamInterface<Run> {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/audio-edges-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    s_dir = tmpl;
  }
  static void TearDownTestSuite() {
    RunCapture("rm -rf " + ShellQuote(s_dir));
    s_pictures.clear();
  }

  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    NerithonGraph::SetUp();
    ASSERT_EQ(S_OK, muxtest::RegisterServer("Calvadex.so")) << "Calvadex is not built";
  }
  void TearDown() override {
    NerithonGraph::TearDown();
    CoUninitialize();
  }

  static std::string SourcePath(const Shape &shape) { return s_dir + "/" + shape.name; }
  // A source's decoded pictures in showing order, read once for the suite.
  static const std::vector<jointest::TimedPicture> &Pictures(const Shape &shape) {
    auto found = s_pictures.find(&shape);
    if (found == s_pictures.end())
      found = s_pictures.emplace(&shape, jointest::TimedPictures(Source(shape))).first;
    return found->second;
  }
  // The source of a shape, made once for the suite.
  static std::string Source(const Shape &shape) {
    const std::string path = s_dir + "/" + shape.name;
    if (access(path.c_str(), R_OK) != 0) {
      int seed = 1;
      for (const Shape *s : kShapes) {
        if (s == &shape) break;
        ++seed;
      }
      if (shape.seed) seed = shape.seed;
      const std::string layerOne = path + ".mp1";
      if (shape.audio == Audio::kMp1 && !WriteLayerOne(layerOne, shape.to - shape.from, seed)) return path;
      RunCapture(MakeCommand(shape, seed, layerOne) + ShellQuote(path) + " 2>&1");
    }
    return path;
  }

  // Nerithon: each part marked on a source outside any graph and appended to
  // an edit script, which a fresh Nerithon plays into Bendimar.
  HRESULT WriteWithNerithon(const EdgeCase &c, const std::string &out) {
    const std::string script = dir + "/edges.kvt";
    for (const Part &part : c.parts) {
      CComPtr<IBaseFilter> source;
      HRESULT hr = CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void **>(&source));
      if (FAILED(hr)) return hr;
      auto load = Query<IFileSourceFilter>(source, IID_IFileSourceFilter);
      auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
      auto control = Query<IKsPropertySet>(source, IID_IKsPropertySet);
      if (FAILED(hr = load->Load(Utf8ToWide(Source(*part.shape)).c_str(), nullptr))) return hr;
      // A part from the file's start is marked where the file stands once loaded.
      if (part.in >= 0) {
        LONGLONG at = std::llround(part.in * 1e7);
        if (FAILED(hr = seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0))) return hr;
      }
      if (FAILED(hr = control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 0)))
        return hr;
      LONGLONG at = std::llround((part.out < 0 ? 99.0 : part.out) * 1e7);
      if (FAILED(hr = seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0))) return hr;
      BYTE unused = 0;
      if (FAILED(hr = control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0)))
        return hr;
      const std::u16string path = Utf8ToWide(script);
      hr = control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                        const_cast<char16_t *>(path.c_str()), static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
      if (FAILED(hr)) return hr;
    }
    return Play(script, out);
  }

  // Calvadex: whole files joined into Bendimar. With marks: the parts of one
  // file marked one after the other on it alone, or one span marked across
  // the joined inputs; appended to an edit script that Nerithon plays.
  HRESULT WriteWithCalvadex(const EdgeCase &c, const std::string &out) {
    bool marked = false, oneFile = true;
    for (const Part &part : c.parts) {
      marked = marked || part.in >= 0 || part.out >= 0;
      oneFile = oneFile && part.shape == c.parts.front().shape;
    }
    DemuxGraph g;
    for (const Part &part : c.parts) {
      const HRESULT hr = g.AddInput(Source(*part.shape));
      if (FAILED(hr)) return hr;
      if (marked && oneFile) break;
    }
    if (!marked) {
      const Container container = c.parts.front().shape->container;
      demuxtest::ConnectWriter(g, container == Container::kTransport ? muxtest::kTransport : muxtest::kProgram,
                               container == Container::kDvd, out);
      if (HasFailure()) return E_FAIL;
      HRESULT hr = g.Run();
      if (FAILED(hr)) return hr;
      const LONG code = g.WaitForEnd();
      g.control->Stop();
      return code == EC_COMPLETE ? S_OK : E_FAIL;
    }
    auto mark = [&g](double seconds, bool out) {
      LONGLONG value = std::llround(seconds * 1e7);
      HRESULT hr = g.seeking->SetPositions(&value, AM_SEEKING_AbsolutePositioning, nullptr, 0);
      if (FAILED(hr)) return hr;
      BYTE unused = 0;
      return g.props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0,
                          out ? &unused : nullptr, 0);
    };
    const std::string script = dir + "/edges.kvt";
    HRESULT hr = S_OK;
    if (oneFile) {
      for (const Part &part : c.parts) {
        if (FAILED(hr = mark(std::max(0.0, part.in), false)) || FAILED(hr = mark(part.out < 0 ? c.endMark : part.out, true)) ||
            FAILED(hr = g.AppendTo(script)))
          return hr;
      }
      return Play(script, out);
    }
    // Each input's pictures follow the pictures of the inputs before it on
    // the joined timeline (these sources' audio starts with their pictures).
    double start = 0;
    for (size_t k = 0; k + 1 < c.parts.size(); ++k)
      start += static_cast<double>(Pictures(*c.parts[k].shape).size() * kFrame) / 90000;
    const double outMark = c.parts.back().out < 0 ? c.endMark : c.parts.back().out;
    if (FAILED(hr = mark(c.parts.front().in, false)) || FAILED(hr = mark(start + outMark, true)) ||
        FAILED(hr = g.AppendTo(script)))
      return hr;
    return Play(script, out);
  }

  // An edit script through a fresh Nerithon into Bendimar: by the name's
  // extension a DVD program stream (.vob), a transport stream (.ts) or a
  // plain program stream (.mpg).
  HRESULT Play(const std::string &script, const std::string &out) {
    muxtest::MuxGraph g;
    if (ConnectSource(g, script) < 1) return E_FAIL;
    auto endsWith = [&out](const char *tail) {
      const size_t n = std::strlen(tail);
      return out.size() > n && out.compare(out.size() - n, n, tail) == 0;
    };
    const bool transport = endsWith(".ts");
    if (endsWith(".vob") && g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1) != S_OK) return E_FAIL;
    if (g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, transport ? muxtest::kTransport : muxtest::kProgram) != S_OK)
      return E_FAIL;
    HRESULT hr = g.AddWriter(out);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = g.Run())) return hr;
    const LONG code = g.WaitForEnd();
    g.control->Stop();
    return code == EC_COMPLETE ? S_OK : E_FAIL;
  }

  static std::string s_dir;
  static std::map<const Shape *, std::vector<jointest::TimedPicture>> s_pictures;
};
std::string AudioEdges::s_dir;
std::map<const Shape *, std::vector<jointest::TimedPicture>> AudioEdges::s_pictures;

TEST_P(AudioEdges, EveryFrameOfEveryInputWhereTheRulePutsIt) {
  const EdgeCase &c = *GetParam().edge;
  const Container container = c.parts.front().shape->container;
  const std::string out =
      dir + "/" + c.name +
      (container == Container::kTransport ? ".ts" : container == Container::kDvd ? ".vob" : ".mpg");
  for (const Part &part : c.parts) ASSERT_EQ(0, access(Source(*part.shape).c_str(), R_OK)) << "ffmpeg made no " << part.shape->name;
  const HRESULT result = GetParam().filter == kNerithon ? WriteWithNerithon(c, out) : WriteWithCalvadex(c, out);
  if (c.refused) {
    EXPECT_TRUE(FAILED(result)) << "a join that drops an input's audio was written with success";
    return;
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(S_OK, result);

  // The pictures: one frame after the other, one run of its source's for
  // each part, the whole source where a part starts or ends with it.
  const std::vector<jointest::TimedPicture> shown = jointest::TimedPictures(out);
  ASSERT_FALSE(shown.empty()) << "no pictures written";
  for (size_t i = 1; i < shown.size(); ++i) ASSERT_EQ(kFrame, shown[i].pts - shown[i - 1].pts) << "picture " << i;
  std::vector<const std::vector<jointest::TimedPicture> *> sourcePictures;
  for (const Part &part : c.parts) sourcePictures.push_back(&Pictures(*part.shape));
  std::vector<PartPictures> pictures;
  std::string why;
  ASSERT_TRUE(SplitIntoParts(shown, sourcePictures, &pictures, &why)) << why << ": " << PictureRuns(c, out);
  for (size_t k = 0; k < c.parts.size(); ++k) {
    if (c.parts[k].in < 0) EXPECT_EQ(0u, pictures[k].from) << "part " << k << " starts after its file's first picture";
    if (c.parts[k].out < 0)
      EXPECT_EQ(sourcePictures[k]->size(), pictures[k].from + pictures[k].count)
          << "part " << k << " ends before its file's last picture";
  }

  // Each audio stream of the output against the same stream of the sources.
  const std::vector<AudioStream> outStreams = jointest::AudioStreams(out);
  std::vector<std::vector<AudioStream>> sourceStreams;
  for (const Part &part : c.parts) sourceStreams.push_back(jointest::AudioStreams(Source(*part.shape)));
  ASSERT_EQ(sourceStreams.front().size(), outStreams.size()) << "audio streams written";
  bool continuous = true;
  for (size_t s = 0; s < outStreams.size(); ++s) {
    const AudioStream &written = outStreams[s];
    SCOPED_TRACE("audio stream " + std::to_string(s));
    // The same stream of each source: the same kind, as many of it before it.
    std::vector<const AudioStream *> same;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      size_t before = 0;
      for (size_t i = 0; i < s; ++i) before += outStreams[i].kind == written.kind;
      for (const AudioStream &from : sourceStreams[k])
        if (from.kind == written.kind && before-- == 0) {
          same.push_back(&from);
          break;
        }
      ASSERT_EQ(k + 1, same.size()) << c.parts[k].shape->name << " has no such stream";
    }
    std::vector<PartFrames> parts;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      const AudioStream &from = *same[k];
      parts.push_back({jointest::AudioFrames(from), pictures[k], c.parts[k].in < 0, c.parts[k].out < 0, k == 0,
                       k + 1 == c.parts.size()});
    }
    if (written.kind == AudioStream::kLpcm) {
      // LPCM is cut at its samples: each part's run of samples is its
      // source's, holds its pictures, and runs to the source's end where the
      // part does; nothing else is written.
      size_t at = 0;
      for (size_t k = 0; k < c.parts.size(); ++k) {
        const AudioStream &from = *same[k];
        SCOPED_TRACE("part " + std::to_string(k));
        ASSERT_LT(at + 240, written.es.size()) << "the part's samples are missing";
        const auto found = std::search(from.es.begin(), from.es.end(), written.es.begin() + static_cast<long>(at),
                                       written.es.begin() + static_cast<long>(at + 240));
        ASSERT_NE(from.es.end(), found) << "samples that the part's source does not hold";
        const size_t begin = static_cast<size_t>(found - from.es.begin());
        size_t length = 0;
        while (begin + length < from.es.size() && at + length < written.es.size() &&
               from.es[begin + length] == written.es[at + length])
          ++length;
        const long long startTime = LpcmTime(from, begin);
        const bool leadKept = k == 0 && c.parts[k].in < 0, tailKept = k + 1 == c.parts.size() && c.parts[k].out < 0;
        // A part from its file's start ends where its samples, played one
        // after another from the file's first, reach (ffmpeg's later stamps
        // stray from that by milliseconds); every one that starts under its
        // pictures is written.
        const long long endTime = leadKept ? startTime + std::llround(static_cast<double>(length) / kLpcmBytesPerTick)
                                           : LpcmTime(from, begin + length);
        // Within one LPCM frame of the pictures where another part meets
        // this one: its own samples under them, none of the other's.
        EXPECT_LE(startTime, pictures[k].first + kLpcmFrame) << "samples under the first pictures are missing";
        EXPECT_GE(endTime, pictures[k].end - (leadKept ? 1 : kLpcmFrame)) << "samples under the last pictures are missing";
        if (leadKept)
          EXPECT_EQ(0u, begin) << "the first part's lead-in is missing";
        else
          EXPECT_GE(startTime, pictures[k].first - kLpcmFrame) << "lead-in that plays under the part before";
        if (tailKept)
          EXPECT_EQ(from.es.size(), begin + length) << "the samples past the last picture are missing";
        else
          EXPECT_LE(endTime, pictures[k].end + kLpcmFrame) << "a tail that plays under the part after";
        at += length;
      }
      EXPECT_EQ(written.es.size(), at) << "samples that no part holds";
      continue;
    }

    std::vector<long long> gaps;
    std::vector<size_t> pushed;
    const std::vector<Expected> expected = ApplyRule(parts, &gaps, &pushed);
    // (A row made to push frames past the pictures must do so, or it tests nothing.)
    if (c.pushedPast >= 0)
      EXPECT_NE(pushed.end(), std::find(pushed.begin(), pushed.end(), static_cast<size_t>(c.pushedPast)))
          << "no frames pushed past part " << c.pushedPast << "'s pictures";
    if (c.syncInTail >= 0 && written.kind == AudioStream::kAc3)
      EXPECT_LT(0u, SyncWordsInsideLastFrames(*same[static_cast<size_t>(c.syncInTail)]))
          << c.parts[static_cast<size_t>(c.syncInTail)].shape->name << " holds no sync word inside its last frames";
    for (long long gap : gaps) continuous = continuous && std::llabs(gap) <= 1;
    const std::vector<AudioFrame> frames = jointest::AudioFrames(written);
    ASSERT_FALSE(frames.empty()) << "no audio frames written";
    // Where a written frame comes from, for the messages.
    auto origin = [&](const AudioFrame &f) {
      for (size_t k = 0; k < parts.size(); ++k)
        for (size_t i = 0; i < parts[k].frames.size(); ++i)
          if (parts[k].frames[i].bytes == f.bytes)
            return std::string(c.parts[k].shape->name) + " frame " + std::to_string(i);
      return std::string("no source's frame");
    };
    auto index = [&](const Expected &e) {
      return std::string(c.parts[e.part].shape->name) + " frame " +
             std::to_string(e.frame - parts[e.part].frames.data());
    };
    const size_t common = std::min(expected.size(), frames.size());
    for (size_t i = 0; i < common; ++i) {
      ASSERT_TRUE(frames[i].bytes == expected[i].frame->bytes)
          << "written frame " << i << " is " << origin(frames[i]) << ", the rule puts " << index(expected[i]) << " there";
      EXPECT_NEAR(expected[i].offset, frames[i].pts - pictures[expected[i].part].written, 2)
          << "written frame " << i << " (" << index(expected[i]) << ") plays away from its pictures";
    }
    if (expected.size() > frames.size())
      ADD_FAILURE() << expected.size() - frames.size() << " frames missing at the end, from " << index(expected[common]);
    if (frames.size() > expected.size())
      ADD_FAILURE() << frames.size() - expected.size() << " frames written past the rule's, from " << origin(frames[common]);
  }

  if (container == Container::kDvd) {
    const std::string log = jointest::DvdauthorLog(out, "PAL");
    EXPECT_EQ(std::string::npos, log.find(jointest::kFieldGridWarning)) << log;
    EXPECT_EQ(std::string::npos, log.find("ERR")) << log;
    if (continuous) EXPECT_EQ(std::string::npos, log.find("Discontinuity")) << log;
  }
}

std::string PictureRuns(const EdgeCase &c, const std::string &out) {
  std::vector<std::pair<std::string, std::vector<jointest::TimedPicture>>> sources;
  for (const Part &part : c.parts)
    sources.emplace_back(part.shape->name, AudioEdges::Pictures(*part.shape));
  std::string runs;
  long previous = -2;
  std::string previousName;
  for (const jointest::TimedPicture &p : jointest::TimedPictures(out)) {
    std::string name = "?";
    long index = -1;
    for (const auto &[file, pictures] : sources) {
      for (size_t i = 0; i < pictures.size() && index < 0; ++i)
        if (pictures[i].md5 == p.md5) index = static_cast<long>(i);
      if (index >= 0) {
        name = file;
        break;
      }
    }
    if (name != previousName || index != previous + 1) {
      if (!runs.empty()) runs += std::to_string(previous) + ", ";
      runs += name + " " + std::to_string(index) + "-";
    }
    previous = index;
    previousName = name;
  }
  return runs + std::to_string(previous);
}

INSTANTIATE_TEST_SUITE_P(BothFilters, AudioEdges, ::testing::ValuesIn(Runs()),
                         [](const ::testing::TestParamInfo<Run> &info) {
                           return std::string(info.param.filter == kNerithon ? "Nerithon_" : "Calvadex_") +
                                  info.param.edge->name;
                         });

}  // namespace
