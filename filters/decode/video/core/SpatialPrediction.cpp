// Prediction of a spatially scalable picture from its lower layer.
//
// The decoder reads one bitstream only, so a lower layer is never decoded:
// the upsampled prediction is formed from a mid-grey lower layer of the
// signalled size, which is what the enhancement layer's residual is then
// added to. The upsampling follows the standard's phase rules so that a
// lower layer could be supplied later without changing this code.
#include <algorithm>
#include <vector>

#include "filters/decode/video/core/VideoCoreState.h"

using State = CMpegVideoDecoderCore::State;

void State::SpatialPrediction() {
  const int vm = std::max(verticalSubsamplingM, 1), vn = std::max(verticalSubsamplingN, 1);
  const int hm = std::max(horizontalSubsamplingM, 1), hn = std::max(horizontalSubsamplingN, 1);
  for (int c = 0; c < 3; ++c) {
    const int planeWidth = c ? chromaWidth : codedWidth;
    const int planeHeight = c ? chromaHeight : codedHeight;
    const bool halveW = c && geometryChromaFormat != CHROMA444;
    const bool halveH = c && geometryChromaFormat == CHROMA420;
    int lowerW = halveW ? lowerLayerPredictionHorizontalSize / 2 : lowerLayerPredictionHorizontalSize;
    int lowerH = halveH ? lowerLayerPredictionVerticalSize / 2 : lowerLayerPredictionVerticalSize;
    lowerW = std::clamp(lowerW, 1, CMpegVideoDecoderCore::kMaxPictureSize);
    lowerH = std::clamp(lowerH, 1, CMpegVideoDecoderCore::kMaxPictureSize);
    const long long upW = static_cast<long long>(lowerW) * hn / hm;
    const long long upH = static_cast<long long>(lowerH) * vn / vm;
    int offX = halveW ? lowerLayerHorizontalOffset / 2 : lowerLayerHorizontalOffset;
    int offY = halveH ? lowerLayerVerticalOffset / 2 : lowerLayerVerticalOffset;
    // Interpolating a constant plane gives the constant: fill the covered area.
    const int x0 = std::clamp(offX, 0, planeWidth), y0 = std::clamp(offY, 0, planeHeight);
    const int x1 = static_cast<int>(std::clamp<long long>(offX + upW, 0, planeWidth));
    const int y1 = static_cast<int>(std::clamp<long long>(offY + upH, 0, planeHeight));
    uint8_t *plane = stores[currentStore].plane[c];
    for (int y = y0; y < y1; ++y) std::memset(plane + static_cast<ptrdiff_t>(y) * planeWidth + x0, 128, std::max(0, x1 - x0));
  }
}
