// Move profile planning: the sections a positioning move is planned into.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "firmware/motion/MovePlan.h"
#include "firmware/motion_support.h"

namespace {

using namespace mottest;

class PlanTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    std::memset(&m_seg, 0, sizeof(m_seg));
    ProfSectList_Init(&m_seg.ProfSects);
  }
  void TearDown() override {
    ProfSectList_Clear(&m_seg.ProfSects);
    MotionTest::TearDown();
  }
  std::vector<TProfSect> Sects() const {
    std::vector<TProfSect> v;
    for (TFwListNode* n = m_seg.ProfSects.SectList.pHead; n != nullptr; n = n->pNext) {
      v.push_back(*static_cast<TProfSect*>(n->pData));
    }
    return v;
  }
  // What the stepper will cover: each section's distance plus its correction.
  double Covered() const {
    double d = 0.0;
    for (const TProfSect& s : Sects()) d += s.fDist + s.fDistCorr;
    return d;
  }
  bool Plan(TSpdPatt p, double fTravel) { return Sx_PlanProfile(&Axis(), &m_seg, &p, fTravel); }
  TMotSeg m_seg;
};

TEST_F(PlanTest, TravelBelowTheToleranceIsNotPlanned) {
  for (double x : {0.0, 5e-8, -5e-8}) {
    EXPECT_FALSE(Plan(DefaultPatt(), x)) << x;
    EXPECT_TRUE(Sects().empty()) << x;
  }
}

// The default pattern over 1,000,000 units: two ramps of about 0.25 s, a
// constant stage of whole cycles, and sections that cover exactly the travel.
TEST_F(PlanTest, DefaultPatternLongMove) {
  ASSERT_TRUE(Plan(DefaultPatt(), 1000000.0));
  const std::vector<TProfSect> s = Sects();
  ASSERT_EQ(s.size(), 7u);
  const std::int16_t aTypes[7] = {SECT_S_ACC1, SECT_S_ACC2, SECT_S_ACC3, SECT_CONST,
                                  SECT_S_DEC1, SECT_S_DEC2, SECT_S_DEC3};
  int nRamp = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(s[i].nSectType, aTypes[i]);
    EXPECT_EQ(s[i].nDir, 1);
    if (i != 3) nRamp += s[i].nCycles;
  }
  EXPECT_NEAR(nRamp, 500, 2);
  EXPECT_EQ(s[3].fStartSpd, 100000.0);
  EXPECT_NEAR(s[3].nCycles, (1000000.0 - 25000.0) / 100.0, 2.0);  // 100 units per cycle
  EXPECT_NEAR(Covered(), 1000000.0, 1e-6);
  EXPECT_NEAR(m_seg.fFinalDecDist, s[4].fDist + s[5].fDist + s[6].fDist, 1e-6);
}

// Whatever the pattern and travel, the sections cover exactly the travel,
// in the travel's direction, after the sections already in the list.
TEST_F(PlanTest, SectionsCoverTheTravelBehindExistingOnes) {
  struct TCase {
    const char* name;
    TSpdPatt patt;
    double fTravel;
  };
  TSpdPatt fromSpeed = DefaultPatt();
  fromSpeed.fStartSpd = 150000.0;
  TSpdPatt toSpeed = Trapezoid(50000.0, 400000.0, 400000.0);
  toSpeed.fEndSpd = 80000.0;
  TSpdPatt dual = Trapezoid(100000.0, 400000.0, 400000.0);
  dual.nPattFlags |= SPF_DUAL_ACC | SPF_DUAL_DEC;
  dual.fAccSwitchSpd = dual.fDecSwitchSpd = 40000.0;
  dual.fAcc2 = dual.fDec2 = 100000.0;
  const TCase aCases[] = {
      {"S-curve long", DefaultPatt(), 250000.0},   {"S-curve short", DefaultPatt(), -3000.0},
      {"trapezoid", Trapezoid(50000.0, 200000.0, 300000.0), -77777.7},
      {"start above work", fromSpeed, 40000.0},    {"end above work", toSpeed, 30000.0},
      {"dual rate", dual, 60000.0},                {"tiny", DefaultPatt(), 0.001},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    ProfSectList_Clear(&m_seg.ProfSects);
    ASSERT_TRUE(MotSeg_AddConstVelSect(&m_seg, 1.0, 1, 0.005));  // stays in front, untouched
    ASSERT_TRUE(Plan(c.patt, c.fTravel));
    const std::vector<TProfSect> s = Sects();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].fDistCorr, 0.0);
    double fCovered = 0.0;
    for (std::size_t i = 1; i < s.size(); ++i) {
      EXPECT_EQ(s[i].nDir, c.fTravel < 0 ? -1 : 1);
      fCovered += s[i].fDist + s[i].fDistCorr;
    }
    EXPECT_NEAR(fCovered, std::fabs(c.fTravel), 1e-7 * std::fabs(c.fTravel) + 1e-9);
  }
}

