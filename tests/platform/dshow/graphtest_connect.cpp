// Intelligent Connect, the filter mapper, the device enumerator, the
// "FilterData" layout and the automation types they exchange.
#include <unistd.h>

#include <cstdio>

#include "com/variant.h"
#include "dshow/filterdata.h"
#include "dshow/stock.h"
#include "graphtest_support.h"
#include "registrations.h"

namespace graphtest {
namespace {

// The classes every ConnectTest unregisters in SetUp and TearDown, so registrations left by an
// earlier test or case cannot change the merit order.
const CLSID *const kTestClasses[] = {&CLSID_TestDecoderA, &CLSID_TestDecoderB, &CLSID_TestDecoderC,
                                     &CLSID_TestDecoderRefusing, &CLSID_TestRendererY};

class ConnectTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    // If the base fixture failed, no mapper is made; TearDown copes with a null mapper.
    if (HasFatalFailure()) return;
    // Detach and Attach move the reference from one smart pointer to the other without an extra
    // AddRef.
    mapper.Attach(Create<IFilterMapper2>(CLSID_FilterMapper2, IID_IFilterMapper2).Detach());
    ASSERT_TRUE(mapper);
    // Results are ignored, because most of these classes are not registered at this point.
    for (const CLSID *clsid : kTestClasses) mapper->UnregisterFilter(nullptr, nullptr, *clsid);
  }
  void TearDown() override {
    if (mapper)
      for (const CLSID *clsid : kTestClasses) mapper->UnregisterFilter(nullptr, nullptr, *clsid);
    mapper.Release();
    GraphTest::TearDown();
  }
  // X in, Y out.
  void RegisterDecoder(REFCLSID clsid, DWORD merit) {
    static const REGPINTYPES in[] = {{&kMajorX, &kSubX}};
    static const REGPINTYPES out[] = {{&kMajorY, &kSubY}};
    // REGFILTERPINS2 fields in order: flags, instances, type count, types, medium count, mediums,
    // category. This is one input pin and one output pin, each with one type.
    const REGFILTERPINS2 pins[] = {{0, 1, 1, in, 0, nullptr, nullptr}, {REG_PINFLAG_B_OUTPUT, 1, 1, out, 0, nullptr, nullptr}};
    REGFILTER2 rf2{};
    rf2.dwVersion = 2;
    rf2.dwMerit = merit;
    rf2.cPins2 = 2;
    rf2.rgPins2 = pins;
    ASSERT_EQ(mapper->RegisterFilter(clsid, u"test decoder", nullptr, nullptr, nullptr, &rf2), S_OK);
  }
  void RegisterRendererY() {
    // GUID_NULL as the subtype makes the renderer accept major type Y with any subtype.
    static const REGPINTYPES in[] = {{&kMajorY, &GUID_NULL}};
    // The renderer flag marks the pin as rendered, which matching with the render flag requires
    // (see PinMatchesHonoursWildcardsAndExactness).
    const REGFILTERPINS2 pins[] = {{REG_PINFLAG_B_RENDERER, 1, 1, in, 0, nullptr, nullptr}};
    REGFILTER2 rf2{};
    rf2.dwVersion = 2;
    rf2.dwMerit = MERIT_NORMAL;
    rf2.cPins2 = 1;
    rf2.rgPins2 = pins;
    ASSERT_EQ(mapper->RegisterFilter(CLSID_TestRendererY, u"test renderer", nullptr, nullptr, nullptr, &rf2), S_OK);
  }
  CComPtr<IFilterMapper2> mapper;
};

// One merit scenario: which decoders are registered and with what merit, and which one should end
// up between the source and the sink.
struct MeritCase {
  const char *what;
  std::vector<std::pair<const CLSID *, DWORD>> registered;
  const CLSID *expected;  // null: nothing fits
};

