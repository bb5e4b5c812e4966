// UTF-16 conversion, formatting, GUID text, message texts and boxes.
#include <gtest/gtest.h>

#include "win32/win32.h"

namespace {

// Input and expected UTF-16 output for one decode case; the input is passed to Utf8ToWide as a
// plain C string.
struct Utf8Case {
  const char *utf8;
  std::u16string wide;
};

// The expected values show the replacement rule: a valid lead byte followed by too few
// continuation bytes yields one U+FFFD for the whole cut sequence, each byte that can never begin
// or continue a valid sequence yields its own U+FFFD, and the byte after a cut sequence is decoded
// normally.
TEST(Utf, Utf8ToWideTable) {
  const Utf8Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x8E\xAC", u"\U0001F3AC"},              // surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},              // highest code point
      {"a\x80z", u"a\uFFFDz"},                           // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong: C0 is never valid
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},           // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                           // truncated at the end
      {"\xE2\x82x", u"\uFFFDx"},                         // truncated, next byte kept
      {"\xF0\x9F\x8E", u"\uFFFD"},
      {"\xFF", u"\uFFFD"},
  };
  // Streaming the input into the failure message shows which row failed.
  for (const Utf8Case &c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
}

// Unpaired or reversed surrogates each encode as the three-byte UTF-8 form of U+FFFD, and a
// character after them is still converted.
TEST(Utf, WideToUtf8Table) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"abc", "abc"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\U0001F3AC", "\xF0\x9F\x8E\xAC"},
      {std::u16string(1, char16_t(0xD83C)), "\xEF\xBF\xBD"},                 // lone high surrogate
      {std::u16string(1, char16_t(0xDF2C)) + u"x", "\xEF\xBF\xBDx"},         // lone low surrogate
      {std::u16string{char16_t(0xDF2C), char16_t(0xD83C)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
  };
  for (const Case &c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  // A null pointer converts to an empty string; the cast selects the pointer overload.
  EXPECT_EQ(WideToUtf8(static_cast<const WCHAR *>(nullptr)), "");
}

TEST(Format, WsprintfTable) {
  struct Case {
    std::u16string expected;
    std::u16string text;
  };
  // 1024 characters holds the longest wsprintfW output, which the Limits test shows is capped at
  // 1023 characters plus the terminator.
  WCHAR buffer[1024];
  // Each call also checks that the returned count equals the written length, so the count excludes
  // the terminator.
  auto f = [&](const WCHAR *format, auto... args) {
    int n = wsprintfW(buffer, format, args...);
    EXPECT_EQ(n, lstrlenW(buffer));
    return std::u16string(buffer);
  };
  const Case cases[] = {
      {u"[wide]", f(u"[%ls]", u"wide")},
      {u"[wide]", f(u"[%s]", u"wide")},
      {u"[narrow \u00E9]", f(u"[%hs]", "narrow \xC3\xA9")},
      {u"[narrow]", f(u"[%S]", "narrow")},
      {u"0000beef", f(u"%08x", 0xBEEFu)},
      {u"0000BEEF", f(u"%08X", 0xBEEFu)},
      {u"-1234567890123", f(u"%I64d", -1234567890123LL)},
      {u"18446744073709551615", f(u"%I64u", ~0ULL)},
      {u"   42|42   |", f(u"%5d|%-5d|", 42, 42)},
      {u"-0042", f(u"%05d", -42)},
      {u"100%", f(u"%d%%", 100)},
      {u"ffffffff", f(u"%lx", static_cast<LONG>(-1))},  // 'l' is 32 bits, as on Windows
      {u"-1", f(u"%ld", static_cast<LONG>(-1))},
      {u"x=A y=b", f(u"x=%c y=%hc", u'A', 'b')},
      {u"ab   |", f(u"%-5.2s|", u"abcdef")},
      {u"    7", f(u"%*d", 5, 7)},
      {u"3.14", f(u"%.2f", 3.14159)},
      {u"(null)", f(u"%s", static_cast<const WCHAR *>(nullptr))},
      {u"00:01:02:03", f(u"%02d:%02d:%02d:%02d", 0, 1, 2, 3)},
      {u"12345", f(u"%zu", static_cast<size_t>(12345))},
      {u"%", f(u"%")},
  };
  for (const Case &c : cases) EXPECT_EQ(c.text, c.expected);
}

// wnsprintfW counts the terminator in its size: 6 fits five digits, while six digits return -1 and
// leave the first five characters terminated. wsprintfW stops at 1023 characters however large the
// buffer is, whereas FormatW grows to fit, so 3000 characters plus "!" gives 3001.
TEST(Format, Limits) {
  WCHAR small[6];
  EXPECT_EQ(wnsprintfW(small, 6, u"%d", 12345), 5);
  EXPECT_EQ(std::u16string(small), u"12345");
  EXPECT_EQ(wnsprintfW(small, 6, u"%d", 123456), -1);
  EXPECT_EQ(std::u16string(small), u"12345");  // cut and terminated
  std::u16string longText(3000, u'x');
  WCHAR buffer[1100];
  EXPECT_EQ(wsprintfW(buffer, u"%s", longText.c_str()), 1023);
  EXPECT_EQ(FormatW(u"%s!", longText.c_str()).size(), 3001u);
}

// The case-insensitive compare also folds accented Latin letters, and the case-sensitive compare
// ranks the uppercase string first.
TEST(Strings, CompareAndCase) {
  EXPECT_EQ(lstrcmpiW(u"Video_TS.IFO", u"VIDEO_ts.ifo"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u00C9T\u00C9", u"\u00E9t\u00E9"), 0);
  EXPECT_LT(lstrcmpW(u"ABC", u"abc"), 0);
  EXPECT_GT(lstrcmpiW(u"abd", u"ABC"), 0);
  // CharUpperW and CharLowerW change the buffer in place and return it, so the second call works
  // on the already uppercased text; the expectations show that ÿ is left unchanged both ways.
  WCHAR text[] = u"Mixed \u00E0\u00FF";
  EXPECT_EQ(std::u16string(CharUpperW(text)), u"MIXED \u00C0\u00FF");
  EXPECT_EQ(std::u16string(CharLowerW(text)), u"mixed \u00E0\u00FF");
  WCHAR copy[4];
  // The count includes the terminator, so 4 keeps three characters.
  lstrcpynW(copy, u"abcdef", 4);
  EXPECT_EQ(std::u16string(copy), u"abc");
}

// The text form is Data1, Data2, Data3, then the first two Data4 bytes and the last six, in
// uppercase hex. Parsing accepts lowercase, and GuidFromStringA also accepts the form without
// braces.
TEST(Guid, TextBothWays) {
  const GUID g = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(GuidToString(g), u"{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  EXPECT_EQ(GuidToStringA(g), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  GUID parsed{};
  EXPECT_TRUE(GuidFromString(u"{0123abcd-4567-89ef-fedc-ba9876543210}", &parsed));
  EXPECT_EQ(parsed, g);
  EXPECT_TRUE(GuidFromStringA("0123ABCD-4567-89EF-FEDC-BA9876543210", &parsed));
  EXPECT_EQ(parsed, g);
  WCHAR buffer[39];
  // 38 characters of text plus a terminator need 39 slots, so a 38-slot buffer makes the call
  // return 0.
  EXPECT_EQ(StringFromGUID2(g, buffer, 39), 39);
  EXPECT_EQ(StringFromGUID2(g, buffer, 38), 0);
  EXPECT_EQ(CLSIDFromString(buffer, &parsed), S_OK);
  EXPECT_EQ(parsed, g);

  // Each entry breaks the braced layout in one way: braces must come as a pair, every group must
  // be hex of its exact width, and dashes sit only between groups.
  const char16_t *bad[] = {
      u"",
      u"{0123ABCD-4567-89EF-FEDC-BA9876543210",    // one brace
      u"0123ABCD-4567-89EF-FEDC-BA9876543210}",
      u"{0123ABCD-4567-89EF-FEDC-BA987654321G}",   // not hex
      u"{0123ABCD-4567-89EF-FEDCBA-9876543210}",   // dash moved
      u"{0123ABCD-4567-89EF-FEDC-BA98765432101}",  // too long
      u"{0123ABCD 4567-89EF-FEDC-BA9876543210}",
  };
  for (const char16_t *text : bad) EXPECT_FALSE(GuidFromString(text, &parsed)) << WideToUtf8(text);
  // The CLSID and IID parsers report failure as HRESULTs instead of a bool.
  EXPECT_EQ(CLSIDFromString(u"{not-a-guid}", &parsed), CO_E_CLASSSTRING);
  EXPECT_EQ(IIDFromString(u"0123ABCD-4567-89EF-FEDC-BA9876543210", &parsed), E_INVALIDARG);  // IIDs need braces
}

// Passes the caller's variadic inserts as a va_list pointer, the form FormatMessageW reads when
// FORMAT_MESSAGE_ARGUMENT_ARRAY is not set. The returned count excludes the terminator, and a zero
// result clears text.
DWORD Format(DWORD flags, LPCVOID source, DWORD id, std::u16string *text, ...) {
  va_list args;
  va_start(args, text);
  WCHAR buffer[512];
  DWORD n = FormatMessageW(flags, source, id, 0, buffer, 512, &args);
  va_end(args);
  *text = n ? std::u16string(buffer, n) : std::u16string();
  return n;
}

TEST(Messages, FormatMessage) {
  std::u16string text;
  // System texts end with CRLF.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, &text), 0u);
  EXPECT_EQ(text, u"The system cannot find the file specified.\r\n");
  // An HRESULT wrapping a Win32 code finds the same text as the plain code.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), &text), 0u);
  EXPECT_EQ(text, u"Access is denied.\r\n");
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_NOINTERFACE), &text), 0u);
  EXPECT_EQ(text, u"No such interface supported\r\n");
  // An unknown id returns 0 and reports ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xC0041234u, &text), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

  // %1 defaults to a wide string insert, %2!d! reads an int, and %n expands to CRLF.
  static const MessageTableEntry table[] = {{0xC0040300u, u"Bad stream %1 at %2!d!%n"}, {7, u"Seven"}};
  LPCVOID module = RegisterMessageTable(table, 2);
  // The value returned by RegisterMessageTable is passed as the module source.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE, module, 0xC0040300u, &text, u"video", 12), 0u);
  EXPECT_EQ(text, u"Bad stream video at 12\r\n");
  // With a null module the registered table is still found, and IGNORE_INSERTS returns the
  // template unchanged, %n included.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0xC0040300u, &text), 0u);
  EXPECT_EQ(text, u"Bad stream %1 at %2!d!%n");
  // Ids missing from the registered table fail with 0.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, module, 8, &text), 0u);
  // %% becomes a single percent sign and !u! reads an unsigned insert.
  EXPECT_GT(Format(FORMAT_MESSAGE_FROM_STRING, u"%1 of %2!u! (100%%)", 0, &text, u"one", 3u), 0u);
  EXPECT_EQ(text, u"one of 3 (100%)");

  LPWSTR allocated = nullptr;
  // ALLOCATE_BUFFER makes the buffer argument the address of a pointer that receives a new buffer,
  // which the caller releases with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, E_FAIL, 0,
                           reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(allocated), u"Unspecified error\r\n");
  LocalFree(allocated);
}

