// "FilterData" records: what the mapper wrote is read and written back byte
// for byte, corrupt blobs are refused without reading past their end, and a
// merit change touches nothing but the merit.
#include <gtest/gtest.h>

#include "GuidNames.h"
#include "meritcheck_support.h"

using namespace meritcheck_test;

namespace {

// Each test initialises COM, registers the library and re-registers the test splitter at merit
// 0x600000, so every test starts from the same record. TearDown uninitialises COM.
class FilterDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, RegisterQuartzite());
    ASSERT_EQ(S_OK, RegisterSplitter(kFilterA, u"Trellant Test Splitter", 0x600000));
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(FilterDataTest, EveryRegistrationReadsAndWritesBackByteForByte) {
  CComPtr<IEnumMoniker> monikers;
  ASSERT_EQ(S_OK, EnumerateCategory(CLSID_LegacyAmFilterCategory, &monikers));
  int checked = 0;
  bool sawSharedGuids = false;
  for (;;) {
    CComPtr<IMoniker> moniker;
    ULONG fetched = 0;
    if (monikers->Next(1, &moniker, &fetched) != S_OK) break;
    CComPtr<IPropertyBag> bag;
    ASSERT_EQ(S_OK, moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&bag)));
    const std::vector<BYTE> before = RawFilterData(bag);
    // Every registration in the category must carry a "FilterData" blob.
    ASSERT_FALSE(before.empty());
    FilterRecord record;
    // Byte 0 holds the record version, and only version 2 is decoded.
    if (before[0] != 2) {
      // Another version (another test left one behind) is refused, untouched.
      EXPECT_EQ(E_FAIL, ReadFilterData(bag, &record));
      continue;
    }
    ASSERT_EQ(S_OK, ReadFilterData(bag, &record));
    // Encoding the decoded record must reproduce the original bytes. Writing it back must leave
    // the stored blob unchanged as well.
    EXPECT_EQ(before, EncodeFilterData(record));
    ASSERT_EQ(S_OK, WriteFilterData(bag, record));
    EXPECT_EQ(before, RawFilterData(bag)) << "written back unchanged";
    // The size the blob would have if no value were shared.
    size_t unshared = 16;
    // The estimate is a 16-byte header, then per pin 24 bytes, plus 4+16 for a category, 16+32 per
    // type and 4+24 per medium. For the test splitter that is 16 + (24+20+144+28) + (24+96) = 352.
    // A blob shorter than its estimate must store some GUID once for several uses.
    for (const auto &pin : record.pins)
      unshared += 24 + (pin.hasCategory ? 4 + 16 : 0) + pin.types.size() * (16 + 32) + pin.mediums.size() * (4 + 24);
    if (before.size() < unshared) sawSharedGuids = true;
    ++checked;
  }
  // At least two version-2 registrations must have been checked, and at least one of them must
  // have shared GUIDs.
  EXPECT_GE(checked, 2);
  EXPECT_TRUE(sawSharedGuids);
}

TEST_F(FilterDataTest, TheTestSplittersRecordComesBackWhole) {
  FilterRecord record;
  ASSERT_EQ(S_OK, ReadFilterData(BagOf(kFilterA), &record));
  EXPECT_EQ(2u, record.version);
  EXPECT_EQ(0x600000u, record.merit);
  ASSERT_EQ(2u, record.pins.size());
  const FilterPinRecord &in = record.pins[0];
  EXPECT_EQ(1u, in.instances);
  ASSERT_EQ(3u, in.types.size());
  EXPECT_TRUE(in.types[0].first == MEDIATYPE_Stream && in.types[0].second == MEDIASUBTYPE_MPEG2_PROGRAM);
  EXPECT_TRUE(in.types[2].second == kUnknownType);
  ASSERT_EQ(1u, in.mediums.size());
  EXPECT_TRUE(in.mediums[0].clsMedium == kUnknownType);
  EXPECT_EQ(7u, in.mediums[0].dw1);
  EXPECT_EQ(9u, in.mediums[0].dw2);
  EXPECT_TRUE(in.hasCategory && in.category == kUnknownType);
  EXPECT_EQ(static_cast<DWORD>(REG_PINFLAG_B_OUTPUT | REG_PINFLAG_B_MANY), record.pins[1].flags);
  EXPECT_FALSE(record.pins[1].hasCategory);
}

