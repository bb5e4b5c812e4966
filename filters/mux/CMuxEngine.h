// CMuxEngine: the multiplex engine of Bendimar.
//
// Owns the table of input streams (CMuxStream, owned by the input pins), the
// system clock reference, the pack counters and the write cursor; decides
// which stream is written next from a model of each stream's decoder (STD)
// buffer, and writes one output unit per FillBuffer call: a pack of an
// MPEG-1 system or MPEG-2 program stream, a DVD navigation pack, one 188-byte
// transport packet, or up to 2,048 bytes of an elementary stream.
//
// The engine does no pin I/O. The filter's delivery step calls FillBuffer
// into its delivery buffers (or DeliverUnits with an IMuxSink) until it
// answers 0 (nothing more now, or the run has ended) or a negative value
// (stop: the earliest stream lacks data, or GetError() tells a failure).
//
// The stream table holds the record of every input pin that exists,
// contiguous from index 0 (the spare unconnected pin included, kind 0).
// With DVD packing the run opens with a navigation pack; at its end the
// caller rewrites the navigation packs (RewriteNavPacks) before it sends
// end of stream. A stream whose data is all written ends with a padding pack
// (no empty packet), and only the last pack of the run carries the end code.
//
// Threads and locks: the engine keeps no lock. Every call (FillBuffer,
// DeliverUnits, Reset, RewriteNavPacks, the settings helpers) and every
// change of the stream table or of a stream's store must be made under the
// filter's one delivery lock. The only fields read without that lock are the
// atomic end-of-stream and thread-coordination fields of CMuxStream.
//
// Overridable (the filter's overrides named in the comments): EndRun,
// DrainStd, WouldOverflow, ChooseStream (Bendimar::ChooseStream calls
// ChooseRefusedInput first, then this base), Reset, GetInputCount,
// GetFirstConnectedInput.
#pragma once

#include <array>
#include <deque>
#include <list>
#include <vector>

#include "filters/mux/CMuxStream.h"
#include "filters/mux/MuxFields.h"

// Where the engine's output goes: bytes at byte positions of the output. The
// filter's output pin implements it with media samples whose times are byte
// positions (the File Writer writes each at its position).
class IMuxSink {
 public:
  virtual ~IMuxSink() = default;
  // Writes a unit at `position`; during a run positions follow one another.
  virtual HRESULT WriteUnit(LONGLONG position, const BYTE *data, LONG length) = 0;
  // Writes again bytes already written (navigation packs, at the end of a
  // DVD run). E_NOTIMPL when the output cannot go back.
  virtual HRESULT RewriteUnit(LONGLONG position, const BYTE *data, LONG length) = 0;
  // The run has ended and every unit has been written.
  virtual HRESULT EndOfStream() { return S_OK; }
};

// What a delivery loop keeps between calls (the filter's "bytes delivered"
// and "end-of-stream sent"); cleared when a run starts.
struct MuxDeliveryState {
  LONGLONG llBytesDelivered = 0;
  // Output offset at which the engine's current run began: a run restarted
  // after a flush continues the output, while the engine counts from 0.
  LONGLONG llRunBase = 0;
  bool bEndOfStreamSent = false;
  // A run before a flush restarted it wrote a unit of some stream.
  bool bMaterialWritten = false;
};

// One VOBU of a DVD run.
struct VobuRecord {
  DWORD dwPackSlot = 0;  // pack counter when the VOBU began
  DWORD dwNavPackNumber = 0;  // logical block number of its navigation pack
  LONGLONG llBytePosition = 0;  // of the navigation pack in the output
  LONGLONG llScr = 0;  // of the navigation pack
  DWORD dwPackCount = 0;  // packs in the VOBU so far, navigation pack included
  BYTE bHasVideo = 0;
  LONGLONG llStartPts = INT64_MAX;
  LONGLONG llEndPts = INT64_MIN;
  LONGLONG llSequenceEndPts = 0;
  DWORD adwRefEnd[3] = {};  // end packs of the first three reference pictures, relative
  LONGLONG allAudioGap[8][4] = {};  // stay 0
  SHORT asAudioSync[8] = {};  // 0x3FFF when none
  LONG alSubpictureSync[32] = {};  // stay 0
};

