/*
 * Maps a VOB or IFO file name to its DVD set kind and IFO path, reads the IFO's leading table into
 * a VMG or VTS structure, and answers stream counts and attribute bytes from it. UTF-16 names are
 * widened and matched with case-insensitive Boost wide regexes, and an IFO name derived from a VOB
 * is respelled to match the file on disk. Open calls GetDvdIfoPath, which sets m_dwKind, then
 * reads one fixed-size block and parses it by that kind. GetStreamCount and GetAttributes read
 * only the parsed structures, so they answer 0 or -1 until Open succeeds.
 */
#include "stream/CDvdTitleSet.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "stream/FileWrappers.h"
#include "win32/taskmem.h"
#include "win32/win32.h"

namespace {

// Boost's wide regular expressions work on wchar_t; file names arrive as UTF-16.
std::wstring ToWide(std::u16string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Joins each high/low surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. An unpaired surrogate is copied unchanged.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    w.push_back(static_cast<wchar_t>(c));
  }
  return w;
}

std::u16string FromWide(const std::wstring &w) {
  std::u16string s;
  for (wchar_t wc : w) {
    char32_t c = static_cast<char32_t>(wc);
    // Splits code points above 0xFFFF back into a pair, undoing ToWide: 0x1F600 gives 0xD83D
    // 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      s.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      s.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      s.push_back(static_cast<char16_t>(c));
    }
  }
  return s;
}

const boost::wregex &Pattern(int which) {
  // Built once on first use. Entries 0 to 2 classify a whole file name, and entries 3 and 4
  // capture the part kept when an IFO name is derived. Entry 3 accepts any digit, so VTS_01_0.VOB
  // and VTS_01_5.VOB both lead to VTS_01_0.IFO.
  static const boost::wregex patterns[] = {
      boost::wregex(L"video_ts\\N{period}vob", boost::regex::perl | boost::regex::icase),
      boost::wregex(L"vts_\\d{2}_0\\N{period}vob$", boost::regex::perl | boost::regex::icase),
      boost::wregex(L"vts_\\d{2}_[1-9]\\N{period}vob", boost::regex::perl | boost::regex::icase),
      boost::wregex(L"(vts_\\d{2}_)\\d(\\N{period}vob)", boost::regex::perl | boost::regex::icase),
      boost::wregex(L"(video_ts\\N{period})vob", boost::regex::perl | boost::regex::icase),
  };
  return patterns[which];
}

