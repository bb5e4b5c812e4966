#include "FilterRegistration.h"

#include <cstring>

#include "com/com.h"
#include "dshow/uuids.h"
#include "dshow/variant.h"
#include "vcl/prompt.h"
#include "win32/registry.h"
#include "win32/win32.h"

namespace {

constexpr size_t kHeaderBytes = 16;
constexpr size_t kPinBytes = 24;  // without the category offset
constexpr size_t kTypeBytes = 16;

DWORD GetDword(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
void PutDword(std::vector<BYTE> *out, DWORD v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}
void PutTag(std::vector<BYTE> *out, size_t index, char a, char b, char c) {
  out->push_back(static_cast<BYTE>('0' + index));
  out->push_back(static_cast<BYTE>(a));
  out->push_back(static_cast<BYTE>(b));
  out->push_back(static_cast<BYTE>(c));
}
void GuidBytes(const GUID &g, BYTE out[16]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(g.Data1 >> (8 * i));
  out[4] = static_cast<BYTE>(g.Data2);
  out[5] = static_cast<BYTE>(g.Data2 >> 8);
  out[6] = static_cast<BYTE>(g.Data3);
  out[7] = static_cast<BYTE>(g.Data3 >> 8);
  std::memcpy(out + 8, g.Data4, 8);
}
GUID GuidFrom(const BYTE *p) {
  GUID g;
  g.Data1 = GetDword(p);
  g.Data2 = static_cast<uint16_t>(p[4] | (p[5] << 8));
  g.Data3 = static_cast<uint16_t>(p[6] | (p[7] << 8));
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

// The data area: a value already stored (at any byte offset) is shared.
class TDataArea {
 public:
  explicit TDataArea(size_t base) : m_base(base) {}
  DWORD Place(const BYTE *value, size_t size) {
    for (size_t at = 0; at + size <= m_bytes.size(); ++at)
      if (std::memcmp(m_bytes.data() + at, value, size) == 0) return static_cast<DWORD>(m_base + at);
    const size_t at = m_bytes.size();
    m_bytes.insert(m_bytes.end(), value, value + size);
    return static_cast<DWORD>(m_base + at);
  }
  DWORD PlaceGuid(const GUID &g) {
    BYTE b[16];
    GuidBytes(g, b);
    return Place(b, sizeof(b));
  }
  DWORD PlaceMedium(const REGPINMEDIUM &m) {
    BYTE b[24];
    GuidBytes(m.clsMedium, b);
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<BYTE>(m.dw1 >> (8 * i));
    for (int i = 0; i < 4; ++i) b[20 + i] = static_cast<BYTE>(m.dw2 >> (8 * i));
    return Place(b, sizeof(b));
  }
  const std::vector<BYTE> &Bytes() const { return m_bytes; }

 private:
  size_t m_base;
  std::vector<BYTE> m_bytes;
};

}  // namespace

HRESULT EnumerateCategory(REFCLSID category, IEnumMoniker **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComPtr<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void **>(&devices));
  if (FAILED(hr)) return hr;
  return devices->CreateClassEnumerator(category, out, 0);
}

HRESULT DecodeFilterData(const BYTE *data, size_t size, TFilterData *record) {
  if (!record) return E_POINTER;
  *record = TFilterData{};
  const HRESULT corrupt = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (!data || size < kHeaderBytes) return corrupt;
  if (GetDword(data) != 2) return E_FAIL;
  TFilterData r;
  r.version = 2;
  r.merit = GetDword(data + 4);
  const DWORD pinCount = GetDword(data + 8);
  size_t at = kHeaderBytes;
  auto need = [&](size_t bytes) { return at <= size && size - at >= bytes; };
  auto guidAt = [&](DWORD offset, GUID *g) {
    if (offset > size || size - offset < 16) return false;
    *g = GuidFrom(data + offset);
    return true;
  };
  if (pinCount > size / kPinBytes) return corrupt;
  for (DWORD i = 0; i < pinCount; ++i) {
    if (!need(kPinBytes)) return corrupt;
    TFilterPinData pin;
    pin.flags = GetDword(data + at + 4);
    pin.instances = GetDword(data + at + 8);
    const DWORD types = GetDword(data + at + 12);
    const DWORD mediums = GetDword(data + at + 16);
    pin.hasCategory = GetDword(data + at + 20) != 0;
    at += kPinBytes;
    if (pin.hasCategory) {
      if (!need(4) || !guidAt(GetDword(data + at), &pin.category)) return corrupt;
      at += 4;
    }
    if (types > size / kTypeBytes || mediums > size / 4) return corrupt;
    for (DWORD t = 0; t < types; ++t) {
      if (!need(kTypeBytes)) return corrupt;
      GUID major, minor;
      if (!guidAt(GetDword(data + at + 8), &major) || !guidAt(GetDword(data + at + 12), &minor)) return corrupt;
      pin.types.emplace_back(major, minor);
      at += kTypeBytes;
    }
    for (DWORD m = 0; m < mediums; ++m) {
      if (!need(4)) return corrupt;
      const DWORD offset = GetDword(data + at);
      if (offset > size || size - offset < sizeof(REGPINMEDIUM)) return corrupt;
      REGPINMEDIUM medium;
      medium.clsMedium = GuidFrom(data + offset);
      medium.dw1 = GetDword(data + offset + 16);
      medium.dw2 = GetDword(data + offset + 20);
      pin.mediums.push_back(medium);
      at += 4;
    }
    r.pins.push_back(std::move(pin));
  }
  *record = std::move(r);
  return S_OK;
}

std::vector<BYTE> EncodeFilterData(const TFilterData &record) {
  size_t recordsSize = kHeaderBytes;
  for (const TFilterPinData &pin : record.pins)
    recordsSize += kPinBytes + (pin.hasCategory ? 4 : 0) + pin.types.size() * kTypeBytes + pin.mediums.size() * 4;
  std::vector<BYTE> out;
  out.reserve(recordsSize + 64);
  TDataArea area(recordsSize);
  PutDword(&out, 2);
  PutDword(&out, record.merit);
  PutDword(&out, static_cast<DWORD>(record.pins.size()));
  PutDword(&out, 0);
  for (size_t i = 0; i < record.pins.size(); ++i) {
    const TFilterPinData &pin = record.pins[i];
    PutTag(&out, i, 'p', 'i', '3');
    PutDword(&out, pin.flags);
    PutDword(&out, pin.instances);
    PutDword(&out, static_cast<DWORD>(pin.types.size()));
    PutDword(&out, static_cast<DWORD>(pin.mediums.size()));
    PutDword(&out, pin.hasCategory ? 1 : 0);
    if (pin.hasCategory) PutDword(&out, area.PlaceGuid(pin.category));
    for (size_t t = 0; t < pin.types.size(); ++t) {
      PutTag(&out, t, 't', 'y', '3');
      PutDword(&out, 0);
      PutDword(&out, area.PlaceGuid(pin.types[t].first));
      PutDword(&out, area.PlaceGuid(pin.types[t].second));
    }
    for (const REGPINMEDIUM &medium : pin.mediums) PutDword(&out, area.PlaceMedium(medium));
  }
  out.insert(out.end(), area.Bytes().begin(), area.Bytes().end());
  return out;
}

HRESULT ReadFilterData(IPropertyBag *bag, TFilterData *record) {
  if (!bag || !record) return E_POINTER;
  *record = TFilterData{};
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

HRESULT WriteFilterData(IPropertyBag *bag, const TFilterData &record) {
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
    TFilterData record;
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
