// Helpers for the interpolation engine tests: a fixture that starts the
// emulated network, the motion firmware and the interpolation engine afresh,
// and a runner that drives the real motion tick and records the members'
// command positions every cycle.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "firmware/ecat/EcatNet.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/ProfSect.h"
#include "firmware/motion/SpdPatt.h"

namespace ixtest {

// The default network maps axes 0, 1 and 2.
constexpr std::uint16_t kGroup = 3;
constexpr int kMaxCycles = 200000;

struct TSample {
  double x;
  double y;
};

class IxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EcatNet_Init();
    Ix_InstallHooks();
    MotFw_Reset();
  }
  void TearDown() override {
    Ix_ResetAll();
    for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) {
      ProfSectList_Clear(&g_motAxis[a].OwnMotSeg.ProfSects);
      ProfSectList_Clear(&g_motAxis[a].SpareMotSeg.ProfSects);
    }
  }
  static void Map(std::initializer_list<std::uint8_t> axes, std::uint16_t g = kGroup) {
    std::vector<std::uint8_t> v(axes);
    std::int32_t nErr = 0;
    ASSERT_TRUE(Ix_MapAxes(g, static_cast<std::uint8_t>(v.size()), v.data(), &nErr)) << nErr;
  }
  // A group pattern of the working velocity without ramps.
  static void FastPattern(double fWork, std::uint16_t g = kGroup, double fAcc = 1e9) {
    TSpdPatt p{};
    p.fWorkSpd = fWork;
    p.fAcc = fAcc;
    p.fDec = fAcc;
    p.nPattFlags = PROF_MODE_NONE;
    ASSERT_TRUE(Ix_SetSpeedPatt(g, IX_SPEED_VECTOR, &p));
  }
  static void PlaceAxis(std::uint16_t a, double fPos) {
    TMotAxis& x = g_motAxis[a];
    x.fCmdPos = fPos;
    x.fPrevPos = fPos;
    x.fLogicalPos = fPos;
  }
  // Runs cycles until the group is idle; the samples of axes (ax, ay) every
  // cycle the group was active at the cycle's start.
  static std::vector<TSample> RunToEnd(std::uint16_t ax = 0, std::uint16_t ay = 1, std::uint16_t g = kGroup) {
    std::vector<TSample> v;
    for (int i = 0; i < kMaxCycles && Ix_IsActive(g); ++i) {
      MotFw_RunCycle();
      v.push_back({g_motAxis[ax].fCmdPos, g_motAxis[ay].fCmdPos});
      Ix_FlushReleasedItems(g);
    }
    return v;
  }
};

}  // namespace ixtest