// One audio frame waiting to be matched with the VOBU whose start it plays at.
struct AudioSyncUnit {
  DWORD dwPackNumber = 0;
  DWORD dwAudioNumber = 0;
  DWORD dwFrameOffset = 0;
  DWORD dwReserved = 0;
  LONGLONG llPts = 0;
  LONGLONG llDuration = 0;
};

// The run's failure when a stream needs more store than MUX_STORE_MEMORY_LIMIT
// (the graph layer's VFW_E_BUFFER_OVERFLOW).
inline constexpr HRESULT MUX_E_STORE_LIMIT = static_cast<HRESULT>(0x8004020DL);
// A run that ends without a unit of any stream written (its inputs held no
// picture and no audio frame): the output is not complete, and the filter
// ends the run with EC_ERRORABORT instead of EC_COMPLETE. The program's
// message table reads "The output holds no material: no input delivered a
// unit to write."
inline constexpr HRESULT MUX_E_NO_MATERIAL = static_cast<HRESULT>(0xC0040321L);

class CMuxEngine {
 public:
  static constexpr int MAX_INPUTS = 100;
  // FillBuffer's target must hold this many bytes.
  static constexpr LONG MIN_BUFFER = 5000;
  // Transport stream PIDs.
  static constexpr WORD PID_PAT = 0x0000;
  static constexpr WORD PID_PMT = 0x0010;
  static constexpr WORD PID_FIRST_STREAM = 0x0011;

  CMuxEngine();
  virtual ~CMuxEngine();
  CMuxEngine(const CMuxEngine &) = delete;
  CMuxEngine &operator=(const CMuxEngine &) = delete;

  // ---- stream table and settings ----
  void SetStream(int index, CMuxStream *stream);
  CMuxStream *GetStream(int index) const;
  // Valid: the record exists and has a kind (its input is connected).
  bool IsValidStream(int index) const;
  MuxSettings &Settings() { return m_settings; }
  const MuxSettings &Settings() const { return m_settings; }

  // ---- the run ----
  // Writes one unit into `buffer` (at least MIN_BUFFER bytes). > 0: bytes
  // written; 0: nothing now, or the run has ended; < 0: stop the delivery step.
  LONGLONG FillBuffer(BYTE *buffer);
  // FillBuffer until it answers 0 or < 0, handing each unit to the sink at
  // state.llBytesDelivered. When the run has ended: with DVD packing the
  // navigation packs are rewritten (RewriteNavPacks), then the sink's
  // EndOfStream, once. Returns the first failure of the sink or GetError().
  HRESULT DeliverUnits(IMuxSink &sink, MuxDeliveryState &state);
  // Writes every navigation pack again, now with complete neighbours, search
  // information and end times, through sink.RewriteUnit.
  HRESULT RewriteNavPacks(IMuxSink &sink);

  bool HasEnded() const { return m_bEnded != 0; }
  // S_OK, or why the run stopped (a unit that could not be written whole).
  HRESULT GetError() const { return m_hrError; }

  // ---- virtual operations ----
  virtual void EndRun();
  virtual bool DrainStd(int stream);
  virtual bool WouldOverflow(int stream, LONG bytes);
  // 0 with *chosen >= 0 (write it) or -1 (let a pack slot pass); nonzero: stop.
  virtual int ChooseStream(int *chosen);
  // Start of a run, after a flush, at construction. Does not touch the stores.
  virtual void Reset();
  virtual int GetInputCount();
  virtual int GetFirstConnectedInput();

  // Offers a sample to stream i's store, as an input's Receive does. The
  // store grows when the sample does not fit and what it holds is not enough
  // for a packet (a high-rate picture and the look-ahead behind it, or a
  // sample larger than the store): nothing would ever make room. False when
  // the sample is refused; the caller offers it again after a delivery
  // step. A store that would have to grow beyond MUX_STORE_MEMORY_LIMIT
  // fails the run (GetError() is MUX_E_STORE_LIMIT).
  bool AddToStore(int stream, const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime);

  // The forced choice of Bendimar::ChooseStream: an input whose sample was
  // refused is written out of time order when every other thread that could
  // bring the data the time order waits for cannot deliver. True with
  // *chosen set (and its refused flag cleared).
  bool ChooseRefusedInput(int *chosen);

