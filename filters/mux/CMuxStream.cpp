/*
 * Clears an input's run state, reads the sample width from its LPCM header, and builds the store
 * that will buffer its data. CreateStore calls Clear first, so any earlier store and STD units are
 * dropped. The new store is then chosen from the kind and format fields set at connection time.
 */
#include "filters/mux/CMuxStream.h"

#include "filters/common/StreamHelpers.h"
#include "filters/mux/CAudioStreamParsers.h"

void CMuxStream::Clear() {
  pVideoStore = nullptr;
  pStore.reset();
  stdUnits.clear();
  bEndOfStream = 0;
  bFinished = 0;
  ullBytesWritten = 0;
  llStdFullness = 0;
  dwLpcmFrameCounter = 0;
  llPts = llDts = MUX_NO_TIME;
  bRefused = 0;
}

int CMuxStream::LpcmBitsPerSample() const {
  // The top two bits of the first header byte pick the width: for 0x80, 0x80 >> 6 is 2, giving 24
  // bits; the value 3 names no width and yields 0.
  switch (abLpcmHeader[0] >> 6) {
    case 0:
      return 16;
    case 1:
      return 20;
    case 2:
      return 24;
    default:
      return 0;
  }
}

HRESULT CMuxStream::CreateStore(const MuxSettings &settings) {
  Clear();
  if (dwKind == MUXKIND_MPEG_VIDEO) {
    // Without a frame duration the video parser has no time base, so no store is made.
    if (llAvgTimePerFrame <= 0) return S_FALSE;
    auto video = std::make_unique<CVideoStreamParser>(MUX_STORE_MEMORY, llAvgTimePerFrame);
    if (settings.DvdNavigation()) {
      video->SetInsertHeaders(true);
      video->SetRepeatHeaders(true);
    }
    video->SetVideoOption(settings.bVideoOption != 0);
    // The raw pointer is taken before the move empties `video`; pVideoStore then aliases the store
    // that pStore owns.
    pVideoStore = video.get();
    pStore = std::move(video);
    return S_OK;
  }
  if (!IsMuxAudioKind(dwKind) || !bHasWaveFormat || wfx.nSamplesPerSec == 0) return S_FALSE;
  switch (dwKind) {
    case MUXKIND_MPEG_AUDIO:
      pStore = std::make_unique<CMpegAudioStreamParser>(MUX_STORE_MEMORY);
      break;
    case MUXKIND_AC3:
      pStore = std::make_unique<CAc3StreamParser>(MUX_STORE_MEMORY);
      break;
    case MUXKIND_DTS:
      pStore = std::make_unique<CDtsStreamParser>(MUX_STORE_MEMORY);
      break;
    default: {
      // PCM is converted to the DVD layout as it is written; a layout that
      // cannot be converted is refused rather than written corrupted. DVD
      // LPCM arrives in its own layout and only has to be cut at groups.
      const int bits = wfx.wBitsPerSample, channels = wfx.nChannels;
      if (dwKind == MUXKIND_PCM ? !IsPcmConvertibleToDvdLpcm(bits, channels)
                                : DvdLpcmGroupBytes(bits, channels) <= 0)
        return E_INVALIDARG;
      // Block bytes are block align times the samples in 150 ticks of 90 kHz: at 48000 Hz with
      // 4-byte frames, 600 * 48000 / 90000 = 320.
      const LONG block = MuxMulDiv(static_cast<LONG>(wfx.nBlockAlign) * 150, static_cast<LONG>(wfx.nSamplesPerSec),
                                   90000);
      pStore = std::make_unique<CLpcmStreamParser>(MUX_STORE_MEMORY, block, dwBitRate);
      break;
    }
  }
  return S_OK;
}
