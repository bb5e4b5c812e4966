// The video decoder's entries in Ostrilane's class-factory table, and its
// registration data. The server includes this file once.
#pragma once

#include "dshow/factory.h"
#include "filters/decode/video/CMpegVideoDecoderFilter.h"

inline const AMOVIESETUP_MEDIATYPE sudMpegVideoInputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
};
inline const AMOVIESETUP_MEDIATYPE sudMpegVideoOutputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL},
};
inline const AMOVIESETUP_PIN sudMpegVideoPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegVideoInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, sudMpegVideoOutputTypes},
};
inline const AMOVIESETUP_FILTER sudMpegVideoDecoder = {&CLSID_MPEGVIDEO_DECODER, u"Quorbelline MPEG Video Decoder",
                                                       0x200000, 2, sudMpegVideoPins};

// The WAV writer keeps its CLSID in the graph layer's server (Quartzite):
// callers create it by CLSID only.
#define OSTRILANE_VIDEO_TEMPLATES                                                                   \
  {u"Quorbelline MPEG Video Decoder", &CLSID_MPEGVIDEO_DECODER, CMpegVideoDecoderFilter::CreateInstance, \
   nullptr, &sudMpegVideoDecoder},
