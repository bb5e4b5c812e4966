// The system device enumerator, its monikers and their property bags.
#include <mutex>

#include "registrations.h"
#include "regutil.h"

namespace quartzite {

namespace {

// Maps ERROR_SUCCESS to S_OK and wraps any other registry code as an HRESULT.
HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

// Values of one registration key as VARIANTs: strings as VT_BSTR, binary data
// as VT_ARRAY | VT_UI1, DWORDs as VT_I4. The key is opened for every call,
// so a bag always sees what another process wrote last.
class CRegistryPropertyBag : public CUnknown, public IPropertyBag {
 public:
  explicit CRegistryPropertyBag(std::u16string path) : CUnknown(NAME("Registry property bag"), nullptr), path_(std::move(path)) {}
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IPropertyBag) return GetInterface(static_cast<IPropertyBag *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP Read(LPCOLESTR name, VARIANT *value, IErrorLog *) override {
    if (!name || !value) return E_POINTER;
    RegKey key;
    LONG rc = key.Open(path_);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    DWORD type = 0;
    std::vector<BYTE> raw;
    rc = key.ReadRaw(name, &type, &raw);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    // The caller's vt is the requested type. VT_EMPTY accepts whatever the registry type maps to,
    // and any other request must match that type or the call returns E_FAIL.
    VARTYPE wanted = value->vt;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        if (wanted != VT_EMPTY && wanted != VT_BSTR) return E_FAIL;
        std::u16string text;
        if (key.ReadString(name, &text) != ERROR_SUCCESS) return E_FAIL;
        BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!bstr) return E_OUTOFMEMORY;
        value->vt = VT_BSTR;
        value->bstrVal = bstr;
        return S_OK;
      }
      case REG_BINARY: {
        if (wanted != VT_EMPTY && wanted != (VT_ARRAY | VT_UI1)) return E_FAIL;
        // An empty binary value yields a zero-length array, and the copy is skipped.
        SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(raw.size()));
        if (!array) return E_OUTOFMEMORY;
        void *data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
          if (!raw.empty()) std::memcpy(data, raw.data(), raw.size());
          SafeArrayUnaccessData(array);
        }
        value->vt = VT_ARRAY | VT_UI1;
        value->parray = array;
        return S_OK;
      }
      case REG_DWORD: {
        // A DWORD value must be exactly four bytes long.
        if (raw.size() != sizeof(DWORD)) return E_FAIL;
        DWORD v;
        std::memcpy(&v, raw.data(), sizeof(v));
        if (wanted == VT_EMPTY || wanted == VT_I4) {
          value->vt = VT_I4;
          value->lVal = static_cast<LONG>(v);
        } else if (wanted == VT_UI4) {
          value->ulVal = v;
        } else {
          return E_FAIL;
        }
        return S_OK;
      }
      default:
        return E_FAIL;
    }
  }

  STDMETHODIMP Write(LPCOLESTR name, VARIANT *value) override {
    if (!name || !value) return E_POINTER;
    RegKey key;
    // Write creates the key when it is missing, while Read fails on a missing key.
    LONG rc = key.Create(path_);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    switch (value->vt) {
      case VT_BSTR: {
        // A null BSTR is written as an empty string.
        std::u16string text(value->bstrVal ? value->bstrVal : u"", SysStringLen(value->bstrVal));
        return FromWin32(key.WriteString(name, text));
      }
      case VT_ARRAY | VT_UI1: {
        SAFEARRAY *array = value->parray;
        // Only a one-dimensional array of one-byte elements is accepted, and all of its elements
        // are written.
        if (!array || SafeArrayGetDim(array) != 1 || array->cbElements != 1) return E_INVALIDARG;
        void *data = nullptr;
        HRESULT hr = SafeArrayAccessData(array, &data);
        if (FAILED(hr)) return hr;
        rc = key.WriteBinary(name, static_cast<const BYTE *>(data), array->rgsabound[0].cElements);
        SafeArrayUnaccessData(array);
        return FromWin32(rc);
      }
      case VT_I4:
      case VT_UI4:
      case VT_INT:
      case VT_UINT:
        // All four integer types store the same 32 bits, so a VT_I4 of -1 becomes the DWORD
        // 0xFFFFFFFF.
        return FromWin32(key.WriteDword(name, value->ulVal));
      default:
        return E_INVALIDARG;
    }
  }

 private:
  const std::u16string path_;
};

