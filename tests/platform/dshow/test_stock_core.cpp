// The byte-level cores of the stock filters: stream-type guessing, RIFF WAVE
// headers and PCM conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fileio.h"
#include "stockcore.h"

namespace {

// Builds a byte vector from ints, zero-padded up to size when one is given.
std::vector<BYTE> Bytes(std::initializer_list<int> values, size_t size = 0) {
  std::vector<BYTE> v;
  for (int x : values) v.push_back(static_cast<BYTE>(x));
  if (v.size() < size) v.resize(size, 0);
  return v;
}

TEST(StockSniff, GuessesTheSubtypeFromTheFirstBytes) {
  // Three 188-byte packets, each starting with the 0x47 sync byte; notTs breaks the third, so a
  // partial run of syncs is not enough.
  std::vector<BYTE> ts(3 * 188, 0xFF);
  ts[0] = ts[188] = ts[376] = 0x47;
  std::vector<BYTE> notTs = ts;
  notTs[376] = 0;
  std::vector<BYTE> riffWave = Bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
  std::vector<BYTE> riffAvi = Bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '});
  // Pack headers differ in the bits after the start code: 0x21 fits MPEG-1, 0x44 fits MPEG-2 and
  // 0x00 fits neither. The 0xF4 audio header has bit-rate index 15, which is invalid. RIFF counts
  // only with the WAVE form type, and empty input yields GUID_NULL.
  struct Case {
    const char *name;
    std::vector<BYTE> bytes;
    GUID expected;
  } cases[] = {
      {"MPEG-1 pack", Bytes({0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1}), MEDIASUBTYPE_MPEG1System},
      {"MPEG-2 pack", Bytes({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1}), MEDIASUBTYPE_MPEG2_PROGRAM},
      {"pack with an unknown marker", Bytes({0, 0, 1, 0xBA, 0x00}), GUID_NULL},
      {"transport stream", ts, MEDIASUBTYPE_MPEG2_TRANSPORT},
      {"one sync byte is no transport stream", notTs, GUID_NULL},
      {"sequence header", Bytes({0, 0, 1, 0xB3, 0x16, 0x00, 0xF0}), MEDIASUBTYPE_MPEG1Video},
      {"MPEG-1 layer II frame", Bytes({0xFF, 0xFD, 0xA4, 0x00}), MEDIASUBTYPE_MPEG1Audio},
      {"MPEG-2 layer III frame", Bytes({0xFF, 0xF3, 0x64, 0xC0}), MEDIASUBTYPE_MPEG1Audio},
      {"bad bit-rate index", Bytes({0xFF, 0xFD, 0xF4, 0x00}), GUID_NULL},
      {"RIFF WAVE", riffWave, MEDIASUBTYPE_WAVE},
      {"RIFF AVI", riffAvi, GUID_NULL},
      {"text", Bytes({'h', 'e', 'l', 'l', 'o'}), GUID_NULL},
      {"empty", {}, GUID_NULL},
  };
  for (const Case &c : cases)
    EXPECT_EQ(stock::GuessStreamSubtype(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
}

// ---- RIFF WAVE ---------------------------------------------------------------------------

void Put32(std::vector<BYTE> &v, DWORD x) {
  // Little-endian, the byte order RIFF uses for its sizes.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(x >> (8 * i)));
}
// Appends a RIFF chunk: id, size and body, plus one pad byte after an odd body. declared overrides
// the size written, and 0xFFFFFFFF means use the body's real size.
void Chunk(std::vector<BYTE> &v, const char *id, const std::vector<BYTE> &body, DWORD declared = 0xFFFFFFFF) {
  v.insert(v.end(), id, id + 4);
  Put32(v, declared == 0xFFFFFFFF ? static_cast<DWORD>(body.size()) : declared);
  v.insert(v.end(), body.begin(), body.end());
  if (body.size() & 1) v.push_back(0);
}
// 16 bytes: the WAVEFORMATEX fields without cbSize, as a plain PCM fmt chunk holds them.
std::vector<BYTE> PcmFmt(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX w{
      WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
  const BYTE *p = reinterpret_cast<const BYTE *>(&w);
  return std::vector<BYTE>(p, p + 16);
}
// The RIFF size covers the WAVE tag plus the chunks: 4 + chunks.size().
std::vector<BYTE> Riff(const std::vector<BYTE> &chunks) {
  std::vector<BYTE> v = {'R', 'I', 'F', 'F'};
  Put32(v, static_cast<DWORD>(4 + chunks.size()));
  v.insert(v.end(), {'W', 'A', 'V', 'E'});
  v.insert(v.end(), chunks.begin(), chunks.end());
  return v;
}
HRESULT Parse(const std::vector<BYTE> &file, stock::WaveLayout *layout) {
  // The read callback copies up to len bytes from pos, returns fewer near the end and returns 0 at
  // or beyond it.
  auto read = [&file](LONGLONG pos, LONG len, BYTE *buf) -> LONG {
    if (pos >= static_cast<LONGLONG>(file.size())) return 0;
    LONG n = static_cast<LONG>(std::min<LONGLONG>(len, static_cast<LONGLONG>(file.size()) - pos));
    std::memcpy(buf, file.data() + pos, n);
    return n;
  };
  return stock::ParseWave(read, static_cast<LONGLONG>(file.size()), layout);
}

TEST(StockWave, FindsFormatAndDataPastOtherChunks) {
  std::vector<BYTE> chunks;
  // The 3-byte body gets a pad byte, so the parser finds fmt only if it skips that pad.
  Chunk(chunks, "LIST", {1, 2, 3});  // odd size: padded
  Chunk(chunks, "fmt ", PcmFmt(2, 44100, 16));
  Chunk(chunks, "data", std::vector<BYTE>(400, 7));
  std::vector<BYTE> file = Riff(chunks);
  stock::WaveLayout layout;
  ASSERT_EQ(Parse(file, &layout), S_OK);
  EXPECT_EQ(layout.dataLength, 400);
  EXPECT_EQ(file[layout.dataOffset], 7);
  // The 16-byte fmt chunk comes back widened to a full WAVEFORMATEX with cbSize 0.
  ASSERT_EQ(layout.format.size(), sizeof(WAVEFORMATEX));
  auto *w = reinterpret_cast<const WAVEFORMATEX *>(layout.format.data());
  EXPECT_EQ(w->nSamplesPerSec, 44100u);
  EXPECT_EQ(w->cbSize, 0);
}

TEST(StockWave, ClampsADataSizeThatRunsPastTheFile) {
  std::vector<BYTE> chunks;
  Chunk(chunks, "fmt ", PcmFmt(2, 48000, 16));
  // The declared size is far larger than the 102 bytes present; with block align 4 the length is
  // cut at the file's end and rounded down, 102 to 100.
  Chunk(chunks, "data", std::vector<BYTE>(102, 1), 0x7FFFFFF0);  // a streamed or damaged size
  stock::WaveLayout layout;
  ASSERT_EQ(Parse(Riff(chunks), &layout), S_OK);
  EXPECT_EQ(layout.dataLength, 100) << "whole blocks of what the file holds";
}

TEST(StockWave, RefusesWhatIsNotAUsableWave) {
  // dataFirst puts data before fmt, noData lacks data, shortFmt has a 10-byte fmt and zeroRate a
  // zero sample rate. truncated ends right after fmt's 8-byte chunk header, and the last file is a
  // bare RIFF tag.
  std::vector<BYTE> dataFirst, noData, shortFmt, zeroRate;
  Chunk(dataFirst, "data", std::vector<BYTE>(8));
  Chunk(dataFirst, "fmt ", PcmFmt(1, 8000, 8));
  Chunk(noData, "fmt ", PcmFmt(1, 8000, 8));
  Chunk(shortFmt, "fmt ", std::vector<BYTE>(10));
  Chunk(shortFmt, "data", std::vector<BYTE>(8));
  Chunk(zeroRate, "fmt ", PcmFmt(1, 0, 8));
  Chunk(zeroRate, "data", std::vector<BYTE>(8));
  std::vector<BYTE> truncated = Riff(noData);
  truncated.resize(20);
  for (const auto &file : {Riff(dataFirst), Riff(noData), Riff(shortFmt), Riff(zeroRate), truncated,
                           std::vector<BYTE>{'R', 'I', 'F', 'F'}}) {
    stock::WaveLayout layout;
    EXPECT_EQ(Parse(file, &layout), VFW_E_INVALID_FILE_FORMAT);
  }
}

TEST(StockWave, BuiltHeaderParsesBack) {
  WAVEFORMATEX w{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  // The header is 44 bytes: 12 for RIFF/WAVE, 8 + 16 for the fmt chunk and 8 for the data chunk
  // header.
  std::vector<BYTE> file = stock::BuildWaveHeader(w, 4000);
  EXPECT_EQ(file.size(), 44u);
  file.resize(file.size() + 4000);
  stock::WaveLayout layout;
  ASSERT_EQ(Parse(file, &layout), S_OK);
  EXPECT_EQ(layout.dataOffset, 44);
  EXPECT_EQ(layout.dataLength, 4000);
  DWORD riff;
  std::memcpy(&riff, file.data() + 4, 4);
  // The RIFF size leaves out its own 8-byte header: 44 - 8 = 36, plus the data.
  EXPECT_EQ(riff, 36u + 4000u);
  // Sizes beyond 32 bits saturate instead of wrapping.
  std::vector<BYTE> huge = stock::BuildWaveHeader(w, 5ull << 30);
  DWORD data;
  std::memcpy(&data, huge.data() + 40, 4);
  EXPECT_EQ(data, 0xFFFFFFFFu);
}

// ---- PCM conversion -------------------------------------------------------------------------

WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
  // Same sums as PcmFmt; for example 2 channels of 16 bits give block align 4 and 176400 bytes per
  // second at 44100.
  return {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
}

TEST(StockPcmConverter, ResamplesToTheExactLengthInAnyPieces) {
  const WAVEFORMATEX in = Pcm(2, 44100, 16), out = Pcm(2, 48000, 16);
  stock::PcmConverter converter;
  ASSERT_EQ(converter.Init(in, out), S_OK);
  // 132300 frames are 3 s at 44100 Hz; the same 3 s at 48000 Hz is 144000 frames of 4 bytes each.
  std::vector<BYTE> input(132300 * 4);
  for (size_t i = 0; i < 132300; ++i) {
    // Both channels carry the same amplitude-10000 tone; only the left one is checked afterwards.
    int16_t v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / 44100.0));
    std::memcpy(&input[i * 4], &v, 2);
    std::memcpy(&input[i * 4 + 2], &v, 2);
  }
  std::vector<BYTE> output;
  size_t at = 0, piece = 1;
  while (at < input.size()) {  // odd piece sizes split frames between calls
    size_t n = std::min(piece, input.size() - at);
    ASSERT_EQ(converter.Process(input.data() + at, n, &output), S_OK);
    at += n;
    // Piece sizes grow 1, 4, 13, 40 and so on, so most calls split a 4-byte frame.
    piece = piece * 3 + 1;
  }
  // Drain flushes whatever the converter still holds, so the total length comes out exact.
  ASSERT_EQ(converter.Drain(&output), S_OK);
  EXPECT_EQ(output.size(), 144000u * 4);
  // A 440 Hz tone stays a 440 Hz tone: compare the middle against the ideal.
  double worst = 0;
  for (size_t i = 1000; i < 143000; ++i) {
    int16_t v;
    std::memcpy(&v, &output[i * 4], 2);
    // The error is measured in 16-bit steps and must stay below 4 against an amplitude of 10000.
    worst = std::max(worst, std::abs(v - 10000 * std::sin(2 * M_PI * 440 * i / 48000.0)));
  }
  EXPECT_LT(worst, 4.0);
}

TEST(StockPcmConverter, ConvertsChannelsAndSampleFormats) {
  // Worked values, little-endian: 0x1000 and 0x3000 average to 0x2000. Unsigned 8-bit 0x80, 0xFF
  // and 0x00 become 0, 0x7F00 and 0x8000. 24-bit 0x1234C0 rounds up to 0x1235 because the dropped
  // byte is 0xC0. 16-bit -32768 and 32767 become unsigned 8-bit 0x00 and 0xFF.
  struct Case {
    const char *name;
    WAVEFORMATEX in, out;
    std::vector<BYTE> input, expected;
  } cases[] = {
      {"mono to stereo", Pcm(1, 8000, 16), Pcm(2, 8000, 16), {0x10, 0x20}, {0x10, 0x20, 0x10, 0x20}},
      {"stereo to mono averages", Pcm(2, 8000, 16), Pcm(1, 8000, 16), {0x00, 0x10, 0x00, 0x30}, {0x00, 0x20}},
      {"8-bit to 16-bit", Pcm(1, 8000, 8), Pcm(1, 8000, 16), {0x80, 0xFF, 0x00}, {0x00, 0x00, 0x00, 0x7F, 0x00, 0x80}},
      {"24-bit to 16-bit rounds", Pcm(1, 8000, 24), Pcm(1, 8000, 16), {0xC0, 0x34, 0x12}, {0x35, 0x12}},
      {"16-bit to 8-bit", Pcm(1, 8000, 16), Pcm(1, 8000, 8), {0x00, 0x80, 0xFF, 0x7F}, {0x00, 0xFF}},
  };
  for (const Case &c : cases) {
    stock::PcmConverter converter;
    ASSERT_EQ(converter.Init(c.in, c.out), S_OK) << c.name;
    std::vector<BYTE> output;
    ASSERT_EQ(converter.Process(c.input.data(), c.input.size(), &output), S_OK) << c.name;
    ASSERT_EQ(converter.Drain(&output), S_OK);
    EXPECT_EQ(output, c.expected) << c.name;
  }
}

TEST(StockPcmConverter, RefusesFormatsItCannotConvert) {
  stock::PcmConverter converter;
  // 12-bit samples, a non-PCM tag and zero output channels are each refused by Init.
  WAVEFORMATEX bad = Pcm(2, 44100, 12);
  EXPECT_EQ(converter.Init(bad, Pcm(2, 48000, 16)), E_INVALIDARG);
  WAVEFORMATEX mpeg = Pcm(2, 44100, 16);
  mpeg.wFormatTag = WAVE_FORMAT_MPEG;
  EXPECT_EQ(converter.Init(mpeg, Pcm(2, 48000, 16)), E_INVALIDARG);
  EXPECT_EQ(converter.Init(Pcm(2, 44100, 16), Pcm(0, 48000, 16)), E_INVALIDARG);
}

}  // namespace

// ---- MPEG audio decoding ----------------------------------------------------------------------

namespace {

TEST(StockMpegAudioDecoder, SkipsJunkAndDecodesWholeFramesFedInPieces) {
  // The media directory comes from the environment, with build/media relative to the working
  // directory as the fallback.
  const char *media = std::getenv("TRELLANT_MEDIA_DIR");
  std::string path = std::string(media ? media : "build/media") + "/mp2_44100.mp2";
  FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f) << path << " missing: run scripts/make-media.sh";
  std::vector<BYTE> stream(1000);
  // 1000 bytes of a fixed pattern come before the stream, so the decoder must find the first real
  // frame header.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<BYTE>(i * 37 + 11);  // junk first
  BYTE buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) stream.insert(stream.end(), buf, buf + n);
  std::fclose(f);

  stock::MpegAudioDecoder decoder;
  ASSERT_EQ(decoder.Init(44100, 2), S_OK);
  size_t pcmBytes = 0, frames = 0;
  // 700-byte pieces split frames across Feed calls; after each call every complete frame is
  // drained.
  for (size_t at = 0; at < stream.size(); at += 700) {
    ASSERT_EQ(decoder.Feed(stream.data() + at, std::min<size_t>(700, stream.size() - at)), S_OK);
    const BYTE *pcm = nullptr;
    size_t bytes = 0;
    while (decoder.NextFrame(&pcm, &bytes) == S_OK) {
      pcmBytes += bytes;
      ++frames;
    }
  }
  // 3 s of layer II at 44.1 kHz: 115 frames of 1152 stereo 16-bit samples (ffmpeg decodes the same).
  EXPECT_GE(frames, 114u);
  // Every frame decodes to exactly 1152 stereo 16-bit samples, which is 4608 bytes.
  EXPECT_EQ(pcmBytes, frames * 1152 * 4);
}

TEST(StockMpegAudioDecoder, RandomBytesDecodeToNothingWithoutHarm) {
  stock::MpegAudioDecoder decoder;
  ASSERT_EQ(decoder.Init(48000, 2), S_OK);
  std::vector<BYTE> noise(1 << 16);
  uint32_t x = 12345;
  // A fixed LCG seed makes the noise repeatable; using the bits from 16 up avoids the LCG's weak
  // low bits.
  for (BYTE &b : noise) b = static_cast<BYTE>((x = x * 1103515245 + 12345) >> 16);
  ASSERT_EQ(decoder.Feed(noise.data(), noise.size()), S_OK);
  const BYTE *pcm = nullptr;
  size_t bytes = 0;
  // The cap of 1000 calls bounds the loop; the test checks only that decoding finishes without a
  // crash.
  for (int i = 0; i < 1000 && decoder.NextFrame(&pcm, &bytes) == S_OK; ++i) {
  }
  SUCCEED();
}

}  // namespace

