// Single-axis moves, stops and overrides through the real tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion_support.h"

namespace {

using namespace mottest;

// Drives one axis through the motion API and checks the outcome both in the axis state and in the
// trace of command positions. Most tests start a move, run a number of ticks, then stop or
// override it and run until the axis goes idle. Later expectations depend on the cycles already
// run, since a plan advances only in the tick. The axis, channel and setup tables are globals, so
// a test prepares its case by writing to them directly before the call it checks.
class MoveTest : public MotionTest {
 protected:
  static const TSpdPatt& Def(std::uint16_t a = kAxis) { return g_axisSetup[a].DefSpdPatt; }
  // Makes calls from the test look as if they came from inside the motion tick. Clear it again
  // before running cycles, because it selects how a stop edits the section list.
  static void SetInCycle(bool b) { std::atomic_ref<std::uint8_t>(g_inMotCycle).store(b ? 1 : 0); }
};

TEST_F(MoveTest, TinyRelativeMovesChangeNothing) {
  for (double x : {0.0, 5e-8}) {
    // The flag and the nonzero error code are set beforehand so that the checks can see the call
    // clear both. A travel of 5e-8 is treated like 0: the call succeeds but no motion is started.
    Axis().nMotFlags |= MAF_NO_NEW_POS;
    std::int32_t nErr = 1;
    EXPECT_TRUE(Sx_MoveStart(kAxis, &Def(), x, false, &nErr));
    EXPECT_EQ(nErr, 0);
    EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
    EXPECT_EQ(Axis().nMotFlags & MAF_NO_NEW_POS, 0u);
    RunCycles(5);
    EXPECT_EQ(Axis().fCmdPos, 0.0);
  }
}

TEST_F(MoveTest, InvalidAxesAreRefused) {
  const TSpdPatt p = DefaultPatt();
  std::int32_t nErr = 0;
  EXPECT_FALSE(Sx_MoveStart(64, &p, 1.0, false, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  EXPECT_FALSE(Sx_VMoveStart(64, &p, 1, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  EXPECT_FALSE(Sx_StartMove(nullptr, &p, 1.0, false, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  EXPECT_FALSE(Sx_StopAxis(200, true, 2, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  EXPECT_FALSE(Sx_ChangeSpeed(64, &p, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  EXPECT_FALSE(Sx_SetPosition(64, 0, 1.0, true, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  // The getter has no success result, and 0.0 is also a valid position, so only the error code
  // tells a refused axis from one standing at zero.
  EXPECT_EQ(Sx_GetPosition(99, POS_SRC_COMMAND, false, &nErr), 0.0);
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
  EXPECT_FALSE(Sx_MoveStart(kAxis, nullptr, 1.0, false, &nErr));
  EXPECT_EQ(nErr, ERR_NULL_OBJECT);
}

// Successive moves chain from the logical end point of the previous one.
TEST_F(MoveTest, AbsoluteAndRelativeMovesChain) {
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 300.0, false));
  RunUntilIdle(kAxis, 10000);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), -100.0, false));
  RunUntilIdle(kAxis, 10000);
  EXPECT_EQ(Axis().fCmdPos, 200.0);
  // The last argument makes the target absolute: from 200 the axis travels -250 to reach -50.
  // Taken as relative, it would end at 150.
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), -50.0, true));
  RunUntilIdle(kAxis, 10000);
  EXPECT_EQ(Axis().fCmdPos, -50.0);
  EXPECT_EQ(Axis().fLogicalPos, -50.0);
}

TEST_F(MoveTest, StartsOnAMovingAxisAreRefused) {
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 10000.0, false));
  RunCycles(20);
  // The current section and the target are remembered because a refused start must leave the
  // running plan alone. No cycle runs between here and the comparison, so a different section
  // pointer could only come from the refused calls.
  const TProfSect* pCur = ProfSectList_CurSect(&Axis().OwnMotSeg.ProfSects);
  const double fTarget = Axis().OwnMotSeg.fTargetPos;
  std::int32_t nErr = 0;
  EXPECT_FALSE(Sx_MoveStart(kAxis, &Def(), 5.0, false, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  EXPECT_FALSE(Sx_VMoveStart(kAxis, &Def(), 1, 0, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  EXPECT_EQ(ProfSectList_CurSect(&Axis().OwnMotSeg.ProfSects), pCur);
  EXPECT_EQ(Axis().OwnMotSeg.fTargetPos, fTarget);
  // Ending at exactly 10000 shows that the refused relative move of 5 was not added to the running
  // one.
  EXPECT_EQ(RunUntilIdle(kAxis, 10000).aPos.back(), 10000.0);
}

// A positioning start of an axis bound to a list-motion channel queues a step
// planned from the logical position, which chains from step to step.
TEST_F(MoveTest, BoundAxisQueuesSteps) {
  // Binding the axis to a channel is what turns a start into a queued step. The axis itself stays
  // idle, and only its logical position moves on: 0, 10, 20.
  Axis().nLmChannel = 0;
  g_lmChannel[0].nLmFlags = LM_STATE_BEGUN << LMF_STATE_SHIFT;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 10.0, false));
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 10.0, false));
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 20.0, true));  // no travel left: an empty step
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  EXPECT_EQ(Axis().fLogicalPos, 20.0);
  ASSERT_EQ(List_GetCount(&g_lmChannel[0].ItemList), 3);
  const double aStart[] = {0.0, 10.0, 20.0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto* pStep = static_cast<TLmAxisMoveItem*>(List_DataAt(&g_lmChannel[0].ItemList, i));
    EXPECT_EQ(pStep->Hdr.nItemType, LM_ITEM_AXIS_MOVE);
    EXPECT_EQ(pStep->Hdr.nItemSeq, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(pStep->nAxis, kAxis);
    EXPECT_EQ(pStep->bEmptyStep, i == 2 ? 1 : 0);
    EXPECT_EQ(pStep->MotSeg.fStartPos, aStart[i]);
    // Gives targets of 10, 20 and 20. The third step starts and ends at 20, which is why it is
    // flagged as empty.
    EXPECT_EQ(pStep->MotSeg.fTargetPos, 20.0 - (i == 0 ? 10.0 : 0.0));
    // Section distances are magnitudes, with the direction kept apart, and the correction makes up
    // what whole cycles leave over. Only the sum of both has to match the travel.
    double fCovered = 0.0;
    for (TFwListNode* n = pStep->MotSeg.ProfSects.SectList.pHead; n != nullptr; n = n->pNext) {
      const TProfSect* s = static_cast<TProfSect*>(n->pData);
      fCovered += s->fDist + s->fDistCorr;
    }
    EXPECT_NEAR(fCovered, i == 2 ? 0.0 : 10.0, 1e-9);
  }
  // A full queue refuses the step and keeps the chain of logical positions.
  while (!Lm_IsQueueFull(0)) {
    // Delay items serve as filler, since they take up queue places without touching the axis's
    // logical position.
    TLmCmdItem* pItem = Lm_NewCmdItem(0, LM_ITEM_DELAY);
    ASSERT_TRUE(Lm_AddCmdItem(0, pItem));
  }
  std::int32_t nErr = 0;
  EXPECT_FALSE(Sx_MoveStart(kAxis, &Def(), 10.0, false, &nErr));
  EXPECT_EQ(nErr, ERR_LM_QUEUE_FULL);
  // The logical position must not advance for a refused step. At 30 instead of 20, the next
  // accepted step would be planned from a point the axis never reaches.
  EXPECT_EQ(Axis().fLogicalPos, 20.0);
  while (List_GetCount(&g_lmChannel[0].ItemList) > 0) {
    auto* pItem = static_cast<TLmCmdItem*>(List_DataAt(&g_lmChannel[0].ItemList, 0));
    // The item is unlinked before it is freed, so the list never holds a pointer to released
    // memory. The next item then becomes index 0.
    List_RemoveData(&g_lmChannel[0].ItemList, pItem, 1);
    Lm_FreeCmdItem(pItem);
  }
}

// A ring axis takes absolute targets the way its direction mode says.
TEST_F(MoveTest, RingAxisTargets) {
  struct TCase {
    std::uint8_t nMode;
    double fTarget;
    double fTravel;
  };
  // From 350 on a ring of 360, target 10 is 20 forward or 340 back. Target 200 is 150 back or 210
  // forward, so the short way is -150. Target 340 lies 10 behind, but the positive mode must go
  // 350 forward. The unknown mode 7 still gives a usable travel of 20.
  const TCase aCases[] = {{RING_DIR_SHORT, 10.0, 20.0}, {RING_DIR_LONG, 10.0, -340.0}, {RING_DIR_NEG, 10.0, -340.0},
                          {RING_DIR_POS, 10.0, 20.0},   {RING_DIR_SHORT, 350.0, 0.0}, {RING_DIR_SHORT, 200.0, -150.0},
                          {RING_DIR_POS, 340.0, 350.0}, {7, 10.0, 20.0}};
  TAxisSetup& s = g_axisSetup[kAxis];
  s.bRingAxis = 1;
  s.fRingRange = 360.0;
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.nMode) << " to " << c.fTarget);
    s.nRingDirMode = c.nMode;
    // Each call advances the logical position, so it is put back before the next case.
    Axis().fLogicalPos = 350.0;
    TMotSeg seg{};
    ProfSectList_Init(&seg.ProfSects);
    EXPECT_DOUBLE_EQ(Sx_SetMoveTarget(&Axis(), &seg, &Def(), c.fTarget, true), c.fTravel);
    // The target is not wrapped into the ring: 350 plus 20 is stored as 370, which keeps target
    // minus start equal to the travel.
    EXPECT_DOUBLE_EQ(seg.fTargetPos, 350.0 + c.fTravel);
    EXPECT_DOUBLE_EQ(Axis().fLogicalPos, 350.0 + c.fTravel);
  }
  // Relative moves travel as asked.
  Axis().fLogicalPos = 350.0;
  TMotSeg seg{};
  ProfSectList_Init(&seg.ProfSects);
  EXPECT_EQ(Sx_SetMoveTarget(&Axis(), &seg, &Def(), 30.0, false), 30.0);
  EXPECT_EQ(seg.fTargetPos, 380.0);
}

