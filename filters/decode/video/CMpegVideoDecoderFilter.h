// CMpegVideoDecoderFilter: the MPEG-1/MPEG-2 video decoder of Ostrilane.
//
// A transform filter whose Receive only copies compressed bytes into a large
// input buffer and queues their time stamps and byte positions; a worker
// thread of its own pulls the bytes through the filter's IStreamDataSource,
// decodes one picture per step with a CMpegVideoDecoderCore, packs it into the
// negotiated output format, stamps and delivers it. Y41P and grey RGB8, for
// which the core has no packer, are repacked by the filter from YUY2 rows.
//
// Besides the transform filter it answers:
// - IKsPropertySet: PROPSETID_MpegFilterControl id 18 (a time offset
//   subtracted from every delivered picture; cleared by every flush and
//   start) and PROPSETID_MpegStillPicture id 0, the single-picture service
//   (a fresh core of its own on the caller's thread; see VideoStillPicture.h);
// - ISampleGrabber: a copy of the picture the playing core holds (24-bit
//   bottom-up RGB);
// - IMediaEventSink: EC_REPAINT from the renderer delivers the held picture
//   again;
// - IStreamDataSource: used only by its own core.
//
// Threads and locks:
// - the upstream thread runs Receive, EndOfStream and EndFlush under the
//   receive lock (m_csReceive); BeginFlush under the filter lock;
// - the graph thread runs StartStreaming / StopStreaming (filter lock, then
//   receive lock);
// - the worker decodes and delivers; m_csInput guards the input buffer's
//   pointers and both queues (copies and compaction run under it, waits for
//   the data-added and space-freed events outside it); m_csDelivery is held
//   around each delivery; m_csHeld guards the sample being delivered and the
//   repaint flag (the renderer's thread sends EC_REPAINT). The snapshot
//   readers (GetCurrentBuffer, GetConnectedMediaType) rely on the core's
//   frame-store lock, which its decoding thread holds while it frees, swaps
//   or allocates the stores.
// - requests to the worker (VDREQ_*) go through CAMThread's request/reply
//   pair; the worker answers stop, exit and hold itself and others from
//   FillBuffer. A caller never holds m_csInput while it waits for the worker.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "dshow/streams.h"
#include "filters/common/MpegControl.h"
#include "filters/decode/video/core/CMpegVideoDecoderCore.h"

class CMpegVideoDecoderFilter;

// Requests to the worker thread.
enum : DWORD { VDREQ_RESUME = 2, VDREQ_HOLD = 3, VDREQ_STOP = 4, VDREQ_EXIT = 5 };

// What the filter knows of the stream, from the connection format or the
// first sample's sequence header.
struct SequenceHeaderInfo {
  DWORD kind = 0;  // 1 FORMAT_MPEGVideo, 2 FORMAT_MPEG2Video
  LONG width = 0;
  LONG height = 0;
  LONG bufferBytes = 0;        // vbv_buffer_size x 2048
  LONGLONG framePeriod = 0;    // 100 ns
  LONG framePeriod90k = 0;     // 90 kHz
  DWORD bitRate = 0;           // bit/s
  DWORD aspectCode = 0;        // aspect_ratio_information
  LONG headerLength = 0;       // bytes kept below; 0 = no header yet
  BYTE header[2000] = {};
};

// Parses a sequence header (with its MPEG-2 sequence extension, when one
// follows) at the start of bytes; the header bytes are kept up to the end of
// the extension and user data that follow it (at most 2,000). False when no
// sequence header starts there or width, height or buffer size is below 1.
bool ParseSequenceHeader(const BYTE *bytes, LONG length, SequenceHeaderInfo *info);

// 100 ns per frame of a frame_rate_code (0 for reserved codes).
LONGLONG FramePeriodOfCode(int frameRateCode);

// The output packing pair of a subtype (first: positive biHeight, i.e.
// bottom-up; second: top-down); false for a subtype the decoder does not make.
bool PackingPairOfSubtype(const GUID &subtype, bool grey, int *bottomUp, int *topDown);

