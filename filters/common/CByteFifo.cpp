/*
 * Keeps a byte queue in one fixed heap block with a read pointer, a write pointer and a held
 * count, which tells full from empty when the two pointers meet. Write and Read copy in one or two
 * pieces, splitting at the end of storage. CopyOut and HeldSpan look at held bytes without moving
 * anything. Each Read adds to m_llTaken, and PutBack moves the read pointer back over at most that
 * many bytes, limited by the free room behind it.
 */
#include "filters/common/CByteFifo.h"

#include <cstring>
#include <new>

CByteFifo::CByteFifo(LONG capacity) {
  if (capacity > 0) {
    m_pBuffer = new (std::nothrow) BYTE[static_cast<size_t>(capacity)];
    if (m_pBuffer) m_lCapacity = capacity;
  }
  // When allocation fails or is skipped, both pointers stay null and capacity stays 0, so Write
  // refuses any positive count and Read returns 0.
  m_pRead = m_pWrite = m_pBuffer;
}

CByteFifo::~CByteFifo() { delete[] m_pBuffer; }

bool CByteFifo::Write(const BYTE *source, LONG count) {
  if (count < 0 || count > m_lCapacity - m_lHeld) return false;
  if (count == 0) return true;
  const LONG toEnd = static_cast<LONG>(m_pBuffer + m_lCapacity - m_pWrite);
  // The test is strictly less, so the pointer never rests at the storage end: with capacity 8,
  // write at 5 and count 3, the else branch runs, copies 0 bytes to the front and wraps the
  // pointer to offset 0.
  if (count < toEnd) {
    std::memcpy(m_pWrite, source, static_cast<size_t>(count));
    m_pWrite += count;
  } else {
    std::memcpy(m_pWrite, source, static_cast<size_t>(toEnd));
    std::memcpy(m_pBuffer, source + toEnd, static_cast<size_t>(count - toEnd));
    m_pWrite = m_pBuffer + (count - toEnd);
  }
  m_lHeld += count;
  return true;
}

LONG CByteFifo::Read(BYTE *destination, LONG count) {
  if (count <= 0 || m_lHeld == 0) return 0;
  const LONG n = count < m_lHeld ? count : m_lHeld;
  const LONG toEnd = static_cast<LONG>(m_pBuffer + m_lCapacity - m_pRead);
  if (n < toEnd) {
    if (destination) std::memcpy(destination, m_pRead, static_cast<size_t>(n));
    m_pRead += n;
  } else {
    if (destination) {
      std::memcpy(destination, m_pRead, static_cast<size_t>(toEnd));
      std::memcpy(destination + toEnd, m_pBuffer, static_cast<size_t>(n - toEnd));
    }
    m_pRead = m_pBuffer + (n - toEnd);
  }
  m_lHeld -= n;
  m_llTaken += n;
  return n;
}

bool CByteFifo::PutBack(LONG count) {
  if (count < 0 || count > m_llTaken) return false;
  LONG space;
  // Space is the free room behind the read pointer: capacity 8, read at 6 and write at 2 gives 4.
  // Equal pointers mean all free when empty and none when full.
  if (m_pRead > m_pWrite)
    space = static_cast<LONG>(m_pRead - m_pWrite);
  else if (m_pRead < m_pWrite)
    space = static_cast<LONG>(m_pRead - m_pWrite) + m_lCapacity;
  else
    space = m_lHeld == 0 ? m_lCapacity : 0;
  if (count > space) return false;
  const LONG offset = static_cast<LONG>(m_pRead - m_pBuffer);
  // Steps back with one wrap: offset 1, count 3 and capacity 8 give 6.
  m_pRead = m_pBuffer + (offset >= count ? offset - count : offset - count + m_lCapacity);
  m_lHeld += count;
  m_llTaken -= count;
  return true;
}

void CByteFifo::Reset() {
  m_lHeld = 0;
  m_pRead = m_pWrite = m_pBuffer;
}

LONG CByteFifo::GetCount() const { return m_lHeld; }

LONG CByteFifo::CopyOut(LONG offset, BYTE *destination, LONG count) const {
  if (offset < 0 || count <= 0 || offset >= m_lHeld) return 0;
  const LONG n = count < m_lHeld - offset ? count : m_lHeld - offset;
  LONG start = static_cast<LONG>(m_pRead - m_pBuffer) + offset;
  // The offset is below the held count, which is at most the capacity, so one subtraction is
  // enough to wrap start.
  if (start >= m_lCapacity) start -= m_lCapacity;
  const LONG toEnd = m_lCapacity - start;
  if (n <= toEnd) {
    std::memcpy(destination, m_pBuffer + start, static_cast<size_t>(n));
  } else {
    std::memcpy(destination, m_pBuffer + start, static_cast<size_t>(toEnd));
    std::memcpy(destination + toEnd, m_pBuffer, static_cast<size_t>(n - toEnd));
  }
  return n;
}

BYTE *CByteFifo::HeldSpan(LONG offset, LONG *length) {
  *length = 0;
  if (offset < 0 || offset >= m_lHeld) return nullptr;
  LONG start = static_cast<LONG>(m_pRead - m_pBuffer) + offset;
  if (start >= m_lCapacity) start -= m_lCapacity;
  const LONG toEnd = m_lCapacity - start;
  // The span stops at the end of the held data or of the storage; a caller gets the wrapped rest
  // by calling again with offset plus length.
  const LONG left = m_lHeld - offset;
  *length = left < toEnd ? left : toEnd;
  return m_pBuffer + start;
}
