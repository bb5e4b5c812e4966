#include "stream/FieldPairing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/MpegUnitReader.h"

using namespace mpeg_internal;

namespace {

// Enough for a picture header, its extra information and the start of its
// picture coding extension as encoders write them.
constexpr LONG kFactsBytes = 256;
// How far back the picture before a walk's first field is looked for: a
// field of the largest pictures of a disc, several times over.
constexpr LONGLONG kPreviousPictureReach = 4 << 20;

}  // namespace

PictureFacts ReadPictureFacts(const BYTE *code, const BYTE *end) {
  PictureFacts facts;
  if (!code || end - code < 6) return facts;
  facts.reference = (code[4] << 2) | (code[5] >> 6);
  facts.type = (code[5] >> 3) & 7;
  for (const BYTE *p = code + 4; p + 3 < end; ++p) {
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) continue;
    if (p[3] == 0xB5) {
      if (p + 6 >= end) return facts;
      if ((p[4] >> 4) == 8) {
        // A reserved structure is decoded as a frame.
        facts.structure = (p[6] & 3) ? (p[6] & 3) : 3;
        return facts;
      }
    } else if (p[3] != 0xB2) {
      facts.structure = 3;  // slices follow: no picture coding extension
      return facts;
    }
    p += 3;
  }
  return facts;
}

void CFieldPairing::SetPrevious(const PictureFacts &previous) {
  m_parity = previous.IsField() ? previous.structure : 0;
  m_reference = previous.reference;
}

bool CFieldPairing::BeginsFrame(const PictureFacts &picture) {
  const bool second = picture.IsField() && m_parity != 0 && m_parity != picture.structure &&
                      m_reference == picture.reference;
  m_parity = picture.IsField() && !second ? picture.structure : 0;
  m_reference = picture.reference;
  return !second;
}

CFrameStarts::CFrameStarts(CMpegInformation &info, const MPEGSTREAMINFO *record) : m_info(info), m_pRecord(record) {}

CFrameStarts::~CFrameStarts() { CMpegInformation::DeleteParser(m_pParser); }

CMpegParser *CFrameStarts::Parser() {
  if (!m_pParser) {
    m_reader.reset(m_info.CreateReader());
    if (m_reader) m_pParser = m_info.CreateParser(m_reader.get());
  }
  return m_pParser;
}

PictureFacts CFrameStarts::Facts(const BYTE *code, const BYTE *end, const MPEGUNITPOS &at) {
  PictureFacts facts = ReadPictureFacts(code, end);
  if (facts.structure == 0) {
    // The extension lies beyond the bytes at hand.
    if (CMpegParser *parser = Parser()) {
      BYTE bytes[kFactsBytes];
      const LONG got = ReadAtUnit(parser, m_pRecord, at.llPackPos, at.llPacketPos, at.llUnitOffset, bytes, kFactsBytes);
      const PictureFacts read = ReadPictureFacts(bytes, bytes + got);
      if (read.type) facts = read;
    }
    // The bytes end first: the end of the stream, or damage.
    if (facts.structure == 0) facts.structure = 3;
  }
  return facts;
}

bool CFrameStarts::BeginsFrame(const BYTE *code, const BYTE *end, const MPEGUNITPOS &at) {
  return BeginsFrame(Facts(code, end, at), at);
}

bool CFrameStarts::BeginsFrame(const PictureFacts &facts, const MPEGUNITPOS &at) {
  if (!m_bStarted) {
    m_bStarted = true;
    // The walk may begin between the two fields of a frame.
    PictureFacts previous;
    MPEGUNITPOS where{};
    if (facts.IsField() && LastPictureBefore(at, &previous, &where)) m_pairing.SetPrevious(previous);
  }
  if (facts.IsField()) m_bSawField = true;
  return m_pairing.BeginsFrame(facts);
}

bool CFrameStarts::LastPictureBefore(const MPEGUNITPOS &at, PictureFacts *facts, MPEGUNITPOS *where) {
  CMpegParser *parser = Parser();
  if (!parser || parser->GetKind() == CMpegParser::KIND_ELEMENTARY || at.llPackPos < 0) return false;
  parser->SetPosition(at.llPackPos, at.llPacketPos);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 3);
  BYTE carry[3];
  LONG carried = 0;
  LONGLONG passed = 0;
  while (passed < kPreviousPictureReach) {
    const LONG n = parser->ReadStreamDataBackward(buffer.data(), m_pRecord);
    if (n <= 0) break;
    // The first bytes of the later payload complete codes at this one's end.
    std::memcpy(buffer.data() + n, carry, static_cast<size_t>(carried));
    const LONGLONG offset = parser->GetPayloadOffset();
    LONG limit = n;
    if (parser->GetPesPosition() == at.llPacketPos)
      limit = static_cast<LONG>(std::clamp<LONGLONG>(at.llUnitOffset - offset, 0, n));
    for (LONG i = std::min(limit - 1, n + carried - 4); i >= 0; --i) {
      if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 1) continue;
      const BYTE code = buffer[i + 3];
      // A GOP or sequence header in between: the walk's first picture begins a frame.
      if (code == 0xB8 || code == 0xB3) return false;
      if (code != 0x00) continue;
      *where = {parser->GetPacketPosition(), parser->GetPesPosition(), offset + i};
      BYTE bytes[kFactsBytes];
      const LONG got =
          ReadAtUnit(parser, m_pRecord, where->llPackPos, where->llPacketPos, where->llUnitOffset, bytes, kFactsBytes);
      *facts = ReadPictureFacts(bytes, bytes + got);
      if (facts->structure == 0) facts->structure = 3;
      return facts->type != 0;
    }
    carried = std::min<LONG>(3, n);
    std::memcpy(carry, buffer.data(), static_cast<size_t>(carried));
    passed += n;
  }
  return false;
}
