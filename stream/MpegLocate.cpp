// Conversion between a time and a byte position for one stream.
//
// Walks over a stream's payloads keep at most one payload and a few carried
// bytes: a start code that straddles two payloads is found through the
// carry, so no walk depends on how large a picture is.
#include <algorithm>
#include <climits>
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

namespace {

int PictureType(const BYTE *code) { return (code[5] >> 3) & 7; }

// Moves a clock value on by a number of units and wraps the sum back onto the 33-bit clock, so a
// count of frames can be added to a time stamp near the wrap point.
LONGLONG AddFrames(LONGLONG time, LONGLONG frames, LONGLONG unit) { return WrapClock33(time + frames * unit); }

// Signed distance from a to b the short way round the clock.
LONGLONG SignedClockDiff(LONGLONG a, LONGLONG b) {
  // Positive when b lies after a on the wrapped clock, negative when before; the size is always
  // the short-way distance.
  LONGLONG d = Clock33Distance(a, b);
  return CompareClock33(a, b) <= 0 ? d : -d;
}

}  // namespace

// ---- Elementary streams ------------------------------------------------------------------------

LONGLONG CMpegInformation::LocateAudioFrame(CBufferedStream *reader, LONGLONG *time, LONGLONG position) {
  // Only the first stream record is used, here and in the other elementary-stream methods.
  MPEGSTREAMINFO *record = GetStream(0);
  if (!reader || !record || !time) return -1;
  // An unknown first pack position (negative) counts as the file's start, and an unknown last one
  // as the file's end.
  LONGLONG first = std::max<LONGLONG>(0, record->llFirstPackPos);
  LONGLONG last = record->llLastPackPos >= 0 ? record->llLastPackPos : m_llFileSize;
  // A negative position asks for an estimate from *time: a straight line between the first and
  // last byte over the stream's clock span, e.g. span 900000, bytes 0 to 1000000, target 450000
  // gives position 500000.
  if (position < 0) {
    // The caller's time is turned into clock units first, because llStartTime and llEndTime are
    // compared in that unit.
    LONGLONG target = RefTimeToClock(*time);
    LONGLONG span = record->llEndTime - record->llStartTime;
    // The estimate needs both times known and a positive span; otherwise the middle of the data is
    // the guess.
    if (record->llEndTime >= 0 && record->llStartTime >= 0 && span > 0)
      // Times of hours over files of gigabytes overflow a 64-bit product.
      position = first + static_cast<LONGLONG>(static_cast<long double>(target - record->llStartTime) * (last - first) /
                                               span);
    else
      position = (first + last) / 2;
  }
  // Never into the tags around the data.
  position = std::clamp<LONGLONG>(position, first, std::max(first, last));
  // Only the first length bytes of pattern are searched for, so unset bytes are never read.
  BYTE pattern[4];
  DWORD length = 0;
  // MPEG audio matches the first two header bytes kept in the format block, DTS its four-byte sync
  // word taken most significant byte first, and anything else the AC-3 sync word 0B 77. A missing
  // format block leaves length at 0, so no search runs.
  if (IsMpegAudioStream(record)) {
    const auto *f = GetFormatBlock<MPEG_AUDIO_FORMAT>(record);
    if (f) {
      pattern[0] = static_cast<BYTE>(f->wHeader01 >> 8);
      pattern[1] = static_cast<BYTE>(f->wHeader01);
      length = 2;
    }
  } else if (IsDtsAudio(record)) {
    const auto *f = GetFormatBlock<DTS_FORMAT>(record);
    if (f) {
      for (int i = 0; i < 4; ++i) pattern[i] = static_cast<BYTE>(f->dwSyncWord >> (24 - 8 * i));
      length = 4;
    }
  } else {
    pattern[0] = 0x0B;
    pattern[1] = 0x77;
    length = 2;
  }
  reader->Seek(position, 0);
  if (length && SeekToBytePattern(reader, pattern, length, false)) {
    // The reader stands just past the match, so subtracting the pattern's length gives the match's
    // first byte.
    LONGLONG found = reader->Tell() - length;
    // With a bit rate, bytes become 100-ns units as bytes * 8 * 10^7 / rate: 16000 bytes at 128000
    // bit/s give 10000000, one second. The time is counted from first, not from llStartTime. With
    // neither a bit rate nor a usable span, *time is left unchanged.
    if (record->dwBitRate)
      *time = (found - first) * 80000000LL / record->dwBitRate;
    else if (record->llEndTime > record->llStartTime && last > first)
      *time = ClockToRefTime(static_cast<LONGLONG>(static_cast<long double>(found - first) *
                                                   (record->llEndTime - record->llStartTime) / (last - first)));
    return found;
  }
  *time = ClockToRefTime(std::max<LONGLONG>(0, record->llEndTime - record->llStartTime));
  return last;
}