// The refusing decoder is registered highest but must be skipped in favour of the next merit.
// MERIT_DO_NOT_USE excludes a filter, while one step above it is still used.
const std::vector<MeritCase> kMeritCases = {
    {"highest merit that accepts the type", {{&CLSID_TestDecoderRefusing, MERIT_NORMAL + 3}, {&CLSID_TestDecoderB, MERIT_NORMAL + 2}, {&CLSID_TestDecoderA, MERIT_NORMAL + 1}}, &CLSID_TestDecoderB},
    {"merit order, not registration order", {{&CLSID_TestDecoderA, MERIT_NORMAL}, {&CLSID_TestDecoderC, MERIT_PREFERRED}}, &CLSID_TestDecoderC},
    {"just above do-not-use is used", {{&CLSID_TestDecoderC, MERIT_DO_NOT_USE + 1}}, &CLSID_TestDecoderC},
    {"do-not-use and refusing filters leave nothing", {{&CLSID_TestDecoderC, MERIT_DO_NOT_USE}, {&CLSID_TestDecoderRefusing, MERIT_PREFERRED}}, nullptr},
};

TEST_F(ConnectTest, ConnectAndRenderPickTheBestFilterThatAccepts) {
  for (const MeritCase &c : kMeritCases) {
    // Every case is run once through Connect to a given sink and once through Render.
    for (bool render : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (render ? " (Render)" : " (Connect)"));
      // Clears the previous iteration's registrations, so each case sees only its own.
      for (const CLSID *clsid : kTestClasses) mapper->UnregisterFilter(nullptr, nullptr, *clsid);
      for (const auto &r : c.registered) RegisterDecoder(*r.first, r.second);
      RegisterRendererY();
      // Taken before the graph's scope, so the count after the scope shows whether the graph
      // released every filter it created.
      LONG liveBefore = GetServers().testFiltersLive();
      {
        CComPtr<IGraphBuilder> graph = NewGraph();
        // The source offers only X/subX and the sink takes only major type Y, so no direct link
        // exists and one decoder must sit between them.
        CComPtr<IBaseFilter> source(static_cast<IBaseFilter *>(new CPushSource("source", kMajorX, kSubX, 0, 2, nullptr)));
        CComPtr<IBaseFilter> sink(static_cast<IBaseFilter *>(new CTestRenderer("sink", GUID_NULL, kMajorY, false, nullptr)));
        ASSERT_EQ(graph->AddFilter(source, u"Source"), S_OK);
        HRESULT hr;
        if (render) {
          hr = graph->Render(PinOf(source, u"Out"));
        } else {
          ASSERT_EQ(graph->AddFilter(sink, u"Sink"), S_OK);
          // ConnectDirect never inserts intermediate filters, so it must fail here before Connect
          // is tried.
          EXPECT_EQ(graph->ConnectDirect(PinOf(source, u"Out"), PinOf(sink, u"In"), nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
          hr = graph->Connect(PinOf(source, u"Out"), PinOf(sink, u"In"));
        }
        auto filters = FiltersOf(graph);
        if (!c.expected) {
          EXPECT_EQ(hr, render ? VFW_E_CANNOT_RENDER : VFW_E_CANNOT_CONNECT);
          // After a failure, Render leaves only the source and Connect leaves the source and the
          // sink; every decoder tried was removed.
          EXPECT_EQ(filters.size(), render ? 1u : 2u) << "every filter tried was taken out again";
        } else {
          ASSERT_EQ(hr, S_OK);
          // Source, one decoder, and either the given sink or the registered renderer.
          ASSERT_EQ(filters.size(), 3u);
          // Follow the chain from the source.
          CComPtr<IPin> peer;
          ASSERT_EQ(PinOf(source, u"Out")->ConnectedTo(&peer), S_OK);
          PIN_INFO info{};
          ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
          CComPtr<IBaseFilter> middle;
          // QueryPinInfo returns pFilter with a reference added, and Attach takes that reference
          // over. `info` is reused below, and `end` takes the second filter the same way.
          middle.Attach(info.pFilter);
          EXPECT_EQ(ClassOf(middle), *c.expected);
          CComPtr<IPin> last;
          ASSERT_EQ(PinOf(middle, u"Out")->ConnectedTo(&last), S_OK);
          ASSERT_EQ(last->QueryPinInfo(&info), S_OK);
          CComPtr<IBaseFilter> end;
          end.Attach(info.pFilter);
          if (render)
            EXPECT_EQ(ClassOf(end), CLSID_TestRendererY) << "Render ends in the registered renderer";
          else
            EXPECT_EQ(end.get(), sink.get());
        }
      }
      // By now the graph and every local smart pointer have been released.
      EXPECT_EQ(GetServers().testFiltersLive(), liveBefore) << "filters made by the graph outlived it";
    }
  }
}

// Nothing is registered for major type Z, so Render has nothing to try.
TEST_F(ConnectTest, RenderFailsClearlyForATypeNobodyTakes) {
  RegisterDecoder(CLSID_TestDecoderA, MERIT_NORMAL);
  RegisterRendererY();
  CComPtr<IGraphBuilder> graph = NewGraph();
  CComPtr<IBaseFilter> source(static_cast<IBaseFilter *>(new CPushSource("source", kMajorZ, kSubX, 0, 2, nullptr)));
  ASSERT_EQ(graph->AddFilter(source, u"Source"), S_OK);
  EXPECT_EQ(graph->Render(PinOf(source, u"Out")), VFW_E_CANNOT_RENDER);
  EXPECT_EQ(FiltersOf(graph).size(), 1u);
  CComPtr<IPin> none;
  EXPECT_EQ(PinOf(source, u"Out")->ConnectedTo(&none), VFW_E_NOT_CONNECTED);
}

// Appends `v` in little-endian order, the byte order the blobs below use.
void Put32(std::vector<BYTE> *b, DWORD v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<BYTE>(v >> (8 * i)));
}
// Appends the GUID's 16 bytes in their in-memory layout.
void PutGuid(std::vector<BYTE> *b, const GUID &g) {
  const BYTE *p = reinterpret_cast<const BYTE *>(&g);
  b->insert(b->end(), p, p + 16);
}
// Appends a four-byte tag: `first`, then three characters of `rest`; for example, '0' and "pi3"
// give the bytes of "0pi3".
void PutTag(std::vector<BYTE> *b, char first, const char *rest) {
  b->push_back(static_cast<BYTE>(first));
  for (int i = 0; i < 3; ++i) b->push_back(static_cast<BYTE>(rest[i]));
}

