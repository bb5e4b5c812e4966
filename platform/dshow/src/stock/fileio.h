// Positional file I/O for the file reader and the File Writer.
//
// Both filters read or write at explicit byte offsets from several threads,
// which the handle-plus-file-pointer model of the Win32 layer does not allow
// without a lock around every call; these wrappers use pread/pwrite on a
// POSIX descriptor instead and report failures as HRESULTs of Win32 errors.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/interfaces.h"

namespace stock {

// HRESULT_FROM_WIN32 of the Win32 error nearest to errno `err` for `path`
// (a missing folder on the way is ERROR_PATH_NOT_FOUND, as on Windows).
HRESULT HresultFromErrno(int err, const std::string &path = std::string());

// A read-only file shared by a reader's request worker and synchronous readers.
class ReadFile {
 public:
  ~ReadFile() { Close(); }
  HRESULT Open(const std::u16string &path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  LONGLONG Length() const { return length_; }
  // Reads up to `length` bytes at `position`; *read gets the count. S_FALSE
  // when the end of the file cut the read short.
  HRESULT ReadAt(LONGLONG position, LONG length, BYTE *buffer, LONG *read) const;

 private:
  int fd_ = -1;
  LONGLONG length_ = 0;
};

// The queue of IAsyncReader requests, served in order by one worker thread
// that starts with the first request and ends with the object.
class RequestQueue {
 public:
  explicit RequestQueue(const ReadFile &file) : file_(file) {}
  ~RequestQueue();
  // VFW_E_WRONG_STATE while flushing.
  HRESULT Submit(IMediaSample *sample, DWORD_PTR user);
  HRESULT WaitForNext(DWORD timeout, IMediaSample **sample, DWORD_PTR *user);
  // Completes every pending request as cancelled and fails new ones until EndFlush.
  void BeginFlush();
  void EndFlush();
  // Reads a sample's own time range (byte positions x UNITS) into it.
  static HRESULT ReadInto(const ReadFile &file, IMediaSample *sample);

 private:
  struct Item {
    IMediaSample *sample;  // one reference held while queued
    DWORD_PTR user;
    HRESULT hr;
  };
  void Worker();

  const ReadFile &file_;
  std::mutex lock_;
  std::condition_variable work_, done_;
  std::deque<Item> pending_, completed_;
  int busy_ = 0;  // requests taken by the worker and not yet completed
  bool flushing_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// The File Writer's output file: writes at byte offsets through a write-behind
// buffer that joins contiguous writes. A full buffer goes to a writer thread of
// its own while the caller fills the other one, so the streaming thread does not
// wait for the kernel's copy; at most one buffer is in flight. A failed
// background write is returned by the next WriteAt, Flush or Close and stays
// until the file is closed. ReadAt, Size and Truncate see every byte written.
// One caller at a time (the File Writer holds its write lock).
class WriteFile {
 public:
  ~WriteFile() { Close(); }
  // overwrite: truncate an existing file; otherwise keep its bytes and write over them.
  HRESULT Open(const std::u16string &path, bool overwrite);
  // Flushes and closes; returns the first error of the flush or close.
  HRESULT Close();
  bool IsOpen() const { return fd_ >= 0; }
  HRESULT WriteAt(ULONGLONG position, const BYTE *data, size_t bytes);
  HRESULT ReadAt(ULONGLONG position, BYTE *data, size_t bytes, size_t *read);
  // Writes everything buffered and waits for it.
  HRESULT Flush();
  HRESULT Size(ULONGLONG *size);
  HRESULT Truncate(ULONGLONG size);

 private:
  static constexpr size_t kBufferBytes = 1 << 20;
  // Each pwrite is at most this long: in a virtual machine, 1 MB writes took
  // up to five times the kernel time of 64 KB ones (the kernel backs them with
  // large fresh page-cache folios). Buffers shorter than this are written on
  // the caller's thread.
  static constexpr size_t kChunkBytes = 64 << 10;
  HRESULT WriteThrough(ULONGLONG position, const BYTE *data, size_t bytes);
  // Waits until no buffer is in flight; the sticky background error, if any.
  HRESULT Wait();
  // Hands the filled buffer to the writer thread (after the previous one is done).
  HRESULT Submit();
  void Writer();

  int fd_ = -1;
  std::string path_;
  std::vector<BYTE> buffer_;  // being filled by the caller
  ULONGLONG bufferStart_ = 0;

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<BYTE> inFlight_;  // being written by the thread while busy_
  ULONGLONG inFlightStart_ = 0;
  bool busy_ = false;
  bool quit_ = false;
  HRESULT error_ = S_OK;
  std::thread thread_;
};

}  // namespace stock
