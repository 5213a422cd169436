// Digital-input latch lists: what one input datagram costs the UDP thread, and
// what one add (type 880) costs, with lists of a few and of the most entries.
//  - BM_DatagramUpdate/<entries>/<bytes carried>: the update of one datagram
//    that carried the first <bytes carried> bytes of the input image, the
//    entries spread evenly over the 2048 bytes. Its cost follows the entries
//    inside the carried bytes, not the list's length.
//  - BM_FindOrAdd/<entries>: finding an existing entry and adding (then
//    removing) a new one in a list of that many.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "record/DiLatchList.h"
#include "record/MasterDevice.h"

namespace {

struct FilledList {
  std::unique_ptr<TDspImage> image = std::make_unique<TDspImage>();
  TDiLatchList list;
  std::uint8_t in[LATCH_INPUT_IMAGE_MAX] = {};

  explicit FilledList(int entries) {
    std::memset(image.get(), 0, sizeof(TDspImage));
    image->nInImageSize = LATCH_INPUT_IMAGE_MAX;
    LatchList_Init(&list, 0, image.get());
    for (int i = 0; i < entries; ++i) {
      const auto u = static_cast<std::uint32_t>(i);
      const std::uint32_t offset = u * LATCH_INPUT_IMAGE_MAX / static_cast<std::uint32_t>(entries);
      LatchList_FindOrAdd(&list, LATCH_GROUP_DAEMON, offset | ((u % 8) << 16));
    }
  }
};

void BM_DatagramUpdate(benchmark::State& state) {
  FilledList f(static_cast<int>(state.range(0)));
  const auto carried = static_cast<std::uint32_t>(state.range(1));
  std::uint8_t v = 0;
  for (auto _ : state) {
    std::memset(f.in, v ^= 0xFF, carried);
    LatchList_UpdateRange(&f.list, f.in, 0, carried);
    benchmark::ClobberMemory();
  }
  state.SetLabel("ns per datagram");
}
BENCHMARK(BM_DatagramUpdate)
    ->Args({16, 2048})
    ->Args({LATCH_MAX_ENTRIES, 2048})
    ->Args({LATCH_MAX_ENTRIES, 1326})
    ->Args({LATCH_MAX_ENTRIES, 64});

void BM_FindOrAdd(benchmark::State& state) {
  FilledList f(static_cast<int>(state.range(0)) - 1);  // room for the one added
  const std::uint32_t fresh = 2047u | (7u << 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(LatchList_FindOrAdd(&f.list, LATCH_GROUP_DAEMON, 0));
    benchmark::DoNotOptimize(LatchList_FindOrAdd(&f.list, LATCH_GROUP_DAEMON, fresh));
    LatchList_Remove(&f.list, LATCH_GROUP_DAEMON, fresh);
  }
}
BENCHMARK(BM_FindOrAdd)->Arg(16)->Arg(LATCH_MAX_ENTRIES);

}  // namespace

BENCHMARK_MAIN();
