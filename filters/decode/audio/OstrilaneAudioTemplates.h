// The DVD audio decoder's entries in the Ostrilane server's class table.
#pragma once

#include "filters/decode/audio/CDvdAudioDecoderFilter.h"

#define OSTRILANE_AUDIO_TEMPLATES                                                                   \
  {u"Quorbelline DVD Audio Decoder", &CLSID_DvdAudioDecoder, CDvdAudioDecoderFilter::CreateInstance, \
   nullptr, &sudDvdAudioDecoder},
