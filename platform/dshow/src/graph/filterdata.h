// The "FilterData" value of a filter registration: a version 2 record
// (merit, pins, media types, mediums, pin categories) in the platform's
// binary layout, little-endian:
//
//   header        version (2), merit, pin count, 0
//   per pin       '0'+i 'p' 'i' '3', flags, instances, type count,
//                 medium count, category present (0/1), [category offset]
//                 per type: '0'+j 't' 'y' '3', 0, major offset, subtype offset
//                 per medium: medium offset
//   data area     the GUIDs and 24-byte mediums the records point at, each
//                 distinct value stored once (offsets count from byte 0)
#pragma once

#include <vector>

#include "dshow/interfaces.h"

namespace quartzite {

struct FilterPinRecord {
  DWORD flags = 0;  // REG_PINFLAG_B_*
  DWORD instances = 0;
  std::vector<std::pair<GUID, GUID>> types;  // (major, subtype)
  std::vector<REGPINMEDIUM> mediums;
  bool hasCategory = false;
  GUID category = GUID_NULL;
};

struct FilterRecord {
  DWORD version = 2;
  DWORD merit = 0;
  std::vector<FilterPinRecord> pins;
};

// A version 1 description becomes the equivalent version 2 record.
// E_INVALIDARG for another version or missing arrays.
HRESULT FilterRecordFromRegFilter2(const REGFILTER2 &rf2, FilterRecord *record);

std::vector<BYTE> EncodeFilterData(const FilterRecord &record);

// E_FAIL for a blob of another version (record zeroed), HRESULT_FROM_WIN32(
// ERROR_INVALID_DATA) for one whose counts or offsets do not fit its size.
HRESULT DecodeFilterData(const BYTE *data, size_t size, FilterRecord *record);

}  // namespace quartzite
