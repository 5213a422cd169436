// Random positioning moves through the real planner and the real motion tick,
// each checked against what physics allows for its pattern: the move ends
// exactly on its target, never exceeds the working velocity or the peak
// acceleration of its pattern, never turns back, and takes neither less time
// than the fastest profile those limits allow nor endlessly long.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "firmware/motion_support.h"

namespace {

using namespace mottest;

// How far a move of whole cycles may stray from the continuous profile:
//  - sections are chained with their exact phase times while each runs a
//    rounded number of cycles, so a section may start with a velocity up to
//    half a cycle of acceleration away from where the previous one ended: one
//    cycle then shows up to 1.5 times the peak rate;
//  - a ramp of only a few cycles (R = the peak velocity over one cycle's
//    velocity change) is rounded by about a cycle at each end, which adds
//    some kAccCycles / R of the peak rate;
//  - the residual spread scales the velocities of a move by its rounding
//    error, a fraction of a percent plus a share of one cycle's velocity change;
//  - a move whose reachable velocity is at most 100 pulses/s (100 units/s at
//    the default scale) runs at that velocity without ramps.
constexpr double kAccMargin = 1.55;
constexpr double kAccCycles = 8.0;
constexpr double kVelMargin = 1.005;
constexpr double kVelCycleShare = 0.5;
constexpr double kCreepVel = 100.0;
constexpr double kOverrideAccMargin = 2.5;

// Shortest time of a move of length d from rest to rest with velocity limit v
// and acceleration limit a (a trapezoid, or a triangle when v is not reached).
double FastestTime(double d, double v, double a) {
  if (d >= v * v / a) return d / v + v / a;
  return 2.0 * std::sqrt(d / a);
}

struct TRandomMove {
  TSpdPatt patt;
  double fTravel;
};

double LogUniform(std::mt19937_64& rng, double lo, double hi) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return lo * std::pow(hi / lo, u(rng));
}

void RandomJerkParams(std::mt19937_64& rng, std::uint32_t nType, TSpdPatt* p) {
  double* aParams[] = {&p->fAccJerkParam1, &p->fAccJerkParam2, &p->fDecJerkParam1, &p->fDecJerkParam2};
  for (int i = 0; i < 4; ++i) {
    const double fRate = (i < 2) ? p->fAcc : p->fDec;
    if (nType == SCURVE_TIMES) {
      *aParams[i] = std::uniform_real_distribution<double>(0.0, 0.05)(rng);
    } else if (nType == SCURVE_JERKS) {
      *aParams[i] = fRate * LogUniform(rng, 20.0, 2000.0);
    } else {
      *aParams[i] = std::uniform_real_distribution<double>(0.1, 1.0)(rng);
    }
  }
}

// A pattern of any mode and S-curve type, and a travel of 1 to 200000 units
// either way.
TRandomMove MakeMove(std::mt19937_64& rng) {
  const double fWork = LogUniform(rng, 2000.0, 200000.0);
  const double fAcc = LogUniform(rng, 20000.0, 2000000.0);
  const double fDec = LogUniform(rng, 20000.0, 2000000.0);
  const int k = std::uniform_int_distribution<int>(0, 4)(rng);
  TRandomMove m{};
  if (k == 0) {
    m.patt = Trapezoid(fWork, fAcc, fDec);
  } else {
    const std::uint32_t nType = static_cast<std::uint32_t>(k - 1);
    m.patt = SCurve(nType, fWork, fAcc, fDec);
    m.patt.fConstAccRatio = std::uniform_real_distribution<double>(0.0, 0.9)(rng);
    RandomJerkParams(rng, nType, &m.patt);
  }
  const double fSign = std::uniform_int_distribution<int>(0, 1)(rng) != 0 ? -1.0 : 1.0;
  m.fTravel = fSign * LogUniform(rng, 1.0, 200000.0);
  return m;
}

class RandomMoveTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    g_axisSetup[kAxis].fMinAccTime = 0.0f;  // the limits checked are the pattern's own
    g_axisSetup[kAxis].fMinDecTime = 0.0f;
  }

  // Runs one move from the axis's position and checks it against its limits.
  void RunAndCheck(const TRandomMove& m) {
    const double T = Mot_CyclePeriod();
    const double fStart = Axis().fCmdPos;
    const std::string what = Describe(m.patt, m.fTravel);
    std::int32_t nErr = 1;
    ASSERT_TRUE(Sx_MoveStart(kAxis, &m.patt, m.fTravel, false, &nErr)) << what;
    EXPECT_EQ(nErr, 0) << what;
    const double d = std::fabs(m.fTravel);
    const double aPeak = std::max(PeakRate(m.patt, m.patt.fAcc), PeakRate(m.patt, m.patt.fDec));
    const double aSlow = std::min(m.patt.fAcc, m.patt.fDec);
    const std::size_t nLimit = static_cast<std::size_t>((3.0 * FastestTime(d, m.patt.fWorkSpd, aSlow) + 5.0) / T);
    const TTrace tr = RunUntilIdle(kAxis, nLimit);
    const TMotionStats s = Measure(tr, T);
    EXPECT_TRUE(tr.bEnded) << what;
    EXPECT_EQ(tr.aPos.back(), fStart + m.fTravel) << what;
    EXPECT_TRUE(s.bMonotonic) << what;
    EXPECT_LE(s.fMaxVel, m.patt.fWorkSpd * kVelMargin + kVelCycleShare * aPeak * T) << what;
    const double fRampCycles = s.fMaxVel / (aPeak * T);
    EXPECT_LE(s.fMaxAcc, std::max(aPeak * (kAccMargin + kAccCycles / fRampCycles), kCreepVel * kAccMargin / T)) << what;

    const double tFastest = std::min(FastestTime(d, m.patt.fWorkSpd, aPeak), d / kCreepVel);
    EXPECT_GE(static_cast<double>(tr.Cycles()) * T, tFastest - 2.0 * T) << what;
  }

  void RunMany(std::uint64_t nSeed, int nMoves) {
    std::mt19937_64 rng(nSeed);
    for (int i = 0; i < nMoves && !HasFailure(); ++i) RunAndCheck(MakeMove(rng));
  }
};

TEST_F(RandomMoveTest, MovesEndOnTargetWithinTheirPatternsLimits) { RunMany(20240611, 400); }

class RandomMoveCycleTest : public RandomMoveTest, public ::testing::WithParamInterface<std::uint32_t> {};

// T is read afresh at every use: the same checks hold for other cycle periods.
TEST_P(RandomMoveCycleTest, OtherCyclePeriodsKeepTheLimits) {
  SetCycleUs(GetParam());
  RunMany(7 + GetParam(), 60);
}

INSTANTIATE_TEST_SUITE_P(CyclePeriods, RandomMoveCycleTest, ::testing::Values(250u, 500u, 2000u, 4000u));

// A trapezoid move against the closed form: it reaches the working velocity
// when both ramps fit into 95 % of the travel, otherwise the velocity at which
// they would just meet, times 0.95; the time is then d/v + v/2A + v/2B.
TEST_F(RandomMoveTest, TrapezoidMovesTakeTheClosedFormTime) {
  std::mt19937_64 rng(99);
  const double T = Mot_CyclePeriod();
  for (int i = 0; i < 150 && !HasFailure(); ++i) {
    const double A = LogUniform(rng, 50000.0, 1000000.0);
    const double B = LogUniform(rng, 50000.0, 1000000.0);
    const double fWork = LogUniform(rng, 5000.0, 100000.0);
    const double d = LogUniform(rng, 200.0, 100000.0);
    const TSpdPatt p = Trapezoid(fWork, A, B);
    const double fRamps = fWork * fWork / (2.0 * A) + fWork * fWork / (2.0 * B);
    const double v = (fRamps <= 0.95 * d) ? fWork : 0.95 * std::sqrt(2.0 * A * B * d / (A + B));
    const double tExpected = d / v + v / (2.0 * A) + v / (2.0 * B);
    ASSERT_TRUE(Sx_MoveStart(kAxis, &p, d, false));
    const TTrace tr = RunUntilIdle(kAxis, 100000);
    const double tRun = static_cast<double>(tr.Cycles()) * T;
    EXPECT_NEAR(tRun, tExpected, 0.03 * tExpected + 3.0 * T) << Describe(p, d);
    EXPECT_LE(Measure(tr, T).fMaxVel, v * kVelMargin + 0.03 * v) << Describe(p, d);
  }
}

