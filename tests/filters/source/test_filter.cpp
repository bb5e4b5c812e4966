// The source filter's object: control set, file and pin names, registration
// through regsvr, the property page, progress events and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "filters/source/NerithonPropertyPage.h"
#include "source_test_support.h"
#include "win32/registry.h"

using namespace sourcetest;

namespace {

// ---- A sink that takes its time, so that a run lasts long enough for progress events.

class CSlowSink;
class CSlowSinkPin : public CBaseInputPin {
 public:
  CSlowSinkPin(CSlowSink *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *) override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;

 private:
  CSlowSink *m_pSink;
};

class CSlowSink : public CBaseFilter {
 public:
  static CSlowSink *Create() {
    auto *s = new CSlowSink();
    s->AddRef();
    return s;
  }
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  IPin *Pin() { return &m_pin; }
  std::atomic<int> eos{0};

 private:
  CSlowSink() : CBaseFilter("Slow sink", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, nullptr) {}
  CCritSec m_lock;
  CSlowSinkPin m_pin;
};

CSlowSinkPin::CSlowSinkPin(CSlowSink *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin("Slow sink pin", filter, lock, phr, u"In"), m_pSink(filter) {}

STDMETHODIMP CSlowSinkPin::Receive(IMediaSample *sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  Sleep(4);
  return S_OK;
}

STDMETHODIMP CSlowSinkPin::EndOfStream() {
  ++m_pSink->eos;
  m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

// Stands in for the graph as the source's event sink: notes when each event
// was sent and passes it on to the graph, so that the graph still runs as usual.
class CTimedEvents : public IFilterGraph, public IMediaEventSink {
 public:
  struct Event {
    std::chrono::steady_clock::time_point at;
    LONG code;
    LONG_PTR param1, param2;
  };
  explicit CTimedEvents(IGraphBuilder *graph) : m_graph(graph) {}
  // The source's events come here from now on.
  void Join(IBaseFilter *filter) { filter->JoinFilterGraph(this, u"Qorb Splitter"); }
  std::vector<Event> Of(LONG code) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Event> result;
    for (const Event &e : m_events)
      if (e.code == code) result.push_back(e);
    return result;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
      *ppv = static_cast<IFilterGraph *>(this);
      return S_OK;
    }
    if (riid == IID_IMediaEventSink) {
      *ppv = static_cast<IMediaEventSink *>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }  // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_events.push_back({std::chrono::steady_clock::now(), code, param1, param2});
    }
    auto sink = Query<IMediaEventSink>(m_graph, IID_IMediaEventSink);
    return sink ? sink->Notify(code, param1, param2) : S_OK;
  }
  STDMETHODIMP AddFilter(IBaseFilter *, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter *) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters **) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter **) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin *, IPin *, const AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin *) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

 private:
  IGraphBuilder *m_graph;
  std::mutex m_lock;
  std::vector<Event> m_events;
};

HRESULT GetControl(IBaseFilter *f, DWORD id, void *instance, void *data, DWORD cb, DWORD *returned,
                   DWORD cbInstance = 0) {
  return Query<IKsPropertySet>(f, IID_IKsPropertySet)
      ->Get(PROPSETID_MpegFilterControl, id, instance, cbInstance, data, cb, returned);
}

DWORD PathBytes(const std::u16string &path) { return static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)); }

// ---- Control set ----------------------------------------------------------------------------------

class Control : public SourceGraphTest {};

