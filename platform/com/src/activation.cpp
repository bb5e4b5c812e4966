#include <map>
#include <mutex>
#include <string>

#include "com/com.h"

namespace {

struct LoadedServer {
  HMODULE module = nullptr;
  PFN_DllGetClassObject getClassObject = nullptr;
  PFN_DllCanUnloadNow canUnloadNow = nullptr;
};

// Servers stay loaded until CoFreeUnusedLibraries finds them idle. The table
// holds one load reference on each module.
std::mutex g_serversLock;
std::map<std::u16string, LoadedServer> g_servers;

// Reads HKCR\CLSID\{clsid}\InprocServer32's default value.
HRESULT ServerPathOf(REFCLSID clsid, std::u16string *path) {
  std::u16string keyName = u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
  std::u16string value;
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
    value.resize(size / sizeof(WCHAR));
    rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(value.data()), &size);
    value.resize(static_cast<size_t>(lstrlenW(value.c_str())));
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || value.empty()) return REGDB_E_CLASSNOTREG;
  *path = value;
  return S_OK;
}

// The server at path, loaded when needed, with one more load reference for the
// caller (given back with ReleaseServer): until the server has handed out its
// first object it may answer DllCanUnloadNow with S_OK, and a
// CoFreeUnusedLibraries on another thread must not unload it under the caller.
HRESULT LoadServer(const std::u16string &path, LoadedServer *server) {
  std::lock_guard<std::mutex> lock(g_serversLock);
  auto it = g_servers.find(path);
  if (it != g_servers.end()) {
    // Loading a loaded library only counts up its references.
    HMODULE again = LoadLibraryW(path.c_str());
    if (again != it->second.module) {
      if (again) FreeLibrary(again);
      return CO_E_DLLNOTFOUND;
    }
    *server = it->second;
    return S_OK;
  }
  LoadedServer loaded;
  loaded.module = LoadLibraryW(path.c_str());
  if (!loaded.module) {
    OutputDebugStringA(("CoGetClassObject: " + GetLastLoaderError()).c_str());
    return CO_E_DLLNOTFOUND;
  }
  loaded.getClassObject =
      reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(loaded.module, "DllGetClassObject"));
  loaded.canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(GetProcAddress(loaded.module, "DllCanUnloadNow"));
  if (!loaded.getClassObject) {
    FreeLibrary(loaded.module);
    return CO_E_ERRORINDLL;
  }
  HMODULE again = LoadLibraryW(path.c_str());
  if (again != loaded.module) {
    if (again) FreeLibrary(again);
    FreeLibrary(loaded.module);
    return CO_E_DLLNOTFOUND;
  }
  g_servers.emplace(path, loaded);
  *server = loaded;
  return S_OK;
}

// Gives back the caller's reference from LoadServer. When CoFreeUnusedLibraries
// dropped the server meanwhile, the reference goes back into the table: the
// server may now have live objects, and it stays loaded until it says otherwise.
void ReleaseServer(const std::u16string &path, const LoadedServer &server) {
  std::lock_guard<std::mutex> lock(g_serversLock);
  if (g_servers.count(path) == 0) {
    g_servers.emplace(path, server);
    return;
  }
  FreeLibrary(server.module);
}

// The class object of clsid, with the server's module held for the caller
// (ReleaseServer) on success.
HRESULT GetClassObjectHeld(REFCLSID clsid, DWORD context, REFIID riid, LPVOID *ppv, std::u16string *path,
                           LoadedServer *server) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(context & CLSCTX_INPROC)) return REGDB_E_CLASSNOTREG;  // only in-process servers exist
  HRESULT hr = ServerPathOf(clsid, path);
  if (FAILED(hr)) return hr;
  hr = LoadServer(*path, server);
  if (FAILED(hr)) return hr;
  hr = server->getClassObject(clsid, riid, ppv);
  if (FAILED(hr)) ReleaseServer(*path, *server);
  return hr;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID *ppv) {
  std::u16string path;
  LoadedServer server;
  HRESULT hr = GetClassObjectHeld(clsid, context, riid, ppv, &path, &server);
  if (SUCCEEDED(hr)) ReleaseServer(path, server);
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object must hand out its non-delegating IUnknown.
  if (outer && riid != IID_IUnknown) return E_INVALIDARG;
  // The module stays held until the object exists (a server need not count
  // its class factory as a reason to stay loaded).
  std::u16string path;
  LoadedServer server;
  IClassFactory *factory = nullptr;
  HRESULT hr = GetClassObjectHeld(clsid, context, IID_IClassFactory, reinterpret_cast<void **>(&factory), &path,
                                  &server);
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  ReleaseServer(path, server);
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> lock(g_serversLock);
  for (auto it = g_servers.begin(); it != g_servers.end();) {
    if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
      FreeLibrary(it->second.module);
      it = g_servers.erase(it);
    } else {
      ++it;
    }
  }
}
