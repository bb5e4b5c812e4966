// The video decoder's property sets, the single-picture service and snapshot
// access (ISampleGrabber).
#include <cstring>
#include <new>

#include "filters/decode/video/CMpegVideoDecoderFilter.h"
#include "filters/decode/video/VideoStillPicture.h"
#include "win32/taskmem.h"

// ---- Single picture --------------------------------------------------------------------------------

HRESULT DecodeStillPicture(IStreamDataSource *source, BYTE *buffer, DWORD bufferSize, DWORD *returned) {
  if (!source) return E_INVALIDARG;
  BYTE *layout = nullptr;
  LONG stride = 0, reserved = 0, width = 0, height = 0;
  if (source->GetPictureLayout(&layout, &stride, &reserved, &width, &height) != S_OK) return E_INVALIDARG;

  // A core of its own, fed only by the caller's source: nothing of a playing
  // decoder is touched.
  TVideoCoreSourceAdapter<IStreamDataSource> adapter(source, &layout);
  std::unique_ptr<CMpegVideoDecoderCore> core(new (std::nothrow) CMpegVideoDecoderCore(&adapter));
  if (!core) return E_OUTOFMEMORY;
  core->SetModeWord(CMpegVideoDecoderCore::MODE_ALL);
  core->SetPictureLayout(stride, reserved, width, height);
  // Both pointers at the layout's buffer: the first read asks for bytes.
  core->SetInput(layout, layout);
  int step = core->DecodeStep();
  for (;;) {
    LONG size = static_cast<LONG>(std::min<DWORD>(bufferSize, 0x7FFFFFFF));
    const int r = core->GetStillPicture(&size, buffer);
    if (r == 0) {
      if (returned) *returned = static_cast<DWORD>(size);
      return S_OK;
    }
    if (r == VIDEOCORE_BUFFER_TOO_SMALL) return VIDEOCORE_BUFFER_TOO_SMALL;
    if (step == VIDEOCORE_END_OF_DATA) return S_FALSE;
    step = core->DecodeStep();
  }
}

// ---- IKsPropertySet ------------------------------------------------------------------------------------

STDMETHODIMP CMpegVideoDecoderFilter::Set(REFGUID propSet, DWORD id, LPVOID, DWORD, LPVOID propData,
                                          DWORD cbPropData) {
  if (propSet != PROPSETID_MpegFilterControl) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGCTRL_PROPERTY_TIME_OFFSET) return E_PROP_ID_UNSUPPORTED;
  if (!propData || cbPropData < sizeof(LONGLONG)) return E_INVALIDARG;
  LONGLONG offset;
  std::memcpy(&offset, propData, sizeof(offset));
  m_llTimeOffset = offset;
  return S_OK;
}

STDMETHODIMP CMpegVideoDecoderFilter::Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData,
                                          LPVOID propData, DWORD cbPropData, DWORD *cbReturned) {
  if (propSet != PROPSETID_MpegStillPicture) return E_PROP_SET_UNSUPPORTED;
  if (id != MPEGSTILL_PROPERTY_DECODE_PICTURE) return E_PROP_ID_UNSUPPORTED;
  // The instance data holds the caller's source pointer.
  if (!instanceData || cbInstanceData < sizeof(IStreamDataSource *)) return E_INVALIDARG;
  IStreamDataSource *source = nullptr;
  std::memcpy(&source, instanceData, sizeof(source));
  return DecodeStillPicture(source, static_cast<BYTE *>(propData), cbPropData, cbReturned);
}

STDMETHODIMP CMpegVideoDecoderFilter::QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) {
  DWORD support;
  if (propSet == PROPSETID_MpegFilterControl) {
    if (id != MPEGCTRL_PROPERTY_TIME_OFFSET) return E_PROP_ID_UNSUPPORTED;
    support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
  } else if (propSet == PROPSETID_MpegStillPicture) {
    if (id != MPEGSTILL_PROPERTY_DECODE_PICTURE) return E_PROP_ID_UNSUPPORTED;
    support = KSPROPERTY_SUPPORT_SET;
  } else {
    return E_PROP_SET_UNSUPPORTED;
  }
  if (typeSupport) *typeSupport = support;
  return S_OK;
}

