// Message boxes without a GUI, message texts and debug output.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal.h"

// ---- Message boxes ----------------------------------------------------------------

namespace {

// Atomic so a handler can be set and read from any thread without a lock; null sends boxes to
// stderr.
std::atomic<MessageBoxHandler> g_messageBoxHandler{nullptr};

// The answer of the default button: the first of the set unless MB_DEFBUTTONn says otherwise.
int DefaultAnswer(UINT type) {
  // Rows are indexed by the MB_TYPEMASK value of the box type, columns by the zero-based default
  // button.
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},               // MB_OK
      {IDOK, IDCANCEL, IDCANCEL},       // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},     // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},          // MB_YESNOCANCEL
      {IDYES, IDNO, IDNO},              // MB_YESNO
      {IDRETRY, IDCANCEL, IDCANCEL},    // MB_RETRYCANCEL
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},  // MB_CANCELTRYCONTINUE
  };
  UINT set = type & MB_TYPEMASK;
  // A type set past the table's end falls back to the MB_OK row.
  if (set >= sizeof kButtons / sizeof kButtons[0]) set = 0;
  // The default-button bits shifted down give a column: MB_YESNOCANCEL with the second default
  // button selects column 1, IDNO.
  UINT button = (type & MB_DEFMASK) >> 8;
  // A fourth or later default button, which no row has, falls back to the first button.
  if (button > 2) button = 0;
  return kButtons[set][button];
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  // A registered handler takes the whole call, and its answer is returned unchanged; nothing is
  // printed.
  if (MessageBoxHandler handler = g_messageBoxHandler.load()) return handler(owner, text, caption, type);
  // Each box becomes one line, "caption: text"; a null caption prints as "Error".
  std::string line = caption ? WideToUtf8(caption) : "Error";
  line += ": ";
  line += WideToUtf8(text);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // With nobody to press a button, the answer is the one the default button would give.
  return DefaultAnswer(type);
}

// Returns the previous handler so that a caller can put it back afterwards.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) { return g_messageBoxHandler.exchange(handler); }

// ---- Message texts -----------------------------------------------------------------

