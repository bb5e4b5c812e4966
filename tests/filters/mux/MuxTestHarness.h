// Drives CMuxEngine without a graph: streams of fixture files are fed into
// their stores in pieces, interleaved by progress, as the input pins'
// Receive would, and the output is collected by a memory sink.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "filters/mux/CMuxEngine.h"
#include "media.h"

namespace muxtest {

inline std::vector<BYTE> ReadFile(const std::string &path) { return trellant::test::ReadFileBytes(path); }

inline bool WriteFile(const std::string &path, const std::vector<BYTE> &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// A fresh folder for one test's files.
inline std::string TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/muxtest-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string("/tmp");
}

// The output as the File Writer would see it.
class MemorySink : public IMuxSink {
 public:
  HRESULT WriteUnit(LONGLONG position, const BYTE *data, LONG length) override {
    if (position != static_cast<LONGLONG>(bytes.size())) return E_UNEXPECTED;
    bytes.insert(bytes.end(), data, data + length);
    ++units;
    return S_OK;
  }
  HRESULT RewriteUnit(LONGLONG position, const BYTE *data, LONG length) override {
    if (!canRewrite) return E_NOTIMPL;
    if (position < 0 || position + length > static_cast<LONGLONG>(bytes.size())) return E_INVALIDARG;
    std::memcpy(bytes.data() + position, data, static_cast<size_t>(length));
    ++rewrites;
    return S_OK;
  }
  HRESULT EndOfStream() override {
    ++endOfStreams;
    return S_OK;
  }
  std::vector<BYTE> bytes;
  long units = 0, rewrites = 0, endOfStreams = 0;
  bool canRewrite = true;
};

// The engine with the filter's forced choice for inputs fed by one thread.
class TestEngine : public CMuxEngine {
 public:
  int ChooseStream(int *chosen) override {
    ++chooseCalls;
    if (ChooseRefusedInput(chosen)) return 0;
    return CMuxEngine::ChooseStream(chosen);
  }
  long chooseCalls = 0;
};

// A media sample: bytes of the input's data and its time (90 kHz, MUX_NO_TIME none).
struct Sample {
  size_t offset = 0, length = 0;
  LONGLONG pts = MUX_NO_TIME;
};

struct Input {
  Input() = default;
  Input(std::string f, DWORD k = 0, DWORD rate = 0, LONGLONG avg = 400000, bool m2 = false)
      : file(std::move(f)), kind(k), bitRate(rate), avgTimePerFrame(avg), mpeg2(m2) {}
  std::string file;  // fixture name, an absolute path, or empty with `bytes` (both empty: an
                     // input that sends its end of stream at once)
  DWORD kind = 0;
  DWORD bitRate = 0;
  LONGLONG avgTimePerFrame = 400000;  // video
  bool mpeg2 = false;
  std::vector<BYTE> bytes;  // the data itself, instead of a file
  std::vector<Sample> samples;  // how it arrives; empty: pieces of varying size without times
};

// Wave format of a WAV file and where its samples start.
inline bool ParseWav(const std::vector<BYTE> &wav, WAVEFORMATEX *wfx, size_t *dataStart, size_t *dataLength) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) || std::memcmp(wav.data() + 8, "WAVE", 4)) return false;
  size_t pos = 12;
  bool fmt = false;
  while (pos + 8 <= wav.size()) {
    const DWORD len = wav[pos + 4] | wav[pos + 5] << 8 | wav[pos + 6] << 16 | DWORD(wav[pos + 7]) << 24;
    if (!std::memcmp(&wav[pos], "fmt ", 4) && len >= 16) {
      std::memset(wfx, 0, sizeof *wfx);
      std::memcpy(wfx, &wav[pos + 8], 16);
      fmt = true;
    } else if (!std::memcmp(&wav[pos], "data", 4)) {
      *dataStart = pos + 8;
      *dataLength = std::min<size_t>(len, wav.size() - pos - 8);
      return fmt;
    }
    pos += 8 + len + (len & 1);
  }
  return false;
}

enum class Packing { Plain, Vcd, Dvd };

struct RunResult {
  HRESULT hr = S_OK;
  std::vector<BYTE> output;
  long rewrites = 0;
  long endOfStreams = 0;
  MuxSettings settings;
  std::vector<std::vector<BYTE>> inputs;  // elementary bytes fed (PCM: the samples)
  std::vector<LONGLONG> vobuCount;
  std::string failure;
};

