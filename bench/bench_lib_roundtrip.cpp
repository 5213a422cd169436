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
// "benchrt<pid>_", a temporary settings folder) with ports chosen free at
// start.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/LibRequest.h"
#include "daemon/MasterDevice.h"
#include "daemon/Servers.h"
#include "daemon/TaviBoxEcatDaemon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerClient = 200;  // per benchmark iteration
constexpr int kMaxClients = 8;
constexpr int kReplyWaitMs = 10000;

// ---- the control frame, client side ----
Bytes Frame(const Bytes& payload) {
  Bytes f;
  f.reserve(payload.size() + 7);
  f.push_back(0x02);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : payload) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  f.push_back(0x03);
  return f;
}

bool SendAll(int fd, const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one whole frame into payload; false on end of stream or time-out.
class FrameReader {
 public:
  bool Read(int fd, Bytes* pPayload, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (Take(pPayload)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      m_buf.insert(m_buf.end(), buf, buf + n);
    }
  }

 private:
  bool Take(Bytes* pPayload) {
    std::size_t s = 0;
    while (s < m_buf.size() && m_buf[s] != 0x02) ++s;
    if (s > 0) m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(s));
    if (m_buf.size() < 5) return false;
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | m_buf[1 + static_cast<std::size_t>(i)];
    if (m_buf.size() < len + 7) return false;
    pPayload->assign(m_buf.begin() + 5, m_buf.begin() + 5 + len);
    m_buf.erase(m_buf.begin(), m_buf.begin() + len + 7);
    return true;
  }
  Bytes m_buf;
};

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- one client connection ----
struct Client {
  int fd = -1;
  FrameReader reader;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  bool RoundTrip(const Bytes& frame, Bytes* pAnswer) {
    return SendAll(fd, frame) && reader.Read(fd, pAnswer, kReplyWaitMs);
  }
};

// Connects and checks that the server answers on the connection (the daemon
// drops connections that queued on a listener it has just replaced).
std::unique_ptr<Client> ConnectServed(int port, const Bytes& probe) {
  const auto end = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  while (Clock::now() < end) {
    auto c = std::make_unique<Client>();
    c->fd = ConnectLoopback(port);
    Bytes answer;
    if (c->fd >= 0 && SendAll(c->fd, Frame(probe)) && c->reader.Read(c->fd, &answer, 1000)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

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
    for (int fd : m_conns) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : m_threads) t.join();
    for (int fd : m_conns) ::close(fd);
    ::close(m_listen);
  }
  int Port() const { return m_port; }

 private:
  void AcceptLoop() {
    while (!m_stop) {
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard<std::mutex> g(m_lock);
      m_conns.push_back(fd);
      m_threads.emplace_back([fd] {
        FrameReader r;
        Bytes payload;
        while (r.Read(fd, &payload, 3600 * 1000)) {
          if (!SendAll(fd, Frame(payload))) return;
        }
      });
    }
  }
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  std::mutex m_lock;
  std::vector<int> m_conns;
  std::vector<std::thread> m_threads;
};

// ---- the daemon, on its own folders and objects ----
std::string g_tempDir;
EchoServer g_echo;
int g_daemonPort = 0;

void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

bool StartDaemon() {
  char tmpl[] = "/tmp/benchrt-XXXXXX";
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
  SetEnv("TAVI_OBJECT_PREFIX", "benchrt" + std::to_string(::getpid()) + "_");
  g_daemonPort = FreeTcpPort();
  std::ofstream ini(g_tempDir + "/config/TAVRIDE/TaviEcatLibCfg.ini");
  ini << "[CONTROL_MSG_COMM]\nDAEMON_IP=127.0.0.1\nDAEMON_PORT_L=" << g_daemonPort
      << "\nDAEMON_PORT_M=" << FreeTcpPort() << "\n[LIB_TUNES]\nSimulationMode=1\n";
  ini.close();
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
  if (!g_tempDir.empty()) std::system(("rm -rf '" + g_tempDir + "'").c_str());
}

// ---- requests ----
Bytes VersionRequest() {
  Bytes v(8, 0);
  v[4] = 5;  // DevId 0, message type 5
  return v;
}

Bytes TestCommandRequest() {
  Bytes v(28 + 4, 0);
  v[4] = 0xF4;  // message type 500
  v[5] = 0x01;
  v[22] = 4;  // DataLen 4; CmdId 0
  return v;
}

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
  const Bytes frame = Frame(request);
  const int port = target == Target::Echo ? g_echo.Port() : g_daemonPort;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < nClients; ++i) {
    auto c = ConnectServed(port, VersionRequest());
    if (!c) {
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
        Bytes answer;
        for (int k = 0; k < kRequestsPerClient; ++k) {
          const auto s = Clock::now();
          if (!clients[i]->RoundTrip(frame, &answer) || answer.size() < 4) {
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