TEST_F(Control, PropertyConventionsTable) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  const std::string path = MediaPath("svcd.mpg");
  AddSource(path);
  const DWORD nameSize = static_cast<DWORD>((W(path).size() + 1) * 2);
  struct Case {
    DWORD id;
    bool buffer;
    DWORD cb;
    HRESULT hr;
    DWORD size;  // written to *cbReturned (~0: not looked at)
  } cases[] = {
      {MPEGCTRL_PROPERTY_FILE_NAME, false, 0, S_OK, nameSize},
      {MPEGCTRL_PROPERTY_FILE_NAME, true, nameSize - 1, E_POINTER, nameSize},
      {MPEGCTRL_PROPERTY_FILE_NAME, true, nameSize, S_OK, nameSize},
      {MPEGCTRL_PROPERTY_SEEK_START_END, false, 0, S_OK, 1},
      {MPEGCTRL_PROPERTY_SEEK_START_END, true, 0, E_POINTER, 1},
      {MPEGCTRL_PROPERTY_STREAMS, false, 0, S_OK, sizeof(MPEGSTREAMS)},
      {MPEGCTRL_PROPERTY_STREAMS, true, sizeof(MPEGSTREAMS) - 1, E_POINTER, sizeof(MPEGSTREAMS)},
      {MPEGCTRL_PROPERTY_SEGMENT_COUNT, false, 0, S_OK, 4},
      {MPEGCTRL_PROPERTY_SEGMENT_COUNT, true, 3, E_POINTER, 4},
      {MPEGCTRL_PROPERTY_COMPATIBILITY, false, 0, E_POINTER, sizeof(MPEGSTREAMS)},
      {MPEGCTRL_PROPERTY_COMPATIBILITY, true, 0, E_POINTER, sizeof(MPEGSTREAMS)},
      {MPEGCTRL_PROPERTY_COMPATIBILITY, true, 4, E_POINTER, sizeof(MPEGSTREAMS)},
      {MPEGCTRL_PROPERTY_COMPATIBILITY, true, sizeof(MPEGSTREAMS) - 1, E_POINTER, sizeof(MPEGSTREAMS)},
      {MPEGCTRL_PROPERTY_DISC_COMPLIANCE, false, 0, E_POINTER, 4},
      {MPEGCTRL_PROPERTY_DISC_COMPLIANCE, true, 4, S_OK, 4},
      {MPEGCTRL_PROPERTY_START_TIME, false, 0, E_POINTER, 8},
      {MPEGCTRL_PROPERTY_START_TIME, true, 7, E_POINTER, 8},
      {MPEGCTRL_PROPERTY_CONTAINER_TYPE, false, 0, E_POINTER, 4},
      {MPEGCTRL_PROPERTY_CONTAINER_TYPE, true, 4, S_OK, 4},
      {MPEGCTRL_PROPERTY_MARK_IN_OUT, true, 4, E_PROP_ID_UNSUPPORTED, ~0u},
      {MPEGCTRL_PROPERTY_BYTE_POSITION, true, 8, E_PROP_ID_UNSUPPORTED, ~0u},
      {99, true, 8, E_PROP_ID_UNSUPPORTED, ~0u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " cb " << c.cb);
    std::vector<BYTE> buffer(std::max<DWORD>(c.cb, 1) + 16, 0xCC);
    DWORD returned = 0xDEAD;
    EXPECT_EQ(GetControl(source, c.id, nullptr, c.buffer ? buffer.data() : nullptr, c.cb, &returned), c.hr);
    if (c.size != ~0u) {
      EXPECT_EQ(returned, c.size);
    }
  }
  auto props = Query<IKsPropertySet>(source, IID_IKsPropertySet);
  DWORD returned = 0;
  BYTE b = 0;
  const GUID other = PROPSETID_MpegStreamPin;
  EXPECT_EQ(props->Get(other, 0, nullptr, 0, &b, 1, &returned), E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(props->Set(other, 0, nullptr, 0, &b, 1), E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, nullptr, 0),
            E_POINTER);
  EXPECT_EQ(props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_FILE_NAME, nullptr, 0, &b, 1),
            E_PROP_ID_UNSUPPORTED);
  struct {
    DWORD id;
    HRESULT hr;
    DWORD support;
  } supported[] = {{0, S_OK, 1}, {1, S_OK, 3}, {2, S_OK, 1}, {3, S_OK, 2}, {4, S_OK, 1}, {5, S_OK, 1},
                   {6, S_OK, 1}, {7, S_OK, 2}, {8, E_PROP_ID_UNSUPPORTED, 0}, {12, E_PROP_ID_UNSUPPORTED, 0}};
  for (auto s : supported) {
    DWORD support = 0;
    EXPECT_EQ(props->QuerySupported(PROPSETID_MpegFilterControl, s.id, &support), s.hr) << s.id;
    if (s.hr == S_OK) {
      EXPECT_EQ(support, s.support) << s.id;
    }
  }

  // The values.
  std::vector<char16_t> name(W(path).size() + 1);
  ASSERT_EQ(GetControl(source, 0, nullptr, name.data(), nameSize, &returned), S_OK);
  EXPECT_EQ(std::u16string(name.data()), W(path));
  DWORD kind = 0, mask = 0;
  ASSERT_EQ(GetControl(source, MPEGCTRL_PROPERTY_CONTAINER_TYPE, nullptr, &kind, 4, &returned), S_OK);
  EXPECT_EQ(kind, MPEG_STREAM_PROGRAM);
  ASSERT_EQ(GetControl(source, MPEGCTRL_PROPERTY_DISC_COMPLIANCE, nullptr, &mask, 4, &returned), S_OK);
  EXPECT_EQ(mask, DISC_COMPLIANCE_SVCD);
  MPEGSTREAMS streams{};
  ASSERT_EQ(GetControl(source, MPEGCTRL_PROPERTY_STREAMS, nullptr, &streams, sizeof streams, &returned), S_OK);
  EXPECT_EQ(streams.dwStreamCount, 2u);
  EXPECT_EQ(streams.dwPacketType, MPEG_STREAM_PROGRAM);
  // The list compared with itself is compatible; with one stream less it is not.
  EXPECT_EQ(GetControl(source, MPEGCTRL_PROPERTY_COMPATIBILITY, nullptr, &streams, sizeof streams, &returned), S_OK);
  streams.dwStreamCount = 1;
  EXPECT_EQ(GetControl(source, MPEGCTRL_PROPERTY_COMPATIBILITY, nullptr, &streams, sizeof streams, &returned),
            MPEGERR_DIFFERENT_STREAM_COUNT);
  streams.dwStreamCount = 2;
  FreeMpegStreams(&streams);

  // File in use: the file itself, a folder holding it, another file.
  struct {
    std::string path;
    BYTE inUse;
  } uses[] = {{path, 1}, {trellant::test::MediaDir(), 1}, {MediaPath("vcd.mpg"), 0}};
  for (auto &u : uses) {
    std::u16string w = W(u.path);
    BYTE inUse = 0xCC;
    ASSERT_EQ(GetControl(source, MPEGCTRL_PROPERTY_FILE_IN_USE, const_cast<char16_t *>(w.c_str()), &inUse, 1,
                         &returned, PathBytes(w)),
              S_OK);
    EXPECT_EQ(inUse, u.inUse) << u.path;
  }
  EXPECT_EQ(GetControl(source, MPEGCTRL_PROPERTY_FILE_IN_USE, nullptr, &b, 1, &returned), E_POINTER);
}

