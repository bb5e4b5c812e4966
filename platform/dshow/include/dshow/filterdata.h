// The "FilterData" value of a filter registration: a version 2 record
// (merit, pins, media types, mediums, pin categories) in the platform's
// binary layout, little-endian 32-bit words:
//
//   header        version (2), merit, pin count, 0
//   per pin       '0'+i 'p' 'i' '3', flags, instances, type count,
//                 medium count, category present (0/1), [category offset]
//                 per type: '0'+j 't' 'y' '3', 0, major offset, subtype offset
//                 per medium: medium offset
//   data area     the GUIDs and 24-byte mediums the records point at, each
//                 distinct value stored once (offsets count from byte 0)
//
// The filter mapper writes and matches these records; the program reads
// them back from a moniker's property bag to show and change merits. Blobs
// come from the registry, where anything may have written them, so every
// count and offset is checked against the blob before it is followed.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "dshow/interfaces.h"

struct FilterPinRecord {
  DWORD flags = 0;  // REG_PINFLAG_B_*
  DWORD instances = 0;
  std::vector<std::pair<GUID, GUID>> types;  // (major type, subtype)
  std::vector<REGPINMEDIUM> mediums;
  bool hasCategory = false;
  GUID category = GUID_NULL;
};

struct FilterRecord {
  DWORD version = 0;  // 2 once filled; 0 for a record that could not be read
  DWORD merit = 0;
  std::vector<FilterPinRecord> pins;
};

// A REGFILTER2 of version 1 or 2 as the equivalent version 2 record.
// E_INVALIDARG for another version or a count without its array.
HRESULT FilterRecordFromRegFilter2(const REGFILTER2 &rf2, FilterRecord *record);

// The blob of a record. Every GUID and medium goes into the data area unless
// the same bytes are there already (searched at every byte offset where the
// value fits whole).
std::vector<BYTE> EncodeFilterData(const FilterRecord &record);

// Decodes a blob; the record is zeroed (version 0) on failure. E_FAIL for a
// blob of another version, HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for one
// whose counts or offsets reach past its end.
HRESULT DecodeFilterData(const BYTE *data, size_t size, FilterRecord *record);
