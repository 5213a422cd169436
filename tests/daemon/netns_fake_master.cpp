/*
 * Plays the device side of the daemon's control connection and datagram traffic. One thread reads
 * the TCP stream, cuts it into checked frames, records each payload as a request and answers
 * heartbeats and the commands 2000 and 2001; a second thread records arriving datagrams with their
 * times. Test code scripts the answers and reads the records from its own thread, so the simple
 * settings are atomics, while the lists and slave states are guarded by m_lock. OpenUdp does not
 * depend on Connect, and Disconnect leaves the UDP side running.
 */
#include "netns_fake_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hbtest {
namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::size_t kMaxFrame = 1472;

sockaddr_in MakeAddr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Takes one complete frame off the front of buf, dropping noise before STX.
bool TakeFrame(std::vector<std::uint8_t>& buf, std::vector<std::uint8_t>& payload) {
  for (;;) {
    std::size_t s = 0;
    while (s < buf.size() && buf[s] != kStx) ++s;
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(s));
    if (buf.size() < 5) return false;
    // The first five bytes are STX and the length; a whole frame adds len payload bytes, a
    // checksum and ETX, hence len + 7.
    std::uint32_t len = GetLe32(&buf[1]);
    if (len + 7 > kMaxFrame) {
      buf.erase(buf.begin());
      continue;
    }
    if (buf.size() < len + 7) return false;
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < len; ++i) sum = static_cast<std::uint8_t>(sum + buf[5 + i]);
    if (buf[5 + len] != sum || buf[6 + len] != kEtx) {
      // Only the STX is dropped, so a real frame that begins inside this false one is still found.
      buf.erase(buf.begin());
      continue;
    }
    payload.assign(buf.begin() + 5, buf.begin() + 5 + len);
    buf.erase(buf.begin(), buf.begin() + 7 + len);
    return true;
  }
}

}  // namespace

// The checksum is the payload's byte sum modulo 256. The payload 01 02 03 becomes 02 03 00 00 00
// 01 02 03 06 03, ten bytes.
std::vector<std::uint8_t> EncodeTestFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(payload.size() + 7);
  f[0] = kStx;
  PutLe32(f, 1, static_cast<std::uint32_t>(payload.size()));
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f[5 + i] = payload[i];
    sum = static_cast<std::uint8_t>(sum + payload[i]);
  }
  f[5 + payload.size()] = sum;
  f[6 + payload.size()] = kEtx;
  return f;
}