TEST_F(MoveTest, VelocityMoveRunsUntilStopped) {
  const TSpdPatt p = Trapezoid(1000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &p, 0, 0));  // below 1: negative
  RunCycles(2000);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
  EXPECT_NEAR(Axis().fCmdVel, -1000.0, 1e-6);
  EXPECT_EQ(Sx_GetMotState(kAxis), MOT_STATE_CONST);
  EXPECT_TRUE(Sx_IsBusy(kAxis));
  EXPECT_TRUE(Sx_Stop(kAxis, true));
  // The immediate stop takes effect within the call; no further cycle is needed for the axis to
  // become idle.
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
}

// A decelerating stop, issued from a command thread (sections appended) or
// from inside the tick (sections rewritten in place), brings the axis to rest
// over at least the minimum deceleration time: from 1000 units/s with a rate
// of 100000 (0.01 s) it takes 0.02 s at 50000, 10 units.
TEST_F(MoveTest, DeceleratingStopsRespectTheMinimumTime) {
  struct TCase {
    const char* name;
    bool bInCycle;
    bool bSCurve;
  };
  for (const TCase c : {TCase{"appended", false, false}, TCase{"in place", true, false},
                        TCase{"appended S-curve", false, true}, TCase{"in place S-curve", true, true}}) {
    SCOPED_TRACE(c.name);
    Sx_SetPosition(kAxis, 0, 0.0, true);
    // Both shapes are held to the same bounds: braking evenly from 1000 to 0 averages 500 units/s,
    // and over 0.02 s that gives 10 units.
    const TSpdPatt p = c.bSCurve ? SCurve(SCURVE_SHARE_MEAN, 1000.0, 100000.0, 100000.0)
                                 : Trapezoid(1000.0, 100000.0, 100000.0);
    ASSERT_TRUE(Sx_VMoveStart(kAxis, &p, 1, 0));
    RunCycles(100);
    const double fFrom = Axis().fCmdPos;
    SetInCycle(c.bInCycle);
    // The node count tells the two ways of stopping apart: rewriting in place keeps it, appending
    // changes it. The flag covers only the stop call, as the cycles that follow must run normally.
    const std::int32_t nNodes = List_GetCount(&Axis().OwnMotSeg.ProfSects.SectList);
    ASSERT_TRUE(Sx_Stop(kAxis, false));
    SetInCycle(false);
    EXPECT_NE(Axis().nMotFlags & MAF_STOPPING, 0u);
    EXPECT_EQ(List_GetCount(&Axis().OwnMotSeg.ProfSects.SectList) == nNodes, c.bInCycle);
    const TProfSect* pCur = ProfSectList_CurSect(&Axis().OwnMotSeg.ProfSects);
    ASSERT_NE(pCur, nullptr);
    EXPECT_TRUE(IsDecelSectType(pCur));
    const TTrace t = RunUntilIdle(kAxis, 1000);
    EXPECT_TRUE(t.bEnded);
    // At one cycle per millisecond, 0.02 s is 20 cycles. The pattern's own rate would need only
    // 10, well outside the tolerance.
    EXPECT_NEAR(static_cast<double>(t.Cycles()), 20.0, 2.0);
    EXPECT_NEAR(Axis().fCmdPos - fFrom, 10.0, 0.5);
    EXPECT_TRUE(Measure(t, Mot_CyclePeriod()).bMonotonic);
    // At 50000 the velocity drops 50 units/s per cycle, so the last step is about 0.025 units.
    // Halting straight from 1000 units/s would leave a step of 1 unit.
    EXPECT_LT(std::fabs(t.aPos[t.aPos.size() - 1] - t.aPos[t.aPos.size() - 2]), 0.1);  // comes to rest
    EXPECT_EQ(Axis().nMotFlags & (MAF_STOPPING | MAF_STOP_MODE), 0u);
  }
}

