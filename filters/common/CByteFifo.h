// CByteFifo: a fixed-capacity byte ring buffer.
//
// The DVD audio decoder keeps its compressed input in one; the multiplexer's
// stream stores derive from it. No locking of its own: each owner calls it
// from one thread at a time or under its own lock.
#pragma once

#include "win32/types.h"

class CByteFifo {
 public:
  // Allocates `capacity` bytes. When the allocation fails (or capacity is not
  // positive) the ring has capacity 0 and refuses every write.
  explicit CByteFifo(LONG capacity);
  virtual ~CByteFifo();

  CByteFifo(const CByteFifo &) = delete;
  CByteFifo &operator=(const CByteFifo &) = delete;

  // Takes up to `count` held bytes in order; with a null destination they are
  // skipped. Returns the number taken (0 when empty or count is negative).
  virtual LONG Read(BYTE *destination, LONG count);
  // Empties the ring; the count of bytes taken so far is kept.
  virtual void Reset();
  // Bytes written and not yet read.
  virtual LONG GetCount() const;
  // Gives back the last `count` bytes read so they are read again. Fails with
  // nothing changed when more than that were never read, or when the storage
  // behind the read pointer has been overwritten since.
  virtual bool PutBack(LONG count);

  // All or nothing: false, with nothing stored, when fewer than `count` bytes
  // are free.
  bool Write(const BYTE *source, LONG count);

  LONG GetCapacity() const { return m_lCapacity; }
  LONG GetFree() const { return m_lCapacity - m_lHeld; }
  // Bytes read (or skipped) so far less the bytes put back.
  LONGLONG GetTaken() const { return m_llTaken; }

  // Copies `count` held bytes that lie `offset` bytes after the read pointer,
  // without taking them. Returns the bytes copied (fewer when fewer are held).
  LONG CopyOut(LONG offset, BYTE *destination, LONG count) const;
  // The contiguous stored bytes that begin `offset` bytes after the read
  // pointer: their address, and in *length how many follow before the end of
  // the held data or of the storage. Null when offset is not inside the held data.
  BYTE *HeldSpan(LONG offset, LONG *length);

 protected:
  BYTE *m_pBuffer = nullptr;
  BYTE *m_pRead = nullptr;
  BYTE *m_pWrite = nullptr;
  LONG m_lCapacity = 0;
  LONG m_lHeld = 0;
  // 64-bit: a long run reads far more than 2 GB through one ring.
  LONGLONG m_llTaken = 0;
};
