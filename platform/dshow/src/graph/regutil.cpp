/*
 * Builds the HKEY_CLASSES_ROOT-relative paths of the category instance layout and wraps one open
 * registry key in RegKey. Open and Create close any key already held before replacing it. The
 * typed reads all go through ReadRaw, then reject values of the wrong registry type with
 * ERROR_INVALID_DATA. The string write stores its terminator.
 */
#include "regutil.h"

#include <cstring>

namespace quartzite {

std::u16string CategoryInstancesPath(REFCLSID category) { return u"CLSID\\" + GuidToString(category) + u"\\Instance"; }

std::u16string InstancePath(REFCLSID category, const std::u16string &instance) {
  return CategoryInstancesPath(category) + u"\\" + instance;
}

LONG RegKey::Open(const std::u16string &path) {
  Close();
  return RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | KEY_WRITE, &key_);
}

LONG RegKey::Create(const std::u16string &path) {
  Close();
  return RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
}

void RegKey::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

// The first query asks only for the size. If the value grew before the second query,
// ERROR_MORE_DATA puts the new size in size and the loop retries up to four times; after that the
// error is returned.
LONG RegKey::ReadRaw(LPCWSTR name, DWORD *type, std::vector<BYTE> *value) const {
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key_, name, nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  // The value may grow between the two calls (another process writes); try again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    value->resize(size);
    rc = RegQueryValueExW(key_, name, nullptr, type, value->empty() ? nullptr : value->data(), &size);
    if (rc != ERROR_MORE_DATA) break;
  }
  // The stored size may be smaller than the buffer, so the vector is cut to what was read: 12
  // bytes reserved and 8 written leaves 8.
  if (rc == ERROR_SUCCESS) value->resize(size);
  return rc;
}

LONG RegKey::ReadString(LPCWSTR name, std::u16string *value) const {
  DWORD type = 0;
  std::vector<BYTE> raw;
  LONG rc = ReadRaw(name, &type, &raw);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // Only whole WCHARs are kept, so 7 bytes give 3 characters; the text then ends at the first NUL,
  // so a stored terminator or an embedded NUL cuts it.
  std::u16string text(raw.size() / sizeof(WCHAR), u'\0');
  if (!text.empty()) std::memcpy(text.data(), raw.data(), text.size() * sizeof(WCHAR));
  size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  *value = text;
  return ERROR_SUCCESS;
}

LONG RegKey::ReadBinary(LPCWSTR name, std::vector<BYTE> *value) const {
  DWORD type = 0;
  LONG rc = ReadRaw(name, &type, value);
  if (rc == ERROR_SUCCESS && type != REG_BINARY) return ERROR_INVALID_DATA;
  return rc;
}

LONG RegKey::ReadDword(LPCWSTR name, DWORD *value) const {
  DWORD type = 0;
  std::vector<BYTE> raw;
  LONG rc = ReadRaw(name, &type, &raw);
  if (rc != ERROR_SUCCESS) return rc;
  // Exactly four bytes are required; a REG_DWORD of any other length is rejected rather than
  // partly copied.
  if (type != REG_DWORD || raw.size() != sizeof(DWORD)) return ERROR_INVALID_DATA;
  std::memcpy(value, raw.data(), sizeof(DWORD));
  return ERROR_SUCCESS;
}

LONG RegKey::WriteString(LPCWSTR name, const std::u16string &value) const {
  // The size counts the terminator: "abc" is stored as 8 bytes.
  return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

LONG RegKey::WriteBinary(LPCWSTR name, const BYTE *data, size_t size) const {
  return RegSetValueExW(key_, name, 0, REG_BINARY, data, static_cast<DWORD>(size));
}

LONG RegKey::WriteDword(LPCWSTR name, DWORD value) const {
  return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
}

std::vector<std::u16string> RegKey::SubKeys() const {
  std::vector<std::u16string> names;
  // Enumerates by index until the first non-success result, such as ERROR_NO_MORE_ITEMS after the
  // last key; cch comes back as the name's length without its terminator.
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD cch = 256;
    LONG rc = RegEnumKeyExW(key_, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    names.emplace_back(name, cch);
  }
  return names;
}

}  // namespace quartzite
