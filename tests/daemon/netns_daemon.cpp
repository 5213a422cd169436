#include "netns_daemon.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/LibCfg.h"
#include "daemon/ClientShm.h"
#include "daemon/MasterDevice.h"
#include "daemon/MasterHeartbeat.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "netns_fake_master.h"
#include "support/test_env.h"

namespace hbtest {

void CollectingLog::AppendLine(const std::string& line) {
  std::lock_guard<std::mutex> g(m_lock);
  m_lines.push_back(line);
}

int CollectingLog::Count(const std::string& text) const {
  std::lock_guard<std::mutex> g(m_lock);
  int n = 0;
  for (const std::string& l : m_lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> CollectingLog::Lines() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lines;
}

std::string SettingsText(const DaemonSetup& s) {
  std::string t;
  t += "[LIB_TUNES]\nSimulationMode=0\n\n";
  t += "[CONTROL_MSG_COMM]\n";
  t += "DAEMON_IP=" + s.daemonIp + "\n";
  t += "DAEMON_PORT_L=" + std::to_string(s.portL) + "\n";
  t += "DAEMON_PORT_M=" + std::to_string(s.portM) + "\n";
  t += "RX_TIMEOUT_L=3000\n";
  t += "RX_TIMEOUT_M=" + std::to_string(s.rxTimeoutM) + "\n";
  t += "COMM_RETRY_NUM=" + std::to_string(s.retry) + "\n\n";
  t += "[IO_MSG_COMM]\n";
  t += "MASTER_IP=" + s.masterIp + "\n";
  t += "IN_PORT=" + std::to_string(s.inPort) + "\n";
  t += "OUT_PORT=" + std::to_string(s.outPort) + "\n";
  return t;
}

namespace {

void WriteSettings(const DaemonSetup& setup) {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  const std::string folder = std::string(cfg ? cfg : "/tmp") + "/TAVRIDE";
  mkdir(folder.c_str(), 0700);
  tavitest::WriteFile(folder + "/TaviEcatLibCfg.ini", SettingsText(setup));
}

}  // namespace

TestDaemon::TestDaemon(DaemonSetup setup) : m_setup(std::move(setup)), m_bFreePorts(m_setup.portL == 0) {
  PickPorts();
  WriteSettings(m_setup);
  LibCfg_ResetPathCache();
  MasterDevices_Construct();
  App_Construct();
  theApp.SetLogList(&m_log);
  theApp.m_servers.LoadSettings();
}

void TestDaemon::PickPorts() {
  if (!m_bFreePorts) return;
  m_setup.portL = tavitest::FreeTcpPort();
  m_setup.portM = tavitest::FreeTcpPort();
  m_setup.inPort = tavitest::FreeUdpPort();
  m_setup.outPort = tavitest::FreeUdpPort();
}

TestDaemon::~TestDaemon() {
  if (m_bInitInstance) {
    theApp.ExitInstance();
  } else {
    theApp.m_servers.StopAllServers();
    CloseSharedMemory();
  }
  theApp.SetLogList(nullptr);
  App_Destroy();
  MasterDevices_Destroy();
}

bool TestDaemon::StartServers() {
  // Free ports are free only a moment ago: another test process may have
  // taken one meanwhile. Such a start is tried again on other ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (theApp.m_servers.StartAllServers()) return true;
    if (!m_bFreePorts) return false;
    theApp.m_servers.StopAllServers();
    PickPorts();
    WriteSettings(m_setup);
    theApp.m_servers.LoadSettings();
  }
  return false;
}

bool TestDaemon::OpenSharedMemory() {
  ::OpenSharedMemory();
  return GetShmBlock(0) != nullptr;
}

void TestDaemon::InitInstance() {
  m_bInitInstance = true;
  theApp.InitInstance();
}

int TestDaemon::WaitForConnection(const FakeMasterDevice& dev, int timeoutMs) const {
  int found = -1;
  WaitUntil(
      [&] {
        for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) {
          CSocketManager* s = theApp.m_servers.MasterSocket(i);
          // Accepted, and its accept event has moved the listener on.
          if (s == nullptr || !s->IsOpen() || s->IsListening() || s == theApp.m_servers.MasterListener()) continue;
          if (s->FetchPeerAddr().PortHost() == dev.LocalPort()) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

void TestDaemon::RunHeartbeatPass() const {
  ProbeInactiveDevices();
  for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) CheckMasterHeartbeat(i);
}

}  // namespace hbtest
