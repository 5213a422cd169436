// Speed patterns turned into profile sections, and the kinematics of a section.
//
// The S-curve phase times and the chained accelerations are single-precision
// floats (written <x> in the comments: x rounded to float); all distances and
// velocities are doubles. The build uses -ffp-contract=off, and the arithmetic
// keeps the order of the formulas so that cycle counts come out as the
// firmware's do.
#include "firmware/motion/SpdPatt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "firmware/ecat/EcatNet.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

namespace {

// Cycle period used when the configuration holds no usable one.
constexpr std::uint32_t kDefaultCycleTimeUs = 1000;
// CountDecimalDigits gives up after this many steps (only NaN or infinity get there).
constexpr std::uint16_t kMaxDecimalDigits = 400;

inline float F(double x) { return static_cast<float>(x); }

double ScaledDiff(double a, double b) {
  double d = a - b;
  if (a >= 1.0) d = d / std::pow(10.0, CountDecimalDigits(a));
  return d;
}

// Jerk of a phase of time t reaching rate a: a / t, or the stand-in for "no time".
double JerkOf(double a, float t) { return t > 0.0f ? a / static_cast<double>(t) : SCURVE_INF_JERK; }

struct TPhaseTimes {
  double fJerk1 = SCURVE_NO_JERK;
  double fJerk2 = SCURVE_NO_JERK;
  float t1 = 0.0f;
  float t2 = 0.0f;
  float t3 = 0.0f;
};

// Shares of the first and third phase for S-curve types 0 and 1.
void ShareWeights(double p1, double p2, double r, float* pK1, float* pK3) {
  const float s = F(p1 + p2);
  const double fFree = 1.0 - static_cast<double>(F(r));
  *pK1 = (s == 0.0f) ? 0.0f : F(fFree * p1 / static_cast<double>(s));
  *pK3 = (s == 0.0f) ? 0.0f : F(fFree * p2 / static_cast<double>(s));
}

// Step 2 of the phase-time computation: times of the jerk phases and the peak
// rate Ap; false for a type that builds no ramp.
bool JerkPhases(std::uint32_t nType, double dv, double A, double r, double p1, double p2, TPhaseTimes* pT,
                double* pAp) {
  float k1 = 0.0f;
  float k3 = 0.0f;
  switch (nType) {
    case SCURVE_SHARE_MEAN: {
      ShareWeights(p1, p2, r, &k1, &k3);
      const float Tp = F(std::fabs(dv / A));
      pT->t1 = Tp * k1;
      pT->t3 = Tp * k3;
      const double t1 = pT->t1;
      const double t3 = pT->t3;
      *pAp = dv / (t1 / 2.0 + (static_cast<double>(Tp) - t1 - t3) + t3 / 2.0);
      break;
    }
    case SCURVE_SHARE_PEAK: {
      ShareWeights(p1, p2, r, &k1, &k3);
      const double fShape = static_cast<double>(k1) / 2.0 + r + static_cast<double>(k3) / 2.0;
      const float Tp = F(dv / (fShape * A));
      pT->t1 = Tp * k1;
      pT->t3 = Tp * k3;
      *pAp = A;
      break;
    }
    case SCURVE_TIMES:
      pT->t1 = F(p1);
      pT->t3 = F(p2);
      *pAp = A;
      break;
    case SCURVE_JERKS:
      pT->fJerk1 = p1;
      pT->fJerk2 = p2;
      pT->t1 = (p1 == 0.0) ? 0.0f : F(A / p1);
      pT->t3 = (p2 == 0.0) ? 0.0f : F(A / p2);
      *pAp = A;
      return true;
    default:
      return false;
  }
  pT->fJerk1 = JerkOf(*pAp, pT->t1);
  pT->fJerk2 = JerkOf(*pAp, pT->t3);
  return true;
}

// A ramp too short for a constant phase: the peak rate that the two jerk
// phases alone give, and the jerks recomputed from it.
void NoConstantPhase(double dv, TPhaseTimes* pT, double* pAp) {
  const double fSum = static_cast<double>(pT->t1) + static_cast<double>(pT->t3);
  *pAp = (fSum == 0.0) ? 0.0 : 2.0 * dv / fSum;
  pT->fJerk1 = JerkOf(*pAp, pT->t1);
  pT->fJerk2 = JerkOf(*pAp, pT->t3);
  pT->t2 = 0.0f;
}

double StorePhaseTimes(const TPhaseTimes& t, double* pJerk1, double* pJerk2, float* pT1, float* pT2, float* pT3) {
  if (pJerk1 != nullptr) *pJerk1 = t.fJerk1;
  if (pJerk2 != nullptr) *pJerk2 = t.fJerk2;
  if (pT1 != nullptr) *pT1 = t.t1;
  if (pT2 != nullptr) *pT2 = t.t2;
  if (pT3 != nullptr) *pT3 = t.t3;
  return static_cast<double>(t.t1 + t.t2 + t.t3);
}

// A fresh section with the fields every builder sets the same way.
TProfSect MakeSect(std::int16_t nType, double fJerk, double fStartAcc, double fStartSpd, std::int32_t nCycles,
                   std::int16_t nDir) {
  TProfSect s;
  std::memset(&s, 0, sizeof(s));
  s.nSectType = nType;
  s.fJerk = fJerk;
  s.fStartAcc = fStartAcc;
  s.fStartSpd = fStartSpd;
  s.nCycles = nCycles;
  s.nDir = nDir;
  return s;
}

// Appends a copy of the section to the list; false when it cannot be allocated.
bool AppendSect(TProfSectList* pList, const TProfSect& s) {
  TProfSect* pNew = ProfSectList_NewSect(pList);
  if (pNew == nullptr) return false;
  *pNew = s;
  pNew->bCreep = 0;
  return true;
}

// The peak rate of an S-curve ramp, at which its constant phase runs: the
// first phase reaches it (jerk1 t1), the last sheds it (jerk2 t3). A first
// phase shorter than half a cycle is dropped, and the constant phase must
// still run at the peak, not at the pattern's rate (which for S-curve type 0
// is the mean), or the ramp would miss its end velocity.
//
// Likewise a third phase with nothing built before it starts at the peak,
// which it sheds over its time, and not at acceleration 0: from 0 its jerk
// drives the acceleration the wrong way. A re-planned "deceleration" would
// then raise the velocity (69.9 -> 136 units/s, ending in a dead stop), and
// a ramp would end at 6694 of its 18631 units/s and jump the rest. The
// running acceleration of a re-planned S-curve therefore always starts at
// the peak of its jerk phase.
float PeakRate(double fRate, double j1, float t1, double j2, float t3) {
  if (t1 > 0.0f) return F(j1 * static_cast<double>(t1));
  if (t3 > 0.0f) return F(j2 * static_cast<double>(t3));
  return F(fRate);
}

std::int16_t BuildAccelDual(TProfSect* aSects, const TSpdPatt* pPatt, std::int16_t nDir) {
  TSpdPatt lower = *pPatt;
  lower.fWorkSpd = pPatt->fAccSwitchSpd;
  const std::int16_t n1 = BuildAccelSectArray(aSects, &lower, nDir, true);
  TSpdPatt upper = *pPatt;
  upper.fAcc = pPatt->fAcc2;
  // A lower stage too short for a single cycle leaves the whole change to
  // the upper rate (no ramp at all would be a jump to the working velocity).
  upper.fStartSpd = (n1 == 0) ? pPatt->fStartSpd : pPatt->fAccSwitchSpd;
  // The first stage writes at most three sections, so the second fits behind it.
  return static_cast<std::int16_t>(n1 + BuildAccelSectArray(aSects + n1, &upper, nDir, true));
}

std::int16_t BuildAccelSCurve(TProfSect* aSects, const TSpdPatt* pPatt, std::int16_t nDir, double T) {
  double j1 = 0.0;
  double j2 = 0.0;
  float t1 = 0.0f;
  float t2 = 0.0f;
  float t3 = 0.0f;
  CalcSCurveAccTimes(pPatt, &j1, &j2, &t1, &t2, &t3);
  float a = PeakRate(pPatt->fAcc, j1, t1, j2, t3);
  double v = pPatt->fStartSpd;
  std::int16_t n = 0;
  const std::int32_t n1 = Mot_CyclesOf(t1, T);
  if (n1 > 0) {
    aSects[n++] = MakeSect(SECT_S_ACC1, j1, 0.0, v, n1, nDir);
    a = F(j1 * static_cast<double>(t1));
    v = v + j1 * static_cast<double>(t1) * static_cast<double>(t1) / 2.0;
  }
  const std::int32_t n2 = Mot_CyclesOf(t2, T);
  if (n2 > 0) {
    aSects[n++] = MakeSect(SECT_S_ACC2, 0.0, a, v, n2, nDir);
    v = v + static_cast<double>(t2 * a);
  }
  const std::int32_t n3 = Mot_CyclesOf(t3, T);
  // Also a third phase alone starts at the peak, which it sheds over its
  // time; from 0 its falling jerk would drive the velocity below the start.
  if (n3 > 0) aSects[n++] = MakeSect(SECT_S_ACC3, -j2, a, v, n3, nDir);
  return n;
}

std::int16_t BuildDecelDual(TProfSect* aSects, const TSpdPatt* pPatt, std::int16_t nDir) {
  TSpdPatt upper = *pPatt;
  upper.fEndSpd = pPatt->fDecSwitchSpd;
  upper.fDec = pPatt->fDec2;
  const std::int16_t n1 = BuildDecelSects(aSects, &upper, nDir, true);
  TSpdPatt lower = *pPatt;
  lower.fWorkSpd = (n1 == 0) ? pPatt->fWorkSpd : pPatt->fDecSwitchSpd;  // as for the acceleration
  // The first stage writes at most three sections, so the second fits behind it.
  return static_cast<std::int16_t>(n1 + BuildDecelSects(aSects + n1, &lower, nDir, true));
}

std::int16_t BuildDecelSCurve(TProfSect* aSects, const TSpdPatt* pPatt, std::int16_t nDir, double T) {
  double j1 = 0.0;
  double j2 = 0.0;
  float t1 = 0.0f;
  float t2 = 0.0f;
  float t3 = 0.0f;
  CalcSCurveDecTimes(pPatt, &j1, &j2, &t1, &t2, &t3);
  float a = -PeakRate(pPatt->fDec, j1, t1, j2, t3);
  double v = pPatt->fWorkSpd;
  std::int16_t n = 0;
  const std::int32_t n1 = Mot_CyclesOf(t1, T);
  if (n1 > 0) {
    aSects[n++] = MakeSect(SECT_S_DEC1, -j1, 0.0, v, n1, nDir);
    a = F(-j1 * static_cast<double>(t1));
    v = v + (static_cast<double>(t1) / 2.0) * static_cast<double>(a);
  }
  const std::int32_t n2 = Mot_CyclesOf(t2, T);
  if (n2 > 0) {
    aSects[n++] = MakeSect(SECT_S_DEC2, 0.0, a, v, n2, nDir);
    v = v + static_cast<double>(t2 * a);
  }
  const std::int32_t n3 = Mot_CyclesOf(t3, T);
  if (n3 > 0) aSects[n++] = MakeSect(SECT_S_DEC3, j2, a, v, n3, nDir);  // at the peak (see above)
  return n;
}

// Distance polynomial of a section between two section times (no direction,
// no correction).
double SectPoly(const TProfSect* s, double ta, double tb) {
  const double v0 = s->fStartSpd;
  const double a0 = s->fStartAcc;
  const double j = s->fJerk;
  switch (s->nSectType) {
    case SECT_S_ACC1:
    case SECT_S_ACC3:
    case SECT_S_DEC1:
    case SECT_S_DEC3:
      return v0 * (tb - ta) + (a0 / 2.0) * (tb * tb - ta * ta) + (j / 6.0) * (tb * tb * tb - ta * ta * ta);
    case SECT_CONST:
      return v0 * (tb - ta);
    case SECT_T_ACC:
    case SECT_T_DEC:
    case SECT_S_ACC2:
    case SECT_S_DEC2:
      return v0 * (tb - ta) + (a0 / 2.0) * (tb * tb - ta * ta);
    default:
      return 0.0;
  }
}

double SectVelAt(const TProfSect* s, double t) {
  switch (s->nSectType) {
    case SECT_S_ACC1:
    case SECT_S_ACC3:
    case SECT_S_DEC1:
    case SECT_S_DEC3:
      return s->fStartSpd + s->fStartAcc * t + s->fJerk * t * t / 2.0;
    case SECT_CONST:
      return s->fStartSpd;
    case SECT_T_ACC:
    case SECT_T_DEC:
    case SECT_S_ACC2:
    case SECT_S_DEC2:
      return s->fStartSpd + s->fStartAcc * t;
    default:
      return 0.0;
  }
}

std::int16_t BuildAccelRamp(TProfSect* aSects, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit, double T);
std::int16_t BuildDecelRamp(TProfSect* aSects, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit, double T);

}  // namespace

