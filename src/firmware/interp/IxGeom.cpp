// Plane geometry of the interpolation paths.
#include "firmware/interp/IxGeom.h"

#include <cmath>
#include <cstring>

#include "firmware/interp/IxGroup.h"

namespace {

// Slope that stands for a vertical normal.
constexpr double kVerticalSlope = 1e20;

// Positive when b points counter-clockwise of a, zero when the two are parallel or one of them is
// zero.
double Cross(const TIxPoint& a, const TIxPoint& b) { return a.x * b.y - a.y * b.x; }
TIxPoint Sub(const TIxPoint& a, const TIxPoint& b) { return {a.x - b.x, a.y - b.y}; }

// The normal of leg a -> b through point t: its slope and offset, or vertical.
struct TNormal {
  // When set, x alone describes the normal, and m and c must not be used as a line.
  bool bVertical;
  double m;
  double c;
  double x;  // of a vertical normal
};

// The normal's slope is the negative reciprocal of the leg's, so legs parallel to an axis are kept
// apart: one would divide by zero, the other has a normal without a finite slope. For the leg
// (0,0)-(2,1) and t = (2,1), m is -2 and c is 5.
TNormal LegNormal(const TIxPoint& a, const TIxPoint& b, const TIxPoint& t) {
  if (b.x != a.x && b.y != a.y) {
    const double m = -1.0 / ((b.y - a.y) / (b.x - a.x));
    return {false, m, t.y - m * t.x, t.x};
  }
  if (b.y == a.y) return {true, kVerticalSlope, 0.0, t.x};  // horizontal leg
  return {false, 0.0, t.y, t.x};                             // vertical leg
}

}  // namespace

double CalcArcAngle(double x, double y, double r) {
  if (r == 0.0) return 0.0;
  // The direction of the point, from atan2: acos (x / r) would fail for a
  // point a rounding error outside the circle and lose half its digits next
  // to 0 and pi, where a point a rounding error inside it is turned by 1e-5 rad.
  const double a = std::atan2(std::fabs(y), x);
  if (std::isnan(a)) return 0.0;
  // Since atan2 was given |y| it answers between 0 and pi, and the lower half is mirrored here:
  // (0,-2) gives pi/2 and then 3*pi/2.
  return (y < 0.0) ? IX_2PI - a : a;
}

void PolarToXY(double r, double fAngle, double* pX, double* pY) {
  if (pX != nullptr) *pX = r * std::cos(fAngle);
  if (pY != nullptr) *pY = r * std::sin(fAngle);
}

TIxPoint PolarPoint(double r, double fAngle) {
  TIxPoint p{};
  PolarToXY(r, fAngle, &p.x, &p.y);
  return p;
}

