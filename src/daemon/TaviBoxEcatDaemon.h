// The application object: start-up, the run mode with its 1 ms cycle timer,
// the application lock, the MainTaskThread, the client shared memory and the
// servers, and the orderly shut-down.
//
// Start-up order (main()): the diagnostics objects (DbgObjects_Construct), the
// eight device records (MasterDevices_Construct), the application object
// (App_Construct), then InitInstance, which runs the main window for the rest
// of the program's life, then ExitInstance, then the destruction in reverse
// order.
//
// Threads: the UI thread (construction, InitInstance, the main window,
// SetRunMode, ExitInstance), the cycle-timer thread (CycleTimerProc), the
// MainTaskThread, the SharedMemoryThread and the socket watch threads.
//
// Locks: the application lock m_csAppLock serialises the emulated motion tick
// (MotFw_Cycle, timer thread) against the MainTaskThread's SIMULATION pass. It
// is taken first: the position-time channel locks only inside it, and no path
// takes it while holding another lock of the daemon core. m_nRunMode, the
// threads' stop and running flags and g_cycleTimerId have one writer each and
// are read by other threads as single atomic values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "daemon/ClientShm.h"
#include "daemon/Servers.h"
#include "platform/periodic_timer.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "record/RunMode.h"

class ILogList;


// The single-instance object's name and the refusal text.
inline constexpr char SINGLE_INSTANCE_NAME[] = "DIZUZOZEVUDAZEVOZUVEDEVUVIDA_DAEMON";
inline constexpr char MSG_ALREADY_RUNNING[] = "Daemon is already running.";

constexpr std::uint32_t CYCLE_TIMER_PERIOD_US = 1000;   // the emulated cycle
// The cycle's wait for the shared-memory mutex around its process-image
// exchange. One device's copy holds the mutex for tens of microseconds; a
// client that keeps it longer costs the cycle this wait, and the exchange is
// left to the next cycle (the emulation keeps its last outputs, the record
// its last inputs) rather than made without the mutex.
constexpr std::uint32_t CYCLE_SHM_WAIT_MS = 1;
constexpr std::uint32_t MAIN_TASK_STOP_WAIT_MS = 2000;
constexpr std::uint32_t MAIN_TASK_RUNTIME_PAUSE_MS = 1000;  // between RUNTIME passes
constexpr std::uint32_t MAIN_TASK_SIM_PAUSE_MS = 1;         // between SIMULATION passes
constexpr int MAIN_TASK_MASTER_SOCKETS = 10;                // heartbeats on master sockets 0..9

// What the main window does for the application object. The user interface
// implements it; without one the daemon runs headless (RunModal then returns
// at once, so a headless program supplies its own host that waits).
class IMainWindowHost {
 public:
  virtual ~IMainWindowHost() = default;
  // A refused start: the message box "Daemon is already running." (the text
  // has been written to standard error already). Without a display: nothing.
  virtual void ShowAlreadyRunning(const char* szText) = 0;
  // InitInstance step 3: the main window object is made.
  virtual bool CreateMainWindow() = 0;
  // Step 8: runs the main window until the user exits the daemon.
  virtual int RunModal() = 0;
  // Step 9: the main window is destroyed.
  virtual void DestroyMainWindow() = 0;
};

class CTaviBoxEcatDaemonApp {
 public:
  // Construction: reads the client library's tuning section (after migrating
  // the settings file) and applies its initial mode; in SIMULATION the 1 ms
  // timer runs from here on (it does nothing until the emulation is ready).
  CTaviBoxEcatDaemonApp();
  ~CTaviBoxEcatDaemonApp();
  CTaviBoxEcatDaemonApp(const CTaviBoxEcatDaemonApp&) = delete;
  CTaviBoxEcatDaemonApp& operator=(const CTaviBoxEcatDaemonApp&) = delete;

