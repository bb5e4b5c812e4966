// Files and edit scripts played by the source filter into the multiplexer:
// Nerithon -> Bendimar -> File Writer, and segments marked on a Nerithon
// outside any graph.
#pragma once

#include <string>

#include "bendimar_support.h"

namespace muxtest {

// Output types (MPEGMUX_PROPERTY_OUTPUT_TYPE) the tests write.
constexpr DWORD kElementary = 1, kProgram = 4, kTransport = 8;

// The file name extension of an output.
inline const char *OutputExtension(DWORD outputType, bool dvd) {
  switch (outputType) {
    case kElementary: return "m2v";
    case kTransport: return "ts";
    default: return dvd ? "vob" : "mpg";
  }
}

// The format ffmpeg remultiplexes a video output to, to check it.
inline const char *RemuxFormat(DWORD outputType) {
  switch (outputType) {
    case kElementary: return "mpeg2video";
    case kTransport: return "mpegts";
    default: return "vob";
  }
}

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
    RunToFile(g, out, outputType, dvd);
  }

  // Multiplexes the video of `file`, with its other streams unless the
  // output is an elementary stream.
  static void MultiplexVideo(const std::string &file, const std::string &out, DWORD outputType, bool dvd) {
    Multiplex(file, out, outputType, dvd, 1, outputType == kElementary);
  }

  // Plays an edit script of video and audio segments through a fresh source
  // filter into a DVD program stream.
  static void MultiplexScript(const std::string &script, const std::string &out) {
    MuxGraph g;
    ASSERT_EQ(2, ConnectSource(g, script));
    RunToFile(g, out, 4, true);
  }

  // Sets the output, writes it to `out` and waits for the end.
  static void RunToFile(MuxGraph &g, const std::string &out, DWORD outputType, bool dvd) {
    if (dvd) {
      ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
    }
    ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, outputType));
    ASSERT_EQ(S_OK, g.AddWriter(out));
    ASSERT_EQ(S_OK, g.Run());
    ASSERT_EQ(EC_COMPLETE, g.WaitForEnd());
    g.control->Stop();
  }

  // Where the seeks to a segment's in and out points landed (100 ns).
  struct Marks {
    LONGLONG in = 0, out = 0;
  };

  // Marks [in, out] (seconds) of `file` on a stopped source filter outside
  // any graph (seek, mark in, seek, mark out) and appends the segment to
  // `script`; `*landed`, when given, gets where the two seeks landed.
  static void AppendSegment(const std::string &file, double in, double out, const std::string &script,
                            Marks *landed = nullptr) {
    CComPtr<IBaseFilter> marker;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&marker)));
    CComPtr<IFileSourceFilter> load;
    CComPtr<IMediaSeeking> seeking;
    CComPtr<IKsPropertySet> control;
    marker->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&load));
    marker->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&seeking));
    marker->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&control));
    ASSERT_TRUE(load && seeking && control);
    ASSERT_EQ(S_OK, load->Load(Utf8ToWide(file).c_str(), nullptr));
    Marks at;
    at.in = static_cast<LONGLONG>(in * 1e7);
    ASSERT_EQ(S_OK, seeking->SetPositions(&at.in, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    ASSERT_EQ(S_OK, control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, nullptr, 1));
    at.out = static_cast<LONGLONG>(out * 1e7);
    ASSERT_EQ(S_OK, seeking->SetPositions(&at.out, AM_SEEKING_AbsolutePositioning, nullptr, 0));
    if (landed) *landed = at;
    BYTE unused = 0;
    ASSERT_EQ(S_OK, control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0, &unused, 0));
    const std::u16string path = Utf8ToWide(script);
    ASSERT_EQ(S_OK, control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                                 const_cast<char16_t *>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))));
  }
};

}  // namespace muxtest
