// Linear and circular interpolation: the starts, the list-motion steps and
// the line speed override.
#include "firmware/interp/IxLineArc.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MovePlan.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

namespace {

// Lines and arcs both turn a path into the motion of one driving axis: the master member for a
// line, the item's virtual axis, running in radians, for an arc. A start measures the path from
// the members' logical positions, converts the group's speed pattern into rates of the driving
// axis, plans the profile and moves the logical positions on to the end point. Without a
// list-motion channel the item is published at once; with one it is queued, and Ix_StartListItem
// publishes it later. Because logical positions advance at queueing time, the next start is
// measured from the end of the last queued path. The arc variants reduce their geometry to a
// centre and an angle and end in Ix_ArcAngStart.
constexpr double kDegToRad = IX_PI / 180.0;
constexpr double kRadToDeg = 180.0 / IX_PI;
constexpr double kFullTurnDeg = 360.0;
constexpr double kHalfPulse = 0.5;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// ---- Line ----------------------------------------------------------------------

struct TLinePlan {
  int n;
  // Signed distance of each member in map order, already relative even for an absolute start.
  double d[IX_MAX_AXES];
  int nMasterIdx;
  // Divisor of the member ratios, so a start must reject a value near zero first. With weighted
  // mastering it need not be the largest distance.
  double D;  // |master distance|
  double L;  // path length
};

// The master is the member with the longest travel; in speed mode 2 the travel is first divided by
// the axis weight, so a larger weight makes an axis less likely to win. Travels of 100 with weight
// 2 and 60 with weight 1 compare as 50 and 60, and the second axis becomes master.
int PickMaster(const TIxGroup& g, const double* d, int n) {
  const bool bWeighted = Ix_SpeedMode(g) == IX_SPEED_MASTER_RATIO;
  int nBest = 0;
  // Starts below any distance, so index 0 is chosen even when no member moves.
  double fBest = -1.0;
  for (int i = 0; i < n; ++i) {
    const double w = g.pAxisMap[i].fMastWeight;
    const double v = bWeighted ? std::fabs(d[i]) / w : std::fabs(d[i]);
    if (v > fBest) {  // of equal values the first in map order wins
      fBest = v;
      nBest = i;
    }
  }
  return nBest;
}

void ScaleRates(TSpdPatt* p, double k) {
  p->fStartSpd *= k;
  p->fWorkSpd *= k;
  p->fEndSpd *= k;
  p->fAcc *= k;
  p->fDec *= k;
}

// Speed mode 2: the master's own pattern scaled by the group's values, the
// working velocity lowered until no member runs above its own limit.
TSpdPatt MasterRatioPatt(const TIxGroup& g, const TSpdPatt& src, const std::uint8_t* pAxes, const double* d, int n,
                         int nMasterIdx) {
  const TAxisSetup& ms = g_axisSetup[pAxes[nMasterIdx]];
  TSpdPatt p = ms.DefSpdPatt;
  p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | (src.nPattFlags & SPF_PROF_MODE_MASK);
  p.fConstAccRatio = src.fConstAccRatio;
  const double w = ms.DefSpdPatt.fWorkSpd;
  // In this mode the group's values are factors, not speeds: 0.5 with a master default of 1000
  // gives 500.
  p.fStartSpd = src.fStartSpd * w;
  p.fWorkSpd = src.fWorkSpd * w;
  p.fEndSpd = src.fEndSpd * w;
  p.fAcc = src.fAcc * ms.DefSpdPatt.fAcc;
  p.fDec = src.fDec * ms.DefSpdPatt.fDec;
  const double D = std::fabs(d[nMasterIdx]);
  for (int i = 0; i < n; ++i) {
    if (i == nMasterIdx || D <= 0.0) continue;
    // Speed this member would run at when the master runs at the present working speed. With a
    // master distance of 100, a member distance of 50 and a working speed of 500 it is 250.
    const double v = std::fabs(p.fWorkSpd * d[i] / D);
    double fLimit = g_axisSetup[pAxes[i]].DefSpdPatt.fWorkSpd;
    // A group factor above 1 raises the members' limits by the same factor as the master's speed;
    // a factor below 1 leaves the limits at their full value.
    if (src.fWorkSpd > 1.0) fLimit *= src.fWorkSpd;
    // A speed of 250 against a limit of 200 multiplies the working speed by 0.8, from 500 to 400.
    // The speed is only ever lowered here, so members checked earlier stay within their limits.
    if (v > fLimit && v > 0.0) p.fWorkSpd *= fLimit / v;
  }
  (void)g;
  return p;
}

// Turns the group's pattern into the master's. In vector mode the values hold along the path, so
// k, master distance over path length, scales them: distances 3 and 4 give a path of 5 and k =
// 0.8, and a path speed of 100 becomes 80 on the master. In master mode the pattern is the
// master's own already and k is not used.
TSpdPatt LinePatt(const TIxGroup& g, const TSpdPatt& src, const std::uint8_t* pAxes, const double* d, int n,
                  int nMasterIdx, double k) {
  switch (Ix_SpeedMode(g)) {
    case IX_SPEED_VECTOR: {
      TSpdPatt p = src;
      ScaleRates(&p, k);
      return p;
    }
    case IX_SPEED_MASTER_RATIO: return MasterRatioPatt(g, src, pAxes, d, n, nMasterIdx);
    default: return src;
  }
}

// The master's segment of a line: zeroed, then planned.
bool PlanLineSeg(TMotAxis* pMaster, TMotSeg* pSeg, TSpdPatt patt, double fDist, bool bAbsolute) {
  // The list is cleared before the memset, which would otherwise overwrite its links while it
  // still holds sections. The caller must therefore pass a segment whose list is initialised.
  ProfSectList_Clear(&pSeg->ProfSects);
  std::memset(pSeg, 0, sizeof(*pSeg));
  ProfSectList_Init(&pSeg->ProfSects);
  pSeg->SpdPatt = patt;
  pSeg->nSegFlags = SEGF_INACTIVE | (bAbsolute ? SEGF_ABSOLUTE : 0u);
  pSeg->nSegKind = SEG_KIND_POSITION;
  pSeg->fMoveParam = bAbsolute ? pMaster->fLogicalPos + fDist : fDist;
  pSeg->fStartPos = pMaster->fLogicalPos;
  pSeg->fTargetPos = bAbsolute ? pSeg->fMoveParam : pSeg->fStartPos + pSeg->fMoveParam;
  return Sx_PlanProfile(pMaster, pSeg, &patt, fDist);
}

void FillLineEntries(TIxLineItem* pItem, const TIxGroup& g, const TLinePlan& plan) {
  for (int i = 0; i < plan.n; ++i) {
    const std::uint8_t a = g.pAxisMap[i].nAxis;
    TIxLineEntry& e = pItem->pEntries[i];
    // Signed ratio to the master's absolute distance, so the master's own entry is 1 or -1.
    // Distances of 3 and -4 give 0.75 and -1.
    e.fRatio = plan.d[i] / plan.D;
    e.fStartPos = g_motAxis[a].fLogicalPos;
    e.fDist = plan.d[i];
    e.nAxis = a;
    // The start position is stored above before this step, and RestoreLogical relies on it to undo
    // the advance.
    g_motAxis[a].fLogicalPos += plan.d[i];
  }
}

void RestoreLogical(const TIxLineItem* pItem, int n) {
  for (int i = 0; i < n; ++i) g_motAxis[pItem->pEntries[i].nAxis].fLogicalPos = pItem->pEntries[i].fStartPos;
}

// Takes over both the item and the step: on failure it frees them and puts the logical positions
// back, so the caller has nothing left to release.
bool QueueLine(std::uint16_t nGroup, int nCh, TIxLineItem* pItem, TLmLineItem* pStep, const TLinePlan& plan,
               std::int32_t* pnErr) {
  const TIxGroup& g = g_ixGroups[nGroup];
  FillLineEntries(pItem, g, plan);
  pStep->nGroup = static_cast<std::uint8_t>(nGroup);
  pStep->pLineItem = pItem;
  std::int32_t nCode = FW_OK;
  if (Lm_AddCmdItem(static_cast<std::uint8_t>(nCh), &pStep->Hdr, &nCode)) return true;
  // Reads the start positions from the item's entries, so it has to come before the item is freed.
  RestoreLogical(pItem, plan.n);
  // The step never ran: what it holds is taken back before it is freed.
  ProfSectList_Clear(&pStep->MotSeg.ProfSects);
  // The item is freed separately below, so the step must not refer to it any longer when it is
  // freed itself.
  pStep->pLineItem = nullptr;
  Lm_FreeCmdItem(&pStep->Hdr);
  Ix_FreeLineItem(pItem);
  SetErr(pnErr, nCode != FW_OK ? nCode : ERR_LM_QUEUE_FULL);
  return false;
}

// Expects one finite value per mapped axis, in map order. It fails when the sum of squares
// overflows, which finite but huge distances can cause.
bool MeasureLine(const TIxGroup& g, const double* pValues, bool bAbsolute, TLinePlan* pPlan) {
  pPlan->n = Ix_MappedCount(g);
  double fSum = 0.0;
  for (int i = 0; i < pPlan->n; ++i) {
    const TMotAxis& x = g_motAxis[g.pAxisMap[i].nAxis];
    pPlan->d[i] = bAbsolute ? pValues[i] - x.fLogicalPos : pValues[i];
    fSum += pPlan->d[i] * pPlan->d[i];
  }
  pPlan->nMasterIdx = PickMaster(g, pPlan->d, pPlan->n);
  pPlan->D = std::fabs(pPlan->d[pPlan->nMasterIdx]);
  pPlan->L = std::sqrt(fSum);
  return std::isfinite(pPlan->L);
}

// ---- Arc -----------------------------------------------------------------------

// The position of an arc's end on a whole pulse of the axis.
double SnapToPulse(std::uint8_t nAxis, double fPos) {
  const double k = g_servoAxes[nAxis].fPosScale;
  const double fPulses = fPos * k;
  // Adding half a pulse away from zero before truncating rounds to the nearest pulse, with halves
  // going outward. At 10 pulses per unit, 1.26 becomes 12.6, then 13 pulses, and returns 1.3;
  // -1.25 returns -1.3.
  const double fRounded = std::trunc(fPulses >= 0.0 ? fPulses + kHalfPulse : fPulses - kHalfPulse);
  return fRounded / k;
}

// SnapToPulse divides by this scale, so an arc start checks both axes here first.
bool ScaleUsable(std::uint8_t nAxis) {
  const double k = g_servoAxes[nAxis].fPosScale;
  return k != 0.0 && std::isfinite(k);
}

// An arc uses the first two axes of the map as its plane; further mapped axes take no part. The
// current point is the logical one, which is the end of the last queued path.
void FirstTwoAxes(const TIxGroup& g, std::uint8_t* pX, std::uint8_t* pY, TIxPoint* pIni) {
  *pX = g.pAxisMap[0].nAxis;
  *pY = g.pAxisMap[1].nAxis;
  pIni->x = g_motAxis[*pX].fLogicalPos;
  pIni->y = g_motAxis[*pY].fLogicalPos;
}

// The readiness of an arc start and the current point of the group.
bool ArcReady(std::uint16_t nGroup, TIxPoint* pIni, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Ix_CheckReadyFor(nGroup, true, true, pnErr)) return false;
  std::uint8_t nX = 0;
  std::uint8_t nY = 0;
  FirstTwoAxes(g_ixGroups[nGroup], &nX, &nY, pIni);
  return true;
}

