// Position-time streaming through the real motion tick: point timing and
// rounding, binding, relative chains, hold and release, the run status and
// the refusal of points that cannot be executed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "firmware/ecat/FwErrors.h"
#include "firmware/motion/PtStream.h"
#include "firmware/motion_support.h"

namespace {

using mottest::RunCycles;

// The refusal test uses kCh + 1 as a channel that exists but was never opened, so kCh must stay
// below PTM_CHANNELS - 1.
constexpr std::uint8_t kCh = 2;
constexpr std::uint32_t kAxes01 = 0x3;  // axes 0 and 1 (mapped by the default network)

// The channels are global, so all of them are reset before and after each test and no queue or
// axis binding carries over.
class PtStreamTest : public mottest::MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    Ptm_ResetAll();
  }
  void TearDown() override {
    Ptm_ResetAll();
    MotionTest::TearDown();
  }
  // Times are in units of 10 us, so 100 is one 1 ms cycle. The vector's own length is passed as
  // the position count, which lets a test offer too few or too many.
  static bool Add(std::int32_t nTime, std::vector<double> pos, bool bAbs, std::int32_t* pnErr = nullptr) {
    return Ptm_AddItemPT(kCh, nTime, pos.data(), pos.size(), bAbs, pnErr);
  }
  static std::int32_t Status(std::int32_t* pnStarted = nullptr, std::int32_t* pnRemaining = nullptr) {
    return Ptm_GetRunStatus(kCh, pnStarted, pnRemaining);
  }
};

TEST_F(PtStreamTest, AOneMillisecondPointMovesEveryBoundAxisInOneCycle) {
  ASSERT_TRUE(Ptm_Begin(kCh, kAxes01, 0));
  EXPECT_EQ(Status(), PTM_STATUS_EMPTY);
  ASSERT_TRUE(Add(100, {3.0, -4.0}, true));
  MotFw_RunCycle();
  EXPECT_DOUBLE_EQ(g_motAxis[0].fCmdPos, 3.0);
  EXPECT_DOUBLE_EQ(g_motAxis[1].fCmdPos, -4.0);
  // The first tick already reaches the target, but the point counts as finished only from the tick
  // after it.
  MotFw_RunCycle();
  std::int32_t nStarted = -1;
  std::int32_t nRemaining = -1;
  EXPECT_EQ(Status(&nStarted, &nRemaining), PTM_STATUS_FINISHED);
  EXPECT_EQ(nStarted, 1);
  EXPECT_EQ(nRemaining, 0);
}

TEST_F(PtStreamTest, APointShorterThanHalfACycleIsSkippedAsDoneAndCounted) {
  ASSERT_TRUE(Ptm_Begin(kCh, kAxes01, 0));
  // 40 units are 0.4 ms, or 0.4 of a cycle, which rounds to zero cycles.
  ASSERT_TRUE(Add(40, {7.0, 7.0}, true));
  MotFw_RunCycle();
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0) << "nothing moves";
  std::int32_t nSeq = 0;
  std::int32_t nState = 0;
  ASSERT_TRUE(Ptm_GetRunStepInfo(kCh, &nSeq, &nState));
  EXPECT_EQ(nSeq, 1);
  EXPECT_EQ(nState, PT_STATE_DONE);
  std::int32_t nRemaining = -1;
  EXPECT_EQ(Status(nullptr, &nRemaining), PTM_STATUS_FINISHED) << "a skipped point leaves nothing to run";
  EXPECT_EQ(nRemaining, 0);
}

