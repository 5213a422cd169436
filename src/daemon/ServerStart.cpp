// The servers' start on the 1 s tick (see ServerStart.h).
#include "daemon/ServerStart.h"

#include "common/Dlog.h"
#include "daemon/Servers.h"
#include "platform/adapters.h"
#include "platform/debug_output.h"
#include "record/RunMode.h"

// Decides on each tick whether the servers are to be started, and goes on trying until one start
// succeeds. In simulation the library server starts without a look at the adapters; in other modes
// the address list is searched for the daemon's own address, and a match starts the whole set. A
// failed start is undone by the matching stop, so the next tick begins from closed ports.
TServerStartTick CServerStarter::Tick(CDaemonServers& servers, int nRunMode,
                                      const std::vector<std::string>& adapterAddresses) {
  TServerStartTick tick;
  tick.bStarted = m_bStarted;
  if (m_bStarted) return tick;
  if (nRunMode == RUN_MODE_SIMULATION) {
    tick.bTried = true;
    m_bStarted = servers.StartLibraryServer();
    if (!m_bStarted) {
      servers.StopLibraryServer();
      ReportFirstFailure(servers, false);
    }
    tick.bStarted = m_bStarted;
    return tick;
  }
  const std::string daemonIp = servers.DaemonIp();
  // The search ends at the first match, whether or not the start succeeds. If the second address
  // matches, nAdapterIndex is 1 while the log line shows adapter 02.
  for (std::size_t i = 0; i < adapterAddresses.size(); ++i) {
    if (adapterAddresses[i] != daemonIp) continue;
    tick.bTried = true;
    tick.nAdapterIndex = static_cast<int>(i);
    m_bStarted = servers.StartAllServers();
    if (m_bStarted) {
      Dlog_Print("Network Adapter %02d(%s) is waiting for Standalone EtherCAT Master.\n", static_cast<int>(i) + 1,
                 daemonIp.c_str());
    } else {
      servers.StopAllServers();
      ReportFirstFailure(servers, true);
    }
    break;
  }
  tick.bStarted = m_bStarted;
  return tick;
}

void CServerStarter::ReportFirstFailure(const CDaemonServers& servers, bool bAllServers) {
  // One flag serves both modes, so a failure already reported for the library server alone also
  // silences a later one for the full set.
  if (m_bFailureReported) return;
  m_bFailureReported = true;
  const TDaemonSettings net = servers.Settings();
  const std::string what = bAllServers ? "the servers cannot start on " + net.daemonIp + " (library port " +
                                             net.daemonPortL + ", master port " + net.daemonPortM + ")"
                                       : "the library server cannot listen on " + net.daemonIp + ":" + net.daemonPortL;
  plat::DebugOutput("TaviBoxEcatDaemon: " + what + " (is a port taken?); tried again every second.\n");
}

std::vector<std::string> ServerStart_AdapterAddresses() {
  std::vector<std::string> out;
  for (const plat::AdapterInfo& adapter : plat::ListAdapters()) {
    if (!adapter.ipv4.empty()) out.push_back(adapter.ipv4);
  }
  return out;
}
