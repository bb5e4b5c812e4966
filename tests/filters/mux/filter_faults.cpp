// Faults in real graphs: one thread feeding two inputs at very different
// rates, Stop while an input waits for store space, an output that cannot be
// written, inputs beyond the stream limits, and a flush on one input while
// another delivers or has ended.
#include <chrono>
#include <future>
#include <memory>

#include "MuxStructureChecker.h"
#include "bendimar_support.h"

using namespace muxtest;

namespace {

class BendimarFaults : public BendimarGraph {};

std::vector<BYTE> Repeat(const std::vector<BYTE> &bytes, int times) {
  std::vector<BYTE> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

TEST_F(BendimarFaults, OneThreadFeedingTwoInputsAtDifferentRatesFinishes) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  const std::string out = dir + "/onethread.mpg";
  MuxGraph g;
  // Over a megabyte of video in 64 KB samples against 200-byte audio
  // samples: the video store fills long before the audio catches up.
  const std::vector<BYTE> video = Repeat(ReadFile(MediaPath("mpeg2_progressive.m2v")), 3);
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 65536}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 200}));
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  auto fed = std::async(std::launch::async, [&g] { return g.Feed(true); });
  ASSERT_EQ(std::future_status::ready, fed.wait_for(std::chrono::seconds(120))) << "the source thread is stuck";
  EXPECT_EQ(S_OK, fed.get());
  EXPECT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();
  EXPECT_EQ(CountPictures(video), CountPictures(ExtractStream(out, "0:v:0", "mpeg2video")));
  EXPECT_TRUE(ExtractStream(out, "0:a:0", "ac3") == audio);
}

TEST_F(BendimarFaults, StopReleasesAnInputWaitingForStoreSpace) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  MuxGraph g;
  const std::vector<BYTE> video = Repeat(ReadFile(MediaPath("mpeg2_progressive.m2v")), 2);
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 65536}));
  // An audio input that never delivers: the multiplex waits for it.
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), {}, 200}));
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/blocked.mpg"));
  ASSERT_EQ(S_OK, g.Run());
  auto fed = std::async(std::launch::async, [&g] {
    HRESULT result = S_OK;
    for (size_t pos = 0; pos < g.inputs[0].data.size() && result == S_OK; pos += 65536)
      result = g.sources[0]->Deliver(g.inputs[0].data.data() + pos,
                                     static_cast<LONG>(std::min<size_t>(65536, g.inputs[0].data.size() - pos)));
    return result;
  });
  // The monitor reports the input as waiting once its store is full.
  DWORD locked = 0, returned = 0;
  for (int i = 0; i < 6000 && !locked; ++i) {
    if (fed.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    g.props->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_LOCKED, nullptr, 0, &locked, sizeof(locked), &returned);
  }
  ASSERT_EQ(1u, locked);
  DWORD buffered = 0;
  EXPECT_EQ(S_OK, g.props->Get(PROPSETID_MpegMuxMonitor, MPEGMON_PROPERTY_BUFFERED, nullptr, 0, &buffered,
                               sizeof(buffered), &returned));
  EXPECT_GT(buffered, 900000u);
  EXPECT_LE(buffered, 1024000u);
  // A running multiplex keeps its layout.
  EXPECT_EQ(VFW_E_NOT_STOPPED, g.SetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE, 8));
  EXPECT_EQ(VFW_E_NOT_STOPPED, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  EXPECT_EQ(4u, g.GetDword(MPEGMUX_PROPERTY_OUTPUT_TYPE));

  auto stopped = std::async(std::launch::async, [&g] { return g.control->Stop(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(60))) << "Stop hangs";
  EXPECT_TRUE(SUCCEEDED(stopped.get()));
  ASSERT_EQ(std::future_status::ready, fed.wait_for(std::chrono::seconds(60))) << "Receive still waits";
  EXPECT_NE(S_OK, fed.get());
  // A second run from the start works after such a stop.
  EXPECT_EQ(S_OK, g.control->Run());
  EXPECT_EQ(S_OK, g.control->Stop());
}

TEST_F(BendimarFaults, UnwritableOutputFolderGivesAnErrorAndNoSuccess) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  MuxGraph g;
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), ReadFile(MediaPath("mpeg2_progressive.m2v")), 65536}));
  ASSERT_EQ(S_OK, g.AddWriter(dir + "/no-such-folder/out.mpg"));
  g.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&g.control));
  g.graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&g.events));
  EXPECT_TRUE(FAILED(g.control->Run()));
  EXPECT_EQ(EC_ERRORABORT, g.WaitForEnd(2000));
  g.control->Stop();
}

