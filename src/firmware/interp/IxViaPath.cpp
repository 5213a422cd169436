// Via paths: the line-arc-line build, the start and the target change.
#include "firmware/interp/IxViaPath.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

namespace {

// A null pnErr means the caller wants only the bool, so each entry point can write FW_OK first and
// overwrite it on failure.
void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

TIxPoint Add(const TIxPoint& a, const TIxPoint& b) { return {a.x + b.x, a.y + b.y}; }
TIxPoint Sub(const TIxPoint& a, const TIxPoint& b) { return {a.x - b.x, a.y - b.y}; }
double AngleOf(const TIxPoint& d) { return CalcArcAngle(d.x, d.y, std::hypot(d.x, d.y)); }

// p turned about o by the angle a.
TIxPoint Rotate(const TIxPoint& o, const TIxPoint& p, double a) {
  const TIxPoint d = Sub(p, o);
  return Add(o, PolarPoint(std::hypot(d.x, d.y), AngleOf(d) + a));
}

// Adds the line even when s and e meet, so a leg of zero length still gives a segment; only arcs
// are dropped for being too short.
bool AppendLine(TFwList* pList, const TIxPoint& s, const TIxPoint& e) {
  TPathSeg* pSeg = PathSeg_Append(pList);
  if (pSeg == nullptr) return false;
  InitLineSeg(pSeg, s, e);
  return true;
}

// An arc from s to e about c; none when it would be a point (a radius of 0,
// or ends that meet, which would otherwise read as a full turn).
bool AppendArc(TFwList* pList, const TIxPoint& c, double r, const TIxPoint& s, const TIxPoint& e, std::int8_t nDir) {
  // Nothing to append is not a failure: true lets the caller's chain go on to the closing line.
  if (r < IX_GEOM_EPS || PointDist(s, e) < IX_GEOM_EPS) return true;
  TPathSeg* pSeg = PathSeg_Append(pList);
  if (pSeg == nullptr) return false;
  InitArcSeg(pSeg, c, r, CalcArcAngle(s.x - c.x, s.y - c.y, r), CalcArcAngle(e.x - c.x, e.y - c.y, r), nDir);
  return true;
}

// The arc's circle in the rotated frame: centre C' (cx, cy) and radius r.
struct TCircle {
  double cx;
  double cy;
  double r;
};

// The radius search: FW_OK with the circle, or ERR_INVALID_ARG.
std::int32_t FindCircle(const TIxPoint& p2, const TIxPoint& f, bool bBelow, double fRound, double fMinRound,
                        TCircle* pC) {
  // The frame is turned so that the reference leg runs from p2 along +x. The centre starts
  // straight above or below p2, on the far point's side, which makes the circle touch the leg at
  // p2.
  const double s = bBelow ? -1.0 : 1.0;
  TCircle c{p2.x, p2.y + s * fRound, fRound};
  for (int nPass = 0; nPass < IX_VIA_MAX_RADIUS_PASSES; ++nPass) {
    c.cy = p2.y + s * c.r;
    // A tangent from f exists only while f is not inside the circle.
    if (std::hypot(c.cx - f.x, c.cy - f.y) >= c.r) {
      *pC = c;
      return FW_OK;
    }
    // Half the height of f over the leg makes the circle just fit between the leg and f's level,
    // so the next pass normally accepts it. With p2 (0,0), f (2,6) and fRound 10, the centre
    // (0,10) is 4.47 from f and fails; radius 3 puts it at (0,3), 3.61 from f, and passes.
    const double r = std::fabs(p2.y - f.y) / 2.0;
    if (r < fMinRound) {
      c.r = fMinRound;
      c.cy = p2.y + s * c.r;
      // At the minimum radius the centre slides along the leg until f lies on the circle. In the
      // same example with fMinRound 5, q is 25 - 1 = 24, and cx becomes 2 - 4.90 = -2.90.
      const double q = c.r * c.r - (c.cy - f.y) * (c.cy - f.y);
      if (q < 0.0) return ERR_INVALID_ARG;
      c.cx = (f.x < c.cx) ? f.x + std::sqrt(q) : f.x - std::sqrt(q);
      *pC = c;
      return FW_OK;
    }
    if (!(r < c.r)) return ERR_INVALID_ARG;  // no progress: the search would never end
    c.r = r;
  }
  return ERR_INVALID_ARG;
}

}  // namespace

