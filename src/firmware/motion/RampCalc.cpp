// Ramp distances and the reachable working velocity.
#include "firmware/motion/RampCalc.h"

#include <cmath>

#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"

namespace {

// The cycle index at which a ramp section reaches the velocity: never before
// the section's start nor beyond its end.
std::int32_t StartIndex(double fTime, double T, std::int32_t nCycles) {
  std::int32_t i0 = Mot_TruncToInt32(fTime / T);
  if (i0 < 0) i0 = 0;
  if (i0 > nCycles) i0 = nCycles;
  return i0;
}

// Sum of the distances from velocity v to the end of a ramp, from the
// section k that holds v to the last one (each section's fDist is set).
double SumFromVel(TProfSect* aSects, std::int32_t n, std::int32_t k, double v, double T) {
  double fSum = 0.0;
  std::int32_t i0 = StartIndex(ProfSect_TimeAtVel(&aSects[k], v), T, aSects[k].nCycles);
  for (std::int32_t i = k; i < n; ++i) {
    fSum += ProfSect_CalcDist(&aSects[i], i0, aSects[i].nCycles, T);
    i0 = 0;
  }
  return fSum;
}
// Weights k1 (first phase) and k3 (third phase) of S-curve types 0 and 1.
void PhaseWeights(double r, double p1, double p2, double* pK1, double* pK3) {
  const double fSum = p1 + p2;
  const double q = (fSum == 0.0) ? 0.0 : (1.0 - r) / fSum;
  *pK1 = q * p1;
  *pK3 = q * p2;
}

// Reachable velocity of one ramp side of S-curve types 0 and 1 over distance
// fDist from velocity v0.
double SideVelShare(std::uint32_t nType, double fRate, double r, double p1, double p2, double v0, double fDist) {
  double k1 = 0.0;
  double k3 = 0.0;
  PhaseWeights(r, p1, p2, &k1, &k3);
  const double fShape = k1 / 2.0 + r + k3 / 2.0;
  const double a = (nType == SCURVE_SHARE_MEAN) ? ((fShape == 0.0) ? 0.0 : fRate / fShape) : fRate;
  const double c2 = a * (k1 * k1 / 6.0 + k1 * r / 2.0 + k1 * k3 / 2.0 + r * k3 + k3 * k3 / 3.0 + r * r / 2.0);
  const double c1 = v0 * (k1 + r + k3);
  double T = 0.0;
  if (c2 > 0.0) {
    double fDisc = c1 * c1 + 4.0 * c2 * fDist;
    if (fDisc < 0.0) fDisc = 0.0;
    T = (-c1 + std::sqrt(fDisc)) / (2.0 * c2);
  } else if (c1 > 0.0) {
    T = fDist / c1;
  }
  return (T > 0.0) ? v0 + a * fShape * T : RAMP_NO_LIMIT;
}

// Jerk-phase times J (first) and I (last) of a ramp side of S-curve types 2
// and 3, the low-velocity phase first.
void SideTimes(std::uint32_t nType, double fRate, double pLow, double pHigh, double* pJ, double* pI) {
  if (nType == SCURVE_TIMES) {
    *pJ = (std::fabs(pLow) < MOT_EPS) ? 0.0 : pLow;
    *pI = (std::fabs(pHigh) < MOT_EPS) ? 0.0 : pHigh;
  } else {
    *pJ = (std::fabs(pLow) < MOT_EPS) ? 0.0 : fRate / pLow;
    *pI = (std::fabs(pHigh) < MOT_EPS) ? 0.0 : fRate / pHigh;
  }
}

// Reachable velocity of one ramp side of S-curve types 2 and 3; lowers *pRate
// when a ramp without constant phase suffices. fFloor is the lowest answer.
double SideVelTimes(std::uint32_t nType, double* pRate, double pLow, double pHigh, double v0, double fDist,
                    double fFloor) {
  if (fDist <= 0.0) return RAMP_NO_LIMIT;
  double J = 0.0;
  double I = 0.0;
  SideTimes(nType, *pRate, pLow, pHigh, &J, &I);
  const double fDen = J * J / 6.0 + J * I / 2.0 + I * I / 3.0;
  double v = 0.0;
  const double aStar = (fDen > 0.0) ? (fDist - v0 * (J + I)) / fDen : INFINITY;
  if (*pRate > aStar) {
    // Too short even for the jerk phases at the start velocity: no ramp at all.
    *pRate = (aStar > 0.0) ? aStar : 0.0;
    v = v0 + *pRate * (J + I) / 2.0;
  } else {
    const double A = *pRate;
    const double u = v0 + A * J / 2.0;
    const double qa = A / 2.0;
    const double qb = u + A * I;
    // The ramp covers v0 J + A J^2/6 in its first phase, u t + A t^2/2 at
    // constant rate and (u + A t) I + A I^2/3 in its last phase.
    const double qc = u * I + (A / 3.0) * I * I + v0 * J + A * J * J / 6.0 - fDist;
    double t = 0.0;
    if (qa > 0.0) {
      double fDisc = qb * qb - 4.0 * qa * qc;
      if (fDisc < 0.0) fDisc = 0.0;
      t = (-qb + std::sqrt(fDisc)) / (2.0 * qa);
    } else if (qb != 0.0) {
      t = -qc / qb;
    }
    v = u + A * t + A * I / 2.0;
  }
  return (v < fFloor) ? fFloor : v;
}

// Gives the side that does not limit the velocity a ramp without constant
// phase that ends exactly at fVel.
void FitOtherSide(std::uint32_t nType, double* pRate, double pLow, double pHigh, double v0, double fVel) {
  double J = 0.0;
  double I = 0.0;
  SideTimes(nType, *pRate, pLow, pHigh, &J, &I);
  if (J + I <= 0.0) return;
  if (fVel < v0 + *pRate * (J + I) / 2.0) {
    const double fRate = 2.0 * (fVel - v0) / (J + I);
    *pRate = (fRate > 0.0) ? fRate : 0.0;
  }
}

double FloorVelOf(const TMotAxis* pAxis) {
  if (pAxis != nullptr && pAxis->nAxis < SERVO_MAX_AXES && Servo_IsAxisMapped(pAxis->nAxis)) {
    const double fScale = g_servoAxes[pAxis->nAxis].fVelScale;
    if (fScale != 0.0) return RAMP_FLOOR_PULSES / fScale;
  }
  return RAMP_FLOOR_PULSES;
}

double CorrVelTrapezoid(const TSpdPatt& p, double D, double fFloorVel, double fRatio) {
  const double Dp = D / RAMP_TRAPEZOID_UNIT;
  const double v0 = p.fStartSpd / RAMP_TRAPEZOID_UNIT;
  const double v1 = p.fEndSpd / RAMP_TRAPEZOID_UNIT;
  const double A = p.fAcc / RAMP_TRAPEZOID_UNIT;
  const double B = p.fDec / RAMP_TRAPEZOID_UNIT;
  double fSq = 0.0;
  const bool bA = std::fabs(A) >= MOT_EPS;
  const bool bB = std::fabs(B) >= MOT_EPS;
  if (bA && bB) {
    fSq = (2.0 * A * B / (A + B)) * (Dp + v0 * v0 / (2.0 * A) + v1 * v1 / (2.0 * B));
  } else if (bB) {
    fSq = 2.0 * B * Dp + v1 * v1;
  } else if (bA) {
    fSq = 2.0 * A * Dp + v0 * v0;
  } else {
    fSq = (p.fWorkSpd / RAMP_TRAPEZOID_UNIT) * (p.fWorkSpd / RAMP_TRAPEZOID_UNIT);
  }
  const double v = std::sqrt(fSq > 0.0 ? fSq : 0.0) * RAMP_TRAPEZOID_UNIT * fRatio;
  return (v > fFloorVel) ? v : fFloorVel;
}

double CorrVelTimes(const TMotAxis* pAxis, TSpdPatt* p, double DA, double DD) {
  const std::uint32_t nType = SpdPatt_SCurveType(*p);
  const double H = FloorVelOf(pAxis);
  const double vA = SideVelTimes(nType, &p->fAcc, p->fAccJerkParam1, p->fAccJerkParam2, p->fStartSpd, DA, H);
  const double vD = SideVelTimes(nType, &p->fDec, p->fDecJerkParam2, p->fDecJerkParam1, p->fEndSpd, DD, H);
  if (vD <= vA) {
    if (DA > 0.0) FitOtherSide(nType, &p->fAcc, p->fAccJerkParam1, p->fAccJerkParam2, p->fStartSpd, vD);
    return vD;
  }
  if (DD > 0.0) FitOtherSide(nType, &p->fDec, p->fDecJerkParam2, p->fDecJerkParam1, p->fEndSpd, vA);
  return vA;
}

}  // namespace

