// Which disc formats (VCD, SVCD, DVD) the streams of a filter's output pins
// conform to, judged from their media types and the container kind.
#pragma once

#include "dshow/interfaces.h"
#include "stream/MpegStreamInfo.h"

// Single media-type tests. Each also requires the format type and enough
// format bytes for the fields it reads.
bool IsVcdVideoType(const AM_MEDIA_TYPE *mt);
bool IsSvcdVideoType(const AM_MEDIA_TYPE *mt);
bool IsDvdVideoType(const AM_MEDIA_TYPE *mt);
bool IsVcdAudioType(const AM_MEDIA_TYPE *mt);
bool IsSvcdAudioType(const AM_MEDIA_TYPE *mt);
bool IsDvdAudioType(const AM_MEDIA_TYPE *mt);

// Whole sets of types: exactly one video and at most one (VCD), two (SVCD)
// or eight (DVD) audio streams, every type passing that format's tests. An
// empty set conforms to nothing.
bool IsVcdCompliant(const AM_MEDIA_TYPE *const *types, int count);
bool IsSvcdCompliant(const AM_MEDIA_TYPE *const *types, int count);
bool IsDvdCompliant(const AM_MEDIA_TYPE *const *types, int count);
// DISC_COMPLIANCE_VCD | _SVCD | _DVD bits of the three tests.
DiscComplianceMask GetDiscCompliance(const AM_MEDIA_TYPE *const *types, int count);

// The first type a pin offers that is MPEG video (MPEG-1 payload, MPEG-2
// video) or audio (MPEG-1 payload, AC-3, DTS, LPCM, PCM); null when it
// offers none. The caller frees it (DeleteMediaType).
AM_MEDIA_TYPE *FirstMpegMediaType(IPin *pin);

// For output pins 0, 1, 2 ...: the first offered type that is MPEG video,
// MPEG audio, AC-3, DTS, LPCM or PCM (a pin without one makes the result 0);
// the mask of those types, then narrowed by the filter's container kind
// (MPEGCTRL_PROPERTY_CONTAINER_TYPE; a failed query counts as 0): VCD needs
// an MPEG-1 system stream, SVCD and DVD a program stream.
DiscComplianceMask GetFilterDiscCompliance(IBaseFilter *filter);
