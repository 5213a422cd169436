// The 1 ms periodic timer against a plain sleep_for(1 ms) loop, each run for
// the same time in the same program: lateness of every wake-up against the
// deadline it answers (p50, p99, p99.9, max), missed periods, and drift (the
// elapsed time against the periods counted).
//
// Both run for 10 s by default; --seconds=N or TAVI_BENCH_SECONDS=N changes it.
// Usage: bench_timer [--seconds=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/periodic_timer.h"
#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timer's deadlines

constexpr std::int64_t kPeriodNs = 1'000'000;
constexpr std::uint32_t kPeriodUs = 1000;
constexpr double kDefaultSeconds = 10.0;
constexpr std::size_t kSpareSamples = 1000;

double g_seconds = kDefaultSeconds;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct RunResult {
  std::string name;
  std::vector<std::int64_t> latenessNs;  // one per wake
  std::uint64_t missed = 0;              // periods that got no wake
  std::uint64_t periods = 0;             // periods counted by the method
  double elapsedMs = 0;                  // from the start to the last wake
  double driftMs = 0;                    // elapsed time minus periods counted
};

std::vector<RunResult> g_results;

std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The timer: every callback measures itself against the deadline it answers.
RunResult RunTimer() {
  RunResult r;
  r.name = "PeriodicTimer";
  const std::size_t expected = static_cast<std::size_t>(g_seconds * 1000.0);
  r.latenessNs.reserve(expected + kSpareSamples);
  plat::PeriodicTimer timer;
  std::atomic<bool> done{false};
  std::int64_t lastWakeNs = 0;
  const std::int64_t startNs = NowNs();
  timer.Start(kPeriodUs, [&] {
    const std::int64_t now = NowNs();
    if (r.latenessNs.size() < r.latenessNs.capacity()) r.latenessNs.push_back(now - timer.CurrentDeadlineNs());
    lastWakeNs = now;
    if (timer.CallbackCount() + timer.MissedPeriods() + 1 >= expected) done = true;
  });
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  timer.Kill();
  r.missed = timer.MissedPeriods();
  r.periods = timer.CallbackCount() + timer.MissedPeriods();
  r.elapsedMs = static_cast<double>(lastWakeNs - startNs) / 1e6;
  r.driftMs = r.elapsedMs - static_cast<double>(r.periods);
  return r;
}

// The plain loop: each wake answers the latest 1 ms grid point since the
// start; grid points passed without a wake are missed. It counts one period
// per wake, so its drift is the elapsed time minus its wakes.
RunResult RunSleepLoop() {
  RunResult r;
  r.name = "sleep_for(1ms)";
  const std::size_t expected = static_cast<std::size_t>(g_seconds * 1000.0);
  r.latenessNs.reserve(expected + kSpareSamples);
  std::thread worker([&] {
    plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);  // the same footing as the timer
    const std::int64_t startNs = NowNs();
    const std::int64_t endNs = startNs + static_cast<std::int64_t>(expected) * kPeriodNs;
    std::int64_t lastGrid = 0;
    std::int64_t now = startNs;
    while (now < endNs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      now = NowNs();
      const std::int64_t grid = (now - startNs) / kPeriodNs;
      if (grid > lastGrid + 1) r.missed += static_cast<std::uint64_t>(grid - lastGrid - 1);
      if (grid > lastGrid) lastGrid = grid;
      if (r.latenessNs.size() < r.latenessNs.capacity()) r.latenessNs.push_back(now - startNs - grid * kPeriodNs);
    }
    r.periods = r.latenessNs.size();
    r.elapsedMs = static_cast<double>(now - startNs) / 1e6;
    r.driftMs = r.elapsedMs - static_cast<double>(r.periods);
  });
  worker.join();
  return r;
}

void Report(benchmark::State& state, RunResult r) {
  std::vector<std::int64_t> sorted = r.latenessNs;
  std::sort(sorted.begin(), sorted.end());
  state.counters["wakes"] = static_cast<double>(sorted.size());
  state.counters["missed"] = static_cast<double>(r.missed);
  state.counters["p50_us"] = static_cast<double>(Percentile(sorted, 0.50)) / 1e3;
  state.counters["p99_us"] = static_cast<double>(Percentile(sorted, 0.99)) / 1e3;
  state.counters["p999_us"] = static_cast<double>(Percentile(sorted, 0.999)) / 1e3;
  state.counters["max_us"] = sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1e3;
  state.counters["drift_ms"] = r.driftMs;
  g_results.push_back(std::move(r));
}

void BM_PeriodicTimer(benchmark::State& state) {
  for (auto _ : state) Report(state, RunTimer());
}

void BM_SleepForLoop(benchmark::State& state) {
  for (auto _ : state) Report(state, RunSleepLoop());
}

void PrintTable() {
  std::printf("\n1 ms wake-ups over %.1f s each (lateness against the deadline answered, in us)\n", g_seconds);
  std::printf("%-16s %8s %8s %9s %9s %9s %9s %10s %10s\n", "method", "wakes", "missed", "p50", "p99",
              "p99.9", "max", "drift ms", "no drift");
  for (const RunResult& r : g_results) {
    std::vector<std::int64_t> s = r.latenessNs;
    std::sort(s.begin(), s.end());
    // Not drifting: after N periods the elapsed time is N ms within one period.
    const bool steady = r.driftMs > -1.0 && r.driftMs < 1.0;
    std::printf("%-16s %8zu %8llu %9.1f %9.1f %9.1f %9.1f %10.3f %10s\n", r.name.c_str(), s.size(),
                static_cast<unsigned long long>(r.missed), Percentile(s, 0.50) / 1e3, Percentile(s, 0.99) / 1e3,
                Percentile(s, 0.999) / 1e3, s.empty() ? 0.0 : s.back() / 1e3, r.driftMs, steady ? "yes" : "NO");
  }
}

// Takes --seconds=N out of argv (before the benchmark library sees it).
void ParseSeconds(int* argc, char** argv) {
  if (const char* env = std::getenv("TAVI_BENCH_SECONDS")) g_seconds = std::atof(env);
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::atof(argv[i] + 10);
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  if (!(g_seconds >= 0.1 && g_seconds <= 3600.0)) g_seconds = kDefaultSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  ParseSeconds(&argc, argv);
  benchmark::RegisterBenchmark("PeriodicTimer_1ms", BM_PeriodicTimer)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SleepForLoop_1ms", BM_SleepForLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