// The ramp's distance is that of every section it built, from velocity v on:
// a dual-rate trapezoid has two, and both count (counting only the first, the
// planner would cut the constant stage too late and leave the axis creeping
// over the rest). From the section that holds v, the cycle at which v is
// reached is held within the section. The sections are left in aSects
// (*pn of them) and the index of the one that holds v in *pk.
double MeasureAccel(const TSpdPatt* p, double v, TProfSect* aSects, std::int16_t* pn, std::int32_t* pk) {
  *pn = 0;
  *pk = 0;
  if (p == nullptr || SpdPatt_ProfMode(*p) == PROF_MODE_NONE || std::fabs(p->fAcc) < MOT_EPS) return 0.0;
  *pn = BuildAccelSectArray(aSects, p, 1, false);
  for (std::int32_t i = 0; i < *pn; ++i) {
    if (aSects[i].fStartSpd <= v) *pk = i;
  }
  return (*pn <= 0) ? 0.0 : SumFromVel(aSects, *pn, *pk, v, Mot_CyclePeriod());
}

double MeasureDecel(const TSpdPatt* p, double v, TProfSect* aSects, std::int16_t* pn, std::int32_t* pk) {
  *pn = 0;
  *pk = 0;
  if (p == nullptr || SpdPatt_ProfMode(*p) == PROF_MODE_NONE || std::fabs(p->fDec) < MOT_EPS) return 0.0;
  *pn = BuildDecelSects(aSects, p, 1, false);
  for (std::int32_t i = 0; i < *pn; ++i) {
    if (aSects[i].fStartSpd >= v) *pk = i;
  }
  return (*pn <= 0) ? 0.0 : SumFromVel(aSects, *pn, *pk, v, Mot_CyclePeriod());
}