  // Starts everything, runs the main window, and returns false in every case
  // (after the window has closed, or after a refused start).
  bool InitInstance();
  // Stops everything in the fixed order: the cycle timer, the MainTaskThread
  // (2000 ms wait), the servers, the shared memory, the debug log. Returns
  // the exit code 0. A MainTaskThread that does not end in time runs on: the
  // blocks are then detached but the view stays mapped for it
  // (CClientShm::CloseKeepingView), and App_Destroy keeps the object.
  int ExitInstance();

  // Stores the mode; mode 1 starts the cycle timer (a running one stays),
  // any other mode stops it. Servers and threads are not touched. Never call
  // it from the cycle timer's own callback.
  void SetRunMode(int nMode);
  int GetRunMode() const { return m_nRunMode.load(std::memory_order_acquire); }

  void SetMainWindowHost(IMainWindowHost* pHost) { m_pHost = pHost; }
  // Where the sockets' and servers' lines go (the main window's log list).
  void SetLogList(ILogList* pLogList);
  ILogList* GetLogList() const { return m_pLogList.load(); }

  // True after InitInstance refused a second instance.
  bool WasStartRefused() const { return m_bStartRefused; }
  bool IsCycleTimerRunning() const { return m_cycleTimer.IsRunning(); }
  // Emulated cycles run so far (cycles that found the emulation ready).
  std::uint64_t CycleRuns() const { return m_nCycleRuns.load(std::memory_order_relaxed); }
  bool IsMainTaskRunning() const { return m_bMainTaskRunning.load(); }

  // The 1 ms timer callback and the MainTaskThread's body.
  static void CycleTimerProc(CTaviBoxEcatDaemonApp* pApp);
  static int MainTaskThreadProc(CTaviBoxEcatDaemonApp* pApp);

  // Fields (the order of the application's data model).
  std::atomic<std::int32_t> m_nRunMode{RUN_MODE_RUNTIME};
  std::recursive_mutex m_csAppLock;             // the application lock
  std::atomic<bool> m_bMainTaskRunning{false};
  std::atomic<bool> m_bMainTaskStop{true};
  std::unique_ptr<plat::Thread> m_pMainTaskThread;
  CClientShm m_shm;            // mapping, mutex, view and the SharedMemoryThread
  CDaemonServers m_servers;    // the six setting strings, the 21 socket objects, the listeners
  std::atomic<std::int32_t> m_nCtrlProcUs{0};   // last library control frame, microseconds
  std::atomic<std::int32_t> m_nIoProcUs{0};     // last input datagram, microseconds

 private:
  bool StartMainTask();
  bool StopMainTask();
  void RuntimePass();
  void SimulationPass();
  // Sleeps up to ms, waking at once when the MainTaskThread is asked to stop.
  void MainTaskPause(std::uint32_t ms);

  plat::SingleInstanceLock m_instanceLock;
  plat::PeriodicTimer m_cycleTimer;
  std::mutex m_timerLock;                 // SetRunMode and ExitInstance on the timer
  std::mutex m_pauseLock;
  std::condition_variable m_pauseCv;
  std::atomic<std::uint64_t> m_nCycleRuns{0};
  IMainWindowHost* m_pHost = nullptr;
  std::atomic<ILogList*> m_pLogList{nullptr};
  bool m_bStartRefused = false;
};

// The application object, built in its static storage by App_Construct.
extern CTaviBoxEcatDaemonApp& theApp;
// The id of the running 1 ms timer, 0 while none runs.
extern std::atomic<std::uint32_t> g_cycleTimerId;

// Builds theApp (no-op when built); the device records must exist already.
void App_Construct();
// Destroys theApp after ExitInstance. When the MainTaskThread did not end in
// time and still runs, the object (with its lock and the kept shared-memory
// view) stays alive for it and nothing is destroyed; App_IsConstructed() then
// stays true, and the device records are kept too (MasterDevices_Destroy).
void App_Destroy();
bool App_IsConstructed();
// The run mode of the application object; RUNTIME while there is none.
int App_RunMode();
