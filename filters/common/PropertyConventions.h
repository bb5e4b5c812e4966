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
