// UTF-16 text: conversion to and from UTF-8, the lstr* family, case mapping
// and printf-style formatting into wide strings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

// Substituted for unpaired surrogates, ill-formed UTF-8 and narrow %c bytes at or above 0x80, so
// every output stays well-formed.
constexpr char16_t kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by magnitude; for example U+00E9 becomes 0xC0|(0xE9>>6)=0xC3 followed by
// 0x80|(0xE9&0x3F)=0xA9.
void AppendUtf8(std::string *out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Values from 0x10000 up are split into a surrogate pair; for example U+1F600 minus 0x10000 is
// 0xF600, giving 0xD800+0x3D=0xD83D and 0xDC00+0x200=0xDE00.
void AppendUtf16(std::u16string *out, char32_t c) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Case mapping of ASCII and Latin-1 letters. U+00DF and U+00FF have no
// upper-case form inside Latin-1 and stay as they are, as do U+00D7 and U+00F7.
WCHAR Upper(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
  // Maps 0xE0..0xFE onto 0xC0..0xDE, exactly the range Lower maps back, so the two functions undo
  // each other on these letters.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  return c;
}
WCHAR Lower(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 0x20);
  return c;
}

}  // namespace

// ---- UTF-16 <-> UTF-8 -----------------------------------------------------------

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  // One byte per code unit is only a lower bound; longer output just grows the string.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is combined; for example D83D DE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

std::string WideToUtf8(const WCHAR *text) {
  // A null pointer gives an empty string, because a string_view cannot be built from null.
  if (!text) return {};
  return WideToUtf8(std::u16string_view(text));
}

// Each maximal ill-formed subsequence becomes one U+FFFD, as the Unicode
// standard recommends; the byte that broke a sequence starts the next one.
std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Reading unsigned bytes keeps comparisons against 0x80 and above correct whatever the
  // signedness of char.
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need;
    char32_t c;
    // Narrowing the first continuation byte rejects overlong forms (E0 80..9F, F0 80..8F), encoded
    // surrogates (ED A0..BF) and values past U+10FFFF (F4 90 and up).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    // C0 and C1 are left out because they could only start overlong two-byte forms; they, stray
    // continuation bytes and F5..FF each fall through to a single U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    // On a bad or missing byte, j stays on that byte and it is not consumed; for example E2 82 41
    // yields one U+FFFD for E2 82, and then 41 is read as 'A'.
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[j] & 0x3F);
    }
    if (ok)
      AppendUtf16(&out, c);
    else
      out.push_back(kReplacement);
    // After success j is just past the sequence; after failure it is at the byte that broke it.
    i = j;
  }
  return out;
}

// ---- lstr* ---------------------------------------------------------------------

int lstrlenW(LPCWSTR s) {
  // A null string counts as length 0.
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
  // If either pointer is null, nothing is written and null is returned.
  if (!dst || !src) return nullptr;
  LPWSTR d = dst;
  // The terminator is copied too, so dst needs room for lstrlenW(src) + 1 units.
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

// Copies at most max - 1 characters and always terminates.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  // A max of zero or less writes nothing; a null src leaves dst empty. For example max 4 with
  // "hello" gives "hel" and a terminator.
  if (!dst || max <= 0) return dst;
  int i = 0;
  if (src)
    for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  // Appending starts at dst's current terminator, so dst must already be terminated.
  lstrcpyW(dst + lstrlenW(dst), src);
  return dst;
}

// Ordinal comparison of UTF-16 code units; a null string sorts first.
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  // Two nulls compare equal; a null string sorts before any non-null one.
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    // A shorter string's terminator differs from the other's next unit, so the shorter one sorts
    // first.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    // Both sides are folded before ordering, so "a" vs "B" compares 'a' with 'b' and gives -1,
    // though ordinally 'B' < 'a'.
    WCHAR x = Lower(*a), y = Lower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

WCHAR *CharUpperW(WCHAR *s) {
  // Works in place up to the terminator; a null pointer is returned unchanged.
  if (s)
    for (WCHAR *p = s; *p; ++p) *p = Upper(*p);
  return s;
}

WCHAR *CharLowerW(WCHAR *s) {
  if (s)
    for (WCHAR *p = s; *p; ++p) *p = Lower(*p);
  return s;
}

// ---- Formatting -------------------------------------------------------------------

