// Calvadex: the MPEG demultiplexer.
//
// Takes MPEG material from one or more upstream asynchronous file readers
// (pulled through IAsyncReader) and delivers the elementary streams on one
// output pin per stream. Every connected input pin is one segment: the inputs
// play one after another, in pin order, as one continuous timeline (the
// joined timeline), with the broken_link bit set in the first GOP after each
// join.
//
// Locks (see CDemuxFilterBase):
// - the state lock (m_csFilter): Pause, Run, Stop, GetDuration, the input
//   length and the single picture;
// - the delivery lock (m_csDelivery): every delivery step, SetPositions and
//   RestartAt, so a seek waits for the step in progress. Never taken inside
//   the state lock.
// - the analysis's records lock (m_info.RecordsLock(), innermost): the
//   current input, its stream records, the start position set and the marked
//   records. The worker replaces them at a join while position queries, the
//   control-set reads and the pins' media-type queries read them on other
//   threads; nothing that takes another lock is called while it is held.
// Input pins connect on the caller's thread without a filter lock, on a
// stopped filter only; an input that goes while delivery runs is taken off
// under the delivery lock. The control-set handlers take neither filter lock.
//
// Messages for a person never block: they are traced and handed to the
// program's handler (RaiseFilterMessage), and the operation returns its HRESULT.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "filters/common/MpegControl.h"
#include "filters/demux/CAsyncReaderStream.h"
#include "stream/MpegParser.h"
#include "stream/framework/CDemuxFilterBase.h"
#include "stream/framework/CDemuxSeeking.h"
#include "stream/framework/CHeldPiece.h"
#include "stream/framework/CMpegStreamPin.h"
#include "stream/framework/DemuxHelpers.h"

class Calvadex;

// Pack (or transport packet), PES packet, offset of the unit in the PES
// payload, and one more value; -1 unknown.
using DemuxPositionSet = MpegLocateRecord;

// The segment records of one input: one MPEGSTREAMINFO per stream (deep
// copies in task memory) and their span.
class CStreamIndexList {
 public:
  CStreamIndexList() = default;
  ~CStreamIndexList() { Clear(); }
  CStreamIndexList(const CStreamIndexList &) = delete;
  CStreamIndexList &operator=(const CStreamIndexList &) = delete;

  // Overwrites the record of the same stream and sub-stream id, or appends
  // a copy when check says that the filter has the stream (else E_FAIL).
  HRESULT Add(const MPEGSTREAMINFO *record, const CMpegInformation *check);
  const MPEGSTREAMINFO *Get(int n) const;
  int Count() const { return static_cast<int>(m_records.size()); }
  const MPEGSTREAMINFO *Records() const { return m_records.data(); }
  void Clear();
  // 90 kHz: latest end minus earliest start of the records whose times are known.
  LONGLONG Span() const { return m_span; }
  // End minus start of record n in bytes; n < 0: the largest over all records.
  LONGLONG GetByteLength(int n) const;

 private:
  void Recompute();
  std::vector<MPEGSTREAMINFO> m_records;
  LONGLONG m_span = 0;
};

class CDemuxInputPin : public CBaseInputPin, public IKsPropertySet {
 public:
  CDemuxInputPin(Calvadex *filter, HRESULT *phr, LPCWSTR name);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType *pmt) override;
  HRESULT CheckConnect(IPin *pin) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin *receivePin) override;
  // Inputs may go while the graph plays, but come only on a stopped filter:
  // the worker walks the input list.
  STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) override;
  // Connected and not on its way out: the pin's peer is still set while it
  // breaks its connection, but it is no longer one of the joined inputs.
  bool IsConnected() const { return !m_bLeaving && CBaseInputPin::IsConnected(); }
  void SetLeaving(bool leaving) { m_bLeaving = leaving; }
  HRESULT GetMediaType(int position, CMediaType *pmt) override;
  // The filter pulls; nothing is pushed into this pin.
  STDMETHODIMP Receive(IMediaSample *) override { return E_UNEXPECTED; }

  // PROPSETID_MpegDemuxInput id 0: the pin's segment records.
  STDMETHODIMP Set(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData, DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) override;

  // The connected pin's IAsyncReader (a reference added), or null.
  IAsyncReader *GetReader();
  CStreamIndexList &Segments() { return m_segments; }
  // The upstream file's name and type, as read when the pin connected.
  CDemuxInformation::SourceFile &SourceFile() { return m_file; }

 private:
  Calvadex *m_pDemux;
  CStreamIndexList m_segments;
  CDemuxInformation::SourceFile m_file;
  std::atomic<bool> m_bLeaving{false};
};

