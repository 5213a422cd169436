// Shared pieces of the user-interface tests: the offscreen QApplication, a
// prompt that answers message boxes from a script, a daemon set up in a
// temporary environment, and helpers that drive a modal login dialog.
#pragma once

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "ui/UiPrompt.h"

namespace uitest {

// Sets QT_QPA_PLATFORM=offscreen and builds the process's QApplication once.
void EnsureQtApp();

// Processes events until pred is true or timeoutMs has passed.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);
// Processes events for ms milliseconds.
void Pump(int ms);

// Answers message boxes from a queue (Ok boxes: MSG_IDOK; Yes/No boxes: the
// next queued answer, MSG_IDNO when none is queued) and records every box.
class CScriptedPrompt final : public IUiPrompt {
 public:
  struct TBox {
    QString text;
    QString caption;
    EMsgButtons buttons;
  };
  CScriptedPrompt();
  ~CScriptedPrompt() override;
  int MessageBox(QWidget* parent, const QString& text, const QString& caption,
                 EMsgButtons buttons, EMsgIcon icon) override;
  QString ChooseFolder(QWidget* parent, const QString& title, const QString& startDir) override;

  void QueueAnswer(int answer) { m_answers.push_back(answer); }
  const std::vector<TBox>& Boxes() const { return m_boxes; }
  std::vector<QString> Texts() const;
  void Clear() { m_boxes.clear(); }

 private:
  std::deque<int> m_answers;
  std::vector<TBox> m_boxes;
};

// Ports of the daemon's servers in one test.
struct TTestPorts {
  int libraryPort;
  int masterPort;
  int inPort;
  int outPort;
};

// An isolated daemon: temporary folders and object names, a settings file with
// free loopback ports, the device records and the application object (built
// after the environment, so they read the temporary settings file). The
// destructor stops the servers and destroys what it built.
class CDaemonEnv {
 public:
  explicit CDaemonEnv(bool simulation, const std::string& daemonIp = "127.0.0.1");
  ~CDaemonEnv();
  CDaemonEnv(const CDaemonEnv&) = delete;
  CDaemonEnv& operator=(const CDaemonEnv&) = delete;

  const tavitest::IsolatedEnv& Env() const { return m_env; }
  const TTestPorts& Ports() const { return m_ports; }
  std::string SettingsPath() const;

 private:
  tavitest::IsolatedEnv m_env;
  TTestPorts m_ports{};
};

// True when a TCP connection to address:port succeeds within timeoutMs.
bool CanConnect(const std::string& address, int port, int timeoutMs);

// A TCP client connection that stays open until destroyed (fd < 0: failed).
class CTcpClient {
 public:
  CTcpClient(const std::string& address, int port);
  ~CTcpClient();
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;
  bool IsConnected() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Answers the next modal login dialog that opens: types id and password and
// presses LOGIN; when cancelAfter is set, the dialog is cancelled with Escape
// after the first try (a refused login keeps it open).
void AnswerNextLogin(const QString& id, const QString& password, bool cancelAfter = false);

// Enters a network namespace of this process with one veth link whose end
// carries address/24 (the loopback is up too). Empty on success, else why not.
std::string EnterNetworkNamespace(const std::string& address);

}  // namespace uitest
