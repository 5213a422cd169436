// The daemon's user interface for the life of the program.
//
// CQtMainWindowHost is the main window's part in the application's start-up
// (IMainWindowHost): CreateMainWindow builds the window and hands its log list
// to the servers before the settings are loaded; RunModal initialises the
// window (hidden; its 1 s timer starts the servers without any login) and runs
// the event loop until the user exits the daemon (EXIT or the tray's Exit,
// confirmed) or SIGINT/SIGTERM asks for the same orderly end; then
// DestroyMainWindow takes the log list back and destroys the window.
//
// RunDaemonUi builds the QApplication (the last window closing does not end
// it), sets the host and runs theApp.InitInstance() with it; the caller runs
// theApp.ExitInstance() afterwards. It answers 1 for a refused start (another
// instance runs), else 0. With no display the offscreen platform is used, and
// the option --show opens the login at start, for desktops without a tray.
//
// A refused start (another instance holds the lock) also asks the running
// instance to open its login, as its tray's "Daemon" item does, over the
// instance socket (CInstanceRequests); so starting the program again reaches
// the window on a desktop without a tray.
#pragma once

#include <memory>

#include "daemon/TaviBoxEcatDaemon.h"

class CInstanceRequests;
class CTaviBoxEcatDaemonDlg;

class CQtMainWindowHost final : public IMainWindowHost {
 public:
  explicit CQtMainWindowHost(bool showLoginAtStart);
  ~CQtMainWindowHost() override;

  void ShowAlreadyRunning(const char* szText) override;
  bool CreateMainWindow() override;
  int RunModal() override;
  void DestroyMainWindow() override;

  CTaviBoxEcatDaemonDlg* Dialog() const { return m_pDlg.get(); }

 private:
  bool m_showLoginAtStart;
  std::unique_ptr<CTaviBoxEcatDaemonDlg> m_pDlg;
  // A second start's requests, while the window exists.
  std::unique_ptr<CInstanceRequests> m_pRequests;
};

int RunDaemonUi(int argc, char** argv);

// True when the arguments hold --show.
bool HasShowOption(int argc, char** argv);
