// Speed patterns turned into profile sections, and the kinematics of a section.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "firmware/motion_support.h"

namespace {

using namespace mottest;

// Velocity and acceleration of a section at section time t, computed here
// from the section's fields (the shape of each type, not the engine's code).
struct TKin {
  double v;
  double a;
};

TKin KinAt(const TProfSect& s, double t) {
  switch (s.nSectType) {
    case SECT_CONST:
      return {s.fStartSpd, 0.0};
    case SECT_S_ACC1:
    case SECT_S_ACC3:
    case SECT_S_DEC1:
    case SECT_S_DEC3:
      return {s.fStartSpd + s.fStartAcc * t + 0.5 * s.fJerk * t * t, s.fStartAcc + s.fJerk * t};
    default:
      return {s.fStartSpd + s.fStartAcc * t, s.fStartAcc};
  }
}

// Distance by numerical integration of the velocity (Simpson's rule).
double IntegrateDist(const TProfSect& s, double ta, double tb) {
  constexpr int kSteps = 200;
  const double h = (tb - ta) / kSteps;
  double fSum = KinAt(s, ta).v + KinAt(s, tb).v;
  for (int i = 1; i < kSteps; ++i) fSum += KinAt(s, ta + i * h).v * ((i % 2 != 0) ? 4.0 : 2.0);
  return fSum * h / 3.0;
}

std::vector<TProfSect> ListSects(const TProfSectList& list) {
  std::vector<TProfSect> v;
  for (TFwListNode* n = list.SectList.pHead; n != nullptr; n = n->pNext) {
    v.push_back(*static_cast<TProfSect*>(n->pData));
  }
  return v;
}

std::vector<TProfSect> AccelSects(const TSpdPatt& p, std::int16_t nDir = 1) {
  TProfSectList list;
  ProfSectList_Init(&list);
  BuildAccelSects(&list, &p, nDir, false);
  std::vector<TProfSect> v = ListSects(list);
  ProfSectList_Clear(&list);
  return v;
}

std::vector<TProfSect> DecelSects(const TSpdPatt& p, std::int16_t nDir = 1) {
  TProfSect a[DECEL_SECT_ARRAY];
  const std::int16_t n = BuildDecelSects(a, &p, nDir, false);
  return std::vector<TProfSect>(a, a + n);
}

class SpdPattTest : public MotionTest {};

TEST_F(SpdPattTest, DefaultsAreThoseOfTheFirmware) {
  TSpdPatt p;
  std::memset(&p, 0xFF, sizeof(p));
  SetDefaultSpdPatt(&p);
  EXPECT_EQ(p.fStartSpd, 0.0);
  EXPECT_EQ(p.fWorkSpd, 100000.0);
  EXPECT_EQ(p.fEndSpd, 0.0);
  EXPECT_EQ(p.fAcc, 400000.0);
  EXPECT_EQ(p.fDec, 400000.0);
  EXPECT_EQ(p.fConstAccRatio, 0.34);
  EXPECT_EQ(p.fAccJerkParam1, 0.019999999552965164);
  EXPECT_EQ(p.fDecJerkParam2, 0.019999999552965164);
  EXPECT_EQ(p.fAcc2, 400000.0);
  EXPECT_EQ(p.fAccSwitchSpd, 100000.0);
  EXPECT_EQ(p.fDec2, 400000.0);
  EXPECT_EQ(p.fDecSwitchSpd, 100000.0);
  EXPECT_EQ(p.nPattFlags & 0x1FFu, PROF_MODE_SCURVE);
  EXPECT_EQ(p.nPattFlags2, 0xFC000000u);  // bits 26-31 kept
}

// The default pattern: per side Tp = 0.25 s, t1 = t3 = 0.08249999583 s (single
// precision, just below 0.0825), t2 = 0.085 s and a peak acceleration of
// 100000 / 0.1675: sections of 82, 85 and 82 cycles at 1 ms.
TEST_F(SpdPattTest, DefaultPatternGivesEightyTwoEightyFiveEightyTwoCyclesPerSide) {
  const TSpdPatt p = DefaultPatt();
  for (bool bAccel : {true, false}) {
    SCOPED_TRACE(bAccel ? "acceleration" : "deceleration");
    double j1 = 0.0;
    double j2 = 0.0;
    float t1 = 0.0f;
    float t2 = 0.0f;
    float t3 = 0.0f;
    const double fSum = bAccel ? CalcSCurveAccTimes(&p, &j1, &j2, &t1, &t2, &t3)
                               : CalcSCurveDecTimes(&p, &j1, &j2, &t1, &t2, &t3);
    EXPECT_EQ(t1, 0.082499995827674866f);
    EXPECT_EQ(t3, t1);
    EXPECT_NEAR(t2, 0.085, 1e-7);
    EXPECT_NEAR(fSum, 0.25, 1e-7);
    EXPECT_NEAR(j1 * t1, 100000.0 / 0.1675, 0.1);  // the peak acceleration
    const std::vector<TProfSect> s = bAccel ? AccelSects(p) : DecelSects(p);
    ASSERT_EQ(s.size(), 3u);
    const std::int16_t aTypes[3] = {bAccel ? SECT_S_ACC1 : SECT_S_DEC1, bAccel ? SECT_S_ACC2 : SECT_S_DEC2,
                                    bAccel ? SECT_S_ACC3 : SECT_S_DEC3};
    const std::int32_t aCycles[3] = {82, 85, 82};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s[i].nSectType, aTypes[i]);
      EXPECT_EQ(s[i].nCycles, aCycles[i]);
      EXPECT_EQ(s[i].nDoneCycles, 0);
      EXPECT_EQ(s[i].bCreep, 0);
      EXPECT_EQ(s[i].fDistCorr, 0.0);
    }
  }
}

