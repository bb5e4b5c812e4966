// regsvr LIBRARY...     registers each COM server library (DllRegisterServer)
// regsvr -u LIBRARY...  unregisters them (DllUnregisterServer)
// regsvr -l            lists the registered in-process classes
// Exits 0 only when every call succeeded.
#include <cstdio>
#include <cstring>

#include "com/com.h"

namespace {
// Reads the default value of key\subKey; a missing key, a failed read or a value that is not
// REG_SZ gives an empty string.
std::u16string DefaultValue(HKEY key, LPCWSTR subKey) {
  HKEY sub = nullptr;
  if (RegOpenKeyExW(key, subKey, 0, KEY_READ, &sub) != ERROR_SUCCESS) return {};
  WCHAR text[1024] = {};
  // size leaves one character for the zeroed terminator, so text stays terminated even when the
  // value fills the buffer.
  DWORD size = sizeof(text) - sizeof(WCHAR), type = 0;
  LONG rc = RegQueryValueExW(sub, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
  RegCloseKey(sub);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : std::u16string();
}

int List() {
  HKEY clsids = nullptr;
  // A registry with no CLSID key is reported but not treated as an error.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsids) != ERROR_SUCCESS) {
    std::printf("no classes registered in %s\n", WideToUtf8(RegistryDirectory()).c_str());
    return 0;
  }
  WCHAR name[256];
  // Enumeration stops at the first index that fails, which is the end of the subkeys.
  for (DWORD i = 0; RegEnumKeyW(clsids, i, name, 256) == ERROR_SUCCESS; ++i) {
    std::u16string server = DefaultValue(clsids, (std::u16string(name) + u"\\InprocServer32").c_str());
    // Classes with no InprocServer32 path are skipped.
    if (server.empty()) continue;
    std::printf("%s  %-36s %s\n", WideToUtf8(name).c_str(), WideToUtf8(DefaultValue(clsids, name)).c_str(),
                WideToUtf8(server).c_str());
  }
  RegCloseKey(clsids);
  return 0;
}
}  // namespace

int main(int argc, char **argv) {
  // -l is honoured only as the sole argument.
  if (argc == 2 && std::strcmp(argv[1], "-l") == 0) return List();
  bool unregister = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "-u") == 0) {
    unregister = true;
    first = 2;
  }
  // No library names, including a lone -u, is a usage error with exit code 2.
  if (first >= argc) {
    std::fprintf(stderr, "usage: regsvr [-u] LIBRARY... | regsvr -l\n");
    return 2;
  }
  CoInitialize(nullptr);
  int failures = 0;
  const char *entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  for (int i = first; i < argc; ++i) {
    HMODULE module = LoadLibraryW(Utf8ToWide(argv[i]).c_str());
    if (!module) {
      std::fprintf(stderr, "regsvr: %s: cannot load: %s\n", argv[i], GetLastLoaderError().c_str());
      ++failures;
      continue;
    }
    auto call = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, entry));
    // A library without the entry point counts as a failure with CO_E_ERRORINDLL.
    HRESULT hr = call ? call() : CO_E_ERRORINDLL;
    if (FAILED(hr)) {
      std::fprintf(stderr, "regsvr: %s: %s failed (0x%08x)\n", argv[i], entry, static_cast<unsigned>(hr));
      ++failures;
    } else {
      std::printf("regsvr: %s: %s succeeded\n", argv[i], entry);
    }
    // Each library is unloaded before the next one is loaded.
    FreeLibrary(module);
  }
  CoUninitialize();
  return failures ? 1 : 0;
}
