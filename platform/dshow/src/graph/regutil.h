// Small registry helpers of the mapper and the device enumerator. Keys are
// paths below HKEY_CLASSES_ROOT.
#pragma once

#include <string>
#include <vector>

#include "win32/registry.h"

namespace quartzite {

// HKEY_CLASSES_ROOT-relative paths of the registration layout.
std::u16string CategoryInstancesPath(REFCLSID category);                     // CLSID\{category}\Instance
std::u16string InstancePath(REFCLSID category, const std::u16string &instance);  // ...\Instance\{instance}

// Closes the key when it goes out of scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(const RegKey &) = delete;
  RegKey &operator=(const RegKey &) = delete;
  LONG Open(const std::u16string &path);
  LONG Create(const std::u16string &path);
  void Close();
  HKEY get() const { return key_; }

  LONG ReadString(LPCWSTR name, std::u16string *value) const;
  LONG ReadBinary(LPCWSTR name, std::vector<BYTE> *value) const;
  LONG ReadDword(LPCWSTR name, DWORD *value) const;
  // Type and raw bytes of any value.
  LONG ReadRaw(LPCWSTR name, DWORD *type, std::vector<BYTE> *value) const;
  LONG WriteString(LPCWSTR name, const std::u16string &value) const;
  LONG WriteBinary(LPCWSTR name, const BYTE *data, size_t size) const;
  LONG WriteDword(LPCWSTR name, DWORD value) const;
  // Names of the subkeys, in the registry's order.
  std::vector<std::u16string> SubKeys() const;

 private:
  HKEY key_ = nullptr;
};

}  // namespace quartzite
