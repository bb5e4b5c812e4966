// Where each stream starts and ends, and its duration.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/common/AudioSyncInfo.h"
#include "stream/Clock33.h"
#include "stream/FieldPairing.h"
#include "stream/LpcmGroupGrid.h"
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

// Counts the AC-3 frames that begin in a stream's bytes, given in pieces.
// Its sync word has only 16 bits, which frame data holds now and then: one
// begins a frame only where the frame its header gives is followed by
// another sync word or by the end of the bytes, and from there on the frames
// are walked by their lengths, so that a sync word inside one counts none.
class CAc3FrameCount {
 public:
  void Add(const BYTE *b, LONG n) {
    if (n > 0) m_bytes.insert(m_bytes.end(), b, b + n);
    Walk(false);
  }
  LONGLONG Finish() {
    Walk(true);
    return m_frames;
  }

 private:
  static constexpr size_t kHeader = 7;
  // The frame length a header at b gives; <= 0 none.
  static int FrameAt(const BYTE *b) { return Ac3SyncInfo(b, nullptr, nullptr, nullptr); }

  void Walk(bool end) {
    const size_t n = m_bytes.size();
    while (m_at < n) {
      if (m_at + kHeader > n) {
        // A header cut short by the end of the bytes still begins a frame
        // where the frames before lead to it.
        if (end && m_synced && n - m_at >= 2 && m_bytes[m_at] == 0x0B && m_bytes[m_at + 1] == 0x77) ++m_frames;
        if (end) m_at = n;
        break;
      }
      const int length = FrameAt(&m_bytes[m_at]);
      if (length <= 0) {
        m_synced = false;
        ++m_at;
        continue;
      }
      const size_t next = m_at + static_cast<size_t>(length);
      if (!m_synced) {
        if (next + kHeader <= n) {
          if (FrameAt(&m_bytes[next]) <= 0) {
            ++m_at;
            continue;
          }
        } else if (!end) {
          break;  // its follower is still to come
        } else if (next > n) {
          // A frame that runs past the end: the stream's last, cut short,
          // unless a frame that is followed properly begins inside it.
          m_cutShort = true;
          ++m_at;
          continue;
        } else if (next < n && !(m_bytes[next] == 0x0B && (next + 1 == n || m_bytes[next + 1] == 0x77))) {
          ++m_at;
          continue;
        }
      }
      ++m_frames;
      m_synced = true;
      m_cutShort = false;
      m_at = next;
    }
    if (end && m_cutShort) {
      ++m_frames;
      m_cutShort = false;
    }
    // The bytes decided are dropped (a frame may reach into those to come).
    const size_t done = std::min(m_at, n);
    if (done > 0) {
      m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<long>(done));
      m_at -= done;
    }
  }

  std::vector<BYTE> m_bytes;  // from the first byte not yet decided
  size_t m_at = 0;
  bool m_synced = false;
  bool m_cutShort = false;  // at the end: a frame that ran past it, not yet taken
  LONGLONG m_frames = 0;
};