namespace win32 {

// Anything but 8 bytes is read as int, since variadic calls promote char and short arguments to
// int.
int64_t VaArgReader::Signed(int bytes) {
  return bytes == 8 ? static_cast<int64_t>(va_arg(*args_, long long)) : va_arg(*args_, int);
}
uint64_t VaArgReader::Unsigned(int bytes) {
  return bytes == 8 ? static_cast<uint64_t>(va_arg(*args_, unsigned long long)) : va_arg(*args_, unsigned);
}
// float arguments arrive promoted to double.
double VaArgReader::Double() { return va_arg(*args_, double); }
long double VaArgReader::LongDouble() { return va_arg(*args_, long double); }
const void *VaArgReader::Pointer() { return va_arg(*args_, const void *); }

namespace {

// Fill appears only before right-aligned text, and left-justified text is padded with spaces; a
// width at or below length adds nothing.
void Pad(std::u16string *out, size_t width, size_t length, bool left, char16_t fill, std::u16string_view text) {
  size_t pad = width > length ? width - length : 0;
  if (!left) out->append(pad, fill);
  out->append(text);
  if (left) out->append(pad, u' ');
}

// Each byte becomes one code unit without decoding.
void AppendAscii(std::u16string *out, const char *s) {
  for (; *s; ++s) out->push_back(static_cast<unsigned char>(*s));
}

}  // namespace

// Sizes follow Windows (LLP64): 'l' is 32 bits, "ll" and "I64" 64 bits,
// 'I', 'z', 't' and 'j' the size of a pointer or of intmax_t.
void FormatInto(std::u16string *out, const WCHAR *format, ArgReader *args) {
  // A null format appends nothing.
  if (!format) return;
  const WCHAR *p = format;
  while (*p) {
    if (*p != u'%') {
      out->push_back(*p++);
      continue;
    }
    // start is kept so that a format ending mid-conversion can be copied verbatim.
    const WCHAR *start = p++;
    if (*p == u'%') {
      out->push_back(u'%');
      ++p;
      continue;
    }
    std::string flags;
    // Repeated flags are stored once, so the flag string has at most five characters inside the
    // 64-byte spec.
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (flags.find(static_cast<char>(*p)) == std::string::npos) flags.push_back(static_cast<char>(*p));
      ++p;
    }
    bool left = flags.find('-') != std::string::npos;
    int width = 0;
    if (*p == u'*') {
      // The width comes from the next int argument; a negative one means left-justify, so -5
      // becomes '-' with width 5.
      width = static_cast<int>(args->Signed(4));
      if (width < 0) {
        left = true;
        if (flags.find('-') == std::string::npos) flags.push_back('-');
        width = -width;
      }
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    // The cap keeps padded fields near the 4200-byte text buffer; snprintf truncates anything
    // longer.
    width = std::min(width, 4096);
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        // A negative '*' precision stays negative and so produces no precision text, acting as if
        // none were given.
        precision = static_cast<int>(args->Signed(4));
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
      precision = std::min(precision, 4096);
    }
    // Size prefix: 0 default, 'h' half, 'H' char, 'l' long (32-bit), 'L' 64-bit, 'w' wide, 'D' long double.
    int size = 0;
    bool wide = false, narrow = false, longDouble = false;
    // The order of tests matters: "hh" before 'h', "ll" before 'l', and I64/I32 before a bare 'I'.
    if (p[0] == u'h' && p[1] == u'h') {
      size = 1;
      narrow = true;
      p += 2;
    } else if (p[0] == u'h') {
      size = 2;
      narrow = true;
      ++p;
    } else if (p[0] == u'l' && p[1] == u'l') {
      size = 8;
      p += 2;
    } else if (p[0] == u'l' || p[0] == u'w') {
      size = 4;
      wide = true;
      ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      size = 8;
      p += 3;
    } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
      size = 4;
      p += 3;
    } else if (p[0] == u'I' || p[0] == u'z' || p[0] == u't' || p[0] == u'j') {
      size = 8;
      ++p;
    } else if (p[0] == u'L') {
      // 'L' selects long double for floating conversions; its size 8 also makes %Ld read 64 bits.
      longDouble = true;
      size = 8;
      ++p;
    }
    WCHAR conv = *p;
    if (!conv) {  // a format ending inside a conversion is copied as it is
      out->append(start, p);
      break;
    }
    ++p;
    char spec[64];
    char text[4200];
    // Either empty or text such as ".3" for insertion into the narrow spec.
    const std::string precisionText = precision >= 0 ? "." + std::to_string(precision) : "";
    switch (conv) {
      case u'd':
      case u'i': {
        // Reads an int or 64-bit value and then narrows by size; for example %hd with 70000 gives
        // int16 4464.
        int64_t v = args->Signed(size == 8 ? 8 : 4);
        if (size == 2) v = static_cast<int16_t>(v);
        if (size == 1) v = static_cast<int8_t>(v);
        if (size == 4 || size == 0) v = static_cast<int32_t>(v);
        // "ll" is always used so snprintf receives long long; flags "-" and width 5 give "%-5lld".
        // A zero width prints as an extra '0', which does nothing without a width.
        std::snprintf(spec, sizeof spec, "%%%s%d%slld", flags.c_str(), width, precisionText.c_str());
        std::snprintf(text, sizeof text, spec, static_cast<long long>(v));
        AppendAscii(out, text);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        uint64_t v = args->Unsigned(size == 8 ? 8 : 4);
        if (size == 2) v = static_cast<uint16_t>(v);
        if (size == 1) v = static_cast<uint8_t>(v);
        if (size == 4 || size == 0) v = static_cast<uint32_t>(v);
        std::snprintf(spec, sizeof spec, "%%%s%d%sll%c", flags.c_str(), width, precisionText.c_str(),
                      static_cast<char>(conv));
        std::snprintf(text, sizeof text, spec, static_cast<unsigned long long>(v));
        AppendAscii(out, text);
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        // The argument is read with the type the prefix chose, because reading the wrong type
        // misaligns all later arguments.
        if (longDouble) {
          long double v = args->LongDouble();
          std::snprintf(spec, sizeof spec, "%%%s%d%sL%c", flags.c_str(), width, precisionText.c_str(),
                        static_cast<char>(conv));
          std::snprintf(text, sizeof text, spec, v);
        } else {
          double v = args->Double();
          std::snprintf(spec, sizeof spec, "%%%s%d%s%c", flags.c_str(), width, precisionText.c_str(),
                        static_cast<char>(conv));
          std::snprintf(text, sizeof text, spec, v);
        }
        AppendAscii(out, text);
        break;
      }
      case u'p': {
        // Always 16 zero-padded uppercase hex digits; flags and precision are ignored, and only
        // width padding with spaces applies.
        std::snprintf(text, sizeof text, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(args->Pointer())));
        Pad(out, static_cast<size_t>(width), 16, left, u' ', Utf8ToWide(text));
        break;
      }
      case u'c':
      case u'C': {
        // In a wide function %c is a WCHAR and %C a char; h and l choose explicitly.
        bool isNarrow = conv == u'C' ? !wide : narrow;
        // Read as int because of variadic promotion; a narrow byte above 0x7F becomes U+FFFD,
        // since no code page is applied.
        WCHAR c = static_cast<WCHAR>(args->Signed(4));
        if (isNarrow) {
          unsigned char b = static_cast<unsigned char>(c);
          c = b < 0x80 ? b : kReplacement;
        }
        Pad(out, static_cast<size_t>(width), 1, left, u' ', std::u16string_view(&c, 1));
        break;
      }
      case u's':
      case u'S': {
        bool isNarrow = conv == u'S' ? !wide : narrow;
        // A null pointer prints "(null)"; narrow strings are decoded as UTF-8.
        const void *ptr = args->Pointer();
        std::u16string value;
        if (!ptr)
          value = u"(null)";
        else if (isNarrow)
          value = Utf8ToWide(static_cast<const char *>(ptr));
        else
          value = static_cast<const WCHAR *>(ptr);
        // Precision is counted in UTF-16 code units.
        if (precision >= 0 && value.size() > static_cast<size_t>(precision)) value.resize(precision);
        Pad(out, static_cast<size_t>(width), value.size(), left, u' ', value);
        break;
      }
      default:
        // %n and unknown conversions write nothing and consume nothing; the
        // character itself is copied, as wsprintf does.
        if (conv != u'n') out->push_back(conv);
        break;
    }
  }
}

}  // namespace win32

