/*
 * Converts filter registration data between REGFILTER2 structures, an in-memory FilterRecord and a
 * flat little-endian byte blob. FilterRecordFromRegFilter2 turns either REGFILTER2 version into a
 * FilterRecord. EncodeFilterData writes that record as a record section followed by a data area
 * holding the GUIDs and mediums, and DecodeFilterData reads such a blob back. Records refer to
 * data-area values by byte offsets counted from the start of the whole blob, so the record
 * section's size must be known before the first value is placed. Counts and offsets read during
 * decoding are checked against the blob size before use.
 */
#include "dshow/filterdata.h"

#include <cstring>

namespace {

// The header holds four DWORDs: format version 2, merit, pin count and a zero.
constexpr size_t kHeaderBytes = 16;
// A pin record holds a tag, flags, instance count, type count, medium count and a category flag. A
// 4-byte category offset follows only when that flag is set.
constexpr size_t kPinBytes = 24;  // without the category offset
// A type record holds a tag, a zero DWORD and the offsets of the major and minor type GUIDs.
constexpr size_t kTypeBytes = 16;
constexpr size_t kMediumBytes = 24;  // GUID, two words

void PutDword(std::vector<BYTE> *out, DWORD v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

void PutTag(std::vector<BYTE> *out, size_t index, char a, char b, char c) {
  // The index is written as a character offset from '0', so the first pin or type is tagged '0'.
  out->push_back(static_cast<BYTE>('0' + index));
  out->push_back(static_cast<BYTE>(a));
  out->push_back(static_cast<BYTE>(b));
  out->push_back(static_cast<BYTE>(c));
}

DWORD GetDword(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

// GUIDs are stored in their memory layout (Data1..3 little-endian).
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

// The data area: every value is searched for at any byte offset where it
// fits whole before it is appended.
class DataArea {
 public:
  // The base is the size of the record section, so the offsets returned count from the start of
  // the blob.
  explicit DataArea(size_t base) : base_(base) {}
  // Returns the blob offset of the first earlier occurrence of the bytes, or else appends them. A
  // match may straddle two earlier values, since only the bytes matter. A GUID used by many pins
  // is stored once.
  DWORD Place(const BYTE *value, size_t size) {
    for (size_t at = 0; at + size <= bytes_.size(); ++at)
      if (std::memcmp(bytes_.data() + at, value, size) == 0) return static_cast<DWORD>(base_ + at);
    size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), value, value + size);
    return static_cast<DWORD>(base_ + at);
  }
  DWORD PlaceGuid(const GUID &g) {
    BYTE b[16];
    GuidBytes(g, b);
    return Place(b, sizeof(b));
  }
  DWORD PlaceMedium(const REGPINMEDIUM &m) {
    BYTE b[kMediumBytes];
    GuidBytes(m.clsMedium, b);
    // dw1 goes at bytes 16 to 19 and dw2 at 20 to 23, both little-endian, which is where
    // DecodeFilterData reads them.
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<BYTE>(m.dw1 >> (8 * i));
    for (int i = 0; i < 4; ++i) b[20 + i] = static_cast<BYTE>(m.dw2 >> (8 * i));
    return Place(b, sizeof(b));
  }
  const std::vector<BYTE> &bytes() const { return bytes_; }

 private:
  size_t base_;
  std::vector<BYTE> bytes_;
};

}  // namespace