// position < 0 keeps the reader where it is. With search set, *time is the target on the GOP
// time-code scale; otherwise the first GOP found is used as it stands.
LONGLONG CMpegInformation::LocateVideoGop(CBufferedStream *reader, LONGLONG *time, LONGLONG position, bool search) {
  MPEGSTREAMINFO *record = GetStream(0);
  if (!reader || !record || !time) return -1;
  if (position >= 0) reader->Seek(position, 0);
  // Finds the next GOP start code (00 00 01 B8), records its first byte and decodes the four
  // time-code bytes that follow it.
  auto readGop = [&](LONGLONG *gopPos, LONGLONG *gopTime) {
    if (!SeekToStartCode(reader, MakeStartCode(0xB8), false)) return false;
    BYTE tc[4];
    *gopPos = reader->Tell() - 4;
    if (reader->Read(tc, 4) != 4) return false;
    *gopTime = GopTimeCodeToTime(tc, record->dwRate);
    return true;
  };
  LONGLONG gopPos, gopTime;
  if (!readGop(&gopPos, &gopTime)) {
    // No GOP starts after the position: it lies in the last GOP, which is
    // the one to land on (the file's start only when there is none before).
    bool found = false;
    // The forward search has moved the reader, so it goes back to the position before searching
    // backward; a position of 0 or less goes straight to the stream start.
    if (position > 0) {
      reader->Seek(position, 0);
      BYTE tc[4];
      if (SeekToStartCodeBackward(reader, MakeStartCode(0xB8), false)) {
        gopPos = reader->Tell() - 4;
        if (reader->Read(tc, 4) == 4) {
          gopTime = GopTimeCodeToTime(tc, record->dwRate);
          found = true;
        }
      }
    }
    if (!found) {
      *time = ClockToRefTime(WrapClock33(record->llStartTime - m_llEarliestStart));
      return record->llFirstPackPos;
    }
  }
  if (search) {
    LONGLONG target = *time;
    // Forward: each GOP still before the target replaces the held one, so the walk ends holding
    // the last GOP before the target. Seeking 4 bytes past the held GOP's code keeps the walk from
    // finding it again.
    if (gopTime < target) {
      LONGLONG nextPos, nextTime;
      reader->Seek(gopPos + 4, 0);
      while (readGop(&nextPos, &nextTime) && nextTime < target) {
        gopPos = nextPos;
        gopTime = nextTime;
      }
    } else {
      // Backward, GOP by GOP, until one lies before the target.
      LONGLONG at = gopPos;
      // Backward until a GOP's time lies before the target; at > 0 stops at the file's start, and
      // a failed search or short read keeps the GOP held so far.
      while (gopTime >= target && at > 0) {
        // One byte before the GOP held: a backward search counts a code that
        // starts at its starting point, and would find this GOP again.
        reader->Seek(at - 1, 0);
        if (!SeekToStartCodeBackward(reader, MakeStartCode(0xB8), false)) break;
        LONGLONG prev = reader->Tell() - 4;
        BYTE tc[4];
        if (reader->Read(tc, 4) != 4) break;
        gopPos = at = prev;
        gopTime = GopTimeCodeToTime(tc, record->dwRate);
      }
    }
  }
  // The result moves on to the first picture after the GOP header, and its 10-bit temporal
  // reference adds frames at 10^9 / dwRate each; with dwRate 2500 a reference of 3 adds 1200000.
  // Without a picture code the GOP's own position and time are kept.
  reader->Seek(gopPos, 0);
  LONGLONG result = gopPos;
  LONGLONG t = gopTime;
  if (SeekToStartCode(reader, MakeStartCode(0x00), false)) {
    result = reader->Tell() - 4;
    BYTE tr[2];
    if (reader->Read(tr, 2) == 2 && record->dwRate)
      t += static_cast<LONGLONG>((tr[0] << 2) | (tr[1] >> 6)) * 100 * 10000000LL / record->dwRate;
  }
  *time = t;
  return result;
}

// Reads forward from the reader's position: the next GOP's time code, then the first picture after
// it, whose position goes into triple with packet and unit offset set to -1.
void CMpegInformation::ReadCurrentGop(CBufferedStream *reader, LONGLONG *time, MPEGUNITPOS *triple) {
  MPEGSTREAMINFO *record = GetStream(0);
  if (!reader || !record || !IsVideoStream(record)) return;
  // Taken before any search, since the searches move the reader.
  bool atStart = IsAtOrBeforeFirstUnit(reader, record, reader->Tell(), -1, -1);
  LONGLONG start = reader->Tell();
  if (SeekToStartCode(reader, MakeStartCode(0xB8), false)) {
    BYTE tc[4];
    if (reader->Read(tc, 4) == 4) {
      LONGLONG t = GopTimeCodeToTime(tc, record->dwRate);
      // With no picture after the GOP, triple is left as it was and *time gets the GOP's own time.
      if (SeekToStartCode(reader, MakeStartCode(0x00), false)) {
        if (triple) {
          triple->llPackPos = reader->Tell() - 4;
          triple->llPacketPos = triple->llUnitOffset = -1;
        }
        BYTE tr[2];
        if (reader->Read(tr, 2) == 2 && record->dwRate)
          t += static_cast<LONGLONG>((tr[0] << 2) | (tr[1] >> 6)) * 100 * 10000000LL / record->dwRate;
      }
      if (time) *time = t;
      return;
    }
  }
  // No GOP ahead: at or before the stream's first unit the stream start is the answer; anywhere
  // else ReadGopTime looks behind the starting point.
  if (atStart) {
    if (triple) {
      triple->llPackPos = record->llFirstPackPos;
      triple->llPacketPos = triple->llUnitOffset = -1;
    }
    if (time) *time = ClockToRefTime(WrapClock33(record->llStartTime - m_llEarliestStart));
    return;
  }
  reader->Seek(start, 0);
  ReadGopTime(reader, time, triple);
}

// Searches backward for a picture code, then from that code's first byte backward for the GOP
// header before it, and reads that GOP forward with ReadCurrentGop.
void CMpegInformation::ReadGopTime(CBufferedStream *reader, LONGLONG *time, MPEGUNITPOS *triple) {
  MPEGSTREAMINFO *record = GetStream(0);
  if (!reader || !record) return;
  LONGLONG start = reader->Tell();
  if (!SeekToStartCodeBackward(reader, MakeStartCode(0x00), false)) {
    // Nothing found behind: the read restarts from the file's start, except when the start was
    // already the file's start, where ReadCurrentGop could only repeat the failed search.
    reader->Seek(0, 0);
    if (start > 0) ReadCurrentGop(reader, time, triple);
    return;
  }
  // The reader stands past the found code, so stepping back 4 bytes puts it on the code's first
  // byte and the GOP search cannot find anything behind the picture twice.
  reader->Seek(reader->Tell() - 4, 0);
  if (!SeekToStartCodeBackward(reader, MakeStartCode(0xB8), false)) {
    reader->Seek(0, 0);
    if (start > 0) ReadCurrentGop(reader, time, triple);
    return;
  }
  reader->Seek(reader->Tell() - 4, 0);
  ReadCurrentGop(reader, time, triple);
}

