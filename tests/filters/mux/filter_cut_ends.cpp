// Where a marked segment ends: an out point in a file's last GOP, at its end
// or past it takes the material to the end of the file (also of a recording
// cut short); marks that hold nothing, or an out point before the in point,
// are refused and nothing is written. Marked on a stopped Nerithon outside
// any graph (seek, mark in, seek, mark out, append), played by a fresh
// Nerithon into Bendimar; ffmpeg's decoded pictures of the source and of the
// output are the oracle.
#include "filters/mux/CMuxEngine.h"
#include "join_timing_oracle.h"
#include "source_graph.h"
#include "stream/KVTScriptFile.h"

using namespace muxtest;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

// 12.0 s at 25 fps, a GOP of 15 pictures: the last GOP starts at 11.4 s.
// The program stream codes no B pictures; the transport stream (11.92 s) has
// two per anchor, open GOPs whose last one ends on a P picture. The open-GOP
// program stream has GOPs of 12 pictures, two B pictures per anchor, AC-3.
struct SourceShape {
  const char *name;
  const char *arguments;
};
const SourceShape kProgram{"dvd12.vob",
                           "-f lavfi -i testsrc2=s=352x288:r=25:d=12 -f lavfi -i sine=f=440:r=48000:d=12 "
                           "-fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 -aspect 4:3 "
                           "-b:v 1M -bf 0 -g 15 -sc_threshold 1000000000 -ac 2 -b:a 192k"};
const SourceShape kOpenGop{"open12.vob",
                           "-f lavfi -i testsrc2=s=352x288:r=25:d=12 -f lavfi -i sine=f=440:r=48000:d=12 "
                           "-fflags +bitexact -flags +bitexact -threads 1 -target pal-dvd -s 352x288 -aspect 4:3 "
                           "-b:v 1M -bf 2 -g 12 -sc_threshold 1000000000 -ac 2 -b:a 192k"};
const SourceShape kTransport{"ts12.ts",
                             "-f lavfi -i testsrc2=s=352x288:r=25:d=11.92 -f lavfi -i sine=f=440:r=48000:d=11.92 "
                             "-fflags +bitexact -flags +bitexact -threads 1 -c:v mpeg2video -b:v 1M -g 15 -bf 2 "
                             "-sc_threshold 1000000000 -c:a mp2 -b:a 128k -f mpegts"};

// A source filter outside any graph on which a host marks segments.
class Marker {
 public:
  HRESULT Load(const std::string &file) {
    HRESULT hr = CoCreateInstance(CLSID_Nerithon, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void **>(&m_filter));
    if (FAILED(hr)) return hr;
    m_filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&m_load));
    m_filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&m_seeking));
    m_filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&m_control));
    if (!m_load || !m_seeking || !m_control) return E_NOINTERFACE;
    return m_load->Load(Utf8ToWide(file).c_str(), nullptr);
  }
  HRESULT Seek(double seconds) {
    LONGLONG at = static_cast<LONGLONG>(seconds * 1e7 + 0.5);
    return m_seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0);
  }
  HRESULT SeekBytes(LONGLONG position) {
    return m_seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning | DWORD{MPEG_SEEKING_PhysicalPosition},
                                   nullptr, 0);
  }
  HRESULT Mark(bool out) {
    BYTE unused = 0;
    return m_control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_MARK_IN_OUT, nullptr, 0,
                          out ? &unused : nullptr, 0);
  }
  HRESULT Append(const std::string &script) {
    const std::u16string path = Utf8ToWide(script);
    return m_control->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                          const_cast<char16_t *>(path.c_str()),
                          static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
  }
  IMediaSeeking *Seeking() { return m_seeking; }

 private:
  CComPtr<IBaseFilter> m_filter;
  CComPtr<IFileSourceFilter> m_load;
  CComPtr<IMediaSeeking> m_seeking;
  CComPtr<IKsPropertySet> m_control;
};