TEST_F(ConnectTest, SourceFilesThatCannotBeOpenedOrRenderedLeaveTheGraphEmpty) {
  CComPtr<IGraphBuilder> graph = NewGraph();
  CComPtr<IBaseFilter> source;
  // A failed open adds nothing to the graph and leaves the out pointer null.
  EXPECT_TRUE(FAILED(graph->AddSourceFilter(u"/nonexistent/folder/file.wav", u"Source", &source)));
  EXPECT_FALSE(source);
  EXPECT_TRUE(FiltersOf(graph).empty());

  // A file the reader opens but nothing renders (24-bit PCM: the audio
  // renderer plays 8 and 16 bits): the reader and the parser tried are gone again.
  char dir[] = "/tmp/graphtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/tone.wav";
  {
    std::vector<BYTE> wav;
    auto put = [&](const char *tag) { wav.insert(wav.end(), tag, tag + 4); };
    // The RIFF size counts everything after that field: "WAVE" (4) + the fmt chunk (8 + 16) + the
    // data header (8) = 36, plus 400 bytes of samples.
    put("RIFF"), Put32(&wav, 36 + 400), put("WAVE"), put("fmt "), Put32(&wav, 16);
    // Format tag 1 (PCM) with 1 channel in the high half; 8000 Hz; byte rate 24000 = 8000 × 3;
    // block align 3 with 24 bits per sample in the high half.
    Put32(&wav, 1 | (1 << 16)), Put32(&wav, 8000), Put32(&wav, 24000), Put32(&wav, 3 | (24 << 16));
    put("data"), Put32(&wav, 400);
    // The samples are left zero-filled.
    wav.resize(wav.size() + 400);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }
  // RenderFile fails and removes the reader and the parser it added.
  EXPECT_EQ(graph->RenderFile(Utf8ToWide(path).c_str(), nullptr), VFW_E_CANNOT_RENDER);
  EXPECT_TRUE(FiltersOf(graph).empty());
  // Adding the source alone succeeds and gives only the async reader; with a null name, the filter
  // is named after the file path.
  ASSERT_EQ(graph->AddSourceFilter(Utf8ToWide(path).c_str(), nullptr, &source), S_OK);
  auto filters = FiltersOf(graph);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(ClassOf(filters[0]), CLSID_AsyncReader);
  FILTER_INFO info{};
  ASSERT_EQ(source->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), Utf8ToWide(path)) << "a source is named after its file";
  // QueryFilterInfo adds a reference to the graph, released here.
  if (info.pGraph) info.pGraph->Release();
  std::remove(path.c_str());
  rmdir(dir);
}

