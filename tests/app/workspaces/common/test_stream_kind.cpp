// The stream-kind bit of a connection's media type, over every kind the
// save dialogs' stream lists tell apart and the types they must not take.
#include <gtest/gtest.h>

#include "StreamKind.h"
#include "dshow/uuids.h"

namespace {

// One row of the table: a label for failure messages, the two GUIDs to set, and the kind expected
// back.
struct Case {
  const char *name;
  GUID major, subtype;
  DWORD kind;
};

TEST(StreamKind, MediaTypesMapToTheMultiplexersKinds) {
  // Each accepted kind is paired with its subtypes. The unknown rows show that a subtype counts
  // only under its own major type, and that MPEG-2 audio and stream types are refused.
  const Case cases[] = {
      {"MPEG-1 video", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Video, skMpegVideo},
      {"MPEG-1 video payload", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, skMpegVideo},
      {"MPEG-2 video", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, skMpegVideo},
      {"MPEG audio payload", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, skMpegAudio},
      {"MPEG-1 audio (WAVE_FORMAT_MPEG)", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, skMpegAudio},
      {"MP3", MEDIATYPE_Audio, MEDIASUBTYPE_MP3, skMpegAudio},
      {"AC-3", MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, skAc3},
      {"DVD LPCM", MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO, skLpcm},
      {"PCM", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, skPcm},
      {"DTS", MEDIATYPE_Audio, MEDIASUBTYPE_DTS, skDts},
      // Kinds the multiplexer does not take.
      {"MPEG-2 audio", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, skUnknown},
      {"uncompressed video", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, skUnknown},
      {"AC-3 subtype under a video major type", MEDIATYPE_Video, MEDIASUBTYPE_DOLBY_AC3, skUnknown},
      {"MPEG video subtype under an audio major type", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_VIDEO, skUnknown},
      {"program stream", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, skUnknown},
  };
  for (const Case &c : cases) {
    // Only the major type and subtype are set; every other field stays zeroed, so the mapping here
    // depends on those two GUIDs alone.
    AM_MEDIA_TYPE mt{};
    mt.majortype = c.major;
    mt.subtype = c.subtype;
    EXPECT_EQ(c.kind, MediaTypeToStreamKind(&mt)) << c.name;
  }
  // A null media type gives `skUnknown` rather than failing.
  EXPECT_EQ(static_cast<DWORD>(skUnknown), MediaTypeToStreamKind(nullptr));
}

}  // namespace
