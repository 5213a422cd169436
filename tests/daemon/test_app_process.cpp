// The real TaviBoxEcatDaemon program: an orderly shut-down on SIGTERM and
// SIGINT that leaves no block attached, and the refusal of a second instance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "record/MasterDevice.h"
#include "support/test_client.h"
#include "support/test_env.h"

extern char** environ;

namespace {

// The external layout of the client shared memory.
namespace layout = tavitest::shm;

std::string DaemonPath() {
  const char* dir = std::getenv("TAVI_TEST_BINARY_DIR");
  return dir != nullptr ? std::string(dir) + "/TaviBoxEcatDaemon" : std::string();
}

// A daemon process with its standard error in a file.
class CDaemonProcess {
 public:
  ~CDaemonProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Start(const std::string& errFile, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DaemonPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&m_pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) m_pid = -1;
    return rc == 0;
  }
  // Waits up to nSeconds for the end; the exit code, or 128 + signal, or -1.
  int Wait(int nSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (m_pid > 0) {
      int status = 0;
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int nSignal) {
    if (m_pid > 0) kill(m_pid, nSignal);
  }

 private:
  pid_t m_pid = -1;
};

bool AllBlocksAttached(tavitest::ShmClient& client, bool bAttached) {
  if (!client.Lock()) return false;
  bool bAll = true;
  for (int b = 0; b < 8; ++b) bAll = bAll && ((client.U32(b, layout::kFlags) & DSPF_ATTACHED) != 0) == bAttached;
  client.Unlock();
  return bAll;
}

using tavitest::WaitFor;

// How long a test waits for the daemon process (a loaded machine may delay it).
constexpr int kWaitMs = 30000;

struct ShutDownCase {
  const char* szName;
  int nSignal;
  std::vector<std::string> args;
};
void PrintTo(const ShutDownCase& c, std::ostream* os) { *os << c.szName; }

class DaemonShutDownTest : public ::testing::TestWithParam<ShutDownCase> {};

TEST_P(DaemonShutDownTest, SignalEndsTheDaemonWithEveryBlockDetached) {
  if (DaemonPath().empty()) GTEST_SKIP() << "TAVI_TEST_BINARY_DIR is not set";
  tavitest::IsolatedEnv env;
  tavitest::ShmClient client;  // a client library that keeps the mapping
  ASSERT_TRUE(client.Open());
  CDaemonProcess daemon;
  const std::string errFile = env.Dir().File("daemon.err");
  ASSERT_TRUE(daemon.Start(errFile, GetParam().args));
  ASSERT_TRUE(WaitFor([&] { return AllBlocksAttached(client, true); }, kWaitMs)) << tavitest::ReadFile(errFile);

  daemon.Signal(GetParam().nSignal);
  EXPECT_EQ(daemon.Wait(60), 0) << tavitest::ReadFile(errFile);
  EXPECT_TRUE(AllBlocksAttached(client, false));
  // The mutex is free: nothing of the daemon holds it.
  EXPECT_TRUE(plat::IsAcquired(client.Mutex().Lock(100)));
  client.Unlock();
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonShutDownTest,
                         ::testing::Values(ShutDownCase{"SigtermRuntime", SIGTERM, {}},
                                           ShutDownCase{"SigintSimulation", SIGINT, {"--simulation"}},
                                           ShutDownCase{"SigtermSimulation", SIGTERM, {"--simulation"}}),
                         [](const ::testing::TestParamInfo<ShutDownCase>& p) { return std::string(p.param.szName); });

TEST(DaemonInstance, SecondStartIsRefusedAndLeavesTheFirstAlone) {
  if (DaemonPath().empty()) GTEST_SKIP() << "TAVI_TEST_BINARY_DIR is not set";
  tavitest::IsolatedEnv env;
  tavitest::ShmClient client;
  ASSERT_TRUE(client.Open());
  CDaemonProcess first;
  const std::string firstErr = env.Dir().File("first.err");
  ASSERT_TRUE(first.Start(firstErr, {"--simulation"}));
  ASSERT_TRUE(WaitFor([&] { return AllBlocksAttached(client, true); }, kWaitMs)) << tavitest::ReadFile(firstErr);
  // The emulated device is active in the first instance's block 0.
  ASSERT_TRUE(WaitFor([&] { return (client.ReadU32Locked(0, layout::kFlags) & DSPF_ACTIVE) != 0; }, kWaitMs));

  CDaemonProcess second;
  const std::string secondErr = env.Dir().File("second.err");
  ASSERT_TRUE(second.Start(secondErr, {}));
  EXPECT_EQ(second.Wait(60), 1);
  EXPECT_NE(tavitest::ReadFile(secondErr).find("Daemon is already running."), std::string::npos)
      << tavitest::ReadFile(secondErr);

  // The running instance's blocks are still attached and still served.
  EXPECT_TRUE(AllBlocksAttached(client, true));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(60), 0) << tavitest::ReadFile(firstErr);
  EXPECT_TRUE(AllBlocksAttached(client, false));
}

// The program starts its library server by its own 1 s start logic, with the
// window (offscreen here) as without one: CI also runs this test against a
// build without the user interface (scripts/test.sh).
TEST(DaemonServes, SimulationAnswersALibraryClientOnceItsServerStarted) {
  if (DaemonPath().empty()) GTEST_SKIP() << "TAVI_TEST_BINARY_DIR is not set";
  tavitest::IsolatedEnv env;
  tavitest::DaemonIni ini;
  ini.simulation = true;
  ini.portL = tavitest::FreeTcpPort();
  do ini.portM = tavitest::FreeTcpPort();
  while (ini.portM == ini.portL);
  ini.inPort = tavitest::FreeUdpPort();
  do ini.outPort = tavitest::FreeUdpPort();
  while (ini.outPort == ini.inPort);
  ASSERT_TRUE(tavitest::WriteLibCfg(tavitest::DaemonIniText(ini)));
  CDaemonProcess daemon;
  const std::string errFile = env.Dir().File("daemon.err");
  ASSERT_TRUE(daemon.Start(errFile, {}));

  tavitest::TcpClient client;
  ASSERT_TRUE(client.ConnectRetry(ini.portL, kWaitMs)) << tavitest::ReadFile(errFile);
  ASSERT_TRUE(client.SendFrame(tavitest::AppRequest(0, 5)));
  const auto answer = client.ReadFrame(kWaitMs);
  ASSERT_TRUE(answer.has_value()) << tavitest::ReadFile(errFile);
  tavitest::Bytes version;
  for (std::uint16_t v : {2, 4, 7, 0, 2, 4, 7, 0, 2, 51, 0, 0, 0, 0, 0, 0}) {
    version.push_back(static_cast<std::uint8_t>(v));
    version.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  EXPECT_EQ(*answer, tavitest::ReplyBytes(0, version));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(60), 0) << tavitest::ReadFile(errFile);
}

}  // namespace
