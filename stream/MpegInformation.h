// CMpegInformation: the analyser of one MPEG file.
//
// Open(path) decides the container kind (MpegPacketStreamType), lists the
// elementary streams as MPEGSTREAMINFO records in stream order, probes each
// stream's parameters into its format block, and afterwards serves as the
// factory of packet parsers and the home of the extent and locate operations.
//
// Threading: one thread at a time. Nothing here shows a window: where the
// analysis needs a person (several programs in a transport stream), it asks
// the chooser that the owner installed, and without one takes the default
// (the first program that has streams). Messages for a person go to the
// message sink; without one they are only traced. So the analyser never
// blocks a worker thread.
//
// Readers: operations that take a CBufferedStream* read through it and may
// move it; those that need a reader of their own ask CreateReader (a
// CFileStream on the path; the demultiplexer's build overrides it).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "stream/CBufferedStream.h"
#include "stream/MpegParser.h"
#include "stream/MpegStreamInfo.h"
#include "stream/TsProgramTable.h"

class CDvdTitleSet;

#define MPEGINFO_E_INVALID_FILEHANDLE _HR(0xC0040502)  // "CMpegInformation::GetFileType invalid filehandle"
#define MPEGINFO_E_NONE_TYPE _HR(0x80040503)           // "CMpegInformation::GetFileType None Type"

// A located unit: pack (or transport packet, or elementary position), PES
// packet, and offset of the unit in that packet's payload; laid out like
// llFirstPackPos, llFirstPacketPos, llFirstUnitOffset of MPEGSTREAMINFO.
struct MPEGUNITPOS {
  LONGLONG llPackPos;
  LONGLONG llPacketPos;
  LONGLONG llUnitOffset;
};

// What the media type of a file's platform source says (the source filter's
// build answers it from the asynchronous file source; the library alone
// cannot).
enum MpegSourceMediaKind { SOURCE_MEDIA_UNKNOWN = 0, SOURCE_MEDIA_MPEG_AUDIO = 1, SOURCE_MEDIA_MPEG_VIDEO = 2 };

// Chooses a transport stream program: gets the table, and the default choice
// in *tsid / *program; returns true with the choice written, false to keep
// the default. Called on the thread that loads the file.
typedef std::function<bool(const CTsProgramTable &table, WORD *tsid, WORD *program)> MpegProgramChooser;
// A transport stream's program tables and the program chosen from them.
struct MpegProgramChoice {
  CTsProgramTable table;
  WORD tsid = 0;
  WORD program = 0;
  DWORD pmtPid = static_cast<DWORD>(-1);
};

// Shows a message to a person (text, caption); must not block a worker.
typedef std::function<void(LPCWSTR text, LPCWSTR caption)> MpegMessageSink;

class CMpegInformation {
public:
  CMpegInformation();
  virtual ~CMpegInformation();
  CMpegInformation(const CMpegInformation &) = delete;
  CMpegInformation &operator=(const CMpegInformation &) = delete;

  // ---- Loading -------------------------------------------------------------
  // Close, keep a copy of the path, then GetFileType.
  HRESULT Open(LPCWSTR path);
  // Frees the path, every stream record and the collected PSI sections.
  void Close();
  void ResetFileInfo();
  // S_OK, MPEGINFO_E_INVALID_FILEHANDLE or MPEGINFO_E_NONE_TYPE. path may be
  // null when the file is reached through CreateReader only (no extension
  // tests, no DVD title set).
  HRESULT GetFileType(LPCWSTR path);

  void SetQuiet(bool quiet) { m_bQuiet = quiet ? 1 : 0; }
  bool IsQuiet() const { return m_bQuiet != 0; }
  void SetProgramChooser(MpegProgramChooser chooser) { m_chooser = std::move(chooser); }
  void SetMessageSink(MpegMessageSink sink) { m_messageSink = std::move(sink); }

  // ---- The file ----------------------------------------------------------------
  LPCWSTR GetPath() const { return m_pwszPath; }
  MpegPacketStreamType GetPacketType() const { return m_dwPacketType; }
  LONGLONG GetFileSize() const { return m_llFileSize; }
  // Where the file's data lie: in an elementary MPEG audio file behind an
  // ID3v2 tag and a Xing/Info/VBRI frame at the start and before an ID3v1
  // tag at the end, in a transport
  // stream from the first packet (junk may precede it); else the whole file.
  LONGLONG GetDataStart() const { return m_llDataStart; }
  LONGLONG GetDataEnd() const { return m_llDataEnd; }
  DWORD GetMuxRate() const { return m_dwMuxRate; }
  LONGLONG GetEarliestStart() const { return m_llEarliestStart; }
  DWORD GetReserved() const { return m_dwReserved; }
  LONGLONG GetFirstTransportPacket() const { return m_llFirstTsPacket; }
  WORD GetChosenTransportStreamId() const { return m_wChosenTsid; }
  WORD GetChosenProgram() const { return m_wChosenProgram; }
  DWORD GetChosenPmtPid() const { return m_dwChosenPmtPid; }
  const CTsProgramTable &GetProgramTable() const { return m_table; }

