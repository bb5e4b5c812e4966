/*
 * Records an in-process server's class in the registry and removes it again. ModulePathOf finds
 * the file of the shared object that contains a given address. RegisterInprocServer writes that
 * path under CLSID\{guid}\InprocServer32, with the class name as the class key's default value.
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "com/com.h"

std::u16string ModulePathOf(const void *address) {
  Dl_info info{};
  // With no containing object or no file name the result is empty, which makes registration fail.
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved)) return Utf8ToWide(resolved);
  return Utf8ToWide(info.dli_fname);
}

namespace {
LONG SetString(HKEY key, LPCWSTR name, const std::u16string &value) {
  // The byte count includes the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}
}  // namespace

HRESULT RegisterInprocServer(REFCLSID clsid, LPCWSTR name, const void *addressInServer) {
  std::u16string path = ModulePathOf(addressInServer);
  if (path.empty()) return SELFREG_E_CLASS;
  std::u16string keyName = u"CLSID\\" + GuidToString(clsid);
  HKEY classKey = nullptr, serverKey = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &classKey, nullptr);
  // Each step runs only while every earlier one succeeded; a null name stores an empty default
  // value.
  if (rc == ERROR_SUCCESS) rc = SetString(classKey, nullptr, name ? std::u16string(name) : std::u16string());
  if (rc == ERROR_SUCCESS)
    rc = RegCreateKeyExW(classKey, u"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &serverKey, nullptr);
  if (rc == ERROR_SUCCESS) rc = SetString(serverKey, nullptr, path);
  if (rc == ERROR_SUCCESS) rc = SetString(serverKey, u"ThreadingModel", u"Both");
  if (serverKey) RegCloseKey(serverKey);
  if (classKey) RegCloseKey(classKey);
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterInprocServer(REFCLSID clsid) {
  std::u16string keyName = u"CLSID\\" + GuidToString(clsid);
  LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName.c_str());
  // A key that is already absent counts as success, so unregistering twice succeeds.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}
