// Continuous-path tables: creation, points, the build of the segment list
// and the start.
#include "firmware/interp/IxContPath.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

namespace {

// Turns a list of plane points into a chain of lines and arcs with path distances, and starts a
// one-dimensional move over its length. A table is created in a group's pool, its points are set,
// the build walks them with a TBuild cursor, and the start accepts the table once bBuilt is set.
// The build stores the total length, which the start uses to profile the table's virtual axis
// before publishing the table as the group's running item. Setting points and building share
// CheckTable, which refuses a running table.
void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Indexes g_ixGroups without a range test, so the group number must have been accepted before, as
// CheckTable does through Ix_GetGroup and the start through Ix_CheckReady.
bool InPool(std::uint16_t nGroup, const TIxContPathTable* t) {
  return t != nullptr && List_FindNode(&g_ixGroups[nGroup].ContPathPool, t) != nullptr;
}

// The common tests of the point and build operations: FW_OK or the code.
std::int32_t CheckTable(std::uint16_t nGroup, const TIxContPathTable* t) {
  if (Ix_GetGroup(nGroup) == nullptr) return ERR_INVALID_IX_GROUP;
  // Membership is settled before a field of t is read, so a pointer that is not in the pool is
  // answered with a code.
  if (!InPool(nGroup, t)) return ERR_INVALID_OBJ_HANDLE;
  if (t->nPoints == 0) return ERR_INVALID_ARG;
  return Ix_IsItemRunning(nGroup, &t->Head) ? ERR_AXIS_BUSY : FW_OK;
}

TIxPoint PointOf(const TIxContPathPoint& p) { return {p.x, p.y}; }
// Exact comparison: a last point that differs from the first in its last digit leaves the path
// open, and its closing corner is then not rounded.
bool SamePoint(const TIxPoint& a, const TIxPoint& b) { return a.x == b.x && a.y == b.y; }

// State carried from point to point by one build. The cursor is where the next segment begins:
// after a fillet it is the second tangent point and not the corner, so the next leg is measured
// from there.
struct TBuild {
  TIxContPathTable* t;
  TIxPoint cursor;
  TIxPoint end;
  bool bClosed;
  bool bClosingFillet;
};

bool AppendLine(TBuild* b, const TIxPoint& to) {
  TPathSeg* s = PathSeg_Append(&b->t->SegList);
  if (s == nullptr) return false;
  InitLineSeg(s, b->cursor, to);
  b->cursor = to;
  b->end = to;
  return true;
}

// The fillet at corner p towards n: its centre, radius and tangent points.
// 1 a fillet, 0 the corner stays sharp, -1 refused (legs nearly in line).
int Fillet(const TIxPoint& c0, const TIxContPathPoint& pt, const TIxPoint& n, TIxPoint* pC, double* pR,
           TIxPoint* pT1, TIxPoint* pT2) {
  const TIxPoint p = PointOf(pt);
  const double fCross = (p.x - c0.x) * (n.y - p.y) - (p.y - c0.y) * (n.x - p.x);
  // An exact zero means straight on or straight back. It has to be tested before IsCollinear,
  // which would also report such legs as in line and turn a sharp corner into a refusal.
  if (fCross == 0.0) return 0;
  if (IsCollinear(c0, p, n)) return -1;
  const double v = static_cast<double>(pt.fRndData);
  if (pt.nCorner == CORNER_RADIUS) {
    // The radius variant yields just the centre, so the tangent points are found as the feet of
    // the perpendiculars from it onto the two legs.
    if (!CalcCornerRoundByRadius(c0, p, n, v, pC)) return 0;
    *pR = v;
    *pT1 = CalcPerpFoot(c0, p, *pC);
    *pT2 = CalcPerpFoot(p, n, *pC);
    return 1;
  }
  if (!CalcCornerRound(c0, p, n, v, pC, pT1, pT2)) return 0;
  *pR = PointDist(*pT1, *pC);
  return 1;
}

// Adds the line up to the fillet, then the fillet. Angles about the centre are counted
// counter-clockwise from t1: if the corner is met before t2, the arc runs that way. For legs
// (0,0)-(10,0)-(10,10) and distance 2 the centre is (8,2), t1 lies at 3*pi/2, the corner at 7*pi/4
// and t2 at 0; d1 is pi/4 and d2 becomes pi/2, so the direction is 1.
bool AppendArc(TBuild* b, const TIxPoint& p, const TIxPoint& c, double r, const TIxPoint& t1, const TIxPoint& t2) {
  const double fSta = CalcArcAngle(t1.x - c.x, t1.y - c.y, r);
  const double fEnd = CalcArcAngle(t2.x - c.x, t2.y - c.y, r);
  const double pa = CalcArcAngle(p.x - c.x, p.y - c.y, PointDist(p, c));
  double d1 = pa - fSta;
  double d2 = fEnd - fSta;
  if (d1 < 0.0) d1 = IX_2PI - std::fabs(d1);
  if (d2 < 0.0) d2 = IX_2PI - std::fabs(d2);
  if (!AppendLine(b, t1)) return false;
  TPathSeg* s = PathSeg_Append(&b->t->SegList);
  if (s == nullptr) return false;
  InitArcSeg(s, c, r, fSta, fEnd, d2 > d1 ? 1 : -1);
  b->cursor = t2;
  b->end = t2;
  return true;
}

// One point of the build: FW_OK or the code.
std::int32_t BuildPoint(TBuild* b, std::uint16_t k) {
  const TIxContPathTable& t = *b->t;
  const TIxContPathPoint& pt = t.pPoints[k];
  const TIxPoint p = PointOf(pt);
  if (PointDist(p, b->cursor) == 0.0) {
    b->cursor = p;  // repeated points add nothing
    return FW_OK;
  }
  const bool bLast = k + 1 >= t.nPoints;
  // Only a closed path rounds its closing corner, towards its first leg.
  const bool bHasNext = !bLast || b->bClosed;
  if (!bHasNext || pt.nCorner == CORNER_NONE || pt.fRndData == 0.0f) return AppendLine(b, p) ? FW_OK : ERR_ALLOC_FAILED;
  // On the closing corner the next point is point 1, because the last point repeats point 0.
  const TIxPoint n = PointOf(t.pPoints[bLast ? 1 : k + 1]);
  TIxPoint c{};
  TIxPoint t1{};
  TIxPoint t2{};
  double r = 0.0;
  const int nFillet = Fillet(b->cursor, pt, n, &c, &r, &t1, &t2);
  if (nFillet < 0) return ERR_INVALID_ARG;
  if (nFillet == 0) return AppendLine(b, p) ? FW_OK : ERR_ALLOC_FAILED;
  if (bLast) b->bClosingFillet = true;
  return AppendArc(b, p, c, r, t1, t2) ? FW_OK : ERR_ALLOC_FAILED;
}

}  // namespace