// A start velocity above the working velocity: the move begins by slowing
// down, and still lands on its target without turning back.
TEST_F(RandomMoveTest, MovesStartingAboveTheWorkingVelocitySlowDownFirst) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 60 && !HasFailure(); ++i) {
    TRandomMove m = MakeMove(rng);
    m.patt.fStartSpd = m.patt.fWorkSpd * std::uniform_real_distribution<double>(1.2, 3.0)(rng);
    m.fTravel = std::copysign(std::max(std::fabs(m.fTravel), 1000.0), m.fTravel);
    const double fStart = Axis().fCmdPos;
    ASSERT_TRUE(Sx_MoveStart(kAxis, &m.patt, m.fTravel, false)) << Describe(m.patt, m.fTravel);
    const TProfSect* pFirst = ProfSectList_SectAt(&Axis().OwnMotSeg.ProfSects, 0);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_TRUE(IsDecelSectType(pFirst)) << Describe(m.patt, m.fTravel);
    const TTrace tr = RunUntilIdle(kAxis, 2000000);
    EXPECT_TRUE(tr.bEnded);
    EXPECT_EQ(tr.aPos.back(), fStart + m.fTravel) << Describe(m.patt, m.fTravel);
    EXPECT_TRUE(Measure(tr, Mot_CyclePeriod()).bMonotonic) << Describe(m.patt, m.fTravel);
  }
}

class RandomOverrideTest : public MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    g_axisSetup[kAxis].fMinAccTime = 0.0f;
    g_axisSetup[kAxis].fMinDecTime = 0.0f;
  }
  // A trapezoid or S-curve (mean or peak) pattern with ramps of at least a few cycles.
  static TSpdPatt MakePatt(std::mt19937_64& rng) {
    const double fWork = LogUniform(rng, 2000.0, 100000.0);
    const double fAcc = LogUniform(rng, 20000.0, 500000.0);
    const double fDec = LogUniform(rng, 20000.0, 500000.0);
    const int k = std::uniform_int_distribution<int>(0, 2)(rng);
    if (k == 0) return Trapezoid(fWork, fAcc, fDec);
    return SCurve(static_cast<std::uint32_t>(k - 1), fWork, fAcc, fDec);
  }
  // Starts a move and runs it for a random share of its course.
  std::size_t StartAndRunPart(std::mt19937_64& rng, const TSpdPatt& p, double fTravel) {
    EXPECT_TRUE(Sx_MoveStart(kAxis, &p, fTravel, false));
    const double T = Mot_CyclePeriod();
    const double fTime = FastestTime(std::fabs(fTravel), p.fWorkSpd, std::min(p.fAcc, p.fDec));
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, static_cast<std::size_t>(fTime / T) + 1)(rng);
    RunCycles(n);
    return n;
  }
};