// ---- Program and transport streams -------------------------------------------------------------

bool CMpegInformation::IsAtOrBeforeFirstUnit(CBufferedStream *reader, const MPEGSTREAMINFO *record,
                                             LONGLONG packPos, LONGLONG pesPos, LONGLONG offset) const {
  // True when the reader (if given) stands at the file's start or before the stream's first pack
  // or packet, or when a given pack or packet position lies before the stream's first one.
  // Negative arguments and unknown record positions are skipped. In the first packet, an offset at
  // or before the first unit's offset counts too.
  if (!record) return false;
  if (reader) {
    LONGLONG here = reader->Tell();
    if (here <= 0) return true;
    if (record->llFirstPackPos >= 0 && here < record->llFirstPackPos) return true;
    if (record->llFirstPacketPos >= 0 && here < record->llFirstPacketPos) return true;
  }
  if (packPos >= 0 && record->llFirstPackPos >= 0 && packPos < record->llFirstPackPos) return true;
  if (pesPos >= 0 && record->llFirstPacketPos >= 0) {
    if (pesPos < record->llFirstPacketPos) return true;
    if (pesPos == record->llFirstPacketPos && offset <= record->llFirstUnitOffset) return true;
  }
  return false;
}

// A triple before the stream's first pack or packet becomes the first unit with llStartTime, one
// after its last becomes the last unit with llEndTime; before is tested first, and a triple inside
// the range is left unchanged.
void CMpegInformation::ClampToStream(const MPEGSTREAMINFO *record, LONGLONG *time, MPEGUNITPOS *triple) const {
  if (!record || !triple) return;
  bool before = (record->llFirstPackPos >= 0 && triple->llPackPos < record->llFirstPackPos) ||
                (record->llFirstPacketPos >= 0 && triple->llPacketPos < record->llFirstPacketPos);
  bool after = (record->llLastPackPos >= 0 && triple->llPackPos > record->llLastPackPos) ||
               (record->llLastPacketPos >= 0 && triple->llPacketPos > record->llLastPacketPos);
  if (before) {
    *triple = {record->llFirstPackPos, record->llFirstPacketPos, record->llFirstUnitOffset};
    if (time) *time = record->llStartTime;
  } else if (after) {
    *triple = {record->llLastPackPos, record->llLastPacketPos, record->llLastUnitOffset};
    if (time) *time = record->llEndTime;
  }
}

