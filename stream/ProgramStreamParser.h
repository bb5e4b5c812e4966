// MPEG-1 system stream and MPEG-2 program stream parser (DVD VOBs included).
#pragma once

#include <vector>

#include "stream/MpegParser.h"

class CDvdTitleSet;

// The parts of a DVD presentation control packet that the library keeps.
struct DvdPciRecord {
  DWORD nv_pck_lbn;
  WORD vobu_cat;
  DWORD vobu_uop_ctl;
  DWORD vobu_s_ptm;
  DWORD vobu_e_ptm;
  DWORD vobu_se_e_ptm;
  DWORD e_eltm;
  DWORD cbData;      // bytes of data held (the packet may be shorter than the table)
  BYTE abData[979];  // the packet's data behind the sub-stream byte
};

// The parts of a DVD data search packet that the library keeps.
struct DvdDsiRecord {
  DWORD nv_pck_scr;
  DWORD nv_pck_lbn;
  DWORD vobu_ea;
  DWORD vobu_1stref_ea;
  DWORD vobu_2ndref_ea;
  DWORD vobu_3rdref_ea;
  WORD vobu_vob_idn;
  BYTE vobu_c_idn;
  DWORD c_eltm;
  DWORD next_video;
  DWORD fwda[19];
  DWORD next_vobu;
  DWORD prev_vobu;
  DWORD bwda[19];
  DWORD prev_video;
  WORD a_synca[8];
  DWORD sp_synca[32];
  DWORD cbData;
  BYTE abData[1017];
};

class CProgramStreamParser : public CMpegParser {
public:
  explicit CProgramStreamParser(CBufferedStream *reader);
  ~CProgramStreamParser() override;

  void Reset() override;
  int EnumerateStreams(CTaskMemList *list, int budget) override;
  LONG ReadPacket(BYTE *buffer, LONG maximum, int *streamId, int *subStreamId, DWORD *reserved) override;
  LONG ReadStreamData(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record) override;
  LONG ReadStreamDataBackward(BYTE *buffer, const MPEGSTREAMINFO *record) override;
  LONGLONG GetPayloadOffset() override;
  void SetPosition(LONGLONG packetPosition, LONGLONG resumePosition) override;

  // Bytes per second of the last pack header, 0 before any pack.
  DWORD GetProgramMuxRate() const;
  // The SCR base of the last pack header.
  LONGLONG GetLastScrBits() const;
  // 1 MPEG-1, 2 MPEG-2 (of the last pack header).
  int GetPackSyntax() const { return m_nSyntax; }
  // Not owned; null detaches.
  void AttachTitleSet(CDvdTitleSet *titleSet) { m_pTitleSet = titleSet; }

  // At 00 00 01 BB (the reader just after the code): reads the system
  // header's stream bounds into list (pairs of stream id and bytes).
  void ReadSystemHeader(std::vector<std::pair<BYTE, DWORD>> *bounds);
  // At 00 00 01 BF: 0 PCI, 1 DSI, -1 anything else. The reader ends behind the packet.
  int ReadNavigationPacket();
  const DvdPciRecord *GetPci() const { return m_pPci; }
  const DvdDsiRecord *GetDsi() const { return m_pDsi; }
  LONGLONG GetNavigationPackPosition() const { return m_llNavPackPos; }

private:
  struct PackEntry {
    LONGLONG pesPos;
    int streamId;
    int subStreamId;
    LONG payloadLength;
  };
  // Reads the pack header behind 00 00 01 BA (reader after the code). False on a short read.
  bool ReadPackHeader(LONGLONG codePosition);
  // Finds and delivers the next packet (record null: any stream).
  LONG ReadNext(BYTE *buffer, LONG maximum, const MPEGSTREAMINFO *record, int *streamId, int *subStreamId);
  LONG Deliver(BYTE *buffer, LONG maximum);
  bool Matches(const CPesPacket &packet, const MPEGSTREAMINFO *record) const;
  bool ListPack(LONGLONG packPosition);

  int m_nSyntax;
  BYTE m_abMuxRate[3];
  BYTE m_abScr[6];
  bool m_bInPack;
  bool m_bProgramEnd;
  LONGLONG m_llDelivered;  // payload bytes of the current packet already delivered
  std::vector<PackEntry> m_pack;  // the current pack's packets for backward reading
  int m_nCursor;                  // next entry to look at
  LONGLONG m_llPackListPos;       // position of the listed pack, -1 none
  bool m_bBackwardStarted;
  DvdPciRecord *m_pPci;
  DvdDsiRecord *m_pDsi;
  LONGLONG m_llNavPackPos;
  CDvdTitleSet *m_pTitleSet;
};
