// The application object: construction, InitInstance, ExitInstance, the run
// mode with its 1 ms cycle timer and the MainTaskThread.
#include "daemon/TaviBoxEcatDaemon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/Dlog.h"
#include "common/LibCfg.h"
#include "daemon/IoDatagram.h"
#include "daemon/LibRequest.h"
#include "daemon/MasterHeartbeat.h"
#include "firmware/cmd/DspCmd.h"
#include "firmware/cmd/FirmwareEmul.h"
#include "record/MasterDevice.h"

namespace {

// Static storage of the application object: built by App_Construct after the
// device records, never by cross-file static initialisation.
union TAppStorage {
  constexpr TAppStorage() : dummy() {}
  ~TAppStorage() {}
  char dummy;
  CTaviBoxEcatDaemonApp app;
};

constinit TAppStorage s_storage;
// Written by the main thread, read by every thread of the daemon.
std::atomic<bool> s_bConstructed{false};
std::uint32_t s_nLastTimerId = 0;  // ids handed out to cycle timers (never 0)

}  // namespace

constinit CTaviBoxEcatDaemonApp& theApp = s_storage.app;
std::atomic<std::uint32_t> g_cycleTimerId{0};

// ---------------------------------------------------------------------------
// Construction and destruction

CTaviBoxEcatDaemonApp::CTaviBoxEcatDaemonApp() {
  // The setting strings and the 21 socket objects are built with m_servers;
  // here they get the run mode and their data paths.
  CTaviBoxEcatDaemonApp* pApp = this;
  m_servers.SetRunModeSource([pApp] { return pApp->GetRunMode(); });
  m_servers.SetControlProcUsTarget(&m_nCtrlProcUs);
  m_servers.SetIoDatagramHandler(OnIoDatagram);
  LibRequest_Register(m_servers);
  std::memset(&g_libTunes, 0, sizeof g_libTunes);
  MigrateLibCfgIni();
  LoadLibTunes();
  ClientShm_SetActive(&m_shm);
  FirmwareEmul_SetAppLock(&m_csAppLock);
  SetRunMode(g_libTunes.SimulationMode != 0 ? RUN_MODE_SIMULATION : RUN_MODE_RUNTIME);
}

CTaviBoxEcatDaemonApp::~CTaviBoxEcatDaemonApp() {
  {
    std::lock_guard<std::mutex> guard(m_timerLock);
    m_cycleTimer.Kill();
    g_cycleTimerId = 0;
  }
  ClientShm_SetActive(nullptr);
  FirmwareEmul_SetAppLock(nullptr);
}

void App_Construct() {
  if (s_bConstructed) return;
  new (&s_storage.app) CTaviBoxEcatDaemonApp();
  s_bConstructed = true;
  // The records outlive the application object; while it exists a thread of
  // it may still use them.
  MasterDevices_SetInUseCheck(&App_IsConstructed);
  Record_SetRunModeSource(&App_RunMode);
}

void App_Destroy() {
  if (!s_bConstructed) return;
  // A thread that ran on past the shut-down's wait and has ended since is
  // joined now; one that still runs keeps the object alive.
  if (theApp.m_pMainTaskThread && theApp.m_pMainTaskThread->WaitForEnd(0)) theApp.m_pMainTaskThread.reset();
  if (theApp.m_pMainTaskThread || theApp.m_shm.HasThread()) {
    Dlog_Print("Application object kept: a thread of it still runs\n");
    return;
  }
  s_bConstructed = false;
  s_storage.app.~CTaviBoxEcatDaemonApp();
}

bool App_IsConstructed() { return s_bConstructed; }

int App_RunMode() { return s_bConstructed ? theApp.GetRunMode() : RUN_MODE_RUNTIME; }

