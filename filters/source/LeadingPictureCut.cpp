#include "filters/source/LeadingPictureCut.h"

#include "stream/FieldPairing.h"

namespace {

constexpr BYTE kPicture = 0x00;
constexpr BYTE kSequenceHeader = 0xB3;
constexpr BYTE kSequenceEnd = 0xB7;
constexpr BYTE kGop = 0xB8;
constexpr int kPictureI = 1;
constexpr int kPictureB = 3;

}  // namespace

void CLeadingPictureCut::Clear() {
  m_bActive = false;
  m_nDropped = 0;
  m_llPosition = m_llEnd = 0;
  m_drops.clear();
  m_bytes.clear();
  m_pictures.clear();
}

bool CLeadingPictureCut::Plan(const BYTE *data, size_t n, bool complete) {
  Clear();
  LONGLONG gop = -1;
  LONGLONG dropFrom = -1;  // the leading B pictures being passed
  bool leading = false;    // still among the B pictures after the I picture
  int firstReference = -1;
  std::vector<std::pair<LONGLONG, int>> numbers;  // temporal_reference of each kept picture
  LONGLONG end = -1;
  // A frame coded as two field pictures is left out or kept whole; its
  // first field stands for it.
  CFieldPairing pairing;
  bool droppingFrame = false;
  for (size_t p = 0; p + 3 < n; ++p) {
    if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 1) continue;
    const BYTE code = data[p + 3];
    const bool boundary = code == kPicture || code == kSequenceHeader || code == kGop || code == kSequenceEnd;
    if (!boundary) continue;
    if (code != kPicture) {
      if (!m_pictures.empty()) {
        // The next GOP or sequence: the first GOP ends here.
        end = static_cast<LONGLONG>(p);
        break;
      }
      if (code == kGop && gop < 0) {
        if (p + 7 >= n || (data[p + 7] & 0x40)) return false;
        gop = static_cast<LONGLONG>(p);
      }
      continue;
    }
    if (gop < 0 || p + 5 >= n) return false;
    const int reference = (data[p + 4] << 2) | (data[p + 5] >> 6);
    const int type = (data[p + 5] >> 3) & 7;
    const LONGLONG at = static_cast<LONGLONG>(p);
    if (!pairing.BeginsFrame(ReadPictureFacts(data + p, data + n))) {
      // The second field: with its frame; its own temporal reference is renumbered too.
      if (!droppingFrame) numbers.emplace_back(at, reference);
      continue;
    }
    droppingFrame = false;
    if (m_pictures.empty()) {
      if (type != kPictureI) return false;
      firstReference = reference;
      leading = true;
    } else if (leading && type == kPictureB) {
      if (dropFrom < 0) dropFrom = at;
      ++m_nDropped;
      droppingFrame = true;
      m_pictures.push_back(at);
      continue;
    } else {
      leading = false;
    }
    if (dropFrom >= 0) {
      m_drops.emplace_back(dropFrom, at);
      dropFrom = -1;
    }
    m_pictures.push_back(at);
    numbers.emplace_back(at, reference);
  }
  if (end < 0) {
    if (!complete) return false;
    end = static_cast<LONGLONG>(n);
  }
  if (dropFrom >= 0) m_drops.emplace_back(dropFrom, end);
  // The B pictures shown before the I picture are exactly those left out.
  if (m_nDropped == 0 || firstReference != m_nDropped) {
    Clear();
    return false;
  }
  const BYTE flags = data[gop + 7];
  m_bytes.emplace_back(gop + 7, static_cast<BYTE>((flags | 0x40) & ~0x20));  // closed_gop 1, broken_link 0
  for (const auto &[at, reference] : numbers) {
    const int renumbered = (reference - m_nDropped) & 0x3FF;
    m_bytes.emplace_back(at + 4, static_cast<BYTE>(renumbered >> 2));
    m_bytes.emplace_back(at + 5, static_cast<BYTE>((data[at + 5] & 0x3F) | ((renumbered & 3) << 6)));
  }
  m_llEnd = end;
  m_bActive = true;
  return true;
}

LONG CLeadingPictureCut::Apply(BYTE *data, LONG n, bool *dropTime) {
  *dropTime = false;
  if (!m_bActive || n <= 0) return n;
  const LONGLONG from = m_llPosition, to = from + n;
  m_llPosition = to;
  if (to >= m_llEnd) m_bActive = false;
  auto dropped = [this](LONGLONG at) {
    for (const auto &[a, b] : m_drops)
      if (at >= a && at < b) return true;
    return false;
  };
  for (LONGLONG at : m_pictures) {
    if (at < from) continue;
    if (at < to) *dropTime = dropped(at);
    break;
  }
  for (const auto &[at, value] : m_bytes)
    if (at >= from && at < to) data[at - from] = value;
  LONG kept = 0;
  for (LONG i = 0; i < n; ++i)
    if (!dropped(from + i)) data[kept++] = data[i];
  return kept;
}