// The demultiplexer's stream pin adds the marked record (id 7).
class CDemuxStreamPin : public CMpegStreamPin {
 public:
  CDemuxStreamPin(Calvadex *filter, HRESULT *phr, LPCWSTR name, int index);

 protected:
  HRESULT GetExtraProperty(DWORD id, LPVOID propData, DWORD cbPropData, DWORD *cbReturned) override;

 private:
  Calvadex *m_pDemux;
};

// One delivery step's packet, over the sample's buffer.
struct CMpegPacket {
  BYTE *data = nullptr;
  LONG length = -1;
  int streamIndex = -1;
  LONGLONG pts = NO_TIMESTAMP;
  LONGLONG dts = NO_TIMESTAMP;
  LONGLONG packetPos = -1;  // pack or transport packet
  LONGLONG unitPos = -1;    // PES packet
  LONGLONG offset = -1;     // within the PES payload
  DWORD attributes[MPEGSAMPLE_PROPERTY_COUNT] = {};
};

class Calvadex : public CDemuxFilterBase, public CDemuxSeeking, public ISpecifyPropertyPages, public IStreamDataSource {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  ~Calvadex() override;

  static constexpr LONG kWorkBufferSize = 10000;
  static constexpr LONG kFillBytes = 3000;
  static constexpr LONG kElementaryBlock = 2048;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;

  // IMediaSeeking (the rest: CDemuxSeeking). The stop position is the
  // duration; [0, duration] is available.
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;

  // ISpecifyPropertyPages: none.
  STDMETHODIMP GetPages(CAUUID *pages) override;

  // IKsPropertySet: PROPSETID_MpegFilterControl and PROPSETID_MpegDemuxInput.
  STDMETHODIMP Set(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData, DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) override;

  // IStreamDataSource (the video decoder's single-picture service pulls through it).
  STDMETHODIMP FillBuffer(BYTE **ppRead, BYTE **ppEnd) override;
  STDMETHODIMP GetPictureLayout(BYTE **ppBuffer, LONG *pStride, LONG *pReserved, LONG *pWidth,
                                LONG *pHeight) override;
  STDMETHODIMP GetTimeStamp(LONGLONG *pTime, LONGLONG *pStreamTime, LONGLONG offset) override;
  STDMETHODIMP GetSourcePosition(LONGLONG *pPosition, LONGLONG offset) override;

  CMpegInformation *GetMpegInformation() override { return &m_info; }

  // ---- Inputs (called by the input pins) ----
  HRESULT CheckInputType(CDemuxInputPin *pin, const CMediaType *pmt);
  HRESULT CheckInputConnect(CDemuxInputPin *pin, IPin *peer);
  HRESULT CompleteInputConnect(CDemuxInputPin *pin, IPin *peer);
  HRESULT OnInputDisconnect(CDemuxInputPin *pin);
  const CMpegInformation &Analysis() const { return m_info; }
  // The input pins' own lock: connecting inputs takes no filter lock.
  CCritSec *InputLock() { return &m_csInputs; }