// Paths handed in as property data are read only within the size the caller
// gave, and must end there: a short size never lets the filter read on into
// the caller's memory, nor act on a path the caller did not mean.
TEST_F(Control, PathPropertiesAreReadWithinTheirSize) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  const std::string path = MediaPath("svcd.mpg");
  AddSource(path);
  auto props = Query<IKsPropertySet>(source, IID_IKsPropertySet);
  const std::u16string script = W(dir + "/cut.kvt");
  const DWORD whole = PathBytes(script);
  // Exactly the path's characters in a block of their own, no terminator.
  std::vector<char16_t> unterminated(script.begin(), script.end());
  struct {
    const char *name;
    DWORD id;
    void *data;
    DWORD cb;
    HRESULT hr;
  } sets[] = {
      {"append, size without the terminator", MPEGCTRL_PROPERTY_APPEND_SEGMENT, const_cast<char16_t *>(script.c_str()),
       whole - 2, E_INVALIDARG},
      {"append, half the path", MPEGCTRL_PROPERTY_APPEND_SEGMENT, const_cast<char16_t *>(script.c_str()), whole / 2,
       E_INVALIDARG},
      {"append, one byte", MPEGCTRL_PROPERTY_APPEND_SEGMENT, const_cast<char16_t *>(script.c_str()), 1, E_POINTER},
      {"append, unterminated block", MPEGCTRL_PROPERTY_APPEND_SEGMENT, unterminated.data(),
       static_cast<DWORD>(unterminated.size() * 2), E_INVALIDARG},
      {"remove, unterminated block", MPEGCTRL_PROPERTY_REMOVE_LAST_SEGMENT, unterminated.data(),
       static_cast<DWORD>(unterminated.size() * 2), E_INVALIDARG},
      {"append, empty path", MPEGCTRL_PROPERTY_APPEND_SEGMENT, const_cast<char16_t *>(u""), 2, E_INVALIDARG},
  };
  for (auto &c : sets) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(props->Set(PROPSETID_MpegFilterControl, c.id, nullptr, 0, c.data, c.cb), c.hr);
    struct stat st;
    EXPECT_NE(stat(WideToUtf8(script).c_str(), &st), 0) << "a script was written";
  }
  // The whole path with its terminator is taken.
  EXPECT_EQ(props->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                       const_cast<char16_t *>(script.c_str()), whole),
            S_OK);

  // File in use: the instance path is bounded by cbInstance the same way.
  const std::u16string loaded = W(path);
  std::vector<char16_t> bare(loaded.begin(), loaded.end());
  struct {
    const char *name;
    void *instance;
    DWORD cb;
    HRESULT hr;
    BYTE inUse;
  } uses[] = {
      {"whole path", const_cast<char16_t *>(loaded.c_str()), PathBytes(loaded), S_OK, 1},
      {"path cut short", const_cast<char16_t *>(loaded.c_str()), PathBytes(loaded) - 2, E_INVALIDARG, 0xCC},
      {"unterminated block", bare.data(), static_cast<DWORD>(bare.size() * 2), E_INVALIDARG, 0xCC},
      {"no size", const_cast<char16_t *>(loaded.c_str()), 0, E_POINTER, 0xCC},
  };
  for (auto &u : uses) {
    SCOPED_TRACE(u.name);
    BYTE inUse = 0xCC;
    DWORD returned = 0;
    EXPECT_EQ(GetControl(source, MPEGCTRL_PROPERTY_FILE_IN_USE, u.instance, &inUse, 1, &returned, u.cb), u.hr);
    EXPECT_EQ(inUse, u.inUse);
  }
}

