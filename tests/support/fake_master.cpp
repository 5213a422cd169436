/*
 * Plays the device side of the TCP and UDP traffic: one thread reads framed requests from m_conn,
 * records them and answers, while another stores datagrams with their arrival times. The test
 * scripts the answers through atomics or under m_lock and reads the records as copies taken under
 * that lock. Connect starts the TCP thread and Disconnect ends it, so m_conn is opened and closed
 * only while that thread is not running. OpenUdp starts the UDP thread, which runs until a receive
 * error or the destructor.
 */
#include "fake_master.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavitest {
namespace {

constexpr int kConnectRetryMs = 10000;
constexpr int kPollMs = 100;
constexpr std::size_t kSlaveAnswerBytes = 24;

bool IsHeartbeat(const Bytes& p) { return p.size() == 9 && std::memcmp(p.data(), "HEARTBEAT", 9) == 0; }

}  // namespace

Bytes PatternDatagram(int id, int nTot, int nIdx, std::size_t bodyLen, std::uint8_t seed) {
  Bytes d(2 + bodyLen);
  d[0] = static_cast<std::uint8_t>(id);
  // The high nibble is nTot and the low one nIdx: nTot 3 with nIdx 1 gives 0x31. Values above 15
  // lose their upper bits.
  d[1] = static_cast<std::uint8_t>(((nTot & 0x0F) << 4) | (nIdx & 0x0F));
  for (std::size_t i = 0; i < bodyLen; ++i) d[2 + i] = PatternByte(i, seed);
  return d;
}

long ReceiveStamped(int fd, std::uint8_t* buf, std::size_t size, std::int64_t* pKernelNs, sockaddr_in* pFrom) {
  // Aligned for cmsghdr because the CMSG macros read the headers in place.
  alignas(cmsghdr) char control[128];
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_name = pFrom;
  msg.msg_namelen = pFrom != nullptr ? sizeof(sockaddr_in) : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, 0);
  *pKernelNs = 0;
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      // Copied rather than cast, since CMSG_DATA need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      *pKernelNs = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return static_cast<long>(n);
}

FakeMasterDevice::FakeMasterDevice(int answerId, std::string localIp)
    : m_localIp(std::move(localIp)), m_answerId(answerId) {}

FakeMasterDevice::~FakeMasterDevice() {
  m_stop = true;
  Disconnect();
  // UdpLoop works with its own copy of the descriptor, so close waits for the join; otherwise the
  // number could be reused under a running poll. Should shutdown not wake the poll, its kPollMs
  // timeout still lets the loop see m_stop.
  const int u = m_udp.exchange(-1);
  if (u >= 0) shutdown(u, SHUT_RDWR);
  if (m_udpThread.joinable()) m_udpThread.join();
  if (u >= 0) close(u);
}

bool FakeMasterDevice::Connect(const std::string& daemonIp, int port) {
  // Ends the previous thread first: m_conn must not be reopened under it, and assigning to a
  // joinable std::thread terminates the program.
  Disconnect();
  if (!m_conn.ConnectFrom(m_localIp, daemonIp, port, kConnectRetryMs)) return false;
  m_tcpStop = false;
  m_closedByPeer = false;
  m_tcpThread = std::thread([this] { TcpLoop(); });
  return true;
}

void FakeMasterDevice::Disconnect() {
  // Set before Shutdown so that TcpLoop does not take the end of stream caused here for a close by
  // the peer. Shutdown wakes the thread's read, and the descriptor may be closed only after the
  // join.
  m_tcpStop = true;
  m_conn.Shutdown();
  if (m_tcpThread.joinable()) m_tcpThread.join();
  m_conn.Close();
}

void FakeMasterDevice::SetResponder(Responder r) {
  std::lock_guard<std::mutex> g(m_lock);
  m_responder = std::move(r);
}

void FakeMasterDevice::SetSlaveStates(const std::vector<std::uint8_t>& al, bool asChanged) {
  std::lock_guard<std::mutex> g(m_lock);
  m_al = al;
  if (!asChanged) m_alReported = al;
  // Slaves not reported before start at 0xFF, so a new slave counts as changed unless its status
  // is 0xFF. This also keeps m_alReported at least as long as m_al, which AnswerSlaveRequest
  // relies on when it indexes both.
  if (m_alReported.size() < m_al.size()) m_alReported.resize(m_al.size(), 0xFF);
}

std::vector<FakeMasterDevice::Request> FakeMasterDevice::Requests() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

// match runs with m_lock held, so it must not call methods of this device that take the lock.
int FakeMasterDevice::CountRequests(const std::function<bool(const Bytes&)>& match) const {
  std::lock_guard<std::mutex> g(m_lock);
  int n = 0;
  for (const Request& r : m_requests) n += match(r.payload) ? 1 : 0;
  return n;
}

int FakeMasterDevice::HeartbeatsSeen() const { return CountRequests(IsHeartbeat); }

void FakeMasterDevice::ClearRequests() {
  std::lock_guard<std::mutex> g(m_lock);
  m_requests.clear();
}

std::vector<Bytes> FakeMasterDevice::Commands() const {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<Bytes> out;
  for (const Request& r : m_requests) {
    if (!IsHeartbeat(r.payload)) out.push_back(r.payload);
  }
  return out;
}

std::size_t FakeMasterDevice::CommandCount() const {
  return static_cast<std::size_t>(CountRequests([](const Bytes& p) { return !IsHeartbeat(p); }));
}

bool FakeMasterDevice::WaitForCommands(std::size_t n, int ms) const {
  std::unique_lock<std::mutex> g(m_lock);
  return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
    // Counted here directly, as CommandCount would lock m_lock a second time. Commands recorded
    // before the call count too, so a test that awaits new ones clears the requests first.
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(),
                                                  [](const Request& r) { return !IsHeartbeat(r.payload); })) >= n;
  });
}