TEST_F(FilterDataTest, AMeritChangeRewritesOnlyTheMerit) {
  auto bag = BagOf(kFilterA);
  const std::vector<BYTE> before = RawFilterData(bag);
  for (const DWORD merit : {0x00000000u, 0x00200000u, 0x80000000u, 0xFFFFFFFFu}) {
    ASSERT_EQ(S_OK, SetFilterMerit(kFilterA, merit));
    std::vector<BYTE> expected = before;
    // The merit sits at bytes 4 to 7, least significant byte first; 0x00200000 gives 00 00 20 00.
    // All other bytes must stay as they were.
    for (int i = 0; i < 4; ++i) expected[4 + i] = static_cast<BYTE>(merit >> (8 * i));
    EXPECT_EQ(expected, RawFilterData(bag)) << std::hex << merit;
  }
}

TEST_F(FilterDataTest, CorruptOrForeignBlobsAreRefused) {
  auto bag = BagOf(kFilterA);
  const std::vector<BYTE> good = RawFilterData(bag);
  FilterRecord record;
  // Every truncation is refused; none reads past the end (the sanitizer watches).
  for (size_t size = 0; size < good.size(); ++size) {
    std::vector<BYTE> cut(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_TRUE(FAILED(DecodeFilterData(cut.data(), cut.size(), &record))) << size;
    EXPECT_EQ(0u, record.version);
    EXPECT_TRUE(record.pins.empty());
  }
  struct Case {
    const char *name;
    size_t at;
    DWORD value;
    HRESULT hr;
  } cases[] = {
      {"version 1", 0, 1, E_FAIL},
      {"pin count beyond the blob", 8, 0x10000000, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"type count beyond the blob", 16 + 12, 0x7FFFFFFF, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"category offset beyond the blob", 16 + 24, 0xFFFFFFF0, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
  };
  // Each case overwrites four little-endian bytes at its offset. The decoder must return the
  // expected code and leave the merit at 0.
  for (const Case &c : cases) {
    std::vector<BYTE> bad = good;
    for (int i = 0; i < 4; ++i) bad[c.at + i] = static_cast<BYTE>(c.value >> (8 * i));
    EXPECT_EQ(c.hr, DecodeFilterData(bad.data(), bad.size(), &record)) << c.name;
    EXPECT_EQ(0u, record.merit) << c.name;
  }
  // Through the bag: a version-1 record reads as version 0, merit 0, and a
  // merit change leaves it alone.
  std::vector<BYTE> v1 = good;
  // Only the version byte changes. Reading then fails and resets the version to 0, and
  // SetFilterMerit must fail without rewriting a byte.
  v1[0] = 1;
  ASSERT_EQ(S_OK, WriteRaw(bag, v1));
  EXPECT_EQ(E_FAIL, ReadFilterData(bag, &record));
  EXPECT_EQ(0u, record.version);
  EXPECT_TRUE(FAILED(SetFilterMerit(kFilterA, 5)));
  EXPECT_EQ(v1, RawFilterData(bag));
}

// Known GUIDs map to their names and GUID_NULL has a name of its own. An unregistered GUID gives
// "Unknown GUID Name", and GuidText gives the braced upper-case hex form.
TEST(GuidNames, GraphLayerNamesNullAndUnknown) {
  EXPECT_EQ(QString("MEDIATYPE_Stream"), GuidName(MEDIATYPE_Stream));
  EXPECT_EQ(QString("MEDIASUBTYPE_MPEG2_PROGRAM"), GuidName(MEDIASUBTYPE_MPEG2_PROGRAM));
  EXPECT_EQ(QString("MEDIASUBTYPE_PCM"), GuidName(MEDIASUBTYPE_PCM));
  EXPECT_EQ(QString("CLSID_LegacyAmFilterCategory"), GuidName(CLSID_LegacyAmFilterCategory));
  EXPECT_EQ(QString("GUID_NULL"), GuidName(GUID_NULL));
  EXPECT_EQ(QString("Unknown GUID Name"), GuidName(kUnknownType));
  EXPECT_GE(GuidNameCount(), 80);
  EXPECT_EQ(QString("{3AE86B20-7BE8-11D1-ABE6-00A0C905F375}"), GuidText(kMpeg2Splitter));
}

}  // namespace
