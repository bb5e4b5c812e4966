/*
 * Classifies the media types offered to the multiplexer's inputs and extracts their format blocks.
 * The kind tests look only at major type and subtype. CheckInputType adds the format checks a
 * stream needs before it is accepted; it relies on GetVideoInfo and GetWaveFormat, which return
 * null instead of a short or mismatched block.
 */
#include "filters/mux/MuxMediaTypes.h"

#include "filters/common/StreamHelpers.h"

namespace muxtypes {

bool IsMpegVideoType(const AM_MEDIA_TYPE *mt) {
  return mt && mt->majortype == MEDIATYPE_Video &&
         (mt->subtype == MEDIASUBTYPE_MPEG1Payload || mt->subtype == MEDIASUBTYPE_MPEG1Video ||
          mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO);
}

bool IsMpegAudioType(const AM_MEDIA_TYPE *mt) {
  return mt && mt->majortype == MEDIATYPE_Audio &&
         (mt->subtype == MEDIASUBTYPE_MPEG1Payload || mt->subtype == MEDIASUBTYPE_MPEG1AudioPayload ||
          mt->subtype == MEDIASUBTYPE_MP3);
}

bool IsDvdAudioType(const AM_MEDIA_TYPE *mt) {
  return mt && mt->majortype == MEDIATYPE_Audio &&
         (mt->subtype == MEDIASUBTYPE_DOLBY_AC3 || mt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO ||
          mt->subtype == MEDIASUBTYPE_PCM || mt->subtype == MEDIASUBTYPE_DTS);
}

DWORD GetStreamKind(const AM_MEDIA_TYPE *mt) {
  if (IsMpegVideoType(mt)) return MUXKIND_MPEG_VIDEO;
  // Once the four DVD audio subtypes are ruled out, MPEG audio is what remains. MPEG1Payload is
  // counted as video or audio according to its major type.
  if (!IsMpegAudioType(mt) && !IsDvdAudioType(mt)) return 0;
  if (mt->subtype == MEDIASUBTYPE_DOLBY_AC3) return MUXKIND_AC3;
  if (mt->subtype == MEDIASUBTYPE_DTS) return MUXKIND_DTS;
  if (mt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) return MUXKIND_DVD_LPCM;
  if (mt->subtype == MEDIASUBTYPE_PCM) return MUXKIND_PCM;
  return MUXKIND_MPEG_AUDIO;
}

const VIDEOINFOHEADER *GetVideoInfo(const AM_MEDIA_TYPE *mt) {
  if (!mt || !mt->pbFormat) return nullptr;
  ULONG need = 0;
  if (mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_MPEGVideo)
    need = sizeof(VIDEOINFOHEADER);
  else if (mt->formattype == FORMAT_VideoInfo2 || mt->formattype == FORMAT_MPEG2Video)
    need = sizeof(VIDEOINFOHEADER2);
  else
    return nullptr;
  // The required size depends on the format type, so a VIDEOINFOHEADER2-based block shorter than a
  // VIDEOINFOHEADER2 is refused, even though only the leading fields shared with VIDEOINFOHEADER
  // are read.
  if (mt->cbFormat < need) return nullptr;
  // VIDEOINFOHEADER2 begins with the same fields up to AvgTimePerFrame.
  return reinterpret_cast<const VIDEOINFOHEADER *>(mt->pbFormat);
}

const WAVEFORMATEX *GetWaveFormat(const AM_MEDIA_TYPE *mt) {
  if (!mt || mt->formattype != FORMAT_WaveFormatEx || !mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX))
    return nullptr;
  return reinterpret_cast<const WAVEFORMATEX *>(mt->pbFormat);
}

HRESULT CheckInputType(const AM_MEDIA_TYPE *mt) {
  if (!mt) return E_POINTER;
  if (IsMpegVideoType(mt)) {
    const VIDEOINFOHEADER *vih = GetVideoInfo(mt);
    // Video is accepted only with a positive frame time. A missing or too-short format block fails
    // the same way.
    return vih && vih->AvgTimePerFrame > 0 ? S_OK : E_INVALIDARG;
  }
  if (!IsMpegAudioType(mt) && !IsDvdAudioType(mt)) return E_INVALIDARG;
  // Without a WAVEFORMATEX no store could be made for the stream, and its
  // data would be dropped unseen; refuse it here instead.
  const WAVEFORMATEX *wfx = GetWaveFormat(mt);
  if (!wfx || wfx->nSamplesPerSec == 0 || wfx->nAvgBytesPerSec == 0) return E_INVALIDARG;
  if (mt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO || mt->subtype == MEDIASUBTYPE_PCM) {
    int bits = wfx->wBitsPerSample;
    if (bits != 16 && bits != 20 && bits != 24) return E_INVALIDARG;
    if (wfx->nChannels < 1 || wfx->nChannels > 8 || wfx->nBlockAlign == 0) return E_INVALIDARG;
    // These limits match what BuildLpcmHeader can encode: its quantisation codes 0 to 2, its 96
    // kHz bit, and channel counts 1 to 8.
    if (wfx->nSamplesPerSec != 48000 && wfx->nSamplesPerSec != 96000) return E_INVALIDARG;
    // Little-endian PCM is rewritten into DVD LPCM's sample order; take only
    // the layouts that conversion reproduces exactly.
    if (mt->subtype == MEDIASUBTYPE_PCM && !IsPcmConvertibleToDvdLpcm(bits, wfx->nChannels)) return E_INVALIDARG;
  }
  return S_OK;
}

}  // namespace muxtypes
