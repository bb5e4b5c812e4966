#include "FilterRegistration.h"

#include <cstring>
#include <vector>

#include "com/com.h"
#include "dshow/uuids.h"
#include "dshow/variant.h"
#include "vcl/prompt.h"
#include "win32/registry.h"
#include "win32/win32.h"

HRESULT EnumerateCategory(REFCLSID category, IEnumMoniker **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void **>(&devices));
  if (FAILED(hr)) return hr;
  return devices->CreateClassEnumerator(category, out, 0);
}

HRESULT ReadFilterData(IPropertyBag *bag, FilterRecord *record) {
  if (!bag || !record) return E_POINTER;
  *record = FilterRecord{};
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_UI1;
  HRESULT hr = bag->Read(u"FilterData", &value, nullptr);
  if (FAILED(hr)) return hr;
  if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray) {
    VariantClear(&value);
    return E_FAIL;
  }
  void *data = nullptr;
  hr = SafeArrayAccessData(value.parray, &data);
  if (SUCCEEDED(hr)) {
    hr = DecodeFilterData(static_cast<const BYTE *>(data), value.parray->rgsabound[0].cElements, record);
    SafeArrayUnaccessData(value.parray);
  }
  VariantClear(&value);
  return hr;
}

HRESULT WriteFilterData(IPropertyBag *bag, const FilterRecord &record) {
  if (!bag) return E_POINTER;
  const std::vector<BYTE> blob = EncodeFilterData(record);
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(blob.size()));
  if (!array) {
    vcl::Prompts().MessageBox(nullptr, "Couldn't create SAFEARRAY\n", "Error", MB_OK);
    return E_FAIL;
  }
  void *data = nullptr;
  HRESULT hr = SafeArrayAccessData(array, &data);
  if (SUCCEEDED(hr)) {
    std::memcpy(data, blob.data(), blob.size());
    SafeArrayUnaccessData(array);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = array;
    hr = bag->Write(u"FilterData", &value);
    VariantClear(&value);  // destroys the array
  } else {
    SafeArrayDestroy(array);
  }
  return hr;
}

HRESULT SetFilterMerit(REFCLSID clsid, DWORD merit) {
  CComPtr<IEnumMoniker> monikers;
  HRESULT hr = EnumerateCategory(CLSID_LegacyAmFilterCategory, &monikers);
  if (hr != S_OK || !monikers) return FAILED(hr) ? hr : E_FAIL;
  for (;;) {
    CComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, &moniker, &fetched) != S_OK || !moniker) break;
    CComPtr<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag));
    if (FAILED(hr) || !bag) continue;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    hr = bag->Read(u"CLSID", &value, nullptr);
    CLSID found = GUID_NULL;
    const bool match = SUCCEEDED(hr) && value.vt == VT_BSTR && value.bstrVal &&
                       SUCCEEDED(CLSIDFromString(value.bstrVal, &found)) && found == clsid;
    VariantClear(&value);
    if (!match) continue;
    FilterRecord record;
    hr = ReadFilterData(bag, &record);
    if (SUCCEEDED(hr)) {
      record.merit = merit;
      hr = WriteFilterData(bag, record);
    }
    break;
  }
  return hr;
}

std::u16string GetFilterFilePath(REFCLSID clsid) {
  OLECHAR text[64] = {};
  if (StringFromGUID2(clsid, text, 64) <= 0) return {};
  const std::u16string path = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  DWORD type = 0, bytes = 0;
  std::u16string result;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= 2) {
    std::u16string buffer(bytes / 2, u'\0');
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &bytes) ==
        ERROR_SUCCESS) {
      buffer.resize(bytes / 2);
      while (!buffer.empty() && buffer.back() == u'\0') buffer.pop_back();
      result = buffer;
    }
  }
  RegCloseKey(key);
  return result;
}
