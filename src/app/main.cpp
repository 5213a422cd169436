// TaviBoxEcatDaemon: entry point.
//
// The process-lifetime objects are built here explicitly, in their order: the
// diagnostics objects, the eight device records, the application object. Then
// InitInstance runs the daemon until the main window exits it, ExitInstance
// shuts it down in its fixed order, and the objects are destroyed in reverse.
//
// The main window (Qt) runs the daemon; with no display it runs offscreen and
// does the same work. A build without the user interface runs headless
// (CHeadlessHost), starting the servers by the same 1 s logic as the window.
// In both, SIGINT and SIGTERM start the same orderly shut-down as the
// window's Exit.
//
// Options:
//   --simulation   starts in SIMULATION whatever the settings file's
//                  SimulationMode says (a command-line override of the
//                  initial mode).
//   --show         opens the administrator login at start (desktops without
//                  a system tray).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/DbgObjects.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"

#ifdef TAVI_WITH_UI
#include "ui/UiMain.h"
#else
#include "daemon/HeadlessHost.h"
#endif

namespace {

#ifndef TAVI_WITH_UI
extern "C" void OnExitSignal(int) { CHeadlessHost::RequestExit(); }
#endif

bool HasOption(int argc, char** argv, const char* szOption) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], szOption) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef TAVI_WITH_UI
  std::signal(SIGINT, OnExitSignal);
  std::signal(SIGTERM, OnExitSignal);
#endif

  DbgObjects_Construct();
  MasterDevices_Construct();
  App_Construct();
  if (HasOption(argc, argv, "--simulation")) theApp.SetRunMode(RUN_MODE_SIMULATION);

#ifdef TAVI_WITH_UI
  RunDaemonUi(argc, argv);
#else
  CHeadlessHost host;
  theApp.SetMainWindowHost(&host);
  theApp.InitInstance();
  theApp.SetMainWindowHost(nullptr);
#endif
  const int nExit = theApp.ExitInstance();
  const bool bRefused = theApp.WasStartRefused();

  App_Destroy();
  if (App_IsConstructed()) {
    // A thread of the application ran on past its shut-down wait: nothing it
    // may still touch is destroyed, and the process ends here, without the
    // destructors of the static objects.
    std::fflush(nullptr);
    std::_Exit(bRefused ? 1 : nExit);
  }
  MasterDevices_Destroy();
  DbgObjects_Destroy();
  return bRefused ? 1 : nExit;
}
