// Cost of one motion tick with every one of the 64 axes moving: the tick must
// finish well within one cycle (1 ms by default). Also the planning of one
// positioning move, which the move commands pay on their thread.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/MovePlan.h"

namespace {

// All 64 axes mapped (the default network maps three; the rest are marked so
// that the tick treats them as drives of their own).
void MapAllAxes() {
  EcatNet_Init();
  for (int a = 0; a < MOT_MAX_AXES; ++a) g_servoAxes[a].nAxisFlags |= AXF_MAPPED;
  MotFw_Reset();
}

void StartAll(int nKind) {
  for (std::uint16_t a = 0; a < MOT_MAX_AXES; ++a) {
    TSpdPatt p = g_axisSetup[a].DefSpdPatt;
    if (nKind == 0) {
      Sx_VMoveStart(a, &p, (a % 2 == 0) ? 1 : -1, 0);
    } else {
      Sx_MoveStart(a, &p, 1e9, false);  // long enough never to end while measured
    }
  }
}

// One tick with 64 axes in velocity moves (arg 0) or positioning moves (arg 1).
void BM_TickSixtyFourMovingAxes(benchmark::State& state) {
  MapAllAxes();
  StartAll(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MotFw_RunCycle();
    benchmark::DoNotOptimize(g_motAxis[63].fCmdPos);
  }
  state.counters["axes"] = MOT_MAX_AXES;
  MotFw_Reset();
}
BENCHMARK(BM_TickSixtyFourMovingAxes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One tick with all 64 axes idle (the usual state between moves).
void BM_TickSixtyFourIdleAxes(benchmark::State& state) {
  MapAllAxes();
  for (auto _ : state) MotFw_RunCycle();
}
BENCHMARK(BM_TickSixtyFourIdleAxes)->Unit(benchmark::kMicrosecond);

// Planning one S-curve move of the default pattern (short: lowered velocity;
// long: three full stages), its sections taken from the pool and given back.
// The long move is the one to watch: at most 0.4 us (median, Release).
void BM_PlanMove(benchmark::State& state) {
  MapAllAxes();
  const double fTravel = static_cast<double>(state.range(0));
  TMotSeg seg{};
  ProfSectList_Init(&seg.ProfSects);
  TSpdPatt p = g_axisSetup[0].DefSpdPatt;
  for (auto _ : state) {
    Sx_PlanProfile(&g_motAxis[0], &seg, &p, fTravel);
    ProfSectList_Clear(&seg.ProfSects);
  }
  state.SetLabel("default S-curve");
}
BENCHMARK(BM_PlanMove)->Arg(1000)->Arg(1000000);

// Planning a move that starts at speed (a stop or override re-plans so) and
// needs its fitted form: start velocity above what the travel can shed.
void BM_PlanFittedMove(benchmark::State& state) {
  MapAllAxes();
  TMotSeg seg{};
  ProfSectList_Init(&seg.ProfSects);
  TSpdPatt p = g_axisSetup[0].DefSpdPatt;
  p.fStartSpd = 90000.0;
  for (auto _ : state) {
    Sx_PlanProfile(&g_motAxis[0], &seg, &p, 3000.0);
    ProfSectList_Clear(&seg.ProfSects);
  }
}
BENCHMARK(BM_PlanFittedMove)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
