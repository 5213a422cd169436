// Continuous paths, via paths and spline tables: their builds against the
// worked figures, their runs through the real motion tick, and the refusals
// of degenerate geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "firmware/ecat/FwErrors.h"
#include "firmware/interp/IxContPath.h"
#include "firmware/interp/IxSpline.h"
#include "firmware/interp/IxViaPath.h"
#include "ix_support.h"

using namespace ixtest;

namespace {

// Builds planar paths from a few points, compares the resulting segments or knots with figures
// worked out by hand, then runs the paths cycle by cycle and checks where the axes stop.
// Continuous paths and splines live in tables owned by a group's pool and follow a fixed order:
// add, set the points, build, start. Via paths need no table and go straight from their points to
// a start. Errors come back through an optional code next to a false or null result, and the
// refusal tests check both.
constexpr double kTol = 1e-6;

// The list stores untyped pointers, so this fits only lists that hold TPathSeg. The index must
// exist, and the reference points into the path's own segment, so it ends with the path.
const TPathSeg& Seg(const TFwList& l, int i) { return *static_cast<const TPathSeg*>(List_DataAt(&l, i)); }

class ContPathTest : public IxTest {
 protected:
  // The base set-up has to run first. A speed of 10 per second means 0.01 per 1 ms cycle, which
  // the expected cycle counts build on.
  void SetUp() override {
    IxTest::SetUp();
    Map({0, 1});
    FastPattern(10.0);
  }
  // Creates a table with exactly as many points as the list holds and fills it in order, but
  // leaves it unbuilt, so each test decides when to build and what result to expect. Coordinates
  // are absolute unless the caller passes false.
  TIxContPathTable* Table(std::initializer_list<TIxContPathPoint> pts, bool bAbs = true) {
    std::int32_t nErr = -1;
    TIxContPathTable* t = Ix_ContPathAddTable(kGroup, static_cast<std::uint32_t>(pts.size()), bAbs, &nErr);
    EXPECT_EQ(nErr, FW_OK);
    std::int32_t k = 0;
    for (const TIxContPathPoint& p : pts) {
      EXPECT_TRUE(Ix_ContPathSetPoint(kGroup, t, k++, {p.x, p.y}, p.fRndData, p.nCorner, &nErr)) << nErr;
    }
    return t;
  }
};

TEST_F(ContPathTest, FilletByRadiusOrDistanceGivesLineArcLineOfLength16PlusPi) {
  // At a right angle a fillet of radius r starts r * tan(45 degrees) = r before the corner, so
  // radius 2 and distance 2 must give the same geometry.
  for (std::uint8_t nKind : {CORNER_RADIUS, CORNER_DISTANCE}) {
    SCOPED_TRACE(static_cast<int>(nKind));
    TIxContPathTable* t = Table({{0, 0, 0, CORNER_NONE}, {10, 0, 2, nKind}, {10, 10, 0, CORNER_NONE}});
    TIxPoint end{};
    std::int32_t nErr = -1;
    ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, &end, &nErr));
    EXPECT_EQ(end.x, 10.0);
    EXPECT_EQ(end.y, 10.0);
    ASSERT_EQ(List_GetCount(&t->SegList), 3);
    const TPathSeg& a = Seg(t->SegList, 1);
    EXPECT_EQ(PathSeg_Kind(Seg(t->SegList, 0)), PATHSEG_LINE);
    EXPECT_NEAR(Seg(t->SegList, 0).End.x, 8.0, kTol);
    EXPECT_EQ(PathSeg_Kind(a), PATHSEG_ARC);
    EXPECT_NEAR(a.Centre.x, 8.0, kTol);
    EXPECT_NEAR(a.Centre.y, 2.0, kTol);
    // The arc begins at (8, 0), straight below its centre (8, 2), and turns counter-clockwise to
    // (10, 2) on the centre's right: from 3 * pi / 2 to 0, a quarter turn.
    EXPECT_NEAR(a.fStaAngle, 3 * IX_PI_2, kTol);
    EXPECT_NEAR(a.fEndAngle, 0.0, kTol);
    EXPECT_EQ(a.nArcDir, 1);
    // Two legs shortened to 8 each, plus a quarter circle of radius 2, which is pi long.
    EXPECT_NEAR(t->fTotalLen, 16.0 + M_PI, 1e-5);
  }
}