// ---- Helpers -------------------------------------------------------------------

double Mot_CyclePeriod() {
  std::uint32_t nUs = EcatNet_GetCycleTimeUs();
  if (nUs == 0) nUs = kDefaultCycleTimeUs;  // never divide by a zero period
  return static_cast<double>(nUs) / 1000000.0;
}

std::int32_t Mot_CyclesOf(double fTime, double fPeriod) { return Mot_TruncToInt32(fTime / fPeriod + 0.5); }

void SetDefaultSpdPatt(TSpdPatt* p) {
  if (p == nullptr) return;
  p->fStartSpd = 0.0;
  p->fWorkSpd = SPD_DEF_WORK_SPD;
  p->fEndSpd = 0.0;
  p->fAcc = SPD_DEF_RATE;
  p->fDec = SPD_DEF_RATE;
  p->fConstAccRatio = SPD_DEF_CONST_ACC_RATIO;
  p->fAccJerkParam1 = SPD_DEF_JERK_PARAM;
  p->fAccJerkParam2 = SPD_DEF_JERK_PARAM;
  p->fDecJerkParam1 = SPD_DEF_JERK_PARAM;
  p->fDecJerkParam2 = SPD_DEF_JERK_PARAM;
  p->fAcc2 = p->fAcc;
  p->fAccSwitchSpd = p->fWorkSpd;
  p->fDec2 = p->fDec;
  p->fDecSwitchSpd = p->fWorkSpd;
  p->nPattFlags = (p->nPattFlags & ~(SPF_PROF_MODE_MASK | SPF_SCURVE_TYPE_MASK | SPF_DUAL_ACC | SPF_DUAL_DEC)) |
                  PROF_MODE_SCURVE;
  p->nPattFlags2 &= SPF2_KEPT_BITS;
}

