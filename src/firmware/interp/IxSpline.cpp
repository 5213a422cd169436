// Spline tables: creation, points, coefficients, the build with its
// arc-length pass, slow-down scan and trigger positions, and the start.
#include "firmware/interp/IxSpline.h"

#include <cmath>
#include <cstring>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/MovePlan.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SxMove.h"

namespace {

// Steps of the virtual axis one pass of a build may take: an hour of motion
// at 1 ms. A longer path (a tiny group speed over a long table) would keep
// the background pass, and with it the 1 ms cycle, waiting.
constexpr std::int64_t kMaxBuildSteps = 3600000;
// The slow-down profile's acceleration time is taken as at least this, so
// that its rates stay finite.
constexpr double kMinAccTimeMs = 1.0;
constexpr double kMsPerS = 1000.0;
// A slow-down point is recorded in a constant-velocity section that has run
// more than this many cycles, more than kScanGapSteps after the last one.
constexpr std::int32_t kScanConstCycles = 5;
constexpr std::int32_t kScanGapSteps = 10;
// The scan starts from zero speed and acceleration, so the differences of steps 1 and 2 reflect
// those start values and are not judged.
constexpr std::int32_t kScanFirstJumpStep = 2;

void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// The values start at zero. Returns null when the allocation fails; the caller owns the block and
// gives it back with FwFree.
double* NewDoubles(std::uint32_t n) {
  auto* p = static_cast<double*>(FwAlloc(sizeof(double) * n));
  if (p != nullptr) std::memset(p, 0, sizeof(double) * n);
  return p;
}

// The walk needs the nodes, so the values they point to are freed first and the list is cleared
// afterwards.
void FreeDataList(TFwList* pList) {
  for (TFwListNode* n = pList->pHead; n != nullptr; n = n->pNext) FwFree(n->pData);
  List_Clear(pList, 1);
}

// The list takes over the value only when the append succeeds; otherwise it is freed here.
bool AppendDouble(TFwList* pList, double v) {
  auto* p = NewDoubles(1);
  if (p == nullptr) return false;
  *p = v;
  if (List_Append(pList, p)) return true;
  FwFree(p);
  return false;
}

TIxSplineTable* NewSplineTable(int nAxes, std::uint32_t nPoints) {
  auto* t = static_cast<TIxSplineTable*>(FwAlloc(sizeof(TIxSplineTable)));
  if (t == nullptr) return nullptr;
  // Zeroing first is what lets Ix_FreeSplineTable clean up a table at any stage of a failed
  // creation: whatever was not allocated is a null pointer.
  std::memset(t, 0, sizeof(*t));
  t->Head.nKind = IX_ITEM_SPLINE;
  t->nPoints = nPoints;
  // The axis count sits in the low bits of the flags. It is set before the allocations that can
  // fail, because the free routine takes its loop bound from it.
  t->nFlags = static_cast<std::uint32_t>(nAxes) | SPLF_ALLOCATED | (SPL_SCAN_ACC_STEPS << SPLF_SCAN_SHIFT);
  List_Init(&t->TrgPosList);
  List_Init(&t->SlowPointList);
  MotAxis_InitVirtual(&t->VirtAxis);
  t->pKnots = NewDoubles(nPoints);
  t->pAxes = static_cast<TIxSplineAxis*>(FwAlloc(sizeof(TIxSplineAxis) * static_cast<std::size_t>(nAxes)));
  bool bOk = t->pKnots != nullptr && t->pAxes != nullptr;
  // Done even when the knots could not be allocated, since the free routine walks the axes and
  // reads their four pointers.
  if (t->pAxes != nullptr) std::memset(t->pAxes, 0, sizeof(TIxSplineAxis) * static_cast<std::size_t>(nAxes));
  for (int i = 0; bOk && i < nAxes; ++i) {
    TIxSplineAxis& ax = t->pAxes[i];
    ax.fAccStepLimit = IX_SPLINE_DEF_ACC_LIMIT;
    ax.pA = NewDoubles(nPoints);
    ax.pB = NewDoubles(nPoints);
    ax.pC = NewDoubles(nPoints);
    ax.pD = NewDoubles(nPoints);
    bOk = ax.pA != nullptr && ax.pB != nullptr && ax.pC != nullptr && ax.pD != nullptr;
  }
  if (!bOk) {
    Ix_FreeSplineTable(t);
    return nullptr;
  }
  return t;
}

// Looks the pointer up by value without following it. The group number must have been checked
// already, as it indexes g_ixGroups directly.
bool InPool(std::uint16_t nGroup, const TIxSplineTable* t) {
  return t != nullptr && List_FindNode(&g_ixGroups[nGroup].SplinePool, t) != nullptr;
}

// The common tests of the table operations: FW_OK or the code.
std::int32_t CheckTable(std::uint16_t nGroup, const TIxSplineTable* t) {
  // The order matters: the group must be valid before its pool is searched, and the table must be
  // found in the pool before its fields are read.
  if (Ix_GetGroup(nGroup) == nullptr) return ERR_INVALID_IX_GROUP;
  if (!InPool(nGroup, t)) return ERR_INVALID_OBJ_HANDLE;
  const int n = IxSpline_AxisCount(*t);
  if (n < 1 || n > IX_SPLINE_MAX_AXES) return ERR_INVALID_AXIS_COUNT;
  if (t->nPoints < IX_SPLINE_MIN_POINTS || t->nPoints > IX_SPLINE_MAX_POINTS) return ERR_INVALID_ARG;
  return FW_OK;
}

// Straight-line distance over all axes: from (0, 0) to (3, 4) it is 5.
double PointDistance(const TIxSplineTable& t, std::uint32_t k0, std::uint32_t k1) {
  double fSum = 0.0;
  for (int i = 0; i < IxSpline_AxisCount(t); ++i) {
    const double d = t.pAxes[i].pA[k1] - t.pAxes[i].pA[k0];
    fSum += d * d;
  }
  return std::sqrt(fSum);
}

// All axes share one set of knots, so the path position means the same for each of them. A false
// result can leave some axes with new coefficients and others with old ones; the build then leaves
// the table unmarked.
bool ComputeCoefs(TIxSplineTable* t) {
  for (int i = 0; i < IxSpline_AxisCount(*t); ++i) {
    TIxSplineAxis& ax = t->pAxes[i];
    if (!CalcSplineCoefs(t->nPoints, t->pKnots, ax.pA, ax.pB, ax.pC, ax.pD)) return false;
  }
  return true;
}

// Plans the virtual axis over a relative travel with the group pattern.
bool StartVirtual(std::uint16_t nGroup, TIxSplineTable* t, double fTravel, std::int32_t* pnErr) {
  // The run goes from 0 to fTravel. After a success the virtual axis holds profile sections, which
  // the caller frees with MotAxis_FreeVirtualSects once it has finished with them.
  MotAxis_InitVirtual(&t->VirtAxis);
  const TSpdPatt patt = Ix_GroupDrivePatt(g_ixGroups[nGroup]);
  return Sx_StartMove(&t->VirtAxis, &patt, fTravel, false, pnErr);
}

// The arc-length pass: knots measured along the sampled curve.
std::int32_t MeasureArcLength(std::uint16_t nGroup, TIxSplineTable* t) {
  const std::uint32_t N = t->nPoints;
  const int nAxes = IxSpline_AxisCount(*t);
  std::int32_t nErr = FW_OK;
  if (!StartVirtual(nGroup, t, t->pKnots[N - 1], &nErr)) return nErr;
  // The pass overwrites pKnots while the curve is still being evaluated, and the current
  // coefficients fit only the old knots. Hence the copy.
  double* pOld = NewDoubles(N);
  if (pOld == nullptr) return ERR_ALLOC_FAILED;
  std::memcpy(pOld, t->pKnots, sizeof(double) * N);
  double aPrv[IX_SPLINE_MAX_AXES];
  for (int i = 0; i < nAxes; ++i) aPrv[i] = t->pAxes[i].pA[0];
  double L = 0.0;
  std::uint32_t k = 1;
  std::int64_t nSteps = 0;
  TMotAxis& v = t->VirtAxis;
  while (v.nMotType != MOT_TYPE_IDLE && nSteps++ < kMaxBuildSteps) {
    double p = 0.0;
    Sx_StepProfile(&v, &p, nullptr);
    // A loop and not a single test, because one step at speed can pass several closely spaced
    // knots.
    for (; k < N && p >= pOld[k]; ++k) {
      double fSum = 0.0;
      for (int i = 0; i < nAxes; ++i) fSum += (t->pAxes[i].pA[k] - aPrv[i]) * (t->pAxes[i].pA[k] - aPrv[i]);
      // L is the length up to the previous sample, and the chord from that sample to the point is
      // added. With L = 12.0 and the point 0.3 away, the knot becomes 12.3. L itself grows further
      // down by the chord to the new sample.
      t->pKnots[k] = L + std::sqrt(fSum);
    }
    double fSum = 0.0;
    for (int i = 0; i < nAxes; ++i) {
      const TIxSplineAxis& ax = t->pAxes[i];
      const double val = EvalSpline(p, N, pOld, ax.pA, ax.pB, ax.pC, ax.pD);
      fSum += (val - aPrv[i]) * (val - aPrv[i]);
      aPrv[i] = val;
    }
    L += std::sqrt(fSum);
  }
  FwFree(pOld);
  // Both conditions are needed: the axis came to rest within the step limit, and each knot was
  // passed. Otherwise the knots would be part old and part measured.
  const bool bDone = v.nMotType == MOT_TYPE_IDLE && k == N;
  MotAxis_FreeVirtualSects(&v);
  if (!bDone) return ERR_INVALID_ARG;
  // The coefficients belong to the old knot spacing and must be worked out again. This fails when
  // two measured knots do not increase.
  return ComputeCoefs(t) ? FW_OK : ERR_ZERO_PATH_LENGTH;
}

bool AppendSlowPoint(TIxSplineTable* t, double fParam, double fJump) {
  auto* p = static_cast<TIxSlowPoint*>(FwAlloc(sizeof(TIxSlowPoint)));
  if (p == nullptr) return false;
  *p = {fParam, fJump};
  if (List_Append(&t->SlowPointList, p)) return true;
  FwFree(p);
  return false;
}

// Limiting the scan to constant speed leaves out the acceleration changes that the profile itself
// makes, so what remains comes from the shape of the curve.
bool InLongConstSect(const TMotAxis& v) {
  const TProfSect* s = (v.pCurMotSeg != nullptr) ? ProfSectList_CurSect(&v.pCurMotSeg->ProfSects) : nullptr;
  return s != nullptr && s->nSectType == SECT_CONST && s->nDoneCycles > kScanConstCycles;
}

std::int32_t ScanAccSteps(std::uint16_t nGroup, TIxSplineTable* t, double L) {
  std::int32_t nErr = FW_OK;
  if (!StartVirtual(nGroup, t, L, &nErr)) return nErr;
  const int nAxes = IxSpline_AxisCount(*t);
  struct TJp {
    double pos, vel, acc;
  } jp[IX_SPLINE_MAX_AXES];
  for (int i = 0; i < nAxes; ++i) jp[i] = {t->pAxes[i].pA[0], 0.0, 0.0};
  // A new build replaces the points of the last one instead of adding to them.
  FreeDataList(&t->SlowPointList);
  const double T = Ix_CyclePeriod();
  std::int64_t i = 0;
  std::int64_t nLast = 0;
  TMotAxis& v = t->VirtAxis;
  while (v.nMotType != MOT_TYPE_IDLE && i < kMaxBuildSteps) {
    ++i;
    double p = 0.0;
    Sx_StepProfile(&v, &p, nullptr);
    for (int a = 0; a < nAxes; ++a) {
      const double pos = IxSpline_Eval(*t, a, p);
      // Speed is taken without sign and differenced once more for the acceleration. The jump
      // compared with the axis limit is the change in that acceleration from one cycle to the
      // next.
      const double vel = std::fabs(pos - jp[a].pos) / T;
      const double acc = (vel - jp[a].vel) / T;
      const double fJump = std::fabs(acc - jp[a].acc);
      jp[a] = {pos, vel, acc};
      // Since nLast starts at 0, the gap rule also rules out the first ten steps. One axis over
      // its limit is enough to record the path position, and a cycle records at most one point.
      if (i > kScanFirstJumpStep && fJump > t->pAxes[a].fAccStepLimit && InLongConstSect(v) &&
          i - nLast > kScanGapSteps) {
        nLast = i;
        // The failure is kept and returned at the end, so the virtual axis's sections are still
        // freed on the way out.
        if (!AppendSlowPoint(t, p, fJump)) nErr = ERR_ALLOC_FAILED;
        break;
      }
    }
  }
  MotAxis_FreeVirtualSects(&v);
  return nErr;
}

}  // namespace

