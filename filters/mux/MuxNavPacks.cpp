// DVD navigation packs of CMuxEngine: VOBU records, PCI and DSI packets,
// the audio synchronisation offsets and the rewrite at the end of a run.
#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "filters/mux/CMuxEngine.h"

namespace {

// Big-endian writers that advance the caller's pointer, so successive calls lay fields end to end.
void Put16(BYTE *&p, DWORD v) {
  *p++ = static_cast<BYTE>(v >> 8);
  *p++ = static_cast<BYTE>(v);
}

void Put32(BYTE *&p, DWORD v) {
  Put16(p, v >> 16);
  Put16(p, v);
}

// Packs a value in 0..99 as two BCD digits; for example, 59 becomes 0x59.
BYTE ToBcd(LONGLONG v) { return static_cast<BYTE>((v / 10) * 16 + v % 10); }

constexpr DWORD kNone = 0x3FFFFFFF;
constexpr DWORD kLast = 0xBFFFFFFF;

// Low 32 bits of a time, 0 while it is unset.
DWORD PtsField(LONGLONG t) { return t == INT64_MAX || t == INT64_MIN ? 0 : TimeLow32(t); }

// Search distances in seconds, one for each of the 19 forward and 19 backward DSI entries.
// FillSearchInfo converts them to 90 kHz ticks.
const double kSearchOffsets[19] = {0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 10, 30, 60, 120};

}  // namespace

LONG CMuxEngine::BeginVobu(BYTE *target, int stream, bool force) {
  // Returns -1 when no navigation pack is due. That happens when navigation is off or, unless
  // forced, when the stream's video store is not at a VOBU start or the current VOBU has no video
  // yet.
  if (!m_settings.DvdNavigation()) return -1;
  CMuxStream *s = GetStream(stream);
  if (!force) {
    if (!s || !s->pVideoStore || !s->pVideoStore->IsVobuStart()) return -1;
    if (m_vobus.empty() || !m_vobus.back().bHasVideo) return -1;
  }
  const CMuxStream *video = GetStream(m_nFirstVideo);
  // The frame period is kept at least 1 because WritePci and WriteDsi divide 90000 by it.
  if (video && video->pVideoStore) m_llFrameDuration = std::max<LONGLONG>(1, video->pVideoStore->GetFramePeriod());
  VobuRecord record;
  // The pack slot, unit number and byte position let RewriteNavPacks regenerate this pack in
  // place. The record is appended before WriteNavPack runs, because that function looks it up by
  // index.
  record.dwPackSlot = m_dwPackCounter;
  record.dwNavPackNumber = m_dwUnitsWritten;
  record.llBytePosition = m_llBytesWritten;
  m_vobus.push_back(record);
  return WriteNavPack(target, m_vobus.size() - 1);
}

LONGLONG CMuxEngine::VobuElapsed(const VobuRecord &record) const {
  if (record.llStartPts == INT64_MAX || record.llStartPts == INT64_MIN || m_llMinVideoPts == INT64_MAX ||
      m_llMinVideoPts == INT64_MIN)
    return 0;
  return record.llStartPts - m_llMinVideoPts;
}

void CMuxEngine::DvdTimeCode(BYTE *out, LONGLONG elapsed, int rate) {
  if (elapsed < 0) elapsed = 0;
  const LONGLONG s = elapsed / 90000;
  // Example at rate 25: elapsed 329535000 is 3661.5 s, giving 01:01:01 and 45000 * 25 / 90000 = 12
  // frames, so the bytes are 0x01 0x01 0x01 0x52.
  const LONGLONG frames = (elapsed % 90000) * rate / 90000;
  out[0] = ToBcd(s / 3600 % 100);
  out[1] = ToBcd((s / 60) % 60);
  out[2] = ToBcd(s % 60);
  out[3] = static_cast<BYTE>((ToBcd(frames) & 0x3F) | (rate == 30 ? 0xC0 : 0x40));
}

LONG CMuxEngine::WriteNavPack(BYTE *target, size_t index) {
  VobuRecord &record = m_vobus[index];
  // Clearing the previous picture type stops TrackVideoInVobu from closing a reference picture
  // against a frame from the previous VOBU.
  m_dwPrevPictureType = 0;
  const LONG h = WritePackHeader(target);
  // WritePackHeader has just derived m_llScr from the pack counter, so the record keeps this
  // pack's own SCR for its DSI.
  record.llScr = m_llScr;
  static const BYTE selectors[] = {0xB8, 0xB9, 0xBD, 0xBF};
  const LONG sh = WriteSystemHeader(target + h, selectors, 4);
  const LONG pci = WritePci(target + h + sh, record);
  const LONG dsi = WriteDsi(target + h + sh + pci, record, index);
  const LONG used = h + sh + pci + dsi;
  const LONG pad = WritePadding(target + used, static_cast<LONG>(m_settings.dwPackSize) - used);
  // If the header, PCI and DSI exceed the pack size, the padding size is negative, WritePadding
  // fails and the pack returns -1.
  return pad < 0 ? -1 : used + pad;
}

