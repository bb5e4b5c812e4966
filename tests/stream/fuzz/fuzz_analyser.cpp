// The analyser over any bytes: kind detection, stream probes, extents and
// locate, through a file as the filters use it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "stream/MpegInformation.h"
#include "win32/win32.h"

// The first input byte picks the file name and the rest becomes the file. The analyser opens it,
// and then each stream it lists goes through the extent, duration and locate calls. Elementary
// files take the GOP and audio-frame paths, and the others take the program-stream locate path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The directory is made once per process and reused by every run, with /tmp used when mkdtemp
  // fails.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_analyser_XXXXXX";
    const char *made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  // The extension takes part in detection: pick one from the first byte.
  static const char *const kNames[] = {"a.mpg", "a.ts", "a.ac3", "a.dts", "a.mpa", "a.bin", "VTS_01_1.VOB", "a.m2v"};
  // data[0] % 8 picks the name, and an empty input uses index 0. For example, 0x0E gives 14 % 8 =
  // 6, which is VTS_01_1.VOB.
  const std::string path = dir + "/" + kNames[size ? data[0] % 8 : 0];
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  // The selector byte is not written, so an input of one byte leaves an empty file.
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  CMpegInformation info;
  // Bit 0 of the second byte turns quiet mode on.
  info.SetQuiet(size > 1 && (data[1] & 1));
  // The chooser takes the last program listed for the transport stream id. It returns false,
  // leaving *program alone, when there are no programs or the last number is not positive.
  info.SetProgramChooser([](const CTsProgramTable &table, WORD *tsid, WORD *program) {
    int n = table.GetProgramCount(*tsid);
    int last = n > 0 ? table.GetProgramNumber(*tsid, n - 1) : -1;
    if (last > 0) *program = static_cast<WORD>(last);
    return last > 0;
  });
  // Messages are dropped.
  info.SetMessageSink([](LPCWSTR, LPCWSTR) {});
  std::u16string wide = Utf8ToWide(path);
  // A file that fails to open is removed before returning, so the next run starts over.
  if (info.Open(wide.c_str()) != S_OK) {
    std::remove(path.c_str());
    return 0;
  }
  std::unique_ptr<CBufferedStream> reader(info.CreateReader());
  if (reader) {
    for (int i = 0; i < info.GetStreamCount(); ++i) {
      MPEGSTREAMINFO *s = info.GetStream(i);
      info.FindStreamStart(reader.get(), s);
      info.FindStreamEnd(reader.get(), s);
      info.GetSequenceHeader(i, nullptr);
      info.GetStreamDuration(i);
      if (info.GetPacketType() == MPEG_STREAM_ELEMENTARY) {
        LONGLONG t = 5000000;
        if (IsVideoStream(s)) {
          info.LocateVideoGop(reader.get(), &t, 0, true);
          // From the middle towards an early time: the backward GOP walk.
          t = 0;
          info.LocateVideoGop(reader.get(), &t, info.GetFileSize() / 2, true);
          MPEGUNITPOS unit{};
          reader->Seek(info.GetFileSize() / 2, 0);
          info.ReadCurrentGop(reader.get(), &t, &unit);
          reader->Seek(info.GetFileSize() / 3, 0);
          info.ReadGopTime(reader.get(), &t, &unit);
          info.FindHeadersBeforePicture(reader.get(), s, &unit);
        } else {
          info.LocateAudioFrame(reader.get(), &t, -1);
        }
        continue;
      }
      // The target is 45,000 ticks after the stream's start, or 45,000 itself when the start time
      // is negative.
      LONGLONG time = s->llStartTime >= 0 ? s->llStartTime + 45000 : 45000;
      MPEGUNITPOS at{};
      reader->Seek(0, 0);
      info.LocatePSStream(reader.get(), s, &time, &at, 0, true);
      if (IsVideoStream(s)) {
        MPEGUNITPOS next = at;
        info.FindNextIPicture(reader.get(), s, &time, &next);
        info.FindPreviousIPicture(reader.get(), s, &time, &next);
        info.FindHeadersBeforePicture(reader.get(), s, &next);
      }
    }
  }
  // Only the file is removed, and the directory stays for later runs.
  std::remove(path.c_str());
  return 0;
}
