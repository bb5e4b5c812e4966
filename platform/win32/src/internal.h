// Shared pieces of the Win32 layer's implementation: the handle table, the
// formatting core and path conversion. Not part of the public interface.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "win32/win32.h"

namespace win32 {

// ---- Kernel objects ---------------------------------------------------------
enum class ObjectType { File, Find, Event, Semaphore, Mutex, Thread };

// Every HANDLE names one entry of the process's handle table, which holds a
// reference to the object; duplicated handles share the object.
struct KernelObject {
  explicit KernelObject(ObjectType t) : type(t) {}
  virtual ~KernelObject() = default;
  const ObjectType type;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (with ERROR_INVALID_HANDLE set) when the
// handle is not open or names an object of another type.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, ObjectType type) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object || object->type != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}
// Removes the entry; the object dies with its last reference.
bool RemoveHandle(HANDLE handle);

// ---- Formatting ---------------------------------------------------------------
// Where the formatter takes its arguments from: a va_list or an array of
// pointer-sized slots (message inserts).
class ArgReader {
 public:
  virtual ~ArgReader() = default;
  virtual int64_t Signed(int bytes) = 0;
  virtual uint64_t Unsigned(int bytes) = 0;
  virtual double Double() = 0;
  virtual long double LongDouble() = 0;
  virtual const void *Pointer() = 0;
};

class VaArgReader : public ArgReader {
 public:
  explicit VaArgReader(va_list *args) : args_(args) {}
  int64_t Signed(int bytes) override;
  uint64_t Unsigned(int bytes) override;
  double Double() override;
  long double LongDouble() override;
  const void *Pointer() override;

 private:
  va_list *args_;
};

// Formats a printf-style wide format with the conversions documented for wsprintfW.
void FormatInto(std::u16string *out, const WCHAR *format, ArgReader *args);

// ---- Paths ------------------------------------------------------------------------
// UTF-8 path for the operating system. Backslashes become slashes so that
// paths built the Windows way ("dir\\name") name the same files.
std::string NativePath(LPCWSTR path);
std::string NativePath(std::u16string_view path);

// Copies `text` into a caller's buffer of `cch` characters the Win32 way:
// returns the length without terminator, or the size needed (with the
// terminator) when the buffer is too small.
DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD cch);

}  // namespace win32
