// Profile section lists and the per-cycle steppers.
#include "firmware/motion/ProfSect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/PtStream.h"
#include "firmware/motion/SectPool.h"
#include "firmware/motion/SxMove.h"

// ---- Section lists -----------------------------------------------------------------

void ProfSectList_Init(TProfSectList* pList) {
  if (pList == nullptr) return;
  std::memset(pList, 0, sizeof(*pList));
  List_Init(&pList->SectList);
}

void ProfSectList_Clear(TProfSectList* pList) {
  if (pList == nullptr) return;
  pList->pCurNode = nullptr;
  pList->bClearPending = 0;
  TFwListNode* pNode = pList->SectList.pHead;
  List_Init(&pList->SectList);
  SectPool_Release(pNode);
}

bool ProfSectList_ClearAfter(TProfSectList* pList, TFwListNode* pKeep) {
  if (pList == nullptr) return false;
  TFwList& l = pList->SectList;
  TFwListNode* pFirst = (pKeep != nullptr) ? pKeep->pNext : l.pHead;
  bool bCurGone = false;
  std::int32_t nGone = 0;
  for (TFwListNode* n = pFirst; n != nullptr; n = n->pNext) {
    if (n == pList->pCurNode) bCurGone = true;
    ++nGone;
  }
  if (pKeep != nullptr) {
    pKeep->pNext = nullptr;
  } else {
    l.pHead = nullptr;
  }
  l.pTail = pKeep;
  l.nCount -= nGone;
  if (bCurGone) pList->pCurNode = nullptr;
  SectPool_Release(pFirst);
  return bCurGone;
}

void ProfSectList_ClearPending(TProfSectList* pList) {
  if (pList == nullptr || pList->bClearPending == 0) return;
  ProfSectList_Clear(pList);
}

void ProfSectList_SetPending(TProfSectList* pList, std::uint8_t nValue) {
  if (pList == nullptr) return;
  pList->bClearPending = nValue;
}

TProfSect* ProfSectList_NewSect(TProfSectList* pList) {
  if (pList == nullptr) return nullptr;
  TFwListNode* pNode = SectPool_Take();
  if (pNode == nullptr) return nullptr;  // the list and its pending flag stay as they were
  TFwList& l = pList->SectList;
  pNode->pPrev = l.pTail;
  if (l.pTail == nullptr) {
    l.pHead = pNode;
  } else {
    l.pTail->pNext = pNode;
  }
  l.pTail = pNode;
  ++l.nCount;
  pList->bClearPending = 0;
  if (pList->pCurNode == nullptr) pList->pCurNode = l.pHead;
  return static_cast<TProfSect*>(pNode->pData);
}

TFwListNode* ProfSectList_Head(const TProfSectList* pList) {
  return pList == nullptr ? nullptr : pList->SectList.pHead;
}

TFwListNode* ProfSectList_Tail(const TProfSectList* pList) {
  return pList == nullptr ? nullptr : pList->SectList.pTail;
}

TFwListNode* ProfSectList_NodeAt(const TProfSectList* pList, std::int32_t nIndex) {
  if (pList == nullptr || nIndex < 0) return nullptr;
  return List_NodeAt(&pList->SectList, nIndex);
}

TProfSect* ProfSectList_SectAt(const TProfSectList* pList, std::int32_t nIndex) {
  if (pList == nullptr || nIndex < 0 || nIndex >= List_CountByWalk(&pList->SectList)) return nullptr;
  TFwListNode* pNode = List_NodeAt(&pList->SectList, nIndex);
  return pNode == nullptr ? nullptr : static_cast<TProfSect*>(pNode->pData);
}

TFwListNode* ProfSectList_CurNode(const TProfSectList* pList) { return pList == nullptr ? nullptr : pList->pCurNode; }

void ProfSectList_SetCurNode(TProfSectList* pList, TFwListNode* pNode) {
  if (pList == nullptr) return;
  pList->pCurNode = pNode;
}

TProfSect* ProfSectList_CurSect(const TProfSectList* pList) {
  if (pList == nullptr || pList->pCurNode == nullptr) return nullptr;
  return static_cast<TProfSect*>(pList->pCurNode->pData);
}

TProfSect* ProfSectList_Next(TProfSectList* pList) {
  if (pList == nullptr || pList->pCurNode == nullptr) return nullptr;
  pList->pCurNode = pList->pCurNode->pNext;
  return ProfSectList_CurSect(pList);
}

