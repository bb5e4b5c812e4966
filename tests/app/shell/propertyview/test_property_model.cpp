// The stream property view's model on real files: stream texts against
// ffprobe, the clipboard text, the proposed file names, and writing single
// streams through real graphs (raw against ffmpeg's stream copy, WAV against
// ffmpeg's decoders).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>
#include <set>

#include "StreamProperty.h"
#include "StreamInfoText.h"
#include "media.h"
#include "register_servers.h"

using namespace propview;
using trellant::test::RunCapture;
using trellant::test::ShellQuote;

namespace {

class PropertyModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(S_OK, apptest::RegisterServer("Quartzite.so"));
    ASSERT_EQ(S_OK, apptest::RegisterServer("Nerithon.so"));
    ASSERT_EQ(S_OK, apptest::RegisterServer("Ostrilane.so"));
  }
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString Out(const QString &name) { return dir.filePath(name); }
  QTemporaryDir dir;
};

// One ffprobe field of a stream ("sample_rate", "width", ...).
std::string Probe(const std::string &path, const std::string &select, const std::string &field,
                  const std::string &options = "") {
  std::string out = RunCapture("ffprobe -v error " + options + " -select_streams " + select + " -show_entries stream=" + field +
                               " -of csv=p=0 " + ShellQuote(path));
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out.substr(0, out.find('\n'));
}

std::string Value(const std::vector<TPropertyLine> &lines, int stream, const std::string &key) {
  int current = -1;
  for (const TPropertyLine &l : lines) {
    if (l.heading) current = l.index;
    else if (current == stream && l.name == key) return l.value;
  }
  return {};
}

int Seconds(const std::string &hms) {
  int h = 0, m = 0, s = 0;
  return std::sscanf(hms.c_str(), "%d:%d:%d", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

struct TextCase {
  const char *file;
  int stream;              // output pin
  const char *select;      // ffprobe's stream selector
  const char *heading;
  const char *encodeFormat;  // expected "Encode Format" ("" none)
  const char *channelMode;
};

const TextCase kTexts[] = {
    {"mpeg2_progressive.m2v", 0, "v:0", "MPEG Video Stream [0xe0]", "MPEG-2", ""},
    {"mpeg1.m1v", 0, "v:0", "MPEG Video Stream [0xe0]", "MPEG-1", ""},
    {"mp2_48000.mp2", 0, "a:0", "MPEG Audio Stream [0xc0]", "MPEG-1 Layer2", "Stereo"},
    {"ac3_stereo.ac3", 0, "a:0", "AC3 Stream [0x80]", "", "L, R"},
    {"dvd_ac3.vob", 0, "v:0", "MPEG Video Stream [0xe0]", "MPEG-2", ""},
    {"dvd_ac3.vob", 1, "a:0", "AC3 Stream [0x80]", "", "L, R"},
    {"dvd_lpcm.vob", 1, "a:0", "DVD LPCM Stream [0xa0]", "", "2"},
    {"dvd_dts.vob", 1, "a:0", "DTS Stream [0x88]", "", "L,R(stereo)"},
    {"svcd.mpg", 1, "a:0", "MPEG Audio Stream [0xc0]", "MPEG-1 Layer2", ""},
};

TEST_F(PropertyModel, StreamTextsAgreeWithFfprobe) {
  for (const TextCase &c : kTexts) {
    SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream));
    ASSERT_TRUE(HaveMedia(c.file));
    const std::string path = MediaPath(c.file);
    TFileStreams streams;
    ASSERT_EQ(S_OK, ReadFileStreams(QString::fromStdString(path), &streams));
    ASSERT_GT(static_cast<int>(streams.records.size()), c.stream);
    const auto lines = BuildPropertyLines(QString::fromStdString(path), streams);
    std::string heading;
    for (const TPropertyLine &l : lines)
      if (l.heading && l.index == c.stream) heading = l.name;
    EXPECT_EQ(c.heading, heading);
    if (*c.encodeFormat) EXPECT_EQ(c.encodeFormat, Value(lines, c.stream, "Encode Format"));
    if (*c.channelMode) EXPECT_EQ(c.channelMode, Value(lines, c.stream, "Channel Mode"));
    if (c.select[0] == 'v') {
      const std::string size = Probe(path, c.select, "width") + " x " + Probe(path, c.select, "height");
      EXPECT_EQ(size, Value(lines, c.stream, "Size"));
      const std::string rate = Probe(path, c.select, "r_frame_rate");  // "25/1"
      const double fps = std::atof(rate.c_str()) / std::atof(rate.substr(rate.find('/') + 1).c_str());
      EXPECT_NEAR(fps, std::atof(Value(lines, c.stream, "Frames/Second").c_str()), 0.01);
    } else {
      EXPECT_EQ(Probe(path, c.select, "sample_rate"), Value(lines, c.stream, "Sampling Freq"));
      const std::string bitRate = Probe(path, c.select, "bit_rate");
      if (bitRate != "N/A" && !bitRate.empty()) EXPECT_EQ(bitRate, Value(lines, c.stream, "BitRate"));
    }
    const std::string duration = Value(lines, c.stream, "Duration");
    if (!duration.empty()) {
      // Elementary video carries no duration of its own: count its frames.
      const std::string probedText = Probe(path, c.select, "duration");
      double probed = std::atof(probedText.c_str());
      if (c.select[0] == 'v' && c.stream == 0 && std::string(c.file).find(".m") != std::string::npos &&
          std::string(c.file).find(".mpg") == std::string::npos)
        probed = std::atof(Probe(path, c.select, "nb_read_frames", "-count_frames").c_str()) /
                 std::atof(Value(lines, c.stream, "Frames/Second").c_str());
      EXPECT_NEAR(probed, Seconds(duration), 1.0) << duration;
    }
  }
}

