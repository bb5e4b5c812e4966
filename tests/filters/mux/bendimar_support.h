// Helpers for the multiplexer filter's tests: server registration, input
// media types, feeding elementary streams from test source filters into a
// real graph (source -> Bendimar -> File Writer), and ffmpeg as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dshow/stock.h"
#include "dshow/streams.h"
#include "filter_harness.h"
#include "filters/common/MpegControl.h"
#include "filters/mux/MuxControl.h"
#include "media.h"

namespace muxtest {

// The TRELLANT_LIB_DIR environment variable names the library folder; when it is unset or empty,
// the relative path build/lib is used, which resolves against the current working directory.
inline std::string LibDir() {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  return dir && *dir ? dir : "build/lib";
}

// Registers a server library of build/lib in the test's private registry.
inline HRESULT RegisterServer(const char *library) {
  // Loads the library, calls its DllRegisterServer export and releases the module whatever the
  // call returned. A library that does not load gives CO_E_DLLNOTFOUND, and one without the export
  // gives CO_E_ERRORINDLL.
  std::u16string path = Utf8ToWide(LibDir() + "/" + library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

inline std::vector<BYTE> ReadFile(const std::string &path) { return trellant::test::ReadFileBytes(path); }

inline void WriteFileBytes(const std::string &path, const std::vector<BYTE> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string TempDir() {
  // One folder per process, so every test in a program shares it. mkdir -p makes a repeat call
  // harmless, but the command's result is ignored and a failed mkdir goes unreported.
  std::string dir = "/tmp/bendimar-tests-" + std::to_string(getpid());
  std::string cmd = "mkdir -p " + trellant::test::ShellQuote(dir);
  (void)std::system(cmd.c_str());
  return dir;
}

// Only pins of the wanted direction count toward `index`. The post-decrement matches when it
// reaches zero, so index 1 skips the first pin of that direction and returns the second. An
// enumeration failure or too few pins yields an empty pointer.
inline CComPtr<IPin> FilterPin(IBaseFilter *filter, PIN_DIRECTION dir, int index = 0) {
  CComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return {};
  IPin *pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (d == dir && index-- == 0) {
      // The CComPtr takes its own reference, so releasing the one from Next leaves the result
      // holding exactly one.
      CComPtr<IPin> result(pin);
      pin->Release();
      return result;
    }
    pin->Release();
  }
  return {};
}

inline CComPtr<IPin> FindPin(IBaseFilter *filter, const char16_t *name) {
  IPin *pin = nullptr;
  if (FAILED(filter->FindPin(name, &pin))) return {};
  // Same hand-over as in FilterPin: the result keeps one reference and the one FindPin gave is
  // dropped.
  CComPtr<IPin> result(pin);
  pin->Release();
  return result;
}

// ---- media types ---------------------------------------------------------------------------

inline CMediaType VideoType(bool mpeg2, REFERENCE_TIME avgTimePerFrame = 400000, DWORD bitRate = 8000000) {
  // MPEG-2 types get a 720x576 frame and MPEG-1 types 352x288. The default avgTimePerFrame of
  // 400000 in 100 ns units is 40 ms, which is 25 frames per second.
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  if (mpeg2) {
    MPEG2VIDEOINFO info{};
    info.hdr.AvgTimePerFrame = avgTimePerFrame;
    info.hdr.dwBitRate = bitRate;
    info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.hdr.bmiHeader.biWidth = 720;
    info.hdr.bmiHeader.biHeight = 576;
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    mt.SetFormat(reinterpret_cast<const BYTE *>(&info), sizeof(info));
  } else {
    MPEG1VIDEOINFO info{};
    info.hdr.AvgTimePerFrame = avgTimePerFrame;
    info.hdr.dwBitRate = bitRate;
    info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.hdr.bmiHeader.biWidth = 352;
    info.hdr.bmiHeader.biHeight = 288;
    mt.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    mt.SetFormatType(&FORMAT_MPEGVideo);
    mt.SetFormat(reinterpret_cast<const BYTE *>(&info), sizeof(info));
  }
  return mt;
}

inline CMediaType AudioType(const GUID &subtype, DWORD rate, WORD channels, WORD bits, DWORD avgBytes,
                            WORD blockAlign = 0) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  // Only the PCM subtype gets a format tag; every other subtype leaves it 0.
  wfx.wFormatTag = subtype == MEDIASUBTYPE_PCM ? WAVE_FORMAT_PCM : 0;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  wfx.nAvgBytesPerSec = avgBytes;
  // With no block alignment given, it is channels times bytes per sample rounded up: 2 channels of
  // 16 bits give 4, and 2 channels of 20 bits give (27/8)=3 bytes each, so 6.
  wfx.nBlockAlign = blockAlign ? blockAlign : static_cast<WORD>(channels * ((bits + 7) / 8));
  wfx.wBitsPerSample = bits;
  mt.SetFormat(reinterpret_cast<const BYTE *>(&wfx), sizeof(wfx));
  return mt;
}

// The data chunk of a RIFF WAVE file.
inline std::vector<BYTE> WavData(const std::vector<BYTE> &file) {
  // Starts past the 12-byte RIFF header without checking it. Returns an empty vector when no data
  // chunk is found.
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const DWORD size = file[pos + 4] | (file[pos + 5] << 8) | (file[pos + 6] << 16) | (DWORD(file[pos + 7]) << 24);
    if (std::memcmp(&file[pos], "data", 4) == 0)
      return std::vector<BYTE>(file.begin() + static_cast<long>(pos + 8),
                               file.begin() + static_cast<long>(std::min<size_t>(file.size(), pos + 8 + size)));
    // Chunks are padded to even length, so a chunk of size 17 moves the scan on by 8+17+1 = 26
    // bytes.
    pos += 8 + size + (size & 1);
  }
  return {};
}

// ---- a graph: test sources -> Bendimar -> File Writer -------------------------------------------

struct InputStream {
  CMediaType type;
  std::vector<BYTE> data;
  // Bytes handed to the source per Deliver call; the last call of a stream may be shorter.
  LONG chunk = 4096;
};

class MuxGraph {
 public:
  MuxGraph() {
    // EXPECT rather than ASSERT, so a failed creation lets the test go on with null members that
    // later calls would dereference.
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&graph)));
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_Bendimar, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&mux)));
    if (graph && mux) {
      EXPECT_EQ(S_OK, graph->AddFilter(mux, u"Mpeg Multiplex"));
    }
    if (mux) mux->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props));
  }
  ~MuxGraph() {
    // The graph is stopped before the sources are released; `sources` holds raw pointers whose
    // references this object owns.
    if (control) control->Stop();
    for (harness::CTestSource *s : sources) s->Release();
  }

  // Adds a test source for the stream and connects it to the next free input.
  HRESULT AddInput(const InputStream &input) {
    harness::CTestSource *source = harness::CTestSource::Create({input.type}, 8, 65536);
    sources.push_back(source);
    inputs.push_back(input);
    std::u16string name = u"Source ";
    // Names run "Source 1", "Source 2" and so on by the number of sources added.
    name += static_cast<char16_t>(u'0' + sources.size());
    HRESULT hr = graph->AddFilter(source, name.c_str());
    if (FAILED(hr)) return hr;
    CComPtr<IPin> in;
    // Walks the multiplexer's input pins in order and takes the first one whose ConnectedTo fails
    // or gives no peer. When the pins run out, E_FAIL is returned with the source already added to
    // the graph.
    for (int i = 0;; ++i) {
      in = FilterPin(mux, PINDIR_INPUT, i);
      if (!in) return E_FAIL;
      IPin *peer = nullptr;
      if (FAILED(in->ConnectedTo(&peer)) || !peer) break;
      peer->Release();
    }
    // The connection is made with the stream's own media type.
    return graph->ConnectDirect(source->Pin(), in, &input.type);
  }

  // Settings go through IKsPropertySet on PROPSETID_MpegMuxSettings. SetByte passes a single byte,
  // SetDword four.
  HRESULT SetDword(DWORD id, DWORD value) {
    return props->Set(PROPSETID_MpegMuxSettings, id, nullptr, 0, &value, sizeof(value));
  }
  HRESULT SetByte(DWORD id, BYTE value) {
    return props->Set(PROPSETID_MpegMuxSettings, id, nullptr, 0, &value, sizeof(value));
  }
  DWORD GetDword(DWORD id, HRESULT *phr = nullptr) {
    DWORD value = 0, returned = 0;
    // On failure `value` keeps 0; the caller learns of the failure only through `phr`.
    HRESULT hr = props->Get(PROPSETID_MpegMuxSettings, id, nullptr, 0, &value, sizeof(value), &returned);
    if (phr) *phr = hr;
    return value;
  }

  // Adds the File Writer on `path` behind "Mpeg Packet Out".
  HRESULT AddWriter(const std::string &path) {
    HRESULT hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void **>(&writer));
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(writer, u"File Writer");
    if (FAILED(hr)) return hr;
    CComPtr<IFileSinkFilter> sink;
    // The QueryInterface result is not checked before SetFileName is called on `sink`.
    writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void **>(&sink));
    hr = sink->SetFileName(Utf8ToWide(path).c_str(), nullptr);
    if (FAILED(hr)) return hr;
    return graph->ConnectDirect(FindPin(mux, u"Mpeg Packet Out"), FilterPin(writer, PINDIR_INPUT), nullptr);
  }

  HRESULT Run() {
    // Run fills `control` and `events`, which the destructor and WaitForEnd rely on, so it must
    // come before WaitForEnd.
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events));
    return control->Run();
  }

  // Delivers every input, each from its own thread (or all from one thread,
  // interleaved chunk by chunk), then end of stream. Returns the first
  // failure a source saw.
  HRESULT Feed(bool oneThread = false) {
    std::atomic<HRESULT> first{S_OK};
    // compare_exchange succeeds only while the stored value is still S_OK, so the first failure
    // recorded by any thread stays and later ones are dropped.
    auto note = [&first](HRESULT hr) {
      HRESULT expected = S_OK;
      if (FAILED(hr)) first.compare_exchange_strong(expected, hr);
    };
    // Round-robin: each pass gives every unfinished input one chunk. With inputs of 10000 and 4096
    // bytes and chunk 4096, pass 1 delivers to both, pass 2 delivers 4096 more to the first and
    // sends end of stream for the second, pass 3 delivers the first's last 1808 bytes, and pass 4
    // ends it.
    if (oneThread) {
      std::vector<size_t> pos(inputs.size(), 0);
      std::vector<bool> done(inputs.size(), false);
      size_t left = inputs.size();
      while (left) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          if (done[i]) continue;
          const InputStream &in = inputs[i];
          if (pos[i] >= in.data.size()) {
            note(sources[i]->DeliverEndOfStream());
            done[i] = true;
            --left;
            continue;
          }
          const LONG n = static_cast<LONG>(std::min<size_t>(in.chunk, in.data.size() - pos[i]));
          HRESULT hr = sources[i]->Deliver(in.data.data() + pos[i], n);
          note(hr);
          // Any result other than S_OK, S_FALSE included, stops the input without sending end of
          // stream, but only failures reach `first`.
          if (hr != S_OK) {
            done[i] = true;
            --left;
          }
          pos[i] += static_cast<size_t>(n);
        }
      }
      return first;
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < inputs.size(); ++i) {
      // The lambda captures `note` by reference; this is sound because every thread is joined
      // before Feed returns.
      threads.emplace_back([this, i, &note] {
        const InputStream &in = inputs[i];
        for (size_t pos = 0; pos < in.data.size(); pos += static_cast<size_t>(in.chunk)) {
          const LONG n = static_cast<LONG>(std::min<size_t>(in.chunk, in.data.size() - pos));
          HRESULT hr = sources[i]->Deliver(in.data.data() + pos, n);
          // A refused delivery ends the thread without sending end of stream.
          if (hr != S_OK) {
            note(hr);
            return;
          }
        }
        note(sources[i]->DeliverEndOfStream());
      });
    }
    for (std::thread &t : threads) t.join();
    return first;
  }

  // Waits for EC_COMPLETE or an abort; returns the event code (0 on time-out).
  LONG WaitForEnd(LONG ms = 60000) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // Each GetEvent waits up to `ms`, so other events arriving keep the overall wait going past
    // that limit. For EC_ERRORABORT the first parameter kept in lastParam is the abort's HRESULT.
    while (events->GetEvent(&code, &p1, &p2, ms) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) {
        lastParam = p1;
        return code;
      }
    }
    return 0;
  }

  CComPtr<IGraphBuilder> graph;
  CComPtr<IBaseFilter> mux;
  CComPtr<IKsPropertySet> props;
  CComPtr<IBaseFilter> writer;
  CComPtr<IMediaControl> control;
  CComPtr<IMediaEvent> events;
  std::vector<harness::CTestSource *> sources;
  std::vector<InputStream> inputs;
  LONG_PTR lastParam = 0;
};

