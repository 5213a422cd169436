// Library round trips over loopback: one request, one answer, measured at the
// client. Three servers side by side in the same run, each with 1 and with 8
// concurrent client connections:
//  - Echo: a minimal server speaking the same control frames, which sends
//    each request payload straight back (the floor: framing, loopback, thread
//    wake-ups and nothing else);
//  - Version: the daemon's library server answering message type 5;
//  - SimCmd0: the daemon in SIMULATION relaying device command 0 through the
//    firmware command engine (queued, finished by the MainTaskThread).
// Counters: median_us and p99_us of the round trips, req_per_s of all clients
// together; the Version runs also report vs_echo, their median over the echo
// median with the same number of clients.
//
// Target: the median latency of message type 5 is within 1.5 x the echo floor.
//
// The daemon runs on its own objects and folders (object prefix
// "benchrt<pid>_0_", a temporary settings folder) with ports chosen free at
// start. The clients are the test client of tests/support.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/LibRequest.h"
#include "daemon/Servers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

using tavitest::Bytes;
using tavitest::kReplyWaitMs;
using tavitest::LibClient;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerClient = 200;  // per benchmark iteration
constexpr int kMaxClients = 8;

// ---- the echo server: same framing, the payload goes straight back ----
class EchoServer {
 public:
  bool Start() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_listen, 16) != 0) return false;
    socklen_t len = sizeof(a);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable()) m_acceptor.join();
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& t : m_threads) t.join();
    ::close(m_listen);
  }
  int Port() const { return m_port; }

 private:
  static constexpr int kStopPollMs = 100;

  void AcceptLoop() {
    while (!m_stop) {
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard<std::mutex> g(m_lock);
      m_threads.emplace_back([this, fd] { Echo(fd); });
    }
  }
  void Echo(int fd) {
    tavitest::TcpClient conn(fd);
    while (!m_stop) {
      const std::optional<Bytes> payload = conn.ReadFrame(kStopPollMs);
      if (payload) {
        if (!conn.SendFrame(*payload)) return;
      } else if (conn.Eof()) {
        return;
      }
    }
  }
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  std::mutex m_lock;
  std::vector<std::thread> m_threads;
};

// ---- the daemon, on its own folders and objects ----
std::unique_ptr<tavitest::IsolatedEnv> g_env;
EchoServer g_echo;
int g_daemonPort = 0;

bool StartDaemon() {
  g_env = std::make_unique<tavitest::IsolatedEnv>("benchrt");
  tavitest::DaemonIni ini;
  ini.simulation = true;
  ini.masterIp.clear();  // only the library server runs
  ini.portL = g_daemonPort = tavitest::FreeTcpPort();
  ini.portM = tavitest::FreeTcpPort();
  if (!tavitest::WriteLibCfg(tavitest::DaemonIniText(ini))) return false;
  MasterDevices_Construct();
  App_Construct();
  theApp.InitInstance();
  LibRequest_Register(theApp.m_servers);
  return theApp.m_servers.StartLibraryServer();
}

void StopDaemon() {
  theApp.ExitInstance();
  App_Destroy();
  MasterDevices_Destroy();
  g_env.reset();
}

// ---- requests ----
// DevId 0, message type 5.
Bytes VersionRequest() { return tavitest::AppRequest(0, 5); }

// Device command 0 with four data bytes and no time-out.
Bytes TestCommandRequest() { return tavitest::DspRequest({.timeoutMs = 0, .data = Bytes(4, 0)}); }

// ---- the measurement ----
enum class Target { Echo, Version, SimCmd0 };

std::map<int, double> g_echoMedianUs;  // by client count

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_RoundTrip(benchmark::State& state, Target target) {
  const int nClients = static_cast<int>(state.range(0));
  const Bytes request = target == Target::SimCmd0 ? TestCommandRequest() : VersionRequest();
  const Bytes frame = tavitest::Frame(request);
  const int port = target == Target::Echo ? g_echo.Port() : g_daemonPort;
  std::vector<std::unique_ptr<LibClient>> clients;
  for (int i = 0; i < nClients; ++i) {
    auto c = std::make_unique<LibClient>();
    if (!c->ConnectServed(port, VersionRequest())) {
      state.SkipWithError("cannot connect");
      return;
    }
    clients.push_back(std::move(c));
  }
  std::vector<double> latencies;
  std::mutex latLock;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < nClients; ++i) {
      threads.emplace_back([&, i] {
        std::vector<double> mine;
        mine.reserve(kRequestsPerClient);
        for (int k = 0; k < kRequestsPerClient; ++k) {
          const auto s = Clock::now();
          const std::optional<Bytes> answer = clients[i]->CallFrame(frame, kReplyWaitMs);
          if (!answer || answer->size() < 4) {
            failed = true;
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
        std::lock_guard<std::mutex> g(latLock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (failed) {
      state.SkipWithError("a round trip failed");
      return;
    }
  }
  const double totalRequests = static_cast<double>(latencies.size());
  const double median = Percentile(latencies, 0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["req_per_s"] = benchmark::Counter(totalRequests, benchmark::Counter::kIsRate);
  if (target == Target::Echo) g_echoMedianUs[nClients] = median;
  if (target == Target::Version && g_echoMedianUs.count(nClients) != 0 && g_echoMedianUs[nClients] > 0) {
    state.counters["vs_echo"] = median / g_echoMedianUs[nClients];
  }
}

// Registered in this order: the echo floor first, so the Version runs can
// compare against it.
BENCHMARK_CAPTURE(BM_RoundTrip, Echo, Target::Echo)
    ->Arg(1)
    ->Arg(kMaxClients)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RoundTrip, Version, Target::Version)
    ->Arg(1)
    ->Arg(kMaxClients)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_RoundTrip, SimCmd0, Target::SimCmd0)
    ->Arg(1)
    ->Arg(kMaxClients)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_echo.Start()) {
    std::fprintf(stderr, "echo server cannot start\n");
    return 1;
  }
  if (!StartDaemon()) {
    std::fprintf(stderr, "daemon cannot start\n");
    g_echo.Stop();
    StopDaemon();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_echo.Stop();
  StopDaemon();
  return 0;
}
