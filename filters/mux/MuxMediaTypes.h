// Media-type tests of the multiplexer's inputs: which elementary streams it
// takes and of which kind each is.
#pragma once

#include "dshow/mediatypes.h"
#include "filters/mux/CMuxStream.h"
#include "filters/mux/MuxControl.h"

namespace muxtypes {

// MEDIATYPE_Video with MPEG-1 payload, MPEG-1 video or MPEG-2 video.
bool IsMpegVideoType(const AM_MEDIA_TYPE *mt);
// MEDIATYPE_Audio with MPEG-1 payload, WAVE_FORMAT_MPEG or MP3.
bool IsMpegAudioType(const AM_MEDIA_TYPE *mt);
// MEDIATYPE_Audio with AC-3, DVD LPCM, PCM or DTS.
bool IsDvdAudioType(const AM_MEDIA_TYPE *mt);
// The input kind of a media type; MUXKIND_NONE for anything else.
DWORD GetStreamKind(const AM_MEDIA_TYPE *mt);

// The format block of a video type as the fields all four video formats
// share (VIDEOINFOHEADER up to AvgTimePerFrame), or null when the type has
// none or too few bytes for its format type.
const VIDEOINFOHEADER *GetVideoInfo(const AM_MEDIA_TYPE *mt);
// The WAVEFORMATEX of an audio type, or null without one.
const WAVEFORMATEX *GetWaveFormat(const AM_MEDIA_TYPE *mt);

// Whether an input pin accepts the type: MPEG video with a positive frame
// time; MPEG audio, AC-3, DTS with a WAVEFORMATEX of nonzero rates; LPCM
// with 16, 20 or 24 bits, 1 to 8 channels at 48 or 96 kHz; PCM only in the
// layouts that convert to DVD LPCM exactly. S_OK or E_INVALIDARG.
HRESULT CheckInputType(const AM_MEDIA_TYPE *mt);

}  // namespace muxtypes