// ---- ISampleGrabber -------------------------------------------------------------------------------------

STDMETHODIMP CMpegVideoDecoderFilter::SetOneShot(BOOL) { return S_OK; }
STDMETHODIMP CMpegVideoDecoderFilter::SetMediaType(const AM_MEDIA_TYPE *) { return S_OK; }
STDMETHODIMP CMpegVideoDecoderFilter::SetBufferSamples(BOOL) { return S_OK; }
STDMETHODIMP CMpegVideoDecoderFilter::SetCallback(ISampleGrabberCB *, LONG) { return E_INVALIDARG; }

STDMETHODIMP CMpegVideoDecoderFilter::GetCurrentSample(IMediaSample **sample) {
  // No sample is kept: the picture lives in the frame stores.
  if (sample) *sample = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CMpegVideoDecoderFilter::GetCurrentBuffer(LONG *bufferSize, LONG *buffer) {
  if (!m_pCore) return E_INVALIDARG;
  if (!bufferSize) return E_POINTER;
  // The core's frame-store lock keeps a reset or a reference swap of the
  // worker from changing the stores under the copy.
  const int r = m_pCore->GetStillPicture(bufferSize, reinterpret_cast<BYTE *>(buffer));
  if (r == 0) return S_OK;
  if (r == VIDEOCORE_BUFFER_TOO_SMALL) return VIDEOCORE_BUFFER_TOO_SMALL;
  return S_FALSE;
}

STDMETHODIMP CMpegVideoDecoderFilter::GetConnectedMediaType(AM_MEDIA_TYPE *type) {
  if (!type) return E_POINTER;
  LONG width = 0, height = 0, bytes = 0;
  if (!m_pCore || !m_pCore->GetStillPictureSize(&width, &height, &bytes)) return VFW_E_NOT_CONNECTED;

  CMediaType current;
  {
    CAutoLock lock(&m_csFilter);
    CAutoLock type(&m_csOutputType);
    if (m_pOutput) current = m_pOutput->CurrentMediaType();
  }
  VIDEOINFOHEADER vih{};
  if ((current.formattype == FORMAT_VideoInfo || current.formattype == FORMAT_VideoInfo2) && current.pbFormat &&
      current.cbFormat >= 48) {
    std::memcpy(&vih, current.pbFormat, 48);
  } else {
    vih.AvgTimePerFrame = m_seq.framePeriod;
  }
  // The picture GetCurrentBuffer gives, not the connection's bitmap.
  vih.rcSource = {0, 0, width, height};
  vih.rcTarget = vih.rcSource;
  BITMAPINFOHEADER &bi = vih.bmiHeader;
  bi.biSize = sizeof(BITMAPINFOHEADER);
  bi.biWidth = width;
  bi.biHeight = height;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  bi.biSizeImage = GetBitmapSize(&bi);
  bi.biXPelsPerMeter = bi.biYPelsPerMeter = 3779;  // 96 dpi
  bi.biClrUsed = bi.biClrImportant = 0;
  vih.dwBitRate = vih.AvgTimePerFrame > 0
                      ? static_cast<DWORD>(static_cast<ULONGLONG>(bi.biSizeImage) * 80000000ull /
                                           static_cast<ULONGLONG>(vih.AvgTimePerFrame))
                      : 0;
  vih.dwBitErrorRate = 0;

  auto *block = static_cast<BYTE *>(CoTaskMemAlloc(sizeof(vih)));
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(block, &vih, sizeof(vih));
  if (type->pbFormat) CoTaskMemFree(type->pbFormat);
  type->majortype = MEDIATYPE_Video;
  type->subtype = MEDIASUBTYPE_RGB24;
  type->bFixedSizeSamples = TRUE;
  type->bTemporalCompression = FALSE;
  type->lSampleSize = bi.biSizeImage;
  type->formattype = FORMAT_VideoInfo;
  type->pUnk = nullptr;
  type->cbFormat = sizeof(vih);
  type->pbFormat = block;
  return S_OK;
}