// The virtual axis travels in radians, so every rate along the path is divided by the radius: 100
// units per second on a radius of 50 is 2 radians per second. The group's speed mode is not
// consulted.
TSpdPatt ArcPatt(const TIxGroup& g, double R) {
  TSpdPatt p{};
  SetDefaultSpdPatt(&p);
  p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | (g.SpdPatt.nPattFlags & SPF_PROF_MODE_MASK);
  p.fConstAccRatio = g.SpdPatt.fConstAccRatio;
  p.fStartSpd = g.SpdPatt.fStartSpd / R;
  p.fWorkSpd = g.SpdPatt.fWorkSpd / R;
  p.fEndSpd = g.SpdPatt.fEndSpd / R;
  p.fAcc = g.SpdPatt.fAcc / R;
  p.fDec = g.SpdPatt.fDec / R;
  return p;
}

// Unlike QueueLine, this leaves the item with the caller on failure; only the step is freed, after
// its pointer to the item has been cleared.
bool QueueArc(std::uint16_t nGroup, int nCh, TIxArcItem* pItem, std::int32_t* pnErr) {
  std::int32_t nCode = FW_OK;
  TLmCmdItem* pHdr = Lm_NewCmdItem(static_cast<std::uint8_t>(nCh), LM_ITEM_ARC, &nCode);
  if (pHdr == nullptr) {
    SetErr(pnErr, nCode != FW_OK ? nCode : ERR_ALLOC_FAILED);
    return false;
  }
  auto* pStep = reinterpret_cast<TLmArcItem*>(pHdr);
  pItem->VirtAxis.nLmChannel = static_cast<std::uint8_t>(nCh);
  pStep->nGroup = static_cast<std::uint8_t>(nGroup);
  pStep->pArcItem = pItem;
  if (Lm_AddCmdItem(static_cast<std::uint8_t>(nCh), pHdr, &nCode)) return true;
  pStep->pArcItem = nullptr;
  Lm_FreeCmdItem(pHdr);
  SetErr(pnErr, nCode != FW_OK ? nCode : ERR_LM_QUEUE_FULL);
  return false;
}

