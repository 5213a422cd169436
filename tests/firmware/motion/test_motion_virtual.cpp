// Moves of a virtual axis (the length of an interpolation path): no drive
// record and so no velocity scale. It lands on its target as smoothly as a
// real axis: its creep keeps to the pattern's rate, since 100 pulses/s means
// nothing in path units (on an arc it would be 100 rad/s).
#include <gtest/gtest.h>

#include <cmath>

#include "firmware/motion_support.h"

namespace {

using namespace mottest;

class VirtualAxisTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    InitVirtualAxis(&m_axis);
  }
  void TearDown() override {
    ProfSectList_Clear(&m_axis.OwnMotSeg.ProfSects);
    ProfSectList_Clear(&m_axis.SpareMotSeg.ProfSects);
    MotionTest::TearDown();
  }
  void Start(const TSpdPatt& p, double fTravel) {
    std::int32_t nErr = 1;
    ASSERT_TRUE(Sx_StartMove(&m_axis, &p, fTravel, false, &nErr)) << Describe(p, fTravel);
  }
  // Steps the started move until it ends (or nMaxCycles pass).
  TTrace Run(std::size_t nMaxCycles) {
    TTrace t;
    t.aPos.push_back(m_axis.fCmdPos);
    for (std::size_t i = 0; i < nMaxCycles; ++i) {
      Sx_StepProfile(&m_axis, nullptr, nullptr);
      t.aPos.push_back(m_axis.fCmdPos);
      if (m_axis.nMotType == MOT_TYPE_IDLE) {
        t.bEnded = true;
        break;
      }
    }
    return t;
  }
  TMotAxis m_axis{};
};

// The largest velocity change from one cycle to the next, coming to rest
// after the last step included; fStartVel is the velocity before the trace.
double LargestVelocityStep(const TTrace& t, double T, double fStartVel = 0.0) {
  double fPrev = fStartVel;
  double fJump = 0.0;
  for (std::size_t k = 1; k < t.aPos.size(); ++k) {
    const double v = (t.aPos[k] - t.aPos[k - 1]) / T;
    fJump = std::max(fJump, std::fabs(v - fPrev));
    fPrev = v;
  }
  return std::max(fJump, std::fabs(fPrev));
}

// One cycle of the pattern's rate, and a little for the rounding of a ramp
// into whole cycles.
constexpr double kRateCycles = 1.5;

class VirtualAxisCycleTest : public VirtualAxisTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(VirtualAxisCycleTest, LongRampTrapezoidEndsOnTargetWithoutAStep) {
  SetCycleUs(GetParam());
  const TSpdPatt p = Trapezoid(7.244, 22.70, 22.70);
  Start(p, 245.79);
  const TTrace t = Run(200000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_EQ(t.aPos.back(), 245.79);
  EXPECT_LE(LargestVelocityStep(t, Mot_CyclePeriod()), kRateCycles * p.fDec * Mot_CyclePeriod());
}

// A move left short of its target when its last section is used up (here
// 0.0287 units: the target moved on after the plan) creeps the rest with its
// pattern's rate instead of 100 units/s, and still ends on the target.
TEST_P(VirtualAxisCycleTest, CreepKeepsToThePatternsRate) {
  SetCycleUs(GetParam());
  const double T = Mot_CyclePeriod();
  const TSpdPatt p = Trapezoid(7.244, 22.70, 22.70);
  Start(p, 245.79);
  Sx_StepProfile(&m_axis, nullptr, nullptr);
  m_axis.pCurMotSeg->fTargetPos += 0.0287;
  const double fVel = m_axis.fCmdVel;
  TTrace t = Run(200000);
  ASSERT_TRUE(t.bEnded);
  EXPECT_EQ(t.aPos.back(), 245.79 + 0.0287);
  EXPECT_LE(LargestVelocityStep(t, T, fVel), kRateCycles * p.fDec * T);
  // Creeping 0.0287 at half the rate takes about 2 sqrt(2 d / a).
  const double tPlanned = 2.0 * 7.244 / 22.70 + (245.79 - 7.244 * 7.244 / 22.70) / 7.244;
  EXPECT_LE(static_cast<double>(t.Cycles()) * T, tPlanned + 2.0 * std::sqrt(4.0 * 0.0287 / 22.70) + 4.0 * T);
}

INSTANTIATE_TEST_SUITE_P(CyclePeriods, VirtualAxisCycleTest, ::testing::Values(250u, 1000u, 4000u));

}  // namespace
