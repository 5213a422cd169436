// Position compensation and the PID stage: the tables' worked examples,
// rounding, the bounds of both tables, sorting on enable, the zeroed grid,
// and the controller's positional form.
#include <gtest/gtest.h>

#include "firmware/ecat/AxisPid.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/PosComp.h"
#include "firmware/motion/MotAxis.h"

namespace {

// Drives the compensation tables and the controller of one axis through their public calls and
// compares results worked out by hand. Both kinds of table follow the same order: allocate or
// configure, fill, enable, then convert positions. All of it lives in per-axis globals, so the
// fixture restarts the emulation before each test and releases the tables afterwards. The
// controller test uses g_axisPid in the same way and clears it itself.
constexpr std::uint16_t kAxis = 0;
constexpr std::uint16_t kYAxis = 1;

class PosCompTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EcatNet_Init();
    MotFw_Reset();
  }
  void TearDown() override {
    Comp1D_Free(kAxis);
    Comp2D_Reset(kAxis);
    g_servoAxes[kAxis].bComp1DEnabled = 0;
  }
  // Enabling comes last because it sorts the entries. A failed ASSERT leaves only this helper, so
  // the calling test would still run on.
  static void Table(std::initializer_list<std::pair<double, double>> entries) {
    ASSERT_TRUE(Comp1D_Alloc(kAxis, static_cast<std::uint32_t>(entries.size())));
    std::uint32_t i = 0;
    for (const auto& [c, k] : entries) ASSERT_TRUE(Comp1D_SetEntry(kAxis, i++, c, k));
    ASSERT_TRUE(Comp1D_Enable(kAxis, true));
  }
};

TEST_F(PosCompTest, OneDimensionalTableInterpolatesAndContinuesItsEndsAsShifts) {
  Table({{0, 0}, {1000, 1010}, {2000, 2030}});
  // Between entries the result is linear: 1500 lies halfway from 1010 to 2030, giving 1520.
  // Outside the table the end entry's shift is kept, so 2500 gains the last entry's 30 and -100
  // the first one's 0.
  struct {
    std::int32_t in, fwd;
  } aFwd[] = {{500, 505}, {1500, 1520}, {-100, -100}, {2500, 2530}, {1000, 1010}};
  for (const auto& c : aFwd) EXPECT_EQ(Comp1D_Forward(kAxis, c.in), c.fwd) << c.in;
  EXPECT_EQ(Comp1D_Inverse(kAxis, 1010), 1000);
  EXPECT_EQ(Comp1D_Inverse(kAxis, 505), 500);
}

TEST_F(PosCompTest, InterpolatedHalvesRoundAwayFromZero) {
  Table({{0, 0}, {2, -5}});
  // Halfway gives -2.5, which must become -3; truncation or rounding upwards would give -2.
  EXPECT_EQ(Comp1D_Forward(kAxis, 1), -3);
  Comp1D_Free(kAxis);
  Table({{0, 0}, {2, 5}});
  EXPECT_EQ(Comp1D_Forward(kAxis, 1), 3);
}