HRESULT FilterRecordFromRegFilter2(const REGFILTER2 &rf2, FilterRecord *record) {
  if (!record) return E_POINTER;
  // The result is built apart and copied out only on success, so any E_INVALIDARG leaves the
  // caller's record untouched.
  FilterRecord r;
  r.version = 2;
  r.merit = rf2.dwMerit;
  if (rf2.dwVersion == 1) {
    if (rf2.cPins && !rf2.rgPins) return E_INVALIDARG;
    for (ULONG i = 0; i < rf2.cPins; ++i) {
      const REGFILTERPINS &p = rf2.rgPins[i];
      FilterPinRecord pin;
      // Version 1 pins carry only flags and types. Instances, mediums and a category come only
      // from version 2.
      pin.flags = (p.bZero ? REG_PINFLAG_B_ZERO : 0) | (p.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                  (p.bMany ? REG_PINFLAG_B_MANY : 0) | (p.bOutput ? REG_PINFLAG_B_OUTPUT : 0);
      if (p.nMediaTypes && !p.lpMediaType) return E_INVALIDARG;
      for (UINT t = 0; t < p.nMediaTypes; ++t) {
        const REGPINTYPES &type = p.lpMediaType[t];
        // A null major or minor type pointer is recorded as GUID_NULL.
        pin.types.emplace_back(type.clsMajorType ? *type.clsMajorType : GUID_NULL,
                               type.clsMinorType ? *type.clsMinorType : GUID_NULL);
      }
      r.pins.push_back(std::move(pin));
    }
  } else if (rf2.dwVersion == 2) {
    if (rf2.cPins2 && !rf2.rgPins2) return E_INVALIDARG;
    for (ULONG i = 0; i < rf2.cPins2; ++i) {
      const REGFILTERPINS2 &p = rf2.rgPins2[i];
      FilterPinRecord pin;
      pin.flags = p.dwFlags;
      pin.instances = p.cInstances;
      if ((p.nMediaTypes && !p.lpMediaType) || (p.nMediums && !p.lpMedium)) return E_INVALIDARG;
      for (UINT t = 0; t < p.nMediaTypes; ++t) {
        const REGPINTYPES &type = p.lpMediaType[t];
        pin.types.emplace_back(type.clsMajorType ? *type.clsMajorType : GUID_NULL,
                               type.clsMinorType ? *type.clsMinorType : GUID_NULL);
      }
      pin.mediums.assign(p.lpMedium, p.lpMedium + p.nMediums);
      if (p.clsPinCategory) {
        pin.hasCategory = true;
        pin.category = *p.clsPinCategory;
      }
      r.pins.push_back(std::move(pin));
    }
  } else {
    return E_INVALIDARG;
  }
  *record = std::move(r);
  return S_OK;
}

std::vector<BYTE> EncodeFilterData(const FilterRecord &record) {
  // The record section is sized first because every offset points past it. One pin with no
  // category, one type and no mediums gives 16 + 24 + 16 = 56, so its major GUID lands at 56 and a
  // different minor GUID at 72.
  size_t recordsSize = kHeaderBytes;
  for (const FilterPinRecord &pin : record.pins)
    recordsSize += kPinBytes + (pin.hasCategory ? 4 : 0) + pin.types.size() * kTypeBytes + pin.mediums.size() * 4;

  std::vector<BYTE> out;
  out.reserve(recordsSize + 64);
  DataArea data(recordsSize);
  PutDword(&out, 2);
  PutDword(&out, record.merit);
  PutDword(&out, static_cast<DWORD>(record.pins.size()));
  PutDword(&out, 0);
  for (size_t i = 0; i < record.pins.size(); ++i) {
    const FilterPinRecord &pin = record.pins[i];
    PutTag(&out, i, 'p', 'i', '3');
    PutDword(&out, pin.flags);
    PutDword(&out, pin.instances);
    PutDword(&out, static_cast<DWORD>(pin.types.size()));
    PutDword(&out, static_cast<DWORD>(pin.mediums.size()));
    PutDword(&out, pin.hasCategory ? 1 : 0);
    // The category offset follows the pin fields directly, where the decoder looks for it when the
    // flag is nonzero.
    if (pin.hasCategory) PutDword(&out, data.PlaceGuid(pin.category));
    for (size_t t = 0; t < pin.types.size(); ++t) {
      PutTag(&out, t, 't', 'y', '3');
      PutDword(&out, 0);
      PutDword(&out, data.PlaceGuid(pin.types[t].first));
      PutDword(&out, data.PlaceGuid(pin.types[t].second));
    }
    // Each medium is written as a 4-byte offset to its 24-byte value in the data area.
    for (const REGPINMEDIUM &medium : pin.mediums) PutDword(&out, data.PlaceMedium(medium));
  }
  // The data area starts exactly at recordsSize, so every offset computed above is correct.
  out.insert(out.end(), data.bytes().begin(), data.bytes().end());
  return out;
}

HRESULT DecodeFilterData(const BYTE *data, size_t size, FilterRecord *record) {
  if (!record) return E_POINTER;
  *record = FilterRecord{};
  const HRESULT corrupt = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (!data || size < kHeaderBytes) return corrupt;
  // A readable blob with another format version gives E_FAIL, not the corrupt-data code.
  if (GetDword(data) != 2) return E_FAIL;
  FilterRecord r;
  r.version = 2;
  r.merit = GetDword(data + 4);
  const DWORD pinCount = GetDword(data + 8);
  size_t at = kHeaderBytes;
  // The check at <= size comes first so that size - at cannot wrap.
  auto need = [&](size_t bytes) { return at <= size && size - at >= bytes; };
  auto guidAt = [&](DWORD offset, GUID *g) {
    // The bound is checked by subtraction, so an offset near the DWORD maximum cannot wrap past
    // it. An offset may point anywhere in the blob.
    if (offset > size || size - offset < 16) return false;
    *g = GuidFrom(data + offset);
    return true;
  };
  // Each pin needs at least 24 bytes, so a larger count cannot fit and is rejected before the loop
  // starts.
  if (pinCount > size / kPinBytes) return corrupt;
  for (DWORD i = 0; i < pinCount; ++i) {
    if (!need(kPinBytes)) return corrupt;
    FilterPinRecord pin;
    // The tag at the start of each pin record is skipped and not checked.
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
    // Type and medium counts get the same size bound as the pin count before their loops run.
    if (types > size / kTypeBytes || mediums > size / 4) return corrupt;
    for (DWORD t = 0; t < types; ++t) {
      if (!need(kTypeBytes)) return corrupt;
      GUID major, minor;
      // The type's tag and zero DWORD are skipped, and its GUID offsets are read from bytes 8 and
      // 12.
      if (!guidAt(GetDword(data + at + 8), &major) || !guidAt(GetDword(data + at + 12), &minor)) return corrupt;
      pin.types.emplace_back(major, minor);
      at += kTypeBytes;
    }
    for (DWORD m = 0; m < mediums; ++m) {
      if (!need(4)) return corrupt;
      const DWORD offset = GetDword(data + at);
      if (offset > size || size - offset < kMediumBytes) return corrupt;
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
