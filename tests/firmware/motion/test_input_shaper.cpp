// The input shaper: the impulse responses of its three types, the set-ups it
// refuses, a delay line that holds offsets beyond its first size, and the
// in-position settings that enabling saves and disabling restores.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "firmware/ecat/EcatNet.h"
#include "firmware/motion/InputShaper.h"
#include "firmware/motion_support.h"

namespace {

using mottest::kAxis;

class InputShaperTest : public mottest::MotionTest {
 protected:
  void TearDown() override {
    // Disabling frees the delay line and puts back the in-position settings, so it comes before
    // the base class tears down the rest.
    Zvis_SetEnable(kAxis, 0);
    MotionTest::TearDown();
  }
  // The outputs of n steps of a unit step input after priming at 0.
  static std::vector<double> StepResponse(std::size_t n) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) {
      Zvis_Step(kAxis, 1.0);
      v.push_back(g_zvisShaper[kAxis].fOutput);
    }
    return v;
  }
};

// At 50 Hz half a period is 10 ms, or 10 cycles. Without damping both impulses weigh 0.5, so v[0]
// to v[9] carry the first one alone and v[10] is the first output with both.
TEST_F(InputShaperTest, FiftyHertzUndampedZvGivesHalfForTenCyclesThenOne) {
  ASSERT_TRUE(Zvis_Setup(kAxis, 50.0, 0.0, ZVIS_TYPE_ZV));
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 1));
  const TZvisShaper& z = g_zvisShaper[kAxis];
  EXPECT_DOUBLE_EQ(z.fAmp[0], 0.5);
  EXPECT_DOUBLE_EQ(z.fAmp[1], 0.5);
  EXPECT_EQ(z.nDelayMs, 10);
  const std::vector<double> v = StepResponse(15);
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(v[i], 0.5) << i;
  for (int i = 10; i < 15; ++i) EXPECT_DOUBLE_EQ(v[i], 1.0) << i;
}

TEST_F(InputShaperTest, ZvddImpulsesLandHalfAPeriodApart) {
  ASSERT_TRUE(Zvis_Setup(kAxis, 1.0, 0.0, ZVIS_TYPE_ZVDD));
  const TZvisShaper& z = g_zvisShaper[kAxis];
  EXPECT_EQ(z.nDelayMs, 1500);
  EXPECT_EQ(Zvis_OffsetCycles(z, 1), 500);
  EXPECT_EQ(Zvis_OffsetCycles(z, 2), 1000);
  EXPECT_EQ(Zvis_OffsetCycles(z, 3), 1500);
}

TEST_F(InputShaperTest, FrequencyIsClampedAndImpossibleSetUpsAreRefused) {
  ASSERT_TRUE(Zvis_Setup(kAxis, 0.5, 0.0, ZVIS_TYPE_ZV));
  EXPECT_EQ(g_zvisShaper[kAxis].fFreq, 1.0);
  ASSERT_TRUE(Zvis_Setup(kAxis, 150.0, 0.2, ZVIS_TYPE_ZVD));
  EXPECT_EQ(g_zvisShaper[kAxis].fFreq, 100.0);
  // Kept to show that a refused set-up leaves the accepted one in force.
  const TZvisShaper before = g_zvisShaper[kAxis];
  // The damped period contains sqrt(1 - zeta²), which is 0 at 1.0 and has no real value at 1.5, so
  // no impulse spacing exists.
  for (double zeta : {1.0, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(Zvis_Setup(kAxis, 10.0, zeta, ZVIS_TYPE_ZV)) << zeta;
  }
  // Infinity is refused, not clamped to 100 like 150.0 above.
  EXPECT_FALSE(Zvis_Setup(kAxis, std::numeric_limits<double>::infinity(), 0.0, ZVIS_TYPE_ZV));
  EXPECT_EQ(g_zvisShaper[kAxis].fFreq, before.fFreq);
  EXPECT_EQ(g_zvisShaper[kAxis].nType, before.nType);
  EXPECT_EQ(g_zvisShaper[kAxis].fDamping, before.fDamping);
}

TEST_F(InputShaperTest, AnUnknownTypeKeepsThePreviousTypeAndTheOutputFollowsTheInput) {
  ASSERT_TRUE(Zvis_Setup(kAxis, 50.0, 0.0, ZVIS_TYPE_ZVD));
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 1));
  ASSERT_TRUE(Zvis_Setup(kAxis, 50.0, 0.0, 7));
  EXPECT_EQ(g_zvisShaper[kAxis].nType, ZVIS_TYPE_ZVD);
  // Fills the line with 0 again, so the step below starts from a known past.
  ASSERT_TRUE(Zvis_Reprime(kAxis, 0.0));
  // The last ZVD impulse comes one period, 20 cycles, after the first, so 40 steps are well past
  // it.
  const std::vector<double> v = StepResponse(40);
  EXPECT_DOUBLE_EQ(v.back(), 1.0) << "a constant input comes out unchanged";
}

