// Axis motion records and the motion tick, on the default network (axes 0,
// 1 and 2 mapped).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/PtStream.h"
#include "firmware/motion_support.h"

namespace {

using namespace mottest;

class CycleTest : public MotionTest {
 protected:
  // A position-time step of one cycle from p to q, so that the axis moves
  // from p to q inside the next tick.
  void OneCycleStep(std::uint16_t a, double p, double q) {
    Sx_SetPosition(a, 0, p, true);
    g_ptmChannel[0].nPtmFlags = PTMF_OPEN;
    TMotAxis& x = g_motAxis[a];
    x.nPtmChannel = 0;
    x.OwnMotSeg.nSegKind = SEG_KIND_PT;
    x.OwnMotSeg.nSegFlags |= SEGF_ABSOLUTE;
    x.OwnMotSeg.fMoveParam = q;
    MotSeg_SetPtStep(&x.OwnMotSeg, TPtStep{q - p, 1, 0});
    Sx_ActivateMotSeg(&x);
    x.nMotType = MOT_TYPE_PT;
  }
};

TEST_F(CycleTest, ResetValues) {
  for (std::uint16_t a : {0, 1, 63}) {
    SCOPED_TRACE(a);
    const TMotAxis& x = g_motAxis[a];
    const TAxisSetup& s = g_axisSetup[a];
    EXPECT_EQ(x.nAxis, a);
    EXPECT_EQ(x.fCorrVelRatio, 0.949999988079071);
    EXPECT_EQ(x.nMoveDir, 1);
    EXPECT_EQ(x.nLmChannel, 255);
    EXPECT_EQ(x.nPtmChannel, 255);
    EXPECT_EQ(x.fGearRatio, 1.0f);
    EXPECT_EQ(x.nMotFlags, MAF_IDLE);
    EXPECT_EQ(x.pCurMotSeg, &x.OwnMotSeg);
    EXPECT_EQ(x.OwnMotSeg.nSegFlags, SEGF_INACTIVE);
    EXPECT_EQ(s.fSpeedRatio, 1.0f);
    EXPECT_EQ(s.fMinAccTime, 0.02f);
    EXPECT_EQ(s.nMinTimeSpdThr, 1000u);
    EXPECT_EQ(s.fInPosWidth, 1.0);
    EXPECT_EQ(s.nInPosTimeoutMs, 5000u);
    EXPECT_EQ(s.nMioProp, 0x800u);
    EXPECT_EQ(MotAxis_GetMioProp(a), 0x800u);
    EXPECT_EQ(s.nRingDirMode, RING_DIR_SHORT);
    EXPECT_EQ(s.fRingRange, 100000.0);
    EXPECT_EQ(s.fSoftLimNeg, -999999995904.0);
    EXPECT_EQ(s.fSoftLimPos, 9999999827968.0);
    EXPECT_EQ(s.nStartCondAxis, a == 0 ? 1 : 0);
    EXPECT_EQ(s.SdCfg.nSdFlags, 0x2u);
    EXPECT_EQ(s.SdCfg.fSdSpeed, 1000.0);
    EXPECT_EQ(s.nPermBypass, 0);
    EXPECT_EQ(s.fCfgValue, 1000.0);
    EXPECT_FALSE(IsSpdPattDiff(&s.DefSpdPatt, &s.AuxSpdPatt));
    EXPECT_EQ(s.DefSpdPatt.fWorkSpd, 100000.0);
  }
}

TEST_F(CycleTest, ActiveAxesAreTheMappedOnes) {
  std::uint16_t aAxes[MOT_MAX_AXES];
  ASSERT_EQ(MotAxis_GetActiveAxes(aAxes), 3u);
  EXPECT_EQ(aAxes[0], 0);
  EXPECT_EQ(aAxes[2], 2);
  g_servoAxes[40].nAxisFlags |= AXF_MAPPED;
  EXPECT_EQ(MotAxis_BuildActiveAxisList(), 4u);
  MotAxis_GetActiveAxes(aAxes);
  EXPECT_EQ(aAxes[3], 40);
}

TEST_F(CycleTest, NothingHappensBeforeTheReset) {
  ASSERT_TRUE(Sx_MoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, 100.0, false));
  std::atomic_ref<std::uint8_t>(g_motFwReady).store(0);
  RunCycles(10);
  EXPECT_EQ(Axis().fCmdPos, 0.0);
  EXPECT_EQ(ProfSectList_SectAt(&Axis().OwnMotSeg.ProfSects, 0)->nDoneCycles, 0);
}