TEST_F(BendimarFaults, NinthAc3InputIsRefusedWithTheStreamLimit) {
  MuxGraph g;
  const CMediaType ac3 = AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(S_OK, g.AddInput({ac3, {}, 0})) << "input " << i;
  EXPECT_EQ(MUX_E_STREAM_LIMIT, g.AddInput({ac3, {}, 0}));
  // The refused pin stays free; other kinds still connect to it.
  EXPECT_EQ(S_OK, g.AddInput({VideoType(true), {}, 0}));
  EXPECT_EQ(2u /* MPEG video */, g.GetDword(MPEGMUX_PROPERTY_STREAM_KIND | (8 << 16)));
}

TEST_F(BendimarFaults, TypesWithoutWhatTheStoresNeedAreRefusedAtConnection) {
  struct Case {
    const char *name;
    CMediaType type;
  };
  CMediaType noFormat = AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000);
  noFormat.ResetFormatBuffer();
  noFormat.SetFormatType(&FORMAT_None);
  CMediaType shortFormat = AudioType(MEDIASUBTYPE_MPEG1AudioPayload, 48000, 2, 0, 24000);
  shortFormat.ReallocFormatBuffer(10);
  CMediaType noFrameTime = VideoType(true, 0);
  const Case refused[] = {
      {"audio without WAVEFORMATEX", noFormat},
      {"audio with a short format block", shortFormat},
      {"video without a frame time", noFrameTime},
      {"PCM at 44.1 kHz", AudioType(MEDIASUBTYPE_PCM, 44100, 2, 16, 176400)},
      {"20-bit PCM", AudioType(MEDIASUBTYPE_PCM, 48000, 2, 20, 240000, 6)},
      {"24-bit PCM with six channels", AudioType(MEDIASUBTYPE_PCM, 48000, 6, 24, 864000)},
      {"LPCM with nine channels", AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 9, 16, 864000)},
  };
  for (const Case &c : refused) {
    MuxGraph g;
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, g.AddInput({c.type, {}, 0})) << c.name;
  }
  const Case accepted[] = {
      {"24-bit stereo PCM", AudioType(MEDIASUBTYPE_PCM, 48000, 2, 24, 288000)},
      {"16-bit PCM at 96 kHz", AudioType(MEDIASUBTYPE_PCM, 96000, 2, 16, 384000)},
      {"20-bit DVD LPCM", AudioType(MEDIASUBTYPE_DVD_LPCM_AUDIO, 48000, 2, 20, 240000, 5)},
  };
  for (const Case &c : accepted) {
    MuxGraph g;
    EXPECT_EQ(S_OK, g.AddInput({c.type, {}, 0})) << c.name;
  }
}

}  // namespace

