// Peers for the library-request tests: a client library that speaks control
// frames to the library server, a standalone master device that connects to
// the master server and answers master-wire requests as a test scripts it, a
// reader of the client shared memory by its name, and the daemon itself with
// its own servers on ports chosen free at run time.
//
// The framing here is written independently of the daemon's code, so a fault
// in the daemon's framing cannot hide behind the same fault in the test peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/ClientShm.h"
#include "daemon/LibRequest.h"
#include "daemon/LogList.h"
#include "daemon/MasterDevice.h"
#include "daemon/Servers.h"
#include "daemon/TaviBoxEcatDaemon.h"
#include "firmware/FirmwareEmul.h"
#include "platform/debug_output.h"
#include "platform/named_mutex.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "support/test_env.h"

namespace relaytest {

using Bytes = std::vector<std::uint8_t>;

// Generous: the tests run on a loaded machine.
constexpr int kReplyWaitMs = 10000;
// How long a test waits before it concludes that no answer will come.
constexpr int kNoReplyWaitMs = 400;

// ---- little-endian building and reading ----
inline void Put32(Bytes& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline void Put16(Bytes& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline std::uint32_t Get32(const Bytes& v, std::size_t at) {
  std::uint32_t x = 0;
  for (int i = 3; i >= 0; --i) x = (x << 8) | v.at(at + static_cast<std::size_t>(i));
  return x;
}
inline std::uint16_t Get16(const Bytes& v, std::size_t at) {
  return static_cast<std::uint16_t>(v.at(at) | (v.at(at + 1) << 8));
}
inline void Set16(Bytes& v, std::size_t at, std::uint16_t x) {
  v.at(at) = static_cast<std::uint8_t>(x);
  v.at(at + 1) = static_cast<std::uint8_t>(x >> 8);
}
inline void Set32(Bytes& v, std::size_t at, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(x >> (8 * i));
}

// ---- the control frame, as the peers write it ----
inline Bytes EncodeFrame(const Bytes& payload) {
  Bytes f;
  f.push_back(0x02);
  Put32(f, static_cast<std::uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint8_t sum = 0;
  for (std::uint8_t b : payload) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  f.push_back(0x03);
  return f;
}

// Collects frames from a byte stream (skips bytes before STX; drops a frame
// whose checksum or trailer is wrong).
class FrameCollector {
 public:
  void Feed(const std::uint8_t* p, std::size_t n) { m_buf.insert(m_buf.end(), p, p + n); }
  std::optional<Bytes> Next() {
    for (;;) {
      std::size_t s = 0;
      while (s < m_buf.size() && m_buf[s] != 0x02) ++s;
      m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(s));
      if (m_buf.size() < 5) return std::nullopt;
      const std::uint32_t len = Get32(m_buf, 1);
      if (len > 1465) {
        m_buf.erase(m_buf.begin());
        continue;
      }
      if (m_buf.size() < len + 7) return std::nullopt;
      std::uint8_t sum = 0;
      for (std::uint32_t i = 0; i < len; ++i) sum = static_cast<std::uint8_t>(sum + m_buf[5 + i]);
      const bool ok = m_buf[5 + len] == sum && m_buf[6 + len] == 0x03;
      Bytes payload(m_buf.begin() + 5, m_buf.begin() + 5 + len);
      m_buf.erase(m_buf.begin(), m_buf.begin() + (ok ? static_cast<std::ptrdiff_t>(len) + 7 : 1));
      if (ok) return payload;
    }
  }

 private:
  Bytes m_buf;
};

// ---- a TCP peer on 127.0.0.1 ----
class TcpPeer {
 public:
  TcpPeer() = default;
  ~TcpPeer() { Close(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool Connect(int port) {
    Close();
    m_eof = false;
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool SendRaw(const Bytes& bytes) const {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool SendFrame(const Bytes& payload) const { return SendRaw(EncodeFrame(payload)); }
  // The next frame within ms, or nothing.
  std::optional<Bytes> ReadFrame(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (auto f = m_frames.Next()) return f;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_fd < 0 || m_eof) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        m_eof = true;
        return std::nullopt;
      }
      m_frames.Feed(buf, static_cast<std::size_t>(n));
    }
  }
  int Fd() const { return m_fd; }
  // The peer closed the connection (or it failed).
  bool Eof() const { return m_eof; }

 private:
  int m_fd = -1;
  bool m_eof = false;
  FrameCollector m_frames;
};

// ---- requests and replies of the library wire ----
inline Bytes AppRequest(std::uint32_t devId, std::uint32_t type, std::initializer_list<std::uint32_t> args = {}) {
  Bytes v;
  Put32(v, devId);
  Put32(v, type);
  for (std::uint32_t a : args) Put32(v, a);
  return v;
}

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
inline Bytes DspRequest(const DspCmd& c) {
  Bytes v;
  Put32(v, c.devId);
  Put32(v, 500);
  Put32(v, c.dspIdx);
  Put32(v, c.ctrl);
  Put16(v, c.cmdIdx);
  Put16(v, c.cmdId);
  Put16(v, c.timeoutMs);
  Put16(v, static_cast<std::uint16_t>(c.data.size()));
  Put32(v, static_cast<std::uint32_t>(c.result));
  v.insert(v.end(), c.data.begin(), c.data.end());
  return v;
}

struct Reply {
  std::int32_t status = 0;
  Bytes data;
};
inline Reply ParseReply(const Bytes& payload) {
  Reply r;
  if (payload.size() >= 4) r.status = static_cast<std::int32_t>(Get32(payload, 0));
  if (payload.size() > 4) r.data.assign(payload.begin() + 4, payload.end());
  return r;
}
// The exact payload of a reply: status and data.
inline Bytes ReplyBytes(std::int32_t status, const Bytes& data = {}) {
  Bytes v;
  Put32(v, static_cast<std::uint32_t>(status));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

class LibClient : public TcpPeer {
 public:
  // Connects, retrying while the server has no listener open (between an
  // accepted connection and the next listener).
  bool ConnectRetry(int port, int ms = kReplyWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Connect(port)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // One request and its answer payload (nothing when none came in time).
  // Connects and makes sure the connection is served (a connection queued on
  // a listener that is then replaced by its accepted connection is dropped):
  // an application command without effect must be answered.
  bool ConnectServed(int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (ConnectRetry(port) && Call(AppRequest(0, 4), 1000).has_value()) return true;
      Close();
    }
    return false;
  }
  std::optional<Bytes> Call(const Bytes& request, int ms = kReplyWaitMs) {
    if (!SendFrame(request)) return std::nullopt;
    return ReadFrame(ms);
  }
  std::optional<Reply> CallReply(const Bytes& request, int ms = kReplyWaitMs) {
    auto p = Call(request, ms);
    if (!p) return std::nullopt;
    return ParseReply(*p);
  }
};

// ---- a standalone master device ----
// Answers every master-wire request with what the responder returns (nothing:
// silent). Heartbeats are answered with "HEARTBEAT" and the device id, so a
// heartbeat that happens to run does not lose the device.
class FakeMaster {
 public:
  using Responder = std::function<std::optional<Bytes>(const Bytes& request)>;

  explicit FakeMaster(int devId) : m_devId(devId) {}
  ~FakeMaster() { Stop(); }

  bool Connect(int port) {
    if (!m_peer.Connect(port)) return false;
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_peer.Fd() >= 0) ::shutdown(m_peer.Fd(), SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    m_peer.Close();
  }
  void SetResponder(Responder r) {
    std::lock_guard<std::mutex> g(m_lock);
    m_responder = std::move(r);
  }
  // Device-command requests received (heartbeats left out), in order.
  std::vector<Bytes> Requests() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
  }
  std::size_t RequestCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests.size();
  }
  bool WaitForRequests(std::size_t n, int ms) const {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_requests.size() >= n; });
  }

  // An answer to a master-wire request: same DspIdx and header, with the
  // given flags added, result and data.
  static Bytes Answer(const Bytes& request, std::uint32_t addFlags, std::int32_t result, const Bytes& data) {
    Bytes a(request.begin(), request.begin() + 20);
    Set32(a, 4, Get32(a, 4) | addFlags);
    Set16(a, 14, static_cast<std::uint16_t>(data.size()));
    Set32(a, 16, static_cast<std::uint32_t>(result));
    a.insert(a.end(), data.begin(), data.end());
    return a;
  }

 private:
  void Run() {
    while (!m_stop) {
      auto f = m_peer.ReadFrame(100);
      if (!f) {
        if (m_peer.Eof()) return;
        continue;
      }
      if (f->size() == 9 && std::memcmp(f->data(), "HEARTBEAT", 9) == 0) {
        Bytes a(f->begin(), f->end());
        a.push_back(static_cast<std::uint8_t>(m_devId));
        m_peer.SendFrame(a);
        continue;
      }
      Responder r;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(*f);
        r = m_responder;
      }
      m_cv.notify_all();
      if (r) {
        if (auto a = r(*f)) m_peer.SendFrame(*a);
      }
    }
  }