// A new target at a random moment, ahead or behind: the move ends exactly on
// it, turning back at most once, within the pattern's limits.
TEST_F(RandomOverrideTest, TargetChangesEndOnTheNewTarget) {
  std::mt19937_64 rng(41);
  const double T = Mot_CyclePeriod();
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    const TSpdPatt p = MakePatt(rng);
    const double fTravel = LogUniform(rng, 100.0, 50000.0) * (i % 2 == 0 ? 1.0 : -1.0);
    const double fStart = Axis().fCmdPos;
    StartAndRunPart(rng, p, fTravel);
    if (Axis().nMotType == MOT_TYPE_IDLE) continue;  // already there
    const double fNewTarget = fStart + fTravel * std::uniform_real_distribution<double>(-0.5, 1.5)(rng);
    const double fVel = Axis().fCmdVel;
    const std::string what = Describe(p, fTravel) + " new target " + std::to_string(fNewTarget - fStart);
    ASSERT_TRUE(Sx_OverrideMoveTo(kAxis, fNewTarget)) << what;
    const TTrace t = RunUntilIdle(kAxis, 2000000);
    ASSERT_TRUE(t.bEnded) << what;
    EXPECT_EQ(Axis().fCmdPos, fNewTarget) << what;
    const TMotionStats s = Measure(t, T, fVel);
    const double aPeak = std::max(PeakRate(p, p.fAcc), PeakRate(p, p.fDec));
    EXPECT_LE(s.fMaxVel, p.fWorkSpd * kVelMargin + kVelCycleShare * aPeak * T + std::fabs(fVel) * 0.01) << what;
    // The new plan starts its ramps from zero acceleration: changed during a
    // deceleration, it may need a steeper one to fit the distance left.
    EXPECT_LE(s.fMaxAcc,
              std::max(aPeak * (kOverrideAccMargin + kAccCycles * aPeak * T / s.fMaxVel), kCreepVel / T))
        << what;
    int nTurns = 0;
    for (std::size_t k = 2; k < t.aPos.size(); ++k) {
      if ((t.aPos[k] - t.aPos[k - 1]) * (t.aPos[k - 1] - t.aPos[k - 2]) < 0.0) ++nTurns;
    }
    EXPECT_LE(nTurns, 1) << what;
  }
}

// A decelerating stop at a random moment brings the axis to rest without
// turning back and without passing its target.
TEST_F(RandomOverrideTest, StopsComeToRestShortOfTheTarget) {
  std::mt19937_64 rng(43);
  const double T = Mot_CyclePeriod();
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    const TSpdPatt p = MakePatt(rng);
    const double fTravel = LogUniform(rng, 100.0, 50000.0) * (i % 2 == 0 ? 1.0 : -1.0);
    const double fStart = Axis().fCmdPos;
    StartAndRunPart(rng, p, fTravel);
    if (Axis().nMotType == MOT_TYPE_IDLE) continue;
    const double fVel = Axis().fCmdVel;
    const double fHere = Axis().fCmdPos;
    const std::string what = Describe(p, fTravel) + " stopped at " + std::to_string(fHere - fStart);
    const bool bFinalDecel = IsInFinalDecel(&Axis(), Axis().pCurMotSeg);
    ASSERT_TRUE(Sx_Stop(kAxis, false)) << what;
    const TTrace t = RunUntilIdle(kAxis, 2000000);
    ASSERT_TRUE(t.bEnded) << what;
    const TMotionStats s = Measure(t, T, fVel);
    const double aPeak = std::max(PeakRate(p, p.fAcc), PeakRate(p, p.fDec));
    EXPECT_TRUE(s.bMonotonic) << what;
    const double fDone = (Axis().fCmdPos - fStart) / fTravel;  // share of the travel covered
    EXPECT_LE(fDone, 1.0 + 1e-9) << what;
    EXPECT_GE((Axis().fCmdPos - fHere) * fTravel, 0.0) << what;
    // A stop in the final deceleration lets it finish (towards the target);
    // any other takes no more than the braking distance at the deceleration
    // (stretched to a mean rate for the S-curve shapes), plus a cycle's travel.
    const double fBrake = fVel * fVel / (2.0 * p.fDec * (p.fConstAccRatio + (1.0 - p.fConstAccRatio) / 2.0));
    if (!bFinalDecel) {
      EXPECT_LE(std::fabs(Axis().fCmdPos - fHere), fBrake * 1.05 + std::fabs(fVel) * T * 2.0) << what;
    }
    EXPECT_LE(s.fMaxAcc, std::max(aPeak * (kAccMargin + kAccCycles * aPeak * T / std::fabs(fVel)), kCreepVel / T))
        << what;
  }
}

}  // namespace

// ---- Widened properties ---------------------------------------------------------
//
// Any pattern the commands accept: trapezoid and all four S-curve types, start
// and end velocities, jerk phases up to 0.1 s, working velocities from 1e-6
// to 1e7, cycle periods from 250 us to 4 ms, and at a random cycle a target
// change, a stop or a speed change. Whatever happens, the axis never jumps.