void CTaviBoxEcatDaemonApp::SetLogList(ILogList* pLogList) {
  m_pLogList = pLogList;
  m_servers.SetLogList(pLogList);
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

bool CTaviBoxEcatDaemonApp::InitInstance() {
  Dlog_Init();
  if (!m_instanceLock.Acquire(SINGLE_INSTANCE_NAME)) {
    m_bStartRefused = true;
    std::fprintf(stderr, "%s\n", MSG_ALREADY_RUNNING);
    std::fflush(stderr);
    if (m_pHost != nullptr) m_pHost->ShowAlreadyRunning(MSG_ALREADY_RUNNING);
    return false;
  }
  if (m_pHost != nullptr && !m_pHost->CreateMainWindow()) {
    Dlog_Print("Main window cannot be created\n");
    return false;
  }
  // Windows Sockets needs no start on this platform.
  m_servers.LoadSettings();
  OpenSharedMemory();
  if (!m_pMainTaskThread) StartMainTask();
  if (m_pHost != nullptr) {
    m_pHost->RunModal();
    m_pHost->DestroyMainWindow();
  }
  return false;
}

int CTaviBoxEcatDaemonApp::ExitInstance() {
  {
    std::lock_guard<std::mutex> guard(m_timerLock);
    m_cycleTimer.Kill();  // no callback can take the application lock after this
    g_cycleTimerId = 0;
  }
  if (m_pMainTaskThread) StopMainTask();
  m_servers.StopAllServers();
  if (m_pMainTaskThread) {
    // The MainTaskThread runs on and may still write into a block (the
    // slave-state poll): the blocks are detached and no longer served, but
    // the view stays mapped for it; the process is ending.
    m_shm.CloseKeepingView();
  } else {
    CloseSharedMemory();
  }
  Dlog_Exit();
  return 0;
}

// ---------------------------------------------------------------------------
// Run mode and the 1 ms cycle

void CTaviBoxEcatDaemonApp::SetRunMode(int nMode) {
  m_nRunMode.store(nMode, std::memory_order_release);
  std::lock_guard<std::mutex> guard(m_timerLock);
  if (nMode == RUN_MODE_SIMULATION) {
    if (g_cycleTimerId.load() != 0) return;
    if (m_cycleTimer.Start(CYCLE_TIMER_PERIOD_US, [this] { CycleTimerProc(this); })) {
      if (++s_nLastTimerId == 0) ++s_nLastTimerId;
      g_cycleTimerId = s_nLastTimerId;
    } else {
      Dlog_Print("Cycle timer cannot be started\n");
    }
  } else if (g_cycleTimerId.load() != 0) {
    m_cycleTimer.Kill();
    g_cycleTimerId = 0;
  }
}

void CTaviBoxEcatDaemonApp::CycleTimerProc(CTaviBoxEcatDaemonApp* pApp) {
  if (!g_fwReady.load(std::memory_order_acquire)) return;
  if (pApp->GetRunMode() != RUN_MODE_SIMULATION || g_reconfiguring.load(std::memory_order_acquire)) return;
  // The record's output and input images are the ones the SharedMemoryThread
  // copies to and from the client's block: each exchange with them is made
  // under the shared-memory mutex, never together with the application lock.
  // Inside it the exchange takes the network-configuration lock for a moment
  // (the unit tables); nothing takes those two the other way round.
  {
    CShmWriteLock shm(CYCLE_SHM_WAIT_MS);
    if (!shm.Missed()) Pdo_CopyOutFromDevice();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(pApp->m_csAppLock);
    MotFw_Cycle();
  }
  {
    CShmWriteLock shm(CYCLE_SHM_WAIT_MS);
    if (!shm.Missed()) Pdo_PublishInToDevice();
  }
  pApp->m_nCycleRuns.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The MainTaskThread

bool CTaviBoxEcatDaemonApp::StartMainTask() {
  m_bMainTaskStop = false;
  m_pMainTaskThread = std::make_unique<plat::Thread>();
  if (m_pMainTaskThread->Start([this] { MainTaskThreadProc(this); })) return true;
  Dlog_Print("MainTaskThread cannot be started\n");
  m_pMainTaskThread.reset();
  m_bMainTaskStop = true;
  return false;
}

bool CTaviBoxEcatDaemonApp::StopMainTask() {
  {
    std::lock_guard<std::mutex> guard(m_pauseLock);
    m_bMainTaskStop = true;
  }
  m_pauseCv.notify_all();
  if (!m_pMainTaskThread->WaitForEnd(MAIN_TASK_STOP_WAIT_MS)) {
    Dlog_Print("MainTaskThread did not end in %u ms: it runs on\n", MAIN_TASK_STOP_WAIT_MS);
    return false;
  }
  m_pMainTaskThread.reset();  // the application lock goes with the object from here on
  return true;
}

void CTaviBoxEcatDaemonApp::MainTaskPause(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_pauseLock);
  m_pauseCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bMainTaskStop.load(); });
}

void CTaviBoxEcatDaemonApp::RuntimePass() {
  ProbeInactiveDevices();
  for (int i = 0; i < MAIN_TASK_MASTER_SOCKETS; ++i) CheckMasterHeartbeat(i);
}

void CTaviBoxEcatDaemonApp::SimulationPass() {
  std::lock_guard<std::recursive_mutex> lock(m_csAppLock);
  MotFw_BuildActiveAxisList();
  TDspImage& img = g_masterDevices[g_simDevIdx].aDspImage[g_curDspIdx];
  DspFlags_Set(img, DSPF_ACTIVE);
  DspFlags_SetLink(img, DSPF_LINK_UP);
  const int nSlaves = std::min<int>(DspSlaveCount_Load(img), DSP_MAX_SLAVES);
  const std::uint32_t nAl = static_cast<std::uint32_t>(g_netState.load() & 0xFF) << SLVS_AL_SHIFT;
  for (int k = 0; k < nSlaves; ++k) SlaveStatus_Update(img.aSlaves[k], SLVS_AL_MASK, nAl);
  DspCmd_ProcessPending();
  if (!g_reconfiguring.load(std::memory_order_acquire)) MotFw_ReleaseFinishedObjects();
}

int CTaviBoxEcatDaemonApp::MainTaskThreadProc(CTaviBoxEcatDaemonApp* pApp) {
  FirmwareEmul_Init();
  Dlog_Print("MainTaskThread Activated...\n");
  pApp->m_bMainTaskRunning = true;
  while (!pApp->m_bMainTaskStop.load(std::memory_order_acquire)) {
    if (pApp->GetRunMode() == RUN_MODE_SIMULATION) {
      pApp->SimulationPass();
      pApp->MainTaskPause(MAIN_TASK_SIM_PAUSE_MS);
    } else {
      pApp->RuntimePass();
      pApp->MainTaskPause(MAIN_TASK_RUNTIME_PAUSE_MS);
    }
  }
  pApp->m_bMainTaskRunning = false;
  Dlog_Print("MainTaskThread Exit...\n");
  return 0;
}
