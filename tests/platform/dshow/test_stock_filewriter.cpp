// The File Writer: overwrite mode, writing at sample byte positions, IStream
// rewrites, and write errors that end a run as errors, never as completion.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "stock_test_filters.h"

using namespace stocktest;

namespace {

std::string ReadAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class StockFileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(RegisterQuartzite(), S_OK);
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder).get();
    ASSERT_TRUE(graph);
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&control));
    char tmpl[] = "/tmp/stockwriter-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    source = new CTestPushSource();
    sourceFilter = source;
    ASSERT_TRUE(SUCCEEDED(graph->AddFilter(sourceFilter, u"Source")));
    writer = Create<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter).get();
    writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&sink));
    ASSERT_TRUE(SUCCEEDED(graph->AddFilter(writer, u"File Writer")));
  }
  void TearDown() override {
    if (control) control->Stop();
    control.Release();
    sink.Release();
    writer.Release();
    sourceFilter.Release();
    graph.Release();
    CoUninitialize();
    RunCapture("rm -rf " + trellant::test::ShellQuote(dir));
  }
  // The name and mode are set before the pins connect. Setting the name while the graph runs is
  // refused (see the last test in this file).
  void ConnectTo(const std::string &path, DWORD mode) {
    ASSERT_EQ(sink->SetFileName(Utf8ToWide(path).c_str(), nullptr), S_OK);
    ASSERT_EQ(sink->SetMode(mode), S_OK);
    ASSERT_EQ(graph->ConnectDirect(Pin(sourceFilter, PINDIR_OUTPUT), Pin(writer, PINDIR_INPUT), nullptr), S_OK);
  }
  // Ends the stream and collects the events up to completion or an error.
  std::vector<Event> Finish(LONG waitMs = 5000) {
    // The writer only reports EC_COMPLETE after end-of-stream. Events then waits up to waitMs for
    // the completion or an error.
    source->Out()->DeliverEndOfStream();
    std::vector<Event> events = Events(graph, waitMs);
    // Stop is expected to return S_OK even after a run that ended with EC_ERRORABORT.
    EXPECT_EQ(control->Stop(), S_OK);
    return events;
  }

  CComPtr<IGraphBuilder> graph;
  CComPtr<IMediaControl> control;
  // Non-owning pointer kept for Out(). The object stays alive through the reference that
  // sourceFilter holds.
  CTestPushSource *source = nullptr;
  CComPtr<IBaseFilter> sourceFilter;
  CComPtr<IBaseFilter> writer;
  CComPtr<IFileSinkFilter2> sink;
  std::string dir;
};

// Mode 0 writes over the start of the old file and keeps its tail: "xyz" over ten 'A's leaves
// "xyz" plus seven 'A's. AM_FILE_OVERWRITE truncates the file to just "xyz".
TEST_F(StockFileWriter, OverwriteModeDecidesWhatBecomesOfAnOlderFile) {
  struct Case {
    DWORD mode;
    const char *expected;
  } cases[] = {{0, "xyzAAAAAAA"}, {AM_FILE_OVERWRITE, "xyz"}};
  for (const Case &c : cases) {
    // Each case writes its own file, named after the mode number (old0.bin, then the overwrite
    // flag's value), so the first case's output cannot affect the second.
    std::string path = dir + "/old" + std::to_string(c.mode) + ".bin";
    std::ofstream(path, std::ios::binary) << "AAAAAAAAAA";
    // On the second pass the pins are still connected from the first. Both sides are disconnected
    // before ConnectTo sets the new name and mode and reconnects.
    if (Pin(writer, PINDIR_INPUT)->ConnectedTo(nullptr) != VFW_E_NOT_CONNECTED) {
      graph->Disconnect(Pin(sourceFilter, PINDIR_OUTPUT));
      graph->Disconnect(Pin(writer, PINDIR_INPUT));
    }
    ConnectTo(path, c.mode);
    // 99 matches neither mode, so a GetMode that leaves the value untouched fails the check.
    DWORD mode = 99;
    ASSERT_EQ(sink->GetMode(&mode), S_OK);
    EXPECT_EQ(mode, c.mode);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    // Send's first argument is the byte position: "xyz" lands at offset 0.
    ASSERT_EQ(source->Out()->Send(0, "xyz"), S_OK);
    std::vector<Event> events = Finish();
    ASSERT_TRUE(Has(events, EC_COMPLETE));
    EXPECT_EQ(ReadAll(path), c.expected) << "mode " << c.mode;
  }
}

