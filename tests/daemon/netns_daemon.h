// The daemon's own objects set up for the heartbeat and datagram tests: the
// settings file, the eight device records, the application object with its
// real servers (library, master, UDP), the client shared memory and, when a
// test asks for it, the MainTaskThread.
//
// The environment must be isolated (tavitest::IsolatedEnv) before a
// TestDaemon is made: the settings file goes to its configuration folder and
// the shared-memory names carry its prefix.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "daemon/LogList.h"

class CSocketManager;

namespace hbtest {

class FakeMasterDevice;

// Collects the lines the sockets and servers log (the main window's log list).
class CollectingLog : public ILogList {
 public:
  void AppendLine(const std::string& line) override;
  int Count(const std::string& text) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
};

struct DaemonSetup {
  std::string daemonIp = "127.0.0.1";
  std::string masterIp = "127.0.0.1";
  int portL = 0;    // 0: a free port on 127.0.0.1
  int portM = 0;
  int inPort = 0;
  int outPort = 0;
  int retry = 0;    // COMM_RETRY_NUM
  int rxTimeoutM = 1000;
};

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
  CollectingLog& Log() { return m_log; }

  // The servers, as the main window's timer starts them in RUNTIME (with
  // free ports, a start that finds one taken meanwhile is tried on others).
  bool StartServers();
  // The client shared memory and its SharedMemoryThread (InitInstance step 6).
  bool OpenSharedMemory();
  // The headless InitInstance: settings, shared memory and the MainTaskThread.
  void InitInstance();

  // Index of the master connection whose peer is the device's connection
  // (waits up to timeoutMs for the accept), or -1.
  int WaitForConnection(const FakeMasterDevice& dev, int timeoutMs = 10000) const;
  // One RUNTIME pass of the MainTaskThread, run on the calling thread.
  void RunHeartbeatPass() const;

 private:
  void PickPorts();

  DaemonSetup m_setup;
  bool m_bFreePorts;
  CollectingLog m_log;
  bool m_bInitInstance = false;
};

// The settings file text for a setup.
std::string SettingsText(const DaemonSetup& setup);

}  // namespace hbtest
