// Packet parsers over a CBufferedStream.
//
// CMpegParser reads elementary data as plain blocks; CProgramStreamParser
// (MPEG-1 system and MPEG-2 program streams, DVD VOBs) and
// CTransportStreamParser (MPEG-2 transport streams) derive from it. A parser
// is short-lived: made for one task at a reader position, used, destroyed.
// It does not own the reader. One thread at a time.
//
// Reads hand out payload bytes: ReadPacket of any stream, ReadStreamData of
// one record's stream, ReadStreamDataBackward of one record's stream walking
// towards the file start. A buffer given to them must hold the maximum asked
// for, or kMaxPayload bytes when the whole payload is asked for (maximum 0 or
// less, and every backward read).
#pragma once

#include "stream/CBufferedStream.h"
#include "stream/CPesPacket.h"
#include "stream/MpegStreamInfo.h"

class CMpegParser {
public:
  enum { KIND_ELEMENTARY = 0, KIND_PROGRAM = 1, KIND_TRANSPORT = 2 };
  // The largest payload one read can hand out (a whole PES packet).
  static constexpr LONG kMaxPayload = 65536;
  static constexpr LONG kBlockSize = 2048;

  explicit CMpegParser(CBufferedStream *reader, int kind = KIND_ELEMENTARY);
  virtual ~CMpegParser();
  CMpegParser(const CMpegParser &) = delete;
  CMpegParser &operator=(const CMpegParser &) = delete;

  // Clears flags, positions and partial-packet state.
  virtual void Reset();
  // Adds the streams found to list (MPEGSTREAMINFO items in stream order);
  // returns the number of records in the list. budget: packs or packets, < 0
  // none. The base finds nothing.
  virtual int EnumerateStreams(CTaskMemList *list, int budget);
  // The next payload bytes of any stream, with the stream's ids; -1 when
  // nothing is read. Null buffer: the bytes are skipped.
  virtual LONG ReadPacket(BYTE *buffer, LONG maximum, int *streamId, int *subStreamId, DWORD *reserved);
  // The next payload bytes of record's stream only (0 at the end).
  virtual LONG ReadStreamData(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record);
  // One payload of record's stream, walking towards the file start; 0 when
  // the start is reached. Null buffer: the size only, the data are passed.
  virtual LONG ReadStreamDataBackward(BYTE *buffer, const MPEGSTREAMINFO *record);
  // Where in the current packet's payload the last read began.
  virtual LONGLONG GetPayloadOffset();
  // Drops the current packet and partial state, keeps resumePosition (-1
  // none) and moves the reader to packetPosition.
  virtual void SetPosition(LONGLONG packetPosition, LONGLONG resumePosition);

  // Searches record's data for a 32-bit start code (MakeStartCode). Forward:
  // the offset in the payload of the packet where it lies (the parser is left
  // on that packet). Backward: the offset in the payload that holds it, the
  // parser left on that payload. Elementary data: the absolute position.
  // -1 when the data end.
  LONGLONG FindStartCode(DWORD code, const MPEGSTREAMINFO *record, bool forward);

  int GetKind() const { return m_nKind; }
  CBufferedStream *GetReader() const { return m_pReader; }
  // File position of the pack / transport packet / block of the last read.
  LONGLONG GetPacketPosition() const { return m_llPacketPos; }
  // File position of the PES packet of the last read (-1 elementary).
  LONGLONG GetPesPosition() const { return m_llPesPos; }
  LONGLONG GetResumePosition() const { return m_llResumePos; }
  // The start of the file was reached going backward.
  bool IsAtStart() const { return m_bEnd; }
  bool IsEndOfData() const { return m_bEndOfData; }
  // Time stamps of the PES packet whose payload the last read began
  // (NO_TIMESTAMP when it carried none or the read continued a packet).
  LONGLONG GetLastPts() const { return m_llLastPts; }
  LONGLONG GetLastDts() const { return m_llLastDts; }
  bool LastReadHasTimestamp() const { return m_llLastPts != NO_TIMESTAMP || m_llLastDts != NO_TIMESTAMP; }
  // DTS, else PTS, of the last read (NO_TIMESTAMP none).
  LONGLONG GetLastDecodeTime() const { return m_llLastDts != NO_TIMESTAMP ? m_llLastDts : m_llLastPts; }
  // LPCM header bytes of the last read's packet (first access unit pointer etc.).
  WORD GetLastFirstAccessUnit() const { return m_wLastFirstAccessUnit; }
  BYTE GetLastLpcmHeader() const { return m_bLastLpcmHeader; }
  LONGLONG GetFileLength();

protected:
  void ClearLastTimes() {
    m_llLastPts = m_llLastDts = NO_TIMESTAMP;
    m_wLastFirstAccessUnit = 0;
  }
  void TakeTimesFrom(const CPesPacket &packet);

  CBufferedStream *m_pReader;
  int m_nKind;
  CPesPacket *m_pPacket;  // owned, or null
  bool m_bEnd;
  bool m_bEndOfData;
  LONGLONG m_llBackwardRemain;  // elementary backward reads: bytes before the block, -1 unknown
  LONGLONG m_llPacketPos;
  LONGLONG m_llPesPos;
  LONGLONG m_llResumePos;
  LONGLONG m_llPayloadOffset;  // where the last read began in its payload
  LONGLONG m_llLastPts;
  LONGLONG m_llLastDts;
  WORD m_wLastFirstAccessUnit;
  BYTE m_bLastLpcmHeader;
  LONGLONG m_llLength;  // cached file length, -1 unknown
};