TEST_F(MoveTest, StopsOfSpecialAxes) {
  // A slave is stopped by ending its following, not by a stop.
  g_motAxis[1].nMotType = MOT_TYPE_SLAVE;
  // The call reports success although the slave keeps following, so the result alone does not mean
  // that the axis has stopped.
  EXPECT_TRUE(Sx_Stop(1, false));
  EXPECT_EQ(g_motAxis[1].nMotType, MOT_TYPE_SLAVE);
  // In the alarm-stop state a stop changes nothing.
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &Def(), 1, 0));
  Axis().nAlarmFlags |= ALARM_FLAG_STOP;
  EXPECT_TRUE(Sx_Stop(kAxis, true));
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
  Axis().nAlarmFlags = 0;
  // An idle axis just ends its motion.
  EXPECT_FALSE(Sx_Stop(2, false));
  EXPECT_EQ(g_motAxis[2].nMotType, MOT_TYPE_IDLE);
}

// A target behind the stopping point: the axis decelerates to the stop point
// and moves back to the new target.
TEST_F(MoveTest, ChangeTargetBehindTurnsBack) {
  const TSpdPatt p = Trapezoid(10000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 100000.0, false));
  RunCycles(2000);  // cruising at 10000 units/s, 500 units of stopping distance
  const double fHere = Axis().fCmdPos;
  // The new target is 100 ahead, but stopping takes 10000² / (2 x 100000) = 500 units. The axis
  // therefore overshoots by 400 and comes back.
  ASSERT_TRUE(Sx_OverrideMoveTo(kAxis, fHere + 100.0));
  const TTrace t = RunUntilIdle(kAxis, 10000);
  EXPECT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, fHere + 100.0);
  // Splitting the trace at its peak and requiring each part to be sorted proves that there is a
  // single reversal.
  const auto itMax = std::max_element(t.aPos.begin(), t.aPos.end());
  EXPECT_NEAR(*itMax - fHere, 500.0, 15.0);
  EXPECT_TRUE(std::is_sorted(t.aPos.begin(), itMax));
  EXPECT_TRUE(std::is_sorted(itMax, t.aPos.end(), std::greater<double>()));
  const TMotionStats s = Measure(t, Mot_CyclePeriod(), 10000.0);
  EXPECT_LE(s.fMaxVel, 10000.0 * 1.01);
  EXPECT_LE(s.fMaxAcc, 100000.0 * 1.6);
}