bool IsAccelSectType(const TProfSect* s) {
  if (s == nullptr) return false;
  return s->nSectType == SECT_T_ACC || s->nSectType == SECT_S_ACC1 || s->nSectType == SECT_S_ACC2 ||
         s->nSectType == SECT_S_ACC3;
}

bool IsDecelSectType(const TProfSect* s) {
  if (s == nullptr) return false;
  return s->nSectType == SECT_T_DEC || s->nSectType == SECT_S_DEC1 || s->nSectType == SECT_S_DEC2 ||
         s->nSectType == SECT_S_DEC3;
}

std::uint16_t CountDecimalDigits(double x) {
  std::uint16_t n = 0;
  while (!(x > -1.0 && x < 1.0) && n < kMaxDecimalDigits) {
    x = x * 0.1;
    ++n;
  }
  return n;
}

bool IsEqualRel(double a, double b) {
  if (std::fabs(a) < MOT_EPS) return std::fabs(b) < MOT_EPS;
  return std::fabs(ScaledDiff(a, b)) < MOT_EPS;
}

bool IsGreaterRel(double a, double b) {
  const double d = ScaledDiff(a, b);
  return std::fabs(d) >= MOT_EPS && d >= 0.0;
}

bool IsLessRel(double a, double b) {
  const double d = ScaledDiff(a, b);
  return std::fabs(d) >= MOT_EPS && d <= 0.0;
}