TEST_F(PropertyModel, PropertyLinesAndClipboardText) {
  const QString path = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  TFileStreams streams;
  ASSERT_EQ(S_OK, ReadFileStreams(path, &streams));
  const auto lines = BuildPropertyLines(path, streams);
  const std::string text = PropertyClipboardText(path, lines);
  const std::string expectedStart = path.toStdString() + "\r\nSize:" + KilobyteText(QFile(path).size()) + "\r\nTime:";
  EXPECT_EQ(0u, text.find(expectedStart)) << text;
  EXPECT_NE(std::string::npos, text.find("\r\nStream Standard:MPEG-2 PS\r\n\r\nStream Count:2\r\n\r\n"
                                         "MPEG Video Stream [0xe0]\r\nEncode Format:MPEG-2\r\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("\r\nAC3 Stream [0x80]\r\nBitRate:448000\r\nSampling Freq:48000\r\nChannel Mode:L, R\r\n"))
      << text;
  // The panel's last spacer line (a blank name) is an empty line of the text.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(" ", lines.back().name);
  EXPECT_EQ(text.size() - 4, text.rfind("\r\n\r\n"));
  EXPECT_EQ(std::string::npos, text.find(" :\r\n"));
  for (const TPropertyLine &l : lines) EXPECT_FALSE(l.plain);

  // An elementary stream shows its one heading as plain text.
  const QString es = QString::fromStdString(MediaPath("mp2_48000.mp2"));
  TFileStreams one;
  ASSERT_EQ(S_OK, ReadFileStreams(es, &one));
  int plain = 0;
  for (const TPropertyLine &l : BuildPropertyLines(es, one)) plain += l.heading && l.plain;
  EXPECT_EQ(1, plain);
  EXPECT_EQ("MPEG Elementary", Value(BuildPropertyLines(es, one), -1, "Stream Standard"));

  EXPECT_EQ("KB", KilobyteText(500));
  EXPECT_EQ("1,774KB", KilobyteText(1816576));
  EXPECT_EQ("1,000,000KB", KilobyteText(1024000000LL));

  TFileStreams none;
  EXPECT_TRUE(FAILED(ReadFileStreams(QString::fromStdString(MediaPath("random.bin")), &none)) ||
              none.records.empty());
}

TEST_F(PropertyModel, TwoAc3StreamsProposeDistinctNames) {
  // A program stream with the AC-3 stream twice (sub-streams 0x80, 0x81).
  const QString two = Out("two_ac3.vob");
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(MediaPath("dvd_ac3.vob")) +
             " -map 0:v -map 0:a -map 0:a -c copy -f dvd " + ShellQuote(two.toStdString()));
  TFileStreams streams;
  ASSERT_EQ(S_OK, ReadFileStreams(two, &streams));
  ASSERT_EQ(3u, streams.records.size());
  std::vector<std::string> names;
  for (const MPEGSTREAMINFO &r : streams.records) {
    TStreamFileChoice choice;
    ASSERT_TRUE(ChooseStreamFile(r, &choice));
    names.push_back(DefaultStreamFileName(two, choice).toStdString() + "." + choice.extension);
  }
  EXPECT_EQ("two_ac3_video0.mpg", names[0]);
  EXPECT_EQ("two_ac3_ac3_0.ac3", names[1]);
  EXPECT_EQ("two_ac3_ac3_1.ac3", names[2]);

  TStreamFileChoice choice;
  MPEGSTREAMINFO lpcm{};
  InitMpegStreamInfo(&lpcm, 0xBD, 0xA1);
  ASSERT_TRUE(ChooseStreamFile(lpcm, &choice));
  EXPECT_EQ("wav_1", choice.suffix);
  EXPECT_EQ("Wave Files (*.wav)|*.wav", choice.filter);
}

// One stream of a fixture written raw must equal ffmpeg's stream copy.
struct RawCase {
  const char *name, *file;
  int stream;
  const char *map, *format;
};
const RawCase kRaw[] = {
    {"video", "dvd_ac3.vob", 0, "0:v:0", "mpeg2video"},
    {"ac3", "dvd_ac3.vob", 1, "0:a:0", "ac3"},
    {"dts", "dvd_dts.vob", 1, "0:a:0", "dts"},
    {"mpa", "svcd.mpg", 1, "0:a:0", "mp2"},
};

std::vector<unsigned char> Ffmpeg(const std::string &in, const std::string &args, const std::string &out) {
  RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(in) + " " + args + " " + ShellQuote(out) + " 2>&1");
  return apptest::ReadBytes(out);
}

