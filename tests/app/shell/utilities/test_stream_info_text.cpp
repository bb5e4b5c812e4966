// The stream text builder: the texts of hand-made records (labels on and
// off, joined keys, a duration across the clock wrap), and the texts of real
// output pins without a record, against ffprobe.
#include <gtest/gtest.h>

#include <QString>

#include "GraphObjects.h"
#include "StreamInfoText.h"
#include "dshow/uuids.h"
#include "filters/common/MpegControl.h"
#include "media.h"
#include "register_servers.h"

using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

// Builds a record for stream id and sub-stream id: `r{}` zeroes every field, `InitMpegStreamInfo`
// fills in the ids, and `pFormat` only points at the caller's format struct. That struct must stay
// alive, and edits to it show up, while the record is used.
MPEGSTREAMINFO Record(BYTE id, BYTE sub, void *format, LONG size) {
  MPEGSTREAMINFO r{};
  InitMpegStreamInfo(&r, id, sub);
  r.pFormat = static_cast<BYTE *>(format);
  r.cbFormat = size;
  return r;
}

TEST(StreamInfoText, VideoRecordWithAndWithoutLabels) {
  // MPEG-2 720 x 576, Main profile at Main level, 4:2:0.
  MPEG_VIDEO_FORMAT v{2, 720, 576, 4, 8, 1, 0, nullptr, 0, 0};
  MPEGSTREAMINFO r = Record(0xE0, 0, &v, sizeof(v));
  // The rate is in hundredths of a frame per second: 2500 prints as "25.00".
  r.dwRate = 2500;
  // A bit rate of 0 prints as "VBR".
  r.dwBitRate = 0;
  // On the 90 kHz clock the 33-bit time wraps at 2^33, so 3*90000 - (2^33 - 90000) + 2^33 = 360000
  // ticks = 4 s, printed as "00:00:04".
  r.llStartTime = (1LL << 33) - 90000;  // 1 s before the wrap
  r.llEndTime = 3 * 90000;              // 3 s after it

  // The flag turns the type label before the id and the "Key:" prefix on or off. Both objects read
  // `r` when they format, as the edits to `v` and `r` further down show without rebuilding them.
  const MPEGSTREAMINFO_Str bare(&r, nullptr, false), labelled(&r, nullptr, true);
  EXPECT_EQ("[0xe0]", bare.FormatItem("Name"));
  EXPECT_EQ("MPEG Video Stream [0xe0]", labelled.FormatItem("Name"));
  EXPECT_EQ("Main/Main", bare.FormatItem("Profile/Level"));
  EXPECT_EQ("Profile/Level:Main/Main", labelled.FormatItem("Profile/Level"));
  EXPECT_EQ("720 x 576", bare.FormatItem("Size"));
  EXPECT_EQ("25.00", bare.FormatItem("Frames/Second"));
  EXPECT_EQ("4:2:0", bare.FormatItem("Chroma"));
  EXPECT_EQ("BitRate:VBR", labelled.FormatItem("BitRate"));
  EXPECT_EQ("Duration:00:00:04", labelled.FormatItem("Duration"));
  // Keys that do not apply to video give nothing and are left out of a join.
  EXPECT_EQ("", labelled.FormatItem("Sampling Freq"));
  // `Format` joins the items with ";" and skips every key whose item is empty.
  EXPECT_EQ("Size:720 x 576;Encode Format:MPEG-2;BitRate:VBR",
            labelled.Format("Size", "Sampling Freq", "Encode Format", "BitRate"));
  EXPECT_EQ(bare.FormatItem("Size"), bare.Format("Size"));

  // MPEG-1 has no profile; an unknown time has no duration.
  v.dwVersion = 1;
  // A start time of -1 means unknown, so no duration is given.
  r.llStartTime = -1;
  EXPECT_EQ("MPEG-1", bare.FormatItem("Encode Format"));
  EXPECT_EQ("", bare.FormatItem("Profile/Level"));
  EXPECT_EQ("", labelled.FormatItem("Duration"));
}

