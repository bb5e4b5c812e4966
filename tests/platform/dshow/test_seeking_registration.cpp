// CSourceSeeking, CPosPassThru on a transform, and the registration helpers.
#include <gtest/gtest.h>

#include "filter_harness.h"

namespace {

// A minimal seeking object: duration and stop both start at 1000, and each Change hook only counts
// its calls, so the test can see when the base class runs them.
class CSeeker : public CSourceSeeking {
 public:
  CCritSec lock;
  int starts = 0, stops = 0, rates = 0;
  // m_rtStop is set along with the duration, so a stop position that is never touched reads 1000.
  CSeeker() : CSourceSeeking("seeker", nullptr, nullptr, &lock) { m_rtDuration = m_rtStop = 1000; }
  HRESULT ChangeStart() override {
    ++starts;
    return S_OK;
  }
  HRESULT ChangeStop() override {
    ++stops;
    return S_OK;
  }
  HRESULT ChangeRate() override {
    ++rates;
    return S_OK;
  }
};

TEST(SourceSeeking, PositionsFlagsAndFormats) {
  auto *s = new CSeeker();
  // Takes the first reference; the final NonDelegatingRelease must bring the count back to 0.
  s->NonDelegatingAddRef();
  IMediaSeeking *ms = nullptr;
  ASSERT_EQ(S_OK, s->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&ms)));
  // The cases run in order on one object, each starting from the previous result. A relative start
  // adds to the current start (100 + 50 = 150), and an incremental stop adds to the new start (150
  // + 100 = 250). Absolute values are clamped to 0 and to the 1000 duration.
  struct Case {
    LONGLONG cur;
    DWORD curFlags;
    LONGLONG stop;
    DWORD stopFlags;
    LONGLONG expCur, expStop;
  } cases[] = {
      {100, AM_SEEKING_AbsolutePositioning, 0, AM_SEEKING_NoPositioning, 100, 1000},
      {50, AM_SEEKING_RelativePositioning, 200, AM_SEEKING_AbsolutePositioning, 150, 200},
      {0, AM_SEEKING_NoPositioning, 100, AM_SEEKING_IncrementalPositioning, 150, 250},
      {-5, AM_SEEKING_AbsolutePositioning, 5000, AM_SEEKING_AbsolutePositioning, 0, 1000},
      // Private bits beside the positioning bits are accepted.
      {300, 0x84000000 | AM_SEEKING_AbsolutePositioning, 0, AM_SEEKING_NoPositioning, 300, 1000},
  };
  for (const Case &c : cases) {
    LONGLONG cur = c.cur, stop = c.stop;
    // ReturnTime makes SetPositions write the resulting positions back through the pointers.
    ASSERT_EQ(S_OK, ms->SetPositions(&cur, c.curFlags | AM_SEEKING_ReturnTime, &stop, c.stopFlags | AM_SEEKING_ReturnTime));
    EXPECT_EQ(c.expCur, cur);
    EXPECT_EQ(c.expStop, stop);
  }
  // ChangeStart runs only when a start position is requested: in cases 1, 2, 4 and 5, not in the
  // third.
  EXPECT_EQ(4, s->starts);
  // Neither position asked for: S_FALSE, nothing changes, ReturnTime still answers.
  LONGLONG cur = 1, stop = 2;
  EXPECT_EQ(S_FALSE, ms->SetPositions(&cur, AM_SEEKING_NoPositioning | AM_SEEKING_ReturnTime, &stop,
                                      AM_SEEKING_NoPositioning | AM_SEEKING_ReturnTime));
  EXPECT_EQ(300, cur);
  EXPECT_EQ(1000, stop);
  // Null pointers are accepted when no positioning is requested.
  EXPECT_EQ(S_FALSE, ms->SetPositions(nullptr, AM_SEEKING_NoPositioning, nullptr, AM_SEEKING_NoPositioning));
  EXPECT_EQ(4, s->starts);
  // Relative and incremental positions that run past the 64-bit range are held at its end.
  cur = MAX_TIME;
  stop = MAX_TIME;
  ASSERT_EQ(S_OK, ms->SetPositions(&cur, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, &stop,
                                   AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime));
  // 300 + MAX_TIME saturates instead of wrapping negative, and the duration clamp then brings both
  // positions back to 1000.
  EXPECT_EQ(1000, cur);
  EXPECT_EQ(1000, stop);
  // Only TIME_FORMAT_MEDIA_TIME is supported.
  EXPECT_EQ(E_INVALIDARG, ms->SetTimeFormat(&TIME_FORMAT_BYTE));
  EXPECT_EQ(S_OK, ms->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME));
  EXPECT_EQ(S_FALSE, ms->IsFormatSupported(&TIME_FORMAT_FRAME));
  DWORD caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanPlayBackwards;
  // CheckCapabilities clears the bits it lacks and returns S_FALSE when any were missing, leaving
  // only absolute seeking set.
  EXPECT_EQ(S_FALSE, ms->CheckCapabilities(&caps));
  EXPECT_EQ(static_cast<DWORD>(AM_SEEKING_CanSeekAbsolute), caps);
  // A negative rate is refused before ChangeRate runs; the valid rate calls it exactly once.
  EXPECT_EQ(E_INVALIDARG, ms->SetRate(-1.0));
  EXPECT_EQ(S_OK, ms->SetRate(2.0));
  EXPECT_EQ(1, s->rates);
  ms->Release();
  EXPECT_EQ(0u, s->NonDelegatingRelease());
}

