/*
 * Implements BSTR strings, SAFEARRAYs and VARIANTs on task memory. A BSTR points just past a
 * four-byte length prefix in its block, so freeing and length queries step back to the block's
 * start. A safe array's descriptor records only dimensions, element size and ownership features.
 * TypeOf infers an element type from these, and CopyElement, ReleaseElement and ClearElements use
 * it to copy or release strings, interfaces and variants. Array variants lead VariantClear and
 * VariantCopy into the safe-array code, and VARIANT elements lead back into VariantCopy.
 */
#include "com/variant.h"

#include <cstring>
#include <limits>

// ---- BSTR ----------------------------------------------------------------------

namespace {

// The block: 4-byte byte length, the characters, a two-byte terminator.
BSTR AllocBytes(const void *data, UINT bytes) {
  // The limit keeps sizeof(DWORD) + bytes + sizeof(WCHAR) from wrapping around UINT.
  if (bytes > std::numeric_limits<UINT>::max() - 8) return nullptr;
  BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(sizeof(DWORD) + bytes + sizeof(WCHAR)));
  if (!block) return nullptr;
  DWORD length = bytes;
  std::memcpy(block, &length, sizeof(length));
  BYTE *text = block + sizeof(DWORD);
  // Without data the characters are zero-filled, giving a string of the requested length.
  if (data)
    std::memcpy(text, data, bytes);
  else
    std::memset(text, 0, bytes);
  // Two zero bytes terminate the text as a wide string even when bytes is odd.
  text[bytes] = 0;
  text[bytes + 1] = 0;
  // Callers get the address of the characters, not of the block; BlockOf undoes this offset.
  return reinterpret_cast<BSTR>(text);
}

BYTE *BlockOf(BSTR bstr) { return reinterpret_cast<BYTE *>(bstr) - sizeof(DWORD); }

}  // namespace

BSTR SysAllocString(const OLECHAR *text) {
  if (!text) return nullptr;
  // A null text gives a null BSTR rather than an empty one.
  return SysAllocStringLen(text, static_cast<UINT>(lstrlenW(text)));
}

BSTR SysAllocStringLen(const OLECHAR *text, UINT length) {
  // Dividing by the character size keeps the multiplication below within the limit AllocBytes
  // checks.
  if (length > (std::numeric_limits<UINT>::max() - 8) / sizeof(WCHAR)) return nullptr;
  return AllocBytes(text, length * static_cast<UINT>(sizeof(WCHAR)));
}

// The bytes are copied as given, so an odd count makes a string whose SysStringLen rounds down.
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes) { return AllocBytes(data, bytes); }

INT SysReAllocString(BSTR *bstr, const OLECHAR *text) {
  if (!bstr) return FALSE;
  BSTR copy = SysAllocString(text);
  // A null text is not a failure: the old string is freed and *bstr becomes null.
  if (!copy && text) return FALSE;
  SysFreeString(*bstr);
  *bstr = copy;
  return TRUE;
}

INT SysReAllocStringLen(BSTR *bstr, const OLECHAR *text, UINT length) {
  if (!bstr) return FALSE;
  // A null text with a nonzero length yields a zero-filled string of that length.
  BSTR copy = SysAllocStringLen(text, length);
  if (!copy) return FALSE;
  SysFreeString(*bstr);
  *bstr = copy;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) CoTaskMemFree(BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  DWORD length = 0;
  std::memcpy(&length, BlockOf(bstr), sizeof(length));
  return length;
}

// Odd byte lengths round down: 5 bytes give 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(WCHAR); }

// ---- SAFEARRAY -------------------------------------------------------------------