namespace prop {

enum class TEvent { None, Target, Stop, Speed };

struct TCase {
  TSpdPatt patt;
  double fTravel = 0.0;
  std::uint32_t nCycleUs = 1000;
  TEvent nEvent = TEvent::None;
  std::size_t nEventCycle = 0;
  double fEventShare = 0.0;  // new target as a share of the travel
  TSpdPatt newPatt;          // pattern of a speed change
  std::string Describe() const {
    std::ostringstream o;
    o.precision(10);
    o << mottest::Describe(patt, fTravel) << " cycle " << nCycleUs << " us event " << static_cast<int>(nEvent)
      << " at " << nEventCycle << " share " << fEventShare << " new work " << newPatt.fWorkSpd;
    return o.str();
  }
};

void RandomShape(std::mt19937_64& rng, TSpdPatt* p) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::uint32_t nType = SpdPatt_SCurveType(*p);
  double* aParams[] = {&p->fAccJerkParam1, &p->fAccJerkParam2, &p->fDecJerkParam1, &p->fDecJerkParam2};
  for (int i = 0; i < 4; ++i) {
    const double fRate = (i < 2) ? p->fAcc : p->fDec;
    const double fPhase = (u(rng) < 0.15) ? 0.0 : 0.1 * u(rng);  // phase time up to 0.1 s
    if (nType == SCURVE_TIMES) {
      *aParams[i] = fPhase;
    } else if (nType == SCURVE_JERKS) {
      *aParams[i] = (fPhase == 0.0) ? 0.0 : fRate / fPhase;
    } else {
      *aParams[i] = u(rng);
    }
  }
  p->fConstAccRatio = (u(rng) < 0.2) ? 0.0 : 0.9 * u(rng);
}

TSpdPatt RandomPatt(std::mt19937_64& rng, double fWork) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double fAcc = fWork / LogUniform(rng, 0.002, 0.5);
  const double fDec = fWork / LogUniform(rng, 0.002, 0.5);
  const int k = std::uniform_int_distribution<int>(0, 4)(rng);
  TSpdPatt p = (k == 0) ? Trapezoid(fWork, fAcc, fDec) : SCurve(static_cast<std::uint32_t>(k - 1), fWork, fAcc, fDec);
  if (k != 0) RandomShape(rng, &p);
  if (u(rng) < 0.4) p.fStartSpd = fWork * 2.0 * u(rng);
  if (u(rng) < 0.4) p.fEndSpd = fWork * 1.5 * u(rng);
  if (u(rng) < 0.15) {
    p.nPattFlags |= SPF_DUAL_ACC | SPF_DUAL_DEC;
    p.fAccSwitchSpd = fWork * u(rng);
    p.fDecSwitchSpd = p.fAccSwitchSpd;
    p.fAcc2 = fAcc * LogUniform(rng, 0.3, 3.0);
    p.fDec2 = fDec * LogUniform(rng, 0.3, 3.0);
  }
  return p;
}

TCase RandomCase(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  static const std::uint32_t aCycles[] = {250, 500, 1000, 1000, 2000, 4000};
  TCase c;
  c.nCycleUs = aCycles[std::uniform_int_distribution<int>(0, 5)(rng)];
  const double fWork = (u(rng) < 0.1) ? LogUniform(rng, 1e-6, 1.0) : LogUniform(rng, 1.0, 1e7);
  c.patt = RandomPatt(rng, fWork);
  // Travels of a few cycles up to about a second at the working velocity.
  c.fTravel = std::max(fWork * LogUniform(rng, 1e-4, 1.0), 1e-6) * ((u(rng) < 0.5) ? -1.0 : 1.0);
  const double fEvent = u(rng);
  c.nEvent = (fEvent < 0.4) ? TEvent::None : (fEvent < 0.6) ? TEvent::Target : (fEvent < 0.8) ? TEvent::Stop : TEvent::Speed;
  c.nEventCycle = std::uniform_int_distribution<std::size_t>(2, 400)(rng);  // once the move runs
  c.fEventShare = -0.5 + 2.0 * u(rng);
  c.newPatt = c.patt;
  c.newPatt.fWorkSpd = (u(rng) < 0.05) ? 0.0 : fWork * LogUniform(rng, 0.05, 3.0);
  return c;
}

