// Times how long the analyser takes to recognise a file and list its streams
// (and, with --extents, to find every stream's start and end), and counts the
// bytes it reads to do so.
//
// Usage: bench_stream_open [--extents] [--repeat N] FILE...
// Prints one line per file: kind, streams, milliseconds (best of N), bytes read.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "stream/MpegInformation.h"
#include "win32/win32.h"

namespace {

// Counts what the analyser's readers take from the file.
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

class CCountingInformation : public CMpegInformation {
public:
  LONGLONG bytes = 0;
  CBufferedStream *CreateReader() override {
    CBufferedStream *file = CMpegInformation::CreateReader();
    return file ? new CCountingStream(file, &bytes) : nullptr;
  }
};

}  // namespace

int main(int argc, char **argv) {
  bool extents = false;
  int repeat = 3;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (!std::strcmp(argv[first], "--extents")) {
      extents = true;
    } else if (!std::strcmp(argv[first], "--repeat") && first + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++first]));
    } else {
      std::fprintf(stderr, "usage: bench_stream_open [--extents] [--repeat N] FILE...\n");
      return 2;
    }
  }
  int status = 0;
  std::printf("%-40s %4s %7s %10s %14s %14s\n", "file", "kind", "streams", "ms", "bytes read", "file size");
  for (int i = first; i < argc; ++i) {
    std::u16string path = Utf8ToWide(argv[i]);
    double best = -1;
    LONGLONG bytes = 0, size = 0;
    DWORD kind = 0;
    int streams = 0;
    for (int r = 0; r < repeat; ++r) {
      CCountingInformation info;
      info.SetQuiet(true);
      auto start = std::chrono::steady_clock::now();
      HRESULT hr = info.Open(path.c_str());
      if (SUCCEEDED(hr) && extents) {
        std::unique_ptr<CBufferedStream> reader(info.CreateReader());
        for (int s = 0; reader && s < info.GetStreamCount(); ++s) {
          info.FindStreamStart(reader.get(), info.GetStream(s));
          info.FindStreamEnd(reader.get(), info.GetStream(s));
        }
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (FAILED(hr)) status = 1;
      if (best < 0 || ms < best) best = ms;
      bytes = info.bytes;
      size = info.GetFileSize();
      kind = info.GetPacketType();
      streams = info.GetStreamCount();
    }
    std::printf("%-40s %4u %7d %10.2f %14lld %14lld\n", argv[i], kind, streams, best, static_cast<long long>(bytes),
                static_cast<long long>(size));
  }
  return status;
}
