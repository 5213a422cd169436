// A small client of the daemon's external interfaces, for the tests and the
// benchmarks: little-endian fields, the control frame, a blocking loopback
// client that sends a library request and reads its answer, a plain UDP
// socket, and the client shared memory opened by its name as a client library
// does.
//
// Everything here is written from the external formats alone, never from the
// daemon's code, so a fault in the daemon's framing or layout cannot hide
// behind the same fault in the test peer. It needs nothing of the daemon.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

namespace tavitest {

using Bytes = std::vector<std::uint8_t>;

// Generous: the tests run on a loaded machine.
constexpr int kReplyWaitMs = 10000;
// How long a test waits before it concludes that no answer will come.
constexpr int kNoReplyWaitMs = 400;

// ---- bytes -----------------------------------------------------------------

// Appends a little-endian field.
void Put16(Bytes& v, std::uint16_t x);
void Put32(Bytes& v, std::uint32_t x);
// Reads or overwrites a little-endian field at a byte offset (bounds-checked).
std::uint16_t Get16(const Bytes& v, std::size_t at);
std::uint32_t Get32(const Bytes& v, std::size_t at);
void Set16(Bytes& v, std::size_t at, std::uint16_t x);
void Set32(Bytes& v, std::size_t at, std::uint32_t x);

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts);

