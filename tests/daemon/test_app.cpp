// The application object in this process: the run mode and its 1 ms cycle
// timer, the settings' initial mode, and the whole life cycle from
// InitInstance to ExitInstance with the real threads, timer and shared memory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/ClientShm.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "support/test_env.h"

namespace {

// The external layout of the client shared memory.
namespace layout = tavitest::shm;

using tavitest::WaitFor;

// How long a test waits for the threads (a loaded machine may delay them).
constexpr int kWaitMs = 10000;

class CTestHost : public IMainWindowHost {
 public:
  std::function<void()> onModal;
  int nCreated = 0;
  int nDestroyed = 0;
  int nRefusals = 0;
  void ShowAlreadyRunning(const char*) override { ++nRefusals; }
  bool CreateMainWindow() override { return ++nCreated > 0; }
  int RunModal() override {
    if (onModal) onModal();
    return 0;
  }
  void DestroyMainWindow() override { ++nDestroyed; }
};

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (App_IsConstructed()) theApp.SetMainWindowHost(nullptr);
    App_Destroy();
    MasterDevices_Destroy();
  }
  // Writes the settings file (before the application object reads it).
  void WriteSettings(const std::string& text) { ASSERT_TRUE(tavitest::WriteLibCfg(text)); }
  void Build() {
    MasterDevices_Construct();
    App_Construct();
  }
  tavitest::IsolatedEnv m_env;
};

TEST_F(AppTest, RunModeSwitchesKeepAtMostOneCycleTimer) {
  Build();
  ASSERT_EQ(theApp.GetRunMode(), RUN_MODE_RUNTIME);  // no settings file: RUNTIME
  ASSERT_FALSE(theApp.IsCycleTimerRunning());
  ASSERT_EQ(g_cycleTimerId.load(), 0u);
  struct Case {
    std::vector<int> modes;
    bool bRunning;
    bool bSameIdAsFirstStart;
  };
  const Case cases[] = {
      {{0}, false, false},       {{1}, true, true},         {{1, 1}, true, true},
      {{1, 1, 1}, true, true},   {{1, 0}, false, false},    {{1, 0, 0}, false, false},
      {{1, 0, 1}, true, false},  {{1, 7}, false, false},  // any mode other than 1 stops it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.modes));
    std::uint32_t nFirstId = 0;
    for (int m : c.modes) {
      theApp.SetRunMode(m);
      if (m == 1 && nFirstId == 0) nFirstId = g_cycleTimerId.load();
    }
    EXPECT_EQ(theApp.GetRunMode(), c.modes.back());
    EXPECT_EQ(theApp.IsCycleTimerRunning(), c.bRunning);
    EXPECT_EQ(g_cycleTimerId.load() != 0, c.bRunning);
    if (c.bRunning) {
      EXPECT_EQ(g_cycleTimerId.load() == nFirstId, c.bSameIdAsFirstStart);
    }
    theApp.SetRunMode(RUN_MODE_RUNTIME);
    ASSERT_FALSE(theApp.IsCycleTimerRunning());
  }
}

TEST_F(AppTest, SettingsStartInSimulationButNoCycleRunsBeforeTheEmulationIsReady) {
  WriteSettings("[LIB_TUNES]\nSimulationMode=5\n");
  Build();
  EXPECT_EQ(theApp.GetRunMode(), RUN_MODE_SIMULATION);
  EXPECT_TRUE(theApp.IsCycleTimerRunning());
  EXPECT_NE(g_cycleTimerId.load(), 0u);

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(theApp.CycleRuns(), 0u) << "a cycle ran before the emulation was ready";

  FirmwareEmul_Init();
  EXPECT_TRUE(WaitFor([] { return theApp.CycleRuns() >= 10; }, kWaitMs));

  // A reconfiguration and a switch to RUNTIME each stop the cycle at once.
  g_reconfiguring = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a cycle already under way ends
  std::uint64_t n = theApp.CycleRuns();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(theApp.CycleRuns(), n) << "cycles ran while reconfiguring";
  g_reconfiguring = false;
  EXPECT_TRUE(WaitFor([&] { return theApp.CycleRuns() > n; }, kWaitMs));

  theApp.SetRunMode(RUN_MODE_RUNTIME);
  n = theApp.CycleRuns();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(theApp.CycleRuns(), n) << "cycles ran after the switch to RUNTIME";

  theApp.SetRunMode(RUN_MODE_SIMULATION);  // the emulation resumes
  EXPECT_TRUE(WaitFor([&] { return theApp.CycleRuns() > n; }, kWaitMs));
}