// Built ramps, checked with the kinematics of their own fields: they start at
// the start velocity, change the velocity monotonically towards the target
// velocity, keep the acceleration within the pattern's peak, and end within a
// cycle of acceleration of the target velocity.
TEST_F(SpdPattTest, RampsLeadFromOneVelocityToTheOther) {
  struct TCase {
    const char* name;
    TSpdPatt patt;
  };
  TSpdPatt dual = Trapezoid(100000.0, 400000.0, 400000.0);
  dual.nPattFlags |= SPF_DUAL_ACC | SPF_DUAL_DEC;
  dual.fAccSwitchSpd = dual.fDecSwitchSpd = 40000.0;
  dual.fAcc2 = dual.fDec2 = 100000.0;
  TSpdPatt times = SCurve(SCURVE_TIMES, 50000.0, 300000.0, 200000.0);
  times.fAccJerkParam1 = 0.03;
  times.fAccJerkParam2 = 0.01;
  times.fDecJerkParam1 = 0.0;
  times.fDecJerkParam2 = 0.05;
  TSpdPatt jerks = SCurve(SCURVE_JERKS, 50000.0, 300000.0, 200000.0);
  jerks.fAccJerkParam1 = jerks.fAccJerkParam2 = 1e7;
  jerks.fDecJerkParam1 = jerks.fDecJerkParam2 = 5e6;
  TSpdPatt fromSpeed = SCurve(SCURVE_SHARE_PEAK, 80000.0, 500000.0, 500000.0);
  fromSpeed.fStartSpd = 20000.0;
  fromSpeed.fEndSpd = 10000.0;
  const TCase aCases[] = {
      {"trapezoid", Trapezoid(100000.0, 400000.0, 250000.0)},
      {"dual-rate trapezoid", dual},
      {"S-curve mean", DefaultPatt()},
      {"S-curve peak from speed", fromSpeed},
      {"S-curve times", times},
      {"S-curve jerks", jerks},
  };
  const double T = Mot_CyclePeriod();
  for (const TCase& c : aCases) {
    for (bool bAccel : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bAccel ? " up" : " down"));
      const TSpdPatt& p = c.patt;
      const std::vector<TProfSect> s = bAccel ? AccelSects(p) : DecelSects(p);
      ASSERT_FALSE(s.empty());
      const double v0 = bAccel ? p.fStartSpd : p.fWorkSpd;
      const double v1 = bAccel ? p.fWorkSpd : p.fEndSpd;
      const double fRate = PeakRate(p, std::max({p.fAcc, p.fDec, p.fAcc2, p.fDec2}));
      const double fSign = (v1 > v0) ? 1.0 : -1.0;
      EXPECT_NEAR(s.front().fStartSpd, v0, 1e-9);
      double v = v0;
      for (const TProfSect& sect : s) {
        EXPECT_EQ(bAccel, IsAccelSectType(&sect));
        EXPECT_EQ(!bAccel, IsDecelSectType(&sect));
        for (int i = 0; i <= sect.nCycles; ++i) {
          const TKin k = KinAt(sect, i * T);
          EXPECT_GE((k.v - v) * fSign, -fRate * T) << "velocity turns back";
          EXPECT_LE(std::fabs(k.a), fRate * 1.01);  // a phase may run up to half a cycle long
          v = k.v;
        }
      }
      EXPECT_NEAR(v, v1, fRate * T);
    }
  }
}

