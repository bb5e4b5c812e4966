#include "filters/mux/CStartCodeScanner.h"

#include <cstring>

CStartCodeScanner::CStartCodeScanner(int codeCount, const BYTE *codes) {
  for (int &i : m_index) i = -1;
  for (int i = 0; i < codeCount; ++i) {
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
  return i < 0 ? 0x7FFFFFFFFFFFFFFFLL : m_positions[static_cast<size_t>(i)];
}

void CStartCodeScanner::BeginBuffer(LONG length) {
  for (auto &p : m_positions) p -= m_lastLength;
  m_lastLength = length;
}

int CStartCodeScanner::Scan(BYTE *buffer, LONG length) {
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
        const LONGLONG position = static_cast<LONGLONG>(base) + i - 3;
        const LONGLONG previous = m_positions[static_cast<size_t>(k)];
        m_positions[static_cast<size_t>(k)] = position;
        m_previous = m_current;
        m_current = k;
        m_headerCode = k;
        m_headerOffset = 0;
        m_headerLength = GetCodeHeaderLength(code);
        ++found;
        OnStartCode(code, previous, position);
      } else {
        m_headerCode = -1;
      }
      ++i;
      continue;
    }
    if (m_headerCode >= 0) {
      OnCodeByte(m_codes[static_cast<size_t>(m_headerCode)], m_headerOffset, piece[i]);
      if (++m_headerOffset >= m_headerLength) m_headerCode = -1;
      const BYTE b = piece[i];
      if (b == 0) {
        if (m_zeros < 2) ++m_zeros;
      } else if (b == 1 && m_zeros >= 2) {
        m_expectCode = true;
        m_headerCode = -1;
      } else {
        m_zeros = 0;
      }
      ++i;
      continue;
    }
    // Outside header bytes: jump to the next 0x01 and look at the zeros before it.
    const void *hit = std::memchr(piece + i, 1, static_cast<size_t>(length - i));
    if (!hit) {
      const LONG left = length - i;
      if (left >= 2)
        m_zeros = piece[length - 1] == 0 ? (piece[length - 2] == 0 ? 2 : 1) : 0;
      else
        m_zeros = piece[length - 1] == 0 ? (m_zeros >= 1 ? 2 : 1) : 0;
      break;
    }
    const LONG j = static_cast<LONG>(static_cast<const BYTE *>(hit) - piece);
    int zeros;
    if (j - i >= 2)
      zeros = piece[j - 1] == 0 ? (piece[j - 2] == 0 ? 2 : 1) : 0;
    else if (j - i == 1)
      zeros = piece[j - 1] == 0 ? (m_zeros >= 1 ? 2 : 1) : 0;
    else
      zeros = m_zeros;
    m_zeros = 0;
    if (zeros >= 2) m_expectCode = true;
    i = j + 1;
  }
  return found;
}
