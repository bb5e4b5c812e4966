// CMpegStreamPin: the output pin of one elementary stream of a demultiplexing
// filter. It serves the stream record at its stream index in the filter's
// list (GetStreamRecord, read afresh at every call: in edit-script playback
// the list is replaced at each segment), offers the stream's media types,
// accepts matching connections, stamps and delivers samples (DeliverAt) and
// answers PROPSETID_MpegStreamPin. A pin whose record no longer exists (a
// failed reload) offers no types and answers its properties with
// E_UNEXPECTED.
//
// Media types by position (odd positions are the even one before with the
// major type MEDIATYPE_Stream, except for LPCM):
//   MPEG-1 / MPEG-2 video      0, 1   Video / MPEG1Payload or MPEG2_VIDEO
//   MPEG audio                 0, 1   Audio / MPEG1Payload (MPEG1WAVEFORMAT)
//   MPEG audio layer III       2, 3   Audio / MP3 (MPEGLAYER3WAVEFORMAT)
//   AC-3, DTS                  0, 1   Audio / DOLBY_AC3, DTS (WAVEFORMATEX)
//   LPCM                       0, 1, 2  Audio, MPEG2_PES, Stream / DVD_LPCM_AUDIO
//   anything else              none
#pragma once

#include "stream/framework/CDemuxOutputPin.h"
#include "stream/MpegInformation.h"
#include "stream/MpegStreamInfo.h"

class CMpegStreamPin : public CDemuxOutputPin {
 public:
  // The time value meaning "no time stamp".
  static constexpr REFERENCE_TIME kNoTime = static_cast<REFERENCE_TIME>(0x8000000000000000ull);
  static constexpr DWORD kSequenceHeaderScratch = 20000;

  CMpegStreamPin(LPCSTR objectName, CDemuxFilterBase *filter, HRESULT *phr, LPCWSTR pinName, int streamIndex);

  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  // VFW_E_INVALID_DIRECTION for a transport-stream PID outside the chosen program.
  HRESULT CheckConnect(IPin *pin) override;

  // Stamps the sample with time .. time + 1 as a sync point (kNoTime: no
  // times, no sync point), clears its media times and delivers it. Nothing
  // (S_OK) without a sample, without data or when not connected.
  HRESULT DeliverAt(IMediaSample *sample, REFERENCE_TIME time);

  // PROPSETID_MpegStreamPin. Set answers S_FALSE for everything.
  STDMETHODIMP Set(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData, DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) override;

  // The record this pin serves now (null when there is none).
  MPEGSTREAMINFO *Record() const;

 protected:
  // The other ids of the set (the demultiplexer's build adds id 7): the
  // default answers E_PROP_ID_UNSUPPORTED.
  virtual HRESULT GetExtraProperty(DWORD id, LPVOID propData, DWORD cbPropData, DWORD *cbReturned);
};

// Channel count of an AC-3 (by acmod) or DTS (by channel arrangement) record:
// -1 when the stream id is not private stream 1, 255 for anything else.
int GetAudioChannelCount(const MPEGSTREAMINFO *record);

// The stream pin's media type at position for a record; S_OK,
// VFW_S_NO_MORE_ITEMS past the last or E_INVALIDARG for a negative position.
// info (may be null) gives the video sequence header.
HRESULT GetStreamMediaType(const MPEGSTREAMINFO *record, CMpegInformation *info, int index, int position,
                           CMediaType *pmt);
