// Test registrations in the legacy filter category: a few filters with
// pins, types, mediums and categories, registered through the mapper.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FilterRegistration.h"
#include "com/com.h"
#include "servers.h"
#include "dshow/uuids.h"
#include "win32/win32.h"

namespace meritcheck_test {

// Registers the library through the shared test helper and passes its result on, so callers can
// assert S_OK.
inline HRESULT RegisterQuartzite() { return trellant::test::RegisterServer("Quartzite.so"); }

// Filters of nobody's library: they cannot be created, so the list shows
// them whatever their pins.
constexpr GUID kFilterA = {0x7E1A0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
constexpr GUID kFilterZero = {0x7E1A0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
constexpr GUID kFilterHighBit = {0x7E1A0003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};
constexpr GUID kFilterOld = {0x7E1A0004, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x04}};
constexpr GUID kUnknownType = {0x7E1A00FF, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0xFF}};
constexpr GUID kMpeg2Splitter = {0x3AE86B20, 0x7BE8, 0x11D1, {0xAB, 0xE6, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};

// If CoCreateInstance fails, the EXPECT records a test failure and the returned pointer is empty.
inline CComPtr<IFilterMapper2> Mapper() {
  CComPtr<IFilterMapper2> mapper;
  EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                   reinterpret_cast<void **>(&mapper)));
  return mapper;
}

// A program-stream splitter: one input with three types (two MPEG streams
// and a type of nobody's), a medium and a category; one output.
inline HRESULT RegisterSplitter(REFCLSID clsid, const char16_t *name, DWORD merit) {
  // The arrays and the medium are static, so the pointers that the REGFILTERPINS2 entries hold
  // stay valid after this function returns and on every later call.
  static const REGPINTYPES inTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM},
                                        {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
                                        {&MEDIATYPE_Stream, &kUnknownType}};
  static const REGPINTYPES outTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                         {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_VIDEO}};
  static const REGPINMEDIUM medium = {kUnknownType, 7, 9};
  // Input pin: flags 0, one instance, three types, one medium, category kUnknownType. Output pin:
  // output and many, zero instances, two types, no medium, no category. The tests read these
  // values back from the decoded record.
  static const REGFILTERPINS2 pins[] = {
      {0, 1, 3, inTypes, 1, &medium, &kUnknownType},
      {REG_PINFLAG_B_OUTPUT | REG_PINFLAG_B_MANY, 0, 2, outTypes, 0, nullptr, nullptr},
  };
  // Zero-initialised with dwVersion 2, so the mapper reads cPins2 and rgPins2 as the pin list.
  REGFILTER2 rf2{};
  rf2.dwVersion = 2;
  rf2.dwMerit = merit;
  rf2.cPins2 = 2;
  rf2.rgPins2 = pins;
  auto mapper = Mapper();
  // The old registration is removed first, with its result ignored, so each fixture SetUp starts
  // from a freshly written record even when an earlier test changed it.
  mapper->UnregisterFilter(nullptr, nullptr, clsid);
  return mapper->RegisterFilter(clsid, name, nullptr, nullptr, nullptr, &rf2);
}

// The raw "FilterData" bytes of a registration; empty when missing.
inline std::vector<BYTE> RawFilterData(IPropertyBag *bag) {
  // vt is set before Read to ask for a byte array. Bytes are copied only when Read succeeds and
  // returns an array; otherwise the result is empty, which callers treat as having no record.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_UI1;
  std::vector<BYTE> bytes;
  if (SUCCEEDED(bag->Read(u"FilterData", &value, nullptr)) && value.parray) {
    void *data = nullptr;
    SafeArrayAccessData(value.parray, &data);
    const BYTE *p = static_cast<const BYTE *>(data);
    // The length comes from the first dimension's element count, because the blob is a
    // one-dimensional byte array.
    bytes.assign(p, p + value.parray->rgsabound[0].cElements);
    SafeArrayUnaccessData(value.parray);
  }
  VariantClear(&value);
  return bytes;
}

inline HRESULT WriteRaw(IPropertyBag *bag, const std::vector<BYTE> &bytes) {
  // The bytes are copied into a new zero-based byte SAFEARRAY and written as "FilterData",
  // replacing the stored record. VariantClear then frees that array.
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void *data = nullptr;
  SafeArrayAccessData(array, &data);
  std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_UI1;
  value.parray = array;
  const HRESULT hr = bag->Write(u"FilterData", &value);
  VariantClear(&value);
  return hr;
}

// The property bag of the legacy-category registration of clsid.
inline CComPtr<IPropertyBag> BagOf(REFCLSID clsid) {
  // Walks every moniker in the legacy category and compares its "CLSID" string with clsid. It
  // returns an empty pointer when the category cannot be enumerated or the list ends without a
  // match.
  CComPtr<IEnumMoniker> monikers;
  if (EnumerateCategory(CLSID_LegacyAmFilterCategory, &monikers) != S_OK) return {};
  for (;;) {
    CComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, &moniker, &fetched) != S_OK) return {};
    CComPtr<IPropertyBag> bag;
    moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    CLSID found = GUID_NULL;
    if (bag && SUCCEEDED(bag->Read(u"CLSID", &value, nullptr))) CLSIDFromString(value.bstrVal, &found);
    VariantClear(&value);
    if (found == clsid) return bag;
  }
}

// Returns 0xDEADBEEF when no registration is found or its record cannot be read, so a missing
// record is not mistaken for a genuine merit of 0.
inline DWORD MeritOf(REFCLSID clsid) {
  FilterRecord record;
  auto bag = BagOf(clsid);
  if (!bag || FAILED(ReadFilterData(bag, &record))) return 0xDEADBEEF;
  return record.merit;
}

}  // namespace meritcheck_test