// Gives an item that the caller owns and must release with Ix_FreeViaPath until it is published.
// The kind, list and virtual axis are set after the memset, which would otherwise wipe them.
TIxViaPath* Ix_NewViaPath(std::uint16_t /*nGroup*/, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  auto* p = static_cast<TIxViaPath*>(FwAlloc(sizeof(TIxViaPath)));
  if (p == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  std::memset(p, 0, sizeof(*p));
  p->Head.nKind = IX_ITEM_VIAPATH;
  List_Init(&p->SegList);
  MotAxis_InitVirtual(&p->VirtAxis);
  return p;
}

void Ix_ClearViaPathSegs(TIxViaPath* pItem) {
  if (pItem != nullptr) PathSeg_ClearList(&pItem->SegList);
}

// Accepts null. The segments and the virtual axis's sections hang off the item, so they go before
// the item's own memory.
void Ix_FreeViaPath(TIxViaPath* pItem) {
  if (pItem == nullptr) return;
  Ix_ClearViaPathSegs(pItem);
  MotAxis_FreeVirtualSects(&pItem->VirtAxis);
  FwFree(pItem);
}

// Works in a frame turned about p2, where the corner reduces to a circle touching the x direction,
// then turns the results back. Variant 0 puts the arc on the p1 leg and leaves it by a tangent to
// p3; other variants come from p1 by a tangent and end the arc on the p3 leg. Segments are
// appended without clearing the list, so it must be empty on entry, and after a failure the caller
// has to free what was added.
bool Ix_BuildViaPath(TIxViaPath* pItem, std::uint16_t nGroup, const TIxPoint& p1, const TIxPoint& p2,
                     const TIxPoint& p3, std::int16_t nVariant, double fRound, double fMinRound, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pItem == nullptr || pGroup == nullptr || pGroup->pAxisMap == nullptr || Ix_MappedCount(*pGroup) < 2) {
    SetErr(pnErr, pItem == nullptr ? ERR_NULL_OBJECT : ERR_INVALID_IX_GROUP);
    return false;
  }
  pItem->anAxis[0] = pGroup->pAxisMap[0].nAxis;
  pItem->anAxis[1] = pGroup->pAxisMap[1].nAxis;
  const bool bV0 = nVariant == 0;
  const TIxPoint refEnd = bV0 ? p1 : p3;
  const TIxPoint far = bV0 ? p3 : p1;
  const double alpha = AngleOf(Sub(refEnd, p2));
  const TIxPoint f = Rotate(p2, far, -alpha);
  // A far point (nearly) in line with the reference leg: no corner to round.
  if (std::fabs(f.y - p2.y) <= IX_COLLINEAR_REL * PointDist(far, p2)) {
    if (AppendLine(&pItem->SegList, p1, p3)) return true;
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return false;
  }
  const bool bBelow = f.y <= p2.y;
  TCircle c{};
  const std::int32_t nCode = FindCircle(p2, f, bBelow, fRound, fMinRound, &c);
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  // In variant 0 travel runs towards p2, along -x in the turned frame, so a centre below lies to
  // the left and the turn is counter-clockwise (1). Other variants travel the reference leg away
  // from p2, which reverses the sense.
  std::int8_t nDir = bBelow ? 1 : -1;
  if (!bV0) nDir = static_cast<std::int8_t>(PointDist(p3, p2) == 0.0 ? nDir : -nDir);
  const TIxPoint cRot{c.cx, c.cy};
  const TIxPoint centre = Rotate(p2, cRot, alpha);
  // The tangent side depends on where the circle lies, not on the direction of travel. The sign
  // change here cancels the one made to nDir: with p3 apart from p2, a far point below passes -1
  // in either variant.
  const TIxPoint tRot = CalcTangentPoint(f, cRot, c.r, bV0 ? -nDir : nDir);
  const TIxPoint t = Rotate(p2, tRot, alpha);
  const TIxPoint ref = (c.r == fRound) ? p2 : CalcPerpFoot(bV0 ? p1 : p3, p2, centre);
  const TIxPoint a0 = bV0 ? ref : t;
  const TIxPoint a1 = bV0 ? t : ref;
  const bool bOk = AppendLine(&pItem->SegList, p1, a0) && AppendArc(&pItem->SegList, centre, c.r, a0, a1, nDir) &&
                   AppendLine(&pItem->SegList, a1, p3);
  if (!bOk) SetErr(pnErr, ERR_ALLOC_FAILED);
  return bOk;
}