TProfSect* ProfSectList_Prev(TProfSectList* pList) {
  if (pList == nullptr || pList->pCurNode == nullptr) return nullptr;
  pList->pCurNode = pList->pCurNode->pPrev;
  return ProfSectList_CurSect(pList);
}

std::uint16_t ProfSectList_CountFromCur(const TProfSectList* pList) {
  if (pList == nullptr) return 0;
  std::uint16_t n = 0;
  for (const TFwListNode* p = pList->pCurNode; p != nullptr && n < 0xFFFF; p = p->pNext) ++n;
  return n;
}

void ProfSectList_MoveAllTo(TProfSectList* pFrom, TProfSectList* pTo) {
  if (pFrom == nullptr || pTo == nullptr || pFrom == pTo) return;
  TFwList& src = pFrom->SectList;
  TFwList& dst = pTo->SectList;
  if (src.pHead != nullptr) {
    if (dst.pTail == nullptr) {
      dst.pHead = src.pHead;
    } else {
      dst.pTail->pNext = src.pHead;
      src.pHead->pPrev = dst.pTail;
    }
    dst.pTail = src.pTail;
    dst.nCount += src.nCount;
  }
  List_Init(&src);
  pFrom->pCurNode = nullptr;
  pFrom->bClearPending = 0;
}

// ---- Profile stepper ----------------------------------------------------------------