bool IsGreaterEqualRel(double a, double b) { return std::fabs(a - b) < MOT_EPS || IsGreaterRel(a, b); }

bool IsLessEqualRel(double a, double b) { return std::fabs(a - b) < MOT_EPS || IsLessRel(a, b); }

// ---- S-curve phase times ------------------------------------------------------------

double CalcSCurveAccTimes(const TSpdPatt* p, double* pJerk1, double* pJerk2, float* pT1, float* pT2, float* pT3) {
  TPhaseTimes t;
  if (p == nullptr) return StorePhaseTimes(t, pJerk1, pJerk2, pT1, pT2, pT3);
  const double dv = p->fWorkSpd - p->fStartSpd;
  const double A = p->fAcc;
  double Ap = 0.0;
  if (A == 0.0 || std::fabs(dv) < MOT_EPS ||
      !JerkPhases(SpdPatt_SCurveType(*p), dv, A, p->fConstAccRatio, p->fAccJerkParam1, p->fAccJerkParam2, &t, &Ap)) {
    return StorePhaseTimes(TPhaseTimes{}, pJerk1, pJerk2, pT1, pT2, pT3);
  }
  const double t1 = t.t1;
  const double t3 = t.t3;
  const double v1 = p->fStartSpd + t.fJerk1 * t1 * t1 / 2.0;
  const double v2 = p->fWorkSpd - t.fJerk2 * t3 * t3 / 2.0;
  if (v1 > v2) {
    NoConstantPhase(dv, &t, &Ap);
  } else {
    t.t2 = F((v2 - v1) / Ap);
  }
  return StorePhaseTimes(t, pJerk1, pJerk2, pT1, pT2, pT3);
}

