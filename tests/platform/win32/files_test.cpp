// Files: creation modes and their errors, 64-bit positions, share modes,
// temporary names, directory searches and path helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "win32/win32.h"

namespace {

// Fixture that gives each test a fresh, uniquely named directory under the temporary path and
// deletes it again afterwards, along with whatever the test left in it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    WCHAR temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::string pattern = WideToUtf8(temp) + "win32-files-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the real directory
    // name; this is why it gets the writable buffer from data().
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes recursively, so tests need not remove their own files; gtest runs TearDown
  // even after a failed assertion in the test body.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Joins with '/', while some callers put backslashes inside name, so both separators reach the
  // layer.
  std::u16string Path(const char *name) const { return Utf8ToWide(dir_ + "/" + name); }
  std::string dir_;
};

// Wrapper that fixes the remaining CreateFileW arguments (no security attributes, normal
// attributes, no template), so tests vary only access, sharing and creation disposition.
HANDLE Open(const std::u16string &path, DWORD access, DWORD share, DWORD creation) {
  return CreateFileW(path.c_str(), access, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(Files, CreationModesAndErrors) {
  const std::u16string existing = Path("existing.bin"), missing = Path("missing.bin"),
                       inMissingDir = Path("no-such-dir/file.bin");
  // Creates the one file that exists before the table runs; its three bytes let the size check
  // below show that CREATE_ALWAYS truncated it.
  HANDLE h = Open(existing, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
  CloseHandle(h);

  struct Case {
    const std::u16string *path;
    DWORD creation;
    bool ok;
    // Checked even when the call succeeds, since OPEN_ALWAYS and CREATE_ALWAYS report through the
    // last error whether the file was already there.
    DWORD error;  // GetLastError afterwards
  };
  // Rows run in order and share files: OPEN_ALWAYS on missing comes last because it creates the
  // file, which would change the outcome of the earlier rows on missing.
  const Case cases[] = {
      {&existing, CREATE_NEW, false, ERROR_FILE_EXISTS},
      {&missing, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {&missing, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {&inMissingDir, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
      {&inMissingDir, CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
      {&existing, OPEN_EXISTING, true, ERROR_SUCCESS},
      {&existing, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {&existing, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {&missing, OPEN_ALWAYS, true, ERROR_SUCCESS},
  };
  for (const Case &c : cases) {
    // A sentinel, so a call that leaves the last error untouched is caught; the ERROR_SUCCESS rows
    // therefore prove the layer clears it.
    SetLastError(12345);
    HANDLE f = Open(*c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, c.creation);
    EXPECT_EQ(f != INVALID_HANDLE_VALUE, c.ok) << WideToUtf8(*c.path) << " " << c.creation;
    EXPECT_EQ(GetLastError(), c.error) << WideToUtf8(*c.path) << " " << c.creation;
    // Each handle is closed before the next row, so no row meets a sharing conflict from the one
    // before.
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  // CREATE_ALWAYS emptied the file.
  h = Open(existing, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // The CREATE_ALWAYS row replaced the three bytes written above, so the size is now 0.
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  // Opening a directory this way must fail with access denied, not with not found.
  EXPECT_EQ(Open(Utf8ToWide(dir_), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, SparseFileBeyondFourGigabytes) {
  HANDLE h = Open(Path("big.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 5 GiB + 3 is 5368709123, or 0x140000003: high word 1, low word 0x40000003.
  const LONGLONG far = 5LL * 1024 * 1024 * 1024 + 3;
  LARGE_INTEGER to, at;
  to.QuadPart = far;
  // Seeking past the end does not grow the file by itself; the write at that position does.
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  EXPECT_EQ(at.QuadPart, far);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "tail", 4, &done, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, far + 4);
  DWORD high = 0;
  // far + 4 is 0x140000007, so the low word is 0x40000007 and the high word, returned through
  // high, is 1.
  EXPECT_EQ(GetFileSize(h, &high), static_cast<DWORD>(far + 4));
  EXPECT_EQ(high, 1u);

  // The 32-bit form with a high part, relative to the end.
  LONG moveHigh = -1;
  // The distance is the 64-bit value moveHigh:low, so -4 needs -1 in moveHigh; the new low word is
  // returned and the new high word written back. A low word of 0xFFFFFFFF also means failure,
  // which is why the last error is checked.
  DWORD low = SetFilePointer(h, -4, &moveHigh, FILE_END);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
  // Reassembles the position: (1 << 32) | 0x40000003 gives far again, four bytes before the end.
  EXPECT_EQ((static_cast<LONGLONG>(moveHigh) << 32) | low, far);
  char buffer[8] = {};
  // The buffer holds 8 bytes but only 4 remain before the end, so the read is short.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(buffer, 4), "tail");
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 0u);  // end of file is success with no bytes

  // 4 GiB + 1 is 0x100000001, a length just past the 32-bit boundary; SetEndOfFile cuts the file
  // at the current position.
  to.QuadPart = 4LL * 1024 * 1024 * 1024 + 1;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, to.QuadPart);
  // From a current position of 4 GiB + 1, moving by -(4 GiB + 1) - 1 lands at -1, one byte before
  // the start.
  to.QuadPart = -to.QuadPart - 1;
  EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  CloseHandle(h);
}

// Within one process, a new open must grant the access already held by every open handle, and it
// may only ask for access that each of them shares.
TEST_F(Files, ShareModesWithinTheProcess) {
  const std::u16string path = Path("shared.bin");
  // This first handle only reads and only shares reading, so while it is open it blocks writers,
  // non-sharing readers and deletion.
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  HANDLE second = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  // Fails even though this open shares read and write, because the open reader never granted write
  // sharing.
  EXPECT_EQ(Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A reader that does not share reading conflicts with the open reader.
  EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Deleting needs delete sharing from every open handle, and reader granted none.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);
  // FILE_SHARE_DELETE lets DeleteFileW succeed while this handle is still open.
  HANDLE writer = Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  CloseHandle(writer);
  // Once the last handle is closed the name is gone, so a second delete reports not found rather
  // than a sharing violation.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, TempFileNamesAreUnique) {
  const std::u16string dir = Utf8ToWide(dir_);
  std::set<std::u16string> names;
  for (int i = 0; i < 20; ++i) {
    WCHAR name[MAX_PATH];
    // With a number of 0 the call picks an unused number itself and creates the file; only the
    // first three characters of the prefix are used.
    UINT number = GetTempFileNameW(dir.c_str(), u"trellant", 0, name);
    ASSERT_NE(number, 0u);
    EXPECT_TRUE(names.insert(name).second);
    // The name is dir, a '/' separator and the prefix, so the four characters after dir are
    // "/tre".
    EXPECT_EQ(std::u16string(name).substr(dir.size(), 4), u"/tre");
    EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
  }
  WCHAR name[MAX_PATH];
  // A given number is cut to its low 16 bits, 0x1234AB to 0x34AB, and is written as four uppercase
  // hex digits between the prefix and ".tmp".
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), u"ab", 0x1234AB, name), 0x34ABu);
  EXPECT_EQ(std::u16string(name), dir + u"/ab34AB.tmp");
  EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // a given number creates nothing
  // A directory that does not exist makes the call return 0 and set ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetTempFileNameW((dir + u"/missing").c_str(), u"x", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, FindWithWildcards) {
  // Four files and one directory, so matching can be told apart on case, single-character
  // wildcards, names without a dot and directories.
  for (const char *name : {"a.txt", "abc.txt", "b.TXT", "noext", "sub"}) {
    if (std::string(name) == "sub") {
      ASSERT_TRUE(CreateDirectoryW(Path(name).c_str(), nullptr));
    } else {
      HANDLE h = Open(Path(name), GENERIC_WRITE, 0, CREATE_NEW);
      CloseHandle(h);
    }
  }
  // Joins every match in dir_ into one string, with directories marked by a trailing '/' and a
  // space after each entry; on failure it returns "error N" with the last error, so both outcomes
  // compare as text.
  auto list = [&](const char *pattern) {
    std::string found;
    WIN32_FIND_DATAW data;
    // The backslash between directory and pattern checks that searches accept that separator.
    HANDLE find = FindFirstFileW((Utf8ToWide(dir_) + u"\\" + Utf8ToWide(pattern)).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    do {
      found += WideToUtf8(data.cFileName);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) found += "/";
      found += " ";
    } while (FindNextFileW(find, &data));
    // A normal end of enumeration leaves ERROR_NO_MORE_FILES as the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(find);
    return found;
  };
  // "b.TXT" is left out, so extension matching is case-sensitive.
  EXPECT_EQ(list("*.txt"), "a.txt abc.txt ");  // case-sensitive
  EXPECT_EQ(list("a?c.*"), "abc.txt ");
  // "*.*" also matches names without a dot, such as "noext", and "." and ".." are listed; the
  // expected string fixes the order.
  EXPECT_EQ(list("*.*"), "./ ../ a.txt abc.txt b.TXT noext sub/ ");
  EXPECT_EQ(list("noext"), "noext ");
  // No match in an existing directory gives ERROR_FILE_NOT_FOUND, while a missing directory in the
  // pattern gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(list("*.bin"), "error " + std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(list("missing/*"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, DirectoriesMovesAndAttributes) {
  // file has a backslash inside its name and must still land in sub, which the not-empty failure
  // below shows.
  const std::u16string sub = Path("sub"), file = Path("sub\\f.txt"), moved = Path("g.txt");
  EXPECT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE h = Open(file, GENERIC_WRITE, 0, CREATE_NEW);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(sub.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // A new directory reports only FILE_ATTRIBUTE_DIRECTORY, and a new file only
  // FILE_ATTRIBUTE_ARCHIVE.
  EXPECT_EQ(GetFileAttributesW(file.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // With fail-if-exists set, the first copy creates g.txt and the second finds it and fails with
  // ERROR_FILE_EXISTS.
  EXPECT_TRUE(CopyFileW(file.c_str(), moved.c_str(), TRUE));
  EXPECT_FALSE(CopyFileW(file.c_str(), moved.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // MoveFileW does not replace an existing target, and it reports ERROR_ALREADY_EXISTS, unlike
  // CopyFileW; MoveFileExW with the replace flag then empties sub, so the last removal succeeds.
  EXPECT_FALSE(MoveFileW(file.c_str(), moved.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(RemoveDirectoryW(sub.c_str()));
}

TEST(Paths, FullPathNames) {
  WCHAR buffer[MAX_PATH];
  LPWSTR part = nullptr;
  // Normalisation folds "." and "..", merges repeated separators, turns backslashes into '/' and
  // keeps ".." at the root from climbing higher.
  const std::pair<const char16_t *, const char16_t *> cases[] = {
      {u"/a/b/../c/./d.txt", u"/a/c/d.txt"},
      {u"/a//b/", u"/a/b/"},
      {u"\\x\\y", u"/x/y"},
      {u"/..", u"/"},
  };
  for (auto [in, out] : cases) {
    DWORD n = GetFullPathNameW(in, MAX_PATH, buffer, &part);
    EXPECT_EQ(std::u16string(buffer), out);
    // On success the result is the length without the terminator, e.g. 10 for "/a/c/d.txt".
    EXPECT_EQ(n, static_cast<DWORD>(lstrlenW(out)));
  }
  GetFullPathNameW(u"/a/b/file.mpg", MAX_PATH, buffer, &part);
  // part points into buffer at the last path component.
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"file.mpg");
  // "/a/b" needs 5 units with its terminator and does not fit in 3, so the call returns the size
  // needed instead of a length.
  EXPECT_EQ(GetFullPathNameW(u"/a/b", 3, buffer, nullptr), 5u);  // size needed, with terminator
  DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
  EXPECT_GT(n, 0u);
  EXPECT_EQ(buffer[0], u'/');
  // A null module gives the path of the running executable.
  EXPECT_GT(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_NE(std::u16string(buffer).find(u"win32_files_test"), std::u16string::npos);
}

TEST(Libraries, LoadAndResolve) {
  // Loads a shared object by its file name; GetProcAddress then resolves symbols in it.
  HMODULE lib = LoadLibraryW(u"libm.so.6");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "cos"), nullptr);
  // An unknown symbol gives null and ERROR_PROC_NOT_FOUND; a library that cannot be loaded gives
  // ERROR_MOD_NOT_FOUND and leaves loader text in GetLastLoaderError.
  EXPECT_EQ(GetProcAddress(lib, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_EQ(LoadLibraryW(u"/no/such/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(GetLastLoaderError().empty());
}

}  // namespace
