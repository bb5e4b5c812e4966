// Nerithon: the MPEG file source filter.
//
// Given a path it analyses the file (elementary video or audio, MPEG-1
// system stream, MPEG-2 program or transport stream, DVD VOB) or opens an
// edit script (KVT), makes one output pin per elementary stream and delivers
// each stream's payload from its worker thread, time-stamped, with seeking by
// time, byte position and picture, and the edit-script operations (marks,
// append, remove, segment playback).
//
// Locks (see CDemuxFilterBase):
// - the state lock (m_csFilter): Pause, Run, Stop, Load, GetCurFile,
//   GetDuration;
// - the delivery lock (m_csDelivery): every delivery step of the worker and
//   SetPositions, so a seek waits for the step in progress. It is never taken
//   inside the state lock.
// - the analyser's records lock (m_info.RecordsLock(), innermost): the
//   stream records, the segment index and the located position, which the
//   worker replaces at a segment change while GetCurrentPosition and the
//   pins' media-type queries read them on other threads.
// The control-set handlers take neither; the program calls them on a paused
// or stopped filter from its user-interface thread. A paused filter's worker
// may still be delivering, so a mark that finds a stream's end writes the
// record under the records lock, and the worker reads the end under it.
//
// Messages for a person never block: they are traced and handed to the
// program's handler (RaiseFilterMessage), and the operation returns its
// HRESULT.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/common/MpegControl.h"
#include "filters/source/LeadingPictureCut.h"
#include "filters/source/LpcmStartCut.h"
#include "stream/CBufferedStream.h"
#include "stream/MpegInformation.h"
#include "stream/MpegParser.h"
#include "stream/framework/CDemuxFilterBase.h"
#include "stream/framework/CDemuxSeeking.h"
#include "stream/framework/CHeldPiece.h"
#include "stream/framework/DemuxHelpers.h"

// A located position (pack, PES packet, unit offset) and one more value.
using NerithonLocateRecord = MpegLocateRecord;