double CalcSCurveDecTimes(const TSpdPatt* p, double* pJerk1, double* pJerk2, float* pT1, float* pT2, float* pT3) {
  TPhaseTimes t;
  if (p == nullptr) return StorePhaseTimes(t, pJerk1, pJerk2, pT1, pT2, pT3);
  const double dv = p->fWorkSpd - p->fEndSpd;
  const double D = p->fDec;
  double Ap = 0.0;
  // The constant share and the phase weights k1 and k3 are rounded to single
  // precision on this side as on the acceleration side, so that a symmetric
  // pattern gives the same cycle counts speeding up and slowing down: the
  // default pattern's 82/85/82 cycles on both sides.
  if (D == 0.0 || std::fabs(dv) < MOT_EPS ||
      !JerkPhases(SpdPatt_SCurveType(*p), dv, D, p->fConstAccRatio, p->fDecJerkParam1, p->fDecJerkParam2, &t, &Ap)) {
    return StorePhaseTimes(TPhaseTimes{}, pJerk1, pJerk2, pT1, pT2, pT3);
  }
  const double t1 = t.t1;
  const double t3 = t.t3;
  const double v1 = p->fWorkSpd - t.fJerk1 * t1 * t1 / 2.0;
  const double v2 = p->fEndSpd + t.fJerk2 * t3 * t3 / 2.0;
  if (v2 > v1) {
    NoConstantPhase(dv, &t, &Ap);
  } else {
    t.t2 = F((v1 - v2) / Ap);
  }
  if (t.t1 < 0.0f) t.t1 = 0.0f;
  if (t.t2 < 0.0f) t.t2 = 0.0f;
  if (t.t3 < 0.0f) t.t3 = 0.0f;
  return StorePhaseTimes(t, pJerk1, pJerk2, pT1, pT2, pT3);
}

// ---- Section builders -----------------------------------------------------------------

std::int16_t BuildAccelSectArray(TProfSect* aSects, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit) {
  if (aSects == nullptr || p == nullptr) return 0;
  const double dv = p->fWorkSpd - p->fStartSpd;
  if (std::fabs(p->fAcc) < MOT_EPS || std::fabs(dv) < MOT_EPS) return 0;
  return BuildAccelRamp(aSects, p, nDir, bNoSplit, Mot_CyclePeriod());
}

namespace {

std::int16_t BuildAccelRamp(TProfSect* aSects, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit, double T) {
  if ((p->nPattFlags & SPF_DUAL_ACC) != 0 && p->fWorkSpd > p->fAccSwitchSpd && p->fAccSwitchSpd > p->fStartSpd &&
      !bNoSplit) {
    return BuildAccelDual(aSects, p, nDir);
  }
  const double dv = p->fWorkSpd - p->fStartSpd;
  switch (SpdPatt_ProfMode(*p)) {
    case PROF_MODE_TRAPEZOID: {
      const std::int32_t c = Mot_CyclesOf(std::fabs(dv / p->fAcc), T);
      if (c <= 0) return 0;
      aSects[0] = MakeSect(SECT_T_ACC, 0.0, p->fAcc, p->fStartSpd, c, nDir);
      return 1;
    }
    case PROF_MODE_SCURVE:
      return BuildAccelSCurve(aSects, p, nDir, T);
    default:
      return 0;
  }
}

}  // namespace

std::int16_t BuildAccelSects(TProfSectList* pList, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit) {
  if (pList == nullptr) return 0;
  TProfSect aSects[RAMP_SECT_ARRAY];
  const std::int16_t n = BuildAccelSectArray(aSects, p, nDir, bNoSplit);
  std::int16_t nBuilt = 0;
  for (std::int16_t i = 0; i < n; ++i) {
    if (AppendSect(pList, aSects[i])) ++nBuilt;  // a section that cannot be had is left out
  }
  return nBuilt;
}

