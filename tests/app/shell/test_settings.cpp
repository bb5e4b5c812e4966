// Configuration messages through the hub: the exact value names and types in
// the registry hive, sizes, read errors, and no product name.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QWidget>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ApplicationConfigure.h"
#include "Hub.h"
#include "ProgramServices.h"
#include "shell/shell.h"
#include "win32/registry.h"

namespace {

const char16_t kKey[] = u"Software\\Trellant Orvex";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    hub.Install(&main);
  }
  void TearDown() override { ResetProgramVersionBlock(); }

  LRESULT Send(UINT msg, const void *wParam, LPARAM lParam) {
    return vcl::SendMessageW(vcl::HandleOf(&main), msg, reinterpret_cast<WPARAM>(wParam), lParam);
  }
  bool KeyExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // Type and size of a stored value straight from the registry.
  bool Stored(const char16_t *name, DWORD *type, std::vector<BYTE> *data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      data->resize(size);
      rc = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }
  void SetRaw(const char16_t *name, DWORD type, const void *data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size));
    RegCloseKey(key);
  }
  QString Hive() {
    QFile f(QString::fromStdU16String(RegistryDirectory()) + QStringLiteral("/HKEY_CURRENT_USER.reg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QWidget main;
  THub hub;
};

TEST_F(Settings, ValueNamesFollowTheMessageNumbers) {
  EXPECT_EQ(u"Configuration0000800a", TApplicationConfigure::ValueName(DM_CONFIGURE_SAVEPATH));
  EXPECT_EQ(u"Configuration00008009", TApplicationConfigure::ValueName(DM_CONFIGURE_SNAPSHOTPATH));
  EXPECT_EQ(kKey, TApplicationConfigure().KeyPath());
}

TEST_F(Settings, ReadsBeforeTheFirstWriteNeverCreateTheKey) {
  WCHAR path[kConfigurePathUnits] = u"untouched";
  EXPECT_EQ(0, Send(DM_CONFIGURE_SAVEPATH, path, 0));
  EXPECT_EQ(std::u16string(u"untouched"), path);
  LONG size = 1234;
  EXPECT_EQ(0, Send(DM_CONFIGURE_EXPLORERPIDLSIZE, &size, 0));
  int32_t width = 99;
  EXPECT_EQ(0, Send(DM_CONFIGURE_EXPLORERWIDTH, &width, ConfigureRead(4)));
  EXPECT_EQ(99, width);
  EXPECT_FALSE(KeyExists());
}

TEST_F(Settings, StringsAndByteArraysGoToTheirValuesWithTheirTypes) {
  // Strings: REG_SZ with the terminator.
  WCHAR shots[kConfigurePathUnits] = u"/home/user/Pictures/shots/";
  ASSERT_EQ(1, Send(DM_CONFIGURE_SNAPSHOTPATH, shots, 1));
  EXPECT_TRUE(KeyExists());
  WCHAR out[kConfigurePathUnits] = {};
  // Present key, missing value: an empty text and success.
  std::memcpy(out, u"junk", 10);
  EXPECT_EQ(1, Send(DM_CONFIGURE_SAVEPATH, out, 0));
  EXPECT_EQ(0, out[0]);
  WCHAR save[kConfigurePathUnits] = u"/video/out/";
  ASSERT_EQ(1, Send(DM_CONFIGURE_SAVEPATH, save, 1));
  EXPECT_EQ(1, Send(DM_CONFIGURE_SNAPSHOTPATH, out, 0));
  EXPECT_EQ(std::u16string(shots), out);
  EXPECT_EQ(1, Send(DM_CONFIGURE_SAVEPATH, out, 0));
  EXPECT_EQ(std::u16string(save), out);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(Stored(u"Configuration0000800a", &type, &data));
  EXPECT_EQ(REG_SZ, type);
  EXPECT_EQ((std::u16string(save).size() + 1) * 2, data.size());

  // Byte arrays: REG_BINARY of exactly the size given.
  const int32_t bounds[4] = {10, 20, 800, -600};
  const int32_t one = 1, width = 240, ratio = 2, filter = 3;
  struct Row {
    UINT msg;
    const void *value;
    UINT size;
    const char16_t *name;
  } rows[] = {
      {DM_CONFIGURE_WINDOWBOUNDS, bounds, 16, u"Configuration00008012"},
      {DM_CONFIGURE_WINDOWMAXIMIZED, &one, 4, u"Configuration00008013"},
      {DM_CONFIGURE_EXPLORERWIDTH, &width, 4, u"Configuration00008014"},
      {DM_CONFIGURE_SNAPSHOTRATIO, &ratio, 4, u"Configuration00008016"},
      {DM_CONFIGURE_SNAPSHOTTYPE, &filter, 4, u"Configuration00008017"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.msg);
    ASSERT_EQ(1, Send(row.msg, row.value, ConfigureWrite(row.size)));
    ASSERT_TRUE(Stored(row.name, &type, &data));
    EXPECT_EQ(REG_BINARY, type);
    ASSERT_EQ(row.size, data.size());
    EXPECT_EQ(0, std::memcmp(row.value, data.data(), row.size));
    std::vector<BYTE> back(row.size, 0xEE);
    EXPECT_EQ(1, Send(row.msg, back.data(), ConfigureRead(row.size)));
    EXPECT_EQ(0, std::memcmp(row.value, back.data(), row.size));
  }
  // The hive file itself names the key and values so.
  const QString hive = Hive();
  EXPECT_TRUE(hive.contains(QStringLiteral("[HKEY_CURRENT_USER\\Software\\Trellant Orvex]")));
  EXPECT_TRUE(hive.contains(QStringLiteral("\"Configuration0000800a\"=\"/video/out/\"")));
  EXPECT_TRUE(hive.contains(QStringLiteral("\"Configuration00008013\"=hex:01,00,00,00")));
}

TEST_F(Settings, FolderListKeepsItsOwnSizeAndTheSizeQueryAnswersMinusOneFirst) {
  ASSERT_EQ(1, Send(DM_CONFIGURE_SNAPSHOTTYPE, "\1\0\0\0", ConfigureWrite(4)));  // the key exists now
  LONG size = 0;
  EXPECT_EQ(1, Send(DM_CONFIGURE_EXPLORERPIDLSIZE, &size, 0));
  EXPECT_EQ(-1, size);

  LPITEMIDLIST list = shell::ListFromPath(QDir::homePath());
  ASSERT_NE(nullptr, list);
  const UINT listSize = ILGetSize(list);
  ASSERT_EQ(1, Send(DM_CONFIGURE_EXPLORERPIDL, list, ConfigureWrite(3)));  // size comes from the list
  EXPECT_EQ(1, Send(DM_CONFIGURE_EXPLORERPIDLSIZE, &size, 0));
  EXPECT_EQ(static_cast<LONG>(listSize), size);
  std::vector<BYTE> back(listSize);
  EXPECT_EQ(1, Send(DM_CONFIGURE_EXPLORERPIDL, back.data(), ConfigureRead(listSize)));
  EXPECT_EQ(0, std::memcmp(list, back.data(), listSize));
  // A buffer too small for the stored list is a read error; nothing copied.
  std::vector<BYTE> small(listSize - 1, 0xEE);
  EXPECT_EQ(0, Send(DM_CONFIGURE_EXPLORERPIDL, small.data(), ConfigureRead(listSize - 1)));
  EXPECT_EQ(std::vector<BYTE>(listSize - 1, 0xEE), small);
  ILFree(list);
}

TEST_F(Settings, WrongTypesAndOversizedValuesAreReadErrors) {
  const int32_t bounds[4] = {1, 2, 3, 4};
  ASSERT_EQ(1, Send(DM_CONFIGURE_WINDOWBOUNDS, bounds, ConfigureWrite(16)));
  int32_t four = 77;
  // Oversized: 16 stored, 4 asked.
  EXPECT_EQ(0, vcl::SendMessageW(vcl::HandleOf(&main), DM_CONFIGURE_WINDOWBOUNDS, reinterpret_cast<WPARAM>(&four),
                                 ConfigureRead(4)));
  EXPECT_EQ(77, four);
  // Wrong types for a byte array: string and DWORD; untyped data is accepted.
  SetRaw(u"Configuration00008014", REG_SZ, u"12", 6);
  EXPECT_EQ(0, Send(DM_CONFIGURE_EXPLORERWIDTH, &four, ConfigureRead(4)));
  const DWORD dword = 5;
  SetRaw(u"Configuration00008014", REG_DWORD, &dword, 4);
  EXPECT_EQ(0, Send(DM_CONFIGURE_EXPLORERWIDTH, &four, ConfigureRead(4)));
  EXPECT_EQ(77, four);
  SetRaw(u"Configuration00008014", REG_NONE, &dword, 4);
  EXPECT_EQ(1, Send(DM_CONFIGURE_EXPLORERWIDTH, &four, ConfigureRead(4)));
  EXPECT_EQ(5, four);

  // A string setting stored as bytes, or longer than the caller's buffer.
  WCHAR out[kConfigurePathUnits] = u"kept";
  SetRaw(u"Configuration00008009", REG_BINARY, "abcd", 4);
  EXPECT_EQ(0, Send(DM_CONFIGURE_SNAPSHOTPATH, out, 0));
  std::u16string longText(300, u'x');
  SetRaw(u"Configuration00008009", REG_SZ, longText.c_str(), static_cast<DWORD>((longText.size() + 1) * 2));
  EXPECT_EQ(0, Send(DM_CONFIGURE_SNAPSHOTPATH, out, 0));
  EXPECT_EQ(std::u16string(u"kept"), out);
}

TEST_F(Settings, WithoutAProductNameEveryOperationFails) {
  TVersionBlock block;
  block.productVersion = 1;
  SetProgramVersionBlock(block);
  EXPECT_TRUE(TApplicationConfigure().KeyPath().empty());
  WCHAR path[kConfigurePathUnits] = u"/x/";
  EXPECT_EQ(0, Send(DM_CONFIGURE_SAVEPATH, path, 1));
  EXPECT_EQ(0, Send(DM_CONFIGURE_SAVEPATH, path, 0));
  const int32_t one = 1;
  EXPECT_EQ(0, Send(DM_CONFIGURE_WINDOWMAXIMIZED, &one, ConfigureWrite(4)));
  LONG size = 0;
  EXPECT_EQ(0, Send(DM_CONFIGURE_EXPLORERPIDLSIZE, &size, 0));
  EXPECT_FALSE(KeyExists());
}

}  // namespace