class Nerithon : public CDemuxFilterBase,
                 public IFileSourceFilter,
                 public CDemuxSeeking,
                 public ISpecifyPropertyPages,
                 public IMpegInformation,
                 public IStreamDataSource {
 public:
  static CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr);
  ~Nerithon() override;

  // The single-picture work buffer and what one FillBuffer appends at most.
  static constexpr LONG kWorkBufferSize = 10000;
  static constexpr LONG kFillBytes = 3000;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IBaseFilter (the platform Run after forgetting the picture position).
  STDMETHODIMP Run(REFERENCE_TIME start) override;

  // IFileSourceFilter
  STDMETHODIMP Load(LPCOLESTR fileName, const AM_MEDIA_TYPE *pmt) override;
  STDMETHODIMP GetCurFile(LPOLESTR *fileName, AM_MEDIA_TYPE *pmt) override;

  // IMediaSeeking (the rest: CDemuxSeeking). The stop position is the
  // largest time; no available range is given.
  STDMETHODIMP GetStopPosition(LONGLONG *stop) override;
  STDMETHODIMP SetPositions(LONGLONG *current, DWORD currentFlags, LONGLONG *stop, DWORD stopFlags) override;
  STDMETHODIMP GetAvailable(LONGLONG *earliest, LONGLONG *latest) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID *pages) override;

  // IKsPropertySet: PROPSETID_MpegFilterControl.
  STDMETHODIMP Set(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID propSet, DWORD id, LPVOID instanceData, DWORD cbInstanceData, LPVOID propData,
                   DWORD cbPropData, DWORD *cbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID propSet, DWORD id, DWORD *typeSupport) override;

  // IMpegInformation
  STDMETHODIMP GetStreamsInfo(MPEGSTREAMS *list) override;
  STDMETHODIMP GetPicture(DWORD *pcbBuffer, BYTE *pBuffer) override;
  STDMETHODIMP ReadData(BYTE *pBuffer, LONG *pcbRead, LONG *pStreamIndex, LONGLONG *pPts, LONGLONG *pDts) override;
  STDMETHODIMP GetPackStartValues(LONG *pValue, LONGLONG *pFirst, LONGLONG *pSecond, LONGLONG *pThird,
                                  LONGLONG *pFourth) override;
  STDMETHODIMP GetMuxStartTime(LONG streamId, LONG *pValue) override;
  STDMETHODIMP GetMuxTimingOffset(LONG *pValue, LONGLONG from, LONGLONG to) override;
  STDMETHODIMP GetMuxTimingValue(LONGLONG *pValue, LONG n) override;

  // IStreamDataSource
  STDMETHODIMP FillBuffer(BYTE **ppRead, BYTE **ppEnd) override;
  STDMETHODIMP GetPictureLayout(BYTE **ppBuffer, LONG *pStride, LONG *pReserved, LONG *pWidth,
                                LONG *pHeight) override;
  STDMETHODIMP GetTimeStamp(LONGLONG *pTime, LONGLONG *pStreamTime, LONGLONG offset) override;
  STDMETHODIMP GetSourcePosition(LONGLONG *pPosition, LONGLONG offset) override;

  // The stream analyser (its records are the pins' stream list).
  CMpegInformation *GetMpegInformation() override { return &m_info; }

  // ---- Operations (public for the property handlers and the tests' view) ----
  int GetVideoStreamIndex() const;
  HRESULT MarkInOut(bool out, bool resetOtherEnd);
  HRESULT AppendToKVTScript(LPCWSTR scriptPath);
  bool IsFileInUse(LPCWSTR path) const;
  HRESULT CompareStreamLayout(const MPEGSTREAMS *other);
  void ResetMarkedStreams();
  // Refills the marked list when it belongs to another file; false in
  // script mode or without a file.
  bool EnsureMarkedStreams();
  // Whether the loaded file's video stream holds a picture (true without a
  // video stream): marks on one that holds none hold nothing. Found once a
  // load, from the first kPictureReach bytes.
  bool HoldsPictures();
  // Stream index's marked record (MPEGPIN_PROPERTY_MARKED_STREAM_INFO);
  // null without one. Under the records lock.
  const MPEGSTREAMINFO *MarkedRecord(int index) const;

 protected:
  // CDemuxFilterBase
  HRESULT FillAndDeliver() override;
  LONG ReadSample(IMediaSample *sample, BYTE *buffer, int *index, REFERENCE_TIME *time) override;
  HRESULT OnThreadCreate() override;
  HRESULT OnThreadDestroy() override;
  // CDemuxSeeking
  HRESULT DurationIn(const GUID &format, LONGLONG *duration) override;
  HRESULT SeekAbsolute(LONGLONG *current, DWORD flags) override;
  void StepForward(LONGLONG *value) override;
  void StepBackward(LONGLONG *value) override;
  void SeekInputPosition(LONGLONG *value) override;
  // The position on the file's or the script's byte timeline. Called on any
  // thread: it reads the located position and the segment's records under
  // the records lock, under which the worker replaces them.
  HRESULT CurrentBytePosition(LONGLONG *position) override;

 private:
  Nerithon(LPUNKNOWN outer, HRESULT *phr);
  template <class T>
  friend CUnknown *CreateComObject(LPUNKNOWN, HRESULT *);

  // Loading.
  HRESULT LoadCore(LPCWSTR path);
  HRESULT CreatePins();
  void DeletePins();
  void FormatPinName(const MPEGSTREAMINFO *record, WCHAR *name, size_t count) const;

  // Delivery.
  void OpenDelivery();
  void ResetDelivery();
  LONGLONG GetSampleTime(LONGLONG pts);
  void UpdatePositionEstimate();
  HRESULT SendProgress();
  // Returns how many bytes went from the front.
  LONG TrimToFirstUnit(BYTE *data, LONG *n, const MPEGSTREAMINFO *record);
  // The LPCM start cut (m_lpcmStart) on n bytes of stream index that begin
  // at offset `at` of the payload just read (`payload` bytes). Returns the
  // bytes left; *dropped: how many went from the front.
  LONG CutLpcmStart(BYTE *data, LONG n, int index, LONGLONG at, LONGLONG payload, LONG *dropped);
  // A time stamp belongs to its payload's first byte: dropped bytes of
  // stream index in front move it by their duration.
  void ShiftPastDropped(int index, LONG dropped, LONGLONG *pts, LONGLONG *dts);
  // The file that delivery reads now (a script's: the current segment's).
  LPCWSTR DeliveryPath() const;
  // After a seek: drops the bytes of the located packet before the located
  // unit (also across the transport packets of that PES packet).
  LONG ApplySeekCut(BYTE *data, LONG n, int index);
  LONG ReadPlainData(BYTE *buffer, LONG *index, LONGLONG *pts, LONGLONG *dts);
  // One read result: the piece held back by the last gathering, else the
  // script's or the file's next payload.
  LONG ReadPiece(BYTE *buffer, LONG *index, LONGLONG *pts, LONGLONG *dts);
  // Transport streams: appends the pieces that continue the same PES packet
  // of stream `index` to the n bytes in buffer, up to one payload's size;
  // the first piece that does not continue it is held for the next read.
  void GatherContinuation(BYTE *buffer, LONG *n, LONG index);

  // Seeking.
  LONGLONG GetDeliveryStartPosition() const;
  // Sets the located position under the records lock (CurrentBytePosition
  // reads it on the caller's thread).
  void SetLocate(const NerithonLocateRecord &locate);
  LONGLONG TimeToBytes(LONGLONG time);
  void SetBytePosition(LONGLONG *value, LONGLONG position);
  // With byTime (program and transport streams), the unit whose time is
  // nearest the given time stamp is located, searching from the byte
  // position; otherwise the first unit at the byte position.
  void LocateStream(CBufferedStream *reader, int index, LONGLONG *time, LONGLONG *stamp,
                    NerithonLocateRecord *locate, NerithonLocateRecord *picture, LONGLONG position,
                    bool checkArgument, bool byTime = false);
  void StepPicture(LONGLONG *value, bool forward);
  // The B pictures coded after the I picture at `at` (the headers in front
  // of it) and shown before it when its GOP is open: they refer to the GOP
  // before, so the decoder leaves them out after a seek and a cut leaves them
  // out at a segment's start (as CLeadingPictureCut plans it). 0 when there
  // are none or the bytes cannot be read. Reads with reader.
  int CountUnshownPictures(CBufferedStream *reader, const NerithonLocateRecord &at);
  // An elementary stream's bytes from where reader stands, a block at a time
  // to take, while more() says so and the file lasts.
  static void ReadBlocks(CBufferedStream *reader, const std::function<bool()> &more,
                         const std::function<void(const BYTE *data, size_t size)> &take);
  // The packets from where parser stands, while more() says so: the payload
  // of each of stream index's to take. false when the data ended first.
  bool ReadStreamPackets(CMpegParser *parser, int index, const std::function<bool()> &more,
                         const std::function<void(const BYTE *payload, LONG size)> &take);
  // n pictures of the video stream, 90 kHz.
  LONGLONG PictureSpan(int pictures) const;
  // After a locate or a step onto the I picture at m_locate: the position
  // (*value) and the clock base move to the first picture shown there, past
  // the pictures that are not (a program or transport stream is timed by the
  // I picture's decode time, which is the GOP's first picture's display
  // time; an elementary stream's times are the I picture's display time
  // already). m_llUnshownSpan keeps their span for the marks.
  void ShowFromFirstPicture(LONGLONG *value);
  // The end of a plain file. A seek into the last GOP (past its I picture),
  // to the end or past it, and a step forward from the last GOP stand at the
  // end: delivery shows the last I picture, but the position is the end and
  // an out mark there takes every stream to its end, so a cut can hold the
  // last GOP. A time past the duration stands at the end too; every way to
  // the end answers the same time (the duration) and byte position (the
  // file's length).
  // The video stream's last I picture (its own position), as a seek to the
  // end of the file lands on it; -1s when there is none. Found once a load.
  const NerithonLocateRecord &LastPicture();
  // Whether the I picture at `picture` is that last one (none follows it).
  bool IsLastPicture(const NerithonLocateRecord &picture);
  // After an absolute seek that asked for `asked` (bytes or time): whether
  // it stands at the end; *value becomes the end time when it does.
  void JudgeSeekEnd(bool bytes, LONGLONG asked, LONGLONG *value);
  void EnterEnd(LONGLONG *value);
  void LeaveEnd();
  // The end on the caller's timeline (100 ns): the duration.
  LONGLONG EndTime();

  // Edit scripts and segments.
  HRESULT LoadScript(LPCWSTR path);
  // A transport stream script: each segment's program from its own file's
  // tables (the first file's are the analyser's).
  void ReadSegmentPrograms();
  void ClearScript();
  bool SelectSegment(int index);
  HRESULT SelectInputPosition(LONGLONG *value);
  HRESULT LocateOnTimeline(LONGLONG *value, LONGLONG position);
  LONG ReadSegmentData(BYTE *buffer, LONGLONG *pts, LONGLONG *dts, LONG *index);
  void ResetBrokenLinkState();
  // Delivery reset at a segment's start, however it is reached (played
  // into, selected, sought to): an open GOP there loses its leading B
  // pictures and the segment's other streams start in step with what remains.
  // Returns how much later (90 kHz) the segment's pictures then start.
  LONGLONG ResetDeliveryAtCut();
  // Where the current segment's streams end on the delivered clock (90 kHz,
  // time offset included; NO_TIMESTAMP unknown): the video's end and each
  // other stream's, by stream index.
  struct SegmentEnds {
    LONGLONG video = NO_TIMESTAMP;
    std::vector<LONGLONG> streams;
  };
  SegmentEnds SegmentEndsDelivered() const;
  // After the segment change and its delivery reset: the time offset that
  // puts the new segment's first picture (shift after its in point) one
  // frame after the ended segment's last; each other stream leaves out its
  // lead-in and plays on from the ended segment's stream (its slip).
  void JoinSegment(const SegmentEnds &ended, LONGLONG shift);
  // Before the current segment's units past its last picture are read: the
  // out point of each other stream moves to its first unit that gives way to
  // the next segment's first (none when it is the last segment).
  void PlanSegmentTail();
  // More units than a stream's lead-in or tail at an edge ever holds.
  static constexpr int kMaxEdgeUnits = 1000;
  // Moves stream index's in point later, to its unit nearest target when
  // that lies within `within` ticks of it; false when the segment has no
  // such unit.
  bool MoveStreamStart(int index, LONGLONG target, LONGLONG within);
  // Moves LPCM stream index's out point to its unit nearest target (found
  // with reader), when that lies inside the stream.
  void EndLpcmAt(CBufferedStream *reader, int index, LONGLONG target);
  void RestartAtSegmentStart();
  // Plans the cut for the current segment and moves its other streams' in
  // points; returns how much later (90 kHz) the segment then starts (0 when
  // nothing is cut, and for an elementary stream, which has no times).
  LONGLONG PlanLeadingCut(CLeadingPictureCut *cut);
  // The first unit of stream index (not LPCM) that starts at target or
  // after it, searched from byte position with reader; false when none is
  // found.
  bool LocateUnitFrom(CBufferedStream *reader, int index, LONGLONG target, LONGLONG position,
                      NerithonLocateRecord *at, LONGLONG *stamp);
  // Edits the next n bytes of stream index for the planned cut; returns
  // how many remain (*timeDropped: their time stamp must go).
  LONG ApplyLeadingCut(BYTE *data, LONG n, int index, bool *timeDropped);
  void MarkOutPointPassed(int index);
  bool AllOutPointsPassed() const;
  // How far past the segment end position a stream's last PES packet is
  // looked for (a stream whose data stop early must not hold the segment open).
  static constexpr LONGLONG kOutPointReach = 8 << 20;
  LONGLONG SegmentByteSpan(int segment) const;
  LONGLONG SegmentTimeSpan(int segment) const;
  // The segment's length on the script's timeline (90 kHz): its pictures
  // as shown after the cut at its start, with the first segment's lead and
  // the last one's tail.
  LONGLONG SegmentShownSpan(int segment) const;
  // The span of leading pictures the cut at the segment's start leaves out.
  LONGLONG SegmentCutSpan(int segment) const;
  // How far the segment's part of the timeline begins after its earliest
  // start (100 ns; the segment selected).
  LONGLONG SegmentTimelineLead(int segment) const;
  // The span each segment's cut leaves out, for SegmentShownSpan (at a load).
  void ReadSegmentCuts();
  // The slip each stream of the last segment will play with, as the joins
  // before it leave it (from the records, after ReadSegmentCuts).
  void ReadSegmentSlips();
  const MPEGSTREAMINFO *SegmentVideoRecord(int segment) const;

  static void MessageFromAnalyser(LPCWSTR text, LPCWSTR caption);

  CMpegInformation m_info;
  std::u16string m_path;
  BYTE m_bSeekStartEnd = 1;

  // Delivery reader and its parser; in script mode the reader belongs to the
  // current segment.
  CBufferedStream *m_pReader = nullptr;
  CMpegParser *m_pParser = nullptr;

  bool m_bScriptMode = false;
  std::vector<MPEGSTREAMS> m_segments;  // hSegmentReader: a CFileStream* or 0
  // A transport stream script's program per segment (segments of one file
  // share one; empty otherwise). Made by a load under the state lock and
  // only read while a graph runs.
  std::vector<std::shared_ptr<const MpegProgramChoice>> m_segmentPrograms;
  // The one the analyser uses now (under the records lock, beside the records).
  const MpegProgramChoice *m_pUsedProgram = nullptr;
  int m_nSegment = -1;  // changed by the worker under the records lock
  bool m_bSegmentChanged = false;

  std::vector<MPEGSTREAMINFO> m_marked;
  std::u16string m_markedPath;  // the file the marked list was made from

  CCritSec m_csDelivery;
  HANDLE m_hRestart = nullptr;  // auto reset: a seek restarts delivery

  // Delivery state.
  LONGLONG m_llClockBase;
  // 90 kHz: the pictures at the located I picture that are not shown
  // (ShowFromFirstPicture); 0 after a load.
  LONGLONG m_llUnshownSpan = 0;
  // The end of the file (JudgeSeekEnd): delivery at the last picture with
  // the position at the end (read by CurrentBytePosition on any thread), and
  // whether an out mark takes the streams' ends; the last picture's own time
  // for a step back from the end.
  std::atomic<bool> m_bAtEnd{false};
  bool m_bMarkToEnd = false;
  LONGLONG m_llAtEndShown = 0;
  NerithonLocateRecord m_lastPicture{-1, -1, -1, -1};
  bool m_bLastPictureKnown = false;
  // HoldsPictures: -1 not looked yet.
  int m_nHoldsPictures = -1;
  static constexpr LONGLONG kPictureReach = 64 << 20;
  // Per segment of a script: the span its cut leaves out (ReadSegmentCuts).
  std::vector<LONGLONG> m_segmentCutSpans;
  // Per stream of the last segment: its slip (ReadSegmentSlips).
  std::vector<LONGLONG> m_lastSegmentSlips;
  NerithonLocateRecord m_locate;  // written under the records lock (SetLocate)
  NerithonLocateRecord m_picture;
  bool m_bTrimAtFirstUnit = false;
  bool m_bAfterSeek = false;
  int m_nSeekStream = 0;  // the stream whose unit a seek located
  LONGLONG m_llSegmentTimeOffset = 0;
  // Per stream: how much later (negative: earlier) than the segment time
  // offset says its units play in the current segment (under one unit).
  std::vector<LONGLONG> m_streamSlip;
  LONGLONG m_llSegmentEnd = 0;
  // Per stream: its data up to the segment's out point has been read. A PES
  // packet of a transport stream goes on in packets past its own position,
  // so a segment ends only once every stream is past its out point.
  std::vector<bool> m_outPointPassed;
  CBrokenLinkMarker m_brokenLink;
  CLeadingPictureCut m_leadingCut;
  // Armed where delivery starts between in points: each LPCM stream then
  // starts on a whole sample group.
  CLpcmStartCut m_lpcmStart;
  // Data were read since delivery was last reset (a restart of the worker
  // goes on in the middle of the streams).
  bool m_bReadSinceReset = false;
  // The current segment's records carry in points moved by a cut: a seek
  // selects the segment again to play it as stored.
  bool m_bCutRecords = false;
  // A read result that ended the last gathering (length 0: the read step's
  // end), delivered by the next read; dropped when delivery restarts.
  struct HeldMeta {
    LONG index = -1;
    LONGLONG pts = NO_TIMESTAMP, dts = NO_TIMESTAMP;
  };
  CHeldPiece<HeldMeta> m_held;
  // The read position and the estimate are written by the delivery step and
  // read by GetCurrentPosition on the caller's thread, which takes only the
  // records lock.
  std::atomic<LONGLONG> m_llReadPos{0};
  std::atomic<LONGLONG> m_llEstimateStartPos{-1};
  std::atomic<LONGLONG> m_llEstimateStartTime{-1};
  std::atomic<LONGLONG> m_llBytesPerSecond{-1};
  LONGLONG m_llDeliveryStart = 0;  // FILETIME units
  LONGLONG m_llLastProgress = 0;

  // Seeking. The cached durations are used by callers on any thread and by
  // the worker's progress sender, with no lock in common.
  std::atomic<LONGLONG> m_llDuration{0};
  std::atomic<LONGLONG> m_llByteLength{0};

  // The single-picture work buffer (also what IStreamDataSource fills).
  BYTE *m_pWork = nullptr;
  // The single-picture request's own reader and parser (only while a request
  // runs, under the state lock), and payload bytes that did not fit yet.
  CBufferedStream *m_pPictureReader = nullptr;
  CMpegParser *m_pPictureParser = nullptr;
  std::vector<BYTE> m_pictureSpill;
  // The video record that the request reads, its own copy: the worker may
  // replace the analyser's records meanwhile.
  MPEGSTREAMINFO m_pictureRecord{};
};