// ---- Tables and points ----------------------------------------------------------------

void Ix_FreeSplineTable(TIxSplineTable* t) {
  // Accepts null and partly built tables. It does not unlink the table from its group's pool, so
  // that is the caller's part.
  if (t == nullptr) return;
  FreeDataList(&t->TrgPosList);
  FreeDataList(&t->SlowPointList);
  FwFree(t->pKnots);
  if (t->pAxes != nullptr) {
    for (int i = 0; i < IxSpline_AxisCount(*t); ++i) {
      FwFree(t->pAxes[i].pA);
      FwFree(t->pAxes[i].pB);
      FwFree(t->pAxes[i].pC);
      FwFree(t->pAxes[i].pD);
    }
  }
  FwFree(t->pAxes);
  MotAxis_FreeVirtualSects(&t->VirtAxis);
  FwFree(t);
}

bool Ix_SplineClearPool(std::uint16_t nGroup, std::int32_t* pnErr) {
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  if (pGroup == nullptr) {
    SetErr(pnErr, ERR_INVALID_IX_GROUP);
    return false;
  }
  return Ix_ClearTablePool(nGroup, &pGroup->SplinePool,
                           [](void* p) { Ix_FreeSplineTable(static_cast<TIxSplineTable*>(p)); }, pnErr);
}