namespace {

std::int16_t BuildDecelRamp(TProfSect* aSects, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit, double T) {
  if ((p->nPattFlags & SPF_DUAL_DEC) != 0 && p->fWorkSpd > p->fDecSwitchSpd && p->fDecSwitchSpd > p->fEndSpd &&
      !bNoSplit) {
    return BuildDecelDual(aSects, p, nDir);
  }
  const double dv = p->fWorkSpd - p->fEndSpd;
  switch (SpdPatt_ProfMode(*p)) {
    case PROF_MODE_TRAPEZOID: {
      const std::int32_t c = Mot_CyclesOf(std::fabs(dv / p->fDec), T);
      if (c <= 0) return 0;
      aSects[0] = MakeSect(SECT_T_DEC, 0.0, -p->fDec, p->fWorkSpd, c, nDir);
      return 1;
    }
    case PROF_MODE_SCURVE:
      return BuildDecelSCurve(aSects, p, nDir, T);
    default:
      return 0;
  }
}

}  // namespace

std::int16_t BuildDecelSects(TProfSect* aSects, const TSpdPatt* p, std::int16_t nDir, bool bNoSplit) {
  if (aSects == nullptr || p == nullptr) return 0;
  const double dv = p->fWorkSpd - p->fEndSpd;
  if (std::fabs(p->fDec) < MOT_EPS || std::fabs(dv) < MOT_EPS) return 0;
  return BuildDecelRamp(aSects, p, nDir, bNoSplit, Mot_CyclePeriod());
}

double MotSeg_AppendAccelSects(TMotSeg* pSeg, const TSpdPatt* pPatt, std::int16_t nDir) {
  if (pSeg == nullptr) return 0.0;
  TProfSectList* pList = &pSeg->ProfSects;
  TFwListNode* pTail = ProfSectList_Tail(pList);
  BuildAccelSects(pList, pPatt, nDir, false);
  const double T = Mot_CyclePeriod();
  double fSum = 0.0;
  for (TFwListNode* n = (pTail != nullptr) ? pTail->pNext : ProfSectList_Head(pList); n != nullptr; n = n->pNext) {
    fSum += ProfSect_TotalDist(static_cast<TProfSect*>(n->pData), T);
  }
  return fSum;
}

double MotSeg_AppendDecelSects(TMotSeg* pSeg, const TSpdPatt* pPatt, std::int16_t nDir) {
  if (pSeg == nullptr) return 0.0;
  TProfSect aSects[DECEL_SECT_ARRAY];
  const std::int16_t n = BuildDecelSects(aSects, pPatt, nDir, false);
  const double T = Mot_CyclePeriod();
  double fSum = 0.0;
  for (std::int16_t i = 0; i < n; ++i) {
    TProfSect* pNew = ProfSectList_NewSect(&pSeg->ProfSects);
    if (pNew == nullptr) break;
    *pNew = aSects[i];
    fSum += ProfSect_TotalDist(pNew, T);
  }
  return fSum;
}

double MotSeg_ReplaceDecelSects(TMotSeg* pSeg, const TSpdPatt* pPatt, std::int16_t nDir) {
  if (pSeg == nullptr) return 0.0;
  TProfSect aSects[DECEL_SECT_ARRAY];
  const std::int16_t n = BuildDecelSects(aSects, pPatt, nDir, false);
  if (n <= 0) return 0.0;
  TFwListNode* pFirst = ProfSectList_Tail(&pSeg->ProfSects);
  for (std::int16_t i = 1; i < n && pFirst != nullptr; ++i) pFirst = pFirst->pPrev;
  if (pFirst == nullptr) return 0.0;  // fewer nodes than sections: nothing written
  const double T = Mot_CyclePeriod();
  double fSum = 0.0;
  TFwListNode* pNode = pFirst;
  for (std::int16_t i = 0; i < n && pNode != nullptr; ++i, pNode = pNode->pNext) {
    fSum += ProfSect_TotalDist(&aSects[i], T);
    *static_cast<TProfSect*>(pNode->pData) = aSects[i];
  }
  ProfSectList_SetCurNode(&pSeg->ProfSects, pFirst);
  return fSum;
}

