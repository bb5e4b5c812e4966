// The steps every IKsPropertySet handler of the private sets shares (see
// MpegControl.h for the conventions themselves):
//
//   HRESULT hr;
//   if (!BeginPropertyGet(sizeof(DWORD), pData, cbData, pcbReturned,
//                         PropertyGetMode::SizeQuery, E_POINTER, &hr))
//     return hr;                  // size query answered, or short buffer
//   *static_cast<DWORD *>(pData) = value;
//   return S_OK;
#pragma once

#include <cstring>
#include <string>

#include "win32/types.h"

enum class PropertyGetMode {
  SizeQuery,    // no buffer: the call is a size query and succeeds
  NoSizeQuery,  // no buffer: E_POINTER (after the size was written)
};

// Writes the size the property needs into *pcbReturned (when given), then
// decides: true when the caller should fill the buffer (it holds at least
// cbNeeded bytes); false with *phr set otherwise: S_OK for a size query,
// E_POINTER without a buffer when the id has no size query, shortBufferError
// for a buffer shorter than cbNeeded.
inline bool BeginPropertyGet(DWORD cbNeeded, const void *pData, DWORD cbData, DWORD *pcbReturned,
                             PropertyGetMode mode, HRESULT shortBufferError, HRESULT *phr) {
  if (pcbReturned) *pcbReturned = cbNeeded;
  if (!pData) {
    *phr = mode == PropertyGetMode::SizeQuery ? S_OK : E_POINTER;
    return false;
  }
  if (cbData < cbNeeded) {
    *phr = shortBufferError;
    return false;
  }
  *phr = S_OK;
  return true;
}

// A Set that needs at least cbNeeded bytes of data: S_OK, or error when the
// data pointer is missing or shorter.
inline HRESULT CheckPropertySetData(const void *pData, DWORD cbData, DWORD cbNeeded, HRESULT error) {
  return (pData && cbData >= cbNeeded) ? S_OK : error;
}

// A UTF-16 path handed in as property data: only the cb bytes the caller
// gave are read, and the path must end inside them. E_POINTER without data,
// E_INVALIDARG when no terminator lies within cb (a wrong size would
// otherwise name another file, or read past the caller's buffer).
inline HRESULT PathFromProperty(const void *data, DWORD cb, std::u16string *path) {
  if (!data || cb < sizeof(char16_t)) return E_POINTER;
  const BYTE *bytes = static_cast<const BYTE *>(data);
  path->clear();
  for (DWORD i = 0; i + sizeof(char16_t) <= cb; i += sizeof(char16_t)) {
    char16_t c;
    std::memcpy(&c, bytes + i, sizeof(c));
    if (c == 0) return path->empty() ? E_INVALIDARG : S_OK;
    path->push_back(c);
  }
  return E_INVALIDARG;
}