namespace {

// One input flushes while another input's thread keeps delivering: the
// store of the flushed input is deleted and the multiplex restarts without
// the other thread ever touching a deleted store (ASan watches). The other
// input loses nothing: every sample is taken, every byte reaches the file,
// and its end of stream, wherever it falls among the flushes, ends the run.
TEST_F(BendimarFaults, FlushOnOneInputWhileAnotherDelivers) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  MuxGraph g;
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 4096}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
  const std::string out = dir + "/flush.mpg";
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  HRESULT videoResult = S_OK;
  std::thread videoThread([&g, &video, &videoResult] {
    for (size_t pos = 0; pos < video.size() && videoResult == S_OK; pos += 4096)
      videoResult = g.sources[0]->Deliver(video.data() + pos, static_cast<LONG>(std::min<size_t>(4096, video.size() - pos)));
    g.sources[0]->DeliverEndOfStream();
  });
  auto feedAudio = [&g, &audio](size_t from, size_t to) {
    for (size_t pos = from; pos < to; pos += 768)
      if (g.sources[1]->Deliver(audio.data() + pos, static_cast<LONG>(std::min<size_t>(768, to - pos))) != S_OK) return;
  };
  feedAudio(0, audio.size() / 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(S_OK, g.sources[1]->DeliverBeginFlush());
    EXPECT_EQ(S_OK, g.sources[1]->DeliverEndFlush());
    g.sources[1]->DeliverNewSegment(0, 0x7F00000000000000LL, 1.0);
    feedAudio(0, audio.size() / 4);
  }
  feedAudio(audio.size() / 4, audio.size());
  g.sources[1]->DeliverEndOfStream();
  videoThread.join();
  EXPECT_EQ(S_OK, videoResult);
  EXPECT_EQ(EC_COMPLETE, g.WaitForEnd());
  g.control->Stop();
  // Each flush starts a new multiplex behind the old one; the video runs on
  // through all of them.
  const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(ReadFile(out), {});
  ASSERT_EQ(1u, report.streams.count(0xE0));
  EXPECT_TRUE(NormaliseVideo(report.streams.at(0xE0).payload) == NormaliseVideo(video))
      << report.streams.at(0xE0).payload.size() << " video bytes out, " << video.size() << " in";
}

// Set on the thread that feeds the video in the test below.
thread_local bool tlsVideoFeeder = false;

// The race of the test above, made certain: the audio input begins its flush
// while a step on the video thread has passed its flush check, so the output
// refuses that step's sample. The video upstream never hears of the other
// input's flush, and the refused bytes still reach the output, at their own
// position before the restarted multiplex.
TEST_F(BendimarFaults, OutputRefusingAStepForAnotherInputsFlushLosesNothing) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  struct SinkRelease {
    void operator()(harness::CTestSink *sink) const { sink->Release(); }
  };
  std::unique_ptr<harness::CTestSink, SinkRelease> sink(harness::CTestSink::Create());
  MuxGraph g;
  const std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 4096}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
  ASSERT_EQ(S_OK, g.graph->AddFilter(sink.get(), u"Sink"));
  ASSERT_EQ(S_OK, g.graph->ConnectDirect(FindPin(g.mux, u"Mpeg Packet Out"), sink->Pin(), nullptr));
  // At the tenth sample a video step delivers, the audio input begins its
  // flush; the sink's Receive goes on once the flush reached it.
  std::promise<void> trigger;
  std::atomic<bool> fired{false};
  std::thread flusher([&g, go = trigger.get_future()] {
    go.wait();
    g.sources[1]->DeliverBeginFlush();
  });
  sink->beforeReceive = [&](IMediaSample *) {
    if (!tlsVideoFeeder || sink->SampleCount() < 10 || fired.exchange(true)) return;
    trigger.set_value();
    while (sink->BeginFlushCount() == 0) std::this_thread::yield();
  };
  ASSERT_EQ(S_OK, g.Run());
  auto feedAudio = [&g, &audio](size_t from, size_t to) {
    for (size_t pos = from; pos < to; pos += 768)
      if (g.sources[1]->Deliver(audio.data() + pos, static_cast<LONG>(std::min<size_t>(768, to - pos))) != S_OK) return;
  };
  // The audio goes first, so the video thread's steps write the multiplex.
  feedAudio(0, audio.size() / 2);
  std::vector<HRESULT> videoResults;
  std::thread videoThread([&g, &video, &videoResults] {
    tlsVideoFeeder = true;
    for (size_t pos = 0; pos < video.size(); pos += 4096) {
      videoResults.push_back(
          g.sources[0]->Deliver(video.data() + pos, static_cast<LONG>(std::min<size_t>(4096, video.size() - pos))));
      if (videoResults.back() != S_OK) break;
    }
    g.sources[0]->DeliverEndOfStream();
  });
  for (int i = 0; i < 6000 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fired.exchange(true)) {
    ADD_FAILURE() << "no video step delivered ten samples";
    trigger.set_value();
  }
  flusher.join();
  EXPECT_EQ(S_OK, g.sources[1]->DeliverEndFlush());
  g.sources[1]->DeliverNewSegment(0, 0x7F00000000000000LL, 1.0);
  feedAudio(0, audio.size());
  g.sources[1]->DeliverEndOfStream();
  videoThread.join();
  auto ended = std::async(std::launch::async, [&sink] { sink->WaitForEndOfStream(); });
  ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(60))) << "the run did not end";
  g.control->Stop();

  for (size_t i = 0; i < videoResults.size(); ++i) ASSERT_EQ(S_OK, videoResults[i]) << "video sample " << i;
  // The samples' times are byte positions: the file as a writer makes it,
  // with no gap and nothing written twice.
  std::vector<BYTE> file;
  LONGLONG end = 0;
  for (const harness::ReceivedSample &s : sink->Samples()) {
    ASSERT_EQ(S_OK, s.timeResult);
    ASSERT_EQ(end, s.start) << "the output skips or repeats bytes";
    file.insert(file.end(), s.data.begin(), s.data.end());
    end = s.start + static_cast<LONGLONG>(s.data.size());
  }
  const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(file, {});
  ASSERT_EQ(1u, report.streams.count(0xE0));
  EXPECT_TRUE(NormaliseVideo(report.streams.at(0xE0).payload) == NormaliseVideo(video))
      << report.streams.at(0xE0).payload.size() << " video bytes out, " << video.size() << " in";
}