bool MotSeg_AddConstVelSect(TMotSeg* pSeg, double fVel, std::int16_t nDir, double fTime) {
  if (pSeg == nullptr) return false;
  TProfSect s;
  if (fTime > 0.0) {
    const double T = Mot_CyclePeriod();
    const std::int32_t c = Mot_CyclesOf(fTime, T);
    if (c <= 0) return true;
    s = MakeSect(SECT_CONST, 0.0, 0.0, fVel, c, nDir);
    s.fDist = std::fabs(fVel * static_cast<double>(c) * T);
  } else {
    if (std::fabs(fTime) < MOT_EPS) return false;
    s = MakeSect(SECT_CONST, 0.0, 0.0, fVel, -1, nDir);
    s.fDist = ENDLESS_SECT_DIST;
  }
  return AppendSect(&pSeg->ProfSects, s);
}

// ---- Distances and times inside a section -------------------------------------------------

double ProfSect_DistBetweenTimes(const TProfSect* pSect, double ta, double tb, bool bApplyCorr, double* pVel) {
  if (pSect == nullptr) {
    if (pVel != nullptr) *pVel = 0.0;
    return 0.0;
  }
  double d = SectPoly(pSect, ta, tb);
  if (pVel != nullptr) *pVel = SectVelAt(pSect, tb) * pSect->nDir;
  if (bApplyCorr && pSect->fDist > MOT_EPS) d = d + pSect->fDistCorr * d / pSect->fDist;
  return d * pSect->nDir;
}

double ProfSect_DistBetweenCycles(const TProfSect* pSect, std::int32_t i0, std::int32_t i1, double fPeriod,
                                  bool bApplyCorr, double* pVel) {
  if (i1 < 1) {
    if (pVel != nullptr) *pVel = 0.0;
    return 0.0;
  }
  return ProfSect_DistBetweenTimes(pSect, static_cast<double>(i0) * fPeriod, static_cast<double>(i1) * fPeriod,
                                   bApplyCorr, pVel);
}

namespace {

// The time in [ta, tb] at which a section's velocity, positive at ta and
// negative at tb, reaches zero.
double ZeroVelTime(const TProfSect* s, double ta, double tb) {
  const double v0 = s->fStartSpd;
  const double a0 = s->fStartAcc;
  const double j = (s->nSectType == SECT_S_ACC1 || s->nSectType == SECT_S_ACC3 || s->nSectType == SECT_S_DEC1 ||
                    s->nSectType == SECT_S_DEC3)
                       ? s->fJerk
                       : 0.0;
  double t = tb;
  if (j == 0.0) {
    if (a0 != 0.0) t = -v0 / a0;
  } else {
    double fDisc = a0 * a0 - 2.0 * j * v0;
    if (fDisc < 0.0) fDisc = 0.0;
    const double r1 = (-a0 + std::sqrt(fDisc)) / j;
    const double r2 = (-a0 - std::sqrt(fDisc)) / j;
    const bool b1 = r1 >= ta && r1 <= tb;
    const bool b2 = r2 >= ta && r2 <= tb;
    t = (b1 && b2) ? std::min(r1, r2) : b1 ? r1 : b2 ? r2 : tb;
  }
  return std::clamp(t, ta, tb);
}

// The time in [ta, tb] of a section's lowest velocity: an end, or the
// turning point of a jerk phase.
double LowestVelTime(const TProfSect* s, double ta, double tb) {
  double t = (SectVelAt(s, ta) <= SectVelAt(s, tb)) ? ta : tb;
  const bool bJerk = s->nSectType == SECT_S_ACC1 || s->nSectType == SECT_S_ACC3 || s->nSectType == SECT_S_DEC1 ||
                     s->nSectType == SECT_S_DEC3;
  if (bJerk && s->fJerk > 0.0) {
    const double tv = -s->fStartAcc / s->fJerk;
    if (tv > ta && tv < tb && SectVelAt(s, tv) < SectVelAt(s, t)) t = tv;
  }
  return t;
}

double LowestVelIn(const TProfSect* s, double ta, double tb) { return SectVelAt(s, LowestVelTime(s, ta, tb)); }

}  // namespace

double ProfSect_StepCycle(const TProfSect* pSect, std::int32_t k, double fPeriod, double* pVel) {
  if (pSect == nullptr || k < 1) {
    if (pVel != nullptr) *pVel = 0.0;
    return 0.0;
  }
  const double ta = static_cast<double>(k - 1) * fPeriod;
  const double tb = static_cast<double>(k) * fPeriod;
  if (pSect->nSectType == SECT_CONST || LowestVelIn(pSect, ta, tb) >= 0.0) {
    return ProfSect_DistBetweenTimes(pSect, ta, tb, true, pVel);
  }
  // A ramp run in whole cycles may end past its exact end: the part of the
  // cycle beyond the point where the velocity reaches zero is not run, so the
  // axis never moves against the section's direction.
  const double t0 = (SectVelAt(pSect, ta) <= 0.0) ? ta : ZeroVelTime(pSect, ta, std::min(tb, LowestVelTime(pSect, ta, tb)));
  const double d = ProfSect_DistBetweenTimes(pSect, ta, t0, true, nullptr);
  if (pVel != nullptr) *pVel = 0.0;
  return d;
}