TEST_F(MoveTest, ChangeTargetAheadOrUnchanged) {
  const TSpdPatt p = Trapezoid(10000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 20000.0, false));
  RunCycles(500);
  const TProfSect* pCur = ProfSectList_CurSect(&Axis().OwnMotSeg.ProfSects);
  EXPECT_TRUE(Sx_OverrideMoveTo(kAxis, 20000.0));  // the same target: nothing changes
  EXPECT_EQ(ProfSectList_CurSect(&Axis().OwnMotSeg.ProfSects), pCur);
  // The distance counts from the start of the move at 0, not from the current position of roughly
  // 4500, so the axis must end at 35000.
  ASSERT_TRUE(Sx_OverrideMove(kAxis, 35000.0));  // from the move's start
  const TTrace t = RunUntilIdle(kAxis, 10000);
  EXPECT_EQ(Axis().fCmdPos, 35000.0);
  EXPECT_EQ(Axis().fLogicalPos, 35000.0);
  EXPECT_TRUE(Measure(t, Mot_CyclePeriod()).bMonotonic);
  EXPECT_FALSE(Sx_OverrideMove(kAxis, 1.0));  // nothing runs any more
  // A held axis is not stepped, so a failed override must not leave the hold flag behind.
  EXPECT_EQ(Axis().nMotFlags & MAF_HELD, 0u);
}