TEST(StreamInfoText, AudioRecordsOfEachKind) {
  MPEG_AUDIO_FORMAT mpa{};
  mpa.dwLayer = 2;
  mpa.bMode = 1;
  // The MPEG-1 flag with layer 2 gives "MPEG-1 Layer2", and mode 1 gives "Joint Stereo".
  mpa.wFlags = MPEG_AUDIO_FLAG_MPEG1;
  MPEGSTREAMINFO a = Record(0xC1, 0, &mpa, sizeof(mpa));
  a.dwRate = 48000;
  a.dwBitRate = 224000;
  const MPEGSTREAMINFO_Str mpaText(&a, nullptr, true);
  EXPECT_EQ("MPEG Audio Stream [0xc1]", mpaText.FormatItem("Name"));
  // "Size" and "LFE" do not apply to MPEG audio and drop out of the join.
  EXPECT_EQ("Encode Format:MPEG-1 Layer2;Channel Mode:Joint Stereo;Sampling Freq:48000;BitRate:224000",
            mpaText.Format("Encode Format", "Channel Mode", "Sampling Freq", "BitRate", "Size", "LFE"));

  AC3_FORMAT ac3{};
  ac3.dwBsid = 8;
  ac3.dwBsmod = 2;
  ac3.dwAcmod = 7;
  // The record uses stream 0xBD with sub-stream 0x81, and the bare name shows the sub-stream id,
  // not 0xBD.
  MPEGSTREAMINFO b = Record(0xBD, 0x81, &ac3, sizeof(ac3));
  // The tag is copied as four bytes with no terminator.
  std::memcpy(b.achFormatId, "AC-3", 4);
  const MPEGSTREAMINFO_Str ac3Text(&b, nullptr, false);
  EXPECT_EQ("[0x81]", ac3Text.FormatItem("Name"));
  // Version id 8 prints as it is, BS mode 2 gives "visually impaired (VI)", and mode 7 lists five
  // channels.
  EXPECT_EQ("8;visually impaired (VI);L, C, R, SL, SR", ac3Text.Format("VersionID", "BSMode", "Channel Mode"));
  // A transport stream's AC-3 has no sub-stream id: the PID names it.
  b.bSubStreamId = 0;
  b.dwPid = 0x44;
  // With no sub-stream id the name falls back to the PID in decimal: 0x44 = 68.
  EXPECT_EQ("AC3 Stream [PID:68]", MPEGSTREAMINFO_Str(&b, nullptr, true).FormatItem("Name"));

  DTS_FORMAT dts{};
  dts.dwSamplesPerFrame = 512;
  dts.dwAmode = 20;
  // An LFE value of -1 prints "Invalid" and 0 prints "None", while mode 20 prints "User defined".
  dts.lLfe = -1;
  MPEGSTREAMINFO c = Record(0xBD, 0x88, &dts, sizeof(dts));
  std::memcpy(c.achFormatId, "DTS", 4);
  const MPEGSTREAMINFO_Str dtsText(&c, nullptr, true);
  EXPECT_EQ("DTS Stream [0x88]", dtsText.FormatItem("Name"));
  EXPECT_EQ("Samples/Unit:512;LFE:Invalid;Channel Mode:User defined",
            dtsText.Format("Samples/Unit", "LFE", "Channel Mode"));
  dts.lLfe = 0;
  EXPECT_EQ("None", MPEGSTREAMINFO_Str(&c, nullptr, false).FormatItem("LFE"));

  WAVEFORMATEX wave{};
  wave.nChannels = 6;
  MPEGSTREAMINFO d = Record(0xBD, 0xA2, &wave, sizeof(wave));
  std::memcpy(d.achFormatId, "LPCM", 4);
  EXPECT_EQ("DVD LPCM Stream [0xa2]", MPEGSTREAMINFO_Str(&d, nullptr, true).FormatItem("Name"));
  // For LPCM the channel mode is just the channel count from `nChannels`.
  EXPECT_EQ("6", MPEGSTREAMINFO_Str(&d, nullptr, false).FormatItem("Channel Mode"));
}

