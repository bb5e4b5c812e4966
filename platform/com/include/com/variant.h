// COM automation types: BSTR, VARIANT and SAFEARRAY.
//
// BSTR is laid out as on Windows: a WCHAR string preceded by a 4-byte byte
// length (without the terminator) and followed by a terminator, so that
// SysStringLen works on embedded zeros. All three types live in COM task
// memory: whatever one module allocates another may free. A SAFEARRAY is two
// blocks (descriptor, data) and keeps no element type of its own:
// SafeArrayGetVartype tells the owning types (BSTR, IUnknown, VARIANT) apart
// and names the others by their size (VT_UI1, VT_I2, VT_I4, VT_I8).
#pragma once

#include "com/com.h"

typedef WCHAR *BSTR;
typedef USHORT VARTYPE;
typedef SHORT VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;

#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

#define DISP_E_TYPEMISMATCH _HR(0x80020005)
#define DISP_E_BADVARTYPE _HR(0x80020008)
#define DISP_E_OVERFLOW _HR(0x8002000A)
#define DISP_E_BADINDEX _HR(0x8002000B)
#define DISP_E_ARRAYISLOCKED _HR(0x8002000D)

// ---- BSTR ----------------------------------------------------------------------
// SysAllocString(nullptr) and SysAllocStringLen(nullptr, n) follow Windows:
// the first gives nullptr, the second an uninitialised (here zeroed) string of n characters.
BSTR SysAllocString(const OLECHAR *text);
BSTR SysAllocStringLen(const OLECHAR *text, UINT length);
// `bytes` bytes copied from `data` (zeroed when null); the length in characters is bytes / 2.
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes);
// Replaces *bstr by a new copy of text; FALSE (and *bstr untouched) when out of memory.
INT SysReAllocString(BSTR *bstr, const OLECHAR *text);
INT SysReAllocStringLen(BSTR *bstr, const OLECHAR *text, UINT length);
void SysFreeString(BSTR bstr);
// Characters without the terminator; 0 for nullptr.
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// ---- SAFEARRAY -------------------------------------------------------------------
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];  // cDims bounds, the first dimension varying slowest as in COM
};
typedef SAFEARRAY *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT,
// VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_UNKNOWN,
// VT_VARIANT. The data is zeroed. nullptr for another type or no memory.
SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND *bounds);
SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
// Frees the elements (strings, references, variants) and the array.
// DISP_E_ARRAYISLOCKED while the data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY *array);
HRESULT SafeArrayLock(SAFEARRAY *array);
HRESULT SafeArrayUnlock(SAFEARRAY *array);
// Locks the array and returns its data; balance with SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY *array, void **data);
HRESULT SafeArrayUnaccessData(SAFEARRAY *array);
UINT SafeArrayGetDim(SAFEARRAY *array);
UINT SafeArrayGetElemsize(SAFEARRAY *array);
// `dim` counts from 1. DISP_E_BADINDEX for a dimension out of range.
HRESULT SafeArrayGetLBound(SAFEARRAY *array, UINT dim, LONG *lowerBound);
HRESULT SafeArrayGetUBound(SAFEARRAY *array, UINT dim, LONG *upperBound);
HRESULT SafeArrayGetVartype(SAFEARRAY *array, VARTYPE *vt);  // see the note at the top
// A deep copy (strings duplicated, references added, variants copied).
HRESULT SafeArrayCopy(SAFEARRAY *array, SAFEARRAY **copy);
// One element by its indices (one per dimension, first dimension first).
// Put copies strings and variants and adds references; Get likewise into *value.
HRESULT SafeArrayPutElement(SAFEARRAY *array, const LONG *indices, void *value);
HRESULT SafeArrayGetElement(SAFEARRAY *array, const LONG *indices, void *value);

// ---- VARIANT ------------------------------------------------------------------------
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    CHAR cVal;
    BYTE bVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown *punkVal;
    SAFEARRAY *parray;
    BYTE *pbVal;
    LONG *plVal;
    BSTR *pbstrVal;
    VARIANT *pvarVal;
    PVOID byref;
  };
};
typedef VARIANT VARIANTARG;
typedef VARIANT *LPVARIANT;

#define V_VT(v) ((v)->vt)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_UI1(v) ((v)->bVal)
#define V_ARRAY(v) ((v)->parray)
#define V_UNKNOWN(v) ((v)->punkVal)

void VariantInit(VARIANT *v);
// Frees what the variant owns (string, reference, array) and leaves it VT_EMPTY.
// DISP_E_BADVARTYPE for a type it does not know (the variant is left alone).
HRESULT VariantClear(VARIANT *v);
// Clears dst, then copies src into it deeply.
HRESULT VariantCopy(VARIANT *dst, const VARIANT *src);