// A corner that cannot be rounded stays sharp and does not fail the build. Radius 12 would need 12
// of each leg, but the legs are only 10 long, so the length stays 20. A repeated point adds no
// segment, and legs exactly in line need no arc.
TEST_F(ContPathTest, SharpCornersFitsAndRepeatsFollowTheirRules) {
  struct {
    const char* name;
    std::initializer_list<TIxContPathPoint> pts;
    int nSegs;
    double fLen;
  } cases[] = {
      {"three sharp points", {{0, 0, 0, 0}, {10, 0, 0, 0}, {10, 10, 0, 0}}, 2, 20.0},
      {"a fillet larger than its legs", {{0, 0, 0, 0}, {10, 0, 12, CORNER_RADIUS}, {10, 10, 0, 0}}, 2, 20.0},
      {"a repeated point", {{0, 0, 0, 0}, {10, 0, 0, 0}, {10, 0, 0, 0}, {10, 10, 0, 0}}, 2, 20.0},
      {"legs exactly in line", {{0, 0, 0, 0}, {5, 0, 2, CORNER_RADIUS}, {10, 0, 0, 0}}, 2, 10.0},
      // An open path ends at its last point: a corner asked for there has no next leg.
      {"a fillet at the end of an open path", {{0, 0, 0, 0}, {10, 0, 0, 0}, {10, 10, 2, CORNER_RADIUS}}, 2, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIxContPathTable* t = Table(c.pts);
    std::int32_t nErr = -1;
    ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, nullptr, &nErr));
    EXPECT_EQ(List_GetCount(&t->SegList), c.nSegs);
    EXPECT_NEAR(t->fTotalLen, c.fLen, kTol);
    EXPECT_EQ(t->LastPoint.x, c.pts.end()[-1].x);
    EXPECT_EQ(t->LastPoint.y, c.pts.end()[-1].y);
  }
}

// The last point repeats the first, so the path is closed and the corner there has the first leg
// as its next leg. The fillet cuts 2 off that leg, which moves both the start and the end of the
// path to (2, 0).
TEST_F(ContPathTest, ClosedSquareWithAFilletAtItsLastPointStartsAndEndsOnTheFirstLeg) {
  TIxContPathTable* t = Table({{0, 0, 0, 0}, {10, 0, 0, 0}, {10, 10, 0, 0}, {0, 10, 0, 0}, {0, 0, 2, CORNER_RADIUS}});
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, nullptr, &nErr)) << nErr;
  EXPECT_NEAR(t->FirstPoint.x, 2.0, kTol);
  EXPECT_NEAR(t->FirstPoint.y, 0.0, kTol);
  EXPECT_NEAR(t->LastPoint.x, 2.0, kTol);
  EXPECT_NEAR(t->LastPoint.y, 0.0, kTol);
  // The fillet takes 2 from the last leg and 2 from the first, and adds a quarter circle of length
  // pi.
  EXPECT_NEAR(t->fTotalLen, 40.0 - 4.0 + M_PI, 1e-5);
}

// A bend this small is neither exactly in line, which the build accepts, nor wide enough for a
// usable fillet, so the build fails with an argument error.
TEST_F(ContPathTest, NearlyStraightCornerWithAFilletIsRefused) {
  TIxContPathTable* t = Table({{0, 0, 0, 0}, {10, 1e-12, 2, CORNER_DISTANCE}, {20, 0, 0, 0}});
  std::int32_t nErr = 0;
  EXPECT_FALSE(Ix_ContPathBuild(kGroup, t, nullptr, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_EQ(t->bBuilt, 0);
  // A failed build leaves the table unbuilt, so a start is turned down because of the table's
  // state.
  EXPECT_FALSE(Ix_ContPathStart(kGroup, t, false, &nErr));
  EXPECT_EQ(nErr, ERR_IX_TABLE_NOT_READY);
}

// A relative table is laid from wherever the axes stand at the start. Forward adds last minus
// first, (100, 50) + (10, 10) = (110, 60); reverse subtracts the same amount and so comes back to
// (100, 50).
TEST_F(ContPathTest, ForwardAndReverseRunsOfARelativeTableEndExactly) {
  TIxContPathTable* t = Table({{0, 0, 0, 0}, {10, 0, 2, CORNER_RADIUS}, {10, 10, 0, 0}}, false);
  ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, nullptr));
  PlaceAxis(0, 100.0);
  PlaceAxis(1, 50.0);
  ASSERT_TRUE(Ix_ContPathStart(kGroup, t, false));
  const auto fwd = RunToEnd();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 110.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 60.0);
  // 19.1416 at 10 per second is about 1914 cycles of 1 ms; one cycle of slack allows for rounding
  // to whole cycles.
  EXPECT_NEAR(static_cast<double>(fwd.size()), (16.0 + M_PI) / 10.0 * 1000.0, 1.0);
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_ContPathStart(kGroup, t, true, &nErr)) << nErr;
  RunToEnd();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 100.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 50.0);
}

