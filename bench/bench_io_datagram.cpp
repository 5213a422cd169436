// Process-data datagrams:
//  - the cost of handling one 1472-byte input datagram into the device record
//    and the client's shared-memory block (ns per datagram);
//  - the pacing of output datagrams with eight active devices: the interval
//    between two datagrams of one device, p50/p99/max over 10 s, measured with
//    the kernel's receive time stamps at eight receivers on 127.0.0.1..8.
//
// The daemon's own objects run as in RUNTIME: the settings file in a
// temporary folder, the records, the application object, the master server's
// UDP socket and the client shared memory with its SharedMemoryThread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/LibCfg.h"
#include "daemon/ClientShm.h"
#include "daemon/IoDatagram.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "support/fake_master.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

constexpr int kDevices = 8;
constexpr int kPacingSeconds = 10;

// The daemon's objects over a private settings file and private object names.
struct Daemon {
  tavitest::IsolatedEnv env{"bench"};
  int inPort = tavitest::FreeUdpPort();
  int outPort = tavitest::FreeUdpPort();
  bool ok = false;

  Daemon() {
    tavitest::DaemonIni ini;
    ini.portL = tavitest::FreeTcpPort();
    ini.portM = tavitest::FreeTcpPort();
    ini.inPort = inPort;
    ini.outPort = outPort;
    if (!tavitest::WriteLibCfg(tavitest::DaemonIniText(ini))) return;
    LibCfg_ResetPathCache();
    MasterDevices_Construct();
    App_Construct();
    theApp.m_servers.LoadSettings();
    ok = theApp.m_servers.StartMasterServer();
    OpenSharedMemory();
    ok = ok && GetShmBlock(0) != nullptr;
  }
  ~Daemon() {
    theApp.m_servers.StopAllServers();
    CloseSharedMemory();
    App_Destroy();
    MasterDevices_Destroy();
  }
};

Daemon& TheDaemon() {
  static Daemon d;
  return d;
}

void BM_InputDatagram1472(benchmark::State& state) {
  Daemon& d = TheDaemon();
  if (!d.ok) {
    state.SkipWithError("the daemon's objects could not be set up");
    return;
  }
  std::vector<std::uint8_t> dg(kIoDatagramMax);
  dg[0] = 0;     // device 0
  dg[1] = 0x20;  // segment 0 of 2
  for (std::size_t i = 2; i < dg.size(); ++i) dg[i] = static_cast<std::uint8_t>(i * 13);
  SockAddrIn sender;
  sender.family = SOCK_FAMILY_INET;
  sender.port = htons(40000);
  inet_pton(AF_INET, "127.0.0.1", &sender.addr);  // device 0's address
  CSocketManager& udp = theApp.m_servers.UdpSocket();
  for (auto _ : state) {
    OnIoDatagram(&udp, dg.data(), static_cast<int>(dg.size()), sender);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["last_proc_us"] = theApp.m_nIoProcUs.load();
}
BENCHMARK(BM_InputDatagram1472);

// One receiver per device address; collects kernel receive stamps.
struct Receiver {
  int fd = -1;
  std::vector<std::int64_t> stamps;
};

bool OpenReceiver(Receiver& r, int devId, int port) {
  r.fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, big = 1 << 21;
  setsockopt(r.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const sockaddr_in a = tavitest::IpAddress("127.0.0." + std::to_string(1 + devId), port);
  return bind(r.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

void Collect(Receiver& r, const std::atomic<bool>& stop) {
  std::uint8_t buf[2048];
  while (!stop.load()) {
    pollfd p{r.fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    std::int64_t stamp = 0;
    if (tavitest::ReceiveStamped(r.fd, buf, sizeof buf, &stamp, nullptr) < 0) break;
    if (stamp != 0) r.stamps.push_back(stamp);
  }
}

void BM_OutputPacingEightDevices(benchmark::State& state) {
  Daemon& d = TheDaemon();
  if (!d.ok) {
    state.SkipWithError("the daemon's objects could not be set up");
    return;
  }
  const bool twoSegments = state.range(0) != 0;
  Receiver rx[kDevices];
  for (int id = 0; id < kDevices; ++id) {
    if (!OpenReceiver(rx[id], id, d.outPort)) {
      state.SkipWithError("a receiver could not bind its device address");
      return;
    }
    TDspImage& img = g_masterDevices[id].aDspImage[g_curDspIdx];
    img.aOutUnits[0].Offset = 0;
    img.aOutUnits[0].Size = twoSegments ? PDO_IMAGE_SIZE : 64;
    img.OutUnitCount = 1;
    DspFlags_Set(img, DSPF_ACTIVE);
  }
  std::vector<double> intervals;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Receiver& r : rx) threads.emplace_back([&r, &stop] { Collect(r, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(kPacingSeconds));
    stop = true;
    for (auto& t : threads) t.join();
  }
  std::size_t total = 0;
  for (Receiver& r : rx) {
    total += r.stamps.size();
    for (std::size_t i = 1; i < r.stamps.size(); ++i) intervals.push_back((r.stamps[i] - r.stamps[i - 1]) / 1e6);
    close(r.fd);
  }
  for (int id = 0; id < kDevices; ++id) DspFlags_Clear(g_masterDevices[id].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  if (intervals.empty()) {
    state.SkipWithError("no output datagram arrived");
    return;
  }
  std::sort(intervals.begin(), intervals.end());
  auto pct = [&](double p) { return intervals[static_cast<std::size_t>(p * (intervals.size() - 1))]; };
  state.counters["interval_p50_ms"] = pct(0.50);
  state.counters["interval_p99_ms"] = pct(0.99);
  state.counters["interval_max_ms"] = intervals.back();
  state.counters["datagrams_per_device_s"] = static_cast<double>(total) / kDevices / kPacingSeconds;
}
BENCHMARK(BM_OutputPacingEightDevices)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
