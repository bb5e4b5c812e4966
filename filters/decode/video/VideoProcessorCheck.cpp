#include "filters/decode/video/VideoProcessorCheck.h"

#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

#if defined(__x86_64__) || defined(_M_X64)
bool VideoDecoderProcessorSupported() { return VideoDspHasSse2(); }
const char *VideoDecoderProcessorRequirement() { return "SSE2"; }
#else
bool VideoDecoderProcessorSupported() { return true; }
const char *VideoDecoderProcessorRequirement() { return nullptr; }
#endif