TEST_F(ContPathTest, PathOfSegmentsShorterThanACycleStepStaysOnThePathAndEndsOnItsLastPoint) {
  FastPattern(100.0);  // 0.1 per cycle over segments 0.01 long
  constexpr int kPoints = 400;
  TIxContPathTable* t = Ix_ContPathAddTable(kGroup, kPoints, true);
  ASSERT_NE(t, nullptr);
  for (int k = 0; k < kPoints; ++k) {
    const double a = 0.01 * k;
    ASSERT_TRUE(Ix_ContPathSetPoint(kGroup, t, k, {a, a * a}, 0, CORNER_NONE));
  }
  ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, nullptr));
  ASSERT_TRUE(Ix_ContPathStart(kGroup, t, false));
  const auto v = RunToEnd();
  EXPECT_NEAR(static_cast<double>(v.size()), t->fTotalLen / 0.1, 1.0);
  // On the polyline: between the parabola's chords, never off beyond them.
  for (const TSample& s : v) EXPECT_NEAR(s.y, s.x * s.x, 0.01 * 0.01);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.01 * (kPoints - 1));
  EXPECT_EQ(g_motAxis[1].fCmdPos, t->pPoints[kPoints - 1].y);
  ASSERT_TRUE(Ix_ContPathStart(kGroup, t, true));
  // A chord spanning 0.01 in x lies at most 0.01 * 0.01 / 4 = 0.000025 from the parabola, well
  // inside the tolerance of 0.0001.
  for (const TSample& s : RunToEnd()) EXPECT_NEAR(s.y, s.x * s.x, 0.01 * 0.01);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
}