// ---- ffmpeg as the oracle ---------------------------------------------------------------------------

// What `ffmpeg -v error -i FILE -f null -` prints (empty for a clean file).
inline std::string DecodeErrors(const std::string &path) {
  // stderr is merged into the captured text, where ffmpeg reports its errors.
  return trellant::test::RunCapture("ffmpeg -nostdin -v error -i " + trellant::test::ShellQuote(path) +
                                    " -f null - 2>&1");
}

// One stream copied out of a container (`ffmpeg -c copy`), in the format given.
inline std::vector<BYTE> ExtractStream(const std::string &path, const std::string &map, const std::string &format,
                                       const std::string &codec = "-c copy") {
  // Named per process and call: several test programs extract from the same
  // shared fixture at once.
  static std::atomic<unsigned> calls{0};
  // The temporary file sits beside the source file and is named from the format, a hash of the
  // map, the process id and a per-process call counter. It is removed once read.
  const std::string out = path + "." + format + "." + std::to_string(std::hash<std::string>{}(map)) + "." +
                          std::to_string(getpid()) + "." + std::to_string(calls++);
  trellant::test::RunCapture("ffmpeg -nostdin -v error -y -i " + trellant::test::ShellQuote(path) + " -map " + map +
                             " " + codec + " -f " + format + " " + trellant::test::ShellQuote(out) + " 2>&1");
  std::vector<BYTE> bytes = ReadFile(out);
  std::remove(out.c_str());
  return bytes;
}

