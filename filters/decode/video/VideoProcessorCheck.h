// What the program's start-up check asks of the processor for this build of
// the video decoder (in place of the old "processor with MMX" test).
#pragma once

// True when the processor has the instructions this build's pixel routines
// use: SSE2 on x86-64 builds; any processor for builds with the plain
// routines only.
bool VideoDecoderProcessorSupported();

// The name of what is needed, for the message when it is missing ("SSE2"),
// or null when nothing is.
const char *VideoDecoderProcessorRequirement();
