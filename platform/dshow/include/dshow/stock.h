// Classes of the stock filters that the platform's own uuids do not name.
//
// The stock filters (file reader, File Writer, null renderer, WAV parser, MPEG
// audio decoder) use the platform's CLSIDs from dshow/uuids.h. Two more live
// here: the WAV writer, under the CLSID of the SDK sample it re-creates, and
// the PCM converter, which the platform provides through its audio compressor
// wrapper and which is registered here in the audio compressor category under
// the friendly name "PCM".
#pragma once

#include "win32/types.h"

// "WAV Dest": audio in, a RIFF WAVE byte stream out (for the File Writer).
DEFINE_GUID(CLSID_WavDest, 0x3C78B8E2, 0x6C4D, 0x11D1, 0xAD, 0xE2, 0x00, 0x00, 0xF8, 0x75, 0x4B, 0x99);

// The PCM converter (sample rate, channels, sample format).
DEFINE_GUID(CLSID_PcmConverter, 0xF32CD542, 0x7AC1, 0x4D91, 0xB2, 0x4E, 0xB7, 0x1B, 0xB5, 0x53, 0x51, 0x02);

// Friendly name of the PCM converter in CLSID_AudioCompressorCategory.
#define PCM_CONVERTER_FRIENDLY_NAME u"PCM"