  int m_devId;
  TcpPeer m_peer;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  mutable std::condition_variable m_cv;
  Responder m_responder;
  std::vector<Bytes> m_requests;
};

// ---- the client shared memory, opened by its name as a client library does ----
class ShmClient {
 public:
  bool Open() {
    if (m_map.Open(plat::ShmObjectName(SHM_MAPPING_NAME), SHM_MAPPING_SIZE) != 0) return false;
    return m_mutex.Open(plat::ShmObjectName(SHM_MUTEX_NAME)) == 0;
  }
  // A copy of device n's block, taken under the mutex.
  Bytes Block(int n) {
    Bytes b(SHM_BLOCK_SIZE);
    const bool locked = plat::IsAcquired(m_mutex.Lock(5000));
    std::memcpy(b.data(), static_cast<const std::uint8_t*>(m_map.Data()) + SHM_BLOCK_SIZE * static_cast<std::size_t>(n),
                b.size());
    if (locked) m_mutex.Unlock();
    return b;
  }
  // Writes into device n's block under the mutex, as the client does.
  void SetBytes(int n, std::size_t offset, const void* p, std::size_t len) {
    const bool locked = plat::IsAcquired(m_mutex.Lock(5000));
    std::memcpy(static_cast<std::uint8_t*>(m_map.Data()) + SHM_BLOCK_SIZE * static_cast<std::size_t>(n) + offset, p,
                len);
    if (locked) m_mutex.Unlock();
  }
  void SetU32(int n, std::size_t offset, std::uint32_t v) { SetBytes(n, offset, &v, sizeof(v)); }
  void SetU8(int n, std::size_t offset, std::uint8_t v) { SetBytes(n, offset, &v, sizeof(v)); }

