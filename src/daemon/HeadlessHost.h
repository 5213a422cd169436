// The application's host when the program has no main window (a build
// without the user interface): nothing to show, and the modal run does what
// the main window's 1 s status timer does for the servers (ServerStart.h) until
// an exit is asked for. So this build serves exactly as the one with a window.
#pragma once

#include <cstdint>

#include "daemon/ServerStart.h"
#include "daemon/TaviBoxEcatDaemon.h"

class CHeadlessHost final : public IMainWindowHost {
 public:
  // The servers' start tick and how often the exit request is looked at.
  static constexpr std::uint32_t kStartTickMs = 1000;
  static constexpr std::uint32_t kExitPollMs = 20;

  void ShowAlreadyRunning(const char*) override {}  // no display: the refusal ends at once
  bool CreateMainWindow() override { return true; }
  // Ticks the server start every kStartTickMs (the first tick after one
  // period, as the window's timer) until RequestExit.
  int RunModal() override;
  void DestroyMainWindow() override {}

  bool ServersStarted() const { return m_starter.Started(); }

  // Ends RunModal. Safe in a signal handler (a lock-free atomic store); it
  // holds for every headless host of the process.
  static void RequestExit();
  // Allows the next RunModal again (for a second run in the same process).
  static void ClearExitRequest();

 private:
  CServerStarter m_starter;
};