namespace {

// One side of the reachable-velocity estimate: the distance of the pattern's
// speed-up start -> work (measured from vFrom) or slow-down work -> end, as
// CalcSpeedChangeDist measures it, its sections kept in the trial.
double MeasureRamp(const TSpdPatt& p, bool bAccel, double vFrom, TRampTrial* t) {
  if (bAccel) {
    t->nAccel = 0;
    t->kAccel = 0;
    t->fAccelDist = (std::fabs(p.fAcc) < MOT_EPS || std::fabs(p.fWorkSpd - p.fStartSpd) < MOT_EPS)
                        ? 0.0
                        : MeasureAccel(&p, vFrom, t->aAccel, &t->nAccel, &t->kAccel);
    return t->fAccelDist;
  }
  t->nDecel = 0;
  t->kDecel = 0;
  t->fDecelDist = (std::fabs(p.fDec) < MOT_EPS || std::fabs(p.fEndSpd - p.fWorkSpd) < MOT_EPS)
                      ? 0.0
                      : MeasureDecel(&p, vFrom, t->aDecel, &t->nDecel, &t->kDecel);
  return t->fDecelDist;
}

}  // namespace

double CalcAccelDistFromVel(const TSpdPatt* p, double v) {
  TProfSect aSects[RAMP_SECT_ARRAY];
  std::int16_t n = 0;
  std::int32_t k = 0;
  return MeasureAccel(p, v, aSects, &n, &k);
}

double CalcDecelDistFromVel(const TSpdPatt* p, double v) {
  TProfSect aSects[DECEL_SECT_ARRAY];
  std::int16_t n = 0;
  std::int32_t k = 0;
  return MeasureDecel(p, v, aSects, &n, &k);
}

double CalcSpeedChangeDist(double a, double b, const TSpdPatt* pPatt, double c) {
  if (pPatt == nullptr || std::fabs(b - a) < MOT_EPS) return 0.0;
  TSpdPatt copy = *pPatt;
  if (a < b) {
    copy.fStartSpd = a;
    copy.fWorkSpd = b;
    return CalcAccelDistFromVel(&copy, c);
  }
  copy.fEndSpd = b;
  copy.fWorkSpd = a;
  return CalcDecelDistFromVel(&copy, c);
}

bool CalcCorrVel(const TMotAxis* pAxis, double fDistance, TSpdPatt* p, double fFloorVel, double fRatio,
                 double* pVel) {
  return CalcCorrVelTrial(pAxis, fDistance, p, fFloorVel, fRatio, pVel, nullptr);
}

