// CPosPassThru and CSourceSeeking.
#include "dshow/seeking.h"

// ---- CPosPassThru ----------------------------------------------------------------------
CPosPassThru::CPosPassThru(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, IPin *pin)
    : CUnknown(name, outer), m_pPin(pin) {
  // Only a null pin is reported through phr; on success phr is left as the caller set it.
  if (!pin && phr) *phr = E_POINTER;
}

// IMediaSeeking is the only interface added here beyond those CUnknown answers.
HRESULT CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Asks the pin connected to m_pPin for IMediaSeeking. On success the caller holds one reference
// and must Release it, which PASS_THRU does. An unconnected pin gives VFW_E_NOT_CONNECTED, and a
// peer without seeking gives E_NOTIMPL; in both cases *seeking is null.
HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking **seeking) {
  *seeking = nullptr;
  IPin *peer = nullptr;
  if (FAILED(m_pPin->ConnectedTo(&peer)) || !peer) return VFW_E_NOT_CONNECTED;
  HRESULT hr = peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(seeking));
  // The peer pin's reference from ConnectedTo is dropped at once, since only the seeking interface
  // is kept.
  peer->Release();
  // Resetting to null also covers a peer that reports success but hands back no pointer.
  if (FAILED(hr) || !*seeking) {
    *seeking = nullptr;
    return E_NOTIMPL;
  }
  return S_OK;
}

// Runs one call on the upstream seeking interface.
#define PASS_THRU(call)                       \
  IMediaSeeking *seeking = nullptr;           \
  HRESULT hr = GetPeerSeeking(&seeking);      \
  if (FAILED(hr)) return hr;                  \
  hr = seeking->call;                         \
  seeking->Release();                         \
  return hr

// Each of these forwards its arguments unchanged to the upstream peer. A GetPeerSeeking error is
// returned before any call, and the peer's own result is returned as it is.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD *capabilities) { PASS_THRU(GetCapabilities(capabilities)); }
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD *capabilities) { PASS_THRU(CheckCapabilities(capabilities)); }
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID *format) { PASS_THRU(IsFormatSupported(format)); }
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID *format) { PASS_THRU(QueryPreferredFormat(format)); }
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID *format) { PASS_THRU(GetTimeFormat(format)); }
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID *format) { PASS_THRU(IsUsingTimeFormat(format)); }
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID *format) { PASS_THRU(SetTimeFormat(format)); }
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG *duration) { PASS_THRU(GetDuration(duration)); }
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG *stop) { PASS_THRU(GetStopPosition(stop)); }
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                             const GUID *sourceFormat) {
  PASS_THRU(ConvertTimeFormat(target, targetFormat, source, sourceFormat));
}
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) {
  PASS_THRU(SetPositions(current, currentFlags, stop, stopFlags));
}
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG *current, LONGLONG *stop) { PASS_THRU(GetPositions(current, stop)); }
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  PASS_THRU(GetAvailable(earliest, latest));
}
STDMETHODIMP CPosPassThru::SetRate(double rate) { PASS_THRU(SetRate(rate)); }
STDMETHODIMP CPosPassThru::GetRate(double *rate) { PASS_THRU(GetRate(rate)); }
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG *preroll) { PASS_THRU(GetPreroll(preroll)); }

// Prefers the start time from GetMediaTime and asks upstream only when that call does not return
// exactly S_OK.
STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG *current) {
  CheckPointer(current, E_POINTER);
  LONGLONG start, end;
  // The test is against S_OK, not SUCCEEDED, so an S_FALSE from GetMediaTime also falls through to
  // the peer.
  if (GetMediaTime(&start, &end) == S_OK) {
    *current = start;
    return S_OK;
  }
  PASS_THRU(GetCurrentPosition(current));
}

// Returns E_FAIL without touching its arguments, so with this version GetCurrentPosition is always
// answered upstream.
HRESULT CPosPassThru::GetMediaTime(LONGLONG *start, LONGLONG *end) {
  (void)start, (void)end;
  return E_FAIL;
}

#undef PASS_THRU

