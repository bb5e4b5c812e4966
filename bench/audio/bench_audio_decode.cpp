// bench_audio_decode FILE [WAV]: decodes the file's first audio stream to PCM
// in a real graph, Nerithon -> DVD audio decoder -> null renderer (or, with
// WAV, -> WAV Dest -> File Writer on that path, to check the output), and
// prints the wall-clock time of the run in ms. The servers are registered
// from TRELLANT_LIB_DIR, else ../lib beside the program.
// bench_audio_decode --library ac3|dts FILE: the same stream decoded by
// liba52 or libdca alone, from memory, with the decoder's parameters: what
// the graph costs on top of the library.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "com/com.h"
#include "dshow/stock.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/decode/audio/CDvdAudioDecoderFilter.h"
#include "win32/win32.h"

extern "C" {
#include <a52dec/a52.h>
#include <dca.h>
}

namespace {

// The file decoded frame by frame by the library alone into 16-bit stereo;
// returns the seconds taken and the PCM bytes in *bytes.
double LibraryOnce(bool dts, const std::string &path, long long *bytes) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> frame(8192);
  std::vector<int16_t> pcm(8192);
  uint8_t *const f = reinterpret_cast<uint8_t *>(frame.data());
  *bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  a52_state_t *a52 = dts ? nullptr : a52_init(0);
  dca_state_t *dca = dts ? dca_init(0) : nullptr;
  size_t pos = 0;
  while (pos + 14 <= es.size()) {
    int flags = 0, rate = 0, bitRate = 0, length = 0;
    std::memcpy(f, &es[pos], 14);
    const int size =
        dts ? dca_syncinfo(dca, f, &flags, &rate, &bitRate, &length) : a52_syncinfo(f, &flags, &rate, &bitRate);
    if (size <= 0 || pos + static_cast<size_t>(size) > es.size()) {
      ++pos;
      continue;
    }
    std::memcpy(f, &es[pos], static_cast<size_t>(size));
    pos += static_cast<size_t>(size);
    float level = 1.0f;
    if (dts) {
      int mode = (flags & DCA_CHANNEL_MASK) == 0 ? DCA_MONO : DCA_STEREO;
      if (dca_frame(dca, f, &mode, &level, 0.0f) != 0) continue;
      for (int b = 0, n = dca_blocks_num(dca); b < n && dca_block(dca) == 0; ++b) {
        const float *s = dca_samples(dca);
        for (int i = 0; i < 256; ++i) {
          pcm[2 * i] = static_cast<int16_t>(s[i] * 32767.0f);
          pcm[2 * i + 1] = static_cast<int16_t>(s[256 + i] * 32767.0f);
        }
        *bytes += 1024;
      }
    } else {
      int mode = (flags & A52_CHANNEL_MASK) == A52_MONO ? A52_MONO : A52_DOLBY;
      if (a52_frame(a52, f, &mode, &level, 384.0f) != 0) continue;
      for (int b = 0; b < 6 && a52_block(a52) == 0; ++b) {
        const float *s = a52_samples(a52);
        for (int i = 0; i < 256; ++i) {
          int32_t l, r;
          std::memcpy(&l, &s[i], 4);
          std::memcpy(&r, &s[256 + i], 4);
          pcm[2 * i] = static_cast<int16_t>(l - 0x43C00000);
          pcm[2 * i + 1] = static_cast<int16_t>(r - 0x43C00000);
        }
        *bytes += 1024;
      }
    }
  }
  if (a52) a52_free(a52);
  if (dca) dca_free(dca);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

IBaseFilter *Create(REFCLSID clsid) {
  IBaseFilter *filter = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void **>(&filter));
  return filter;
}

IPin *PinOf(IBaseFilter *filter, PIN_DIRECTION dir, int index) {
  IEnumPins *pins = nullptr;
  IPin *found = nullptr;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin *pin = nullptr;
  while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (d == dir && index-- == 0) found = pin;
    else pin->Release();
  }
  pins->Release();
  return found;
}

