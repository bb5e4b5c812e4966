// The filter mapper: registrations in the registry, matching by pin types.
#include <algorithm>
#include <unordered_set>

#include "registrations.h"
#include "regutil.h"

namespace quartzite {

namespace {

// Maps ERROR_SUCCESS to S_OK and wraps every other registry code as an HRESULT, so
// ERROR_FILE_NOT_FOUND comes back as HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

// A requested GUID_NULL is a wildcard. A registered GUID_NULL is a wildcard only without
// exactMatch: registered null against requested X gives true with exactMatch FALSE and false with
// exactMatch TRUE.
bool GuidMatches(REFGUID registered, REFGUID requested, BOOL exactMatch) {
  if (requested == GUID_NULL) return true;
  if (registered == GUID_NULL && !exactMatch) return true;
  return registered == requested;
}

bool SameMedium(const REGPINMEDIUM &a, const REGPINMEDIUM &b) {
  return a.clsMedium == b.clsMedium && a.dw1 == b.dw1 && a.dw2 == b.dw2;
}

// Judges one direction of a registration. On the input side a render request counts as a
// constraint, because PinMatches then demands the renderer flag.
bool SideMatches(const FilterRecord &record, bool output, BOOL needed, BOOL exactMatch,
                 const std::vector<std::pair<GUID, GUID>> &types, const REGPINMEDIUM *medium, const CLSID *category,
                 BOOL render) {
  bool constrained = !types.empty() || medium || category || (render && !output);
  bool hasPins = false;
  for (const FilterPinRecord &pin : record.pins) {
    if (((pin.flags & REG_PINFLAG_B_OUTPUT) != 0) != output) continue;
    hasPins = true;
    if (PinMatches(pin, output, exactMatch, types, medium, category, render)) return true;
  }
  // Not needed: a filter without pins of that direction passes, one with
  // pins passes when nothing is asked of them.
  if (!needed) return !hasPins || !constrained;
  // A needed side with no matching pin fails, and so does a filter that has no pins of that
  // direction at all.
  return false;
}

// Categories searched: the legacy one first, then every registered category
// whose own merit reaches the query's minimum.
std::vector<GUID> SearchedCategories(DWORD minMerit) {
  // The legacy category is always searched first. MatchFilters keeps the first match for each
  // CLSID, so a filter registered there and elsewhere is reported under the legacy category.
  std::vector<GUID> categories{CLSID_LegacyAmFilterCategory};
  RegKey key;
  if (key.Open(CategoryInstancesPath(CLSID_ActiveMovieCategories)) != ERROR_SUCCESS) return categories;
  for (const std::u16string &name : key.SubKeys()) {
    RegKey entry;
    if (entry.Open(InstancePath(CLSID_ActiveMovieCategories, name)) != ERROR_SUCCESS) continue;
    std::u16string text;
    GUID category;
    if (entry.ReadString(u"CLSID", &text) != ERROR_SUCCESS || !GuidFromString(text, &category)) continue;
    DWORD merit = 0;
    // A category entry without a readable Merit value is treated as MERIT_NORMAL.
    if (entry.ReadDword(u"Merit", &merit) != ERROR_SUCCESS) merit = MERIT_NORMAL;
    // The legacy category is skipped here because it is already at the front and would otherwise
    // be searched twice.
    if (category != CLSID_LegacyAmFilterCategory && merit >= minMerit) categories.push_back(category);
  }
  return categories;
}

}  // namespace

// A pin passes when its direction matches, when it carries the renderer flag if an input renderer
// is asked for, and when at least one registered (major, subtype) pair matches one requested pair.
// If a medium or pin category is given, the pin must also carry that medium or category.
bool PinMatches(const FilterPinRecord &pin, bool output, BOOL exactMatch,
                const std::vector<std::pair<GUID, GUID>> &types, const REGPINMEDIUM *medium,
                const CLSID *category, BOOL render) {
  if (((pin.flags & REG_PINFLAG_B_OUTPUT) != 0) != output) return false;
  if (!output && render && !(pin.flags & REG_PINFLAG_B_RENDERER)) return false;
  if (!types.empty()) {
    bool any = false;
    for (const auto &registered : pin.types) {
      for (const auto &requested : types) {
        if (GuidMatches(registered.first, requested.first, exactMatch) &&
            GuidMatches(registered.second, requested.second, exactMatch)) {
          any = true;
          break;
        }
      }
      if (any) break;
    }
    if (!any) return false;
  }
  if (medium) {
    bool any = false;
    // Any one of the pin's mediums equal to the requested one (same class, dw1 and dw2) is enough.
    for (const REGPINMEDIUM &m : pin.mediums) any = any || SameMedium(m, *medium);
    if (!any) return false;
  }
  // A requested category rejects pins registered without one.
  if (category && (!pin.hasCategory || pin.category != *category)) return false;
  return true;
}

// Walks the searched categories and their instances, decodes each registration, filters it, and
// returns one entry per CLSID sorted by merit.
std::vector<MatchedFilter> MatchFilters(const MatchQuery &query) {
  std::vector<MatchedFilter> found;
  std::unordered_set<GUID> seen;
  for (const GUID &category : SearchedCategories(query.minMerit)) {
    RegKey instances;
    if (instances.Open(CategoryInstancesPath(category)) != ERROR_SUCCESS) continue;
    for (const std::u16string &instance : instances.SubKeys()) {
      RegKey key;
      if (key.Open(InstancePath(category, instance)) != ERROR_SUCCESS) continue;
      std::u16string text;
      MatchedFilter match;
      if (key.ReadString(u"CLSID", &text) != ERROR_SUCCESS || !GuidFromString(text, &match.clsid)) continue;
      // A CLSID enters seen only after it fully matches, so a registration that fails in one
      // category does not block the same CLSID in a later category.
      if (seen.count(match.clsid)) continue;
      std::vector<BYTE> blob;
      FilterRecord record;
      // A registration without readable filter data takes part in no match.
      if (key.ReadBinary(u"FilterData", &blob) != ERROR_SUCCESS ||
          FAILED(DecodeFilterData(blob.data(), blob.size(), &record)))
        continue;
      // The filter's own merit is checked as well as the category merit used in
      // SearchedCategories.
      if (record.merit < query.minMerit) continue;
      if (!SideMatches(record, false, query.inputNeeded, query.exactMatch, query.inputTypes, query.mediumIn,
                       query.pinCategoryIn, query.render))
        continue;
      if (!SideMatches(record, true, query.outputNeeded, query.exactMatch, query.outputTypes, query.mediumOut,
                       query.pinCategoryOut, FALSE))
        continue;
      // A missing FriendlyName is not an error; the match then keeps an empty name.
      key.ReadString(u"FriendlyName", &match.name);
      match.merit = record.merit;
      match.category = category;
      match.instance = instance;
      seen.insert(match.clsid);
      found.push_back(std::move(match));
    }
  }
  // The sort is stable, so filters of equal merit keep their category order and then their
  // enumeration order. For example, two MERIT_NORMAL filters stay legacy-category first.
  std::stable_sort(found.begin(), found.end(),
                   [](const MatchedFilter &a, const MatchedFilter &b) { return a.merit > b.merit; });
  return found;
}

// Each write runs only if the previous one succeeded, and the first failure is returned. The key
// may then be left partly written.
HRESULT WriteRegistration(REFCLSID filter, LPCWSTR name, REFCLSID category, const std::u16string &instance,
                          const FilterRecord &record) {
  RegKey key;
  LONG rc = key.Create(InstancePath(category, instance));
  // A null name is stored as an empty FriendlyName.
  if (rc == ERROR_SUCCESS) rc = key.WriteString(u"FriendlyName", name ? std::u16string(name) : std::u16string());
  if (rc == ERROR_SUCCESS) rc = key.WriteString(u"CLSID", GuidToString(filter));
  if (rc == ERROR_SUCCESS) {
    std::vector<BYTE> blob = EncodeFilterData(record);
    rc = key.WriteBinary(u"FilterData", blob.data(), blob.size());
  }
  return FromWin32(rc);
}

// Removes the instance key together with everything below it.
HRESULT DeleteRegistration(REFCLSID category, const std::u16string &instance) {
  std::u16string path = InstancePath(category, instance);
  return FromWin32(RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str()));
}

