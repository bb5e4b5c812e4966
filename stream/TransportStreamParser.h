// MPEG-2 transport stream parser: the PES packets of the chosen program's
// elementary streams, assembled from 188-byte transport packets.
//
// Positions: a payload here is one PES packet. GetPacketPosition and
// GetPesPosition both name the transport packet where that PES packet
// begins, and GetPayloadOffset counts from the start of the PES payload, so
// SetPosition(position, position) followed by forward reads returns to any
// unit that a read reported. Reads hand out one transport packet's worth of
// payload at a time; only the piece that carries the PES header reports the
// packet's time stamps.
#pragma once

#include <vector>

#include "stream/MpegParser.h"
#include "stream/TsProgramTable.h"

class CTransportStreamParser : public CMpegParser {
public:
  CTransportStreamParser(CBufferedStream *reader, const CTsProgramTable &table, WORD program);
  ~CTransportStreamParser() override;

  void Reset() override;
  // budget: transport packets, < 0 none.
  int EnumerateStreams(CTaskMemList *list, int budget) override;
  // reserved receives the PID.
  LONG ReadPacket(BYTE *buffer, LONG maximum, int *streamId, int *subStreamId, DWORD *reserved) override;
  LONG ReadStreamData(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record) override;
  LONG ReadStreamDataBackward(BYTE *buffer, const MPEGSTREAMINFO *record) override;
  LONGLONG GetPayloadOffset() override;
  void SetPosition(LONGLONG packetPosition, LONGLONG resumePosition) override;

  // The next valid transport packet at or after the reader (resynchronising
  // byte by byte); false at the end of the data.
  bool NextPacket();
  // The valid transport packet before the remembered one; false at the start.
  bool PreviousPacket();
  // Lists pid's packets of one PES packet: forward from the reader, or
  // backward from before the last collected one. The number listed, -1 none.
  int CollectPes(WORD pid, bool forward);

  const CTsPacketHeader &GetCurrentHeader() const { return m_header; }
  LONGLONG GetCurrentPacketPosition() const { return m_llCurrentPos; }

private:
  struct PidState {
    WORD pid = 0;
    bool started = false;  // a PES start of this PID has been read
    int streamId = -1;
    int subStreamId = 0;
    LONGLONG pesStart = -1;
    LONGLONG payloadSoFar = 0;  // PES payload bytes seen before the next piece
    std::vector<BYTE> header;   // PES header bytes collected while it spans packets
  };
  struct BackPiece {
    LONGLONG position;  // transport packet
    LONG length;        // payload bytes of the PES in this packet
    LONGLONG offset;    // offset in the PES payload
  };

  bool IsProgramPid(WORD pid) const;
  PidState &State(WORD pid);
  // Handles the current packet for delivery; true when a piece is ready.
  bool TakePiece(bool any, const MPEGSTREAMINFO *record);
  LONG DeliverPiece(BYTE *buffer, LONG maximum);
  bool ReadPacketAt(LONGLONG position);

  CTsProgramTable m_table;
  WORD m_wProgram;
  BYTE m_abPacket[TS_PACKET_SIZE];
  CTsPacketHeader m_header;
  LONGLONG m_llCurrentPos;  // position of the current packet, -1 none
  std::vector<PidState> m_pids;

  // The piece being delivered.
  std::vector<BYTE> m_piece;
  LONG m_lPieceDelivered;
  LONGLONG m_llPieceOffset;  // offset of the piece in its PES payload
  int m_nPieceStreamId;
  int m_nPieceSubStreamId;
  WORD m_wPiecePid;

  // Backward walk: the pieces of one collected PES packet, delivered last first.
  std::vector<BackPiece> m_back;
  int m_nBackCursor;
  LONGLONG m_llBackPesStart;  // -1 none
  LONGLONG m_llBackPts, m_llBackDts;
  WORD m_wBackPid;
  bool m_bBackStarted;
};