LONG CMuxEngine::WritePci(BYTE *target, const VobuRecord &record) {
  BYTE *p = target;
  // All 986 bytes are cleared first so every field not written below reads as zero. A null target
  // cannot be used here.
  std::memset(target, 0, 986);
  Put32(p, 0x000001BF);
  Put16(p, 0x03D4);
  *p++ = 0x00;
  Put32(p, record.dwNavPackNumber);
  Put16(p, 0);  // vobu_cat
  Put16(p, 0);
  Put32(p, 0);  // vobu_uop_ctl
  Put32(p, PtsField(record.llStartPts));
  Put32(p, PtsField(record.llEndPts));
  Put32(p, TimeLow32(record.llSequenceEndPts));
  // Example: a frame period of 3600 ticks gives 90000 / 3600 = 25, which is below 28, so rate 25;
  // a period of 3003 gives 29 and rate 30.
  const int rate = 90000 / m_llFrameDuration < 28 ? 25 : 30;
  DvdTimeCode(p, VobuElapsed(record), rate);
  return 986;
}

LONG CMuxEngine::WriteDsi(BYTE *target, const VobuRecord &record, size_t index) {
  std::memset(target, 0, 1024);
  BYTE *p = target;
  Put32(p, 0x000001BF);
  Put16(p, 0x03FA);
  *p++ = 0x01;
  Put32(p, TimeLow32(record.llScr));
  Put32(p, record.dwNavPackNumber);
  Put32(p, record.dwPackCount ? record.dwPackCount - 1 : 0);
  for (DWORD ref : record.adwRefEnd) Put32(p, ref);
  Put16(p, m_wVobId);
  *p++ = 0;
  *p++ = m_bCellId;
  const int rate = 90000 / m_llFrameDuration < 28 ? 25 : 30;
  DvdTimeCode(p, VobuElapsed(record), rate);
  p += 4;
  p += 2 + 4 + 4 + 2;  // seamless playback category, ILVU addresses and size
  Put32(p, PtsField(m_llMinVideoPts));
  Put32(p, PtsField(m_llMaxVideoEnd));
  for (const auto &gap : record.allAudioGap)
    for (LONGLONG v : gap) Put32(p, TimeLow32(v));
  p += 9 * 6;  // seamless angles
  const bool listed = index < m_vobus.size();
  const bool hasNext = listed && index + 1 < m_vobus.size();
  const bool hasPrev = listed && index > 0;
  const DWORD lbn = record.dwNavPackNumber;
  // Next VOBU with video.
  Put32(p, !listed ? kNone : hasNext ? (m_vobus[index + 1].dwNavPackNumber - lbn) + 0x80000000u : kLast);
  DWORD forward[19], backward[19];
  double offsets[19];
  if (listed) {
    FillSearchInfo(forward, kSearchOffsets, index);
    for (int i = 0; i < 19; ++i) offsets[i] = -kSearchOffsets[i];
    FillSearchInfo(backward, offsets, index);
  } else {
    std::fill(std::begin(forward), std::end(forward), kNone);
    std::fill(std::begin(backward), std::end(backward), kNone);
  }
  // Forward entries are written farthest first; backward entries are written nearest first.
  for (int i = 18; i >= 0; --i) Put32(p, forward[i]);
  Put32(p, hasNext ? (m_vobus[index + 1].dwNavPackNumber - lbn) + 0x80000000u : kNone);
  Put32(p, hasPrev ? (lbn - m_vobus[index - 1].dwNavPackNumber) + 0x80000000u : kNone);
  for (int i = 0; i < 19; ++i) Put32(p, backward[i]);
  Put32(p, !listed ? kNone : hasPrev ? (lbn - m_vobus[index - 1].dwNavPackNumber) + 0x80000000u : kLast);
  for (SHORT v : record.asAudioSync) Put16(p, v < 0 ? 0x8000u + static_cast<DWORD>(-v) : static_cast<DWORD>(v));
  for (LONG v : record.alSubpictureSync) Put32(p, v < 0 ? 0x80000000u + static_cast<DWORD>(-v) : static_cast<DWORD>(v));
  return 1024;
}

