// Cost of one whole emulated cycle with 64 mapped axes moving: the output
// copy, the motion tick (with the guards and the status views) and the publish
// step that writes the 64 axis status records into the device's input image.
// Reported as nanoseconds per cycle and as the share of the 1 ms period.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "firmware/cmd/FirmwareEmul.h"
#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "record/MasterDevice.h"

namespace {

constexpr double kPeriodNs = 1e6;

// All 64 axes mapped (the default network maps three; the rest are marked so
// that the tick and the publish step treat them as drives of their own), each
// in a positioning move long enough never to end while measured.
void StartSixtyFourMoves() {
  MasterDevices_Construct();
  EcatNet_Init();
  for (int a = 0; a < MOT_MAX_AXES; ++a) g_servoAxes[a].nAxisFlags |= AXF_MAPPED;
  MotFw_Reset();
  for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) {
    TSpdPatt p = g_axisSetup[a].DefSpdPatt;
    Sx_MoveStart(a, &p, (a % 2 == 0) ? 1e9 : -1e9, false);
  }
}

void BM_EmulatedCycleSixtyFourMovingAxes(benchmark::State& state) {
  StartSixtyFourMoves();
  std::int64_t nNs = 0;
  std::int64_t nCycles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Pdo_CopyOutFromDevice();
    MotFw_Cycle();
    Pdo_PublishInToDevice();
    nNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    ++nCycles;
    benchmark::DoNotOptimize(g_masterDevices[0].aInImage[0][4]);
  }
  const double fNsPerCycle = nCycles > 0 ? static_cast<double>(nNs) / static_cast<double>(nCycles) : 0.0;
  state.counters["ns_per_cycle"] = fNsPerCycle;
  state.counters["period_share_pct"] = 100.0 * fNsPerCycle / kPeriodNs;
  state.counters["axes"] = MOT_MAX_AXES;
  MotFw_Reset();
}
BENCHMARK(BM_EmulatedCycleSixtyFourMovingAxes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
