// A stand-in for one standalone master device: it connects to the daemon's
// master server from an address of its own, answers heartbeats and the
// slave-state requests as scripted (or every request by a responder the test
// gives it), receives the output datagrams at its address and sends input
// datagrams from any local address.
//
// Like the rest of the test client it is written from the external formats
// alone, never from the daemon's code.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_client.h"

namespace tavitest {

// The test pattern byte at position i of a body (seeded so that two datagrams differ).
inline std::uint8_t PatternByte(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i * 31 + seed * 7 + (i >> 8));
}
// An input datagram for device id with the segment byte (nTot, nIdx) and a
// body of bodyLen pattern bytes.
Bytes PatternDatagram(int id, int nTot, int nIdx, std::size_t bodyLen, std::uint8_t seed);

// One datagram from fd into buf (at most size bytes); *pKernelNs receives the
// arrival time the kernel stamped (CLOCK_REALTIME, SO_TIMESTAMPNS), 0 when
// none; *pFrom (optional) the sender. The byte count, or -1.
long ReceiveStamped(int fd, std::uint8_t* buf, std::size_t size, std::int64_t* pKernelNs, sockaddr_in* pFrom);

class FakeMasterDevice {
 public:
  enum class Heartbeat {
    Answer,     // "HEARTBEAT" + the answer id
    Silent,     // no answer at all
    WrongText,  // "HEARTBEAX" + the answer id
    Short,      // "HEARTBEAT" alone (9 bytes)
  };
  struct Request {
    Bytes payload;
    std::chrono::steady_clock::time_point at;
  };
  struct Datagram {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
    std::int64_t kernelNs = 0;  // arrival time the kernel stamped (CLOCK_REALTIME), 0 when none
    std::string from;
  };
  // Answers a request other than a heartbeat (nothing: silent).
  using Responder = std::function<std::optional<Bytes>(const Bytes& request)>;

  // localIp: the device's own address (source of its connection, where its
  // output datagrams arrive).
  explicit FakeMasterDevice(int answerId, std::string localIp = "127.0.0.1");
  ~FakeMasterDevice();
  FakeMasterDevice(const FakeMasterDevice&) = delete;
  FakeMasterDevice& operator=(const FakeMasterDevice&) = delete;

  // TCP connection to the master server; the answering thread starts. Like a
  // device, it tries again for a while when the server is between listeners.
  bool Connect(const std::string& daemonIp, int port);
  bool Connect(int port) { return Connect("127.0.0.1", port); }
  // Closes the connection (the daemon sees an orderly close).
  void Disconnect();
  bool IsConnected() const { return m_conn.IsOpen(); }
  // The local port of the connection (0 while none).
  int LocalPort() const { return m_conn.LocalPort(); }
  // True once the daemon closed the connection (end of stream seen).
  bool ClosedByDaemon() const { return m_closedByPeer.load(); }

  void SetHeartbeat(Heartbeat mode) { m_heartbeat = mode; }
  void SetAnswerId(int id) { m_answerId = id; }
  // With a responder every request but a heartbeat goes to it; without one
  // the device answers the slave-state requests 2000 and 2001 alone.
  void SetResponder(Responder r);
  // AL status bytes of the device's slaves, slave k at [k]; the change masks
  // report every group whose bytes changed since the daemon last read them
  // (with asChanged false the new bytes count as already read).
  void SetSlaveStates(const std::vector<std::uint8_t>& al, bool asChanged = true);
  // Commands 2000 are answered with a payload of this many bytes (24 = whole).
  void SetSlaveAnswerLength(std::size_t len) { m_slaveAnswerLen = len; }

  // Every request received, heartbeats included, in order.
  std::vector<Request> Requests() const;
  int CountRequests(const std::function<bool(const Bytes&)>& match) const;
  int HeartbeatsSeen() const;
  void ClearRequests();
  // The requests other than heartbeats (device commands), in order.
  std::vector<Bytes> Commands() const;
  std::size_t CommandCount() const;
  bool WaitForCommands(std::size_t n, int ms) const;

  // An answer to a master-wire request: same DspIdx and header, with the
  // given flags added, result and data.
  static Bytes Answer(const Bytes& request, std::uint32_t addFlags, std::int32_t result, const Bytes& data);

  // UDP: receives the datagrams that arrive at localIp:port.
  bool OpenUdp(int port);
  std::vector<Datagram> Datagrams() const;
  void ClearDatagrams();
  // Sends one datagram from fromIp to toIp:port.
  static bool SendDatagram(const Bytes& bytes, const std::string& fromIp, const std::string& toIp, int port);
  // The same from fromIp (empty: the device's own address).
  bool SendInput(const Bytes& bytes, const std::string& daemonIp, int port, const std::string& fromIp = "");

 private:
  void TcpLoop();
  void HandleRequest(const Bytes& payload);
  Bytes AnswerSlaveRequest(const Bytes& req);
  void UdpLoop();

  std::string m_localIp;
  TcpClient m_conn;  // written only while the answering thread does not run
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
  mutable std::condition_variable m_cv;
  Responder m_responder;
  std::vector<std::uint8_t> m_al;
  std::vector<std::uint8_t> m_alReported;
  std::vector<Request> m_requests;
  std::vector<Datagram> m_datagrams;
};

}  // namespace tavitest
