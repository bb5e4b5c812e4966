// Small services shared by several parts of the program: the stream
// records' memory (the stream library's FreeMpegStreamInfo and
// FreeMpegStreams, one implementation for filters and program), the names
// of DVD languages and float rounding for the skinned controls.
//
// The video renderer's DirectDraw surface report has no equivalent here:
// the renderer draws through Qt and has no DirectDraw surface.
#pragma once

#include "stream/MpegStreamInfo.h"
#include "win32/types.h"

// The English name of the language code at offset 2 of a DVD audio
// attribute block (either case); null when the code is unknown. Constant
// texts.
const char *FindLanguageName(const char *attributes);
// The DVD language table: count and the i-th code and name.
int DvdLanguageCount();
const char *DvdLanguageCode(int i);
const char *DvdLanguageNameAt(int i);

// Nearest integer, halves away from zero.
int RoundToInt(float value);
