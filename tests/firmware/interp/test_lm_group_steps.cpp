// Group lines as list-motion steps: a line start of a group over bound axes
// is queued, runs when the channel runs, and the next line follows; a queued
// line freed with its channel's queue leaves nothing behind.
#include <gtest/gtest.h>

#include "firmware/interp/IxLineArc.h"
#include "firmware/motion/ListMotion.h"
#include "ix_support.h"

using namespace ixtest;

namespace {

constexpr std::uint8_t kCh = 5;

class LmGroupStepTest : public IxTest {
 protected:
  void SetUp() override {
    IxTest::SetUp();
    Map({0, 1});
    FastPattern(100.0);
    ASSERT_TRUE(Lm_Begin(kCh, 0x3, 0));
  }
  void TearDown() override {
    Lm_ResetAll();
    IxTest::TearDown();
  }
  // Runs the tick until the channel has no open step left.
  static void RunChannel() {
    for (int i = 0; i < kMaxCycles && Lm_FirstOpenItem(kCh) != nullptr; ++i) {
      MotFw_RunCycle();
      Ix_FlushReleasedItems(kGroup);
    }
  }
};

TEST_F(LmGroupStepTest, QueuedLinesRunOneAfterAnotherWhenTheChannelRuns) {
  const double d[] = {10.0, 5.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  EXPECT_EQ(Lm_GetRemStepCount(kCh), 2);
  MotFw_RunCycle();
  EXPECT_FALSE(Ix_IsActive(kGroup)) << "a begun channel starts nothing";
  ASSERT_TRUE(Lm_Run(kCh));
  RunChannel();
  EXPECT_NEAR(g_motAxis[0].fCmdPos, 20.0, 1e-9);
  EXPECT_NEAR(g_motAxis[1].fCmdPos, 10.0, 1e-9);
  std::uint32_t nSeq = 0;
  std::int32_t nState = 0;
  ASSERT_TRUE(Lm_GetRunStepInfo(kCh, &nSeq, nullptr, &nState));
  EXPECT_EQ(nSeq, 2u);
  EXPECT_EQ(nState, LM_ITEM_DONE);
}

TEST_F(LmGroupStepTest, AQueuedLineFreedWithTheQueueLeavesTheGroupIdle) {
  const double d[] = {10.0, 5.0};
  ASSERT_TRUE(Ix_LineStart(kGroup, d, false));
  ASSERT_TRUE(Lm_ClearQueue(kCh));
  ASSERT_TRUE(Lm_Run(kCh));
  for (int i = 0; i < 20; ++i) MotFw_RunCycle();
  EXPECT_FALSE(Ix_IsActive(kGroup));
  EXPECT_EQ(g_motAxis[0].fCmdPos, 0.0);
}

}  // namespace
