// CDvdAudioDecoderFilter: the DVD audio decoder of Ostrilane. AC-3, DTS and
// DVD LPCM in, PCM out (16-bit stereo for AC-3 and DTS; LPCM keeps its
// channels, 20-bit samples become 24-bit).
//
// No thread of its own: Receive (upstream streaming thread, under the
// transform filter's receive lock) appends the compressed bytes to a byte
// FIFO and decodes every complete frame in it, delivering the PCM on the same
// thread. Output times follow the input samples' times: a frame's PCM starts
// at the time of the input sample in which its first byte arrived, when that
// sample carried a time not used before; otherwise it continues from the
// previous frame. StartStreaming (filter lock) chooses the frame decoder by
// the input subtype; EndOfStream and EndFlush drop undecoded bytes.
#pragma once

#include <deque>
#include <memory>

#include "dshow/factory.h"
#include "dshow/transform.h"
#include "filters/common/CByteFifo.h"
#include "filters/decode/audio/CAudioFrameDecoder.h"

DEFINE_GUID(CLSID_DvdAudioDecoder, 0x7F0D9570, 0x484D, 0x4EE2, 0xBD, 0x2F, 0x1C, 0xA5, 0x7A, 0xFB, 0xF2, 0x0D);

extern const AMOVIESETUP_FILTER sudDvdAudioDecoder;

class CDvdAudioDecoderFilter : public CTransformFilter, private IAudioByteSource {
 public:
  static constexpr LONG FIFO_SIZE = 32768;
  static constexpr LONG OUTPUT_BUFFERS = 10;
  static constexpr LONG OUTPUT_BUFFER_SIZE = 8192;

  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CDvdAudioDecoderFilter(LPUNKNOWN outer, HRESULT *phr);
  ~CDvdAudioDecoderFilter() override;

  // Stopping a paused filter flushes downstream first, so a renderer holding
  // a sample lets the upstream thread go.
  STDMETHODIMP Stop() override;

  HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
  // Audio with WAVEFORMATEX: AC-3, DTS, or DVD LPCM of 16, 20 or 24 bits and
  // 1 to 8 channels; a sample rate or channel count of 0 is refused.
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
  HRESULT EndFlush() override;

  // The PCM format offered downstream (valid once the input is connected).
  const WAVEFORMATEX &OutputFormat() const { return m_wfxOut; }

 private:
  // IAudioByteSource over the FIFO.
  HRESULT ReadSome(BYTE *destination, LONG n, LONG *count) override;
  HRESULT ReadExact(BYTE *destination, LONG n) override;
  HRESULT GetAvailable(LONG *count) override;
  HRESULT MarkFrameStart() override;

  HRESULT ChooseDecoder();
  void ResetInput();
  void TakeFrameTime();
  HRESULT FillFifo(IMediaSample *sample);
  HRESULT DeliverPcm(const BYTE *pcm, LONG n);
  bool PutBack(LONG n);

  struct TimeRecord {
    LONG length;            // bytes of the input sample not yet passed
    REFERENCE_TIME start;   // its time, -1 when it has none or it was used
  };

  CByteFifo m_fifo{FIFO_SIZE};
  LONGLONG m_llTaken = 0;  // bytes read from the FIFO since the head record began
  std::deque<TimeRecord> m_times;
  std::unique_ptr<CAudioFrameDecoder> m_pDecoder;
  WAVEFORMATEX m_wfxOut{};
  REFERENCE_TIME m_rtBase = 0;
  REFERENCE_TIME m_rtAccumulated = 0;
  LONGLONG m_llMediaTime = 0;
  bool m_bDiscontinuity = true;
  // The input sample being moved into the FIFO.
  const BYTE *m_pInputBytes = nullptr;
  LONG m_lInputLeft = 0;
  bool m_bInputStarted = false;
  alignas(4) BYTE m_pcm[CAudioFrameDecoder::PCM_BUFFER_SIZE];
};
