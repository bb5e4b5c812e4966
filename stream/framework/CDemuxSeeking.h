// CDemuxSeeking: what the IMediaSeeking of the two demultiplexing filters
// (the file source and the demultiplexer) answers alike. Positions are in
// media time (preferred) or in bytes; the rate is 1.0 and there is no
// preroll; ConvertTimeFormat and GetPositions are not offered.
//
// Subclass contract (the filter derives from it in place of IMediaSeeking and
// implements IUnknown, SetPositions, GetStopPosition and GetAvailable):
// - DurationIn: the length in a given format; GetDuration calls it under the
//   lock handed to the constructor (the filter's state lock).
// - CurrentBytePosition: the position reached in bytes; GetCurrentPosition
//   calls it (without a lock of its own) in TIME_FORMAT_BYTE only.
// - the seeks that PerformSeek dispatches to from SetPositions.
// The time format is kept atomically: callers on any thread and the worker
// read it with no lock in common.
#pragma once

#include <atomic>

#include "dshow/streams.h"
#include "stream/framework/DemuxHelpers.h"

class CDemuxSeeking : public IMediaSeeking {
 public:
  // capabilities: the AM_SEEKING_Can* bits the filter has in either format;
  // AM_SEEKING_CanGetCurrentPos is added in TIME_FORMAT_BYTE.
  CDemuxSeeking(DWORD capabilities, CCritSec *durationLock)
      : m_dwCapabilities(capabilities), m_pDurationLock(durationLock) {}

  STDMETHODIMP GetCapabilities(DWORD *capabilities) override;
  STDMETHODIMP CheckCapabilities(DWORD *capabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID *format) override;
  STDMETHODIMP QueryPreferredFormat(GUID *format) override;
  STDMETHODIMP GetTimeFormat(GUID *format) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID *format) override;
  STDMETHODIMP SetTimeFormat(const GUID *format) override;
  STDMETHODIMP GetDuration(LONGLONG *duration) override;
  STDMETHODIMP GetCurrentPosition(LONGLONG *current) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG *target, const GUID *targetFormat, LONGLONG source,
                                 const GUID *sourceFormat) override;
  STDMETHODIMP GetPositions(LONGLONG *current, LONGLONG *stop) override;
  STDMETHODIMP SetRate(double rate) override;
  STDMETHODIMP GetRate(double *rate) override;
  STDMETHODIMP GetPreroll(LONGLONG *preroll) override;

 protected:
  bool UsingByteFormat() const { return m_bByteFormat; }
  const GUID &CurrentTimeFormat() const { return m_bByteFormat ? TIME_FORMAT_BYTE : TIME_FORMAT_MEDIA_TIME; }
  virtual HRESULT DurationIn(const GUID &format, LONGLONG *duration) = 0;
  virtual HRESULT CurrentBytePosition(LONGLONG *position) = 0;

  // The seek a SetPositions of kind asks for, with its current value and
  // flags: an absolute seek's answer, else S_OK.
  HRESULT PerformSeek(MpegSeekKind kind, LONGLONG *current, DWORD flags);
  virtual HRESULT SeekAbsolute(LONGLONG *current, DWORD flags) = 0;
  virtual void StepForward(LONGLONG *value) = 0;
  virtual void StepBackward(LONGLONG *value) = 0;
  // A segment or input by whole seconds of *value (the fraction: where in it).
  virtual void SeekInputPosition(LONGLONG *value) = 0;

 private:
  const DWORD m_dwCapabilities;
  CCritSec *m_pDurationLock;
  std::atomic<bool> m_bByteFormat{false};  // TIME_FORMAT_BYTE, else TIME_FORMAT_MEDIA_TIME
};
