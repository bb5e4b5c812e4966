/*
 * Finds 00 00 01 xx start codes from a table of code bytes in a stream fed as consecutive buffers,
 * carrying partial prefixes and header bytes across buffer edges. The constructor maps each code
 * byte to a table index. Scan, or BeginBuffer followed by ScanPiece, rebases the stored positions
 * and then walks the bytes. Each table code goes to OnStartCode and the header bytes after it go
 * to OnCodeByte. The zero count, the expect-code flag and the header fields carry over between
 * buffers, so buffers must be scanned in stream order, with Reset before a new stream.
 */
#include "filters/mux/CStartCodeScanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

CStartCodeScanner::CStartCodeScanner(int codeCount, const BYTE *codes) {
  for (int &i : m_index) i = -1;
  for (int i = 0; i < codeCount; ++i) {
    // A repeated code byte keeps its first index, so m_codes holds each byte once.
    if (m_index[codes[i]] >= 0) continue;
    m_index[codes[i]] = static_cast<int>(m_codes.size());
    m_codes.push_back(codes[i]);
  }
  m_positions.assign(m_codes.size(), 0);
}

void CStartCodeScanner::Reset() {
  m_current = m_previous = -1;
  m_zeros = 0;
  m_expectCode = false;
  m_headerCode = -1;
  m_headerOffset = m_headerLength = 0;
  m_lastLength = 0;
  for (auto &p : m_positions) p = 0;
}

LONGLONG CStartCodeScanner::GetCodePosition(BYTE code) const {
  const int i = m_index[code];
  // An unlisted code answers with the largest LONGLONG, so it sorts after any real position.
  return i < 0 ? 0x7FFFFFFFFFFFFFFFLL : m_positions[static_cast<size_t>(i)];
}

void CStartCodeScanner::BeginBuffer(LONG length) {
  // Positions stay relative to the current buffer: a code at offset 100 of a 1000-byte buffer
  // reads -900 after the next BeginBuffer.
  for (auto &p : m_positions) p -= m_lastLength;
  m_lastLength = length;
}

int CStartCodeScanner::Scan(BYTE *buffer, LONG length) {
  // A null buffer or a negative length counts as empty, yet positions are still rebased by the
  // previous length.
  if (!buffer || length < 0) length = 0;
  BeginBuffer(length);
  return ScanPiece(buffer, length, 0);
}

int CStartCodeScanner::ScanPiece(BYTE *piece, LONG length, LONG base) {
  int found = 0;
  LONG i = 0;
  while (i < length) {
    if (m_expectCode) {
      m_expectCode = false;
      m_zeros = 0;
      const BYTE code = piece[i];
      const int k = m_index[code];
      if (k >= 0) {
        // The code byte is at i, so the prefix began three bytes earlier; if the prefix lay in the
        // previous buffer, a code byte at 1 gives position -2.
        const LONGLONG position = static_cast<LONGLONG>(base) + i - 3;
        const LONGLONG previous = m_positions[static_cast<size_t>(k)];
        m_positions[static_cast<size_t>(k)] = position;
        m_previous = m_current;
        m_current = k;
        m_headerCode = k;
        m_headerOffset = 0;
        // Header bytes start with the next byte, even when it lies in a later piece.
        m_headerLength = GetCodeHeaderLength(code);
        ++found;
        OnStartCode(code, previous, position);
      } else {
        // An unlisted code reports nothing and leaves no header bytes to pass on.
        m_headerCode = -1;
      }
      ++i;
      continue;
    }
    if (m_headerCode >= 0) {
      // The byte is passed by reference so it can be rewritten in place; the prefix test below
      // reads the rewritten value.
      OnCodeByte(m_codes[static_cast<size_t>(m_headerCode)], m_headerOffset, piece[i]);
      if (++m_headerOffset >= m_headerLength) m_headerCode = -1;
      const BYTE b = piece[i];
      if (b == 0) {
        if (m_zeros < 2) ++m_zeros;
      } else if (b == 1 && m_zeros >= 2) {
        // A start code inside the header bytes cuts that header short.
        m_expectCode = true;
        m_headerCode = -1;
      } else {
        m_zeros = 0;
      }
      ++i;
      continue;
    }
    // Outside header bytes. A prefix whose zeros began before i first.
    if (piece[i] == 1 && m_zeros >= 2) {
      m_zeros = 0;
      m_expectCode = true;
      ++i;
      continue;
    }
    // One carried zero plus 00 01 here completes a prefix that straddles the edge.
    if (i + 1 < length && piece[i] == 0 && piece[i + 1] == 1 && m_zeros >= 1) {
      m_zeros = 0;
      m_expectCode = true;
      i += 2;
      continue;
    }
    const LONG k = FindPrefix(piece, i, length);
    if (k < 0) {
      const LONG left = length - i;
      // No prefix is left, so only trailing zeros matter for the next buffer. With one byte left,
      // an earlier zero can raise the count to 2.
      if (left >= 2)
        m_zeros = piece[length - 1] == 0 ? (piece[length - 2] == 0 ? 2 : 1) : 0;
      else
        m_zeros = piece[length - 1] == 0 ? (m_zeros >= 1 ? 2 : 1) : 0;
      break;
    }
    m_zeros = 0;
    m_expectCode = true;
    // The scan resumes right after 00 00 01, so the next pass takes the code byte.
    i = k + 3;
  }
  return found;
}

LONG CStartCodeScanner::FindPrefixPlain(const BYTE *data, LONG from, LONG length) {
  for (LONG k = from; k + 2 < length; ++k)
    if (data[k + 2] == 1 && data[k + 1] == 0 && data[k] == 0) return k;
  return -1;
}

LONG CStartCodeScanner::FindPrefix(const BYTE *data, LONG from, LONG length) {
  LONG k = from;
#if defined(__SSE2__)
  // Sixteen candidate offsets at a time: bytes k, k+1 zero and k+2 one.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  // k + 18 <= length keeps the third load, which covers data[k+2..k+17], inside the range.
  for (; k + 18 <= length; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + k + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + k + 2));
    const __m128i hit =
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one));
    const int mask = _mm_movemask_epi8(hit);
    // The lowest set bit of the mask is the first matching offset in the block.
    if (mask) return k + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  // The byte loop finishes the tail that is too short for a block, or the whole range when SSE2 is
  // absent.
  return FindPrefixPlain(data, k, length);
}