  // ---- Operations (public for the property handlers and the tests' view) ----
  int GetReferenceStream() const;
  HRESULT OpenInput(CDemuxInputPin *input);
  HRESULT MarkInOut(bool out, bool resetOtherEnd);
  // The marked part of the current input, or, when the in and out points
  // were taken in different inputs (the later of them the current one),
  // every input's part between them: a segment per input.
  HRESULT AppendSegment(LPCWSTR scriptPath);
  bool IsFileInUse(LPCWSTR path);
  HRESULT SelectInputByFile(LPCWSTR path);
  HRESULT GetPicture(DWORD *pcbBuffer, BYTE *pBuffer);
  HRESULT GetBytePosition(LONGLONG *position);
  HRESULT GetInputLength(LONGLONG *length);
  HRESULT SetDownstreamTimeOffset(LONGLONG value);
  HRESULT RestartAt(LONGLONG *value);
  const MPEGSTREAMINFO *MarkedRecord(int index) const;

 protected:
  HRESULT FillAndDeliver() override;
  LONG ReadSample(IMediaSample *sample, BYTE *buffer, int *index, REFERENCE_TIME *time) override;
  bool DeliveryEnded() override { return m_bEndDelivered; }
  void OnEndOfData() override { m_bEndDelivered = true; }
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  // CDemuxSeeking
  HRESULT DurationIn(const GUID &format, LONGLONG *duration) override;
  // The position on the joined timeline in bytes.
  HRESULT CurrentBytePosition(LONGLONG *current) override;
  HRESULT SeekAbsolute(LONGLONG *current, DWORD flags) override;
  void StepForward(LONGLONG *value) override;
  void StepBackward(LONGLONG *value) override;
  void SeekInputPosition(LONGLONG *value) override;

 private:
  Calvadex(LPUNKNOWN outer, HRESULT *phr);
  template <class T>
  friend CUnknown *CreateComObject(LPUNKNOWN, HRESULT *);

  // Inputs.
  std::vector<CDemuxInputPin *> ConnectedInputs();
  int ConnectedIndex(CDemuxInputPin *pin);
  CDemuxInputPin *NextConnected(CDemuxInputPin *pin, int direction);
  HRESULT AppendInputPin();
  HRESULT CreateStreamPins();
  void DeleteStreamPins();
  void EnsureStreamTimes(CDemuxInformation *info, MPEGSTREAMINFO *record, CBufferedStream *source, bool wantStart,
                         bool wantEnd);
  const MPEGSTREAMINFO *InputReference(CDemuxInputPin *pin);
  LONGLONG InputByteLength(CDemuxInputPin *pin);
  // The input's length on the joined timeline (100 ns).
  LONGLONG InputDuration(CDemuxInputPin *pin);
  // Where the input's part of the joined timeline begins on its own clock
  // (90 kHz; -1 unknown).
  LONGLONG InputOrigin(CDemuxInputPin *pin);
  // How far the current input's part of the joined timeline begins after
  // its earliest start (100 ns).
  LONGLONG TimelineLead();
  HRESULT GetCurrentSourceFileName(LPOLESTR *name);