TIxSplineTable* Ix_SplineAddTable(std::uint16_t nGroup, std::uint32_t nPoints, bool bAbsolute, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  TIxGroup* pGroup = Ix_GetGroup(nGroup);
  std::int32_t nCode = FW_OK;
  // A missing group counts as 0 axes here; the chain below tests the group first, so the later
  // branches can use pGroup.
  const int nAxes = (pGroup != nullptr) ? Ix_MappedCount(*pGroup) : 0;
  if (pGroup == nullptr) {
    nCode = ERR_INVALID_IX_GROUP;
  } else if (nAxes < 1 || nAxes > IX_SPLINE_MAX_AXES || pGroup->pAxisMap == nullptr) {
    nCode = ERR_INVALID_AXIS_COUNT;
  } else if (nPoints < IX_SPLINE_MIN_POINTS || nPoints > IX_SPLINE_MAX_POINTS) {
    nCode = ERR_INVALID_ARG;
  } else if (List_GetCount(&pGroup->SplinePool) >= IX_MAX_TABLES) {
    nCode = ERR_IX_TOO_MANY_TABLES;
  }
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return nullptr;
  }
  TIxSplineTable* t = NewSplineTable(nAxes, nPoints);
  if (t == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  t->fAccTimeMs = IX_SPLINE_DEF_ACC_TIME_MS;
  t->fSlowRatio = IX_SPLINE_DEF_SLOW_RATIO;
  t->fSlowTimeMs = IX_SPLINE_DEF_SLOW_TIME_MS;
  if (bAbsolute) t->nFlags |= SPLF_ABSOLUTE;
  // These axis numbers are provisional: Ix_SplineStart reads the map again.
  for (int i = 0; i < nAxes; ++i) t->pAxes[i].nAxis = pGroup->pAxisMap[i].nAxis;
  t->nHandle = Ix_NewTableHandle();
  // Until the append succeeds the table has no other owner, so a failure frees it here.
  if (!List_Append(&pGroup->SplinePool, t)) {
    Ix_FreeSplineTable(t);
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return nullptr;
  }
  return t;
}