TEST_F(SpdPattTest, NoSectionsWithoutAChangeOrARate) {
  struct TCase {
    const char* name;
    double fStart, fWork, fEnd, fAcc, fDec;
    std::uint32_t nMode;
  };
  const TCase aCases[] = {
      {"velocity change below 1e-7", 1000.0, 1000.00000005, 1000.0, 400000.0, 400000.0, PROF_MODE_SCURVE},
      {"rates below 1e-7", 0.0, 1000.0, 0.0, 5e-8, -5e-8, PROF_MODE_SCURVE},
      {"trapezoid rates below 1e-7", 0.0, 1000.0, 0.0, 5e-8, 5e-8, PROF_MODE_TRAPEZOID},
      {"no profile", 0.0, 1000.0, 0.0, 400000.0, 400000.0, PROF_MODE_NONE},
      {"unknown mode", 0.0, 1000.0, 0.0, 400000.0, 400000.0, 3},
      {"ramp shorter than half a cycle", 0.0, 100.0, 0.0, 400000.0, 400000.0, PROF_MODE_TRAPEZOID},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.name);
    TSpdPatt p = DefaultPatt();
    p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | c.nMode;
    p.fStartSpd = c.fStart;
    p.fWorkSpd = c.fWork;
    p.fEndSpd = c.fEnd;
    p.fAcc = c.fAcc;
    p.fDec = c.fDec;
    EXPECT_TRUE(AccelSects(p).empty());
    EXPECT_TRUE(DecelSects(p).empty());
    TMotSeg seg{};
    ProfSectList_Init(&seg.ProfSects);
    EXPECT_EQ(MotSeg_AppendAccelSects(&seg, &p, 1), 0.0);
    EXPECT_EQ(MotSeg_AppendDecelSects(&seg, &p, 1), 0.0);
    EXPECT_EQ(ProfSectList_Head(&seg.ProfSects), nullptr);
  }
}

TEST_F(SpdPattTest, SCurveShapesOfTimesAndJerks) {
  // Times 0: one constant-acceleration section at the pattern's rate.
  TSpdPatt times = SCurve(SCURVE_TIMES, 40000.0, 400000.0, 400000.0);
  times.fAccJerkParam1 = times.fAccJerkParam2 = 0.0;
  std::vector<TProfSect> s = AccelSects(times);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].nSectType, SECT_S_ACC2);
  EXPECT_EQ(s[0].fStartAcc, 400000.0);
  EXPECT_EQ(s[0].nCycles, 100);
  // A zero jerk gives a zero phase time.
  TSpdPatt jerks = SCurve(SCURVE_JERKS, 40000.0, 400000.0, 400000.0);
  jerks.fAccJerkParam1 = 0.0;
  jerks.fAccJerkParam2 = 4e7;
  float t1 = 1.0f;
  float t3 = 0.0f;
  CalcSCurveAccTimes(&jerks, nullptr, nullptr, &t1, nullptr, &t3);
  EXPECT_EQ(t1, 0.0f);
  EXPECT_FLOAT_EQ(t3, 0.01f);
  // A phase shorter than half a cycle is dropped.
  times.fAccJerkParam1 = 0.0004;
  times.fAccJerkParam2 = 0.02;
  s = AccelSects(times);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].nSectType, SECT_S_ACC2);
  EXPECT_EQ(s[1].nSectType, SECT_S_ACC3);
}

