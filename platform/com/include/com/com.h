// COM on Linux: IUnknown, class factories, task memory and in-process
// servers found through HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32.
//
// Interfaces are C++ abstract classes with the COM method order, so an
// object's vtable is what a COM caller expects. Only in-process servers
// exist: a server is a shared library exporting DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer and DllUnregisterServer.
#pragma once

#include <memory>

#include "win32/registry.h"
#include "win32/taskmem.h"
#include "win32/win32.h"

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void **ppv) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
  virtual ~IUnknown() = default;
};
typedef IUnknown *LPUNKNOWN;

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown *outer, REFIID riid, void **ppv) PURE;
  STDMETHOD(LockServer)(BOOL lock) PURE;
};

struct IPersist : public IUnknown {
  STDMETHOD(GetClassID)(CLSID *clsid) PURE;
};


// ---- Apartments ---------------------------------------------------------------
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
// S_OK for the first call on a thread, S_FALSE for a nested one; every
// successful call is balanced by CoUninitialize.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// ---- Activation ----------------------------------------------------------------
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)

// Finds the server's library in the registry, loads it once (dlopen) and asks
// its DllGetClassObject. REGDB_E_CLASSNOTREG when the class has no
// InprocServer32 path, CO_E_DLLNOTFOUND when the library cannot be loaded,
// CO_E_ERRORINDLL when it lacks DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID riid, LPVOID *ppv);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID *ppv);
// Unloads the loaded servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// ---- Server side -----------------------------------------------------------------
typedef HRESULT (*PFN_DllGetClassObject)(REFCLSID, REFIID, LPVOID *);
typedef HRESULT (*PFN_DllCanUnloadNow)();
typedef HRESULT (*PFN_DllRegisterServer)();
typedef HRESULT (*PFN_DllUnregisterServer)();

// The exports are declared with default visibility so that a server built
// with hidden visibility still exports exactly these four.
#define COM_EXPORT extern "C" __attribute__((visibility("default")))

// Writes HKEY_CLASSES_ROOT\CLSID\{clsid} = name, with the subkey
// InprocServer32 = the path of the library that holds `addressInServer` and
// "ThreadingModel" = "Both".
HRESULT RegisterInprocServer(REFCLSID clsid, LPCWSTR name, const void *addressInServer);
// Removes HKEY_CLASSES_ROOT\CLSID\{clsid} and everything under it.
HRESULT UnregisterInprocServer(REFCLSID clsid);
// The path of the loaded library (or program) that contains `address`.
std::u16string ModulePathOf(const void *address);

// Smart pointer for COM interfaces (the shape of ATL's CComPtr, kept small).
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T *p) : p_(p) {
    if (p_) p_->AddRef();
  }
  CComPtr(const CComPtr &o) : CComPtr(o.p_) {}
  CComPtr(CComPtr &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~CComPtr() { Release(); }
  CComPtr &operator=(T *p) {
    if (p) p->AddRef();
    Release();
    p_ = p;
    return *this;
  }
  CComPtr &operator=(const CComPtr &o) { return *this = o.p_; }
  CComPtr &operator=(CComPtr &&o) noexcept {
    if (this != std::addressof(o)) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void Release() {
    if (p_) {
      T *p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  T *Detach() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void Attach(T *p) {
    Release();
    p_ = p;
  }
  T **operator&() { return &p_; }
  T *operator->() const { return p_; }
  operator T *() const { return p_; }
  T *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  template <class Q>
  HRESULT QueryInterface(REFIID iid, Q **pp) const {
    return p_ ? p_->QueryInterface(iid, reinterpret_cast<void **>(pp)) : E_POINTER;
  }

 private:
  T *p_ = nullptr;
};
