#include "audio_test_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <a52dec/a52.h>
#include <dca.h>
}

namespace audiotest {

namespace {

std::string g_dir;

void RemoveDir() {
  if (!g_dir.empty()) (void)std::system(("rm -rf " + trellant::test::ShellQuote(g_dir)).c_str());
}

const char *const kTone = "-f lavfi -i aevalsrc=";

// aevalsrc input: one sine per channel.
std::string Tone(int channels, double seconds, int base) {
  std::string exprs;
  for (int i = 0; i < channels; ++i) {
    if (i) exprs += "|";
    exprs += "0.4*sin(2*PI*" + std::to_string(base + 110 * i) + "*t)";
  }
  const char *layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1";
  return std::string(kTone) + "'" + exprs + "':s=48000:c=" + layout + ":d=" + std::to_string(seconds);
}

struct Recipe {
  const char *name;
  std::string args;
};

std::vector<Recipe> Recipes() {
  const std::string bx = " -fflags +bitexact -flags +bitexact -threads 1 ";
  return {
      {"ac3_mono.ac3", Tone(1, 1.0, 500) + bx + "-c:a ac3 -b:a 96k -f ac3"},
      {"dts_51.dts", Tone(6, 1.0, 620) + bx + "-strict -2 -c:a dca -b:a 1536k -f dts"},
      // 16-bit and 24-bit DVD LPCM in a program stream, with the sources they came from.
      {"lpcm16.wav", Tone(2, 1.0, 540) + bx + "-c:a pcm_s16le -f wav"},
      {"lpcm24.wav", Tone(2, 1.0, 580) + bx + "-c:a pcm_s24le -f wav"},
  };
}

}  // namespace

std::string TempDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_dir = "/tmp/audio-decoder-tests-" + std::to_string(getpid());
    (void)std::system(("mkdir -p " + trellant::test::ShellQuote(g_dir)).c_str());
    std::atexit(RemoveDir);
  });
  return g_dir;
}

std::string Fixture(const std::string &name) {
  static std::recursive_mutex lock;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::recursive_mutex> guard(lock);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = TempDir() + "/" + name;
  std::string cmd;
  for (const Recipe &r : Recipes())
    if (name == r.name) cmd = "ffmpeg -nostdin -v error -y " + r.args + " " + trellant::test::ShellQuote(path);
  const std::string bx = " -fflags +bitexact -flags +bitexact -threads 1 ";
  if (name == "lpcm16.vob" || name == "lpcm24.vob") {
    const bool deep = name == "lpcm24.vob";
    const std::string wav = Fixture(deep ? "lpcm24.wav" : "lpcm16.wav");
    if (wav.empty()) return made[name] = "";
    cmd = "ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(wav) + bx + "-c:a pcm_dvd -sample_fmt " +
          (deep ? "s32" : "s16") + " -f vob " + trellant::test::ShellQuote(path);
  }
  int status = -1;
  if (!cmd.empty()) trellant::test::RunCapture(cmd + " 2>&1", &status);
  return made[name] = status == 0 ? path : "";
}

Pcm Concat(const std::vector<RefFrame> &frames) {
  Pcm all;
  for (const RefFrame &f : frames) all.insert(all.end(), f.pcm.begin(), f.pcm.end());
  return all;
}

std::vector<size_t> Ac3FrameOffsets(const Bytes &stream) {
  std::vector<size_t> offsets;
  for (const RefFrame &f : ReferenceAc3(stream)) offsets.push_back(f.offset);
  return offsets;
}

std::vector<RefFrame> ReferenceAc3(const Bytes &stream) {
  std::vector<RefFrame> frames;
  a52_state_t *state = a52_init(0);
  std::vector<uint32_t> aligned(4096);
  size_t pos = 0;
  while (pos + 7 <= stream.size()) {
    int flags = 0, rate = 0, bitRate = 0;
    std::memcpy(aligned.data(), &stream[pos], 7);
    const int size = a52_syncinfo(reinterpret_cast<uint8_t *>(aligned.data()), &flags, &rate, &bitRate);
    if (size <= 0 || pos + static_cast<size_t>(size) > stream.size()) {
      ++pos;
      continue;
    }
    std::memcpy(aligned.data(), &stream[pos], static_cast<size_t>(size));
    RefFrame frame;
    frame.offset = pos;
    frame.size = static_cast<size_t>(size);
    int mode = (flags & A52_CHANNEL_MASK) == A52_MONO ? A52_MONO : A52_DOLBY;
    sample_t level = 1.0f;
    if (a52_frame(state, reinterpret_cast<uint8_t *>(aligned.data()), &mode, &level, 384.0f) == 0) {
      const bool mono = (mode & A52_CHANNEL_MASK) == A52_MONO;
      for (int block = 0; block < 6 && a52_block(state) == 0; ++block) {
        const sample_t *s = a52_samples(state);
        auto conv = [](sample_t x) {
          const double v = std::nearbyint((static_cast<double>(x) - 384.0) * 32768.0);
          return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        };
        for (int i = 0; i < 256; ++i) {
          frame.pcm.push_back(conv(s[i]));
          frame.pcm.push_back(conv(mono ? s[i] : s[256 + i]));
        }
      }
    }
    frames.push_back(std::move(frame));
    pos += static_cast<size_t>(size);
  }
  a52_free(state);
  return frames;
}