// On false the item still belongs to the caller, which frees it, and the logical positions are
// untouched.
bool FinishArcStart(std::uint16_t nGroup, TIxArcItem* pItem, double fSweep, std::int32_t* pnErr) {
  const TIxGroup& g = g_ixGroups[nGroup];
  MotAxis_InitVirtual(&pItem->VirtAxis);
  const TSpdPatt patt = ArcPatt(g, pItem->fRadius);
  // The virtual axis covers the absolute sweep; the direction of turn is kept apart in the item's
  // nDir.
  if (!Sx_StartMove(&pItem->VirtAxis, &patt, std::fabs(fSweep), false, pnErr)) return false;
  const int nCh = Ix_GetLmChannel(nGroup);
  if (nCh >= 0 && !QueueArc(nGroup, nCh, pItem, pnErr)) return false;
  // Moved only once nothing can fail any more, so no rollback is needed. The values are the
  // pulse-rounded end point, which becomes the start of the next path.
  g_motAxis[pItem->anAxis[0]].fLogicalPos = pItem->afEndPos[0];
  g_motAxis[pItem->anAxis[1]].fLogicalPos = pItem->afEndPos[1];
  // A queued arc is left unpublished here; its list-motion step does that through
  // Ix_StartListItem.
  if (nCh < 0) Ix_PublishItem(nGroup, &pItem->Head);
  return true;
}

}  // namespace