namespace {

// One built-in text for a Win32 error code or an HRESULT.
struct SystemMessage {
  DWORD id;
  const char16_t *text;
};

// The system's texts, each ending with a line break as Windows' do. HRESULTs
// come first: their own texts win over those of the Win32 code they wrap.
const SystemMessage kSystemMessages[] = {
    {0x00000000u, u"The operation completed successfully.\r\n"},
    {0x00000001u, u"Incorrect function.\r\n"},
    {0x8000FFFFu, u"Catastrophic failure\r\n"},
    {0x80004001u, u"Not implemented\r\n"},
    {0x80004002u, u"No such interface supported\r\n"},
    {0x80004003u, u"Invalid pointer\r\n"},
    {0x80004004u, u"Operation aborted\r\n"},
    {0x80004005u, u"Unspecified error\r\n"},
    {0x8000000Au, u"The data necessary to complete this operation is not yet available.\r\n"},
    {0x8007000Eu, u"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80040110u, u"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111u, u"ClassFactory cannot supply requested class\r\n"},
    {0x80040150u, u"Could not read key from registry\r\n"},
    {0x80040151u, u"Could not write key to registry\r\n"},
    {0x80040154u, u"Class not registered\r\n"},
    {0x800401F0u, u"CoInitialize has not been called.\r\n"},
    {0x800401F3u, u"Invalid class string\r\n"},
    {0x800401F8u, u"DLL for class not found\r\n"},
    {0x800401F9u, u"Error in the DLL\r\n"},
    {0x80010106u, u"Cannot change thread mode after it is set.\r\n"},
    {0x80040201u, u"Error registering class\r\n"},
    {0x80030001u, u"Unable to perform requested operation.\r\n"},
    {0x8003001Du, u"A disk error occurred during a write operation.\r\n"},
    {0x8003001Eu, u"A disk error occurred during a read operation.\r\n"},
    {0x80030070u, u"There is insufficient disk space to complete operation.\r\n"},
    // Win32 error codes (also reached through HRESULT_FROM_WIN32).
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {11, u"An attempt was made to load a program with an incorrect format.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {17, u"The system cannot move the file to a different disk drive.\r\n"},
    {18, u"There are no more files.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {131, u"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {298, u"Too many posts were made to a semaphore.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1015, u"The registry is corrupted. The structure of one of the files containing registry data is "
           u"corrupted, or the system's memory image of the file is corrupted, or the file could not be "
           u"recovered because the alternate copy or log was absent or corrupted.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1170, u"The property set specified does not exist on the object.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
};

const char16_t *SystemText(DWORD id) {
  // A linear scan where the first match wins, which is why the table's order decides between a
  // code and its wrapper.
  for (const SystemMessage &m : kSystemMessages)
    if (m.id == id) return m.text;
  // A Win32 code wrapped in an HRESULT has the code's text.
  if ((id & 0xFFFF0000u) == 0x80070000u)
    for (const SystemMessage &m : kSystemMessages)
      if (m.id == (id & 0xFFFFu) && m.id != 0) return m.text;
  // Null makes FormatMessageW report ERROR_MR_MID_NOT_FOUND.
  return nullptr;
}

// A caller's entry array and its length; the entries themselves are not copied, so they must
// outlive every lookup.
struct MessageTable {
  const MessageTableEntry *entries;
  size_t count;
};

std::mutex &TablesLock() {
  // Never freed, like the other process-wide locks, so it stays usable during static destruction.
  static auto *lock = new std::mutex;
  return *lock;
}
// Tables are only ever added, in registration order, so earlier tables win when several share an
// id.
std::vector<MessageTable *> &Tables() {
  static auto *tables = new std::vector<MessageTable *>;
  return *tables;
}

// A null module means the program's own table: every registered table is searched.
const char16_t *ModuleText(LPCVOID source, DWORD id) {
  // The returned text points into the caller's entries, not into a copy, so it stays valid after
  // the lock is released.
  std::lock_guard<std::mutex> lock(TablesLock());
  for (MessageTable *table : Tables()) {
    // A non-null source must be a value RegisterMessageTable returned; any other pointer matches
    // no table and yields null.
    if (source && source != table) continue;
    for (size_t i = 0; i < table->count; ++i)
      if (table->entries[i].id == id) return table->entries[i].text;
  }
  return nullptr;
}

// Reads message inserts as pointer-sized slots, the way FormatMessage takes them.
class SlotReader : public win32::ArgReader {
 public:
  // Each insert is one raw 64-bit slot, read back in whatever width the insert's format asks for.
  explicit SlotReader(uint64_t value) : value_(value) {}
  int64_t Signed(int bytes) override {
    // A 4-byte request keeps only the low 32 bits; Signed then sign-extends them, so a slot of
    // 0xFFFFFFFF reads as -1.
    return bytes == 8 ? static_cast<int64_t>(value_) : static_cast<int32_t>(value_);
  }
  uint64_t Unsigned(int bytes) override { return bytes == 8 ? value_ : static_cast<uint32_t>(value_); }
  // Slots hold integers and pointers only, so any floating-point insert formats as zero.
  double Double() override { return 0; }
  long double LongDouble() override { return 0; }
  // String inserts such as the default %s read their text through this pointer.
  const void *Pointer() override { return reinterpret_cast<const void *>(static_cast<uintptr_t>(value_)); }

 private:
  uint64_t value_;
};

// Expands %1..%99 (with an optional !printf-format!), %n, %0, %%, %. and %!
// into `out`. Returns false when an insert has no argument.
bool ExpandMessage(const char16_t *text, DWORD flags, va_list *args, std::u16string *out) {
  // Ignoring inserts copies every '%' and what follows it literally, escapes such as %n included.
  const bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  const bool argumentArray = flags & FORMAT_MESSAGE_ARGUMENT_ARRAY;
  // The width bits matter only when they equal the whole mask, which turns the text's own line
  // breaks into spaces.
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Caches the va_list values already read, since a va_list only moves forward: "%2 %1" reads two
  // arguments, then uses slot 2 and slot 1.
  std::vector<uint64_t> slots;  // arguments read so far from a va_list
  auto slot = [&](int index, uint64_t *value) {
    // A null argument pointer makes any insert fail, which FormatMessageW reports as
    // ERROR_INVALID_PARAMETER.
    if (!args) return false;
    // With an argument array, args actually points at DWORD_PTR values, indexed from 1: %1 is
    // element 0.
    if (argumentArray) {
      *value = reinterpret_cast<const DWORD_PTR *>(args)[index - 1];
      return true;
    }
    while (static_cast<int>(slots.size()) < index) slots.push_back(va_arg(*args, uint64_t));
    *value = slots[index - 1];
    return true;
  };
  for (const char16_t *p = text; *p;) {
    if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK && (*p == u'\r' || *p == u'\n')) {
      // Only %n breaks lines at this width; the text's own line ends become spaces.
      if (*p == u'\r' && p[1] == u'\n') ++p;
      // A CR LF pair yields a single space, not two.
      ++p;
      out->push_back(u' ');
      continue;
    }
    if (*p != u'%') {
      out->push_back(*p++);
      continue;
    }
    if (ignoreInserts) {
      // Inserts stay as they are, for the caller to expand later.
      out->push_back(*p++);
      continue;
    }
    // Steps past the '%'; p now points at the character that picks the escape or insert.
    ++p;
    if (*p >= u'1' && *p <= u'9') {
      // Inserts take at most two digits: "%12" is insert 12, and "%123" is insert 12 followed by a
      // literal '3'.
      int index = *p++ - u'0';
      if (*p >= u'0' && *p <= u'9') index = index * 10 + (*p++ - u'0');
      // Without a !format! an insert is taken as a string pointer.
      std::u16string format = u"%s";
      if (*p == u'!') {
        const char16_t *end = p + 1;
        while (*end && *end != u'!') ++end;
        // An unclosed format leaves the '!' and the rest as plain text after the insert: "%1!d"
        // gives the %s insert, then "!d".
        if (*end == u'!') {
          // "%1!d!" gives the printf format "%d" for insert 1.
          format = u"%" + std::u16string(p + 1, end);
          p = end + 1;
        }
      }
      uint64_t value = 0;
      if (!slot(index, &value)) return false;
      SlotReader reader(value);
      // The slot is formatted through FormatInto, reading its value through the SlotReader above.
      win32::FormatInto(out, format.c_str(), &reader);
      continue;
    }
    switch (*p) {
      // Returning here also skips the trailing-space trim after the loop.
      case u'0': return true;  // ends the message without a final line break
      case u'n': out->append(u"\r\n"); break;
      case u'r': out->push_back(u'\r'); break;
      case u't': out->push_back(u'\t'); break;
      case u'b': out->push_back(u' '); break;
      // A lone '%' at the very end of the text is kept as a '%'.
      case 0: out->push_back(u'%'); return true;
      default: out->push_back(*p); break;  // %% %. %! and the rest stand for the character
    }
    ++p;
  }
  // Trailing spaces are removed, including those made from a final line break: "Done.\r\n" becomes
  // "Done.".
  if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK)
    while (!out->empty() && out->back() == u' ') out->pop_back();
  return true;
}

}  // namespace

LPCVOID RegisterMessageTable(const MessageTableEntry *entries, size_t count) {
  std::lock_guard<std::mutex> lock(TablesLock());
  auto *table = new MessageTable{entries, count};  // lives as long as the process, like a module
  Tables().push_back(table);
  // The returned pointer is the source value that FORMAT_MESSAGE_FROM_HMODULE passes to
  // ModuleText.
  return table;
}

// The unnamed fourth parameter is not used.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list *args) {
  const char16_t *text = nullptr;
  // With FORMAT_MESSAGE_FROM_STRING the source is the text itself, and the module and system
  // lookups are skipped.
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    text = static_cast<const char16_t *>(source);
  } else {
    // With both lookup flags set, the module tables are searched first and the system texts only
    // when they have no match.
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) text = ModuleText(source, messageId);
    if (!text && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) text = SystemText(messageId);
  }
  if (!text) {
    // A lookup that found nothing reports a missing message; a call with no source flag at all is
    // a bad parameter.
    SetLastError((flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))
                     ? ERROR_MR_MID_NOT_FOUND
                     : ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string message;
  if (!ExpandMessage(text, flags, args, &message)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Here buffer is really an LPWSTR* that receives a LocalAlloc block, which the caller frees with
  // LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!buffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // size is a minimum in characters: a 5-character message with size 64 gets a 64-character
    // block.
    size_t chars = std::max<size_t>(message.size() + 1, size);
    auto *block = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, chars * sizeof(WCHAR)));
    // LocalAlloc has already set ERROR_NOT_ENOUGH_MEMORY.
    if (!block) return 0;
    std::char_traits<char16_t>::copy(block, message.c_str(), message.size() + 1);
    *reinterpret_cast<LPWSTR *>(buffer) = block;
    return static_cast<DWORD>(message.size());
  }
  // The buffer must hold the terminator as well: a 5-character message needs a size of at least 6.
  if (!buffer || size <= message.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::char_traits<char16_t>::copy(buffer, message.c_str(), message.size() + 1);
  return static_cast<DWORD>(message.size());
}

// ---- Debug output -------------------------------------------------------------------

void OutputDebugStringA(LPCSTR text) {
  // Debug output is dropped unless this environment variable is set to a non-empty value.
  const char *debug = std::getenv("TRELLANT_DEBUG");
  if (!debug || !*debug || !text) return;
  std::string line = text;
  // A line break is added when missing, so consecutive messages land on separate lines.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

void OutputDebugStringW(LPCWSTR text) {
  // Converted to UTF-8 and sent through the narrow version, so both share the same switch.
  if (text) OutputDebugStringA(WideToUtf8(text).c_str());
}