class CutEndsTest : public NerithonGraph {
 protected:
  static void SetUpTestSuite() {
    // Beside the per-test folder, which each test removes.
    s_dir = "/tmp/bendimar-cut-ends-" + std::to_string(getpid());
    RunCapture("mkdir -p " + ShellQuote(s_dir));
    for (const SourceShape *shape : {&kProgram, &kOpenGop, &kTransport})
      RunCapture("ffmpeg -nostdin -v error -y " + std::string(shape->arguments) + " " +
                 ShellQuote(s_dir + "/" + shape->name) + " 2>&1");
  }
  static void TearDownTestSuite() { RunCapture("rm -rf " + ShellQuote(s_dir)); }

  // The source made for the suite, or a copy of it cut short at `fraction`
  // of its bytes (anywhere inside a packet, as a recording that stopped).
  std::string Source(const SourceShape &shape, double fraction) {
    const std::string whole = s_dir + "/" + shape.name;
    if (fraction <= 0) return whole;
    std::vector<BYTE> bytes = ReadFile(whole);
    bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction) | 1);
    const std::string cut = dir + "/short_" + shape.name;
    WriteFileBytes(cut, bytes);
    return cut;
  }

  static std::string s_dir;
};
std::string CutEndsTest::s_dir;

// An out point in the last GOP, at the end or past it (also past the real end
// of a recording cut short): the segment holds the pictures up to the file's
// last one.
struct EndCut {
  const char *name;
  const SourceShape *shape;
  double truncateAt;  // fraction of the bytes kept, 0: the whole file
  double in, out;     // seconds
};

class CutToTheEnd : public CutEndsTest, public ::testing::WithParamInterface<EndCut> {};

TEST_P(CutToTheEnd, SegmentHoldsThePicturesUpToTheFilesLast) {
  const EndCut &c = GetParam();
  const std::string source = Source(*c.shape, c.truncateAt);
  const std::vector<jointest::TimedPicture> pictures = jointest::TimedPictures(source);
  ASSERT_GT(pictures.size(), 100u) << "ffmpeg made no " << source;

  const std::string script = dir + "/cut.kvt", out = dir + "/cut.vob";
  Marker marker;
  ASSERT_EQ(S_OK, marker.Load(source));
  ASSERT_EQ(S_OK, marker.Seek(c.in));
  ASSERT_EQ(S_OK, marker.Mark(false));
  ASSERT_EQ(S_OK, marker.Seek(c.out));
  ASSERT_EQ(S_OK, marker.Mark(true));
  ASSERT_EQ(S_OK, marker.Append(script));
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));

  // The output's pictures are a run of the source's, from the in point's GOP
  // to the last picture the source decodes to.
  const std::vector<jointest::TimedPicture> cut = jointest::TimedPictures(out);
  ASSERT_FALSE(cut.empty()) << "nothing written";
  size_t first = pictures.size();
  for (size_t i = 0; i < pictures.size() && first == pictures.size(); ++i)
    if (pictures[i].md5 == cut.front().md5) first = i;
  ASSERT_LT(first, pictures.size()) << "the first output picture is in no source";
  const double inPicture = c.in * 25;
  EXPECT_GE(static_cast<double>(first), inPicture - 15) << "the segment starts too early";
  EXPECT_LE(static_cast<double>(first), inPicture + 15) << "the segment starts too late";
  size_t matched = 0;
  while (matched < cut.size() && first + matched < pictures.size() &&
         cut[matched].md5 == pictures[first + matched].md5)
    ++matched;
  EXPECT_EQ(cut.size(), matched) << "output picture " << matched << " does not follow the source";
  EXPECT_EQ(pictures.size(), first + matched)
      << "the segment ends " << pictures.size() - (first + matched) << " pictures before the file's last";

  // Every stream runs to its own end: the audio's last whole frame is written
  // last (of a whole file: ffmpeg's reader takes no recording cut short).
  if (c.truncateAt > 0) return;
  const std::vector<jointest::AudioStream> from = jointest::AudioStreams(source), written = jointest::AudioStreams(out);
  ASSERT_EQ(from.size(), written.size()) << "audio streams written";
  for (size_t s = 0; s < from.size(); ++s) {
    const std::vector<jointest::AudioFrame> a = jointest::AudioFrames(from[s]), b = jointest::AudioFrames(written[s]);
    ASSERT_FALSE(a.empty() || b.empty()) << "audio stream " << s << " read no frames";
    EXPECT_TRUE(a.back().bytes == b.back().bytes) << "audio stream " << s << " ends before its source's last frame";
  }
}

