// Speed change on a digital input: the input filter, the latch, and that the
// motion tick never changes a motion's velocity.
#include <gtest/gtest.h>

#include "firmware/ecat/PdoImage.h"
#include "firmware/motion/SdInput.h"
#include "firmware/motion_support.h"

namespace {

using mottest::kAxis;
using mottest::RunCycles;
using mottest::Trapezoid;

constexpr std::uint32_t kInput = (3u << 16) | 100u;  // bit 3 of input byte 100

class SdInputTest : public mottest::MotionTest {
 protected:
  void SetUp() override {
    MotionTest::SetUp();
    TSdCfg& c = g_axisSetup[kAxis].SdCfg;
    c.nSdInput = kInput;
    // A filter count of 2 means that the third equal sample in a row is accepted; the latch
    // reference is taken from the command position.
    c.nSdFlags = SDF_ENABLE | (SD_SRC_CMD_POS << SDF_SOURCE_SHIFT) | (2u << SDF_FILTER_SHIFT);
    c.fSdSpeed = 10.0;
    SetInput(false);
  }
  static void SetInput(bool bOn) {
    g_inPdoImage[100] = bOn ? static_cast<std::uint8_t>(g_inPdoImage[100] | 0x8) : static_cast<std::uint8_t>(g_inPdoImage[100] & ~0x8);
  }
  static void Step(int n) {
    for (int i = 0; i < n; ++i) SxSd_ProcInput(&g_motAxis[kAxis]);
  }
};

TEST_F(SdInputTest, WithFilterCountTwoAChangeMustLastThreeCycles) {
  SetInput(true);
  Step(2);
  SetInput(false);
  Step(1);
  EXPECT_EQ(SxSd_GetInputStatus(kAxis), 0) << "two cycles are ignored";
  // The one cycle off restarted the count. Had it carried over, these two would make four and the
  // input would already read as on.
  SetInput(true);
  Step(2);
  EXPECT_EQ(SxSd_GetInputStatus(kAxis), 0);
  Step(1);
  EXPECT_EQ(SxSd_GetInputStatus(kAxis), 1);
}

TEST_F(SdInputTest, OnlyAProfileMoveLatchesAndWithoutKeepTheLatchDropsWithTheInput) {
  SetInput(true);
  Step(3);
  EXPECT_EQ(g_motAxis[kAxis].nMotFlags & MAF_SD_LATCHED, 0u) << "an idle axis never latches";
  g_motAxis[kAxis].nMotType = MOT_TYPE_PROFILE;
  g_motAxis[kAxis].fCmdPos = 12.5;
  // The input passed the filter while the axis was idle, so one step is enough to latch.
  Step(1);
  EXPECT_NE(g_motAxis[kAxis].nMotFlags & MAF_SD_LATCHED, 0u);
  EXPECT_EQ(g_motAxis[kAxis].fSdLatchRef, 12.5);
  SetInput(false);
  // Switching off is filtered as well: the third off sample clears the input and, without keep,
  // the latch with it.
  Step(3);
  EXPECT_EQ(g_motAxis[kAxis].nMotFlags & MAF_SD_LATCHED, 0u);
  g_motAxis[kAxis].nMotType = MOT_TYPE_IDLE;
}

TEST_F(SdInputTest, TheTickNeverChangesTheVelocityOfAMotion) {
  const TSpdPatt p = Trapezoid(1000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 500.0, false));
  SetInput(true);
  // The ramp takes 1000 / 100000 = 10 ms, so after 100 ms the axis cruises about 95 units into the
  // 500, and a change to fSdSpeed (10) would show.
  RunCycles(100);
  EXPECT_EQ(SxSd_GetInputStatus(kAxis), 1);
  EXPECT_NE(g_motAxis[kAxis].nMotFlags & MAF_SD_LATCHED, 0u);
  EXPECT_EQ(g_motAxis[kAxis].nMotFlags & MAF_SD_CHANGED, 0u);
  EXPECT_NEAR(g_motAxis[kAxis].fCmdVel, 1000.0, 1e-6);
}

TEST_F(SdInputTest, TheSpeedStageAppliesTheWorkingVelocityOnceTheOffsetIsPassed) {
  g_axisSetup[kAxis].SdCfg.fSdOffset = 50.0;
  const TSpdPatt p = Trapezoid(1000.0, 100000.0, 100000.0);
  ASSERT_TRUE(Sx_MoveStart(kAxis, &p, 500.0, false));
  SetInput(true);
  RunCycles(20);
  ASSERT_NE(g_motAxis[kAxis].nMotFlags & MAF_SD_LATCHED, 0u);
  // After 20 ms the axis has gone about 5 + 10 = 15 units. At 80 ms it has gone about 75, past the
  // offset of 50 even when counted from a latch a few cycles after the start.
  SxSd_ProcSpeed(kAxis);
  EXPECT_EQ(g_motAxis[kAxis].nMotFlags & MAF_SD_CHANGED, 0u) << "50 units have not passed yet";
  RunCycles(60);
  SxSd_ProcSpeed(kAxis);
  EXPECT_NE(g_motAxis[kAxis].nMotFlags & MAF_SD_CHANGED, 0u);
}

TEST_F(SdInputTest, GroupsOutsideTheTableReportNoInput) { EXPECT_EQ(IxSd_GetInputStatus(40), 0); }

}  // namespace