// A ramp too short for its first two phases builds only the last one; it
// starts at the acceleration it sheds, so the velocity still moves towards
// the target (from acceleration 0 its jerk would drive it the other way).
TEST_F(SpdPattTest, ALoneLastPhaseStillMovesTowardsTheTarget) {
  TSpdPatt p = SCurve(SCURVE_TIMES, 1000.0, 400000.0, 400000.0);
  p.fAccJerkParam1 = p.fDecJerkParam1 = 0.0;
  p.fAccJerkParam2 = p.fDecJerkParam2 = 0.02;
  const double T = Mot_CyclePeriod();
  for (bool bAccel : {true, false}) {
    SCOPED_TRACE(bAccel ? "up" : "down");
    const std::vector<TProfSect> s = bAccel ? AccelSects(p) : DecelSects(p);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].nSectType, bAccel ? SECT_S_ACC3 : SECT_S_DEC3);
    const double fSign = bAccel ? 1.0 : -1.0;
    double v = s[0].fStartSpd;
    for (int i = 1; i <= s[0].nCycles; ++i) {
      const TKin k = KinAt(s[0], i * T);
      EXPECT_GE((k.v - v) * fSign, 0.0) << "cycle " << i;
      v = k.v;
    }
    EXPECT_NEAR(v, bAccel ? 1000.0 : 0.0, 1.0);
    EXPECT_NEAR(KinAt(s[0], s[0].nCycles * T).a, 0.0, 400000.0 * T);
  }
}

TEST_F(SpdPattTest, DualRatesSplitAtTheSwitchVelocity) {
  TSpdPatt p = Trapezoid(100000.0, 400000.0, 200000.0);
  p.nPattFlags |= SPF_DUAL_ACC | SPF_DUAL_DEC;
  p.fAcc2 = 100000.0;
  p.fDec2 = 50000.0;
  p.fAccSwitchSpd = p.fDecSwitchSpd = 40000.0;
  std::vector<TProfSect> up = AccelSects(p);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].fStartAcc, 400000.0);  // 0 -> 40000 with fAcc
  EXPECT_EQ(up[0].nCycles, 100);
  EXPECT_EQ(up[1].fStartSpd, 40000.0);   // 40000 -> 100000 with fAcc2
  EXPECT_EQ(up[1].fStartAcc, 100000.0);
  EXPECT_EQ(up[1].nCycles, 600);
  std::vector<TProfSect> down = DecelSects(p);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].fStartAcc, -50000.0);  // above the switch velocity fDec2
  EXPECT_EQ(down[0].nCycles, 1200);
  EXPECT_EQ(down[1].fStartSpd, 40000.0);
  EXPECT_EQ(down[1].fStartAcc, -200000.0);
  EXPECT_EQ(down[1].nCycles, 200);
  // A switch velocity outside (start, work) builds a single stage.
  for (double fSwitch : {0.0, 100000.0, 150000.0}) {
    p.fAccSwitchSpd = p.fDecSwitchSpd = fSwitch;
    EXPECT_EQ(AccelSects(p).size(), 1u) << fSwitch;
    EXPECT_EQ(DecelSects(p).size(), 1u) << fSwitch;
  }
}

