// List motion through the real motion tick: queued axis moves run one after
// another without a gap, a channel pauses and resumes, the queue is bounded,
// delay steps, the speed ratio and its bounds, and the deceleration of a
// stopping channel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PdoImage.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion_support.h"

namespace {


using mottest::kAxis;
using mottest::RunCycles;
using mottest::Trapezoid;

// Channel 3 is begun but not running, with kAxis bound to it. Moves started on that axis therefore
// join the channel's queue and wait for Lm_Run.
class ListMotionTest : public mottest::MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    ASSERT_TRUE(Lm_Begin(kCh, 1u << kAxis, 0));
  }
  void TearDown() override {
    Lm_ResetAll();
    MotionTest::TearDown();
  }
  static bool Queue(double fDist, const TSpdPatt& p = Trapezoid(1000.0, 10000.0, 10000.0)) {
    return Sx_MoveStart(kAxis, &p, fDist, false);
  }
  // The new item belongs to the caller until Lm_AddCmdItem accepts it; after a refusal, as with a
  // full queue, it must be freed here or it would leak.
  static bool AddDelay(std::int32_t nMs, std::int32_t* pnErr = nullptr) {
    TLmCmdItem* pItem = Lm_NewCmdItem(kCh, LM_ITEM_DELAY, pnErr);
    if (pItem == nullptr) return false;
    // The cast is valid only because the item was requested as LM_ITEM_DELAY.
    reinterpret_cast<TLmDelayItem*>(pItem)->nDelayMs = nMs;
    if (Lm_AddCmdItem(kCh, pItem, pnErr)) return true;
    Lm_FreeCmdItem(pItem);
    return false;
  }
  static void AddOutput(std::uint32_t nAddr, std::uint8_t nValue, std::int32_t nPulseMs) {
    TLmCmdItem* pItem = Lm_NewCmdItem(kCh, LM_ITEM_PUT_DO);
    ASSERT_NE(pItem, nullptr);
    auto* pStep = reinterpret_cast<TLmPutDoItem*>(pItem);
    pStep->nOutAddr = nAddr;
    pStep->nValue = nValue;
    pStep->nPulseMs = nPulseMs;
    ASSERT_TRUE(Lm_AddCmdItem(kCh, pItem));
  }
  static constexpr std::uint8_t kCh = 3;
};

TEST_F(ListMotionTest, TwoQueuedMovesEndAtTwentyAndTheSecondStartsInTheCycleTheFirstEnds) {
  ASSERT_TRUE(Queue(10.0));
  ASSERT_TRUE(Queue(10.0));
  EXPECT_EQ(Lm_GetRemStepCount(kCh), 2);
  RunCycles(20);
  EXPECT_EQ(Axis().fCmdPos, 0.0) << "a begun channel runs nothing";
  ASSERT_TRUE(Lm_Run(kCh));
  // Holds the position before the first tick, so that every later entry has a predecessor to
  // compare with.
  std::vector<double> aPos{Axis().fCmdPos};
  // Goes on while a step remains or the axis still moves. Ten units are too short to reach 1000
  // units/s, so each move takes about 2 · sqrt(10 / 10000) s, or 63 cycles; 2000 only bounds a
  // channel that stalls.
  for (int i = 0; i < 2000 && Lm_GetRemStepCount(kCh) + (Axis().nMotType != MOT_TYPE_IDLE ? 1 : 0) > 0; ++i) {
    MotFw_RunCycle();
    aPos.push_back(Axis().fCmdPos);
  }
  MotFw_RunCycle();  // the executor marks the last step done in the next cycle
  aPos.push_back(Axis().fCmdPos);
  EXPECT_NEAR(Axis().fCmdPos, 20.0, 1e-9);
  // From the first step on, no cycle stands still until the end: the second
  // move begins in the cycle after the first one's last step.
  std::size_t first = 1;
  while (first < aPos.size() && aPos[first] == aPos[first - 1]) ++first;
  // Trims the standing cycles at the end, as the loop above does at the start. What is left must
  // rise in every cycle, so even one cycle of standstill between the moves fails the test.
  std::size_t last = aPos.size() - 1;
  while (last > first && aPos[last] == aPos[last - 1]) --last;
  for (std::size_t i = first; i <= last; ++i) EXPECT_GT(aPos[i], aPos[i - 1]) << "cycle " << i;
  std::uint32_t nSeq = 0;
  std::int32_t nId = -1;
  std::int32_t nState = -1;
  ASSERT_TRUE(Lm_GetRunStepInfo(kCh, &nSeq, &nId, &nState));
  EXPECT_EQ(nSeq, 2u);
  EXPECT_EQ(nState, LM_ITEM_DONE);
}

