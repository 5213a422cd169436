// Helpers of the page and dialog tests: a prompt that also answers the folder
// chooser, a way to act on the next modal dialog of a type, and companion-tool
// stand-ins that record each start.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "ui/UiPrompt.h"

namespace pagestest {

// Answers message boxes (Ok: MSG_IDOK; Yes/No: the next queued answer, else
// MSG_IDNO) and the folder chooser (the next queued folder, else cancelled),
// and records every question.
class CPagePrompt final : public IUiPrompt {
 public:
  struct TAsked {
    QString text;     // message text, or the chooser's title
    QString caption;  // caption, or the chooser's start folder
    bool isFolder;
  };
  CPagePrompt();
  ~CPagePrompt() override;
  int MessageBox(QWidget* parent, const QString& text, const QString& caption, EMsgButtons buttons,
                 EMsgIcon icon) override;
  QString ChooseFolder(QWidget* parent, const QString& title, const QString& startDir) override;

  void QueueAnswer(int answer) { m_answers.push_back(answer); }
  void QueueFolder(const QString& folder) { m_folders.push_back(folder); }
  const std::vector<TAsked>& Asked() const { return m_asked; }
  void Clear() { m_asked.clear(); }

 private:
  std::deque<int> m_answers;
  std::deque<QString> m_folders;
  std::vector<TAsked> m_asked;
};

// Runs act on the next modal dialog of type T once it is open (polled from
// the event loop, up to 30 s). act should end the dialog. The watch ends when
// the returned token is set to false or the dialog was acted on.
using TWatch = std::shared_ptr<bool>;
template <class T>
void PollForModal(std::function<void(T*)> act, TWatch watch, int waitedMs);
template <class T>
TWatch OnNextModal(std::function<void(T*)> act) {
  auto watch = std::make_shared<bool>(true);
  PollForModal<T>(act, watch, 0);
  return watch;
}

template <class T>
void PollForModal(std::function<void(T*)> act, TWatch watch, int waitedMs) {
  constexpr int kPollMs = 20;
  constexpr int kGiveUpMs = 30000;
  QTimer::singleShot(kPollMs, [act, watch, waitedMs]() {
    if (!*watch) return;
    T* dlg = qobject_cast<T*>(QApplication::activeModalWidget());
    if (dlg != nullptr && dlg->isVisible()) {
      *watch = false;
      act(dlg);
    } else if (waitedMs < kGiveUpMs) {
      PollForModal<T>(act, watch, waitedMs + kPollMs);
    }
  });
}

// A temporary current folder holding stand-ins for companion tools: each is a
// shell script that appends its own path to one record file (and may stay
// running a while). The previous current folder comes back on destruction.
class CToolFolder {
 public:
  CToolFolder();
  ~CToolFolder();
  CToolFolder(const CToolFolder&) = delete;
  CToolFolder& operator=(const CToolFolder&) = delete;

  // Creates the stand-in at the relative path; it keeps running for stayMs.
  void AddTool(const std::string& relativePath, int stayMs = 0);
  // The paths recorded so far, one per start, in start order.
  std::vector<std::string> Starts() const;
  // Waits until at least n starts were recorded.
  bool WaitForStarts(std::size_t n, int timeoutMs) const;

 private:
  tavitest::TempDir m_dir;
  std::filesystem::path m_oldCwd;
  std::string m_record;
};

using TBytes = std::vector<std::uint8_t>;

// A stand-in for a standalone master device: a TCP connection to the master
// server from a chosen loopback address, speaking control frames. Every
// request payload is recorded; the answerer decides the answer payload of
// each request (none: the device stays silent).
class CFakeMaster {
 public:
  using Answerer = std::function<std::optional<TBytes>(const TBytes& request)>;
  // fromPort 0: any free port.
  CFakeMaster(const std::string& fromAddress, int masterPort, Answerer answerer, int fromPort = 0);
  ~CFakeMaster();
  CFakeMaster(const CFakeMaster&) = delete;
  CFakeMaster& operator=(const CFakeMaster&) = delete;

  bool IsConnected() const { return m_fd >= 0; }
  // The connection's own port (what the daemon sees as the peer's port).
  int LocalPort() const { return m_nLocalPort; }
  std::vector<TBytes> Requests() const;
  bool WaitForRequests(std::size_t n, int timeoutMs) const;
  void SetAnswerer(Answerer answerer);

 private:
  void Serve();
  bool ReadExactly(std::uint8_t* out, std::size_t n);

  int m_fd = -1;
  int m_nLocalPort = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;  // guards m_requests and m_answerer
  std::vector<TBytes> m_requests;
  Answerer m_answerer;
  std::thread m_thread;
};

// The control frame of a payload (STX, length, payload, sum, ETX).
TBytes FrameOf(const TBytes& payload);

// Connects a fake device to the running master server and binds the new
// connection to device id; marks the device active. Null on failure.
std::unique_ptr<CFakeMaster> ConnectAndBind(int id, const std::string& fromAddress, int masterPort,
                                            CFakeMaster::Answerer answerer, int fromPort = 0);

}  // namespace pagestest