// InitInstance to ExitInstance in SIMULATION: the threads start, the emulated
// device becomes active and linked with the network state in its slave words
// (never beyond the 1000 entries, whatever SlaveCount says), and the shut-down
// leaves no timer, no thread and no attached block.
class AppLifeCycleTest : public AppTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(AppLifeCycleTest, SimulationRunsAndShutsDownInOrder) {
  const std::uint16_t nSlaveCount = GetParam();
  WriteSettings("[LIB_TUNES]\nSimulationMode=1\n");
  tavitest::ShmClient client;
  ASSERT_TRUE(client.Open());  // a client library that outlives the daemon
  Build();
  CTestHost host;
  std::uint64_t nCyclesAtExit = 0;
  host.onModal = [&] {
    ASSERT_TRUE(WaitFor([] { return theApp.IsMainTaskRunning() && theApp.m_shm.IsThreadRunning(); }, kWaitMs));
    TDspImage& img = g_masterDevices[0].aDspImage[0];
    {
      // As the mirroring writes them: under the shared-memory mutex.
      CShmWriteLock shm;
      std::memset(img.aAuxTable0, 0x77, sizeof img.aAuxTable0);
      DspSlaveCount_Store(img, static_cast<std::uint16_t>(nSlaveCount));
    }
    {
      std::lock_guard<std::recursive_mutex> lock(theApp.m_csAppLock);
      g_netState = 8;
    }
    EXPECT_TRUE(
        WaitFor([&] { return (DspFlags_Load(img) & (DSPF_ACTIVE | DSPF_LINK_MASK)) == (DSPF_ACTIVE | 1u); }, kWaitMs));
    const int nSlaves = nSlaveCount < 1000 ? nSlaveCount : 1000;
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::recursive_mutex> lock(theApp.m_csAppLock);
          return (img.aSlaves[nSlaves - 1].nStatus & SLVS_AL_MASK) == (8u << SLVS_AL_SHIFT);
        },
        kWaitMs));
    std::lock_guard<std::recursive_mutex> lock(theApp.m_csAppLock);
    for (int k = 0; k < 1000; ++k) {
      ASSERT_EQ(img.aSlaves[k].nStatus, k < nSlaves ? 0x1080u : 0x1000u) << "slave " << k;
    }
    for (const auto& entry : img.aAuxTable0) {
      for (std::uint8_t v : entry) ASSERT_EQ(v, 0x77) << "the table after the slave words changed";
    }
    EXPECT_TRUE(WaitFor([&] { return (client.ReadU32Locked(0, layout::kFlags) & DSPF_ACTIVE) != 0; }, kWaitMs));
    for (int b = 0; b < 8; ++b) EXPECT_NE(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
    EXPECT_TRUE(WaitFor([] { return theApp.CycleRuns() > 0; }, kWaitMs)) << "no emulated cycle ran";
  };
  theApp.SetMainWindowHost(&host);

  EXPECT_FALSE(theApp.InitInstance());
  EXPECT_EQ(host.nCreated, 1);
  EXPECT_EQ(host.nDestroyed, 1);
  EXPECT_EQ(theApp.ExitInstance(), 0);
  nCyclesAtExit = theApp.CycleRuns();

  EXPECT_FALSE(theApp.IsCycleTimerRunning());
  EXPECT_EQ(g_cycleTimerId.load(), 0u);
  EXPECT_FALSE(theApp.IsMainTaskRunning());
  EXPECT_EQ(theApp.m_pMainTaskThread, nullptr);
  EXPECT_FALSE(theApp.m_shm.IsThreadRunning());
  EXPECT_EQ(GetShmBlock(0), nullptr);
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
    EXPECT_EQ(DspFlags_Load(g_masterDevices[b].aDspImage[0]) & DSPF_ATTACHED, 0u) << b;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(theApp.CycleRuns(), nCyclesAtExit) << "a cycle ran after ExitInstance";
}

std::string SlaveCountName(const ::testing::TestParamInfo<std::uint16_t>& p) {
  return "SlaveCount" + std::to_string(p.param);
}
INSTANTIATE_TEST_SUITE_P(SlaveCounts, AppLifeCycleTest, ::testing::Values(std::uint16_t{3}, std::uint16_t{65535}),
                         SlaveCountName);

