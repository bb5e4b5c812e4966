// The stream-kind bit of a pin connection's media type: the bits the save
// dialogs' stream lists use for icons, colours and rules, the same values as
// the multiplexer's stream kinds.
#pragma once

#include "dshow/interfaces.h"

enum TStreamKindBit : DWORD {
  skUnknown = 0,
  skMpegAudio = 1,
  skMpegVideo = 2,
  skAc3 = 4,
  skLpcm = 8,
  skPcm = 16,
  skDts = 32,
};

// One bit, or 0 for anything the multiplexer does not take (MPEG-2 audio,
// uncompressed video, a null type).
DWORD MediaTypeToStreamKind(const AM_MEDIA_TYPE *mt);
