// Independent peers for the socket tests: a plain TCP client and UDP socket on
// 127.0.0.1 written directly on BSD sockets, frame encoding written out by
// hand, and a thread-safe log list that a test can wait on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/LogList.h"
#include "support/test_env.h"

namespace socktest {

using Bytes = std::vector<std::uint8_t>;

// A loopback port of the given type (SOCK_STREAM, SOCK_DGRAM) that is free now
// (the shared helper picks it below the kernel's ephemeral range).
inline int FreeServerPort(int type) {
  return type == SOCK_STREAM ? tavitest::FreeTcpPort() : tavitest::FreeUdpPort();
}
inline int FreeTcpServerPort() { return FreeServerPort(SOCK_STREAM); }
inline int FreeUdpServerPort() { return FreeServerPort(SOCK_DGRAM); }

// A control frame built byte by byte, without the code under test.
inline Bytes Frame(const Bytes& payload) {
  Bytes f;
  f.push_back(0x02);
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  f.push_back(0x03);
  return f;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP client on 127.0.0.1.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  TcpClient(TcpClient&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }

  bool Connect(int port) {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return false;
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in a = Loopback(port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool IsOpen() const { return m_fd >= 0; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool Send(const Bytes& data) const {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t r = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) return false;
      sent += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Sends the data in chunks of `chunk` bytes with a short pause between them,
  // so they arrive as separate segments.
  bool SendInChunks(const Bytes& data, std::size_t chunk) const {
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      const std::size_t n = std::min(chunk, data.size() - i);
      if (!Send(Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n)))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Whatever arrives within ms (stops early once `want` bytes are in).
  Bytes Receive(int ms, std::size_t want = SIZE_MAX) const {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      std::uint8_t buf[4096];
      const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when the daemon closed the connection within ms.
  bool WaitClosedByPeer(int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      std::uint8_t b;
      const ssize_t r = ::recv(m_fd, &b, 1, 0);
      if (r <= 0) return true;
    }
  }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// A UDP socket bound to 127.0.0.1 (port 0: any free one).
class UdpPeer {
 public:
  explicit UdpPeer(int port = 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = Loopback(port);
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool IsBound() const { return m_bound; }
  int Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool SendTo(int port, const Bytes& data) const {
    const sockaddr_in a = Loopback(port);
    return ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram within ms; false when none came.
  bool Receive(int ms, Bytes* out, int* fromPort = nullptr) const {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    std::uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t r = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (r < 0) return false;
    out->assign(buf, buf + r);
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

// Polls cond every few milliseconds for up to ms.
template <class Cond>
bool WaitFor(Cond cond, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A log list that keeps every line.
class CapturingLog final : public ILogList {
 public:
  void AppendLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(line);
    m_cv.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  // Lines whose text (after the time prefix) contains `part`.
  int Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const std::string& l : m_lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitCount(const std::string& part, int n, int ms = 5000) const {
    return WaitFor([&] { return Count(part) >= n; }, ms);
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

// Passes every line on to a CapturingLog, and holds the first thread whose
// line contains `trigger` inside AppendLine until Release: a test so stops an
// exchange at a known point.
class GateLog final : public ILogList {
 public:
  GateLog(CapturingLog& inner, std::string trigger) : m_inner(inner), m_trigger(std::move(trigger)) {}
  ~GateLog() override { Release(); }
  void AppendLine(const std::string& line) override {
    m_inner.AppendLine(line);
    if (line.find(m_trigger) == std::string::npos) return;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_used) return;
    m_used = true;
    m_held = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_released; });
    m_held = false;
  }
  bool WaitHeld(int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_released = true;
    }
    m_cv.notify_all();
  }

 private:
  CapturingLog& m_inner;
  const std::string m_trigger;
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_used = false;
  bool m_held = false;
  bool m_released = false;
};

}  // namespace socktest