TEST_F(Control, GetCurFilePinNamesAndPages) {
  struct {
    const char *fixture;
    std::vector<std::string> names;
    GUID major, sub;
  } cases[] = {
      {"svcd.mpg", {"MPEG Video [0xe0]", "MPEG Audio [0xc0]"}, MEDIATYPE_MPEG2_PACK, MEDIASUBTYPE_MPEG2_PROGRAM},
      {"dvd_lpcm.vob", {"MPEG Video [0xe0]", "LPCM Audio [0xa0]"}, MEDIATYPE_MPEG2_PACK, MEDIASUBTYPE_MPEG2_PROGRAM},
      {"dvd_ac3.vob", {"MPEG Video [0xe0]", "AC-3 Audio [0x80]"}, MEDIATYPE_MPEG2_PACK, MEDIASUBTYPE_MPEG2_PROGRAM},
      {"vcd.mpg", {"MPEG Video [0xe0]", "MPEG Audio [0xc0]"}, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System},
      {"ts_one_program.ts", {"MPEG Video [PID 256]", "MPEG Audio [PID 257]"}, MEDIATYPE_MPEG2_PACK,
       MEDIASUBTYPE_MPEG2_TRANSPORT},
      {"mpeg1.m1v", {"MPEG Video [0xe0]"}, MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload},
      {"mp2_44100.mp2", {"MPEG Audio [0xc0]"}, MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!HaveMedia(c.fixture)) continue;
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    auto file = Query<IFileSourceFilter>(filter, IID_IFileSourceFilter);
    LPOLESTR name = nullptr;
    EXPECT_EQ(file->GetCurFile(&name, nullptr), E_FAIL);
    ASSERT_EQ(file->Load(W(MediaPath(c.fixture)).c_str(), nullptr), S_OK);
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(file->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(std::u16string(name), W(MediaPath(c.fixture)));
    CoTaskMemFree(name);
    EXPECT_TRUE(mt.majortype == c.major);
    EXPECT_TRUE(mt.subtype == c.sub);
    EXPECT_TRUE(mt.formattype == FORMAT_None);
    ASSERT_EQ(file->GetCurFile(&name, nullptr), S_OK);
    CoTaskMemFree(name);
    EXPECT_EQ(file->GetCurFile(nullptr, nullptr), E_POINTER);
    std::vector<std::string> names;
    for (auto &pin : OutputPins(filter)) names.push_back(PinName(pin));
    EXPECT_EQ(names, c.names);
  }
  auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
  CAUUID pages{};
  ASSERT_EQ(Query<ISpecifyPropertyPages>(filter, IID_ISpecifyPropertyPages)->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_TRUE(pages.pElems[0] == CLSID_NerithonPropertyPage);
  CoTaskMemFree(pages.pElems);
}

// ---- Registration through regsvr -------------------------------------------------------------------

std::u16string ClsidKey(REFCLSID clsid) {
  WCHAR text[64];
  StringFromGUID2(clsid, text, 64);
  return std::u16string(u"CLSID\\") + text;
}

bool KeyExists(const std::u16string &key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::u16string StringValue(const std::u16string &key, LPCWSTR value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
  WCHAR text[1024] = {};
  DWORD size = sizeof(text) - 2, type = 0;
  RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
  RegCloseKey(k);
  return text;
}

int Regsvr(const std::string &args) {
  int status = -1;
  trellant::test::RunCapture(BinDir() + "/regsvr " + args + " >/dev/null 2>&1", &status);
  return status;
}

TEST(Registration, RegsvrTwiceThenUnregister) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  ASSERT_EQ(CallServer("Quartzite.so", "DllRegisterServer"), S_OK);
  const std::string lib = LibDir() + "/Nerithon.so";
  const std::u16string filterKey = ClsidKey(CLSID_Nerithon);
  WCHAR category[64], filterText[64];
  StringFromGUID2(CLSID_LegacyAmFilterCategory, category, 64);
  StringFromGUID2(CLSID_Nerithon, filterText, 64);
  const std::u16string instances = std::u16string(u"CLSID\\") + category + u"\\Instance";
  auto countEntries = [&]() {
    HKEY k = nullptr;
    int n = 0;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, instances.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
    WCHAR name[256];
    for (DWORD i = 0; RegEnumKeyW(k, i, name, 256) == ERROR_SUCCESS; ++i)
      if (StringValue(instances + u"\\" + name, u"CLSID") == filterText) ++n;
    RegCloseKey(k);
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Regsvr(trellant::test::ShellQuote(lib)), 0);
    EXPECT_EQ(StringValue(filterKey, nullptr), u"Quorbelline MPEG File Source");
    EXPECT_EQ(StringValue(filterKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    EXPECT_FALSE(StringValue(filterKey + u"\\InprocServer32", nullptr).empty());
    EXPECT_EQ(StringValue(ClsidKey(CLSID_NerithonPropertyPage), nullptr), u"Nerithon Property Page");
    EXPECT_EQ(countEntries(), 1);
  }
  // The mapper entry carries merit 0x200000 (created by CLSID only).
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (instances + u"\\" + filterText).c_str(), 0, KEY_READ, &k),
            ERROR_SUCCESS);
  BYTE data[512];
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, u"FilterData", nullptr, &type, data, &size), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_GE(size, 8u);
  EXPECT_EQ(data[4] | data[5] << 8 | data[6] << 16 | data[7] << 24, 0x200000);

  ASSERT_EQ(Regsvr("-u " + trellant::test::ShellQuote(lib)), 0);
  EXPECT_FALSE(KeyExists(filterKey));
  EXPECT_FALSE(KeyExists(ClsidKey(CLSID_NerithonPropertyPage)));
  EXPECT_EQ(countEntries(), 0);
  CoUninitialize();
}

