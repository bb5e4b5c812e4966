// The one place that picks the pixel routines.
#include "filters/decode/video/core/VideoDsp.h"

void FillPlainPrediction(VideoDspFunctions *f);

const VideoDspFunctions &PlainVideoDsp() {
  // Built once, on the first call, by the function-local static rule; every later call returns the
  // same set.
  static const VideoDspFunctions f = [] {
    VideoDspFunctions v{};
    FillPlainPrediction(&v);
    // Every mode 0..11 gets both chroma layouts; a mode PlainPackRow does not map gets nullptr.
    for (int mode = 0; mode < 12; ++mode) {
      v.packRow[mode][0] = PlainPackRow(mode, false);
      v.packRow[mode][1] = PlainPackRow(mode, true);
    }
    return v;
  }();
  return f;
}

bool VideoDspHasSse2() {
#if TRELLANT_VIDEO_SSE2
  return __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

const VideoDspFunctions &SelectVideoDsp(VideoDspPath path) {
#if TRELLANT_VIDEO_SSE2
  // SSE2 is used only when the caller did not ask for Plain and the CPU reports SSE2 at run time;
  // otherwise the plain set is returned.
  if (path != VideoDspPath::Plain && VideoDspHasSse2()) return Sse2VideoDsp();
#else
  (void)path;
#endif
  return PlainVideoDsp();
}
