// Heartbeat and slave-state answers: a stand-in master device on the master
// server answers every request of the daemon with the next payload of the
// input's script (a correct heartbeat answer once the script is used up, so
// that no exchange waits for its time-out), while the daemon runs a heartbeat,
// a slave-state poll and a value query on that connection.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "daemon/MasterHeartbeat.h"
#include "daemon/Peers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "fuzz_support.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"

namespace {

constexpr int kConnectMs = 3000;
constexpr int kRequestWaitMs = 20;
constexpr std::uint8_t kDefaultId = 3;

// The stand-in device: one connection and the thread that answers on it.
class ScriptedMaster {
 public:
  ~ScriptedMaster() { Disconnect(); }

  // Connected, with the daemon's object of the connection in *pIndex.
  bool Ensure(int* pIndex) {
    if (!m_client.IsOpen() || m_bClosed.load() || m_nIndex < 0 || !Held(m_nIndex)) {
      Disconnect();
      if (!Connect()) return false;
    }
    *pIndex = m_nIndex;
    return true;
  }

  void Script(std::deque<std::vector<std::uint8_t>> answers) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answers = std::move(answers);
  }

 private:
  static bool Held(int i) {
    CSocketManager* p = theApp.m_servers.MasterSocket(i);
    return p != nullptr && p->IsOpen() && !p->IsListening() && i != theApp.m_servers.MasterListenerIndex();
  }

  bool Connect() {
    bool before[10] = {};
    for (int i = 0; i < 10; ++i) before[i] = Held(i);
    if (!m_client.ConnectRetry(fuzz::MasterPort(), kConnectMs)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 10; ++i) {
        if (!before[i] && Held(i)) {
          m_nIndex = i;
          m_bClosed = false;
          m_bStop = false;
          m_thread = std::thread([this] { Answer(); });
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void Disconnect() {
    m_bStop = true;
    m_client.Shutdown();
    if (m_thread.joinable()) m_thread.join();
    m_client.Close();
    m_nIndex = -1;
  }

  void Answer() {
    while (!m_bStop.load()) {
      const std::optional<std::vector<std::uint8_t>> req = m_client.ReadFrame(kRequestWaitMs);
      if (!req) {
        if (m_client.Eof()) {
          m_bClosed = true;
          return;
        }
        continue;
      }
      std::vector<std::uint8_t> answer;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_answers.empty()) {
          answer = std::move(m_answers.front());
          m_answers.pop_front();
        } else {
          answer.assign(MASTER_HEARTBEAT_TEXT, MASTER_HEARTBEAT_TEXT + MASTER_HEARTBEAT_LEN);
          answer.push_back(kDefaultId);
        }
      }
      m_client.SendFrame(answer);
    }
  }

  tavitest::TcpClient m_client;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bClosed{false};
  int m_nIndex = -1;
  std::mutex m_lock;
  std::deque<std::vector<std::uint8_t>> m_answers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartDaemon(false);
  static ScriptedMaster s_master;
  int index = -1;
  if (!s_master.Ensure(&index)) std::abort();  // the master server went deaf
  fuzz::Reader r(data, size);
  const std::uint32_t selector = r.U32();
  const std::uint16_t slaveCount = r.U16();  // as the device's status block would carry it
  std::deque<std::vector<std::uint8_t>> answers;
  while (!r.Empty()) answers.push_back(r.Bytes(r.U16() % 1500));
  s_master.Script(std::move(answers));
  CheckMasterHeartbeat(index);
  const int devId = theApp.m_servers.GetMasterSocketDevId(index);
  if (devId >= 0 && devId < MAX_MASTER_DEVICES) {
    TMasterDevice* pDev = &g_masterDevices[devId];
    std::memcpy(pDev->StatusImage.aData + MSTAT_SLAVE_COUNT_OFFSET, &slaveCount, sizeof slaveCount);
    PollSlaveStates(pDev, theApp.m_servers.MasterSocket(index), g_curDspIdx);
    QueryDspValue(pDev, selector);
  }
  s_master.Script({});
  return 0;
}