  // Delivery.
  void BuildInputIndex();
  void RestartDelivery();
  void GetReadRange(LONGLONG *start, LONGLONG *stop);
  void ReadNextPacket(CMpegPacket *packet);
  void ReadParserPacket(CMpegPacket *packet);
  void ReadElementaryPacket(CMpegPacket *packet);
  // Transport streams: appends the pieces that continue the packet's PES
  // packet to it, up to one payload's size; the first piece that does not
  // continue it is held for the next read.
  void GatherContinuation(CMpegPacket *packet);
  void TrimPacketToSegment(CMpegPacket *packet);
  // Joins: where the current input's streams end on the delivered clock
  // (90 kHz, offsets included; NO_TIMESTAMP unknown): the pictures' end and
  // each stream's, by stream index.
  struct InputEnds {
    LONGLONG video = NO_TIMESTAMP;
    std::vector<LONGLONG> streams;
  };
  InputEnds InputEndsDelivered();
  // Once the next input is current and restarted: the segment offset that
  // puts its first picture one frame after the ended input's last, and the
  // slip that plays each stream's first kept unit right after the ended
  // input's last (UnitSlipAtJoin); then the tail is planned again.
  void AlignJoinedInput(const InputEnds &ended);
  // The time offset of a stream's units: the segment offset and its slip.
  LONGLONG StreamOffset(int index) const;
  // Where each stream of the current input stops before the next input:
  // at its first tail unit that gives way to the next input's first kept
  // unit (IsTailUnitGivingWay, where the units play); LPCM at its samples
  // where the pictures end. The last input keeps every stream to its end.
  void PlanJoinTail();
  // On a record's own clock (90 kHz): the start of its first unit that is
  // no lead-in before the first picture of video (IsLeadInUnit); its first
  // unit's when none is.
  static LONGLONG FirstKeptUnit(const MPEGSTREAMINFO *record, const MPEGSTREAMINFO *video);
  // The unit of stream index nearest target, searched from byte position
  // from (and further back when nothing timed lies after it); false when
  // none lies before the stream's end.
  bool LocateUnitNear(int index, LONGLONG target, LONGLONG from, LONGLONG *stamp, DemuxPositionSet *at);
  // A later input played from its start (at a join, or sought to) begins
  // each stream with its first kept unit: the current records' starts move
  // past the lead-in. The first input keeps its lead-in.
  void DropLeadIn();
  // The earliest start of the current records (after DropLeadIn).
  LONGLONG EarliestDeliveredStart();
  LONGLONG GetSampleTime(const CMpegPacket &packet, LONGLONG base);
  void StampSample(IMediaSample *sample, CMpegPacket *packet);
  void UpdatePositionEstimate();
  void ResetBrokenLinkState();

  // Seeking.
  HRESULT InputLengthIn(const GUID &format, LONGLONG *length);
  LONGLONG GetStartBytePosition();
  // The position reached in the current input's file (the start position
  // moved on by the delivery rate estimate, not past the delivered bytes).
  LONGLONG FilePositionNow();
  LONGLONG TimeToBytes(LONGLONG time, bool noFallback);
  LONGLONG TimeToInputBytePosition(LONGLONG time, bool noFallback);
  HRESULT SeekJoined(LONGLONG *time, LONGLONG position);
  HRESULT SeekInInput(LONGLONG *time, LONGLONG position, bool strict);
  void LocateInCurrent(LONGLONG *timeWithin, LONGLONG position, bool strict, bool atStart, LONGLONG *passed);
  // The start of the GOP that holds time (100 ns from where the current
  // input's part of the joined timeline begins): the I picture nearest it,
  // or the one before when that lies after it; the input's start for 0.
  void LocateTimeInCurrent(LONGLONG *timeWithin, LONGLONG time);
  HRESULT SeekToInput(LONGLONG *time, LONGLONG value);
  // Whether the I picture located last is the last one of the last input:
  // no I picture follows it, its GOP runs to the end of the material.
  bool InLastGopOfLastInput();
  void LeaveEnd();
  HRESULT LocateInInput(LONGLONG *time, LONGLONG position);
  void LocateStream(int index, LONGLONG *time, LONGLONG *stamp, DemuxPositionSet *start, DemuxPositionSet *picture,
                    LONGLONG position, bool strict, bool byTime = false, CDemuxInformation *info = nullptr);
  // After a repositioning: where each stream's delivery starts (the
  // reference stream at the start position set, the others at their unit
  // nearest the start time stamp), so no stream delivers data from before it.
  void LocateSeekPoints();
  void Step(LONGLONG *value, bool forward);
  // SetPositions' work once delivery is flushed and the delivery and
  // records locks are held: the seek, then delivery restarts from it.
  HRESULT SeekAndRestart(MpegSeekKind kind, LONGLONG *current, DWORD flags);
  // What SetPositions can refuse before it flushes anything.
  HRESULT CheckSeek(MpegSeekKind kind, LONGLONG current, DWORD flags);
  HRESULT SetFilterTimeOffset(IBaseFilter *filter, LONGLONG value);

