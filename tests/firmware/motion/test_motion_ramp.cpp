// Ramp distances and the reachable working velocity of short moves.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "firmware/motion/RampCalc.h"
#include "firmware/motion_support.h"

namespace {

using namespace mottest;

class RampTest : public MotionTest {};

TEST_F(RampTest, SpeedChangeDistances) {
  const TSpdPatt trap = Trapezoid(100000.0, 400000.0, 200000.0);
  EXPECT_EQ(CalcSpeedChangeDist(500.0, 500.00000005, &trap, 500.0), 0.0);
  // 0 -> 100000 at 400000: 250 cycles of 1 ms, 12500 units.
  EXPECT_NEAR(CalcSpeedChangeDist(0.0, 100000.0, &trap, 0.0), 12500.0, 1e-6);
  // The way down uses the deceleration: 100000 -> 0 at 200000 covers 25000.
  EXPECT_NEAR(CalcSpeedChangeDist(100000.0, 0.0, &trap, 100000.0), 25000.0, 1e-6);
  // Measured from a velocity inside the ramp: only the rest of the ramp.
  EXPECT_NEAR(CalcSpeedChangeDist(0.0, 100000.0, &trap, 60000.0), (1e10 - 3.6e9) / 800000.0, 1e-6);
  // An S-curve ramp measures the sections it builds.
  const TSpdPatt s = DefaultPatt();
  TMotSeg seg{};
  ProfSectList_Init(&seg.ProfSects);
  const double fBuilt = MotSeg_AppendAccelSects(&seg, &s, 1);
  ProfSectList_Clear(&seg.ProfSects);
  EXPECT_NEAR(CalcSpeedChangeDist(0.0, 100000.0, &s, 0.0), fBuilt, 1e-9);
  EXPECT_EQ(CalcAccelDistFromVel(&s, 100000.0), 0.0);  // already there
}

// Random trapezoid and S-curve patterns: the distance still needed from a
// velocity inside a ramp is the continuous v^2 difference over twice the
// (mean) rate, within the travel of two cycles: the section's cycle count is
// rounded and the starting cycle is truncated.
TEST_F(RampTest, DistancesFromAVelocityFollowThePhysics) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double T = Mot_CyclePeriod();
  for (int i = 0; i < 300; ++i) {
    const double fWork = 2000.0 + 200000.0 * u(rng);
    const double fAcc = 20000.0 + 1000000.0 * u(rng);
    const double fDec = 20000.0 + 1000000.0 * u(rng);
    const bool bTrap = u(rng) < 0.5;
    TSpdPatt p = bTrap ? Trapezoid(fWork, fAcc, fDec) : SCurve(SCURVE_SHARE_MEAN, fWork, fAcc, fDec);
    const double v = bTrap ? fWork * u(rng) : 0.0;  // S-curve: the whole ramp (its mean rate holds overall)
    SCOPED_TRACE(Describe(p, 0.0));
    const double fUp = CalcAccelDistFromVel(&p, v);
    const double vDown = fWork - v;
    const double fDown = CalcDecelDistFromVel(&p, vDown);
    EXPECT_NEAR(fUp, (fWork * fWork - v * v) / (2.0 * fAcc), 2.0 * fWork * T + fAcc * T * T);
    EXPECT_NEAR(fDown, vDown * vDown / (2.0 * fDec), 2.0 * fWork * T + fDec * T * T);
  }
}

TEST_F(RampTest, ReachableVelocityEdgeCases) {
  struct TCase {
    const char* name;
    TSpdPatt patt;
    double fDistance;
    double fFloor;
    bool bResult;
    double fExpected;
  };
  TSpdPatt aboveWork = Trapezoid(1000.0, 400000.0, 400000.0);
  aboveWork.fStartSpd = 2000.0;
  TSpdPatt noProfile = Trapezoid(1000.0, 400000.0, 400000.0);
  noProfile.nPattFlags &= ~SPF_PROF_MODE_MASK;
  const TCase aCases[] = {
      {"zero distance", Trapezoid(100000.0, 400000.0, 400000.0), 0.0, 123.0, false, 123.0},
      {"long enough", Trapezoid(100000.0, 400000.0, 400000.0), 30000.0, 0.0, false, 100000.0},
      // sqrt(400000 x 1000) x 0.95
      {"short trapezoid", Trapezoid(100000.0, 400000.0, 400000.0), 1000.0, 0.0, true, 19000.0},
      {"short trapezoid, floor", Trapezoid(100000.0, 400000.0, 400000.0), 1000.0, 25000.0, true, 25000.0},
      {"start above work", aboveWork, 5.0, 0.0, true, 1000.0},
      {"no profile", noProfile, 5.0, 0.0, true, 1000.0},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    TSpdPatt p = c.patt;
    double fVel = -1.0;
    EXPECT_EQ(CalcCorrVel(&Axis(), c.fDistance, &p, c.fFloor, AXIS_DEF_CORR_VEL_RATIO, &fVel), c.bResult);
    EXPECT_NEAR(fVel, c.fExpected, c.fExpected * 1e-6);
    EXPECT_FALSE(IsSpdPattDiff(&p, &c.patt));
  }
}

