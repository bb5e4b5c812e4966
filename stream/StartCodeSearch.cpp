/*
 * Finds byte patterns and MPEG start codes in a CBufferedStream, and reads PES and pack headers to
 * pull out timestamps and payload. Forward searches share one sliding-window search that keeps the
 * tail of each block, so a match split across two reads is still found. The backward search steps
 * block by block towards the file start. Every successful search leaves the reader just after the
 * match. The pack readers step over pack headers, parse PES headers with ReadPesHeaderTimes and
 * skip other packets by their 16-bit length field.
 */
#include "stream/StartCodeSearch.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/Clock33.h"

namespace {

// Bytes read per step in both directions; the forward buffer adds room for the bytes carried over
// from the previous step.
const DWORD kBlock = 2048;
const DWORD kMaxPattern = 2000;
// The limit is checked before each read, so a limited search may read up to one block past this
// total before giving up.
const LONGLONG kLimit = 500000;

// Forward search shared by the pattern and start-code searches; limit < 0 for none.
bool SeekForward(CBufferedStream *reader, const BYTE *pattern, DWORD length, bool fromStart, LONGLONG limit) {
  if (length == 0 || length > kMaxPattern) return false;
  if (fromStart && reader->Seek(0, 0) < 0) return false;
  std::vector<BYTE> buf(kBlock + kMaxPattern);
  DWORD carry = 0;
  LONGLONG total = 0;
  for (;;) {
    if (limit >= 0 && total > limit) return false;
    const DWORD got = reader->Read(buf.data() + carry, kBlock);
    if (got == 0) return false;
    total += got;
    const DWORD held = carry + got;
    if (held >= length) {
      for (DWORD i = 0; i + length <= held; ++i) {
        if (buf[i] == pattern[0] && std::memcmp(&buf[i], pattern, length) == 0) {
          // held - i - length bytes behind the match were already read, and seeking back by that
          // many leaves the reader just after the pattern. Example: held 2051 with a 4-byte match
          // at i 100 seeks back 1947 bytes.
          reader->Seek(-static_cast<LONGLONG>(held - i - length), 1);
          return true;
        }
      }
    }
    // A whole match in the kept bytes was already ruled out, but a prefix of up to length - 1
    // bytes may be completed by the next block; for a start code three bytes are kept.
    carry = std::min(length - 1, held);
    std::memmove(buf.data(), buf.data() + held - carry, carry);
  }
}

// Lays the DWORD out least significant byte first, so MakeStartCode(0xBA) becomes the bytes 00 00
// 01 BA in file order.
void StartCodeBytes(DWORD code, BYTE out[4]) {
  out[0] = static_cast<BYTE>(code);
  out[1] = static_cast<BYTE>(code >> 8);
  out[2] = static_cast<BYTE>(code >> 16);
  out[3] = static_cast<BYTE>(code >> 24);
}

WORD ReadBe16(CBufferedStream *reader, bool *ok) {
  BYTE b[2];
  *ok = reader->Read(b, 2) == 2;
  return static_cast<WORD>(b[0] << 8 | b[1]);
}

bool Skip(CBufferedStream *reader, LONGLONG n) { return n <= 0 || reader->Seek(n, 1) >= 0; }

}  // namespace

bool SeekToBytePattern(CBufferedStream *reader, const BYTE *pattern, DWORD length, bool fromStart) {
  return SeekForward(reader, pattern, length, fromStart, -1);
}

bool SeekToStartCode(CBufferedStream *reader, DWORD code, bool fromStart) {
  BYTE p[4];
  StartCodeBytes(code, p);
  return SeekForward(reader, p, 4, fromStart, -1);
}

bool SeekToStartCodeLimited(CBufferedStream *reader, DWORD code, bool fromStart) {
  BYTE p[4];
  StartCodeBytes(code, p);
  return SeekForward(reader, p, 4, fromStart, kLimit);
}