  CCritSec m_csInputs;
  CDemuxInformation m_info;
  std::vector<CDemuxInputPin *> m_inputs;
  // Stream pins taken off the pin list while someone (the graph walking the
  // filter's pins, an enumerator) may still hold them: a pin's reference
  // keeps only the filter alive, so they are deleted with the filter.
  std::vector<CDemuxOutputPin *> m_retiredPins;
  CDemuxInputPin *m_pCurrent = nullptr;
  BYTE m_bSeekStartEnd = 1;
  // Kept as set and read back: every stream's end is found at connection
  // whatever it holds (a join ends the streams where its rule says).
  BYTE m_bAllStreams = 0;

  CCritSec m_csDelivery;
  HANDLE m_hSeek = nullptr;

  CMpegParser *m_pParser = nullptr;
  LONGLONG m_llSegmentOffset = 0;
  LONGLONG m_llStartStamp = NO_TIMESTAMP;
  DemuxPositionSet m_start{-1, -1, -1, -1};
  DemuxPositionSet m_located{-1, -1, -1, -1};
  LONGLONG m_llStopPos = 0;
  // The worker writes these at every step; position queries read them.
  std::atomic<LONGLONG> m_llDeliveredPos{0};
  std::atomic<LONGLONG> m_llEstimateStartPos{-1};
  std::atomic<LONGLONG> m_llEstimateStartTime{-1};
  std::atomic<LONGLONG> m_llBytesPerSecond{-1};
  bool m_bSeekPending = false;
  // The end of the joined timeline (a seek by time to it or past it):
  // delivery at the last input's last GOP, the position at the end (read by
  // CurrentBytePosition on any thread), and nothing after an in mark. An out
  // mark there, or after a seek into the last GOP of the last input past its
  // I picture (m_bMarkToEnd), takes every stream to its own end.
  std::atomic<bool> m_bAtEnd{false};
  bool m_bMarkToEnd = false;
  bool m_bEndDelivered = false;
  struct SeekPoint {
    DemuxPositionSet at;
    LONGLONG stamp;
  };
  std::vector<SeekPoint> m_seekFrom;  // per stream; at.llPackPos -1: none
  std::vector<SeekPoint> m_joinTail;  // per stream: the end before the next input; at.llPackPos -1: none
  std::vector<LONGLONG> m_streamSlip;  // per stream: 90 kHz later than the segment offset says
  std::vector<bool> m_headerPending;  // per stream: sequence header due after a change of input
  CBrokenLinkMarker m_brokenLink;
  // The piece that ended the last gathering (length 0: the input's end),
  // read first by the next step; dropped when delivery restarts.
  CHeldPiece<CMpegPacket> m_held;
  std::vector<MPEGSTREAMINFO> m_marked;
  // The last in mark and the last out mark, each with the input it was
  // taken on (the marked point of every stream), for a range that crosses
  // inputs. An input that goes takes its marks with it.
  struct InputMark {
    CDemuxInputPin *input = nullptr;
    std::vector<MPEGSTREAMINFO> records;
  };
  InputMark m_lastIn, m_lastOut;
  static void ClearInputMark(InputMark *mark);
  // Appends the parts of the connected inputs from..to (from's from its in
  // mark, to's to its out mark, those between whole) as one segment each;
  // all of them or, on a failure, none.
  HRESULT AppendRange(LPCWSTR scriptPath, CDemuxInputPin *from, CDemuxInputPin *to);

  BYTE *m_pWork = nullptr;
  // The first input's analysis while a single picture is read from it.
  CDemuxInformation *m_pPictureInfo = nullptr;
  CBufferedStream *m_pPictureSource = nullptr;
  CMpegParser *m_pPictureParser = nullptr;
};
