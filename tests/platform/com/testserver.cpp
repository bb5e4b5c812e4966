// A minimal in-process server: one class, its factory and the four exports.
#include <atomic>

#include "testserver.h"

namespace {
// Server-wide counters read by DllCanUnloadNow: `g_objects` counts live TestObjects, and `g_locks`
// is the running balance of LockServer calls.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

// The reference count starts at 1, so the creator owns the first reference; the object deletes
// itself when the count drops to zero.
class TestObject : public ITestObject {
 public:
  TestObject() { ++g_objects; }
  ~TestObject() override { --g_objects; }
  // Hands out only IUnknown and ITestObject, adding a reference for each; any other IID nulls the
  // out pointer, which the E_NOINTERFACE check in the test relies on.
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITestObject) {
      *ppv = static_cast<ITestObject *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP CopyText(LPCWSTR text, LPWSTR *copy) override {
    if (!text || !copy) return E_POINTER;
    // The byte count includes the terminator and counts UTF-16 code units: "ab" gives (2 + 1) * 2
    // = 6 bytes.
    size_t bytes = (static_cast<size_t>(lstrlenW(text)) + 1) * sizeof(WCHAR);
    *copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*copy) return E_OUTOFMEMORY;
    std::memcpy(*copy, text, bytes);
    return S_OK;
  }
  STDMETHODIMP_(LONG) LiveObjects() override { return g_objects; }

 private:
  std::atomic<ULONG> refs_{1};
};

// Used only as the two statics below, which live as long as the library. AddRef and Release
// therefore return fixed values and track nothing, and QueryInterface hands out `this` without
// adding a reference.
class Factory : public IClassFactory {
 public:
  explicit Factory(bool freeFirst = false) : freeFirst_(freeFirst) {}
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory *>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // For the freeing class, CoFreeUnusedLibraries runs before the TestObject exists, when
    // `g_objects` may still be zero.
    if (freeFirst_) CoFreeUnusedLibraries();
    TestObject *object = new TestObject;
    // QueryInterface adds a reference and Release drops the constructor's one. On success the
    // caller holds the only reference; on failure the object is deleted and the error is returned.
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    // LockServer(TRUE) keeps DllCanUnloadNow at S_FALSE until a matching LockServer(FALSE) call.
    g_locks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  bool freeFirst_;
};
Factory g_factory;
Factory g_freeingFactory(true);
}  // namespace

COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  // The freeing class calls CoFreeUnusedLibraries before handing out its factory.
  if (clsid == CLSID_TestObjectFreeing) {
    CoFreeUnusedLibraries();
    return g_freeingFactory.QueryInterface(riid, ppv);
  }
  if (clsid != CLSID_TestObject) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}
// The library may unload only when no object is alive and the lock balance is zero.
COM_EXPORT HRESULT DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
// Both classes are registered with the same DllGetClassObject, which tells them apart by CLSID.
// Registration stops at the first failure.
COM_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = RegisterInprocServer(CLSID_TestObject, u"Trellant test object",
                                    reinterpret_cast<const void *>(&DllGetClassObject));
  if (FAILED(hr)) return hr;
  return RegisterInprocServer(CLSID_TestObjectFreeing, u"Trellant test object (frees during activation)",
                              reinterpret_cast<const void *>(&DllGetClassObject));
}
COM_EXPORT HRESULT DllUnregisterServer() {
  // Both classes are unregistered even if the first call fails; the first failure is the result
  // that gets reported.
  HRESULT hr = UnregisterInprocServer(CLSID_TestObject);
  HRESULT hr2 = UnregisterInprocServer(CLSID_TestObjectFreeing);
  return FAILED(hr) ? hr : hr2;
}
