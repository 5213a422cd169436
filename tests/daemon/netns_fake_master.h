// A stand-in for one standalone master device, for the heartbeat and datagram
// tests: it connects to the daemon's master server from its own address,
// answers heartbeats and slave-state requests as scripted, receives the output
// datagrams at its address and sends input datagrams from any local address.
//
// Its framing is written here independently of the daemon's code, so a fault in
// the daemon's framing cannot hide behind the same fault in the test peer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hbtest {

// Control frame helpers of the test peer.
std::vector<std::uint8_t> EncodeTestFrame(const std::vector<std::uint8_t>& payload);

// Waits until pred holds or timeoutMs passed; true when it held.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// Little-endian field access for building and reading payloads.
void PutLe32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value);
std::uint32_t GetLe32(const std::uint8_t* p);
std::uint16_t GetLe16(const std::uint8_t* p);

// The test pattern byte at position i of a body (seeded so that two datagrams differ).
inline std::uint8_t PatternByte(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i * 31 + seed * 7 + (i >> 8));
}
// An input datagram for device id with the segment byte (nTot, nIdx) and a
// body of bodyLen pattern bytes.
std::vector<std::uint8_t> PatternDatagram(int id, int nTot, int nIdx, std::size_t bodyLen, std::uint8_t seed);

class FakeMasterDevice {
 public:
  enum class Heartbeat {
    Answer,     // "HEARTBEAT" + the answer id
    Silent,     // no answer at all
    WrongText,  // "HEARTBEAX" + the answer id
    Short,      // "HEARTBEAT" alone (9 bytes)
  };
  struct Request {
    std::vector<std::uint8_t> payload;
    std::chrono::steady_clock::time_point at;
  };
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
    std::int64_t kernelNs = 0;  // arrival time the kernel stamped (CLOCK_REALTIME), 0 when none
    std::string from;
  };

  // localIp: the device's own address (source of its connection, where its
  // output datagrams arrive).
  FakeMasterDevice(int answerId, std::string localIp);
  ~FakeMasterDevice();
  FakeMasterDevice(const FakeMasterDevice&) = delete;
  FakeMasterDevice& operator=(const FakeMasterDevice&) = delete;

  // TCP connection to the master server; the answering thread starts.
  bool Connect(const std::string& daemonIp, int port);
  // Closes the connection (the daemon sees an orderly close).
  void Disconnect();
  bool IsConnected() const { return m_tcp.load() >= 0; }
  // The local port of the connection (0 while none).
  int LocalPort() const;
  // True once the daemon closed the connection (end of stream seen).
  bool ClosedByDaemon() const { return m_closedByPeer.load(); }

  void SetHeartbeat(Heartbeat mode) { m_heartbeat = mode; }
  void SetAnswerId(int id) { m_answerId = id; }
  // AL status bytes of the device's slaves, slave k at [k]; the change masks
  // report every group whose bytes changed since the daemon last read them
  // (with asChanged false the new bytes count as already read).
  void SetSlaveStates(const std::vector<std::uint8_t>& al, bool asChanged = true);
  // Commands 2000 are answered with a payload of this many bytes (24 = whole).
  void SetSlaveAnswerLength(std::size_t len) { m_slaveAnswerLen = len; }

  std::vector<Request> Requests() const;
  int CountRequests(const std::function<bool(const std::vector<std::uint8_t>&)>& match) const;
  int HeartbeatsSeen() const;
  void ClearRequests();

  // UDP: receives the datagrams that arrive at localIp:port.
  bool OpenUdp(int port);
  std::vector<Datagram> Datagrams() const;
  void ClearDatagrams();
  // Sends one datagram from fromIp (empty: the device's own address) to to:port.
  static bool SendDatagram(const std::vector<std::uint8_t>& bytes, const std::string& fromIp,
                           const std::string& toIp, int port);
  bool SendInput(const std::vector<std::uint8_t>& bytes, const std::string& daemonIp, int port,
                 const std::string& fromIp = "");

 private:
  void TcpLoop();
  void Answer(const std::vector<std::uint8_t>& payload);
  std::vector<std::uint8_t> AnswerSlaveRequest(const std::vector<std::uint8_t>& req);
  void SendFrame(const std::vector<std::uint8_t>& payload);
  void UdpLoop();

  std::string m_localIp;
  std::atomic<int> m_tcp{-1};
  std::atomic<int> m_udp{-1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_closedByPeer{false};
  std::atomic<bool> m_tcpStop{false};
  std::atomic<Heartbeat> m_heartbeat{Heartbeat::Answer};
  std::atomic<int> m_answerId;
  std::atomic<std::size_t> m_slaveAnswerLen{24};
  std::thread m_tcpThread;
  std::thread m_udpThread;

  mutable std::mutex m_lock;  // guards everything below
  std::vector<std::uint8_t> m_al;
  std::vector<std::uint8_t> m_alReported;
  std::vector<Request> m_requests;
  std::vector<Datagram> m_datagrams;
};

}  // namespace hbtest
