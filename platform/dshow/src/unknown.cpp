// Object counting and the non-delegating IUnknown.
#include "dshow/unknown.h"

#include "dshow/sync.h"

namespace {
volatile LONG g_cActiveObjects = 0;
}

CBaseObject::CBaseObject(LPCSTR name) : m_pName(name) { InterlockedIncrement(&g_cActiveObjects); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&g_cActiveObjects); }
LONG CBaseObject::ObjectsActive() { return InterlockedExchangeAdd(&g_cActiveObjects, 0); }

CUnknown::CUnknown(LPCSTR name, LPUNKNOWN outer, HRESULT *phr)
    : CBaseObject(name), m_pUnknown(outer ? outer : static_cast<IUnknown *>(&m_inner)) {
  (void)phr;
  m_inner.object = this;
}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IUnknown) {
    NonDelegatingAddRef();
    *ppv = static_cast<IUnknown *>(&m_inner);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

ULONG CUnknown::NonDelegatingRelease() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) {
    // Guard against the destructor's own AddRef/Release pairs deleting twice.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(ref > 0 ? ref : 0);
}

HRESULT GetInterface(LPUNKNOWN unk, void **ppv) {
  CheckPointer(ppv, E_POINTER);
  *ppv = unk;
  unk->AddRef();
  return S_OK;
}