TEST_F(CycleTest, AxesOffTheMapAreNotMoved) {
  const std::uint16_t a = 9;
  ASSERT_TRUE(Sx_MoveStart(a, &g_axisSetup[a].DefSpdPatt, 100.0, false));
  RunCycles(50);
  EXPECT_EQ(g_motAxis[a].fCmdPos, 0.0);
  g_servoAxes[a].nAxisFlags |= AXF_MAPPED;  // once it joins the list, it moves
  MotAxis_BuildActiveAxisList();
  RunCycles(50);
  EXPECT_GT(g_motAxis[a].fCmdPos, 0.0);
}

// A slave moves by its master's change of this cycle times the gear ratio;
// a held master or a change below 1e-7 moves nothing.
TEST_F(CycleTest, SlavesFollowTheirMaster) {
  struct TCase {
    const char* name;
    double fMasterStep;
    bool bMasterHeld;
    double fSlaveMoves;
  };
  const TCase aCases[] = {
      {"ratio -0.5", 10.0, false, -5.0}, {"tiny step", 5e-8, false, 0.0}, {"held master", 10.0, true, 0.0}};
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    TMotAxis& m = g_motAxis[0];
    TMotAxis& s = g_motAxis[1];
    Sx_SetPosition(0, 0, 100.0, true);
    s.nMasterAxis = 0;
    s.fGearRatio = -0.5f;
    s.fMasterPos = 100.0;
    s.fCmdPos = 7.0;
    s.nMotType = MOT_TYPE_SLAVE;
    OneCycleStep(0, 100.0, 100.0 + c.fMasterStep);
    if (c.bMasterHeld) m.nMotFlags |= MAF_HELD;
    RunCycles(1);
    EXPECT_DOUBLE_EQ(s.fCmdPos, 7.0 + c.fSlaveMoves);
    EXPECT_EQ((s.nMotFlags & MAF_NO_NEW_POS) != 0, c.fSlaveMoves == 0.0);
    EXPECT_EQ(Sx_GetMotState(1), MOT_STATE_SLAVE);
    m.nMotFlags &= ~MAF_HELD;
    Sx_MotionDone(&m);
  }
}

// A jump of the command position across the 32-bit pulse range counts as
// continued motion.
TEST_F(CycleTest, DirectionOfMotion) {
  struct TCase {
    double p, q;
    int nDir;
  };
  const TCase aCases[] = {{2.1e9, -2.1e9, 1}, {-2.1e9, 2.1e9, -1}, {1.9e9, -2.1e9, -1},
                          {5.0, 3.0, -1},     {3.0, 5.0, 1},       {4.0, 4.0, 0}};
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.p << " -> " << c.q);
    OneCycleStep(kAxis, c.p, c.q);
    RunCycles(1);
    EXPECT_EQ(Axis().fCmdPos, c.q);
    EXPECT_EQ(Axis().nMoveDir, c.nDir);
  }
}

// Start condition type 5 compares the reference axis's command position;
// comparisons 2 and 3 behave as 0 and 1, an unknown one changes nothing.
TEST_F(CycleTest, PositionStartCondition) {
  struct TCase {
    std::uint8_t nCmp;
    double fRefPos;
    bool bWaits;
  };
  const TCase aCases[] = {{0, 10.0, true},  {0, 10.5, false}, {2, 10.0, true}, {2, 10.5, false},
                          {1, 10.0, false}, {1, 9.5, true},   {3, 10.0, false}, {3, 9.5, true},
                          {4, 10.5, false}, {5, 10.5, true},  {5, 9.5, false}};
  TAxisSetup& s = g_axisSetup[1];
  s.bStartCondEnable = 1;
  s.nStartCondAxis = 0;
  s.nStartCondType = START_COND_POSITION;
  s.fStartCondPos = 10.0;
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << "comparison " << int(c.nCmp) << " at " << c.fRefPos);
    s.nStartCondCmp = c.nCmp;
    // The reference moves by half a unit into its position (direction +1 up, -1 down).
    OneCycleStep(0, c.fRefPos + (c.nCmp == 5 ? 0.5 : -0.5), c.fRefPos);
    RunCycles(1);
    EXPECT_EQ((g_motAxis[1].nMotFlags & MAF_START_WAIT) != 0, c.bWaits);
  }
  s.nStartCondCmp = 6;
  g_motAxis[1].nMotFlags |= MAF_START_WAIT;
  RunCycles(1);
  EXPECT_NE(g_motAxis[1].nMotFlags & MAF_START_WAIT, 0u);
}

