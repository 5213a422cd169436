// One SyncSharedMemory pass over the eight devices, next to a plain memcpy of
// the same number of bytes between the same buffers, and the
// SharedMemoryThread's CPU share with eight idle devices.
//
// Target: the pass costs at most 1.3 x the bare copy of its bytes.
//
// Runs on its own objects (object prefix "bench<pid>_"). The CPU-share
// measurement lasts 10 s; TAVI_BENCH_SECONDS shortens or lengthens it. Each
// benchmark runs five times (unless --benchmark_repetitions says otherwise) and
// the ratios compare the fastest runs, the least disturbed by a loaded machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "daemon/ClientShm.h"
#include "record/MasterDevice.h"

namespace {

CClientShm* g_pShm = nullptr;

// Bytes one device's copy moves: every daemon and client region, and the slave
// entries below SlaveCount (each merged word counted once).
std::size_t BytesPerDevice(int nSlaves) {
  std::size_t n = 0;
  for (const TDspRegion& r : kDspRegions) {
    if (r.owner == TRegionOwner::Daemon || r.owner == TRegionOwner::Client) n += r.nSize;
  }
  return n + 4 + static_cast<std::size_t>(nSlaves) * sizeof(TSlaveStatusEntry);  // + the flags word
}

void SetSlaveCount(int nSlaves) {
  for (TMasterDevice& dev : g_masterDevices) dev.aDspImage[g_curDspIdx].SlaveCount = static_cast<std::uint16_t>(nSlaves);
}

void BM_SyncPass(benchmark::State& state) {
  const int nSlaves = static_cast<int>(state.range(0));
  SetSlaveCount(nSlaves);
  for (auto _ : state) {
    for (int n = 0; n < MAX_MASTER_DEVICES; ++n) benchmark::DoNotOptimize(g_pShm->Sync(n, 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8 *
                          static_cast<std::int64_t>(BytesPerDevice(nSlaves)));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const int nSlaves = static_cast<int>(state.range(0));
  const std::size_t nBytes = BytesPerDevice(nSlaves);
  for (auto _ : state) {
    for (int n = 0; n < MAX_MASTER_DEVICES; ++n) {
      std::memcpy(&g_pShm->Block(n)->DspImage, &g_masterDevices[n].aDspImage[g_curDspIdx], nBytes);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8 * static_cast<std::int64_t>(nBytes));
}

BENCHMARK(BM_SyncPass)->Arg(0)->Arg(64)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpySameBytes)->Arg(0)->Arg(64)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration, so that the ratios can be printed.
class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate) {  // only aggregates are reported: use the median
        if (r.aggregate_name == "median") m_medians[r.run_name.str()] = r.GetAdjustedRealTime();
        continue;
      }
      // The fastest repetition: the least disturbed by the rest of the machine.
      const std::string name = r.run_name.str();
      const double t = r.GetAdjustedRealTime();
      if (!m_times.count(name) || t < m_times[name]) m_times[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nSyncSharedMemory pass (8 devices) against memcpy of the same bytes (target <= 1.30):\n");
    std::map<std::string, double> times = m_medians;
    for (const auto& [name, t] : m_times) times[name] = t;
    for (int nSlaves : {0, 64, 1000}) {
      const std::string arg = std::to_string(nSlaves);
      const auto sync = times.find(std::string("BM_SyncPass/").append(arg));
      const auto copy = times.find(std::string("BM_MemcpySameBytes/").append(arg));
      if (sync == times.end() || copy == times.end() || copy->second <= 0) continue;
      std::printf("  SlaveCount %4d: %9.1f us  memcpy %9.1f us  ratio %.2f  (%zu bytes per pass)\n", nSlaves,
                  sync->second, copy->second, sync->second / copy->second, 8 * BytesPerDevice(nSlaves));
    }
  }

 private:
  std::map<std::string, double> m_times;    // fastest repetition
  std::map<std::string, double> m_medians;  // when only aggregates are reported
};

void ReportThreadCpuShare(CClientShm& shm) {
  int nSeconds = 10;
  if (const char* sz = std::getenv("TAVI_BENCH_SECONDS")) nSeconds = std::max(1, std::atoi(sz));
  SetSlaveCount(0);
  for (TMasterDevice& dev : g_masterDevices) DspFlags_Clear(dev.aDspImage[g_curDspIdx], DSPF_ACTIVE);
  const std::clock_t c0 = std::clock();
  const auto t0 = std::chrono::steady_clock::now();
  if (!shm.StartThread([] { return 0; }, "127.0.0.1")) {
    std::printf("SharedMemoryThread cannot be started\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
  shm.Close();
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\nSharedMemoryThread with eight idle devices over %.1f s: CPU %.3f s, share %.1f %% of one core\n",
              wall, cpu, 100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string prefix = "bench" + std::to_string(getpid()) + "_";
  setenv("TAVI_OBJECT_PREFIX", prefix.c_str(), 1);
  MasterDevices_Construct();
  {
    CClientShm shm;
    if (shm.Open(g_masterDevices) != SHM_OK) {
      std::fprintf(stderr, "the client shared memory cannot be opened\n");
      return 1;
    }
    g_pShm = &shm;
    // Five repetitions unless asked otherwise; the ratios use the fastest of each.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5";
    bool bHasReps = false;
    for (int i = 1; i < argc; ++i) bHasReps = bHasReps || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    std::string interleave = "--benchmark_enable_random_interleaving=true";  // both see the same machine
    if (!bHasReps) {
      args.push_back(reps.data());
      args.push_back(interleave.data());
    }
    int nArgs = static_cast<int>(args.size());
    benchmark::Initialize(&nArgs, args.data());
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    ReportThreadCpuShare(shm);
    g_pShm = nullptr;
    benchmark::Shutdown();
  }
  MasterDevices_Destroy();
  return 0;
}
