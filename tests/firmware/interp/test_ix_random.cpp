// A property test of the samplers over random paths: every sample lies on
// the path, the path speed never exceeds the group's working velocity, and
// the last sample is exactly the path's end point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "firmware/ecat/FwErrors.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxViaPath.h"
#include "ix_support.h"

using namespace ixtest;

namespace {

constexpr int kTrials = 40;
constexpr double kOnPathTol = 1e-6;   // distance of a sample from the path
// Acceleration over working velocity (1/s) of the random patterns: ramps of
// 20 ms to 1 s.
constexpr double kMinRampRatio = 1.0;
constexpr double kMaxRampRatio = 50.0;

double DistToSeg(const TPathSeg& s, double x, double y) {
  if (PathSeg_Kind(s) == PATHSEG_ARC) return std::fabs(std::hypot(x - s.Centre.x, y - s.Centre.y) - s.fRadius);
  const double dx = s.End.x - s.Start.x;
  const double dy = s.End.y - s.Start.y;
  const double l2 = dx * dx + dy * dy;
  double u = (l2 > 0.0) ? ((x - s.Start.x) * dx + (y - s.Start.y) * dy) / l2 : 0.0;
  u = std::clamp(u, 0.0, 1.0);
  return std::hypot(x - (s.Start.x + u * dx), y - (s.Start.y + u * dy));
}

double DistToList(const TFwList& l, double x, double y) {
  double d = INFINITY;
  for (TFwListNode* n = l.pHead; n != nullptr; n = n->pNext) {
    d = std::min(d, DistToSeg(*static_cast<const TPathSeg*>(n->pData), x, y));
  }
  return d;
}

class RandomPathTest : public IxTest {
 protected:
  void SetUp() override {
    IxTest::SetUp();
    Map({0, 1});
  }
  // A random pattern: trapezoid or S-curve, its working velocity in [5, 200].
  double RandomPattern() {
    TSpdPatt p{};
    SetDefaultSpdPatt(&p);
    p.fWorkSpd = std::uniform_real_distribution<double>(5.0, 200.0)(m_rng);
    p.fAcc = p.fDec = p.fWorkSpd * std::uniform_real_distribution<double>(kMinRampRatio, kMaxRampRatio)(m_rng);
    p.nPattFlags = (m_rng() % 2 == 0) ? PROF_MODE_TRAPEZOID : PROF_MODE_SCURVE;
    EXPECT_TRUE(Ix_SetSpeedPatt(kGroup, IX_SPEED_VECTOR, &p));
    return p.fWorkSpd;
  }
  double Coord() { return std::uniform_real_distribution<double>(-50.0, 50.0)(m_rng); }
  // Every step's chord at most the working velocity over a cycle. The
  // planner runs a move in whole cycles: the up to half a cycle of travel
  // that rounding leaves is spread over the move's cycles, which raises the
  // speed by at most that share.
  static void CheckSpeed(const std::vector<TSample>& v, TSample prev, double fWork) {
    const double fRounding = v.empty() ? 0.0 : 1.0 / static_cast<double>(v.size());
    const double fMax = fWork * Ix_CyclePeriod() * (1.0 + fRounding) + 1e-9;
    for (const TSample& s : v) {
      ASSERT_LE(std::hypot(s.x - prev.x, s.y - prev.y), fMax);
      prev = s;
    }
  }
  std::mt19937 m_rng{20261219};
};

TEST_F(RandomPathTest, ContinuousPathsStayOnTheirSegmentsWithinSpeedAndEndExactly) {
  for (int n = 0; n < kTrials; ++n) {
    SCOPED_TRACE(n);
    const double fWork = RandomPattern();
    const int nPoints = 3 + static_cast<int>(m_rng() % 6);
    TIxContPathTable* t = Ix_ContPathAddTable(kGroup, static_cast<std::uint32_t>(nPoints), true);
    ASSERT_NE(t, nullptr);
    for (int k = 0; k < nPoints; ++k) {
      const auto nKind = static_cast<std::uint8_t>(m_rng() % 3);
      const double r = std::uniform_real_distribution<double>(0.0, 8.0)(m_rng);
      ASSERT_TRUE(Ix_ContPathSetPoint(kGroup, t, k, {Coord(), Coord()}, r, nKind));
    }
    std::int32_t nErr = 0;
    if (!Ix_ContPathBuild(kGroup, t, nullptr, &nErr)) {
      EXPECT_EQ(nErr, ERR_INVALID_ARG);  // a nearly straight corner
      continue;
    }
    const TSample start{t->pPoints[0].x, t->pPoints[0].y};
    PlaceAxis(0, start.x);
    PlaceAxis(1, start.y);
    ASSERT_TRUE(Ix_ContPathStart(kGroup, t, false, &nErr)) << nErr;
    const auto v = RunToEnd();
    for (const TSample& s : v) ASSERT_LE(DistToList(t->SegList, s.x, s.y), kOnPathTol);
    CheckSpeed(v, start, fWork);
    EXPECT_EQ(g_motAxis[0].fCmdPos, t->LastPoint.x);
    EXPECT_EQ(g_motAxis[1].fCmdPos, t->LastPoint.y);
  }
}

TEST_F(RandomPathTest, ViaPathsStayOnTheirSegmentsWithinSpeedAndEndExactly) {
  for (int n = 0; n < kTrials; ++n) {
    SCOPED_TRACE(n);
    const double fWork = RandomPattern();
    const TSample start{Coord(), Coord()};
    PlaceAxis(0, start.x);
    PlaceAxis(1, start.y);
    const TIxPoint p2{Coord(), Coord()};
    const TIxPoint p3{Coord(), Coord()};
    const double r = std::uniform_real_distribution<double>(0.0, 20.0)(m_rng);
    const double rmin = std::uniform_real_distribution<double>(0.0, r)(m_rng);
    std::int32_t nErr = 0;
    if (!Ix_ViaPathStart(kGroup, p2, p3, 1, static_cast<std::int16_t>(m_rng() % 2), r, rmin, &nErr)) {
      EXPECT_EQ(nErr, ERR_INVALID_ARG);
      continue;
    }
    // The item lives until the main task frees it: copy its segments' view.
    const auto* pVia = reinterpret_cast<const TIxViaPath*>(Ix_GetRunningItem(kGroup));
    std::vector<TPathSeg> segs;
    for (TFwListNode* k = pVia->SegList.pHead; k != nullptr; k = k->pNext) {
      segs.push_back(*static_cast<const TPathSeg*>(k->pData));
    }
    std::vector<TSample> v;
    for (int i = 0; i < kMaxCycles && Ix_IsActive(kGroup); ++i) {
      MotFw_RunCycle();
      v.push_back({g_motAxis[0].fCmdPos, g_motAxis[1].fCmdPos});
    }
    Ix_FlushReleasedItems(kGroup);
    for (const TSample& s : v) {
      double d = INFINITY;
      for (const TPathSeg& sg : segs) d = std::min(d, DistToSeg(sg, s.x, s.y));
      ASSERT_LE(d, kOnPathTol);
    }
    CheckSpeed(v, start, fWork);
    EXPECT_EQ(g_motAxis[0].fCmdPos, p3.x);
    EXPECT_EQ(g_motAxis[1].fCmdPos, p3.y);
  }
}

TEST_F(RandomPathTest, ArcsStayOnTheirCircleWithinSpeedAndEndOnTheirEndPoint) {
  for (int n = 0; n < kTrials; ++n) {
    SCOPED_TRACE(n);
    const double fWork = RandomPattern();
    const TSample start{std::round(Coord()), std::round(Coord())};
    PlaceAxis(0, start.x);
    PlaceAxis(1, start.y);
    const double cx = Coord();
    const double cy = Coord();
    const double a = std::uniform_real_distribution<double>(-400.0, 400.0)(m_rng);
    std::int32_t nErr = 0;
    ASSERT_TRUE(Ix_ArcAngStart(kGroup, cx, cy, a, &nErr)) << nErr;
    const auto* pArc = reinterpret_cast<const TIxArcItem*>(Ix_GetRunningItem(kGroup));
    const double R = pArc->fRadius;
    const double ex = pArc->afEndPos[0];
    const double ey = pArc->afEndPos[1];
    const double a0 = pArc->fStartAngle;
    const auto v = RunToEnd();
    ASSERT_FALSE(v.empty());
    // The last sample is put on a whole pulse; every other one on the circle.
    for (std::size_t i = 0; i + 1 < v.size(); ++i) ASSERT_NEAR(std::hypot(v[i].x - cx, v[i].y - cy), R, kOnPathTol);
    std::vector<TSample> body(v.begin(), v.end() - 1);
    CheckSpeed(body, start, fWork);
    EXPECT_EQ(g_motAxis[0].fCmdPos, ex);
    EXPECT_EQ(g_motAxis[1].fCmdPos, ey);
    EXPECT_LE(std::hypot(ex - (cx + R * std::cos(a0 + a * IX_PI / 180.0)), ey - (cy + R * std::sin(a0 + a * IX_PI / 180.0))),
              std::sqrt(0.5) + 1e-9);
  }
}

}  // namespace