  // ---- Stream list ------------------------------------------------------------
  int GetStreamCount() const { return m_streams.GetCount(); }
  MPEGSTREAMINFO *GetStream(int index) const;
  int GetFirstVideoIndex() const;
  int GetFirstAudioIndex() const;
  // Appends a new initialised record (null when memory runs out).
  MPEGSTREAMINFO *AddStreamRecord(BYTE streamId, BYTE subStreamId);
  MPEGSTREAMINFO *AddStreamRecordCopy(const MPEGSTREAMINFO *record);
  void RemoveStream(int index);
  void UpdateEarliestStart();
  CTaskMemList *GetStreamList() { return &m_streams; }

  // ---- Parsers and reading --------------------------------------------------------
  // A reader of its own on the file (null when it cannot be opened); the
  // caller deletes it.
  virtual CBufferedStream *CreateReader();
  // kind: 1 elementary, 2 / 4 program stream, 8 transport stream; else null.
  CMpegParser *CreateParser(CBufferedStream *reader, DWORD kind);
  CMpegParser *CreateParser(CBufferedStream *reader) { return CreateParser(reader, m_dwPacketType); }
  static void DeleteParser(CMpegParser *parser);
  // Bytes of record's stream read at the reader's position; -1 for kind 0.
  // buffer must hold max(length, CMpegParser::kMaxPayload) bytes.
  LONG ReadStreamBytes(CBufferedStream *reader, const MPEGSTREAMINFO *record, BYTE *buffer, LONG length);
  // A copy of the video stream's sequence header (kept in its format block);
  // the length, or -1. destination may be null.
  LONG GetSequenceHeader(int index, BYTE *destination);

  // ---- Probes (reader placed at 0; false drops the stream) ----------------------
  bool ProbeVideo(CBufferedStream *reader, MPEGSTREAMINFO *record);
  bool ProbeMpegAudio(CBufferedStream *reader, MPEGSTREAMINFO *record, bool acceptFreeFormat);
  bool ProbeLpcm(CBufferedStream *reader, MPEGSTREAMINFO *record);
  bool ProbeAc3(CBufferedStream *reader, MPEGSTREAMINFO *record);
  bool ProbeDts(CBufferedStream *reader, MPEGSTREAMINFO *record);

  // ---- Transport streams ----------------------------------------------------------
  bool IsTransportStream(CBufferedStream *reader);
  bool ScanPsi(CBufferedStream *reader);
  void CollectPsiPayload(const CTsPacketHeader &packet, LONGLONG position);
  bool SelectProgram(CBufferedStream *reader);
  // The program to play from a table, without asking anyone: the first that
  // carries one of pids (an edit script's segment names its streams so), else
  // program number `preferred`, else the first program with streams. Returns
  // how many programs have streams; with none, nothing is written.
  static int ChooseProgram(const CTsProgramTable &table, const std::vector<DWORD> &pids, WORD preferred,
                           WORD *tsid, WORD *program);
  // The program tables of the transport stream at the reader, as Open reads
  // them; false when it is no transport stream.
  static bool ReadProgramTable(CBufferedStream *reader, CTsProgramTable *table);
  // The tables and program that parsers and locates use; UseProgram puts in
  // another file's (an edit script's segment) without touching the records.
  MpegProgramChoice GetProgramChoice() const;
  void UseProgram(const MpegProgramChoice &choice);
  // True for every kind but 8; for a transport stream whether pid belongs to
  // the chosen program.
  bool IsChosenProgramPid(DWORD pid) const;
  // Bytes that the PSI scan reads at most while it waits for the maps of
  // every program of the PAT.
  static constexpr LONGLONG kPsiScanBudget = 16 * 1024 * 1024;
  // Transport sync: the first packet starts within kTsSyncSearch bytes and is
  // followed by kTsSyncPackets - 1 packets that start with the sync byte.
  static constexpr LONGLONG kTsSyncSearch = 1024 * 1024;
  static constexpr int kTsSyncPackets = 10;

  // ---- Extents and durations -----------------------------------------------------
  bool FindStreamStart(CBufferedStream *reader, MPEGSTREAMINFO *record);
  bool FindStreamEnd(CBufferedStream *reader, MPEGSTREAMINFO *record);
  void FindAllExtents();
  // Seconds; 0 for kinds 0 and 8 and for an unusable index.
  double GetStreamDuration(int index);
  // One unit of the stream in 90 kHz (a frame, an audio frame); 0 when its
  // rate is unknown.
  static LONGLONG UnitDuration(const MPEGSTREAMINFO *record, bool locate = false);