double PointDist(const TIxPoint& a, const TIxPoint& b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool IsCollinear(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3) {
  const TIxPoint u = Sub(p2, p1);
  const TIxPoint v = Sub(p3, p2);
  const double fLens = std::hypot(u.x, u.y) * std::hypot(v.x, v.y);
  // Written as a negated comparison so that a NaN length also counts as in line.
  if (!(fLens > 0.0)) return true;
  // With two legs of 1000 the limit is 0.1, so the third point must lie more than 0.0001 off the
  // line of the first leg.
  return std::fabs(Cross(u, v)) <= IX_COLLINEAR_REL * fLens;
}

bool CalcCircleCenter3P(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3, TIxPoint* pCentre) {
  if (PointDist(p1, p2) < IX_GEOM_EPS || PointDist(p2, p3) < IX_GEOM_EPS || PointDist(p1, p3) < IX_GEOM_EPS) {
    return false;
  }
  if (IsCollinear(p1, p2, p3)) return false;
  // The circumcentre, computed relative to p1 so that far-off coordinates
  // keep their precision.
  const TIxPoint b = Sub(p2, p1);
  const TIxPoint c = Sub(p3, p1);
  // Not zero, because points in line were refused above. For (0,0), (2,0) and (0,2), d is 8, both
  // squared lengths are 4 and the centre is (1,1).
  const double d = 2.0 * Cross(b, c);
  const double b2 = b.x * b.x + b.y * b.y;
  const double c2 = c.x * c.x + c.y * c.y;
  const double ux = (c.y * b2 - b.y * c2) / d;
  const double uy = (b.x * c2 - c.x * b2) / d;
  if (!std::isfinite(ux) || !std::isfinite(uy)) return false;
  if (pCentre != nullptr) *pCentre = {p1.x + ux, p1.y + uy};
  return true;
}

// ---- Path segments ------------------------------------------------------------

void InitLineSeg(TPathSeg* pSeg, const TIxPoint& s, const TIxPoint& e) {
  // Just the kind bits are replaced, so the higher bits of nKind survive when a segment is set up
  // again.
  pSeg->nKind = (pSeg->nKind & ~PATHSEG_KIND_MASK) | PATHSEG_LINE;
  pSeg->Start = s;
  // The argument e may refer to pSeg->End itself, as when the build moves the start of the first
  // line. The argument s must not, since this assignment would change it and the length would come
  // out as 0.
  pSeg->End = e;
  const double fLen = PointDist(s, e);
  if (fLen != 0.0) {
    pSeg->bZeroLen = 0;
    pSeg->Dir = {(e.x - s.x) / fLen, (e.y - s.y) / fLen};
  } else {
    // Dir keeps its former value here, so PathSeg_PointAt tests bZeroLen before it uses the
    // direction.
    pSeg->bZeroLen = 1;
  }
  pSeg->nSignX = (s.x > e.x) ? -1 : 1;
  pSeg->nSignY = (s.y > e.y) ? -1 : 1;
}

void InitArcSeg(TPathSeg* pSeg, const TIxPoint& c, double r, double fSta, double fEnd, std::int8_t nDir) {
  pSeg->nKind = (pSeg->nKind & ~PATHSEG_KIND_MASK) | PATHSEG_ARC;
  pSeg->Centre = c;
  pSeg->fRadius = r;
  pSeg->fStaAngle = fSta;
  pSeg->fEndAngle = fEnd;
  pSeg->nArcDir = nDir;
}

TPathSeg* PathSeg_Append(TFwList* pList) {
  auto* pSeg = static_cast<TPathSeg*>(FwAlloc(sizeof(TPathSeg)));
  if (pSeg == nullptr) return nullptr;
  std::memset(pSeg, 0, sizeof(*pSeg));
  if (!List_Append(pList, pSeg)) {
    FwFree(pSeg);
    return nullptr;
  }
  return pSeg;
}

void PathSeg_ClearList(TFwList* pList) {
  for (TFwListNode* n = pList->pHead; n != nullptr; n = n->pNext) FwFree(n->pData);
  List_Clear(pList, 1);
}

double PathSeg_ArcSweep(const TPathSeg& s) {
  double fSweep = (s.nArcDir == 1) ? s.fEndAngle - s.fStaAngle : s.fStaAngle - s.fEndAngle;
  // A start at 3*pi/2 and an end at 0, counter-clockwise, give -3*pi/2 and so pi/2. Equal angles
  // give 0 and not a full circle.
  if (fSweep < 0.0) fSweep += IX_2PI;
  return fSweep;
}

TIxPoint PathSeg_EndPoint(const TPathSeg& s) {
  if (PathSeg_Kind(s) == PATHSEG_LINE) return s.End;
  const TIxPoint d = PolarPoint(s.fRadius, s.fEndAngle);
  return {s.Centre.x + d.x, s.Centre.y + d.y};
}

TIxPoint PathSeg_StartPoint(const TPathSeg& s) {
  if (PathSeg_Kind(s) == PATHSEG_LINE) return s.Start;
  const TIxPoint d = PolarPoint(s.fRadius, s.fStaAngle);
  return {s.Centre.x + d.x, s.Centre.y + d.y};
}

TIxPoint PathSeg_PointAt(const TPathSeg& s, double p, bool bFromEnd) {
  // Reckoned from the end, u is negative inside the segment, so one formula serves both runs. On a
  // line from distance 20 to 30, p = 25 gives u = 5 from the start or -5 from the end.
  const double u = p - (bFromEnd ? s.fEndDist : s.fStartDist);
  if (PathSeg_Kind(s) == PATHSEG_LINE) {
    const TIxPoint& o = bFromEnd ? s.End : s.Start;
    if (s.bZeroLen != 0) return o;
    return {o.x + u * s.Dir.x, o.y + u * s.Dir.y};
  }
  const double sgn = (s.nArcDir <= 0) ? -1.0 : 1.0;
  // Dividing the distance by the radius gives the angle, so an arc needs a radius other than 0.
  const double th = (bFromEnd ? s.fEndAngle : s.fStaAngle) + sgn * u / s.fRadius;
  return {s.Centre.x + s.fRadius * std::cos(th), s.Centre.y + s.fRadius * std::sin(th)};
}

double PathSeg_DistancePass(TFwList* pList, TIxPoint q) {
  double fDist = 0.0;
  for (TFwListNode* n = pList->pHead; n != nullptr; n = n->pNext) {
    auto* pSeg = static_cast<TPathSeg*>(n->pData);
    double fLen = 0.0;
    if (PathSeg_Kind(*pSeg) == PATHSEG_LINE) {
      // A line is measured from the end of the segment before it and not from its own Start. A
      // line of 8, a quarter arc of radius 2 and a line of 8 get the end distances 8, 11.14 and
      // 19.14, with each start distance equal to the end before it.
      fLen = PointDist(pSeg->End, q);
    } else {
      fLen = pSeg->fRadius * PathSeg_ArcSweep(*pSeg);
    }
    q = PathSeg_EndPoint(*pSeg);
    pSeg->fStartDist = fDist;
    fDist += fLen;
    pSeg->fEndDist = fDist;
  }
  return fDist;
}

// ---- Corners and tangents ---------------------------------------------------------

bool CalcLineIntersect(double a1, double b1, double a2, double b2, double* pX, double* pY) {
  // Only exactly equal slopes are refused, and the outputs are then left untouched.
  if (a1 == a2) return false;
  const double x = (b2 - b1) / (a1 - a2);
  if (pX != nullptr) *pX = x;
  if (pY != nullptr) *pY = a1 * x + b1;
  return true;
}

TIxPoint CalcPerpFoot(const TIxPoint& a, const TIxPoint& b, const TIxPoint& p) {
  // Lines parallel to an axis are answered directly, because the slope of the line or of its
  // perpendicular would not be finite.
  if (a.y == b.y) return {p.x, a.y};
  if (a.x == b.x) return {a.x, p.y};
  const double m = (b.y - a.y) / (b.x - a.x);
  const double c = a.y - m * a.x;
  const double mp = -1.0 / m;
  const double cp = p.y - mp * p.x;
  TIxPoint f{p.x, p.y};
  CalcLineIntersect(m, c, mp, cp, &f.x, &f.y);
  return f;
}

bool CalcCornerRound(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3, double d, TIxPoint* pCentre,
                     TIxPoint* pCont1, TIxPoint* pCont2) {
  const double ad = std::fabs(d);
  const double L1 = PointDist(p2, p1);
  // A distance equal to the leg is accepted; the tangent point then falls on the far end of that
  // leg.
  if (L1 == 0.0 || L1 < ad) return false;
  const TIxPoint c1{p1.x + (L1 - ad) / L1 * (p2.x - p1.x), p1.y + (L1 - ad) / L1 * (p2.y - p1.y)};
  const double L2 = PointDist(p2, p3);
  if (L2 == 0.0 || L2 < ad) return false;
  const TIxPoint c2{p3.x + (L2 - ad) / L2 * (p2.x - p3.x), p3.y + (L2 - ad) / L2 * (p2.y - p3.y)};
  if (IsCollinear(p1, p2, p3)) return false;  // no corner: the normals never meet near it
  // The centre is where the normals at the two tangent points meet. For (0,0), (10,0), (10,10) and
  // d = 2 the first normal is vertical at x = 8, the second has slope 0 and offset 2, and the
  // centre is (8,2).
  const TNormal n1 = LegNormal(p1, p2, c1);
  const TNormal n2 = LegNormal(p3, p2, c2);
  TIxPoint c{};
  if (n1.bVertical && n2.bVertical) return false;
  if (n1.bVertical) {
    c = {n1.x, n2.m * n1.x + n2.c};
  } else if (n2.bVertical) {
    c = {n2.x, n1.m * n2.x + n1.c};
  } else if (!CalcLineIntersect(n1.m, n1.c, n2.m, n2.c, &c.x, &c.y)) {
    return false;
  }
  if (!std::isfinite(c.x) || !std::isfinite(c.y)) return false;
  if (pCentre != nullptr) *pCentre = c;
  if (pCont1 != nullptr) *pCont1 = c1;
  if (pCont2 != nullptr) *pCont2 = c2;
  return true;
}

bool CalcCornerRoundByRadius(const TIxPoint& p1, const TIxPoint& p2, const TIxPoint& p3, double r,
                             TIxPoint* pCentre) {
  const double L1 = PointDist(p1, p2);
  const double L2 = PointDist(p3, p2);
  if (r > L1 || r > L2 || L1 == 0.0 || L2 == 0.0) return false;
  const double a1 = CalcArcAngle(p2.x - p1.x, p2.y - p1.y, L1);
  const double a2 = CalcArcAngle(p2.x - p3.x, p2.y - p3.y, L2);
  // B becomes the angle between the legs, folded into 0 to pi so that left and right turns give
  // the same result.
  double B = a1 - a2;
  if (B < 0.0) B += IX_2PI;
  if (B > IX_PI) B = IX_2PI - B;
  const double h = B / 2.0;
  const double s = std::sin(h);
  if (s == 0.0) return false;
  // This is the radius divided by the tangent of half the angle. A right angle with r = 2 gives d
  // = 2, while legs 60 degrees apart give 3.46, so the distance can still fail to fit a leg that
  // is longer than the radius.
  const double d = std::fabs(r / s) * std::cos(h);
  return CalcCornerRound(p1, p2, p3, d, pCentre, nullptr, nullptr);
}

TIxPoint CalcTangentPoint(const TIxPoint& e, const TIxPoint& c, double r, int nSel) {
  const double D = PointDist(c, e);
  double disc = 4.0 * c.y * c.y - 4.0 * (c.y * c.y + r * r - D * D);
  if (disc < 0.0) disc = 0.0;
  const double y = (nSel == 1) ? (2.0 * c.y + std::sqrt(disc)) / 2.0 : (2.0 * c.y - std::sqrt(disc)) / 2.0;
  // The point q lies as far from c as e does, but its tangent is the vertical line touching the
  // circle at angle pi. Turning that contact back by u gives the one for e: with c at the origin,
  // r = 3, e = (5,0) and nSel = 1, q is (-3,4) and the result (1.8,2.4).
  const TIxPoint q{c.x - r, y};
  const double u = CalcArcAngle(q.x - c.x, q.y - c.y, D) - CalcArcAngle(e.x - c.x, e.y - c.y, D);
  return {c.x + r * std::cos(IX_PI - u), c.y + r * std::sin(IX_PI - u)};
}
