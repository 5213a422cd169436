/*
 * Implements the client side of the daemon's external interfaces: framed TCP requests, UDP
 * datagrams, the shared memory blocks and the settings files. Integers are built and read as
 * little-endian bytes, requests are wrapped by Frame, and received bytes pass through a
 * FrameCollector that hands back checked payloads. ReadFrame ties the socket to that collector,
 * and the LibClient calls are built on it. Socket waits run against a steady-clock deadline or a
 * poll timeout, and failures come back as false, an empty optional or a short result. The shared
 * memory helpers need a successful ShmClient::Open first.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/name_policy.h"
#include "support/test_env.h"

namespace tavitest {
namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr char kMappingName[] = "TaviStanaloneECatMaster_GM";
constexpr char kMutexName[] = "TAVISTANDALONEECATMASTER_SHARED_MUTEX";

sockaddr_in Loopback(int port) { return IpAddress("127.0.0.1", port); }

// Negative once the deadline has passed, and 0 when less than a millisecond is left, because
// duration_cast truncates; callers therefore test for <= 0.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
}

}  // namespace

// ip has to be numeric dotted IPv4, as inet_pton resolves no host names. Port 0 asks the kernel
// for a free port when the result is used with bind.
sockaddr_in IpAddress(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// ---- bytes -----------------------------------------------------------------

void Put16(Bytes& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void Put32(Bytes& v, std::uint32_t x) {
  // Low byte first: 0x11223344 is appended as 44 33 22 11.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// Both getters and both setters go through at(), so an offset past the end throws
// std::out_of_range instead of touching foreign memory.
std::uint16_t Get16(const Bytes& v, std::size_t at) {
  return static_cast<std::uint16_t>(v.at(at) | (v.at(at + 1) << 8));
}

std::uint32_t Get32(const Bytes& v, std::size_t at) {
  std::uint32_t x = 0;
  // Starts at the highest byte and shifts it up, which undoes the order Put32 writes.
  for (int i = 3; i >= 0; --i) x = (x << 8) | v.at(at + static_cast<std::size_t>(i));
  return x;
}

void Set16(Bytes& v, std::size_t at, std::uint16_t x) {
  v.at(at) = static_cast<std::uint8_t>(x);
  v.at(at + 1) = static_cast<std::uint8_t>(x >> 8);
}

void Set32(Bytes& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(x >> (8 * i));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the control frame -----------------------------------------------------

Bytes Frame(const Bytes& payload) {
  Bytes f;
  // The 7 extra bytes are the start byte, four length bytes, the checksum and the end byte. The
  // payload 01 02 becomes 02 02 00 00 00 01 02 03 03, where the first 03 is the sum modulo 256 and
  // the second is kEtx.
  f.reserve(payload.size() + 7);
  f.push_back(kStx);
  Put32(f, static_cast<std::uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : payload) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  f.push_back(kEtx);
  return f;
}

// Returns the next valid payload, or nothing while the buffer holds no complete frame; the
// unfinished bytes stay for the next call. Bytes ahead of a start byte are dropped.
std::optional<Bytes> FrameCollector::Next() {
  for (;;) {
    std::size_t s = 0;
    while (s < m_buf.size() && m_buf[s] != kStx) ++s;
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(s));
    // The length can be read only once the start byte and its four length bytes are present.
    if (m_buf.size() < 5) return std::nullopt;
    const std::uint32_t len = Get32(m_buf, 1);
    // Such a length cannot belong to a real frame, so this start byte was a stray one. Without the
    // check the collector would wait for bytes that may never come.
    if (len > kWireFrameMaxPayload) {
      m_buf.erase(m_buf.begin());
      continue;
    }
    if (m_buf.size() < len + 7) return std::nullopt;
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < len; ++i) sum = static_cast<std::uint8_t>(sum + m_buf[5 + i]);
    const bool ok = m_buf[5 + len] == sum && m_buf[6 + len] == kEtx;
    Bytes payload(m_buf.begin() + 5, m_buf.begin() + 5 + len);
    // A good frame is removed whole, for example 9 bytes for a payload of 2. After a bad checksum
    // or end byte only the start byte goes, so that a genuine frame beginning inside the rejected
    // bytes is still found.
    m_buf.erase(m_buf.begin(), m_buf.begin() + (ok ? static_cast<std::ptrdiff_t>(len) + 7 : 1));
    if (ok) return payload;
  }
}

// ---- TCP -------------------------------------------------------------------

TcpClient::TcpClient(TcpClient&& o) noexcept
    : m_fd(std::exchange(o.m_fd, -1)), m_eof(o.m_eof), m_frames(std::move(o.m_frames)) {}

bool TcpClient::Connect(int port) {
  // The collector is replaced along with the socket, so that leftover bytes of the previous
  // connection cannot be parsed as part of the new stream.
  Close();
  m_eof = false;
  m_frames = FrameCollector{};
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  // TCP_NODELAY sends small writes at once, so the pieces from SendInChunks are not held back to
  // be merged.
  const int on = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const sockaddr_in a = Loopback(port);
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  return true;
}

// Makes at least one attempt, even with retryMs 0. Only a refused connection is tried again;
// another error, such as an address that cannot be bound, fails at once.
bool TcpClient::ConnectFrom(const std::string& localIp, const std::string& ip, int port, int retryMs) {
  Close();
  m_eof = false;
  m_frames = FrameCollector{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
  for (;;) {
    // A new socket for each attempt, since one whose connect failed cannot be portably reused.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    const sockaddr_in local = IpAddress(localIp, 0);
    const sockaddr_in remote = IpAddress(ip, port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
      return true;
    }
    // Saved before Close, which may overwrite errno.
    const int err = errno;
    Close();
    if (err != ECONNREFUSED || MsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Unlike ConnectFrom, this retries after any failure of Connect. The deadline is checked after an
// attempt, so there is at least one.
bool TcpClient::ConnectRetry(int port, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Connect(port)) {
    if (MsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TcpClient::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int TcpClient::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Ends the traffic but keeps the descriptor, so a thread waiting in ReadFrame wakes up while the
// number still belongs to this socket. Close follows once that thread is done.
void TcpClient::Shutdown() const {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

bool TcpClient::Send(const Bytes& data) const {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t r = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// chunk must be above 0, or the loop would not advance. Ten bytes with chunk 4 go out as 4, 4 and
// 2, with a pause after each piece so that the peer is likely to read them separately.
bool TcpClient::SendInChunks(const Bytes& data, std::size_t chunk) const {
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    const std::size_t n = std::min(chunk, data.size() - i);
    if (!Send(Bytes(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n)))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads raw bytes past the frame collector, so bytes taken here are lost to ReadFrame. The result
// is shorter than want on timeout, close or error, and can be longer because one recv takes up to
// 4096 bytes.
Bytes TcpClient::Receive(int ms, std::size_t want) const {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want) {
    const int left = MsLeft(deadline);
    if (left <= 0) break;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    std::uint8_t buf[4096];
    const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::optional<Bytes> TcpClient::ReadFrame(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Comes before the deadline and end-of-stream checks, so a frame already buffered is returned
    // even with ms 0 or after the peer has closed. One recv may bring several frames, which later
    // calls then hand out.
    if (auto f = m_frames.Next()) return f;
    const int left = MsLeft(deadline);
    if (left <= 0 || m_fd < 0 || m_eof) return std::nullopt;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    // A receive error is treated like an orderly close; both make later calls return without
    // waiting once the buffered frames are used up.
    if (n <= 0) {
      m_eof = true;
      return std::nullopt;
    }
    m_frames.Feed(buf, static_cast<std::size_t>(n));
  }
}

bool TcpClient::WaitClosedByPeer(int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = MsLeft(deadline);
    if (left <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    // Pending data is read and thrown away byte by byte, because the end of the stream shows only
    // behind it. A reset counts as closed too.
    std::uint8_t b;
    if (::recv(m_fd, &b, 1, 0) <= 0) return true;
  }
}

// ---- the library wire ------------------------------------------------------

Bytes AppRequest(std::uint32_t devId, std::uint32_t type, std::initializer_list<std::uint32_t> args) {
  Bytes v;
  Put32(v, devId);
  Put32(v, type);
  for (std::uint32_t a : args) Put32(v, a);
  return v;
}

Bytes DspRequest(const DspCmd& c) {
  Bytes v;
  Put32(v, c.devId);
  // Takes the place of the type word in AppRequest. The header comes to 28 bytes, and data follows
  // it.
  Put32(v, 500);
  Put32(v, c.dspIdx);
  Put32(v, c.ctrl);
  Put16(v, c.cmdIdx);
  Put16(v, c.cmdId);
  Put16(v, c.timeoutMs);
  // The length field has 16 bits, so data may hold at most 65535 bytes for the field to match.
  Put16(v, static_cast<std::uint16_t>(c.data.size()));
  Put32(v, static_cast<std::uint32_t>(c.result));
  v.insert(v.end(), c.data.begin(), c.data.end());
  return v;
}

Reply ParseReply(const Bytes& payload) {
  Reply r;
  // A payload under 4 bytes leaves status at its initial value; exactly 4 bytes give a status
  // without data.
  if (payload.size() >= 4) r.status = static_cast<std::int32_t>(Get32(payload, 0));
  if (payload.size() > 4) r.data.assign(payload.begin() + 4, payload.end());
  return r;
}

Bytes ReplyBytes(std::int32_t status, const Bytes& data) {
  Bytes v(4 + data.size());
  Set32(v, 0, static_cast<std::uint32_t>(status));
  std::copy(data.begin(), data.end(), v.begin() + 4);
  return v;
}

bool LibClient::ConnectServed(int port, const Bytes& probe, int probeMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  while (MsLeft(deadline) > 0) {
    // A connect can succeed from the listen backlog before anyone serves the connection, so only
    // an answered probe counts. Otherwise the connection is dropped and a new one tried; the
    // deadline is checked between rounds, so the last one may run past it.
    if (ConnectRetry(port) && Call(probe, probeMs).has_value()) return true;
    Close();
  }
  return false;
}

// Sends the bytes as given, without calling Frame, so a test can pass a malformed frame. The next
// frame to arrive is taken as the answer; nothing matches it to the request.
std::optional<Bytes> LibClient::CallFrame(const Bytes& frame, int ms) {
  if (!Send(frame)) return std::nullopt;
  return ReadFrame(ms);
}

std::optional<Reply> LibClient::CallReply(const Bytes& request, int ms) {
  auto p = Call(request, ms);
  if (!p) return std::nullopt;
  return ParseReply(*p);
}

// ---- UDP -------------------------------------------------------------------

UdpPeer::UdpPeer(int port) {
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  // A constructor cannot return a failure, so the outcome is kept in m_bound. With port 0 the
  // kernel picks one, which Port reads back.
  m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

UdpPeer::~UdpPeer() {
  if (m_fd >= 0) ::close(m_fd);
}

int UdpPeer::Port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool UdpPeer::SendTo(int port, const Bytes& data) const {
  const sockaddr_in a = Loopback(port);
  return ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

bool UdpPeer::Receive(int ms, Bytes* out, int* fromPort) const {
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  // Large enough for the biggest UDP payload, so nothing is cut off. An empty datagram also
  // returns true, with out emptied.
  std::vector<std::uint8_t> buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t r = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (r < 0) return false;
  out->assign(buf.begin(), buf.begin() + r);
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  return true;
}

// ---- the client shared memory ----------------------------------------------

bool ShmClient::Open(bool* pCreated) {
  // pCreated concerns the mapping alone. If the mutex then fails to open, the mapping stays open
  // until Close.
  if (m_map.Open(plat::ShmObjectName(kMappingName), shm::kMappingSize, pCreated) != 0) return false;
  return m_mutex.Open(plat::ShmObjectName(kMutexName)) == 0;
}

void ShmClient::Close() {
  m_mutex.Close();
  m_map.Close();
}

bool ShmClient::Lock(std::uint32_t ms) { return plat::IsAcquired(m_mutex.Lock(ms)); }

// Blocks lie back to back, so block n starts at n * kBlockSize. Neither n nor offset is checked
// here; both must stay inside the mapping.
std::uint8_t* ShmClient::At(int n, std::size_t offset) {
  return static_cast<std::uint8_t*>(m_map.Data()) + static_cast<std::size_t>(n) * shm::kBlockSize + offset;
}

std::uint16_t ShmClient::U16(int n, std::size_t offset) {
  std::uint16_t v;
  // memcpy avoids any alignment demand on offset.
  std::memcpy(&v, At(n, offset), sizeof v);
  return v;
}

std::uint32_t ShmClient::U32(int n, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, At(n, offset), sizeof v);
  return v;
}

void ShmClient::SetU32(int n, std::size_t offset, std::uint32_t v) { std::memcpy(At(n, offset), &v, sizeof v); }

std::uint32_t ShmClient::ReadU32Locked(int n, std::size_t offset) {
  const bool locked = Lock();
  const std::uint32_t v = U32(n, offset);
  // Unlock is paired with a successful Lock only; the helpers below follow the same pattern.
  if (locked) Unlock();
  return v;
}

Bytes ShmClient::CopyBlock(int n) {
  Bytes b(shm::kBlockSize);
  const bool locked = Lock();
  std::memcpy(b.data(), At(n, 0), b.size());
  if (locked) Unlock();
  return b;
}

void ShmClient::WriteLocked(int n, std::size_t offset, const void* p, std::size_t len) {
  const bool locked = Lock();
  std::memcpy(At(n, offset), p, len);
  if (locked) Unlock();
}

void ShmClient::ClearFlagBitsLocked(std::uint32_t bits) {
  for (int n = 0; n < shm::kBlockCount; ++n) {
    // The lock is taken anew for each block, so other users can get in between and the blocks do
    // not change as one step. Within a block the read and write share one lock: flags 7 with bits
    // 2 become 5.
    const bool locked = Lock();
    SetU32(n, shm::kFlags, U32(n, shm::kFlags) & ~bits);
    if (locked) Unlock();
  }
}

// ---- the settings file -----------------------------------------------------

std::string DaemonIniText(const DaemonIni& ini) {
  const auto key = [](const char* name, const std::string& value) { return std::string(name) + "=" + value + "\n"; };
  // Port 0 leaves the key out of the file altogether, and an empty masterIp below does the same.
  const auto port = [&](const char* name, int value) { return value != 0 ? key(name, std::to_string(value)) : ""; };
  std::string t = "[LIB_TUNES]\n" + key("SimulationMode", ini.simulation ? "1" : "0") + "\n";
  t += "[CONTROL_MSG_COMM]\n" + key("DAEMON_IP", ini.daemonIp) + port("DAEMON_PORT_L", ini.portL) +
       port("DAEMON_PORT_M", ini.portM) + key("RX_TIMEOUT_M", std::to_string(ini.rxTimeoutM)) +
       key("COMM_RETRY_NUM", std::to_string(ini.retry)) + "\n";
  t += "[IO_MSG_COMM]\n" + (ini.masterIp.empty() ? std::string() : key("MASTER_IP", ini.masterIp)) +
       port("IN_PORT", ini.inPort) + port("OUT_PORT", ini.outPort);
  return t;
}

std::string LibCfgPath() {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  return std::string(cfg != nullptr ? cfg : "/tmp") + "/TAVRIDE/TaviEcatLibCfg.ini";
}

bool WriteLibCfg(const std::string& text) {
  // The directory may already exist, so the result of mkdir is not looked at; WriteFile reports
  // whether the file could be written. Only the last directory level is created, so its parent
  // must exist.
  const std::string path = LibCfgPath();
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  return WriteFile(path, text);
}

}  // namespace tavitest