// The natural time of a move: its ramps at the pattern's rates, its jerk
// phases, and its distance at the working velocity.
double NaturalTime(const TSpdPatt& p, double d) {
  const double vTop = std::max({p.fWorkSpd, p.fStartSpd, p.fEndSpd});
  const double fRamps = vTop / std::min(p.fAcc, p.fDec) * 2.0 + 0.4;
  return fRamps + d / p.fWorkSpd;
}

}  // namespace prop

constexpr double kNaturalTimeMultiple = 4.0;
constexpr std::size_t kFewCycles = 8;
// Cases per run: a second or two under the sanitizers.
constexpr int kPropertyCases = 2000;


// What one case may do, widened by the events it meets, and what it did.
struct TRun {
  const prop::TCase& c;
  double T = 0.0;
  std::string what;
  double fStart = 0.0;
  double fTarget = 0.0;
  double d = 0.0;
  double fDir = 1.0;
  double vTop = 0.0;   // largest velocity the patterns allow
  double aPeak = 0.0;  // largest acceleration they (or the case) need
  double tNat = 0.0;   // natural time of the move and of what events make of it
  double dMin = 0.0;   // shortest distance left to a target
  bool bStopped = false;
  bool bTurnAllowed = false;
  double fCreep = 0.0;  // creep velocity allowed beyond the patterns
  std::vector<double> aPos;

  explicit TRun(const prop::TCase& cs) : c(cs) {}
  std::size_t MaxCycles() const { return static_cast<std::size_t>(kNaturalTimeMultiple * (tNat + 0.5) / T) + 400; }
  // The velocities around cycle k, for the failure message.
  std::string Around(std::size_t k) const {
    std::ostringstream o;
    for (std::size_t j = (k > 4 ? k - 4 : 1); j < std::min(aPos.size(), k + 4); ++j) {
      o << " [" << j << "] " << (aPos[j] - aPos[j - 1]) / T;
    }
    return o.str();
  }
};

// A last section that ends short of the target creeps on at 100 pulses/s
// (100 units/s at the default scale).
constexpr double kCreepUnits = 100.0;

class MotionPropertyTest : public MotionTest {
 protected:
  static void Limits(TRun& r) {
    const TSpdPatt& p = r.c.patt;
    r.vTop = std::max({p.fWorkSpd, p.fStartSpd, p.fEndSpd});
    r.aPeak = std::max(PeakRate(p, std::max(p.fAcc, p.fDec)),
                       (p.nPattFlags & SPF_DUAL_ACC) ? PeakRate(p, std::max(p.fAcc2, p.fDec2)) : 0.0);
    // A start velocity too high to slow down from within the travel needs a
    // harder deceleration than the pattern's.
    const double v0 = p.fStartSpd;
    const double v1 = std::min(p.fEndSpd, v0);
    r.aPeak = std::max(r.aPeak, 1.2 * (v0 * v0 - v1 * v1) / (2.0 * r.d));
    r.tNat = prop::NaturalTime(p, r.d);
    r.dMin = r.d;
  }

  static void Stop(TRun& r) {
    // Stopping short of a target the move meant to pass at its end velocity
    // may need more than the pattern's deceleration.
    const double fRest = std::max((r.fTarget - Axis().fCmdPos) * r.fDir, 1e-12);
    r.aPeak = std::max(r.aPeak, 1.2 * Axis().fCmdVel * Axis().fCmdVel / (2.0 * fRest));
    EXPECT_TRUE(Sx_Stop(kAxis, false)) << r.what;
    r.bStopped = true;
  }