class CVideoDecoderOutputPin : public CTransformOutputPin, public IMediaEventSink {
 public:
  CVideoDecoderOutputPin(CMpegVideoDecoderFilter *filter, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // EC_REPAINT goes to the filter; other codes E_NOTIMPL.
  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;
  // The quality sink (IQualityControl::Notify) of the transform pin.
  using CTransformOutputPin::Notify;

 private:
  CMpegVideoDecoderFilter *m_pDecoder;
};

class CMpegVideoDecoderFilter : public CTransformFilter,
                                public IKsPropertySet,
                                public ISampleGrabber,
                                public IMediaEventSink,
                                public IStreamDataSource {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CMpegVideoDecoderFilter(LPUNKNOWN outer, HRESULT *phr);
  ~CMpegVideoDecoderFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // CTransformFilter
  CBasePin *GetPin(int n) override;
  STDMETHODIMP Stop() override;
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
  HRESULT CheckInputType(const CMediaType *in) override;
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT AlterQuality(Quality q) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) override;
  HRESULT CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) override;
  HRESULT Receive(IMediaSample *sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // IKsPropertySet
  STDMETHODIMP Set(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData, DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) override;

  // ISampleGrabber
  STDMETHODIMP SetOneShot(BOOL oneShot) override;
  STDMETHODIMP SetMediaType(const AM_MEDIA_TYPE *type) override;
  STDMETHODIMP GetConnectedMediaType(AM_MEDIA_TYPE *type) override;
  STDMETHODIMP SetBufferSamples(BOOL buffer) override;
  STDMETHODIMP GetCurrentBuffer(LONG *bufferSize, LONG *buffer) override;
  STDMETHODIMP GetCurrentSample(IMediaSample **sample) override;
  STDMETHODIMP SetCallback(ISampleGrabberCB *callback, LONG whichMethod) override;

  // IMediaEventSink
  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  // IStreamDataSource (the worker's core)
  STDMETHODIMP FillBuffer(BYTE **ppRead, BYTE **ppEnd) override;
  STDMETHODIMP GetPictureLayout(BYTE **ppBuffer, LONG *pStride, LONG *pReserved, LONG *pWidth,
                                LONG *pHeight) override;
  STDMETHODIMP GetTimeStamp(LONGLONG *pTime, LONGLONG *pStreamTime, LONGLONG offset) override;
  STDMETHODIMP GetSourcePosition(LONGLONG *pPosition, LONGLONG offset) override;

  // For tests: the stream record and the decoding level.
  const SequenceHeaderInfo &StreamInfo() const { return m_seq; }
  DWORD DecodingLevel() const { return m_dwLevel; }

  // "unset" for the clock's times.
  static constexpr LONGLONG kUnsetTime = static_cast<LONGLONG>(0xFF80000000000001ull);

 private:
  friend class CVideoDecoderWorker;

  struct TimeRecord {
    LONGLONG start;
    LONGLONG offset;
    LONGLONG streamTime;
  };
  struct PositionRecord {
    LONGLONG position;
    LONGLONG length;
    LONGLONG offset;
  };

  // Worker side.
  DWORD WorkerProc();
  // One decoding step with the given mode word (the level, or the final
  // output of the last reference picture).
  HRESULT DecodeAndDeliver(DWORD mode);
  HRESULT GetOutputBuffer(IMediaSample **sample, BYTE **data);
  HRESULT DeliverPicture(IMediaSample *sample);
  void Drain();
  void ConsumeInput(const BYTE *readPointer);
  void CompactInput(BYTE **readPointer);
  void ReleaseHeldSample();

  // Upstream side.
  HRESULT AllocateInputBuffer();
  void FreeInputBuffer();
  void ResetDecoding(bool full);
  HRESULT StartWorker();
  void CloseWorker(DWORD request);
  void QueueSampleTime(IMediaSample *sample);
  void QueueSamplePosition(IMediaSample *sample, LONG length);
  HRESULT CopySampleData(const BYTE *data, LONG length);

  // Media types.
  HRESULT TakeInputType(const CMediaType *pmt);
  HRESULT TakeOutputType(const AM_MEDIA_TYPE *pmt);
  void ReadSettings();
  // biSizeImage of the output type's bitmap header.
  LONG OutputImageSize() const;
  // The output picture of the last step into an output buffer of
  // bufferBytes bytes.
  void CopyOutput(BYTE *buffer, LONG bufferBytes);

  // Input buffer (m_csInput); the core's picture starts are offsets from its base.
  BYTE *m_pBuffer = nullptr;
  TVideoCoreSourceAdapter<IStreamDataSource> m_coreSource;
  std::unique_ptr<CMpegVideoDecoderCore> m_pCore;
  SequenceHeaderInfo m_seq;

  LONG m_cbBuffer = 0;
  LONG m_nStart = 0;   // offset of the unconsumed data
  LONG m_nLength = 0;  // bytes of unconsumed data
  std::deque<TimeRecord> m_times;
  std::deque<PositionRecord> m_positions;
  LONG m_cbInputAllocator = 0;  // cbBuffer of the input allocator

  // Output.
  int m_packBottomUp = 0, m_packTopDown = 0;
  // The geometry of the output type; Y41P and grey RGB8, which the core does
  // not pack, go through YUY2 rows in m_staging (the worker's).
  struct OutputGeometry {
    int mode = 0;
    LONG width = 0, height = 0, stride = 0, firstRow = 0;
  } m_out;
  std::vector<BYTE> m_staging;
  bool m_bGrey = false;
  CMediaType m_mtOutput;  // the output type the packing was set from

  // Decoding level and quality.
  // Written by quality messages (the renderer's thread), read by the worker.
  std::atomic<DWORD> m_dwLevel{7};
  std::atomic<LONGLONG> m_llLateness{0};

  // Clock (worker).
  LONGLONG m_llBaseTime = kUnsetTime;
  LONGLONG m_llAccumulated = 0;
  LONGLONG m_llLastStop = kUnsetTime;
  std::atomic<LONGLONG> m_llTimeOffset{-1};  // set by the demultiplexer on its thread

  // Repaint and discontinuity.
  IMediaSample *m_pHeldSample = nullptr;  // the sample being delivered (m_csHeld)
  bool m_bRepaintPending = false;
  CAMEvent m_evRepaint;
  bool m_bDiscontinuityPending = false;

  // Worker and its events.
  std::unique_ptr<CAMThread> m_pWorker;
  CAMEvent m_evDataAdded;
  CAMEvent m_evSpaceFreed;
  CAMEvent m_evAbort{TRUE};  // manual: a flush or stop releases Receive

  CCritSec m_csInput;
  CCritSec m_csDelivery;
  CCritSec m_csHeld;  // the held sample and the repaint flag (the renderer's thread too)
  // The output pin's type while the worker changes it (a type on an output
  // sample) and a snapshot copies it; the worker never takes the filter lock.
  CCritSec m_csOutputType;
};
