// Moves that once made the axis jump, crawl or overshoot: each must end on
// (or, stopped, short of) its target, within a few times its natural time,
// never against its travel and without a velocity step a drive would feel.
#include <gtest/gtest.h>

#include <cmath>

#include "firmware/ecat/ServoAxis.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/motion_support.h"

namespace {

using namespace mottest;

// Largest velocity change from one cycle to the next, the first cycle of the
// trace left out (a move with a start velocity starts with it).
double LargestStep(const TTrace& t, double T) {
  double fMax = 0.0;
  for (std::size_t i = 2; i < t.aPos.size(); ++i) {
    const double v0 = (t.aPos[i - 1] - t.aPos[i - 2]) / T;
    const double v1 = (t.aPos[i] - t.aPos[i - 1]) / T;
    fMax = std::max(fMax, std::fabs(v1 - v0));
  }
  return fMax;
}

double LastVelocity(const TTrace& t, double T) {
  const std::size_t n = t.aPos.size();
  return (n < 2) ? 0.0 : std::fabs(t.aPos[n - 1] - t.aPos[n - 2]) / T;
}

class SmoothMoveTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    g_axisSetup[kAxis].fMinAccTime = 0.0f;
    g_axisSetup[kAxis].fMinDecTime = 0.0f;
  }
};

TSpdPatt Times(double fWork, double fRate, double j1, double j2, double j3, double j4) {
  TSpdPatt p = SCurve(SCURVE_TIMES, fWork, fRate, fRate);
  p.fAccJerkParam1 = j1;
  p.fAccJerkParam2 = j2;
  p.fDecJerkParam1 = j3;
  p.fDecJerkParam2 = j4;
  return p;
}

// S-curve type 2 from a start velocity over a tiny distance: the rates
// lowered for the short move are not kept while the velocity is raised back
// to the start velocity (that took 37,469 cycles for 0.01 units).
TEST_F(SmoothMoveTest, ShortTimedMoveFromAStartVelocityTakesFewCycles) {
  TSpdPatt p = Times(100000.0, 2000.0, 0.02, 0.02, 0.02, 0.02);
  p.fStartSpd = 500.0;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 0.01, false));
  const TTrace t = RunUntilIdle(kAxis, 1000);
  EXPECT_TRUE(t.bEnded);
  EXPECT_LE(t.Cycles(), 2u);
  EXPECT_EQ(Axis().fCmdPos, 0.01);
}

// A speed change 20 cycles before the end of a type-2 move: the re-plan
// keeps its deceleration to what is left (it stretched to 154 cycles).
TEST_F(SmoothMoveTest, LateSpeedChangeOfATimedMoveEndsSoon) {
  const double T = Mot_CyclePeriod();
  TSpdPatt p = Times(2000.0, 20000.0, 0.02, 0.02, 0.02, 0.02);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 500.0, false));
  const TTrace whole = RunUntilIdle(kAxis, 100000);
  ASSERT_TRUE(whole.bEnded);
  Sx_SetPosition(kAxis, 0, 0.0, true);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 500.0, false));
  RunCycles(whole.Cycles() - 20);
  TSpdPatt q = p;
  q.fWorkSpd = 1500.0;
  ASSERT_TRUE(Sx_ChangeSpeed(kAxis, &q));
  const TTrace t = RunUntilIdle(kAxis, 100000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, 500.0);
  EXPECT_LE(t.Cycles(), 40u);
  EXPECT_LE(LargestStep(t, T), 2.0 * 20000.0 * T);
}

// S-curve types 2 and 3 from rest over tiny distances below the velocity
// floor: no ramps at rates lowered to nothing (that took 9.3 hours).
TEST_F(SmoothMoveTest, TinyMovesOfTimedAndJerkShapesEndAtOnce) {
  for (const std::uint32_t nType : {SCURVE_TIMES, SCURVE_JERKS}) {
    SCOPED_TRACE(nType);
    TSpdPatt p = Times(50.0, 2000.0, 0.02, 0.02, 0.02, 0.02);
    if (nType == SCURVE_JERKS) p = SCurve(SCURVE_JERKS, 50.0, 2000.0, 2000.0);
    if (nType == SCURVE_JERKS) p.fAccJerkParam1 = p.fAccJerkParam2 = p.fDecJerkParam1 = p.fDecJerkParam2 = 1e5;
    const double fStart = Axis().fCmdPos;
    ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 7e-5, false));
    const TTrace t = RunUntilIdle(kAxis, 100000);
    EXPECT_TRUE(t.bEnded);
    EXPECT_LE(t.Cycles(), 3u);  // 7e-5 units at the floor of 100 units/s: under a cycle
    EXPECT_EQ(Axis().fCmdPos, fStart + 7e-5);
  }
}