namespace {

// Zero marks a type that cannot be stored in an array; SafeArrayCreate rejects it.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
      return sizeof(IUnknown *);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// Only the three owning types get a feature bit; TypeOf and ClearElements depend on it.
USHORT FeaturesOf(VARTYPE vt) {
  USHORT features = 0;
  if (vt == VT_BSTR) features |= FADF_BSTR;
  if (vt == VT_UNKNOWN) features |= FADF_UNKNOWN;
  if (vt == VT_VARIANT) features |= FADF_VARIANT;
  return features;
}

// The descriptor keeps no element type; the features name the types whose
// elements own something, the element size the rest.
VARTYPE TypeOf(const SAFEARRAY *array) {
  if (array->fFeatures & FADF_BSTR) return VT_BSTR;
  if (array->fFeatures & FADF_UNKNOWN) return VT_UNKNOWN;
  if (array->fFeatures & FADF_VARIANT) return VT_VARIANT;
  // Without an owning feature only the width is known, so one type of that width is reported;
  // every other size reports VT_I8.
  switch (array->cbElements) {
    case 1: return VT_UI1;
    case 2: return VT_I2;
    case 4: return VT_I4;
    default: return VT_I8;
  }
}

// Element count over all dimensions; false on overflow.
bool CountElements(UINT dims, const SAFEARRAYBOUND *bounds, ULONG elementSize, size_t *count) {
  size_t n = 1;
  for (UINT i = 0; i < dims; ++i) {
    // A zero count needs no division check and makes the total zero. Example: bounds of 3 and 4
    // with 4-byte elements give n = 12, and 12 * 4 is then known to fit.
    if (bounds[i].cElements && n > std::numeric_limits<size_t>::max() / bounds[i].cElements) return false;
    n *= bounds[i].cElements;
  }
  if (elementSize && n > std::numeric_limits<size_t>::max() / elementSize) return false;
  *count = n;
  return true;
}

size_t ElementCount(SAFEARRAY *array) {
  size_t n = 0;
  // The overflow result is ignored; on overflow n stays 0, so nothing is visited.
  CountElements(array->cDims, array->rgsabound, array->cbElements, &n);
  return n;
}

void ClearElements(SAFEARRAY *array) {
  size_t n = ElementCount(array);
  if (!array->pvData) return;
  if (array->fFeatures & FADF_BSTR) {
    BSTR *items = static_cast<BSTR *>(array->pvData);
    // Each freed slot is reset to null, so a second clear finds nothing to free.
    for (size_t i = 0; i < n; ++i) SysFreeString(items[i]), items[i] = nullptr;
  } else if (array->fFeatures & FADF_UNKNOWN) {
    IUnknown **items = static_cast<IUnknown **>(array->pvData);
    for (size_t i = 0; i < n; ++i)
      if (items[i]) items[i]->Release(), items[i] = nullptr;
  } else if (array->fFeatures & FADF_VARIANT) {
    VARIANT *items = static_cast<VARIANT *>(array->pvData);
    for (size_t i = 0; i < n; ++i) VariantClear(&items[i]);
  }
}

// Offset of an element in the data, or false when an index is out of bounds.
// The last index varies fastest; the descriptor keeps its bounds in reverse.
bool ElementOffset(SAFEARRAY *array, const LONG *indices, size_t *offset) {
  size_t index = 0;
  for (UINT d = 0; d < array->cDims; ++d) {
    // Example: caller bounds {3, lower 0} and {4, lower 1} with indices {2, 3}: d = 0 gives index
    // 2, d = 1 gives 2 * 4 + (3 - 1) = 10, an offset of 10 elements.
    const SAFEARRAYBOUND &bound = array->rgsabound[array->cDims - 1 - d];
    // LONGLONG keeps the subtraction from overflowing for extreme lower bounds.
    LONGLONG i = static_cast<LONGLONG>(indices[d]) - bound.lLbound;
    if (i < 0 || i >= static_cast<LONGLONG>(bound.cElements)) return false;
    index = index * bound.cElements + static_cast<size_t>(i);
  }
  *offset = index * array->cbElements;
  return true;
}

HRESULT CopyElement(VARTYPE vt, void *dst, const void *src) {
  switch (vt) {
    case VT_BSTR: {
      BSTR from = *static_cast<const BSTR *>(src);
      // Copying by byte length keeps embedded zeros and odd lengths exactly.
      BSTR copy = from ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(from), SysStringByteLen(from)) : nullptr;
      if (from && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR *>(dst) = copy;
      return S_OK;
    }
    case VT_UNKNOWN: {
      IUnknown *from = *static_cast<IUnknown *const *>(src);
      // The copy shares the object and takes its own reference.
      if (from) from->AddRef();
      *static_cast<IUnknown **>(dst) = from;
      return S_OK;
    }
    case VT_VARIANT:
      // dst is initialised first because VariantCopy clears its destination.
      VariantInit(static_cast<VARIANT *>(dst));
      return VariantCopy(static_cast<VARIANT *>(dst), static_cast<const VARIANT *>(src));
    default:
      std::memcpy(dst, src, ElementSize(vt) ? ElementSize(vt) : 8);
      return S_OK;
  }
}

void ReleaseElement(VARTYPE vt, void *element) {
  if (vt == VT_BSTR) SysFreeString(*static_cast<BSTR *>(element));
  if (vt == VT_UNKNOWN && *static_cast<IUnknown **>(element)) (*static_cast<IUnknown **>(element))->Release();
  if (vt == VT_VARIANT) VariantClear(static_cast<VARIANT *>(element));
}

}  // namespace

SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND *bounds) {
  ULONG size = ElementSize(vt);
  // cDims is a USHORT, so more than 0xFFFF dimensions cannot be recorded.
  if (!size || dims == 0 || dims > 0xFFFF || !bounds) return nullptr;
  size_t count = 0;
  if (!CountElements(dims, bounds, size, &count)) return nullptr;
  // Descriptor and data are two plain task-memory blocks, so any module's
  // SafeArrayDestroy can free them.
  size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  // The structure already holds one bound, so the descriptor adds dims - 1 more.
  SAFEARRAY *array = static_cast<SAFEARRAY *>(CoTaskMemAlloc(descriptor));
  if (!array) return nullptr;
  std::memset(array, 0, descriptor);
  array->cDims = static_cast<USHORT>(dims);
  array->fFeatures = FeaturesOf(vt);
  array->cbElements = size;
  // Stored in reverse of the caller's order, as the platform does.
  for (UINT i = 0; i < dims; ++i) array->rgsabound[i] = bounds[dims - 1 - i];
  array->pvData = CoTaskMemAlloc(count * size);
  if (!array->pvData) {
    CoTaskMemFree(array);
    return nullptr;
  }
  // Zeroed data means null strings and interfaces and VT_EMPTY variants, so destroying a fresh
  // array releases nothing per element.
  std::memset(array->pvData, 0, count * size);
  return array;
}

SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND bound{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY *array) {
  if (!array) return S_OK;
  // A locked array is left whole; nothing is freed.
  if (array->cLocks) return DISP_E_ARRAYISLOCKED;
  ClearElements(array);
  CoTaskMemFree(array->pvData);
  CoTaskMemFree(array);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY *array) {
  if (!array) return E_INVALIDARG;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY *array) {
  if (!array) return E_INVALIDARG;
  // Unlocking an unlocked array is refused rather than letting the count wrap.
  if (!array->cLocks) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data) {
  if (!array || !data) return E_INVALIDARG;
  // Access counts as a lock, so SafeArrayDestroy fails until SafeArrayUnaccessData.
  HRESULT hr = SafeArrayLock(array);
  *data = SUCCEEDED(hr) ? array->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY *array) { return SafeArrayUnlock(array); }