double ProfSect_CalcDist(TProfSect* pSect, std::int32_t i0, std::int32_t i1, double fPeriod) {
  if (pSect == nullptr) return 0.0;
  const double d = std::fabs(ProfSect_DistBetweenCycles(pSect, i0, i1, fPeriod, false, nullptr));
  pSect->fDist = d;
  return d;
}

double ProfSect_TotalDist(TProfSect* pSect, double fPeriod) {
  if (pSect == nullptr) return 0.0;
  return ProfSect_CalcDist(pSect, 0, pSect->nCycles, fPeriod);
}

double ProfSect_TimeToDist(const TProfSect* pSect, double fDistance) {
  if (pSect == nullptr) return 0.0;
  const double s = std::fabs(fDistance);
  if (pSect->nSectType == SECT_CONST) return (pSect->fStartSpd == 0.0) ? 0.0 : s / pSect->fStartSpd;
  if (pSect->nSectType < SECT_T_ACC || pSect->nSectType > SECT_S_DEC3) return 0.0;
  const double T = Mot_CyclePeriod();
  const std::uint32_t nCycles = static_cast<std::uint32_t>(pSect->nCycles);
  double fSum = 0.0;
  std::uint32_t i = 1;
  for (; i - 1 < nCycles; ++i) {
    double d = SectPoly(pSect, static_cast<double>(i - 1) * T, static_cast<double>(i) * T);
    if (pSect->fDist > MOT_EPS) d = d + pSect->fDistCorr * d / pSect->fDist;
    const double fBefore = fSum;
    fSum += d;
    if (fSum >= s) {
      const double f = (d == 0.0) ? 0.0 : T * (s - fBefore) / d;
      return static_cast<double>(i - 1) * T + f;
    }
  }
  if (i == 1) return 0.0;
  return static_cast<double>(pSect->nCycles - 1) * T;
}

double ProfSect_TimeAtVel(const TProfSect* pSect, double fVel) {
  if (pSect == nullptr) return 0.0;
  const double v0 = pSect->fStartSpd;
  const double a0 = pSect->fStartAcc;
  const double j = pSect->fJerk;
  // At its start velocity a section that starts without acceleration is at
  // time 0 (both roots are 0); the root formula would only add rounding.
  if (fVel == v0 && a0 == 0.0) return 0.0;
  if (pSect->nSectType == SECT_S_ACC2 || pSect->nSectType == SECT_S_DEC2 || j == 0.0) {
    return (a0 == 0.0) ? 0.0 : (fVel - v0) / a0;
  }
  double fDisc = a0 * a0 - 2.0 * j * (v0 - fVel);
  if (fDisc < 0.0) fDisc = 0.0;  // the velocity is never reached: take the turning point
  const double rPlus = (-a0 + std::sqrt(fDisc)) / j;
  const double rMinus = (-a0 - std::sqrt(fDisc)) / j;
  const bool bLarger = pSect->nSectType == SECT_S_ACC1 || pSect->nSectType == SECT_S_DEC1;
  if (bLarger) return rPlus > rMinus ? rPlus : rMinus;
  return rPlus < rMinus ? rPlus : rMinus;
}

bool IsInFinalDecel(const TMotAxis* pAxis, const TMotSeg* pSeg) {
  if (pAxis != nullptr && (pAxis->nMotFlags & MAF_STOPPING) != 0) return true;
  if (pSeg == nullptr || (pSeg->nSegFlags & SEGF_INACTIVE) != 0) return false;
  const TProfSect* pCur = ProfSectList_CurSect(&pSeg->ProfSects);
  if (pCur == nullptr) return false;
  const std::uint16_t n = ProfSectList_CountFromCur(&pSeg->ProfSects);
  switch (pCur->nSectType) {
    case SECT_T_DEC:
    case SECT_S_DEC3:
      return n == 1;
    case SECT_S_DEC1:
      return n <= 3;
    case SECT_S_DEC2:
      return n <= 2;
    default:
      return false;
  }
}
