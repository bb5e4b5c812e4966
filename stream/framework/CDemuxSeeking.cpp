// The IMediaSeeking answers that the file source and the demultiplexer share.
#include "stream/framework/CDemuxSeeking.h"

STDMETHODIMP CDemuxSeeking::GetCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  *capabilities = m_dwCapabilities | (m_bByteFormat ? AM_SEEKING_CanGetCurrentPos : 0);
  return S_OK;
}

STDMETHODIMP CDemuxSeeking::CheckCapabilities(DWORD *capabilities) {
  if (!capabilities) return E_POINTER;
  DWORD own = 0;
  GetCapabilities(&own);
  const DWORD asked = *capabilities;
  *capabilities = asked & own;
  if (*capabilities == asked) return S_OK;
  return *capabilities ? S_FALSE : E_FAIL;
}

STDMETHODIMP CDemuxSeeking::IsFormatSupported(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME || *format == TIME_FORMAT_BYTE ? S_OK : S_FALSE;
}

STDMETHODIMP CDemuxSeeking::QueryPreferredFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

STDMETHODIMP CDemuxSeeking::GetTimeFormat(GUID *format) {
  if (!format) return E_POINTER;
  *format = CurrentTimeFormat();
  return S_OK;
}

STDMETHODIMP CDemuxSeeking::IsUsingTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  return *format == CurrentTimeFormat() ? S_OK : S_FALSE;
}

STDMETHODIMP CDemuxSeeking::SetTimeFormat(const GUID *format) {
  if (!format) return E_POINTER;
  if (IsFormatSupported(format) != S_OK) return E_INVALIDARG;
  m_bByteFormat = *format == TIME_FORMAT_BYTE;
  return S_OK;
}

STDMETHODIMP CDemuxSeeking::GetDuration(LONGLONG *duration) {
  if (!duration) return E_POINTER;
  const GUID format = CurrentTimeFormat();
  CAutoLock lock(m_pDurationLock);
  return DurationIn(format, duration);
}

STDMETHODIMP CDemuxSeeking::GetCurrentPosition(LONGLONG *current) {
  if (!current) return E_POINTER;
  if (!m_bByteFormat) return E_NOTIMPL;
  return CurrentBytePosition(current);
}

STDMETHODIMP CDemuxSeeking::ConvertTimeFormat(LONGLONG *, const GUID *, LONGLONG, const GUID *) { return E_NOTIMPL; }
STDMETHODIMP CDemuxSeeking::GetPositions(LONGLONG *, LONGLONG *) { return E_NOTIMPL; }
STDMETHODIMP CDemuxSeeking::SetRate(double rate) { return rate == 1.0 ? S_OK : E_NOTIMPL; }

STDMETHODIMP CDemuxSeeking::GetRate(double *rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}

STDMETHODIMP CDemuxSeeking::GetPreroll(LONGLONG *preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}

HRESULT CDemuxSeeking::PerformSeek(MpegSeekKind kind, LONGLONG *current, DWORD flags) {
  switch (kind) {
    case MpegSeekKind::Absolute:
      return SeekAbsolute(current, flags);
    case MpegSeekKind::StepForward:
      StepForward(current);
      break;
    case MpegSeekKind::StepBackward:
      StepBackward(current);
      break;
    case MpegSeekKind::InputPosition:
      SeekInputPosition(current);
      break;
    default:
      break;
  }
  return S_OK;
}