bool CMpegInformation::RefineLocate(MPEGSTREAMINFO *record, CMpegParser *parser, LONGLONG *time, MPEGUNITPOS *triple,
                                    LONGLONG target, LONGLONG bestDistance, LONGLONG position) {
  if (!record || !parser) return false;
  const bool video = IsVideoStream(record);
  const bool lpcm = IsLpcmAudio(record);
  // Bytes carried from the end of one payload to the front of the next: 5 for video (a picture
  // code and the byte holding its type), 3 for audio patterns of up to 4 bytes, none for LPCM.
  const int carry = video ? 5 : lpcm ? 0 : 3;
  const LONGLONG unit = UnitDuration(record, true);
  LONGLONG best = bestDistance;  // -1: none
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 8);
  // The carry starts as 0x80 bytes, which cannot form a video start code in the first payload.
  std::memset(buffer.data(), 0x80, carry);
  LONGLONG running = NO_TIMESTAMP;
  bool have = false;
  LONGLONG candTime = 0;
  MPEGUNITPOS cand{-1, -1, -1};
  // Position and length of the previous payload, for placing a code whose first bytes were
  // carried.
  LONGLONG prevPack = -1, prevPes = -1, prevOffset = 0;
  LONG prevLength = 0;
  LONG resume = 0;  // audio: where the scan goes on in the next buffer after a jump
  // The format block is read as the stream's own kind only: an AC-3 or DTS
  // block is as long as an MPEG audio one.
  const DTS_FORMAT *dts = IsDtsAudio(record) ? GetFormatBlock<DTS_FORMAT>(record) : nullptr;
  const WAVEFORMATEX *wfx =
      lpcm && record->pFormat && record->cbFormat >= 18 ? reinterpret_cast<const WAVEFORMATEX *>(record->pFormat)
                                                         : nullptr;
  const MPEG_AUDIO_FORMAT *mpa = IsMpegAudioStream(record) ? GetFormatBlock<MPEG_AUDIO_FORMAT>(record) : nullptr;
  const LONG blockAlign = wfx && wfx->nBlockAlign ? wfx->nBlockAlign : 4;
  CLpcmGroupGrid grid(*this, parser->GetReader(), record);
  BYTE pattern[4] = {};
  BYTE mask[4] = {};
  int patternLength = 0;
  CFrameStarts frames(*this, record);
  if (mpa) {
    pattern[0] = static_cast<BYTE>(mpa->wHeader01 >> 8);
    pattern[1] = static_cast<BYTE>(mpa->wHeader01);
    pattern[2] = static_cast<BYTE>(mpa->wHeader23 >> 8);
    pattern[3] = static_cast<BYTE>(mpa->wHeader23);
    // For MPEG audio only the bits 0x0C of the third header byte must match there; the rest of
    // that byte may differ from frame to frame.
    mask[0] = mask[1] = mask[3] = 0xFF;
    mask[2] = 0x0C;
    patternLength = 4;
  } else if (dts) {
    for (int i = 0; i < 4; ++i) pattern[i] = static_cast<BYTE>(dts->dwSyncWord >> (24 - 8 * i));
    std::memset(mask, 0xFF, 4);
    patternLength = 4;
  } else if (IsAc3Audio(record) || IsAc3Stream(record)) {
    pattern[0] = 0x0B;
    pattern[1] = 0x77;
    mask[0] = mask[1] = 0xFF;
    patternLength = 2;
  }

  for (;;) {
    LONG n = parser->ReadStreamData(buffer.data() + carry, 0, record);
    if (n <= 0) break;
    LONGLONG pack = parser->GetPacketPosition(), pes = parser->GetPesPosition();
    LONGLONG offset = parser->GetPayloadOffset();
    // A time stamp belongs to the first unit that starts in this payload, so
    // it takes effect at the payload's first byte, behind the carried bytes
    // of the previous payload (a code that began there is counted first).
    LONGLONG stamp = NO_TIMESTAMP;
    if (parser->LastReadHasTimestamp()) {
      LONGLONG t = parser->GetLastDecodeTime();
      // A unit's count adds one unit before comparing, so the stamp is stored one unit early:
      // stamp 9000 with unit 3600 is kept as 5400, and the first unit then counts as 9000. LPCM
      // stamps are used as they are.
      stamp = lpcm ? t : WrapClock33(t - unit);
    }
    if (lpcm && stamp != NO_TIMESTAMP) running = stamp;
    // Maps a buffer index to a stream position: an index inside the carry lies in the previous
    // payload's tail, e.g. carry 5, previous length 100, index 2 gives the previous offset plus
    // 97.
    auto place = [&](LONG i, MPEGUNITPOS *out) {
      if (i < carry)
        *out = {prevPack, prevPes, prevOffset + prevLength + i - carry};
      else
        *out = {pack, pes, offset + i - carry};
    };
    bool end = false;
    if (lpcm) {
      // A cut falls between two sample groups: inside one the rest would
      // decode as noise. Every payload read passes the grid, which counts on.
      const LONG first = grid.FirstBoundary(parser, n);
      // The grid has already seen this payload, so skipping it before the first stamp keeps the
      // grid's count in step.
      if (running == NO_TIMESTAMP) continue;
      // The clock at the payload's end: bytes * 8 * 90000 / bit rate, e.g. 2000 bytes at 1536000
      // bit/s add 937 ticks. Without a bit rate the end equals the start.
      const LONGLONG e = record->dwBitRate ? running + static_cast<LONGLONG>(n) * 720000 / record->dwBitRate : running;
      LONG at = -1;
      if (best < 0) {
        at = grid.Nearest(first, 0, n);
      } else if (CompareClock33(e, target) < 0 && e != running) {
        running = WrapClock33(e);
        continue;
      } else {
        const LONGLONG diff = SignedClockDiff(running, target);
        // The target's byte offset in the payload: ticks * sample rate / 90000 * block size, e.g.
        // 900 ticks at 48000 Hz with 4-byte blocks gives 1920. A target already behind the
        // payload's start asks for offset 0.
        at = grid.Nearest(first, diff < 0 ? 0 : diff * record->dwRate / 90000 * blockAlign, n);
      }
      if (at < 0) {
        // No group begins in this payload: the next one's first.
        running = WrapClock33(e);
        continue;
      }
      have = true;
      // The inverse of that step: the byte offset of the chosen group turned back into ticks and
      // added to the payload's start.
      candTime = record->dwRate ? WrapClock33(running + static_cast<LONGLONG>(at) * 90000 /
                                                            (static_cast<LONGLONG>(blockAlign) * record->dwRate))
                                : running;
      cand = {pack, pes, offset + at};
      break;
    }
    LONG i = video ? 0 : resume;
    for (; i < n && !end; ++i) {
      // The stamp applies from the first byte of this payload itself, after the carried bytes have
      // been looked at.
      if (stamp != NO_TIMESTAMP && i >= carry) {
        running = stamp;
        stamp = NO_TIMESTAMP;
      }
      const BYTE *b = &buffer[i];
      if (video) {
        if (!IsCode(b, 0x00)) continue;
        // The second field of a frame is no picture of the clock.
        MPEGUNITPOS here;
        place(i, &here);
        // Only a picture that begins a frame counts a unit; a second field is skipped before the
        // clock moves on.
        if (!frames.BeginsFrame(b, buffer.data() + carry + n, here)) continue;
        if (running == NO_TIMESTAMP) continue;
        running = WrapClock33(running + unit);
        LONGLONG d = Clock33Distance(running, target);
        // In nearest mode the distance shrinks towards the target and then grows, so the first
        // frame farther than the best so far ends the walk.
        if (best >= 0 && have && d > best) {
          end = true;
          break;
        }
        if (PictureType(b) != 1) continue;
        if (best < 0 || !have || d <= best) {
          have = true;
          candTime = running;
          cand = here;
          if (best < 0) {
            if (position <= cand.llPacketPos) end = true;
          } else {
            best = d;
            if (d == 0) end = true;
          }
        }
        continue;
      }
      if (!patternLength) break;
      bool match = true;
      for (int k = 0; k < patternLength; ++k)
        if ((b[k] & mask[k]) != (pattern[k] & mask[k])) match = false;
      if (!match || running == NO_TIMESTAMP) continue;
      running = WrapClock33(running + unit);
      LONGLONG d = Clock33Distance(running, target);
      if (best < 0 || !have || d <= best) {
        have = true;
        candTime = running;
        place(i, &cand);
        // In nearest mode a nearer frame that is not an exact hit is taken, then the scan jumps
        // over the rest of the frame so its bytes are not taken for another sync. AC-3 frames are
        // bit rate * 1536 / (rate * 8) bytes: 384000 bit/s at 48000 Hz gives 1536.
        if (best >= 0 && d != 0) {
          best = d;
          LONG jump = 1;
          if (mpa) {
            int len = MpegAudioSyncInfo(b, nullptr, nullptr, nullptr, nullptr);
            jump = std::max(1, len);
          } else if (dts) {
            jump = std::max<LONG>(1, static_cast<LONG>(dts->dwFrameSize));
          } else if (record->dwRate) {
            jump = std::max<LONG>(1, static_cast<LONG>(static_cast<LONGLONG>(record->dwBitRate) * 1536 /
                                                       (static_cast<LONGLONG>(record->dwRate) * 8)));
          }
          i += jump - 1;
          continue;
        }
      }
      // Reached in first mode on the first matching frame, on an exact hit, and when a frame is
      // farther than the best; each of these ends the walk.
      end = true;
    }
    if (end) break;
    // A payload no longer than the carry never reaches the index where its stamp applies, so the
    // stamp is applied here.
    if (stamp != NO_TIMESTAMP) running = stamp;  // a payload shorter than the carry
    // A jump that runs past this payload goes on in the next one.
    resume = video ? 0 : std::max<LONG>(0, i - n);
    // The payload's last carry bytes move to the buffer's front so that the next payload follows
    // them directly.
    std::memmove(buffer.data(), buffer.data() + n, carry);
    prevPack = pack;
    prevPes = pes;
    prevOffset = offset;
    prevLength = n;
  }
  if (!have) return false;
  if (time) *time = candTime;
  if (triple) *triple = cand;
  return true;
}

