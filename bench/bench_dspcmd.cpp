// Cost of the command engine: an immediate command on the requesting thread
// (one copy in, one dispatch, one copy back) and one background pass over a
// pending list of finished, kept items (what the MainTaskThread pays every
// millisecond under the application lock).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "firmware/cmd/DspCmd.h"

namespace {

PciCmd MakeClientItem(std::uint16_t cmdId, std::uint16_t dataLen) {
  DaemonCmdHeader head{};
  head.CmdId = cmdId;
  head.TimeoutMs = 1000;
  head.DataLen = dataLen;
  std::vector<std::uint8_t> data(dataLen, 0x5A);
  PciCmd item;
  PciCmd_FromRequest(&item, head, data.data(), data.size());
  return item;
}

void BM_ExecuteSyncWithoutHandler(benchmark::State& state) {
  const PciCmd request = MakeClientItem(2002, static_cast<std::uint16_t>(state.range(0)));
  PciCmd item;
  for (auto _ : state) {
    std::memcpy(&item, &request, sizeof(item));
    DspCmd_ExecuteSync(&item);
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_ExecuteSyncWithoutHandler)->Arg(0)->Arg(492);

void BM_ExecuteSyncInvalidId(benchmark::State& state) {
  const PciCmd request = MakeClientItem(2003, 16);
  PciCmd item;
  for (auto _ : state) {
    std::memcpy(&item, &request, sizeof(item));
    DspCmd_ExecuteSync(&item);
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_ExecuteSyncInvalidId);

// Kept items are finished and stay listed, so every pass walks them all.
void BM_ProcessPendingKeptItems(benchmark::State& state) {
  DspCmd_InitPendingList();
  std::vector<PciCmd*> items;
  for (int i = 0; i < state.range(0); ++i) {
    PciCmd* item = DspCmd_PostInternal(0, 2002, 0, nullptr, true, 1000);
    items.push_back(item);
  }
  DspCmd_ProcessPending();  // finishes them (no handler)
  for (auto _ : state) {
    DspCmd_ProcessPending();
  }
  for (PciCmd* item : items) DspCmd_Remove(item);
}
BENCHMARK(BM_ProcessPendingKeptItems)->Arg(1)->Arg(16)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