// The video input has ended before the audio input flushes: the restarted
// multiplex still knows it, writes the rest of it and ends the run.
TEST_F(BendimarFaults, EndOfStreamOfAnotherInputSurvivesAFlush) {
  ASSERT_TRUE(HaveMedia("mpeg2_progressive.m2v")) << "fixture missing: mpeg2_progressive.m2v";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  MuxGraph g;
  std::vector<BYTE> video = ReadFile(MediaPath("mpeg2_progressive.m2v"));
  video.resize(std::min<size_t>(video.size(), 256 * 1024));  // the store takes all of it
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 65536}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
  const std::string out = dir + "/flushended.mpg";
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  for (size_t pos = 0; pos < video.size(); pos += 65536)
    ASSERT_EQ(S_OK, g.sources[0]->Deliver(video.data() + pos, static_cast<LONG>(std::min<size_t>(65536, video.size() - pos))));
  ASSERT_EQ(S_OK, g.sources[0]->DeliverEndOfStream());
  for (size_t pos = 0; pos < audio.size() / 4; pos += 768)
    ASSERT_EQ(S_OK, g.sources[1]->Deliver(audio.data() + pos, 768));
  EXPECT_EQ(S_OK, g.sources[1]->DeliverBeginFlush());
  EXPECT_EQ(S_OK, g.sources[1]->DeliverEndFlush());
  for (size_t pos = 0; pos < audio.size(); pos += 768)
    ASSERT_EQ(S_OK, g.sources[1]->Deliver(audio.data() + pos, static_cast<LONG>(std::min<size_t>(768, audio.size() - pos))));
  ASSERT_EQ(S_OK, g.sources[1]->DeliverEndOfStream());
  EXPECT_EQ(EC_COMPLETE, g.WaitForEnd(20000));
  g.control->Stop();
  const muxcheck::ProgramReport report = muxcheck::CheckProgramStream(ReadFile(out), {});
  ASSERT_EQ(1u, report.streams.count(0xE0));
  EXPECT_TRUE(report.streams.at(0xE0).payload == video)
      << report.streams.at(0xE0).payload.size() << " video bytes out, " << video.size() << " in";
}