// ---- CSourceSeeking -------------------------------------------------------------------
CSourceSeeking::CSourceSeeking(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, CCritSec *lock)
    : CUnknown(name, outer, phr),
      m_rtStop(MAX_TIME),
      m_dwSeekingCaps(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(lock) {
  // The duration starts as MAX_TIME, like the stop, so SetPositions clamps to no finite bound
  // until the source sets a real duration.
  m_rtDuration = MAX_TIME;
}

HRESULT CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourceSeeking::GetCapabilities(DWORD *capabilities) {
  CheckPointer(capabilities, E_POINTER);
  *capabilities = m_dwSeekingCaps;
  return S_OK;
}

// Writes back only the asked bits that m_dwSeekingCaps supports. The result is S_OK if all are
// present, S_FALSE if some are and E_FAIL if none are; asking for no bits gives S_OK. Example:
// asking for CanSeekForwards plus a bit not in the mask returns CanSeekForwards alone, with
// S_FALSE.
STDMETHODIMP CSourceSeeking::CheckCapabilities(DWORD *capabilities) {
  CheckPointer(capabilities, E_POINTER);
  DWORD asked = *capabilities;
  DWORD have = asked & m_dwSeekingCaps;
  *capabilities = have;
  if (have == asked) return S_OK;
  return have ? S_FALSE : E_FAIL;
}

// Only media time is supported; any other format gives S_FALSE rather than an error.
STDMETHODIMP CSourceSeeking::IsFormatSupported(const GUID *format) {
  CheckPointer(format, E_POINTER);
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP CSourceSeeking::QueryPreferredFormat(GUID *format) {
  CheckPointer(format, E_POINTER);
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

// With a single supported format, the current format is always the preferred one.
STDMETHODIMP CSourceSeeking::GetTimeFormat(GUID *format) { return QueryPreferredFormat(format); }

STDMETHODIMP CSourceSeeking::IsUsingTimeFormat(const GUID *format) {
  CheckPointer(format, E_POINTER);
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

// Setting media time is accepted without changing anything; every other format is refused with
// E_INVALIDARG.
STDMETHODIMP CSourceSeeking::SetTimeFormat(const GUID *format) {
  CheckPointer(format, E_POINTER);
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CSourceSeeking::GetDuration(LONGLONG *duration) {
  CheckPointer(duration, E_POINTER);
  CAutoLock lock(m_pLock);
  *duration = m_rtDuration;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::GetStopPosition(LONGLONG *stop) {
  CheckPointer(stop, E_POINTER);
  CAutoLock lock(m_pLock);
  *stop = m_rtStop;
  return S_OK;
}

// No playing position is reported here; GetPositions gives only the start of the last seek.
STDMETHODIMP CSourceSeeking::GetCurrentPosition(LONGLONG *current) {
  (void)current;
  return E_NOTIMPL;
}

// A null format pointer counts as media time, so the only conversion is the identity from media
// time to media time; any other pair gives E_INVALIDARG.
STDMETHODIMP CSourceSeeking::ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                               const GUID *sourceFormat) {
  CheckPointer(target, E_POINTER);
  const GUID &to = targetFormat ? *targetFormat : TIME_FORMAT_MEDIA_TIME;
  const GUID &from = sourceFormat ? *sourceFormat : TIME_FORMAT_MEDIA_TIME;
  if (to == TIME_FORMAT_MEDIA_TIME && from == TIME_FORMAT_MEDIA_TIME) {
    *target = source;
    return S_OK;
  }
  return E_INVALIDARG;
}

STDMETHODIMP CSourceSeeking::SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) {
  // Masking reduces each flag word to its positioning kind; the ReturnTime bits are tested
  // separately further down.
  DWORD currentPos = currentFlags & AM_SEEKING_PositioningBitsMask;
  DWORD stopPos = stopFlags & AM_SEEKING_PositioningBitsMask;
  if (currentPos && !current) return E_POINTER;
  if (stopPos && !stop) return E_POINTER;
  // Incremental positioning is measured from the start, so it has meaning only for the stop.
  if (currentPos == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;
  // Positions are kept within the 64-bit range: an unknown stop is MAX_TIME.
  auto add = [](LONGLONG a, LONGLONG b) {
    LONGLONG sum;
    // Instead of wrapping, an overflowing sum is pinned to MAX_TIME or -MAX_TIME according to the
    // sign of b.
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? MAX_TIME : -MAX_TIME) : sum;
  };
  bool startChanged = false, stopChanged = false;
  {
    CAutoLock lock(m_pLock);
    // Both values start from the stored ones, so a side without positioning bits keeps its value.
    // An incremental stop is added to newStart, so it sees a start moved in the same call.
    REFERENCE_TIME newStart = m_rtStart, newStop = m_rtStop;
    if (currentPos == AM_SEEKING_AbsolutePositioning) newStart = *current;
    else if (currentPos == AM_SEEKING_RelativePositioning) newStart = add(newStart, *current);
    if (stopPos == AM_SEEKING_AbsolutePositioning) newStop = *stop;
    else if (stopPos == AM_SEEKING_RelativePositioning) newStop = add(newStop, *stop);
    else if (stopPos == AM_SEEKING_IncrementalPositioning) newStop = add(newStart, *stop);
    // The clamping runs in this order: start into [0, duration], stop to at most duration, then
    // stop not below start. Example: with duration 100, an absolute start of 150 and an absolute
    // stop of 50, start becomes 100 and stop becomes 100.
    if (newStart < 0) newStart = 0;
    if (newStart > m_rtDuration) newStart = m_rtDuration;
    if (newStop > m_rtDuration) newStop = m_rtDuration;
    if (newStop < newStart) newStop = newStart;
    // The start counts as changed whenever it was asked for, even if the value is the same, so
    // every start seek reaches ChangeStart. The stop counts only when its value actually differs.
    if (currentPos) {
      m_rtStart = newStart;
      startChanged = true;
    }
    if (stopPos) {
      stopChanged = newStop != m_rtStop;
      m_rtStop = newStop;
    }
    // The returned times are copied under the lock, so they match the stored values. They are
    // written back even for a side that was not moved.
    if (current && (currentFlags & AM_SEEKING_ReturnTime)) *current = m_rtStart;
    if (stop && (stopFlags & AM_SEEKING_ReturnTime)) *stop = m_rtStop;
  }
  // Neither position asked for: nothing changed.
  if (!currentPos && !stopPos) return S_FALSE;
  // ChangeStart and ChangeStop run after the lock is released, start first. ChangeStop is skipped
  // if ChangeStart failed, and the last result is what the caller gets.
  HRESULT hr = S_OK;
  if (startChanged) hr = ChangeStart();
  if (SUCCEEDED(hr) && stopChanged) hr = ChangeStop();
  return hr;
}

// Null pointers are skipped, so a caller may ask for either value alone.
STDMETHODIMP CSourceSeeking::GetPositions(LONGLONG *current, LONGLONG *stop) {
  CAutoLock lock(m_pLock);
  if (current) *current = m_rtStart;
  if (stop) *stop = m_rtStop;
  return S_OK;
}

// Everything from 0 up to the duration is reported as available.
STDMETHODIMP CSourceSeeking::GetAvailable(LONGLONG *earliest, LONGLONG *latest) {
  CAutoLock lock(m_pLock);
  if (earliest) *earliest = 0;
  if (latest) *latest = m_rtDuration;
  return S_OK;
}

STDMETHODIMP CSourceSeeking::SetRate(double rate) {
  // Writing the test as !(rate > 0) refuses NaN along with zero and negative rates.
  if (!(rate > 0)) return E_INVALIDARG;
  {
    CAutoLock lock(m_pLock);
    m_dRateSeeking = rate;
  }
  // ChangeRate runs outside the lock. The new rate stays stored even if ChangeRate fails.
  return ChangeRate();
}

STDMETHODIMP CSourceSeeking::GetRate(double *rate) {
  CheckPointer(rate, E_POINTER);
  CAutoLock lock(m_pLock);
  *rate = m_dRateSeeking;
  return S_OK;
}

// A preroll of zero is always reported.
STDMETHODIMP CSourceSeeking::GetPreroll(LONGLONG *preroll) {
  CheckPointer(preroll, E_POINTER);
  *preroll = 0;
  return S_OK;
}