TEST_F(ContPathTest, CountsAtCreationAndPointIndicesAreChecked) {
  std::int32_t nErr = 0;
  EXPECT_EQ(Ix_ContPathAddTable(kGroup, 0, true, &nErr), nullptr);
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_EQ(Ix_ContPathAddTable(kGroup, 100001, true, &nErr), nullptr);
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  TIxContPathTable* t = Ix_ContPathAddTable(kGroup, 100000, true, &nErr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nPoints, 34464);
  EXPECT_FALSE(Ix_ContPathSetPoint(kGroup, t, 0, {1, 1}, 0, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  // Two points make 0 and 1 the valid indices, so 2 is just past the end. The calls after that
  // keep a valid index and spoil one argument each: the corner kind, a coordinate, and the group
  // the table belongs to.
  TIxContPathTable* u = Table({{0, 0, 0, 0}, {1, 1, 0, 0}});
  EXPECT_FALSE(Ix_ContPathSetPoint(kGroup, u, 2, {1, 1}, 0, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ContPathSetPoint(kGroup, u, 1, {1, 1}, 0, 3, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ContPathSetPoint(kGroup, u, 1, {NAN, 1}, 0, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ContPathSetPoint(kGroup + 1, u, 1, {1, 1}, 0, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_OBJ_HANDLE);
}

// The motion tick reads the table while it runs, so building, clearing and setting points are all
// refused as busy until the run has ended. After that the same clear succeeds and empties the
// pool.
TEST_F(ContPathTest, ARunningTableIsNeitherRebuiltNorFreedNorChanged) {
  TIxContPathTable* t = Table({{0, 0, 0, 0}, {10, 0, 0, 0}});
  ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, nullptr));
  ASSERT_TRUE(Ix_ContPathStart(kGroup, t, false));
  std::int32_t nErr = 0;
  EXPECT_FALSE(Ix_ContPathBuild(kGroup, t, nullptr, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  EXPECT_FALSE(Ix_ContPathClearPool(kGroup, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  EXPECT_FALSE(Ix_ContPathSetPoint(kGroup, t, 1, {5, 5}, 0, 0, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  RunToEnd();
  EXPECT_TRUE(Ix_ContPathClearPool(kGroup, &nErr));
  EXPECT_EQ(List_GetCount(&g_ixGroups[kGroup].ContPathPool), 0);
}

TEST_F(ContPathTest, ATableDrivesTheGroupsCurrentAxes) {
  TIxContPathTable* t = Table({{0, 0, 0, 0}, {3, 4, 0, 0}}, false);
  ASSERT_TRUE(Ix_ContPathBuild(kGroup, t, nullptr));
  // The table was made and built while axes 0 and 1 were mapped. The mapping in force at the start
  // decides, so x now drives axis 2, y drives axis 0, and axis 1 stays put.
  Map({2, 0});
  ASSERT_TRUE(Ix_ContPathStart(kGroup, t, false));
  RunToEnd(2, 0);
  EXPECT_EQ(g_motAxis[2].fCmdPos, 3.0);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 4.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
}

// ---- Via paths --------------------------------------------------------------

class ViaPathTest : public IxTest {
 protected:
  // At 0.01 per cycle the cycle counts used below turn directly into distance: 1500 cycles are
  // about 15 units of path.
  void SetUp() override {
    IxTest::SetUp();
    Map({0, 1});
    FastPattern(10.0);
  }
  // Builds a via path from p1 and returns it (freed by the caller).
  static TIxViaPath* Build(TIxPoint p1, TIxPoint p2, TIxPoint p3, std::int16_t v, double r, double rmin,
                           std::int32_t* pnErr) {
    TIxViaPath* p = Ix_NewViaPath(kGroup);
    // On failure the path is freed here and the caller gets null, so a caller frees only what it
    // receives.
    if (!Ix_BuildViaPath(p, kGroup, p1, p2, p3, v, r, rmin, pnErr)) {
      Ix_FreeViaPath(p);
      return nullptr;
    }
    // The length comes from a separate pass over the finished segments, starting at p1. Tests that
    // read fTotalLen depend on this step.
    p->fTotalLen = PathSeg_DistancePass(&p->SegList, p1);
    return p;
  }
};

// The circle touches the first leg at the via point, which puts its centre at (10, 2), 8 below the
// target. The closing tangent is sqrt(64 - 4) = 7.745967 long and the arc is 2 * (pi / 2 +
// 0.252680) = 3.646953, so 10 + 3.646953 + 7.745967 = 21.392920.
TEST_F(ViaPathTest, VariantZeroPassesThroughTheViaPointWithTotalLength21Point392920) {
  std::int32_t nErr = -1;
  TIxViaPath* p = Build({0, 0}, {10, 0}, {10, 10}, 0, 2, 0, &nErr);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(List_GetCount(&p->SegList), 3);
  const TPathSeg& a = Seg(p->SegList, 1);
  EXPECT_EQ(Seg(p->SegList, 0).End.x, 10.0);
  EXPECT_NEAR(a.Centre.x, 10.0, kTol);
  EXPECT_NEAR(a.Centre.y, 2.0, kTol);
  EXPECT_NEAR(a.fStaAngle, 3 * IX_PI_2, kTol);
  EXPECT_NEAR(a.fEndAngle, 0.2527, 1e-4);
  EXPECT_EQ(a.nArcDir, 1);
  EXPECT_NEAR(Seg(p->SegList, 2).Start.x, 11.936, 1e-3);
  EXPECT_NEAR(Seg(p->SegList, 2).Start.y, 2.5, 1e-6);
  EXPECT_NEAR(p->fTotalLen, 21.392920, 1e-6);
  Ix_FreeViaPath(p);
}

// The mirror case of variant 0: the circle touches the second leg at the via point, so its centre
// is (8, 0), and the first line becomes the tangent from the origin. It meets the circle at x = 8
// - 4 / 8 = 7.5, y = -sqrt(4 - 0.25) = -1.936.
TEST_F(ViaPathTest, VariantOneArrivesAtTheViaPointAlongTheSecondLeg) {
  TIxViaPath* p = Build({0, 0}, {10, 0}, {10, 10}, 1, 2, 0, nullptr);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(List_GetCount(&p->SegList), 3);
  EXPECT_NEAR(Seg(p->SegList, 0).End.x, 7.5, 1e-6);
  EXPECT_NEAR(Seg(p->SegList, 0).End.y, -1.936, 1e-3);
  EXPECT_NEAR(Seg(p->SegList, 1).Centre.x, 8.0, kTol);
  EXPECT_NEAR(Seg(p->SegList, 1).Centre.y, 0.0, kTol);
  EXPECT_EQ(Seg(p->SegList, 1).nArcDir, 1);
  EXPECT_EQ(Seg(p->SegList, 2).Start.x, 10.0);
  EXPECT_EQ(Seg(p->SegList, 2).Start.y, 0.0);
  Ix_FreeViaPath(p);
}

TEST_F(ViaPathTest, RadiusShrinksToTheTargetsOffsetOrStopsAtTheMinimum) {
  TIxViaPath* p = Build({0, 0}, {10, 0}, {11, 1}, 0, 2, 0.1, nullptr);
  ASSERT_NE(p, nullptr);
  // A circle of radius 2 around (10, 2) would hold the target, only 1.414 from its centre, and no
  // tangent could reach it. The radius used is half the target's offset of 1 from the first leg.
  EXPECT_NEAR(Seg(p->SegList, 1).fRadius, 0.5, kTol);
  EXPECT_NEAR(PathSeg_StartPoint(Seg(p->SegList, 1)).x, 10.0, 1e-6);
  Ix_FreeViaPath(p);
  p = Build({0, 0}, {10, 0}, {11, 1}, 0, 2, 0.8, nullptr);
  ASSERT_NE(p, nullptr);
  // With a minimum of 0.8 the radius cannot go down to 0.5. The circle moves along the first leg
  // until it passes through the target, so the arc starts at 11 - sqrt(0.64 - 0.04) = 10.225 and
  // ends on the target itself.
  EXPECT_NEAR(Seg(p->SegList, 1).fRadius, 0.8, kTol);
  EXPECT_NEAR(PathSeg_StartPoint(Seg(p->SegList, 1)).x, 10.225, 1e-3);
  const TIxPoint e = PathSeg_EndPoint(Seg(p->SegList, 1));
  EXPECT_NEAR(e.x, 11.0, 1e-6);
  EXPECT_NEAR(e.y, 1.0, 1e-6);
  Ix_FreeViaPath(p);
}

TEST_F(ViaPathTest, RadiusSearchEndsWhenTheFarPointLiesOnThePerpendicularThroughTheViaPoint) {
  // The first circle holds the target; the halved one passes exactly through it.
  TIxViaPath* p = Build({0, 0}, {10, 0}, {10, 3}, 0, 20, 0, nullptr);
  ASSERT_NE(p, nullptr);
  const TPathSeg& a = Seg(p->SegList, 1);
  // Half the target's offset of 3. The target then lies on the circle and the closing tangent has
  // no length; a root of a slightly negative number there would be NaN, hence the check for a
  // finite total.
  EXPECT_NEAR(a.fRadius, 1.5, kTol);
  EXPECT_TRUE(std::isfinite(p->fTotalLen));
  Ix_FreeViaPath(p);
}

// The turn is almost zero. If its angle wrapped to a full turn, the path would gain a circle of 2
// * pi * 2 = 12.57; the expected result is a single line of length 20.
TEST_F(ViaPathTest, NearlyStraightPathIsOneLineNotAFullCircle) {
  TIxViaPath* p = Build({0, 0}, {10, 0}, {20, 1e-13}, 0, 2, 0, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(List_GetCount(&p->SegList), 1);
  EXPECT_NEAR(p->fTotalLen, 20.0, kTol);
  Ix_FreeViaPath(p);
}

TEST_F(ViaPathTest, RelativePathEndsOnStartPlusTargetAndADeceleratedStopShortOfIt) {
  PlaceAxis(0, 100.0);
  PlaceAxis(1, 50.0);
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_ViaPathStart(kGroup, {10, 0}, {10, 10}, 0, 0, 2, 0, &nErr)) << nErr;
  RunToEnd();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 110.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 60.0);
  // A decelerating stop on the last line: a trapezoid that takes a while to stop.
  TSpdPatt patt{};
  patt.fWorkSpd = 10.0;
  patt.fAcc = patt.fDec = 20.0;
  patt.nPattFlags = PROF_MODE_TRAPEZOID;
  ASSERT_TRUE(Ix_SetSpeedPatt(kGroup, IX_SPEED_VECTOR, &patt));
  PlaceAxis(0, 0.0);
  PlaceAxis(1, 0.0);
  ASSERT_TRUE(Ix_ViaPathStart(kGroup, {10, 0}, {10, 10}, 1, 0, 2, 0, &nErr)) << nErr;
  // Speeding up takes 0.5 s and 2.5 units, and the other 1.3 s cover 13, so the stop comes at
  // about 15.5 of 21.39, on the last line. Braking needs another 2.5 units, which ends the move
  // short of the target.
  for (int i = 0; i < 1800; ++i) MotFw_RunCycle();
  ASSERT_TRUE(Ix_Stop(kGroup, false));
  const auto v = RunToEnd();
  EXPECT_GT(v.size(), 10u);
  EXPECT_GT(std::hypot(g_motAxis[0].fCmdPos - 10.0, g_motAxis[1].fCmdPos - 10.0), 0.1);
  EXPECT_LT(g_motAxis[1].fCmdPos, 10.0);
}

TEST_F(ViaPathTest, TargetChangeOnTheFlyEndsOnTheNewTarget) {
  std::int32_t nErr = -1;
  EXPECT_FALSE(Ix_ViaPathOverrideTarget(kGroup, {20, 20}, 2, &nErr));
  EXPECT_EQ(nErr, ERR_IX_NOT_RUNNING);
  ASSERT_TRUE(Ix_ViaPathStart(kGroup, {10, 0}, {10, 10}, 1, 0, 2, 0, &nErr));
  // The first line and the arc together are 13.65 long, so 15 units of travel lie on the last
  // line, before the end at 21.39.
  for (int i = 0; i < 1500; ++i) MotFw_RunCycle();  // on the last line
  ASSERT_TRUE(Ix_ViaPathOverrideTarget(kGroup, {20, 20}, 2, &nErr)) << nErr;
  const auto v = RunToEnd();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 20.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 20.0);
  TSample prev = v.front();
  for (const TSample& s : v) {
    // One cycle's travel at working speed plus one percent: the switch to the new target must not
    // show up as a jump in position.
    EXPECT_LE(std::hypot(s.x - prev.x, s.y - prev.y), 10.0 * Ix_CyclePeriod() * 1.01);
    prev = s;
  }
}

// Each call spoils one number: the via point, the target, then the radius. A refused start must
// also leave the group idle.
TEST_F(ViaPathTest, HostileNumbersAreRefused) {
  std::int32_t nErr = 0;
  EXPECT_FALSE(Ix_ViaPathStart(kGroup, {NAN, 0}, {10, 10}, 0, 0, 2, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ViaPathStart(kGroup, {10, 0}, {INFINITY, 10}, 0, 0, 2, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_ViaPathStart(kGroup, {10, 0}, {10, 10}, 0, 0, -2, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  EXPECT_FALSE(Ix_IsActive(kGroup));
}

// ---- Spline tables ------------------------------------------------------------

class SplineTest : public IxTest {
 protected:
  void SetUp() override {
    IxTest::SetUp();
    Map({0, 1});
    FastPattern(10.0);
  }
  // Coordinates are relative by default here, unlike the continuous path helper. A point is passed
  // as one value per mapped axis, so the count of 2 has to match the mapping.
  TIxSplineTable* Table(std::initializer_list<TIxPoint> pts, bool bAbs = false) {
    std::int32_t nErr = -1;
    TIxSplineTable* t = Ix_SplineAddTable(kGroup, static_cast<std::uint32_t>(pts.size()), bAbs, &nErr);
    EXPECT_EQ(nErr, FW_OK);
    std::uint32_t k = 0;
    for (const TIxPoint& p : pts) {
      const double v[] = {p.x, p.y};
      EXPECT_TRUE(Ix_SplineSetPoint(kGroup, t, k++, v, 2, &nErr)) << nErr;
    }
    return t;
  }
};

TEST_F(SplineTest, ThreePointsInLineGiveALinearPathOfItsLength) {
  TIxSplineTable* t = Table({{0, 0}, {10, 0}, {20, 0}});
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_SplineBuild(kGroup, t, &nErr)) << nErr;
  // The knots are the path length up to each point. With the points in line that is simply their
  // distance from the first one.
  EXPECT_NEAR(t->pKnots[1], 10.0, 1e-6);
  EXPECT_NEAR(t->pKnots[2], 20.0, 1e-6);
  ASSERT_TRUE(Ix_SplineStart(kGroup, t, false, &nErr)) << nErr;
  for (const TSample& s : RunToEnd()) EXPECT_NEAR(s.y, 0.0, 1e-9);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 20.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
}

// Both tables contain a knot interval of zero length, which the spline equations cannot use. One
// pair of equal neighbours is enough to fail, even when the path as a whole has length.
TEST_F(SplineTest, EqualPointsFailTheBuildAndLeaveTheTableUnbuilt) {
  std::int32_t nErr = 0;
  TIxSplineTable* t = Table({{1, 1}, {1, 1}, {1, 1}});
  EXPECT_FALSE(Ix_SplineBuild(kGroup, t, &nErr));
  EXPECT_EQ(nErr, ERR_ZERO_PATH_LENGTH);
  // Two equal consecutive points: the coefficients cannot be computed.
  TIxSplineTable* u = Table({{0, 0}, {5, 5}, {5, 5}, {10, 0}});
  EXPECT_FALSE(Ix_SplineBuild(kGroup, u, &nErr));
  EXPECT_EQ(nErr, ERR_ZERO_PATH_LENGTH);
  EXPECT_FALSE(Ix_SplineStart(kGroup, u, false, &nErr));
  EXPECT_EQ(nErr, ERR_IX_TABLE_NOT_READY);
}

TEST_F(SplineTest, ReverseRunOfARelativeTableEndsAtStartMinusLastPlusFirst) {
  TIxSplineTable* t = Table({{0, 0}, {5, 3}, {10, 0}, {12, -4}});
  ASSERT_TRUE(Ix_SplineBuild(kGroup, t));
  PlaceAxis(0, 100.0);
  PlaceAxis(1, 50.0);
  ASSERT_TRUE(Ix_SplineStart(kGroup, t, true));
  const auto v = RunToEnd();
  ASSERT_FALSE(v.empty());
  // The run has to begin where the axes stand, without a jump to the table's last point. It then
  // moves by first minus last, (-12, +4), to (88, 54).
  EXPECT_NEAR(v.front().x, 100.0, 0.05);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 100.0 - 12.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 50.0 + 4.0);
}

TEST_F(SplineTest, PointsIndicesValueCountsAndHandlesAreChecked) {
  TIxSplineTable* t = Table({{0, 0}, {5, 3}, {10, 0}, {12, -4}, {15, 0}});
  std::int32_t nErr = 0;
  const double v[] = {1.0, 2.0};
  EXPECT_FALSE(Ix_SplineSetPoint(kGroup, t, 5, v, 2, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  // Two axes are mapped, so one value is too few, and that has its own error code, different from
  // the one for a bad point index.
  EXPECT_FALSE(Ix_SplineSetPoint(kGroup, t, 1, v, 1, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_INDEX);
  EXPECT_FALSE(Ix_SplineStart(kGroup, t, false, &nErr));
  EXPECT_EQ(nErr, ERR_IX_TABLE_NOT_READY);
  EXPECT_FALSE(Ix_SplineStart(kGroup + 1, t, false, &nErr));
  EXPECT_NE(nErr, FW_OK);
  EXPECT_EQ(Ix_SplineFind(kGroup, t->nHandle), t);
  // A handle is looked up in the given group's pool only, and 0 finds no table.
  EXPECT_EQ(Ix_SplineFind(kGroup + 1, t->nHandle), nullptr);
  EXPECT_EQ(Ix_SplineFind(kGroup, 0), nullptr);
}

TEST_F(SplineTest, TriggerOffsetZeroGivesTheKnotsAndEvaluationExtendsAlongTheEndSlopes) {
  TIxSplineTable* t = Table({{0, 0}, {5, 3}, {10, 0}});
  // The flag is set before the build, and the trigger positions are read only after it.
  t->nFlags |= SPLF_TRIGGER;
  ASSERT_TRUE(Ix_SplineBuild(kGroup, t));
  for (std::uint32_t k = 0; k < 3; ++k) {
    ASSERT_NE(IxSpline_TrgPos(*t, k), nullptr);
    EXPECT_DOUBLE_EQ(*IxSpline_TrgPos(*t, k), t->pKnots[k]);
  }
  const double L = t->pKnots[2];
  const double fEnd = IxSpline_Eval(*t, 0, L);
  // Past either end the curve goes on as a straight line with the slope of the outermost knot. One
  // unit beyond the end adds pB[2]; one unit before the start gives -pB[0], because the first
  // point is 0.
  EXPECT_NEAR(IxSpline_Eval(*t, 0, L + 1.0) - fEnd, t->pAxes[0].pB[2], 1e-12);
  EXPECT_NEAR(IxSpline_Eval(*t, 0, -1.0), -t->pAxes[0].pB[0], 1e-12);
}

TEST_F(SplineTest, ARunningTableIsNeitherRebuiltNorFreedAndDrivesTheCurrentAxes) {
  TIxSplineTable* t = Table({{0, 0}, {5, 3}, {10, 0}});
  ASSERT_TRUE(Ix_SplineBuild(kGroup, t));
  // Remapping after the build is allowed, since the axes are taken from the group at the start.
  Map({2, 0});
  ASSERT_TRUE(Ix_SplineStart(kGroup, t, false));
  std::int32_t nErr = 0;
  EXPECT_FALSE(Ix_SplineBuild(kGroup, t, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  EXPECT_FALSE(Ix_SplineClearPool(kGroup, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_BUSY);
  RunToEnd(2, 0);
  EXPECT_EQ(g_motAxis[2].fCmdPos, 10.0);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
  EXPECT_TRUE(Ix_SplineClearPool(kGroup, &nErr));
}

TEST_F(SplineTest, TheHundredAndFirstTableIsRefusedAndAClearFreesThemAll) {
  std::int32_t nErr = 0;
  // The limit counts the tables in the pool, built or not; none of these has points set.
  for (int i = 0; i < IX_MAX_TABLES; ++i) ASSERT_NE(Ix_SplineAddTable(kGroup, 3, false, &nErr), nullptr);
  EXPECT_EQ(Ix_SplineAddTable(kGroup, 3, false, &nErr), nullptr);
  EXPECT_EQ(nErr, ERR_IX_TOO_MANY_TABLES);
  EXPECT_TRUE(Ix_SplineClearPool(kGroup, &nErr));
  EXPECT_EQ(List_GetCount(&g_ixGroups[kGroup].SplinePool), 0);
}

TEST_F(SplineTest, ReleasedTableStaysInItsPoolAndRunsAgain) {
  TIxSplineTable* t = Table({{0, 0}, {5, 3}, {10, 0}});
  ASSERT_TRUE(Ix_SplineBuild(kGroup, t));
  ASSERT_TRUE(Ix_SplineStart(kGroup, t, false));
  RunToEnd();
  // A finished table is released by the run but still belongs to its pool, so flushing the
  // released items must not free it. The reverse run then takes the axes from (10, 0) back to the
  // origin.
  Ix_FlushReleasedItems(kGroup);
  EXPECT_EQ(Ix_SplineFind(kGroup, t->nHandle), t);
  ASSERT_TRUE(Ix_SplineStart(kGroup, t, true));
  RunToEnd();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 0.0);
}

}  // namespace
