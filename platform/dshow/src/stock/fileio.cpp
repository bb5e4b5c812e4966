// Positional file I/O and the request queue of the file reader.
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace stock {

// Specific errno values get fixed Win32 codes; any other value goes through Win32ErrorFromErrno,
// and an ERROR_SUCCESS result there becomes ERROR_INVALID_FUNCTION, so a failure never maps to a
// success HRESULT.
HRESULT HresultFromErrno(int err, const std::string &path) {
  DWORD code;
  switch (err) {
    case ENOENT:
    case ENOTDIR: {
      code = ERROR_PATH_NOT_FOUND;
      size_t slash = path.find_last_of('/');
      // The parent directory of the path: "/a/b/c" gives "/a/b", "/c" gives "/", and a bare "c"
      // gives ".", so a relative name is checked against the working directory.
      std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      struct stat st;
      // ENOENT with an existing parent directory means only the final name is missing
      // (ERROR_FILE_NOT_FOUND); a missing parent, or ENOTDIR, stays ERROR_PATH_NOT_FOUND.
      if (err == ENOENT && stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) code = ERROR_FILE_NOT_FOUND;
      break;
    }
    case ENOSPC:
    case EDQUOT:
      code = ERROR_DISK_FULL;
      break;
    case EISDIR:
    case EACCES:
    case EPERM:
    case EROFS:
      code = ERROR_ACCESS_DENIED;
      break;
    case EIO:
      code = ERROR_WRITE_FAULT;
      break;
    default:
      code = Win32ErrorFromErrno(err);
      if (code == ERROR_SUCCESS) code = ERROR_INVALID_FUNCTION;
  }
  return HRESULT_FROM_WIN32(code);
}

// ---- ReadFile ---------------------------------------------------------------------

HRESULT ReadFile::Open(const std::u16string &path) {
  // Any descriptor held before is released, so Open can be called again on the same object.
  Close();
  std::string native = WideToUtf8(path);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HresultFromErrno(errno, native);
  struct stat st;
  // A directory opens read-only without error, so it is refused here as EISDIR, which maps to
  // ERROR_ACCESS_DENIED.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    return HresultFromErrno(err, native);
  }
  // This is only an access-pattern hint to the kernel; its result is ignored and cannot fail the
  // open.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  length_ = st.st_size;
  return S_OK;
}

void ReadFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  length_ = 0;
}

// The loop is needed because pread may return fewer bytes than asked. Each call reads at position
// + total with no shared file offset, so concurrent readers do not disturb each other.
HRESULT ReadFile::ReadAt(LONGLONG position, LONG length, BYTE *buffer, LONG *read) const {
  *read = 0;
  if (fd_ < 0) return E_UNEXPECTED;
  if (position < 0 || length < 0) return E_INVALIDARG;
  LONG total = 0;
  while (total < length) {
    ssize_t n = pread(fd_, buffer + total, static_cast<size_t>(length - total), position + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *read = total;
      // On failure, *read still reports the bytes already copied before the error.
      return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    }
    // Zero bytes means end of file. Asking for 100 bytes at 950 of a 1000-byte file gives total 50
    // and S_FALSE.
    if (n == 0) break;
    total += static_cast<LONG>(n);
  }
  *read = total;
  return total == length ? S_OK : S_FALSE;
}

// ---- RequestQueue -------------------------------------------------------------------

RequestQueue::~RequestQueue() {
  {
    // quit_ is set under the lock, so a worker between its predicate check and its wait cannot
    // miss the wakeup.
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Items still queued or uncollected hold the reference Submit took, and it is dropped here after
  // the worker has stopped.
  for (Item &item : pending_) item.sample->Release();
  for (Item &item : completed_) item.sample->Release();
}

// Sample times are byte positions times UNITS. Start 10*UNITS and stop 30*UNITS read bytes 10 to
// 29, and the range must fit the sample's buffer.
HRESULT RequestQueue::ReadInto(const ReadFile &file, IMediaSample *sample) {
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return E_INVALIDARG;
  LONGLONG position = start / UNITS, end = stop / UNITS;
  if (position < 0 || end < position || end - position > sample->GetSize()) return E_INVALIDARG;
  BYTE *buffer = nullptr;
  HRESULT hr = sample->GetPointer(&buffer);
  if (FAILED(hr)) return hr;
  LONG read = 0;
  hr = file.ReadAt(position, static_cast<LONG>(end - position), buffer, &read);
  sample->SetActualDataLength(read);
  // On a short read the stop time is pulled back to the bytes actually read: reading 20 bytes at
  // 10 with only 5 available makes stop 15*UNITS.
  if (hr == S_FALSE) {
    REFERENCE_TIME newStop = (position + read) * UNITS;
    sample->SetTime(&start, &newStop);
  }
  return hr;
}

HRESULT RequestQueue::Submit(IMediaSample *sample, DWORD_PTR user) {
  if (!sample) return E_POINTER;
  // A request the worker could not serve is refused here, not later.
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(sample->GetTime(&start, &stop))) return E_INVALIDARG;
  if (start < 0 || stop < start || (stop - start) / UNITS > sample->GetSize()) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  if (flushing_) return VFW_E_WRONG_STATE;
  if (!file_.IsOpen()) return E_UNEXPECTED;
  // The worker starts on the first accepted request, under the lock, so two submitters cannot both
  // start it. A failed thread start leaves the queue unchanged.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Worker(); });
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  // The queue owns this reference until WaitForNext or the destructor releases it.
  sample->AddRef();
  pending_.push_back({sample, user, S_OK});
  work_.notify_one();
  return S_OK;
}