// Names one registered instance of a device category by the category CLSID and the instance key
// name. The registry is read only when the moniker is bound, so the instance may be gone by then.
class CDeviceMoniker : public CUnknown, public IMoniker {
 public:
  CDeviceMoniker(REFCLSID category, std::u16string instance)
      : CUnknown(NAME("Device moniker"), nullptr), category_(category), instance_(std::move(instance)) {}
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IMoniker) return GetInterface(static_cast<IMoniker *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP BindToObject(IBindCtx *, IMoniker *, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    RegKey key;
    LONG rc = key.Open(InstancePath(category_, instance_));
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    std::u16string text;
    CLSID clsid;
    // A missing or unparsable CLSID value in the instance key is reported as REGDB_E_CLASSNOTREG.
    if (key.ReadString(u"CLSID", &text) != ERROR_SUCCESS || !GuidFromString(text, &clsid)) return REGDB_E_CLASSNOTREG;
    key.Close();
    // The key is closed before creation. The object is created in-process with no outer unknown.
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }

  STDMETHODIMP BindToStorage(IBindCtx *, IMoniker *, REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only a property bag can be bound as storage, and IUnknown yields the same bag.
    if (riid != IID_IPropertyBag && riid != IID_IUnknown) return E_NOINTERFACE;
    std::u16string path = InstancePath(category_, instance_);
    RegKey key;
    // Opening the key here makes a missing instance fail now rather than on the first Read. The
    // bag reopens the key on every call.
    LONG rc = key.Open(path);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    CRegistryPropertyBag *bag = new CRegistryPropertyBag(path);
    // The temporary reference keeps the bag alive across the query and frees it if the query
    // fails. On success, the caller holds the only reference left.
    bag->NonDelegatingAddRef();
    HRESULT hr = bag->NonDelegatingQueryInterface(riid, ppv);
    bag->NonDelegatingRelease();
    return hr;
  }

  STDMETHODIMP GetDisplayName(IBindCtx *, IMoniker *, LPOLESTR *name) override {
    if (!name) return E_POINTER;
    std::u16string text = u"@device:sw:" + GuidToString(category_) + u"\\" + instance_;
    // The byte count includes the terminator. The caller frees the name with CoTaskMemFree.
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*name) return E_OUTOFMEMORY;
    std::memcpy(*name, text.c_str(), bytes);
    return S_OK;
  }

 private:
  const CLSID category_;
  const std::u16string instance_;
};

// Walks a fixed list of monikers held by CComPtr, with its mutex guarding the position.
class CEnumMonikers : public CUnknown, public IEnumMoniker {
 public:
  CEnumMonikers(std::vector<CComPtr<IMoniker>> items, size_t position)
      : CUnknown(NAME("Moniker enumerator"), nullptr), items_(std::move(items)), position_(position) {}
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IEnumMoniker) return GetInterface(static_cast<IEnumMoniker *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP Next(ULONG count, IMoniker **monikers, ULONG *fetched) override {
    if (!monikers) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(lock_);
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      monikers[n] = items_[position_++];
      // Each moniker handed out carries an added reference for the caller.
      monikers[n]->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    std::lock_guard<std::mutex> lock(lock_);
    // Skip stops at the end: with 3 items at position 2, Skip(4) moves to position 3 and returns
    // S_FALSE.
    size_t left = items_.size() - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    std::lock_guard<std::mutex> lock(lock_);
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumMoniker **ppEnum) override {
    if (!ppEnum) return E_POINTER;
    std::lock_guard<std::mutex> lock(lock_);
    // A clone shares the moniker objects but gets its own position, starting where the source
    // stands. Its single reference goes to the caller.
    CEnumMonikers *copy = new CEnumMonikers(items_, position_);
    copy->NonDelegatingAddRef();
    *ppEnum = copy;
    return S_OK;
  }

 private:
  std::mutex lock_;
  std::vector<CComPtr<IMoniker>> items_;
  size_t position_;
};

class CSystemDeviceEnum : public CUnknown, public ICreateDevEnum {
 public:
  CSystemDeviceEnum(LPUNKNOWN outer, HRESULT *phr) : CUnknown(NAME("System device enumerator"), outer, phr) {}
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_ICreateDevEnum) return GetInterface(static_cast<ICreateDevEnum *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP CreateClassEnumerator(REFCLSID category, IEnumMoniker **ppEnum, DWORD) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    RegKey key;
    // A missing category key, or one with no instances, returns S_FALSE with a null enumerator
    // rather than an error.
    if (key.Open(CategoryInstancesPath(category)) != ERROR_SUCCESS) return S_FALSE;
    std::vector<CComPtr<IMoniker>> monikers;
    // Each subkey name becomes one moniker, and a single failed moniker aborts the whole
    // enumeration.
    for (const std::u16string &instance : key.SubKeys()) {
      CComPtr<IMoniker> moniker;
      HRESULT hr = CreateDeviceMoniker(category, instance, &moniker);
      if (FAILED(hr)) return hr;
      monikers.push_back(moniker);
    }
    if (monikers.empty()) return S_FALSE;
    return CreateMonikerEnumerator(std::move(monikers), ppEnum);
  }
};

}  // namespace

HRESULT CreateDeviceMoniker(REFCLSID category, const std::u16string &instance, IMoniker **moniker) {
  if (!moniker) return E_POINTER;
  // The moniker comes back with one reference owned by the caller. It does not check that the
  // instance exists.
  CDeviceMoniker *object = new CDeviceMoniker(category, instance);
  object->NonDelegatingAddRef();
  *moniker = object;
  return S_OK;
}

HRESULT CreateMonikerEnumerator(std::vector<CComPtr<IMoniker>> monikers, IEnumMoniker **ppEnum) {
  if (!ppEnum) return E_POINTER;
  CEnumMonikers *object = new CEnumMonikers(std::move(monikers), 0);
  object->NonDelegatingAddRef();
  *ppEnum = object;
  return S_OK;
}

CUnknown *CreateSystemDeviceEnum(LPUNKNOWN outer, HRESULT *phr) {
  // Unlike CreateDeviceMoniker and CreateMonikerEnumerator, no reference is added here.
  CUnknown *object = new CSystemDeviceEnum(outer, phr);
  return object;
}

}  // namespace quartzite
