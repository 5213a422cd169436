/*
 * Runs user-interface tests without a display, keeping Qt's event loop turning while a test waits.
 * Waits are bounded polling loops on the calling thread. Message boxes are answered from a queue,
 * and login dialogs by a chain of timers that fires inside the dialog's own event loop. The daemon
 * environment writes its settings file before it builds the global device and application objects,
 * and takes them down in reverse. Socket and namespace helpers report failure through their return
 * value or state.
 */
#include "ui_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "ui/LoginDlg.h"

extern char** environ;

namespace uitest {

void EnsureQtApp() {
  if (QApplication::instance() != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv, so they are static and outlive this call.
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  // Closing the last window would otherwise ask the application to quit, though later tests in the
  // process still need it.
  QApplication::setQuitOnLastWindowClosed(false);
  (void)app;
}

// The predicate is tested before the deadline, so it runs at least once even with timeoutMs 0, and
// once more after an event handler that overran the time. The short sleep keeps the loop from
// spinning.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

void Pump(int ms) {
  WaitFor([] { return false; }, ms);
}

// ---- prompt ----------------------------------------------------------------

CScriptedPrompt::CScriptedPrompt() { SetUiPrompt(this); }
CScriptedPrompt::~CScriptedPrompt() { SetUiPrompt(nullptr); }

// The box is recorded before it is answered. An Ok box takes nothing from the queue: with one
// answer queued, an Ok box followed by a Yes/No box still gives that answer to the second.
int CScriptedPrompt::MessageBox(QWidget*, const QString& text, const QString& caption,
                                EMsgButtons buttons, EMsgIcon) {
  m_boxes.push_back({text, caption, buttons});
  if (buttons == EMsgButtons::Ok) return MSG_IDOK;
  if (m_answers.empty()) return MSG_IDNO;
  const int answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

QString CScriptedPrompt::ChooseFolder(QWidget*, const QString&, const QString&) { return QString(); }

std::vector<QString> CScriptedPrompt::Texts() const {
  std::vector<QString> texts;
  for (const TBox& box : m_boxes) texts.push_back(box.text);
  return texts;
}

// ---- daemon ----------------------------------------------------------------

CDaemonEnv::CDaemonEnv(bool simulation, const std::string& daemonIp) {
  // Order follows TTestPorts: library and master are TCP, in and out are UDP.
  m_ports = {tavitest::FreeTcpPort(), tavitest::FreeTcpPort(), tavitest::FreeUdpPort(),
             tavitest::FreeUdpPort()};
  const std::string dir = m_env.ConfigDir() + "/TAVRIDE";
  mkdir(dir.c_str(), 0700);
  std::string ini;
  ini += "[LIB_TUNES]\nSimulationMode=" + std::string(simulation ? "1" : "0") + "\n";
  ini += "[CONTROL_MSG_COMM]\nDAEMON_IP=" + daemonIp + "\n";
  ini += "DAEMON_PORT_L=" + std::to_string(m_ports.libraryPort) + "\n";
  ini += "DAEMON_PORT_M=" + std::to_string(m_ports.masterPort) + "\n";
  // MASTER_IP stays on loopback; only DAEMON_IP follows the constructor argument.
  ini += "[IO_MSG_COMM]\nMASTER_IP=127.0.0.1\n";
  ini += "IN_PORT=" + std::to_string(m_ports.inPort) + "\n";
  ini += "OUT_PORT=" + std::to_string(m_ports.outPort) + "\n";
  tavitest::WriteFile(SettingsPath(), ini);
  MasterDevices_Construct();
  App_Construct();
  theApp.m_servers.LoadSettings();
}

// The log lists are detached first, so the servers stop with none set. m_env is a member and is
// destroyed after this body, so it outlasts the application and device objects.
CDaemonEnv::~CDaemonEnv() {
  theApp.m_servers.SetLogList(nullptr);
  theApp.SetLogList(nullptr);
  theApp.m_servers.StopAllServers();
  theApp.SetRunMode(RUN_MODE_RUNTIME);
  App_Destroy();
  MasterDevices_Destroy();
}

std::string CDaemonEnv::SettingsPath() const {
  return m_env.ConfigDir() + "/TAVRIDE/TaviEcatLibCfg.ini";
}

namespace {

// Returns a connected, blocking descriptor that the caller must close, or -1. The address must be
// dotted IPv4; host names are not resolved.
int ConnectFd(const std::string& address, int port, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  // Non-blocking mode lets poll bound the connect by timeoutMs instead of the kernel's own, much
  // longer limit.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      // A refused connect also makes the socket writable, so SO_ERROR decides. If poll times out,
      // rc keeps its -1 and the descriptor is closed below.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool CanConnect(const std::string& address, int port, int timeoutMs) {
  const int fd = ConnectFd(address, port, timeoutMs);
  if (fd < 0) return false;
  close(fd);
  return true;
}

CTcpClient::CTcpClient(const std::string& address, int port) : m_fd(ConnectFd(address, port, 5000)) {}
CTcpClient::~CTcpClient() {
  if (m_fd >= 0) close(m_fd);
}

// ---- login -----------------------------------------------------------------

namespace {

constexpr int kLoginPollMs = 20;
constexpr int kLoginGiveUpMs = 30000;

// Looks for a visible login dialog and, if none is up, schedules itself again. waitedMs adds up
// nominal delays, not clock time: 30000 / 20 gives 1500 retries, then it stops silently.
void PollForLogin(const QString& id, const QString& password, bool cancelAfter, int waitedMs) {
  auto* login = qobject_cast<CLoginDlg*>(QApplication::activeModalWidget());
  if (login == nullptr || !login->isVisible()) {
    if (waitedMs < kLoginGiveUpMs) {
      QTimer::singleShot(kLoginPollMs, [=]() {
        PollForLogin(id, password, cancelAfter, waitedMs + kLoginPollMs);
      });
    }
    return;
  }
  // keyClicks adds to the text already there, so each field is emptied first.
  login->IdEdit()->clear();
  QTest::keyClicks(login->IdEdit(), id);
  login->PasswordEdit()->clear();
  QTest::keyClicks(login->PasswordEdit(), password);
  QTest::mouseClick(login->LoginButton(), Qt::LeftButton);
  // The click is handled before mouseClick returns, so a dialog still visible here did not close
  // on it.
  if (cancelAfter && login->isVisible()) QTest::keyClick(login, Qt::Key_Escape);
}

}  // namespace

// Call this before opening the dialog, whose modal loop blocks the caller but still runs the
// timer. The lambda copies both strings, so the arguments need not outlive this call.
void AnswerNextLogin(const QString& id, const QString& password, bool cancelAfter) {
  QTimer::singleShot(0, [=]() { PollForLogin(id, password, cancelAfter, 0); });
}

// ---- network namespace -----------------------------------------------------

namespace {

// Waits for the command and is true only on exit status 0. args is taken by value because argv
// needs writable strings, and its pointers refer into them.
bool RunIp(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "ip";
  argv.push_back(prog.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Nothing is undone on failure: once unshare succeeds, the caller stays in the new namespace even
// if a later step returns an error text.
std::string EnterNetworkNamespace(const std::string& address) {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("no network namespace here: ") + std::strerror(errno);
  }
  if (!RunIp({"link", "set", "lo", "up"})) return "the ip command is not available";
  if (!RunIp({"link", "add", "tavi0", "type", "veth", "peer", "name", "tavi1"})) {
    return "veth links cannot be made here";
  }
  // Both ends are brought up because a veth end has no carrier while its peer is down.
  if (!RunIp({"addr", "add", address + "/24", "dev", "tavi0"}) ||
      !RunIp({"link", "set", "tavi0", "up"}) || !RunIp({"link", "set", "tavi1", "up"})) {
    return "the veth link cannot be configured";
  }
  return std::string();
}

}  // namespace uitest

// Fontconfig, which Qt loads for text, keeps caches for the life of the
// process on purpose; the leak checker is told so, nothing else is hidden.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
