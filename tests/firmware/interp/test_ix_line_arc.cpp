// Lines and arcs through the real motion tick.
#include <gtest/gtest.h>

#include <cmath>

#include "firmware/ecat/FwErrors.h"
#include "firmware/interp/IxLineArc.h"
#include "ix_support.h"

using namespace ixtest;

namespace {

// Starts one arc and one straight line on a two-axis group, runs each to its end, and checks the
// duration, the shape and the exact end position. Axis mapping and speed have to be set before a
// start.
class LineArcTest : public IxTest {};

// The arc is 10 * pi / 2 = 15.708 long, so at 20 per second it takes 0.7854 s, or 785 whole cycles
// of 1 ms.
TEST_F(LineArcTest, QuarterArcOfRadius10At20UnitsPerSecondTakes785CyclesAndEndsOnTheAxis) {
  Map({0, 1});
  FastPattern(20.0);
  PlaceAxis(0, 10.0);
  PlaceAxis(1, 0.0);
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_ArcAngStart(kGroup, 0.0, 0.0, 90.0, &nErr));
  EXPECT_EQ(nErr, FW_OK);
  const auto v = RunToEnd();
  EXPECT_EQ(v.size(), 785u);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, 10.0);
  for (const TSample& s : v) EXPECT_NEAR(std::hypot(s.x, s.y), 10.0, 1e-6);
  EXPECT_EQ(g_motAxis[0].nMotType, MOT_TYPE_IDLE);
}

TEST_F(LineArcTest, LineOf30ByMinus40At1000UnitsPerSecondTakes50Cycles) {
  Map({0, 1});
  FastPattern(1000.0);
  const double d[] = {30.0, -40.0};
  std::int32_t nErr = -1;
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false, &nErr));
  EXPECT_EQ(nErr, FW_OK);
  const auto* pLine = reinterpret_cast<const TIxLineItem*>(Ix_GetRunningItem(kGroup));
  ASSERT_NE(pLine, nullptr);
  // Axis 1 travels farther, so it is the master: the ratios are 30/40 and -40/40, and its speed is
  // 1000 * 40/50 = 800.
  EXPECT_EQ(IxLine_Master(*pLine), 1);
  EXPECT_DOUBLE_EQ(pLine->pEntries[0].fRatio, 0.75);
  EXPECT_DOUBLE_EQ(pLine->pEntries[1].fRatio, -1.0);
  EXPECT_DOUBLE_EQ(g_motAxis[1].OwnMotSeg.SpdPatt.fWorkSpd, 800.0);
  const auto v = RunToEnd();
  EXPECT_EQ(v.size(), 50u);
  EXPECT_EQ(g_motAxis[0].fCmdPos, 30.0);
  EXPECT_EQ(g_motAxis[1].fCmdPos, -40.0);
  for (const TSample& s : v) EXPECT_NEAR(s.x * -4.0 / 3.0, s.y, 1e-9);
}

}  // namespace
