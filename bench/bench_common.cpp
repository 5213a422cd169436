// Hot paths of the common support code: the tick and time-out test (called in
// the 1 ms cycle and busy loops), a debug line into a sink, the byte ring and
// list append/remove.
#include <benchmark/benchmark.h>

#include <string_view>

#include "common/Dlog.h"
#include "common/FwList.h"
#include "common/Utils.h"
#include "platform/debug_output.h"

namespace {

void BM_GetTickMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetTickMs());
}
BENCHMARK(BM_GetTickMs);

void BM_IsTimeOut(benchmark::State& state) {
  // The start tick is read once, outside the loop, so each pass times the test alone.
  const std::uint32_t start = GetTickMs();
  for (auto _ : state) benchmark::DoNotOptimize(IsTimeOut(start, 1000));
}
BENCHMARK(BM_IsTimeOut);

void BM_GetElapsedQpc(benchmark::State& state) {
  std::int64_t stamp = 0;
  GetQpcCount(&stamp);
  for (auto _ : state) benchmark::DoNotOptimize(GetElapsedQpc(stamp, QPC_UNIT_US));
}
BENCHMARK(BM_GetElapsedQpc);

// Discards the text and adds its length to the std::size_t that ctx must point to.
void NullSink(std::string_view text, void* ctx) { *static_cast<std::size_t*>(ctx) += text.size(); }

void BM_DlogPrint(benchmark::State& state) {
  Dlog_Init();
  std::size_t bytes = 0;
  plat::SetDebugSink(&NullSink, &bytes);
  for (auto _ : state) Dlog_Print("SharedMemoryThread cycle %d took %u us\n", 7, 123u);
  // The sink holds a pointer to the local bytes, so it is detached before this function returns.
  plat::SetDebugSink(nullptr, nullptr);
  Dlog_Exit();
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_DlogPrint);

void BM_RingWriteRead(benchmark::State& state) {
  TRingBuf ring;
  RingBuf_Init(&ring);
  RingBuf_Alloc(&ring, 800);
  // The payload is a pointer's own value, not what it points to: 8 bytes on a 64-bit build, so
  // each pass writes 8 and reads 8 back, and the 800-byte ring does not fill up.
  void* item = &ring;
  void* out = nullptr;
  for (auto _ : state) {
    RingBuf_Write(&ring, &item, sizeof(item), true);
    RingBuf_Read(&ring, &out, sizeof(out), true);
  }
  benchmark::DoNotOptimize(out);
  RingBuf_Destroy(&ring);
}
BENCHMARK(BM_RingWriteRead);

void BM_ListAppendRemoveHead(benchmark::State& state) {
  TFwList list;
  List_Init(&list);
  static int items[64];
  for (int& i : items) List_Append(&list, &i);
  int extra = 0;
  for (auto _ : state) {
    // The 64 entries from the setup stay listed; each pass adds a 65th and removes it by its
    // address, so the list length is the same for every pass.
    List_Append(&list, &extra);
    List_RemoveData(&list, &extra, 1);
  }
  List_Clear(&list, 1);
}
BENCHMARK(BM_ListAppendRemoveHead);

}  // namespace

BENCHMARK_MAIN();