LPWSTR DupLocal(const std::u16string &s) {
  // LPTR zero-fills the block, so the terminator comes from the allocation; the result is null
  // when LocalAlloc fails.
  auto *p = static_cast<LPWSTR>(LocalAlloc(LPTR, (s.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  return p;
}

bool EqualNoCase(LPCWSTR a, LPCWSTR b) { return lstrcmpiW(a, b) == 0; }

// folder + name, where name takes the spelling of the file on disk when one
// matches it in any case (DVD authoring tools write upper-case names).
std::u16string JoinExistingName(const std::u16string &folder, const std::u16string &name) {
  std::error_code ec;
  // folder is the path up to the file name, separator included, so it is joined by plain
  // concatenation; an empty folder means the current directory.
  const std::string dir = folder.empty() ? std::string(".") : WideToUtf8(folder);
  // An unreadable folder or an iteration error ends the scan, and the name is then used as
  // written. The first case-insensitive match in directory order wins.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u16string entry = Utf8ToWide(it->path().filename().string());
    if (EqualNoCase(entry.c_str(), name.c_str())) return folder + entry;
  }
  return folder + name;
}

WORD Be16(const BYTE *p) { return static_cast<WORD>(p[0] << 8 | p[1]); }
// Fields are stored most significant byte first: bytes 00 01 02 03 give 0x00010203.
DWORD Be32(const BYTE *p) {
  return static_cast<DWORD>(p[0]) << 24 | static_cast<DWORD>(p[1]) << 16 | static_cast<DWORD>(p[2]) << 8 | p[3];
}

// These are the bytes needed to reach the end of the last parsed field: 0x15C + 192 = 540 for the
// VMG table and 0x318 + 24 = 816 for the VTS table. Open reads 816 bytes, which covers either.
const size_t kVmgBytes = 0x15C + 192;
const size_t kVtsBytes = 0x318 + 24;

}  // namespace

DWORD ClassifyVobName(LPCWSTR path) {
  if (!path) return DVD_SET_NONE;
  // Only the file name is tested, and regex_match needs the whole name to match, so a name such as
  // VTS_01_1.VOB.bak gives DVD_SET_NONE.
  const std::wstring name = ToWide(FindPathFileName(path));
  if (boost::regex_match(name, Pattern(0))) return DVD_SET_VMG_VOB;
  if (boost::regex_match(name, Pattern(1))) return DVD_SET_MENU_VOB;
  if (boost::regex_match(name, Pattern(2))) return DVD_SET_TITLE_VOB;
  return DVD_SET_NONE;
}

bool ParseDvdVmgInfo(const BYTE *d, size_t length, DvdVmgInfo *v) {
  // The length check comes before the memset, so v is left untouched when false is returned.
  if (!d || length < kVmgBytes) return false;
  std::memset(v, 0, sizeof(*v));
  std::memcpy(v->abIdentifier, d, 12);
  v->dwLastSectorVmg = Be32(d + 0x0C);
  v->dwLastSectorIfo = Be32(d + 0x1C);
  v->wVersion = Be16(d + 0x20);
  std::memcpy(v->abCategory, d + 0x22, 4);
  v->wVolumeCount = Be16(d + 0x26);
  v->wVolumeNumber = Be16(d + 0x28);
  v->bSideId = d[0x2A];
  v->wTitleSetCount = Be16(d + 0x3E);
  std::memcpy(v->abProviderId, d + 0x40, 32);
  std::memcpy(v->abPosCode, d + 0x60, 8);
  v->dwTableEnd = Be32(d + 0x80);
  v->dwFirstPlayPgc = Be32(d + 0x84);
  for (int i = 0; i < 6; ++i) v->adwSectors[i] = Be32(d + 0xC0 + 4 * i);
  v->dwMenuCellAddressTable = Be32(d + 0xD8);
  v->dwMenuVobuAddressMap = Be32(d + 0xDC);
  v->wMenuVideoAttributes = Be16(d + 0x100);
  v->bMenuAudioCount = d[0x103];
  std::memcpy(v->abMenuAudioAttributes, d + 0x104, 64);
  v->bMenuSubpictureCount = d[0x155];
  std::memcpy(v->abMenuSubpictureAttributes, d + 0x156, 6);
  std::memcpy(v->abRest, d + 0x15C, sizeof(v->abRest));
  return true;
}

bool ParseDvdVtsInfo(const BYTE *d, size_t length, DvdVtsInfo *v) {
  if (!d || length < kVtsBytes) return false;
  std::memset(v, 0, sizeof(*v));
  std::memcpy(v->abIdentifier, d, 12);
  v->dwLastSectorVts = Be32(d + 0x0C);
  v->dwLastSectorIfo = Be32(d + 0x1C);
  v->wVersion = Be16(d + 0x20);
  v->dwCategory = Be32(d + 0x22);
  v->dwTableEnd = Be32(d + 0x80);
  for (int i = 0; i < 10; ++i) v->adwSectors[i] = Be32(d + 0xC0 + 4 * i);
  v->wMenuVideoAttributes = Be16(d + 0x100);
  v->bMenuAudioCount = d[0x103];
  std::memcpy(v->abMenuAudioAttributes, d + 0x104, 64);
  v->bMenuSubpictureCount = d[0x155];
  std::memcpy(v->abMenuSubpictureAttributes, d + 0x156, 6);
  // Here abRest spans from 0x15C up to the title attributes at 0x200, which is 164 bytes.
  std::memcpy(v->abRest, d + 0x15C, sizeof(v->abRest));
  v->wTitleVideoAttributes = Be16(d + 0x200);
  v->bTitleAudioCount = d[0x203];
  std::memcpy(v->abTitleAudioAttributes, d + 0x204, 64);
  v->bTitleSubpictureCount = d[0x255];
  std::memcpy(v->abTitleSubpictureAttributes, d + 0x256, 32 * 6);
  std::memcpy(v->abMultichannelExtension, d + 0x318, 24);
  return true;
}

CDvdTitleSet::CDvdTitleSet() : m_dwKind(DVD_SET_NONE), m_pVts(nullptr), m_pVmg(nullptr), m_pwszPath(nullptr) {}

CDvdTitleSet::~CDvdTitleSet() { Clear(); }

void CDvdTitleSet::Clear() {
  CoTaskMemFree(m_pVts);
  CoTaskMemFree(m_pVmg);
  if (m_pwszPath) LocalFree(m_pwszPath);
  m_pVts = nullptr;
  m_pVmg = nullptr;
  m_pwszPath = nullptr;
}

LPWSTR CDvdTitleSet::GetDvdIfoPath(LPCWSTR path) {
  // This is reset first, so a null path or one with another extension leaves DVD_SET_NONE.
  m_dwKind = DVD_SET_NONE;
  if (!path) return nullptr;
  LPCWSTR ext = FindPathExtension(path);
  LPCWSTR fileName = FindPathFileName(path);
  const std::u16string folder(path, static_cast<size_t>(fileName - path));
  if (EqualNoCase(ext, u".ifo")) {
    // Any IFO other than VIDEO_TS.IFO counts as a title set, VTS_nn_0.IFO included; the path
    // itself is returned.
    m_dwKind = EqualNoCase(fileName, u"video_ts.ifo") ? DVD_SET_VMG_VOB : DVD_SET_TITLE_VOB;
    return DupLocal(path);
  }
  if (!EqualNoCase(ext, u".vob")) return nullptr;

  m_dwKind = ClassifyVobName(path);
  const std::wstring name = ToWide(fileName);
  boost::wsmatch m;
  // For VTS_01_3.VOB, m[1] is VTS_01_, so the result is folder + VTS_01_0.ifo, respelled as
  // VTS_01_0.IFO when that is the name on disk.
  if (boost::regex_match(name, m, Pattern(3)))
    return DupLocal(JoinExistingName(folder, FromWide(m[1].str()) + u"0.ifo"));
  // VIDEO_TS.VOB keeps its base name (fileName up to the extension) and gets .ifo appended.
  if (boost::regex_match(name, m, Pattern(4)))
    return DupLocal(JoinExistingName(folder, std::u16string(fileName, static_cast<size_t>(ext - fileName)) + u".ifo"));
  return nullptr;
}

HRESULT CDvdTitleSet::Open(LPCWSTR path) {
  LPWSTR ifo = GetDvdIfoPath(path);
  if (!ifo) return E_FAIL;
  // The derived path is freed right after the open, whatever the result.
  HANDLE file = OpenFileByMode(ifo, 0);
  LocalFree(ifo);
  if (file == INVALID_HANDLE_VALUE) return E_FAIL;

  // Earlier tables are released only once the new IFO has opened. The stored path is the caller's
  // path, not the IFO's.
  Clear();
  m_pwszPath = DupLocal(path);
  BYTE data[kVtsBytes];
  // One read covers both layouts; a short file shows up as got falling below the parser's minimum.
  const DWORD got = ReadFromFile(file, data, sizeof(data));
  CloseFile(file);

  HRESULT hr = E_FAIL;
  // The kind chosen by GetDvdIfoPath picks the layout, and menu and title VOBs share the VTS
  // table.
  if (m_dwKind == DVD_SET_VMG_VOB) {
    m_pVmg = static_cast<DvdVmgInfo *>(CoTaskMemAlloc(sizeof(DvdVmgInfo)));
    if (m_pVmg && ParseDvdVmgInfo(data, got, m_pVmg)) hr = S_OK;
  } else if (m_dwKind == DVD_SET_MENU_VOB || m_dwKind == DVD_SET_TITLE_VOB) {
    m_pVts = static_cast<DvdVtsInfo *>(CoTaskMemAlloc(sizeof(DvdVtsInfo)));
    if (m_pVts && ParseDvdVtsInfo(data, got, m_pVts)) hr = S_OK;
  }
  // A short IFO holds no usable attributes.
  if (FAILED(hr)) Clear();
  return hr;
}

int CDvdTitleSet::GetStreamCount(int type) const {
  // The counts come from the file: clamp them to the tables they index.
  auto clamp = [](int count, int size) { return std::min(count, size); };
  if (m_dwKind == DVD_SET_VMG_VOB && m_pVmg) {
    if (type == DVD_ATTR_VIDEO) return 1;
    // The count is clamped to the 8 entries of the audio table, so a count byte of 12 gives 8. The
    // menu sub-picture table holds a single entry, hence 1.
    if (type == DVD_ATTR_AUDIO) return clamp(m_pVmg->bMenuAudioCount, 8);
    if (type == DVD_ATTR_SUBPICTURE) return clamp(m_pVmg->bMenuSubpictureCount, 1);
  } else if (m_dwKind == DVD_SET_MENU_VOB && m_pVts) {
    if (type == DVD_ATTR_VIDEO) return 1;
    if (type == DVD_ATTR_AUDIO) return clamp(m_pVts->bMenuAudioCount, 8);
    if (type == DVD_ATTR_SUBPICTURE) return clamp(m_pVts->bMenuSubpictureCount, 1);
  } else if (m_dwKind == DVD_SET_TITLE_VOB && m_pVts) {
    if (type == DVD_ATTR_VIDEO) return 1;
    if (type == DVD_ATTR_AUDIO) return clamp(m_pVts->bTitleAudioCount, 8);
    // Title sub-pictures have a table of 32 entries of 6 bytes each.
    if (type == DVD_ATTR_SUBPICTURE) return clamp(m_pVts->bTitleSubpictureCount, 32);
  }
  return 0;
}

// kind is passed in so a caller can read another kind's view of the same structure. For example,
// DVD_SET_MENU_VOB attributes can be read while the set is a title set, since both live in m_pVts.
int CDvdTitleSet::GetAttributes(void *out, int type, int index, DWORD kind) const {
  const void *src = nullptr;
  int size = 0;
  WORD video = 0;
  const BYTE(*audio)[8] = nullptr;
  int audioCount = 0;
  if (kind == DVD_SET_VMG_VOB && m_pVmg) {
    video = m_pVmg->wMenuVideoAttributes;
    audio = m_pVmg->abMenuAudioAttributes;
    audioCount = m_pVmg->bMenuAudioCount;
    // Menu sub-pictures have one entry, so only index 0 is found.
    if (type == DVD_ATTR_SUBPICTURE && index == 0) src = m_pVmg->abMenuSubpictureAttributes, size = 6;
  } else if (kind == DVD_SET_MENU_VOB && m_pVts) {
    video = m_pVts->wMenuVideoAttributes;
    audio = m_pVts->abMenuAudioAttributes;
    audioCount = m_pVts->bMenuAudioCount;
    if (type == DVD_ATTR_SUBPICTURE && index == 0) src = m_pVts->abMenuSubpictureAttributes, size = 6;
  } else if (kind == DVD_SET_TITLE_VOB && m_pVts) {
    video = m_pVts->wTitleVideoAttributes;
    audio = m_pVts->abTitleAudioAttributes;
    audioCount = m_pVts->bTitleAudioCount;
    // The index is bounded both by the declared count and by the 32-entry table.
    if (type == DVD_ATTR_SUBPICTURE && index >= 0 && index < std::min<int>(m_pVts->bTitleSubpictureCount, 32))
      src = m_pVts->abTitleSubpictureAttributes[index], size = 6;
  } else {
    return -1;
  }

  if (type == DVD_ATTR_VIDEO) {
    if (index != 0) return -1;
    // The parser already converted the WORD from big-endian, so the 2 bytes copied are in native
    // order.
    src = &video;
    size = 2;
  } else if (type == DVD_ATTR_AUDIO) {
    // The index must be below the declared count and below 8, the table size.
    if (index < 0 || index >= std::min(audioCount, 8)) return -1;
    src = audio[index];
    size = 8;
  } else if (type != DVD_ATTR_SUBPICTURE || !src) {
    return -1;
  }
  // With out null, only the size is returned, which lets a caller size a buffer first.
  if (out) std::memcpy(out, src, static_cast<size_t>(size));
  return size;
}
