// Requests that a second start of the program sends to the running instance
// over the instance socket (next to the single-instance lock, private to the
// user). There is one request: open the administrator login, exactly as the
// tray's "Daemon" item opens it. So a desktop without a system tray still
// reaches the window: the user starts the program again.
//
// The listener runs on the user-interface thread (a socket notifier); each
// connection is read for at most kRequestWaitMs, and anything but the exact
// request text is dropped.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <string>

class QSocketNotifier;

class CInstanceRequests final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kShowLoginRequest = "TaviBoxEcatDaemon: show login\n";
  // How long a connection may take to deliver its request.
  static constexpr std::uint32_t kRequestWaitMs = 200;
  // How long a second start waits for the running instance to take it.
  static constexpr std::uint32_t kSendWaitMs = 2000;
  // Connections taken per wake of the listener.
  static constexpr int kAcceptsPerWake = 8;

  // The socket path for this program's instance lock.
  static std::string SocketPath();
  // The second start's side: true when the running instance took the request.
  static bool AskForLogin(const std::string& path);

  explicit CInstanceRequests(std::function<void()> onShowLogin, QObject* parent = nullptr);
  ~CInstanceRequests() override;
  CInstanceRequests(const CInstanceRequests&) = delete;
  CInstanceRequests& operator=(const CInstanceRequests&) = delete;

  // Starts listening at path; false (with a debug line) when it cannot.
  bool Listen(const std::string& path);
  void Stop();
  bool IsListening() const { return m_fd >= 0; }

 private:
  void OnReadable();
  void Serve(int fd);

  std::function<void()> m_onShowLogin;
  std::string m_path;
  int m_fd = -1;
  QSocketNotifier* m_pNotifier = nullptr;
};
