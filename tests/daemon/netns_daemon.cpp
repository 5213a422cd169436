/*
 * Sets up the daemon's global application object around a settings file written for one test, and
 * takes it down again. The chosen ports travel by way of that file: it is written first, the path
 * cache is reset, and LoadSettings then reads it. The device records are built before the
 * application object and destroyed after it. Later calls work on the global theApp, so two
 * TestDaemon objects must not live at once in a process.
 */
#include "netns_daemon.h"

#include "common/LibCfg.h"
#include "daemon/ClientShm.h"
#include "daemon/MasterHeartbeat.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "support/fake_master.h"
#include "support/test_env.h"

namespace hbtest {

namespace {

void WriteSettings(const DaemonSetup& setup) { tavitest::WriteLibCfg(tavitest::DaemonIniText(setup)); }

}  // namespace

// m_bFreePorts is decided before PickPorts overwrites portL; this relies on m_setup being
// declared, and so initialised, first.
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
  // The log is a member of this object, so the application must let go of it before the members
  // are destroyed.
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

int TestDaemon::WaitForConnection(const tavitest::FakeMasterDevice& dev, int timeoutMs) const {
  int found = -1;
  tavitest::WaitFor(
      [&] {
        for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) {
          CSocketManager* s = theApp.m_servers.MasterSocket(i);
          // Accepted, and its accept event has moved the listener on.
          if (s == nullptr || !s->IsOpen() || s->IsListening() || s == theApp.m_servers.MasterListener()) continue;
          // LocalPort is the port the device's own socket is bound to, so it equals the peer port
          // the daemon sees.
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