  static void NewTarget(TRun& r) {
    const double fNew = r.fStart + r.c.fTravel * r.c.fEventShare;
    // A new target just ahead, passed at the end velocity, may need more than
    // the pattern's rates and leaves few cycles to round to.
    const double fRest = std::max(std::fabs(fNew - Axis().fCmdPos), 1e-12);
    const double vNow = Axis().fCmdVel;
    const double vEnd = r.c.patt.fEndSpd;
    r.aPeak = std::max(r.aPeak, 1.2 * std::fabs(vNow * vNow - vEnd * vEnd) / (2.0 * fRest));
    // Within a few cycles' travel there is no room for a smooth change.
    if (fRest < 4.0 * std::fabs(vNow) * r.T) r.aPeak = std::max(r.aPeak, std::fabs(vNow) / r.T);
    r.dMin = std::min(r.dMin, fRest);
    EXPECT_TRUE(Sx_OverrideMoveTo(kAxis, fNew)) << r.what;
    r.bTurnAllowed = true;  // a target behind the stopping point turns the axis once
    r.fTarget = fNew;
    r.tNat += prop::NaturalTime(r.c.patt, fRest);
  }

  static void NewSpeed(TRun& r) {
    std::int32_t nErr = 0;
    const bool bOk = Sx_ChangeSpeed(kAxis, &r.c.newPatt, &nErr);
    if (r.c.newPatt.fWorkSpd < MOT_EPS) {
      EXPECT_FALSE(bOk) << r.what;  // a working velocity of 0 is refused
      return;
    }
    EXPECT_TRUE(bOk) << r.what;
    r.vTop = std::max(r.vTop, r.c.newPatt.fWorkSpd);
    r.tNat += prop::NaturalTime(r.c.newPatt, r.d);
  }

  static void Event(TRun& r) {
    switch (r.c.nEvent) {
      case prop::TEvent::Stop: Stop(r); break;
      case prop::TEvent::Target: NewTarget(r); break;
      case prop::TEvent::Speed: NewSpeed(r); break;
      case prop::TEvent::None: break;
    }
  }

  // Every cycle's velocity within the limits, never against the travel
  // (unless a target change turns it once), no jump from one cycle to the next.
  static void CheckSteps(const TRun& r) {
    // (A creep's last cycle may also take the fifth of a step left, and a
    // move of under two cycles at speed is covered in one.)
    const double vLimit = std::max({r.vTop * (1.0 + 0.6 * r.vTop * r.T / r.dMin) + 1.5 * r.aPeak * r.T,
                                    r.fCreep * (1.0 + ARRIVE_STEP_SHARE) * (1.0 + 1e-6),
                                    (r.d < 2.0 * r.vTop * r.T) ? r.d / r.T * (1.0 + 1e-9) : 0.0});
    const double dvLimit = std::max(3.0 * r.aPeak * r.T, 1.5 * r.fCreep) + 1e-9;
    int nTurns = 0;
    double fPrevStep = 0.0;
    for (std::size_t k = 1; k < r.aPos.size(); ++k) {
      const double fStep = r.aPos[k] - r.aPos[k - 1];
      ASSERT_LE(std::fabs(fStep / r.T), vLimit) << r.what << " cycle " << k << r.Around(k);
      if (fStep * fPrevStep < 0.0) ++nTurns;
      if (!r.bTurnAllowed) {
        ASSERT_GE(fStep * r.fDir, -1e-12 * r.d) << r.what << " cycle " << k << r.Around(k);
      }
      if (k > 1 && k + 1 < r.aPos.size()) {
        ASSERT_LE(std::fabs(fStep - fPrevStep) / r.T, dvLimit) << r.what << " cycle " << k << r.Around(k);
      }
      if (fStep != 0.0) fPrevStep = fStep;
    }
    EXPECT_LE(nTurns, 1) << r.what;
    // The axis comes to rest from no more than its end velocity and a cycle's
    // worth of acceleration: no dead stop from speed (a move of a few cycles
    // is all start and end).
    const std::size_t n = r.aPos.size();
    const double vLast = (n > kFewCycles) ? std::fabs(r.aPos[n - 1] - r.aPos[n - 2]) / r.T : 0.0;
    const double vEnd = std::max(r.c.patt.fEndSpd, r.c.patt.fStartSpd);
    // (The last cycle may also take the fifth of a step left.)
    const double vLastLimit = (vEnd * (1.0 + 0.6 * r.vTop * r.T / r.dMin) + dvLimit) * (1.0 + ARRIVE_STEP_SHARE);
    EXPECT_LE(vLast, vLastLimit) << r.what << r.Around(n - 1);
  }