bool CMpegInformation::LocatePSStream(CBufferedStream *reader, MPEGSTREAMINFO *record, LONGLONG *time,
                                      MPEGUNITPOS *triple, LONGLONG position, bool search) {
  // Every pointer is needed: fallBackToEnd and RefineLocate write to *time and *triple.
  if (!reader || !record || !time || !triple) return false;
  if (position < 0) {
    ShowMessage(u"Invalid locate", u"LocatePSStream");
    return false;
  }
  const bool video = IsVideoStream(record);
  const LONGLONG target = *time;
  const LONGLONG unit = UnitDuration(record, true);
  // The search window: for video 20 frames in 90 kHz ticks (dwRate 2500 gives 72000), for audio
  // one unit.
  const LONGLONG window = video ? (record->dwRate ? 20LL * 9000000 / record->dwRate : 0) : unit;
  std::unique_ptr<CMpegParser> parser(CreateParser(reader, m_dwPacketType));
  if (!parser) return false;
  auto fallBackToEnd = [&]() {
    *time = record->llEndTime;
    *triple = {record->llLastPackPos, record->llLastPacketPos, record->llLastUnitOffset};
    if (record->llLastPacketPos >= 0) reader->Seek(record->llLastPacketPos, 0);
    if (video) FindPreviousIPicture(reader, record, time, triple);
    return false;
  };

  // Without search the parser steps back to the nearest payload with a time stamp, or to the
  // stream's first pack when it reaches the start, so the forward walk below begins on a stamp.
  if (!search) {
    for (;;) {
      LONG n = parser->ReadStreamDataBackward(nullptr, record);
      if (n <= 0) break;
      if (parser->LastReadHasTimestamp()) {
        parser->SetPosition(parser->GetPacketPosition(), parser->GetPesPosition());
        break;
      }
    }
    if (parser->IsAtStart()) parser->SetPosition(record->llFirstPackPos >= 0 ? record->llFirstPackPos : 0, -1);
  }
  // The first timed payload going forward.
  LONGLONG t = NO_TIMESTAMP, d = LLONG_MAX;
  LONGLONG pack = -1, pes = -1;
  for (;;) {
    LONG n = parser->ReadStreamData(nullptr, 0, record);
    if (n <= 0) break;
    if (parser->LastReadHasTimestamp()) {
      t = parser->GetLastDecodeTime();
      pack = parser->GetPacketPosition();
      pes = parser->GetPesPosition();
      d = Clock33Distance(t, target);
      break;
    }
  }
  // No time stamp ahead: a stream whose end is known ends there. Otherwise pack stays -1, so the
  // search is skipped and the check on startPack also falls back to the end.
  if (t == NO_TIMESTAMP) {
    if (record->llLastPacketPos > 0 && record->llEndTime > 0) return fallBackToEnd();
    t = WrapClock33(target + 10 * window);
    d = LLONG_MAX;
  }
  LONGLONG startTime = t, startPack = pack, startPes = pes, startDistance = d;
  if (search && pack >= 0) {
    LONGLONG edge = WrapClock33(target - window);
    // The start should be a stamp at or before the target minus the window, so RefineLocate has
    // time to count units up to the target.
    if (CompareClock33(t, edge) <= 0) {
      // Forward until the timed packets move away from the target again.
      for (;;) {
        LONG n = parser->ReadStreamData(nullptr, 0, record);
        if (n <= 0) break;
        if (!parser->LastReadHasTimestamp()) continue;
        LONGLONG tt = parser->GetLastDecodeTime();
        LONGLONG dd = Clock33Distance(tt, target);
        // The forward walk keeps the last stamp that still lies at or before the edge and is no
        // farther from the target than the one before it.
        if (dd > startDistance || CompareClock33(tt, edge) > 0) break;
        startTime = tt;
        startPack = parser->GetPacketPosition();
        startPes = parser->GetPesPosition();
        startDistance = dd;
      }
    } else {
      // Backward until a timed packet lies at or before the window's edge.
      parser->SetPosition(pack, pes);
      for (;;) {
        LONG n = parser->ReadStreamDataBackward(nullptr, record);
        if (n <= 0) break;
        if (!parser->LastReadHasTimestamp()) continue;
        LONGLONG tt = parser->GetLastDecodeTime();
        startTime = tt;
        startPack = parser->GetPacketPosition();
        startPes = parser->GetPesPosition();
        startDistance = Clock33Distance(tt, target);
        if (CompareClock33(tt, edge) <= 0) break;
      }
    }
  }
  if (startPack < 0) return fallBackToEnd();
  // Unit offset 0 puts the start at the first byte of that payload.
  MPEGUNITPOS start{startPack, startPes, 0};
  ClampToStream(record, &startTime, &start);
  parser->SetPosition(start.llPackPos, start.llPacketPos);
  if (RefineLocate(record, parser.get(), time, triple, target, search ? startDistance : -1, position)) {
    reader->Seek(triple->llPackPos, 0);
    return true;
  }
  return fallBackToEnd();
}