// ---- Property page ---------------------------------------------------------------------------------

class PropertyPage : public SourceGraphTest {};

TEST_F(PropertyPage, ConnectActivateApplyAndLoad) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  ASSERT_TRUE(RequireMedia("vcd.mpg"));
  AddSource(MediaPath("svcd.mpg"));
  auto page = Create<IPropertyPage>(CLSID_NerithonPropertyPage, IID_IPropertyPage);
  ASSERT_TRUE(page);
  auto controls = Query<IPageControlState>(page, IID_IPageControlState);
  ASSERT_TRUE(controls);
  PROPPAGEINFO info{};
  ASSERT_EQ(page->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Quorbelline Mpeg File Source");
  CoTaskMemFree(info.pszTitle);

  IUnknown *objects[] = {source};
  ASSERT_EQ(page->SetObjects(1, objects), S_OK);
  ASSERT_EQ(page->Activate(nullptr, nullptr, FALSE), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(controls->GetText(IDC_NERITHON_FILENAME, &text), S_OK);
  EXPECT_EQ(std::u16string(text), W(MediaPath("svcd.mpg")));
  CoTaskMemFree(text);
  BOOL checked = FALSE;
  ASSERT_EQ(controls->GetCheck(IDC_NERITHON_SEEK_START_END, &checked), S_OK);
  EXPECT_TRUE(checked);
  EXPECT_EQ(page->IsPageDirty(), S_FALSE);

  // Unchecking "Seek Start-End" and applying switches the property off.
  ASSERT_EQ(controls->SetCheck(IDC_NERITHON_SEEK_START_END, FALSE), S_OK);
  ASSERT_EQ(controls->OnCommand(IDC_NERITHON_SEEK_START_END, nullptr), S_OK);
  EXPECT_EQ(page->IsPageDirty(), S_OK);
  ASSERT_EQ(page->Apply(), S_OK);
  EXPECT_EQ(page->IsPageDirty(), S_FALSE);
  BYTE value = 0xCC;
  DWORD returned = 0;
  ASSERT_EQ(GetControl(source, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, &value, 1, &returned), S_OK);
  EXPECT_EQ(value, 0);

  // "Load": a failing load keeps the name shown; a good one shows the new name.
  EXPECT_TRUE(FAILED(controls->OnCommand(IDC_NERITHON_LOAD, W(dir + "/none.mpg").c_str())));
  ASSERT_EQ(controls->GetText(IDC_NERITHON_FILENAME, &text), S_OK);
  EXPECT_EQ(std::u16string(text), W(MediaPath("svcd.mpg")));
  CoTaskMemFree(text);
  graph->RemoveFilter(source);
  ASSERT_EQ(controls->OnCommand(IDC_NERITHON_LOAD, W(MediaPath("vcd.mpg")).c_str()), S_OK);
  ASSERT_EQ(controls->GetText(IDC_NERITHON_FILENAME, &text), S_OK);
  EXPECT_EQ(std::u16string(text), W(MediaPath("vcd.mpg")));
  CoTaskMemFree(text);

  EXPECT_EQ(page->Help(nullptr), E_NOTIMPL);
  EXPECT_EQ(page->TranslateAccelerator(nullptr), E_NOTIMPL);
  ASSERT_EQ(page->Deactivate(), S_OK);
  ASSERT_EQ(page->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(page->SetObjects(0, nullptr), E_UNEXPECTED);
}

TEST_F(PropertyPage, SeekStartEndOffSkipsTheTimeLookUp) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  LONGLONG ends[2] = {0, 0};
  for (BYTE flag = 0; flag < 2; ++flag) {
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    ASSERT_EQ(Query<IKsPropertySet>(filter, IID_IKsPropertySet)
                  ->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_SEEK_START_END, nullptr, 0, &flag, 1),
              S_OK);
    ASSERT_EQ(
        Query<IFileSourceFilter>(filter, IID_IFileSourceFilter)->Load(W(MediaPath("svcd.mpg")).c_str(), nullptr),
        S_OK);
    MPEGSTREAMINFO video;
    ASSERT_TRUE(PinRecord(OutputPins(filter)[0], &video));
    ends[flag] = video.llEndTime;
    FreeMpegStreamInfo(&video);
  }
  EXPECT_LT(ends[0], 0) << "the end time was looked up with the flag off";
  EXPECT_GT(ends[1], 0);
}