TEST_F(AppTest, RuntimeShutDownDoesNotWaitOutTheSecondBetweenPasses) {
  Build();
  CTestHost host;
  host.onModal = [] {
    ASSERT_TRUE(WaitFor([] { return theApp.IsMainTaskRunning(); }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread now sleeps between passes
  };
  theApp.SetMainWindowHost(&host);
  EXPECT_FALSE(theApp.InitInstance());
  EXPECT_EQ(theApp.ExitInstance(), 0);
  // Ended within the shut-down's wait, so the thread (and the lock) are gone.
  EXPECT_EQ(theApp.m_pMainTaskThread, nullptr);
  EXPECT_FALSE(theApp.IsMainTaskRunning());
  EXPECT_FALSE(theApp.m_shm.HasThread());
}

// A background step that keeps the MainTaskThread (inside its SIMULATION pass,
// with the application lock) until the test lets it go: the thread then
// outlives the shut-down's 2000 ms wait, as a RUNTIME pass does while
// heartbeats time out.
constexpr std::uint16_t kHoldingCmdId = 1999;  // no firmware command uses it
std::mutex g_holdLock;
std::condition_variable g_holdCv;
bool g_bHolding = false;
bool g_bReleased = false;

void HoldingStep(PciCmd* pItem, bool) {
  std::unique_lock<std::mutex> lock(g_holdLock);
  g_bHolding = true;
  g_holdCv.notify_all();
  g_holdCv.wait_for(lock, std::chrono::seconds(60), [] { return g_bReleased; });
  DspCmd_SetResult(pItem, true, false, 0);
}

void ReleaseHoldingStep() {
  std::lock_guard<std::mutex> lock(g_holdLock);
  g_bReleased = true;
  g_holdCv.notify_all();
}

// The shut-down completes around a MainTaskThread that runs on: every block is
// detached and no longer served, but what the thread may still touch stays
// (the application object with its lock, the device records, the mapped view)
// until it has ended; then everything is destroyed in order.
TEST_F(AppTest, ShutDownAroundAMainTaskThreadThatRunsOn) {
  WriteSettings("[LIB_TUNES]\nSimulationMode=1\n");
  tavitest::ShmClient client;
  ASSERT_TRUE(client.Open());
  Build();
  DspCmdHandler pfnPrevious = nullptr;
  ASSERT_TRUE(DspCmd_SetHandler(kHoldingCmdId, HoldingStep, &pfnPrevious));
  struct Cleanup {
    DspCmdHandler pfn;
    ~Cleanup() {
      ReleaseHoldingStep();
      if (App_IsConstructed() && theApp.m_pMainTaskThread) {
        WaitFor([] { return theApp.m_pMainTaskThread->HasEnded(); }, 30000);
      }
      DspCmd_SetHandler(kHoldingCmdId, pfn);
    }
  } cleanup{pfnPrevious};
  TShmDeviceBlock* pEarlyBlock = nullptr;
  CTestHost host;
  host.onModal = [&] {
    ASSERT_TRUE(WaitFor([] { return theApp.IsMainTaskRunning() && theApp.m_shm.IsThreadRunning(); }, kWaitMs));
    // No cycle timer may wait for the application lock while the step holds it.
    theApp.SetRunMode(RUN_MODE_RUNTIME);
    theApp.m_nRunMode = RUN_MODE_SIMULATION;
    ASSERT_NE(DspCmd_PostInternal(0, kHoldingCmdId, 0, nullptr, false, 60000), nullptr);
    std::unique_lock<std::mutex> lock(g_holdLock);
    ASSERT_TRUE(g_holdCv.wait_for(lock, std::chrono::seconds(30), [] { return g_bHolding; }));
    pEarlyBlock = GetShmBlock(3);  // as a slave-state poll under way holds it
  };
  theApp.SetMainWindowHost(&host);
  EXPECT_FALSE(theApp.InitInstance());
  ASSERT_NE(pEarlyBlock, nullptr);
  EXPECT_EQ(theApp.ExitInstance(), 0);

  EXPECT_NE(theApp.m_pMainTaskThread, nullptr);
  EXPECT_TRUE(theApp.IsMainTaskRunning());
  EXPECT_FALSE(theApp.m_shm.IsThreadRunning());
  EXPECT_EQ(GetShmBlock(3), nullptr);
  EXPECT_EQ(GetShmMutex(), nullptr);
  EXPECT_TRUE(theApp.m_shm.IsMapped());
  ASSERT_TRUE(client.Lock());
  for (int b = 0; b < 8; ++b) {
    EXPECT_EQ(client.U32(b, layout::kFlags) & DSPF_ATTACHED, 0u) << b;
    EXPECT_EQ(DspFlags_Load(g_masterDevices[b].aDspImage[0]) & DSPF_ATTACHED, 0u) << b;
  }
  client.Unlock();
  // A write into a block fetched before the shut-down still lands in memory.
  SlaveStatus_Update(pEarlyBlock->DspImage.aSlaves[0], SLVS_REACHED_OP, SLVS_REACHED_OP);
  EXPECT_NE(client.U32(3, layout::kSlaves) & SLVS_REACHED_OP, 0u);

  App_Destroy();
  MasterDevices_Destroy();
  EXPECT_TRUE(App_IsConstructed()) << "destroyed under a running thread";
  EXPECT_TRUE(MasterDevices_IsConstructed()) << "destroyed under a running thread";

  ReleaseHoldingStep();
  ASSERT_TRUE(WaitFor([] { return theApp.m_pMainTaskThread->HasEnded(); }, 30000));
  App_Destroy();
  EXPECT_FALSE(App_IsConstructed());
  MasterDevices_Destroy();
  EXPECT_FALSE(MasterDevices_IsConstructed());
}

}  // namespace
