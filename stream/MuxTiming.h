// Start values and timing offsets that a VCD (MPEG-1 system stream) or SVCD
// (MPEG-2 program stream) multiplex needs so that the decoder buffers
// neither overflow nor run dry. The analyser's GetVideoStartValue,
// GetAudioStartValue, GetMuxTimingOffset and GetMuxTimingValue feed these
// formulas with the file's first video and audio stream.
//
// A bit rate of 0 (variable or free format) cannot time an audio stream: the
// audio terms that divide by it are left out.
#pragma once

#include "stream/CBufferedStream.h"
#include "stream/MpegStreamInfo.h"

struct MuxTimingParams {
  DWORD dwMuxRate;      // R, bytes per second
  LONG lPackTime;       // P, 90 kHz per pack
  LONG lVideoBuffer;    // B
  LONG lVideoPayload;   // A, video payload per pack
  LONG lAudioPayload;   // H, audio payload per pack
};

// Kind 4 (SVCD) parameters for kind 4, kind 2 (VCD) parameters for any other
// kind. The bit rates only matter for kind 4.
MuxTimingParams GetMuxTimingParams(DWORD kind, DWORD audioBitRate, DWORD videoBitRate);

// videoSeconds: the video duration in seconds; trailingBytes: the video
// payload after the last timed video packet.
LONGLONG ComputeVideoStartValue(const MuxTimingParams &p, float videoSeconds, LONGLONG trailingBytes);
// audioSeconds: the audio duration in seconds. 0 when the bit rate is 0.
LONGLONG ComputeAudioStartValue(const MuxTimingParams &p, DWORD audioBitRate, double audioSeconds);
// time1, time2 in 90 kHz. 0 when equal. Without an audio bit rate the audio
// terms are left out.
LONGLONG ComputeMuxTimingOffset(const MuxTimingParams &p, DWORD audioBitRate, LONGLONG time1, LONGLONG time2);
// In 100 ns. Without an audio bit rate the audio terms are left out.
LONGLONG ComputeMuxTimingValue(const MuxTimingParams &p, DWORD audioBitRate, LONGLONG n);

// The video payload bytes from the last video packet with a time stamp to the
// end of the data, found by walking packs backward from lastPackPos.
LONGLONG ComputeTrailingVideoBytes(CBufferedStream *reader, BYTE videoStreamId, LONGLONG lastPackPos);
