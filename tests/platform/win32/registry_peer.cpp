// A second process for the registry tests. Commands:
//   dump <key under HKCU>          prints the key's values and subkeys
//   set <key> <name> <text>        sets a REG_SZ value
//   fill <key> <prefix> <count>    creates <key>\<prefix>N with a DWORD N, and
//                                  sets <key>'s value <prefix>N, for N < count
// Exits with 0, or with the Win32 error code that stopped it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/registry.h"

namespace {

// Prints each value as name, type and data bytes in hex, then each subkey name, in the same layout
// that the tests build as their expected text; the first registry error becomes the exit code.
int Dump(const std::u16string &path) {
  HKEY key;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cchName = 256, type = 0, size = 0;
    // The first call passes null data and so only learns the size; data is then sized to it, and
    // the second call reads the bytes.
    rc = RegEnumValueW(key, i, name, &cchName, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    std::string data(size, '\0');
    // cchName is an in/out count that the first call replaced with the name length, so it is reset
    // to the buffer size before the name buffer is reused.
    cchName = 256;
    rc = RegEnumValueW(key, i, name, &cchName, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    std::printf("value %s type %u:", WideToUtf8(name).c_str(), type);
    for (unsigned char c : data) std::printf(" %02x", c);
    std::printf("\n");
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // The buffer size here is given in characters.
    rc = RegEnumKeyW(key, i, name, 256);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    std::printf("key %s\n", WideToUtf8(name).c_str());
  }
  RegCloseKey(key);
  return 0;
}

int Set(const std::u16string &path, const std::u16string &name, const std::u16string &text) {
  HKEY key;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(key);
  return static_cast<int>(rc);
}

// Each pass makes one child key with value n = i and a DWORD of the same name on the parent; the
// loop stops at the first error, which becomes the exit code.
int Fill(const std::u16string &path, const std::u16string &prefix, int count) {
  HKEY parent;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &parent, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  for (int i = 0; i < count && rc == ERROR_SUCCESS; ++i) {
    std::u16string name = prefix + Utf8ToWide(std::to_string(i));
    HKEY child;
    rc = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &child, nullptr);
    if (rc != ERROR_SUCCESS) break;
    DWORD value = static_cast<DWORD>(i);
    // 4 is the byte size of a REG_DWORD.
    rc = RegSetValueExW(child, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), 4);
    RegCloseKey(child);
    // The parent value is set only if the child's value succeeded, so a later success cannot hide
    // an earlier failure in rc.
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExW(parent, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), 4);
  }
  RegCloseKey(parent);
  return static_cast<int>(rc);
}

}  // namespace

int main(int argc, char **argv) {
  // A missing command becomes an empty string, which matches no branch; each command also needs an
  // exact argument count.
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "dump" && argc == 3) return Dump(Utf8ToWide(argv[2]));
  if (command == "set" && argc == 5) return Set(Utf8ToWide(argv[2]), Utf8ToWide(argv[3]), Utf8ToWide(argv[4]));
  // atoi gives 0 for text that is not a number, and the fill loop then does nothing.
  if (command == "fill" && argc == 5) return Fill(Utf8ToWide(argv[2]), Utf8ToWide(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: win32_registry_peer dump|set|fill ...\n");
  return 2;
}