// A DVD run restarted by a flush goes on writing behind the first one; the
// navigation packs it rewrites at the end are its own, not the first run's
// bytes at the same offsets.
TEST_F(BendimarFaults, DvdRunRestartedByAFlushRewritesItsOwnNavigationPacks) {
  ASSERT_TRUE(HaveMedia("dvd_ac3.vob")) << "fixture missing: dvd_ac3.vob";
  ASSERT_TRUE(HaveMedia("ac3_stereo.ac3")) << "fixture missing: ac3_stereo.ac3";
  MuxGraph g;
  // The 4:3 DVD video of the fixture, as the DVD round trips use it.
  const std::string m2v = dir + "/dvdvideo.m2v";
  ASSERT_EQ("", trellant::test::RunCapture("ffmpeg -nostdin -v error -y -i " +
                                           trellant::test::ShellQuote(MediaPath("dvd_ac3.vob")) +
                                           " -map 0:v -c copy -f mpeg2video " + trellant::test::ShellQuote(m2v) + " 2>&1"));
  const std::vector<BYTE> video = ReadFile(m2v);
  const std::vector<BYTE> audio = ReadFile(MediaPath("ac3_stereo.ac3"));
  ASSERT_EQ(S_OK, g.AddInput({VideoType(true), video, 4096}));
  ASSERT_EQ(S_OK, g.AddInput({AudioType(MEDIASUBTYPE_DOLBY_AC3, 48000, 2, 0, 24000), audio, 768}));
  ASSERT_EQ(S_OK, g.SetByte(MPEGMUX_PROPERTY_DVD_PACKING, 1));
  const std::string out = dir + "/flushdvd.vob";
  ASSERT_EQ(S_OK, g.AddWriter(out));
  ASSERT_EQ(S_OK, g.Run());
  auto feed = [&g](int input, const std::vector<BYTE> &data, size_t piece, size_t from, size_t to) {
    for (size_t pos = from; pos < to; pos += piece)
      if (g.sources[input]->Deliver(data.data() + pos, static_cast<LONG>(std::min(piece, to - pos))) != S_OK) return;
  };
  // Enough of both for the first run to write packs, then a flush restarts it.
  feed(0, video, 4096, 0, video.size() / 2);
  feed(1, audio, 768, 0, audio.size() / 2);
  EXPECT_EQ(S_OK, g.sources[1]->DeliverBeginFlush());
  EXPECT_EQ(S_OK, g.sources[1]->DeliverEndFlush());
  feed(0, video, 4096, video.size() / 2, video.size());
  g.sources[0]->DeliverEndOfStream();
  feed(1, audio, 768, 0, audio.size());
  g.sources[1]->DeliverEndOfStream();
  ASSERT_EQ(EC_COMPLETE, g.WaitForEnd(20000));
  g.control->Stop();

  const std::vector<BYTE> written = ReadFile(out);
  ASSERT_EQ(0u, written.size() % 2048);
  // The restarted run begins where the system clock starts again.
  auto scrOf = [&written](size_t at) {
    const BYTE *b = written.data() + at + 4;
    return (static_cast<int64_t>(b[0] & 0x38) << 27) | (static_cast<int64_t>(b[0] & 0x03) << 28) |
           (static_cast<int64_t>(b[1]) << 20) | (static_cast<int64_t>(b[2] & 0xF8) << 12) |
           (static_cast<int64_t>(b[2] & 0x03) << 13) | (static_cast<int64_t>(b[3]) << 5) | (b[4] >> 3);
  };
  size_t base = 0;
  for (size_t at = 2048; at < written.size(); at += 2048)
    if (scrOf(at) < scrOf(at - 2048)) base = at;
  ASSERT_GT(base, 0u) << "the flush did not restart the multiplex";
  muxcheck::ProgramOptions options;
  options.videoPackSize = options.audioPackSize = 2048;
  options.dvd = true;
  const muxcheck::ProgramReport report =
      muxcheck::CheckProgramStream(std::vector<BYTE>(written.begin() + static_cast<std::ptrdiff_t>(base), written.end()), options);
  EXPECT_TRUE(report.errors.empty()) << report.errors.size() << " faults, first: " << report.errors.front();
  EXPECT_EQ(1, report.endCodes);
}

}  // namespace
