// The audio edge rule at its boundaries: exactly half a unit stays, one tick
// more gives way; a unit under its pictures never does.
#include <gtest/gtest.h>

#include "stream/JoinedTimeline.h"

namespace {

// AC-3 and MPEG audio at 48 kHz, MPEG audio at 44.1 kHz (2351.02 ticks, held
// as 2351: its half is 1175).
constexpr LONGLONG kAc3 = 2880, kMp2 = 2160, kMp2At44k = 2351;

TEST(AudioEdgeRule, LeadInGivesWayPastHalfAUnit) {
  const struct {
    LONGLONG lead, unit;
    bool leadIn;
  } cases[] = {
      {1440, kAc3, false}, {1441, kAc3, true},  {2880, kAc3, true},  {-5000, kAc3, false}, {0, kAc3, false},
      {1080, kMp2, false}, {1081, kMp2, true},  {1175, kMp2At44k, false}, {1176, kMp2At44k, true},
      {43650, kAc3, true},  // 0.485 s of broadcast lead
      {100, 0, false},      // no unit length: nothing to judge by
  };
  for (const auto &c : cases) EXPECT_EQ(c.leadIn, IsLeadInUnit(c.lead, c.unit)) << c.lead << " of " << c.unit;
}

TEST(AudioEdgeRule, OnlyTailPastHalfAUnitOfOverlapGivesWay) {
  const struct {
    LONGLONG past, overlap, unit;
    bool givesWay;
  } cases[] = {
      // Under the last picture (it starts before the picture ends): kept,
      // however far it reaches into the next input.
      {-1, 2879, kAc3, false},
      {-2000, 4000, kAc3, false},
      // Past the last picture: up to half a unit of overlap stays.
      {0, 1440, kAc3, false},
      {0, 1441, kAc3, true},
      {0, 2880, kAc3, true},
      {500, -100, kAc3, false},  // ends before the next input's first unit: fills the gap
      {0, 1080, kMp2, false},
      {0, 1081, kMp2, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.givesWay, IsTailUnitGivingWay(c.past, c.overlap, c.unit)) << c.past << ", " << c.overlap;
}

TEST(AudioEdgeRule, KeptUnitsStayContinuousWithinHalfAUnit) {
  const struct {
    LONGLONG gap, unit, slip;
  } cases[] = {
      {-4320, kAc3, 4320},  // an overlap plays right after the ended units
      {-1, kAc3, 1},
      {0, kAc3, 0},
      {1440, kAc3, 0},   // half a unit of gap stays
      {1441, kAc3, -1},  // one tick more closes to half
      {2879, kAc3, -1439},
      {2880, kAc3, 0},  // a unit or more is the material's own
      {90000, kAc3, 0},
      {1176, kMp2At44k, -1},
  };
  for (const auto &c : cases) EXPECT_EQ(c.slip, UnitSlipAtJoin(c.gap, c.unit)) << c.gap << " of " << c.unit;
}

}  // namespace
