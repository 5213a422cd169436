// The 1 ms periodic timer against a plain sleep_for(1 ms) loop and against
// cyclictest (rt-tests), each run for the same time in the same program, one
// after the other: lateness of every wake-up against the first deadline that
// was due when it woke, as cyclictest measures it (p50, p99, p99.9, max),
// missed periods, and drift (the elapsed time against the periods counted).
// The table ends with the ratios of the timer's p50 and p99 to cyclictest's.
// cyclictest runs one thread at the priority the timer's thread gets (SCHED_FIFO
// when allowed, else normal), without touching /dev/cpu_dma_latency, so both
// stand on the same footing; when it is not installed its row is left out.
//
// All run for 10 s by default; --seconds=N or TAVI_BENCH_SECONDS=N changes it.
// Usage: bench_timer [--seconds=N] [benchmark flags]
#include <benchmark/benchmark.h>

// The benchmark starts cyclictest and waits for it, which the daemon itself
// never does; that is why these process calls appear here and not in the
// platform layer.
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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
// cyclictest's histogram reaches this far (us); later wakes count as overflows.
constexpr int kHistogramMaxUs = 20'000;

double g_seconds = kDefaultSeconds;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct RunResult {
  std::string name;
  bool measured = true;                  // false when the method could not run
  bool countsPeriods = true;             // missed periods and drift are known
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

// The timer: every callback measures itself against the deadline it answers,
// the first one that was due when it woke.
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

// The plain loop: each wake answers the first 1 ms grid point (since the
// start) after the previous wake's; later grid points passed without a wake
// are missed. It counts one period per wake, so its drift is the elapsed time
// minus its wakes.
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
      const std::int64_t due = std::min(lastGrid + 1, grid);
      if (grid > lastGrid + 1) r.missed += static_cast<std::uint64_t>(grid - lastGrid - 1);
      if (grid > lastGrid) lastGrid = grid;
      if (r.latenessNs.size() < r.latenessNs.capacity()) r.latenessNs.push_back(now - startNs - due * kPeriodNs);
    }
    r.periods = r.latenessNs.size();
    r.elapsedMs = static_cast<double>(now - startNs) / 1e6;
    r.driftMs = r.elapsedMs - static_cast<double>(r.periods);
  });
  worker.join();
  return r;
}

// The scheduling the timer's thread gets (policy and priority), so that
// cyclictest runs on the same footing.
struct Scheduling {
  int policy = SCHED_OTHER;
  int priority = 0;
};

Scheduling TimerScheduling() {
  Scheduling s;
  std::thread probe([&s] {
    plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
  });
  probe.join();
  return s;
}

// Runs a program with its arguments (no shell) and waits for it; its exit
// code, or -1 when it could not start or did not end normally.
int RunAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads cyclictest's histogram file ("usec count" lines, "# Histogram
// Overflows: n" and "# Max Latencies: m") into one sample per wake, in ns.
// Overflowed wakes are entered at the largest latency seen.
bool ReadHistogram(const std::string& path, RunResult* r) {
  std::ifstream in(path);
  std::string line;
  std::uint64_t overflows = 0;
  std::int64_t maxUs = kHistogramMaxUs;
  while (std::getline(in, line)) {
    if (line.rfind("# Histogram Overflows:", 0) == 0) {
      overflows = std::strtoull(line.c_str() + 22, nullptr, 10);
    } else if (line.rfind("# Max Latencies:", 0) == 0) {
      maxUs = std::max<std::int64_t>(maxUs, std::strtoll(line.c_str() + 16, nullptr, 10));
    } else if (!line.empty() && line[0] != '#') {
      std::istringstream fields(line);
      std::int64_t us = 0;
      std::uint64_t count = 0;
      if (fields >> us >> count) r->latenessNs.insert(r->latenessNs.end(), count, us * 1000);
    }
  }
  r->latenessNs.insert(r->latenessNs.end(), overflows, maxUs * 1000);
  return !r->latenessNs.empty();
}

// cyclictest, one thread, 1 ms interval, as many loops as the timer's periods.
RunResult RunCyclictest() {
  RunResult r;
  r.name = "cyclictest";
  const auto loops = static_cast<std::uint64_t>(g_seconds * 1000.0);
  char histPath[] = "/tmp/bench_timer_histXXXXXX";
  const int fd = mkstemp(histPath);
  if (fd < 0) {
    r.measured = false;
    return r;
  }
  close(fd);
  std::vector<std::string> args = {"cyclictest", "-q", "--laptop", "-t1", "-i" + std::to_string(kPeriodUs),
                                   "-l" + std::to_string(loops), "-h" + std::to_string(kHistogramMaxUs),
                                   std::string("--histfile=") + histPath};
  const Scheduling s = TimerScheduling();
  if (s.policy == SCHED_FIFO) args.push_back("-p" + std::to_string(s.priority));
  const auto t0 = Clock::now();
  r.measured = RunAndWait(args) == 0 && ReadHistogram(histPath, &r);
  unlink(histPath);
  r.elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.periods = r.latenessNs.size();
  // cyclictest skips missed periods without counting them; its drift is not
  // measured here.
  r.countsPeriods = false;
  return r;
}

