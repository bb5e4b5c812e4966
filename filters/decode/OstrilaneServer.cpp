// The Ostrilane server: its class-factory table and the four exports.
#include "dshow/factory.h"

#if OSTRILANE_VIDEO
#include "filters/decode/video/OstrilaneVideoTemplates.h"
#endif
#if OSTRILANE_AUDIO
#include "filters/decode/audio/OstrilaneAudioTemplates.h"
#endif

CFactoryTemplate g_Templates[] = {
#if OSTRILANE_VIDEO
    OSTRILANE_VIDEO_TEMPLATES
#endif
#if OSTRILANE_AUDIO
    OSTRILANE_AUDIO_TEMPLATES
#endif
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

DSHOW_SERVER_EXPORTS()