void CMuxEngine::FillSearchInfo(DWORD *entries, const double *offsets, size_t recordIndex) {
  const VobuRecord &self = m_vobus[recordIndex];
  // The direction is taken from the sign of the first offset, so all offsets in one call must
  // share that sign.
  const int dir = offsets[0] < 0 ? -1 : 1;
  // k carries over across the 19 offsets, so each search resumes where the previous one stopped
  // instead of restarting at this VOBU.
  LONGLONG k = static_cast<LONGLONG>(recordIndex);
  const LONGLONG count = static_cast<LONGLONG>(m_vobus.size());
  for (int i = 0; i < 19; ++i) {
    const DWORD target = static_cast<DWORD>(static_cast<ULONGLONG>(self.llStartPts) +
                                              static_cast<ULONGLONG>(static_cast<LONGLONG>(offsets[i] * 90000)));
    LONGLONG best = INT64_MAX;
    int improvements = 0;
    for (;;) {
      if (k < 0 || k >= count) {
        // If the walk runs off the list with no VOBU within 30000 ticks of the target, this entry
        // and all farther ones become kNone and the fill ends. Otherwise the nearest VOBU found
        // stays in the entry.
        if (best >= 30000) {
          for (int j = i; j < 19; ++j) entries[j] = kNone;
          return;
        }
        break;
      }
      const VobuRecord &r = m_vobus[static_cast<size_t>(k)];
      const LONGLONG d = std::llabs(static_cast<LONGLONG>(TimeLow32(r.llStartPts)) - static_cast<LONGLONG>(target));
      // The walk stops at the first VOBU that is no closer to the target, leaving k there for the
      // next offset.
      if (d >= best) break;
      best = d;
      ++improvements;
      DWORD entry = static_cast<DWORD>(std::llabs(static_cast<LONGLONG>(self.dwNavPackNumber) -
                                                  static_cast<LONGLONG>(r.dwNavPackNumber))) |
                    0x80000000u;
      // An entry reached after at least three improving steps for the first offset, or two for
      // later offsets, also gets the 0x40000000 bit.
      if (improvements >= (i == 0 ? 3 : 2)) entry |= 0x40000000u;
      entries[i] = entry;
      k += dir;
    }
  }
}

void CMuxEngine::TrackVideoInVobu(int stream) {
  if (m_vobus.empty()) return;
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  VobuRecord &record = m_vobus.back();
  // Only frames with a picture type and a valid PTS extend the VOBU's range and the run-wide
  // minimum and maximum. All of these include the start delay.
  record.bHasVideo = 1;
  const LONGLONG delay = m_settings.llStartDelay;
  for (const StdUnit &e : s->pStore->GetFrameList()) {
    if (e.dwPictureType && IsValidTime(e.llPresentationTime)) {
      const LONGLONG t = e.llPresentationTime + delay;
      record.llStartPts = std::min(record.llStartPts, t);
      m_llMinVideoPts = std::min(m_llMinVideoPts, t);
      const LONGLONG end = t + e.llDuration;
      record.llEndPts = std::max(record.llEndPts, end);
      m_llMaxVideoEnd = std::max(m_llMaxVideoEnd, end);
    }
    if (m_dwPrevPictureType == MUX_PICTURE_I || m_dwPrevPictureType == MUX_PICTURE_P) {
      if (e.llStart > 0) m_dwRefEndPack = m_dwUnitsWritten;
      for (DWORD &ref : record.adwRefEnd) {
        if (ref == 0) {
          ref = m_dwRefEndPack - record.dwNavPackNumber;
          break;
        }
      }
    }
    m_dwPrevPictureType = e.dwPictureType;
  }
  // The reference end is left at this unit, so a picture found to end at offset 0 of the next
  // packet is credited to this packet.
  m_dwRefEndPack = m_dwUnitsWritten;
}

void CMuxEngine::TrackAudioInVobu(int stream) {
  CMuxStream *s = m_streams[static_cast<size_t>(stream)];
  const DWORD number = s->dwAudioNumber;
  if (number >= 8 || !s->pStore) return;  // navigation packs describe eight audio streams
  const LONGLONG delay = m_settings.llStartDelay;
  for (const StdUnit &e : s->pStore->GetFrameList()) {
    AudioSyncUnit unit;
    unit.dwPackNumber = m_dwUnitsWritten;
    unit.dwAudioNumber = number;
    unit.dwFrameOffset = static_cast<DWORD>(e.llStart);
    unit.llPts = IsValidTime(e.llPresentationTime) ? e.llPresentationTime + delay : MUX_NO_TIME;
    unit.llDuration = e.llDuration;
    m_audioUnits.push_back(unit);
  }
  // The newest VOBU is left out because its end PTS can still grow while its packs are being
  // written.
  MatchAudioUnits(number, false);
}