namespace {

// The File Writer's file with its write-behind thread: runs of small
// contiguous writes, jumps back over bytes already handed to the thread,
// writes larger than the buffer, and reads in between all leave exactly the
// bytes a plain in-memory model holds.
TEST(StockWriteFile, WritesBehindInAnyPatternAndReadsSeeEveryByte) {
  // mkstemp creates a unique empty file; its descriptor is closed because WriteFile opens the file
  // by path.
  char path[] = "/tmp/stockwritefileXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // A fixed seed gives the same write pattern on every run.
  std::mt19937 rng(7);
  std::vector<BYTE> model;
  stock::WriteFile file;
  ASSERT_EQ(S_OK, file.Open(std::u16string(path, path + std::strlen(path)), true));
  ULONGLONG at = 0;
  for (int step = 0; step < 1500; ++step) {
    const unsigned kind = rng() % 100;
    // 90% of writes are 1 to 4096 bytes, 8% are 60000 to 68999 bytes and 2% are over 1 MiB.
    size_t n = kind < 90 ? 1 + rng() % 4096 : kind < 98 ? 60000 + rng() % 9000 : (1 << 20) + rng() % 5000;
    // kind % 13 == 0 holds for 8 of the 100 kinds. The new offset always lies inside the model, so
    // no gap is ever left unwritten.
    if (kind % 13 == 0 && !model.empty()) at = rng() % model.size();  // a rewrite further back
    std::vector<BYTE> data(n);
    for (BYTE &b : data) b = static_cast<BYTE>(rng());
    ASSERT_EQ(S_OK, file.WriteAt(at, data.data(), n));
    // The model grows first so that the copy below stays in bounds.
    if (model.size() < at + n) model.resize(at + n);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
    // At steps 499, 999 and 1499 it reads back up to 100000 bytes from a random offset, which may
    // still sit in the write-behind buffer.
    if (step % 500 == 499) {
      const size_t from = rng() % model.size(), count = std::min<size_t>(model.size() - from, 100000);
      std::vector<BYTE> back(count);
      size_t got = 0;
      ASSERT_EQ(S_OK, file.ReadAt(from, back.data(), count, &got));
      ASSERT_EQ(count, got);
      ASSERT_TRUE(std::equal(back.begin(), back.end(), model.begin() + static_cast<std::ptrdiff_t>(from)));
    }
  }
  ULONGLONG size = 0;
  ASSERT_EQ(S_OK, file.Size(&size));
  EXPECT_EQ(model.size(), size);
  ASSERT_EQ(S_OK, file.Close());
  std::FILE *f = std::fopen(path, "rb");
  ASSERT_NE(nullptr, f);
  // One spare byte, so a file that is too long shows up as read > model.size().
  std::vector<BYTE> onDisk(model.size() + 1);
  const size_t read = std::fread(onDisk.data(), 1, onDisk.size(), f);
  std::fclose(f);
  std::remove(path);
  ASSERT_EQ(model.size(), read);
  onDisk.resize(read);
  EXPECT_TRUE(onDisk == model);
}

// A write that fails on the writer thread is returned by a later call and
// stays: nothing after it claims success, Close included.
TEST(StockWriteFile, ABackgroundWriteErrorIsReturnedAndStays) {
  // /dev/full fails every write for lack of space, and WriteFile reports that as ERROR_DISK_FULL.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  stock::WriteFile file;
  ASSERT_EQ(S_OK, file.Open(u"/dev/full", false));
  std::vector<BYTE> data(300000, 0x5A);
  HRESULT hr = S_OK;
  // Write-behind may accept the first blocks, so writing stops at the first failure, and a final
  // Flush brings out an error the thread still holds.
  for (ULONGLONG at = 0; at < 8 * data.size() && SUCCEEDED(hr); at += data.size())
    hr = file.WriteAt(at, data.data(), data.size());
  if (SUCCEEDED(hr)) hr = file.Flush();
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), hr);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), file.Flush());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), file.WriteAt(0, data.data(), 10));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), file.Close());
}

}  // namespace
