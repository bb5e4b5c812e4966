// Media-type helpers, CMediaType and 64-bit time arithmetic.
#include "dshow/cmediatype.h"
#include "dshow/reftime.h"

#include <cstring>

// Copies every field, then replaces the shallow pbFormat with a CoTaskMem copy of its own and
// takes a reference on pUnk, so dst can later be freed on its own with FreeMediaType.
HRESULT CopyMediaType(AM_MEDIA_TYPE *dst, const AM_MEDIA_TYPE *src) {
  if (!dst || !src) return E_POINTER;
  *dst = *src;
  if (src->cbFormat && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(src->cbFormat));
    if (!dst->pbFormat) {
      // The shallow copy holds src's pUnk without a reference; clearing it, and the size, leaves
      // dst in a state FreeMediaType can free without releasing what dst does not own.
      dst->cbFormat = 0;
      dst->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    // A size without a block, or a block without a size, is normalized to no format at all.
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
  }
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

// Only the owned parts are released; the GUIDs and sample fields stay, and a second call finds
// nothing left to free.
void FreeMediaType(AM_MEDIA_TYPE &mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// Allocated with CoTaskMemAlloc so that it pairs with DeleteMediaType; a null src makes
// CopyMediaType fail, and null is returned.
AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *src) {
  auto *mt = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  if (FAILED(CopyMediaType(mt, src))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

void DeleteMediaType(AM_MEDIA_TYPE *pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

const BITMAPINFOHEADER *GetBitmapInfoHeader(const AM_MEDIA_TYPE *mt) {
  if (!mt || !mt->pbFormat) return nullptr;
  if (mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_MPEGVideo) {
    if (mt->cbFormat < sizeof(VIDEOINFOHEADER)) return nullptr;
    return &reinterpret_cast<const VIDEOINFOHEADER *>(mt->pbFormat)->bmiHeader;
  }
  if (mt->formattype == FORMAT_VideoInfo2 || mt->formattype == FORMAT_MPEG2Video) {
    if (mt->cbFormat < sizeof(VIDEOINFOHEADER2)) return nullptr;
    return &reinterpret_cast<const VIDEOINFOHEADER2 *>(mt->pbFormat)->bmiHeader;
  }
  return nullptr;
}

// ---- Time arithmetic ---------------------------------------------------------------
LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG rounding) {
  __int128 product = static_cast<__int128>(a) * b;
  // The 128-bit product cannot overflow for any 64-bit inputs. Division by zero saturates toward
  // the product's sign, and a zero product gives MAX_TIME.
  if (c == 0) return product < 0 ? -MAX_TIME : MAX_TIME;
  // Rounding goes away from zero for negative results, as for positive ones.
  if ((product < 0) != (c < 0)) rounding = -rounding;
  // Example: a = -7, b = 1, c = 2, rounding = 1 gives (-7 - 1) / 2 = -4, the mirror of (7 + 1) / 2
  // = 4, because the division truncates toward zero; results beyond MAX_TIME clamp to it.
  __int128 q = (product + rounding) / c;
  if (q > MAX_TIME) return MAX_TIME;
  if (q < -MAX_TIME) return -MAX_TIME;
  return static_cast<LONGLONG>(q);
}

LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG rounding) { return llMulDiv(a, b, c, rounding); }

// ---- CMediaType -------------------------------------------------------------------------
CMediaType::CMediaType() : AM_MEDIA_TYPE() { InitMediaType(); }

CMediaType::CMediaType(const GUID *majorType) : AM_MEDIA_TYPE() {
  InitMediaType();
  if (majorType) majortype = *majorType;
}

// phr is written only on failure, so callers set it to S_OK beforehand in order to see success.
CMediaType::CMediaType(const AM_MEDIA_TYPE &mt, HRESULT *phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &mt);
  if (FAILED(hr) && phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType &mt, HRESULT *phr) : AM_MEDIA_TYPE() {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &mt);
  if (FAILED(hr) && phr) *phr = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &mt) {
  Set(mt);
  return *this;
}

CMediaType &CMediaType::operator=(const CMediaType &mt) {
  Set(mt);
  return *this;
}

// The sample-size fields and pUnk are not compared, and the format bytes are compared only when
// both sizes match.
bool CMediaType::operator==(const CMediaType &mt) const {
  return majortype == mt.majortype && subtype == mt.subtype && formattype == mt.formattype &&
         cbFormat == mt.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, mt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType &mt) { return Set(static_cast<const AM_MEDIA_TYPE &>(mt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE &mt) {
  // Without this check FreeMediaType would free the source's own format block before it is copied.
  if (&mt == this) return S_OK;
  FreeMediaType(*this);
  // On failure the GUIDs are already the source's, but the format is empty.
  return CopyMediaType(this, &mt);
}

void CMediaType::SetSampleSize(ULONG size) {
  // Zero means variable-size samples; lSampleSize then keeps its old value.
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

BOOL CMediaType::SetFormat(const BYTE *format, ULONG length) {
  if (!AllocFormatBuffer(length)) return FALSE;
  if (length) std::memcpy(pbFormat, format, length);
  return TRUE;
}

BYTE *CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  // The same length reuses the existing block with its old bytes. Otherwise the new block is
  // allocated before the old one is freed, so a failed allocation leaves the current format
  // intact.
  if (cbFormat == length && pbFormat) return pbFormat;
  BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = block;
  cbFormat = length;
  return block;
}

BYTE *CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  BYTE *block = static_cast<BYTE *>(CoTaskMemAlloc(length));
  if (!block) return nullptr;
  if (pbFormat) {
    // Keeps the common prefix: shrinking 16 bytes to 4 keeps the first 4, and growing 4 to 16
    // copies 4.
    std::memcpy(block, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  pbFormat = block;
  cbFormat = length;
  return block;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

void CMediaType::InitMediaType() {
  // Releases any format and pUnk before resetting, so it also works on a type already in use; the
  // defaults are fixed-size samples of size 1.
  FreeMediaType(*this);
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  formattype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

BOOL CMediaType::MatchesPartial(const CMediaType *partial) const {
  // A GUID_NULL field in partial matches anything. Format bytes are compared only when partial
  // names a format type, and then the sizes must be equal, so an 88-byte partial block never
  // matches a 72-byte one.
  if (partial->majortype != GUID_NULL && partial->majortype != majortype) return FALSE;
  if (partial->subtype != GUID_NULL && partial->subtype != subtype) return FALSE;
  if (partial->formattype != GUID_NULL) {
    if (partial->formattype != formattype) return FALSE;
    if (partial->cbFormat != cbFormat) return FALSE;
    if (cbFormat && std::memcmp(partial->pbFormat, pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}
