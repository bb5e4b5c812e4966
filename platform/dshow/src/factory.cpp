// Class factories over a server's template table, and filter registration.
#include "dshow/factory.h"

namespace {
// Counts locks taken through LockServer on any factory. DShowDllCanUnloadNow weighs it together
// with the live objects.
volatile LONG g_cServerLocks = 0;

// As a CBaseObject, a live factory counts as an active object and keeps the server loaded. It
// starts at count zero, and its first QueryInterface hands out the first reference.
class CClassFactory final : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate *tmpl) : CBaseObject("Class factory"), m_pTemplate(tmpl) {}

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG ref = InterlockedDecrement(&m_cRef);
    if (ref == 0) delete this;
    return static_cast<ULONG>(ref > 0 ? ref : 0);
  }

  // A failure the template reports deletes the object it made. The AddRef and Release around the
  // query make a failed query delete the new object, while a successful one leaves the caller
  // holding the only reference.
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    // An aggregating caller must ask for the inner IUnknown.
    if (outer && riid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown *object = m_pTemplate->CreateInstance(outer, &hr);
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete object;
      return hr;
    }
    // The reference taken here keeps the object alive through the query.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
  }
  // Only adjusts a process-wide count; DShowDllCanUnloadNow decides on unloading.
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) InterlockedIncrement(&g_cServerLocks);
    else InterlockedDecrement(&g_cServerLocks);
    return S_OK;
  }

 private:
  volatile LONG m_cRef = 0;
  const CFactoryTemplate *m_pTemplate;
};
}  // namespace

// Finds the first template whose CLSID matches and makes a new factory on each call. The query
// gives that factory its first reference.
HRESULT DShowDllGetClassObject(const CFactoryTemplate *templates, int count, REFCLSID clsid, REFIID riid,
                               void **ppv) {
  CheckPointer(ppv, E_POINTER);
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (!templates[i].IsClassID(clsid)) continue;
    auto *factory = new (std::nothrow) CClassFactory(&templates[i]);
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DShowDllCanUnloadNow() {
  // Adding zero reads the lock count atomically.
  return (CBaseObject::ObjectsActive() == 0 && InterlockedExchangeAdd(&g_cServerLocks, 0) == 0) ? S_OK : S_FALSE;
}

HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *setup, IFilterMapper2 *mapper, BOOL doRegister) {
  CheckPointer(setup, E_POINTER);
  CheckPointer(mapper, E_POINTER);
  // Removing first makes registering twice leave one entry.
  HRESULT hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup->clsID);
  if (!doRegister) {
    // A filter that was never registered is not an error here.
    return (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == VFW_E_NOT_FOUND) ? S_OK : hr;
  }
  // The setup's pin array is passed as version-1 pin data under the legacy filter category, with
  // no moniker and no instance name.
  REGFILTER2 rf2{};
  rf2.dwVersion = 1;
  rf2.dwMerit = setup->dwMerit;
  rf2.cPins = setup->nPins;
  rf2.rgPins = setup->lpPin;
  return mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                &rf2);
}

// Registering writes the class keys first, stopping at the first failure, and then the filter
// entries. Unregistering removes the filter entries, whose failure is not returned, then tries
// every class key and returns the first error.
HRESULT AMovieDllRegisterServer2(BOOL doRegister, const CFactoryTemplate *templates, int count,
                                 const void *addressInServer) {
  HRESULT hr = S_OK;
  if (doRegister) {
    for (int i = 0; i < count; ++i) {
      hr = RegisterInprocServer(*templates[i].m_ClsID, templates[i].m_Name, addressInServer);
      if (FAILED(hr)) return hr;
    }
  }

  bool anyFilter = false;
  // The filter mapper is created only when some template carries filter setup data.
  for (int i = 0; i < count; ++i) anyFilter = anyFilter || templates[i].m_pAMovieSetup_Filter;
  if (anyFilter) {
    IFilterMapper2 *mapper = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void **>(&mapper));
    if (FAILED(hr)) {
      // Without a mapper only unregistering can go on (the class keys still go).
      if (doRegister) return hr;
    } else {
      // Stops at the first failing filter, whether registering or unregistering.
      for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
        if (templates[i].m_pAMovieSetup_Filter)
          hr = AMovieSetupRegisterFilter2(templates[i].m_pAMovieSetup_Filter, mapper, doRegister);
      }
      mapper->Release();
      if (FAILED(hr) && doRegister) return hr;
    }
  }

  if (!doRegister) {
    HRESULT first = S_OK;
    for (int i = 0; i < count; ++i) {
      HRESULT r = UnregisterInprocServer(*templates[i].m_ClsID);
      if (FAILED(r) && SUCCEEDED(first)) first = r;
    }
    if (FAILED(first)) return first;
  }
  return S_OK;
}