std::vector<RefFrame> ReferenceDts(const Bytes &stream) {
  std::vector<RefFrame> frames;
  dca_state_t *state = dca_init(0);
  std::vector<uint32_t> aligned(8192);
  size_t pos = 0;
  while (pos + 14 <= stream.size()) {
    int flags = 0, rate = 0, bitRate = 0, length = 0;
    std::memcpy(aligned.data(), &stream[pos], 14);
    const int size = dca_syncinfo(state, reinterpret_cast<uint8_t *>(aligned.data()), &flags, &rate, &bitRate, &length);
    if (size <= 0 || pos + static_cast<size_t>(size) > stream.size()) {
      ++pos;
      continue;
    }
    std::memcpy(aligned.data(), &stream[pos], static_cast<size_t>(size));
    RefFrame frame;
    frame.offset = pos;
    frame.size = static_cast<size_t>(size);
    int mode = (flags & DCA_CHANNEL_MASK) == 0 ? DCA_MONO : DCA_STEREO;
    level_t level = 1.0f;
    if (dca_frame(state, reinterpret_cast<uint8_t *>(aligned.data()), &mode, &level, 0.0f) == 0) {
      const bool mono = (mode & DCA_CHANNEL_MASK) == DCA_MONO;
      const int blocks = dca_blocks_num(state);
      for (int block = 0; block < blocks && dca_block(state) == 0; ++block) {
        const sample_t *s = dca_samples(state);
        auto conv = [](sample_t x) {
          const double v = std::trunc(static_cast<double>(x * 32767.0f));
          return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        };
        for (int i = 0; i < 256; ++i) {
          frame.pcm.push_back(conv(s[i]));
          frame.pcm.push_back(conv(mono ? s[i] : s[256 + i]));
        }
      }
    }
    frames.push_back(std::move(frame));
    pos += static_cast<size_t>(size);
  }
  dca_free(state);
  return frames;
}

CMediaType AudioType(const GUID &subtype, DWORD rate, WORD channels, WORD bits) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetSampleSize(1);
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = static_cast<WORD>(subtype.Data1 & 0xFFFF);
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  wfx.wBitsPerSample = bits;
  wfx.nBlockAlign = static_cast<WORD>(bits * channels / 8);
  wfx.nAvgBytesPerSec = rate * wfx.nBlockAlign;
  mt.SetFormat(reinterpret_cast<const BYTE *>(&wfx), 18);
  return mt;
}

DecoderRun::DecoderRun(const GUID &subtype, DWORD rate, WORD channels, WORD bits) {
  HRESULT hr = S_OK;
  filter = static_cast<CDvdAudioDecoderFilter *>(CDvdAudioDecoderFilter::CreateInstance(nullptr, &hr));
  filter->AddRef();
  const CMediaType type = AudioType(subtype, rate, channels, bits);
  h = new harness::FilterHarness(filter, {type});
  connectResult = h->Connect(&type);
  if (connectResult == S_OK) {
    EXPECT_EQ(S_OK, h->Run());
  }
}

DecoderRun::~DecoderRun() {
  delete h;
  filter->Release();
}

HRESULT DecoderRun::Deliver(const Bytes &data, const REFERENCE_TIME *start, bool sync, bool discontinuity) {
  return h->source->Deliver(data.data(), static_cast<LONG>(data.size()), start, nullptr, sync, discontinuity);
}

void DecoderRun::Feed(const Bytes &data, size_t chunk, bool withTimes, REFERENCE_TIME firstTime, REFERENCE_TIME step) {
  REFERENCE_TIME t = firstTime;
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    const size_t n = std::min(chunk, data.size() - pos);
    ASSERT_EQ(S_OK, h->source->Deliver(&data[pos], static_cast<LONG>(n), withTimes ? &t : nullptr, nullptr,
                                       withTimes, false));
    t += step;
  }
  ASSERT_EQ(S_OK, h->source->DeliverEndOfStream());
}

Bytes DecoderRun::Output() {
  Bytes all;
  for (const harness::ReceivedSample &s : h->sink->Samples()) all.insert(all.end(), s.data.begin(), s.data.end());
  return all;
}

}  // namespace audiotest
