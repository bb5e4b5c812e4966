// The analyser's DVD attribute lookup and multiplex timing estimates, over
// the title-set reader and the timing formulas.
#include <memory>

#include "stream/CDvdTitleSet.h"
#include "stream/MpegInformation.h"
#include "stream/MuxTiming.h"

// Finds the DVD attributes by the record's place among streams of its own kind: with records
// video, audio, audio and streamIndex 2, one audio precedes it, so audio attribute 1 is asked for.
// Returns -1 without a path, when the title set fails to open, for an index past the list, or for
// a record that is neither video nor audio.
int CMpegInformation::GetDvdStreamAttributes(void *out, int streamIndex) {
  if (!m_pwszPath) return -1;
  CDvdTitleSet titleSet;
  if (FAILED(titleSet.Open(m_pwszPath))) return -1;
  int videos = 0, audios = 0;
  for (int i = 0; i < GetStreamCount(); ++i) {
    const MPEGSTREAMINFO *record = GetStream(i);
    if (i == streamIndex) {
      if (IsVideoStream(record)) return titleSet.GetStreamAttributes(out, DVD_ATTR_VIDEO, videos);
      if (IsAudioStream(record)) return titleSet.GetStreamAttributes(out, DVD_ATTR_AUDIO, audios);
      return -1;
    }
    if (IsVideoStream(record)) ++videos;
    if (IsAudioStream(record)) ++audios;
  }
  return -1;
}

namespace {

// A null record counts as rate 0, so a missing audio or video stream feeds 0 into the timing
// parameters.
DWORD BitRateOf(const MPEGSTREAMINFO *record) { return record ? record->dwBitRate : 0; }

}  // namespace

LONGLONG CMpegInformation::GetTrailingVideoBytes() {
  // Only system and program streams have packs to measure; every other kind gives 0.
  if (m_dwPacketType != MPEG_STREAM_SYSTEM && m_dwPacketType != MPEG_STREAM_PROGRAM) return 0;
  const MPEGSTREAMINFO *video = GetStream(GetFirstVideoIndex());
  // A negative last pack position means the video's end was never found, so there is nothing to
  // measure from.
  if (!video || video->llLastPackPos < 0) return 0;
  // A reader of its own, so no caller's reader is moved; unique_ptr deletes it on return.
  std::unique_ptr<CBufferedStream> reader(CreateReader());
  if (!reader) return 0;
  return ComputeTrailingVideoBytes(reader.get(), static_cast<BYTE>(video->dwStreamId & 0xFF), video->llLastPackPos);
}

LONGLONG CMpegInformation::GetVideoStartValue() {
  int index = GetFirstVideoIndex();
  if (index < 0) return 0;
  MuxTimingParams p = GetMuxTimingParams(m_dwPacketType, BitRateOf(GetStream(GetFirstAudioIndex())),
                                         BitRateOf(GetStream(index)));
  // The duration is narrowed to float for the start value formula.
  float seconds = static_cast<float>(GetStreamDuration(index));
  return ComputeVideoStartValue(p, seconds, GetTrailingVideoBytes());
}

LONGLONG CMpegInformation::GetAudioStartValue() {
  int index = GetFirstAudioIndex();
  if (index < 0) return 0;
  DWORD audioRate = BitRateOf(GetStream(index));
  MuxTimingParams p = GetMuxTimingParams(m_dwPacketType, audioRate, BitRateOf(GetStream(GetFirstVideoIndex())));
  return ComputeAudioStartValue(p, audioRate, GetStreamDuration(index));
}

LONGLONG CMpegInformation::GetMuxStartValue() {
  LONGLONG video = GetVideoStartValue();
  LONGLONG audio = GetAudioStartValue();
  return video > audio ? video : audio;
}

LONGLONG CMpegInformation::GetMuxTimingOffset(LONGLONG time1, LONGLONG time2) {
  // Converts 100 ns units to 90 kHz: 10,000,000 (one second) * 9 / 1000 = 90,000. Times that
  // truncate to the same tick give 0 at once.
  LONGLONG t1 = time1 * 9 / 1000, t2 = time2 * 9 / 1000;
  if (t1 == t2) return 0;
  // Runs the extent search before the rates and the offset are computed.
  FindAllExtents();
  DWORD audioRate = BitRateOf(GetStream(GetFirstAudioIndex()));
  MuxTimingParams p = GetMuxTimingParams(m_dwPacketType, audioRate, BitRateOf(GetStream(GetFirstVideoIndex())));
  return ComputeMuxTimingOffset(p, audioRate, t1, t2);
}

LONGLONG CMpegInformation::GetMuxTimingValue(LONGLONG n) {
  DWORD audioRate = BitRateOf(GetStream(GetFirstAudioIndex()));
  MuxTimingParams p = GetMuxTimingParams(m_dwPacketType, audioRate, BitRateOf(GetStream(GetFirstVideoIndex())));
  return ComputeMuxTimingValue(p, audioRate, n);
}