bool Connect(IGraphBuilder *graph, IBaseFilter *from, int outIndex, IBaseFilter *to) {
  IPin *out = PinOf(from, PINDIR_OUTPUT, outIndex), *in = PinOf(to, PINDIR_INPUT, 0);
  const bool ok = out && in && graph->ConnectDirect(out, in, nullptr) == S_OK;
  if (out) out->Release();
  if (in) in->Release();
  return ok;
}

// Seconds to decode the file, or a negative value on failure.
double DecodeOnce(const std::string &path, const std::string &wav) {
  IGraphBuilder *graph = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void **>(&graph))))
    return -1;
  IBaseFilter *source = Create(CLSID_Nerithon), *decoder = Create(CLSID_DvdAudioDecoder);
  IBaseFilter *sink = wav.empty() ? Create(CLSID_NullRenderer) : Create(CLSID_WavDest);
  IBaseFilter *writer = wav.empty() ? nullptr : Create(CLSID_FileWriter);
  bool ok = source && decoder && sink && (wav.empty() || writer);
  if (ok) {
    graph->AddFilter(source, u"Source");
    graph->AddFilter(decoder, u"Decoder");
    graph->AddFilter(sink, u"Sink");
    if (writer) graph->AddFilter(writer, u"File Writer");
    IFileSourceFilter *file = nullptr;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&file));
    ok = file && file->Load(Utf8ToWide(path).c_str(), nullptr) == S_OK;
    if (file) file->Release();
  }
  if (ok && writer) {
    IFileSinkFilter *name = nullptr;
    writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&name));
    ok = name && name->SetFileName(Utf8ToWide(wav).c_str(), nullptr) == S_OK;
    if (name) name->Release();
  }
  if (ok) {
    bool audio = false;
    for (int i = 0; !audio; ++i) {
      IPin *pin = PinOf(source, PINDIR_OUTPUT, i);
      if (!pin) break;
      pin->Release();
      audio = Connect(graph, source, i, decoder);
    }
    ok = audio && Connect(graph, decoder, 0, sink) && (!writer || Connect(graph, sink, 0, writer));
  }
  double seconds = -1;
  IMediaControl *control = nullptr;
  IMediaEvent *events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
  if (ok && control && events) {
    const auto start = std::chrono::steady_clock::now();
    if (SUCCEEDED(control->Run())) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      while (events->GetEvent(&code, &p1, &p2, 600000) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
      }
      if (code == EC_COMPLETE)
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    control->Stop();
  }
  if (control) control->Release();
  if (events) events->Release();
  for (IBaseFilter *f : {source, decoder, sink, writer})
    if (f) f->Release();
  graph->Release();
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_audio_decode FILE [WAV] | --library ac3|dts FILE\n");
    return 2;
  }
  if (std::string(argv[1]) == "--library" && argc == 4) {
    long long bytes = 0;
    const double s = LibraryOnce(std::string(argv[2]) == "dts", argv[3], &bytes);
    std::printf("%.0f %lld\n", s * 1000, bytes);
    return bytes > 0 ? 0 : 1;
  }
  const char *server = nullptr;
  if (FAILED(CoInitialize(nullptr)) ||
      FAILED(bench::RegisterServers({"Quartzite.so", "Nerithon.so", "Ostrilane.so"}, &server))) {
    std::fprintf(stderr, "bench_audio_decode: cannot register %s from %s\n", server ? server : "the servers",
                 bench::LibraryDir().c_str());
    return 1;
  }
  const double s = DecodeOnce(argv[1], argc > 2 ? argv[2] : "");
  CoUninitialize();
  if (s <= 0) {
    std::fprintf(stderr, "bench_audio_decode: %s did not play to its end\n", argv[1]);
    return 1;
  }
  std::printf("%.0f\n", s * 1000);
  return 0;
}
