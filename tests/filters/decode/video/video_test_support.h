// Shared pieces of the video decoder filter's tests: elementary-stream
// splitting, the decoder's input type, ffmpeg's decoded frames as the oracle,
// PSNR, and the still-picture reference built from ffmpeg's YUV frame.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "filter_harness.h"
#include "filters/common/MpegControl.h"
#include "filters/decode/video/CMpegVideoDecoderFilter.h"
#include "media.h"
#include "tests/filters/source/source_test_support.h"

namespace videotest {

using sourcetest::ReadFileBytes;
using sourcetest::RequireMedia;
using sourcetest::WriteFileBytes;

// Every decoded picture against ffmpeg's: the bound the decoder must reach on
// intra pictures (it reaches about 65 dB on the fixtures, P and B included).
constexpr double kMinPsnr = 48.0;

// Offsets of every start code 00 00 01 xx with the given code.
inline std::vector<size_t> FindStartCodes(const std::vector<BYTE> &es, BYTE code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == code) at.push_back(i);
  return at;
}

// The stream in samples, one per picture in decode order (the first also
// holds the headers in front of the first picture).
inline std::vector<std::vector<BYTE>> SplitPictures(const std::vector<BYTE> &es) {
  std::vector<size_t> cuts = FindStartCodes(es, 0x00);
  std::vector<std::vector<BYTE>> samples;
  if (cuts.empty()) return samples;
  // Headers (GOP, sequence) in front of a picture travel with it.
  std::vector<size_t> starts{0};
  for (size_t k = 1; k < cuts.size(); ++k) {
    size_t s = cuts[k];
    // Move the cut back over a GOP / sequence header right before it.
    for (BYTE head : {BYTE(0xB8), BYTE(0xB3)}) {
      for (size_t back = cuts[k - 1] + 4; back < s; ++back)
        if (es[back] == 0 && es[back + 1] == 0 && es[back + 2] == 1 && es[back + 3] == head) {
          s = std::min(s, back);
          break;
        }
    }
    starts.push_back(s);
  }
  starts.push_back(es.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k)
    samples.emplace_back(es.begin() + static_cast<long>(starts[k]), es.begin() + static_cast<long>(starts[k + 1]));
  return samples;
}

// Picture coding type (1 I, 2 P, 3 B) of a sample that holds one picture.
inline int PictureType(const std::vector<BYTE> &sample) {
  for (size_t i = 0; i + 5 < sample.size(); ++i)
    if (sample[i] == 0 && sample[i + 1] == 0 && sample[i + 2] == 1 && sample[i + 3] == 0)
      return (sample[i + 5] >> 3) & 7;
  return 0;
}

// The decoder's input type for an elementary stream: MPEG-2 (FORMAT_MPEG2Video)
// when a sequence extension follows the header, else MPEG-1.
inline CMediaType InputTypeFor(const std::vector<BYTE> &es) {
  CMediaType mt;
  SequenceHeaderInfo info;
  std::vector<size_t> seq = FindStartCodes(es, 0xB3);
  if (seq.empty() || !ParseSequenceHeader(es.data() + seq[0], static_cast<LONG>(es.size() - seq[0]), &info)) return mt;
  const bool mpeg2 = !FindStartCodes(std::vector<BYTE>(es.begin(), es.begin() + std::min<size_t>(es.size(), 400)),
                                     0xB5)
                          .empty();
  mt.majortype = MEDIATYPE_Video;
  const ULONG header = static_cast<ULONG>(info.headerLength);
  if (mpeg2) {
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.formattype = FORMAT_MPEG2Video;
    BYTE *block = mt.AllocFormatBuffer(136 + header);
    std::memset(block, 0, 136 + header);
    auto *vi = reinterpret_cast<MPEG2VIDEOINFO *>(block);
    vi->hdr.rcSource = {0, 0, info.width, info.height};
    vi->hdr.AvgTimePerFrame = info.framePeriod;
    vi->hdr.bmiHeader.biSize = 40;
    vi->hdr.bmiHeader.biWidth = info.width;
    vi->hdr.bmiHeader.biHeight = info.height;
    vi->cbSequenceHeader = header;
    std::memcpy(block + 132, info.header, header);
  } else {
    mt.subtype = MEDIASUBTYPE_MPEG1Payload;
    mt.formattype = FORMAT_MPEGVideo;
    BYTE *block = mt.AllocFormatBuffer(96 + header);
    std::memset(block, 0, 96 + header);
    auto *vi = reinterpret_cast<MPEG1VIDEOINFO *>(block);
    vi->hdr.rcSource = {0, 0, info.width, info.height};
    vi->hdr.AvgTimePerFrame = info.framePeriod;
    vi->hdr.bmiHeader.biSize = 40;
    vi->hdr.bmiHeader.biWidth = info.width;
    vi->hdr.bmiHeader.biHeight = info.height;
    vi->cbSequenceHeader = header;
    std::memcpy(block + 96, info.header, header);
  }
  return mt;
}