// A move started on a waiting axis waits (state 14) until its condition is
// met; a one-shot condition then switches itself off.
TEST_F(CycleTest, MovesWaitForTheirStartCondition) {
  TAxisSetup& s = g_axisSetup[1];
  s.bStartCondEnable = 1;
  s.bStartCondOnce = 1;
  s.nStartCondAxis = 0;
  s.nStartCondType = START_COND_REF_BUSY;
  ASSERT_TRUE(Sx_MoveStart(1, &s.DefSpdPatt, 50.0, false));
  RunCycles(20);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
  EXPECT_EQ(Sx_GetMotState(1), MOT_STATE_WAIT);
  EXPECT_FALSE(Sx_IsBusy(1));
  ASSERT_TRUE(Sx_MoveStart(0, &g_axisSetup[0].DefSpdPatt, 5000.0, false));
  RunCycles(3);
  EXPECT_EQ(s.bStartCondEnable, 0);
  const TTrace t = RunUntilIdle(1, 2000);
  EXPECT_TRUE(t.bEnded);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 50.0);
}

TEST_F(CycleTest, RingModulo) {
  g_axisSetup[2].fRingRange = 360.0;
  struct TCase {
    std::int64_t p;
    std::int32_t r;
  };
  for (const TCase c : {TCase{-360, 0}, TCase{0, 0}, TCase{360, 0}, TCase{-1, 359}, TCase{725, 5}, TCase{-725, 355},
                        TCase{INT64_MIN, 352}}) {
    EXPECT_EQ(Sx_RingPosModulo(2, c.p), c.r) << c.p;
  }
  g_axisSetup[2].fRingRange = 0.0;
  EXPECT_EQ(Sx_RingPosModulo(2, 123), 0);
  std::int32_t nErr = 0;
  EXPECT_EQ(Sx_RingPosModulo(64, 5, &nErr), 0);
  EXPECT_EQ(nErr, ERR_INVALID_AXIS);
}

// A latched error freezes the axis at its cycle-start position; during a
// decelerating stop it keeps moving.
TEST_F(CycleTest, LatchedErrorFreezesTheAxis) {
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, 1, 0));
  RunCycles(100);
  const double fHere = Axis().fCmdPos;
  Axis().nLatchedErr = ERR_LIMIT_INPUT_POS;
  RunCycles(20);
  EXPECT_EQ(Axis().fCmdPos, fHere);
  EXPECT_EQ(Axis().fCmdVel, 0.0);
  Axis().nMotFlags |= MAF_STOPPING;
  RunCycles(1);
  EXPECT_GT(Axis().fCmdPos, fHere);
}

// The command position goes to the drive every cycle of a motion and once
// more in the first idle cycle, then no more (unless a 2-D compensation grid
// may depend on another axis).
TEST_F(CycleTest, FinalPositionIsOutputOnce) {
  constexpr std::int32_t kMark = 77;  // a counter-turn value no output of these positions writes
  TServoAxis& drive = g_servoAxes[kAxis];
  ASSERT_TRUE(Sx_MoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, 2000.0, false));
  RunCycles(5);
  drive.nCmdTurns = kMark;
  RunCycles(1);
  EXPECT_EQ(drive.nCmdTurns, 0);  // output while moving
  RunUntilIdle(kAxis, 10000);
  drive.nCmdTurns = kMark;
  RunCycles(5);
  EXPECT_EQ(drive.nCmdTurns, kMark);  // idle: nothing more
  drive.bComp2DEnabled = 1;
  RunCycles(1);
  EXPECT_EQ(drive.nCmdTurns, 0);
}

