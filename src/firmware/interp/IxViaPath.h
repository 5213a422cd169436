// Via paths.
//
// A via path moves the first two mapped axes of a group from the current
// point P1 towards a via point P2 and on to a target P3 without stopping: a
// line, an arc of radius RoundRadius (smaller when the far point lies inside
// the circle, never below MinRoundRadius) and a line. In variant 0 the arc is
// tangent to the first leg at P2; in any other variant it is tangent to the
// second leg at P2. It is built and started in one call, runs on its virtual
// axis over the path length, and is freed after release.
//
// The build ends: each pass of its radius search makes the radius smaller or
// the build fails with ERR_INVALID_ARG; a far point (nearly) in line with the
// reference leg gives one straight line. Non-finite values and radii below 0
// are refused with ERR_INVALID_ARG.
//
// Threads: the start and the target change run under the application lock;
// the target change also holds both axes while it edits the segments.
#pragma once

#include <cstdint>

#include "common/FwList.h"
#include "firmware/interp/IxGeom.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/motion/MotAxis.h"

// Passes of the radius search before it gives up.
inline constexpr int IX_VIA_MAX_RADIUS_PASSES = 64;

struct TIxViaPath {
  TIxCmdItem Head;
  double afStartPos[2];
  double fTotalLen;
  TFwList SegList;          // TPathSeg*, in path order
  TFwListNode* pCursor;
  TMotAxis VirtAxis;        // position: the path distance
  std::uint8_t anAxis[2];
  std::uint8_t bAbsolute;
  TIxPoint Target;          // P3 in path coordinates
};

TIxViaPath* Ix_NewViaPath(std::uint16_t nGroup, std::int32_t* pnErr = nullptr);
void Ix_FreeViaPath(TIxViaPath* pItem);
void Ix_ClearViaPathSegs(TIxViaPath* pItem);
bool Ix_BuildViaPath(TIxViaPath* pItem, std::uint16_t nGroup, const TIxPoint& p1, const TIxPoint& p2,
                     const TIxPoint& p3, std::int16_t nVariant, double fRound, double fMinRound,
                     std::int32_t* pnErr = nullptr);
bool Ix_ViaPathStart(std::uint16_t nGroup, const TIxPoint& p2, const TIxPoint& p3, std::uint8_t bAbsolute,
                     std::int16_t nVariant, double fRound, double fMinRound, std::int32_t* pnErr = nullptr);
bool Ix_ViaPathOverrideTarget(std::uint16_t nGroup, const TIxPoint& p, double fTurnRadius,
                              std::int32_t* pnErr = nullptr);