// ---- "FilterData" ----------------------------------------------------------------

DEFINE_GUID(kCategoryP, 0x6d2b0201, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x02, 0x01);
DEFINE_GUID(kMediumM, 0x6d2b0202, 0x51c4, 0x4a80, 0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x02, 0x02);

// Two pins: an input with a category, two types sharing a subtype and one
// medium; an output with one type whose major type the input already named.
std::vector<BYTE> HandBuiltBlob(DWORD merit) {
  std::vector<BYTE> b;
  // Header: version 2, merit, pin count 2, a zero dword; 16 bytes.
  Put32(&b, 2), Put32(&b, merit), Put32(&b, 2), Put32(&b, 0);  // header, 0..16
  // Pin 0 at 16: 24 + category offset 4 + 2 types x 16 + 1 medium x 4 = 64.
  PutTag(&b, '0', "pi3"), Put32(&b, 0), Put32(&b, 1), Put32(&b, 2), Put32(&b, 1), Put32(&b, 1);
  Put32(&b, 120);                                                            // category
  // Type record: tag, a zero dword, then offsets of the major type and subtype in the data area.
  // The subtype at 152 is stored once and referenced twice.
  PutTag(&b, '0', "ty3"), Put32(&b, 0), Put32(&b, 136), Put32(&b, 152);      // X / subX
  PutTag(&b, '1', "ty3"), Put32(&b, 0), Put32(&b, 168), Put32(&b, 152);      // Y / subX (shared)
  // Offset of a medium: its GUID followed by two dwords (7 and 9), 24 bytes in all, so the next
  // GUID starts at 208.
  Put32(&b, 184);                                                            // medium
  // Pin 1 at 80: 24 + 1 type x 16 = 40.
  PutTag(&b, '1', "pi3"), Put32(&b, REG_PINFLAG_B_OUTPUT), Put32(&b, 0), Put32(&b, 1), Put32(&b, 0), Put32(&b, 0);
  // The output type reuses major type Y at 168, which the input pin's second type already stored.
  PutTag(&b, '0', "ty3"), Put32(&b, 0), Put32(&b, 168), Put32(&b, 208);      // Y (shared) / subY
  // Data area at 120.
  PutGuid(&b, kCategoryP);                                   // 120
  PutGuid(&b, kMajorX);                                      // 136
  PutGuid(&b, kSubX);                                        // 152
  PutGuid(&b, kMajorY);                                      // 168
  PutGuid(&b, kMediumM), Put32(&b, 7), Put32(&b, 9);         // 184
  PutGuid(&b, kSubY);                                        // 208
  // The last GUID ends at 208 + 16 = 224.
  return b;                                                  // 224 bytes
}

