/*
 * Reduces one input's stream records to an Extents and derives from it the input's span and origin
 * on the joined timeline, plus the per-unit rules for audio at cuts and joins. Measure takes the
 * first timed video record with a rate as the pictures' clock and gathers earliest starts and
 * latest ends, for all records and for the others apart.
 */
#include "stream/JoinedTimeline.h"

#include "stream/Clock33.h"
#include "stream/MpegInformation.h"

namespace {

// -1 in any time marks it unset; a null video means no timed video record with a rate was found.
struct Extents {
  const MPEGSTREAMINFO *video = nullptr;
  LONGLONG shownStart = -1, shownEnd = -1;  // the pictures' showing
  LONGLONG decodeStart = -1;                // the first remaining picture's decode time
  LONGLONG otherStart = -1, otherEnd = -1;  // the other streams', -1 none
  LONGLONG start = -1, end = -1;            // all records'
};

// An unset b (negative) loses to any a, so the first timed record seeds each extreme.
bool Earlier(LONGLONG a, LONGLONG b) { return b < 0 || CompareClock33(a, b) < 0; }
bool Later(LONGLONG a, LONGLONG b) { return b < 0 || CompareClock33(a, b) > 0; }

Extents Measure(const MPEGSTREAMINFO *records, int count, LONGLONG cutAway) {
  Extents e;
  for (int i = 0; records && i < count && !e.video; ++i) {
    const MPEGSTREAMINFO &r = records[i];
    if (IsVideoStream(&r) && r.dwRate > 0 && r.llStartTime >= 0 && r.llEndTime >= 0) e.video = &r;
  }
  for (int i = 0; records && i < count; ++i) {
    const MPEGSTREAMINFO &r = records[i];
    if (r.llStartTime < 0 || r.llEndTime < 0) continue;
    if (Earlier(r.llStartTime, e.start)) e.start = r.llStartTime;
    if (Later(r.llEndTime, e.end)) e.end = r.llEndTime;
    if (&r == e.video) continue;
    if (Earlier(r.llStartTime, e.otherStart)) e.otherStart = r.llStartTime;
    if (Later(r.llEndTime, e.otherEnd)) e.otherEnd = r.llEndTime;
  }
  if (e.video) {
    const MPEGSTREAMINFO *v = e.video;
    const LONGLONG period = ReferenceShowDelay(v);
    LONGLONG cut = cutAway > 0 ? cutAway : 0;
    // The cut is clamped to the video span, so decodeStart never passes llEndTime.
    if (cut > WrapClock33(v->llEndTime - v->llStartTime)) cut = WrapClock33(v->llEndTime - v->llStartTime);
    e.decodeStart = WrapClock33(v->llStartTime + cut);
    // With llStartTime 1000, llEndTime 91000, cutAway 3600 and a period of 3600: decodeStart 4600,
    // shownStart 8200, shownEnd 94600.
    e.shownStart = WrapClock33(e.decodeStart + period);
    e.shownEnd = WrapClock33(v->llEndTime + period);
    // A cut moves the other streams' start to their unit nearest the first
    // picture that remains (one that starts more than half a unit before it
    // is lead-in), LPCM to that picture's decode time.
    if (cut > 0) {
      // Only otherStart is recomputed after a cut; otherEnd keeps its uncut value.
      e.otherStart = -1;
      for (int i = 0; records && i < count; ++i) {
        const MPEGSTREAMINFO &r = records[i];
        if (&r == e.video || r.llStartTime < 0 || r.llEndTime < 0) continue;
        LONGLONG start = r.llStartTime;
        const LONGLONG unit = IsLpcmAudio(&r) ? 0 : CMpegInformation::UnitDuration(&r, true);
        if (unit > 0) {
          const LONGLONG lead = Clock33Difference(e.shownStart, start);
          // Moves start forward by whole units until the lead is at most half a unit: unit 2160,
          // lead 5000 gives (5000 - 1080 + 2159) / 2160 = 2 units, leaving a lead of 680.
          if (IsLeadInUnit(lead, unit)) start = WrapClock33(start + (lead - unit / 2 + unit - 1) / unit * unit);
        } else if (CompareClock33(start, e.decodeStart) < 0) {
          start = e.decodeStart;
        }
        if (Earlier(start, e.otherStart)) e.otherStart = start;
      }
    }
  }
  return e;
}

}  // namespace

LONGLONG JoinedInputSpan(const MPEGSTREAMINFO *records, int count, bool first, bool last, LONGLONG cutAway) {
  const Extents e = Measure(records, count, cutAway);
  // Without video the span is the latest end minus the earliest start, or 0 when that end does not
  // lie after the start.
  if (!e.video) return e.start >= 0 && e.end >= 0 && CompareClock33(e.end, e.start) > 0 ? WrapClock33(e.end - e.start) : 0;
  LONGLONG span = CompareClock33(e.shownEnd, e.shownStart) > 0 ? WrapClock33(e.shownEnd - e.shownStart) : 0;
  // Only the first input adds what its other streams hold before the first shown picture, and only
  // the last adds what they hold after the last.
  if (first && e.otherStart >= 0 && CompareClock33(e.otherStart, e.shownStart) < 0)
    span += WrapClock33(e.shownStart - e.otherStart);
  if (last && e.otherEnd >= 0 && CompareClock33(e.otherEnd, e.shownEnd) > 0) span += WrapClock33(e.otherEnd - e.shownEnd);
  return span;
}

LONGLONG JoinedInputOrigin(const MPEGSTREAMINFO *records, int count, bool first, LONGLONG cutAway) {
  const Extents e = Measure(records, count, cutAway);
  if (!e.video) return e.start;
  // A later input begins at its first remaining picture's decode time, leaving its lead-in aside.
  if (!first) return e.decodeStart;
  // The first input's timeline begins with its earliest stream (a picture
  // is shown a period after its decode time).
  LONGLONG origin = e.decodeStart;
  if (e.otherStart >= 0 && CompareClock33(e.otherStart, origin) < 0) origin = e.otherStart;
  return origin;
}

LONGLONG ReferenceShowDelay(const MPEGSTREAMINFO *reference) {
  if (!reference || !IsVideoStream(reference) || reference->dwRate == 0 || reference->llFirstPacketPos < 0) return 0;
  // Rounded division: a dwRate of 2500 gives (9000000 + 1250) / 2500 = 3600 ticks.
  return (9000000LL + reference->dwRate / 2) / reference->dwRate;
}

bool IsLeadInUnit(LONGLONG lead, LONGLONG unit) { return unit > 0 && lead > unit / 2; }

bool IsTailUnitGivingWay(LONGLONG past, LONGLONG overlap, LONGLONG unit) {
  // A negative past never gives way, whatever the overlap.
  return unit > 0 && past >= 0 && overlap > unit / 2;
}

LONGLONG UnitSlipAtJoin(LONGLONG gap, LONGLONG unit) {
  if (unit <= 0) return 0;
  if (gap < 0) return -gap;
  // A gap of 1500 with unit 2160 slips by 1080 - 1500 = -420, closing it to half a unit; an
  // overlap of 300 (gap -300) slips by +300.
  if (gap > unit / 2 && gap < unit) return unit / 2 - gap;
  return 0;
}
