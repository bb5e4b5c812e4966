// Registers a COM server of this build (from TRELLANT_LIB_DIR, else
// build/lib) in the test's private registry.
#pragma once

#include <cstdlib>
#include <string>

#include "com/com.h"
#include "win32/win32.h"

namespace trellant::test {

inline std::string LibDir() {
  const char *dir = std::getenv("TRELLANT_LIB_DIR");
  return dir && *dir ? dir : "build/lib";
}

inline HRESULT RegisterServer(const char *library) {
  const std::u16string path = Utf8ToWide(LibDir() + "/" + library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) return CO_E_DLLNOTFOUND;
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(module, "DllRegisterServer"));
  const HRESULT hr = reg ? reg() : CO_E_ERRORINDLL;
  FreeLibrary(module);
  return hr;
}

}  // namespace trellant::test