bool CalcCorrVelTrial(const TMotAxis* pAxis, double fDistance, TSpdPatt* p, double fFloorVel, double fRatio,
                      double* pVel, TRampTrial* pTrial) {
  if (pTrial != nullptr) pTrial->bValid = false;
  double fVel = fFloorVel;
  bool bLowered = false;
  const double D = std::fabs(fDistance);
  if (p == nullptr || D < MOT_EPS) {
    if (pVel != nullptr) *pVel = fVel;
    return false;
  }
  const std::uint32_t nMode = SpdPatt_ProfMode(*p);
  if (nMode == PROF_MODE_NONE || p->fStartSpd > p->fWorkSpd || p->fEndSpd > p->fWorkSpd) {
    if (pVel != nullptr) *pVel = p->fWorkSpd;
    return true;
  }
  TRampTrial local;
  TRampTrial& t = (pTrial != nullptr) ? *pTrial : local;
  const double La = MeasureRamp(*p, true, fFloorVel, &t);
  const double Ld = MeasureRamp(*p, false, p->fWorkSpd, &t);
  t.fAcc = p->fAcc;
  t.fDec = p->fDec;
  t.bValid = t.kAccel == 0 && t.kDecel == 0;
  const double fUsable = D * fRatio;
  if (La + Ld <= fUsable || La + Ld <= 0.0) {
    fVel = p->fWorkSpd;
  } else if (nMode == PROF_MODE_TRAPEZOID) {
    fVel = CorrVelTrapezoid(*p, D, fFloorVel, fRatio);
    bLowered = true;
  } else {
    const double DA = fUsable * La / (La + Ld);
    const double DD = fUsable * Ld / (La + Ld);
    const std::uint32_t nType = SpdPatt_SCurveType(*p);
    if (nType == SCURVE_SHARE_MEAN || nType == SCURVE_SHARE_PEAK) {
      const double r = p->fConstAccRatio;
      const double vA = SideVelShare(nType, p->fAcc, r, p->fAccJerkParam1, p->fAccJerkParam2, p->fStartSpd, DA);
      const double vD = SideVelShare(nType, p->fDec, r, p->fDecJerkParam1, p->fDecJerkParam2, p->fEndSpd, DD);
      fVel = (vA < vD) ? vA : vD;
    } else if (nType == SCURVE_TIMES || nType == SCURVE_JERKS) {
      fVel = CorrVelTimes(pAxis, p, DA, DD);
    } else {
      fVel = p->fWorkSpd;  // types 4 to 7 build no sections and need no lowering
    }
    bLowered = true;
  }
  // The working velocity is only ever lowered: the continuous estimates above
  // can land beyond it when the cycle-rounded ramps barely miss the distance.
  if (bLowered && fVel > p->fWorkSpd) fVel = p->fWorkSpd;
  if (pVel != nullptr) *pVel = fVel;
  return bLowered;
}

bool CalcCorrVelDual(const TMotAxis* pAxis, double fDistance, TSpdPatt* p, double fFloorVel, double fRatio,
                     double* pVel) {
  return CalcCorrVelDualTrial(pAxis, fDistance, p, fFloorVel, fRatio, pVel, nullptr);
}

bool CalcCorrVelDualTrial(const TMotAxis* pAxis, double fDistance, TSpdPatt* p, double fFloorVel, double fRatio,
                          double* pVel, TRampTrial* pTrial) {
  if (pTrial != nullptr) pTrial->bValid = false;
  if (p == nullptr) return CalcCorrVel(pAxis, fDistance, p, fFloorVel, fRatio, pVel);
  const bool bDualAcc = (p->nPattFlags & SPF_DUAL_ACC) != 0;
  const bool bDualDec = (p->nPattFlags & SPF_DUAL_DEC) != 0;
  const bool bSplitAcc = bDualAcc && p->fStartSpd < p->fAccSwitchSpd && p->fAccSwitchSpd < p->fWorkSpd;
  const bool bSplitDec = bDualDec && p->fEndSpd < p->fDecSwitchSpd && p->fDecSwitchSpd < p->fWorkSpd;
  if (!bSplitAcc && !bSplitDec) return CalcCorrVelTrial(pAxis, fDistance, p, fFloorVel, fRatio, pVel, pTrial);
  const double vs = bDualAcc ? p->fAccSwitchSpd : p->fDecSwitchSpd;
  const double dA = (std::fabs(p->fAcc) < MOT_EPS || p->fStartSpd >= vs)
                        ? 0.0
                        : CalcSpeedChangeDist(p->fStartSpd, vs, p, p->fStartSpd);
  const double dD =
      (std::fabs(p->fDec) < MOT_EPS || p->fEndSpd >= vs) ? 0.0 : CalcSpeedChangeDist(vs, p->fEndSpd, p, vs);
  const double D = std::fabs(fDistance);
  if (dA + dD >= D) return CalcCorrVel(pAxis, fDistance, p, fFloorVel, fRatio, pVel);
  TSpdPatt upper = *p;
  upper.fStartSpd = vs;
  upper.fEndSpd = vs;
  if (bDualAcc) upper.fAcc = p->fAcc2;
  if (bDualDec) upper.fDec = p->fDec2;
  upper.nPattFlags &= ~(SPF_DUAL_ACC | SPF_DUAL_DEC);
  if (D - dA - dD < MOT_EPS) {
    // The move just reaches the switch velocity: that is its velocity (the
    // floor velocity answered for a zero distance would be no velocity at all).
    if (pVel != nullptr) *pVel = vs;
    return true;
  }
  return CalcCorrVel(pAxis, D - dA - dD, &upper, fFloorVel, fRatio, pVel);
}