void RequestQueue::Worker() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold, [this] { return quit_ || !pending_.empty(); });
    if (quit_) return;
    Item item = pending_.front();
    pending_.pop_front();
    // busy_ counts an item that sits in neither deque while it is being read, so WaitForNext
    // during a flush can tell that a result is still due.
    ++busy_;
    // The lock is dropped only around the file read, so submitters, flushers and collectors are
    // not blocked by disk I/O.
    hold.unlock();
    item.hr = ReadInto(file_, item.sample);
    hold.lock();
    --busy_;
    // A request taken before BeginFlush still completes with its real result, queued behind any
    // items BeginFlush cancelled.
    completed_.push_back(item);
    done_.notify_all();
  }
}

HRESULT RequestQueue::WaitForNext(DWORD timeout, IMediaSample **sample, DWORD_PTR *user) {
  if (!sample || !user) return E_POINTER;
  *sample = nullptr;
  *user = 0;
  std::unique_lock<std::mutex> hold(lock_);
  // During a flush the wait also ends once nothing is pending or being read, so a caller draining
  // requests is not left waiting for results that cannot come.
  auto ready = [this] { return !completed_.empty() || (flushing_ && pending_.empty() && busy_ == 0); };
  if (timeout == INFINITE) {
    done_.wait(hold, ready);
  } else if (!done_.wait_for(hold, std::chrono::milliseconds(timeout), ready)) {
    return VFW_E_TIMEOUT;
  }
  // This is reached only while flushing with every request returned; VFW_E_WRONG_STATE tells the
  // caller nothing is left.
  if (completed_.empty()) return VFW_E_WRONG_STATE;
  Item item = completed_.front();
  completed_.pop_front();
  *sample = item.sample;
  *user = item.user;
  item.sample->Release();  // the caller holds its own reference
  return item.hr;
}

void RequestQueue::BeginFlush() {
  std::lock_guard<std::mutex> hold(lock_);
  // Cancelled requests keep their sample and user value, so WaitForNext still hands them back for
  // reuse.
  flushing_ = true;
  for (Item &item : pending_) {
    item.hr = VFW_E_WRONG_STATE;
    completed_.push_back(item);
  }
  pending_.clear();
  done_.notify_all();
}

void RequestQueue::EndFlush() {
  std::lock_guard<std::mutex> hold(lock_);
  flushing_ = false;
}

// ---- WriteFile --------------------------------------------------------------------------

HRESULT WriteFile::Open(const std::u16string &path, bool overwrite) {
  // Close flushes and joins any previous writer thread, so the buffers and flags below are reset
  // without racing it.
  Close();
  path_ = WideToUtf8(path);
  // Truncated only when there is something to cut: ext4 takes a truncation
  // to zero, even of an empty file (the temporary file a save writes), as a
  // replaced file and writes the whole new content back synchronously at
  // close, which cost a third of a second per 700 MB.
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return HresultFromErrno(errno, path_);
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    return HresultFromErrno(err, path_);
  }
  // With overwrite false, the existing bytes stay and later WriteAt calls write over them in
  // place.
  if (overwrite && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    return HresultFromErrno(err, path_);
  }
  buffer_.clear();
  buffer_.reserve(kBufferBytes);
  inFlight_.clear();
  // Both vectors get a full buffer of capacity; Submit swaps them, which moves capacity between
  // them instead of reallocating.
  inFlight_.reserve(kBufferBytes);
  busy_ = quit_ = false;
  error_ = S_OK;
  try {
    // fd_ is stored only after the thread starts, so IsOpen stays false whenever Open fails.
    thread_ = std::thread(&WriteFile::Writer, this);
  } catch (const std::system_error &) {
    close(fd);
    return E_OUTOFMEMORY;
  }
  fd_ = fd;
  return S_OK;
}

