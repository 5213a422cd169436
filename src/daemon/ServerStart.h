// The servers' start on the 1 s tick, one piece of logic for the main window's
// status timer and for the daemon without a window (HeadlessHost.h):
// - SIMULATION: the library server; a failed start stops it again;
// - RUNTIME: once an adapter address equals DAEMON_IP, all servers; a failed
//   start stops them all again.
// Each tick tries again until a start succeeds; then the start latch stays set
// (a server stopped later by hand stays stopped until started by hand). The
// first failed start writes one line to standard error, so that a daemon with
// nobody watching its window tells that nothing is served; the retries are
// silent.
#pragma once

#include <string>
#include <vector>

class CDaemonServers;

// One tick's outcome.
struct TServerStartTick {
  bool bTried = false;     // a start was attempted on this tick
  bool bStarted = false;   // the start latch after the tick
  int nAdapterIndex = -1;  // RUNTIME: the first adapter whose address equals DAEMON_IP, -1 for none
};

class CServerStarter {
 public:
  // adapterAddresses: the local adapters' IPv4 texts in adapter order (read
  // in RUNTIME only). Once started, a tick does nothing.
  TServerStartTick Tick(CDaemonServers& servers, int nRunMode, const std::vector<std::string>& adapterAddresses);
  bool Started() const { return m_bStarted; }

 private:
  void ReportFirstFailure(const CDaemonServers& servers, bool bAllServers);

  bool m_bStarted = false;
  bool m_bFailureReported = false;
};

// The local adapters' IPv4 texts, in adapter order (adapters without one left out).
std::vector<std::string> ServerStart_AdapterAddresses();