namespace {

// The frame of a located I picture and its time, counted forward from the
// payload whose time stamp names the first frame that begins in it: a
// picture that is the second field of its frame gives way to the first.
bool FrameFromStamp(CMpegInformation &info, CBufferedStream *reader, const MPEGSTREAMINFO *record,
                    const MPEGUNITPOS &stamped, LONGLONG stamp, LONGLONG unit, MPEGUNITPOS *picture, LONGLONG *time) {
  // Walks forward from the stamped payload, counting frames begun before the picture, until it
  // reaches the picture's packet and unit offset or passes its packet. Returns false when the
  // picture is not met or no first field can be found before it.
  std::unique_ptr<CMpegParser> parser(info.CreateParser(reader));
  if (!parser) return false;
  parser->SetPosition(stamped.llPackPos, stamped.llPacketPos);
  CFrameStarts frames(info, record);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 5);
  // The 0xFF fill cannot form a start code, and the first payload's scan starts after it anyway.
  std::memset(buffer.data(), 0xFF, 5);
  LONGLONG prevPack = -1, prevPes = -1, prevOffset = 0;
  LONG prevLength = 0;
  LONGLONG count = 0;  // frames begun in the walk before the picture
  MPEGUNITPOS last{-1, -1, -1};
  bool first = true;
  for (;;) {
    const LONG n = parser->ReadStreamData(buffer.data() + 5, 0, record);
    if (n <= 0) break;
    const LONGLONG pack = parser->GetPacketPosition(), pes = parser->GetPesPosition();
    const LONGLONG offset = parser->GetPayloadOffset();
    for (LONG i = first ? 5 : 0; i < n; ++i) {
      if (!IsCode(&buffer[i], 0x00)) continue;
      const MPEGUNITPOS at = i < 5 ? MPEGUNITPOS{prevPack, prevPes, prevOffset + prevLength + i - 5}
                                   : MPEGUNITPOS{pack, pes, offset + i - 5};
      const bool begins = frames.BeginsFrame(&buffer[i], buffer.data() + 5 + n, at);
      // The picture is matched on packet position and unit offset; its pack position is not
      // compared.
      if (at.llPacketPos == picture->llPacketPos && at.llUnitOffset == picture->llUnitOffset) {
        // A picture that begins a frame sits count frames after the stamp. A second field takes
        // the frame's first field, the last frame begun, one frame earlier.
        if (begins) {
          *time = WrapClock33(stamp + count * unit);
        } else if (last.llPackPos >= 0) {
          *picture = last;
          *time = WrapClock33(stamp + (count - 1) * unit);
        } else {
          // The first field lies before the stamped payload.
          PictureFacts facts;
          if (!frames.LastPictureBefore(at, &facts, &last)) return false;
          *picture = last;
          *time = WrapClock33(stamp - unit);
        }
        return true;
      }
      if (begins) {
        last = at;
        ++count;
      }
    }
    // Once the walk is past the picture's packet the picture can no longer be met.
    if (pes > picture->llPacketPos) break;
    first = false;
    std::memmove(buffer.data(), buffer.data() + n, 5);
    prevPack = pack;
    prevPes = pes;
    prevOffset = offset;
    prevLength = n;
  }
  return false;
}

}  // namespace