namespace {

void Outputs(const TMotAxis* pAxis, double* pPos, double* pVel) {
  if (pPos != nullptr) *pPos = pAxis->fCmdPos;
  if (pVel != nullptr) *pVel = pAxis->fCmdVel;
}

bool IsWaitingOrHeld(const TMotAxis* pAxis) {
  if ((pAxis->nMotFlags & (MAF_START_WAIT | MAF_HELD)) != 0) return true;
  return pAxis->nLmChannel < LM_CHANNELS && Lm_GetRunState(pAxis->nLmChannel) == LM_STATE_BEGUN;
}

// p has reached or passed the target in the section's direction.
bool HasReached(const TProfSect* s, double p, double fTarget) {
  return (s->nDir > 0 && p >= fTarget) || (s->nDir < 0 && p <= fTarget);
}

// The creep of an axis without a drive record (a virtual axis: the length of
// an interpolation path). 100 pulses/s means nothing in path units (on an arc
// it would be 100 rad/s), so it creeps with its own pattern's rate instead:
// one cycle of that rate faster than it is, but never faster than it can
// still slow down from at half that rate over what is left, so the creep
// neither jumps nor arrives at speed. A velocity too high for that is kept.
double VirtualCreepSpeed(const TMotSeg* pSeg, double fRest, double fSpeed) {
  const TSpdPatt& p = pSeg->SpdPatt;
  double a = std::max(std::fabs(p.fDec), std::fabs(p.fAcc));
  const double T = Mot_CyclePeriod();
  if (a < MOT_EPS) a = std::fabs(p.fWorkSpd) / T;  // no ramps: the velocity is reached in a cycle
  if (fRest <= 0.0) return std::max(fSpeed, a * T);  // arrives this cycle
  const double fStoppable = std::sqrt(a * fRest);
  if (fSpeed > fStoppable + a * T) return fSpeed;  // too fast to slow down at the rate
  return std::min(fSpeed + a * T, fStoppable);
}

// The creep velocity step of a section that ran out short of its target.
// The creep heads for the target, which lies ahead in the section's
// direction: a current velocity against it (the last cycle of a deceleration
// can dip just below zero) would creep away for ever.
double CreepVelocity(const TMotAxis* pAxis, const TMotSeg* pSeg, const TProfSect* s) {
  double va = pAxis->fCmdVel;
  if (va * s->nDir < 0.0) va = 0.0;
  if (pAxis->nAxis >= SERVO_MAX_AXES) {
    const double fRest = (pSeg->fTargetPos - pAxis->fCmdPos) * s->nDir;
    return VirtualCreepSpeed(pSeg, fRest, std::fabs(va)) * s->nDir;
  }
  const double fScale = g_servoAxes[pAxis->nAxis].fVelScale;
  const double vmin = (fScale == 0.0) ? CREEP_PULSES_PER_S : CREEP_PULSES_PER_S / fScale;
  if (va == 0.0) return vmin * s->nDir;
  if (va > 0.0 && va < vmin) return vmin;
  if (va < 0.0 && va > -vmin) return -vmin;
  return va;
}

struct TStep {
  TMotAxis* pAxis;
  TMotSeg* pSeg;
  TProfSect* pSect;
  double fDelta;  // this cycle's distance
  double fVel;    // this cycle's velocity (fCmndSpd)
  double fPos;    // the position after the step
};

// A decelerating stop of a positioning move that would carry the axis over
// its target ends on it: a stop never passes the target (only an axis that
// was short of it before this cycle counts, not one turning back to it).
bool StopReachesTarget(TStep& st) {
  if ((st.pAxis->nMotFlags & MAF_STOPPING) == 0 || st.pSeg->nSegKind != SEG_KIND_POSITION) return false;
  const double fTarget = st.pSeg->fTargetPos;
  const double nDir = st.pSect->nDir;
  if ((fTarget - st.pAxis->fCmdPos) * nDir <= 0.0 || (fTarget - st.fPos) * nDir > 0.0) return false;
  st.fPos = fTarget;
  return true;
}

// The end of a finite constant-velocity section: arrival on (or past) the
// target, or the cut where the final deceleration must begin.
bool CheckConstEnd(TStep& st) {
  TProfSect* s = st.pSect;
  if (s->nSectType != SECT_CONST) return false;
  // An endless constant section ends by itself only in a positioning move,
  // where the planner uses one for a constant stage longer than a cycle count
  // can hold: it ends by position like any other.
  if (s->nCycles < 0 && st.pSeg->nSegKind != SEG_KIND_POSITION) return false;
  double rem = st.pSeg->fTargetPos - st.fPos;
  if (s->nDir != 1) rem = -rem;
  if (rem <= 0.0) {
    if (std::fabs(st.fDelta) <= -rem) {
      st.pSeg->fTargetPos = st.fPos;  // already at or beyond the target before this cycle
    } else {
      st.fPos = st.pSeg->fTargetPos;
    }
    return true;
  }
  if (rem <= st.pSeg->fFinalDecDist) s->nCycles = s->nDoneCycles;
  return false;
}

// The end of a section: move on, arrive, or extend the last section by one
// creep cycle while the target is still ahead.
bool CheckSectEnd(TStep& st) {
  TProfSect* s = st.pSect;
  if (s->nCycles < 0) return false;
  const TMotSeg* pSeg = st.pSeg;
  const bool bPosition = pSeg->nSegKind == SEG_KIND_POSITION;
  const bool bStopping = (st.pAxis->nMotFlags & MAF_STOPPING) != 0;
  // A plan whose last section runs the other way turns the axis back (a
  // target change behind the stopping point): its sections in the first
  // direction decelerate past the target and must not arrive on the way.
  const TFwListNode* pTail = ProfSectList_Tail(&pSeg->ProfSects);
  const bool bTurnsBack = pTail != nullptr && static_cast<const TProfSect*>(pTail->pData)->nDir != s->nDir;
  if (bPosition && !bStopping && !bTurnsBack && HasReached(s, st.fPos, pSeg->fTargetPos)) return true;
  if (s->nDoneCycles < s->nCycles) return false;
  TFwListNode* pNode = ProfSectList_CurNode(&pSeg->ProfSects);
  if (pNode != nullptr && pNode->pNext != nullptr) {
    ProfSectList_Next(&st.pSeg->ProfSects);
    return false;
  }
  if (!bPosition || bStopping || HasReached(s, st.fPos, pSeg->fTargetPos) ||
      std::fabs(pSeg->fTargetPos - st.fPos) < ARRIVE_STEP_SHARE * std::fabs(st.fDelta)) {
    return true;
  }
  s->bCreep = 1;
  s->nCycles += 1;
  return false;
}

// The move has arrived: end it, or keep a list-motion axis repeating its last
// cycle while its channel stops it.
void Arrive(TStep& st) {
  TMotAxis* pAxis = st.pAxis;
  TMotSeg* pSeg = st.pSeg;
  const bool bStopping = (pAxis->nMotFlags & MAF_STOPPING) != 0;
  const bool bLmStopping =
      pAxis->nLmChannel < LM_CHANNELS && Lm_GetRunState(pAxis->nLmChannel) == LM_STATE_STOPPING;
  if (bLmStopping && !bStopping) {
    TProfSect* s = st.pSect;
    if (s->nDoneCycles >= s->nCycles) s->nDoneCycles = (s->nCycles > 0) ? s->nCycles - 1 : 0;
    return;
  }
  // Only a positioning move lands on its target, and a stopping axis that
  // halts short of it stays where it is, bound to a list-motion channel or
  // not; the stop of a list-motion channel ends where its deceleration ends.
  if (!bLmStopping && pSeg->nSegKind == SEG_KIND_POSITION &&
      (!bStopping || HasReached(st.pSect, st.fPos, pSeg->fTargetPos))) {
    st.fPos = pSeg->fTargetPos;
  }
  ProfSectList_SetCurNode(&pSeg->ProfSects, nullptr);
  Sx_MotionDone(pAxis);
  st.fVel = 0.0;
}

}  // namespace

