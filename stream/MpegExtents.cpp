// Where each stream starts and ends, and its duration.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/common/AudioSyncInfo.h"
#include "stream/Clock33.h"
#include "stream/MpegInformation.h"
#include "stream/MpegUnitReader.h"
#include "stream/StartCodeSearch.h"

using namespace mpeg_internal;

LONGLONG CMpegInformation::UnitDuration(const MPEGSTREAMINFO *record, bool locate) {
  if (!record) return 0;
  // A rate of 0 (reserved frame rate code, unknown sampling rate) leaves the unit unknown.
  if (IsVideoStream(record)) return record->dwRate ? 9000000LL / record->dwRate : 0;
  if (IsLpcmAudio(record)) return 150;
  if (!record->dwRate) return 0;
  if (IsMpegAudioStream(record)) {
    const auto *f = GetFormatBlock<MPEG_AUDIO_FORMAT>(record);
    LONGLONG samples = locate && f && f->dwLayer == 1 ? 384 : 1152;
    return samples * 90000 / record->dwRate;
  }
  if (IsDtsAudio(record)) {
    const auto *f = GetFormatBlock<DTS_FORMAT>(record);
    return f ? static_cast<LONGLONG>(f->dwSamplesPerFrame) * 90000 / record->dwRate : 0;
  }
  if (IsAc3Audio(record) || IsAc3Stream(record)) return 1536LL * 90000 / record->dwRate;
  return 0;
}

namespace {

// The byte pattern that opens each audio frame (mask: bits that must match).
struct FramePattern {
  BYTE bytes[4];
  BYTE mask[4];
  int length = 0;
};

FramePattern AudioPattern(const MPEGSTREAMINFO *record, bool fullMpegHeader) {
  FramePattern p{};
  if (IsMpegAudioStream(record)) {
    const auto *f = GetFormatBlock<MPEG_AUDIO_FORMAT>(record);
    if (!f) return p;
    p.bytes[0] = static_cast<BYTE>(f->wHeader01 >> 8);
    p.bytes[1] = static_cast<BYTE>(f->wHeader01);
    p.bytes[2] = static_cast<BYTE>(f->wHeader23 >> 8);
    p.bytes[3] = static_cast<BYTE>(f->wHeader23);
    static const BYTE kFull[4] = {0xFF, 0xFF, 0x0C, 0xFF};
    static const BYTE kShort[4] = {0xFF, 0xFF, 0, 0};
    std::memcpy(p.mask, fullMpegHeader ? kFull : kShort, 4);
    p.length = fullMpegHeader ? 4 : 2;
  } else if (IsDtsAudio(record)) {
    const auto *f = GetFormatBlock<DTS_FORMAT>(record);
    if (!f) return p;
    for (int i = 0; i < 4; ++i) p.bytes[i] = static_cast<BYTE>(f->dwSyncWord >> (24 - 8 * i));
    std::memset(p.mask, 0xFF, 4);
    p.length = 4;
  } else if (IsAc3Audio(record) || IsAc3Stream(record)) {
    p.bytes[0] = 0x0B;
    p.bytes[1] = 0x77;
    p.mask[0] = p.mask[1] = 0xFF;
    p.length = 2;
  }
  return p;
}

bool MatchPattern(const BYTE *b, const FramePattern &p) {
  for (int i = 0; i < p.length; ++i)
    if ((b[i] & p.mask[i]) != (p.bytes[i] & p.mask[i])) return false;
  return true;
}

LONG FindPattern(const BYTE *b, LONG n, const FramePattern &p) {
  if (!p.length) return -1;
  for (LONG i = 0; i + p.length <= n; ++i)
    if (MatchPattern(b + i, p)) return i;
  return -1;
}

}  // namespace

