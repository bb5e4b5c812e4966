// The joined timeline: inputs (whole files, or an edit script's segments)
// played one after another with each input's first picture one frame after
// the last picture of the input before, as the demultiplexer and the source
// filter deliver them and as the written file holds them.
#pragma once

#include "stream/MpegStreamInfo.h"

// The length an input takes on the joined timeline (90 kHz): its pictures as
// they are shown (from the first that remains after cutAway, the span of
// leading pictures a cut leaves out, to the last), with what its other
// streams hold before its first picture when it is the first input and
// after its last picture when it is the last input (between inputs the
// other streams end and begin with the pictures). An input without a timed
// video record takes the span of its records (latest end minus earliest
// start). 0 when no record is timed.
LONGLONG JoinedInputSpan(const MPEGSTREAMINFO *records, int count, bool first, bool last, LONGLONG cutAway = 0);

// Where the input's part of the joined timeline begins, on the input's own
// clock (90 kHz): its first remaining picture's decode time for a later
// input, and for the first input the earliest time of its streams before
// that picture is shown. -1 when no record is timed.
LONGLONG JoinedInputOrigin(const MPEGSTREAMINFO *records, int count, bool first, LONGLONG cutAway = 0);

// How a stream other than the pictures goes on at a join, its units whole
// (audio frames). gap: where the next input's first unit begins on the
// joined timeline, its pictures placed, minus where the ended input's last
// unit ends (90 kHz); unit: the stream's unit length. The stream keeps
// within half a unit of its pictures: units that overlap the ended ones by
// more than half a unit are left out (units: how many of the next input's
// first units), what then overlaps plays right after the ended units, at
// most half a unit late, and a gap of more than half a unit closes to half
// a unit, the stream at most half a unit early (slip: to add to the
// stream's times). A gap of a unit or more is the material's own.
struct JoinedUnitPlacement {
  int units = 0;
  LONGLONG slip = 0;
};
JoinedUnitPlacement PlaceUnitsAtJoin(LONGLONG gap, LONGLONG unit);