TEST_F(PropertyModel, WritesEachStreamKindRaw) {
  for (const RawCase &c : kRaw) {
    SCOPED_TRACE(c.name);
    const std::string in = MediaPath(c.file);
    const QString out = Out(QString("%1.raw").arg(c.name));
    QString error;
    ASSERT_EQ(1, WriteStreamToFile(QString::fromStdString(in), c.stream, out, false,
                                   [](TRenderJob &job) { return RunRenderWithoutWindow(job); }, &error))
        << error.toStdString();
    const auto expected = Ffmpeg(in, std::string("-map ") + c.map + " -c copy -f " + c.format,
                                 Out(QString("%1.ffmpeg").arg(c.name)).toStdString());
    const auto written = apptest::ReadBytes(out.toStdString());
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(expected == written) << expected.size() << " bytes expected, " << written.size() << " written";
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden).isEmpty());
  }
}

// Signal-to-difference of two 16-bit PCM buffers in dB (the shorter length).
double Snr(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  const size_t n = std::min(a.size(), b.size()) / 2;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<int16_t>(a[2 * i] | a[2 * i + 1] << 8);
    const double y = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
    signal += x * x;
    noise += (x - y) * (x - y);
  }
  return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

struct WavCase {
  const char *name, *file;
  int stream;
  bool exact;  // LPCM: byte for byte
};
const WavCase kWav[] = {
    {"lpcm", "dvd_lpcm.vob", 1, true},
    {"ac3", "dvd_ac3.vob", 1, false},
    {"mpa", "svcd.mpg", 1, false},
};

TEST_F(PropertyModel, WritesAudioStreamsAsWav) {
  for (const WavCase &c : kWav) {
    SCOPED_TRACE(c.name);
    const std::string in = MediaPath(c.file);
    const QString out = Out(QString("%1.wav").arg(c.name));
    QString error;
    ASSERT_EQ(1, WriteStreamToFile(QString::fromStdString(in), c.stream, out, true,
                                   [](TRenderJob &job) { return RunRenderWithoutWindow(job); }, &error))
        << error.toStdString();
    const std::string probed = Probe(out.toStdString(), "a:0", "codec_name,sample_rate,channels");
    EXPECT_EQ("pcm_s16le," + Probe(in, "a:0", "sample_rate") + ",2", probed);
    const auto written = apptest::WavData(apptest::ReadBytes(out.toStdString()));
    const auto decoded = Ffmpeg(in, "-map 0:a:0 -c:a pcm_s16le -f s16le", Out(QString("%1.pcm").arg(c.name)).toStdString());
    ASSERT_FALSE(decoded.empty());
    if (c.exact) {
      EXPECT_TRUE(written == decoded) << written.size() << " vs " << decoded.size();
    } else {
      // Our decoders against ffmpeg's: the same samples up to rounding.
      const double frames = std::abs(static_cast<double>(written.size()) - static_cast<double>(decoded.size())) / 4;
      EXPECT_LE(frames, 1152) << written.size() << " vs " << decoded.size();
      EXPECT_GT(Snr(decoded, written), 40.0);
    }
  }
}

TEST_F(PropertyModel, LpcmIsAlwaysWrittenAsWav) {
  const std::string in = MediaPath("dvd_lpcm.vob");
  const QString out = Out("raw_choice.wav");
  ASSERT_EQ(1, WriteStreamToFile(QString::fromStdString(in), 1, out, false,
                                 [](TRenderJob &job) { return RunRenderWithoutWindow(job); }));
  const auto decoded = Ffmpeg(in, "-map 0:a:0 -c:a pcm_s16le -f s16le", Out("lpcm.pcm").toStdString());
  EXPECT_TRUE(apptest::WavData(apptest::ReadBytes(out.toStdString())) == decoded);
}

TEST_F(PropertyModel, FailedWritesLeaveTheTargetAlone) {
  const QString in = QString::fromStdString(MediaPath("dvd_ac3.vob"));
  const QString target = Out("kept.mpg");
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old contents");
  }
  auto runner = [](TRenderJob &job) { return RunRenderWithoutWindow(job); };
  QString error;
  // No such stream: no graph, nothing written.
  EXPECT_EQ(0, WriteStreamToFile(in, 7, target, false, runner, &error));
  EXPECT_EQ("Failed to create IMediaControl interface", error.toStdString());
  // A render that ends without completing (cancelled).
  EXPECT_EQ(2, WriteStreamToFile(in, 0, target, false, [](TRenderJob &job) {
              job.onStart();
              job.onStop();
              return 2;
            }));
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QByteArray("old contents"), f.readAll());
  EXPECT_EQ(1, QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size());
  // The source itself is never the output.
  EXPECT_EQ(0, WriteStreamToFile(in, 0, in, false, runner, &error));
  EXPECT_EQ(QFile(in).size(), 1816576);
}

}  // namespace