// Describes the same filter as HandBuiltBlob, so registering it must write exactly those bytes.
// The arrays are static because the returned struct points into them after this function returns.
REGFILTER2 DescribeBlobFilter(DWORD merit) {
  static const REGPINTYPES inTypes[] = {{&kMajorX, &kSubX}, {&kMajorY, &kSubX}};
  static const REGPINTYPES outTypes[] = {{&kMajorY, &kSubY}};
  static const REGPINMEDIUM mediums[] = {{kMediumM, 7, 9}};
  static const REGFILTERPINS2 pins[] = {{0, 1, 2, inTypes, 1, mediums, &kCategoryP},
                                        {REG_PINFLAG_B_OUTPUT, 0, 1, outTypes, 0, nullptr, nullptr}};
  REGFILTER2 rf2{};
  rf2.dwVersion = 2;
  rf2.dwMerit = merit;
  rf2.cPins2 = 2;
  rf2.rgPins2 = pins;
  return rf2;
}

// Asks the bag for a byte array and copies it out; a failed read gives an empty vector. The length
// is the upper bound plus one, which is the element count for the zero-based array the bag
// returns.
std::vector<BYTE> ReadFilterData(IPropertyBag *bag) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  std::vector<BYTE> bytes;
  if (FAILED(bag->Read(u"FilterData", &v, nullptr))) return bytes;
  LONG upper = -1;
  SafeArrayGetUBound(v.parray, 1, &upper);
  void *data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  bytes.assign(static_cast<BYTE *>(data), static_cast<BYTE *>(data) + upper + 1);
  SafeArrayUnaccessData(v.parray);
  VariantClear(&v);
  return bytes;
}

CComPtr<IPropertyBag> BagOf(IMoniker *moniker) {
  CComPtr<IPropertyBag> bag;
  // The bag stays null if BindToStorage does not set it.
  moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag));
  return bag;
}

// A missing property yields the text "<missing>". The length comes from SysStringLen, so embedded
// nulls are kept.
std::u16string ReadString(IPropertyBag *bag, LPCWSTR name) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  if (FAILED(bag->Read(name, &v, nullptr))) return u"<missing>";
  std::u16string text(v.bstrVal, SysStringLen(v.bstrVal));
  VariantClear(&v);
  return text;
}

// Drains the enumerator one moniker at a time; Attach takes over the reference each Next returns.
// A null enumerator, as CreateClassEnumerator gives for an empty category, yields an empty list.
std::vector<CComPtr<IMoniker>> All(IEnumMoniker *e) {
  std::vector<CComPtr<IMoniker>> out;
  IMoniker *m = nullptr;
  ULONG n = 0;
  while (e && e->Next(1, &m, &n) == S_OK) {
    CComPtr<IMoniker> held;
    held.Attach(m);
    out.push_back(held);
  }
  return out;
}

TEST_F(ConnectTest, FilterDataIsWrittenInThePlatformLayout) {
  // HandBuiltBlob is built with the same merit, so the bytes at offset 4 must match too.
  REGFILTER2 rf2 = DescribeBlobFilter(0x00612345);
  ASSERT_EQ(mapper->RegisterFilter(CLSID_TestDecoderA, u"Blob filter", nullptr, nullptr, nullptr, &rf2), S_OK);
  // The mapper stores each registration under
  // CLSID\{CLSID_LegacyAmFilterCategory}\Instance\{filter clsid}.
  std::u16string path = u"CLSID\\" + GuidToString(CLSID_LegacyAmFilterCategory) + u"\\Instance\\" +
                        GuidToString(CLSID_TestDecoderA);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // 512 bytes is more than the 224-byte blob; on return, `size` holds the number of bytes written.
  BYTE stored[512];
  DWORD size = sizeof(stored), type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"FilterData", nullptr, &type, stored, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_BINARY);
  std::vector<BYTE> expected = HandBuiltBlob(0x00612345);
  EXPECT_EQ(std::vector<BYTE>(stored, stored + size), expected);

  // Decoding and encoding again gives the same bytes.
  FilterRecord record;
  // Decoding and re-encoding must rebuild the shared-GUID offsets exactly, not just the same
  // content.
  ASSERT_EQ(DecodeFilterData(expected.data(), expected.size(), &record), S_OK);
  ASSERT_EQ(record.pins.size(), 2u);
  EXPECT_TRUE(record.pins[0].hasCategory);
  EXPECT_EQ(record.pins[0].mediums.size(), 1u);
  // dw2 is the second dword after the medium GUID, which is 9 in the blob.
  EXPECT_EQ(record.pins[0].mediums[0].dw2, 9u);
  EXPECT_EQ(EncodeFilterData(record), expected);
}