// Multiplexes the inputs with the given output type and packing.
inline RunResult Multiplex(const std::vector<Input> &inputs, DWORD outputType, Packing packing, LONG chunk = 4000,
                           bool referOriginal = true) {
  RunResult result;
  TestEngine engine;
  MuxSettings &st = engine.Settings();
  st.dwOutputType = outputType;
  if (packing == Packing::Vcd) {
    st.dwPackSize = 2324;
    st.dwPacketSize = 2304;
    st.bFixedSizePacks = 1;
    st.bVcdPacking = 1;
  } else if (packing == Packing::Dvd) {
    st.dwPackSize = 2048;
    st.dwPacketSize = 2048;
    st.bFixedSizePacks = 1;
    st.bDvdPacking = 1;
  }
  st.bReferOriginalTimeStamp = referOriginal;
  std::vector<std::unique_ptr<CMuxStream>> streams;
  std::vector<std::vector<BYTE>> data;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input &in = inputs[i];
    auto s = std::make_unique<CMuxStream>();
    std::vector<BYTE> bytes =
        !in.bytes.empty() || in.file.empty() ? in.bytes : ReadFile(in.file[0] == '/' ? in.file : MediaPath(in.file));
    if (bytes.empty() && !in.file.empty()) {
      result.hr = E_FAIL;
      result.failure = "missing fixture " + in.file;
      return result;
    }
    s->dwKind = in.kind;
    s->dwBitRate = in.bitRate;
    s->bMpeg2Video = in.mpeg2;
    s->llAvgTimePerFrame = in.avgTimePerFrame;
    if (in.kind == MUXKIND_PCM || in.kind == MUXKIND_DVD_LPCM) {
      size_t start = 0, length = 0;
      if (!ParseWav(bytes, &s->wfx, &start, &length)) {
        result.hr = E_FAIL;
        result.failure = "bad wav " + in.file;
        return result;
      }
      bytes = std::vector<BYTE>(bytes.begin() + static_cast<long>(start),
                                bytes.begin() + static_cast<long>(start + length));
      s->dwBitRate = s->wfx.nAvgBytesPerSec * 8;
      BuildLpcmHeader(s->abLpcmHeader, s->wfx);
    } else if (in.kind != MUXKIND_MPEG_VIDEO) {
      s->wfx.nSamplesPerSec = 48000;
      s->wfx.nChannels = 2;
      s->wfx.nAvgBytesPerSec = in.bitRate / 8;
    }
    s->bHasWaveFormat = in.kind != MUXKIND_MPEG_VIDEO;
    s->dwPackSize = in.kind == MUXKIND_MPEG_VIDEO ? st.dwPackSize : st.dwPacketSize;
    s->dwStdBufferSize = CMuxEngine::DefaultStdBufferSize(in.kind, in.mpeg2, outputType);
    s->dwThreadId = 1;  // one source thread feeds every input
    engine.SetStream(static_cast<int>(i), s.get());
    streams.push_back(std::move(s));
    data.push_back(std::move(bytes));
  }
  // The spare unconnected input the filter always has.
  CMuxStream spare;
  engine.SetStream(static_cast<int>(inputs.size()), &spare);
  result.hr = engine.AssignStreamIds();
  if (FAILED(result.hr)) return result;
  engine.ComputeMuxRate(0);
  engine.Reset();
  for (auto &s : streams) {
    const HRESULT hr = s->CreateStore(st);
    if (hr != S_OK) {
      result.hr = FAILED(hr) ? hr : E_FAIL;
      result.failure = "no store";
      return result;
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i)
    if (data[i].empty()) streams[i]->bEndOfStream = 1;
  MemorySink sink;
  MuxDeliveryState state;
  std::vector<size_t> fed(inputs.size(), 0), sampleIndex(inputs.size(), 0);
  long piece = 0;
  for (;;) {
    // The input that is least far through its file goes next.
    int next = -1;
    double least = 2;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (fed[i] >= data[i].size()) continue;
      const double f = double(fed[i]) / double(data[i].size());
      if (f < least) {
        least = f;
        next = static_cast<int>(i);
      }
    }
    if (next < 0) break;
    CMuxStream &s = *streams[static_cast<size_t>(next)];
    // Pieces of varying size, so units and start codes straddle samples.
    const LONG want = chunk / 2 + static_cast<LONG>((piece++ * 7919) % chunk);
    LONG n = static_cast<LONG>(std::min<size_t>(static_cast<size_t>(want), data[next].size() - fed[next]));
    LONGLONG pts = MUX_NO_TIME;
    const std::vector<Sample> &samples = inputs[static_cast<size_t>(next)].samples;
    if (!samples.empty()) {
      const Sample &sample = samples[sampleIndex[static_cast<size_t>(next)]++];
      n = static_cast<LONG>(sample.length);
      pts = sample.pts;
      if (sampleIndex[static_cast<size_t>(next)] == samples.size()) n = static_cast<LONG>(data[next].size() - fed[next]);
    }
    for (int attempt = 0;; ++attempt) {
      const bool accepted = engine.AddToStore(next, &data[next][fed[next]], n, pts, MUX_NO_TIME);
      if (!accepted) s.bRefused = 1;
      const size_t before = sink.bytes.size();
      const HRESULT hr = engine.DeliverUnits(sink, state);
      if (FAILED(hr)) {
        result.hr = hr;
        result.failure = "delivery failed";
        return result;
      }
      if (accepted) break;
      s.bRefused = 0;
      if (sink.bytes.size() == before && attempt > 3) {
        result.hr = E_FAIL;
        result.failure = "input blocked for ever";
        return result;
      }
    }
    fed[next] += static_cast<size_t>(n);
  }
  for (auto &s : streams) {
    s->bEndOfStream = 1;
    const HRESULT hr = engine.DeliverUnits(sink, state);
    if (FAILED(hr)) {
      result.hr = hr;
      result.failure = "delivery at end of stream failed";
      return result;
    }
  }
  if (!engine.HasEnded()) {
    result.hr = E_FAIL;
    result.failure = "the run did not end";
  }
  result.output = std::move(sink.bytes);
  result.rewrites = sink.rewrites;
  result.endOfStreams = sink.endOfStreams;
  result.settings = st;
  result.inputs = std::move(data);
  return result;
}

}  // namespace muxtest