TEST_F(SpdPattTest, ConstantVelocitySections) {
  struct TCase {
    double fTime;
    bool bResult;
    std::int32_t nCycles;  // 0: nothing appended
    double fDist;
  };
  const TCase aCases[] = {
      {0.0, false, 0, 0.0},           // no time: nothing, false
      {5e-8, true, 0, 0.0},           // rounds to no cycle
      {0.0004, true, 0, 0.0},         // shorter than half a cycle
      {0.0025, true, 3, 3 * 0.001 * 250.0},
      {-1.0, true, -1, 1e18},         // endless
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(c.fTime);
    TMotSeg seg{};
    ProfSectList_Init(&seg.ProfSects);
    EXPECT_EQ(MotSeg_AddConstVelSect(&seg, 250.0, -1, c.fTime), c.bResult);
    const TProfSect* s = ProfSectList_SectAt(&seg.ProfSects, 0);
    if (c.nCycles == 0) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->nSectType, SECT_CONST);
      EXPECT_EQ(s->nCycles, c.nCycles);
      EXPECT_DOUBLE_EQ(s->fDist, c.fDist);
      EXPECT_EQ(s->nDir, -1);
      EXPECT_EQ(s->fStartSpd, 250.0);
    }
    ProfSectList_Clear(&seg.ProfSects);
  }
}

TEST_F(SpdPattTest, RelativeComparisons) {
  struct TCase {
    double a, b;
    bool eq, gt, lt, ge, le;
  };
  const TCase aCases[] = {
      // Equal after scaling by 10^7, yet neither greater-or-equal nor
      // less-or-equal: those two skip the scaling for their equality test.
      {1234567.0, 1234567.05, true, false, false, false, false},
      {-1234567.0, -1234567.05, false, true, false, true, false},  // negative values are not scaled
      {0.5, 0.50000005, true, false, false, true, true},
      {0.5, 0.5000002, false, false, true, false, true},
      // |a| < 1e-7: equal when |b| < 1e-7; yet the difference is 1e-7, not below it.
      {5e-8, -5e-8, true, true, false, true, false},
      {5e-8, 1e-6, false, false, true, false, true},
      {10.0, 9.0, false, true, false, true, false},
      {999.5, 999.4, false, true, false, true, false},             // 0.1 / 1000 is still above 1e-7
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(IsEqualRel(c.a, c.b), c.eq);
    EXPECT_EQ(IsGreaterRel(c.a, c.b), c.gt);
    EXPECT_EQ(IsLessRel(c.a, c.b), c.lt);
    EXPECT_EQ(IsGreaterEqualRel(c.a, c.b), c.ge);
    EXPECT_EQ(IsLessEqualRel(c.a, c.b), c.le);
  }
  const std::pair<double, std::uint16_t> aDigits[] = {
      {0.0, 0}, {0.99, 0}, {-0.99, 0}, {1.0, 1}, {-1.0, 1}, {999.5, 3}, {1e7, 8}, {NAN, 400}, {INFINITY, 400}};
  for (const auto& d : aDigits) EXPECT_EQ(CountDecimalDigits(d.first), d.second) << d.first;
}