bool CMpegInformation::FindStreamStart(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  if (!reader || !record) return false;
  if (m_dwPacketType == MPEG_STREAM_ELEMENTARY) {
    reader->Seek(0, 0);
    bool found = false;
    if (IsVideoStream(record) && SeekToStartCode(reader, MakeStartCode(0xB8), true)) {
      LONGLONG position = reader->Tell() - 4;
      BYTE gop[4];
      if (reader->Read(gop, 4) == 4) {
        record->llStartTime = GopTimeCodeToTime(gop, record->dwRate) * 9 / 1000;
        record->llFirstPackPos = position;
        record->llFirstPacketPos = -1;
        record->llFirstUnitOffset = -1;
        found = true;
      }
    }
    if (!found) {
      record->llStartTime = 0;
      record->llFirstPackPos = 0;
      record->llFirstUnitOffset = -1;
    }
    m_llEarliestStart = record->llStartTime;
    return true;
  }
  if (m_dwPacketType != MPEG_STREAM_SYSTEM && m_dwPacketType != MPEG_STREAM_PROGRAM &&
      m_dwPacketType != MPEG_STREAM_TRANSPORT)
    return false;
  reader->Seek(m_dwPacketType == MPEG_STREAM_TRANSPORT && m_llFirstTsPacket > 0 ? m_llFirstTsPacket : 0, 0);
  std::unique_ptr<CMpegParser> parser(CreateParser(reader, m_dwPacketType));
  if (!parser) return false;
  bool ok = false;
  if (IsVideoStream(record)) {
    LONGLONG at = parser->FindStartCode(MakeStartCode(0xB8), record, true);
    if (at >= 0) {
      LONGLONG pack = parser->GetPacketPosition(), pes = parser->GetPesPosition();
      // The times of the PES packet that holds the GOP.
      parser->SetPosition(pack, pes);
      parser->ReadStreamData(nullptr, 1, record);
      record->llFirstPackPos = pack;
      record->llFirstPacketPos = pes;
      record->llFirstUnitOffset = at;
      record->llStartTime = parser->GetLastDecodeTime();
      ok = true;
    }
  } else if (IsAudioStream(record)) {
    std::vector<BYTE> payload(CMpegParser::kMaxPayload);
    for (;;) {
      LONG n = parser->ReadStreamData(payload.data(), 0, record);
      if (n <= 0) break;
      if (!parser->LastReadHasTimestamp() || parser->GetPayloadOffset() != 0) continue;
      LONGLONG pack = parser->GetPacketPosition(), pes = parser->GetPesPosition();
      LONGLONG pts = parser->GetLastPts() != NO_TIMESTAMP ? parser->GetLastPts() : parser->GetLastDecodeTime();
      LONGLONG offset = 0;
      if (IsLpcmAudio(record)) {
        offset = std::max(0, static_cast<int>(parser->GetLastFirstAccessUnit()) - 4);
      } else {
        FramePattern pattern = AudioPattern(record, false);
        std::vector<BYTE> head(8192);
        LONG got = ReadAtUnit(parser.get(), record, pack, pes, 0, head.data(), static_cast<LONG>(head.size()));
        LONG found = FindPattern(head.data(), got, pattern);
        offset = found >= 0 ? found : 0;
      }
      record->llFirstPackPos = pack;
      record->llFirstPacketPos = pes;
      record->llFirstUnitOffset = offset;
      record->llStartTime = pts;
      ok = true;
      break;
    }
  }
  UpdateEarliestStart();
  return ok;
}

