// Disc-format tests over media types.
#include "filters/common/DiscCompliance.h"

#include <vector>

#include "dshow/list.h"
#include "filters/common/GraphHelpers.h"
#include "filters/common/MpegControl.h"

namespace {

// All four GUIDs must match, and the block must be present with at least minFormat bytes, so the
// casts below read only inside it.
bool HasFormat(const AM_MEDIA_TYPE *mt, REFGUID major, REFGUID subtype, REFGUID format, ULONG minFormat) {
  return mt && mt->majortype == major && mt->subtype == subtype && mt->formattype == format && mt->pbFormat &&
         mt->cbFormat >= minFormat;
}

// Frame time, width and height of a video format block.
struct VideoShape {
  LONGLONG frameTime;  // -1 when the high half is not zero
  LONG width;
  LONG height;
  DWORD bitRate;
};

VideoShape ShapeOf(const VIDEOINFOHEADER &vih) {
  VideoShape s;
  // A value with any bit set in the high 32 bits, any negative value included, becomes -1, which
  // matches none of the frame-time tests below.
  s.frameTime = (static_cast<ULONGLONG>(vih.AvgTimePerFrame) >> 32) == 0 ? vih.AvgTimePerFrame : -1;
  s.width = vih.rcSource.right - vih.rcSource.left;
  s.height = vih.rcSource.bottom - vih.rcSource.top;
  s.bitRate = vih.dwBitRate;
  return s;
}

bool Mpeg1Shape(const AM_MEDIA_TYPE *mt, VideoShape *shape) {
  if (!HasFormat(mt, MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 89)) return false;
  *shape = ShapeOf(reinterpret_cast<const MPEG1VIDEOINFO *>(mt->pbFormat)->hdr);
  return true;
}

bool Mpeg2Shape(const AM_MEDIA_TYPE *mt, VideoShape *shape) {
  if (!HasFormat(mt, MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 113)) return false;
  // Reads the same fields as ShapeOf, taken from the VIDEOINFOHEADER2 inside the MPEG-2 block.
  const VIDEOINFOHEADER2 &h = reinterpret_cast<const MPEG2VIDEOINFO *>(mt->pbFormat)->hdr;
  VideoShape s;
  s.frameTime = (static_cast<ULONGLONG>(h.AvgTimePerFrame) >> 32) == 0 ? h.AvgTimePerFrame : -1;
  s.width = h.rcSource.right - h.rcSource.left;
  s.height = h.rcSource.bottom - h.rcSource.top;
  s.bitRate = h.dwBitRate;
  *shape = s;
  return true;
}

bool IsNtscExact(LONGLONG t) { return t == 333667 || t == 333333 || t == 333334; }
// Unlike IsNtscExact, this accepts the whole range from 333333 to 333667, plus 416667.
bool IsNtscOrFilm(LONGLONG t) { return (t >= 333333 && t <= 333667) || t == 416667; }
bool Size(const VideoShape &s, LONG w, LONG h) { return s.width == w && s.height == h; }

// The wave format of an audio type, or null.
const WAVEFORMATEX *WaveOf(const AM_MEDIA_TYPE *mt, REFGUID subtype) {
  if (!HasFormat(mt, MEDIATYPE_Audio, subtype, FORMAT_WaveFormatEx, 18)) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX *>(mt->pbFormat);
}

// The MPEG-1 audio head fields are read only when the block holds them.
const MPEG1WAVEFORMAT *Mpeg1WaveOf(const AM_MEDIA_TYPE *mt) {
  // Passing the wave-format test alone does not ensure the block reaches the MPEG-1 fields, so the
  // full structure size is checked before fwHeadFlags or fwHeadLayer are read.
  if (!WaveOf(mt, MEDIASUBTYPE_MPEG1Payload) || mt->cbFormat < sizeof(MPEG1WAVEFORMAT)) return nullptr;
  return reinterpret_cast<const MPEG1WAVEFORMAT *>(mt->pbFormat);
}

bool IsVideoType(const AM_MEDIA_TYPE *mt) { return mt && mt->majortype == MEDIATYPE_Video; }

template <class VideoTest, class AudioTest>
bool IsCompliant(const AM_MEDIA_TYPE *const *types, int count, int maxAudio, VideoTest video, AudioTest audio) {
  int videos = 0, audios = 0;
  // Video types go to the video test and everything else, null entries included, to the audio
  // test; one failure ends the loop with false. For VCD, one video and two passing audio types
  // give audios 2 against maxAudio 1, so the result is false; an empty set has no video and fails.
  for (int i = 0; i < count; ++i) {
    if (IsVideoType(types[i])) {
      if (!video(types[i])) return false;
      ++videos;
    } else {
      if (!audio(types[i])) return false;
      ++audios;
    }
  }
  return videos == 1 && audios <= maxAudio;
}

}  // namespace

