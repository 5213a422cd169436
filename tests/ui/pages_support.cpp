/*
 * Stands in for the person, the companion tools and the master device that a UI test would
 * otherwise need. Prompts are answered from queues filled beforehand, tools are shell scripts that
 * log their start in a shared file, and a device is a TCP client whose own thread reads frames,
 * records the payloads and sends back what the answerer returns. That thread and the test share
 * the request list and the answerer under one mutex, and a stop flag ends the thread.
 * ConnectAndBind needs the master server running first.
 */
#include "pages_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "daemon/TaviBoxEcatDaemon.h"
#include "record/MasterDevice.h"
#include "ui_support.h"

namespace pagestest {

CPagePrompt::CPagePrompt() { SetUiPrompt(this); }
// Passes null, not an earlier prompt, so nested instances do not restore one another.
CPagePrompt::~CPagePrompt() { SetUiPrompt(nullptr); }

int CPagePrompt::MessageBox(QWidget*, const QString& text, const QString& caption, EMsgButtons buttons,
                            EMsgIcon) {
  m_asked.push_back({text, caption, false});
  // Takes nothing from the queue, so queued answers line up with the boxes that offer a choice.
  if (buttons == EMsgButtons::Ok) return MSG_IDOK;
  if (m_answers.empty()) return MSG_IDNO;
  const int answer = m_answers.front();
  m_answers.pop_front();
  return answer;
}

QString CPagePrompt::ChooseFolder(QWidget*, const QString& title, const QString& startDir) {
  m_asked.push_back({title, startDir, true});
  if (m_folders.empty()) return QString();
  const QString folder = m_folders.front();
  m_folders.pop_front();
  return folder;
}

CToolFolder::CToolFolder() : m_oldCwd(std::filesystem::current_path()), m_record(m_dir.File("starts.txt")) {
  std::filesystem::current_path(m_dir.Path());
}

// The body runs before m_dir is destroyed, so the process has already left the temporary folder by
// then.
CToolFolder::~CToolFolder() { std::filesystem::current_path(m_oldCwd); }

void CToolFolder::AddTool(const std::string& relativePath, int stayMs) {
  const std::filesystem::path program = std::filesystem::path(m_dir.Path()) / relativePath;
  std::filesystem::create_directories(program.parent_path());
  // The echo precedes the sleep, so a start is on record while the tool still runs; >> keeps
  // earlier starts.
  std::string script = "#!/bin/sh\necho \"$0\" >> '" + m_record + "'\n";
  if (stayMs > 0) script += "sleep " + std::to_string(stayMs / 1000.0) + "\n";
  tavitest::WriteFile(program.string(), script);
  chmod(program.c_str(), 0755);
}

std::vector<std::string> CToolFolder::Starts() const {
  std::vector<std::string> starts;
  std::istringstream in(tavitest::ReadFile(m_record));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) starts.push_back(line);
  }
  return starts;
}

bool CToolFolder::WaitForStarts(std::size_t n, int timeoutMs) const {
  return uitest::WaitFor([&] { return Starts().size() >= n; }, timeoutMs);
}

}  // namespace pagestest

// ---- fake master device ------------------------------------------------------

namespace pagestest {

namespace {
// Bounds how long the destructor waits on an idle connection, as m_stop is checked between slices.
constexpr int kPollSliceMs = 50;
constexpr std::uint32_t kMaxPayload = 1465;
}  // namespace

TBytes FrameOf(const TBytes& payload) {
  TBytes frame;
  frame.push_back(0x02);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Least significant byte first: a length of 300 (0x12C) goes out as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  // Covers the payload only and wraps at 256: F0 + 20 gives 10.
  std::uint8_t sum = 0;
  for (std::uint8_t b : payload) {
    frame.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  frame.push_back(sum);
  frame.push_back(0x03);
  return frame;
}

CFakeMaster::CFakeMaster(const std::string& fromAddress, int masterPort, Answerer answerer, int fromPort)
    : m_answerer(std::move(answerer)) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(fromPort));
  inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(masterPort));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // Binding first fixes the source address; any failure leaves m_fd at -1 and starts no thread.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return;
  }
  socklen_t len = sizeof local;
  // With fromPort 0 the system picks the port at bind time, so it is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  m_nLocalPort = ntohs(local.sin_port);
  m_fd = fd;
  m_thread = std::thread([this] { Serve(); });
}

CFakeMaster::~CFakeMaster() {
  m_stop = true;
  // Join before close, because the thread still polls and reads m_fd.
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) close(m_fd);
}

std::vector<TBytes> CFakeMaster::Requests() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests;
}

bool CFakeMaster::WaitForRequests(std::size_t n, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Requests().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void CFakeMaster::SetAnswerer(Answerer answerer) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_answerer = std::move(answerer);
}

bool CFakeMaster::ReadExactly(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (m_stop) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0) continue;
    // May deliver only part of n, hence the loop; 0 (peer closed) or an error ends Serve.
    const ssize_t r = recv(m_fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void CFakeMaster::Serve() {
  for (;;) {
    std::uint8_t head[5];
    if (!ReadExactly(head, sizeof head)) return;
    std::uint32_t n = 0;
    std::memcpy(&n, head + 1, 4);
    if (head[0] != 0x02 || n > kMaxPayload) return;  // not a frame: the test fails on the missing request
    // The two extra bytes are the sum and ETX, read to reach the next frame, then cut off
    // unchecked.
    TBytes payload(n + 2);
    if (!ReadExactly(payload.data(), payload.size())) return;
    payload.resize(n);
    std::optional<TBytes> answer;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_requests.push_back(payload);
      // Runs under m_lock, so an answerer must not call Requests or SetAnswerer on this object: it
      // would deadlock.
      if (m_answerer) answer = m_answerer(payload);
    }
    if (answer) {
      const TBytes frame = FrameOf(*answer);
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that ends the
      // test program.
      send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
  }
}

std::unique_ptr<CFakeMaster> ConnectAndBind(int id, const std::string& fromAddress, int masterPort,
                                            CFakeMaster::Answerer answerer, int fromPort) {
  CDaemonServers& servers = theApp.m_servers;
  // After an accept the next object starts listening a moment later.
  const bool listening = uitest::WaitFor(
      [&] {
        const CSocketManager* pListener = servers.MasterListener();
        return pListener != nullptr && pListener->IsListening();
      },
      10000);
  if (!listening) return nullptr;
  // Read before connecting: the accept moves the listener on, and this index then names the
  // connection.
  const int listener = servers.MasterListenerIndex();
  auto device = std::make_unique<CFakeMaster>(fromAddress, masterPort, std::move(answerer), fromPort);
  if (!device->IsConnected()) return nullptr;
  // The accepting object becomes the connection and the next one listens.
  if (!uitest::WaitFor([&] { return servers.MasterListenerIndex() != listener; }, 10000)) return nullptr;
  if (!servers.SetMasterSocketDevId(listener, id)) return nullptr;
  g_masterDevices[id].DevId = id;
  DspFlags_Set(g_masterDevices[id].aDspImage[g_curDspIdx], DSPF_ACTIVE);
  return device;
}

}  // namespace pagestest
