// The per-cycle samplers of the interpolation items.
#include "firmware/interp/IxSample.h"

#include <cmath>

#include "firmware/ecat/ServoAxis.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxSpline.h"
#include "firmware/interp/IxViaPath.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

namespace {

constexpr double kHalfPulse = 0.5;

// An axis number past the table counts as not held, which also keeps the index into g_motAxis in
// range. A channel number of LM_CHANNELS or more is taken as unbound, so the run state is asked
// for real channels only.
bool IsHeldMember(std::uint8_t nAxis) {
  if (nAxis >= MOT_MAX_AXES) return false;
  const TMotAxis& x = g_motAxis[nAxis];
  if ((x.nMotFlags & MAF_HELD) != 0) return true;
  return x.nLmChannel < LM_CHANNELS && Lm_GetRunState(x.nLmChannel) == LM_STATE_BEGUN;
}

// The hold rule over the item's members.
bool GroupHeld(const TIxCmdItem* pItem) {
  // Each sampler asks this before it steps its driving axis. A held cycle therefore consumes no
  // part of the profile, and the path later goes on from the same point for all members together.
  std::uint8_t aAxes[IX_MAX_AXES];
  const int n = Ix_ItemAxes(pItem, aAxes);
  for (int i = 0; i < n; ++i) {
    if (IsHeldMember(aAxes[i])) return true;
  }
  return false;
}

// The velocity is the change since fPrevPos over one cycle, so fPrevPos must still hold the
// previous position here. Going from 10.000 to 10.002 with T = 0.001 s gives 2.0 units per second.
void SetMember(std::uint8_t nAxis, double fPos, double T) {
  TMotAxis& x = g_motAxis[nAxis];
  x.fCmdPos = fPos;
  x.fCmdVel = (fPos - x.fPrevPos) / T;
  x.nMotFlags &= ~MAF_NO_NEW_POS;
}

// The members are read out of the item and ended first, and the release comes last. Samplers
// return straight after this call and do not touch the item again.
void EndItem(std::uint16_t nGroup, TIxCmdItem* pItem) {
  std::uint8_t aAxes[IX_MAX_AXES];
  const int n = Ix_ItemAxes(pItem, aAxes);
  for (int i = 0; i < n; ++i) Sx_MotionDone(MotAxis_Get(aAxes[i]));
  Ix_ReleaseItem(nGroup);
}

bool IsIdle(const TMotAxis& v) { return v.nMotType == MOT_TYPE_IDLE; }
bool IsStopping(const TMotAxis& v) { return (v.nMotFlags & MAF_STOPPING) != 0; }

// Rounds to the nearest whole pulse, halves away from zero. With a scale of 1000, 1.2346 becomes
// 1234.6 pulses, then 1235, then 1.235; -1.2346 gives -1.235. A zero or non-finite scale returns
// the position unchanged.
double SnapToPulse(std::uint8_t nAxis, double fPos) {
  const double k = g_servoAxes[nAxis].fPosScale;
  if (k == 0.0 || !std::isfinite(k)) return fPos;
  const double fPulses = fPos * k;
  return std::trunc(fPulses >= 0.0 ? fPulses + kHalfPulse : fPulses - kHalfPulse) / k;
}

// The segment of a path list that holds path distance p, walked from the
// cursor in the direction of travel; never beyond the first or last segment.
TFwListNode* AdvanceCursor(TFwListNode* pNode, double p, bool bReverse) {
  // A boundary belongs to the segment about to be entered. With segments 0 to 5 and 5 to 8, p = 5
  // selects the second when travelling forwards and the first when travelling in reverse.
  while (pNode != nullptr) {
    const auto* s = static_cast<const TPathSeg*>(pNode->pData);
    if (!bReverse && p >= s->fEndDist && pNode->pNext != nullptr) {
      pNode = pNode->pNext;
    } else if (bReverse && s->fStartDist >= p && pNode->pPrev != nullptr) {
      pNode = pNode->pPrev;
    } else {
      break;
    }
  }
  return pNode;
}

// One cycle of a path run over a segment list: the virtual axis is stepped,
// the cursor follows it and the path point there is answered.
struct TPathStep {
  TIxPoint Coord;
  bool bIdle;
  bool bStopping;
};

// The cursor is dereferenced without a test, so callers check HasCursor first. The stopping flag
// is read before the step and the idle state after it; together they tell a path that ran out from
// one that was braked to rest.
TPathStep StepPath(TMotAxis& v, TFwListNode** ppCursor, bool bReverse) {
  TPathStep st{{0.0, 0.0}, false, IsStopping(v)};
  v.fPrevPos = v.fCmdPos;
  double p = 0.0;
  Sx_StepProfile(&v, &p, nullptr);
  *ppCursor = AdvanceCursor(*ppCursor, p, bReverse);
  st.bIdle = IsIdle(v);
  st.Coord = PathSeg_PointAt(*static_cast<const TPathSeg*>((*ppCursor)->pData), p, bReverse);
  return st;
}

bool HasCursor(const TFwListNode* pCursor) { return pCursor != nullptr && pCursor->pData != nullptr; }

}  // namespace