// Random sections of every type: the closed-form distance matches a numerical
// integration of the velocity, the correction is spread in proportion, the
// direction signs the result; time-to-distance and time-at-velocity invert it.
TEST_F(SpdPattTest, SectionDistancesAndTimesAgreeWithTheirKinematics) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double T = Mot_CyclePeriod();
  for (int i = 0; i < 400; ++i) {
    TProfSect s{};
    s.nSectType = static_cast<std::int16_t>(std::uniform_int_distribution<int>(0, 8)(rng));
    s.nCycles = std::uniform_int_distribution<int>(1, 300)(rng);
    const double tEnd = s.nCycles * T;
    const double fRate = 1000.0 + 500000.0 * u(rng);
    const bool bUp = IsAccelSectType(&s) || s.nSectType == SECT_CONST;
    s.fStartSpd = bUp ? 1000.0 * u(rng) : fRate * tEnd + 1000.0 * u(rng);
    s.fStartAcc = (s.nSectType == SECT_S_ACC1 || s.nSectType == SECT_S_DEC1 || s.nSectType == SECT_CONST)
                      ? 0.0
                      : (bUp ? fRate : -fRate);
    if (s.nSectType == SECT_S_ACC1) s.fJerk = fRate / tEnd;
    if (s.nSectType == SECT_S_ACC3 || s.nSectType == SECT_S_DEC1) s.fJerk = -fRate / tEnd;
    if (s.nSectType == SECT_S_DEC3) s.fJerk = fRate / tEnd;
    s.nDir = (u(rng) < 0.5) ? -1 : 1;
    SCOPED_TRACE(testing::Message() << "type " << s.nSectType << " cycles " << s.nCycles);
    const double ta = tEnd * u(rng) * 0.5;
    const double tb = ta + (tEnd - ta) * u(rng);
    double fVel = 0.0;
    const double d = ProfSect_DistBetweenTimes(&s, ta, tb, false, &fVel);
    const double fExpect = IntegrateDist(s, ta, tb) * s.nDir;
    EXPECT_NEAR(d, fExpect, 1e-9 * (std::fabs(fExpect) + 1.0));
    EXPECT_NEAR(fVel, KinAt(s, tb).v * s.nDir, 1e-9 * (std::fabs(fVel) + 1.0));
    const double fTotal = ProfSect_TotalDist(&s, T);
    EXPECT_NEAR(fTotal, std::fabs(IntegrateDist(s, 0.0, tEnd)), 1e-9 * (fTotal + 1.0));
    EXPECT_EQ(s.fDist, fTotal);
    s.fDistCorr = 0.1 * fTotal;
    EXPECT_NEAR(ProfSect_DistBetweenTimes(&s, ta, tb, true, nullptr), 1.1 * fExpect, 1e-9 * (std::fabs(fExpect) + 1.0));
    // The time at which a share of the section's distance is covered.
    const double tMid = std::round((s.nCycles - 1) * u(rng)) * T;
    // (A constant section converts without its correction.)
    const double dMid = std::fabs(ProfSect_DistBetweenTimes(&s, 0.0, tMid, s.nSectType != SECT_CONST, nullptr));
    EXPECT_NEAR(ProfSect_TimeToDist(&s, dMid), tMid, T * 1e-6 + 1e-12);
    EXPECT_EQ(ProfSect_TimeToDist(&s, 2.0 * 1.1 * fTotal + 1.0), (s.nSectType == SECT_CONST)
                                                                       ? (2.0 * 1.1 * fTotal + 1.0) / s.fStartSpd
                                                                       : (s.nCycles - 1) * T);
    if (s.nSectType != SECT_CONST && s.nSectType != SECT_T_ACC && s.nSectType != SECT_T_DEC) {
      const double tv = tEnd * u(rng);
      EXPECT_NEAR(KinAt(s, ProfSect_TimeAtVel(&s, KinAt(s, tv).v)).v, KinAt(s, tv).v, 1e-6 * (s.fStartSpd + fRate));
    }
  }
}

TEST_F(SpdPattTest, SegmentBuildersReportTheDistanceOfWhatTheyBuilt) {
  const TSpdPatt p = DefaultPatt();
  TMotSeg seg{};
  ProfSectList_Init(&seg.ProfSects);
  ASSERT_TRUE(MotSeg_AddConstVelSect(&seg, 5.0, 1, 0.01));  // existing sections do not count
  const double fUp = MotSeg_AppendAccelSects(&seg, &p, 1);
  const double fDown = MotSeg_AppendDecelSects(&seg, &p, 1);
  const std::vector<TProfSect> s = ListSects(seg.ProfSects);
  ASSERT_EQ(s.size(), 7u);
  EXPECT_NEAR(fUp, s[1].fDist + s[2].fDist + s[3].fDist, 1e-9);
  EXPECT_NEAR(fDown, s[4].fDist + s[5].fDist + s[6].fDist, 1e-9);
  // The ramp 0 -> 100000 over 0.25 s covers half of 100000 x 0.25.
  EXPECT_NEAR(fUp, 12500.0, 12500.0 * 0.01);
  EXPECT_NEAR(fDown, fUp, fUp * 0.005);  // the two sides chain their velocities differently
  ProfSectList_Clear(&seg.ProfSects);
}

