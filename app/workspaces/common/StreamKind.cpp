#include "StreamKind.h"

#include "dshow/uuids.h"
#include "filters/common/GraphHelpers.h"

DWORD MediaTypeToStreamKind(const AM_MEDIA_TYPE *mt) {
  if (!mt) return skUnknown;
  DWORD kind = mediatype::IsMpegVideoType(mt) ? skMpegVideo : skUnknown;
  if (!mediatype::IsMpegAudioType(mt) && !mediatype::IsDvdAudioType(mt)) return kind;
  // An audio type: MPEG audio unless its subtype names a DVD audio kind.
  kind = skMpegAudio;
  if (mt->subtype == MEDIASUBTYPE_DOLBY_AC3) kind = skAc3;
  if (mt->subtype == MEDIASUBTYPE_DTS) kind = skDts;
  if (mt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) kind = skLpcm;
  if (mt->subtype == MEDIASUBTYPE_PCM) kind = skPcm;
  return kind;
}
