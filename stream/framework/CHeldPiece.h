// Gathering transport-stream payload into samples of useful size.
//
// A transport stream's parser hands out one transport packet's payload per
// read. The delivery steps append the reads that continue the same PES
// packet of the same stream to one sample; the first read that does not
// (another stream, a PES start, a time stamp, the end of the data) has then
// been taken one step early and waits in a CHeldPiece for the next step, so
// every stream receives the same bytes and time stamps in the same order.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/MpegParser.h"

// A sample gathers pieces up to one payload's size; the next piece is read
// only while this much room is left behind the data (a piece is at most a
// transport packet's payload, or a PES header spread over a few packets).
inline constexpr LONG kGatherLimit = CMpegParser::kMaxPayload;
inline constexpr LONG kGatherRoom = 4096;

// Meta: what the read step reports besides the bytes (stream index, times).
template <class Meta>
class CHeldPiece {
 public:
  bool Empty() const { return !m_valid; }
  void Clear() { m_valid = false; }
  // Keeps n bytes (0: the read step reported the end of its data) and meta.
  void Hold(const BYTE *data, LONG n, const Meta &meta) {
    m_data.assign(data, data + std::max<LONG>(0, n));
    m_meta = meta;
    m_valid = true;
  }
  // The held piece into buffer: false when none is held; else *n bytes
  // (0 for a held end) and *meta, and the piece is gone.
  bool Take(BYTE *buffer, LONG *n, Meta *meta) {
    if (!m_valid) return false;
    if (!m_data.empty()) std::memcpy(buffer, m_data.data(), m_data.size());
    *n = static_cast<LONG>(m_data.size());
    *meta = m_meta;
    m_valid = false;
    return true;
  }

 private:
  bool m_valid = false;
  std::vector<BYTE> m_data;
  Meta m_meta{};
};
