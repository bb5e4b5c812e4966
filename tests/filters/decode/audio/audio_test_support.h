// Helpers for the DVD audio decoder's tests: fixtures, a reference decoder
// that calls the system liba52 and libdca directly, and the decoder filter
// driven through the filter harness.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filter_harness.h"
#include "filters/decode/audio/CDvdAudioDecoderFilter.h"
#include "media.h"

namespace audiotest {

using Bytes = std::vector<BYTE>;
using Pcm = std::vector<int16_t>;

inline Bytes ReadFile(const std::string &path) { return trellant::test::ReadFileBytes(path); }

// 16-bit little-endian PCM bytes as samples.
inline Pcm ToPcm(const Bytes &bytes) {
  Pcm pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return pcm;
}

// A folder of fixtures made by ffmpeg for this test program (made once per
// run, removed at exit): `Fixture("ac3_mono.ac3")` and so on. Empty when
// ffmpeg failed.
std::string Fixture(const std::string &name);
std::string TempDir();

// One frame of an elementary stream, as the reference decoder saw it.
struct RefFrame {
  size_t offset = 0, size = 0;
  Pcm pcm;  // interleaved stereo
};

// Every frame of an AC-3 stream decoded by liba52 with the decoder's
// parameters (mono or Dolby Surround stereo, level 1.0, bias 384.0, default
// dynamic range compression), the samples taken as (x - 384) x 32768.
std::vector<RefFrame> ReferenceAc3(const Bytes &stream);
// Every frame of a DTS stream decoded by libdca (mono or stereo, level 1.0,
// bias 0), x 32767 truncated.
std::vector<RefFrame> ReferenceDts(const Bytes &stream);
Pcm Concat(const std::vector<RefFrame> &frames);

// The decoder filter between a test source and a test sink.
class DecoderRun {
 public:
  // subtype with a WAVEFORMATEX of rate, channels and bits.
  DecoderRun(const GUID &subtype, DWORD rate = 48000, WORD channels = 2, WORD bits = 0);
  ~DecoderRun();
  HRESULT connectResult = E_FAIL;
  CDvdAudioDecoderFilter *filter = nullptr;
  harness::FilterHarness *h = nullptr;

  // Delivers `data` in pieces of `chunk` bytes (each a sync point with the
  // time given by `time`, when set), then end of stream.
  void Feed(const Bytes &data, size_t chunk, bool withTimes = false, REFERENCE_TIME firstTime = 0,
            REFERENCE_TIME step = 0);
  HRESULT Deliver(const Bytes &data, const REFERENCE_TIME *start = nullptr, bool sync = true,
                  bool discontinuity = false);
  std::vector<harness::ReceivedSample> Samples() { return h->sink->Samples(); }
  Bytes Output();  // every byte received, in order
};

CMediaType AudioType(const GUID &subtype, DWORD rate, WORD channels, WORD bits);

// Byte offsets of the AC-3 frames of an elementary stream.
std::vector<size_t> Ac3FrameOffsets(const Bytes &stream);

}  // namespace audiotest
