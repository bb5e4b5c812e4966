// The stream store: full / refuse / take, memory records and the temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filters/mux/CTimeCycleMemory.h"
#include "win32/win32.h"

namespace {

// Gives n bytes counting up from `from`, wrapping past 255, so any read can be checked against a
// known slice.
std::vector<BYTE> Bytes(int n, int from = 0) {
  std::vector<BYTE> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<BYTE>(from + i);
  return v;
}

bool Exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Every store empties its folder under the temporary path when it is made, so
// each test gets a temporary path of its own: another test process making a
// store at the same time cannot delete the files these tests plant.
class TimeCycleMemory : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the pattern string becomes the created folder, and
  // TMPDIR is pointed at it for this test.
  void SetUp() override {
    if (const char *old = std::getenv("TMPDIR")) oldTmp_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "timecycle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // TMPDIR is restored to its earlier value or unset; remove_all takes an error_code so cleanup
  // never throws.
  void TearDown() override {
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ignored;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ignored);
  }

 private:
  std::optional<std::string> oldTmp_;
  std::string tmp_;
};

TEST_F(TimeCycleMemory, FolderIsTheFixedGuidInTheTemporaryPath) {
  const std::u16string folder = CTimeCycleMemory::TempFolderPath();
  WCHAR temp[260];
  const DWORD n = GetTempPathW(260, temp);
  ASSERT_GT(n, 0u);
  // The expected folder is the temporary path followed by a fixed name and a trailing slash.
  EXPECT_EQ(folder, std::u16string(temp, n) + u"86309C04-68AD-42B7-9F12-4DE7E32AA017/");
}

TEST_F(TimeCycleMemory, StoreFullRefuseAndTake) {
  CTimeCycleMemory store(100, nullptr);
  auto a = Bytes(60), b = Bytes(50, 60);
  // With a capacity of 100, 60 bytes fit; the next 50 would make 110 and are turned away.
  EXPECT_TRUE(store.AddMemory(a.data(), 60, 1000, MUX_NO_TIME));
  // Part of it would fit; it is refused whole.
  EXPECT_FALSE(store.AddMemory(b.data(), 50, 2000, MUX_NO_TIME));
  EXPECT_EQ(store.GetTotalCount(), 60);
  EXPECT_TRUE(store.HasUnit(60));
  EXPECT_FALSE(store.HasUnit(61));
  std::vector<BYTE> out(20);
  // After 20 bytes are read, 40 remain, and 40 + 50 = 90 fits within 100.
  EXPECT_EQ(store.Read(out.data(), 20), 20);
  EXPECT_EQ(out, Bytes(20));
  // Now the same sample fits.
  EXPECT_TRUE(store.AddMemory(b.data(), 50, 2000, MUX_NO_TIME));
  EXPECT_EQ(store.GetTotalCount(), 90);
  std::vector<BYTE> rest(90);
  // A read asking for 100 returns only the 90 held, starting at value 20.
  EXPECT_EQ(store.Read(rest.data(), 100), 90);
  auto expect = Bytes(90, 20);
  EXPECT_EQ(rest, expect);
  // A null buffer with a negative length is refused.
  EXPECT_FALSE(store.AddMemory(nullptr, -1, 0, 0));
}

TEST_F(TimeCycleMemory, SpentRecordsArePrunedOnAdd) {
  CTimeCycleMemory store(1000, nullptr);
  auto a = Bytes(10);
  // Five records of 10 bytes each, one per add.
  for (int i = 0; i < 5; ++i) store.AddMemory(a.data(), 10, i, MUX_NO_TIME);
  EXPECT_EQ(store.GetMemRecordCount(), 5u);
  // A null destination reads 25 bytes without copying them: records one and two are used up and
  // the third is half read, so the next add prunes two and adds one, giving 5 - 2 + 1 = 4.
  store.Read(nullptr, 25);  // two samples spent, the third half read
  store.AddMemory(a.data(), 10, 9, MUX_NO_TIME);
  EXPECT_EQ(store.GetMemRecordCount(), 4u);
}

TEST_F(TimeCycleMemory, PeekAndPutBack) {
  CTimeCycleMemory store(16, nullptr);
  auto a = Bytes(12);
  store.AddMemory(a.data(), 12, MUX_NO_TIME, MUX_NO_TIME);
  std::vector<BYTE> out(4);
  // Peek copies without consuming, so the count stays at 12.
  EXPECT_EQ(store.Peek(out.data(), 4), 4);
  EXPECT_EQ(out, Bytes(4));
  EXPECT_EQ(store.GetTotalCount(), 12);
  store.Read(out.data(), 4);
  // Only the 4 bytes just read can be put back; asking for one more fails.
  EXPECT_TRUE(store.PutBack(4));
  EXPECT_FALSE(store.PutBack(1));
  EXPECT_EQ(store.GetTotalCount(), 12);
}

TEST_F(TimeCycleMemory, CleansItsTemporaryFolderWhenCreatedResetAndDestroyed) {
  const std::string folder = WideToUtf8(CTimeCycleMemory::TempFolderPath());
  auto plant = [&] {
    ::mkdir(folder.c_str(), 0700);
    std::FILE *f = std::fopen((folder + "lst0001.tmp").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    ASSERT_TRUE(Exists(folder + "lst0001.tmp"));
  };
  plant();
  {
    CTimeCycleMemory store(64, nullptr);
    // Constructing the store removed the folder that plant created.
    EXPECT_FALSE(Exists(folder));
    plant();
    auto a = Bytes(10);
    store.AddMemory(a.data(), 10, 0, 0);
    store.Reset();
    EXPECT_EQ(store.GetTotalCount(), 0);
    EXPECT_EQ(store.GetMemRecordCount(), 0u);
    EXPECT_FALSE(Exists(folder));
    plant();
  }
  EXPECT_FALSE(Exists(folder));
}

TEST_F(TimeCycleMemory, WritesNoFiles) {
  const std::string folder = WideToUtf8(CTimeCycleMemory::TempFolderPath());
  CTimeCycleMemory store(MUX_STORE_MEMORY, nullptr);
  std::vector<BYTE> big(400000, 7);
  // Two 400000-byte adds are accepted, the third is refused, and nothing is written to the folder.
  EXPECT_TRUE(store.AddMemory(big.data(), 400000, 0, 0));
  EXPECT_TRUE(store.AddMemory(big.data(), 400000, 0, 0));
  EXPECT_FALSE(store.AddMemory(big.data(), 400000, 0, 0));
  EXPECT_EQ(store.GetTotalCount(), 800000);
  EXPECT_FALSE(Exists(folder));
}

TEST_F(TimeCycleMemory, BaseReadReportsNoTimesAndNoUnits) {
  CTimeCycleMemory store(64, nullptr);
  auto a = Bytes(10);
  store.AddMemory(a.data(), 10, 5, 6);
  LONGLONG pts = 0, dts = 0;
  std::vector<BYTE> out(10);
  // The base ReadUnit copies bytes but reports both times as MUX_NO_TIME even with both flags set,
  // and builds no frame list.
  EXPECT_EQ(store.ReadUnit(out.data(), 10, &pts, &dts, true, true), 10);
  EXPECT_EQ(pts, MUX_NO_TIME);
  EXPECT_EQ(dts, MUX_NO_TIME);
  EXPECT_TRUE(store.GetFrameList().empty());
}

}  // namespace