// A video elementary stream with its GOP time codes masked and its sequence
// headers (with their extensions) left out: the multiplexer rewrites the
// former and may repeat the latter where a VOBU begins.
inline std::vector<BYTE> NormaliseVideo(const std::vector<BYTE> &es) {
  // `skipping` starts at a sequence header (0xB3) and survives extension (0xB5) and user data
  // (0xB2) start codes. Any other start code ends it, so a GOP header right after a sequence
  // header is copied.
  std::vector<BYTE> out;
  out.reserve(es.size());
  size_t i = 0;
  bool skipping = false;
  while (i < es.size()) {
    if (i + 4 <= es.size() && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      const BYTE code = es[i + 3];
      if (code == 0xB3) skipping = true;
      else if (code != 0xB5 && code != 0xB2) skipping = false;
      if (!skipping && code == 0xB8 && i + 8 <= es.size()) {
        // Copies the GOP start code, then writes zeros for the three time-code bytes and clears
        // the top bit of the fourth. That covers all 25 time-code bits while keeping closed_gop,
        // broken_link and the remaining bits.
        out.insert(out.end(), es.begin() + static_cast<long>(i), es.begin() + static_cast<long>(i + 4));
        // time_code is the first 25 bits after the start code.
        out.push_back(0);
        out.push_back(0);
        out.push_back(0);
        out.push_back(es[i + 7] & 0x7F);
        i += 8;
        continue;
      }
    }
    if (!skipping) out.push_back(es[i]);
    ++i;
  }
  return out;
}

// Pictures in a video elementary stream.
inline int CountPictures(const std::vector<BYTE> &es) {
  int n = 0;
  // Counts picture start codes (00 00 01 00) byte by byte; bytes that happen to look like one
  // inside data are counted as well.
  for (size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0) ++n;
  return n;
}

// Registers Quartzite and Bendimar in the test's private registry.
class BendimarGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body. `dir` is set only after both libraries are
    // registered.
    ASSERT_EQ(S_OK, RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, RegisterServer("Bendimar.so"));
    dir = TempDir();
  }
  void TearDown() override {
    // Removes the whole per-process folder, so files left by earlier tests in the same program go
    // too; the next TempDir call creates it again.
    const std::string cmd = "rm -rf " + trellant::test::ShellQuote(dir);
    (void)std::system(cmd.c_str());
  }
  std::string dir;
};

}  // namespace muxtest