TEST_F(MoveTest, ChangeSpeedOfAVelocityMove) {
  TSpdPatt p = Trapezoid(1000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &p, 1, 0));
  RunCycles(100);
  EXPECT_FALSE(Sx_ChangeSpeed(kAxis, &p));  // the same pattern
  // One change speeds the axis up and the other slows it down. The larger step, 2500 units/s at
  // 100000, takes 25 cycles, so 200 are ample.
  for (double fNew : {3000.0, 500.0}) {
    SCOPED_TRACE(fNew);
    p.fWorkSpd = fNew;
    ASSERT_TRUE(Sx_OverrideSpeed(kAxis, &p));
    EXPECT_EQ(Axis().nMotFlags & MAF_HELD, 0u);
    RunCycles(200);
    EXPECT_NEAR(Axis().fCmdVel, fNew, 1e-6);
    EXPECT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
  }
  ASSERT_TRUE(Sx_Stop(kAxis, false));
  EXPECT_TRUE(RunUntilIdle(kAxis, 1000).bEnded);
}

TEST_F(MoveTest, ChangeSpeedOfAPositioningMoveKeepsItsTarget) {
  TSpdPatt p = Trapezoid(5000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 20000.0, false));
  RunCycles(300);
  p.fWorkSpd = 8000.0;
  ASSERT_TRUE(Sx_ChangeSpeed(kAxis, &p));
  const TTrace t = RunUntilIdle(kAxis, 10000);
  EXPECT_EQ(Axis().fCmdPos, 20000.0);
  const TMotionStats s = Measure(t, Mot_CyclePeriod(), 5000.0);
  EXPECT_NEAR(s.fMaxVel, 8000.0, 80.0);
  EXPECT_LE(s.fMaxAcc, 100000.0 * 1.6);
  EXPECT_TRUE(s.bMonotonic);
}