// With a start velocity above the working velocity the plan begins with a
// deceleration stage; with an end velocity above it, it ends speeding up.
TEST_F(PlanTest, StageKindsFollowTheVelocities) {
  TSpdPatt p = Trapezoid(50000.0, 400000.0, 400000.0);
  p.fStartSpd = 90000.0;
  p.fEndSpd = 70000.0;
  ASSERT_TRUE(Plan(p, 100000.0));
  const std::vector<TProfSect> s = Sects();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].nSectType, SECT_T_DEC);
  EXPECT_EQ(s[0].fStartSpd, 90000.0);
  EXPECT_EQ(s[1].nSectType, SECT_CONST);
  EXPECT_EQ(s[2].nSectType, SECT_T_ACC);
  EXPECT_EQ(m_seg.fFinalDecDist, 0.0);  // the final stage speeds up
}

// A move whose reachable velocity is at most 100 pulses/s runs at that
// velocity without ramps.
TEST_F(PlanTest, CreepSlowMovesHaveNoRamps) {
  TSpdPatt p = Trapezoid(100000.0, 100.0, 100.0);
  g_servoAxes[kAxis].fVelScale = 1000.0;  // 100 pulses/s = 0.1 units/s
  ASSERT_TRUE(Plan(p, 1e-4));             // lowered to sqrt(100 x 1e-4) x 0.95 = 0.095 units/s
  std::vector<TProfSect> s = Sects();
  ASSERT_FALSE(s.empty());
  for (const TProfSect& sect : s) {
    EXPECT_EQ(sect.nSectType, SECT_CONST);
    EXPECT_NEAR(sect.fStartSpd, 0.1 * AXIS_DEF_CORR_VEL_RATIO, 1e-12);
  }
  EXPECT_NEAR(Covered(), 1e-4, 1e-12);
  // A virtual axis keeps its ramps (the rule is for real axes).
  ProfSectList_Clear(&m_seg.ProfSects);
  Axis().nMotFlags |= MAF_VIRTUAL;
  ASSERT_TRUE(Plan(p, 1000.0));
  s = Sects();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front().nSectType, SECT_T_ACC);
}

// A travel too short for any ramp or constant cycle becomes one section of
// one cycle covering it all.
TEST_F(PlanTest, TravelInOneCycle) {
  TSpdPatt p = Trapezoid(100000.0, 400000.0, 400000.0);
  p.nPattFlags &= ~SPF_PROF_MODE_MASK;  // no ramps
  ASSERT_TRUE(Plan(p, -20.0));           // 0.2 ms at 100000 units/s
  const std::vector<TProfSect> s = Sects();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].nSectType, SECT_CONST);
  EXPECT_EQ(s[0].nCycles, 1);
  EXPECT_EQ(s[0].nDir, -1);
  EXPECT_NEAR(s[0].fStartSpd, 20000.0, 1e-9);
  EXPECT_NEAR(Covered(), 20.0, 1e-9);
}