// The display length, in fields, of the pictures whose picture start codes
// lie in [from, to) of an elementary video stream: two per frame picture, one
// more with repeat_first_field; in a progressive sequence repeat_first_field
// shows the frame twice, or three times with top_field_first; a field picture
// is one field. progressive is progressive_sequence where the range begins;
// sequence extensions on the way update it.
LONGLONG CountDisplayFields(CBufferedStream *reader, LONGLONG from, LONGLONG to, bool progressive) {
  constexpr size_t kBlock = 256 * 1024;
  constexpr size_t kTail = 9;  // a start code and the extension bytes read behind it
  std::vector<BYTE> b(kBlock + kTail);
  LONGLONG fields = 0;
  int pending = 0;  // the current picture's fields, 0 before the first picture
  size_t keep = 0;
  LONGLONG pos = from;
  if (reader->Seek(from, 0) != from) return 0;
  for (;;) {
    const DWORD want = static_cast<DWORD>(std::clamp<LONGLONG>(to - pos, 0, kBlock));
    const DWORD n = want ? reader->Read(b.data() + keep, want) : 0;
    pos += n;
    const size_t have = keep + n;
    const bool last = n == 0 || pos >= to;
    // Codes near the end wait for the next block, which brings their bytes.
    const size_t limit = last ? have : (have > kTail ? have - kTail : 0);
    size_t i = 0;
    while (i < limit && i + 3 < have) {
      const void *one = std::memchr(b.data() + i + 2, 1, have - (i + 2));
      if (!one) {
        i = limit;
        break;
      }
      const size_t j = static_cast<size_t>(static_cast<const BYTE *>(one) - b.data()) - 2;
      if (j >= limit || j + 3 >= have) {
        i = std::min(j, limit);
        break;
      }
      i = j + 1;
      if (b[j] != 0 || b[j + 1] != 0) continue;
      const BYTE code = b[j + 3];
      if (code == 0x00) {
        fields += pending;
        pending = 2;
      } else if (code == 0xB5 && j + 8 < have) {
        const int id = b[j + 4] >> 4;
        if (id == 1) {
          progressive = (b[j + 5] >> 3) & 1;
        } else if (id == 8 && pending) {
          const int structure = b[j + 6] & 3;
          const bool topFirst = b[j + 7] >> 7, repeat = (b[j + 7] >> 1) & 1;
          if (structure != 3) pending = 1;
          else if (progressive) pending = repeat ? (topFirst ? 6 : 4) : 2;
          else pending = repeat ? 3 : 2;
        }
      }
    }
    if (last) break;
    keep = have - i;
    std::memmove(b.data(), b.data() + i, keep);
  }
  return fields + pending;
}