  // ---- Locate ------------------------------------------------------------------------
  // Elementary audio: time in/out in 100 ns; position -1 derives one from the
  // time. Returns the frame's position.
  LONGLONG LocateAudioFrame(CBufferedStream *reader, LONGLONG *time, LONGLONG position);
  // Elementary video: the picture after the GOP at or before the target.
  LONGLONG LocateVideoGop(CBufferedStream *reader, LONGLONG *time, LONGLONG position, bool search);
  void ReadCurrentGop(CBufferedStream *reader, LONGLONG *time, MPEGUNITPOS *triple);
  void ReadGopTime(CBufferedStream *reader, LONGLONG *time, MPEGUNITPOS *triple);
  // Program and transport streams. time: in the target (90 kHz), out the
  // located unit's time. position: a PES position limit (-1 none). Returns
  // true when a unit was located before the stream's end.
  bool LocatePSStream(CBufferedStream *reader, MPEGSTREAMINFO *record, LONGLONG *time, MPEGUNITPOS *triple,
                      LONGLONG position, bool search);
  bool RefineLocate(MPEGSTREAMINFO *record, CMpegParser *parser, LONGLONG *time, MPEGUNITPOS *triple,
                    LONGLONG target, LONGLONG bestDistance, LONGLONG position);
  bool FindPreviousIPicture(CBufferedStream *reader, MPEGSTREAMINFO *record, LONGLONG *time, MPEGUNITPOS *triple);
  bool FindNextIPicture(CBufferedStream *reader, MPEGSTREAMINFO *record, LONGLONG *time, MPEGUNITPOS *triple);
  bool FindHeadersBeforePicture(CBufferedStream *reader, MPEGSTREAMINFO *record, MPEGUNITPOS *triple);
  bool IsAtOrBeforeFirstUnit(CBufferedStream *reader, const MPEGSTREAMINFO *record, LONGLONG packPos,
                             LONGLONG pesPos, LONGLONG offset) const;
  void ClampToStream(const MPEGSTREAMINFO *record, LONGLONG *time, MPEGUNITPOS *triple) const;

  // ---- DVD and multiplex estimates (built beside the title sets and timing) --------
  int GetDvdStreamAttributes(void *out, int streamIndex);
  LONGLONG GetTrailingVideoBytes();
  LONGLONG GetVideoStartValue();
  LONGLONG GetAudioStartValue();
  LONGLONG GetMuxStartValue();
  LONGLONG GetMuxTimingOffset(LONGLONG time1, LONGLONG time2);
  LONGLONG GetMuxTimingValue(LONGLONG n);

protected:
  // The media kind that the platform's file source reports for path; the
  // library alone answers SOURCE_MEDIA_UNKNOWN.
  virtual MpegSourceMediaKind GetSourceMediaKind(LPCWSTR path);
  // Shows text through the message sink, or traces it.
  void ShowMessage(LPCWSTR text, LPCWSTR caption);

  bool DetectElementaryStream(CBufferedStream *reader);
  // The size of an ID3v2 tag (header, body and footer) at the file start; 0 when there is none.
  static LONGLONG Id3v2TagSize(CBufferedStream *reader);
  // The length of an MPEG audio frame at `position` that carries an encoder's
  // Xing, Info or VBRI table instead of sound; 0 when there is none.
  static LONGLONG InfoFrameSize(CBufferedStream *reader, LONGLONG position);
  // Sets the data extent (GetDataStart, GetDataEnd) once the kind is known.
  // audioStart: where an MPEG audio file's frames begin.
  void FindDataExtent(CBufferedStream *reader, LONGLONG audioStart);
  void AddProbedStream(CBufferedStream *reader, BYTE streamId, BYTE subStreamId, int probe);
  bool ProbeByKind(CBufferedStream *reader, MPEGSTREAMINFO *record);
  bool AnalyseProgramStream(CBufferedStream *reader, LPCWSTR path);
  int IndexOf(const MPEGSTREAMINFO *record) const;

  LPWSTR m_pwszPath;
  LONGLONG m_llFirstTsPacket;
  WORD m_wChosenTsid;
  WORD m_wChosenProgram;
  DWORD m_dwChosenPmtPid;
  CTsProgramTable m_table;
  CTsPsiCollector m_psi;
  MpegPacketStreamType m_dwPacketType;
  LONGLONG m_llFileSize;
  LONGLONG m_llDataStart;
  LONGLONG m_llDataEnd;
  DWORD m_dwMuxRate;
  LONGLONG m_llEarliestStart;
  DWORD m_dwReserved;
  BYTE m_bQuiet;
  CTaskMemList m_streams;
  MpegProgramChooser m_chooser;
  MpegMessageSink m_messageSink;
  // The previous- and next-I-picture searches fall back on each other once.
  int m_nPictureFallback = 0;
  // Guards the stream records: the sequence-header cache is filled on first
  // use, and a script's worker replaces the records at a segment change while
  // pins read them for media-type queries.
  std::recursive_mutex m_recordsLock;

 public:
  std::recursive_mutex &RecordsLock() { return m_recordsLock; }
};