TEST_F(CycleTest, InstallingASegmentReleasesTheOldSections) {
  EXPECT_FALSE(Sx_InstallMotSeg(&Axis(), nullptr));
  std::int32_t nErr = 0;
  EXPECT_FALSE(Sx_InstallMotSeg(&Axis(), nullptr, &nErr));
  EXPECT_EQ(nErr, ERR_NULL_OBJECT);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, 500.0, false));
  RunUntilIdle(kAxis, 10000);
  const std::int32_t nOld = List_GetCount(&Axis().OwnMotSeg.ProfSects.SectList);
  ASSERT_GT(nOld, 0);
  // A segment planned elsewhere (as a queued list-motion step is) installed
  // inside the tick: the finished sections wait in the spare slot.
  TMotSeg other{};
  ProfSectList_Init(&other.ProfSects);
  other.nSegFlags = SEGF_INACTIVE;
  other.nSegKind = SEG_KIND_POSITION;
  other.fMoveParam = 10.0;
  ASSERT_TRUE(MotSeg_AddConstVelSect(&other, 1000.0, 1, 0.01));
  std::atomic_ref<std::uint8_t>(g_inMotCycle).store(1);
  ASSERT_TRUE(Sx_InstallMotSeg(&Axis(), &other));
  std::atomic_ref<std::uint8_t>(g_inMotCycle).store(0);
  EXPECT_EQ(List_GetCount(&Axis().SpareMotSeg.ProfSects.SectList), nOld);
  EXPECT_EQ(List_GetCount(&Axis().OwnMotSeg.ProfSects.SectList), 1);
  Axis().nMotType = MOT_TYPE_PROFILE;
  RunUntilIdle(kAxis, 100);
  EXPECT_DOUBLE_EQ(Axis().fCmdPos, 510.0);
  // A held axis is left alone; then everything finished is freed.
  Axis().nMotFlags |= MAF_HELD;
  MotAxis_ReleaseFinishedSects();
  EXPECT_EQ(List_GetCount(&Axis().SpareMotSeg.ProfSects.SectList), nOld);
  Axis().nMotFlags &= ~MAF_HELD;
  MotAxis_ReleaseFinishedSects();
  EXPECT_EQ(List_GetCount(&Axis().SpareMotSeg.ProfSects.SectList), 0);
  EXPECT_EQ(List_GetCount(&Axis().OwnMotSeg.ProfSects.SectList), 0);
}

TEST_F(CycleTest, PostMotionHoldMarksTheAxis) {
  g_axisSetup[kAxis].bPostMotHold = 1;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, 100.0, false));
  RunUntilIdle(kAxis, 10000);
  RunCycles(1);
  EXPECT_EQ(Axis().nPostMotFlags & POSTMOT_TURNED_IDLE, POSTMOT_TURNED_IDLE);
  EXPECT_EQ(Sx_GetMotState(kAxis), MOT_STATE_POST_HOLD);
  EXPECT_FALSE(Sx_IsBusy(kAxis));
  // With bit 2 set the tick does not mark it.
  Axis().nPostMotFlags = POSTMOT_SUPPRESS;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, 100.0, false));
  RunUntilIdle(kAxis, 10000);
  RunCycles(1);
  EXPECT_EQ(Axis().nPostMotFlags, POSTMOT_SUPPRESS);
}

TEST_F(CycleTest, CommandRingFreeSlots) {
  struct TCase {
    std::int32_t wr, rd;
    std::uint16_t nFree;
  };
  for (const TCase c : {TCase{0, 0, 2}, TCase{1, 0, 1}, TCase{2, 0, 0}, TCase{0, 1999, 1}, TCase{5, 3, 0}}) {
    Axis().nCmdRingWr = c.wr;
    Axis().nCmdRingRd = c.rd;
    EXPECT_EQ(Sx_GetCmdRingFree(&Axis()), c.nFree) << c.wr << "/" << c.rd;
  }
  Sx_ResetCmdRing(&Axis());
  EXPECT_EQ(Sx_GetCmdRingFree(&Axis()), 2);
}

TEST_F(CycleTest, ReservedBlockRoundTrip) {
  SetAxisCfgBlock320(3, 1, 1.5, -2.5, 7);
  double a = 0.0;
  double b = 0.0;
  std::int16_t c = 0;
  EXPECT_TRUE(GetAxisCfgBlock320(3, &a, &b, &c));
  EXPECT_EQ(a, 1.5);
  EXPECT_EQ(b, -2.5);
  EXPECT_EQ(c, 7);
  SetAxisCfgBlock320(3, 0, 0.0, 0.0, 0);
  EXPECT_FALSE(GetAxisCfgBlock320(3, &a, &b, &c));
  EXPECT_FALSE(GetAxisCfgBlock320(64, &a, &b, &c));
}

// Resetting again frees what the axes held and restores every record.
TEST_F(CycleTest, ResetAgainStartsAfresh) {
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &g_axisSetup[kAxis].DefSpdPatt, -1, 0));
  RunCycles(50);
  MotFw_Reset();
  EXPECT_EQ(Axis().fCmdPos, 0.0);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
  EXPECT_EQ(ProfSectList_Head(&Axis().OwnMotSeg.ProfSects), nullptr);
  EXPECT_EQ(std::atomic_ref<std::uint8_t>(g_motFwReady).load(), 1);
}

}  // namespace