// Frees what the table owns but does not unlink it from a pool and does not test whether it runs;
// both are up to the caller.
void Ix_FreeContPathTable(TIxContPathTable* t) {
  if (t == nullptr) return;
  PathSeg_ClearList(&t->SegList);
  FwFree(t->pPoints);
  MotAxis_FreeVirtualSects(&t->VirtAxis);
  FwFree(t);
}

bool Ix_ContPathClearPool(std::uint16_t nGroup, std::int32_t* pnErr) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  return Ix_ClearTablePool(nGroup, &pGroup->ContPathPool,
                           [](void* p) { Ix_FreeContPathTable(static_cast<TIxContPathTable*>(p)); }, pnErr);
}

TIxContPathTable* Ix_ContPathAddTable(std::uint16_t nGroup, std::uint32_t nCount, bool bAbsolute,
                                      std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  const int nAxes = (pGroup != nullptr) ? Ix_MappedCount(*pGroup) : 0;
  std::int32_t nCode = FW_OK;
  if (pGroup == nullptr) {
    nCode = ERR_INVALID_IX_GROUP;
  } else if (nAxes < 1 || nAxes > IX_CONT_MAX_AXES || pGroup->pAxisMap == nullptr) {
    nCode = ERR_INVALID_AXIS_COUNT;
  } else if (nCount < 1 || nCount > IX_CONT_MAX_CREATE) {
    nCode = ERR_INVALID_ARG;
  } else if (List_GetCount(&pGroup->ContPathPool) >= IX_MAX_TABLES) {
    nCode = ERR_IX_TOO_MANY_TABLES;
  }
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return nullptr;
  }
  auto* t = static_cast<TIxContPathTable*>(FwAlloc(sizeof(TIxContPathTable)));
  auto* pPoints = static_cast<TIxContPathPoint*>(FwAlloc(sizeof(TIxContPathPoint) * nCount));
  if (t == nullptr || pPoints == nullptr) {
    FwFree(t);
    FwFree(pPoints);
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  std::memset(t, 0, sizeof(*t));
  // Zeroed points are sharp corners at the origin, so a point that was never set still takes part
  // in a build.
  std::memset(pPoints, 0, sizeof(TIxContPathPoint) * nCount);
  t->Head.nKind = IX_ITEM_CONTPATH;
  List_Init(&t->SegList);
  MotAxis_InitVirtual(&t->VirtAxis);
  t->pPoints = pPoints;
  // A count of 70000 is kept as 4464 while the array has all 70000 entries, and 65536 becomes 0,
  // which CheckTable refuses. nPoints therefore never exceeds what was allocated.
  t->nPoints = static_cast<std::uint16_t>(nCount);  // the count modulo 65536, as the firmware keeps it
  t->bAbsolute = bAbsolute ? 1 : 0;
  t->anAxis[0] = pGroup->pAxisMap[0].nAxis;
  t->anAxis[1] = (nAxes > 1) ? pGroup->pAxisMap[1].nAxis : IX_VIRTUAL_AXIS_NO;  // a one-axis group has no y axis
  t->nHandle = Ix_NewTableHandle();
  // The segment list, the virtual axis and pPoints are set up by now, which Ix_FreeContPathTable
  // relies on if the append fails.
  if (!List_Append(&pGroup->ContPathPool, t)) {
    Ix_FreeContPathTable(t);
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  return t;
}

TIxContPathTable* Ix_ContPathFind(std::uint16_t nGroup, std::uint32_t nHandle) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  return pGroup != nullptr ? Ix_FindTable<TIxContPathTable>(pGroup->ContPathPool, nHandle) : nullptr;
}