AM_MEDIA_TYPE *FirstMpegMediaType(IPin *pin) {
  IEnumMediaTypes *types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return nullptr;
  AM_MEDIA_TYPE *found = nullptr;
  AM_MEDIA_TYPE *mt = nullptr;
  ULONG fetched = 0;
  // Stops at the first match. Every rejected type is freed, and the kept one passes to the caller.
  while (!found && types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
    const bool video = mt->majortype == MEDIATYPE_Video &&
                       (mt->subtype == MEDIASUBTYPE_MPEG1Payload || mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO);
    const bool audio = mt->majortype == MEDIATYPE_Audio &&
                       (mt->subtype == MEDIASUBTYPE_MPEG1Payload || mt->subtype == MEDIASUBTYPE_DOLBY_AC3 ||
                        mt->subtype == MEDIASUBTYPE_DTS || mt->subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO ||
                        mt->subtype == MEDIASUBTYPE_PCM);
    if (video || audio)
      found = mt;
    else
      DeleteMediaType(mt);
    mt = nullptr;
  }
  types->Release();
  return found;
}

bool IsVcdVideoType(const AM_MEDIA_TYPE *mt) {
  VideoShape s;
  // The bit rate must be at most 1150000. Then 352x240 needs one of the three exact times, and
  // 352x288 needs exactly 400000.
  if (!Mpeg1Shape(mt, &s) || s.bitRate > 1150000) return false;
  return (IsNtscExact(s.frameTime) && Size(s, 352, 240)) || (s.frameTime == 400000 && Size(s, 352, 288));
}

bool IsSvcdVideoType(const AM_MEDIA_TYPE *mt) {
  VideoShape s;
  // The bit rate must be at most 2600000. A width of 480 or 352 needs 480 lines with the exact
  // times, or 576 lines with 400000.
  if (!Mpeg2Shape(mt, &s) || s.bitRate > 2600000) return false;
  return (IsNtscExact(s.frameTime) && (Size(s, 480, 480) || Size(s, 352, 480))) ||
         (s.frameTime == 400000 && (Size(s, 480, 576) || Size(s, 352, 576)));
}

bool IsDvdVideoType(const AM_MEDIA_TYPE *mt) {
  VideoShape s;
  // MPEG-1 is tried first. The two shape readers need different subtypes, so at most one succeeds,
  // and the MPEG-2 branch also admits widths of 704 and 720.
  if (Mpeg1Shape(mt, &s))
    return (IsNtscOrFilm(s.frameTime) && (Size(s, 352, 240) || Size(s, 352, 480))) ||
           (s.frameTime == 400000 && (Size(s, 352, 288) || Size(s, 352, 576)));
  if (Mpeg2Shape(mt, &s))
    return (IsNtscOrFilm(s.frameTime) &&
            (Size(s, 352, 480) || Size(s, 352, 240) || Size(s, 704, 480) || Size(s, 720, 480))) ||
           (s.frameTime == 400000 &&
            (Size(s, 352, 576) || Size(s, 352, 288) || Size(s, 704, 576) || Size(s, 720, 576)));
  return false;
}

bool IsVcdAudioType(const AM_MEDIA_TYPE *mt) {
  const MPEG1WAVEFORMAT *w = Mpeg1WaveOf(mt);
  // Accepts only fixed values: 44100 samples, 28000 bytes per second, the MPEG-1 ID flag set and
  // layer II.
  return w && w->wfx.nSamplesPerSec == 44100 && w->wfx.nAvgBytesPerSec == 28000 &&
         w->wfx.wFormatTag == WAVE_FORMAT_MPEG && (w->fwHeadFlags & ACM_MPEG_ID_MPEG1) &&
         w->fwHeadLayer == ACM_MPEG_LAYER2;
}

bool IsSvcdAudioType(const AM_MEDIA_TYPE *mt) {
  const MPEG1WAVEFORMAT *w = Mpeg1WaveOf(mt);
  if (!w || w->wfx.nSamplesPerSec != 44100 || w->wfx.nAvgBytesPerSec < 4000 || w->wfx.nAvgBytesPerSec > 48000 ||
      w->wfx.wFormatTag != WAVE_FORMAT_MPEG)
    return false;
  // Without the MPEG-1 ID flag any layer passes; with it, only layer II does.
  return !(w->fwHeadFlags & ACM_MPEG_ID_MPEG1) || w->fwHeadLayer == ACM_MPEG_LAYER2;
}