bool CMpegInformation::FindPreviousIPicture(CBufferedStream *reader, MPEGSTREAMINFO *record, LONGLONG *time,
                                            MPEGUNITPOS *triple) {
  if (!reader || !record || !triple || !IsVideoStream(record)) return false;
  std::unique_ptr<CMpegParser> parser(CreateParser(reader, m_dwPacketType));
  if (!parser) return false;
  MPEGUNITPOS from = *triple;
  LONGLONG limitOffset = from.llUnitOffset;
  // A triple past the stream's last pack starts from the last pack with no offset limit.
  if (record->llLastPackPos >= 0 && from.llPackPos > record->llLastPackPos) {
    from = {record->llLastPackPos, record->llLastPacketPos, -1};
    limitOffset = LLONG_MAX;
  }
  if (from.llPackPos >= 0) parser->SetPosition(from.llPackPos, from.llPacketPos);
  // A negative unit offset also means no limit inside the first packet.
  if (limitOffset < 0) limitOffset = LLONG_MAX;
  const LONGLONG unit = UnitDuration(record);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 8);
  BYTE carry[5];
  int carried = 0;
  bool found = false;
  LONGLONG count = 0;
  MPEGUNITPOS result{};
  // Field pictures met on the way: the frames are counted forward again.
  CFrameStarts frames(*this, record);
  auto isField = [&](LONG i, LONG available, LONGLONG offset) {
    const MPEGUNITPOS at{parser->GetPacketPosition(), parser->GetPesPosition(), offset + i};
    return frames.Facts(&buffer[i], buffer.data() + available, at).IsField();
  };
  bool fields = false;
  for (;;) {
    LONG n = parser->ReadStreamDataBackward(buffer.data(), record);
    if (n <= 0) break;
    // The first bytes of the later payload complete codes at this payload's end.
    std::memcpy(buffer.data() + n, carry, carried);
    // The 0xFF fill behind the carried bytes keeps a code near the end from reading stale bytes on
    // the first, uncarried pass.
    std::memset(buffer.data() + n + carried, 0xFF, 8 - carried);
    LONGLONG offset = parser->GetPayloadOffset();
    LONG limit = n;
    // In the starting packet only codes that begin before the starting offset count, so the
    // picture at the starting point is not found again.
    if (parser->GetPesPosition() == from.llPacketPos && limitOffset != LLONG_MAX)
      limit = static_cast<LONG>(std::clamp<LONGLONG>(limitOffset - offset, 0, n));
    if (!found) {
      LONGLONG pictures = 0, before = 0;
      LONG at = -1;
      for (LONG i = 0; i < limit; ++i) {
        if (!IsCode(&buffer[i], 0x00)) continue;
        if (PictureType(&buffer[i]) == 1) {
          at = i;
          before = pictures;
        }
        ++pictures;
      }
      if (at >= 0) {
        found = true;
        count = before;
        result = {parser->GetPacketPosition(), parser->GetPesPosition(), offset + at};
        for (LONG i = 0; i <= at && !fields; ++i)
          if (IsCode(&buffer[i], 0x00)) fields = isField(i, n + carried, offset);
      }
    } else {
      // Earlier payloads add all their picture codes, so at a stamp count is the number of
      // pictures from the stamped payload's first one up to the found one.
      for (LONG i = 0; i < limit; ++i)
        if (IsCode(&buffer[i], 0x00)) {
          ++count;
          if (!fields) fields = isField(i, n + carried, offset);
        }
    }
    if (found && parser->LastReadHasTimestamp()) {
      // The stamp names the first picture in its payload, so the found picture lies count units
      // later; the count is of pictures, not frames, so any field met makes FrameFromStamp recount
      // frames forward, and its failure keeps the first result.
      LONGLONG t = AddFrames(parser->GetLastDecodeTime(), count, unit);
      if (fields) {
        const MPEGUNITPOS stamped{parser->GetPacketPosition(), parser->GetPesPosition(), offset};
        FrameFromStamp(*this, reader, record, stamped, parser->GetLastDecodeTime(), unit, &result, &t);
      }
      if (time) *time = t;
      *triple = result;
      reader->Seek(result.llPackPos, 0);
      return true;
    }
    // The first bytes of this payload are carried to complete codes at the end of the payload read
    // next, which lies before it.
    carried = std::min<LONG>(5, n);
    std::memcpy(carry, buffer.data(), carried);
  }
  if (found) {
    // No time stamp before it: at least the frame's first field.
    PictureFacts previous;
    MPEGUNITPOS where{};
    if (fields && frames.LastPictureBefore(result, &previous, &where) && previous.type == 1 && previous.IsField()) {
      BYTE bytes[256];
      const LONG got = ReadAtUnit(parser.get(), record, result.llPackPos, result.llPacketPos, result.llUnitOffset,
                                  bytes, sizeof bytes);
      const PictureFacts self = ReadPictureFacts(bytes, bytes + got);
      if (self.IsField() && self.structure != previous.structure && self.reference == previous.reference)
        result = where;
    }
    *triple = result;
    reader->Seek(result.llPackPos, 0);
    return true;
  }
  // No I picture before the start: the first one after it (once; a stream
  // without any I picture must not send the two searches round for ever).
  *triple = {record->llFirstPackPos, record->llFirstPacketPos, record->llFirstUnitOffset};
  if (time) *time = record->llStartTime;
  reader->Seek(std::max<LONGLONG>(0, record->llFirstPackPos), 0);
  // m_nPictureFallback lets the two searches hand over to each other once only; inside a hand-over
  // the answer is the stream's first unit and false.
  if (m_nPictureFallback > 0) return false;
  ++m_nPictureFallback;
  bool next = FindNextIPicture(reader, record, time, triple);
  --m_nPictureFallback;
  return next;
}