// Builds and profiles the whole path on a private item and publishes it last, so every failure
// before that can simply free it.
bool Ix_ViaPathStart(std::uint16_t nGroup, const TIxPoint& p2, const TIxPoint& p3, std::uint8_t bAbsolute,
                     std::int16_t nVariant, double fRound, double fMinRound, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Ix_CheckReady(nGroup, true, pnErr)) return false;
  const double aIn[] = {p2.x, p2.y, p3.x, p3.y, fRound, fMinRound};
  if (!Ix_AllFinite(aIn, 6) || fRound < 0.0 || fMinRound < 0.0) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  TIxViaPath* pItem = Ix_NewViaPath(nGroup, pnErr);
  if (pItem == nullptr) return false;
  const TIxGroup& g = g_ixGroups[nGroup];
  const std::uint8_t nX = g.pAxisMap[0].nAxis;
  const std::uint8_t nY = g.pAxisMap[1].nAxis;
  // A relative path starts at the origin of its own coordinates; afStartPos holds the offset to
  // the axes' logical positions.
  const TIxPoint p1 = bAbsolute != 0 ? TIxPoint{g_motAxis[nX].fLogicalPos, g_motAxis[nY].fLogicalPos} : TIxPoint{};
  if (!Ix_BuildViaPath(pItem, nGroup, p1, p2, p3, nVariant, fRound, fMinRound, pnErr)) {
    Ix_FreeViaPath(pItem);
    return false;
  }
  // The distance pass must come before the profile, whose travel is this total length.
  pItem->fTotalLen = PathSeg_DistancePass(&pItem->SegList, p1);
  const TSpdPatt patt = Ix_GroupDrivePatt(g);
  std::int32_t nCode = FW_OK;
  if (!Sx_StartMove(&pItem->VirtAxis, &patt, pItem->fTotalLen, false, &nCode)) {
    Ix_FreeViaPath(pItem);
    // A refused start that left no code still reports an error, so false never comes with FW_OK.
    SetErr(pnErr, nCode != FW_OK ? nCode : ERR_INVALID_ARG);
    return false;
  }
  pItem->pCursor = pItem->SegList.pHead;
  pItem->afStartPos[0] = g_motAxis[nX].fLogicalPos;
  pItem->afStartPos[1] = g_motAxis[nY].fLogicalPos;
  pItem->bAbsolute = bAbsolute != 0 ? 1 : 0;
  pItem->Target = p3;
  Ix_PublishItem(nGroup, &pItem->Head);
  return true;
}

namespace {

// The segments that replace the last line: from a (path distance s0) to p,
// turning with radius r off the old direction towards q. The length added.
bool AppendNewTail(TFwList* pList, const TIxPoint& a, const TIxPoint& q, const TIxPoint& p, double r, double* pAdded) {
  // Turning p about a by minus the old heading lays that heading along +x, so the sign of pr.y
  // tells whether the new target lies to the left or right.
  const double aq = AngleOf(Sub(q, a));
  const TIxPoint pr = Add(a, PolarPoint(PointDist(p, a), AngleOf(Sub(p, a)) - aq));
  if (std::fabs(pr.y - a.y) <= IX_COLLINEAR_REL * PointDist(p, a) || r < IX_GEOM_EPS) {
    *pAdded = PointDist(p, a);
    return AppendLine(pList, a, p);
  }
  const std::int8_t nDir = (pr.y <= a.y) ? -1 : 1;
  // Setting the centre square to the old heading makes the arc leave a without a kink.
  const TIxPoint c = Add(a, PolarPoint(r, nDir < 0 ? aq - IX_PI_2 : aq + IX_PI_2));
  const TIxPoint t = CalcTangentPoint(p, c, r, nDir == 1 ? -1 : 1);
  if (!AppendArc(pList, c, r, a, t, nDir)) return false;
  double fSweep = (nDir == 1) ? CalcArcAngle(t.x - c.x, t.y - c.y, r) - CalcArcAngle(a.x - c.x, a.y - c.y, r)
                              : CalcArcAngle(a.x - c.x, a.y - c.y, r) - CalcArcAngle(t.x - c.x, t.y - c.y, r);
  // The difference goes negative when the arc crosses angle zero: counter-clockwise from 350 to 20
  // degrees gives -330, and a full turn makes it 30.
  if (fSweep < 0.0) fSweep += IX_2PI;
  *pAdded = std::fabs(r * fSweep) + PointDist(p, t);
  return AppendLine(pList, t, p);
}

}  // namespace