  void TearDown() override {
    ProfSectList_Clear(&m_virt.OwnMotSeg.ProfSects);
    ProfSectList_Clear(&m_virt.SpareMotSeg.ProfSects);
    MotionTest::TearDown();
  }

  // The axis of the cases: a real one, or a virtual one (the length of a path,
  // without a velocity scale) that only its owner steps and no event reaches.
  TMotAxis& Ax() { return m_bVirtual ? m_virt : Axis(); }
  bool Start(const prop::TCase& c, std::int32_t* pnErr) {
    if (m_bVirtual) return Sx_StartMove(&m_virt, &c.patt, c.fTravel, false, pnErr);
    return Sx_MoveStart(kAxis, &c.patt, c.fTravel, false, pnErr);
  }
  void Step() {
    if (m_bVirtual) {
      Sx_StepProfile(&m_virt, nullptr, nullptr);
    } else {
      MotFw_RunCycle();
    }
  }

  // Runs one case and checks every property; the case's description on failure.
  void RunCase(const prop::TCase& c) {
    SetCycleUs(c.nCycleUs);
    TRun r(c);
    r.T = Mot_CyclePeriod();
    r.what = c.Describe() + (m_bVirtual ? " virtual" : "");
    // 100 pulses/s: a velocity only where there is a velocity scale.
    r.fCreep = m_bVirtual ? 0.0 : kCreepUnits;
    // From 0: moves of a millionth of a unit far from the origin would only
    // measure the resolution of a double.
    if (m_bVirtual) {
      InitVirtualAxis(&m_virt);
    } else {
      Sx_SetPosition(kAxis, 0, 0.0, true);
    }
    r.fStart = Ax().fCmdPos;
    r.fTarget = r.fStart + c.fTravel;
    r.d = std::fabs(c.fTravel);
    r.fDir = (c.fTravel < 0.0) ? -1.0 : 1.0;
    Limits(r);
    std::int32_t nErr = 1;
    ASSERT_TRUE(Start(c, &nErr)) << r.what << " error " << nErr;
    r.aPos.push_back(Ax().fCmdPos);
    bool bEnded = false;
    // At most a stated multiple of the natural time.
    for (std::size_t i = 1; i <= r.MaxCycles() && !bEnded; ++i) {
      if (!m_bVirtual && i == c.nEventCycle && Axis().nMotType != MOT_TYPE_IDLE) Event(r);
      Step();
      r.aPos.push_back(Ax().fCmdPos);
      bEnded = Ax().nMotType == MOT_TYPE_IDLE;
    }
    ASSERT_TRUE(bEnded) << r.what << " cycles " << r.aPos.size();
    if (!r.bStopped) {
      EXPECT_EQ(Ax().fCmdPos, r.fTarget) << r.what;
    } else {
      EXPECT_LE((Ax().fCmdPos - r.fTarget) * r.fDir, 0.0) << r.what << " passed the target";
    }
    CheckSteps(r);
  }

  bool m_bVirtual = false;
  TMotAxis m_virt{};
};

TEST_F(MotionPropertyTest, AnyMoveEndsWithoutJumps) {
  std::mt19937_64 rng(20261219);
  g_axisSetup[kAxis].fMinAccTime = 0.0f;
  g_axisSetup[kAxis].fMinDecTime = 0.0f;
  for (int i = 0; i < kPropertyCases && !HasFailure(); ++i) RunCase(prop::RandomCase(rng));
}

// The same moves on a virtual axis: no velocity scale, so no creep or floor
// of 100 pulses/s turned into 100 units/s of a path. Its paths are far longer
// than the planner's zero tolerance (a real axis runs moves of a few times
// that without ramps, a virtual one has no such rule).
constexpr double kVirtualMinTravel = 1e-3;

TEST_F(MotionPropertyTest, AnyVirtualAxisMoveEndsWithoutJumps) {
  std::mt19937_64 rng(20261220);
  m_bVirtual = true;
  for (int i = 0; i < kPropertyCases && !HasFailure(); ++i) {
    const prop::TCase c = prop::RandomCase(rng);
    if (std::fabs(c.fTravel) >= kVirtualMinTravel) RunCase(c);
  }
}
