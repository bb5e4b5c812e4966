// Files on file descriptors with 64-bit positions, Windows share modes between
// this process's handles, directory searches and path helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "internal.h"

using win32::KernelObject;
using win32::ObjectType;

namespace {

constexpr DWORD kDeleteAccess = 0x00010000u;   // DELETE
constexpr DWORD kGenericAll = 0x10000000u;     // GENERIC_ALL
constexpr DWORD kGenericExecute = 0x20000000u;  // GENERIC_EXECUTE

// An access mask counts as reading when it holds GENERIC_READ, GENERIC_ALL or GENERIC_EXECUTE, or
// the low bit 0x0001. It counts as writing with GENERIC_WRITE, GENERIC_ALL, 0x0002 or 0x0004. A
// mask of 0 asks for nothing, so such a handle only has its share mode checked against others.
bool WantsRead(DWORD access) { return access & (GENERIC_READ | kGenericAll | kGenericExecute | 0x0001u); }
bool WantsWrite(DWORD access) { return access & (GENERIC_WRITE | kGenericAll | 0x0002u | 0x0004u); }
bool WantsDelete(DWORD access) { return access & (kDeleteAccess | kGenericAll); }

struct FileObject;

// Open files by identity, for the share-mode checks.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
// The mutex and the map below are allocated once and never destroyed, so FileObject destructors
// that run late in process exit still find them.
std::mutex &ShareLock() {
  static auto *lock = new std::mutex;
  return *lock;
}
// Maps each file identity to every registered FileObject that has it open. Entries are removed in
// the destructor, and a vector that becomes empty is erased, so any key present has at least one
// handle.
std::map<FileId, std::vector<FileObject *>> &OpenFiles() {
  static auto *files = new std::map<FileId, std::vector<FileObject *>>;
  return *files;
}

struct FileObject : KernelObject {
  FileObject() : KernelObject(ObjectType::File) {}
  // The destructor takes the handle out of the share table under ShareLock, then unlinks the file
  // if asked, and only then closes the descriptor. An object that failed before registration skips
  // the table.
  ~FileObject() override {
    if (registered) {
      std::lock_guard<std::mutex> lock(ShareLock());
      auto it = OpenFiles().find(id);
      if (it != OpenFiles().end()) {
        std::erase(it->second, this);
        if (it->second.empty()) OpenFiles().erase(it);
      }
    }
    // The file is removed by the path recorded at open, not through the descriptor.
    if (deleteOnClose) unlink(path.c_str());
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  DWORD access = 0;
  DWORD share = 0;
  FileId id{};
  // Set only once the object is listed in OpenFiles(). The destructor touches the table only when
  // this is set.
  bool registered = false;
  bool deleteOnClose = false;
  std::string path;
};

// True when a new open with (access, share) conflicts with an open handle
// of the file. Called with ShareLock() held.
bool ShareConflict(const FileId &id, DWORD access, DWORD share) {
  auto it = OpenFiles().find(id);
  if (it == OpenFiles().end()) return false;
  // Each open handle is checked in both directions: the new access against the old share mode, and
  // the old access against the new share mode. Example: the first handle has GENERIC_READ with
  // FILE_SHARE_READ. A second open for GENERIC_WRITE fails at the write test, because the old
  // share lacks FILE_SHARE_WRITE. A second GENERIC_READ open with share 0 fails at the line
  // testing the old handle's read, because the new share lacks FILE_SHARE_READ.
  for (const FileObject *open : it->second) {
    if (WantsRead(access) && !(open->share & FILE_SHARE_READ)) return true;
    if (WantsWrite(access) && !(open->share & FILE_SHARE_WRITE)) return true;
    if (WantsDelete(access) && !(open->share & FILE_SHARE_DELETE)) return true;
    if (WantsRead(open->access) && !(share & FILE_SHARE_READ)) return true;
    if (WantsWrite(open->access) && !(share & FILE_SHARE_WRITE)) return true;
    if (WantsDelete(open->access) && !(share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// Whether an operation with `access` on the file at `path` is allowed by the
// handles open on it (deleting or renaming asks for delete access).
bool PathShareAllows(const std::string &path, DWORD access, DWORD share) {
  struct stat st;
  // A file that cannot be found has no open handles to conflict with. The following unlink, rename
  // or open reports the actual error.
  if (stat(path.c_str(), &st) != 0) return true;  // the operation itself reports the error
  std::lock_guard<std::mutex> lock(ShareLock());
  return !ShareConflict(FileId{st.st_dev, st.st_ino}, access, share);
}

// "a/b" gives "a", "/x" gives "/", "x" gives "." and "a/b/" gives "a/b".
std::string ParentOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Windows tells a missing file from a missing folder on the way to it.
DWORD ErrorForPath(const std::string &path, int err) {
  // ENOENT is split by looking at the parent. For "/missing/f", the parent "/missing" does not
  // exist, giving ERROR_PATH_NOT_FOUND. For "/tmp/f", the parent is a directory, giving
  // ERROR_FILE_NOT_FOUND.
  if (err == ENOENT) {
    struct stat st;
    std::string parent = ParentOf(path);
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(err);
}

// Moves the epoch from 1970 back to 1601 and counts 100 ns units. For example, tv_sec 0 gives
// 116444736000000000 (0x019DB1DED53E8000), which splits into low 0xD53E8000 and high 0x019DB1DE.
FILETIME ToFileTime(const timespec &ts) {
  constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;
  uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

DWORD AttributesOf(const struct stat &st, const std::string &name) {
  // Anything that is not a directory, including devices and pipes, is reported as ARCHIVE.
  // READONLY follows only the owner's write bit, not what the caller may actually do. Names
  // starting with a dot are hidden, except "." and "..".
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes;
}

std::string BaseName(const std::string &path) {
  // Trailing slashes are stripped first, but a lone "/" is kept: "/a/b/" gives "b" and "/" gives
  // "/".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE handle) {
  // Yields null when the handle is unknown or names a different kind of object. Every caller then
  // returns FALSE at once.
  return win32::LookupHandleAs<FileObject>(handle, ObjectType::File);
}

}  // namespace

// ---- Handles on files ---------------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD flags,
                   HANDLE) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string native = win32::NativePath(path);
  // A path that converts to an empty native path is reported as a missing folder.
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool read = WantsRead(access), write = WantsWrite(access);
  // Only the five creation modes are accepted. TRUNCATE_EXISTING also requires write access, as
  // the truncation below would otherwise be done by path.
  if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING || (creation == TRUNCATE_EXISTING && !write)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // An access mask with neither read nor write bits still opens the file read-only. O_CLOEXEC
  // keeps the descriptor out of programs started later by exec.
  int oflags = (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC;
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  // With FILE_ATTRIBUTE_READONLY among the flags, a newly created file gets mode 0444. The process
  // umask still narrows either mode.
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  int fd = -1;
  // Records whether the file was there before this call. It decides the truncation and the
  // ERROR_ALREADY_EXISTS result at the end.
  bool existed = true;
  switch (creation) {
    case CREATE_NEW:
      fd = open(native.c_str(), oflags | O_CREAT | O_EXCL, mode);
      existed = false;
      break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING: fd = open(native.c_str(), oflags); break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Open first, create when missing: the caller learns whether the file was there.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // A plain open comes first. Only on ENOENT is an exclusive create tried. If that create
        // fails with EEXIST, another creator got in between, so the loop opens again, up to 8
        // rounds. Any other error ends the loop.
        fd = open(native.c_str(), oflags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(native.c_str(), oflags | O_CREAT | O_EXCL, mode);
        // A failed exclusive create means the file exists by now, so it counts as having existed.
        existed = fd < 0;
        if (fd < 0 && errno != EEXIST) break;
      }
      break;
  }
  if (fd < 0) {
    // EEXIST arises from CREATE_NEW on an existing file, or from a create race that lasted all 8
    // rounds.
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(native, errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // Opening a directory read-only succeeds on Linux, so directories are refused here, after the
  // open, and their descriptor is closed.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The object takes over the descriptor before the share check, so that every later failure path
  // closes it through the destructor. registered is still false there, so the share table is left
  // alone.
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  file->access = access;
  file->share = share;
  file->id = FileId{st.st_dev, st.st_ino};
  file->path = native;
  {
    std::lock_guard<std::mutex> lock(ShareLock());
    // The check and the registration happen under one lock, so two CreateFileW calls cannot both
    // pass the check and end up with conflicting handles.
    if (ShareConflict(file->id, access, share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;  // `file` closes the descriptor
    }
    OpenFiles()[file->id].push_back(file.get());
    file->registered = true;
  }
  // Truncation happens only after the share check has passed. A handle without write access, such
  // as CREATE_ALWAYS with GENERIC_READ, truncates by path instead. If truncation fails, `file`
  // unregisters itself and closes the descriptor as it goes out of scope.
  if (existed && (creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING)) {
    int rc = write ? ftruncate(fd, 0) : truncate(native.c_str(), 0);
    if (rc != 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
  }
  // Set only after every failure path, so an open that fails never deletes the file.
  file->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE handle = win32::InsertHandle(std::move(file));
  // Even on success the last error is set: ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS
  // found the file, otherwise ERROR_SUCCESS.
  SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                  : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  // Zeroed first, so that early failures also report 0 bytes.
  if (read) *read = 0;
  auto file = FileFromHandle(handle);
  if (!file) return FALSE;
  // Overlapped I/O is not supported. A null buffer is accepted only for a zero-byte read.
  if (overlapped || (!buffer && toRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!WantsRead(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  auto *p = static_cast<char *>(buffer);
  // Short reads are continued and EINTR is retried, so fewer than toRead bytes come back only at
  // end of file. Example: 6 bytes left and toRead 100 gives *read 6 and TRUE.
  while (done < toRead) {
    ssize_t n = ::read(file->fd, p + done, toRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // On an error, the bytes already read are still reported.
      if (read) *read = done;
      SetLastError(errno == EIO ? ERROR_READ_FAULT : Win32ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with fewer bytes
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written) *written = 0;
  auto file = FileFromHandle(handle);
  if (!file) return FALSE;
  if (overlapped || (!buffer && toWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!WantsWrite(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  const auto *p = static_cast<const char *>(buffer);
  // Partial writes are continued until everything is written. A write that returns 0 is treated as
  // a full disk.
  while (done < toWrite) {
    ssize_t n = ::write(file->fd, p + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (written) *written = done;
      SetLastError(n == 0 ? ERROR_DISK_FULL : Win32ErrorFromErrno(errno));
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER *newPosition, DWORD method) {
  auto file = FileFromHandle(handle);
  if (!file) return FALSE;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The absolute target is computed here, from 0, the current position or the size from fstat, and
  // then applied with SEEK_SET. A negative result can therefore be refused before the position
  // moves.
  off_t base = 0;
  if (whence == SEEK_CUR) base = lseek(file->fd, 0, SEEK_CUR);
  if (whence == SEEK_END) {
    struct stat st;
    base = fstat(file->fd, &st) == 0 ? st.st_size : -1;
  }
  if (base < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Example: at position 10, FILE_CURRENT with -20 gives -10. The call fails with
  // ERROR_NEGATIVE_SEEK and leaves the position at 10.
  if (distance.QuadPart < 0 && base + distance.QuadPart < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  off_t pos = lseek(file->fd, base + distance.QuadPart, SEEK_SET);
  if (pos < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (newPosition) newPosition->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG *distanceHigh, DWORD method) {
  LARGE_INTEGER move;
  // With distanceHigh, the two 32-bit halves form one signed 64-bit distance. Without it, distance
  // is sign-extended. So distance -1 alone moves back one byte, while distance -1 with high 0
  // moves forward 4294967295.
  if (distanceHigh)
    move.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                          static_cast<DWORD>(distance));
  else
    move.QuadPart = distance;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(handle, move, &position, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = position.u.HighPart;
  SetLastError(NO_ERROR);  // lets callers tell a low part of 0xFFFFFFFF from a failure
  return position.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER *size) {
  auto file = FileFromHandle(handle);
  if (!file) return FALSE;
  struct stat st;
  if (!size || fstat(file->fd, &st) != 0) {
    SetLastError(size ? Win32ErrorFromErrno(errno) : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

// Only the low 32 bits are returned. A 5 GiB file (0x140000000) gives 0x40000000, with 1 in
// *sizeHigh.
DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.u.HighPart);
  SetLastError(NO_ERROR);
  return size.u.LowPart;
}

BOOL SetEndOfFile(HANDLE handle) {
  auto file = FileFromHandle(handle);
  if (!file) return FALSE;
  if (!WantsWrite(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Truncates or extends the file to the current position. The position itself does not move.
  off_t pos = lseek(file->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(file->fd, pos) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  auto file = FileFromHandle(handle);
  if (!file) return FALSE;
  if (fsync(file->fd) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

// ---- Files by name ------------------------------------------------------------------------

BOOL DeleteFileW(LPCWSTR path) {
  std::string native = win32::NativePath(path);
  // Deleting counts as delete access with every share bit. It is refused only when an open handle
  // does not share delete; for example, a handle opened with just FILE_SHARE_READ blocks it.
  if (!PathShareAllows(native, kDeleteAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (unlink(native.c_str()) != 0) {
    // unlink on a directory gives EISDIR, which maps to ERROR_ACCESS_DENIED. Directories go
    // through RemoveDirectoryW.
    SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : ErrorForPath(native, errno));
    return FALSE;
  }
  return TRUE;
}

namespace {

// Copies the contents and permissions; a failed copy leaves no partial destination.
bool CopyContents(const std::string &from, const std::string &to, bool failIfExists) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(ErrorForPath(from, errno));
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The destination is created with mode 0600. It gets the source's permissions only after a
  // successful copy. failIfExists picks O_EXCL, otherwise an existing file is truncated.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), 0600);
  if (out < 0) {
    int err = errno;
    close(in);
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorForPath(to, err));
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Inner loop for partial writes: EINTR is retried, and a write that returns 0 or fails marks
    // the copy failed.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  // errno is captured before fchmod and close can change it. It is only used when ok is false.
  int err = errno;
  if (ok) fchmod(out, st.st_mode & 07777);
  // close can report a write error that no earlier write call reported, so a failing close also
  // fails the copy.
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  close(in);
  if (!ok) {
    unlink(to.c_str());
    SetLastError(err == ENOSPC ? ERROR_DISK_FULL : Win32ErrorFromErrno(err));
  }
  return ok;
}

}  // namespace

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  std::string source = win32::NativePath(from), target = win32::NativePath(to);
  // Reading the source conflicts with handles that write to it or do not share reading. Writing
  // the target conflicts with handles on the target that do not share writing, or that write to it
  // without FILE_SHARE_READ.
  if (!PathShareAllows(source, GENERIC_READ, FILE_SHARE_READ) ||
      !PathShareAllows(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return CopyContents(source, target, failIfExists) ? TRUE : FALSE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::string source = win32::NativePath(from), target = win32::NativePath(to);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Moving counts as deleting the source. When replacing, it also counts as deleting the target,
  // so any open handle without FILE_SHARE_DELETE on either file blocks the move.
  if (!PathShareAllows(source, kDeleteAccess, all) ||
      ((flags & MOVEFILE_REPLACE_EXISTING) && !PathShareAllows(target, kDeleteAccess, all))) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  int rc;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    struct stat st;
    // Any existing directory at the target is refused with ERROR_ACCESS_DENIED before rename is
    // tried.
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    rc = rename(source.c_str(), target.c_str());
  } else {
    // RENAME_NOREPLACE makes the "target must not exist" rule part of the rename itself, which
    // fails with EEXIST.
    rc = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {  // file system without RENAME_NOREPLACE
      struct stat st;
      // lstat rather than stat, so a dangling symbolic link at the target also counts as existing.
      if (lstat(target.c_str(), &st) == 0) {
        errno = EEXIST;
      } else {
        rc = rename(source.c_str(), target.c_str());
      }
    }
  }
  if (rc == 0) return TRUE;
  int err = errno;
  // Across file systems, with MOVEFILE_COPY_ALLOWED, the move becomes a copy followed by unlinking
  // the source. The copy refuses existing targets unless replacing, and refuses directories with
  // ERROR_ACCESS_DENIED.
  if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    if (!CopyContents(source, target, !(flags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
    unlink(source.c_str());
    return TRUE;
  }
  // ENOTEMPTY comes from renaming a directory over a non-empty one. Both it and EEXIST are
  // reported as an existing target.
  if (err == EEXIST || err == ENOTEMPTY)
    SetLastError(ERROR_ALREADY_EXISTS);
  else if (err == ENOENT) {
    struct stat st;
    // If the source still exists, ENOENT must come from the target's folder, giving
    // ERROR_PATH_NOT_FOUND. Otherwise the source path is classified.
    SetLastError(lstat(source.c_str(), &st) != 0 ? ErrorForPath(source, ENOENT) : ERROR_PATH_NOT_FOUND);
  } else {
    SetLastError(ErrorForPath(source, err));
  }
  return FALSE;
}

// Like Windows, a plain move may cross file systems for files.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  std::string native = win32::NativePath(path);
  // The mode is narrowed by the umask. EEXIST, and so ERROR_ALREADY_EXISTS, is also reported when
  // a plain file occupies the name.
  if (mkdir(native.c_str(), 0777) != 0) {
    SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                                                            : ErrorForPath(native, errno));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string native = win32::NativePath(path);
  if (rmdir(native.c_str()) != 0) {
    int err = errno;
    struct stat st;
    // ENOTDIR for a path that exists means it is a file, giving ERROR_DIRECTORY. Otherwise some
    // middle element is not a folder, and the path error applies.
    if (err == ENOTDIR && stat(native.c_str(), &st) == 0)
      SetLastError(ERROR_DIRECTORY);
    else
      SetLastError(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorForPath(native, err));
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  std::string native = win32::NativePath(path);
  struct stat st;
  if (native.empty() || stat(native.c_str(), &st) != 0) {
    SetLastError(native.empty() ? ERROR_PATH_NOT_FOUND : ErrorForPath(native, errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  // stat follows symbolic links, so the attributes are those of the target. Only the hidden bit
  // comes from the name.
  return AttributesOf(st, BaseName(native));
}

// ---- Directory searches ------------------------------------------------------------------

namespace {

struct FindEntry {
  std::string name;
  struct stat st;
};

// Holds the listing taken in FindFirstFileW, and the index of the next entry to hand out.
struct FindObject : KernelObject {
  FindObject() : KernelObject(ObjectType::Find) {}
  std::vector<FindEntry> entries;
  size_t next = 0;
};

// Matches by code unit, with case. When a literal fails, the match returns to the last '*' and
// lets it take one more character. Example: "ab.txt" against "*.txt" retries '.' at n=1 and n=2,
// then matches ".txt" from n=2. Trailing '*' may match nothing, so "abc" matches "abc*".
bool WildMatch(std::u16string_view name, std::u16string_view pattern) {
  size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// Windows lets "name.*" match "name" too, so "*.*" lists every file.
bool NameMatches(const std::string &name, const std::u16string &pattern) {
  std::u16string wide = Utf8ToWide(name);
  if (WildMatch(wide, pattern)) return true;
  // The second try drops the final ".*": "readme" fails against "readme.*" but matches "readme".
  // "*.*" falls back to "*", which matches every name, including "." and "..".
  return pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, u".*") == 0 &&
         WildMatch(wide, std::u16string_view(pattern).substr(0, pattern.size() - 2));
}

void FillFindData(const FindEntry &entry, LPWIN32_FIND_DATAW data) {
  // The struct is zeroed first, so the reserved fields and cAlternateFileName come back empty.
  // Creation time is filled from the modification time, directories report size 0, and the name is
  // cut to fit cFileName.
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = AttributesOf(entry.st, entry.name);
  data->ftCreationTime = ToFileTime(entry.st.st_mtim);
  data->ftLastAccessTime = ToFileTime(entry.st.st_atim);
  data->ftLastWriteTime = ToFileTime(entry.st.st_mtim);
  uint64_t size = S_ISDIR(entry.st.st_mode) ? 0 : static_cast<uint64_t>(entry.st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::u16string name = Utf8ToWide(entry.name);
  lstrcpynW(data->cFileName, name.c_str(), MAX_PATH);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string native = win32::NativePath(pattern);
  size_t slash = native.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  std::string namePattern = slash == std::string::npos ? native : native.substr(slash + 1);
  auto find = std::make_shared<FindObject>();
  // Without wildcards, a single stat decides. The entry's name is the pattern text as given, not
  // read from disk. A path ending in '/' leaves an empty name and fails with ERROR_FILE_NOT_FOUND.
  if (namePattern.find_first_of("*?") == std::string::npos) {
    FindEntry entry;
    if (namePattern.empty() || stat(native.c_str(), &entry.st) != 0) {
      SetLastError(namePattern.empty() ? ERROR_FILE_NOT_FOUND : ErrorForPath(native, errno));
      return INVALID_HANDLE_VALUE;
    }
    entry.name = namePattern;
    find->entries.push_back(std::move(entry));
  } else {
    DIR *d = opendir(dir.c_str());
    if (!d) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    std::u16string widePattern = Utf8ToWide(namePattern);
    while (dirent *e = readdir(d)) {
      if (!NameMatches(e->d_name, widePattern)) continue;
      FindEntry entry;
      entry.name = e->d_name;
      std::string full = dir + "/" + entry.name;
      // stat describes what a link points to. For a dangling link, lstat describes the link
      // itself. Entries that neither call can describe, such as ones removed meanwhile, are left
      // out.
      if (stat(full.c_str(), &entry.st) != 0 && lstat(full.c_str(), &entry.st) != 0) continue;
      find->entries.push_back(std::move(entry));
    }
    closedir(d);
    // Sorted by name, so that listings do not depend on the file system.
    std::sort(find->entries.begin(), find->entries.end(),
              [](const FindEntry &a, const FindEntry &b) { return a.name < b.name; });
    // When nothing matches, no handle is created.
    if (find->entries.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  // The first entry goes out with FindFirstFileW itself, so FindNextFileW starts at index 1.
  FillFindData(find->entries[0], data);
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return win32::InsertHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  auto find = win32::LookupHandleAs<FindObject>(handle, ObjectType::Find);
  if (!find) return FALSE;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Once the listing is used up, every further call fails with ERROR_NO_MORE_FILES.
  if (find->next >= find->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  FillFindData(find->entries[find->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  // Only search handles are accepted, so a file handle passed here is not closed.
  if (!win32::LookupHandleAs<FindObject>(handle, ObjectType::Find)) return FALSE;
  return CloseHandle(handle);
}

// ---- Paths ------------------------------------------------------------------------------

DWORD GetTempPathW(DWORD cch, LPWSTR buffer) {
  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string path = tmp && *tmp ? tmp : "/tmp";
  if (path.back() != '/') path.push_back('/');
  return win32::CopyOut(Utf8ToWide(path), buffer, cch);
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFile) {
  if (!path || !tempFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base = path;
  // A separator is added unless the folder already ends in '/' or '\\'. An empty folder leaves the
  // name relative to the current directory.
  if (!base.empty() && base.back() != u'/' && base.back() != u'\\') base.push_back(u'/');
  if (prefix) base.append(std::u16string_view(prefix).substr(0, std::min<size_t>(3, lstrlenW(prefix))));
  // Upper-case hex without padding: base "/tmp/abc" and number 0x1F give "/tmp/abc1F.tmp".
  auto compose = [&](UINT number) { return base + FormatW(u"%X.tmp", number); };
  if (unique) {
    // Only the low 16 bits of a given number are used. The name is composed but not created or
    // checked.
    unique &= 0xFFFF;
    std::u16string name = compose(unique);
    // The name and its terminator must fit in MAX_PATH characters.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    lstrcpyW(tempFile, name.c_str());
    return unique;
  }
  // Numbers start at a random point so that processes rarely meet; CREATE_NEW
  // decides who owns a name.
  static std::mutex seedLock;
  UINT start;
  {
    std::lock_guard<std::mutex> lock(seedLock);
    static std::mt19937 random(std::random_device{}());
    // The start lies in 1..0xFFFF. The lock guards the shared generator.
    start = random() % 0xFFFF + 1;
  }
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Walks 1..0xFFFF cyclically from start and never produces 0. From start 0xFFFF, the first two
    // numbers are 0xFFFF and 1.
    UINT number = (start + i - 1) % 0xFFFF + 1;
    std::u16string name = compose(number);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    // CREATE_NEW claims the name atomically. The empty file is closed at once and stays on disk
    // for the caller.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      lstrcpyW(tempFile, name.c_str());
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    // Any error other than an existing file, such as a missing folder, ends the search with that
    // error kept.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  // Reached only when all 65535 names were taken.
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

DWORD GetCurrentDirectoryW(DWORD cch, LPWSTR buffer) {
  std::vector<char> path(4096);
  while (!getcwd(path.data(), path.size())) {
    if (errno != ERANGE) {
      SetLastError(Win32ErrorFromErrno(errno));
      return 0;
    }
    // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles until the path
    // fits.
    path.resize(path.size() * 2);
  }
  return win32::CopyOut(Utf8ToWide(path.data()), buffer, cch);
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD cch, LPWSTR buffer, LPWSTR *filePart) {
  if (filePart) *filePart = nullptr;
  // Null and empty paths are refused before NativePath, so native[0] below is assumed to exist.
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::string native = win32::NativePath(path);
  if (native[0] != '/') {
    std::vector<char> cwd(4096);
    while (!getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE) {
        SetLastError(Win32ErrorFromErrno(errno));
        return 0;
      }
      cwd.resize(cwd.size() * 2);
    }
    native = std::string(cwd.data()) + "/" + native;
  }
  // A trailing slash survives normalisation: "dir/" gives "<cwd>/dir/".
  const bool trailing = native.back() == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  // A purely textual normalisation: empty and "." parts are dropped, and ".." removes the previous
  // part but never climbs above the root. Links are not resolved and nothing is checked on disk.
  // With cwd "/home/u", "a/../b/./c" gives "/home/u/b/c".
  while (pos <= native.size()) {
    size_t next = native.find('/', pos);
    if (next == std::string::npos) next = native.size();
    std::string part = native.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string full;
  for (const std::string &part : parts) full += "/" + part;
  // A path that reduces to nothing, such as "/..", becomes "/".
  if (full.empty() || trailing) full += "/";
  std::u16string wide = Utf8ToWide(full);
  DWORD n = win32::CopyOut(wide, buffer, cch);
  // filePart is set only when CopyOut returned the full length and the path does not end in '/'.
  // It then points into buffer just after the last slash.
  if (buffer && n == wide.size() && filePart && wide.back() != u'/')
    *filePart = buffer + wide.find_last_of(u'/') + 1;
  return n;
}
