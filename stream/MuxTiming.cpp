/*
 * Turns a multiplex kind and its audio and video bit rates into pack timing parameters, then
 * combines them with stream durations and 90 kHz time stamps into start values and offsets counted
 * in packs, or in 100 ns for ComputeMuxTimingValue. Every formula shares VideoLead, the video
 * buffer's fill time. The audio terms that divide by the byte rate are left out when that rate is
 * 0. ComputeTrailingVideoBytes supplies the trailing byte count that ComputeVideoStartValue takes
 * off the buffer size.
 */
#include "stream/MuxTiming.h"

#include <algorithm>
#include <cmath>

#include "stream/Clock33.h"
#include "stream/StartCodeSearch.h"

namespace {

LONGLONG Trunc(double v) { return static_cast<LONGLONG>(std::trunc(v)); }

// trunc(P x B x 0.75 / A): the video buffer's fill time in packs.
LONGLONG VideoLead(const MuxTimingParams &p) {
  // With the kind 2 values: 1200 × 47104 × 0.75 / 2296 = 18464.11, which truncates to 18464.
  return Trunc(static_cast<double>(p.lPackTime) * p.lVideoBuffer * 0.75 / p.lVideoPayload);
}

}  // namespace

MuxTimingParams GetMuxTimingParams(DWORD kind, DWORD audioBitRate, DWORD videoBitRate) {
  MuxTimingParams p;
  if (kind == 4) {
    const float rate = static_cast<float>(static_cast<ULONGLONG>(audioBitRate) + videoBitRate) * 0.0004364906f *
                       2324.0f * 0.125f;
    p.dwMuxRate = std::max<DWORD>(280000, static_cast<DWORD>(rate));
    // At the 280000 floor this gives 209160000 / 280000 = 747 per pack.
    p.lPackTime = static_cast<LONG>(209160000u / p.dwMuxRate);
    p.lVideoBuffer = 147456;
    p.lVideoPayload = 2291;
    p.lAudioPayload = 2296;
  } else {
    p.dwMuxRate = 176400;
    p.lPackTime = 1200;
    p.lVideoBuffer = 47104;
    p.lVideoPayload = 2296;
    p.lAudioPayload = 2279;
  }
  return p;
}

LONGLONG ComputeVideoStartValue(const MuxTimingParams &p, float videoSeconds, LONGLONG trailingBytes) {
  const float lead = static_cast<float>(VideoLead(p)) + videoSeconds * 90000.0f;
  const LONGLONG drain =
      Trunc(static_cast<float>(p.lVideoBuffer - p.lVideoPayload - trailingBytes) * 90000.0f /
            static_cast<float>(p.dwMuxRate) / static_cast<float>(p.lPackTime));
  return Trunc(lead / static_cast<float>(p.lPackTime) - static_cast<float>(drain));
}

LONGLONG ComputeAudioStartValue(const MuxTimingParams &p, DWORD audioBitRate, double audioSeconds) {
  const DWORD d = audioBitRate / 8;
  if (d == 0) return 0;
  const float g = static_cast<float>(audioSeconds) * 90000.0f;
  // For 224000 bit/s with the kind 2 values: d = 28000, frame = trunc(2279 × 90000 / 56000) = 3662
  // and buffer = trunc(368640000 / 28000) = 13165.
  const LONGLONG frame = Trunc(static_cast<float>(p.lAudioPayload) * 90000.0f / static_cast<float>(2 * d));
  const LONGLONG buffer = Trunc(368640000.0f / static_cast<float>(d));
  const LONGLONG sum = Trunc(static_cast<float>(VideoLead(p)) + g - static_cast<float>(frame) + static_cast<float>(buffer));
  return Trunc(static_cast<double>(sum) / p.lPackTime);
}

LONGLONG ComputeMuxTimingOffset(const MuxTimingParams &p, DWORD audioBitRate, LONGLONG time1, LONGLONG time2) {
  if (time1 == time2) return 0;
  const DWORD m = audioBitRate / 8;
  const LONGLONG u = VideoLead(p);
  LONGLONG v = 0, w = 0;
  if (m > 0) {
    v = Trunc(static_cast<float>(p.lAudioPayload) * 90000.0f / static_cast<float>(2 * m));
    w = Trunc(368640000.0f / static_cast<float>(m));
  }
  // Integer division truncates toward zero, so a negative sum is rounded up rather than down.
  return (u + w + time2 - v - time1) / p.lPackTime;
}

LONGLONG ComputeMuxTimingValue(const MuxTimingParams &p, DWORD audioBitRate, LONGLONG n) {
  const DWORD d = audioBitRate / 8;
  LONGLONG g = n * p.lPackTime - VideoLead(p);
  if (d > 0)
    g += Trunc(static_cast<float>(p.lAudioPayload) * 90000.0f / static_cast<float>(d * 2)) -
         Trunc(368640000.0f / static_cast<float>(d));
  // Scales the 90 kHz count by 10,000,000 / 90,000 into the 100 ns unit.
  return static_cast<LONGLONG>(static_cast<float>(g) * 111.111115f);
}

LONGLONG ComputeTrailingVideoBytes(CBufferedStream *reader, BYTE videoStreamId, LONGLONG lastPackPos) {
  if (!reader || lastPackPos < 0) return 0;
  if (reader->Seek(lastPackPos + 1, 0) < 0) return 0;
  while (SeekToStartCodeBackward(reader, MakeStartCode(0xBA), false)) {
    const LONGLONG packPos = reader->Tell() - 4;
    reader->Seek(packPos, 0);
    LONGLONG pts, dts;
    // Packs whose video time stamp is missing or not positive are passed by. The first pack that
    // has one starts the count, and every video payload from there to the end of the data is
    // summed.
    if (ReadPackTimestamps(reader, videoStreamId, &pts, &dts) && pts != NO_TIMESTAMP && pts > 0) {
      LONGLONG sum = 0;
      for (;;) {
        const LONGLONG n = ReadStreamPayloadFromPacks(reader, nullptr, 0, videoStreamId, &pts, &dts);
        if (n <= 0) break;
        sum += n;
      }
      if (sum > 0) return sum;
    }
    // Steps one byte before this pack so that the next backward search finds an earlier one. At
    // the file start the walk ends and 0 is returned.
    if (packPos <= 0 || reader->Seek(packPos - 1, 0) < 0) break;
  }
  return 0;
}
