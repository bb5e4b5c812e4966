#include "stream/LpcmGroupGrid.h"

#include <algorithm>
#include <iterator>

#include "stream/Clock33.h"
#include "stream/MpegInformation.h"

namespace {

// How many of the stream's first packets tell whether its pointers can be trusted.
constexpr int kPacketsChecked = 24;
// How far apart (file bytes) the walks note where they are, so that a count
// for a packet behind the last one need not start at the file's start.
constexpr LONGLONG kCheckpointSpacing = 4 << 20;

LONG Modulo(LONGLONG value, LONG m) {
  const LONGLONG r = value % m;
  return static_cast<LONG>(r < 0 ? r + m : r);
}

// The pointer's offset in the payload, or -1 when no frame begins in it.
LONG PointedOffset(WORD firstAccessUnit, LONG n) {
  const LONG at = static_cast<LONG>(firstAccessUnit) - 4;
  return at >= 0 && at < n ? at : -1;
}

}  // namespace

CLpcmGroupGrid::CLpcmGroupGrid(CMpegInformation &info, CBufferedStream *reader, const MPEGSTREAMINFO *record)
    : m_info(info), m_pReader(reader), m_pRecord(record), m_lGroup(GroupBytes(record)) {}

CLpcmGroupGrid::~CLpcmGroupGrid() = default;

LONG CLpcmGroupGrid::GroupBytes(const MPEGSTREAMINFO *record) {
  if (!record || !IsLpcmAudio(record) || !record->pFormat || record->cbFormat < 18) return 0;
  const auto *wfx = reinterpret_cast<const WAVEFORMATEX *>(record->pFormat);
  const LONG channels = wfx->nChannels;
  if (channels < 1 || channels > 8) return 0;
  switch (wfx->wBitsPerSample) {
    case 16: return 2 * channels;
    case 20: return 5 * channels;
    case 24: return 6 * channels;
    default: return 0;
  }
}

LONG CLpcmGroupGrid::FirstBoundary(CMpegParser *parser, LONG n) {
  if (!parser) return 0;
  return FirstBoundary(parser->GetPesPosition(), parser->GetLastFirstAccessUnit(), n);
}

LONG CLpcmGroupGrid::FirstBoundary(LONGLONG pesPosition, WORD firstAccessUnit, LONG n) {
  if (m_lGroup <= 0 || !m_pReader || pesPosition < 0) return 0;
  if (m_nTrust < 0) m_nTrust = PointersAgree() ? 1 : 0;
  const LONG pointed = PointedOffset(firstAccessUnit, n);
  if (m_nTrust == 1 && pointed >= 0) return pointed % m_lGroup;
  const LONG counted = CountedBoundary(pesPosition);
  return counted < 0 ? 0 : counted;
}

LONG CLpcmGroupGrid::Nearest(LONG first, LONGLONG offset, LONG n) const {
  if (m_lGroup <= 0) return static_cast<LONG>(std::clamp<LONGLONG>(offset, 0, n));
  if (first > n) return -1;
  const LONGLONG k = offset <= first ? 0 : (offset - first + m_lGroup / 2) / m_lGroup;
  const LONGLONG last = (n - first) / m_lGroup;
  return static_cast<LONG>(first + std::min(k, last) * m_lGroup);
}

bool CLpcmGroupGrid::PointersAgree() {
  const LONGLONG saved = m_pReader->Tell();
  std::unique_ptr<CMpegParser, void (*)(CMpegParser *)> parser(m_info.CreateParser(m_pReader),
                                                               CMpegInformation::DeleteParser);
  bool agree = false;
  if (parser) {
    parser->SetPosition(0, -1);
    LONGLONG counted = 0;  // bytes of the stream before the packet
    LONG origin = -1;
    int checks = 0;
    bool mismatch = false;
    for (int i = 0; i < kPacketsChecked && !mismatch; ++i) {
      const LONG n = parser->ReadStreamData(nullptr, 0, m_pRecord);
      if (n <= 0) break;
      const LONG pointed = PointedOffset(parser->GetLastFirstAccessUnit(), n);
      if (i == 0) {
        // A stream whose first packet says nothing gives nothing to compare with.
        if (pointed < 0) break;
        origin = pointed;
      } else if (pointed >= 0) {
        ++checks;
        mismatch = Modulo(origin - counted - pointed, m_lGroup) != 0;
      }
      counted += n;
    }
    agree = origin >= 0 && checks >= 2 && !mismatch;
  }
  m_pReader->Seek(saved, 0);
  return agree;
}