  // ---- settings helpers for the filter ----
  // Largest payload of one packet of the stream.
  LONG PayloadCapacity(int stream);
  // Program mux rate, pack time and start delay from the valid streams;
  // upstreamMuxRate is the largest rate an upstream pin reports (0 none).
  void ComputeMuxRate(LONG upstreamMuxRate);
  // Output types the valid streams allow (mask of 1, 2, 4, 8).
  DWORD GetAllowedTypes() const;
  // Stream ids, sub-stream ids and audio numbers in input order. E_FAIL when
  // a kind has more inputs than its id range holds.
  HRESULT AssignStreamIds();
  // Whether one more input of `kind` fits beside the valid streams; E_FAIL if not.
  HRESULT CheckStreamLimit(DWORD kind) const;
  // The STD buffer size used when the upstream pin reports none.
  static DWORD DefaultStdBufferSize(DWORD kind, bool mpeg2Video, DWORD outputType);

  // ---- what the last unit was (preview pins, output-pin properties) ----
  int GetChosenStream() const { return m_nChosen; }
  DWORD GetKindsWritten() const { return m_dwKindsWritten; }
  DWORD GetLastPictureType() const { return m_dwLastPictureType; }
  // Where the elementary payload of the last unit lies in the buffer FillBuffer filled.
  LONG GetPayloadPosition() const { return m_lPayloadPos; }
  LONG GetPayloadLength() const { return m_lPayloadLen; }
  LONGLONG GetLastPts() const { return m_llLastPts; }
  LONGLONG GetLastDts() const { return m_llLastDts; }
  LONGLONG GetBytesWritten() const { return m_llBytesWritten; }
  DWORD GetUnitsWritten() const { return m_dwUnitsWritten; }
  // Whether the run wrote a unit of some stream (payload, not only headers,
  // navigation or padding packs).
  bool AnyMaterialWritten() const;
  LONGLONG GetScr() const { return m_llScr; }
  const std::deque<VobuRecord> &GetVobuRecords() const { return m_vobus; }
  // Transport PID of stream i (0 when it has none).
  WORD GetStreamPid(int stream) const;

  // ---- field writers (public for tests) ----
  LONG WritePackHeader(BYTE *target);
  LONG WriteSystemHeader(BYTE *target, const BYTE *selectors, int count);
  // n bytes of padding; -1 for a negative n.
  LONG WritePadding(BYTE *target, LONG n);
  LONG WritePesHeaderFields(int stream, BYTE *target);
  // The navigation pack of VOBU record `index` (2,048 bytes).
  LONG WriteNavPack(BYTE *target, size_t index);
  static void DvdTimeCode(BYTE *out, LONGLONG elapsed, int rate);
  void FillSearchInfo(DWORD *entries, const double *offsets, size_t recordIndex);
  static DWORD Crc32(const BYTE *data, size_t length);

 protected:
  LONG WriteUnit(BYTE *target);
  LONG CopyElementary(BYTE *target);
  bool VideoUnitReady(int stream);
  int EarlierStream(int a, int b);
  bool StreamHasUnit(int stream, LONG n);
  bool AnyUnfinished();
  void Fail(HRESULT hr);

  // Pack and PES writers.
  LONG WriteVideoStartupPack(BYTE *target);
  LONG WriteAudioStartupPack(BYTE *target);
  LONG WritePaddingPack(BYTE *target);
  LONG WriteStreamPack(BYTE *target, int stream);
  LONG WriteVideoPes(BYTE *target, LONG *payloadOffset, LONG *payloadLength, int stream);
  LONG WriteAudioPes(BYTE *target, LONG *payloadOffset, LONG *payloadLength, int stream);
  LONG WriteAudioPesHeader(BYTE *target, int stream, LONG payload);
  void AddVideoStdUnits(int stream, ULONGLONG before);
  void AddAudioStdUnits(int stream, ULONGLONG before);
  LONG RoundLpcmPayload(int stream, LONG n);

  // DVD navigation.
  LONG BeginVobu(BYTE *target, int stream, bool force);
  void TrackVideoInVobu(int stream);
  void TrackAudioInVobu(int stream);
  void MatchAudioUnits(DWORD number, bool includeNewest);
  void SettleAudioSync();
  LONGLONG VobuElapsed(const VobuRecord &record) const;
  LONG WritePci(BYTE *target, const VobuRecord &record);
  LONG WriteDsi(BYTE *target, const VobuRecord &record, size_t index);