void CMuxEngine::MatchAudioUnits(DWORD number, bool includeNewest) {
  LONG &cursor = m_audioCursor[number];
  size_t r = cursor < 0 ? 0 : static_cast<size_t>(cursor);
  const size_t end = includeNewest ? m_vobus.size() : (m_vobus.empty() ? 0 : m_vobus.size() - 1);
  auto it = m_audioUnits.begin();
  while (r < end) {
    VobuRecord &record = m_vobus[r];
    SHORT &offset = record.asAudioSync[number];
    bool advanced = false;
    while (it != m_audioUnits.end()) {
      if (it->dwAudioNumber != number) {
        ++it;
        continue;
      }
      const LONGLONG pts = it->llPts, stop = it->llPts + it->llDuration;
      if (IsValidTime(pts)) {
        // A unit that covers the VOBU's start PTS sets the offset even over an earlier value. A
        // unit that merely starts inside the VOBU sets it only while it is still 0.
        const bool atStart = pts <= record.llStartPts && record.llStartPts < stop;
        const bool inside = offset == 0 && pts >= record.llStartPts && pts < record.llEndPts;
        if (atStart || inside)
          offset = static_cast<SHORT>(static_cast<LONG>(it->dwPackNumber) - static_cast<LONG>(record.dwNavPackNumber));
      }
      if (IsValidTime(pts) && stop >= record.llEndPts) {
        // The unit reaches the end of this VOBU: it stays for the next one.
        if (offset == 0) offset = 0x3FFF;
        advanced = true;
        break;
      }
      // Units that end before the VOBU ends are consumed. Units of other audio numbers are skipped
      // and left in the list.
      it = m_audioUnits.erase(it);
    }
    // If the units run out before one reaches the VOBU's end, the cursor stays put, and a later
    // call retries that VOBU with newer units.
    if (!advanced) break;
    ++r;
    cursor = static_cast<LONG>(r);
  }
}

void CMuxEngine::SettleAudioSync() {
  for (DWORD n = 0; n < 8; ++n) {
    bool present = false;
    for (int i = 0; i < MAX_INPUTS && !present; ++i)
      present = IsValidStream(i) && IsMuxAudioKind(m_streams[static_cast<size_t>(i)]->GetKind()) &&
                m_streams[static_cast<size_t>(i)]->dwAudioNumber == n;
    if (!present) continue;
    // At the end of the run, each audio number in use is matched against all VOBUs, including the
    // newest.
    MatchAudioUnits(n, true);
    // Any VOBU that no unit could settle gets 0x3FFF, the same value given to a VOBU whose audio
    // unit carries over.
    for (size_t r = m_audioCursor[n] < 0 ? 0 : static_cast<size_t>(m_audioCursor[n]); r < m_vobus.size(); ++r)
      if (m_vobus[r].asAudioSync[n] == 0) m_vobus[r].asAudioSync[n] = 0x3FFF;
  }
  m_audioUnits.clear();
  m_audioCursor.fill(-1);
}

HRESULT CMuxEngine::RewriteNavPacks(IMuxSink &sink) {
  // The counters and the SCR are saved because WriteNavPack advances them through WritePackHeader.
  const DWORD packCounter = m_dwPackCounter, units = m_dwUnitsWritten;
  const LONGLONG scr = m_llScr;
  std::vector<BYTE> buffer(MIN_BUFFER);
  HRESULT hr = S_OK;
  for (size_t i = 0; i < m_vobus.size(); ++i) {
    const VobuRecord &record = m_vobus[i];
    // Restoring each record's slot and unit number makes WritePackHeader reproduce the original
    // SCR. The rewritten pack keeps its numbers, while its links and search entries now see every
    // VOBU.
    m_dwPackCounter = record.dwPackSlot;
    m_dwUnitsWritten = record.dwNavPackNumber;
    const LONG n = WriteNavPack(buffer.data(), i);
    if (n <= 0) {
      hr = E_UNEXPECTED;
      break;
    }
    hr = sink.RewriteUnit(record.llBytePosition, buffer.data(), n);
    if (FAILED(hr)) break;
  }
  m_dwPackCounter = packCounter;
  m_dwUnitsWritten = units;
  m_llScr = scr;
  return hr;
}