UINT SafeArrayGetDim(SAFEARRAY *array) { return array ? array->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY *array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY *array, UINT dim, LONG *lowerBound) {
  if (!array || !lowerBound) return E_INVALIDARG;
  // dim is one-based in the caller's order; reversed storage puts dimension 1 at rgsabound[cDims -
  // 1].
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  *lowerBound = array->rgsabound[array->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY *array, UINT dim, LONG *upperBound) {
  if (!array || !upperBound) return E_INVALIDARG;
  if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND &bound = array->rgsabound[array->cDims - dim];
  *upperBound = static_cast<LONG>(static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt) {
  if (!array || !vt) return E_INVALIDARG;
  *vt = TypeOf(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY *array, SAFEARRAY **copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  // A null source gives a null copy and success.
  if (!array) return S_OK;
  VARTYPE vt = TypeOf(array);
  SAFEARRAYBOUND bounds[64];
  if (array->cDims > 64) return E_INVALIDARG;
  // The stored bounds go back into caller order because SafeArrayCreate reverses them again.
  for (UINT i = 0; i < array->cDims; ++i) bounds[i] = array->rgsabound[array->cDims - 1 - i];
  SAFEARRAY *result = SafeArrayCreate(vt, array->cDims, bounds);
  if (!result) return E_OUTOFMEMORY;
  size_t n = ElementCount(array);
  BYTE *src = static_cast<BYTE *>(array->pvData);
  BYTE *dst = static_cast<BYTE *>(result->pvData);
  for (size_t i = 0; i < n; ++i) {
    HRESULT hr = CopyElement(vt, dst + i * array->cbElements, src + i * array->cbElements);
    // Elements not yet copied are still zero, so destroying the partial copy releases only what
    // was copied.
    if (FAILED(hr)) {
      SafeArrayDestroy(result);
      return hr;
    }
  }
  *copy = result;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY *array, const LONG *indices, void *value) {
  if (!array || !indices || !value) return E_INVALIDARG;
  size_t offset = 0;
  if (!ElementOffset(array, indices, &offset)) return DISP_E_BADINDEX;
  VARTYPE vt = TypeOf(array);
  void *element = static_cast<BYTE *>(array->pvData) + offset;
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_VARIANT) {
    // Copy first, so a failed copy leaves the old element in place.
    BYTE fresh[sizeof(VARIANT)];
    // For string and interface arrays value is the pointer itself, so its address is passed for
    // CopyElement to read; for VARIANT arrays value points to the variant. The buffer fits the
    // largest element, a VARIANT.
    HRESULT hr = CopyElement(vt, fresh, vt == VT_BSTR || vt == VT_UNKNOWN ? static_cast<void *>(&value) : value);
    if (FAILED(hr)) return hr;
    ReleaseElement(vt, element);
    std::memcpy(element, fresh, array->cbElements);
    return S_OK;
  }
  std::memcpy(element, value, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY *array, const LONG *indices, void *value) {
  if (!array || !indices || !value) return E_INVALIDARG;
  size_t offset = 0;
  if (!ElementOffset(array, indices, &offset)) return DISP_E_BADINDEX;
  // The caller receives its own copy (a new string, an added reference or a copied variant) and
  // must release it.
  return CopyElement(TypeOf(array), value, static_cast<BYTE *>(array->pvData) + offset);
}

// ---- VARIANT ------------------------------------------------------------------------

void VariantInit(VARIANT *v) {
  if (!v) return;
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT *v) {
  if (!v) return E_INVALIDARG;
  VARTYPE vt = v->vt;
  // A by-reference variant owns nothing, so it is only reset.
  if (vt & VT_BYREF) {
    VariantInit(v);
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    if (v->parray) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      // A locked array stops the clear and leaves the variant as it was.
      if (FAILED(hr)) return hr;
    }
  } else {
    switch (vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (v->punkVal) v->punkVal->Release();
        break;
      case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4:
      case VT_UI4: case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8:
      case VT_BOOL: case VT_ERROR: case VT_DATE: case VT_CY:
        break;
      default:
        // Unknown types are refused and the variant is left untouched.
        return DISP_E_BADVARTYPE;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT *dst, const VARIANT *src) {
  if (!dst || !src) return E_INVALIDARG;
  // Copying onto itself must stop here, since clearing dst would free src's contents.
  if (dst == src) return S_OK;
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) return hr;
  // The shallow copy then gets its own string, array or reference below; if that fails, dst stays
  // VT_EMPTY from the clear.
  VARIANT copy = *src;
  if (src->vt & VT_BYREF) {
    // A reference is copied as a reference.
  } else if (src->vt & VT_ARRAY) {
    hr = SafeArrayCopy(src->parray, &copy.parray);
    if (FAILED(hr)) return hr;
  } else if (src->vt == VT_BSTR) {
    if (src->bstrVal) {
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
  } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
    if (src->punkVal) src->punkVal->AddRef();
  }
  *dst = copy;
  return S_OK;
}