void Report(benchmark::State& state, RunResult r) {
  std::vector<std::int64_t> sorted = r.latenessNs;
  std::sort(sorted.begin(), sorted.end());
  state.counters["wakes"] = static_cast<double>(sorted.size());
  if (r.countsPeriods) {
    state.counters["missed"] = static_cast<double>(r.missed);
    state.counters["drift_ms"] = r.driftMs;
  }
  state.counters["p50_us"] = static_cast<double>(Percentile(sorted, 0.50)) / 1e3;
  state.counters["p99_us"] = static_cast<double>(Percentile(sorted, 0.99)) / 1e3;
  state.counters["p999_us"] = static_cast<double>(Percentile(sorted, 0.999)) / 1e3;
  state.counters["max_us"] = sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1e3;
  g_results.push_back(std::move(r));
}

void BM_PeriodicTimer(benchmark::State& state) {
  for (auto _ : state) Report(state, RunTimer());
}

void BM_SleepForLoop(benchmark::State& state) {
  for (auto _ : state) Report(state, RunSleepLoop());
}

void BM_Cyclictest(benchmark::State& state) {
  for (auto _ : state) {
    RunResult r = RunCyclictest();
    if (!r.measured) {
      state.SkipWithError("cyclictest (rt-tests) is not installed or failed");
      g_results.push_back(std::move(r));
      continue;
    }
    Report(state, std::move(r));
  }
}

std::int64_t PercentileOf(const RunResult& r, double p) {
  std::vector<std::int64_t> s = r.latenessNs;
  std::sort(s.begin(), s.end());
  return Percentile(s, p);
}

// The timer's p50 and p99 against cyclictest's (1.00: the same lateness).
void PrintRatios() {
  const RunResult* timer = nullptr;
  const RunResult* cyclic = nullptr;
  for (const RunResult& r : g_results) {
    if (r.name == "PeriodicTimer") timer = &r;
    if (r.name == "cyclictest") cyclic = &r;
  }
  if (timer == nullptr || cyclic == nullptr || !cyclic->measured) {
    std::printf("no cyclictest run (install rt-tests): no ratios\n");
    return;
  }
  for (const double p : {0.50, 0.99}) {
    const double mine = static_cast<double>(PercentileOf(*timer, p));
    const double theirs = static_cast<double>(PercentileOf(*cyclic, p));
    if (theirs > 0) {
      std::printf("PeriodicTimer / cyclictest p%02.0f: %.2f\n", p * 100, mine / theirs);
    } else {
      std::printf("PeriodicTimer / cyclictest p%02.0f: n/a (cyclictest at 0 us)\n", p * 100);
    }
  }
}

void PrintTable() {
  std::printf("\n1 ms wake-ups over %.1f s each (lateness against the first deadline due, in us;\n"
              "cyclictest's to whole us, and it does not count missed periods or drift)\n",
              g_seconds);
  std::printf("%-16s %8s %8s %9s %9s %9s %9s %10s %10s\n", "method", "wakes", "missed", "p50", "p99",
              "p99.9", "max", "drift ms", "no drift");
  for (const RunResult& r : g_results) {
    if (!r.measured) continue;
    std::vector<std::int64_t> s = r.latenessNs;
    std::sort(s.begin(), s.end());
    std::printf("%-16s %8zu ", r.name.c_str(), s.size());
    if (r.countsPeriods) {
      std::printf("%8llu ", static_cast<unsigned long long>(r.missed));
    } else {
      std::printf("%8s ", "-");
    }
    std::printf("%9.1f %9.1f %9.1f %9.1f ", Percentile(s, 0.50) / 1e3, Percentile(s, 0.99) / 1e3,
                Percentile(s, 0.999) / 1e3, s.empty() ? 0.0 : s.back() / 1e3);
    // Not drifting: after N periods the elapsed time is N ms within one period.
    const bool steady = r.driftMs > -1.0 && r.driftMs < 1.0;
    if (r.countsPeriods) {
      std::printf("%10.3f %10s\n", r.driftMs, steady ? "yes" : "NO");
    } else {
      std::printf("%10s %10s\n", "-", "-");
    }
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
  benchmark::RegisterBenchmark("Cyclictest_1ms", BM_Cyclictest)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  PrintRatios();
  return 0;
}
