// Interpolation groups: mapping, readiness, stops, the hold rule, the error
// operations, and the line and arc starts' edge cases.
#include <gtest/gtest.h>

#include <cmath>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxSample.h"
#include "firmware/interp/IxViaPath.h"
#include "firmware/motion/ListMotion.h"
#include "ix_support.h"

using namespace ixtest;

namespace {

class GroupTest : public IxTest {};

TEST_F(GroupTest, MappingRefusalsKeepTheOldMap) {
  std::int32_t nErr = 0;
  const double d[] = {1.0, 1.0};
  EXPECT_FALSE(Ix_LineStart(kGroup, d, false, &nErr));
  // No axes have been mapped yet, and the start is refused for that before its distances matter.
  EXPECT_EQ(nErr, ERR_INVALID_AXIS_COUNT);  // a fresh group counts 0 axes
  Map({0, 1});
  // The 33 zeros are also a repeated axis, yet the count code is expected: the count is checked
  // before the entries. An empty list is refused in the same way.
  struct {
    const char* name;
    std::vector<std::uint8_t> axes;
    std::int32_t nCode;
  } cases[] = {
      {"an axis twice", {3, 3}, ERR_INVALID_AXIS},
      {"axis 0 twice", {0, 1, 0}, ERR_INVALID_AXIS},
      {"33 axes", std::vector<std::uint8_t>(33, 0), ERR_INVALID_AXIS_COUNT},
      {"no axes", {}, ERR_INVALID_AXIS_COUNT},
      {"axis 64", {0, 64}, ERR_INVALID_AXIS},
      {"an axis on no drive", {0, 7}, ERR_INVALID_AXIS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ix_MapAxes(kGroup, static_cast<std::uint8_t>(c.axes.size()), c.axes.data(), &nErr));
    EXPECT_EQ(nErr, c.nCode);
    // A refused mapping must not leave a half-written map, so both the count and the second entry
    // are looked at after each case.
    EXPECT_EQ(Ix_MappedCount(g_ixGroups[kGroup]), 2);
    EXPECT_EQ(g_ixGroups[kGroup].pAxisMap[1].nAxis, 1);
  }
  const std::uint8_t one[] = {0};
  // IX_GROUPS is one past the last valid group number.
  EXPECT_FALSE(Ix_MapAxes(IX_GROUPS, 1, one, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_IX_GROUP);
}

TEST_F(GroupTest, BusyMemberRefusesTheStartAndMarksEveryMappedAxis) {
  Map({0, 1, 2});
  // Marks the axis busy by hand, without any motion behind it, so the test must set it back to
  // idle itself.
  g_motAxis[1].nMotType = MOT_TYPE_PROFILE;
  std::int32_t nErr = 0;
  const double d[] = {1.0, 1.0, 1.0};
  EXPECT_FALSE(Ix_LineStart(kGroup, d, false, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  // The idle members carry the code too, so the cause can be read from whichever axis of the group
  // is asked.
  for (std::uint16_t a : {0, 1, 2}) EXPECT_EQ(g_motAxis[a].nCmdErr, ERR_AXIS_BUSY);
  g_motAxis[1].nMotType = MOT_TYPE_IDLE;
}

TEST_F(GroupTest, ListMotionChannelQueuesOnlyLinesAndArcsPastBusyAxes) {
  Map({0, 1});
  // Only one member is bound to the channel; the group lookup still has to find it, although axis
  // 0 comes first in the map.
  g_motAxis[1].nLmChannel = 2;
  g_motAxis[0].nMotType = MOT_TYPE_PROFILE;
  EXPECT_EQ(Ix_GetLmChannel(kGroup), 2);
  std::int32_t nErr = 0;
  // Axis 0 is busy, but a queued line or arc starts later, so for those the check lets it pass.
  EXPECT_TRUE(Ix_CheckReadyFor(kGroup, true, true, &nErr));
  // A table or via path starts at once, so its axes must be free.
  EXPECT_FALSE(Ix_ViaPathStart(kGroup, {10, 0}, {10, 10}, 0, 0, 2, 0, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  g_motAxis[0].nMotType = MOT_TYPE_IDLE;
  g_motAxis[1].nLmChannel = MOT_NO_CHANNEL;
}

TEST_F(GroupTest, ImmediateStopEndsTheItemAtOnceAndTheMainTaskFreesIt) {
  Map({0, 1});
  FastPattern(10.0);
  const double d[] = {10.0, 5.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  for (int i = 0; i < 20; ++i) MotFw_RunCycle();
  std::int32_t nErr = -1;
  EXPECT_TRUE(Ix_Stop(kGroup, true, &nErr));
  EXPECT_EQ(nErr, FW_OK);
  EXPECT_FALSE(Ix_IsActive(kGroup));
  EXPECT_EQ(g_motAxis[0].nMotType, MOT_TYPE_IDLE);
  EXPECT_EQ(g_motAxis[1].nMotType, MOT_TYPE_IDLE);
  // The stop does not free the item itself. It puts one pointer into the release ring, and the
  // item stays allocated until Ix_FlushReleasedItems takes it out.
  EXPECT_EQ(RingBuf_Used(&g_ixGroups[kGroup].ReleaseRing), sizeof(void*));
  Ix_FlushReleasedItems(kGroup);
  EXPECT_EQ(RingBuf_Used(&g_ixGroups[kGroup].ReleaseRing), 0u);
  // One more tick after the flush shows that nothing of the freed item still moves the axis.
  const double x = g_motAxis[0].fCmdPos;
  MotFw_RunCycle();
  EXPECT_EQ(g_motAxis[0].fCmdPos, x);
  EXPECT_FALSE(Ix_Stop(IX_GROUPS, true, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_IX_GROUP);
}

TEST_F(GroupTest, DeceleratingStopOfALineKeepsTheMembersInProportion) {
  Map({0, 1, 2});
  TSpdPatt p{};
  p.fWorkSpd = 100.0;
  p.fAcc = p.fDec = 200.0;
  p.nPattFlags = PROF_MODE_TRAPEZOID;
  ASSERT_TRUE(Ix_SetSpeedPatt(kGroup, IX_SPEED_VECTOR, &p));
  const double d[] = {100.0, -50.0, 25.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  // The path is sqrt(100² + 50² + 25²), about 114.6 units. After 600 ticks of 1 ms the group has
  // covered 25 units of ramp and 10 at full speed, and a ramp down at 200 units/s² needs about 25
  // more, so it comes to rest well before the target.
  for (int i = 0; i < 600; ++i) MotFw_RunCycle();
  ASSERT_TRUE(Ix_Stop(kGroup, false));
  // Unlike the immediate stop, this one leaves the item running until the ramp is done.
  EXPECT_TRUE(Ix_IsActive(kGroup));
  const auto v = RunToEnd(0, 1);
  EXPECT_GT(v.size(), 100u);
  const double x = g_motAxis[0].fCmdPos;
  EXPECT_LT(x, 100.0);
  // All members follow one position along the path, so the ratios of the distances, -50 to 100 and
  // 25 to 100, hold wherever the stop ends.
  EXPECT_DOUBLE_EQ(g_motAxis[1].fCmdPos, -x / 2.0);
  EXPECT_DOUBLE_EQ(g_motAxis[2].fCmdPos, x / 4.0);
  for (const TSample& s : v) EXPECT_NEAR(s.y, -s.x / 2.0, 1e-9);
}

TEST_F(GroupTest, AHeldMemberHoldsTheWholeGroup) {
  Map({0, 1});
  FastPattern(10.0);
  const double d[] = {10.0, 10.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  for (int i = 0; i < 5; ++i) MotFw_RunCycle();
  const double x = g_motAxis[0].fCmdPos;
  // The flag is set on axis 1 while axis 0 is watched: if only the held member stood still, the
  // line would leave its path.
  g_motAxis[1].nMotFlags |= MAF_HELD;
  for (int i = 0; i < 5; ++i) MotFw_RunCycle();
  EXPECT_EQ(g_motAxis[0].fCmdPos, x);
  g_motAxis[1].nMotFlags &= ~MAF_HELD;
  MotFw_RunCycle();
  EXPECT_GT(g_motAxis[0].fCmdPos, x);
}

TEST_F(GroupTest, StopOnAxisErrorLatchesTheCodesAndStopsTheGroup) {
  Map({0, 1});
  FastPattern(10.0);
  const double d[] = {10.0, 10.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  MotFw_RunCycle();
  Ix_StopOnAxisError(kGroup, 1, true, ERR_SOFT_LIMIT_POS);
  EXPECT_EQ(g_motAxis[1].nLatchedErr, ERR_SOFT_LIMIT_POS);
  // The failing axis keeps its own code and the others only learn that a linked axis stopped,
  // while the group holds the original cause.
  EXPECT_EQ(g_motAxis[0].nLatchedErr, ERR_LINKED_AXIS_STOPPED);
  EXPECT_EQ(g_ixGroups[kGroup].nGroupErr, ERR_SOFT_LIMIT_POS);
  EXPECT_FALSE(Ix_IsActive(kGroup));
  // Clears members and group together, so no code of the same event is left behind.
  Ix_ClearAxesError(kGroup);
  EXPECT_EQ(g_motAxis[0].nLatchedErr, 0);
  EXPECT_EQ(g_motAxis[1].nLatchedErr, 0);
  EXPECT_EQ(g_ixGroups[kGroup].nGroupErr, 0);
}

TEST_F(GroupTest, ListMotionRunsQueuedLinesAndArcsOneAfterTheOther) {
  Map({0, 1});
  FastPattern(100.0);
  ASSERT_TRUE(Lm_Begin(0, 0x3, 0));
  // The distances are relative, so the same array serves twice: the first line goes from 0 to 10
  // and the last from 10 to 20.
  const double d[] = {10.0, 0.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  ASSERT_TRUE(Ix_ArcAngStart(kGroup, 10.0, 5.0, 180.0));  // from (10, 0) about (10, 5) to (10, 10)
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  EXPECT_FALSE(Ix_IsActive(kGroup)) << "queued, not started";
  ASSERT_TRUE(Lm_Run(0));
  // Both conditions are needed, because the queue can be empty while its last item is still
  // moving. The cycle limit turns a stalled queue into a failed check instead of an endless loop.
  for (int i = 0; i < kMaxCycles && (Lm_GetRemStepCount(0) > 0 || Ix_IsActive(kGroup)); ++i) {
    MotFw_RunCycle();
    Ix_FlushReleasedItems(kGroup);
  }
  // Each start was computed from the planned end of the one before, since the axes had not moved
  // when it was queued: (10, 0), then (10, 10), then (20, 10).
  EXPECT_EQ(g_motAxis[0].fCmdPos, 20.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 10.0);
  ASSERT_TRUE(Lm_End(0));
}

TEST_F(GroupTest, FullListMotionQueueRefusesTheLineAndKeepsNothingOfIt) {
  Map({0, 1});
  ASSERT_TRUE(Lm_Begin(0, 0x3, 0));
  const double d[] = {1.0, 1.0};
  std::int32_t nErr = 0;
  // The channel is never run here, so nothing leaves the queue and it fills exactly to its limit.
  for (int i = 0; i < LM_QUEUE_MAX; ++i) ASSERT_TRUE(Ix_LineStart(kGroup, d, false, &nErr)) << i << " " << nErr;
  // The logical position is the planned end of the last queued item and the start of the next one.
  // A refused line that moved it would shift everything queued later.
  const double fLogical = g_motAxis[0].fLogicalPos;
  EXPECT_FALSE(Ix_LineStart(kGroup, d, false, &nErr));
  EXPECT_EQ(nErr, ERR_LM_QUEUE_FULL);
  EXPECT_FALSE(Ix_ArcAngStart(kGroup, 5.0, 0.0, 90.0, &nErr));
  EXPECT_EQ(nErr, ERR_LM_QUEUE_FULL);
  EXPECT_EQ(g_motAxis[0].fLogicalPos, fLogical) << "the refused line left the chain of positions alone";
  // The queued lines are dropped before the channel is closed, as they are never going to run.
  ASSERT_TRUE(Lm_ClearQueue(0));
  ASSERT_TRUE(Lm_End(0));
}

// ---- Lines -----------------------------------------------------------------------

TEST_F(GroupTest, LineMasterChoice) {
  Map({0, 1});
  const TIxLineItem* pLine = nullptr;
  // With the ratio mode set below, the weight divides the distance: 150 / 2 = 75 is less than 100
  // / 1, so the shorter axis leads.
  g_ixGroups[kGroup].pAxisMap[1].fMastWeight = 2.0;
  g_ixGroups[kGroup].nCfg = (g_ixGroups[kGroup].nCfg & ~IX_CFG_SPEED_MODE_MASK) | IX_SPEED_MASTER_RATIO;
  const double d[] = {100.0, 150.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  // The pointer is to the live item and is good only while that line exists, so it is fetched anew
  // after the next start.
  pLine = reinterpret_cast<const TIxLineItem*>(Ix_GetRunningItem(kGroup));
  EXPECT_EQ(IxLine_Master(*pLine), 0);  // 100 / 1 > 150 / 2
  ASSERT_TRUE(Ix_Stop(kGroup, true));
  g_ixGroups[kGroup].nCfg &= ~IX_CFG_SPEED_MODE_MASK;
  // Opposite signs with the same magnitude, so the choice must rest on the size of the distance
  // and not on its sign.
  const double e[] = {-20.0, 20.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, e, false));
  pLine = reinterpret_cast<const TIxLineItem*>(Ix_GetRunningItem(kGroup));
  EXPECT_EQ(IxLine_Master(*pLine), 0);  // equal distances: the first in map order
  ASSERT_TRUE(Ix_Stop(kGroup, true));
}

TEST_F(GroupTest, ZeroLengthLineAnswers0AndMovesNothing) {
  Map({0, 1});
  PlaceAxis(0, 3.0);
  PlaceAxis(1, 4.0);
  const double d[] = {3.0, 4.0};
  // Starts at -1 so that FW_OK afterwards proves the call wrote it. False together with FW_OK
  // means there was nothing to do, which callers must tell apart from a refusal.
  std::int32_t nErr = -1;
  EXPECT_FALSE(Ix_LineStart(kGroup, d, true, &nErr));
  EXPECT_EQ(nErr, FW_OK);
  EXPECT_FALSE(Ix_IsActive(kGroup));
  EXPECT_EQ(g_motAxis[0].nMotType, MOT_TYPE_IDLE);
}

TEST_F(GroupTest, NonFiniteValuesAreRefused) {
  Map({0, 1});
  std::int32_t nErr = 0;
  const double d[] = {NAN, 1.0};
  EXPECT_FALSE(Ix_LineStart(kGroup, d, false, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  const double e[] = {INFINITY, 1.0};
  EXPECT_FALSE(Ix_LineStart(kGroup, e, true, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ArcAngStart(kGroup, 5.0, 0.0, NAN, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ArcPosStart(kGroup, 5.0, 0.0, INFINITY, 0.0, 1, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_IsActive(kGroup));
}

TEST_F(GroupTest, GroupPatternWithZeroJerkSharesRunsAFiniteProfileToTheEnd) {
  Map({0, 1});  // the reset pattern: S-curve, no jerk shares set
  // Copying the group's own pattern keeps its zero jerk shares; only speed and acceleration are
  // replaced.
  TSpdPatt p = g_ixGroups[kGroup].SpdPatt;
  p.fWorkSpd = 200.0;
  p.fAcc = p.fDec = 1000.0;
  ASSERT_TRUE(Ix_SetSpeedPatt(kGroup, IX_SPEED_VECTOR, &p));
  const double d[] = {30.0, -40.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  for (const TSample& s : RunToEnd()) {
    // A division by a zero share would show as NaN or infinity in some cycle, so each sample is
    // checked and not just the end.
    ASSERT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
  }
  EXPECT_EQ(g_motAxis[0].fCmdPos, 30.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, -40.0);
}

TEST_F(GroupTest, LineSpeedOverrideReplansTheRestAndStillEndsOnTheTarget) {
  Map({0, 1});
  FastPattern(100.0);
  const double d[] = {60.0, 80.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  // The line is sqrt(60² + 80²) = 100 units long. At 100 units/s, 200 ticks of 1 ms cover 20 of
  // them, and the acceleration of 1e9 makes the ramps too short to matter.
  for (int i = 0; i < 200; ++i) MotFw_RunCycle();
  TSpdPatt slow = g_ixGroups[kGroup].SpdPatt;
  slow.fWorkSpd = 50.0;
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_LineOverrideSpeed(kGroup, &slow, &nErr));
  EXPECT_EQ(nErr, FW_OK);
  const auto v = RunToEnd();
  // 80 of 100 units are left at 50 units/s.
  EXPECT_NEAR(static_cast<double>(v.size()), 1600.0, 2.0);
  // Exact equality: replanning in mid-path must not leave a rounding remainder at the target.
  EXPECT_EQ(g_motAxis[0].fCmdPos, 60.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 80.0);
  // The line has ended, so there is nothing left to override.
  EXPECT_FALSE(Ix_LineOverrideSpeed(kGroup, &slow, &nErr));
  EXPECT_EQ(nErr, ERR_IX_NOT_RUNNING);
}

// ---- Arcs ------------------------------------------------------------------------

TEST_F(GroupTest, ArcByMinus90DegreesEndsBelowTheCentre) {
  Map({0, 1});
  FastPattern(10.0);
  // From (10, 0) about the origin the radius is 10 and the start angle 0; a turn of -90 degrees
  // ends at (0, -10).
  PlaceAxis(0, 10.0);
  ASSERT_TRUE(Ix_ArcAngStart(kGroup, 0.0, 0.0, -90.0));
  const auto* pArc = reinterpret_cast<const TIxArcItem*>(Ix_GetRunningItem(kGroup));
  EXPECT_EQ(pArc->nDir, -1);
  EXPECT_EQ(pArc->fStartAngle, 0.0);
  // The logical positions jump to the end of the arc as soon as it starts, before any tick, so
  // that a following start can build on them.
  EXPECT_EQ(g_motAxis[0].fLogicalPos, 0.0);
  EXPECT_EQ(g_motAxis[1].fLogicalPos, -10.0);
  // The clockwise way stays below the x axis, while a turn in the wrong direction would pass above
  // it. The tolerance allows for rounding in the sine.
  for (const TSample& s : RunToEnd()) EXPECT_LE(s.y, 1e-12);
  // The cosine of 90 degrees is not exactly 0 in floating point; the end is exact because it is
  // set to whole pulses.
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, -10.0);
}

TEST_F(GroupTest, ArcThroughThreePointsAndByEndPoint) {
  Map({0, 1});
  FastPattern(50.0);
  std::int32_t nErr = -1;
  // Start (0, 0), via (10, 10) and end (20, 0) lie on a circle of radius 10 about (10, 0), passed
  // clockwise over the top.
  ASSERT_TRUE(Ix_Arc3PStart(kGroup, true, {10, 10}, {20, 0}, 0.0, &nErr)) << nErr;
  const auto* pArc = reinterpret_cast<const TIxArcItem*>(Ix_GetRunningItem(kGroup));
  EXPECT_NEAR(pArc->fCentX, 10.0, 1e-12);
  EXPECT_NEAR(pArc->fCentY, 0.0, 1e-12);
  EXPECT_EQ(pArc->nDir, -1);
  // The arc runs on a virtual axis whose position is the angle turned, in radians and positive in
  // both directions: half a turn is pi.
  EXPECT_NEAR(pArc->VirtAxis.OwnMotSeg.fTargetPos, IX_PI, 1e-9);
  for (const TSample& s : RunToEnd()) EXPECT_GE(s.y, -1e-12);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 20.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
  // An end point on the start point: a whole turn, either way.
  for (std::int16_t nDir : {1, 0}) {
    ASSERT_TRUE(Ix_ArcPosStart(kGroup, 15.0, 0.0, 20.0, 0.0, nDir, &nErr)) << nErr;
    pArc = reinterpret_cast<const TIxArcItem*>(Ix_GetRunningItem(kGroup));
    // Direction 1 turns counter-clockwise; 0 is stored as -1, so the arc item holds only a sign.
    EXPECT_EQ(pArc->nDir, nDir == 1 ? 1 : -1);
    EXPECT_NEAR(pArc->VirtAxis.OwnMotSeg.fTargetPos, IX_2PI, 1e-8);
    RunToEnd();
    EXPECT_EQ(g_motAxis[0].fCmdPos, 20.0);
    EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
  }
}

TEST_F(GroupTest, ArcByAnEndPointOffTheCircleTurnsToThatPointsDirection) {
  Map({0, 1});
  FastPattern(10.0);
  PlaceAxis(0, 10.0);
  std::int32_t nErr = -1;
  // The end point sets only the angle. (15, 15) is about 21 from the centre, but the radius stays
  // 10, taken from the start point.
  ASSERT_TRUE(Ix_ArcPosStart(kGroup, 0.0, 0.0, 15.0, 15.0, 1, &nErr)) << nErr;
  const auto* pArc = reinterpret_cast<const TIxArcItem*>(Ix_GetRunningItem(kGroup));
  EXPECT_NEAR(pArc->VirtAxis.OwnMotSeg.fTargetPos, IX_PI / 4.0, 1e-9) << "45 degrees, not a whole turn";
  RunToEnd();
  // The end on the circle is 10 * cos(45 degrees) = 7.07, which becomes 7 at one pulse per unit.
  EXPECT_EQ(g_motAxis[0].fCmdPos, 7.0);  // whole pulses of scale 1
  EXPECT_EQ(g_motAxis[1].fCmdPos, 7.0);
}

TEST_F(GroupTest, DegenerateArcsAreRefused) {
  Map({0, 1});
  std::int32_t nErr = 0;
  // The starts run while this array is being initialised, in the order listed; the loop only looks
  // at their results, and nErr then holds the code of the last one.
  struct {
    const char* name;
    bool bStarted;
  } cases[] = {
      {"centre on the current point", Ix_ArcAngStart(kGroup, 0.0, 0.0, 90.0, &nErr)},
      {"three points in line", Ix_Arc3PStart(kGroup, true, {10, 10}, {20, 20}, 0.0, &nErr)},
      {"three points nearly in line", Ix_Arc3PStart(kGroup, true, {10, 1e-12}, {20, 0}, 0.0, &nErr)},
      {"a repeated point", Ix_Arc3PStart(kGroup, true, {0, 0}, {20, 0}, 0.0, &nErr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.bStarted);
  }
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_IsActive(kGroup));
  g_servoAxes[1].fPosScale = 0.0;  // no whole pulse to end on
  // Centre (5, 0) gives a proper radius of 5, so only the scale of 0 can be the reason for this
  // refusal.
  EXPECT_FALSE(Ix_ArcAngStart(kGroup, 5.0, 0.0, 90.0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
}

TEST_F(GroupTest, ArcEndsOnWholePulses) {
  Map({0, 1});
  FastPattern(10.0);
  g_servoAxes[0].fPosScale = 1000.0;
  g_servoAxes[1].fPosScale = 1000.0;
  PlaceAxis(0, 10.0);
  ASSERT_TRUE(Ix_ArcAngStart(kGroup, 0.0, 0.0, 45.0));
  RunToEnd();
  for (std::uint16_t a : {0, 1}) {
    const double fPulses = g_motAxis[a].fCmdPos * 1000.0;
    // At 1000 pulses per unit the end of 7.0711 becomes 7071 pulses, or 7.071. It must be whole in
    // pulses and still within one pulse, 1e-3, of the true point.
    EXPECT_NEAR(fPulses, std::round(fPulses), 1e-6);
    EXPECT_NEAR(g_motAxis[a].fCmdPos, 10.0 * std::sqrt(0.5), 1e-3);
  }
}

}  // namespace