TEST(FilterData, DamagedBlobsAreRefused) {
  std::vector<BYTE> good = HandBuiltBlob(MERIT_NORMAL);
  FilterRecord record;
  std::vector<BYTE> version1 = good;
  // An unknown version is refused with E_FAIL, and the record comes back with version 0 and no
  // pins.
  version1[0] = 1;
  EXPECT_EQ(DecodeFilterData(version1.data(), version1.size(), &record), E_FAIL);
  EXPECT_EQ(record.version, 0u);
  EXPECT_TRUE(record.pins.empty());
  const HRESULT corrupt = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // Cuts at 0 (empty), 8 (inside the header), 20 (inside pin 0's record), 100 (inside pin 1's
  // record, 80..104) and 215 (inside the last GUID, 208..224) all count as corrupt data.
  for (size_t cut : {0u, 8u, 20u, 100u, 215u})
    EXPECT_EQ(DecodeFilterData(good.data(), cut, &record), corrupt) << cut;
  std::vector<BYTE> farOffset = good;
  // Byte 40 is the low byte of pin 0's category offset (16 + 24); 0xF0 = 240 lies beyond the
  // 224-byte blob.
  farOffset[16 + 24] = 0xF0;  // the category offset points past the end
  EXPECT_EQ(DecodeFilterData(farOffset.data(), farOffset.size(), &record), corrupt);
  std::vector<BYTE> manyPins = good;
  // Bytes 8..10 are the low three bytes of the pin count, giving 0x00FFFFFF pins, far more than
  // 224 bytes can hold.
  manyPins[8] = 0xFF, manyPins[9] = 0xFF, manyPins[10] = 0xFF;
  EXPECT_EQ(DecodeFilterData(manyPins.data(), manyPins.size(), &record), corrupt);
}

TEST(FilterData, PinMatchingHonoursWildcardsAndExactness) {
  FilterPinRecord pin;
  // The pin accepts major type X with any subtype.
  pin.types = {{kMajorX, GUID_NULL}};
  const std::vector<std::pair<GUID, GUID>> wantXsub = {{kMajorX, kSubX}}, wantAny = {{GUID_NULL, GUID_NULL}},
                                           wantY = {{kMajorY, kSubY}};
  struct Case {
    const std::vector<std::pair<GUID, GUID>> *want;
    BOOL exact;
    bool match;
  } cases[] = {{&wantXsub, FALSE, true}, {&wantXsub, TRUE, false}, {&wantAny, TRUE, true}, {&wantY, FALSE, false}};
  for (const Case &c : cases)
    EXPECT_EQ(quartzite::PinMatches(pin, false, c.exact, *c.want, nullptr, nullptr, FALSE), c.match);
  // The second argument asks for an output pin, and this pin has no output flag.
  EXPECT_FALSE(quartzite::PinMatches(pin, true, FALSE, wantXsub, nullptr, nullptr, FALSE)) << "direction";
  // Asking for a rendered pin fails until the renderer flag is set on the next line.
  EXPECT_FALSE(quartzite::PinMatches(pin, false, FALSE, wantXsub, nullptr, nullptr, TRUE)) << "not a rendered pin";
  pin.flags = REG_PINFLAG_B_RENDERER;
  EXPECT_TRUE(quartzite::PinMatches(pin, false, FALSE, wantXsub, nullptr, nullptr, TRUE));
  // A category is requested, but this pin has none.
  EXPECT_FALSE(quartzite::PinMatches(pin, false, FALSE, wantXsub, nullptr, &kCategoryP, FALSE)) << "category";
}