TIxSplineTable* Ix_SplineFind(std::uint16_t nGroup, std::uint32_t nHandle) {
  const TIxGroup* pGroup = Ix_GetGroup(nGroup);
  return pGroup != nullptr ? Ix_FindTable<TIxSplineTable>(pGroup->SplinePool, nHandle) : nullptr;
}

bool Ix_SplineSetPoint(std::uint16_t nGroup, TIxSplineTable* t, std::uint32_t k, const double* pValues, int nValues,
                       std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  std::int32_t nCode = CheckTable(nGroup, t);
  if (nCode == FW_OK && k >= t->nPoints) nCode = ERR_INVALID_ARG;
  if (nCode == FW_OK && (pValues == nullptr || nValues < IxSpline_AxisCount(*t))) nCode = ERR_INVALID_INDEX;
  if (nCode == FW_OK && !Ix_AllFinite(pValues, static_cast<std::size_t>(IxSpline_AxisCount(*t)))) {
    nCode = ERR_INVALID_ARG;
  }
  // The running path is evaluated from these values every cycle.
  if (nCode == FW_OK && Ix_IsItemRunning(nGroup, &t->Head)) nCode = ERR_AXIS_BUSY;
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  // Only the point values are stored, and extra input values are ignored. Knots and the other
  // coefficients are derived from them by Ix_SplineBuild.
  for (int i = 0; i < IxSpline_AxisCount(*t); ++i) t->pAxes[i].pA[k] = pValues[i];
  return true;
}

// ---- The spline itself -------------------------------------------------------------------

