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

// How far (90 kHz) a video record's pictures show after its times: a program
// or transport stream's video times are decode times, a picture period before
// the showing (an elementary stream's, which carry no PES position, are the
// showing's own); 0 for other streams.
LONGLONG ReferenceShowDelay(const MPEGSTREAMINFO *reference);

// ---- Audio at the edges of cuts and joins ----------------------------------------------------
// One rule for every stream of whole units beside the pictures (audio
// frames) wherever an input meets another or the material ends: a cut's in
// and out points, a join of segments or of whole files, a file's end. (DVD
// LPCM has no units to leave out: it is cut at its samples.)
// - A unit belongs to the input it was read from. One that starts before its
//   input's last picture ends and ends after its first picture starts is
//   under its pictures and is always written, one that overhangs the last
//   picture by part of itself included.
// - An input that follows another (a join, a cut's in point) starts with
//   its unit nearest its first picture: its units that start more than half
//   a unit before that picture are its lead-in and give way (they would play
//   under the previous input's pictures). The first input keeps its lead-in.
// - Past its last picture an input's units (its tail) run on, but those that
//   would overlap the next input's first unit by more than half a unit give
//   way. The last input keeps its whole tail (a cut to the end of a file
//   too): at the ends of the material every stream runs to its own end.
// - The kept units stay continuous: the next input's play right after the
//   ended input's where they would overlap them, and a gap of less than a
//   unit closes to half a unit; a gap of a unit or more is the material's
//   own. A unit that this slip pushes wholly past its input's last picture
//   plays as tail, so the slip never grows past a unit over many joins.
// Times are 90 kHz tick differences.

// Whether a unit that starts `lead` ticks before its input's first picture
// (negative: after it) is lead-in that gives way where the input follows
// another: more than half a unit (exactly half stays).
bool IsLeadInUnit(LONGLONG lead, LONGLONG unit);

// Whether a unit of an input that another follows gives way at the join:
// `past` is how far it starts (where it plays) after its input's last
// picture ends (negative: before, it is under its pictures), `overlap` how
// far it ends (where it plays) after the next input's first kept unit
// begins, that input's pictures placed one frame after this one's. More than
// half a unit of overlap gives way.
bool IsTailUnitGivingWay(LONGLONG past, LONGLONG overlap, LONGLONG unit);

// The slip of the next input's units at a join (to add to their times): gap
// is where its first kept unit begins, its pictures placed, minus where the
// ended input's last written unit ends, both as played.
LONGLONG UnitSlipAtJoin(LONGLONG gap, LONGLONG unit);