TEST_F(ConnectTest, MeritRewrittenThroughThePropertyBagChangesTheMatchOrder) {
  RegisterDecoder(CLSID_TestDecoderA, MERIT_NORMAL + 1);
  RegisterDecoder(CLSID_TestDecoderB, MERIT_NORMAL + 2);
  const GUID wanted[] = {kMajorX, kSubX};
  auto order = [&] {
    std::vector<CLSID> classes;
    CComPtr<IEnumMoniker> e;
    // Exact matching, any merit, an input pin taking the one X/subX pair; the enumerator lists
    // matches in descending merit.
    EXPECT_EQ(mapper->EnumMatchingFilters(&e, 0, TRUE, MERIT_ANY, TRUE, 1, wanted, nullptr, nullptr, FALSE, FALSE, 0,
                                          nullptr, nullptr, nullptr),
              S_OK);
    for (const auto &m : All(e)) {
      CLSID clsid;
      // Entries whose CLSID does not parse are skipped.
      if (GuidFromString(ReadString(BagOf(m), u"CLSID"), &clsid)) classes.push_back(clsid);
    }
    return classes;
  };
  // B (normal + 2) comes before A (normal + 1).
  EXPECT_EQ(order(), (std::vector<CLSID>{CLSID_TestDecoderB, CLSID_TestDecoderA}));

  // As the merit check does: find the registration in the legacy category,
  // read its "FilterData", set a new merit and write it back.
  CComPtr<ICreateDevEnum> devices = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  CComPtr<IEnumMoniker> legacy;
  ASSERT_EQ(devices->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &legacy, 0), S_OK);
  bool rewritten = false;
  for (const auto &m : All(legacy)) {
    CComPtr<IPropertyBag> bag = BagOf(m);
    // Only A's registration is rewritten; every other entry in the category is skipped.
    if (ReadString(bag, u"CLSID") != GuidToString(CLSID_TestDecoderA)) continue;
    EXPECT_EQ(ReadString(bag, u"FriendlyName"), u"test decoder");
    std::vector<BYTE> blob = ReadFilterData(bag);
    ASSERT_GE(blob.size(), 16u);
    DWORD merit = MERIT_NORMAL + 3;
    // The merit is the dword at offset 4 of the header, as in HandBuiltBlob; normal + 3 lifts A
    // above B.
    std::memcpy(blob.data() + 4, &merit, 4);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    // A fresh byte array holding the edited blob; VariantClear frees it once the bag has written
    // it.
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(blob.size()));
    void *data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
    std::memcpy(data, blob.data(), blob.size());
    SafeArrayUnaccessData(v.parray);
    ASSERT_EQ(bag->Write(u"FilterData", &v), S_OK);
    VariantClear(&v);
    // Reading the value back must give exactly the bytes written.
    EXPECT_EQ(ReadFilterData(bag), blob);
    rewritten = true;
  }
  ASSERT_TRUE(rewritten);
  // The rewritten merit now puts A first.
  EXPECT_EQ(order(), (std::vector<CLSID>{CLSID_TestDecoderA, CLSID_TestDecoderB}));

  ASSERT_EQ(mapper->UnregisterFilter(nullptr, nullptr, CLSID_TestDecoderA), S_OK);
  EXPECT_EQ(order(), (std::vector<CLSID>{CLSID_TestDecoderB}));
  // A second unregister of the same class fails.
  EXPECT_TRUE(FAILED(mapper->UnregisterFilter(nullptr, nullptr, CLSID_TestDecoderA)));

  // A category nobody registered into: S_FALSE and no enumerator.
  const GUID kEmpty = {0x6d2b0301, 0x51c4, 0x4a80, {0x9b, 0x1e, 0x21, 0x7f, 0x30, 0x00, 0x03, 0x01}};
  CComPtr<IEnumMoniker> none;
  EXPECT_EQ(devices->CreateClassEnumerator(kEmpty, &none, 0), S_FALSE);
  EXPECT_FALSE(none);
}