// With the position-error check on, the state reads "waiting for in
// position" after a move until the command is within the width of the
// actual position or the time-out passes. The default network has no
// position feedback, so the actual position stays 0.
TEST_F(MoveTest, SettleWaitAfterAMove) {
  TAxisSetup& s = g_axisSetup[kAxis];
  s.nMioProp |= MIO_INPOS_POS_ERROR;
  s.nInPosTimeoutMs = 150;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 0.5, false));  // within the width: no wait
  RunUntilIdle(kAxis, 1000);
  RunCycles(1);
  EXPECT_EQ(Sx_GetMotState(kAxis), MOT_STATE_IDLE);
  EXPECT_EQ(Axis().nMotFlags & MAF_INPOS_WAIT, 0u);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 100.0, false));  // 100.5 away from the feedback
  RunUntilIdle(kAxis, 1000);
  const auto t0 = std::chrono::steady_clock::now();
  std::int16_t nState = Sx_GetMotState(kAxis);
  EXPECT_EQ(nState, MOT_STATE_INPOS_WAIT);
  EXPECT_FALSE(Sx_IsBusy(kAxis));
  // The in-position time-out runs on real time, so the loop sleeps between ticks instead of just
  // running many cycles. The 10 s limit keeps a wait that never ends from hanging the test.
  while (nState == MOT_STATE_INPOS_WAIT && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MotFw_RunCycle();
    nState = Axis().nMotState;
  }
  EXPECT_EQ(nState, MOT_STATE_IDLE);
  // The clock is read after the move has ended, so the measured wait may fall slightly short of
  // the configured 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  EXPECT_EQ(Axis().nMotFlags & MAF_INPOS_WAIT, 0u);
}

TEST_F(MoveTest, MotionStates) {
  struct TCase {
    const char* name;
    std::int8_t nType;
    std::uint32_t nFlags;
    std::uint32_t nAlarm;
    std::uint32_t nDriveMode;
    std::int16_t nState;
  };
  const TCase aCases[] = {
      {"idle", MOT_TYPE_IDLE, 0, 0, OPMODE_CSP, MOT_STATE_IDLE},
      {"idle, started", MOT_TYPE_IDLE, MAF_NO_NEW_POS, 0, OPMODE_CSP, MOT_STATE_WAIT},
      {"alarm stop", MOT_TYPE_IDLE, 0, ALARM_FLAG_STOP, OPMODE_CSP, MOT_STATE_ALARM_STOP},
      {"profile without sections, held", MOT_TYPE_PROFILE, MAF_HELD, 0, OPMODE_CSP, MOT_STATE_WAIT},
      {"profile without sections", MOT_TYPE_PROFILE, 0, 0, OPMODE_CSP, MOT_STATE_IDLE},
      {"slave", MOT_TYPE_SLAVE, 0, 0, OPMODE_CSP, MOT_STATE_SLAVE},
      {"group member without a running item", MOT_TYPE_IX_MEMBER, 0, 0, OPMODE_CSP, MOT_STATE_WAIT},
      {"position-time", MOT_TYPE_PT, 0, 0, OPMODE_CSP, MOT_STATE_PT},
      {"torque", MOT_TYPE_TORQUE, 0, 0, OPMODE_CSP, MOT_STATE_TORQUE},
      {"torque sequence", MOT_TYPE_TORQ_SEQ, 0, 0, OPMODE_CSP, MOT_STATE_TORQ_SEQ},
      {"cyclic velocity drive", MOT_TYPE_IDLE, 0, 0, OPMODE_CSV, MOT_STATE_VELOCITY},
      {"cyclic torque drive", MOT_TYPE_IDLE, 0, 0, OPMODE_CST, MOT_STATE_TORQUE},
      {"unknown type", 7, 0, 0, OPMODE_CSP, MOT_STATE_IDLE},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    TMotAxis& x = Axis();
    x.nMotType = c.nType;
    x.nMotFlags = c.nFlags;
    x.nAlarmFlags = c.nAlarm;
    // Only the mode bits are replaced; the drive's other flags stay as they were.
    g_servoAxes[kAxis].nAxisFlags = (g_servoAxes[kAxis].nAxisFlags & ~AXF_MODE_MASK) | (c.nDriveMode << AXF_MODE_SHIFT);
    EXPECT_EQ(Sx_CalcMotState(kAxis), c.nState);
    EXPECT_EQ(Sx_IsBusy(kAxis), Sx_IsBusyState(c.nState));
  }
  // A profile move reports the kind of its current section.
  g_servoAxes[kAxis].nAxisFlags = (g_servoAxes[kAxis].nAxisFlags & ~AXF_MODE_MASK) | (OPMODE_CSP << AXF_MODE_SHIFT);
  // The table leaves an unknown motion type behind, so the axis is made idle again before a real
  // move is started.
  Axis().nMotType = MOT_TYPE_IDLE;
  Axis().nMotFlags = MAF_IDLE;
  Axis().nAlarmFlags = 0;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &Def(), 100000.0, false));
  EXPECT_EQ(Sx_CalcMotState(kAxis), MOT_STATE_WAIT);  // started, not stepped yet
  RunCycles(10);
  EXPECT_EQ(Sx_GetMotState(kAxis), MOT_STATE_ACCEL);
  RunCycles(500);
  EXPECT_EQ(Sx_GetMotState(kAxis), MOT_STATE_CONST);
  ASSERT_TRUE(Sx_Stop(kAxis, false));
  RunCycles(2);
  EXPECT_EQ(Sx_GetMotState(kAxis), MOT_STATE_DECEL);
}

