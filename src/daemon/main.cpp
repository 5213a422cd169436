// TaviBoxEcatDaemon: entry point.
//
// The process-lifetime objects are built here explicitly, in their order: the
// diagnostics objects, the eight device records, the application object. Then
// InitInstance runs the daemon until the main window exits it, ExitInstance
// shuts it down in its fixed order, and the objects are destroyed in reverse.
//
// Until the main window is wired in, the daemon runs headless: SIGINT and
// SIGTERM start the same orderly shut-down as the window's Exit.
//
// Options:
//   --simulation   starts in SIMULATION whatever the settings file's
//                  SimulationMode says (a command-line override of the
//                  initial mode).
#include <csignal>
#include <cstring>

#include "common/DbgObjects.h"
#include "daemon/MasterDevice.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/clock.h"

namespace {

volatile std::sig_atomic_t s_nExitSignal = 0;

extern "C" void OnExitSignal(int nSignal) { s_nExitSignal = nSignal; }

constexpr std::uint32_t kSignalPollMs = 20;

// The main window's part while there is none: nothing to show, and the modal
// run lasts until an exit signal arrives.
class CHeadlessHost final : public IMainWindowHost {
 public:
  void ShowAlreadyRunning(const char*) override {}  // no display: the refusal ends at once
  bool CreateMainWindow() override { return true; }
  int RunModal() override {
    while (s_nExitSignal == 0) plat::SleepMs(kSignalPollMs);
    return 0;
  }
  void DestroyMainWindow() override {}
};

bool HasOption(int argc, char** argv, const char* szOption) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], szOption) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, OnExitSignal);
  std::signal(SIGTERM, OnExitSignal);

  DbgObjects_Construct();
  MasterDevices_Construct();
  App_Construct();
  if (HasOption(argc, argv, "--simulation")) theApp.SetRunMode(RUN_MODE_SIMULATION);

  CHeadlessHost host;
  theApp.SetMainWindowHost(&host);
  theApp.InitInstance();
  const int nExit = theApp.ExitInstance();
  const bool bRefused = theApp.WasStartRefused();
  theApp.SetMainWindowHost(nullptr);

  App_Destroy();
  MasterDevices_Destroy();
  DbgObjects_Destroy();
  return bRefused ? 1 : nExit;
}
