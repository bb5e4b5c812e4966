// Multiplexing whole files through the source filter: Nerithon -> Bendimar
// -> File Writer, for the tests that check the output against the source file.
#pragma once

#include <string>

#include "bendimar_support.h"

namespace muxtest {

// Whether the first media type a pin offers is video.
inline bool IsVideoPin(IPin *pin) {
  CComPtr<IEnumMediaTypes> types;
  AM_MEDIA_TYPE *mt = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || types->Next(1, &mt, nullptr) != S_OK) return false;
  const bool video = mt->majortype == MEDIATYPE_Video;
  DeleteMediaType(mt);
  return video;
}

// Registers Nerithon besides Quartzite and Bendimar.
class NerithonGraph : public BendimarGraph {
 protected:
  void SetUp() override {
    BendimarGraph::SetUp();
    ASSERT_EQ(S_OK, RegisterServer("Nerithon.so")) << "Nerithon is not built";
  }

  // Loads `file` into a source filter and connects its output pins to the
  // multiplexer (only the video pins when `videoOnly`); returns the number
  // connected, -1 when the source filter does not load the file.
  static int ConnectSource(MuxGraph &g, const std::string &file, bool videoOnly = false) {
    CComPtr<IBaseFilter> source;
    if (FAILED(CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&source))))
      return -1;
    if (FAILED(g.graph->AddFilter(source, u"Qorb Splitter"))) return -1;
    CComPtr<IFileSourceFilter> load;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    if (!load || FAILED(load->Load(Utf8ToWide(file).c_str(), nullptr))) return -1;
    int connected = 0;
    for (int i = 0;; ++i) {
      CComPtr<IPin> out = FilterPin(source, PINDIR_OUTPUT, i);
      if (!out) break;
      if (videoOnly && !IsVideoPin(out)) continue;
      CComPtr<IPin> in = FilterPin(g.mux, PINDIR_INPUT, connected);
      if (!in) break;
      if (SUCCEEDED(g.graph->ConnectDirect(out, in, nullptr))) ++connected;
    }
    return connected;
  }

  // Multiplexes the streams of `file` (at least `inputs` of them; only its
  // video when `videoOnly`) into `out` and waits for the end.
  static void Multiplex(const std::string &file, const std::string &out, DWORD outputType, bool dvd, int inputs,
                        bool videoOnly = false) {
    MuxGraph g;
    ASSERT_GE(ConnectSource(g, file, videoOnly), inputs);
    if (dvd) {
      ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
    }
    ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, outputType));
    ASSERT_EQ(S_OK, g.AddWriter(out));
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
    g.control->Stop();
  }
};

}  // namespace muxtest