// Trace of the expected file. "0123456789" at 0 and "abcdef" at 10 give 16 bytes. "ZZ" at 4 makes
// "0123ZZ6789abcdef". "!!" without times follows the previous sample's end at 6, giving
// "0123ZZ!!89abcdef". Last, the IStream write of "XY" at 2 gives "01XYZZ!!89abcdef".
TEST_F(StockFileWriter, WritesAtSampleOffsetsAndRewritesThroughIStream) {
  std::string path = dir + "/mux.mpg";
  ConnectTo(path, AM_FILE_OVERWRITE);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  ASSERT_EQ(source->Out()->Send(0, "0123456789"), S_OK);
  ASSERT_EQ(source->Out()->Send(10, "abcdef"), S_OK);
  ASSERT_EQ(source->Out()->Send(4, "ZZ"), S_OK) << "a sample at an earlier offset rewrites";
  ASSERT_EQ(source->Out()->Send(-1, "!!"), S_OK) << "a sample without times follows the previous one";

  CComPtr<IStream> stream;
  // The writer exposes IStream on its input pin, the interface that WAV Dest needs to rewrite its
  // header.
  ASSERT_EQ(Pin(writer, PINDIR_INPUT)->QueryInterface(IID_IStream, reinterpret_cast<void **>(&stream)), S_OK);
  LARGE_INTEGER move{};
  move.QuadPart = 2;
  ULARGE_INTEGER at{};
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 2u);
  ULONG written = 0;
  // After the write the stream position is 4. The two bytes read next are therefore offsets 4 and
  // 5, which hold the earlier sample's "ZZ".
  ASSERT_EQ(stream->Write("XY", 2, &written), S_OK);
  EXPECT_EQ(written, 2u);
  char back[4] = {};
  ULONG read = 0;
  ASSERT_EQ(stream->Read(back, 2, &read), S_OK) << "reads what is already written";
  EXPECT_EQ(std::string(back, read), "ZZ");
  move.QuadPart = 0;
  // Seeking 0 from the end reports the file length: 10 + 6 = 16 bytes. The "ZZ" and "!!" samples
  // only rewrote bytes inside that range.
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 16u);
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 16u);
  stream.Release();

  std::vector<Event> events = Finish();
  ASSERT_TRUE(Has(events, EC_COMPLETE));
  EXPECT_FALSE(Has(events, EC_ERRORABORT));
  EXPECT_EQ(ReadAll(path), "01XYZZ!!89abcdef");
}

// The missing folder is reported three ways: Run returns ERROR_PATH_NOT_FOUND, every EC_ERRORABORT
// carries the same code, and no EC_COMPLETE and no file appear.
TEST_F(StockFileWriter, AFolderThatDoesNotExistIsAnErrorAndNoOutput) {
  std::string path = dir + "/no/such/folder/out.mpg";
  ConnectTo(path, AM_FILE_OVERWRITE);
  HRESULT hr = control->Run();
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // Only 500 ms, because no completion is expected to end the wait early.
  std::vector<Event> events = Events(graph, 500, false);
  control->Stop();
  ASSERT_TRUE(Has(events, EC_ERRORABORT));
  for (const Event &e : events) {
    if (e.code != EC_ERRORABORT) continue;
    EXPECT_EQ(static_cast<HRESULT>(e.param1), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  EXPECT_FALSE(Has(events, EC_COMPLETE));
  EXPECT_FALSE(Exists(path));
}

// The loop sends up to 40 blocks of 60000 bytes (2.4 MB in all) and stops at the first Send that
// does not return S_OK. That failure must be ERROR_DISK_FULL, and the run must then end with
// exactly one EC_ERRORABORT and no EC_COMPLETE.
TEST_F(StockFileWriter, AFullDiskEndsTheRunWithAnErrorNeverACompletion) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ConnectTo("/dev/full", AM_FILE_OVERWRITE);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  std::string block(60000, 'x');
  HRESULT hr = S_OK;
  // Offsets of i * 60000 place the blocks back to back, for example block 2 at 120000.
  for (int i = 0; i < 40 && hr == S_OK; ++i) hr = source->Out()->Send(i * 60000LL, block);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL)) << "Receive fails once the buffer reaches the disk";
  std::vector<Event> events = Finish(1000);
  ASSERT_TRUE(Has(events, EC_ERRORABORT));
  EXPECT_FALSE(Has(events, EC_COMPLETE));
  // A second, later collection checks that no EC_COMPLETE arrives after the error.
  std::vector<Event> later = Events(graph, 300, false);
  EXPECT_FALSE(Has(later, EC_COMPLETE));
  int aborts = 0;
  for (const Event &e : events) {
    if (e.code != EC_ERRORABORT) continue;
    ++aborts;
    EXPECT_EQ(static_cast<HRESULT>(e.param1), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  }
  EXPECT_EQ(aborts, 1) << "one error event per run";
}

// Five bytes stay in the buffer, so Send succeeds. The disk-full error can only surface when
// end-of-stream makes the writer flush, and it must still end the run as an error.
TEST_F(StockFileWriter, AFullDiskAtTheEndIsAnErrorToo) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ConnectTo("/dev/full", AM_FILE_OVERWRITE);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  ASSERT_EQ(source->Out()->Send(0, "small"), S_OK) << "still in the write-behind buffer";
  std::vector<Event> events = Finish(1000);
  ASSERT_TRUE(Has(events, EC_ERRORABORT));
  EXPECT_FALSE(Has(events, EC_COMPLETE));
}

TEST_F(StockFileWriter, TakesOnlyByteStreamsAndItsNameOnlyWhileStopped) {
  CMediaType audio(&MEDIATYPE_Audio);
  // A refused type gives S_FALSE from QueryAccept, not a failure code.
  EXPECT_EQ(Pin(writer, PINDIR_INPUT)->QueryAccept(&audio), S_FALSE);
  CMediaType stream(&MEDIATYPE_Stream);
  stream.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
  // Only MEDIATYPE_Stream is accepted here; the MPEG-2 program subtype is one such stream.
  EXPECT_EQ(Pin(writer, PINDIR_INPUT)->QueryAccept(&stream), S_OK);

  std::string path = dir + "/name.mpg";
  ConnectTo(path, 0);
  LPOLESTR name = nullptr;
  ASSERT_EQ(sink->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), Utf8ToWide(path));
  CoTaskMemFree(name);
  // 0x10 is outside the mode flags the writer accepts, so SetMode fails and the earlier mode
  // stays.
  EXPECT_EQ(sink->SetMode(0x10), E_INVALIDARG);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  // While the graph runs the file name is locked.
  EXPECT_EQ(sink->SetFileName(u"/tmp/other.mpg", nullptr), VFW_E_WRONG_STATE);
  control->Stop();
  EXPECT_TRUE(Exists(path)) << "the file is made when the graph starts";
}

}  // namespace
