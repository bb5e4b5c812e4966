// Helpers shared by the analyser's sources: reading a stream's bytes from a
// located unit on, and walking its payloads with a small carry so that codes
// that straddle two payloads are found without keeping earlier payloads.
#pragma once

#include <cstring>
#include <vector>

#include "stream/MpegInformation.h"

namespace mpeg_internal {

// Reads up to want bytes of record's stream starting at the unit (pack, pes,
// offset in the payload; elementary: pack is the absolute position).
inline LONG ReadAtUnit(CMpegParser *parser, const MPEGSTREAMINFO *record, LONGLONG pack, LONGLONG pes,
                       LONGLONG offset, BYTE *out, LONG want) {
  CBufferedStream *reader = parser->GetReader();
  if (parser->GetKind() == CMpegParser::KIND_ELEMENTARY) {
    if (reader->Seek(pack, 0) != pack) return 0;
    return static_cast<LONG>(reader->Read(out, static_cast<DWORD>(want)));
  }
  parser->SetPosition(pack, pes);
  std::vector<BYTE> payload(CMpegParser::kMaxPayload);
  LONG got = 0;
  bool reached = false;
  while (got < want) {
    LONG n = parser->ReadStreamData(payload.data(), 0, record);
    if (n <= 0) break;
    LONG skip = 0;
    if (!reached) {
      LONGLONG at = parser->GetPayloadOffset();
      if (parser->GetPesPosition() == pes && at + n <= offset) continue;
      if (parser->GetPesPosition() == pes && offset > at) skip = static_cast<LONG>(offset - at);
      reached = true;
    }
    LONG take = std::min(n - skip, want - got);
    std::memcpy(out + got, payload.data() + skip, take);
    got += take;
  }
  return got;
}

// Big-endian helpers.
inline WORD Be16(const BYTE *p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
inline DWORD Be32(const BYTE *p) { return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3]; }

inline bool IsCode(const BYTE *p, BYTE id) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == id; }

}  // namespace mpeg_internal