namespace {

// wsprintfW's documented limit.
constexpr int kWsprintfLimit = 1024;

// Text fits only if it leaves room for the terminator; otherwise count-1 units are copied and
// terminated, and -1 is returned, as when "abcd" with count 4 gives "abc".
int CopyFormatted(const std::u16string &text, LPWSTR buffer, int count) {
  if (!buffer || count <= 0) return -1;
  if (text.size() < static_cast<size_t>(count)) {
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
  }
  std::memcpy(buffer, text.data(), static_cast<size_t>(count - 1) * sizeof(WCHAR));
  buffer[count - 1] = 0;
  return -1;
}

}  // namespace

int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  std::u16string text = VFormatW(format, args);
  // Output is capped at 1024 units; on truncation the caller gets 1023, the number of units
  // written.
  int n = CopyFormatted(text, buffer, kWsprintfLimit);
  return n < 0 ? kWsprintfLimit - 1 : n;
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = wvsprintfW(buffer, format, args);
  va_end(args);
  return n;
}

int wvnsprintfW(LPWSTR buffer, int count, LPCWSTR format, va_list args) {
  // Returns -1 for truncation as well as for a null buffer or a non-positive count.
  return CopyFormatted(VFormatW(format, args), buffer, count);
}

int wnsprintfW(LPWSTR buffer, int count, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = wvnsprintfW(buffer, count, format, args);
  va_end(args);
  return n;
}

std::u16string VFormatW(LPCWSTR format, va_list args) {
  va_list copy;
  // Formatting reads a copy, so the caller's args is not advanced by FormatInto.
  va_copy(copy, args);
  win32::VaArgReader reader(&copy);
  std::u16string out;
  win32::FormatInto(&out, format, &reader);
  va_end(copy);
  return out;
}

std::u16string FormatW(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = VFormatW(format, args);
  va_end(args);
  return out;
}