bool CMpegInformation::FindNextIPicture(CBufferedStream *reader, MPEGSTREAMINFO *record, LONGLONG *time,
                                        MPEGUNITPOS *triple) {
  if (!reader || !record || !triple || !IsVideoStream(record)) return false;
  std::unique_ptr<CMpegParser> parser(CreateParser(reader, m_dwPacketType));
  if (!parser) return false;
  const MPEGUNITPOS from = *triple;
  if (from.llPackPos >= 0 && from.llPacketPos >= 0) parser->SetPosition(from.llPackPos, from.llPacketPos);
  // Taken before the walk, to choose between the stream's first and last unit when no picture
  // follows.
  bool atStart = IsAtOrBeforeFirstUnit(nullptr, record, from.llPackPos, from.llPacketPos, from.llUnitOffset);
  const LONGLONG unit = UnitDuration(record);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 8);
  std::memset(buffer.data(), 0xFF, 5);
  LONGLONG running = NO_TIMESTAMP;
  LONGLONG prevPack = -1, prevPes = -1, prevOffset = 0;
  LONG prevLength = 0;
  CFrameStarts frames(*this, record);
  for (;;) {
    LONG n = parser->ReadStreamData(buffer.data() + 5, 0, record);
    if (n <= 0) break;
    LONGLONG pack = parser->GetPacketPosition(), pes = parser->GetPesPosition();
    LONGLONG offset = parser->GetPayloadOffset();
    // The time stamp takes effect at the payload's first byte, behind the
    // carried bytes: a picture code that began in the previous payload is
    // not the picture the stamp names.
    LONGLONG stamp = parser->LastReadHasTimestamp() ? parser->GetLastDecodeTime() : NO_TIMESTAMP;
    for (LONG i = 0; i < n; ++i) {
      // The stamp applies from the first byte of this payload itself, after the five carried
      // bytes, so a picture whose code began in the previous payload still counts on the older
      // time.
      if (i == 5 && stamp != NO_TIMESTAMP) {
        running = stamp;
        stamp = NO_TIMESTAMP;
      }
      if (!IsCode(&buffer[i], 0x00)) continue;
      MPEGUNITPOS at = i < 5 ? MPEGUNITPOS{prevPack, prevPes, prevOffset + prevLength + i - 5}
                             : MPEGUNITPOS{pack, pes, offset + i - 5};
      // The second field of a frame is no picture of the clock.
      if (!frames.BeginsFrame(&buffer[i], buffer.data() + 5 + n, at)) continue;
      if (running != NO_TIMESTAMP) running = WrapClock33(running + unit);
      if (PictureType(&buffer[i]) != 1) continue;
      if (at.llPackPos == from.llPackPos && at.llPacketPos == from.llPacketPos && at.llUnitOffset <= from.llUnitOffset)
        continue;
      if (time) {
        if (running != NO_TIMESTAMP)
          *time = WrapClock33(running - unit);
        else
          *time = record->llStartTime >= 0 ? record->llStartTime : 0;
      }
      *triple = at;
      reader->Seek(at.llPackPos, 0);
      return true;
    }
    if (stamp != NO_TIMESTAMP) running = stamp;  // a payload shorter than the carry
    std::memmove(buffer.data(), buffer.data() + n, 5);
    prevPack = pack;
    prevPes = pes;
    prevOffset = offset;
    prevLength = n;
  }
  if (atStart) {
    *triple = {record->llFirstPackPos, record->llFirstPacketPos, record->llFirstUnitOffset};
    if (time) *time = record->llStartTime;
    return false;
  }
  *triple = {record->llLastPackPos, record->llLastPacketPos, record->llLastUnitOffset};
  if (record->llLastPackPos < 0) return false;
  if (m_nPictureFallback > 0) return false;
  ++m_nPictureFallback;
  bool found = FindPreviousIPicture(reader, record, time, triple);
  --m_nPictureFallback;
  return found;
}

// Scans start codes backward from the picture at *triple and sets *triple to the earliest sequence
// or GOP header in the run of headers just before it; returns whether one was found.
bool CMpegInformation::FindHeadersBeforePicture(CBufferedStream *reader, MPEGSTREAMINFO *record,
                                                MPEGUNITPOS *triple) {
  if (!reader || !record || !triple) return false;
  bool found = false;
  auto handle = [&](BYTE id, const MPEGUNITPOS &at, bool *stop) {
    switch (id) {
      // A GOP header is kept and the scan goes on, since a sequence header may come before it.
      case 0xB8:
        *triple = at;
        found = true;
        return;
      // A sequence header is kept and ends the scan.
      case 0xB3:
        *triple = at;
        found = true;
        *stop = true;
        return;
      // These codes may lie between the headers and the picture, so they are passed over.
      case 0xB0: case 0xB1: case 0xB2: case 0xB5: case 0xB6:
        return;
      // Any other code, such as a picture or slice, ends the run of headers.
      default:
        *stop = true;
    }
  };
  // In an elementary stream the picture's pack position is its byte position in the file.
  if (m_dwPacketType == MPEG_STREAM_ELEMENTARY) {
    // Backward over the file in blocks, with three bytes of the later block carried.
    LONGLONG end = triple->llPackPos;
    BYTE block[2048 + 3];
    BYTE carry[3];
    int carried = 0;
    bool stop = false;
    while (end > 0 && !stop) {
      LONGLONG start = std::max<LONGLONG>(0, end - 2048);
      LONG n = static_cast<LONG>(end - start);
      reader->Seek(start, 0);
      if (static_cast<LONG>(reader->Read(block, static_cast<DWORD>(n))) != n) break;
      std::memcpy(block + n, carry, carried);
      LONG total = n + carried;
      // Starting at total - 4 keeps the fourth byte of every code inside the block plus its carry,
      // and only codes that begin in this block are taken.
      for (LONG i = std::min(n - 1, total - 4); i >= 0 && !stop; --i)
        if (block[i] == 0 && block[i + 1] == 0 && block[i + 2] == 1)
          handle(block[i + 3], MPEGUNITPOS{start + i, -1, -1}, &stop);
      carried = std::min<LONG>(3, n);
      std::memcpy(carry, block, carried);
      end = start;
    }
    return found;
  }
  std::unique_ptr<CMpegParser> parser(CreateParser(reader, m_dwPacketType));
  if (!parser) return false;
  const MPEGUNITPOS picture = *triple;
  parser->SetPosition(picture.llPackPos, picture.llPacketPos);
  std::vector<BYTE> buffer(CMpegParser::kMaxPayload + 3);
  BYTE carry[3];
  int carried = 0;
  bool stop = false;
  while (!stop) {
    LONG n = parser->ReadStreamDataBackward(buffer.data(), record);
    if (n <= 0) break;
    std::memcpy(buffer.data() + n, carry, carried);
    LONG total = n + carried;
    LONGLONG offset = parser->GetPayloadOffset();
    LONG limit = n;
    // In the picture's own packet only codes that begin before the picture's unit offset count.
    if (parser->GetPesPosition() == picture.llPacketPos)
      limit = static_cast<LONG>(std::clamp<LONGLONG>(picture.llUnitOffset - offset, 0, n));
    for (LONG i = std::min(limit - 1, total - 4); i >= 0 && !stop; --i)
      if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1)
        handle(buffer[i + 3], MPEGUNITPOS{parser->GetPacketPosition(), parser->GetPesPosition(), offset + i}, &stop);
    // The first three bytes of this payload go behind the earlier payload read next, completing a
    // code cut at its end.
    carried = std::min<LONG>(3, n);
    std::memcpy(carry, buffer.data(), carried);
  }
  return found;
}