TEST_F(ListMotionTest, StopWithoutDecelerationPausesAndRunResumesWhereItStopped) {
  ASSERT_TRUE(Queue(100.0));
  ASSERT_TRUE(Lm_Run(kCh));
  // After 60 ms at 10000 units/s² the axis is near 18 units, clearly inside the move.
  RunCycles(60);
  const double fMid = Axis().fCmdPos;
  ASSERT_GT(fMid, 0.0);
  ASSERT_LT(fMid, 100.0);
  // With a deceleration time of 0 the channel is back in the begun state at once and keeps the
  // unfinished step, which the next Lm_Run continues.
  ASSERT_TRUE(Lm_Stop(kCh, false, 0));
  EXPECT_EQ(Lm_GetRunState(kCh), LM_STATE_BEGUN);
  RunCycles(50);
  EXPECT_EQ(Axis().fCmdPos, fMid) << "a paused channel holds its axes";
  ASSERT_TRUE(Lm_Run(kCh));
  RunCycles(500);
  EXPECT_NEAR(Axis().fCmdPos, 100.0, 1e-9);
}

TEST_F(ListMotionTest, StopWithDecelerationTimeEndsTheStepShortAndPauses) {
  ASSERT_TRUE(Queue(-1000.0));
  ASSERT_TRUE(Lm_Run(kCh));
  // The ramp ends after 100 cycles, so by now the speed is constant and about 250 of the 1000
  // units are done.
  RunCycles(300);  // at 1000 units/s in the negative direction
  ASSERT_NEAR(Axis().fCmdVel, -1000.0, 1e-6);
  ASSERT_TRUE(Lm_Stop(kCh, false, 100));
  EXPECT_EQ(Lm_GetRunState(kCh), LM_STATE_STOPPING);
  // Taken before the next tick, so the difference below is the stopping distance alone.
  const double fAtStop = Axis().fCmdPos;
  RunCycles(400);
  EXPECT_EQ(Lm_GetRunState(kCh), LM_STATE_BEGUN);
  // 1000 units/s over 100 ms: about 50 units, far short of the target.
  EXPECT_NEAR(Axis().fCmdPos - fAtStop, -50.0, 5.0);
  EXPECT_EQ(Axis().nMotType, MOT_TYPE_IDLE);
}

TEST_F(ListMotionTest, TheThousandAndFirstStepIsRefusedAndAClearedQueueTakesStepsAgain) {
  // The channel is not running, so no step is used up while the queue fills.
  for (int i = 0; i < LM_QUEUE_MAX; ++i) ASSERT_TRUE(AddDelay(1)) << i;
  std::int32_t nErr = 0;
  EXPECT_FALSE(AddDelay(1, &nErr));
  EXPECT_EQ(nErr, ERR_LM_QUEUE_FULL);
  ASSERT_TRUE(Lm_ClearQueue(kCh));
  EXPECT_EQ(Lm_GetRunState(kCh), LM_STATE_BEGUN) << "the clear keeps the channel state";
  ASSERT_TRUE(AddDelay(1));
  // The accepted steps had numbers 1 to 1000. The refused one used none, and the clear does not
  // start the count again.
  const TLmCmdItem* pLast = static_cast<const TLmCmdItem*>(g_lmChannel[kCh].ItemList.pTail->pData);
  EXPECT_EQ(pLast->nItemSeq, 1001u) << "sequence numbers continue";
}

TEST_F(ListMotionTest, AZeroDelayCompletesInTheCycleItIsReached) {
  ASSERT_TRUE(AddDelay(0));
  ASSERT_TRUE(Queue(10.0));
  ASSERT_TRUE(Lm_Run(kCh));
  // One tick has to finish the delay and also take the first step of the move.
  MotFw_RunCycle();
  EXPECT_GT(Axis().fCmdPos, 0.0) << "the move behind the delay started in the same cycle";
}

// A step with 0x8000 in its address is finished by writing the bit. One without it also writes its
// bit, but then posts a request and holds the channel until the host answers.
TEST_F(ListMotionTest, OutputStepsWriteLocallyOrWaitForTheHostToAcknowledge) {
  constexpr std::uint32_t kLocal = (1u << 16) | 0x8000u | 10u;  // area 2, byte 10, bit 1
  constexpr std::uint32_t kHost = (2u << 16) | 11u;             // area 0, byte 11, bit 2
  Lm_ClearDoRequest();
  g_outPdoImage[10] = 0;
  g_outPdoImage[11] = 0;
  AddOutput(kLocal, 1, 0);
  AddOutput(kHost, 1, 0);
  ASSERT_TRUE(Lm_Run(kCh));
  // Both steps are reached in this one tick, since the local one completes at once.
  MotFw_RunCycle();
  EXPECT_EQ(g_outPdoImage[10], 0x2);
  EXPECT_EQ(g_outPdoImage[11], 0x4) << "written before the request is answered";
  EXPECT_EQ(g_lmDoReqPending, 1);
  EXPECT_EQ(g_lmDoReqAddr, kHost);
  RunCycles(5);
  EXPECT_EQ(Lm_GetRemStepCount(kCh), 1) << "no acknowledge, no progress";
  // The test plays the host here; the next tick sees the answer, completes the step and withdraws
  // the request.
  g_lmDoReqAck = 1;
  MotFw_RunCycle();
  EXPECT_EQ(Lm_GetRemStepCount(kCh), 0);
  EXPECT_EQ(g_lmDoReqPending, 0);
}

