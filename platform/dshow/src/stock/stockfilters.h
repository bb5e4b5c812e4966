// The stock filters of the graph layer.
//
// Each class has a CreateInstance for a class-factory table and setup data
// for its registration (stocktable.cpp lists them for Quartzite). The WAV
// writer "WAV Dest" is a class of its own so that another server can list it
// in its table as well.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/factory.h"
#include "dshow/stock.h"
#include "dshow/streams.h"
#include "fileio.h"
#include "stockcore.h"

extern const AMOVIESETUP_FILTER sudAsyncReader;
extern const AMOVIESETUP_FILTER sudFileWriter;
extern const AMOVIESETUP_FILTER sudNullRenderer;
extern const AMOVIESETUP_FILTER sudWaveParser;
extern const AMOVIESETUP_FILTER sudWavDest;
extern const AMOVIESETUP_FILTER sudMpegAudioCodec;

// ---- Asynchronous file reader ---------------------------------------------------------
// IFileSourceFilter on the filter; one output pin "Output" (after Load) that
// offers MEDIATYPE_Stream with the subtype guessed from the file's first
// bytes and serves IAsyncReader over 64-bit byte positions. Requests are read
// in order by one worker thread; SyncRead and SyncReadAligned read on the
// caller's thread. The file stays open from Load to destruction.
class CAsyncReader;

class CAsyncOutputPin : public CBasePin, public IAsyncReader {
 public:
  CAsyncOutputPin(CAsyncReader *filter, CCritSec *lock, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  // The downstream pin pulls: it needs no IMemInputPin, only our IAsyncReader.
  HRESULT CheckConnect(IPin *pin) override;

  // IAsyncReader (BeginFlush/EndFlush also answer IPin's, which an output pin never gets).
  STDMETHODIMP RequestAllocator(IMemAllocator *preferred, ALLOCATOR_PROPERTIES *props, IMemAllocator **actual) override;
  STDMETHODIMP Request(IMediaSample *sample, DWORD_PTR user) override;
  STDMETHODIMP WaitForNext(DWORD timeout, IMediaSample **sample, DWORD_PTR *user) override;
  STDMETHODIMP SyncReadAligned(IMediaSample *sample) override;
  STDMETHODIMP SyncRead(LONGLONG position, LONG length, BYTE *buffer) override;
  STDMETHODIMP Length(LONGLONG *total, LONGLONG *available) override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

 private:
  CAsyncReader *m_pReader;
};

class CAsyncReader : public CBaseFilter, public IFileSourceFilter {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CAsyncReader(LPUNKNOWN outer, HRESULT *phr);
  ~CAsyncReader() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudAsyncReader; }

  // IFileSourceFilter. Load opens the file and reads its first bytes for the
  // type (pmt, when given, replaces the guess); a second Load while the pin
  // is connected is VFW_E_ALREADY_CONNECTED.
  STDMETHODIMP Load(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) override;

 private:
  friend class CAsyncOutputPin;
  CCritSec m_csFilter;
  std::unique_ptr<CAsyncOutputPin> m_pOutput;
  std::u16string m_fileName;
  CMediaType m_mt;
  stock::ReadFile m_file;
  std::unique_ptr<stock::RequestQueue> m_queue;
};

// ---- Renderers: the File Writer and the null renderer ------------------------------------
// Both end a stream the way the graph expects of a renderer: EC_COMPLETE
// (param2 = the filter) once end of stream has arrived and the filter runs
// (an end of stream that arrives while paused is reported at Run).
class CStockRenderer : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  CStockRenderer(LPCSTR name, LPUNKNOWN outer, REFCLSID clsid, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  // Streaming thread: the stream ended (EC_COMPLETE now or at Run).
  void EndOfStreamReached();
  // Flushing forgets an end of stream that was not reported yet.
  void ClearEndOfStream();

 protected:
  CCritSec m_csFilter;
  CCritSec m_csEos;
  bool m_bEos = false;
  bool m_bEosReported = false;
};

class CNullRenderer;
class CNullRendererInputPin : public CBaseInputPin {
 public:
  CNullRendererInputPin(CNullRenderer *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

 private:
  CNullRenderer *m_pRenderer;
};

// Accepts any type and drops every sample as it arrives (no clock wait).
class CNullRenderer : public CStockRenderer {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CNullRenderer(LPUNKNOWN outer, HRESULT *phr);
  ~CNullRenderer() override;
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pInput.get() : nullptr; }
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudNullRenderer; }

 private:
  std::unique_ptr<CNullRendererInputPin> m_pInput;
};