bool IsDvdAudioType(const AM_MEDIA_TYPE *mt) {
  // The tests run in order and the first subtype that matches decides: a VCD-valid type passes,
  // then MPEG-1 payload at 48000, then AC-3, then DTS, and last LPCM or PCM at 48000 or 96000.
  if (IsVcdAudioType(mt)) return true;
  if (const WAVEFORMATEX *w = WaveOf(mt, MEDIASUBTYPE_MPEG1Payload))
    return w->nSamplesPerSec == 48000 && w->nAvgBytesPerSec >= 4000 && w->nAvgBytesPerSec <= 114000 &&
           w->wFormatTag == WAVE_FORMAT_MPEG;
  if (const WAVEFORMATEX *w = WaveOf(mt, MEDIASUBTYPE_DOLBY_AC3))
    return w->nAvgBytesPerSec >= 8000 && w->nAvgBytesPerSec <= 56000;
  if (const WAVEFORMATEX *w = WaveOf(mt, MEDIASUBTYPE_DTS))
    return w->nSamplesPerSec == 48000 && w->nAvgBytesPerSec >= 8000 && w->nAvgBytesPerSec <= 192000;
  const WAVEFORMATEX *w = WaveOf(mt, MEDIASUBTYPE_DVD_LPCM_AUDIO);
  // PCM is tried only when the type is not LPCM, and both share the same limits.
  if (!w) w = WaveOf(mt, MEDIASUBTYPE_PCM);
  return w && (w->nSamplesPerSec == 48000 || w->nSamplesPerSec == 96000) && w->nAvgBytesPerSec <= 768000;
}

bool IsVcdCompliant(const AM_MEDIA_TYPE *const *types, int count) {
  return IsCompliant(types, count, 1, IsVcdVideoType, IsVcdAudioType);
}
bool IsSvcdCompliant(const AM_MEDIA_TYPE *const *types, int count) {
  return IsCompliant(types, count, 2, IsSvcdVideoType, IsSvcdAudioType);
}
bool IsDvdCompliant(const AM_MEDIA_TYPE *const *types, int count) {
  return IsCompliant(types, count, 8, IsDvdVideoType, IsDvdAudioType);
}

DiscComplianceMask GetDiscCompliance(const AM_MEDIA_TYPE *const *types, int count) {
  DiscComplianceMask mask = 0;
  // The three tests are independent, so one set can earn several bits.
  if (IsVcdCompliant(types, count)) mask |= DISC_COMPLIANCE_VCD;
  if (IsSvcdCompliant(types, count)) mask |= DISC_COMPLIANCE_SVCD;
  if (IsDvdCompliant(types, count)) mask |= DISC_COMPLIANCE_DVD;
  return mask;
}

DiscComplianceMask GetFilterDiscCompliance(IBaseFilter *filter) {
  if (!filter) return 0;
  CGenericList<AM_MEDIA_TYPE> list("AM_MEDIA_TYPE List");
  bool everyPinHasType = true;
  IPin *pin = nullptr;
  // Pins are counted until GetFilterPin fails, so a filter with no output pins yields an empty set
  // and a 0 mask.
  for (int n = 0; SUCCEEDED(GetFilterPin(filter, &pin, PINDIR_OUTPUT, n)); ++n) {
    AM_MEDIA_TYPE *mt = FirstMpegMediaType(pin);
    // The pin is released at once; only its type is kept.
    pin->Release();
    pin = nullptr;
    if (!mt) {
      everyPinHasType = false;
      // A single pin without a recognised type ends the walk and forces the mask to 0, though the
      // types already gathered are still freed below.
      break;
    }
    list.AddTail(mt);
  }
  std::vector<const AM_MEDIA_TYPE *> types;
  for (POSITION pos = list.GetHeadPosition(); pos;) types.push_back(list.GetNext(pos));
  DiscComplianceMask mask =
      everyPinHasType ? GetDiscCompliance(types.data(), static_cast<int>(types.size())) : 0;
  for (const AM_MEDIA_TYPE *mt : types) DeleteMediaType(const_cast<AM_MEDIA_TYPE *>(mt));

  DWORD kind = 0;
  IKsPropertySet *props = nullptr;
  // A missing interface or a failed Get leaves kind at 0, and 0 matches neither container kind, so
  // every bit is cleared.
  if (SUCCEEDED(filter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void **>(&props))) && props) {
    DWORD returned = 0;
    if (FAILED(props->Get(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, 0, &kind,
                          sizeof(kind), &returned)))
      kind = 0;
    props->Release();
  }
  // VCD survives only with a system stream, and SVCD and DVD only with a program stream.
  if (kind != MPEG_STREAM_SYSTEM) mask &= ~DISC_COMPLIANCE_VCD;
  if (kind != MPEG_STREAM_PROGRAM) mask &= ~(DISC_COMPLIANCE_SVCD | DISC_COMPLIANCE_DVD);
  return mask;
}