// Without a record the texts come from the pin's media types.
class StreamInfoPins : public ::testing::Test {
 protected:
  // Registers both servers once, before any test of the suite; a failing server is named in the
  // assertion.
  static void SetUpTestSuite() {
    for (const char *server : {"Quartzite.so", "Nerithon.so"})
      ASSERT_EQ(S_OK, apptest::RegisterServer(server)) << server;
  }
  // Output pin 0 of the file's source: the stream source, or the WAV parser.
  CComPtr<IPin> OpenPin(const std::string &file) {
    // Drops the previous graph so each file starts fresh. The member keeps the graph, and the
    // filters added to it, alive while the returned pin is used.
    graph.Release();
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void **>(&graph));
    EXPECT_TRUE(graph);
    const std::u16string path = QString::fromStdString(MediaPath(file)).toStdU16String();
    // A WAV file goes through the async reader and a WAVE parser whose output pin is returned;
    // other files use the stream source's own output pin.
    const bool wave = file.ends_with(".wav");
    CComPtr<IBaseFilter> source = graphobj::Create(wave ? CLSID_AsyncReader : CLSID_Nerithon);
    auto load = graphobj::Query<IFileSourceFilter>(source, IID_IFileSourceFilter);
    // Any failed step returns null, which the caller's `ASSERT_TRUE(pin)` reports.
    if (!graph || !load || FAILED(graph->AddFilter(source, u"Source")) || FAILED(load->Load(path.c_str(), nullptr)))
      return nullptr;
    if (!wave) return graphobj::Pin(source, PINDIR_OUTPUT, 0);
    CComPtr<IBaseFilter> parser = graphobj::Create(CLSID_WAVEParser);
    if (!parser || FAILED(graph->AddFilter(parser, u"Wave Parser")) ||
        FAILED(graph->ConnectDirect(graphobj::Pin(source, PINDIR_OUTPUT, 0), graphobj::Pin(parser, PINDIR_INPUT, 0),
                                    nullptr)))
      return nullptr;
    return graphobj::Pin(parser, PINDIR_OUTPUT, 0);
  }
  // Runs ffprobe for one field of stream 0 as bare CSV and trims trailing newlines and commas, so
  // "48000\n" becomes "48000".
  static std::string Probe(const std::string &file, const std::string &field) {
    std::string out = RunCapture("ffprobe -v error -select_streams 0 -show_entries stream=" + field +
                                 " -of csv=p=0 " + ShellQuote(MediaPath(file)));
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
  }
  CComPtr<IGraphBuilder> graph;
};

TEST_F(StreamInfoPins, TextsOfPinsWithoutRecord) {
  struct Case {
    const char *file, *name, *encodeFormat;
    bool video;
  };
  // Only the MP2 pin gives an encode format ("2"); on the other pins it is empty.
  const Case cases[] = {
      {"mpeg2_progressive.m2v", "MPEG Video Stream", "", true},
      {"mpeg1.m1v", "MPEG Video Stream", "", true},
      {"mp2_48000.mp2", "MPEG Audio Stream", "2", false},
      {"ac3_stereo.ac3", "Dolby AC3 Stream", "", false},
      {"pcm_48000.wav", "PCM Stream", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(HaveMedia(c.file));
    CComPtr<IPin> pin = OpenPin(c.file);
    ASSERT_TRUE(pin);
    // Labels make no difference to a pin's name.
    EXPECT_EQ(c.name, MPEGSTREAMINFO_Str(nullptr, pin, false).FormatItem("Name"));
    EXPECT_EQ(c.name, ConnectionNameText(pin));
    const MPEGSTREAMINFO_Str text(nullptr, pin, false);
    EXPECT_EQ(c.encodeFormat, text.FormatItem("Encode Format"));
    if (c.video) {
      EXPECT_EQ(Probe(c.file, "width") + " x " + Probe(c.file, "height"), text.FormatItem("Size"));
      const std::string rate = Probe(c.file, "r_frame_rate");
      // `r_frame_rate` is a fraction such as "25/1": `atof` stops at '/', giving 25 / 1 = 25.0.
      const double fps = std::atof(rate.c_str()) / std::atof(rate.substr(rate.find('/') + 1).c_str());
      EXPECT_NEAR(fps, std::atof(text.FormatItem("Frames/Second").c_str()), 0.01);
      EXPECT_EQ("", text.FormatItem("Sampling Freq"));
      // A video pin's property text must begin with its "Size:…;" item.
      EXPECT_EQ(0u, ConnectionPropertyText(pin).find("Size:" + text.FormatItem("Size") + ";"))
          << ConnectionPropertyText(pin);
    } else {
      EXPECT_EQ(Probe(c.file, "sample_rate"), text.FormatItem("Sampling Freq"));
      EXPECT_EQ("", text.FormatItem("Size"));
      // For audio the sampling item may come anywhere in the property text.
      EXPECT_NE(std::string::npos, ConnectionPropertyText(pin).find("Sampling Freq:" + Probe(c.file, "sample_rate")))
          << ConnectionPropertyText(pin);
    }
    if (std::string(c.file).ends_with(".wav")) {
      // The bit rate is compared with ffprobe only for the WAV case.
      EXPECT_EQ(Probe(c.file, "bit_rate"), text.FormatItem("BitRate"));
    }
  }
  // No record and no pin: no texts at all.
  EXPECT_EQ("", MPEGSTREAMINFO_Str(nullptr, nullptr, true).Format("Name", "Size"));
}

}  // namespace