// Once the move is faster than the threshold, a ramp never takes less than the
// axis's minimum time; the pattern's rates are restored after the plan.
TEST_F(PlanTest, FastRampsAreStretchedToTheMinimumTime) {
  struct TCase {
    const char* name;
    TSpdPatt patt;
  };
  const TCase aCases[] = {
      {"trapezoid", Trapezoid(10000.0, 2000000.0, 2000000.0)},          // 5 ms ramps
      {"S-curve mean", SCurve(SCURVE_SHARE_MEAN, 10000.0, 2000000.0, 2000000.0)},
      {"S-curve peak", SCurve(SCURVE_SHARE_PEAK, 10000.0, 3000000.0, 3000000.0)},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    ProfSectList_Clear(&m_seg.ProfSects);
    TSpdPatt p = c.patt;
    ASSERT_TRUE(Sx_PlanProfile(&Axis(), &m_seg, &p, 5000.0));
    EXPECT_FALSE(IsSpdPattDiff(&p, &c.patt));
    int nUp = 0;
    int nDown = 0;
    for (const TProfSect& s : Sects()) {
      if (IsAccelSectType(&s)) nUp += s.nCycles;
      if (IsDecelSectType(&s)) nDown += s.nCycles;
    }
    EXPECT_NEAR(nUp, 20, 1);
    EXPECT_NEAR(nDown, 20, 1);
  }
  // Below the threshold (1000 pulses/s) the pattern's own rates hold.
  ProfSectList_Clear(&m_seg.ProfSects);
  ASSERT_TRUE(Plan(Trapezoid(900.0, 180000.0, 180000.0), 5000.0));
  EXPECT_EQ(Sects().front().nCycles, 5);
}

// A working velocity of 0 cannot carry a constant stage: the plan is refused
// instead of covering the travel in a single cycle.
TEST_F(PlanTest, ZeroWorkingVelocityIsRefused) {
  TSpdPatt p = Trapezoid(0.0, 400000.0, 400000.0);
  EXPECT_FALSE(Plan(p, 100.0));
  EXPECT_TRUE(Sects().empty());
  p.nPattFlags &= ~SPF_PROF_MODE_MASK;
  EXPECT_FALSE(Plan(p, 100.0));
  EXPECT_TRUE(Sects().empty());
}

// A constant stage longer than a cycle count can hold runs as an endless
// section that ends by position where the deceleration must begin, so even a
// move of months ends on its target (here the axis is put near the end).
TEST_F(PlanTest, OverlongConstantStageEndsByPosition) {
  TSpdPatt p = Trapezoid(1.0, 400000.0, 400000.0);
  g_servoAxes[kAxis].fVelScale = 1000.0;  // above the creep velocity
  ASSERT_TRUE(Plan(p, 1e12));
  int nConst = 0;
  for (const TProfSect& s : Sects()) {
    if (s.nSectType != SECT_CONST) continue;
    ++nConst;
    EXPECT_EQ(s.nCycles, -1);
    EXPECT_EQ(s.fDistCorr, 0.0);
  }
  EXPECT_EQ(nConst, 1);

  p.fWorkSpd = 1e-6;  // a velocity move of a few units would take 50 days
  g_servoAxes[kAxis].fVelScale = 1e9;
  g_axisSetup[kAxis].fMinAccTime = 0.0f;
  g_axisSetup[kAxis].fMinDecTime = 0.0f;
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 5.0, false));
  RunCycles(10);
  ASSERT_EQ(Axis().nMotType, MOT_TYPE_PROFILE);
  Axis().fCmdPos = 5.0 - 1e-6 * 0.5;  // half a second before the end
  const TTrace t = RunUntilIdle(kAxis, 10000);
  EXPECT_TRUE(t.bEnded);
  EXPECT_EQ(Axis().fCmdPos, 5.0);
  EXPECT_LE(Measure(t, 0.001).fMaxVel, 1.01e-6);
}

}  // namespace