// Replaces only the last line of the running path and shifts the profile's target by the change in
// length. p is in the path's own coordinates, so for a relative path it counts from the start
// position.
bool Ix_ViaPathOverrideTarget(std::uint16_t nGroup, const TIxPoint& p, double fTurnRadius, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Ix_CheckReady(nGroup, false, pnErr)) return false;
  if ((g_ixGroups[nGroup].nState & IX_STATE_KIND_MASK) != IX_ITEM_VIAPATH) {
    SetErr(pnErr, ERR_IX_NOT_RUNNING);
    return false;
  }
  auto* pItem = reinterpret_cast<TIxViaPath*>(Ix_GetRunningItem(nGroup));
  // With no running item or segment there is nothing to redirect, and this counts as success.
  if (pItem == nullptr || pItem->pCursor == nullptr || pItem->SegList.pTail == nullptr) return true;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(fTurnRadius) || fTurnRadius < 0.0) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  TMotAxis& ax = g_motAxis[pItem->anAxis[0]];
  TMotAxis& ay = g_motAxis[pItem->anAxis[1]];
  // The earlier hold bits are kept so that a hold set by someone else survives the restore at the
  // end. From here on, every way out must pass that restore.
  const std::uint32_t nHeldX = ax.nMotFlags & MAF_HELD;
  const std::uint32_t nHeldY = ay.nMotFlags & MAF_HELD;
  ax.nMotFlags |= MAF_HELD;
  ay.nMotFlags |= MAF_HELD;
  TFwListNode* pTail = pItem->SegList.pTail;
  auto* pLast = static_cast<TPathSeg*>(pTail->pData);
  const bool bOnLast = pItem->pCursor == pTail;
  TIxPoint a = pLast->Start;
  double s0 = pLast->fStartDist;
  // Already on the last line, the new tail has to begin at the commanded position; otherwise it
  // begins where that line would have started, and the segments before it stay as they are.
  if (bOnLast) {
    a = {ax.fCmdPos, ay.fCmdPos};
    if (pItem->bAbsolute == 0) a = Sub(a, {pItem->afStartPos[0], pItem->afStartPos[1]});
    s0 = pItem->VirtAxis.fCmdPos;
  }
  const TIxPoint q = pLast->End;
  // The last segment is a line both after a build and after an earlier change, so the straight
  // distance is the length being dropped. It must be taken, like q, before pLast is freed.
  const double dOld = PointDist(q, a);
  FwFree(pLast);
  List_RemoveNode(&pItem->SegList, pTail, 1);
  TFwListNode* pOldTail = pItem->SegList.pTail;
  double fAdded = 0.0;
  bool bOk = AppendNewTail(&pItem->SegList, a, q, p, fTurnRadius, &fAdded);
  double s = s0;
  // Only the new segments need distances, continued from s0: with s0 30, an arc of 5 and a line of
  // 20 get 30 to 35 and 35 to 55. Without an old tail the new ones start at the head.
  for (TFwListNode* n = (pOldTail != nullptr) ? pOldTail->pNext : pItem->SegList.pHead; n != nullptr; n = n->pNext) {
    auto* pSeg = static_cast<TPathSeg*>(n->pData);
    const double fLen = (PathSeg_Kind(*pSeg) == PATHSEG_LINE) ? PointDist(pSeg->End, pSeg->Start)
                                                              : pSeg->fRadius * PathSeg_ArcSweep(*pSeg);
    pSeg->fStartDist = s;
    s += fLen;
    pSeg->fEndDist = s;
  }
  // The cursor pointed at the removed node and must move to the first new segment before the hold
  // is lifted.
  if (bOnLast) pItem->pCursor = (pOldTail != nullptr) ? pOldTail->pNext : pItem->SegList.pHead;
  if (pItem->pCursor == nullptr) pItem->pCursor = pItem->SegList.pTail;
  pItem->Target = p;
  // The target moves by the length added less the length dropped: from 100, with 40 dropped and 55
  // added, it becomes 115.
  if (bOk) Sx_ChangeTarget(&pItem->VirtAxis, pItem->VirtAxis.pCurMotSeg->fTargetPos + fAdded - dOld);
  ax.nMotFlags = (ax.nMotFlags & ~MAF_HELD) | nHeldX;
  ay.nMotFlags = (ay.nMotFlags & ~MAF_HELD) | nHeldY;
  if (!bOk) SetErr(pnErr, ERR_ALLOC_FAILED);
  return bOk;
}
