// GUID text in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <cstdio>

#include "win32/registry.h"
#include "internal.h"

namespace {

template <class Char>
int HexDigit(Char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes five hex groups of 8-4-4-4-12 digits in either case (36 characters), optionally inside
// braces (38). With a null guid it only checks the text.
template <class Char>
bool Parse(std::basic_string_view<Char> text, GUID *guid) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes sit at fixed text offsets. After the first eight digits pos is 8 and must hold '-',
    // so pos moves to 9 before byte 4 is read.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    int hi = HexDigit(text[pos]), lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  if (!guid) return true;
  // The first three fields are read most significant byte first. "00112233-..." gives Data1
  // 0x00112233 whatever the host byte order.
  guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace

std::string GuidToStringA(REFGUID g) {
  char text[40];
  // Uppercase hex. The 38 characters plus the terminator fit in 40.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::u16string GuidToString(REFGUID guid) {
  std::string text = GuidToStringA(guid);
  // The text holds only hex digits, braces and dashes, so widening each char one by one is exact.
  return std::u16string(text.begin(), text.end());
}

bool GuidFromString(std::u16string_view text, GUID *guid) { return Parse(text, guid); }
bool GuidFromStringA(std::string_view text, GUID *guid) { return Parse(text, guid); }

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  std::u16string text = GuidToString(guid);
  // Needs 39 characters with the terminator. Returns 0 when the buffer is too small, otherwise the
  // count including the terminator.
  if (!buffer || cchMax < static_cast<int>(text.size()) + 1) return 0;
  lstrcpyW(buffer, text.c_str());
  return static_cast<int>(text.size()) + 1;
}

// Besides the GUID form, a ProgID registered under HKEY_CLASSES_ROOT\<ProgID>\CLSID
// names its class, as in COM.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  if (text[0] == u'{' && GuidFromString(text, clsid)) return S_OK;
  *clsid = GUID_NULL;
  HKEY key = nullptr;
  std::u16string keyName = std::u16string(text) + u"\\CLSID";
  // Text starting with '{' that failed to parse is refused rather than looked up as a ProgID.
  if (text[0] == u'{' || RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  WCHAR value[64] = {};
  // One WCHAR is held back so the zeroed buffer stays terminated even if the stored value has no
  // terminator.
  DWORD type = 0, size = sizeof(value) - sizeof(WCHAR);
  LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
  RegCloseKey(key);
  // Parse writes nothing on failure, so every error here leaves clsid as GUID_NULL.
  if (rc != ERROR_SUCCESS || type != REG_SZ || !GuidFromString(value, clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID *iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = GUID_NULL;
    return S_OK;
  }
  // Only the braced GUID form is accepted; no ProgID lookup.
  if (text[0] != u'{' || !GuidFromString(text, iid)) return E_INVALIDARG;
  return S_OK;
}
