// Position compensation: 1-D tables, 2-D grids and the pulse dispatch.
#include "firmware/ecat/PosComp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/FwList.h"
#include "firmware/ecat/EcatHooks.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/FwMath.h"
#include "firmware/ecat/ServoPosition.h"

namespace {

// Tolerates a null pointer, so callers that don't want the code, such as the inner Comp1D_Free
// call in Comp1D_Alloc, can leave it out.
void SetErr(std::int32_t* pnErr, std::int32_t nCode) {
  if (pnErr != nullptr) *pnErr = nCode;
}

// Common entry check of the table routines. The range test comes before Servo_IsAxisMapped and the
// array access, and since FW_OK is written first, callers set a code only where they fail later.
TServoAxis* MappedAxis(std::uint16_t nAxis, std::int32_t* pnErr) {
  SetErr(pnErr, FW_OK);
  if (nAxis < SERVO_MAX_AXES && Servo_IsAxisMapped(nAxis)) return &g_servoAxes[nAxis];
  SetErr(pnErr, ERR_AXIS_NOT_MAPPED);
  return nullptr;
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative position.
std::int32_t Sat32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// ---- 1-D lookup --------------------------------------------------------------------------

using TColumn = std::int32_t TComp1DEntry::*;

// x looked up in column `from` and answered in column `to` (the columns
// ascend together).
std::int32_t Lookup1D(const TServoAxis& ax, std::int32_t x, TColumn from, TColumn to) {
  const TComp1DEntry* t = ax.pComp1DTable;
  const std::int32_t n = ax.nComp1DCount;
  // Comp1D_Free leaves the enable byte set, so the null test is what turns a freed table into a
  // pass-through.
  if (ax.bComp1DEnabled == 0 || t == nullptr || n < COMP1D_MIN_ENTRIES) return x;
  // Outside the table the offset of the nearest end entry applies unchanged. With a first entry
  // (100, 103), x = 40 gives 43. The sum is formed in 64 bits and then clamped.
  if (x < t[0].*from) return Sat32(std::int64_t{x} + t[0].*to - t[0].*from);
  if (x > t[n - 1].*from) return Sat32(std::int64_t{x} + t[n - 1].*to - t[n - 1].*from);
  std::int32_t lo = 0;
  std::int32_t hi = n - 1;
  // Keeps t[lo] <= x <= t[hi] in the searched column while halving the span. It stops with at most
  // five intervals left, which the scan below walks in order.
  while (hi - lo >= COMP1D_SCAN_SPAN) {
    const std::int32_t mid = (lo + hi) / 2;
    if (t[mid].*from < x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The exact matches come first, so among entries of equal value the first one answers. Two equal
  // neighbours never satisfy a < x < b, which keeps the slope's divisor above zero.
  for (std::int32_t i = lo; i < hi; ++i) {
    const std::int32_t a = t[i].*from;
    const std::int32_t b = t[i + 1].*from;
    if (x == a) return t[i].*to;
    if (x == b) return t[i + 1].*to;
    if (a < x && x < b) {
      // Linear interpolation, with differences taken in 64 bits so that distant entries can't
      // overflow. Between (100, 103) and (200, 207) the slope is 1.04, so x = 150 gives 52 + 103 =
      // 155.
      const double fSlope = static_cast<double>(std::int64_t{t[i + 1].*to} - t[i].*to) / static_cast<double>(std::int64_t{b} - a);
      const double y = fSlope * static_cast<double>(std::int64_t{x} - a) + t[i].*to;
      return Mot_TruncToInt32(RoundHalfAway(y));
    }
  }
  return x;
}

// ---- 2-D lookup --------------------------------------------------------------------------

struct TGridPos {
  // Index of the grid point at or before the value; fFrac is the distance past it as a share of
  // one pitch. Both are 0 for a value before the grid.
  std::uint32_t nIdx;
  double fFrac;
};

// The grid index and fraction of v along one dimension. A value at the far
// end of the grid lies on its last point.
TGridPos GridIndex(double v, double v0, float fPitch, std::uint32_t nCount) {
  const double p = static_cast<double>(fPitch);
  // This end lies one pitch past the last point. With v0 = 0, pitch 10 and 5 points, the points
  // run from 0 to 40 and the end is 50; v = 25 gives index 2, fraction 0.5.
  const double fEnd = v0 + static_cast<double>(nCount) * p;
  // A negative pitch makes the grid run downwards, so both comparisons swap direction.
  const bool bBefore = p > 0.0 ? v < v0 : v > v0;
  const bool bBeyond = p > 0.0 ? v > fEnd : v < fEnd;
  if (bBefore) return {0, 0.0};
  if (bBeyond) return {nCount - 1, 0.0};
  const double fIdx = std::trunc((v - v0) / p);
  // Catches a value exactly at the end (index 5 of 5 points in the example) and also NaN, before
  // the conversion to an unsigned index.
  if (!(fIdx < static_cast<double>(nCount))) return {nCount - 1, 0.0};
  const auto i = static_cast<std::uint32_t>(std::max(fIdx, 0.0));
  return {i, static_cast<double>(static_cast<float>((v - v0 - i * p) / p))};
}

// Must hold before GridIndex runs, which divides by the pitch and subtracts 1 from the count.
// Comp2D_Configure accepts a zero pitch and Comp2D_Enable doesn't ask for a grid; in both cases
// the correction passes values through.
bool GridUsable(const TServoAxis& ax) {
  const TComp2DConfig& g = ax.Comp2DCfg;
  return ax.bComp2DEnabled != 0 && ax.pComp2DGrid != nullptr && g.nXCount != 0 && g.nYCount != 0 &&
         g.fXPitch != 0.0f && g.fYPitch != 0.0f;
}

// The row follows the second axis's command position at the moment of the call, so the same x can
// give different results as that axis moves. If that axis is no longer mapped, the first row is
// used.
TGridPos RowOf(const TServoAxis& ax) {
  const TComp2DConfig& g = ax.Comp2DCfg;
  if (g.nYAxis >= SERVO_MAX_AXES || !Servo_IsAxisMapped(g.nYAxis)) return {0, 0.0};
  return GridIndex(EcatHook_GetMotionCmdPos(g.nYAxis), g.fY0, g.fYPitch, g.nYCount);
}

// The correction at column c (clamped into the grid), between rows iy and iy + 1.
double ColumnCorr(const TServoAxis& ax, TGridPos row, std::int64_t c) {
  const TComp2DConfig& g = ax.Comp2DCfg;
  // The clamp lets callers ask for neighbours such as c + 1 without checking the edges; past an
  // edge they get the edge column again.
  const auto col = static_cast<std::uint32_t>(std::clamp<std::int64_t>(c, 0, std::int64_t{g.nXCount} - 1));
  const float* pA = ax.pComp2DGrid[row.nIdx];
  // The last row is paired with itself, so its correction stays constant beyond it. Otherwise the
  // rows are blended: 0.2 and 0.4 at fraction 0.5 give 0.3.
  const float* pB = row.nIdx + 1 < g.nYCount ? ax.pComp2DGrid[row.nIdx + 1] : pA;
  if (pA == nullptr || pB == nullptr) return 0.0;
  return pA[col] + (pB[col] - pA[col]) * row.fFrac;
}

// Takes the row count from Comp2DCfg, so it has to run before that geometry is overwritten or
// reset.
void FreeGridRows(TServoAxis& ax) {
  if (ax.pComp2DGrid == nullptr) return;
  for (std::uint32_t r = 0; r < ax.Comp2DCfg.nYCount; ++r) FwFree(ax.pComp2DGrid[r]);
  FwFree(static_cast<void*>(ax.pComp2DGrid));
  ax.pComp2DGrid = nullptr;
}

// The pitches become 1 rather than 0 because they serve as divisors.
void ResetGeometry(TComp2DConfig& g) {
  g = TComp2DConfig{};
  g.fXPitch = 1.0f;
  g.fYPitch = 1.0f;
}

}  // namespace

// ---- 1-D table ----------------------------------------------------------------------

bool Comp1D_Free(std::uint16_t nAxis, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  FwFree(pAx->pComp1DTable);
  // The count is kept, so the entry routines must test this pointer and can't rely on the index
  // check alone.
  pAx->pComp1DTable = nullptr;
  return true;
}

bool Comp1D_Alloc(std::uint16_t nAxis, std::uint32_t n, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if (n < COMP1D_MIN_ENTRIES || n > COMP1D_MAX_ENTRIES) {
    SetErr(pnErr, ERR_INVALID_INDEX);
    return false;
  }
  // The old table is given up before the new one is requested. If the allocation then fails, the
  // axis is left without a table, disabled and with count 0.
  Comp1D_Free(nAxis);
  pAx->bComp1DEnabled = 0;
  pAx->bComp1DSorted = 0;
  pAx->nComp1DCount = 0;
  pAx->pComp1DTable = static_cast<TComp1DEntry*>(FwAlloc(sizeof(TComp1DEntry) * n));
  if (pAx->pComp1DTable == nullptr) {
    SetErr(pnErr, ERR_ALLOC_FAILED);
    return false;
  }
  pAx->nComp1DCount = static_cast<std::uint16_t>(n);
  return true;
}

std::uint16_t Comp1D_GetCount(std::uint16_t nAxis, std::int32_t* pnErr) {
  const TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  return pAx != nullptr ? pAx->nComp1DCount : 0;
}

bool Comp1D_SetEntry(std::uint16_t nAxis, std::uint32_t nIndex, double fCmd, double fComp, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if (pAx->pComp1DTable == nullptr || nIndex >= pAx->nComp1DCount) {
    SetErr(pnErr, pAx->pComp1DTable == nullptr ? ERR_NULL_OBJECT : ERR_INVALID_INDEX);
    return false;
  }
  pAx->pComp1DTable[nIndex] = TComp1DEntry{Mot_TruncToInt32(fCmd), Mot_TruncToInt32(fComp)};
  // Lookups don't test this flag. After changing entries, call Comp1D_Enable with true again to
  // get them sorted, even if the table is already enabled.
  pAx->bComp1DSorted = 0;
  return true;
}

bool Comp1D_GetEntry(std::uint16_t nAxis, std::uint32_t nIndex, double* pfCmd, double* pfComp, std::int32_t* pnErr) {
  const TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if (pAx->pComp1DTable == nullptr || nIndex >= pAx->nComp1DCount) {
    SetErr(pnErr, pAx->pComp1DTable == nullptr ? ERR_NULL_OBJECT : ERR_INVALID_INDEX);
    return false;
  }
  // Either output may be null. Indices refer to the current order, so after the sort in
  // Comp1D_Enable an entry may sit at another index than the one it was set at.
  if (pfCmd != nullptr) *pfCmd = pAx->pComp1DTable[nIndex].nCmdPos;
  if (pfComp != nullptr) *pfComp = pAx->pComp1DTable[nIndex].nCompPos;
  return true;
}

bool Comp1D_Enable(std::uint16_t nAxis, bool bEnable, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if (bEnable) {
    if (pAx->pComp1DTable == nullptr || pAx->nComp1DCount < COMP1D_MIN_ENTRIES) {
      SetErr(pnErr, pAx->pComp1DTable == nullptr ? ERR_NULL_OBJECT : ERR_INVALID_INDEX);
      return false;
    }
    // Done before the early return for an unchanged state, so enabling an enabled table still
    // re-sorts changed entries.
    if (pAx->bComp1DSorted == 0) {
      // Stable: entries of equal command position keep their order.
      std::stable_sort(pAx->pComp1DTable, pAx->pComp1DTable + pAx->nComp1DCount,
                       [](const TComp1DEntry& a, const TComp1DEntry& b) { return a.nCmdPos < b.nCmdPos; });
      pAx->bComp1DSorted = 1;
    }
  }
  if ((pAx->bComp1DEnabled != 0) == bEnable) return true;
  // The order matters: the position is read under the old compensation state, then the state
  // switches, then the motion engine receives the position that was read.
  const double p = Servo_GetCommandUnits(nAxis, true);
  pAx->bComp1DEnabled = bEnable ? 1 : 0;
  EcatHook_SetMotionPosition(nAxis, p);
  return true;
}

std::uint8_t Comp1D_IsEnabled(std::uint16_t nAxis, std::int32_t* pnErr) {
  const TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  // Reports the enable byte alone; it can be 1 while lookups pass through because the table was
  // freed.
  return pAx != nullptr ? pAx->bComp1DEnabled : 0;
}

std::int32_t Comp1D_Forward(std::uint16_t nAxis, std::int32_t nCmd) {
  if (nAxis >= SERVO_MAX_AXES) return nCmd;
  return Lookup1D(g_servoAxes[nAxis], nCmd, &TComp1DEntry::nCmdPos, &TComp1DEntry::nCompPos);
}

// The same lookup with the columns exchanged, so it needs compensated values that ascend too. With
// entries (100, 103) and (200, 207), 155 goes back to 150.
std::int32_t Comp1D_Inverse(std::uint16_t nAxis, std::int32_t nComp) {
  if (nAxis >= SERVO_MAX_AXES) return nComp;
  return Lookup1D(g_servoAxes[nAxis], nComp, &TComp1DEntry::nCompPos, &TComp1DEntry::nCmdPos);
}

// ---- 2-D grid ----------------------------------------------------------------------------

bool Comp2D_FreeGrid(std::uint16_t nAxis, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  FreeGridRows(*pAx);
  return true;
}

bool Comp2D_Configure(std::uint16_t nAxis, const TComp2DConfig* pCfg, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if (pCfg == nullptr) {
    SetErr(pnErr, ERR_NULL_OBJECT);
    return false;
  }
  if (pCfg->nYAxis >= SERVO_MAX_AXES || !Servo_IsAxisMapped(pCfg->nYAxis)) {
    SetErr(pnErr, ERR_AXIS_NOT_MAPPED);
    return false;
  }
  // Multiplied in 64 bits so that large counts can't wrap to a small product and slip under the
  // cell limit.
  const std::uint64_t nCells = std::uint64_t{pCfg->nXCount} * pCfg->nYCount;
  if (pCfg->nXCount == 0 || pCfg->nYCount == 0 || nCells > COMP2D_MAX_CELLS) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // Runs after all argument checks, so a rejected call keeps the old grid, and before the copy
  // below, because freeing needs the old row count.
  FreeGridRows(*pAx);
  pAx->Comp2DCfg = *pCfg;
  // Rows are zeroed: a grid that is enabled before every cell is set corrects nothing there.
  pAx->pComp2DGrid = static_cast<float**>(FwAlloc(sizeof(float*) * pCfg->nYCount));
  bool bOk = pAx->pComp2DGrid != nullptr;
  for (std::uint32_t r = 0; bOk && r < pCfg->nYCount; ++r) {
    pAx->pComp2DGrid[r] = static_cast<float*>(FwAlloc(sizeof(float) * pCfg->nXCount));
    bOk = pAx->pComp2DGrid[r] != nullptr;
  }
  if (!bOk) {
    // Drops the rows allocated so far. The new geometry stays stored, but with a null grid the
    // lookups pass values through.
    FreeGridRows(*pAx);
    SetErr(pnErr, ERR_ALLOC_FAILED);
  }
  return bOk;
}

bool Comp2D_GetConfig(std::uint16_t nAxis, TComp2DConfig* pCfg, std::int32_t* pnErr) {
  const TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr || pCfg == nullptr) return false;
  *pCfg = pAx->Comp2DCfg;
  return true;
}

bool Comp2D_SetCell(std::uint16_t nAxis, std::uint32_t nRow, std::uint32_t nCol, float fValue, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if (nCol >= pAx->Comp2DCfg.nXCount || nRow >= pAx->Comp2DCfg.nYCount) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return false;
  }
  // The counts outlive Comp2D_FreeGrid, so an index in range doesn't prove that the grid exists.
  if (pAx->pComp2DGrid == nullptr || pAx->pComp2DGrid[nRow] == nullptr) {
    SetErr(pnErr, ERR_NULL_OBJECT);
    return false;
  }
  pAx->pComp2DGrid[nRow][nCol] = fValue;
  return true;
}

// Returns 0 on failure as well as for a zero cell; only the error code tells them apart.
float Comp2D_GetCell(std::uint16_t nAxis, std::uint32_t nRow, std::uint32_t nCol, std::int32_t* pnErr) {
  const TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return 0.0f;
  if (nCol >= pAx->Comp2DCfg.nXCount || nRow >= pAx->Comp2DCfg.nYCount) {
    SetErr(pnErr, ERR_INVALID_ARG);
    return 0.0f;
  }
  if (pAx->pComp2DGrid == nullptr || pAx->pComp2DGrid[nRow] == nullptr) {
    SetErr(pnErr, ERR_NULL_OBJECT);
    return 0.0f;
  }
  return pAx->pComp2DGrid[nRow][nCol];
}

bool Comp2D_Enable(std::uint16_t nAxis, bool bEnable, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  if ((pAx->bComp2DEnabled != 0) == bEnable) return true;
  // Same sequence as in Comp1D_Enable: read the position, switch the state, then hand the position
  // to the motion engine. An unchanged state skips it, so repeated calls don't touch the position.
  const double p = Servo_GetCommandUnits(nAxis, false);
  pAx->bComp2DEnabled = bEnable ? 1 : 0;
  EcatHook_SetMotionPositionComp(nAxis, p);
  return true;
}

bool Comp2D_Reset(std::uint16_t nAxis, std::int32_t* pnErr) {
  TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  if (pAx == nullptr) return false;
  // Disabling comes first, while the grid is still there for the position read. The geometry is
  // reset last because freeing the rows needs its row count.
  Comp2D_Enable(nAxis, false);
  FreeGridRows(*pAx);
  ResetGeometry(pAx->Comp2DCfg);
  return true;
}

std::uint8_t Comp2D_IsEnabled(std::uint16_t nAxis, std::int32_t* pnErr) {
  const TServoAxis* pAx = MappedAxis(nAxis, pnErr);
  return pAx != nullptr ? pAx->bComp2DEnabled : 0;
}

double Comp2D_Forward(std::uint16_t nAxis, double x) {
  if (nAxis >= SERVO_MAX_AXES || !GridUsable(g_servoAxes[nAxis])) return x;
  const TServoAxis& ax = g_servoAxes[nAxis];
  const TComp2DConfig& g = ax.Comp2DCfg;
  const TGridPos row = RowOf(ax);
  const TGridPos col = GridIndex(x, g.fX0, g.fXPitch, g.nXCount);
  const double c0 = ColumnCorr(ax, row, col.nIdx);
  const double c1 = ColumnCorr(ax, row, std::int64_t{col.nIdx} + 1);
  // Interpolates between the two columns around x. With points every 10 from 0 and corrections 0.2
  // at 20 and 0.4 at 30, x = 25 becomes 25.3. At the last column c1 equals c0.
  return x + c0 + (c1 - c0) * col.fFrac;
}

double Comp2D_Inverse(std::uint16_t nAxis, double x) {
  if (nAxis >= SERVO_MAX_AXES || !GridUsable(g_servoAxes[nAxis])) return x;
  const TServoAxis& ax = g_servoAxes[nAxis];
  const TComp2DConfig& g = ax.Comp2DCfg;
  const double p = static_cast<double>(g.fXPitch);
  const TGridPos row = RowOf(ax);
  // The cell is looked up with the compensated x, as the command position isn't known yet. The
  // result is a one-step estimate: with the corrections 0.2 and 0.4 above, 25.3 goes back to about
  // 24.994, not exactly 25.
  const TGridPos col = GridIndex(x, g.fX0, g.fXPitch, g.nXCount);
  const std::int64_t ix = col.nIdx;
  const double c0 = ColumnCorr(ax, row, ix);
  const double c1 = ColumnCorr(ax, row, ix + 1);
  // d0 and d1 are the compensated positions of the cell's two end points. An x outside them
  // belongs to a neighbouring cell, whose corrections are then used.
  const double d0 = g.fX0 + p * static_cast<double>(ix) + c0;
  const double d1 = g.fX0 + p * static_cast<double>(ix + 1) + c1;
  const bool bBefore = p > 0.0 ? x < d0 : x > d0;
  const bool bBeyond = p > 0.0 ? x > d1 : x < d1;
  double e0 = c0;
  double e1 = c1;
  if (bBefore) {
    e0 = ix == 0 ? c0 : ColumnCorr(ax, row, ix - 1);
    e1 = c0;
  } else if (bBeyond) {
    e0 = c1;
    // Without a further column to the right, the last correction is used for both ends.
    e1 = ix + 1 >= std::int64_t{g.nXCount} - 1 ? c1 : ColumnCorr(ax, row, ix + 2);
  }
  return x - (e0 + (e1 - e0) * col.fFrac);
}

namespace {

// Converts pulses to user units, applies pfn and converts back, truncating the result. With 1000
// pulses per unit, 25000 pulses are 25 units; a result of 25.3 gives 25300. A scale of 0 treats
// pulses as units. The caller must have checked nAxis.
std::int64_t ThroughUnits(std::uint16_t nAxis, std::int64_t nPulses, double (*pfn)(std::uint16_t, double)) {
  const double k = g_servoAxes[nAxis].fPosScale;
  const double u = k != 0.0 ? static_cast<double>(nPulses) / k : static_cast<double>(nPulses);
  const double r = pfn(nAxis, u);
  return Mot_TruncToInt64(k != 0.0 ? r * k : r);
}

}  // namespace

std::int64_t Comp2D_ForwardPulses(std::uint16_t nAxis, std::int64_t nPulses) {
  if (nAxis >= SERVO_MAX_AXES) return nPulses;
  return ThroughUnits(nAxis, nPulses, &Comp2D_Forward);
}

std::int64_t Comp2D_InversePulses(std::uint16_t nAxis, std::int64_t nPulses) {
  if (nAxis >= SERVO_MAX_AXES) return nPulses;
  return ThroughUnits(nAxis, nPulses, &Comp2D_Inverse);
}

// ---- Dispatch ------------------------------------------------------------------------------

std::int64_t Comp_ForwardPulses(std::uint16_t nAxis, std::int64_t nPulses) {
  if (nAxis >= SERVO_MAX_AXES) return nPulses;
  const TServoAxis& ax = g_servoAxes[nAxis];
  // The 2-D enable byte alone decides. If its grid isn't usable, the value passes through and the
  // 1-D table isn't tried.
  if (ax.bComp2DEnabled != 0) return Comp2D_ForwardPulses(nAxis, nPulses);
  // 1-D entries are 32-bit pulses, so a larger position is clamped before the lookup.
  if (ax.bComp1DEnabled != 0) return Comp1D_Forward(nAxis, Sat32(nPulses));
  return nPulses;
}

std::int64_t Comp_InversePulses(std::uint16_t nAxis, std::int64_t nPulses) {
  if (nAxis >= SERVO_MAX_AXES) return nPulses;
  const TServoAxis& ax = g_servoAxes[nAxis];
  // Must choose in the same order as Comp_ForwardPulses, or a position would be converted back
  // with another correction than the one applied.
  if (ax.bComp2DEnabled != 0) return Comp2D_InversePulses(nAxis, nPulses);
  if (ax.bComp1DEnabled != 0) return Comp1D_Inverse(nAxis, Sat32(nPulses));
  return nPulses;
}
