// A filter's registration in the legacy filter category: its "FilterData"
// record (dshow/filterdata.h, the layout the filter mapper writes) read from
// and written back to the moniker's property bag, and the merit change.
#pragma once

#include <string>

#include "dshow/filterdata.h"
#include "dshow/interfaces.h"

// The system device enumerator's class enumerator for the category; its
// error is the answer (S_FALSE and null for an empty category).
HRESULT EnumerateCategory(REFCLSID category, IEnumMoniker **out);

// "FilterData" of the bag (VT_ARRAY | VT_UI1). Reading zeroes the record
// (version 0) first; DecodeFilterData's errors for a foreign or corrupt blob.
HRESULT ReadFilterData(IPropertyBag *bag, FilterRecord *record);
HRESULT WriteFilterData(IPropertyBag *bag, const FilterRecord &record);
// The merit of the first registration in the legacy category whose "CLSID"
// is clsid; the last HRESULT (also when no filter matched).
HRESULT SetFilterMerit(REFCLSID clsid, DWORD merit);

// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 default value; empty when missing.
std::u16string GetFilterFilePath(REFCLSID clsid);