  // Takes the start-up's lost event of every device as a client does (clears
  // the bit in its block) and waits until the daemon has handed it over, after
  // which an idle record and its block no longer change.
  bool SettleLostEvents() {
    constexpr std::size_t kFlags = offsetof(TDspImage, nFlags);
    for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
      const bool locked = plat::IsAcquired(m_mutex.Lock(5000));
      auto* pFlags = static_cast<std::uint8_t*>(m_map.Data()) + SHM_BLOCK_SIZE * static_cast<std::size_t>(d) + kFlags;
      std::uint32_t f = 0;
      std::memcpy(&f, pFlags, 4);
      f &= ~DSPF_LOST;
      std::memcpy(pFlags, &f, 4);
      if (locked) m_mutex.Unlock();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      bool settled = true;
      for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
        if ((DspFlags_Load(g_masterDevices[d].aDspImage[g_curDspIdx]) & DSPF_LOST) != 0) settled = false;
      }
      if (settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  plat::SharedMemory m_map;
  plat::NamedMutex m_mutex;
};

// ---- what the daemon logs ----
// Collects the lines of the debug output (while it lives) and, when the
// daemon's servers are given it as their log list, the connections' log lines.
// It must outlive the daemon it is given to.
class LogCapture : public ILogList {
 public:
  LogCapture() { plat::SetDebugSink(&LogCapture::Collect, this); }
  ~LogCapture() override { plat::SetDebugSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void AppendLine(const std::string& line) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_connection.push_back(line);
  }
  std::vector<std::string> Debug() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_debug;
  }
  std::vector<std::string> Connection() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_connection;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_debug.clear();
    m_connection.clear();
  }
  // The number of lines that end with the text.
  static int CountEndingWith(const std::vector<std::string>& lines, const std::string& tail) {
    int n = 0;
    for (const std::string& l : lines) {
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
    }
    return n;
  }

 private:
  static void Collect(std::string_view text, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_debug.emplace_back(text);
  }

  mutable std::mutex m_lock;
  std::vector<std::string> m_debug;
  std::vector<std::string> m_connection;
};

// ---- the daemon ----
struct DaemonOptions {
  bool simulation = false;
  int retry = 0;          // COMM_RETRY_NUM
  int rxTimeoutM = 1000;  // RX_TIMEOUT_M
};

// The application object with its real servers and shared memory. In
// SIMULATION it runs as InitInstance starts it (MainTaskThread included); in
// RUNTIME without the MainTaskThread, so no heartbeat runs beside a test.
class Daemon {
 public:
  explicit Daemon(const DaemonOptions& o) : m_opt(o) {}
  ~Daemon() { Stop(); }