bool Ix_ContPathSetPoint(std::uint16_t nGroup, TIxContPathTable* t, std::int32_t k, const TIxPoint& p, double fValue,
                         std::uint8_t nKind, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  // The finite test below looks at this float, so a value that became infinite in the narrowing is
  // refused too.
  const auto fStored = static_cast<float>(std::fabs(fValue));
  std::int32_t nCode = CheckTable(nGroup, t);
  if (nCode == FW_OK && (t->nPoints > IX_CONT_MAX_POINTS || k < 0 || k >= t->nPoints || nKind > CORNER_DISTANCE)) {
    nCode = ERR_INVALID_ARG;
  } else if (nCode == FW_OK && (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(fStored))) {
    nCode = ERR_INVALID_ARG;
  }
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  // Takes effect at the next build. The corner data of point 0 is not read there; on a closed path
  // the last point's data shapes that corner.
  t->pPoints[k] = {p.x, p.y, fStored, nKind};
  return true;
}

bool Ix_ContPathBuild(std::uint16_t nGroup, TIxContPathTable* t, TIxPoint* pEnd, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  std::int32_t nCode = CheckTable(nGroup, t);
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  // The flag drops before the old segments go, and pCursor is cleared because it points into their
  // list. A build that fails thus leaves a table that the start refuses.
  t->bBuilt = 0;
  PathSeg_ClearList(&t->SegList);
  t->pCursor = nullptr;
  const TIxPoint ini = PointOf(t->pPoints[0]);
  TBuild b{t, ini, ini, t->nPoints > 2 && SamePoint(PointOf(t->pPoints[t->nPoints - 1]), ini), false};
  for (std::uint16_t k = 1; nCode == FW_OK && k < t->nPoints; ++k) nCode = BuildPoint(&b, k);
  if (nCode != FW_OK) {
    PathSeg_ClearList(&t->SegList);
    SetErr(pnErr, nCode);
    return false;
  }
  TIxPoint q = ini;
  auto* pFirst = (t->SegList.pHead != nullptr) ? static_cast<TPathSeg*>(t->SegList.pHead->pData) : nullptr;
  // For a square of side 10 from (0,0) whose closing corner has distance 2, the first line is
  // moved to start at (2,0), and the distances below are counted from there.
  if (b.bClosingFillet && pFirst != nullptr && PathSeg_Kind(*pFirst) == PATHSEG_LINE) {
    InitLineSeg(pFirst, b.end, pFirst->End);  // the closed path starts where its closing fillet ends
    q = b.end;
  }
  t->fTotalLen = PathSeg_DistancePass(&t->SegList, q);
  t->FirstPoint = q;
  t->LastPoint = b.end;
  t->bBuilt = 1;
  if (pEnd != nullptr) *pEnd = b.end;
  return true;
}

bool Ix_ContPathStart(std::uint16_t nGroup, TIxContPathTable* t, bool bReverse, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (!Ix_CheckReady(nGroup, true, pnErr)) return false;
  std::int32_t nCode = FW_OK;
  if (!InPool(nGroup, t)) {
    nCode = ERR_INVALID_OBJ_HANDLE;
  } else if (t->bBuilt == 0 || t->nPoints == 0) {
    nCode = ERR_IX_TABLE_NOT_READY;
  }
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  const TIxGroup& g = g_ixGroups[nGroup];
  // The table drives the group's first two axes as they are mapped now.
  t->anAxis[0] = g.pAxisMap[0].nAxis;
  t->anAxis[1] = g.pAxisMap[1].nAxis;
  const double L = t->fTotalLen;
  MotAxis_InitVirtual(&t->VirtAxis);
  TMotAxis& v = t->VirtAxis;
  // The position of the virtual axis is the path distance, so a reverse run of a path of length 50
  // is set to 50 and moved by -50, with the cursor on the last segment.
  if (bReverse) v.fCmdPos = v.fPrevPos = v.fLogicalPos = L;
  const TSpdPatt patt = Ix_GroupDrivePatt(g);
  if (!Sx_StartMove(&v, &patt, bReverse ? -L : L, false, &nCode)) {
    MotAxis_FreeVirtualSects(&v);
    SetErr(pnErr, nCode != FW_OK ? nCode : ERR_INVALID_ARG);
    return false;
  }
  t->bReverse = bReverse ? 1 : 0;
  t->pCursor = bReverse ? t->SegList.pTail : t->SegList.pHead;
  t->afStartPos[0] = g_motAxis[t->anAxis[0]].fLogicalPos;
  t->afStartPos[1] = g_motAxis[t->anAxis[1]].fLogicalPos;
  // Comes last: once published the table counts as running, so its cursor, start positions and
  // virtual axis must be complete.
  Ix_PublishItem(nGroup, &t->Head);
  return true;
}