// ---- Line ------------------------------------------------------------------------

TIxLineItem* Ix_NewLineItem(std::uint16_t nGroup, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  const int n = (pGroup != nullptr) ? Ix_MappedCount(*pGroup) : 0;
  auto* pItem = static_cast<TIxLineItem*>(FwAlloc(sizeof(TIxLineItem)));
  // An unknown group or an empty map still gets one entry, so the request is never for zero bytes.
  auto* pEntries = static_cast<TIxLineEntry*>(FwAlloc(sizeof(TIxLineEntry) * static_cast<std::size_t>(n > 0 ? n : 1)));
  if (pItem == nullptr || pEntries == nullptr) {
    // Either pointer may be the one that was allocated, so both are released.
    FwFree(pItem);
    FwFree(pEntries);
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  std::memset(pItem, 0, sizeof(*pItem));
  std::memset(pEntries, 0, sizeof(TIxLineEntry) * static_cast<std::size_t>(n > 0 ? n : 1));
  pItem->Head.nKind = IX_ITEM_LINE;
  pItem->pEntries = pEntries;
  return pItem;
}

void Ix_FreeLineItem(TIxLineItem* pItem) {
  if (pItem == nullptr) return;
  FwFree(pItem->pEntries);
  FwFree(pItem);
}

// pValues holds one value per mapped axis in map order: target positions when bAbsolute is set,
// distances otherwise. Logical positions change only after planning, so a start that fails earlier
// leaves them as they were.
bool Ix_LineStart(std::uint16_t nGroup, const double* pValues, bool bAbsolute, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Ix_CheckReadyFor(nGroup, true, true, pnErr)) return false;
  const TIxGroup& g = g_ixGroups[nGroup];
  TLinePlan plan{};
  if (pValues == nullptr || !Ix_AllFinite(pValues, Ix_MappedCount(g)) || !MeasureLine(g, pValues, bAbsolute, &plan)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // A line too short to move its master moves nothing and reports success.
  if (plan.L < IX_LINE_MIN_LEN || plan.D < MOT_EPS) return false;
  const int nCh = Ix_GetLmChannel(nGroup);
  TIxLineItem* pItem = Ix_NewLineItem(nGroup, pnErr);
  if (pItem == nullptr) return false;
  const std::uint8_t nMaster = g.pAxisMap[plan.nMasterIdx].nAxis;
  // One word carries the member count, the capture flag, the master's index within the entries and
  // the master's axis number.
  pItem->nInfo = static_cast<std::uint32_t>(plan.n) | IX_LINE_CAPTURE |
                 (static_cast<std::uint32_t>(plan.nMasterIdx) << IX_LINE_MIDX_SHIFT) |
                 (std::uint32_t{nMaster} << IX_LINE_MASTER_SHIFT);
  std::uint8_t aAxes[IX_MAX_AXES];
  for (int i = 0; i < plan.n; ++i) aAxes[i] = g.pAxisMap[i].nAxis;
  const TSpdPatt patt = LinePatt(g, Ix_GroupDrivePatt(g), aAxes, plan.d, plan.n, plan.nMasterIdx, plan.D / plan.L);
  TMotAxis* pMaster = &g_motAxis[nMaster];
  const double dM = plan.d[plan.nMasterIdx];
  if (nCh >= 0) {
    std::int32_t nCode = FW_OK;
    auto* pStep = reinterpret_cast<TLmLineItem*>(Lm_NewCmdItem(static_cast<std::uint8_t>(nCh), LM_ITEM_LINE, &nCode));
    if (pStep == nullptr) {
      Ix_FreeLineItem(pItem);
      SetErr(pnErr, nCode != FW_OK ? nCode : ERR_ALLOC_FAILED);
      return false;
    }
    // PlanLineSeg clears this list first, so it must be a valid empty list by then.
    ProfSectList_Init(&pStep->MotSeg.ProfSects);
    // Planned before QueueLine fills the entries, because that step moves the master's logical
    // position to the end of the line.
    PlanLineSeg(pMaster, &pStep->MotSeg, patt, dM, bAbsolute);
    return QueueLine(nGroup, nCh, pItem, pStep, plan, pnErr);
  }
  Sx_ResetCmdRing(pMaster);
  TMotSeg* pSeg = Sx_GetOwnMotSeg(pMaster);
  // The entries are not filled yet at this point, so a failure needs no restoring of logical
  // positions, only the sections and the item released.
  if (!PlanLineSeg(pMaster, pSeg, patt, dM, bAbsolute) || !Sx_InstallMotSeg(pMaster, pSeg, pnErr)) {
    ProfSectList_Clear(&pSeg->ProfSects);
    Ix_FreeLineItem(pItem);
    // Planning reports only true or false; a refusal that left no code is given one here.
    if (pnErr != nullptr && *pnErr == FW_OK) *pnErr = ERR_INVALID_ARG;
    return false;
  }
  // Filled before publication, so whoever finds the running item also finds its ratios and start
  // positions.
  FillLineEntries(pItem, g, plan);
  Ix_PublishItem(nGroup, &pItem->Head);
  return true;
}

// Replans the rest of the running line with new speeds while its target stays the same. Only the
// master's profile changes; the member ratios in the item keep the path straight.
bool Ix_LineOverrideSpeed(std::uint16_t nGroup, const TSpdPatt* pPatt, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  TIxCmdItem* pRun = Ix_GetRunningItem(nGroup);
  if (pGroup == nullptr || pPatt == nullptr || pRun == nullptr || pRun->nKind != IX_ITEM_LINE) {
    SetErr(pnErr, ERR_IX_NOT_RUNNING);
    return false;
  }
  auto* pLine = reinterpret_cast<TIxLineItem*>(pRun);
  const int n = IxLine_Count(*pLine);
  std::uint8_t aAxes[IX_MAX_AXES];
  double d[IX_MAX_AXES];
  double fSum = 0.0;
  for (int i = 0; i < n; ++i) {
    aAxes[i] = pLine->pEntries[i].nAxis;
    d[i] = pLine->pEntries[i].fDist;
    fSum += pLine->pEntries[i].fRatio * pLine->pEntries[i].fRatio;
  }
  // Protects the division by the square root below; the call then returns false with the code
  // still FW_OK.
  if (fSum < IX_LINE_MIN_RATIO_SUM) return false;
  TSpdPatt src = *pPatt;
  if (Ix_SpeedMode(*pGroup) == IX_SPEED_VECTOR) {
    // In vector mode the group's pattern is the base, and only the profile mode, the
    // constant-acceleration ratio and the five rates come from the caller. In the other modes the
    // caller's pattern is used whole.
    src = pGroup->SpdPatt;
    src.nPattFlags = (src.nPattFlags & ~SPF_PROF_MODE_MASK) | (pPatt->nPattFlags & SPF_PROF_MODE_MASK);
    src.fConstAccRatio = pPatt->fConstAccRatio;
    src.fStartSpd = pPatt->fStartSpd;
    src.fWorkSpd = pPatt->fWorkSpd;
    src.fEndSpd = pPatt->fEndSpd;
    src.fAcc = pPatt->fAcc;
    src.fDec = pPatt->fDec;
  }
  // The scale is rebuilt from the stored ratios and equals master distance over path length:
  // ratios 0.75 and 1 sum to 1.5625 in squares, and 1 / 1.25 gives the same 0.8 as at the start.
  TSpdPatt patt = LinePatt(*pGroup, src, aAxes, d, n, IxLine_MasterIdx(*pLine), 1.0 / std::sqrt(fSum));
  TMotAxis* pMaster = MotAxis_Get(IxLine_Master(*pLine));
  TMotSeg* pSeg = (pMaster != nullptr) ? pMaster->pCurMotSeg : nullptr;
  // With no active segment or no profile sections left there is nothing to replan, and the call
  // counts as a success.
  if (pSeg == nullptr || (pSeg->nSegFlags & SEGF_INACTIVE) != 0 || ProfSectList_CountFromCur(&pSeg->ProfSects) == 0) {
    return true;
  }
  // The axis is marked held while its sections are replaced. The earlier state is remembered so
  // that an axis already held before the call stays held after it.
  const bool bWasHeld = (pMaster->nMotFlags & MAF_HELD) != 0;
  pMaster->nMotFlags |= MAF_HELD;
  // The new profile takes up the present speed instead of the pattern's start speed, which avoids
  // a velocity step at the changeover.
  patt.fStartSpd = std::fabs(pMaster->fCmdVel);
  ProfSectList_Clear(&pSeg->ProfSects);
  pSeg->SpdPatt = patt;
  // Only the remaining way is planned: with the target at 1000 and the command position at 400 it
  // is 600, signed like the original move.
  Sx_PlanProfile(pMaster, pSeg, &patt, pSeg->fTargetPos - pMaster->fCmdPos);
  if (!bWasHeld) pMaster->nMotFlags &= ~MAF_HELD;
  return true;
}

// ---- Arc -------------------------------------------------------------------------

TIxArcItem* Ix_NewArcItem(std::uint16_t /*nGroup*/, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  auto* pItem = static_cast<TIxArcItem*>(FwAlloc(sizeof(TIxArcItem)));
  if (pItem == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  std::memset(pItem, 0, sizeof(*pItem));
  pItem->Head.nKind = IX_ITEM_ARC;
  MotAxis_InitVirtual(&pItem->VirtAxis);
  return pItem;
}

// The virtual axis holds profile sections of its own, which must go before the memory that
// contains their list.
void Ix_FreeArcItem(TIxArcItem* pItem) {
  if (pItem == nullptr) return;
  MotAxis_FreeVirtualSects(&pItem->VirtAxis);
  FwFree(pItem);
}

// The centre is absolute and the angle is signed, in degrees; the radius follows from the current
// logical point. Angles beyond a full turn are not reduced, so 720 runs two turns.
bool Ix_ArcAngStart(std::uint16_t nGroup, double cx, double cy, double fAngleDeg, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Ix_CheckReadyFor(nGroup, true, true, pnErr)) return false;
  const double aIn[] = {cx, cy, fAngleDeg};
  const TIxGroup& g = g_ixGroups[nGroup];
  std::uint8_t nX = 0;
  std::uint8_t nY = 0;
  TIxPoint ini{};
  FirstTwoAxes(g, &nX, &nY, &ini);
  const double R = std::hypot(cx - ini.x, cy - ini.y);
  // Written as a negated comparison so that a NaN radius is refused along with one that is too
  // small.
  if (!Ix_AllFinite(aIn, 3) || !(R >= IX_GEOM_EPS) || !std::isfinite(R) || !ScaleUsable(nX) || !ScaleUsable(nY)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  TIxArcItem* pItem = Ix_NewArcItem(nGroup, pnErr);
  if (pItem == nullptr) return false;
  const double th = fAngleDeg * kDegToRad;
  pItem->anAxis[0] = nX;
  pItem->anAxis[1] = nY;
  pItem->fCentX = cx;
  pItem->fCentY = cy;
  pItem->fRadius = R;
  pItem->nDir = (th > 0.0) ? 1 : -1;
  pItem->fStartAngle = CalcArcAngle(ini.x - cx, ini.y - cy, R);
  // With the centre at 0,0, a start at 10,0 and an angle of 90 degrees, the end is 0,10 before
  // rounding to pulses.
  const TIxPoint e = PolarPoint(R, pItem->fStartAngle + th);
  pItem->afEndPos[0] = SnapToPulse(nX, cx + e.x);
  pItem->afEndPos[1] = SnapToPulse(nY, cy + e.y);
  if (!FinishArcStart(nGroup, pItem, th, pnErr)) {
    Ix_FreeArcItem(pItem);
    return false;
  }
  return true;
}

// dx and dy give the centre as an offset from the current point; the angle is passed on unchanged.
bool Ix_ArcAngStartRel(std::uint16_t nGroup, double dx, double dy, double fAngleDeg, std::int32_t* pnErr) {
  TIxPoint ini{};
  if (!ArcReady(nGroup, &ini, pnErr)) return false;
  return Ix_ArcAngStart(nGroup, ini.x + dx, ini.y + dy, fAngleDeg, pnErr);
}

// nDir 1 turns towards increasing angle and any other value the opposite way. The end point only
// sets where the turn stops: the radius comes from the start point, so an end point off the circle
// is projected onto it along its direction from the centre.
bool Ix_ArcPosStart(std::uint16_t nGroup, double cx, double cy, double ex, double ey, std::int16_t nDir,
                    std::int32_t* pnErr) {
  TIxPoint ini{};
  if (!ArcReady(nGroup, &ini, pnErr)) return false;
  const double aIn[] = {cx, cy, ex, ey};
  const double R = std::hypot(ini.x - cx, ini.y - cy);
  if (!Ix_AllFinite(aIn, 4) || !(R >= IX_GEOM_EPS) || !std::isfinite(R)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  const double a0 = CalcArcAngle(ini.x - cx, ini.y - cy, R);
  // The direction of the end point about the centre, whatever its distance.
  const double a1 = CalcArcAngle(ex - cx, ey - cy, std::hypot(ex - cx, ey - cy));
  double fSweep = 0.0;
  // The sweep is carried across the zero angle where needed. From 350 to 10 degrees, direction 1
  // gives 360 - 340 = 20, and the other direction gives -340.
  if (nDir == 1) {
    fSweep = (a1 > a0) ? a1 - a0 : IX_2PI - (a0 - a1);
  } else {
    fSweep = (a1 > a0) ? -(IX_2PI - (a1 - a0)) : a1 - a0;
  }
  double A = fSweep * kRadToDeg;
  // An end in the same direction as the start means a full circle. Direction 1 already gets a full
  // turn from the branch above when the angles are equal; the other direction gets zero there and
  // is corrected here.
  if (std::fabs(A) < MOT_EPS) A = (nDir == 1) ? kFullTurnDeg : -kFullTurnDeg;
  return Ix_ArcAngStart(nGroup, cx, cy, A, pnErr);
}

bool Ix_ArcPosStartRel(std::uint16_t nGroup, double cx, double cy, double ex, double ey, std::int16_t nDir,
                       std::int32_t* pnErr) {
  TIxPoint ini{};
  if (!ArcReady(nGroup, &ini, pnErr)) return false;
  // Centre and end point are both offsets from the current point, not from each other.
  return Ix_ArcPosStart(nGroup, ini.x + cx, ini.y + cy, ini.x + ex, ini.y + ey, nDir, pnErr);
}

// The circle runs through the current point, p2 and p3; in the relative form both are offsets from
// the current point. Points that give no centre are refused.
bool Ix_Arc3PStart(std::uint16_t nGroup, bool bAbsolute, const TIxPoint& p2In, const TIxPoint& p3In,
                   double fAngleDeg, std::int32_t* pnErr) {
  TIxPoint p1{};
  if (!ArcReady(nGroup, &p1, pnErr)) return false;
  const TIxPoint p2 = bAbsolute ? p2In : TIxPoint{p1.x + p2In.x, p1.y + p2In.y};
  const TIxPoint p3 = bAbsolute ? p3In : TIxPoint{p1.x + p3In.x, p1.y + p3In.y};
  const double aIn[] = {p2.x, p2.y, p3.x, p3.y, fAngleDeg};
  TIxPoint c{};
  if (!Ix_AllFinite(aIn, 5) || !CalcCircleCenter3P(p1, p2, p3, &c)) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // A given angle decides the sweep and its direction alone; p2 and p3 then serve only to find the
  // centre.
  if (std::fabs(fAngleDeg) >= MOT_EPS) return Ix_ArcAngStart(nGroup, c.x, c.y, fAngleDeg, pnErr);
  const double R = PointDist(p1, c);
  const double a1 = CalcArcAngle(p1.x - c.x, p1.y - c.y, R);
  double d2 = CalcArcAngle(p2.x - c.x, p2.y - c.y, R) - a1;
  double d3 = CalcArcAngle(p3.x - c.x, p3.y - c.y, R) - a1;
  // Both angles are measured from the start point and brought into one positive turn, so that they
  // can be compared.
  if (d2 < 0.0) d2 = IX_2PI - std::fabs(d2);
  if (d3 < 0.0) d3 = IX_2PI - std::fabs(d3);
  // The direction is the one that meets p2 before p3. With p2 at 90 and p3 at 180 degrees from the
  // start it is 1; with p2 at 270 it is -1.
  return Ix_ArcPosStart(nGroup, c.x, c.y, p3.x, p3.y, d3 > d2 ? 1 : -1, pnErr);
}

// ---- List-motion steps and the line's members ----------------------------------------

bool Ix_StartListItem(std::uint16_t nGroup, void* pItemIn, const TMotSeg* pSeg, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  auto* pItem = static_cast<TIxCmdItem*>(pItemIn);
  if (Ix_GetGroup(nGroup) == nullptr || pItem == nullptr) {
    SetErr(pnErr, pItem == nullptr ? ERR_NULL_OBJECT : ERR_INVALID_IX_GROUP);
    return false;
  }
  if (pItem->nKind == IX_ITEM_LINE) {
    TMotAxis* pMaster = Ix_ItemDrivingAxis(pItem);
    if (pMaster == nullptr || pSeg == nullptr) {
      SetErr(pnErr, ERR_NULL_OBJECT);
      return false;
    }
    // Installed before publication, so a refused segment leaves the group without a new running
    // item.
    if (!Sx_InstallMotSeg(pMaster, pSeg, pnErr)) return false;
  } else if (pItem->nKind != IX_ITEM_ARC) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  Ix_PublishItem(nGroup, pItem);
  return true;
}

// Gives nothing unless a line is running. The start positions are the logical ones stored when the
// entries were filled, not where the axes are now.
int Ix_GetLineMembers(std::uint16_t nGroup, std::uint8_t (&aAxes)[MOT_IX_MAX_MEMBERS],
                      double (&aStartPos)[MOT_IX_MAX_MEMBERS]) {
  const TIxCmdItem* pRun = Ix_GetRunningItem(nGroup);
  if (pRun == nullptr || pRun->nKind != IX_ITEM_LINE) return 0;
  const auto* pLine = reinterpret_cast<const TIxLineItem*>(pRun);
  const int n = (pLine->pEntries != nullptr) ? IxLine_Count(*pLine) : 0;
  for (int i = 0; i < n && i < MOT_IX_MAX_MEMBERS; ++i) {
    aAxes[i] = pLine->pEntries[i].nAxis;
    aStartPos[i] = pLine->pEntries[i].fStartPos;
  }
  return n;
}