TEST_F(MoveTest, PositionsAndVelocities) {
  // The master's position is set; its slave's reference follows, so it does not jump.
  g_motAxis[1].nMotType = MOT_TYPE_SLAVE;
  g_motAxis[1].nMasterAxis = 0;
  g_motAxis[1].fCmdPos = 3.0;
  ASSERT_TRUE(Sx_SetPosition(kAxis, 1, 250.0, false));
  EXPECT_EQ(Axis().fCmdPos, 250.0);
  EXPECT_EQ(Axis().fPrevPos, 250.0);
  EXPECT_EQ(Axis().fLogicalPos, 250.0);
  EXPECT_EQ(Axis().nMotFlags & MAF_HELD, 0u);
  // The slave's stored master position is set to 250 as well. Left at its old value, the next tick
  // would take the change as master travel and move the slave away from 3.
  EXPECT_EQ(g_motAxis[1].fMasterPos, 250.0);
  RunCycles(3);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 3.0);
  EXPECT_EQ(Sx_GetPosition(kAxis, POS_SRC_COMMAND, true), 250.0);
  // Without the application in SIMULATION the feedback is the drive's actual
  // position (0: the default network has no position feedback).
  EXPECT_EQ(Sx_GetPosition(kAxis, POS_SRC_FEEDBACK, false), 0.0);
  EXPECT_EQ(Sx_GetPosition(kAxis, 2, false), 0.0);
  const TSpdPatt p = Trapezoid(1000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &p, 1, 0));
  RunCycles(50);
  EXPECT_NEAR(Sx_GetCurSpeed(kAxis, POS_SRC_COMMAND, 0), 1000.0, 1e-6);
  EXPECT_EQ(Sx_GetCurSpeed(kAxis, 2, 0), 0.0);
  // A held axis keeps being held.
  Axis().nMotFlags |= MAF_HELD;
  ASSERT_TRUE(Sx_SetPosition(kAxis, 0, 1.0, true));
  EXPECT_NE(Axis().nMotFlags & MAF_HELD, 0u);
}

TEST_F(MoveTest, SmallHelpers) {
  TSpdPatt a = DefaultPatt();
  TSpdPatt b = a;
  EXPECT_FALSE(IsSpdPattDiff(&a, &b));
  // Flipping a single high bit of the second flag word must already count as a different pattern.
  b.nPattFlags2 ^= 1u << 30;
  EXPECT_TRUE(IsSpdPattDiff(&a, &b));
  EXPECT_EQ(CalcAccFromDist(10.0, 2.0, 40.0), 10.0);
  // A second argument close to zero gives exactly 0 instead of a huge rate.
  EXPECT_EQ(CalcAccFromDist(10.0, 5e-8, 40.0), 0.0);
}

}  // namespace
