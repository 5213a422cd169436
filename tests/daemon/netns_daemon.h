// The daemon's own objects set up for the heartbeat and datagram tests: the
// settings file, the eight device records, the application object with its
// real servers (library, master, UDP), the client shared memory and, when a
// test asks for it, the MainTaskThread.
//
// The environment must be isolated (tavitest::IsolatedEnv) before a
// TestDaemon is made: the settings file goes to its configuration folder and
// the shared-memory names carry its prefix.
#pragma once

#include <string>

#include "capturing_log.h"
#include "support/test_client.h"

namespace tavitest {
class FakeMasterDevice;
}

namespace hbtest {

// The settings of a test daemon; a portL of 0 picks free ports on 127.0.0.1
// for all four.
using DaemonSetup = tavitest::DaemonIni;

class TestDaemon {
 public:
  // Writes the settings file, builds the records and the application object,
  // loads the settings and plugs the datagram handler into the servers.
  explicit TestDaemon(DaemonSetup setup);
  // Orderly shut-down (as ExitInstance), then the objects are destroyed.
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const DaemonSetup& Setup() const { return m_setup; }
  daemontest::CapturingLog& Log() { return m_log; }

  // The servers, as the main window's timer starts them in RUNTIME (with
  // free ports, a start that finds one taken meanwhile is tried on others).
  bool StartServers();
  // The client shared memory and its SharedMemoryThread (InitInstance step 6).
  bool OpenSharedMemory();
  // The headless InitInstance: settings, shared memory and the MainTaskThread.
  void InitInstance();

  // Index of the master connection whose peer is the device's connection
  // (waits up to timeoutMs for the accept), or -1.
  int WaitForConnection(const tavitest::FakeMasterDevice& dev, int timeoutMs = 10000) const;
  // One RUNTIME pass of the MainTaskThread, run on the calling thread.
  void RunHeartbeatPass() const;

 private:
  void PickPorts();

  DaemonSetup m_setup;
  bool m_bFreePorts;
  daemontest::CapturingLog m_log;
  bool m_bInitInstance = false;
};

}  // namespace hbtest