bool SeekToStartCodeBackward(CBufferedStream *reader, DWORD code, bool fromEnd) {
  BYTE p[4];
  StartCodeBytes(code, p);
  const LONGLONG here = reader->Tell();
  const LONGLONG length = reader->Seek(0, 2);
  LONGLONG end = fromEnd ? length : here;
  if (end < 0 || length < 0) return false;
  // The first block also holds up to 4 bytes from the starting point on, so a
  // code that begins right there counts; later blocks carry 3 bytes.
  std::vector<BYTE> buf(kBlock + 4);
  DWORD carry = 0;
  if (length > end) {
    reader->Seek(end, 0);
    carry = reader->Read(buf.data() + kBlock, static_cast<DWORD>(std::min<LONGLONG>(4, length - end)));
  }
  BYTE carried[4];
  std::memcpy(carried, buf.data() + kBlock, carry);
  while (end > 0) {
    const LONGLONG start = std::max<LONGLONG>(0, end - kBlock);
    if (reader->Seek(start, 0) < 0) return false;
    DWORD n = reader->Read(buf.data(), static_cast<DWORD>(end - start));
    std::memcpy(buf.data() + n, carried, carry);
    const DWORD held = n + carry;
    // Scanning from the highest index finds the occurrence closest to the starting point first.
    for (LONGLONG i = static_cast<LONGLONG>(held) - 4; i >= 0; --i) {
      if (std::memcmp(&buf[i], p, 4) == 0) {
        reader->Seek(start + i + 4, 0);
        return true;
      }
    }
    if (n == 0) break;
    // This block's first three bytes are appended to the next, earlier block so a code split
    // across the boundary is seen; three bytes alone cannot hold a code, so no match is reported
    // twice.
    carry = std::min<DWORD>(3, n);
    std::memcpy(carried, buf.data(), carry);
    end = start;
  }
  return false;
}

LONGLONG ReadPesHeaderTimes(CBufferedStream *reader, int syntax, LONGLONG *pts, LONGLONG *dts) {
  if (pts) *pts = NO_TIMESTAMP;
  if (dts) *dts = NO_TIMESTAMP;
  bool ok;
  const LONGLONG length = ReadBe16(reader, &ok);
  if (!ok) return 0;
  BYTE b[10];
  // MPEG-1: stuffing bytes of 0xFF, an optional two-byte STD buffer field marked by top bits 01,
  // then a byte whose top nibble 2 or 3 announces PTS or PTS and DTS.
  if (syntax == 1) {
    LONGLONG used = 0;
    BYTE c;
    do {
      if (reader->Read(&c, 1) != 1) return 0;
      ++used;
    } while (c == 0xFF && used < length);
    if ((c & 0xC0) == 0x40) {
      // This reads the second STD byte and the byte after the field, so c ends on the byte that
      // the timestamp checks test.
      if (reader->Read(&c, 1) != 1 || reader->Read(&c, 1) != 1) return 0;
      used += 2;
    }
    if ((c & 0xF0) == 0x20) {
      b[0] = c;
      if (reader->Read(b + 1, 4) != 4) return 0;
      used += 4;
      if (pts) *pts = DecodePesTimestamp(b);
    } else if ((c & 0xF0) == 0x30) {
      b[0] = c;
      if (reader->Read(b + 1, 9) != 9) return 0;
      used += 9;
      if (pts) *pts = DecodePesTimestamp(b);
      if (dts) *dts = DecodePesTimestamp(b + 5);
    }
    // used counts every header byte consumed after the length field. Example: length 2028 with
    // only a PTS uses 1 + 4 bytes and leaves 2023.
    return used <= length ? length - used : 0;
  }
  if (syntax == 2) {
    BYTE head[3];
    if (reader->Read(head, 3) != 3) return 0;
    // MPEG-2: two flag bytes, then the header data length. Its optional fields begin with a 5-byte
    // PTS when the top flag bits are 2, and with PTS plus DTS (10 bytes) when they are 3.
    const DWORD headerLength = head[2];
    if (3 + headerLength > length) return 0;  // header claims more than the packet holds
    const int flags = head[1] >> 6;
    DWORD used = 0;
    if (flags == 2 && headerLength >= 5) {
      if (reader->Read(b, 5) != 5) return 0;
      used = 5;
      if (pts) *pts = DecodePesTimestamp(b);
    } else if (flags == 3 && headerLength >= 10) {
      if (reader->Read(b, 10) != 10) return 0;
      used = 10;
      if (pts) *pts = DecodePesTimestamp(b);
      if (dts) *dts = DecodePesTimestamp(b + 5);
    }
    if (!Skip(reader, headerLength - used)) return 0;
    // Example: length 2028 with header data length 5 leaves 2028 - 3 - 5 = 2020 payload bytes.
    return length - 3 - headerLength;
  }
  return 0;
}