std::vector<std::uint8_t> PatternDatagram(int id, int nTot, int nIdx, std::size_t bodyLen, std::uint8_t seed) {
  std::vector<std::uint8_t> d(2 + bodyLen);
  d[0] = static_cast<std::uint8_t>(id);
  // nTot 3 and nIdx 1 give 0x31; each is cut to four bits, so 16 would be sent as 0.
  d[1] = static_cast<std::uint8_t>(((nTot & 0x0F) << 4) | (nIdx & 0x0F));
  for (std::size_t i = 0; i < bodyLen; ++i) d[2 + i] = PatternByte(i, seed);
  return d;
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PutLe32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

FakeMasterDevice::FakeMasterDevice(int answerId, std::string localIp)
    : m_localIp(std::move(localIp)), m_answerId(answerId) {}

// The UDP socket is closed only after the join, so UdpLoop cannot touch a descriptor number that
// was given out again.
FakeMasterDevice::~FakeMasterDevice() {
  m_stop = true;
  Disconnect();
  int u = m_udp.exchange(-1);
  if (u >= 0) shutdown(u, SHUT_RDWR);
  if (m_udpThread.joinable()) m_udpThread.join();
  if (u >= 0) close(u);
}

bool FakeMasterDevice::Connect(const std::string& daemonIp, int port) {
  Disconnect();
  // Like a device, it tries again while the server is between two listeners.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int fd = -1;
  while (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local = MakeAddr(m_localIp, 0);
    sockaddr_in remote = MakeAddr(daemonIp, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
      break;
    }
    // Saved before close, which may change errno. Only a refused connection is tried again, until
    // ten seconds have passed.
    const int err = errno;
    close(fd);
    fd = -1;
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_tcpStop = false;
  m_closedByPeer = false;
  m_tcp = fd;
  m_tcpThread = std::thread([this] { TcpLoop(); });
  return true;
}

// The stop flag goes first so that TcpLoop does not take the end of stream caused by this shutdown
// for a close by the daemon. The descriptor stays open until the thread is joined.
void FakeMasterDevice::Disconnect() {
  m_tcpStop = true;
  int fd = m_tcp.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (m_tcpThread.joinable()) m_tcpThread.join();
  fd = m_tcp.exchange(-1);
  if (fd >= 0) close(fd);
}

int FakeMasterDevice::LocalPort() const {
  const int fd = m_tcp.load();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void FakeMasterDevice::SetSlaveStates(const std::vector<std::uint8_t>& al, bool asChanged) {
  std::lock_guard<std::mutex> g(m_lock);
  m_al = al;
  if (!asChanged) m_alReported = al;
  // Slaves without a reported byte get 0xFF, so they count as changed unless their state is 0xFF
  // itself.
  if (m_alReported.size() < m_al.size()) m_alReported.resize(m_al.size(), 0xFF);
}

std::vector<FakeMasterDevice::Request> FakeMasterDevice::Requests() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

// match runs with m_lock held, so it must not call methods that take the lock, such as Requests;
// std::mutex is not recursive.
int FakeMasterDevice::CountRequests(const std::function<bool(const std::vector<std::uint8_t>&)>& match) const {
  std::lock_guard<std::mutex> g(m_lock);
  int n = 0;
  for (const Request& r : m_requests) n += match(r.payload) ? 1 : 0;
  return n;
}

int FakeMasterDevice::HeartbeatsSeen() const {
  return CountRequests([](const std::vector<std::uint8_t>& p) {
    return p.size() == 9 && std::memcmp(p.data(), "HEARTBEAT", 9) == 0;
  });
}

void FakeMasterDevice::ClearRequests() {
  std::lock_guard<std::mutex> g(m_lock);
  m_requests.clear();
}

void FakeMasterDevice::TcpLoop() {
  std::vector<std::uint8_t> buf;
  const int fd = m_tcp.load();
  while (!m_tcpStop) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r <= 0) continue;
    std::uint8_t chunk[2048];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (!m_tcpStop) m_closedByPeer = true;
      break;
    }
    // A read may end inside a frame or hold several: buf keeps the rest between reads, and the
    // loop below answers each complete frame.
    buf.insert(buf.end(), chunk, chunk + n);
    std::vector<std::uint8_t> payload;
    while (TakeFrame(buf, payload)) Answer(payload);
  }
}

void FakeMasterDevice::Answer(const std::vector<std::uint8_t>& payload) {
  {
    // Recorded before the answer is chosen, so a silent device still shows its requests. The lock
    // ends with this block because AnswerSlaveRequest takes it again.
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back({payload, std::chrono::steady_clock::now()});
  }
  if (payload.size() == 9 && std::memcmp(payload.data(), "HEARTBEAT", 9) == 0) {
    const Heartbeat mode = m_heartbeat.load();
    if (mode == Heartbeat::Silent) return;
    std::vector<std::uint8_t> ans(payload);
    if (mode == Heartbeat::WrongText) ans[8] = 'X';
    if (mode != Heartbeat::Short) ans.push_back(static_cast<std::uint8_t>(m_answerId.load()));
    SendFrame(ans);
    return;
  }
  if (payload.size() >= 24) {
    const std::uint16_t cmd = GetLe16(&payload[10]);
    if (cmd == 2000 || cmd == 2001) SendFrame(AnswerSlaveRequest(payload));
  }
}