  bool Start() {
    m_libPort = tavitest::FreeTcpPort();
    m_masterPort = tavitest::FreeTcpPort();
    if (!WriteSettings()) return false;
    MasterDevices_Construct();
    App_Construct();
    if (m_opt.simulation) {
      theApp.InitInstance();
      // The emulation is initialised by the MainTaskThread, which then runs
      // the passes that finish queued commands.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
      while (!(g_fwReady.load() && theApp.IsMainTaskRunning())) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      theApp.m_servers.LoadSettings();
      OpenSharedMemory();
    }
    m_bStarted = true;
    LibRequest_Register(theApp.m_servers);
    if (!theApp.m_servers.StartLibraryServer()) return false;
    return m_opt.simulation || theApp.m_servers.StartMasterServer();
  }
  void Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    theApp.ExitInstance();
    App_Destroy();
    MasterDevices_Destroy();
  }

  // Waits for the fake master's connection on the master server and binds it
  // to devId (the heartbeat's part), marking the device active and linked.
  bool BindMaster(int devId) {
    CDaemonServers& s = theApp.m_servers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < CDaemonServers::kSocketsPerServer; ++i) {
        CSocketManager* p = s.MasterSocket(i);
        if (p == nullptr || i == s.MasterListenerIndex() || !p->IsOpen() || p->IsListening()) continue;
        s.SetMasterSocketDevId(i, devId);
        TDspImage& img = g_masterDevices[devId].aDspImage[g_curDspIdx];
        DspFlags_Set(img, DSPF_ACTIVE);
        DspFlags_SetLink(img, DSPF_LINK_UP);
        return s.FindMasterSocketByDevId(devId) == i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int LibPort() const { return m_libPort; }
  int MasterPort() const { return m_masterPort; }
  const tavitest::IsolatedEnv& Env() const { return m_env; }

 private:
  bool WriteSettings() {
    const std::string dir = m_env.ConfigDir() + "/TAVRIDE";
    ::mkdir(m_env.ConfigDir().c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    std::string ini;
    ini += "[CONTROL_MSG_COMM]\nDAEMON_IP=127.0.0.1\n";
    ini += "DAEMON_PORT_L=" + std::to_string(m_libPort) + "\n";
    ini += "DAEMON_PORT_M=" + std::to_string(m_masterPort) + "\n";
    ini += "RX_TIMEOUT_M=" + std::to_string(m_opt.rxTimeoutM) + "\n";
    ini += "COMM_RETRY_NUM=" + std::to_string(m_opt.retry) + "\n";
    ini += "[IO_MSG_COMM]\nMASTER_IP=127.0.0.1\n";
    ini += "IN_PORT=" + std::to_string(tavitest::FreeUdpPort()) + "\n";
    ini += "OUT_PORT=" + std::to_string(tavitest::FreeUdpPort()) + "\n";
    ini += std::string("[LIB_TUNES]\nSimulationMode=") + (m_opt.simulation ? "1" : "0") + "\n";
    return tavitest::WriteFile(dir + "/TaviEcatLibCfg.ini", ini);
  }

  tavitest::IsolatedEnv m_env;
  DaemonOptions m_opt;
  int m_libPort = 0;
  int m_masterPort = 0;
  bool m_bStarted = false;
};

// A snapshot of everything a request could write in the records: both image
// halves and process images of every device. Without withCounters the images'
// command counters are left out (every device command advances one).
inline Bytes SnapshotRecords(bool withCounters = true) {
  Bytes v;
  for (int d = 0; d < MAX_MASTER_DEVICES; ++d) {
    const TMasterDevice& dev = g_masterDevices[d];
    const auto* p = reinterpret_cast<const std::uint8_t*>(dev.aDspImage);
    const std::size_t at = v.size();
    v.insert(v.end(), p, p + sizeof(dev.aDspImage));
    if (!withCounters) {
      for (int h = 0; h < DSP_HALF_COUNT; ++h) {
        const std::size_t c = at + h * sizeof(TDspImage) + offsetof(TDspImage, CmdIdx);
        v[c] = v[c + 1] = 0;
      }
    }
    const auto* o = reinterpret_cast<const std::uint8_t*>(dev.aOutImage);
    v.insert(v.end(), o, o + sizeof(dev.aOutImage));
    const auto* i = reinterpret_cast<const std::uint8_t*>(dev.aInImage);
    v.insert(v.end(), i, i + sizeof(dev.aInImage));
  }
  return v;
}

}  // namespace relaytest