// A lowered velocity fits: ramps built up to it and down from it take at
// most the share of the move the ratio allows (plus the rounding of a cycle
// per phase), and it never exceeds the working velocity.
TEST_F(RampTest, LoweredVelocityFitsTheMove) {
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double T = Mot_CyclePeriod();
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t nKind = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 2)(rng));
    const double fWork = 5000.0 + 200000.0 * u(rng);
    TSpdPatt p = (nKind == 0) ? Trapezoid(fWork, 50000.0 + 1e6 * u(rng), 50000.0 + 1e6 * u(rng))
                              : SCurve(nKind - 1, fWork, 50000.0 + 1e6 * u(rng), 50000.0 + 1e6 * u(rng));
    const double d = 10.0 + 20000.0 * u(rng);
    SCOPED_TRACE(Describe(p, d));
    TSpdPatt q = p;
    double v = 0.0;
    const bool bLowered = CalcCorrVel(&Axis(), d, &q, 0.0, AXIS_DEF_CORR_VEL_RATIO, &v);
    EXPECT_LE(v, fWork);
    if (!bLowered) {
      EXPECT_EQ(v, fWork);
      continue;
    }
    const double fRamps = CalcSpeedChangeDist(0.0, v, &p, 0.0) + CalcSpeedChangeDist(v, 0.0, &p, v);
    EXPECT_LE(fRamps, d * AXIS_DEF_CORR_VEL_RATIO + 6.0 * v * T);
    EXPECT_GT(v, 0.0);
  }
}

// S-curve types 2 and 3 lower the rates of the pattern handed in, and never
// answer less than 100 pulses/s in units of the axis (100 for an unmapped one).
TEST_F(RampTest, TimeAndJerkShapesLowerTheRatesDownToAFloor) {
  struct TCase {
    std::uint32_t nType;
    std::uint16_t nAxis;
    double fVelScale;
    double fFloor;
  };
  const TCase aCases[] = {{SCURVE_TIMES, 0, 1.0, 100.0},
                          {SCURVE_TIMES, 1, 10.0, 10.0},
                          {SCURVE_JERKS, 2, 4.0, 25.0},
                          {SCURVE_JERKS, 7, 10.0, 100.0}};  // axis 7 is not mapped
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.nType << " axis " << c.nAxis);
    g_servoAxes[c.nAxis].fVelScale = c.fVelScale;
    TSpdPatt p = SCurve(c.nType, 100000.0, 400000.0, 300000.0);
    if (c.nType == SCURVE_TIMES) {
      p.fAccJerkParam1 = p.fAccJerkParam2 = p.fDecJerkParam1 = p.fDecJerkParam2 = 0.05;
    } else {
      p.fAccJerkParam1 = p.fAccJerkParam2 = 8e6;
      p.fDecJerkParam1 = p.fDecJerkParam2 = 6e6;
    }
    // A short move: both rates are lowered.
    TSpdPatt q = p;
    double v = 0.0;
    EXPECT_TRUE(CalcCorrVel(&g_motAxis[c.nAxis], 50.0, &q, 0.0, AXIS_DEF_CORR_VEL_RATIO, &v));
    EXPECT_LT(q.fAcc, p.fAcc);
    EXPECT_LT(q.fDec, p.fDec);
    EXPECT_GE(v, c.fFloor);
    // A tiny move: the floor.
    q = p;
    EXPECT_TRUE(CalcCorrVel(&g_motAxis[c.nAxis], 1e-3, &q, 0.0, AXIS_DEF_CORR_VEL_RATIO, &v));
    EXPECT_DOUBLE_EQ(v, c.fFloor);
    EXPECT_GE(q.fAcc, 0.0);
    EXPECT_GE(q.fDec, 0.0);
  }
}

TEST_F(RampTest, DualRatePatternsSplitAtTheSwitchVelocity) {
  TSpdPatt p = Trapezoid(100000.0, 400000.0, 400000.0);
  p.nPattFlags |= SPF_DUAL_ACC | SPF_DUAL_DEC;
  p.fAccSwitchSpd = p.fDecSwitchSpd = 40000.0;
  p.fAcc2 = p.fDec2 = 100000.0;
  // Too short to pass the switch velocity (the ramps to 40000 take 4000):
  // the unchanged pattern decides.
  for (double d : {1000.0, 3900.0}) {
    TSpdPatt a = p;
    TSpdPatt b = p;
    double vDual = 0.0;
    double vPlain = 0.0;
    const bool bDual = CalcCorrVelDual(&Axis(), d, &a, 0.0, AXIS_DEF_CORR_VEL_RATIO, &vDual);
    const bool bPlain = CalcCorrVel(&Axis(), d, &b, 0.0, AXIS_DEF_CORR_VEL_RATIO, &vPlain);
    EXPECT_EQ(bDual, bPlain) << d;
    EXPECT_EQ(vDual, vPlain) << d;
  }
  // Longer: the part above the switch velocity is planned with the second rates.
  TSpdPatt a = p;
  double v = 0.0;
  EXPECT_TRUE(CalcCorrVelDual(&Axis(), 10000.0, &a, 0.0, AXIS_DEF_CORR_VEL_RATIO, &v));
  // 6000 units left above 40000 with 100000 units/s^2 each way (0.95 kept):
  // sqrt(1.6e9 + 100000 x 6000) x 0.95, but never below the switch velocity.
  EXPECT_NEAR(v, std::max(40000.0, std::sqrt(1.6e9 + 1e5 * 6000.0) * 0.95), 1.0);
  EXPECT_FALSE(IsSpdPattDiff(&a, &p));  // the second rates are used on a copy
}

}  // namespace
