// CTimeCycleMemory: the stream store of one multiplexer input.
//
// A byte ring (grown only when one unit and what the engine must see behind
// it outgrow it, CMuxEngine::AddToStore) that remembers, for every received
// media sample, where its bytes lie and which time stamps came with it, and
// hands the bytes out again with the times of the units that begin in them. The
// stream parsers (CVideoStreamParser, the audio parsers) derive from it and
// supply the unit boundaries and time rules of their stream kind.
//
// Threads: input pins call AddMemory from upstream streaming threads while
// the engine reads on the delivering thread; every add and read takes the
// store's critical section. GetTotalCount, HasUnit and GetLastTime read
// without it (a stale answer only delays a choice).
//
// The store keeps everything in memory and writes no files. Creating,
// resetting and destroying a store removes the files of its folder in the
// temporary path (named after a fixed GUID) and that folder.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "filters/common/CByteFifo.h"
#include "filters/mux/MuxFields.h"
#include "win32/win32.h"

// Memory of every store the filter creates.
inline constexpr LONG MUX_STORE_MEMORY = 1024000;
// What a store may grow to when one unit and the pictures the engine must
// see behind it need more (high-rate video: a 4:2:2 picture at 300 Mbit/s
// may hold 5.9 MB). A stream that needs more fails the run.
inline constexpr LONG MUX_STORE_MEMORY_LIMIT = 32 * 1024 * 1024;

// One access unit, as the stores report the units that begin in the data of
// a read ("Frame List") and as the engine keeps them in its STD buffer model.
struct StdUnit {
  LONGLONG llStart = 0;  // stores: bytes from the start of the data just read
  LONGLONG llDuration = 0;  // 90 kHz
  LONG lSize = -1;  // bytes; -1 when not known
  DWORD dwReserved = 0;  // not set by the stores
  LONGLONG llDecodeTime = MUX_NO_TIME;
  LONGLONG llPresentationTime = MUX_NO_TIME;
  BYTE bComplete = 0;  // not set by the stores
  DWORD dwPictureType = 0;  // PictureTypeMask, 0 for audio and headers
};

class CTimeCycleMemory : public CByteFifo {
 public:
  // `timeOffset` may be null (the filter always passes null).
  CTimeCycleMemory(LONG memorySize, const LONGLONG *timeOffset);
  ~CTimeCycleMemory() override;

  // ---- store operations (virtual in this order) ----
  // Takes up to n bytes, under the lock.
  LONG Read(BYTE *buffer, LONG n) override;
  // Empties the ring and the lists and removes the temporary folder.
  void Reset() override;
  // Bytes held.
  virtual LONG GetTotalCount() const;
  bool PutBack(LONG n) override;
  // Reads up to n bytes and reports the times of the first unit that begins
  // in them; the units that begin in them go to the frame list. The base
  // store reports no units and no times.
  virtual LONG ReadWithTimes(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts);
  // Stores a whole sample with its times (either may be MUX_NO_TIME), or
  // refuses it whole (false) when it does not fit; the caller offers it again.
  virtual bool AddMemory(const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime);
  virtual void SetTimeOffset(const LONGLONG *timeOffset);
  // True when at least n bytes (and, for audio, a header behind them) are held.
  virtual bool HasUnit(LONG n) const;
  // The engine's read: ReadWithTimes with the time options of the run.
  virtual LONG ReadUnit(BYTE *buffer, LONG n, LONGLONG *pts, LONGLONG *dts, bool referOriginal, bool forceCalculate);
  // The time the stream stands at (decode time of the last unit read).
  virtual LONGLONG GetLastTime() const;

  // Enlarges the ring to `capacity` bytes, keeping every held byte and
  // record. False (nothing changed) when memory is short.
  bool Grow(LONG capacity);

  // Copies the next n held bytes without taking them; returns the count.
  LONG Peek(BYTE *destination, LONG n) const { return CopyOut(0, destination, n); }

  // The units that began in the data of the last read, oldest first.
  const std::vector<StdUnit> &GetFrameList() const { return m_frameList; }
  // Number of samples with unread bytes (memory records).
  size_t GetMemRecordCount() const { return m_memList.size(); }
  // The temporary folder the store cleans, with a trailing separator.
  const std::u16string &GetTempFolder() const { return m_tempFolder; }

  // Removes the files of `path` and the folder itself.
  static void DeleteTempFolder(const std::u16string &path);
  // The store folder's path: the temporary path, the fixed GUID, a separator;
  // empty when the temporary path cannot be had.
  static std::u16string TempFolderPath();

 protected:
  // One stored sample.
  struct MemRecord {
    LONGLONG llPos;  // stream position (bytes ever stored before it)
    LONG lRingOffset;  // ring address of its first byte
    LONG lLength;
    LONGLONG llPts;
    LONGLONG llFrameTime;
  };

  // Stream position of the next byte to read and one past the last stored.
  LONGLONG ReadPosition() const { return GetTaken(); }
  LONGLONG WritePosition() const { return m_llWritten; }

  // Drops spent records, writes the sample (all or nothing) and records it.
  bool StoreInMemory(const BYTE *data, LONG length, LONGLONG pts, LONGLONG frameTime);

  mutable CRITICAL_SECTION m_lock;
  std::deque<MemRecord> m_memList;
  std::vector<StdUnit> m_frameList;
  std::vector<std::u16string> m_fileList;  // spill files; never any
  std::u16string m_tempFolder;
  const LONGLONG *m_pTimeOffset = nullptr;
  LONGLONG m_llWritten = 0;
  // Bytes taken before this position are no longer in the ring (lost when it grew).
  LONGLONG m_llPutBackFloor = 0;

  // RAII holder of the store's lock.
  class Lock {
   public:
    explicit Lock(CRITICAL_SECTION *cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
    ~Lock() { LeaveCriticalSection(m_cs); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    CRITICAL_SECTION *m_cs;
  };
};