class CFileWriter;
// The File Writer's input pin: MEDIATYPE_Stream of any subtype. A sample is
// written at the byte offset of its start time (no time: after the previous
// write); IStream reads, writes and seeks the same file, so a multiplexer can
// go back and rewrite.
class CFileWriterInputPin : public CBaseInputPin, public IStream {
 public:
  CFileWriterInputPin(CFileWriter *filter, CCritSec *lock, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *pmt) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

  // IStream (only while the file is open, between Pause and Stop).
  STDMETHODIMP Read(void *buffer, ULONG count, ULONG *read) override;
  STDMETHODIMP Write(const void *buffer, ULONG count, ULONG *written) override;
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER newSize) override;
  STDMETHODIMP CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD flags) override;
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG *stat, DWORD flags) override;
  STDMETHODIMP Clone(IStream **) override { return E_NOTIMPL; }

 private:
  CFileWriter *m_pWriter;
};

class CFileWriter : public CStockRenderer, public IFileSinkFilter2 {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CFileWriter(LPUNKNOWN outer, HRESULT *phr);
  ~CFileWriter() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? m_pInput.get() : nullptr; }
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudFileWriter; }

  // The file is created at Pause from Stopped; a failure there is reported
  // as EC_ERRORABORT and returned. Stop closes the file.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // IFileSinkFilter2. SetFileName only while stopped (VFW_E_WRONG_STATE).
  STDMETHODIMP SetFileName(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP SetMode(DWORD flags) override;
  STDMETHODIMP GetMode(DWORD *flags) override;

 private:
  friend class CFileWriterInputPin;
  // Records the first write error of a run (under m_csWrite); ReportPending
  // sends it once as EC_ERRORABORT, outside the lock.
  HRESULT Fail(HRESULT hr);
  void ReportPending();
  struct ReportOnExit {
    CFileWriter *writer;
    explicit ReportOnExit(CFileWriter *w) : writer(w) {}
    ~ReportOnExit() { writer->ReportPending(); }
  };

  std::unique_ptr<CFileWriterInputPin> m_pInput;
  std::u16string m_fileName;
  CMediaType m_mtFile;
  DWORD m_dwMode = 0;
  CCritSec m_csWrite;  // the file, the position and the error
  stock::WriteFile m_file;
  ULONGLONG m_position = 0;  // where a sample without time and IStream::Write go
  HRESULT m_hrError = S_OK;
  std::atomic<bool> m_bErrorPending{false};  // written under m_csWrite; read without it at every sample
};

// ---- WAV parser ------------------------------------------------------------------------------
class CWaveParser;

class CWaveParserInputPin : public CBaseInputPin {
 public:
  CWaveParserInputPin(CWaveParser *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT CheckConnect(IPin *pin) override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  HRESULT BreakConnect() override;
  // Pulled, never pushed: no allocator to decommit when stopping.
  STDMETHODIMP Receive(IMediaSample *) override { return E_UNEXPECTED; }
  HRESULT Inactive() override;

 private:
  CWaveParser *m_pParser;
};

class CWaveParserOutputPin : public CBaseOutputPin {
 public:
  CWaveParserOutputPin(CWaveParser *filter, CCritSec *lock, HRESULT *phr);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;

 private:
  CWaveParser *m_pParser;
};

// Media-time seeking of the parser (on its output pin and on the filter).
class CWaveSeeking : public CSourceSeeking {
 public:
  CWaveSeeking(CWaveParser *parser, LPUNKNOWN outer, HRESULT *phr, CCritSec *lock);
  void SetDuration(REFERENCE_TIME duration);
  void Positions(REFERENCE_TIME *start, REFERENCE_TIME *stop, double *rate);

 protected:
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  HRESULT ChangeRate() override;

 private:
  CWaveParser *m_pParser;
};

// RIFF WAVE to its audio stream: pulls the file through the upstream
// IAsyncReader on a thread of its own while paused or running, and delivers
// blocks of about a tenth of a second with times from the seek start.
class CWaveParser : public CBaseFilter {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CWaveParser(LPUNKNOWN outer, HRESULT *phr);
  ~CWaveParser() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  int GetPinCount() override { return 2; }
  CBasePin *GetPin(int n) override;
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudWaveParser; }
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