Bytes FakeMasterDevice::Answer(const Bytes& request, std::uint32_t addFlags, std::int32_t result, const Bytes& data) {
  // request needs at least 20 bytes. The layout is that of DspRequest without its first eight
  // bytes: flags at 4, data length at 14, result at 16; the other header bytes are echoed.
  Bytes a(request.begin(), request.begin() + 20);
  Set32(a, 4, Get32(a, 4) | addFlags);
  Set16(a, 14, static_cast<std::uint16_t>(data.size()));
  Set32(a, 16, static_cast<std::uint32_t>(result));
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

void FakeMasterDevice::TcpLoop() {
  while (!m_tcpStop) {
    const std::optional<Bytes> f = m_conn.ReadFrame(kPollMs);
    if (f) {
      HandleRequest(*f);
    } else if (m_conn.Eof()) {
      if (!m_tcpStop) m_closedByPeer = true;
      return;
    }
  }
}

void FakeMasterDevice::HandleRequest(const Bytes& payload) {
  Responder responder;
  {
    // The request is recorded before it is answered, so a test that has the answer also finds the
    // request. The responder is copied out and runs without m_lock, which lets it call the
    // device's locking getters and setters.
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back({payload, std::chrono::steady_clock::now()});
    responder = m_responder;
  }
  m_cv.notify_all();
  if (IsHeartbeat(payload)) {
    const Heartbeat mode = m_heartbeat.load();
    if (mode == Heartbeat::Silent) return;
    Bytes ans(payload);
    if (mode == Heartbeat::WrongText) ans[8] = 'X';
    if (mode != Heartbeat::Short) ans.push_back(static_cast<std::uint8_t>(m_answerId.load()));
    m_conn.SendFrame(ans);
    return;
  }
  if (responder) {
    if (const std::optional<Bytes> a = responder(payload)) m_conn.SendFrame(*a);
    return;
  }
  if (payload.size() >= kSlaveAnswerBytes) {
    const std::uint16_t cmd = Get16(payload, 10);
    if (cmd == 2000 || cmd == 2001) m_conn.SendFrame(AnswerSlaveRequest(payload));
  }
}

Bytes FakeMasterDevice::AnswerSlaveRequest(const Bytes& req) {
  Bytes ans(req.begin(), req.begin() + kSlaveAnswerBytes);
  const std::uint16_t cmd = Get16(req, 10);
  const std::uint32_t arg = Get32(req, 20);
  std::lock_guard<std::mutex> g(m_lock);
  std::uint32_t value = 0;
  if (cmd == 2000) {
    for (std::uint32_t gi = 0; gi < 32; ++gi) {
      for (std::uint32_t j = 0; j < 4; ++j) {
        // One mask covers 32 groups of four slaves: arg 1, gi 2, j 3 is slave (32 + 2) * 4 + 3 =
        // 139, and a difference there sets bit 2. Reading the mask marks nothing as reported.
        const std::size_t k = (arg * 32 + gi) * 4 + j;
        if (k < m_al.size() && m_al[k] != m_alReported[k]) value |= 1u << gi;
      }
    }
    ans.resize(std::min<std::size_t>(m_slaveAnswerLen.load(), kSlaveAnswerBytes));
  } else {
    for (std::uint32_t j = 0; j < 4; ++j) {
      const std::size_t k = arg * 4 + j;
      const std::uint8_t b = k < m_al.size() ? m_al[k] : 0;
      // Reading a group's states is what clears its bit in the next mask.
      if (k < m_al.size()) m_alReported[k] = b;
      // The group's first slave lands in the low byte: states 1, 2, 4, 8 give 0x08040201.
      value |= static_cast<std::uint32_t>(b) << (8 * j);
    }
  }
  // An answer cut below 24 bytes has no room for the value, and Set32 would throw on it.
  if (ans.size() >= kSlaveAnswerBytes) Set32(ans, 20, value);
  return ans;
}

bool FakeMasterDevice::OpenUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The options are set before bind, so that the first datagram to arrive already has a stamp and
  // the larger buffer.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  const sockaddr_in a = IpAddress(m_localIp, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  // Stored before the thread starts, because UdpLoop loads it just once.
  m_udp = fd;
  m_udpThread = std::thread([this] { UdpLoop(); });
  return true;
}

void FakeMasterDevice::UdpLoop() {
  const int fd = m_udp.load();
  while (!m_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    std::uint8_t buf[4096];
    sockaddr_in from{};
    std::int64_t stamp = 0;
    const long n = ReceiveStamped(fd, buf, sizeof buf, &stamp, &from);
    if (n < 0) break;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard<std::mutex> g(m_lock);
    m_datagrams.push_back({Bytes(buf, buf + n), std::chrono::steady_clock::now(), stamp, text});
  }
}

std::vector<FakeMasterDevice::Datagram> FakeMasterDevice::Datagrams() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_datagrams;
}

void FakeMasterDevice::ClearDatagrams() {
  std::lock_guard<std::mutex> g(m_lock);
  m_datagrams.clear();
}

bool FakeMasterDevice::SendDatagram(const Bytes& bytes, const std::string& fromIp, const std::string& toIp, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Binding fixes the source address the receiver sees, while port 0 leaves the source port to the
  // kernel.
  const sockaddr_in local = IpAddress(fromIp, 0);
  const sockaddr_in to = IpAddress(toIp, port);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

bool FakeMasterDevice::SendInput(const Bytes& bytes, const std::string& daemonIp, int port, const std::string& fromIp) {
  return SendDatagram(bytes, fromIp.empty() ? m_localIp : fromIp, daemonIp, port);
}

}  // namespace tavitest
