// Quartzite's exports over the class-factory tables of its parts.
#include "quartzite.h"

#include "clock.h"
#include "fgm.h"
#include "registrations.h"

// Exposes the COM entry points of a server built from up to three class-factory tables: the
// graph's own, plus the weak stock and renderer tables when they are linked in. Class lookup and
// registration walk the tables in that order. Unregistration walks the same steps backwards and
// keeps going past failures. Category keys, and any extra stock registrations made through a
// private filter mapper, sit between and after the table steps.
const CFactoryTemplate g_GraphTemplates[] = {
    {u"Filter Graph", &CLSID_FilterGraph, quartzite::CFilterGraph::CreateInstance, nullptr, nullptr},
    {u"Filter Mapper2", &CLSID_FilterMapper2, quartzite::CreateFilterMapper, nullptr, nullptr},
    {u"System Device Enum", &CLSID_SystemDeviceEnum, quartzite::CreateSystemDeviceEnum, nullptr, nullptr},
    {u"System Clock", &CLSID_SystemClock, quartzite::CSystemClock::CreateInstance, nullptr, nullptr},
};
// Derived from the array, so a new template needs no second edit; its address is the last argument
// of every AMovieDllRegisterServer2 call.
const int g_cGraphTemplates = sizeof(g_GraphTemplates) / sizeof(g_GraphTemplates[0]);

namespace {

// The stock and renderer symbols are weak, so without that part the count's address is null; it is
// tested before the count is read, and an empty table counts as absent too.
bool HaveStock() { return &g_cStockTemplates != nullptr && g_StockTemplates != nullptr && g_cStockTemplates > 0; }
bool HaveRenderers() {
  return &g_cRendererTemplates != nullptr && g_RendererTemplates != nullptr && g_cRendererTemplates > 0;
}

// The categories the platform provides, with their merits: the compressor
// categories are never searched by Intelligent Connect.
struct Category {
  const CLSID *clsid;
  DWORD merit;
  LPCWSTR name;
};
const Category kCategories[] = {
    {&CLSID_LegacyAmFilterCategory, MERIT_NORMAL, u"DirectShow Filters"},
    {&CLSID_AudioCompressorCategory, MERIT_DO_NOT_USE, u"Audio Compressors"},
    {&CLSID_VideoCompressorCategory, MERIT_DO_NOT_USE, u"Video Compressors"},
    {&CLSID_AudioRendererCategory, MERIT_NORMAL, u"Audio Renderers"},
};

// Runs work on a filter mapper made for this call alone; the non-delegating AddRef/Release pair
// owns it, so it is destroyed on return even when creation or the IFilterMapper2 query failed.
HRESULT WithMapper(HRESULT (*work)(IFilterMapper2 *, BOOL), BOOL registering) {
  HRESULT hr = S_OK;
  CUnknown *object = quartzite::CreateFilterMapper(nullptr, &hr);
  if (!object) return E_OUTOFMEMORY;
  object->NonDelegatingAddRef();
  IFilterMapper2 *mapper = nullptr;
  if (SUCCEEDED(hr)) hr = object->NonDelegatingQueryInterface(IID_IFilterMapper2, reinterpret_cast<void **>(&mapper));
  if (SUCCEEDED(hr)) {
    hr = work(mapper, registering);
    mapper->Release();
  }
  object->NonDelegatingRelease();
  return hr;
}

}  // namespace

COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv) {
  HRESULT hr = DShowDllGetClassObject(g_GraphTemplates, g_cGraphTemplates, clsid, riid, ppv);
  // Only CLASS_E_CLASSNOTAVAILABLE passes the request on; a success or any other failure from an
  // earlier table is final.
  if (hr == CLASS_E_CLASSNOTAVAILABLE && HaveStock())
    hr = DShowDllGetClassObject(g_StockTemplates, g_cStockTemplates, clsid, riid, ppv);
  if (hr == CLASS_E_CLASSNOTAVAILABLE && HaveRenderers())
    hr = DShowDllGetClassObject(g_RendererTemplates, g_cRendererTemplates, clsid, riid, ppv);
  return hr;
}

COM_EXPORT HRESULT DllCanUnloadNow() { return DShowDllCanUnloadNow(); }

COM_EXPORT HRESULT DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE, g_GraphTemplates, g_cGraphTemplates, &g_cGraphTemplates);
  for (const Category &c : kCategories) {
    // After the first failure no further category is written, and each later step is skipped as
    // well.
    if (FAILED(hr)) break;
    hr = quartzite::WriteCategory(*c.clsid, c.merit, c.name);
  }
  if (SUCCEEDED(hr) && HaveStock())
    hr = AMovieDllRegisterServer2(TRUE, g_StockTemplates, g_cStockTemplates, &g_cGraphTemplates);
  if (SUCCEEDED(hr) && HaveRenderers())
    hr = AMovieDllRegisterServer2(TRUE, g_RendererTemplates, g_cRendererTemplates, &g_cGraphTemplates);
  // RegisterStockExtras is weak, so its address is null without the stock part; it runs last, once
  // the class and category keys exist.
  if (SUCCEEDED(hr) && RegisterStockExtras) hr = WithMapper(RegisterStockExtras, TRUE);
  return hr;
}

COM_EXPORT HRESULT DllUnregisterServer() {
  HRESULT result = S_OK;
  // Keeps only the first failure, so every removal step still runs and the earliest error is the
  // one reported.
  auto keep = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  };
  if (RegisterStockExtras) keep(WithMapper(RegisterStockExtras, FALSE));
  if (HaveRenderers())
    keep(AMovieDllRegisterServer2(FALSE, g_RendererTemplates, g_cRendererTemplates, &g_cGraphTemplates));
  if (HaveStock()) keep(AMovieDllRegisterServer2(FALSE, g_StockTemplates, g_cStockTemplates, &g_cGraphTemplates));
  for (const Category &c : kCategories) {
    std::u16string path = u"CLSID\\" + GuidToString(CLSID_ActiveMovieCategories) + u"\\Instance\\" + GuidToString(*c.clsid);
    LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    // A category key that is already gone does not count as a failure.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) keep(HRESULT_FROM_WIN32(static_cast<DWORD>(rc)));
  }
  keep(AMovieDllRegisterServer2(FALSE, g_GraphTemplates, g_cGraphTemplates, &g_cGraphTemplates));
  return result;
}