namespace {

// With the reader just after a pack start code: skips the rest of the pack
// header. Returns the syntax (1 or 2), 0 when the data end.
int SkipPackHeader(CBufferedStream *reader) {
  BYTE h[10];
  if (reader->Read(h, 1) != 1) return 0;
  // Top bits 01 mark an MPEG-2 pack header: nine more bytes, the last giving 0 to 7 stuffing bytes
  // in its low three bits. MPEG-1 has eight bytes after the code.
  if ((h[0] & 0xC0) == 0x40) {
    if (reader->Read(h + 1, 9) != 9) return 0;
    return Skip(reader, h[9] & 7) ? 2 : 0;
  }
  return reader->Read(h + 1, 7) == 7 ? 1 : 0;
}

}  // namespace

bool ReadPackTimestamps(CBufferedStream *reader, BYTE streamId, LONGLONG *pts, LONGLONG *dts) {
  const LONGLONG start = reader->Tell();
  bool found = false;
  BYTE code[4];
  int syntax = 0;
  if (reader->Read(code, 4) == 4 && code[0] == 0 && code[1] == 0 && code[2] == 1 && code[3] == 0xBA)
    syntax = SkipPackHeader(reader);
  while (syntax && reader->Read(code, 4) == 4 && code[0] == 0 && code[1] == 0 && code[2] == 1) {
    if (code[3] == streamId) {
      ReadPesHeaderTimes(reader, syntax, pts, dts);
      found = true;
      break;
    }
    // Codes below 0xBB, such as the next pack's 0xBA, end this pack's packets.
    if (code[3] < 0xBB) break;
    bool ok;
    const WORD length = ReadBe16(reader, &ok);
    if (!ok || !Skip(reader, length)) break;
  }
  reader->Seek(start, 0);
  return found;
}

LONGLONG ReadStreamPayloadFromPacks(CBufferedStream *reader, BYTE *buffer, DWORD capacity, BYTE streamId,
                                    LONGLONG *pts, LONGLONG *dts) {
  if (pts) *pts = NO_TIMESTAMP;
  if (dts) *dts = NO_TIMESTAMP;
  LONGLONG total = 0;
  while (total == 0 && SeekToStartCodeLimited(reader, MakeStartCode(0xBA), false)) {
    const int syntax = SkipPackHeader(reader);
    if (!syntax) break;
    BYTE code[4];
    bool more = true;
    while (more) {
      const DWORD got = reader->Read(code, 4);
      if (got != 4 || code[0] != 0 || code[1] != 0 || code[2] != 1 || code[3] < 0xBB) {
        // Leave the reader on the code that ended the pack.
        if (got) reader->Seek(-static_cast<LONGLONG>(got), 1);
        break;
      }
      if (code[3] == streamId) {
        LONGLONG p, d;
        const LONGLONG payload = ReadPesHeaderTimes(reader, syntax, &p, &d);
        // Only the first timestamped packet sets the times, and its DTS comes along with its PTS.
        if (pts && *pts == NO_TIMESTAMP && p != NO_TIMESTAMP) {
          *pts = p;
          if (dts) *dts = d;
        }
        if (!buffer) {
          total += payload;
          more = Skip(reader, payload);
          continue;
        }
        const DWORD room = static_cast<DWORD>(std::min<LONGLONG>(payload, capacity - total));
        const DWORD read = reader->Read(buffer + total, room);
        total += read;
        // A short read or failed skip ends the pack; the payload beyond room is stepped over so
        // the next start code lines up.
        more = read == room && Skip(reader, payload - room);
      } else {
        bool ok;
        const WORD length = ReadBe16(reader, &ok);
        more = ok && Skip(reader, length);
      }
    }
    if (buffer && total >= capacity) break;
  }
  return total;
}