void Ix_SampleGroup(std::uint16_t nGroup) {
  TIxCmdItem* pItem = Ix_GetRunningItem(nGroup);
  if (pItem == nullptr) return;
  // The kind bits decide which item type the pointer is cast to, so they must match the item that
  // is running. The casts rely on the command header being the first member of the item.
  switch (g_ixGroups[nGroup].nState & IX_STATE_KIND_MASK) {
    case IX_ITEM_LINE: Ix_SampleLine(nGroup, pItem); break;
    case IX_ITEM_ARC: Ix_SampleArc(nGroup, pItem); break;
    case IX_ITEM_SPLINE: Ix_SampleSpline(nGroup, pItem); break;
    case IX_ITEM_CONTPATH: Ix_SampleContPath(nGroup, pItem); break;
    case IX_ITEM_VIAPATH: Ix_SampleViaPath(nGroup, pItem); break;
    default: break;
  }
}

void Ix_SampleLine(std::uint16_t nGroup, TIxCmdItem* pItem) {
  auto* pLine = reinterpret_cast<TIxLineItem*>(pItem);
  const int n = IxLine_Count(*pLine);
  if (n == 0 || pLine->pEntries == nullptr || GroupHeld(pItem)) return;
  // The start positions are taken here because a queued line may begin long after it was created.
  // As the hold test comes earlier, a held group puts the capture off until its first free cycle.
  if ((pLine->nInfo & IX_LINE_CAPTURE) != 0) {
    for (int i = 0; i < n; ++i) pLine->pEntries[i].fStartPos = g_motAxis[pLine->pEntries[i].nAxis].fPrevPos;
    pLine->nInfo &= ~IX_LINE_CAPTURE;
  }
  TMotAxis* pMaster = MotAxis_Get(IxLine_Master(*pLine));
  if (pMaster == nullptr) return;
  const bool bStopping = IsStopping(*pMaster);
  double fPos = 0.0;
  double fVel = 0.0;
  Sx_StepProfile(pMaster, &fPos, &fVel);
  const int m = IxLine_MasterIdx(*pLine);
  // The distance is unsigned because the ratios carry the direction. If the master goes from 100
  // to 60 and another member by +10, that member's ratio is 0.25; with the master at 80, s is 20
  // and the member stands 5 past its start.
  const double s = std::fabs(fPos - pLine->pEntries[m].fStartPos);
  const double v = std::fabs(fVel);
  const bool bMoving = !IsIdle(*pMaster);
  for (int i = 0; i < n; ++i) {
    const TIxLineEntry& e = pLine->pEntries[i];
    TMotAxis& x = g_motAxis[e.nAxis];
    x.nMotFlags &= ~MAF_NO_NEW_POS;
    // For the master this loop only clears the flag; its position and velocity are not written
    // here.
    if (i == m) continue;
    x.fCmdVel = v * e.fRatio;
    if (bMoving) {
      x.fCmdPos = e.fStartPos + s * e.fRatio;
      continue;
    }
    // The motion is ended before the final position is written, so the assignment below has the
    // last word on where the member stands.
    Sx_MotionDone(&x);
    // A stopped line leaves the members in proportion to where the master
    // stopped; a finished one puts them exactly on their targets.
    x.fCmdPos = bStopping ? e.fStartPos + s * e.fRatio : e.fStartPos + e.fDist;
  }
  if (!bMoving) Ix_ReleaseItem(nGroup);
}

void Ix_SampleArc(std::uint16_t nGroup, TIxCmdItem* pItem) {
  auto* pArc = reinterpret_cast<TIxArcItem*>(pItem);
  if (GroupHeld(pItem)) return;
  TMotAxis& v = pArc->VirtAxis;
  const bool bStopping = IsStopping(v);
  double th = 0.0;
  Sx_StepProfile(&v, &th, nullptr);
  // The swept angle only grows, and nDir gives it its sense. Starting at 90 degrees with nDir =
  // -1, a sweep of 90 degrees leads to angle 0, the point one radius to the right of the centre.
  const double a = pArc->nDir * th + pArc->fStartAngle;
  double x = pArc->fRadius * std::cos(a) + pArc->fCentX;
  double y = pArc->fRadius * std::sin(a) + pArc->fCentY;
  const bool bIdle = IsIdle(v);
  if (bIdle) {
    // At a natural end the stored end point replaces the sine and cosine result, which carries
    // rounding error. After a stop there is no such point, so the place reached is rounded to
    // whole pulses.
    x = bStopping ? SnapToPulse(pArc->anAxis[0], x) : pArc->afEndPos[0];
    y = bStopping ? SnapToPulse(pArc->anAxis[1], y) : pArc->afEndPos[1];
  }
  const double T = Ix_CyclePeriod();
  SetMember(pArc->anAxis[0], x, T);
  SetMember(pArc->anAxis[1], y, T);
  if (bIdle) EndItem(nGroup, pItem);
}