bool CalcSplineCoefs(std::uint32_t n, const double* x, const double* a, double* b, double* c, double* d) {
  if (n <= 1) {
    b[0] = c[0] = d[0] = 0.0;
    return true;
  }
  // With two points the curve is a straight line, and both ends get its slope.
  if (n == 2) {
    const double h = x[1] - x[0];
    if (!(h > 0.0)) return false;
    b[0] = b[1] = (a[1] - a[0]) / h;
    c[0] = c[1] = d[0] = d[1] = 0.0;
    return true;
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // Written as a negated comparison so that a NaN knot is refused along with equal and falling
    // ones.
    if (!(x[i + 1] - x[i] > 0.0)) return false;
  }
  // r and m live in d and b until the back substitution overwrites them.
  double* r = d;
  double* m = b;
  auto h = [x](std::uint32_t i) { return x[i + 1] - x[i]; };
  // Sets up the equations for a natural cubic spline, where c is zero at both ends. For x = 0, 1,
  // 2 and a = 0, 1, 0 there is one row: r = 3 * (-1 - 1) = -6 and m = 2 * (1 + 1) = 4.
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    r[i] = 3.0 * ((a[i + 1] - a[i]) / h(i) - (a[i] - a[i - 1]) / h(i - 1));
    m[i] = 2.0 * (h(i - 1) + h(i));
  }
  // Forward elimination: each row removes the unknown it shares with the next, so that afterwards
  // a row depends only on its own c and the one after it.
  for (std::uint32_t i = 1; i + 2 < n; ++i) {
    const double f = -h(i) / m[i];
    m[i + 1] += f * h(i);
    r[i + 1] += f * r[i];
  }
  c[n - 1] = 0.0;
  // Runs downwards because c[i] needs c[i + 1]. Within a pass c[i] must come first, as it reads
  // r[i] and m[i] from the storage that d[i] and b[i] then overwrite. In the example c[1] = -6 / 4
  // = -1.5, b[1] = 0 and d[1] = 0.5.
  for (std::uint32_t i = n - 2; i >= 1; --i) {
    c[i] = (r[i] - h(i) * c[i + 1]) / m[i];
    b[i] = (a[i + 1] - a[i]) / h(i) - (c[i + 1] + 2.0 * c[i]) * h(i) / 3.0;
    d[i] = (c[i + 1] - c[i]) / (3.0 * h(i));
  }
  c[0] = 0.0;
  b[0] = (a[1] - a[0]) / h(0) - h(0) * c[1] / 3.0;
  d[0] = c[1] / (3.0 * h(0));
  // The slope at the end of the last segment, needed by EvalSpline to continue past the last knot.
  // In the example it is 0 + (2 * -1.5 + 3 * 0.5) = -1.5, the mirror of b[0] = 1.5.
  b[n - 1] = b[n - 2] + h(n - 2) * (2.0 * c[n - 2] + 3.0 * h(n - 2) * d[n - 2]);
  d[n - 1] = 0.0;
  // Rising knots can still lie so close together that the divisions overflow; such a result is
  // refused.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(b[i]) || !std::isfinite(c[i]) || !std::isfinite(d[i])) return false;
  }
  return true;
}