void Sx_StepProfile(TMotAxis* pAxis, double* pPos, double* pVel) {
  if (pAxis == nullptr) return;
  if (IsWaitingOrHeld(pAxis)) {
    Outputs(pAxis, pPos, pVel);
    return;
  }
  pAxis->nMotFlags &= ~MAF_NO_NEW_POS;
  if (pAxis->pCurMotSeg == nullptr || (pAxis->pCurMotSeg->nSegFlags & SEGF_INACTIVE) != 0) {
    Sx_ActivateMotSeg(pAxis, nullptr);
  }
  TStep st{pAxis, pAxis->pCurMotSeg, nullptr, 0.0, 0.0, 0.0};
  st.pSect = ProfSectList_CurSect(&st.pSeg->ProfSects);
  if (st.pSect == nullptr) {
    Sx_MotionDone(pAxis);
    Outputs(pAxis, pPos, pVel);
    return;
  }
  TProfSect* s = st.pSect;
  const std::int32_t k = ++s->nDoneCycles;
  const double T = Mot_CyclePeriod();
  if (s->bCreep == 0) {
    st.fDelta = ProfSect_StepCycle(s, k, T, &st.fVel);
  } else {
    st.fVel = CreepVelocity(pAxis, st.pSeg, s);
    st.fDelta = st.fVel * T;
  }
  st.fPos = pAxis->fCmdPos + st.fDelta;
  bool bArrived = StopReachesTarget(st);
  if (!bArrived) bArrived = CheckConstEnd(st);
  if (!bArrived) bArrived = CheckSectEnd(st);
  if (bArrived) Arrive(st);
  pAxis->fCmdPos = st.fPos;
  if ((pAxis->nMotFlags & MAF_VIRTUAL) != 0) pAxis->fCmdVel = st.fVel;
  if (pPos != nullptr) *pPos = st.fPos;
  if (pVel != nullptr) *pVel = st.fVel;
}

// ---- Position-time stepper --------------------------------------------------------------

void Sx_StepPtSegment(TMotAxis* pAxis, double* pPos, double* pVel) {
  if (pAxis == nullptr) return;
  if ((pAxis->nMotFlags & MAF_HELD) != 0) {
    Outputs(pAxis, pPos, pVel);
    return;
  }
  const std::uint8_t c = pAxis->nPtmChannel;
  const std::uint32_t nFlags = Ptm_GetChannelFlags(c);
  if (c >= PTM_CHANNELS || (nFlags & PTMF_OPEN) == 0 || (nFlags & PTMF_HOLD) != 0) {
    if (c < PTM_CHANNELS && (nFlags & PTMF_OPEN) == 0) pAxis->nPtmChannel = MOT_NO_CHANNEL;
    Sx_MotionDone(pAxis);
    Outputs(pAxis, pPos, pVel);
    return;
  }
  pAxis->nMotFlags &= ~MAF_NO_NEW_POS;
  TMotSeg* pSeg = pAxis->pCurMotSeg;
  if (pSeg == nullptr || (pSeg->nSegFlags & SEGF_INACTIVE) != 0) {
    Outputs(pAxis, pPos, pVel);
    return;
  }
  TPtStep step = MotSeg_GetPtStep(pSeg);
  step.nPtDone += 1;
  double x = pAxis->fCmdPos + step.fPtIncrement;
  if ((step.fPtIncrement > 0.0 && x >= pSeg->fTargetPos) || (step.fPtIncrement <= 0.0 && x <= pSeg->fTargetPos)) {
    step.nPtDone = step.nPtSteps;
  }
  MotSeg_SetPtStep(pSeg, step);
  if (step.nPtDone >= step.nPtSteps) {
    x = pSeg->fTargetPos;
    Sx_MotionDone(pAxis);
  }
  pAxis->fCmdPos = x;
  Outputs(pAxis, pPos, pVel);
}
