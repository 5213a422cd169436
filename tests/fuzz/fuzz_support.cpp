// The fuzz targets' daemon (see fuzz_support.h).
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/test_lib_request_peer.h"

namespace fuzz {

namespace {

// Short master time-outs: an answer that never comes costs little.
constexpr int kFuzzRxTimeoutMs = 100;

std::unique_ptr<relaytest::Daemon> g_daemon;
bool g_bSimulation = false;

}  // namespace

void StartDaemon(bool simulation) {
  if (g_daemon) {
    if (g_bSimulation == simulation) return;
    std::fprintf(stderr, "fuzz: one process holds one daemon\n");
    std::abort();
  }
  relaytest::DaemonOptions o;
  o.simulation = simulation;
  o.rxTimeoutM = kFuzzRxTimeoutMs;
  g_daemon = std::make_unique<relaytest::Daemon>(o);
  g_bSimulation = simulation;
  if (!g_daemon->Start()) {
    std::fprintf(stderr, "fuzz: the daemon did not start\n");
    std::abort();
  }
  // The daemon runs until the process ends: libFuzzer leaves by exit(), and
  // the objects' own threads are stopped by nothing else.
  std::atexit([] { g_daemon.reset(); });
}

int LibraryPort() { return g_daemon ? g_daemon->LibPort() : 0; }
int MasterPort() { return g_daemon ? g_daemon->MasterPort() : 0; }

}  // namespace fuzz