double EvalSpline(double s, std::uint32_t n, const double* x, const double* a, const double* b, const double* c,
                  const double* d) {
  if (n == 0) return 0.0;
  // Outside the knots the curve goes on as a straight line with the end slope, so a small overrun
  // of p causes no jump. On the last knot itself the result is exactly the last value.
  if (s < x[0]) return a[0] + b[0] * (s - x[0]);
  if (s >= x[n - 1]) return a[n - 1] + b[n - 1] * (s - x[n - 1]);
  std::uint32_t lo = 0;
  std::uint32_t hi = n - 1;
  // Keeps x[lo] <= s < x[hi] until the two are neighbours. With knots 0, 2, 5, 9 and s = 5, lo
  // goes 0, 1, 2, so a knot belongs to the segment it opens.
  while (hi - lo > 1) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (s >= x[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const double u = s - x[lo];
  return a[lo] + u * (b[lo] + u * (c[lo] + u * d[lo]));
}

double IxSpline_Eval(const TIxSplineTable& t, int nAxis, double s) {
  const TIxSplineAxis& ax = t.pAxes[nAxis];
  return EvalSpline(s, t.nPoints, t.pKnots, ax.pA, ax.pB, ax.pC, ax.pD);
}

const double* IxSpline_TrgPos(const TIxSplineTable& t, std::uint32_t k) {
  return static_cast<const double*>(List_DataAt(&t.TrgPosList, static_cast<std::int32_t>(k)));
}

// ---- Trigger positions ------------------------------------------------------------------

namespace {

struct TSectRow {
  // A row adds running totals to a profile section: the path distance and the cycle at which it
  // begins and ends. A section's end equals the next one's start in both measures.
  const TProfSect* pSect;
  double fStartDist;
  double fEndDist;
  std::int64_t nStartCycle;
  std::int64_t nEndCycle;
};

// The section holding cycle v, searched from j in the direction of the offset.
int FindCycleSect(const TSectRow* rows, int nRows, int j, std::int64_t v, bool bBackwards) {
  for (int i = j; i >= 0 && i < nRows; i += bBackwards ? -1 : 1) {
    // Both ends count as inside, so a shared boundary cycle goes to whichever section the search
    // meets first. With rows 0 to 100 and 100 to 300, cycle 100 gives the first when searching
    // forwards from it and the second when searching backwards from that.
    if (rows[i].nStartCycle <= v && v <= rows[i].nEndCycle) return i;
  }
  return -1;
}

double TriggerEntry(const TIxSplineTable& t, const TSectRow* rows, int nRows, int* pj, double b, double T) {
  int j = *pj;
  while (j < nRows - 1 && rows[j].fEndDist < b) ++j;
  *pj = j;
  const TSectRow& r = rows[j];
  // Time into the section at which the knot is reached, split into whole cycles and a rest. With T
  // = 0.001 s, 0.0123 s gives n = 12 and frac = 0.0003 s; the rest is added back after the offset.
  const double fTime = ProfSect_TimeToDist(r.pSect, b - r.fStartDist);
  const auto n = static_cast<std::int64_t>(std::trunc(fTime / T));
  const std::int64_t c = n + r.nStartCycle;
  const double frac = fTime - static_cast<double>(n) * T;
  // T is in seconds, so the divisor is the cycle in milliseconds. The offset is cut to whole
  // cycles, and one shorter than a cycle counts as none.
  const auto o = static_cast<std::int64_t>(std::trunc(t.nTrgOffsetMs / (T * kMsPerS)));
  const std::int64_t v = c + o;
  // An offset that leads before the start or past the end of the motion is held at the first or
  // last knot.
  if (v < 0) return t.pKnots[0];
  if (v > rows[nRows - 1].nEndCycle) return t.pKnots[t.nPoints - 1];
  // Without an offset the knot is returned as it is, free of the rounding of a trip through time
  // and back.
  if (o == 0) return b;
  const int k = FindCycleSect(rows, nRows, j, v, o < 0);
  if (k < 0) return 0.0;
  *pj = k;
  const double tb = static_cast<double>(v - rows[k].nStartCycle) * T + frac;
  return rows[k].fStartDist + ProfSect_DistBetweenTimes(rows[k].pSect, 0.0, tb, true, nullptr);
}

std::int32_t CalcTrgPos(std::uint16_t nGroup, TIxSplineTable* t) {
  std::int32_t nErr = FW_OK;
  // The profile is planned but not stepped: the trigger positions are worked out from its
  // sections.
  if (!StartVirtual(nGroup, t, t->pKnots[t->nPoints - 1], &nErr)) return nErr != FW_OK ? nErr : ERR_INVALID_ARG;
  const TProfSectList& list = t->VirtAxis.OwnMotSeg.ProfSects;
  const int nRows = List_GetCount(&list.SectList);
  auto* rows = static_cast<TSectRow*>(FwAlloc(sizeof(TSectRow) * static_cast<std::size_t>(nRows > 0 ? nRows : 1)));
  if (nRows <= 0 || rows == nullptr) {
    FwFree(rows);
    MotAxis_FreeVirtualSects(&t->VirtAxis);
    return nRows <= 0 ? ERR_INVALID_ARG : ERR_ALLOC_FAILED;
  }
  double fDist = 0.0;
  std::int64_t nCycle = 0;
  int i = 0;
  for (TFwListNode* n = list.SectList.pHead; n != nullptr && i < nRows; n = n->pNext, ++i) {
    const auto* s = static_cast<const TProfSect*>(n->pData);
    // The correction distance is part of the section's travel; leaving it out would shift the
    // later rows.
    rows[i] = {s, fDist, fDist + s->fDist + s->fDistCorr, nCycle, nCycle + s->nCycles};
    fDist = rows[i].fEndDist;
    nCycle = rows[i].nEndCycle;
  }
  FreeDataList(&t->TrgPosList);
  // One entry per point in point order, the first being the first knot, so IxSpline_TrgPos can
  // look them up by point index.
  bool bOk = AppendDouble(&t->TrgPosList, t->pKnots[0]);
  const double T = Ix_CyclePeriod();
  int j = 0;
  for (std::uint32_t k = 1; bOk && k < t->nPoints; ++k) {
    bOk = AppendDouble(&t->TrgPosList, TriggerEntry(*t, rows, nRows, &j, t->pKnots[k], T));
  }
  // The rows point at the sections of the virtual axis, so those have to stay until the last entry
  // has been computed.
  FwFree(rows);
  MotAxis_FreeVirtualSects(&t->VirtAxis);
  return bOk ? FW_OK : ERR_ALLOC_FAILED;
}

// ---- The slow-down profile ------------------------------------------------------------

struct TSlowPlan {
  TMotAxis* pV;
  TMotSeg* pSeg;
  std::int16_t nDir;
  // The path position up to which the profile has been laid; fStartSpd is the speed it has there.
  double fCur;
  double fStartSpd;
  bool bFirst;
};

// The slow-down profile's rates from the table's acceleration time.
double SlowRate(const TIxSplineTable& t, const TSpdPatt& g) {
  // Reaches the group's working speed within the table's acceleration time: 200 units per second
  // in 50 ms gives 4000 per second squared.
  double fMs = static_cast<double>(t.fAccTimeMs);
  if (std::fabs(fMs) < kMinAccTimeMs) fMs = kMinAccTimeMs;
  return g.fWorkSpd / (fMs / kMsPerS);
}

bool PlanSlowPiece(TSlowPlan* pPlan, const TIxSplineTable& t, const TSpdPatt& g, double fParam) {
  TSpdPatt temp = g;
  temp.nPattFlags = (temp.nPattFlags & ~SPF_PROF_MODE_MASK) | PROF_MODE_SCURVE;
  temp.fStartSpd = pPlan->fStartSpd;
  // The first piece starts from rest with the group's own acceleration; later ones start from the
  // slow speed and use the table's rate.
  temp.fAcc = pPlan->bFirst ? g.fAcc : SlowRate(t, g);
  temp.fDec = SlowRate(t, g);
  const double vs = g.fWorkSpd * static_cast<double>(t.fSlowRatio);
  temp.fEndSpd = vs;
  // Length of the slow stretch, centred on the point. Working speed 100, ratio 0.5 and 20 ms give
  // vs = 50 and ds = 1.0, so a point at 30 is passed slowly from 29.5 to 30.5, and a forward run
  // from 0 has a gap of 29.5 ahead of it.
  const double ds = vs / kMsPerS * static_cast<double>(t.fSlowTimeMs);
  const double gap = (pPlan->nDir > 0) ? fParam - ds / 2.0 - pPlan->fCur : pPlan->fCur - (fParam + ds / 2.0);
  if (gap > 0.0) Sx_PlanProfile(pPlan->pV, pPlan->pSeg, &temp, pPlan->nDir * gap);
  // The speed test also protects the division that turns the length into a duration.
  if (vs > 0.0 && !MotSeg_AddConstVelSect(pPlan->pSeg, vs, pPlan->nDir, ds / vs)) return false;
  // The next piece has to begin with the speed and at the place where this one ended, or the
  // profile would have a step in it.
  pPlan->fStartSpd = vs;
  pPlan->fCur = fParam + pPlan->nDir * ds / 2.0;
  pPlan->bFirst = false;
  return true;
}

std::int32_t BuildSlowProfile(std::uint16_t nGroup, TIxSplineTable* t, double L, bool bReverse) {
  const TSpdPatt g = Ix_GroupDrivePatt(g_ixGroups[nGroup]);
  TMotAxis& v = t->VirtAxis;
  TMotSeg* pSeg = &v.OwnMotSeg;
  // The pieces are collected one after another in this list, so it must be empty before the first.
  ProfSectList_Clear(&pSeg->ProfSects);
  v.pCurMotSeg = pSeg;
  TSlowPlan plan{&v, pSeg, static_cast<std::int16_t>(bReverse ? -1 : 1), bReverse ? L : 0.0, 0.0, true};
  pSeg->fStartPos = plan.fCur;
  pSeg->fTargetPos = bReverse ? 0.0 : L;
  pSeg->fMoveParam = plan.nDir * L;
  v.fCmdPos = v.fPrevPos = plan.fCur;
  v.fLogicalPos = pSeg->fTargetPos;
  // The scan recorded the points in rising path order; a reverse run takes them from the tail so
  // that it too plans them in the order it meets them.
  TFwListNode* n = bReverse ? t->SlowPointList.pTail : t->SlowPointList.pHead;
  for (; n != nullptr; n = bReverse ? n->pPrev : n->pNext) {
    if (!PlanSlowPiece(&plan, *t, g, static_cast<const TIxSlowPoint*>(n->pData)->fParam)) return ERR_ALLOC_FAILED;
  }
  // The last piece leads from the final slow stretch to rest at the end of the path. It brakes
  // with the group's own deceleration, which stays unchanged in the copy.
  TSpdPatt last = g;
  last.fStartSpd = plan.fStartSpd;
  last.fAcc = plan.bFirst ? g.fAcc : SlowRate(*t, g);
  last.fEndSpd = 0.0;
  const double fRest = bReverse ? plan.fCur : L - plan.fCur;
  if (fRest > 0.0) Sx_PlanProfile(&v, pSeg, &last, plan.nDir * fRest);
  pSeg->SpdPatt = g;
  pSeg->nSegKind = SEG_KIND_POSITION;
  pSeg->nSegFlags = SEGF_INACTIVE;
  v.nMotFlags |= MAF_NO_NEW_POS;
  // Set only once all pieces are planned; the early return above leaves the type as
  // MotAxis_InitVirtual set it.
  v.nMotType = MOT_TYPE_PROFILE;
  return FW_OK;
}

}  // namespace

// ---- Build and start -------------------------------------------------------------------

bool Ix_SplineBuild(std::uint16_t nGroup, TIxSplineTable* t, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  std::int32_t nCode = CheckTable(nGroup, t);
  if (nCode == FW_OK && Ix_IsItemRunning(nGroup, &t->Head)) nCode = ERR_AXIS_BUSY;
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  // Until the build has succeeded the table cannot run on stale coefficients.
  t->nFlags &= ~SPLF_BUILT;
  const std::uint32_t N = t->nPoints;
  // First estimate: knots at the summed straight distances. Consecutive points 5 and then 6 apart
  // give 0, 5, 11. The curve between them is longer, which is why the arc-length pass follows.
  t->pKnots[0] = 0.0;
  for (std::uint32_t k = 1; k < N; ++k) t->pKnots[k] = t->pKnots[k - 1] + PointDistance(*t, k - 1, k);
  if (t->pKnots[N - 1] == 0.0) nCode = ERR_ZERO_PATH_LENGTH;
  // Repeated consecutive points give knots that do not increase.
  if (nCode == FW_OK && !ComputeCoefs(t)) nCode = ERR_ZERO_PATH_LENGTH;
  // The remaining steps depend on this one: the scan and the trigger positions both plan over the
  // measured length and read the measured knots. The first failing step skips the rest.
  if (nCode == FW_OK) nCode = MeasureArcLength(nGroup, t);
  if (nCode == FW_OK && IxSpline_ScanType(*t) == SPL_SCAN_ACC_STEPS) nCode = ScanAccSteps(nGroup, t, t->pKnots[N - 1]);
  if (nCode == FW_OK && (t->nFlags & SPLF_TRIGGER) != 0) nCode = CalcTrgPos(nGroup, t);
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  t->nFlags |= SPLF_BUILT;
  return true;
}

bool Ix_SplineStart(std::uint16_t nGroup, TIxSplineTable* t, bool bReverse, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  // Fills in the error code itself. The group number is used as an index only after it has passed.
  if (!Ix_CheckReady(nGroup, true, pnErr)) return false;
  const TIxGroup& g = g_ixGroups[nGroup];
  std::int32_t nCode = FW_OK;
  if (!InPool(nGroup, t)) {
    nCode = ERR_INVALID_OBJ_HANDLE;
  } else if ((t->nFlags & SPLF_BUILT) == 0 || t->nPoints <= 2) {
    nCode = ERR_IX_TABLE_NOT_READY;
  } else if (Ix_MappedCount(g) < IxSpline_AxisCount(*t)) {
    nCode = ERR_INVALID_AXIS_COUNT;
  }
  if (nCode != FW_OK) {
    SetErr(pnErr, nCode);
    return false;
  }
  // The table drives the group's axes as they are mapped now.
  for (int i = 0; i < IxSpline_AxisCount(*t); ++i) t->pAxes[i].nAxis = g.pAxisMap[i].nAxis;
  const double L = t->pKnots[t->nPoints - 1];
  MotAxis_InitVirtual(&t->VirtAxis);
  TMotAxis& v = t->VirtAxis;
  // A reverse run counts the virtual position down from L to 0, so the same knots and coefficients
  // serve both directions.
  if (bReverse) v.fCmdPos = v.fPrevPos = v.fLogicalPos = L;
  if (IxSpline_ScanType(*t) != SPL_SCAN_NONE && List_GetCount(&t->SlowPointList) > 0) {
    nCode = BuildSlowProfile(nGroup, t, L, bReverse);
  } else {
    const TSpdPatt patt = Ix_GroupDrivePatt(g);
    // A refused start that gives no code is reported as ERR_INVALID_ARG, so that failure does not
    // come with a success code.
    if (!Sx_StartMove(&v, &patt, bReverse ? -L : L, false, &nCode) && nCode == FW_OK) nCode = ERR_INVALID_ARG;
  }
  if (nCode != FW_OK) {
    // A profile may be partly planned when an error is found, so its sections are released here.
    MotAxis_FreeVirtualSects(&v);
    SetErr(pnErr, nCode);
    return false;
  }
  t->nFlags = bReverse ? (t->nFlags | SPLF_REVERSE) : (t->nFlags & ~SPLF_REVERSE);
  for (int i = 0; i < IxSpline_AxisCount(*t); ++i) t->pAxes[i].fStartPos = g_motAxis[t->pAxes[i].nAxis].fLogicalPos;
  // Comes last because publishing hands the table to the cyclic sampler, which relies on the
  // profile, the direction flag and the start positions set above.
  Ix_PublishItem(nGroup, &t->Head);
  return true;
}
