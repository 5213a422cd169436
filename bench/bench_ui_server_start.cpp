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
// "benchui<pid>_", a temporary settings folder).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "daemon/MasterDevice.h"
#include "daemon/Servers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "ui/TaviBoxEcatDaemonDlg.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kGiveUpMs = 30000;
constexpr int kRetryMs = 5;

std::string g_tempDir;

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

bool MakeFolders() {
  char tmpl[] = "/tmp/benchui-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  g_tempDir = tmpl;
  for (const char* sub : {"/config", "/config/TAVRIDE", "/run", "/windows", "/system", "/registry"}) {
    ::mkdir((g_tempDir + sub).c_str(), 0700);
  }
  SetEnv("XDG_CONFIG_HOME", g_tempDir + "/config");
  SetEnv("XDG_RUNTIME_DIR", g_tempDir + "/run");
  SetEnv("TAVI_WINDOWS_DIR", g_tempDir + "/windows");
  SetEnv("TAVI_SYSTEM_DIR", g_tempDir + "/system");
  SetEnv("TAVI_REGISTRY_DIR", g_tempDir + "/registry");
  SetEnv("TAVI_OBJECT_PREFIX", "benchui" + std::to_string(::getpid()) + "_");
  return true;
}

// A settings file in SIMULATION with fresh ports; answers the library port.
int WriteSettings() {
  const int port = FreeTcpPort();
  std::ofstream ini(g_tempDir + "/config/TAVRIDE/TaviEcatLibCfg.ini");
  ini << "[LIB_TUNES]\nSimulationMode=1\n[CONTROL_MSG_COMM]\nDAEMON_IP=127.0.0.1\nDAEMON_PORT_L=" << port
      << "\nDAEMON_PORT_M=" << FreeTcpPort() << "\n";
  return port;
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
  if (!MakeFolders()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + g_tempDir + "'").c_str());
  return 0;
}
