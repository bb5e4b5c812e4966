// The registry: values of every kind through the hive file and a second
// process, crash safety, concurrent writers, malformed files, deletion rules.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "win32/registry.h"

// Passed to posix_spawn so the peer inherits TRELLANT_REGISTRY_DIR from SetUp and works on the
// same hive directory as the test.
extern char **environ;

namespace {

std::string PeerPath() {
  // The peer is looked for beside the running test binary, which /proc/self/exe resolves to.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "win32_registry_peer").string();
}

// Starts the peer without waiting, so two can run at once; args is taken by value because argv
// points into its strings, which must live until posix_spawn returns.
pid_t StartPeer(std::vector<std::string> args) {
  std::string peer = PeerPath();
  args.insert(args.begin(), peer);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, peer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int WaitPeer(pid_t pid) {
  int status = 0;
  // -1 covers both a failed wait and a peer that did not exit normally, for example one killed by
  // a signal.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs the peer and returns its output; *exitCode receives its exit status.
std::string RunPeer(const std::string &args, int *exitCode) {
  // The command goes through the shell, so callers quote arguments that hold backslashes.
  FILE *pipe = popen((PeerPath() + " " + args).c_str(), "r");
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string &path, const std::string &text) {
  // Binary mode with truncation replaces the whole file, and no newline translation touches the
  // bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets its own hive directory through TRELLANT_REGISTRY_DIR; the assertion confirms
// RegistryDirectory reads it, so no test sees another's files.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    // TMPDIR is used only when it is set and not empty.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/win32-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The third argument 1 overwrites the variable, so each test replaces the directory of the one
    // before.
    setenv("TRELLANT_REGISTRY_DIR", dir_.c_str(), 1);
    ASSERT_EQ(WideToUtf8(RegistryDirectory()), dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Tests read and write this file directly to see or plant the stored text.
  std::string HiveFile() const { return dir_ + "/HKEY_CURRENT_USER.reg"; }

  // Opens the key, or creates it, with all access; a failure is recorded, but the null key is
  // still returned.
  HKEY Create(const char16_t *path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  // Returns the value text, or "<no key>" if the key cannot be opened and "<no value>" for any
  // error or a type other than REG_SZ; a null name reads the default value.
  std::u16string QueryString(const char16_t *path, const char16_t *name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
    // Starts zeroed, so a value shorter than the buffer is followed by terminators.
    WCHAR buffer[256] = {};
    DWORD size = sizeof buffer, type = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<no value>";
  }
  std::string dir_;
};

// One value to store: its name, registry type and exact bytes, which are written and also expected
// in the peer's dump.
struct Sample {
  std::u16string name;
  DWORD type;
  std::string bytes;
};

// The bytes of a string literal with its terminator.
template <size_t N>
std::string Z(const char16_t (&text)[N]) {
  // N counts the literal's units including its terminator, so the byte length is N * 2; u"default"
  // has N = 8 and gives 16 bytes.
  return std::string(reinterpret_cast<const char *>(text), N * 2);
}

// Writes every kind of value, then compares three views: the peer process's dump, the hive file's
// text, and a change made by the peer read back here.
TEST_F(Registry, EveryKindRoundTripsThroughTheFileAndAnotherProcess) {
  std::string binary;
  // Bytes 0 to 199, long enough that the file text must hold a continuation line, checked below as
  // ",\\\n  ".
  for (int i = 0; i < 200; ++i) binary.push_back(static_cast<char>(i));
  const DWORD dword = 10;
  const ULONGLONG qword = 0x0123456789ABCDEFull;
  // Covers the default value (empty name), quotes and backslashes in names and data, non-ASCII
  // text with a surrogate pair, empty data and REG_NONE; "multi" holds "one" and "two", each
  // terminated, plus the literal's own terminator.
  const std::vector<Sample> samples = {
      {u"", REG_SZ, Z(u"default")},
      {u"text", REG_SZ, Z(u"quote \" back \\ \u00E9 \U0001F3AC")},
      {u"empty", REG_SZ, Z(u"")},
      {u"lines", REG_SZ, Z(u"a\r\nb")},
      {u"expand", REG_EXPAND_SZ, Z(u"%HOME%/x")},
      {u"multi", REG_MULTI_SZ, Z(u"one\0two\0")},
      {u"dword", REG_DWORD, std::string(reinterpret_cast<const char *>(&dword), 4)},
      {u"qword", REG_QWORD, std::string(reinterpret_cast<const char *>(&qword), 8)},
      {u"binary", REG_BINARY, binary},
      {u"emptybin", REG_BINARY, ""},
      {u"none", REG_NONE, "\x01\x02"},
      {u"Name \"quoted\" \\", REG_DWORD, "\xff\xff\xff\xff"},
  };
  HKEY key = Create(u"Software\\Trellant\\RoundTrip");
  std::string expected;
  // expected follows the order in which values are set, so the dump must enumerate values in that
  // order.
  for (const Sample &s : samples) {
    ASSERT_EQ(RegSetValueExW(key, s.name.c_str(), 0, s.type, reinterpret_cast<const BYTE *>(s.bytes.data()),
                             static_cast<DWORD>(s.bytes.size())),
              ERROR_SUCCESS);
    char line[64];
    // Uses the same format strings as the peer's Dump, so the two texts can be compared whole.
    std::snprintf(line, sizeof line, "value %s type %u:", WideToUtf8(s.name).c_str(), s.type);
    expected += line;
    for (unsigned char c : s.bytes) {
      std::snprintf(line, sizeof line, " %02x", c);
      expected += line;
    }
    expected += "\n";
  }
  RegCloseKey(key);

  int code = -1;
  // The single quotes keep the shell from consuming the backslashes.
  EXPECT_EQ(RunPeer("dump 'Software\\Trellant\\RoundTrip'", &code), expected);
  EXPECT_EQ(code, 0);

  const std::string file = ReadText(HiveFile());
  // rfind at position 0 checks only the prefix, i.e. the header line comes first.
  EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  for (const char *line : {"\n[HKEY_CURRENT_USER\\Software]\n", "\n[HKEY_CURRENT_USER\\Software\\Trellant\\RoundTrip]\n",
                           "\n@=\"default\"\n", "\n\"text\"=\"quote \\\" back \\\\ \xC3\xA9 \xF0\x9F\x8E\xAC\"\n",
                           "\n\"empty\"=\"\"\n", "\n\"lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n",
                           "\n\"dword\"=dword:0000000a\n", "\n\"qword\"=hex(b):ef,cd,ab,89,67,45,23,01\n",
                           "\n\"binary\"=hex:00,01,02,", ",\\\n  ", "\n\"emptybin\"=hex:\n", "\n\"none\"=hex(0):01,02\n",
                           "\n\"Name \\\"quoted\\\" \\\\\"=dword:ffffffff\n"})
    EXPECT_NE(file.find(line), std::string::npos) << line;

  // A change from the other process is seen here.
  EXPECT_EQ(RunPeer("set 'Software\\Trellant\\RoundTrip' text changed", &code), "");
  // The set command prints nothing, and the value it wrote must be visible to this process.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(QueryString(u"Software\\Trellant\\RoundTrip", u"text"), u"changed");
}

// Key and value names match regardless of case, but enumeration differs: subkeys come back sorted
// ignoring case, and values in the order they were first set.
TEST_F(Registry, NamesIgnoreCaseAndEnumerationIsStable) {
  for (const char16_t *name : {u"Software\\Order\\b", u"Software\\Order\\A", u"Software\\Order\\c"})
    RegCloseKey(Create(name));
  // Differs from "Software\\Order" only in case, so it opens the parent of the three keys just
  // made.
  HKEY key = Create(u"SOFTWARE\\order");  // the same key
  DWORD disposition = 0;
  HKEY again = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\ORDER\\B", 0, nullptr, 0, KEY_READ, nullptr, &again,
                            &disposition),
            ERROR_SUCCESS);
  // "B" finds the existing "b" instead of creating a second key beside it.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);
  std::u16string names;
  WCHAR name[16];
  // Enumeration stops at the first result that is not success; 16 units is plenty for these
  // one-letter names.
  for (DWORD i = 0; RegEnumKeyW(key, i, name, 16) == ERROR_SUCCESS; ++i) names += std::u16string(name) + u" ";
  EXPECT_EQ(names, u"A b c ");  // alphabetical, ignoring case, original spelling kept

  for (const char16_t *value : {u"zeta", u"Alpha", u"mid"})
    ASSERT_EQ(RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE *>(u"x"), 4), ERROR_SUCCESS);
  // "ZETA" replaces the data of "zeta" with "y", while the name keeps its first spelling and its
  // place in the order.
  ASSERT_EQ(RegSetValueExW(key, u"ZETA", 0, REG_SZ, reinterpret_cast<const BYTE *>(u"y"), 4), ERROR_SUCCESS);
  names.clear();
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16;
    if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names += std::u16string(name) + u" ";
  }
  EXPECT_EQ(names, u"zeta Alpha mid ");  // order of first setting
  EXPECT_EQ(QueryString(u"software\\order", u"Zeta"), u"y");
  DWORD subKeys = 0, values = 0, maxName = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, &maxName, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(values, 3u);
  // Three values remain, because ZETA added none, and the longest value name is "Alpha", 5
  // characters.
  EXPECT_EQ(maxName, 5u);
  RegCloseKey(key);
}

TEST_F(Registry, QueryBuffersAndDefaultValue) {
  // RegSetValueW creates the subkey and sets its default value; the length argument is passed as
  // 0.
  EXPECT_EQ(RegSetValueW(HKEY_CURRENT_USER, u"Software\\Query", REG_SZ, u"hello", 0), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Query", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // "hello" plus its terminator is 6 UTF-16 units, 12 bytes; a null data pointer asks only for
  // type and size.
  EXPECT_EQ(size, 12u);
  WCHAR small[3];
  size = sizeof small;
  // An empty name also names the default value; a 6-byte buffer is too small, and the full 12
  // bytes needed are still reported.
  EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, &type, reinterpret_cast<BYTE *>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(RegQueryValueExW(key, u"missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A string set without its terminator still reads back terminated.
  ASSERT_EQ(RegSetValueExW(key, u"bare", 0, REG_SZ, reinterpret_cast<const BYTE *>(u"abc"), 6), ERROR_SUCCESS);
  // The 6 bytes above are "abc" without its terminator.
  EXPECT_EQ(QueryString(u"Software\\Query", u"bare"), u"abc");
  EXPECT_EQ(RegDeleteValueW(key, u"BARE"), ERROR_SUCCESS);
  // Deletion matches names ignoring case, so "BARE" removed "bare" and nothing is left to delete.
  EXPECT_EQ(RegDeleteValueW(key, u"bare"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A leading backslash is rejected with ERROR_BAD_PATHNAME rather than taken as the root.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
  // A handle value the registry never returned is refused.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

// A half-written temporary file left beside the hive must not be read and must not change the
// hive, and it is gone after the next complete write.
TEST_F(Registry, CrashBeforeRenameLeavesTheOldFile) {
  RegCloseKey(Create(u"Software\\Crash"));
  int code = -1;
  // Set through the peer, so the hive file exists with v = "old" before it is copied.
  RunPeer("set 'Software\\Crash' v old", &code);
  ASSERT_EQ(code, 0);
  const std::string before = ReadText(HiveFile());
  // What a writer killed after writing half its temporary file leaves behind.
  const std::string temp = HiveFile() + ".tmp";
  WriteText(temp, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Crash]\n\"v\"=\"ne");
  EXPECT_EQ(QueryString(u"Software\\Crash", u"v"), u"old");
  std::string dump = RunPeer("dump 'Software\\Crash'", &code);
  EXPECT_EQ(code, 0);
  // 6f 00 6c 00 64 00 00 00 is "old" in UTF-16LE with its terminator, and type 1 is REG_SZ.
  EXPECT_EQ(dump, "value v type 1: 6f 00 6c 00 64 00 00 00\n");
  EXPECT_EQ(ReadText(HiveFile()), before);

  RunPeer("set 'Software\\Crash' v new", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(QueryString(u"Software\\Crash", u"v"), u"new");
  // The complete write leaves no .tmp file behind.
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Two peers fill the same parent at once with prefixes A and B; afterwards every one of the 2 *
// count child keys and parent values must be present with its own number, so each process's writes
// must survive the other's.
TEST_F(Registry, TwoProcessesWritingAtOnceKeepAllTheirWrites) {
  const int count = 80;
  pid_t a = StartPeer({"fill", "Software\\Race", "A", std::to_string(count)});
  pid_t b = StartPeer({"fill", "Software\\Race", "B", std::to_string(count)});
  // StartPeer returns at once, so both peers run before either is waited for.
  EXPECT_EQ(WaitPeer(a), 0);
  EXPECT_EQ(WaitPeer(b), 0);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD subKeys = 0, values = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // 80 per prefix, 160 in all, for subkeys and for parent values alike.
  EXPECT_EQ(subKeys, 2u * count);
  EXPECT_EQ(values, 2u * count);
  for (const char16_t *prefix : {u"A", u"B"})
    for (int i = 0; i < count; ++i) {
      std::u16string name = prefix + Utf8ToWide(std::to_string(i));
      HKEY child;
      ASSERT_EQ(RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &child), ERROR_SUCCESS) << WideToUtf8(name);
      DWORD value = 0, size = 4;
      EXPECT_EQ(RegQueryValueExW(child, u"n", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(i));
      RegCloseKey(child);
    }
  RegCloseKey(key);
}

TEST_F(Registry, MalformedFilesAreReportedNotFatal) {
  // An empty file, a wrong header, a value before any key, another hive, an unclosed bracket, an
  // empty path segment, an unterminated or badly escaped string, a DWORD too long or not hex, bad
  // hex, an unclosed type, a continuation at end of file, a deletion marker, a stray line and raw
  // bytes.
  const char *const cases[] = {
      "",
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n",
      "Windows Registry Editor Version 5.00\n\"v\"=\"value before any key\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software]\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\\\Software]\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=\"unterminated\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=\"bad \\n escape\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=dword:123456789\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=dword:xyz\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=hex:01,02,zz\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=hex(b:01\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=hex:01,\\\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"v\"=-\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\ngarbage\n",
      "\x01\x02\xff\xfe",
  };
  for (const char *text : cases) {
    // Each case overwrites the file left by the one before.
    WriteText(HiveFile(), text);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT) << text;
    // Creating would rewrite the hive, so it must fail too, leaving the corrupt text in place.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_REGISTRY_CORRUPT)
        << text;
    EXPECT_EQ(ReadText(HiveFile()), text);  // never overwritten
  }
  // The other hives are unaffected.
  HKEY key = nullptr;
  // HKEY_LOCAL_MACHINE still opens and creates while the HKEY_CURRENT_USER file is corrupt.
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"Software\\Fine", &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// The registry editor writes UTF-16LE with a BOM and CRLF; files edited by
// hand are often UTF-8 with a BOM. Both read the same.
TEST_F(Registry, ReadsUtf16AndUtf8ExportsWithByteOrderMarks) {
  // Has a comment line, CRLF endings, doubled backslashes, non-ASCII text, a hex value continued
  // on a second line and an uppercase DWORD.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; written by hand\r\n"
      "[HKEY_CURRENT_USER\\Software\\Hand]\r\n"
      "@=\"C:\\\\dir\\\\file\"\r\n"
      "\"name\"=\"Gr\u00fc\u00dfe \U0001F3AC\"\r\n"
      "\"bin\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"d\"=dword:0000002A\r\n";
  // UTF-16LE: the BOM FF FE, then each unit low byte first; the emoji becomes a surrogate pair.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : Utf8ToWide(text)) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  const struct {
    const char *encoding;
    std::string file;
  } cases[] = {{"UTF-8 with BOM", "\xEF\xBB\xBF" + text}, {"UTF-16LE with BOM", utf16}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoding);
    WriteText(HiveFile(), c.file);
    // A null name reads "@", and each "\\\\" in the file text is one backslash in the value.
    EXPECT_EQ(QueryString(u"Software\\Hand", nullptr), u"C:\\dir\\file");
    EXPECT_EQ(QueryString(u"Software\\Hand", u"name"), u"Gr\u00fc\u00dfe \U0001F3AC");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Hand", 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE bin[8];
    DWORD size = sizeof bin, type = 0;
    // The continuation joins 01,02 and 03,04 into one 4-byte value.
    EXPECT_EQ(RegQueryValueExW(key, u"bin", nullptr, &type, bin, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bin), size), "\x01\x02\x03\x04");
    DWORD d = 0;
    size = 4;
    // "D" finds "d", and 0000002A is 42.
    EXPECT_EQ(RegQueryValueExW(key, u"D", nullptr, &type, reinterpret_cast<BYTE *>(&d), &size), ERROR_SUCCESS);
    EXPECT_EQ(d, 42u);
    RegCloseKey(key);
  }

  // A change rewrites the hive in the layer's own UTF-8 and keeps what was read.
  HKEY key = Create(u"Software\\Hand\\More");
  RegCloseKey(key);
  // Creating a key rewrote the hive, which now starts with the plain header and no BOM.
  EXPECT_EQ(ReadText(HiveFile()).compare(0, 36, "Windows Registry Editor Version 5.00"), 0);
  EXPECT_EQ(QueryString(u"Software\\Hand", u"name"), u"Gr\u00fc\u00dfe \U0001F3AC");

  // A UTF-16 file cut in the middle of a character is malformed, and kept.
  const std::string cut = utf16.substr(0, utf16.size() - 1);
  WriteText(HiveFile(), cut);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Hand", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(ReadText(HiveFile()), cut);
}

// RegDeleteKeyW removes only a key without subkeys, while RegDeleteTreeW removes a key together
// with everything under it.
TEST_F(Registry, DeleteKeyRefusesSubkeysDeleteTreeDoesNot) {
  HKEY leaf = Create(u"Software\\Del\\A\\B");
  // A still has subkey B, so it is refused.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\A\\B"), ERROR_SUCCESS);
  DWORD one = 1;
  // leaf stays open after its key is deleted, and writes through it fail.
  EXPECT_EQ(RegSetValueExW(leaf, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4), ERROR_KEY_DELETED);
  RegCloseKey(leaf);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del\\A\\B"), ERROR_FILE_NOT_FOUND);
  // Recreates A\\B and adds C, so the tree delete has several levels to remove.
  RegCloseKey(Create(u"Software\\Del\\A\\B\\C"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_SUCCESS);
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Del", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Del"), ERROR_FILE_NOT_FOUND);
  // An empty subkey names the hive root, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);  // a hive's root stays
  // No "Del" text is left in the hive, so the deletions reached the file too.
  EXPECT_EQ(ReadText(HiveFile()).find("Del"), std::string::npos);
}

}  // namespace
