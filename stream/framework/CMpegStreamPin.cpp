// Stream output pins: media types, connection checks, timed delivery and the
// stream-pin property set.
#include "stream/framework/CMpegStreamPin.h"

#include <cstring>
#include <vector>

#include "filters/common/MpegControl.h"
#include "filters/common/PropertyConventions.h"
#include "stream/framework/CDemuxFilterBase.h"

namespace {

enum class StreamKind { None, Mpeg1Video, Mpeg2Video, MpegAudio, Ac3, Dts, Lpcm };

StreamKind KindOf(const MPEGSTREAMINFO *record) {
  if (!record) return StreamKind::None;
  if (IsVideoStream(record)) {
    const MPEG_VIDEO_FORMAT *vf = GetVideoFormat(record);
    if (vf && vf->dwVersion == 1) return StreamKind::Mpeg1Video;
    if (vf && vf->dwVersion == 2) return StreamKind::Mpeg2Video;
    return StreamKind::None;
  }
  if (IsMpegAudioStream(record))
    return GetFormatBlock<MPEG_AUDIO_FORMAT>(record) ? StreamKind::MpegAudio : StreamKind::None;
  // A record that passes both private-stream tests is DTS.
  if (IsDtsAudio(record)) return StreamKind::Dts;
  if (IsAc3Audio(record)) return StreamKind::Ac3;
  if (IsLpcmAudio(record) && record->pFormat && record->cbFormat >= static_cast<LONG>(sizeof(WAVEFORMATEX)))
    return StreamKind::Lpcm;
  return StreamKind::None;
}

LONGLONG FrameTime(const MPEGSTREAMINFO *record) {
  return record->dwRate ? 1000000000LL / record->dwRate : 0;
}

void FillBitmapHeader(BITMAPINFOHEADER *bmi, const MPEG_VIDEO_FORMAT *vf) {
  bmi->biSize = sizeof(BITMAPINFOHEADER);
  bmi->biWidth = static_cast<LONG>(vf->dwWidth);
  bmi->biHeight = static_cast<LONG>(vf->dwHeight);
  bmi->biBitCount = 0;
  bmi->biCompression = 0;
}

HRESULT VideoType(const MPEGSTREAMINFO *record, CMpegInformation *info, int index, bool mpeg2, CMediaType *pmt) {
  const MPEG_VIDEO_FORMAT *vf = GetVideoFormat(record);
  std::vector<BYTE> header(CMpegStreamPin::kSequenceHeaderScratch);
  LONG n = info ? info->GetSequenceHeader(index, header.data()) : -1;
  if (n < 0) n = 0;
  if (n > static_cast<LONG>(header.size())) n = static_cast<LONG>(header.size());

  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Video);
  pmt->SetVariableSize();
  pmt->SetTemporalCompression(TRUE);
  const RECT source{0, 0, static_cast<LONG>(vf->dwWidth), static_cast<LONG>(vf->dwHeight)};
  if (!mpeg2) {
    const ULONG size = 104 + static_cast<ULONG>(n);
    BYTE *block = pmt->AllocFormatBuffer(size);
    if (!block) return E_OUTOFMEMORY;
    std::memset(block, 0, size);
    auto *vi = reinterpret_cast<MPEG1VIDEOINFO *>(block);
    vi->hdr.rcSource = source;
    vi->hdr.dwBitRate = record->dwBitRate;
    vi->hdr.AvgTimePerFrame = FrameTime(record);
    FillBitmapHeader(&vi->hdr.bmiHeader, vf);
    vi->dwStartTimeCode = 0;
    vi->cbSequenceHeader = static_cast<DWORD>(n);
    std::memcpy(block + offsetof(MPEG1VIDEOINFO, bSequenceHeader), header.data(), static_cast<size_t>(n));
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    pmt->SetFormatType(&FORMAT_MPEGVideo);
  } else {
    const ULONG size = 136 + static_cast<ULONG>(n);
    BYTE *block = pmt->AllocFormatBuffer(size);
    if (!block) return E_OUTOFMEMORY;
    std::memset(block, 0, size);
    auto *vi = reinterpret_cast<MPEG2VIDEOINFO *>(block);
    vi->hdr.rcSource = source;
    vi->hdr.dwBitRate = record->dwBitRate;
    vi->hdr.AvgTimePerFrame = FrameTime(record);
    DWORD x = 1, y = 1;
    switch (vf->dwAspectRatio) {
      case 2: x = 4, y = 3; break;
      case 3: x = 16, y = 9; break;
      case 4: x = 2, y = 1; break;
      default: break;
    }
    vi->hdr.dwPictAspectRatioX = x;
    vi->hdr.dwPictAspectRatioY = y;
    FillBitmapHeader(&vi->hdr.bmiHeader, vf);
    vi->cbSequenceHeader = static_cast<DWORD>(n);
    vi->dwProfile = 6 - vf->dwProfile;
    vi->dwLevel = 6 - vf->dwLevel / 2;
    vi->dwFlags = 0;
    std::memcpy(block + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), header.data(), static_cast<size_t>(n));
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    pmt->SetFormatType(&FORMAT_MPEG2Video);
  }
  return S_OK;
}