// A table holds 2 to 10000 entries, so index 10000 is one past the last; a bad axis has an error
// code of its own.
TEST_F(PosCompTest, TableSizesAndIndexesAreBounded) {
  std::int32_t nErr = 0;
  EXPECT_FALSE(Comp1D_Alloc(kAxis, 1, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_INDEX);
  EXPECT_FALSE(Comp1D_Alloc(kAxis, 10001, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_INDEX);
  ASSERT_TRUE(Comp1D_Alloc(kAxis, 10000, &nErr));
  EXPECT_FALSE(Comp1D_SetEntry(kAxis, 10000, 1.0, 1.0, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_INDEX);
  EXPECT_FALSE(Comp1D_Alloc(64, 10, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_NOT_MAPPED);
}

TEST_F(PosCompTest, EnablingSortsTheTableAndEqualEntriesKeepTheirOrder) {
  ASSERT_TRUE(Comp1D_Alloc(kAxis, 4));
  // Two entries share the command 100 but differ in compensation, so a sort that swaps equal keys
  // is caught.
  const double aCmd[] = {300, 100, 100, 200};
  const double aComp[] = {303, 101, 102, 202};
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(Comp1D_SetEntry(kAxis, i, aCmd[i], aComp[i]));
  ASSERT_TRUE(Comp1D_Enable(kAxis, true));
  const double aWant[][2] = {{100, 101}, {100, 102}, {200, 202}, {300, 303}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    double c = 0;
    double k = 0;
    ASSERT_TRUE(Comp1D_GetEntry(kAxis, i, &c, &k));
    EXPECT_EQ(c, aWant[i][0]) << i;
    EXPECT_EQ(k, aWant[i][1]) << i;
  }
}

TEST_F(PosCompTest, GridSizeIsBoundedAndANewGridIsZero) {
  TComp2DConfig cfg{};
  cfg.fXPitch = 10.0f;
  cfg.fYPitch = 1.0f;
  cfg.nYAxis = kYAxis;
  cfg.nXCount = 500;
  // 401 rows of 500 columns make 200500 cells and are refused; 400 rows make 200000 and are
  // accepted.
  cfg.nYCount = 401;
  std::int32_t nErr = 0;
  EXPECT_FALSE(Comp2D_Configure(kAxis, &cfg, &nErr));
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  cfg.nYCount = 400;
  ASSERT_TRUE(Comp2D_Configure(kAxis, &cfg, &nErr));
  EXPECT_EQ(Comp2D_GetCell(kAxis, 399, 499), 0.0f);
  EXPECT_EQ(Comp2D_GetCell(kAxis, 123, 45), 0.0f);
  // A bad cell also reads as 0.0, the value of an unset one, so only nErr tells them apart.
  EXPECT_EQ(Comp2D_GetCell(kAxis, 400, 0, &nErr), 0.0f);
  EXPECT_EQ(nErr, ERR_INVALID_ARG);
  cfg.nYAxis = 64;
  EXPECT_FALSE(Comp2D_Configure(kAxis, &cfg, &nErr));
  EXPECT_EQ(nErr, ERR_AXIS_NOT_MAPPED);
}

TEST_F(PosCompTest, OneRowGridInterpolatesAlongTheAxis) {
  TComp2DConfig cfg{};
  cfg.fX0 = 0.0;
  cfg.fXPitch = 10.0f;
  cfg.nXCount = 3;
  cfg.nYAxis = kYAxis;
  // Places the only row at the Y axis's present command position, so just the X interpolation
  // shows in the results.
  cfg.fY0 = g_motAxis[kYAxis].fCmdPos;
  cfg.fYPitch = 1.0f;
  cfg.nYCount = 1;
  ASSERT_TRUE(Comp2D_Configure(kAxis, &cfg));
  for (std::uint32_t c = 0; c < 3; ++c) ASSERT_TRUE(Comp2D_SetCell(kAxis, 0, c, static_cast<float>(c)));
  ASSERT_TRUE(Comp2D_Enable(kAxis, true));
  // The cells add 0, 1 and 2 at X = 0, 10 and 20: 5 gains 0.5, and from 20 on the last cell's 2 is
  // held, so 35 becomes 37.
  struct {
    double in, out;
  } aCases[] = {{5.0, 5.5}, {25.0, 27.0}, {-5.0, -5.0}, {35.0, 37.0}, {30.0, 32.0}};
  for (const auto& c : aCases) EXPECT_DOUBLE_EQ(Comp2D_Forward(kAxis, c.in), c.out) << c.in;
}

TEST_F(PosCompTest, PositionalPidWithUnitGainOutputsTheErrorAndTheIntegralIsBounded) {
  ASSERT_TRUE(AxisPid_SetGains(kAxis, 1.0, 0.0, 0.0, PID_FORM_POSITIONAL));
  AxisPid_Update(kAxis, 1500.0, 1200.0);
  EXPECT_DOUBLE_EQ(g_axisPid[kAxis].fOut, 300.0);
  AxisPid_Update(kAxis, 100.0, 150.0);
  EXPECT_DOUBLE_EQ(g_axisPid[kAxis].fOut, -50.0);
  ASSERT_TRUE(AxisPid_SetGains(kAxis, 0.0, 1000.0, 0.0, PID_FORM_POSITIONAL));
  // Starts the integral from zero, so this single update with an error of 2000 has to reach the
  // limit by itself.
  g_axisPid[kAxis].fITerm = 0.0;
  AxisPid_Update(kAxis, 2000.0, 0.0);
  EXPECT_DOUBLE_EQ(g_axisPid[kAxis].fITerm, PID_INTEGRAL_LIMIT);
  g_axisPid[kAxis] = TAxisPid{};
}

}  // namespace
