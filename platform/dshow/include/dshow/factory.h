// In-process servers built on the base classes: the class-factory table and
// the registration of filters with the mapper.
//
// A server library defines its table and count and exports the four entry points:
//
//   CFactoryTemplate g_Templates[] = {
//     {u"My Filter", &CLSID_MyFilter, CMyFilter::CreateInstance, nullptr, &sudMyFilter},
//   };
//   int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
//   DSHOW_SERVER_EXPORTS()
//
// DllGetClassObject hands out a class factory for a template; creating an
// instance calls its m_lpfnNew (which must return a new CUnknown with no
// reference, or null with *phr set) and queries it for the asked interface.
// DllCanUnloadNow answers S_OK when no base-class object and no server lock exist.
// DllRegisterServer writes every template's class key (RegisterInprocServer)
// and registers every template with setup data through IFilterMapper2 in the
// legacy filter category; DllUnregisterServer undoes both (the mapper first).
#pragma once

#include <new>

#include "dshow/interfaces.h"
#include "dshow/unknown.h"

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
struct AMOVIESETUP_FILTER {
  const CLSID *clsID;
  LPCWSTR strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN *lpPin;
};
typedef const AMOVIESETUP_FILTER *LPAMOVIESETUP_FILTER;

typedef CUnknown *(*LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT *phr);
typedef void (*LPFNInitRoutine)(BOOL loading, const CLSID *clsid);

// A LPFNNewCOMObject for classes constructed as T(outer, &hr): an object whose
// constructor fails is deleted and its HRESULT handed back.
template <class T>
CUnknown *CreateComObject(LPUNKNOWN outer, HRESULT *phr) {
  HRESULT hr = S_OK;
  T *object = new (std::nothrow) T(outer, &hr);
  if (!object) hr = E_OUTOFMEMORY;
  if (FAILED(hr)) {
    delete object;
    object = nullptr;
  }
  if (phr) *phr = hr;
  return object;
}

class CFactoryTemplate {
 public:
  LPCWSTR m_Name;
  const CLSID *m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;  // not called by this layer
  const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;  // null: a COM class only

  BOOL IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid; }
  CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr) const { return m_lpfnNew(outer, phr); }
};

// The entry points' work, for a server's table.
HRESULT DShowDllGetClassObject(const CFactoryTemplate *templates, int count, REFCLSID clsid, REFIID riid,
                               void **ppv);
HRESULT DShowDllCanUnloadNow();
// addressInServer: any address inside the server library (names its path in the class keys).
HRESULT AMovieDllRegisterServer2(BOOL doRegister, const CFactoryTemplate *templates, int count,
                                 const void *addressInServer);
// Registers (or unregisters) one filter with the mapper in the legacy filter category.
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *setup, IFilterMapper2 *mapper, BOOL doRegister);

// Defines the four exports of a server over its g_Templates / g_cTemplates.
#define DSHOW_SERVER_EXPORTS()                                                                   \
  COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {               \
    return DShowDllGetClassObject(g_Templates, g_cTemplates, clsid, riid, ppv);                   \
  }                                                                                              \
  COM_EXPORT HRESULT DllCanUnloadNow() { return DShowDllCanUnloadNow(); }                        \
  COM_EXPORT HRESULT DllRegisterServer() {                                                       \
    return AMovieDllRegisterServer2(TRUE, g_Templates, g_cTemplates, &g_cTemplates);             \
  }                                                                                              \
  COM_EXPORT HRESULT DllUnregisterServer() {                                                     \
    return AMovieDllRegisterServer2(FALSE, g_Templates, g_cTemplates, &g_cTemplates);            \
  }