TEST_F(ConnectTest, ThePcmConverterIsFoundByItsFriendlyName) {
  CComPtr<ICreateDevEnum> devices = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  CComPtr<IEnumMoniker> compressors;
  ASSERT_EQ(devices->CreateClassEnumerator(CLSID_AudioCompressorCategory, &compressors, 0), S_OK);
  int found = 0;
  for (const auto &m : All(compressors)) {
    if (ReadString(BagOf(m), u"FriendlyName") != u"PCM") continue;
    ++found;
    CComPtr<IBaseFilter> filter;
    ASSERT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&filter)), S_OK);
    EXPECT_EQ(ClassOf(filter), CLSID_PcmConverter);
    LPOLESTR name = nullptr;
    ASSERT_EQ(m->GetDisplayName(nullptr, nullptr, &name), S_OK);
    // The display name starts with the "@device:sw:" prefix.
    EXPECT_EQ(std::u16string(name).rfind(u"@device:sw:", 0), 0u);
    CoTaskMemFree(name);
  }
  // Exactly one compressor has the friendly name "PCM".
  EXPECT_EQ(found, 1);
}

// ---- Automation types ------------------------------------------------------------

TEST(Variant, BstrCarriesItsByteLength) {
  // An embedded null at index 1; SysAllocStringLen keeps all three characters.
  const WCHAR text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  DWORD prefix = 0;
  // The dword just before the characters holds the byte length, 3 × 2 = 6, not the character
  // count.
  std::memcpy(&prefix, reinterpret_cast<BYTE *>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(s[3], 0) << "terminated";
  // A null input gives a null BSTR, a null BSTR has length 0, and freeing it does nothing.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(s);
  SysFreeString(nullptr);
}

TEST(Variant, ArraysAndCopiesOwnTheirContents) {
  SAFEARRAY *bytes = SafeArrayCreateVector(VT_UI1, 0, 5);
  ASSERT_NE(bytes, nullptr);
  LONG lower = -1, upper = -1;
  EXPECT_EQ(SafeArrayGetLBound(bytes, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(bytes, 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 4);
  // The vector has one dimension, so dimension 2 is a bad index.
  EXPECT_EQ(SafeArrayGetUBound(bytes, 2, &upper), DISP_E_BADINDEX);
  void *data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(bytes, &data), S_OK);
  std::memcpy(data, "hello", 5);
  // SafeArrayAccessData locked the array, so it cannot be destroyed until SafeArrayUnaccessData.
  EXPECT_EQ(SafeArrayDestroy(bytes), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(bytes), S_OK);

  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_ARRAY | VT_UI1;
  a.parray = bytes;
  // VariantCopy makes a new array with its own bytes, so clearing `a`, which destroys `bytes`,
  // leaves `b` intact.
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  ASSERT_NE(b.parray, a.parray);
  EXPECT_EQ(std::memcmp(b.parray->pvData, "hello", 5), 0);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);

  // Strings in an array are freed with it; a copied string is a new one.
  SAFEARRAY *strings = SafeArrayCreateVector(VT_BSTR, 1, 2);
  ASSERT_NE(strings, nullptr);
  LONG index = 2;
  BSTR word = SysAllocString(u"word");
  // SafeArrayPutElement stores its own copy of the string, so `word` can be freed at once;
  // SafeArrayGetElement returns another copy, which the caller frees.
  ASSERT_EQ(SafeArrayPutElement(strings, &index, word), S_OK);
  SysFreeString(word);
  BSTR back = nullptr;
  ASSERT_EQ(SafeArrayGetElement(strings, &index, &back), S_OK);
  EXPECT_EQ(std::u16string(back), u"word");
  SysFreeString(back);
  index = 3;
  EXPECT_EQ(SafeArrayGetElement(strings, &index, &back), DISP_E_BADINDEX);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(strings, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  // Destroying the array also frees the strings it holds.
  EXPECT_EQ(SafeArrayDestroy(strings), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);
}

}  // namespace
}  // namespace graphtest
