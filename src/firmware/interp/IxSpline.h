// Spline paths.
//
// A spline table holds N points (3 to 10000) for the 1 to 8 axes of a group
// and moves the axes along a natural cubic spline through them, one spline
// per axis over a common path parameter. The build makes the parameter
// approximate the length of the path in axis space, so that the table's
// virtual axis, running an ordinary profile over that length, moves the
// group at about the group speed. Optionally the build records points where
// an axis's acceleration jumps (the start then slows down around them) and
// trigger positions a set time before or after each point. Tables live in the
// group's spline pool (at most 100), are named on the wire by a handle, and
// run any number of times, forwards or backwards.
//
// A table runs on the group's current first mapped axes (as many as the
// table has); a table that runs is neither rebuilt nor freed (ERR_AXIS_BUSY).
//
// Threads: every operation runs under the application lock (client threads,
// or the MainTaskThread for the build); the sampler (IxSample.h) runs in the
// cycle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/FwList.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/motion/MotAxis.h"

inline constexpr std::uint32_t IX_SPLINE_MIN_POINTS = 3;
inline constexpr std::uint32_t IX_SPLINE_MAX_POINTS = 10000;
inline constexpr int IX_SPLINE_MAX_AXES = 8;
inline constexpr double IX_SPLINE_DEF_ACC_LIMIT = 1e7;
inline constexpr float IX_SPLINE_DEF_ACC_TIME_MS = 300.0f;
inline constexpr float IX_SPLINE_DEF_SLOW_RATIO = 0.4f;
inline constexpr float IX_SPLINE_DEF_SLOW_TIME_MS = 5.0f;

// Flag word.
inline constexpr std::uint32_t SPLF_AXES_MASK = 0xFFu;
inline constexpr std::uint32_t SPLF_ALLOCATED = 0x100u;
inline constexpr std::uint32_t SPLF_BUILT = 0x200u;
inline constexpr std::uint32_t SPLF_ABSOLUTE = 0x400u;
inline constexpr std::uint32_t SPLF_REVERSE = 0x800u;
inline constexpr std::uint32_t SPLF_TRIGGER = 0x1000u;
inline constexpr int SPLF_SCAN_SHIFT = 13;
inline constexpr std::uint32_t SPLF_SCAN_MASK = 0xFu << SPLF_SCAN_SHIFT;
inline constexpr std::uint32_t SPL_SCAN_NONE = 0;
inline constexpr std::uint32_t SPL_SCAN_ACC_STEPS = 1;

struct TIxSplineAxis {
  double fStartPos;   // logical position at the start of a run
  std::uint8_t nAxis;
  double* pA;         // point values
  double* pB;
  double* pC;
  double* pD;
  double fAccStepLimit;
};

struct TIxSlowPoint {
  double fParam;
  double fAccStep;
};

struct TIxSplineTable {
  TIxCmdItem Head;
  std::int16_t nTrgOffsetMs;
  TIxSplineAxis* pAxes;
  double* pKnots;
  std::uint32_t nPoints;
  std::uint32_t nFlags;       // SPLF_*
  TMotAxis VirtAxis;          // position: the path parameter
  TFwList TrgPosList;         // double*, one per point after a build with SPLF_TRIGGER
  TFwList SlowPointList;      // TIxSlowPoint*, by increasing parameter
  float fAccTimeMs;
  float fSlowRatio;
  float fSlowTimeMs;
  std::uint32_t nHandle;      // the wire's name of the table
};

inline int IxSpline_AxisCount(const TIxSplineTable& t) { return static_cast<int>(t.nFlags & SPLF_AXES_MASK); }
inline std::uint32_t IxSpline_ScanType(const TIxSplineTable& t) {
  return (t.nFlags & SPLF_SCAN_MASK) >> SPLF_SCAN_SHIFT;
}

void Ix_FreeSplineTable(TIxSplineTable* pTable);
bool Ix_SplineClearPool(std::uint16_t nGroup, std::int32_t* pnErr = nullptr);
TIxSplineTable* Ix_SplineAddTable(std::uint16_t nGroup, std::uint32_t nPoints, bool bAbsolute,
                                  std::int32_t* pnErr = nullptr);
// The table of a handle in the group's pool, else null.
TIxSplineTable* Ix_SplineFind(std::uint16_t nGroup, std::uint32_t nHandle);
bool Ix_SplineSetPoint(std::uint16_t nGroup, TIxSplineTable* pTable, std::uint32_t k, const double* pValues,
                       int nValues, std::int32_t* pnErr = nullptr);
bool CalcSplineCoefs(std::uint32_t n, const double* x, const double* a, double* b, double* c, double* d);
double EvalSpline(double s, std::uint32_t n, const double* x, const double* a, const double* b, const double* c,
                  const double* d);
double IxSpline_Eval(const TIxSplineTable& t, int nAxis, double s);
bool Ix_SplineBuild(std::uint16_t nGroup, TIxSplineTable* pTable, std::int32_t* pnErr = nullptr);
bool Ix_SplineStart(std::uint16_t nGroup, TIxSplineTable* pTable, bool bReverse, std::int32_t* pnErr = nullptr);
// The trigger-position list entry of point k, or null.
const double* IxSpline_TrgPos(const TIxSplineTable& t, std::uint32_t k);