// Counts calls so the test can confirm the handler ran exactly once.
int g_handlerCalls = 0;
// Installed handler that checks it receives the caller's strings and always answers IDNO.
int TestHandler(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
  ++g_handlerCalls;
  EXPECT_EQ(std::u16string(text), u"Text");
  EXPECT_EQ(std::u16string(caption), u"Caption");
  return IDNO;
}

TEST(Messages, MessageBoxDefaultsAndHandler) {
  // With no handler set, MessageBoxW returns the first button, or the second or third when
  // MB_DEFBUTTON2 or MB_DEFBUTTON3 is set.
  const std::pair<UINT, int> cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL | MB_ICONERROR, IDOK},
      {MB_YESNO, IDYES},
      {MB_YESNOCANCEL, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_RETRYCANCEL, IDRETRY},
  };
  for (auto [type, answer] : cases) EXPECT_EQ(MessageBoxW(nullptr, u"Text", u"Caption", type), answer) << type;
  // Returns the previous handler, which is null when none was installed.
  EXPECT_EQ(SetMessageBoxHandler(TestHandler), nullptr);
  EXPECT_EQ(MessageBoxW(nullptr, u"Text", u"Caption", MB_YESNO), IDNO);
  EXPECT_EQ(g_handlerCalls, 1);
  // Clearing the handler restores default answers for later tests and hands back TestHandler.
  EXPECT_EQ(SetMessageBoxHandler(nullptr), &TestHandler);
}

}  // namespace