// progressive_sequence of the first sequence extension near the file start
// (false for MPEG-1, which has none).
bool FirstProgressiveSequence(CBufferedStream *reader) {
  std::vector<BYTE> b(64 * 1024);
  if (reader->Seek(0, 0) != 0) return false;
  const DWORD n = reader->Read(b.data(), static_cast<DWORD>(b.size()));
  for (DWORD i = 0; i + 5 < n; ++i)
    if (IsCode(&b[i], 0xB5) && (b[i + 4] >> 4) == 1) return (b[i + 5] >> 3) & 1;
  return false;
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
      record->llFirstPackPos = m_llDataStart;  // behind an ID3v2 tag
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
        // The frame the pointer names, where it lies on the group grid (the
        // time stamp is that frame's); else the first whole group.
        offset = std::max(0, static_cast<int>(parser->GetLastFirstAccessUnit()) - 4);
        CLpcmGroupGrid grid(*this, reader, record);
        const LONG group = grid.GroupBytes();
        if (group > 0) {
          const LONG first = grid.FirstBoundary(parser.get(), n);
          if (offset >= n || (offset - first) % group != 0) offset = first;
        }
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
        const LONGLONG lastGop = reader->Tell() - 4;
        BYTE gop[4];
        if (reader->Read(gop, 4) == 4) {
          // The end is the last GOP's time plus the display time of its
          // pictures (in any order, so the last picture shown is covered),
          // counted in fields so that repeat_first_field counts.
          LONGLONG end = GopTimeCodeToTime(gop, record->dwRate) * 9 / 1000;
          if (record->dwRate) {
            const LONGLONG rate = record->dwRate;
            auto fieldsToClock = [rate](LONGLONG fields) { return (fields * 4500000 + rate / 2) / rate; };
            const bool progressive = FirstProgressiveSequence(reader);
            end += fieldsToClock(CountDisplayFields(reader, lastGop, size, progressive));
            // Time codes are only as good as the encoder that wrote them (some
            // count 3:2 pulldown pictures wrongly): when the GOP before the
            // last one does not end where the last one starts, the pictures
            // of the whole stream are counted from the first GOP instead.
            // (A code that begins at the starting point counts, so start a byte before.)
            reader->Seek(lastGop - 1, 0);
            if (lastGop > 0 && SeekToStartCodeBackward(reader, MakeStartCode(0xB8), false)) {
              const LONGLONG previousGop = reader->Tell() - 4;
              BYTE previous[4];
              if (reader->Read(previous, 4) == 4) {
                const LONGLONG previousEnd =
                    GopTimeCodeToTime(previous, record->dwRate) * 9 / 1000 +
                    fieldsToClock(CountDisplayFields(reader, previousGop, lastGop, progressive));
                const LONGLONG lastStart = GopTimeCodeToTime(gop, record->dwRate) * 9 / 1000;
                if (std::llabs(previousEnd - lastStart) > UnitDuration(record)) {
                  reader->Seek(0, 0);
                  if (SeekToStartCode(reader, MakeStartCode(0xB8), true)) {
                    const LONGLONG firstGop = reader->Tell() - 4;
                    BYTE first[4];
                    if (reader->Read(first, 4) == 4)
                      end = GopTimeCodeToTime(first, record->dwRate) * 9 / 1000 +
                            fieldsToClock(CountDisplayFields(reader, firstGop, size, progressive));
                  }
                }
              }
            }
          }
          record->llEndTime = end;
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
      // The data's length (ID3 tags excluded) at the stream's bit rate, kept
      // to the 90 kHz tick.
      const LONGLONG dataEnd = m_llDataEnd > 0 ? std::min(m_llDataEnd, size) : size;
      const LONGLONG length = dataEnd - std::min(m_llDataStart, dataEnd);
      record->llEndTime = record->dwBitRate ? length * 8 * 90000 / record->dwBitRate : 0;
      record->llLastPackPos = dataEnd;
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
      CFrameStarts frames(*this, record);  // the second field of a frame adds no unit
      const bool ac3 = IsAc3Audio(record) || (IsAc3Stream(record) && !IsDtsAudio(record));
      CAc3FrameCount ac3Frames;
      LONGLONG prevPack = -1, prevPes = -1, prevOffset = 0;
      LONG prevLength = 0;
      for (;;) {
        LONG got = parser->ReadStreamData(buffer.data() + carry, 0, record);
        if (got <= 0) break;
        LONG limit = got;
        bool last = parser->GetPesPosition() == lastPes;
        if (last && parser->GetPayloadOffset() + got >= unitOffset)
          limit = static_cast<LONG>(std::max<LONGLONG>(0, unitOffset - parser->GetPayloadOffset()));
        if (IsVideoStream(record)) {
          const LONGLONG at = parser->GetPayloadOffset();
          for (LONG i = 0; i < limit; ++i) {
            if (!IsCode(&buffer[i], 0x00)) continue;
            const MPEGUNITPOS here = i < carry ? MPEGUNITPOS{prevPack, prevPes, prevOffset + prevLength + i - carry}
                                               : MPEGUNITPOS{parser->GetPacketPosition(), parser->GetPesPosition(),
                                                             at + i - carry};
            if (frames.BeginsFrame(&buffer[i], buffer.data() + carry + got, here)) t += unit;
          }
          prevPack = parser->GetPacketPosition();
          prevPes = parser->GetPesPosition();
          prevOffset = at;
          prevLength = got;
        } else if (IsLpcmAudio(record)) {
          bytes += limit;
        } else if (ac3) {
          ac3Frames.Add(buffer.data() + carry, limit);
        } else if (pattern.length) {
          for (LONG i = 0; i < limit; ++i)
            if (MatchPattern(&buffer[i], pattern)) t += unit;
        }
        if (last && parser->GetPayloadOffset() + got >= unitOffset) break;
        if (parser->GetPesPosition() > lastPes) break;
        std::memmove(buffer.data(), buffer.data() + got, carry);
      }
      if (IsLpcmAudio(record) && record->dwBitRate) t += bytes * 8 * 90000 / record->dwBitRate;
      if (ac3) t += ac3Frames.Finish() * unit;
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