TEST_F(PtStreamTest, RelativePointsChainAndTheLastOneEndsExactly) {
  ASSERT_TRUE(Ptm_Begin(kCh, 0x1, 0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Add(1000, {5.0}, false));  // 10 ms each
  // Tick 15 falls inside the second point, which spans ticks 11 to 20; 35 ticks in all then
  // outlast the 30 of the three points.
  RunCycles(15);
  EXPECT_EQ(Status(), PTM_STATUS_RUNNING);
  RunCycles(20);
  EXPECT_DOUBLE_EQ(g_motAxis[0].fCmdPos, 15.0);
  EXPECT_EQ(Status(), PTM_STATUS_FINISHED);
}

TEST_F(PtStreamTest, HoldStopsTheAxesWhereTheyAreAndReleaseStartsTheNextPoint) {
  ASSERT_TRUE(Ptm_Begin(kCh, 0x1, 0));
  ASSERT_TRUE(Add(1000, {10.0}, true));
  ASSERT_TRUE(Add(1000, {20.0}, true));
  RunCycles(5);
  ASSERT_TRUE(Ptm_SetHold(kCh, 1));
  EXPECT_EQ(Status(), PTM_STATUS_HOLD);
  // The status shows the hold at once, but the position is sampled one tick later, when the hold
  // has taken effect on the axis.
  MotFw_RunCycle();
  const double fHeld = g_motAxis[0].fCmdPos;
  EXPECT_GT(fHeld, 0.0);
  EXPECT_LT(fHeld, 10.0);
  // Without the hold, 20 more ticks would finish both points.
  RunCycles(20);
  EXPECT_EQ(g_motAxis[0].fCmdPos, fHeld);
  ASSERT_TRUE(Ptm_SetHold(kCh, 0));
  RunCycles(15);
  EXPECT_DOUBLE_EQ(g_motAxis[0].fCmdPos, 20.0) << "the abandoned point counts as done, the next one runs";
}

TEST_F(PtStreamTest, TenMaskBitsBindTheEightLowestAxes) {
  // 0x3FF sets bits 0 to 9; axes 0 to 7 fill the channel's eight places, and bits 8 and 9 are left
  // out.
  ASSERT_TRUE(Ptm_Begin(kCh, 0x3FF, 0));
  EXPECT_EQ(Ptm_GetAxisCount(kCh), 8);
  EXPECT_EQ(g_ptmChannel[kCh].aPtmAxes[7], 7);
  EXPECT_EQ(g_motAxis[8].nPtmChannel, MOT_NO_CHANNEL);
  ASSERT_TRUE(Ptm_End(kCh));
  EXPECT_EQ(g_motAxis[0].nPtmChannel, MOT_NO_CHANNEL);
  EXPECT_EQ(Status(), PTM_STATUS_CLOSED);
}

TEST_F(PtStreamTest, PointsThatCannotRunAreRefusedWithoutBeingAdded) {
  ASSERT_TRUE(Ptm_Begin(kCh, kAxes01, 0));
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct TCase {
    const char* szWhat;
    std::int32_t nTime;
    std::vector<double> pos;
  } aCases[] = {
      {"negative time", -100, {1.0, 1.0}},
      {"not a number", 100, {kNaN, 1.0}},
      {"infinite", 100, {1.0, std::numeric_limits<double>::infinity()}},
      {"one position short", 100, {1.0}},
      {"one position too many", 100, {1.0, 1.0, 1.0}},
  };
  for (const TCase& c : aCases) {
    std::int32_t nErr = 0;
    EXPECT_FALSE(Add(c.nTime, c.pos, true, &nErr)) << c.szWhat;
    EXPECT_EQ(nErr, ERR_INVALID_ARG) << c.szWhat;
  }
  EXPECT_EQ(Ptm_GetItemCount(kCh), 0);
  std::int32_t nErr = 0;
  double p = 0.0;
  // PTM_CHANNELS is the first index past the table and fails as an invalid channel, while kCh + 1
  // is a valid index whose channel is closed.
  EXPECT_FALSE(Ptm_AddItemPT(PTM_CHANNELS, 100, &p, 1, true, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_PTM_CHANNEL);
  EXPECT_FALSE(Ptm_SetHold(kCh + 1, 1, &nErr));
  EXPECT_EQ(nErr, ERR_PTM_NOT_OPEN);
}

TEST_F(PtStreamTest, AFullQueueRefusesAndThePurgeFreesOnlyFinishedPoints) {
  ASSERT_TRUE(Ptm_Begin(kCh, 0x1, 0));
  for (int i = 0; i < PTM_QUEUE_MAX; ++i) ASSERT_TRUE(Add(100, {1.0}, false)) << i;
  std::int32_t nErr = 0;
  EXPECT_FALSE(Add(100, {1.0}, false, &nErr));
  EXPECT_EQ(nErr, ERR_PTM_QUEUE_FULL);
  // Each point lasts one cycle and is finished by the tick after its own, so ten ticks finish
  // points 1 to 9 and leave the tenth running, which the purge must keep.
  RunCycles(10);
  Ptm_PurgeDoneItems(kCh);
  EXPECT_EQ(Ptm_GetItemCount(kCh), PTM_QUEUE_MAX - 9) << "nine finished, one running";
}

}  // namespace
