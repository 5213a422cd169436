// Cost of one motion tick with all eight position-time channels streaming to
// eight axes each (64 axes) and all eight list-motion channels running.
//
// Arg 0: the cycles each position-time point lasts (1: a new point starts on
// every axis in every cycle; 1000: the axes mostly step). Arg 1: finished
// steps ahead of each list-motion channel's running step (the executor walks
// them every cycle, at most 999).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "firmware/ecat/EcatNet.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/ListMotion.h"
#include "firmware/motion/MotAxis.h"
#include "firmware/motion/PtStream.h"

namespace {

constexpr std::int32_t kPointsPerFill = 900;
constexpr std::int32_t kRefillBelow = 16;
constexpr std::int32_t kLongDelayMs = 1 << 30;
constexpr std::int32_t kTimePerCycle = 100;  // 10 us units at 1 ms

void MapAllAxes() {
  EcatNet_Init();
  for (int a = 0; a < MOT_MAX_AXES; ++a) g_servoAxes[a].nAxisFlags |= AXF_MAPPED;
  MotFw_Reset();
  Ptm_ResetAll();
}

void FillPoints(std::uint8_t c, std::int32_t nCycles) {
  double aPos[PTM_MAX_AXES];
  for (std::int32_t i = Ptm_GetItemCount(c); i < kPointsPerFill; ++i) {
    for (int k = 0; k < PTM_MAX_AXES; ++k) aPos[k] = (i % 2 == 0 ? 1.0 : -1.0) * (k + 1);
    Ptm_AddItemPT(c, nCycles * kTimePerCycle, aPos, PTM_MAX_AXES, false);
  }
}

void AddDelay(std::uint8_t c, std::int32_t nMs) {
  TLmCmdItem* pItem = Lm_NewCmdItem(c, LM_ITEM_DELAY);
  reinterpret_cast<TLmDelayItem*>(pItem)->nDelayMs = nMs;
  if (!Lm_AddCmdItem(c, pItem)) Lm_FreeCmdItem(pItem);
}

void StartChannels(std::int32_t nCycles, std::int32_t nDone) {
  for (std::uint8_t c = 0; c < PTM_CHANNELS; ++c) {
    Ptm_Begin(c, c < 4 ? 0xFFu << (8 * c) : 0u, c < 4 ? 0u : 0xFFu << (8 * (c - 4)));
    FillPoints(c, nCycles);
  }
  for (std::uint8_t c = 0; c < LM_CHANNELS; ++c) {
    Lm_Begin(c, 0, 0);
    for (std::int32_t i = 0; i < nDone; ++i) AddDelay(c, 0);
    AddDelay(c, kLongDelayMs);
    Lm_Run(c);
  }
  MotFw_RunCycle();  // the finished steps are behind every channel from here on
}

void BM_TickStreamingAndListMotion(benchmark::State& state) {
  MapAllAxes();
  const auto nCycles = static_cast<std::int32_t>(state.range(0));
  StartChannels(nCycles, static_cast<std::int32_t>(state.range(1)));
  for (auto _ : state) {
    MotFw_RunCycle();
    if (Ptm_GetItemCount(0) < kRefillBelow) {
      state.PauseTiming();
      for (std::uint8_t c = 0; c < PTM_CHANNELS; ++c) {
        Ptm_PurgeDoneItems(c);
        FillPoints(c, nCycles);
      }
      MotAxis_ReleaseFinishedSects();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(g_motAxis[63].fCmdPos);
  }
  state.counters["axes"] = MOT_MAX_AXES;
  Lm_ResetAll();
  Ptm_ResetAll();
  MotFw_Reset();
}
BENCHMARK(BM_TickStreamingAndListMotion)
    ->Args({1, 0})
    ->Args({1000, 0})
    ->Args({1, 999})
    ->Args({1000, 999})
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
