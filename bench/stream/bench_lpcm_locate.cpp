// Times how long a mark takes to place a DVD LPCM stream's cut (the locate by
// time that marks and joins run, on the stream's group grid), and counts the
// bytes it reads, at points spread over the file. Then, as a source that
// keeps its grid while a player seeks back and forth, the first group
// boundary of the LPCM packet at points visited in turn, on one grid.
//
// Usage: bench_lpcm_locate [--repeat N] FILE...
// Prints one line per file and point: where (share of the duration, or of
// the bytes for the seeks), milliseconds (best of N; a seek: once), bytes read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "stream/Clock33.h"
#include "stream/LpcmGroupGrid.h"
#include "stream/MpegInformation.h"
#include "win32/win32.h"

namespace {

// Counts what a reader takes from the file.
class CCountingStream : public CBufferedStream {
public:
  CCountingStream(CBufferedStream *inner, LONGLONG *bytes) : m_inner(inner), m_bytes(bytes) {}
  LONGLONG GetLength() override { return m_inner->GetLength(); }
  bool RawRead(void *buffer, DWORD count, DWORD *read) override {
    *read = m_inner->Read(buffer, count);
    *m_bytes += *read;
    return true;
  }
  LONGLONG RawSeek(LONGLONG offset, int origin) override { return m_inner->Seek(offset, origin); }

private:
  std::unique_ptr<CBufferedStream> m_inner;
  LONGLONG *m_bytes;
};

}  // namespace

int main(int argc, char **argv) {
  int repeat = 3;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (!std::strcmp(argv[first], "--repeat") && first + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++first]));
    } else {
      std::fprintf(stderr, "usage: bench_lpcm_locate [--repeat N] FILE...\n");
      return 2;
    }
  }
  int status = 0;
  std::printf("%-40s %6s %10s %14s\n", "file", "at", "ms", "bytes read");
  for (int i = first; i < argc; ++i) {
    std::u16string path = Utf8ToWide(argv[i]);
    CMpegInformation info;
    info.SetQuiet(true);
    if (FAILED(info.Open(path.c_str()))) {
      std::printf("%-40s cannot be opened\n", argv[i]);
      status = 1;
      continue;
    }
    int lpcm = -1;
    for (int s = 0; s < info.GetStreamCount() && lpcm < 0; ++s)
      if (IsLpcmAudio(info.GetStream(s))) lpcm = s;
    if (lpcm < 0) {
      std::printf("%-40s has no LPCM stream\n", argv[i]);
      status = 1;
      continue;
    }
    MPEGSTREAMINFO *record = info.GetStream(lpcm);
    {
      std::unique_ptr<CBufferedStream> reader(info.CreateReader());
      info.FindStreamStart(reader.get(), record);
      info.FindStreamEnd(reader.get(), record);
    }
    const LONGLONG span = WrapClock33(record->llEndTime - record->llStartTime);
    const LONGLONG size = info.GetFileSize();
    for (const double share : {0.1, 0.5, 0.9}) {
      double best = -1;
      LONGLONG bytes = 0;
      for (int r = 0; r < repeat; ++r) {
        LONGLONG counted = 0;
        CCountingStream reader(info.CreateReader(), &counted);
        LONGLONG time = WrapClock33(record->llStartTime + static_cast<LONGLONG>(span * share));
        MPEGUNITPOS triple{-1, -1, -1};
        const LONGLONG position = static_cast<LONGLONG>(size * share * 0.98);
        reader.Seek(position, 0);
        const auto start = std::chrono::steady_clock::now();
        info.LocatePSStream(&reader, record, &time, &triple, position, true);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (best < 0 || ms < best) best = ms;
        bytes = counted;
      }
      std::printf("%-40s %6.1f %10.2f %14lld\n", argv[i], share, best, static_cast<long long>(bytes));
    }
    // Seeks: one grid for all of them.
    LONGLONG counted = 0;
    CCountingStream gridReader(info.CreateReader(), &counted);
    CLpcmGroupGrid grid(info, &gridReader, record);
    std::unique_ptr<CBufferedStream> finder(info.CreateReader());
    std::unique_ptr<CMpegParser, void (*)(CMpegParser *)> parser(info.CreateParser(finder.get()),
                                                                 CMpegInformation::DeleteParser);
    for (const double share : {0.9, 0.1, 0.5, 0.8, 0.3, 0.95}) {
      parser->SetPosition(static_cast<LONGLONG>(size * share), -1);
      const LONG n = parser->ReadStreamData(nullptr, 0, record);
      if (n <= 0) continue;
      const LONGLONG before = counted;
      const auto start = std::chrono::steady_clock::now();
      grid.FirstBoundary(parser->GetPesPosition(), parser->GetLastFirstAccessUnit(), n);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-40s seek %4.2f %10.2f %14lld\n", argv[i], share, ms, static_cast<long long>(counted - before));
    }
  }
  return status;
}