 private:
  friend class CWaveParserInputPin;
  friend class CWaveParserOutputPin;
  friend class CWaveSeeking;
  HRESULT Open(IAsyncReader *reader);
  void Close();
  void StartDelivery();
  void StopDelivery();
  void Restart();  // a seek: flush downstream, then deliver from the new start
  void Deliver();  // the delivery thread
  LONGLONG FrameOfTime(REFERENCE_TIME t) const;
  REFERENCE_TIME TimeOfFrame(LONGLONG frame) const;
  const WAVEFORMATEX *Format() const { return reinterpret_cast<const WAVEFORMATEX *>(m_layout.format.data()); }

  CCritSec m_csFilter;
  CCritSec m_csSeeking;   // the seeking positions
  CCritSec m_csDelivery;  // starting and stopping the thread
  std::unique_ptr<CWaveParserInputPin> m_pInput;
  std::unique_ptr<CWaveParserOutputPin> m_pOutput;
  std::unique_ptr<CWaveSeeking> m_pSeeking;
  IAsyncReader *m_pReader = nullptr;  // AddRef'ed while connected
  stock::WaveLayout m_layout;
  std::thread m_thread;
  std::atomic<bool> m_bStopDelivery{false};
};

// ---- Transform filters ------------------------------------------------------------------
// "WAV Dest": audio with a WAVEFORMATEX in, a RIFF WAVE byte stream out. The
// header goes first with its sizes unknown; at end of stream the sizes are
// written into it through the downstream pin's IStream (which the output pin
// requires). Connecting to a File Writer puts it into overwrite mode so that
// no bytes of an older, longer file remain behind the new one.
class CWavDestFilter : public CTransformFilter {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CWavDestFilter(LPUNKNOWN outer, HRESULT *phr);
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudWavDest; }

  HRESULT CheckInputType(const CMediaType *in) override;
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT CheckConnect(PIN_DIRECTION direction, IPin *pin) override;
  HRESULT CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) override;
  HRESULT StartStreaming() override;
  HRESULT Receive(IMediaSample *sample) override;
  HRESULT EndOfStream() override;

 private:
  HRESULT DeliverBytes(const BYTE *data, size_t bytes, ULONGLONG position);
  HRESULT WriteHeader();

  ULONGLONG m_dataBytes = 0;
  bool m_bHeaderSent = false;
};

// The MPEG audio decoder: MPEG-1/2 layers I to III to 16-bit PCM at the
// stream's rate and channel count.
class CMpegAudioCodec : public CTransformFilter {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CMpegAudioCodec(LPUNKNOWN outer, HRESULT *phr);
  const AMOVIESETUP_FILTER *GetSetupData() override { return &sudMpegAudioCodec; }

  HRESULT CheckInputType(const CMediaType *in) override;
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT StartStreaming() override;
  HRESULT Receive(IMediaSample *sample) override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  stock::MpegAudioDecoder m_decoder;
  REFERENCE_TIME m_rtNext = 0;
  LONGLONG m_samplesSinceStamp = 0;
  bool m_bTimeValid = false;
  bool m_bDiscontinuity = true;
};

// The PCM converter ("PCM" in the audio compressor category): any usable PCM
// in; out the type the downstream pin accepted, of the types offered (the
// input's own first, then common rates in 16 bits).
class CPcmConverter : public CTransformFilter {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  CPcmConverter(LPUNKNOWN outer, HRESULT *phr);

  HRESULT CheckInputType(const CMediaType *in) override;
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  HRESULT StartStreaming() override;
  HRESULT Receive(IMediaSample *sample) override;
  HRESULT EndOfStream() override;
  HRESULT EndFlush() override;

 private:
  HRESULT DeliverPcm(const std::vector<BYTE> &pcm, bool discontinuity);

  stock::PcmConverter m_converter;
  std::vector<BYTE> m_out;
  REFERENCE_TIME m_rtNext = 0;
  LONGLONG m_framesSinceStamp = 0;
  bool m_bDiscontinuity = true;
};

// Builds a PCM WAVEFORMATEX media type.
void MakePcmMediaType(CMediaType *pmt, DWORD rate, WORD channels, WORD bits);