TEST_F(ListMotionTest, AStepWhoseAxisIsGoneIsDroppedAndItsSectionsGoWithTheQueue) {
  // The pool is shared, so the test compares with its level before the move instead of with 0.
  const std::uint32_t nBefore = ProfSect_PoolInUse();
  ASSERT_TRUE(Queue(10.0));
  ASSERT_GT(ProfSect_PoolInUse(), nBefore);
  // Taken off the map after queueing, so the step is accepted first and finds its axis gone only
  // when it is due.
  g_servoAxes[kAxis].nAxisFlags &= ~AXF_MAPPED;
  ASSERT_TRUE(Lm_Run(kCh));
  // The tick drops the step but leaves its profile sections allocated; they return to the pool
  // with Lm_ClearQueue, outside the cycle.
  MotFw_RunCycle();
  EXPECT_EQ(Lm_FirstOpenItem(kCh), nullptr);
  EXPECT_GT(ProfSect_PoolInUse(), nBefore) << "the cycle frees nothing";
  ASSERT_TRUE(Lm_ClearQueue(kCh));
  EXPECT_EQ(ProfSect_PoolInUse(), nBefore);
  g_servoAxes[kAxis].nAxisFlags |= AXF_MAPPED;
}

TEST_F(ListMotionTest, SpeedRatioMustBePositiveAndFinite) {
  // A check for f <= 0 alone would accept NaN, for which every such comparison is false.
  for (float f : {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::int32_t nErr = 0;
    EXPECT_FALSE(Lm_SetSpeedRatio(kCh, f, &nErr)) << f;
    EXPECT_EQ(nErr, ERR_INVALID_ARG) << f;
  }
  EXPECT_EQ(g_lmChannel[kCh].fLmSpeedRatio, 1.0f);
  std::int32_t nErr = 0;
  // LM_CHANNELS is the first number past the valid channels.
  EXPECT_FALSE(Lm_SetSpeedRatio(LM_CHANNELS, 0.5f, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_LM_CHANNEL);
}

TEST_F(ListMotionTest, HalfSpeedRatioRunsATrapezoidAtHalfVelocityOverTheSameDistance) {
  ASSERT_TRUE(Lm_SetSpeedRatio(kCh, 0.5f));
  // Long enough to reach full speed: at ratio 1 the two ramps take 50 units each and leave 100 at
  // 1000 units/s. The peak of 500 thus comes from the ratio and not from a short move.
  ASSERT_TRUE(Queue(200.0));
  ASSERT_TRUE(Lm_Run(kCh));
  double fMaxVel = 0.0;
  // The first two passes run regardless, because the axis is still idle until the channel has
  // started its step.
  for (int i = 0; i < 3000 && (i < 2 || Axis().nMotType != MOT_TYPE_IDLE); ++i) {
    MotFw_RunCycle();
    fMaxVel = std::max(fMaxVel, std::fabs(Axis().fCmdVel));
  }
  EXPECT_NEAR(Axis().fCmdPos, 200.0, 1e-6);
  EXPECT_NEAR(fMaxVel, 500.0, 5.0);
}

// Ending a channel empties its queue and releases its axes, after which Lm_Run is refused until a
// new Lm_Begin.
TEST_F(ListMotionTest, EndUnbindsTheAxesAndRunNeedsABegunChannel) {
  ASSERT_TRUE(Queue(10.0));
  ASSERT_TRUE(Lm_End(kCh));
  EXPECT_EQ(Axis().nLmChannel, MOT_NO_CHANNEL);
  EXPECT_EQ(List_GetCount(&g_lmChannel[kCh].ItemList), 0);
  std::int32_t nErr = 0;
  EXPECT_FALSE(Lm_Run(kCh, &nErr));
  EXPECT_EQ(nErr, ERR_LM_NOT_BEGUN);
  EXPECT_FALSE(Lm_Begin(LM_CHANNELS, 1, 0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_LM_CHANNEL);
}

}  // namespace