LONG CLpcmGroupGrid::CountedBoundary(LONGLONG pes) {
  const LONGLONG bytes = WalkTo(pes);
  return bytes < 0 ? -1 : Modulo(m_lOrigin - bytes, m_lGroup);
}

LONGLONG CLpcmGroupGrid::BytesBefore(LONGLONG pes) {
  if (!m_pReader || pes < 0) return -1;
  return WalkTo(pes);
}

LONGLONG CLpcmGroupGrid::WalkTo(LONGLONG pes) {
  const LONGLONG saved = m_pReader->Tell();
  std::unique_ptr<CMpegParser, void (*)(CMpegParser *)> parser(m_info.CreateParser(m_pReader),
                                                               CMpegInformation::DeleteParser);
  if (!parser) return -1;
  // The count goes on from where the walk stopped or from the last place
  // noted before the packet, whichever is nearer; else from the file's start.
  const bool walkBefore = m_llWalkPes >= 0 && pes >= m_llWalkPes;
  auto after = std::upper_bound(m_checkpoints.begin(), m_checkpoints.end(), pes,
                                [](LONGLONG p, const Checkpoint &c) { return p < c.pes; });
  const Checkpoint *noted = after != m_checkpoints.begin() && m_lOrigin >= 0 ? &*std::prev(after) : nullptr;
  if (noted && (!walkBefore || noted->pes > m_llWalkPes)) {
    m_llWalkPack = noted->pack;
    m_llWalkPes = noted->pes;
    m_llWalkBytes = noted->bytes;
  } else if (!walkBefore) {
    m_llWalkPack = 0;
    m_llWalkPes = -1;
    m_llWalkBytes = 0;
    m_lOrigin = -1;
  }
  parser->SetPosition(m_llWalkPack, m_llWalkPes);
  LONGLONG result = -1;
  bool stopped = false;
  for (;;) {
    const LONG n = parser->ReadStreamData(nullptr, 0, m_pRecord);
    if (n <= 0) break;
    const LONGLONG at = parser->GetPesPosition();
    if (m_lOrigin < 0) {
      // The stream's first packet: its pointer, else its first byte, begins a group.
      const LONG pointed = PointedOffset(parser->GetLastFirstAccessUnit(), n);
      m_lOrigin = pointed >= 0 && m_lGroup > 0 ? pointed % m_lGroup : 0;
    }
    if (at >= pes) {
      // The next count goes on from this packet, its bytes not yet counted.
      m_llWalkPack = parser->GetPacketPosition();
      m_llWalkPes = at;
      stopped = true;
      if (at == pes) result = m_llWalkBytes;
      break;
    }
    if (parser->GetPayloadOffset() == 0 &&
        at >= (m_checkpoints.empty() ? 0 : m_checkpoints.back().pes) + kCheckpointSpacing)
      m_checkpoints.push_back({parser->GetPacketPosition(), at, m_llWalkBytes});
    m_llWalkBytes += n;
  }
  if (!stopped) m_llWalkPes = -1;  // the stream ended first: count afresh next time
  m_pReader->Seek(saved, 0);
  return result;
}

LONGLONG LpcmCutShift(CMpegInformation &info, CBufferedStream *reader, const MPEGSTREAMINFO *record, LONGLONG pes,
                      LONGLONG offset, LONGLONG stamped) {
  if (!reader || !record || !IsLpcmAudio(record) || record->dwBitRate == 0 || record->llStartTime < 0 ||
      record->llFirstPacketPos < 0 || pes < record->llFirstPacketPos || stamped < 0)
    return 0;
  CLpcmGroupGrid grid(info, reader, record);
  const LONGLONG first = grid.BytesBefore(record->llFirstPacketPos);
  const LONGLONG at = first < 0 ? -1 : grid.BytesBefore(pes);
  if (at < 0) return 0;
  const LONGLONG samples =
      at + std::max<LONGLONG>(0, offset) - (first + std::max<LONGLONG>(0, record->llFirstUnitOffset));
  const LONGLONG counted = WrapClock33(record->llStartTime + samples * 720000 / record->dwBitRate);
  const LONGLONG ahead = Clock33Difference(stamped, counted);
  constexpr LONGLONG kStray = 1800;  // 20 ms
  if (ahead == 0 || ahead < -kStray || ahead > kStray) return 0;
  // A cut lands on the group nearest its time, and the stamps stray a tick
  // or two a packet more on the way.
  const LONGLONG group = std::max<LONG>(CLpcmGroupGrid::GroupBytes(record), 1);
  return ahead + (2 * group * 720000 + record->dwBitRate - 1) / record->dwBitRate + 2;
}