// A last deceleration section run in whole cycles stops where its velocity
// reaches zero instead of running the rest of the cycle backwards.
TEST_F(SmoothMoveTest, ARampNeverRunsPastStandstill) {
  TMotSeg& seg = Axis().OwnMotSeg;
  ProfSectList_Clear(&seg.ProfSects);
  TProfSect* s = ProfSectList_NewSect(&seg.ProfSects);
  ASSERT_NE(s, nullptr);
  s->nSectType = SECT_S_DEC1;
  s->fStartSpd = 10.0;
  s->fJerk = -1e8;  // the velocity reaches zero after 0.447 ms of the 1 ms cycle
  s->nCycles = 1;
  s->nDir = 1;
  seg.nSegKind = SEG_KIND_VELOCITY;
  seg.nSegFlags = SEGF_INACTIVE;
  Axis().pCurMotSeg = &seg;
  Axis().nMotType = MOT_TYPE_PROFILE;
  RunCycles(1);
  const double t0 = std::sqrt(2.0 * 10.0 / 1e8);
  EXPECT_NEAR(Axis().fCmdPos, 10.0 * t0 - 1e8 * t0 * t0 * t0 / 6.0, 1e-12);
  EXPECT_GT(Axis().fCmdPos, 0.0);
}

// A speed change to a working velocity of 0 is refused and leaves the move
// as it was; to a tiny one it slows the move down, never speeding it up.
TEST_F(SmoothMoveTest, SpeedChangeToNoVelocityIsRefused) {
  const double T = Mot_CyclePeriod();
  const TSpdPatt p = Trapezoid(1000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 100.0, false));
  RunCycles(30);
  TSpdPatt q = p;
  q.fWorkSpd = 0.0;
  std::int32_t nErr = 0;
  EXPECT_FALSE(Sx_ChangeSpeed(kAxis, &q, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_EQ(Axis().OwnMotSeg.SpdPatt.fWorkSpd, 1000.0);
  q.fWorkSpd = 1e-3;
  ASSERT_TRUE(Sx_ChangeSpeed(kAxis, &q, &nErr));
  const TTrace t = RunUntilIdle(kAxis, 200);
  EXPECT_LE(Measure(t, T, 1000.0).fMaxVel, 1000.0 + 100000.0 * T);
  EXPECT_LE(LargestStep(t, T), 1.5 * 100000.0 * T);
}

// The default trapezoid over 10 units with the minimum ramp times: the
// stretched ramps are taken into the reachable velocity, so the move slows
// down before its target (it used to arrive at 975 units/s).
TEST_F(SmoothMoveTest, ShortMoveWithMinimumRampTimesSlowsDownBeforeItsTarget) {
  g_axisSetup[kAxis].fMinAccTime = 0.02f;
  g_axisSetup[kAxis].fMinDecTime = 0.02f;
  g_servoAxes[kAxis].fVelScale = 10.0;  // 100 pulses/s is 10 units/s
  const double T = Mot_CyclePeriod();
  const TSpdPatt p = Trapezoid(SPD_DEF_WORK_SPD, SPD_DEF_RATE, SPD_DEF_RATE);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 10.0, false));
  const TTrace t = RunUntilIdle(kAxis, 1000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, 10.0);
  EXPECT_LE(LastVelocity(t, T), 1.5 * SPD_DEF_RATE * T);
  EXPECT_LE(LargestStep(t, T), 1.5 * SPD_DEF_RATE * T);
}

// A dual-rate trapezoid: both stages of the deceleration count in its
// distance, so the constant stage ends in time and nothing creeps.
TEST_F(SmoothMoveTest, DualRateTrapezoidNeitherCreepsNorJumps) {
  const double T = Mot_CyclePeriod();
  TSpdPatt p = Trapezoid(1000.0, 2000.0, 50.0);
  p.nPattFlags |= SPF_DUAL_ACC | SPF_DUAL_DEC;
  p.fAccSwitchSpd = 500.0;
  p.fDecSwitchSpd = 500.0;
  p.fAcc2 = 1000.0;
  p.fDec2 = 1000.0;
  // 0 -> 500 at 2000 and 500 -> 1000 at 1000: 0.75 s over 437.5 units;
  // 1000 -> 500 at 1000 and 500 -> 0 at 50: 10.5 s over 2875 units; the rest
  // at 1000 units/s.
  const double tNatural = 0.75 + 10.5 + (20000.0 - 437.5 - 2875.0) / 1000.0;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 20000.0, false));
  const TTrace t = RunUntilIdle(kAxis, 200000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, 20000.0);
  EXPECT_LE(static_cast<double>(t.Cycles()) * T, tNatural * 1.05);
  EXPECT_LE(LargestStep(t, T), 1.5 * 2000.0 * T);
  EXPECT_LE(LastVelocity(t, T), 1.5 * 50.0 * T + 1e-9);
}

