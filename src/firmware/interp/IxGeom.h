// Plane geometry of the interpolation paths: angles on a circle, the circle
// through three points, and the path segment (a line or an arc) with the
// corner rounding, perpendicular foot and tangent point that continuous and
// via paths are built from.
//
// Angles are radians in [0, 2*pi) computed with the firmware's ten-digit pi.
// Degenerate input (points in line, zero radii, non-finite values) is
// answered with false rather than a far-away or undefined result.
#pragma once

#include <cstdint>

#include "common/FwList.h"

// Two points closer than this are the same point; a radius below it is none.
inline constexpr double IX_GEOM_EPS = 1e-7;
// Relative test for three points in line: |cross product| at most this share
// of the product of the two legs' lengths (the sine of the angle between
// them). Below it a circle or a fillet through the points would have its
// centre millions of leg lengths away.
inline constexpr double IX_COLLINEAR_REL = 1e-7;

struct TIxPoint {
  double x;
  double y;
};

// Angle of (x, y) on a circle of radius r about the origin, in [0, 2*pi):
// the direction of the point (every caller passes a point on the circle, up
// to rounding); r = 0 gives 0.
double CalcArcAngle(double x, double y, double r);
void PolarToXY(double r, double fAngle, double* pX, double* pY);
TIxPoint PolarPoint(double r, double fAngle);
double PointDist(const TIxPoint& a, const TIxPoint& b);
// The points are in line (relative test above); equal points are in line.
bool IsCollinear(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3);
// Centre of the circle through three points; false when they are in line.
bool CalcCircleCenter3P(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3, TIxPoint* pCentre);

// ---- Path segments ------------------------------------------------------------

inline constexpr std::uint32_t PATHSEG_KIND_MASK = 0xFu;
inline constexpr std::uint32_t PATHSEG_LINE = 1;
inline constexpr std::uint32_t PATHSEG_ARC = 2;

struct TPathSeg {
  std::uint32_t nKind;   // bits 0-3 PATHSEG_*
  double fStartDist;     // path distance at the start
  double fEndDist;       // path distance at the end
  // line
  TIxPoint Start;
  TIxPoint End;
  TIxPoint Dir;          // unit direction, set when the length is not 0
  std::uint8_t bZeroLen;
  std::int8_t nSignX;
  std::int8_t nSignY;
  // arc
  TIxPoint Centre;
  double fRadius;
  double fStaAngle;
  double fEndAngle;
  std::int8_t nArcDir;   // 1 counter-clockwise, -1 clockwise
};

inline std::uint32_t PathSeg_Kind(const TPathSeg& s) { return s.nKind & PATHSEG_KIND_MASK; }

void InitLineSeg(TPathSeg* pSeg, const TIxPoint& s, const TIxPoint& e);
void InitArcSeg(TPathSeg* pSeg, const TIxPoint& c, double r, double fSta, double fEnd, std::int8_t nDir);
// Appends a new zeroed segment to the list; null when out of memory.
TPathSeg* PathSeg_Append(TFwList* pList);
// Frees every segment and empties the list.
void PathSeg_ClearList(TFwList* pList);
// The sweep of an arc segment in its direction, in [0, 2*pi).
double PathSeg_ArcSweep(const TPathSeg& s);
// The end point of a segment (an arc's from its end angle).
TIxPoint PathSeg_EndPoint(const TPathSeg& s);
// The start point of a segment (an arc's from its start angle).
TIxPoint PathSeg_StartPoint(const TPathSeg& s);
// The point at path distance p on the segment, reckoned from its start (or,
// bFromEnd, from its end, as a reverse run does); beyond its ends the
// segment is extended.
TIxPoint PathSeg_PointAt(const TPathSeg& s, double p, bool bFromEnd = false);
// Gives every segment its start and end distance, starting from q; the total.
double PathSeg_DistancePass(TFwList* pList, TIxPoint q);

bool CalcLineIntersect(double a1, double b1, double a2, double b2, double* pX, double* pY);
// Foot of the perpendicular from p onto the line through a and b.
TIxPoint CalcPerpFoot(const TIxPoint& a, const TIxPoint& b, const TIxPoint& p);
// Fillet at corner p2 between legs p1-p2 and p2-p3 whose tangent points lie
// |d| from the corner; false when it does not fit or the legs are in line.
bool CalcCornerRound(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3, double d, TIxPoint* pCentre,
                     TIxPoint* pCont1, TIxPoint* pCont2);
bool CalcCornerRoundByRadius(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3, double r,
                             TIxPoint* pCentre);
// Tangent point on circle (c, r) of a tangent from e; nSel picks the tangent.
TIxPoint CalcTangentPoint(const TIxPoint& e, const TIxPoint& c, double r, int nSel);