// A transform's output pin answers IMediaSeeking by asking upstream.
DEFINE_GUID(CLSID_TestCopy, 0x5E1F0002, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);
// A pass-through transform: it accepts any input, and its only output type is the input's current
// type, so an output type exists only once the input is connected.
class CCopy : public CTransformFilter {
 public:
  CCopy() : CTransformFilter("copy", nullptr, CLSID_TestCopy) {}
  HRESULT CheckInputType(const CMediaType *) override { return S_OK; }
  HRESULT CheckTransform(const CMediaType *, const CMediaType *) override { return S_OK; }
  HRESULT GetMediaType(int position, CMediaType *pmt) override {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    return pmt->Set(m_pInput->CurrentMediaType());
  }
  // One 16-byte buffer is requested; the allocator's actual values are not checked.
  HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *p) override {
    p->cBuffers = 1;
    p->cbBuffer = 16;
    ALLOCATOR_PROPERTIES actual;
    return a->SetProperties(p, &actual);
  }
};

TEST(PosPassThru, AsksTheUpstreamPin) {
  auto *f = new CCopy();
  // The extra reference spans the harness's scope; the final Release must reach 0, which shows the
  // harness dropped all of its own references.
  f->AddRef();
  {
    harness::FilterHarness h(f, {harness::MakeMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM)});
    IMediaSeeking *ms = nullptr;
    ASSERT_EQ(S_OK, h.FilterPin(PINDIR_OUTPUT)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void **>(&ms)));
    LONGLONG d = 0;
    // Before the input is connected there is no upstream pin to ask.
    EXPECT_EQ(VFW_E_NOT_CONNECTED, ms->GetDuration(&d));
    ASSERT_EQ(S_OK, h.Connect());
    EXPECT_EQ(E_NOTIMPL, ms->GetDuration(&d));  // the test source cannot seek
    // Same identity as the pin.
    IPin *pin = nullptr;
    // QueryInterface from the seeking interface yields the pin, so both share one COM identity.
    ASSERT_EQ(S_OK, ms->QueryInterface(IID_IPin, reinterpret_cast<void **>(&pin)));
    EXPECT_EQ(h.FilterPin(PINDIR_OUTPUT), pin);
    pin->Release();
    ms->Release();
  }
  EXPECT_EQ(0u, f->Release());
}