void Ix_SampleSpline(std::uint16_t nGroup, TIxCmdItem* pItem) {
  auto* t = reinterpret_cast<TIxSplineTable*>(pItem);
  if (GroupHeld(pItem) || t->pAxes == nullptr || t->nPoints == 0) return;
  TMotAxis& v = t->VirtAxis;
  const bool bStopping = IsStopping(v);
  const bool bReverse = (t->nFlags & SPLF_REVERSE) != 0;
  double p = 0.0;
  Sx_StepProfile(&v, &p, nullptr);
  const bool bIdle = IsIdle(v);
  // Putting p exactly on the outer knot makes the evaluation return the table's own end value
  // instead of one slightly before or past it.
  if (bIdle && !bStopping) p = bReverse ? t->pKnots[0] : t->pKnots[t->nPoints - 1];
  const double T = Ix_CyclePeriod();
  const int n = IxSpline_AxisCount(*t);
  for (int i = 0; i < n; ++i) {
    const TIxSplineAxis& ax = t->pAxes[i];
    const double val = IxSpline_Eval(*t, i, p);
    double fPos = ax.fStartPos + val;
    if ((t->nFlags & SPLF_ABSOLUTE) != 0) {
      fPos = val;
    } else if (bReverse) {
      // A relative reverse run starts on the last point, so that point's value is taken off. With
      // values 0, 5, 20 and a start position of 100, the axis begins at 100 (20 - 20) and ends at
      // 80 (0 - 20).
      fPos = ax.fStartPos + (val - ax.pA[t->nPoints - 1]);
    }
    SetMember(ax.nAxis, fPos, T);
  }
  if (bIdle) EndItem(nGroup, pItem);
}

void Ix_SampleContPath(std::uint16_t nGroup, TIxCmdItem* pItem) {
  auto* t = reinterpret_cast<TIxContPathTable*>(pItem);
  if (GroupHeld(pItem)) return;
  // Without a segment to stand on there is nothing to evaluate, so the item ends at once instead
  // of blocking the group.
  if (!HasCursor(t->pCursor)) {
    EndItem(nGroup, pItem);
    return;
  }
  const bool bReverse = t->bReverse != 0;
  const TPathStep st = StepPath(t->VirtAxis, &t->pCursor, bReverse);
  TIxPoint c = st.Coord;
  if (st.bIdle && !st.bStopping) c = bReverse ? t->FirstPoint : t->LastPoint;
  const double T = Ix_CyclePeriod();
  const double aCoord[2] = {c.x, c.y};
  const double aLast[2] = {t->LastPoint.x, t->LastPoint.y};
  for (int i = 0; i < 2; ++i) {
    double fPos = t->afStartPos[i] + aCoord[i];
    if (t->bAbsolute != 0) {
      fPos = aCoord[i];
    } else if (bReverse) {
      // Same shift as in the spline sampler: the run begins on LastPoint, so offsets are counted
      // from there.
      fPos = t->afStartPos[i] + (aCoord[i] - aLast[i]);
    }
    SetMember(t->anAxis[i], fPos, T);
  }
  if (st.bIdle) EndItem(nGroup, pItem);
}

void Ix_SampleViaPath(std::uint16_t nGroup, TIxCmdItem* pItem) {
  auto* t = reinterpret_cast<TIxViaPath*>(pItem);
  if (GroupHeld(pItem)) return;
  if (!HasCursor(t->pCursor)) {
    EndItem(nGroup, pItem);
    return;
  }
  // A via path runs forwards only, so its natural end is Target in every case.
  const TPathStep st = StepPath(t->VirtAxis, &t->pCursor, false);
  const TIxPoint c = (st.bIdle && !st.bStopping) ? t->Target : st.Coord;
  const double T = Ix_CyclePeriod();
  const double aCoord[2] = {c.x, c.y};
  for (int i = 0; i < 2; ++i) {
    SetMember(t->anAxis[i], t->bAbsolute != 0 ? aCoord[i] : t->afStartPos[i] + aCoord[i], T);
  }
  if (st.bIdle) EndItem(nGroup, pItem);
}