// ffmpeg's decoded pictures of a file, planar YUV at the stream's chroma
// format (4:2:0 unless chroma422).
struct YuvFrames {
  int width = 0, height = 0;
  bool chroma422 = false;
  std::vector<std::vector<BYTE>> frames;  // Y, then Cb, then Cr
  size_t LumaSize() const { return static_cast<size_t>(width) * height; }
  size_t ChromaSize() const { return static_cast<size_t>(width / 2) * (chroma422 ? height : height / 2); }
  const BYTE *Y(size_t k) const { return frames[k].data(); }
  const BYTE *Cb(size_t k) const { return frames[k].data() + LumaSize(); }
  const BYTE *Cr(size_t k) const { return frames[k].data() + LumaSize() + ChromaSize(); }
};

inline YuvFrames FfmpegFrames(const std::string &path, int width, int height, bool chroma422, int maxFrames = 0) {
  YuvFrames out;
  out.width = width;
  out.height = height;
  out.chroma422 = chroma422;
  // Every decoded picture once: no frames repeated or dropped for a frame rate.
  std::string cmd = "ffmpeg -v error -i " + trellant::test::ShellQuote(path) + " -map 0:v:0 -fps_mode passthrough ";
  if (maxFrames > 0) cmd += "-frames:v " + std::to_string(maxFrames) + " ";
  cmd += std::string("-f rawvideo -pix_fmt ") + (chroma422 ? "yuv422p" : "yuv420p") + " - 2>/dev/null";
  std::string raw = RunCapture(cmd);
  const size_t frame = out.LumaSize() + 2 * out.ChromaSize();
  for (size_t at = 0; frame > 0 && at + frame <= raw.size(); at += frame)
    out.frames.emplace_back(reinterpret_cast<const BYTE *>(raw.data()) + at,
                            reinterpret_cast<const BYTE *>(raw.data()) + at + frame);
  return out;
}

inline double Psnr(const BYTE *a, const BYTE *b, size_t n, size_t strideA = 0, size_t strideB = 0, size_t rowLen = 0) {
  double sum = 0;
  size_t count = 0;
  if (!rowLen) {
    for (size_t i = 0; i < n; ++i) {
      const double d = double(a[i]) - double(b[i]);
      sum += d * d;
    }
    count = n;
  } else {
    for (size_t r = 0; r < n; ++r)
      for (size_t i = 0; i < rowLen; ++i) {
        const double d = double(a[r * strideA + i]) - double(b[r * strideB + i]);
        sum += d * d;
        ++count;
      }
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// Luma of a YUY2 picture (top-down rows of stride bytes).
inline std::vector<BYTE> LumaOfYuy2(const std::vector<BYTE> &yuy2, int width, int height, int stride) {
  std::vector<BYTE> y(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r)
    for (int x = 0; x < width; ++x) y[static_cast<size_t>(r) * width + x] = yuy2[static_cast<size_t>(r) * stride + 2 * x];
  return y;
}

// The still picture's reference: ffmpeg's YUV frame through the decoder's
// documented RGB conversion, as 24-bit bottom-up rows.
inline std::vector<BYTE> ReferenceBitmap(const YuvFrames &f, size_t k) {
  const int stride = (f.width * 3 + 3) & ~3;
  std::vector<BYTE> bmp(static_cast<size_t>(stride) * f.height, 0);
  auto clamp = [](int v) { return static_cast<BYTE>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int r = 0; r < f.height; ++r) {
    const int cr = f.chroma422 ? r : r / 2;
    BYTE *row = bmp.data() + static_cast<size_t>(f.height - 1 - r) * stride;
    for (int x = 0; x < f.width; ++x) {
      const int Y = f.Y(k)[static_cast<size_t>(r) * f.width + x];
      const int U = f.Cb(k)[static_cast<size_t>(cr) * (f.width / 2) + x / 2];
      const int V = f.Cr(k)[static_cast<size_t>(cr) * (f.width / 2) + x / 2];
      row[3 * x + 0] = clamp((64 * Y + 128 * U - 16384) >> 6);
      row[3 * x + 1] = clamp((64 * Y - 24 * U - 52 * V + 9719) >> 6);
      row[3 * x + 2] = clamp((64 * Y + 102 * V - 13107) >> 6);
    }
  }
  return bmp;
}

// PSNR of two 24-bit bitmaps of the same geometry (padding ignored).
inline double BitmapPsnr(const std::vector<BYTE> &a, const std::vector<BYTE> &b, int width, int height) {
  const int stride = (width * 3 + 3) & ~3;
  if (a.size() < static_cast<size_t>(stride) * height || b.size() < static_cast<size_t>(stride) * height) return 0;
  return Psnr(a.data(), b.data(), static_cast<size_t>(height), stride, stride, static_cast<size_t>(width) * 3);
}

}  // namespace videotest
