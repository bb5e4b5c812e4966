// CLpcmGroupGrid: where the sample groups of a DVD LPCM stream begin.
//
// DVD LPCM codes 20- and 24-bit samples in groups of two sample frames (the
// high 16 bits of every sample of both frames, then their low bits), 16-bit
// samples frame by frame. A stream cut anywhere but between two groups
// decodes to noise from there on, and no sync word tells a decoder where the
// next group begins. A PES payload need not begin on a group: a multiplexer
// that packs whole sample frames (ffmpeg does) begins every other packet of
// 24-bit stereo half-way into a group.
//
// A packet's first access unit pointer marks where a frame of the stream
// begins in it. When the pointers of the stream's first packets in the file
// agree with the byte count from the stream's first byte, the file's
// multiplexer is taken to set them right and each packet's pointer places
// the grid; otherwise the stream's bytes are counted from its first byte in
// the file up to the packet (a walk over the file's packet headers, resumed
// where the last one stopped, or for a packet before that from the nearest
// place the walks passed, which they note every few megabytes).
//
// One thread at a time. The reader is the caller's: it is moved and put back.
#pragma once

#include <memory>
#include <vector>

#include "stream/CBufferedStream.h"
#include "stream/MpegParser.h"
#include "stream/MpegStreamInfo.h"

class CMpegInformation;

class CLpcmGroupGrid {
 public:
  // For record's stream in the file that reader reads, analysed by info.
  CLpcmGroupGrid(CMpegInformation &info, CBufferedStream *reader, const MPEGSTREAMINFO *record);
  ~CLpcmGroupGrid();
  CLpcmGroupGrid(const CLpcmGroupGrid &) = delete;
  CLpcmGroupGrid &operator=(const CLpcmGroupGrid &) = delete;

  // Bytes of one group of record's stream; 0 when it is no DVD LPCM of a
  // known layout (every offset then counts as a group boundary).
  static LONG GroupBytes(const MPEGSTREAMINFO *record);
  LONG GroupBytes() const { return m_lGroup; }

  // The offset of the first group boundary in the payload of the PES packet
  // at pesPosition (n bytes, firstAccessUnit its header's pointer), in
  // [0, group); 0 when the stream has no groups or the count fails.
  LONG FirstBoundary(LONGLONG pesPosition, WORD firstAccessUnit, LONG n);
  // The same for the payload that parser read last (read whole).
  LONG FirstBoundary(CMpegParser *parser, LONG n);

  // The group boundary in a payload whose first boundary is `first` nearest
  // to offset, not beyond n; -1 when no boundary lies in [0, n].
  LONG Nearest(LONG first, LONGLONG offset, LONG n) const;

  // The stream's bytes in the file before the payload of the PES packet at
  // pes (counted by the same walk); -1 when the packet is not found.
  LONGLONG BytesBefore(LONGLONG pes);

 private:
  // Whether the pointers of the stream's first packets agree with the byte count.
  bool PointersAgree();
  // The first group boundary in the payload of PES packet pes, from the
  // stream's bytes before it in the file; -1 when the packet is not found.
  LONG CountedBoundary(LONGLONG pes);
  // Walks to PES packet pes: the stream's bytes before it; -1 when it is not found.
  LONGLONG WalkTo(LONGLONG pes);

  CMpegInformation &m_info;
  CBufferedStream *m_pReader;
  const MPEGSTREAMINFO *m_pRecord;
  LONG m_lGroup;
  int m_nTrust = -1;  // -1 not yet asked, 0 count, 1 pointers
  // The walk: where it goes on, and the bytes counted before that packet.
  LONGLONG m_llWalkPack = -1;
  LONGLONG m_llWalkPes = -1;
  LONGLONG m_llWalkBytes = 0;
  LONG m_lOrigin = -1;  // the first group's offset in the stream's first payload; -1 unknown
  // Places the walks passed, in file order: a packet and the bytes before it.
  struct Checkpoint {
    LONGLONG pack, pes, bytes;
  };
  std::vector<Checkpoint> m_checkpoints;
};

// How far (90 kHz) a cut of a DVD LPCM stream located by its time stamps
// at a byte that they put at `stamped` (`offset` into the payload of the
// PES packet at `pes`) moves so that the samples before it reach that time.
// Multiplexers stamp LPCM loosely, and players play the samples one after
// another from the first: a sample's time is the stream's start (record's
// first unit and start time) and the samples before it. The shift is how
// far the stamps run ahead of the samples there, and a sample group and a
// few ticks more, so that no sample before the time is left out; 0 where
// the two agree, where the count fails, and where they differ by more than
// 20 ms (the source jumps there, and the stamps hold).
LONGLONG LpcmCutShift(CMpegInformation &info, CBufferedStream *reader, const MPEGSTREAMINFO *record, LONGLONG pes,
                      LONGLONG offset, LONGLONG stamped);