// A trapezoid velocity move that starts above its working velocity slows
// down to it (it used to speed up to 149.75 units/s and then drop to 50).
TEST_F(SmoothMoveTest, VelocityMoveFromAboveItsWorkingVelocitySlowsDown) {
  const double T = Mot_CyclePeriod();
  TSpdPatt p = Trapezoid(50.0, 1000.0, 1000.0);
  p.fStartSpd = 100.0;
  ASSERT_TRUE(Sx_VMoveStart(kAxis, &p, 1, 0));
  double fPrev = Axis().fCmdPos;
  double vPrev = 100.0;
  for (int i = 0; i < 200; ++i) {
    RunCycles(1);
    const double v = (Axis().fCmdPos - fPrev) / T;
    EXPECT_LE(v, vPrev + 1e-9) << "cycle " << i;
    EXPECT_GE(v, 50.0 - 1e-9) << "cycle " << i;
    fPrev = Axis().fCmdPos;
    vPrev = v;
  }
  EXPECT_NEAR(vPrev, 50.0, 1e-9);
}

// An S-curve type-2 move stopped with deceleration in its 28th cycle: the
// stop fits the distance left instead of running 305 units past the target
// and jumping back at 305,000 units/s.
TEST_F(SmoothMoveTest, StopNeverPassesTheTargetNorJumps) {
  g_servoAxes[kAxis].fVelScale = 0.1;
  const double T = Mot_CyclePeriod();
  TSpdPatt p = Times(1652.0, 1426.0, 0.094, 0.033, 0.051, 0.013);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, -101.4, false));
  RunCycles(27);
  const double v = Axis().fCmdVel;
  // At this scale the move runs at the floor of 100 pulses/s, 1000 units/s,
  // without ramps: 74 units before the target, stopping takes more than
  // the pattern's deceleration, and one constant deceleration does it.
  const double fRest = Axis().fCmdPos + 101.4;
  const double aNeed = v * v / (2.0 * fRest);
  ASSERT_GT(aNeed, 1426.0);
  ASSERT_TRUE(Sx_Stop(kAxis, false));
  const TTrace t = RunUntilIdle(kAxis, 100000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_GE(Axis().fCmdPos, -101.4);
  EXPECT_TRUE(Measure(t, T, v).bMonotonic);
  EXPECT_LE(LargestStep(t, T), 1.1 * aNeed * T);
  EXPECT_LE(LastVelocity(t, T), 1.1 * aNeed * T);
  // With the pattern's own scale the same stop decelerates at its own rates.
  g_servoAxes[kAxis].fVelScale = 1.0;
  Sx_SetPosition(kAxis, 0, 0.0, true);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, -101.4, false));
  RunCycles(27);
  const double v2 = Axis().fCmdVel;
  ASSERT_TRUE(Sx_Stop(kAxis, false));
  const TTrace t2 = RunUntilIdle(kAxis, 100000);
  ASSERT_TRUE(t2.bEnded);
  EXPECT_GE(Axis().fCmdPos, -101.4);
  EXPECT_TRUE(Measure(t2, T, v2).bMonotonic);
  EXPECT_LE(LargestStep(t2, T), 1.5 * 1426.0 * T);
  EXPECT_LE(LastVelocity(t2, T), 1.5 * 1426.0 * T);
}

// A target change behind a move that slows down from a start velocity above
// its working velocity: the first stage is no final deceleration, the move
// turns back once and ends on the new target.
TEST_F(SmoothMoveTest, TargetBehindDuringAFirstSlowDownTurnsBackOnce) {
  const double T = Mot_CyclePeriod();
  TSpdPatt p = Times(27.0, 2000.0, 0.03, 0.08, 0.0, 0.065);
  p.fDec = 250.0;
  p.fStartSpd = 30.0;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 6.34, false));
  RunCycles(84);
  ASSERT_TRUE(Sx_OverrideMoveTo(kAxis, -2.26));
  const TTrace t = RunUntilIdle(kAxis, 100000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, -2.26);
  int nTurns = 0;
  for (std::size_t k = 2; k < t.aPos.size(); ++k) {
    if ((t.aPos[k] - t.aPos[k - 1]) * (t.aPos[k - 1] - t.aPos[k - 2]) < 0.0) ++nTurns;
  }
  EXPECT_EQ(nTurns, 1);
  EXPECT_LE(LargestStep(t, T), 2.0 * 2000.0 * T);
}

}  // namespace