// Records the category as an instance of CLSID_ActiveMovieCategories, keyed by its GUID string,
// which is where SearchedCategories reads the CLSID and Merit values back.
HRESULT WriteCategory(REFCLSID category, DWORD merit, LPCWSTR description) {
  RegKey key;
  LONG rc = key.Create(InstancePath(CLSID_ActiveMovieCategories, GuidToString(category)));
  if (rc == ERROR_SUCCESS)
    rc = key.WriteString(u"FriendlyName", description ? std::u16string(description) : std::u16string());
  if (rc == ERROR_SUCCESS) rc = key.WriteString(u"CLSID", GuidToString(category));
  if (rc == ERROR_SUCCESS) rc = key.WriteDword(u"Merit", merit);
  // The category's own key, so that enumerating an empty category finds it.
  if (rc == ERROR_SUCCESS) rc = key.Create(CategoryInstancesPath(category));
  return FromWin32(rc);
}

namespace {

class CFilterMapper2 : public CUnknown, public IFilterMapper2 {
 public:
  CFilterMapper2(LPUNKNOWN outer, HRESULT *phr) : CUnknown(NAME("Filter mapper"), outer, phr) {}
  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2 *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override {
    return WriteCategory(category, merit, description);
  }

  // Uses the same defaults as RegisterFilter: the legacy category, and the filter's CLSID string
  // as the instance name. A default registration is therefore removed by a default unregister.
  STDMETHODIMP UnregisterFilter(const CLSID *category, LPCOLESTR instance, REFCLSID filter) override {
    return DeleteRegistration(category ? *category : CLSID_LegacyAmFilterCategory,
                              instance ? std::u16string(instance) : GuidToString(filter));
  }

  STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker **moniker, const CLSID *category,
                              LPCOLESTR instance, const REGFILTER2 *rf2) override {
    if (!rf2) return E_POINTER;
    // Writing through a caller's moniker is not supported; the registration
    // goes to the category and instance given here.
    if (moniker && *moniker) return E_NOTIMPL;
    FilterRecord record;
    HRESULT hr = FilterRecordFromRegFilter2(*rf2, &record);
    if (FAILED(hr)) return hr;
    GUID where = category ? *category : CLSID_LegacyAmFilterCategory;
    std::u16string key = instance ? std::u16string(instance) : GuidToString(filter);
    hr = WriteRegistration(filter, name, where, key, record);
    // The moniker pointer is non-null but points to null here; a moniker for the written key is
    // made only after the registration was written.
    if (SUCCEEDED(hr) && moniker) hr = CreateDeviceMoniker(where, key, moniker);
    return hr;
  }

  STDMETHODIMP EnumMatchingFilters(IEnumMoniker **ppEnum, DWORD, BOOL exactMatch, DWORD minMerit,
                                   BOOL inputNeeded, DWORD inputTypes, const GUID *inputTypePairs,
                                   const REGPINMEDIUM *mediumIn, const CLSID *pinCategoryIn, BOOL render,
                                   BOOL outputNeeded, DWORD outputTypes, const GUID *outputTypePairs,
                                   const REGPINMEDIUM *mediumOut, const CLSID *pinCategoryOut) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // A non-zero pair count requires its array.
    if ((inputTypes && !inputTypePairs) || (outputTypes && !outputTypePairs)) return E_POINTER;
    MatchQuery query;
    query.exactMatch = exactMatch;
    query.minMerit = minMerit;
    query.inputNeeded = inputNeeded;
    // Pairs are flattened: element 2i is the major type and 2i+1 the subtype, so inputTypes = 2
    // reads four GUIDs.
    for (DWORD i = 0; i < inputTypes; ++i) query.inputTypes.emplace_back(inputTypePairs[2 * i], inputTypePairs[2 * i + 1]);
    query.mediumIn = mediumIn;
    query.pinCategoryIn = pinCategoryIn;
    query.render = render;
    query.outputNeeded = outputNeeded;
    for (DWORD i = 0; i < outputTypes; ++i)
      query.outputTypes.emplace_back(outputTypePairs[2 * i], outputTypePairs[2 * i + 1]);
    query.mediumOut = mediumOut;
    query.pinCategoryOut = pinCategoryOut;
    std::vector<CComPtr<IMoniker>> monikers;
    // Creates one moniker per match, in merit order. The first failure returns without creating an
    // enumerator, and the monikers already made are released.
    for (const MatchedFilter &match : MatchFilters(query)) {
      CComPtr<IMoniker> moniker;
      HRESULT hr = CreateDeviceMoniker(match.category, match.instance, &moniker);
      if (FAILED(hr)) return hr;
      monikers.push_back(moniker);
    }
    return CreateMonikerEnumerator(std::move(monikers), ppEnum);
  }
};

}  // namespace

// Factory for the mapper object.
CUnknown *CreateFilterMapper(LPUNKNOWN outer, HRESULT *phr) { return new CFilterMapper2(outer, phr); }

}  // namespace quartzite