const EndCut kEndCuts[] = {
    {"ProgramInLastGop", &kProgram, 0, 7.2, 11.5},
    {"ProgramNearTheEnd", &kProgram, 0, 7.2, 11.99},
    {"ProgramAtTheEnd", &kProgram, 0, 7.2, 12.0},
    {"ProgramJustPastTheEnd", &kProgram, 0, 7.2, 12.01},
    {"ProgramFarPastTheEnd", &kProgram, 0, 7.2, 99},
    // The start of the last picture (#299 in showing order, 11.96 s).
    {"OpenGopAtTheLastPicture", &kOpenGop, 0, 7.2, 11.96},
    {"TransportInLastGop", &kTransport, 0, 7.2, 11.5},
    {"TransportPastTheEnd", &kTransport, 0, 7.2, 99},
    {"ProgramCutShort", &kProgram, 7.37 / 12, 5.0, 10.9},
    {"TransportCutShort", &kTransport, 7.37 / 11.92, 5.0, 10.9},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, CutToTheEnd, ::testing::ValuesIn(kEndCuts),
                         [](const ::testing::TestParamInfo<EndCut> &info) { return std::string(info.param.name); });

// Marks that hold nothing, or an out point before the in point: the append
// (an in mark at the end of the file: the mark) is refused, and the script
// that holds a segment already keeps its bytes.
struct RefusedCut {
  const char *name;
  const SourceShape *shape;
  double in, out;  // seconds; a negative in: no in mark
  HRESULT markIn, markOut, append;  // S_FALSE: not asked
};

class RefusedMarks : public CutEndsTest, public ::testing::WithParamInterface<RefusedCut> {};

TEST_P(RefusedMarks, NothingIsWritten) {
  const RefusedCut &c = GetParam();
  const std::string source = Source(*c.shape, 0);
  const std::string script = dir + "/refused.kvt";
  Marker good;
  ASSERT_EQ(S_OK, good.Load(source));
  ASSERT_EQ(S_OK, good.Seek(1.0));
  ASSERT_EQ(S_OK, good.Mark(false));
  ASSERT_EQ(S_OK, good.Seek(3.0));
  ASSERT_EQ(S_OK, good.Mark(true));
  ASSERT_EQ(S_OK, good.Append(script));
  const std::vector<BYTE> before = ReadFile(script);

  Marker marker;
  ASSERT_EQ(S_OK, marker.Load(source));
  if (c.in >= 0) {
    ASSERT_EQ(S_OK, marker.Seek(c.in));
    EXPECT_EQ(c.markIn, marker.Mark(false));
  }
  if (c.markOut != S_FALSE) {
    ASSERT_EQ(S_OK, marker.Seek(c.out));
    EXPECT_EQ(c.markOut, marker.Mark(true));
  }
  if (c.append != S_FALSE) EXPECT_EQ(c.append, marker.Append(script));
  EXPECT_EQ(before, ReadFile(script)) << "the script changed";
}

const RefusedCut kRefusedCuts[] = {
    {"ProgramReversed", &kProgram, 4.7, 1.3, S_OK, S_OK, KVT_E_MARKS_REVERSED},
    {"TransportReversed", &kTransport, 4.7, 1.3, S_OK, S_OK, KVT_E_MARKS_REVERSED},
    {"OutAtTheInPoint", &kProgram, 7.2, 7.2, S_OK, S_OK, KVT_E_SEGMENT_EMPTY},
    {"OutAtTheStart", &kProgram, -1, 0.0, S_OK, S_OK, KVT_E_SEGMENT_EMPTY},
    {"InAtTheEnd", &kProgram, 12.0, 0, KVT_E_SEGMENT_EMPTY, S_FALSE, S_FALSE},
    {"InPastTheEnd", &kTransport, 99, 0, KVT_E_SEGMENT_EMPTY, S_FALSE, S_FALSE},
};