// ---- Progress -----------------------------------------------------------------------------------------

class Progress : public SourceGraphTest {
 protected:
  void TearDown() override {
    if (graph) Stop();
    for (CSlowSink *sink : slow) {
      if (graph) graph->RemoveFilter(sink);
      sink->Release();
    }
    slow.clear();
    SourceGraphTest::TearDown();
  }
  // A slow sink on every output pin, so that a run lasts long enough for
  // several progress events; the source's events are timed from here on.
  void ConnectSlowSinks() {
    for (auto &pin : OutputPins(source)) {
      CSlowSink *sink = CSlowSink::Create();
      slow.push_back(sink);
      ASSERT_TRUE(SUCCEEDED(graph->AddFilter(sink, nullptr)));
      ASSERT_EQ(graph->ConnectDirect(pin, sink->Pin(), nullptr), S_OK);
    }
    timed = std::make_unique<CTimedEvents>(graph);
    timed->Join(source);
  }
  // Runs until EC_COMPLETE (false after 30 s without an event).
  bool WaitForComplete() {
    auto events = Query<IMediaEvent>(graph, IID_IMediaEvent);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 30000) == S_OK) {
      events->FreeEventParams(code, p1, p2);
      if (code == EC_COMPLETE) return true;
    }
    return false;
  }
  std::vector<CSlowSink *> slow;
  std::unique_ptr<CTimedEvents> timed;  // outlives the source's membership
};