TEST_F(InputShaperTest, OffsetsBeyondTheFirstLineSizeGrowTheLineInsteadOfWrapping) {
  g_sysConfig.CycleTimeUs = 100;  // 1.5 s is 15000 cycles
  ASSERT_TRUE(Zvis_Setup(kAxis, 1.0, 0.0, ZVIS_TYPE_ZVDD));
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 1));
  const TZvisShaper& z = g_zvisShaper[kAxis];
  // The newest sample and the one 15000 cycles back must be held together, which takes at least
  // 15001 slots.
  EXPECT_GT(z.nRingLen, 15000u);
  const std::vector<double> v = StepResponse(15001);
  // Undamped ZVDD weights are 1, 3, 3 and 1 eighths. The last eighth arrives at v[15000], so until
  // then the output stays at 0.875.
  EXPECT_DOUBLE_EQ(v[14998], 1.0 - 0.125) << "the last impulse is still to come";
  EXPECT_DOUBLE_EQ(v[15000], 1.0);
  // The cycle time is global, and the other tests count in cycles of 1 ms.
  g_sysConfig.CycleTimeUs = 1000;
}

TEST_F(InputShaperTest, EnableSavesTheInPositionSettingsAndDisableRestoresThem) {
  TAxisSetup& s = g_axisSetup[kAxis];
  s.fInPosWidth = 7.0;
  const std::uint32_t nProp = s.nMioProp | MIO_INPOS_WIDTH_PULSES;
  s.nMioProp = nProp;
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 1));
  EXPECT_NE(s.nMioProp & MIO_INPOS_POS_ERROR, 0u);
  EXPECT_EQ(s.nMioProp & MIO_INPOS_WIDTH_PULSES, 0u);
  EXPECT_EQ(s.fInPosWidth, ZVIS_INPOS_WIDTH);
  // Saving again here would overwrite the caller's settings with the shaper's own, and the disable
  // below would then restore the wrong ones.
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 1));  // a second enable changes nothing
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 0));
  EXPECT_EQ(s.nMioProp, nProp);
  EXPECT_EQ(s.fInPosWidth, 7.0);
  EXPECT_EQ(g_zvisShaper[kAxis].pRing, nullptr);
}

TEST_F(InputShaperTest, TheIndexRunsThroughTheLineAndBackToZero) {
  ASSERT_TRUE(Zvis_SetEnable(kAxis, 1));
  TZvisShaper& z = g_zvisShaper[kAxis];
  const std::uint32_t nStart = z.nIndex;
  for (std::uint32_t i = 0; i < z.nRingLen; ++i) Zvis_Step(kAxis, 0.0);
  EXPECT_EQ(z.nIndex, nStart);
  // Set to the last slot by hand so that a single step has to wrap.
  z.nIndex = z.nRingLen - 1;
  Zvis_Step(kAxis, 0.0);
  EXPECT_EQ(z.nIndex, 0u);
}

}  // namespace
