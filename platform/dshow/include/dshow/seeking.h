// Seeking helpers.
//
// CPosPassThru: IMediaSeeking of a filter that has no position of its own (a
// transform): every call goes to the IMediaSeeking of the pin connected to
// the filter's input pin. E_NOTIMPL when that pin has none, VFW_E_NOT_CONNECTED
// when the input pin is unconnected. Seek flags, private bits included, pass
// through unchanged.
//
// CSourceSeeking: IMediaSeeking of a pushing source pin in media time.
// Subclass contract: override ChangeStart, ChangeStop and ChangeRate (called
// after m_rtStart, m_rtStop or m_dRateSeeking changed, with m_pLock not held,
// typically to flush and restart delivery); set m_rtDuration and m_rtStop
// when the length is known. Only TIME_FORMAT_MEDIA_TIME is supported.
#pragma once

#include "dshow/pins.h"

class CPosPassThru : public CUnknown, public IMediaSeeking {
 public:
  // pin: the filter's input pin (not AddRef'ed; it lives as long as the filter).
  CPosPassThru(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, IPin *pin);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  // The position of GetMediaTime when it answers S_OK, else the upstream's.
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

  // A renderer's own notion of the current position; base: E_FAIL.
  virtual HRESULT GetMediaTime(LONGLONG *start, LONGLONG *end);
  void ForceRefresh() {}

 protected:
  // The upstream pin's IMediaSeeking (one reference added).
  HRESULT GetPeerSeeking(IMediaSeeking **seeking);
  IPin *m_pPin;
};

class CSourceSeeking : public IMediaSeeking, public CUnknown {
 public:
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  // E_INVALIDARG for any format but TIME_FORMAT_MEDIA_TIME.
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;  // E_NOTIMPL (renderers know it)
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  // Absolute, relative and (for the stop) incremental positioning; the new
  // start is clamped to [0, duration], the stop to [start, duration].
  // AM_SEEKING_ReturnTime writes the resulting positions back. S_FALSE when
  // neither position is asked for (nothing changes).
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;
  // Positive rates only (E_INVALIDARG otherwise).
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

 protected:
  CSourceSeeking(LPCSTR name, LPUNKNOWN outer, HRESULT *phr, CCritSec *lock);
  virtual HRESULT ChangeStart() = 0;
  virtual HRESULT ChangeStop() = 0;
  virtual HRESULT ChangeRate() = 0;

  CRefTime m_rtDuration;
  CRefTime m_rtStart;
  CRefTime m_rtStop;
  double m_dRateSeeking = 1.0;
  DWORD m_dwSeekingCaps;
  CCritSec *m_pLock;  // guards the members above
};