TEST_F(Progress, EventsWhileRunningAreSpacedAndClimb) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  AddSource(MediaPath("svcd.mpg"));
  ConnectSlowSinks();
  if (HasFatalFailure()) return;
  auto events = Query<IMediaEvent>(graph, IID_IMediaEvent);
  // Paused: delivery starts, but no progress is sent.
  ASSERT_TRUE(SUCCEEDED(Pause()));
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 300) == S_OK) events->FreeEventParams(code, p1, p2);
  EXPECT_TRUE(timed->Of(EC_SOURCE_PROGRESS).empty());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(SUCCEEDED(Run()));
  bool complete = false;
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  while (!complete && events->GetEvent(&code, &p1, &p2, 30000) == S_OK) {
    // The progress sender works in bytes without switching the filter's format.
    LONGLONG now = 0;
    EXPECT_EQ(seeking->GetDuration(&now), S_OK);
    EXPECT_EQ(now, duration);
    EXPECT_EQ(seeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    complete = code == EC_COMPLETE;
    events->FreeEventParams(code, p1, p2);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(complete);
  EXPECT_EQ(Stop(), S_OK);
  const auto progress = timed->Of(EC_SOURCE_PROGRESS);
  ASSERT_GE(progress.size(), 3u) << "the run is long enough for several events";
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].param2, 0);
    EXPECT_LE(progress[i].param2, 100);
    EXPECT_LE(static_cast<double>(progress[i].param1), seconds + 1);
    if (i) {
      // Never two events within 0.3 s (less the few microseconds between the
      // filter's reading of its clock and its Notify).
      const double gap = std::chrono::duration<double>(progress[i].at - progress[i - 1].at).count();
      EXPECT_GE(gap, 0.25) << "events " << i - 1 << " and " << i;
      EXPECT_GE(progress[i].param1, progress[i - 1].param1);
      EXPECT_GE(progress[i].param2, progress[i - 1].param2);
    }
  }
  EXPECT_GT(progress.back().param2, progress.front().param2);
  for (CSlowSink *sink : slow) EXPECT_EQ(sink->eos.load(), 1);
}

// A script whose segments carry no marks has no byte length: the events
// still come, with 0 per cent rather than a division by zero.
TEST_F(Progress, ZeroByteLengthGivesZeroPerCent) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  const std::string script = dir + "/unmarked.kvt";
  {
    auto marker = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    ASSERT_EQ(Query<IFileSourceFilter>(marker, IID_IFileSourceFilter)->Load(W(MediaPath("svcd.mpg")).c_str(), nullptr),
              S_OK);
    const std::u16string w = W(script);
    ASSERT_EQ(Query<IKsPropertySet>(marker, IID_IKsPropertySet)
                  ->Set(PROPSETID_MpegFilterControl, MPEGCTRL_PROPERTY_APPEND_SEGMENT, nullptr, 0,
                        const_cast<char16_t *>(w.c_str()), PathBytes(w)),
              S_OK);
  }
  AddSource(script);
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
  LONGLONG length = -1;
  ASSERT_EQ(seeking->GetDuration(&length), S_OK);
  ASSERT_EQ(length, 0);
  ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  ConnectSlowSinks();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SUCCEEDED(Run()));
  EXPECT_TRUE(WaitForComplete());
  EXPECT_EQ(Stop(), S_OK);
  const auto progress = timed->Of(EC_SOURCE_PROGRESS);
  ASSERT_FALSE(progress.empty());
  for (const auto &e : progress) EXPECT_EQ(e.param2, 0);
}

// The time format and the cached durations are shared by every caller and
// by the worker's progress sender: two threads that switch formats and ask
// for the duration while the graph runs each get one of the two answers,
// never a failure or a value of neither (and ThreadSanitizer sees no race).
TEST_F(Progress, GetDurationFromTwoThreadsInTwoFormats) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  LONGLONG duration = 0, length = 0;
  {
    // The answers, from a filter of its own.
    auto other = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    ASSERT_EQ(Query<IFileSourceFilter>(other, IID_IFileSourceFilter)->Load(W(MediaPath("svcd.mpg")).c_str(), nullptr),
              S_OK);
    auto seeking = Query<IMediaSeeking>(other, IID_IMediaSeeking);
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    ASSERT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    ASSERT_EQ(seeking->GetDuration(&length), S_OK);
    ASSERT_GT(duration, 0);
    ASSERT_GT(length, 0);
    ASSERT_NE(duration, length);
  }
  AddSource(MediaPath("svcd.mpg"));
  ConnectSlowSinks();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(SUCCEEDED(Run()));
  auto seeking = Query<IMediaSeeking>(source, IID_IMediaSeeking);
  std::atomic<int> failures{0}, strangers{0};
  auto caller = [&](const GUID *format) {
    for (int i = 0; i < 2000; ++i) {
      if (seeking->SetTimeFormat(format) != S_OK) ++failures;
      LONGLONG d = -1;
      if (seeking->GetDuration(&d) != S_OK) ++failures;
      if (d != duration && d != length) ++strangers;
    }
  };
  std::thread media(caller, &TIME_FORMAT_MEDIA_TIME);
  std::thread bytes(caller, &TIME_FORMAT_BYTE);
  media.join();
  bytes.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(strangers.load(), 0);
  EXPECT_EQ(Stop(), S_OK);
}

