// The daemon of the library-request tests: the application object with its
// own servers on ports chosen free at run time, its settings file and object
// names isolated; what a client library waits for after its start; and a
// snapshot of every record a request could write. The peers (client library,
// master device, shared-memory reader) are the test client of tests/support.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/LibCfg.h"
#include "daemon/ClientShm.h"
#include "daemon/LibRequest.h"
#include "daemon/Servers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace relaytest {

using tavitest::Bytes;
using tavitest::kReplyWaitMs;

// Takes the start-up's lost event of every device as a client does (clears
// the bit in its block) and waits until the daemon has handed it over, after
// which an idle record and its block no longer change.
inline bool SettleLostEvents(tavitest::ShmClient& shm) {
  shm.ClearFlagBitsLocked(DSPF_LOST);
  const bool settled = tavitest::WaitFor(
      [] {
        for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
          if ((DspFlags_Load(g_masterDevices[d].aDspImage[g_curDspIdx]) & DSPF_LOST) != 0) return false;
        }
        return true;
      },
      kReplyWaitMs);
  if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return settled;
}

// ---- the daemon ----
struct DaemonOptions {
  bool simulation = false;
  int retry = 0;          // COMM_RETRY_NUM
  int rxTimeoutM = 1000;  // RX_TIMEOUT_M
};

// The application object with its real servers and shared memory. In
// SIMULATION it runs as InitInstance starts it (MainTaskThread included); in
// RUNTIME without the MainTaskThread, so no heartbeat runs beside a test.
class Daemon {
 public:
  explicit Daemon(const DaemonOptions& o) : m_opt(o) {}
  ~Daemon() { Stop(); }

  bool Start() {
    // The settings file's path is cached per process: a second daemon in the
    // same process must not read the first one's (removed) file.
    LibCfg_ResetPathCache();
    m_libPort = tavitest::FreeTcpPort();
    m_masterPort = tavitest::FreeTcpPort();
    if (!WriteSettings()) return false;
    MasterDevices_Construct();
    App_Construct();
    if (m_opt.simulation) {
      theApp.InitInstance();
      // The emulation is initialised by the MainTaskThread, which then runs
      // the passes that finish queued commands.
      if (!tavitest::WaitFor([] { return g_fwReady.load() && theApp.IsMainTaskRunning(); }, kReplyWaitMs)) {
        return false;
      }
    } else {
      theApp.m_servers.LoadSettings();
      OpenSharedMemory();
    }
    m_bStarted = true;
    LibRequest_Register(theApp.m_servers);
    if (!theApp.m_servers.StartLibraryServer()) return false;
    return m_opt.simulation || theApp.m_servers.StartMasterServer();
  }
  void Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    theApp.ExitInstance();
    App_Destroy();
    MasterDevices_Destroy();
  }

  // Waits for the fake master's connection on the master server and binds it
  // to devId (the heartbeat's part), marking the device active and linked.
  bool BindMaster(int devId) {
    CDaemonServers& s = theApp.m_servers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) {
        CSocketManager* p = s.MasterSocket(i);
        if (p == nullptr || i == s.MasterListenerIndex() || !p->IsOpen() || p->IsListening()) continue;
        s.SetMasterSocketDevId(i, devId);
        TDspImage& img = g_masterDevices[devId].aDspImage[g_curDspIdx];
        DspFlags_Set(img, DSPF_ACTIVE);
        DspFlags_SetLink(img, DSPF_LINK_UP);
        return s.FindMasterSocketByDevId(devId) == i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int LibPort() const { return m_libPort; }
  int MasterPort() const { return m_masterPort; }
  const tavitest::IsolatedEnv& Env() const { return m_env; }

 private:
  bool WriteSettings() {
    tavitest::DaemonIni ini;
    ini.simulation = m_opt.simulation;
    ini.portL = m_libPort;
    ini.portM = m_masterPort;
    ini.rxTimeoutM = m_opt.rxTimeoutM;
    ini.retry = m_opt.retry;
    ini.inPort = tavitest::FreeUdpPort();
    ini.outPort = tavitest::FreeUdpPort();
    return tavitest::WriteLibCfg(tavitest::DaemonIniText(ini));
  }

  tavitest::IsolatedEnv m_env;
  DaemonOptions m_opt;
  int m_libPort = 0;
  int m_masterPort = 0;
  bool m_bStarted = false;
};

// A snapshot of everything a request could write in the records: both image
// halves and process images of every device. Without withCounters the images'
// command counters are left out (every device command advances one).
inline Bytes SnapshotRecords(bool withCounters = true) {
  CShmWriteLock lock;  // the SharedMemoryThread copies into the records under it
  Bytes v;
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
    const TMasterDevice& dev = g_masterDevices[d];
    const auto* p = reinterpret_cast<const std::uint8_t*>(dev.aDspImage);
    const std::size_t at = v.size();
    v.insert(v.end(), p, p + sizeof(dev.aDspImage));
    if (!withCounters) {
      for (int h = 0; h < DSP_HALF_COUNT; ++h) {
        const std::size_t c = at + h * sizeof(TDspImage) + offsetof(TDspImage, CmdIdx);
        v[c] = v[c + 1] = 0;
      }
    }
    const auto* o = reinterpret_cast<const std::uint8_t*>(dev.aOutImage);
    v.insert(v.end(), o, o + sizeof(dev.aOutImage));
    const auto* i = reinterpret_cast<const std::uint8_t*>(dev.aInImage);
    v.insert(v.end(), i, i + sizeof(dev.aInImage));
  }
  return v;
}

}  // namespace relaytest