  // Transport.
  LONG WriteTsPacket(BYTE *target);
  LONG WritePcrOnlyPacket(BYTE *target, LONGLONG pcr);
  // A PAT (PID 0) or PMT packet from the prepared ones, with its continuity counter.
  LONG WriteTablePacket(BYTE *target, WORD pid);
  // The packet being written carries `pcr`.
  void NotePcr(LONGLONG pcr);
  WORD NextTsPid();
  // A PCR must go out at `now`: none has been sent in this run, or the last
  // is 40 ms old (decoders need one at least every 100 ms).
  bool PcrDue(LONGLONG now) const { return !IsValidTime(m_llLastPcr) || now - m_llLastPcr >= 3600; }
  // The tables must go out at `now` even without a unit: none have been sent
  // in this run, or the last may be 100 ms old (receivers allow 500 ms at most).
  bool TablesDue(LONGLONG now) const { return !IsValidTime(m_llLastTables) || now - m_llLastTables >= 9000; }
  BYTE NextContinuityCounter(WORD pid);
  LONG WritePsiSection(BYTE *target, WORD pid);
  // Fills m_psiPackets; false (the run failed) when the PMT does not fit a packet.
  bool BuildPsiPackets();
  LONG WritePat(BYTE *target);
  LONG WritePmt(BYTE *target);
  static void WritePcr(BYTE *target, LONGLONG base);

  std::vector<BYTE> m_payload;  // payload staging buffer
  LONGLONG m_llScr = 0;
  BYTE m_bEnded = 0;
  std::array<CMuxStream *, MAX_INPUTS> m_streams{};
  MuxSettings m_settings;
  DWORD m_dwLastPictureType = 0;
  DWORD m_dwKindsWritten = 0;
  DWORD m_dwPackCounter = 0;
  LONGLONG m_llLastPts = MUX_NO_TIME;
  LONGLONG m_llLastDts = MUX_NO_TIME;
  HRESULT m_hrError = S_OK;

  // Transport state.
  std::vector<BYTE> m_tsStage;
  LONG m_lTsRead = 0;
  LONG m_lTsPending = 0;
  LONG m_lTsPayloadStart = 0;
  int m_nTsStream = -1;  // stream of the staged unit
  DWORD m_dwTsPackets = 0;
  WORD m_wLastPid = 0xFFFF;
  std::vector<WORD> m_pids;
  std::vector<BYTE> m_continuity;
  // The PAT and PMT packets with continuity counter 0, built at the first
  // table of a run (the stream table is fixed while it runs).
  std::array<std::array<BYTE, 188>, 2> m_psiPackets{};
  bool m_bPsiBuilt = false;
  LONGLONG m_llLastPcr = MUX_NO_TIME;  // none sent yet in this run
  bool m_bPcrOnlyDue = false;
  LONGLONG m_llPcrOnlyValue = 0;
  // Time of the last PAT (none sent yet in this run): the PCR before it
  // until the next PCR places it between the two by its position.
  LONGLONG m_llLastTables = MUX_NO_TIME;
  bool m_bTablesUntimed = false;
  DWORD m_dwTablesPacket = 0;  // packet number of the last PAT
  DWORD m_dwPcrPacket = 0;  // packet number of the last PCR
  // Table packets still to go before the due PCR-only packet: 2 PAT and
  // PMT, 1 the PMT.
  int m_nTablesDue = 0;

  int m_nChosen = -1;

  // DVD state.
  WORD m_wVobId = 1;
  BYTE m_bCellId = 1;
  std::list<AudioSyncUnit> m_audioUnits;
  std::array<LONG, 8> m_audioCursor{};  // index into m_vobus, -1 none
  int m_nFirstVideo = -1;
  LONGLONG m_llFrameDuration = 3600;
  LONGLONG m_llMinVideoPts = INT64_MAX;
  LONGLONG m_llMaxVideoEnd = INT64_MIN;
  DWORD m_dwPrevPictureType = 0;
  DWORD m_dwRefEndPack = 0;

  LONGLONG m_llBytesWritten = 0;
  LONG m_lPayloadPos = 0;
  LONG m_lPayloadLen = 0;
  DWORD m_dwUnitsWritten = 0;
  std::deque<VobuRecord> m_vobus;

  std::vector<BYTE> m_unitBuffer;  // DeliverUnits' buffer
};