// Echoes the first 24 bytes of the request and replaces the argument at offset 20 with the result.
// Answer has checked that req holds at least 24 bytes.
std::vector<std::uint8_t> FakeMasterDevice::AnswerSlaveRequest(const std::vector<std::uint8_t>& req) {
  std::vector<std::uint8_t> ans(req.begin(), req.begin() + 24);
  const std::uint16_t cmd = GetLe16(&req[10]);
  const std::uint32_t arg = GetLe32(&req[20]);
  std::lock_guard<std::mutex> g(m_lock);
  std::uint32_t value = 0;
  if (cmd == 2000) {
    // Bit gi stands for four slaves. With arg 0 and only slave 6 changed, k is 6 at gi 1 and j 2,
    // so value is 2; arg 1 starts at slave 128. Asking for the mask does not clear it.
    for (std::uint32_t gi = 0; gi < 32; ++gi) {
      for (std::uint32_t j = 0; j < 4; ++j) {
        std::size_t k = (arg * 32 + gi) * 4 + j;
        if (k < m_al.size() && m_al[k] != m_alReported[k]) value |= 1u << gi;
      }
    }
    ans.resize(std::min<std::size_t>(m_slaveAnswerLen.load(), 24));
  } else {
    // Here arg is the group: 1 reads slaves 4 to 7, and the bytes 01 02 04 08 give 0x08040201.
    // Slaves past the end read as 0. The bytes read are marked as reported, which clears the
    // group's bit in the next mask.
    for (std::uint32_t j = 0; j < 4; ++j) {
      std::size_t k = arg * 4 + j;
      std::uint8_t b = k < m_al.size() ? m_al[k] : 0;
      if (k < m_al.size()) m_alReported[k] = b;
      value |= static_cast<std::uint32_t>(b) << (8 * j);
    }
  }
  // A shortened answer gets no value, as PutLe32 would grow it back to 24 bytes.
  if (ans.size() >= 24) PutLe32(ans, 20, value);
  return ans;
}

void FakeMasterDevice::SendFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f = EncodeTestFrame(payload);
  int fd = m_tcp.load();
  // MSG_NOSIGNAL keeps a connection closed by the daemon from ending the test with SIGPIPE.
  if (fd >= 0) (void)!send(fd, f.data(), f.size(), MSG_NOSIGNAL);
}

bool FakeMasterDevice::OpenUdp(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // Asks the kernel to attach the arrival time that UdpLoop reads from the control data.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  sockaddr_in a = MakeAddr(m_localIp, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  m_udp = fd;
  m_udpThread = std::thread([this] { UdpLoop(); });
  return true;
}

void FakeMasterDevice::UdpLoop() {
  const int fd = m_udp.load();
  while (!m_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[4096];
    sockaddr_in from{};
    alignas(cmsghdr) char control[128];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    // Zero does not end the loop: unlike on TCP, it may be an empty datagram, which is recorded
    // too.
    if (n < 0) break;
    std::int64_t stamp = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        stamp = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      }
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard<std::mutex> g(m_lock);
    m_datagrams.push_back(
        {std::vector<std::uint8_t>(buf, buf + n), std::chrono::steady_clock::now(), stamp, text});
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

bool FakeMasterDevice::SendDatagram(const std::vector<std::uint8_t>& bytes, const std::string& fromIp,
                                    const std::string& toIp, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Port 0 lets the kernel choose the source port. If fromIp cannot be bound here, nothing is sent
  // and the result is false.
  sockaddr_in local = MakeAddr(fromIp, 0);
  sockaddr_in to = MakeAddr(toIp, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

bool FakeMasterDevice::SendInput(const std::vector<std::uint8_t>& bytes, const std::string& daemonIp, int port,
                                 const std::string& fromIp) {
  return SendDatagram(bytes, fromIp.empty() ? m_localIp : fromIp, daemonIp, port);
}

}  // namespace hbtest
