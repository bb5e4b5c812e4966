// The server's class table, the filter's registration data and the exports.
#include "com/com.h"
#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/demux/Calvadex.h"

namespace {

// Input types; the 6 in sudPins' input entry must match this array's length, or registration reads
// past it or drops types.
const AMOVIESETUP_MEDIATYPE sudInTypes[] = {
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}, {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT},
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},   {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1Video},
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1VideoCD},  {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1Audio},
};
// Video output types, two, matching the 2 in sudPins' video entry.
const AMOVIESETUP_MEDIATYPE sudVideoTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
};
// Audio output types, three, matching the 3 in sudPins' audio entry.
const AMOVIESETUP_MEDIATYPE sudAudioTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DVD_LPCM_AUDIO},
};

// Each pin lists name, rendered, output, zero allowed, many allowed, connects-to filter and pin,
// then its type count and types; both outputs may go unconnected and may be many.
const AMOVIESETUP_PIN sudPins[] = {
    {u"Input", FALSE, FALSE, FALSE, TRUE, &CLSID_NULL, nullptr, 6, sudInTypes},
    {u"Video Output", FALSE, TRUE, TRUE, TRUE, &CLSID_NULL, nullptr, 2, sudVideoTypes},
    {u"Audio Output", FALSE, TRUE, TRUE, TRUE, &CLSID_NULL, nullptr, 3, sudAudioTypes},
};

// Created by CLSID only: the merit keeps intelligent connect from choosing it.
const AMOVIESETUP_FILTER sudCalvadex = {&CLSID_Calvadex, u"Quorbelline Calvadex", MERIT_DO_NOT_USE, 3, sudPins};

}  // namespace

// The one template carries sudCalvadex, so registration writes the pins above.
const CFactoryTemplate g_Templates[] = {
    {u"Quorbelline Calvadex", &CLSID_Calvadex, Calvadex::CreateInstance, nullptr, &sudCalvadex},
};
// Derived from the array, so adding a template needs no change here.
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()