// Polls cond every few milliseconds for up to ms; true when it held.
template <class Cond>
bool WaitFor(Cond cond, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- the control frame -----------------------------------------------------
// 0x02, uint32 payload length, the payload, the 8-bit sum of the payload
// bytes, 0x03; at most 1472 bytes in all.

constexpr std::size_t kWireFrameMaxBytes = 1472;
constexpr std::size_t kWireFrameMaxPayload = kWireFrameMaxBytes - 7;

// A control frame around payload, built byte by byte.
Bytes Frame(const Bytes& payload);

// Collects frames from a byte stream: skips bytes before a 0x02, drops a
// candidate whose length, checksum or trailer is wrong and resumes the scan at
// the byte after its 0x02.
class FrameCollector {
 public:
  void Feed(const std::uint8_t* p, std::size_t n) { m_buf.insert(m_buf.end(), p, p + n); }
  std::optional<Bytes> Next();

 private:
  Bytes m_buf;
};

// ---- addresses -------------------------------------------------------------

// The IPv4 socket address of a dotted address and a port.
sockaddr_in IpAddress(const std::string& ip, int port);

// ---- TCP -------------------------------------------------------------------

// A blocking TCP client. Frames and raw bytes are read separately: Receive
// reads the socket directly, ReadFrame through the frame collector.
class TcpClient {
 public:
  TcpClient() = default;
  // Takes over a connected socket (an accepted connection, say).
  explicit TcpClient(int connectedFd) : m_fd(connectedFd) {}
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  TcpClient(TcpClient&& o) noexcept;

  // Connects to 127.0.0.1:port (TCP_NODELAY); false when refused.
  bool Connect(int port);
  // Connects from localIp (any port) to ip:port, trying again for up to
  // retryMs while the connection is refused (a server between two listeners).
  bool ConnectFrom(const std::string& localIp, const std::string& ip, int port, int retryMs);
  // Connect, tried again every 5 ms for up to ms.
  bool ConnectRetry(int port, int ms = kReplyWaitMs);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // The local port of the connection (0 while none).
  int LocalPort() const;
  // shutdown(SHUT_RDWR): wakes a thread blocked on the connection.
  void Shutdown() const;

  bool Send(const Bytes& data) const;
  // Sends the data in chunks of `chunk` bytes with a short pause between them,
  // so they arrive as separate segments.
  bool SendInChunks(const Bytes& data, std::size_t chunk) const;
  bool SendFrame(const Bytes& payload) const { return Send(Frame(payload)); }
  // Whatever arrives within ms (stops early once `want` bytes are in).
  Bytes Receive(int ms, std::size_t want = SIZE_MAX) const;
  // The next frame's payload within ms, or nothing.
  std::optional<Bytes> ReadFrame(int ms);
  // True when the peer closed the connection within ms.
  bool WaitClosedByPeer(int ms) const;
  // ReadFrame saw the end of the stream (or a failure).
  bool Eof() const { return m_eof; }

 private:
  int m_fd = -1;
  bool m_eof = false;
  FrameCollector m_frames;
};

// ---- the library wire ------------------------------------------------------

// TLibRequest: device id, message type, 32-bit arguments.
Bytes AppRequest(std::uint32_t devId, std::uint32_t type, std::initializer_list<std::uint32_t> args = {});

// A device command (message type 500): DspIdx, the 16-byte command header and
// its data.
struct DspCmd {
  std::uint32_t devId = 0;
  std::uint32_t dspIdx = 0;
  std::uint32_t ctrl = 0;
  std::uint16_t cmdId = 0;
  std::uint16_t timeoutMs = 1000;
  Bytes data;
  std::uint16_t cmdIdx = 0;
  std::int32_t result = 0;
};
Bytes DspRequest(const DspCmd& c);

// TLibReply: a signed status and optional data.
struct Reply {
  std::int32_t status = 0;
  Bytes data;
};
Reply ParseReply(const Bytes& payload);
// The exact payload of a reply: status and data.
Bytes ReplyBytes(std::int32_t status, const Bytes& data = {});

// A client library's connection to the library server.
class LibClient : public TcpClient {
 public:
  // Connects and makes sure the connection is served (a connection queued on a
  // listener that is then replaced by its accepted connection is dropped): the
  // probe, a request without effect, must be answered within probeMs.
  bool ConnectServed(int port, const Bytes& probe = AppRequest(0, 4), int probeMs = 1000);
  // One request and its answer payload (nothing when none came in time).
  std::optional<Bytes> Call(const Bytes& request, int ms = kReplyWaitMs) { return CallFrame(Frame(request), ms); }
  // The same with a frame encoded beforehand.
  std::optional<Bytes> CallFrame(const Bytes& frame, int ms = kReplyWaitMs);
  std::optional<Reply> CallReply(const Bytes& request, int ms = kReplyWaitMs);
};

// ---- UDP -------------------------------------------------------------------

// A UDP socket bound to 127.0.0.1 (port 0: any free one).
class UdpPeer {
 public:
  explicit UdpPeer(int port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool IsBound() const { return m_bound; }
  int Port() const;
  bool SendTo(int port, const Bytes& data) const;
  // One datagram within ms; false when none came.
  bool Receive(int ms, Bytes* out, int* fromPort = nullptr) const;

 private:
  int m_fd = -1;
  bool m_bound = false;
};

// ---- the client shared memory ----------------------------------------------
// Offsets of the external format, written out as numbers on purpose: they are
// what a client library built elsewhere relies on.
namespace shm {
constexpr std::size_t kBlockSize = 361796;
constexpr int kBlockCount = 8;
constexpr std::size_t kMappingSize = kBlockSize * kBlockCount;  // 2,894,368
constexpr std::size_t kFlags = 61256;
constexpr std::size_t kInSize = 61260;
constexpr std::size_t kOutSize = 61262;
constexpr std::size_t kMarker = 100748;
constexpr std::size_t kSlaves = 2280;
constexpr std::size_t kAxes = 58568;
constexpr std::size_t kClientEntries = 61264;
constexpr std::size_t kInImage = 354740;
constexpr std::size_t kOutImage = 356788;
constexpr std::size_t kStatus = 358836;
constexpr std::size_t kStats = 359944;
constexpr std::size_t kIoRequest = 361784;
constexpr std::uint32_t kMutexWaitMs = 5000;
}  // namespace shm

// The client library's side of the client shared memory: the mapping and its
// mutex found by their names (with the test's object prefix).
class ShmClient {
 public:
  // Maps the mapping (creating it, as a client library that starts first
  // would) and opens the mutex. *pCreated (optional): the mapping was new.
  bool Open(bool* pCreated = nullptr);
  void Close();
  bool Lock(std::uint32_t ms = shm::kMutexWaitMs);
  void Unlock() { m_mutex.Unlock(); }
  plat::NamedMutex& Mutex() { return m_mutex; }

  // Raw access to block n, without the mutex.
  std::uint8_t* At(int n, std::size_t offset);
  std::uint16_t U16(int n, std::size_t offset);
  std::uint32_t U32(int n, std::size_t offset);
  void SetU32(int n, std::size_t offset, std::uint32_t v);

  // A 32-bit field of block n, read under the mutex.
  std::uint32_t ReadU32Locked(int n, std::size_t offset);
  // A copy of block n, taken under the mutex.
  Bytes CopyBlock(int n);
  // Writes into block n under the mutex, as the client does.
  void WriteLocked(int n, std::size_t offset, const void* p, std::size_t len);
  void WriteU32Locked(int n, std::size_t offset, std::uint32_t v) { WriteLocked(n, offset, &v, sizeof v); }
  void WriteU8Locked(int n, std::size_t offset, std::uint8_t v) { WriteLocked(n, offset, &v, sizeof v); }
  // Clears bits of every block's flags word under the mutex.
  void ClearFlagBitsLocked(std::uint32_t bits);

 private:
  plat::SharedMemory m_map;
  plat::NamedMutex m_mutex;
};

// ---- a second process ------------------------------------------------------

// Runs fn in a forked child and returns its exit code (fn's result), or
// 128 + the signal that ended it.
template <class F>
int RunInChild(F&& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the settings file -----------------------------------------------------

// The daemon's keys of the settings file.
struct DaemonIni {
  bool simulation = false;             // [LIB_TUNES] SimulationMode
  std::string daemonIp = "127.0.0.1";  // [CONTROL_MSG_COMM]
  int portL = 0;                       // a port of 0 is not written
  int portM = 0;
  int rxTimeoutM = 1000;
  int retry = 0;                       // COMM_RETRY_NUM
  std::string masterIp = "127.0.0.1";  // [IO_MSG_COMM]; empty: not written
  int inPort = 0;
  int outPort = 0;
};
std::string DaemonIniText(const DaemonIni& ini);

// "$XDG_CONFIG_HOME/TAVRIDE/TaviEcatLibCfg.ini".
std::string LibCfgPath();
// Writes the settings file, creating its folder; false on failure.
bool WriteLibCfg(const std::string& text);

}  // namespace tavitest
