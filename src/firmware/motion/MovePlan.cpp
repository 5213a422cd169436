// Move profile planning (Sx_PlanProfile).
#include "firmware/motion/MovePlan.h"

#include <algorithm>
#include <cmath>

#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/RampCalc.h"
#include "firmware/motion/SxMove.h"

namespace {

// Share of the travel the residual spread may make up by itself.
constexpr double kSpreadShare = 0.01;

struct TPlan {
  std::int16_t nStgType[3] = {STG_NONE, STG_CONST, STG_NONE};
  double fVCorr = 0.0;
  double afStgDist[3] = {0.0, 0.0, 0.0};
  double fDist = 0.0;     // |travel|
  std::int16_t nDir = 1;
  bool bEndlessConst = false;  // the constant stage ends by position
  bool bFinalBuilt = false;    // the final stage has sections
  TRampTrial trial;            // the ramps measured for the reachable velocity
};

bool IsShareType(const TSpdPatt& p) {
  const std::uint32_t t = SpdPatt_SCurveType(p);
  return t == SCURVE_SHARE_MEAN || t == SCURVE_SHARE_PEAK;
}

void StageCodes(const TSpdPatt& p, TPlan* pPlan) {
  if (SpdPatt_ProfMode(p) == PROF_MODE_NONE) return;
  const bool bAcc = std::fabs(p.fAcc) >= MOT_EPS;
  const bool bDec = std::fabs(p.fDec) >= MOT_EPS;
  if (p.fWorkSpd > p.fStartSpd) {
    pPlan->nStgType[0] = bAcc ? STG_SPEED_UP : STG_NONE;
  } else if (p.fWorkSpd < p.fStartSpd) {
    pPlan->nStgType[0] = bDec ? STG_SLOW_DOWN : STG_NONE;
  }
  if (p.fWorkSpd > p.fEndSpd) {
    pPlan->nStgType[2] = bDec ? STG_SLOW_DOWN : STG_NONE;
  } else if (p.fWorkSpd < p.fEndSpd) {
    pPlan->nStgType[2] = bAcc ? STG_SPEED_UP : STG_NONE;
  }
}

// Shape factor C = 0.5 a1 + r + 0.5 a3 of S-curve type 1 from two weights.
double ShapeFactor(double r, double p1, double p2, double* pA1, double* pA3) {
  const double fSum = p1 + p2;
  const double k = (fSum == 0.0) ? 0.0 : (1.0 - r) / fSum;
  *pA1 = (k == 0.0) ? 0.0 : p1 * k;
  *pA3 = (k == 0.0) ? 0.0 : p2 * k;
  return 0.5 * *pA1 + r + 0.5 * *pA3;
}

// The velocity scale of a real axis (0 for a virtual or bad one).
double VelScaleOf(const TMotAxis* pAxis) {
  if (pAxis == nullptr || pAxis->nAxis >= SERVO_MAX_AXES) return 0.0;
  return g_servoAxes[pAxis->nAxis].fVelScale;
}

// The creep rule: a real axis whose reachable velocity is at most 100
// pulses/s runs at it without ramps. It holds for a lowered velocity, and
// also where S-curve types 2 and 3 lowered their rates for a velocity their
// floor then raised to (or above) the working velocity: ramps at those rates
// to a velocity that slow would take hours.
bool RunsWithoutRamps(const TMotAxis* pAxis, const TSpdPatt& p, double fVCorr, bool bLowered) {
  const bool bReal = pAxis != nullptr && pAxis->nAxis < MOT_MAX_AXES && (pAxis->nMotFlags & MAF_VIRTUAL) == 0 &&
                     Servo_IsAxisMapped(pAxis->nAxis);
  if (!bReal || !(p.fWorkSpd > fVCorr || bLowered)) return false;
  // A move that already runs faster (re-planned) slows down to it instead
  // of dropping to it in one cycle.
  if (p.fStartSpd > fVCorr) return false;
  return Mot_TruncToInt32(fVCorr * VelScaleOf(pAxis)) <= PLAN_CREEP_PULSES;
}

// Stretches the ramps of a fast move to the axis's minimum ramp times.
void ApplyMinRampTimes(const TMotAxis* pAxis, const TPlan& plan, TSpdPatt* p) {
  if (pAxis == nullptr || (pAxis->nMotFlags & MAF_VIRTUAL) != 0 || pAxis->nAxis >= MOT_MAX_AXES) return;
  if (plan.nStgType[0] == STG_SLOW_DOWN || plan.nStgType[2] == STG_SPEED_UP || !IsShareType(*p)) return;
  const TAxisSetup& setup = g_axisSetup[pAxis->nAxis];
  const std::uint32_t nPulses = static_cast<std::uint32_t>(Mot_TruncToInt32(plan.fVCorr * VelScaleOf(pAxis)));
  if (nPulses <= setup.nMinTimeSpdThr) return;
  double fCacc = 1.0;
  double fCdec = 1.0;
  if (SpdPatt_SCurveType(*p) == SCURVE_SHARE_PEAK) {
    double a1 = 0.0;
    double a3 = 0.0;
    fCacc = ShapeFactor(p->fConstAccRatio, p->fAccJerkParam1, p->fAccJerkParam2, &a1, &a3);
    fCdec = ShapeFactor(p->fConstAccRatio, p->fDecJerkParam1, p->fDecJerkParam2, &a1, &a3);
  }
  const double dvAcc = plan.fVCorr - p->fStartSpd;
  const double dvDec = plan.fVCorr - p->fEndSpd;
  const double fAccDen = fCacc * p->fAcc;
  const double fDecDen = fCdec * p->fDec;
  const double tAcc = (std::fabs(p->fAcc) < MOT_EPS || fAccDen == 0.0) ? 0.0 : dvAcc / fAccDen;
  const double tDec = (std::fabs(p->fDec) < MOT_EPS || fDecDen == 0.0) ? 0.0 : dvDec / fDecDen;
  const double fMinAcc = static_cast<double>(setup.fMinAccTime);
  const double fMinDec = static_cast<double>(setup.fMinDecTime);
  if (fMinAcc > tAcc && tAcc > 0.0) p->fAcc = dvAcc / (fCacc * fMinAcc);
  if (fMinDec > tDec && tDec > 0.0) p->fDec = dvDec / (fCdec * fMinDec);
}

// The reachable velocity, the creep rule and the minimum ramp times.
void ReachableVelocity(const TMotAxis* pAxis, TSpdPatt* p, TPlan* pPlan) {
  const double fRatio = (pAxis != nullptr) ? pAxis->fCorrVelRatio : AXIS_DEF_CORR_VEL_RATIO;
  const double fAcc = p->fAcc;
  const double fDec = p->fDec;
  CalcCorrVelDualTrial(pAxis, pPlan->fDist, p, p->fStartSpd, fRatio, &pPlan->fVCorr, &pPlan->trial);
  // S-curve types 2 and 3 lower the rates with the velocity.
  const bool bLowered = pPlan->fVCorr < p->fWorkSpd || p->fAcc != fAcc || p->fDec != fDec;
  // A move that would speed up never starts by dropping below its start
  // velocity (a move re-planned while running, too short to speed up): it
  // keeps the start velocity and its final stage slows down over what is
  // left. Only for the shapes whose final stage is fitted to the distance
  // left (trapezoid, S-curve types 0 and 1): types 2 and 3 keep rates lowered
  // for the lower velocity, which from the start velocity would take
  // thousands of cycles; they slow down to the reachable velocity first.
  if (pPlan->nStgType[0] == STG_SPEED_UP && pPlan->fVCorr < p->fStartSpd) {
    if (SpdPatt_ProfMode(*p) == PROF_MODE_TRAPEZOID || IsShareType(*p)) {
      pPlan->fVCorr = p->fStartSpd;
    } else {
      pPlan->nStgType[0] = (std::fabs(p->fDec) >= MOT_EPS) ? STG_SLOW_DOWN : STG_NONE;
    }
  }
  // Likewise a final slow-down never ends above its own start.
  if (pPlan->nStgType[2] == STG_SLOW_DOWN && pPlan->fVCorr < p->fEndSpd) {
    pPlan->nStgType[2] = (std::fabs(p->fAcc) >= MOT_EPS) ? STG_SPEED_UP : STG_NONE;
  }
  if (RunsWithoutRamps(pAxis, *p, pPlan->fVCorr, bLowered)) {
    pPlan->nStgType[0] = STG_NONE;  // slow enough to run without ramps
    pPlan->nStgType[2] = STG_NONE;
    return;
  }
  const double fAccBefore = p->fAcc;
  const double fDecBefore = p->fDec;
  ApplyMinRampTimes(pAxis, *pPlan, p);
  // Rates lowered for the minimum ramp times make the ramps longer: the
  // reachable velocity is found again with them, or a short move would spend
  // its whole distance speeding up and arrive without slowing down.
  if ((p->fAcc != fAccBefore || p->fDec != fDecBefore) && pPlan->fVCorr > p->fStartSpd) {
    double fVCorr = pPlan->fVCorr;
    CalcCorrVelDual(pAxis, pPlan->fDist, p, p->fStartSpd, fRatio, &fVCorr);
    if (fVCorr < pPlan->fVCorr && fVCorr >= p->fStartSpd && fVCorr >= p->fEndSpd) pPlan->fVCorr = fVCorr;
  }
}

// The ramps measured for the reachable velocity are the plan's own when the
// velocity was reached and the rates stayed as they were.
bool TrialAccelFits(const TSpdPatt& p, const TPlan& plan) {
  return plan.trial.bValid && plan.fVCorr == p.fWorkSpd && p.fAcc == plan.trial.fAcc;
}

bool TrialDecelFits(const TSpdPatt& p, const TPlan& plan) {
  return plan.trial.bValid && plan.fVCorr == p.fWorkSpd && p.fDec == plan.trial.fDec;
}

// Appends the measured speed-up (built once); its distance.
double AppendTrialAccel(TMotSeg* pSeg, const TPlan& plan) {
  double fSum = 0.0;
  for (std::int16_t i = 0; i < plan.trial.nAccel; ++i) {
    TProfSect* pNew = ProfSectList_NewSect(&pSeg->ProfSects);
    if (pNew == nullptr) break;
    *pNew = plan.trial.aAccel[i];
    pNew->nDir = plan.nDir;
    fSum += pNew->fDist;
  }
  return fSum;
}

void FirstStage(TMotSeg* pSeg, const TSpdPatt& p, TPlan* pPlan) {
  TSpdPatt temp = p;
  if (pPlan->nStgType[0] == STG_SPEED_UP && TrialAccelFits(p, *pPlan)) {
    pPlan->afStgDist[0] = AppendTrialAccel(pSeg, *pPlan);
  } else if (pPlan->nStgType[0] == STG_SPEED_UP) {
    temp.fWorkSpd = pPlan->fVCorr;
    pPlan->afStgDist[0] = MotSeg_AppendAccelSects(pSeg, &temp, pPlan->nDir);
  } else if (pPlan->nStgType[0] == STG_SLOW_DOWN) {
    temp.fWorkSpd = p.fStartSpd;
    temp.fEndSpd = pPlan->fVCorr;
    pPlan->afStgDist[0] = MotSeg_AppendDecelSects(pSeg, &temp, pPlan->nDir);
  }
}

void ConstStage(TMotSeg* pSeg, TPlan* pPlan) {
  const double T = Mot_CyclePeriod();
  double c = pPlan->fDist - (pPlan->afStgDist[0] + pPlan->afStgDist[2]);
  if (c < 0.0) c = 0.0;
  // A working velocity of 0 has no constant stage (its time would be unbounded).
  const double t = (c > 0.0 && pPlan->fVCorr > 0.0) ? c / pPlan->fVCorr : 0.0;
  double fCycles = std::floor(t / T + 0.5);
  // Without ramps, a stage of a few cycles rounded down would be run
  // markedly faster than the velocity (the residual spread makes up the
  // distance): it takes the next whole cycle instead. (Rounded to no cycle at
  // all, the travel is one cycle.)
  const bool bNoRamps = pPlan->nStgType[0] == STG_NONE && pPlan->nStgType[2] == STG_NONE;
  if (bNoRamps && fCycles >= 1.0 && fCycles * T * pPlan->fVCorr * (1.0 + kSpreadShare) < c) fCycles += 1.0;
  if (fCycles > static_cast<double>(PLAN_MAX_CONST_CYCLES)) {
    // Longer than a cycle count holds (a very low working velocity): the
    // stage runs as an endless section that the stepper ends by position,
    // where the final stage must begin, so the move still ends on its target.
    pPlan->afStgDist[1] = c;
    pPlan->bEndlessConst = true;
    MotSeg_AddConstVelSect(pSeg, pPlan->fVCorr, pPlan->nDir, -1.0);
    return;
  }
  const double fTime = fCycles * T;
  pPlan->afStgDist[1] = pPlan->fVCorr * fTime;
  if (std::fabs(pPlan->afStgDist[1]) >= MOT_EPS) MotSeg_AddConstVelSect(pSeg, pPlan->fVCorr, pPlan->nDir, fTime);
}

// The rate with which a ramp from lo to hi of the S-curve share shape covers
// exactly fRest; fRate when the shape gives no usable answer.
double RedimensionRate(std::uint32_t nType, double r, double p1, double p2, double lo, double hi, double fRest,
                       double fRate) {
  double a1 = 0.0;
  double a3 = 0.0;
  const double C = ShapeFactor(r, p1, p2, &a1, &a3);
  if (C <= 0.0 || hi <= lo) return fRate;
  const double D = (hi - lo) / C;
  const double Dp = D * (a1 * a1 + 3.0 * a1 * r + 3.0 * a1 * a3 + 6.0 * r * a3 + 2.0 * a3 * a3 + 3.0 * r * r) / 6.0;
  const double Bp = lo * (a1 + r + a3);
  if (Dp + Bp <= 0.0) return fRate;
  const double tau = fRest / (Dp + Bp);
  const double E = (hi - lo) / (C * tau);
  return (nType == SCURVE_SHARE_MEAN) ? E * C : E;
}

void FinalStage(TMotSeg* pSeg, const TSpdPatt& p, TPlan* pPlan) {
  if (pPlan->nStgType[2] == STG_NONE) {
    pSeg->fFinalDecDist = 0.0;
    return;
  }
  const double fRest = pPlan->fDist - (pPlan->afStgDist[1] + pPlan->afStgDist[0]);
  pPlan->afStgDist[2] = fRest;
  if (fRest < MOT_EPS) return;  // fFinalDecDist keeps its value
  TSpdPatt temp = p;
  const std::uint32_t nType = SpdPatt_SCurveType(p);
  if (pPlan->nStgType[2] == STG_SPEED_UP) {
    temp.fStartSpd = pPlan->fVCorr;
    temp.fWorkSpd = p.fEndSpd;
    if ((p.nPattFlags & SPF_DUAL_ACC) == 0 && IsShareType(p)) {
      temp.fAcc = RedimensionRate(nType, p.fConstAccRatio, p.fAccJerkParam1, p.fAccJerkParam2, pPlan->fVCorr,
                                  p.fEndSpd, fRest, temp.fAcc);
    }
    MotSeg_AppendAccelSects(pSeg, &temp, pPlan->nDir);
    pSeg->fFinalDecDist = 0.0;
    return;
  }
  temp.fWorkSpd = pPlan->fVCorr;
  if ((p.nPattFlags & SPF_DUAL_DEC) == 0 && IsShareType(p)) {
    // The slow-down is computed as a speed-up from lo to hi: phases mirrored.
    temp.fDec = RedimensionRate(nType, p.fConstAccRatio, p.fDecJerkParam2, p.fDecJerkParam1, p.fEndSpd,
                                pPlan->fVCorr, fRest, temp.fDec);
  }
  TFwListNode* pTail = ProfSectList_Tail(&pSeg->ProfSects);
  pSeg->fFinalDecDist = MotSeg_AppendDecelSects(pSeg, &temp, pPlan->nDir);
  pPlan->bFinalBuilt = ProfSectList_Tail(&pSeg->ProfSects) != pTail;
}

TFwListNode* FirstAppended(const TMotSeg* pSeg, TFwListNode* pOldTail) {
  return (pOldTail != nullptr) ? pOldTail->pNext : ProfSectList_Head(&pSeg->ProfSects);
}

// Spreads the difference between the travel and the sections' distance over
// the sections this plan appended.
void SpreadResidual(TMotSeg* pSeg, TFwListNode* pOldTail, double fDist) {
  double fSum = 0.0;
  for (TFwListNode* n = FirstAppended(pSeg, pOldTail); n != nullptr; n = n->pNext) {
    fSum += static_cast<TProfSect*>(n->pData)->fDist;
  }
  if (fSum <= MOT_EPS) return;
  for (TFwListNode* n = FirstAppended(pSeg, pOldTail); n != nullptr; n = n->pNext) {
    TProfSect* s = static_cast<TProfSect*>(n->pData);
    s->fDistCorr = (fDist - fSum) * s->fDist / fSum;
  }
}

// ---- Fitted plan ----------------------------------------------------------------------
//
// The plan above can miss: its distance estimates are continuous while the
// ramps run in whole cycles, a re-planned move may be too short for the
// velocity it already has, and S-curve types 2 and 3 build their final stage
// with the pattern's own rates whatever distance is left. Spreading a large
// residual over the sections would then make the velocity jump (or exceed
// the pattern), and a final stage that does not fit would end in a dead stop
// or a long creep. Such a plan is built again, fitted: the highest velocity
// whose ramps, measured on the very sections they become, fit the travel,
// found by halving; the constant stage takes the rest.

// Ramps never exceed their pattern's rates by more than this share; the
// spread of the residual never changes a velocity by more than one cycle of
// the pattern's acceleration.
constexpr double kFitRateMargin = 1.05;
// Halving steps of the fitted velocity (2^-48 of its range).
constexpr int kFitSteps = 48;

// Peak acceleration a rate gives (a mean rate of S-curve type 0 peaks higher).
double PeakOf(const TSpdPatt& p, double fRate, double p1, double p2) {
  if (SpdPatt_ProfMode(p) != PROF_MODE_SCURVE || SpdPatt_SCurveType(p) != SCURVE_SHARE_MEAN) return fRate;
  double a1 = 0.0;
  double a3 = 0.0;
  const double C = ShapeFactor(p.fConstAccRatio, p1, p2, &a1, &a3);
  return (C > 0.0) ? fRate / C : fRate;
}

double PatternPeak(const TSpdPatt& p) {
  double a = std::max(PeakOf(p, p.fAcc, p.fAccJerkParam1, p.fAccJerkParam2),
                      PeakOf(p, p.fDec, p.fDecJerkParam1, p.fDecJerkParam2));
  if ((p.nPattFlags & SPF_DUAL_ACC) != 0) a = std::max(a, PeakOf(p, p.fAcc2, p.fAccJerkParam1, p.fAccJerkParam2));
  if ((p.nPattFlags & SPF_DUAL_DEC) != 0) a = std::max(a, PeakOf(p, p.fDec2, p.fDecJerkParam1, p.fDecJerkParam2));
  return a;
}

// The plan's sections would make the velocity jump or leave the pattern.
bool PlanNeedsFit(const TMotSeg* pSeg, TFwListNode* pOldTail, const TPlan& plan, const TSpdPatt& p) {
  const double T = Mot_CyclePeriod();
  double fSum = 0.0;
  double aTop = 0.0;
  for (TFwListNode* n = FirstAppended(pSeg, pOldTail); n != nullptr; n = n->pNext) {
    const TProfSect* s = static_cast<const TProfSect*>(n->pData);
    fSum += s->fDist;
    const double aEnd = s->fStartAcc + s->fJerk * static_cast<double>(s->nCycles) * T;
    // One cycle of rounding in a ramp of n cycles changes its rate by 1/n.
    const double fRound = 1.0 + 1.0 / std::max(1.0, static_cast<double>(s->nCycles));
    const double a = std::max(std::fabs(s->fStartAcc), (s->nSectType == SECT_CONST) ? 0.0 : std::fabs(aEnd));
    aTop = std::max(aTop, a / fRound);
  }
  if (fSum <= MOT_EPS) return false;
  const double aLim = PatternPeak(p);
  const double fStep = aLim * T;  // one cycle of acceleration
  const double f = plan.fDist / fSum;
  // The spread may make up for the rounding of the constant stage (half a
  // cycle at the reachable velocity) and a little more; a plan that misses
  // its distance by more would crawl or rush, and a re-planned move would
  // jump from the velocity it has.
  const double fSlack = kSpreadShare * plan.fDist + 0.5 * plan.fVCorr * T;
  if (std::fabs(plan.fDist - fSum) > fSlack || p.fStartSpd * std::fabs(f - 1.0) > fStep) return true;
  if (aTop > aLim * kFitRateMargin) return true;
  // The plan must start at the velocity the axis has.
  const TFwListNode* pFirst = FirstAppended(pSeg, pOldTail);
  if (pFirst != nullptr &&
      std::fabs(static_cast<const TProfSect*>(pFirst->pData)->fStartSpd - p.fStartSpd) > fStep) {
    return true;
  }
  // A final slow-down that built nothing: the move would arrive at speed.
  return plan.nStgType[2] == STG_SLOW_DOWN && !plan.bFinalBuilt && plan.fVCorr - p.fEndSpd > fStep;
}

// Distance of a ramp from a to b with the pattern's rates.
double RampDist(const TSpdPatt& p, double a, double b) { return CalcSpeedChangeDist(a, b, &p, a); }

double AppendRamp(TMotSeg* pSeg, const TSpdPatt& p, double a, double b, std::int16_t nDir) {
  if (std::fabs(b - a) < MOT_EPS) return 0.0;
  TSpdPatt t = p;
  if (a < b) {
    t.fStartSpd = a;
    t.fWorkSpd = b;
    return MotSeg_AppendAccelSects(pSeg, &t, nDir);
  }
  t.fWorkSpd = a;
  t.fEndSpd = b;
  return MotSeg_AppendDecelSects(pSeg, &t, nDir);
}

// A move too short to slow down from its start to its end velocity with the
// pattern's rates: one constant deceleration that ends on the target.
void FitHardDecel(TMotSeg* pSeg, const TSpdPatt& p, TPlan* pPlan) {
  const double T = Mot_CyclePeriod();
  const double v0 = p.fStartSpd;
  const double v1 = p.fEndSpd;
  const double a = (v0 * v0 - v1 * v1) / (2.0 * pPlan->fDist);
  // The whole number of cycles nearest to the distance, so that the residual
  // spread stays within half a cycle.
  const double fCycles = std::max(1.0, std::floor((v0 - v1) / (a * T) + 0.5));
  TSpdPatt t = p;
  t.nPattFlags = (t.nPattFlags & ~(SPF_PROF_MODE_MASK | SPF_DUAL_ACC | SPF_DUAL_DEC)) | PROF_MODE_TRAPEZOID;
  t.fWorkSpd = v0;
  t.fEndSpd = v1;
  t.fDec = (v0 - v1) / (fCycles * T);
  pSeg->fFinalDecDist = MotSeg_AppendDecelSects(pSeg, &t, pPlan->nDir);
}

// The highest velocity in [lo, hi] whose two ramps fit the distance (lo fits).
double FitVelocity(const TSpdPatt& p, double d, double lo, double hi) {
  auto ramps = [&p](double vc) { return RampDist(p, p.fStartSpd, vc) + RampDist(p, vc, p.fEndSpd); };
  if (ramps(hi) <= d) return hi;
  for (int i = 0; i < kFitSteps; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (ramps(mid) <= d) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Builds the fitted plan; false when its sections are longer than the travel
// (a speed-up the travel cannot hold: the stepper ends it on the target) and
// no residual is to be spread.
bool FitPlan(TMotSeg* pSeg, const TSpdPatt& p, double fRatio, TPlan* pPlan) {
  const double v0 = p.fStartSpd;
  const double v1 = p.fEndSpd;
  const double d = pPlan->fDist;
  const double vLo = std::min(std::max(v0, v1), p.fWorkSpd);
  pSeg->fFinalDecDist = 0.0;
  if (RampDist(p, v0, vLo) + RampDist(p, vLo, v1) > d) {
    if (v0 > v1) {
      FitHardDecel(pSeg, p, pPlan);
      return true;
    }
    AppendRamp(pSeg, p, v0, vLo, pPlan->nDir);
    AppendRamp(pSeg, p, vLo, v1, pPlan->nDir);
    return false;
  }
  // Like the reachable velocity, the ramps take at most the ratio's share of
  // the travel when the working velocity cannot be reached.
  const double vc = FitVelocity(p, d * fRatio, vLo, std::max(vLo, p.fWorkSpd));
  pPlan->fVCorr = vc;
  pPlan->afStgDist[0] = AppendRamp(pSeg, p, v0, vc, pPlan->nDir);
  pPlan->afStgDist[2] = RampDist(p, vc, v1);
  ConstStage(pSeg, pPlan);
  const double fFinal = AppendRamp(pSeg, p, vc, v1, pPlan->nDir);
  if (vc > v1) pSeg->fFinalDecDist = fFinal;
  return !pPlan->bEndlessConst;
}

// The whole travel in one cycle, for a plan that appended nothing.
void OneCycle(TMotSeg* pSeg, const TPlan& plan) {
  const double T = Mot_CyclePeriod();
  MotSeg_AddConstVelSect(pSeg, plan.fDist / T, plan.nDir, T);
}

// Builds the plan again, fitted, when its sections miss; then spreads the
// residual over the sections appended.
void FitAndSpread(const TMotAxis* pAxis, TMotSeg* pSeg, const TSpdPatt& p, TFwListNode* pOldTail,
                  const TPlan& plan) {
  if (plan.bEndlessConst) return;  // an endless constant stage ends by position: nothing to spread
  const bool bRamps = plan.nStgType[0] != STG_NONE || plan.nStgType[2] != STG_NONE;
  if (bRamps && PlanNeedsFit(pSeg, pOldTail, plan, p)) {
    const bool bCurGone = ProfSectList_ClearAfter(&pSeg->ProfSects, pOldTail);
    TPlan fit;
    fit.nDir = plan.nDir;
    fit.fDist = plan.fDist;
    const bool bSpread = FitPlan(pSeg, p, (pAxis != nullptr) ? pAxis->fCorrVelRatio : AXIS_DEF_CORR_VEL_RATIO, &fit);
    if (ProfSectList_Tail(&pSeg->ProfSects) == pOldTail) OneCycle(pSeg, plan);
    if (bCurGone) ProfSectList_SetCurNode(&pSeg->ProfSects, FirstAppended(pSeg, pOldTail));
    if (!bSpread) return;
  }
  SpreadResidual(pSeg, pOldTail, plan.fDist);
}

}  // namespace

bool Sx_PlanProfile(const TMotAxis* pAxis, TMotSeg* pSeg, TSpdPatt* pPatt, double fTravel) {
  if (pSeg == nullptr || pPatt == nullptr || !(std::fabs(fTravel) >= MOT_EPS)) return false;
  // A working velocity of 0 is no move (its constant stage would never end).
  if (!(pPatt->fWorkSpd > 0.0)) return false;
  TSectReserve reserve;
  TFwListNode* pOldTail = ProfSectList_Tail(&pSeg->ProfSects);
  TPlan plan;
  plan.nDir = (fTravel < 0.0) ? -1 : 1;
  plan.fDist = std::fabs(fTravel);
  StageCodes(*pPatt, &plan);
  const double fSavedAcc = pPatt->fAcc;
  const double fSavedDec = pPatt->fDec;
  plan.fVCorr = pPatt->fWorkSpd;
  if (plan.nStgType[0] != STG_NONE || plan.nStgType[2] != STG_NONE) ReachableVelocity(pAxis, pPatt, &plan);
  FirstStage(pSeg, *pPatt, &plan);
  if (plan.nStgType[2] == STG_SLOW_DOWN && TrialDecelFits(*pPatt, plan)) {
    plan.afStgDist[2] = plan.trial.fDecelDist;
  } else if (plan.nStgType[2] != STG_NONE) {
    plan.afStgDist[2] = CalcSpeedChangeDist(plan.fVCorr, pPatt->fEndSpd, pPatt, plan.fVCorr);
  }
  ConstStage(pSeg, &plan);
  FinalStage(pSeg, *pPatt, &plan);
  pPatt->fAcc = fSavedAcc;
  pPatt->fDec = fSavedDec;
  if (ProfSectList_Tail(&pSeg->ProfSects) == pOldTail) {
    if (!(plan.fVCorr > 0.0)) return false;  // no velocity to move with: refused rather than a jump
    OneCycle(pSeg, plan);
  }
  FitAndSpread(pAxis, pSeg, *pPatt, pOldTail, plan);
  return true;
}