void FillMpegAudioHead(WAVEFORMATEX *wfx, const MPEGSTREAMINFO *record, const MPEG_AUDIO_FORMAT *af, WORD tag,
                       WORD cbSize) {
  wfx->wFormatTag = tag;
  wfx->nChannels = af->bMode == 3 ? 1 : 2;
  wfx->nSamplesPerSec = record->dwRate;
  wfx->nAvgBytesPerSec = record->dwBitRate / 8;
  wfx->nBlockAlign = 1;
  wfx->wBitsPerSample = 0;
  wfx->cbSize = cbSize;
}

HRESULT MpegAudioType(const MPEGSTREAMINFO *record, bool layer3Type, CMediaType *pmt) {
  const MPEG_AUDIO_FORMAT *af = GetFormatBlock<MPEG_AUDIO_FORMAT>(record);
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  pmt->SetSampleSize(1);
  if (!layer3Type) {
    MPEG1WAVEFORMAT wf{};
    FillMpegAudioHead(&wf.wfx, record, af, WAVE_FORMAT_MPEG, 22);
    wf.fwHeadLayer = af->dwLayer == 1 ? ACM_MPEG_LAYER1 : af->dwLayer == 2 ? ACM_MPEG_LAYER2 : ACM_MPEG_LAYER3;
    wf.dwHeadBitrate = record->dwBitRate;
    switch (af->bMode) {
      case 0: wf.fwHeadMode = ACM_MPEG_STEREO; break;
      case 1:
        wf.fwHeadMode = ACM_MPEG_JOINTSTEREO;
        wf.fwHeadModeExt = static_cast<WORD>(1u << (af->bModeExtension & 0x0F));
        break;
      case 2: wf.fwHeadMode = ACM_MPEG_DUALCHANNEL; break;
      default: wf.fwHeadMode = ACM_MPEG_SINGLECHANNEL; break;
    }
    wf.wHeadEmphasis = static_cast<WORD>(af->bEmphasis + 1);
    wf.fwHeadFlags = af->wFlags;
    const ULONGLONG pts = static_cast<ULONGLONG>(record->llStartTime);
    wf.dwPTSLow = static_cast<DWORD>(pts);
    wf.dwPTSHigh = static_cast<DWORD>(pts >> 32);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    if (!pmt->SetFormat(reinterpret_cast<const BYTE *>(&wf), sizeof(wf))) return E_OUTOFMEMORY;
  } else {
    MPEGLAYER3WAVEFORMAT wf{};
    FillMpegAudioHead(&wf.wfx, record, af, WAVE_FORMAT_MPEGLAYER3, 12);
    wf.wID = 1;
    wf.fdwFlags = 0;
    wf.nBlockSize = 1;
    wf.nFramesPerBlock = 1;
    wf.nCodecDelay = 0;
    pmt->SetSubtype(&MEDIASUBTYPE_MP3);
    if (!pmt->SetFormat(reinterpret_cast<const BYTE *>(&wf), sizeof(wf))) return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT PrivateAudioType(const MPEGSTREAMINFO *record, const GUID &subtype, CMediaType *pmt) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = static_cast<WORD>(subtype.Data1 & 0xFFFF);
  wfx.nChannels = static_cast<WORD>(GetAudioChannelCount(record));
  wfx.nSamplesPerSec = record->dwRate;
  wfx.nAvgBytesPerSec = record->dwBitRate / 8;
  DWORD frameSize = 0;
  if (record->pFormat && record->cbFormat >= static_cast<LONG>(sizeof(DWORD)))
    std::memcpy(&frameSize, record->pFormat, sizeof(DWORD));  // first field of both format blocks
  wfx.nBlockAlign = static_cast<WORD>(frameSize & 0xFFFF);
  wfx.wBitsPerSample = 0;
  wfx.cbSize = 0;
  pmt->InitMediaType();
  pmt->SetType(&MEDIATYPE_Audio);
  pmt->SetSubtype(&subtype);
  pmt->SetFormatType(&FORMAT_WaveFormatEx);
  pmt->SetSampleSize(1);
  return pmt->SetFormat(reinterpret_cast<const BYTE *>(&wfx), sizeof(wfx)) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

int GetAudioChannelCount(const MPEGSTREAMINFO *record) {
  if (!record || record->dwStreamId != 0x1BD) return -1;
  if (IsDtsAudio(record)) {
    if (const DTS_FORMAT *dts = GetFormatBlock<DTS_FORMAT>(record)) {
      const DWORD a = dts->dwAmode;
      if (a == 0) return 1;
      if (a <= 4) return 2;
      if (a <= 6) return 3;
      if (a <= 8) return 4;
      if (a == 9) return 5;
      if (a <= 12) return 6;
      if (a == 13) return 7;
      if (a <= 15) return 8;
    }
    return 255;
  }
  if (IsAc3Audio(record)) {
    if (const AC3_FORMAT *ac3 = GetFormatBlock<AC3_FORMAT>(record)) {
      switch (ac3->dwAcmod) {
        case 1: return 1;
        case 0: case 2: return 2;
        case 3: case 4: return 3;
        case 5: case 6: return 4;
        case 7: return 5;
        default: break;
      }
    }
  }
  return 255;
}

HRESULT GetStreamMediaType(const MPEGSTREAMINFO *record, CMpegInformation *info, int index, int position,
                           CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  CheckPointer(pmt, E_POINTER);
  HRESULT hr = VFW_S_NO_MORE_ITEMS;
  switch (KindOf(record)) {
    case StreamKind::Mpeg1Video:
    case StreamKind::Mpeg2Video:
      if (position > 1) return VFW_S_NO_MORE_ITEMS;
      hr = VideoType(record, info, index, KindOf(record) == StreamKind::Mpeg2Video, pmt);
      break;
    case StreamKind::MpegAudio: {
      const MPEG_AUDIO_FORMAT *af = GetFormatBlock<MPEG_AUDIO_FORMAT>(record);
      const int last = af->dwLayer == 3 ? 3 : 1;
      if (position > last) return VFW_S_NO_MORE_ITEMS;
      hr = MpegAudioType(record, position >= 2, pmt);
      break;
    }
    case StreamKind::Ac3:
      if (position > 1) return VFW_S_NO_MORE_ITEMS;
      hr = PrivateAudioType(record, MEDIASUBTYPE_DOLBY_AC3, pmt);
      break;
    case StreamKind::Dts:
      if (position > 1) return VFW_S_NO_MORE_ITEMS;
      hr = PrivateAudioType(record, MEDIASUBTYPE_DTS, pmt);
      break;
    case StreamKind::Lpcm: {
      if (position > 2) return VFW_S_NO_MORE_ITEMS;
      static const GUID *const majors[3] = {&MEDIATYPE_Audio, &MEDIATYPE_MPEG2_PES, &MEDIATYPE_Stream};
      pmt->InitMediaType();
      pmt->SetType(majors[position]);
      pmt->SetSubtype(&MEDIASUBTYPE_DVD_LPCM_AUDIO);
      pmt->SetFormatType(&FORMAT_WaveFormatEx);
      pmt->SetSampleSize(1);
      return pmt->SetFormat(record->pFormat, sizeof(WAVEFORMATEX)) ? S_OK : E_OUTOFMEMORY;
    }
    case StreamKind::None:
      return VFW_S_NO_MORE_ITEMS;
  }
  if (hr == S_OK && (position & 1)) pmt->SetType(&MEDIATYPE_Stream);
  return hr;
}

// ---- CMpegStreamPin ------------------------------------------------------------------------
CMpegStreamPin::CMpegStreamPin(LPCSTR objectName, CDemuxFilterBase *filter, HRESULT *phr, LPCWSTR pinName,
                               int streamIndex)
    : CDemuxOutputPin(objectName, filter, phr, pinName, streamIndex) {}

MPEGSTREAMINFO *CMpegStreamPin::Record() const { return m_pDemux->GetStreamRecord(m_nStreamIndex); }

HRESULT CMpegStreamPin::GetMediaType(int position, CMediaType *pmt) {
  if (position < 0) return E_INVALIDARG;
  CMpegInformation *info = m_pDemux->GetMpegInformation();
  std::unique_lock<std::recursive_mutex> records;
  if (info) records = std::unique_lock<std::recursive_mutex>(info->RecordsLock());
  return GetStreamMediaType(Record(), m_pDemux->GetMpegInformation(), m_nStreamIndex, position, pmt);
}

HRESULT CMpegStreamPin::CheckMediaType(const CMediaType *pmt) {
  CheckPointer(pmt, E_POINTER);
  const MPEGSTREAMINFO *record = Record();
  if (!record) return E_INVALIDARG;
  if (IsVideoStream(record)) {
    const MPEG_VIDEO_FORMAT *vf = GetVideoFormat(record);
    if (pmt->majortype != MEDIATYPE_Stream && pmt->majortype != MEDIATYPE_Video) return E_INVALIDARG;
    if (vf && vf->dwVersion == 1 && pmt->subtype == MEDIASUBTYPE_MPEG1Payload && pmt->formattype == FORMAT_MPEGVideo)
      return S_OK;
    if (vf && vf->dwVersion == 2 && pmt->subtype == MEDIASUBTYPE_MPEG2_VIDEO && pmt->formattype == FORMAT_MPEG2Video)
      return S_OK;
    return E_INVALIDARG;
  }
  const DWORD id = record->dwStreamId & 0xFF;
  if (id >= 0xC0 && id <= 0xCF) {
    if (pmt->majortype != MEDIATYPE_Stream && pmt->majortype != MEDIATYPE_Audio) return E_INVALIDARG;
    if (pmt->subtype != MEDIASUBTYPE_MPEG1Payload && pmt->subtype != MEDIASUBTYPE_MP3) return E_INVALIDARG;
    return pmt->formattype == FORMAT_WaveFormatEx ? S_OK : E_INVALIDARG;
  }
  return S_OK;
}

HRESULT CMpegStreamPin::CheckConnect(IPin *pin) {
  const MPEGSTREAMINFO *record = Record();
  CMpegInformation *info = m_pDemux->GetMpegInformation();
  if (record && info && !info->IsChosenProgramPid(record->dwPid)) return VFW_E_INVALID_DIRECTION;
  return CDemuxOutputPin::CheckConnect(pin);
}

HRESULT CMpegStreamPin::DeliverAt(IMediaSample *sample, REFERENCE_TIME time) {
  if (!sample || sample->GetActualDataLength() < 1 || !IsConnected()) return S_OK;
  if (time != kNoTime) {
    REFERENCE_TIME start = time, stop = time + 1;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
  } else {
    sample->SetSyncPoint(FALSE);
    sample->SetTime(nullptr, nullptr);
  }
  sample->SetMediaTime(nullptr, nullptr);
  return Deliver(sample);
}

STDMETHODIMP CMpegStreamPin::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return S_FALSE; }

STDMETHODIMP CMpegStreamPin::Get(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData, DWORD cbPropData,
                                 DWORD *cbReturned) {
  if (propSet != PROPSETID_MpegStreamPin) return E_PROP_SET_UNSUPPORTED;
  if (id > MPEGPIN_PROPERTY_STREAM_INFO) return GetExtraProperty(id, propData, cbPropData, cbReturned);
  // A change of input replaces the records under this lock while another
  // thread may ask; everything below only copies from them into the caller's bytes.
  CMpegInformation *info = m_pDemux->GetMpegInformation();
  std::unique_lock<std::recursive_mutex> records;
  if (info) records = std::unique_lock<std::recursive_mutex>(info->RecordsLock());
  MPEGSTREAMINFO *record = Record();
  if (!record) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  auto begin = [&](DWORD size) {
    return BeginPropertyGet(size, propData, cbPropData, cbReturned, PropertyGetMode::SizeQuery, E_INVALIDARG, &hr);
  };
  switch (id) {
    case MPEGPIN_PROPERTY_STREAM_ID:
      if (!begin(sizeof(DWORD))) return hr;
      std::memcpy(propData, &record->dwStreamId, sizeof(DWORD));
      return S_OK;
    case MPEGPIN_PROPERTY_SUBSTREAM_ID:
      if (!begin(1)) return hr;
      *static_cast<BYTE *>(propData) = record->bSubStreamId;
      return S_OK;
    case MPEGPIN_PROPERTY_STD_BUFFER_SIZE: {
      if (!begin(sizeof(DWORD))) return hr;
      if (static_cast<LONG>(record->dwBufferBound) <= 0) return E_INVALIDARG;
      std::memcpy(propData, &record->dwBufferBound, sizeof(DWORD));
      return S_OK;
    }
    case MPEGPIN_PROPERTY_PACK_MUX_RATE: {
      if (!begin(sizeof(DWORD))) return hr;
      const DWORD rate = info ? info->GetMuxRate() : 0;
      if (static_cast<LONG>(rate) <= 0) return E_INVALIDARG;
      std::memcpy(propData, &rate, sizeof(DWORD));
      return S_OK;
    }
    case MPEGPIN_PROPERTY_AUDIO_WORD: {
      if (!begin(sizeof(WORD))) return hr;
      const DWORD sid = record->dwStreamId & 0xFF;
      size_t offset;
      if (sid >= 0xC0 && sid <= 0xCF)
        offset = offsetof(MPEG_AUDIO_FORMAT, wHeader01);
      else if (sid == 0xBD && record->bSubStreamId >= 0x80 && record->bSubStreamId <= 0x8F)
        offset = offsetof(AC3_FORMAT, wSyncWord);
      else
        return E_UNEXPECTED;
      if (!record->pFormat || record->cbFormat < static_cast<LONG>(offset + sizeof(WORD))) return E_UNEXPECTED;
      std::memcpy(propData, record->pFormat + offset, sizeof(WORD));
      return S_OK;
    }
    case MPEGPIN_PROPERTY_DVD_ATTRIBUTES: {
      const int size = info ? info->GetDvdStreamAttributes(nullptr, m_nStreamIndex) : -1;
      if (size < 0) {
        if (cbReturned) *cbReturned = 0;
        return E_INVALIDARG;
      }
      if (!begin(static_cast<DWORD>(size))) return hr;
      info->GetDvdStreamAttributes(propData, m_nStreamIndex);
      return S_OK;
    }
    case MPEGPIN_PROPERTY_STREAM_INFO: {
      if (!begin(sizeof(MPEGSTREAMINFO))) return hr;
      auto *copy = static_cast<MPEGSTREAMINFO *>(propData);
      std::memset(copy, 0, sizeof(MPEGSTREAMINFO));  // the caller's bytes are not records to free
      CopyMpegStreamInfo(copy, record);
      return S_OK;
    }
    default:
      return E_PROP_ID_UNSUPPORTED;
  }
}

HRESULT CMpegStreamPin::GetExtraProperty(DWORD, LPVOID, DWORD, DWORD *) { return E_PROP_ID_UNSUPPORTED; }

STDMETHODIMP CMpegStreamPin::QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) {
  if (propSet != PROPSETID_MpegStreamPin) return E_PROP_SET_UNSUPPORTED;
  if (id > MPEGPIN_PROPERTY_AUDIO_WORD) return E_PROP_ID_UNSUPPORTED;
  CheckPointer(typeSupport, E_POINTER);
  *typeSupport = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}
