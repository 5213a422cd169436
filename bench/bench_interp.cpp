// Cost of one motion tick with all 32 interpolation groups running: groups
// 0 to 15 on arcs, groups 16 to 31 on spline tables, two axes each (the 64
// axes). The tick, single-axis passes included, must stay well within one
// 1 ms cycle (target: under 5 %, 50 us).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/interp/IxGroup.h"
#include "firmware/interp/IxLineArc.h"
#include "firmware/interp/IxSpline.h"
#include "firmware/motion/MotAxis.h"

namespace {

constexpr int kArcGroups = IX_GROUPS / 2;
constexpr std::uint32_t kSplinePoints = 50;
// Slow enough that no path ends while measured.
constexpr double kRunSpeed = 1.0;
constexpr double kBuildSpeed = 1000.0;

void SetSpeed(std::uint16_t g, double fWork) {
  TSpdPatt p = g_ixGroups[g].SpdPatt;
  p.fWorkSpd = fWork;
  p.fAcc = p.fDec = fWork * 10.0;
  Ix_SetSpeedPatt(g, IX_SPEED_VECTOR, &p);
}

void StartArc(std::uint16_t g) {
  SetSpeed(g, kRunSpeed);
  Ix_ArcAngStart(g, g_motAxis[g_ixGroups[g].pAxisMap[0].nAxis].fLogicalPos + 10.0,
                 g_motAxis[g_ixGroups[g].pAxisMap[1].nAxis].fLogicalPos, 100000.0);
}

void StartSpline(std::uint16_t g) {
  SetSpeed(g, kBuildSpeed);
  TIxSplineTable* t = Ix_SplineAddTable(g, kSplinePoints, false);
  if (t == nullptr) return;
  for (std::uint32_t k = 0; k < kSplinePoints; ++k) {
    const double v[] = {100.0 * k, 50.0 * std::sin(0.7 * k)};
    Ix_SplineSetPoint(g, t, k, v, 2);
  }
  t->nFlags &= ~SPLF_SCAN_MASK;  // a plain profile: no slow-down points
  Ix_SplineBuild(g, t);
  SetSpeed(g, kRunSpeed);
  Ix_SplineStart(g, t, false);
}

void StartAllGroups() {
  EcatNet_Init();
  for (int a = 0; a < MOT_MAX_AXES; ++a) g_servoAxes[a].nAxisFlags |= AXF_MAPPED;
  Ix_InstallHooks();
  MotFw_Reset();
  for (std::uint16_t g = 0; g < IX_GROUPS; ++g) {
    const std::uint8_t axes[] = {static_cast<std::uint8_t>(2 * g), static_cast<std::uint8_t>(2 * g + 1)};
    Ix_MapAxes(g, 2, axes);
    if (g < kArcGroups) {
      StartArc(g);
    } else {
      StartSpline(g);
    }
  }
}

void BM_TickThirtyTwoGroupsOnArcsAndSplines(benchmark::State& state) {
  StartAllGroups();
  int nActive = 0;
  for (std::uint16_t g = 0; g < IX_GROUPS; ++g) nActive += Ix_IsActive(g) ? 1 : 0;
  for (auto _ : state) {
    MotFw_RunCycle();
    benchmark::DoNotOptimize(g_motAxis[63].fCmdPos);
  }
  state.counters["groups"] = nActive;
  MotFw_Reset();
}
BENCHMARK(BM_TickThirtyTwoGroupsOnArcsAndSplines)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