// ---- Bad input ----------------------------------------------------------------------------------------

class BadInput : public SourceGraphTest {};

TEST_F(BadInput, LoadFailsWithAClearResult) {
  struct {
    std::string path;
    HRESULT hr;
  } cases[] = {
      {dir + "/missing.mpg", static_cast<HRESULT>(0xC0040502)},
      {dir, static_cast<HRESULT>(0xC0040502)},  // a folder cannot be read as a file
      {MediaPath("empty.bin"), static_cast<HRESULT>(0x80040503)},
      {MediaPath("tiny.bin"), static_cast<HRESULT>(0x80040503)},
      {MediaPath("random.bin"), static_cast<HRESULT>(0x80040503)},
      // Kinds the analyser does not take: 192-byte transport packets, a WAV file.
      {MediaPath("m2ts_192.m2ts"), static_cast<HRESULT>(0x80040503)},
      {MediaPath("pcm_48000.wav"), static_cast<HRESULT>(0x80040503)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path.rfind(trellant::test::MediaDir(), 0) == 0) {
      EXPECT_TRUE(RequireMedia(c.path.substr(trellant::test::MediaDir().size() + 1)));
    }
    auto filter = Create<IBaseFilter>(CLSID_Nerithon, IID_IBaseFilter);
    auto file = Query<IFileSourceFilter>(filter, IID_IFileSourceFilter);
    const HRESULT hr = file->Load(W(c.path).c_str(), nullptr);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(hr, c.hr);
    EXPECT_TRUE(OutputPins(filter).empty());
    EXPECT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(filter->Stop(), S_OK);
  }
}

TEST_F(BadInput, TruncatedFileDeliversWhatItHasAndEnds) {
  ASSERT_TRUE(RequireMedia("ps_cut.mpg"));
  HRESULT loaded = E_FAIL;
  AddSource(MediaPath("ps_cut.mpg"), &loaded);
  if (FAILED(loaded)) {
    EXPECT_TRUE(OutputPins(source).empty());
    return;
  }
  ConnectSinks();
  RunToEnd();
  for (auto *sink : sinks) EXPECT_EQ(sink->EndOfStreamCount(), 1);
}

TEST_F(BadInput, FileThatShrinksOrVanishesAfterLoad) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  for (int vanish = 0; vanish < 2; ++vanish) {
    SCOPED_TRACE(vanish ? "vanishes" : "shrinks");
    const std::string copy = dir + "/copy.mpg";
    std::vector<BYTE> bytes = ReadFileBytes(MediaPath("svcd.mpg"));
    WriteFileBytes(copy, bytes);
    AddSource(copy);
    if (vanish)
      ASSERT_EQ(unlink(copy.c_str()), 0);
    else
      ASSERT_EQ(truncate(copy.c_str(), static_cast<off_t>(bytes.size() / 3 + 1001)), 0);
    ConnectSinks();
    RunToEnd();
    size_t total = 0;
    for (auto *sink : sinks) {
      EXPECT_EQ(sink->EndOfStreamCount(), 1);
      total += Payload(sink).size();
    }
    EXPECT_LE(total, bytes.size());
    // The graph tears down without hanging.
    for (auto *sink : sinks) {
      graph->RemoveFilter(sink);
      sink->Release();
    }
    sinks.clear();
    graph->RemoveFilter(source);
    source.Release();
  }
}

TEST_F(BadInput, StopWhileDeliveryIsBlockedDownstream) {
  ASSERT_TRUE(RequireMedia("svcd.mpg"));
  AddSource(MediaPath("svcd.mpg"));
  ConnectSinks();
  // Paused: the sinks hold every sample, so the pool runs dry and the worker waits.
  for (auto *sink : sinks) sink->KeepSamples(true);
  ASSERT_TRUE(SUCCEEDED(Pause()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Stop(), S_OK);
  for (auto *sink : sinks) sink->ReleaseKeptSamples();
}

}  // namespace
