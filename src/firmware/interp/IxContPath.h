// Continuous paths with rounded corners.
//
// A continuous-path table moves the first two mapped axes of a group through
// a list of points without stopping, optionally rounding each corner with a
// circular fillet (of a radius, or with its tangent points a distance from
// the corner). The build turns the points into path segments (IxGeom.h) with
// their path distances; a start runs the table's virtual axis over the total
// length, forwards or backwards, and the sampler maps its position onto the
// segments. Tables live in the group's continuous-path pool (at most 100) and
// are named on the wire by a handle.
//
// Only a closed path (its last point repeats its first) rounds its closing
// corner towards the first leg. A fillet asked for at a corner whose legs are
// nearly in line is refused with ERR_INVALID_ARG (its centre would lie far
// away); at a corner whose legs are exactly in line, or where the fillet does
// not fit, the corner stays sharp. A table runs on the group's current first
// two mapped axes; a table that runs is neither rebuilt nor freed
// (ERR_AXIS_BUSY).
//
// Threads: as for spline tables (IxSpline.h).
#pragma once

#include <cstdint>

#include "common/FwList.h"
#include "firmware/interp/IxGeom.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/motion/MotAxis.h"

inline constexpr std::uint32_t IX_CONT_MAX_CREATE = 100000;  // count accepted at creation
inline constexpr std::uint32_t IX_CONT_MAX_POINTS = 10000;   // points that can be set
inline constexpr int IX_CONT_MAX_AXES = 8;                   // mapped axes a table may be created on

inline constexpr std::uint8_t CORNER_NONE = 0;
inline constexpr std::uint8_t CORNER_RADIUS = 1;
inline constexpr std::uint8_t CORNER_DISTANCE = 2;

struct TIxContPathPoint {
  double x;
  double y;
  float fRndData;        // corner value, stored as its absolute value
  std::uint8_t nCorner;  // CORNER_*
};

struct TIxContPathTable {
  TIxCmdItem Head;
  double afStartPos[2];     // logical positions of the two axes at the start of a run
  TIxPoint LastPoint;       // end point of the built path
  double fTotalLen;
  TFwList SegList;          // TPathSeg*, in path order
  TFwListNode* pCursor;     // the sampler's segment
  TIxContPathPoint* pPoints;
  TMotAxis VirtAxis;        // position: the path distance
  std::uint8_t anAxis[2];
  std::uint16_t nPoints;    // creation count modulo 65536
  std::uint8_t bBuilt;
  std::uint8_t bReverse;
  std::uint8_t bAbsolute;
  TIxPoint FirstPoint;      // start point of the built path
  std::uint32_t nHandle;    // the wire's name of the table
};

void Ix_FreeContPathTable(TIxContPathTable* pTable);
bool Ix_ContPathClearPool(std::uint16_t nGroup, std::int32_t* pnErr = nullptr);
TIxContPathTable* Ix_ContPathAddTable(std::uint16_t nGroup, std::uint32_t nCount, bool bAbsolute,
                                      std::int32_t* pnErr = nullptr);
TIxContPathTable* Ix_ContPathFind(std::uint16_t nGroup, std::uint32_t nHandle);
bool Ix_ContPathSetPoint(std::uint16_t nGroup, TIxContPathTable* pTable, std::int32_t k, const TIxPoint& p,
                         double fValue, std::uint8_t nKind, std::int32_t* pnErr = nullptr);
bool Ix_ContPathBuild(std::uint16_t nGroup, TIxContPathTable* pTable, TIxPoint* pEnd, std::int32_t* pnErr = nullptr);
bool Ix_ContPathStart(std::uint16_t nGroup, TIxContPathTable* pTable, bool bReverse, std::int32_t* pnErr = nullptr);
