// The filter registry behind the mapper and the device enumerator, for the
// rest of Quartzite (the graph's Intelligent Connect asks it directly).
#pragma once

#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "dshow/unknown.h"
#include "dshow/filterdata.h"

namespace quartzite {

struct MatchQuery {
  BOOL exactMatch = FALSE;
  DWORD minMerit = 0;
  BOOL inputNeeded = FALSE;
  std::vector<std::pair<GUID, GUID>> inputTypes;
  const REGPINMEDIUM *mediumIn = nullptr;
  const CLSID *pinCategoryIn = nullptr;
  BOOL render = FALSE;
  BOOL outputNeeded = FALSE;
  std::vector<std::pair<GUID, GUID>> outputTypes;
  const REGPINMEDIUM *mediumOut = nullptr;
  const CLSID *pinCategoryOut = nullptr;
};

struct MatchedFilter {
  CLSID clsid = GUID_NULL;
  DWORD merit = 0;
  GUID category = GUID_NULL;
  std::u16string instance;  // the key name below the category's Instance key
  std::u16string name;      // "FriendlyName"
};

// Filters whose registration satisfies the query, highest merit first (ties
// keep registry order); each CLSID once. Searches the legacy category and
// every category whose own merit is at least the query's minimum merit.
std::vector<MatchedFilter> MatchFilters(const MatchQuery &query);

// Whether a registered pin satisfies one side of a query (exposed for tests).
bool PinMatches(const FilterPinRecord &pin, bool output, BOOL exactMatch,
                const std::vector<std::pair<GUID, GUID>> &types, const REGPINMEDIUM *medium,
                const CLSID *category, BOOL render);

HRESULT WriteRegistration(REFCLSID filter, LPCWSTR name, REFCLSID category, const std::u16string &instance,
                          const FilterRecord &record);
HRESULT DeleteRegistration(REFCLSID category, const std::u16string &instance);
HRESULT WriteCategory(REFCLSID category, DWORD merit, LPCWSTR description);

// A moniker naming HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance}.
HRESULT CreateDeviceMoniker(REFCLSID category, const std::u16string &instance, IMoniker **moniker);
// An enumerator over the given monikers (references are taken over).
HRESULT CreateMonikerEnumerator(std::vector<CComPtr<IMoniker>> monikers, IEnumMoniker **ppEnum);

// Class objects of Quartzite (CFactoryTemplate creators).
CUnknown *CreateFilterMapper(LPUNKNOWN outer, HRESULT *phr);
CUnknown *CreateSystemDeviceEnum(LPUNKNOWN outer, HRESULT *phr);

}  // namespace quartzite
