// Settings store.
#include "ApplicationConfigure.h"

#include <cstring>
#include <vector>

#include "ProgramServices.h"

namespace {

// This is the capacity of the caller's ReadString buffer in UTF-16 units, terminator included, so
// at most 259 characters come back.
constexpr DWORD kPathUnits = 260;

// One registry handle per operation, closed on every path out.
class TKey {
 public:
  // An empty path leaves the handle null, so every operation of a store without a product name
  // fails. Creating asks for full access; plain opening asks only for reading.
  TKey(HKEY root, const std::u16string &path, bool create) {
    if (path.empty()) return;
    LONG rc = create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                       nullptr, &m_key, nullptr)
                     : RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &m_key);
    // The handle is cleared on any failure, so get() is the only test callers need, and the
    // destructor never closes a handle that was not opened.
    if (rc != ERROR_SUCCESS) m_key = nullptr;
  }
  ~TKey() {
    if (m_key) RegCloseKey(m_key);
  }
  TKey(const TKey &) = delete;
  TKey &operator=(const TKey &) = delete;
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

}  // namespace

// The product name is copied into the key path and then released with LocalFree; without one,
// m_keyPath stays empty.
TApplicationConfigure::TApplicationConfigure() : m_root(HKEY_CURRENT_USER) {
  LPWSTR product = nullptr;
  GetModuleVersionInfo(GetModulePath(nullptr).c_str(), nullptr, &product, nullptr);
  if (product) {
    m_keyPath = std::u16string(u"Software\\") + product;
    LocalFree(product);
  }
}

// For example, id 0x401 gives "Configuration00000401".
std::u16string TApplicationConfigure::ValueName(UINT id) { return FormatW(u"Configuration%08x", id); }

bool TApplicationConfigure::WriteString(UINT id, LPCWSTR text) {
  TKey key(m_root, m_keyPath, true);
  if (!key.get()) return false;
  // A null text is stored as an empty string. The byte count includes the terminator, so "abc"
  // writes 8 bytes.
  const std::u16string value = text ? text : u"";
  const std::u16string name = ValueName(id);
  return RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

bool TApplicationConfigure::ReadString(UINT id, LPWSTR buffer) {
  TKey key(m_root, m_keyPath, false);
  if (!key.get() || !buffer) return false;
  const std::u16string name = ValueName(id);
  DWORD type = 0, size = 0;
  // The first query asks only for type and size, so a missing value can answer an empty text
  // before anything is read.
  LONG rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    buffer[0] = 0;
    return true;
  }
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // A text that does not fit the caller's buffer (only another program can
  // store one) is a read error rather than a cut path.
  if (size > kPathUnits * sizeof(WCHAR)) return false;
  // The buffer is one unit larger than the limit and zeroed, and the read is capped one unit
  // short. The last unit therefore stays 0 even when the stored bytes carry no terminator.
  WCHAR value[kPathUnits + 1] = {};
  size = sizeof(value) - sizeof(WCHAR);
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(value), &size) !=
      ERROR_SUCCESS)
    return false;
  // The text ends at the first zero inside the returned units; 260 characters with no terminator
  // reach length 260 and are refused.
  const DWORD units = size / sizeof(WCHAR);
  DWORD length = 0;
  while (length < units && value[length]) ++length;
  if (length >= kPathUnits) return false;
  std::memcpy(buffer, value, length * sizeof(WCHAR));
  buffer[length] = 0;
  return true;
}

bool TApplicationConfigure::WriteBinary(UINT id, const void *data, DWORD size) {
  TKey key(m_root, m_keyPath, true);
  // Null data is accepted only with size 0, which writes an empty binary value.
  if (!key.get() || (!data && size)) return false;
  const std::u16string name = ValueName(id);
  return RegSetValueExW(key.get(), name.c_str(), 0, REG_BINARY, static_cast<const BYTE *>(data), size) ==
         ERROR_SUCCESS;
}

bool TApplicationConfigure::ReadBinary(UINT id, void *buffer, LONG *size) {
  TKey key(m_root, m_keyPath, false);
  if (!key.get() || !size) return false;
  const std::u16string name = ValueName(id);
  DWORD type = 0, stored = 0;
  LONG rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &stored);
  // A missing value counts as success: 0 with a buffer, -1 when only the size was asked for.
  if (rc == ERROR_FILE_NOT_FOUND) {
    *size = buffer ? 0 : -1;
    return true;
  }
  if (rc != ERROR_SUCCESS) return false;
  // A size-only query reports the stored size whatever the value's type, so a string value still
  // answers its size here but is refused below.
  if (!buffer) {
    *size = static_cast<LONG>(stored);
    return true;
  }
  if ((type != REG_BINARY && type != REG_NONE) || *size < 0 || stored > static_cast<DWORD>(*size)) return false;
  // The value is read into a copy first, so the caller's buffer is written only after the read
  // succeeded. A value that grew between the two queries makes the second read fail instead of
  // being cut.
  std::vector<BYTE> data(stored);
  DWORD got = stored;
  if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &got) != ERROR_SUCCESS || got > stored)
    return false;
  if (got) std::memcpy(buffer, data.data(), got);
  *size = static_cast<LONG>(got);
  return true;
}
