// Start-up to service: how long after the main window is initialised (hidden,
// nobody logged in) a client first connects to the library server in
// SIMULATION. The window's own 1 s status timer starts the server; nothing
// else does. Each iteration builds the device records, the application object
// and the window afresh on new free ports, and the client retries its connect
// every 5 ms while the user-interface thread runs its event loop.
//
// Counter: reachable_ms, the time from OnInitDialog to the first accepted
// connection. Target: below 2000 ms (the first tick comes after 1000 ms).
//
// The daemon runs offscreen on its own objects and folders (object prefix
// "benchui<pid>_0_", a temporary settings folder).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <memory>

#include "daemon/Servers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "support/test_env.h"
#include "ui/TaviBoxEcatDaemonDlg.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGiveUpMs = 30000;
constexpr int kRetryMs = 5;

bool CanConnect(int port) { return tavitest::TcpClient().Connect(port); }

// A settings file in SIMULATION with fresh ports; answers the library port.
int WriteSettings() {
  tavitest::DaemonIni ini;
  ini.simulation = true;
  ini.masterIp.clear();  // only the library server runs
  ini.portL = tavitest::FreeTcpPort();
  ini.portM = tavitest::FreeTcpPort();
  tavitest::WriteLibCfg(tavitest::DaemonIniText(ini));
  return ini.portL;
}

void BM_LibraryServerReachableAfterStart(benchmark::State& state) {
  double totalMs = 0;
  for (auto _ : state) {
    const int port = WriteSettings();
    MasterDevices_Construct();
    App_Construct();
    theApp.m_servers.LoadSettings();
    auto dlg = std::make_unique<CTaviBoxEcatDaemonDlg>();
    const Clock::time_point start = Clock::now();
    dlg->OnInitDialog();
    bool reached = false;
    while (!reached && Clock::now() - start < std::chrono::milliseconds(kGiveUpMs)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, kRetryMs);
      reached = CanConnect(port);
      if (!reached) QThread::msleep(kRetryMs);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    dlg.reset();
    theApp.m_servers.StopAllServers();
    App_Destroy();
    MasterDevices_Destroy();
    if (!reached) {
      state.SkipWithError("the library server never became reachable");
      break;
    }
    state.SetIterationTime(seconds);
    totalMs += seconds * 1000.0;
  }
  state.counters["reachable_ms"] = benchmark::Counter(totalMs, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_LibraryServerReachableAfterStart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const tavitest::IsolatedEnv env("benchui");
  if (env.Dir().Path().empty()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