INSTANTIATE_TEST_SUITE_P(Nerithon, RefusedMarks, ::testing::ValuesIn(kRefusedCuts),
                         [](const ::testing::TestParamInfo<RefusedCut> &info) { return std::string(info.param.name); });

// A stream without a single picture (an MPEG-2 sequence header and its
// extension, 22 bytes): the marks and the append refuse a cut with the
// marks' own error ("holds no material") and no script is written; a remux
// ends with the multiplexer's error, not with EC_COMPLETE, whatever the
// output.
TEST_F(CutEndsTest, AStreamWithoutAPictureIsNeitherCutNorRemultiplexed) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v"));
  std::vector<BYTE> header = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  ASSERT_GT(header.size(), 22u);
  header.resize(22);
  ASSERT_TRUE(header[3] == 0xB3 && header[15] == 0xB5) << "no sequence header and extension";
  const std::string source = dir + "/header.m2v", script = dir + "/header.kvt";
  WriteFileBytes(source, header);

  Marker marker;
  ASSERT_EQ(S_OK, marker.Load(source));
  ASSERT_EQ(S_OK, marker.Seek(0));
  EXPECT_EQ(KVT_E_SEGMENT_EMPTY, marker.Mark(false));
  ASSERT_EQ(S_OK, marker.Seek(1.0));
  EXPECT_EQ(KVT_E_SEGMENT_EMPTY, marker.Mark(true));
  EXPECT_EQ(KVT_E_SEGMENT_EMPTY, marker.Append(script));
  EXPECT_TRUE(ReadFile(script).empty()) << "a script was written";

  const std::pair<DWORD, bool> outputs[] = {
      {muxtest::kProgram, true}, {muxtest::kProgram, false}, {muxtest::kTransport, false}, {kElementary, false}};
  for (const auto &[type, dvd] : outputs) {
    SCOPED_TRACE(std::to_string(type) + (dvd ? " DVD" : ""));
    MuxGraph g;
    ASSERT_EQ(1, ConnectSource(g, source));
    if (dvd) ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
    ASSERT_EQ(S_OK, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, type));
    ASSERT_EQ(S_OK, g.AddWriter(dir + "/remux." + OutputExtension(type, dvd)));
    ASSERT_EQ(S_OK, g.Run());
    EXPECT_EQ(EC_ERRORABORT, g.WaitForEnd());
    EXPECT_EQ(MUX_E_NO_MATERIAL, static_cast<HRESULT>(g.lastParam));
    g.control->Stop();
  }
}

// Segments in reverse order and overlapping ones stay allowed: each is
// written, and the output's time stamps still run forwards.
TEST_F(CutEndsTest, SegmentsInReverseOrderAndOverlappingAreWritten) {
  const std::string source = Source(kProgram, 0);
  const std::string script = dir + "/order.kvt", out = dir + "/order.vob";
  const std::pair<double, double> segments[] = {{7.2, 9.0}, {1.0, 3.0}, {2.0, 4.0}};
  for (const auto &[in, out] : segments) {
    Marker marker;
    ASSERT_EQ(S_OK, marker.Load(source));
    ASSERT_EQ(S_OK, marker.Seek(in));
    ASSERT_EQ(S_OK, marker.Mark(false));
    ASSERT_EQ(S_OK, marker.Seek(out));
    ASSERT_EQ(S_OK, marker.Mark(true));
    ASSERT_EQ(S_OK, marker.Append(script));
  }
  ASSERT_NO_FATAL_FAILURE(MultiplexScript(script, out));
  const std::vector<jointest::Packet> packets = jointest::Packets(out, "v:0");
  ASSERT_GT(packets.size(), 100u);
  for (size_t i = 1; i < packets.size(); ++i) ASSERT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
}

}  // namespace