// A stop inside the cycle rewrites the list's last sections in place and
// continues with the first of them; a list with too few nodes is left alone.
TEST_F(SpdPattTest, InPlaceDecelerationRewritesTheLastNodes) {
  TSpdPatt stop = DefaultPatt();
  stop.fWorkSpd = 50000.0;
  const std::vector<TProfSect> expect = DecelSects(stop, -1);
  ASSERT_EQ(expect.size(), 3u);
  for (int nNodes : {2, 3, 5}) {
    SCOPED_TRACE(nNodes);
    TMotSeg seg{};
    ProfSectList_Init(&seg.ProfSects);
    for (int i = 0; i < nNodes; ++i) MotSeg_AddConstVelSect(&seg, 1.0 + i, 1, 0.01);
    TFwListNode* pOldCur = ProfSectList_CurNode(&seg.ProfSects);
    const double d = MotSeg_ReplaceDecelSects(&seg, &stop, -1);
    const std::vector<TProfSect> s = ListSects(seg.ProfSects);
    ASSERT_EQ(s.size(), static_cast<std::size_t>(nNodes));  // nothing allocated
    if (nNodes < 3) {
      EXPECT_EQ(d, 0.0);
      EXPECT_EQ(ProfSectList_CurNode(&seg.ProfSects), pOldCur);
      for (int i = 0; i < nNodes; ++i) EXPECT_EQ(s[i].nSectType, SECT_CONST);
    } else {
      double fSum = 0.0;
      for (int i = 0; i < 3; ++i) {
        const TProfSect& got = s[nNodes - 3 + i];
        EXPECT_EQ(got.nSectType, expect[i].nSectType);
        EXPECT_EQ(got.nCycles, expect[i].nCycles);
        EXPECT_EQ(got.nDir, -1);
        fSum += got.fDist;
      }
      EXPECT_NEAR(d, fSum, 1e-9);
      EXPECT_EQ(ProfSectList_CurNode(&seg.ProfSects), ProfSectList_NodeAt(&seg.ProfSects, nNodes - 3));
      EXPECT_EQ(ProfSectList_CountFromCur(&seg.ProfSects), 3);
    }
    ProfSectList_Clear(&seg.ProfSects);
  }
}

TEST_F(SpdPattTest, FinalDecelerationIsRecognisedByTheSectionsLeft) {
  struct TCase {
    std::int16_t nCurType;
    int nLeft;  // sections from the current one to the end
    bool bFinal;
  };
  const TCase aCases[] = {
      {SECT_T_DEC, 1, true},   {SECT_T_DEC, 2, false}, {SECT_S_DEC1, 3, true}, {SECT_S_DEC1, 4, false},
      {SECT_S_DEC2, 2, true},  {SECT_S_DEC2, 3, false}, {SECT_S_DEC3, 1, true}, {SECT_S_DEC3, 2, false},
      {SECT_CONST, 1, false},  {SECT_S_ACC3, 1, false},
  };
  for (const TCase& c : aCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.nCurType << " left " << c.nLeft);
    TMotSeg seg{};
    ProfSectList_Init(&seg.ProfSects);
    for (int i = 0; i < c.nLeft; ++i) {
      TProfSect* s = ProfSectList_NewSect(&seg.ProfSects);
      ASSERT_NE(s, nullptr);
      s->nSectType = (i == 0) ? c.nCurType : static_cast<std::int16_t>(SECT_S_DEC3);
      s->nCycles = 1;
    }
    TMotAxis& x = Axis();
    x.nMotFlags &= ~MAF_STOPPING;
    EXPECT_EQ(IsInFinalDecel(&x, &seg), c.bFinal);
    seg.nSegFlags = SEGF_INACTIVE;
    EXPECT_FALSE(IsInFinalDecel(&x, &seg));
    x.nMotFlags |= MAF_STOPPING;  // a stopping axis is always in its final deceleration
    EXPECT_TRUE(IsInFinalDecel(&x, &seg));
    ProfSectList_Clear(&seg.ProfSects);
  }
  EXPECT_FALSE(IsInFinalDecel(nullptr, nullptr));
}

}  // namespace