HRESULT WriteFile::Close() {
  if (fd_ < 0) return S_OK;
  // Flushing first leaves nothing in flight, so the writer sees quit_ with busy_ false and
  // returns.
  HRESULT hr = Flush();
  {
    std::lock_guard<std::mutex> lock(lock_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // A close error is reported only when the flush succeeded, so the first error wins.
  if (close(fd_) != 0 && SUCCEEDED(hr)) hr = HresultFromErrno(errno, path_);
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  inFlight_.clear();
  inFlight_.shrink_to_fit();
  return hr;
}

// Writes in pieces of at most kChunkBytes: 200 KB becomes 64, 64, 64 and 8 KB, each advancing by
// what pwrite actually wrote.
HRESULT WriteFile::WriteThrough(ULONGLONG position, const BYTE *data, size_t bytes) {
  while (bytes > 0) {
    ssize_t n = pwrite(fd_, data, std::min<size_t>(bytes, kChunkBytes), static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return HresultFromErrno(errno, path_);
    }
    // A write that stores nothing without an errno is reported as a full disk, so the loop cannot
    // spin.
    if (n == 0) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    data += n;
    bytes -= static_cast<size_t>(n);
    position += static_cast<ULONGLONG>(n);
  }
  return S_OK;
}

void WriteFile::Writer() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    cv_.wait(lock, [this] { return busy_ || quit_; });
    // Quit is honoured only when idle; if quit_ and busy_ are both set, the in-flight buffer is
    // written first.
    if (!busy_) return;  // quit with nothing in flight
    lock.unlock();
    HRESULT hr = WriteThrough(inFlightStart_, inFlight_.data(), inFlight_.size());
    lock.lock();
    // Only the first failure is kept; Open clears error_ again.
    if (FAILED(hr) && SUCCEEDED(error_)) error_ = hr;
    busy_ = false;
    cv_.notify_all();
  }
}

HRESULT WriteFile::Wait() {
  std::unique_lock<std::mutex> lock(lock_);
  cv_.wait(lock, [this] { return !busy_; });
  return error_;
}

HRESULT WriteFile::Submit() {
  HRESULT hr = Wait();
  if (FAILED(hr) || buffer_.empty()) return hr;
  if (buffer_.size() < kChunkBytes) {
    // A small piece (a header rewritten here and there) costs less written
    // here than handed over and waited for.
    hr = WriteThrough(bufferStart_, buffer_.data(), buffer_.size());
    buffer_.clear();
    // The inline failure is also made sticky in error_, the same as a background one.
    if (FAILED(hr)) {
      std::lock_guard<std::mutex> lock(lock_);
      if (SUCCEEDED(error_)) error_ = hr;
    }
    return hr;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The swap hands the filled buffer to the writer and gives the caller the old in-flight
    // vector, whose bytes are already written and are cleared below.
    inFlight_.swap(buffer_);
    inFlightStart_ = bufferStart_;
    busy_ = true;
  }
  cv_.notify_all();
  buffer_.clear();
  return S_OK;
}

HRESULT WriteFile::Flush() {
  if (fd_ < 0) return S_OK;
  HRESULT hr = Submit();
  if (FAILED(hr)) return hr;
  return Wait();
}

HRESULT WriteFile::WriteAt(ULONGLONG position, const BYTE *data, size_t bytes) {
  if (fd_ < 0) return E_UNEXPECTED;
  if (bytes == 0) return S_OK;
  // A write extends the buffer only if it starts where the buffered bytes end; a buffer at 1000
  // holding 500 bytes accepts position 1500.
  bool contiguous = position == bufferStart_ + buffer_.size();
  // A gap, a backward write or passing 1 MB sends the buffer off first, so each buffer holds one
  // contiguous range.
  if (!buffer_.empty() && (!contiguous || buffer_.size() + bytes > kBufferBytes)) {
    HRESULT hr = Submit();
    if (FAILED(hr)) return hr;
  }
  if (bytes >= kBufferBytes) {
    // Large writes bypass the buffer; waiting first keeps an older in-flight write from landing
    // after this one.
    HRESULT hr = Wait();
    return FAILED(hr) ? hr : WriteThrough(position, data, bytes);
  }
  if (buffer_.empty()) bufferStart_ = position;
  buffer_.insert(buffer_.end(), data, data + bytes);
  return S_OK;
}

HRESULT WriteFile::ReadAt(ULONGLONG position, BYTE *data, size_t bytes, size_t *read) {
  *read = 0;
  if (fd_ < 0) return E_UNEXPECTED;
  // Flushing first makes buffered and in-flight bytes visible to pread.
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  while (*read < bytes) {
    ssize_t n = pread(fd_, data + *read, bytes - *read, static_cast<off_t>(position + *read));
    if (n < 0) {
      if (errno == EINTR) continue;
      return HresultFromErrno(errno, path_);
    }
    if (n == 0) break;
    *read += static_cast<size_t>(n);
  }
  return *read == bytes ? S_OK : S_FALSE;
}

HRESULT WriteFile::Size(ULONGLONG *size) {
  if (fd_ < 0) return E_UNEXPECTED;
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  struct stat st;
  if (fstat(fd_, &st) != 0) return HresultFromErrno(errno, path_);
  *size = static_cast<ULONGLONG>(st.st_size);
  return S_OK;
}

HRESULT WriteFile::Truncate(ULONGLONG size) {
  if (fd_ < 0) return E_UNEXPECTED;
  // Flushed first so buffered bytes past the new size cannot be written after the cut.
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? S_OK : HresultFromErrno(errno, path_);
}

}  // namespace stock
