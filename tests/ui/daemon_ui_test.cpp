// The whole start-up with the Qt main window: InitInstance builds the window
// through the Qt host, its hidden timer starts the library server, a client
// connects without any login, and a confirmed exit ends the run.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/single_instance.h"
#include "ui/TaviBoxEcatDaemonDlg.h"
#include "ui/UiMain.h"
#include "ui_support.h"

namespace {

constexpr int kGiveUpMs = 30000;

class DaemonUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureQtApp();
    m_daemon = std::make_unique<uitest::CDaemonEnv>(/*simulation=*/true);
  }
  void TearDown() override {
    theApp.SetMainWindowHost(nullptr);
    m_daemon.reset();
  }

  // Polls on the user-interface thread (inside the window's modal run) until
  // check() holds or the time is up, then confirms EXIT.
  void ExitWhen(CQtMainWindowHost& host, std::function<bool()> check, int waitedMs = 0) {
    QTimer::singleShot(50, [this, &host, check, waitedMs]() {
      CTaviBoxEcatDaemonDlg* dlg = host.Dialog();
      if (dlg == nullptr) return;
      if (!check() && waitedMs < kGiveUpMs) {
        ExitWhen(host, check, waitedMs + 50);
        return;
      }
      m_prompt.QueueAnswer(MSG_IDYES);
      dlg->ConfirmExit();
    });
  }

  std::unique_ptr<uitest::CDaemonEnv> m_daemon;
  uitest::CScriptedPrompt m_prompt;
};

TEST_F(DaemonUiTest, HiddenWindowStartsTheLibraryServerAndAClientConnectsWithoutLogin) {
  CQtMainWindowHost host(/*showLoginAtStart=*/false);
  theApp.SetMainWindowHost(&host);
  const int port = m_daemon->Ports().libraryPort;
  std::atomic<bool> connected{false};
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration took{};
  // A real client, on its own thread, tries until the server listens.
  std::thread client;
  bool visibleWhileServing = true;
  bool trayless = false;
  ExitWhen(host, [&]() {
    if (!client.joinable()) {
      start = std::chrono::steady_clock::now();
      client = std::thread([&] {
        while (!stop && !connected) {
          if (uitest::CanConnect("127.0.0.1", port, 200)) {
            took = std::chrono::steady_clock::now() - start;
            connected = true;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
      });
    }
    if (!connected) return false;
    visibleWhileServing = host.Dialog()->isVisible();
    trayless = !host.Dialog()->IsTrayCreated();
    return true;
  });
  theApp.InitInstance();
  stop = true;
  if (client.joinable()) client.join();
  theApp.ExitInstance();

  EXPECT_FALSE(theApp.WasStartRefused());
  ASSERT_TRUE(connected);
  EXPECT_FALSE(visibleWhileServing);
  EXPECT_TRUE(trayless);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("library_server_reachable_ms", static_cast<int>(ms));
  // The first tick comes after one second; a loaded machine may add to it.
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(host.Dialog(), nullptr);  // destroyed when the run ended
  EXPECT_EQ(theApp.GetLogList(), nullptr);
}

TEST_F(DaemonUiTest, ShowOptionOpensTheLoginAtStart) {
  CQtMainWindowHost host(/*showLoginAtStart=*/true);
  theApp.SetMainWindowHost(&host);
  uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
  bool shown = false;
  bool logLinesArrive = false;
  ExitWhen(host, [&]() {
    CTaviBoxEcatDaemonDlg* dlg = host.Dialog();
    shown = dlg->isVisible() && dlg->IsVisibleFlag();
    // The servers' lines reach the window's list through the host.
    for (int i = 0; i < dlg->LogList()->count(); ++i) {
      if (dlg->LogList()->item(i)->text().contains("Library Connected")) logLinesArrive = true;
    }
    if (shown && dlg->ServersStarted() && !logLinesArrive) {
      uitest::CanConnect("127.0.0.1", m_daemon->Ports().libraryPort, 500);
    }
    return shown && logLinesArrive;
  });
  theApp.InitInstance();
  theApp.ExitInstance();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(logLinesArrive);
}

TEST_F(DaemonUiTest, SecondInstanceIsRefusedWithAMessage) {
  plat::SingleInstanceLock other;
  ASSERT_TRUE(other.Acquire(SINGLE_INSTANCE_NAME));
  CQtMainWindowHost host(/*showLoginAtStart=*/false);
  theApp.SetMainWindowHost(&host);
  theApp.InitInstance();
  theApp.ExitInstance();
  EXPECT_TRUE(theApp.WasStartRefused());
  ASSERT_EQ(m_prompt.Boxes().size(), 1u);
  EXPECT_EQ(m_prompt.Boxes()[0].text, "Daemon is already running.");
  EXPECT_EQ(host.Dialog(), nullptr);
}

TEST_F(DaemonUiTest, ASecondStartIsRefusedAndOpensTheRunningInstancesLogin) {
  const char* dir = std::getenv("TAVI_TEST_BINARY_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string binary = std::string(dir) + "/TaviBoxEcatDaemon";
  ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
  tavitest::TempDir out;
  const std::string output = out.File("second.txt");
  CQtMainWindowHost host(/*showLoginAtStart=*/false);
  theApp.SetMainWindowHost(&host);
  std::atomic<int> secondStatus{-1};
  std::thread second;
  bool hiddenBefore = false;
  bool shown = false;
  ExitWhen(host, [&]() {
    CTaviBoxEcatDaemonDlg* dlg = host.Dialog();
    if (!second.joinable()) {
      hiddenBefore = !dlg->isVisible();
      uitest::AnswerNextLogin("quillfernboxy", "quillfernboxy");
      // The real program, started again in the same environment.
      const std::string command = "QT_QPA_PLATFORM=offscreen '" + binary + "' >'" + output + "' 2>&1";
      second = std::thread([&secondStatus, command] { secondStatus = std::system(command.c_str()); });
    }
    shown = dlg->isVisible() && dlg->IsVisibleFlag();
    return shown && secondStatus != -1;
  });
  theApp.InitInstance();
  if (second.joinable()) second.join();
  theApp.ExitInstance();

  EXPECT_FALSE(theApp.WasStartRefused());
  EXPECT_TRUE(hiddenBefore);
  // The window came up through the login that the second start asked for.
  EXPECT_TRUE(shown);
  ASSERT_TRUE(WIFEXITED(secondStatus.load()));
  EXPECT_EQ(WEXITSTATUS(secondStatus.load()), 1);
  EXPECT_NE(tavitest::ReadFile(output).find("Daemon is already running.\n"), std::string::npos)
      << tavitest::ReadFile(output);
}

TEST_F(DaemonUiTest, ShowOptionIsFoundAmongTheArguments) {
  struct TCase {
    std::vector<std::string> args;
    bool show;
  };
  const TCase cases[] = {
      {{"daemon"}, false},
      {{"daemon", "--show"}, true},
      {{"daemon", "--simulation", "--show"}, true},
      {{"daemon", "--shows"}, false},
      {{"daemon", "-show"}, false},
  };
  for (const TCase& c : cases) {
    std::vector<char*> argv;
    std::vector<std::string> copy = c.args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(HasShowOption(static_cast<int>(copy.size()), argv.data()), c.show) << copy.back();
  }
}

}  // namespace
