// A filter's registration in the legacy filter category: its "FilterData"
// record (version 2, the layout the filter mapper writes) read from and
// written back to the moniker's property bag, and the merit change.
//
// "FilterData" (little-endian 32-bit words, offsets from the blob's start):
//   header      version (2), merit, pin count, 0
//   per pin     '0'+i 'p' 'i' '3', flags, instances, type count, medium
//               count, category present (0/1), [category offset],
//               per type: '0'+j 't' 'y' '3', 0, major offset, subtype offset,
//               per medium: medium offset
//   data area   the GUIDs and 24-byte mediums, each distinct value once
#pragma once

#include <vector>

#include "dshow/interfaces.h"

struct TFilterPinData {
  DWORD flags = 0;
  DWORD instances = 0;
  std::vector<std::pair<GUID, GUID>> types;  // (major type, subtype)
  std::vector<REGPINMEDIUM> mediums;
  bool hasCategory = false;
  GUID category = GUID_NULL;
};

struct TFilterData {
  DWORD version = 0;
  DWORD merit = 0;
  std::vector<TFilterPinData> pins;
};

// The system device enumerator's class enumerator for the category; its
// error is the answer (S_FALSE and null for an empty category).
HRESULT EnumerateCategory(REFCLSID category, IEnumMoniker **out);

// Decodes a "FilterData" blob. E_FAIL (record zeroed) for another version;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) (record zeroed) for a blob whose
// counts or offsets reach past its end.
HRESULT DecodeFilterData(const BYTE *data, size_t size, TFilterData *record);
// The blob of a record: every GUID and medium goes into the data area unless
// the same bytes are there already (searched at every byte offset).
std::vector<BYTE> EncodeFilterData(const TFilterData &record);

// "FilterData" of the bag (VT_ARRAY | VT_UI1).
HRESULT ReadFilterData(IPropertyBag *bag, TFilterData *record);
HRESULT WriteFilterData(IPropertyBag *bag, const TFilterData &record);
// The merit of the first registration in the legacy category whose "CLSID"
// is clsid; the last HRESULT (also when no filter matched).
HRESULT SetFilterMerit(REFCLSID clsid, DWORD merit);

// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 default value; empty when missing.
std::u16string GetFilterFilePath(REFCLSID clsid);