// A mapper that records what it is asked.
struct CFakeMapper : IFilterMapper2 {
  CLSID registered{};
  std::u16string name;
  DWORD merit = 0, version = 0;
  ULONG pins = 0;
  int unregistered = 0;
  // AddRef and Release return constants because the mapper lives on the stack and is not reference
  // counted.
  STDMETHODIMP QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return S_OK; }
  STDMETHODIMP UnregisterFilter(const CLSID *category, LPCOLESTR, REFCLSID) override {
    EXPECT_EQ(CLSID_LegacyAmFilterCategory, *category);
    ++unregistered;
    // Reports the filter as not registered, so the setup code must tolerate ERROR_FILE_NOT_FOUND
    // when unregistering.
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // Records what the setup code passes, so the test can compare it with kSetup.
  STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR n, IMoniker **, const CLSID *category, LPCOLESTR,
                              const REGFILTER2 *rf2) override {
    EXPECT_EQ(CLSID_LegacyAmFilterCategory, *category);
    registered = filter;
    name = n;
    version = rf2->dwVersion;
    merit = rf2->dwMerit;
    pins = rf2->cPins;
    return S_OK;
  }
  STDMETHODIMP EnumMatchingFilters(IEnumMoniker **, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID *,
                                   const REGPINMEDIUM *, const CLSID *, BOOL, BOOL, DWORD, const GUID *,
                                   const REGPINMEDIUM *, const CLSID *) override {
    return E_NOTIMPL;
  }
};

const AMOVIESETUP_MEDIATYPE kPinTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL}};
// The fields are name, rendered, output, zero, many, connects-to filter and pin, type count and
// types; only the second pin is an output.
const AMOVIESETUP_PIN kPins[] = {{u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPinTypes},
                                 {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPinTypes}};
const AMOVIESETUP_FILTER kSetup = {&CLSID_TestCopy, u"Test Copy", MERIT_DO_NOT_USE, 2, kPins};

TEST(Registration, FilterGoesToTheMapperOnce) {
  CFakeMapper mapper;
  // Registering first unregisters any earlier entry once, then registers with REGFILTER2 version 1
  // and both pins.
  ASSERT_EQ(S_OK, AMovieSetupRegisterFilter2(&kSetup, &mapper, TRUE));
  EXPECT_EQ(CLSID_TestCopy, mapper.registered);
  EXPECT_EQ(u"Test Copy", mapper.name);
  EXPECT_EQ(1u, mapper.version);
  EXPECT_EQ(static_cast<DWORD>(MERIT_DO_NOT_USE), mapper.merit);
  EXPECT_EQ(2u, mapper.pins);
  EXPECT_EQ(1, mapper.unregistered);  // an earlier entry is replaced, not doubled
  // Unregistering a filter that is not there is fine.
  EXPECT_EQ(S_OK, AMovieSetupRegisterFilter2(&kSetup, &mapper, FALSE));
}

CUnknown *NewCopy(LPUNKNOWN, HRESULT *) { return new CCopy(); }
const CFactoryTemplate kClassOnly[] = {{u"Test Copy", &CLSID_TestCopy, NewCopy, nullptr, nullptr}};

TEST(Registration, ClassKeysAreWrittenAndRemoved) {
  // Writes the class keys for the single template; the registry check below shows
  // CLSID\{guid}\InprocServer32 exists, and unregistering removes it.
  ASSERT_EQ(S_OK, AMovieDllRegisterServer2(TRUE, kClassOnly, 1, &kClassOnly));
  std::u16string key = u"CLSID\\" + GuidToString(CLSID_TestCopy) + u"\\InprocServer32";
  HKEY hk = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hk));
  RegCloseKey(hk);
  ASSERT_EQ(S_OK, AMovieDllRegisterServer2(FALSE, kClassOnly, 1, &kClassOnly));
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hk));
}

}  // namespace
