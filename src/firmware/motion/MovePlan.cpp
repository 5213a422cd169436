// Move profile planning (Sx_PlanProfile).
#include "firmware/motion/MovePlan.h"

#include <cmath>

#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/RampCalc.h"
#include "firmware/motion/SxMove.h"

namespace {

struct TPlan {
  std::int16_t nStgType[3] = {STG_NONE, STG_CONST, STG_NONE};
  double fVCorr = 0.0;
  double afStgDist[3] = {0.0, 0.0, 0.0};
  double fDist = 0.0;     // |travel|, replaced by the stage sum for an overlong constant stage
  std::int16_t nDir = 1;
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
  CalcCorrVelDual(pAxis, pPlan->fDist, p, p->fStartSpd, fRatio, &pPlan->fVCorr);
  // A move that would speed up never starts by dropping below its start
  // velocity (a move re-planned while running, too short to speed up): it
  // keeps the start velocity and its final stage slows down over what is left.
  // Likewise a final slow-down never ends above its own start.
  if (pPlan->nStgType[0] == STG_SPEED_UP && pPlan->fVCorr < p->fStartSpd) pPlan->fVCorr = p->fStartSpd;
  if (pPlan->nStgType[2] == STG_SLOW_DOWN && pPlan->fVCorr < p->fEndSpd) {
    pPlan->nStgType[2] = (std::fabs(p->fAcc) >= MOT_EPS) ? STG_SPEED_UP : STG_NONE;
  }
  const bool bReal = pAxis != nullptr && pAxis->nAxis < MOT_MAX_AXES && (pAxis->nMotFlags & MAF_VIRTUAL) == 0 &&
                     Servo_IsAxisMapped(pAxis->nAxis);
  if (bReal && p->fWorkSpd > pPlan->fVCorr &&
      Mot_TruncToInt32(pPlan->fVCorr * VelScaleOf(pAxis)) <= PLAN_CREEP_PULSES) {
    pPlan->nStgType[0] = STG_NONE;  // slow enough to run without ramps
    pPlan->nStgType[2] = STG_NONE;
    return;
  }
  ApplyMinRampTimes(pAxis, *pPlan, p);
}

void FirstStage(TMotSeg* pSeg, const TSpdPatt& p, TPlan* pPlan) {
  TSpdPatt temp = p;
  if (pPlan->nStgType[0] == STG_SPEED_UP) {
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
  const double t = (c > 0.0 && pPlan->fVCorr >= MOT_EPS) ? c / pPlan->fVCorr : 0.0;
  const double fCycles = std::floor(t / T + 0.5);
  std::int32_t n = 0;
  bool bOverlong = false;
  if (fCycles > static_cast<double>(PLAN_MAX_CONST_CYCLES)) {
    n = PLAN_MAX_CONST_CYCLES;
    bOverlong = true;
  } else {
    n = static_cast<std::int32_t>(fCycles);
  }
  const double fTime = static_cast<double>(n) * T;
  pPlan->afStgDist[1] = pPlan->fVCorr * fTime;
  if (bOverlong) pPlan->fDist = pPlan->afStgDist[0] + pPlan->afStgDist[1] + pPlan->afStgDist[2];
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
  pSeg->fFinalDecDist = MotSeg_AppendDecelSects(pSeg, &temp, pPlan->nDir);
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

}  // namespace

bool Sx_PlanProfile(const TMotAxis* pAxis, TMotSeg* pSeg, TSpdPatt* pPatt, double fTravel) {
  if (pSeg == nullptr || pPatt == nullptr || !(std::fabs(fTravel) >= MOT_EPS)) return false;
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
  if (plan.nStgType[2] != STG_NONE) {
    plan.afStgDist[2] = CalcSpeedChangeDist(plan.fVCorr, pPatt->fEndSpd, pPatt, plan.fVCorr);
  }
  ConstStage(pSeg, &plan);
  FinalStage(pSeg, *pPatt, &plan);
  bool bOk = true;
  if (ProfSectList_Tail(&pSeg->ProfSects) == pOldTail) {
    if (plan.fVCorr < MOT_EPS) {
      bOk = false;  // no velocity to move with: refuse rather than jump in one cycle
    } else {
      const double T = Mot_CyclePeriod();
      MotSeg_AddConstVelSect(pSeg, plan.fDist / T, plan.nDir, T);
    }
  }
  if (bOk) SpreadResidual(pSeg, pOldTail, plan.fDist);
  pPatt->fAcc = fSavedAcc;
  pPatt->fDec = fSavedDec;
  return bOk;
}