bool CMpegInformation::FindStreamEnd(CBufferedStream *reader, MPEGSTREAMINFO *record) {
  if (!reader || !record) return false;
  LONGLONG old = reader->Tell();
  LONGLONG size = std::max<LONGLONG>(0, reader->GetLength());
  if (m_dwPacketType == MPEG_STREAM_ELEMENTARY) {
    bool done = false;
    if (IsVideoStream(record)) {
      reader->Seek(size, 0);
      if (SeekToStartCodeBackward(reader, MakeStartCode(0xB8), true)) {
        BYTE gop[4];
        if (reader->Read(gop, 4) == 4) {
          LONGLONG gopTime = GopTimeCodeToTime(gop, record->dwRate);
          LONGLONG end = gopTime;
          if (record->dwRate) {
            reader->Seek(size, 0);
            if (SeekToStartCodeBackward(reader, MakeStartCode(0x00), true)) {
              BYTE tr[2];
              if (reader->Read(tr, 2) == 2) {
                LONGLONG temporal = (tr[0] << 2) | (tr[1] >> 6);
                end += temporal * 100 * 10000000LL / record->dwRate;
              }
            }
          }
          record->llEndTime = end * 9 / 1000 + UnitDuration(record);
          record->llLastPackPos = size;
          if (size >= 4) {
            BYTE tail[4];
            reader->Seek(size - 4, 0);
            if (reader->Read(tail, 4) == 4 && IsCode(tail, 0xB7)) record->llLastPackPos = size - 4;
          }
          record->llLastPacketPos = -1;
          record->llLastUnitOffset = -1;
          done = true;
        }
      }
    }
    if (!done) {
      // Whole-file length at the stream's bit rate, kept to the 90 kHz tick.
      record->llEndTime = record->dwBitRate ? size * 8 * 90000 / record->dwBitRate : 0;
      record->llLastPackPos = size;
    }
    reader->Seek(old, 0);
    return true;
  }
  if (m_dwPacketType != MPEG_STREAM_SYSTEM && m_dwPacketType != MPEG_STREAM_PROGRAM &&
      m_dwPacketType != MPEG_STREAM_TRANSPORT)
    return false;
  reader->Seek(size, 0);
  std::unique_ptr<CMpegParser> parser(CreateParser(reader, m_dwPacketType));
  if (!parser) return false;
  std::vector<BYTE> payload(CMpegParser::kMaxPayload);
  bool ok = false;
  LONG n = parser->ReadStreamDataBackward(payload.data(), record);
  if (n > 0) {
    LONGLONG lastPack = parser->GetPacketPosition(), lastPes = parser->GetPesPosition();
    LONGLONG unitOffset = parser->GetPayloadOffset() + n;
    if (IsVideoStream(record)) {
      for (LONG i = n - 4; i >= 0; --i)
        if (IsCode(&payload[i], 0xB7)) {
          unitOffset = parser->GetPayloadOffset() + i;
          break;
        }
    }
    record->llLastPackPos = lastPack;
    record->llLastPacketPos = lastPes;
    record->llLastUnitOffset = unitOffset;
    // Back to the last payload with a time stamp; only sizes and times are needed on the way.
    while (n > 0 && !parser->LastReadHasTimestamp()) n = parser->ReadStreamDataBackward(nullptr, record);
    if (n > 0) {
      LONGLONG unit = UnitDuration(record);
      LONGLONG t = parser->GetLastDecodeTime();
      LONGLONG pack = parser->GetPacketPosition(), pes = parser->GetPesPosition();
      if (IsVideoStream(record)) t -= unit;
      parser->SetPosition(pack, pes);
      FramePattern pattern = AudioPattern(record, true);
      int carry = IsVideoStream(record) ? 3 : std::max(0, pattern.length - 1);
      std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 8);
      std::memset(buffer.data(), 0xFF, 8);
      LONGLONG bytes = 0;
      for (;;) {
        LONG got = parser->ReadStreamData(buffer.data() + carry, 0, record);
        if (got <= 0) break;
        LONG limit = got;
        bool last = parser->GetPesPosition() == lastPes;
        if (last && parser->GetPayloadOffset() + got >= unitOffset)
          limit = static_cast<LONG>(std::max<LONGLONG>(0, unitOffset - parser->GetPayloadOffset()));
        if (IsVideoStream(record)) {
          for (LONG i = 0; i < limit; ++i)
            if (IsCode(&buffer[i], 0x00)) t += unit;
        } else if (IsLpcmAudio(record)) {
          bytes += limit;
        } else if (pattern.length) {
          for (LONG i = 0; i < limit; ++i)
            if (MatchPattern(&buffer[i], pattern)) t += unit;
        }
        if (last && parser->GetPayloadOffset() + got >= unitOffset) break;
        if (parser->GetPesPosition() > lastPes) break;
        std::memmove(buffer.data(), buffer.data() + got, carry);
      }
      if (IsLpcmAudio(record) && record->dwBitRate) t += bytes * 8 * 90000 / record->dwBitRate;
      if (IsVideoStream(record)) t += unit;
      record->llEndTime = WrapClock33(t);
      ok = true;
    }
  }
  reader->Seek(old, 0);
  return ok;
}

void CMpegInformation::FindAllExtents() {
  if (m_dwPacketType != MPEG_STREAM_ELEMENTARY && m_dwPacketType != MPEG_STREAM_SYSTEM &&
      m_dwPacketType != MPEG_STREAM_PROGRAM)
    return;
  std::unique_ptr<CBufferedStream> reader(CreateReader());
  if (!reader) return;
  int count = m_dwPacketType == MPEG_STREAM_ELEMENTARY ? std::min(1, GetStreamCount()) : GetStreamCount();
  for (int i = 0; i < count; ++i) FindStreamStart(reader.get(), GetStream(i));
  for (int i = 0; i < count; ++i) FindStreamEnd(reader.get(), GetStream(i));
}

double CMpegInformation::GetStreamDuration(int index) {
  if (m_dwPacketType == MPEG_STREAM_UNKNOWN || m_dwPacketType == MPEG_STREAM_TRANSPORT) return 0;
  MPEGSTREAMINFO *record = GetStream(index);
  if (!record) return 0;
  if (record->llEndTime < 0) FindAllExtents();
  if (record->llEndTime < 0 || record->llStartTime < 0) return 0;
  return static_cast<double>(WrapClock33(record->llEndTime - record->llStartTime)) / 90000.0;
}
