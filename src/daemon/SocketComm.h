// CSocketComm: one IPv4 socket, TCP or UDP, with at most one watch thread.
//
// The watch thread of a TCP server object accepts one connection (the object
// then holds the connection instead of the listening socket; a server's
// objects listen in turn on one shared CListenPort) and reads it,
// handing every received chunk to OnReceive; events go to OnSocketEvent. A UDP
// object's watch thread reads datagrams. CSocketManager (SocketManager.h)
// derives from it and adds the control-frame protocol.
//
// Lifetime of the descriptor: every system call on the socket holds a
// reference to the descriptor, so a stop from another thread (shutdown first,
// which wakes a blocked accept or receive) never lets the descriptor number be
// reused while a call is still on it. A stopped object is offered for reuse
// (IsReusable) only once its previous watch thread has ended and no exchange
// holds it (CUseGuard), so nothing that thread or exchange still does can
// reach the next connection on the object.
//
// Threads: Open/Start/Stop may be called from any thread (the servers serialise
// them under their own lock); the set-up flags are changed while no watch
// thread runs. OnReceive and OnSocketEvent run on the watch thread (and, for a
// socket read by its asking thread, OnSocketEvent runs on that thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- result codes of the socket transport and the control-frame exchange ----
constexpr int ctmERR_SEND_FRAME = -51002;             // the request frame could not be sent
constexpr int ctmERR_RECV_FRAME = -51003;             // no valid answer frame before the time-out
constexpr int ctmERR_INVALID_MASTER_SOCKET = -51004;  // no master connection bound to the device
constexpr int ctmERR_CHECKSUM = -51030;               // checksum mismatch (frame check)
constexpr int ctmERR_RX_INDEX = -51040;               // read index ahead of the receive count
constexpr int ctmERR_READ_IN_THREAD = -51100;         // exchange on a socket read by its watch thread

// ---- socket events passed to OnSocketEvent ----
constexpr int SOCK_EVT_ACCEPTED = 0;         // a connection was accepted; the object holds it now
constexpr int SOCK_EVT_ACCEPT_FAILED = 1;    // accept failed while the socket was still open
constexpr int SOCK_EVT_CONNECTION_LOST = 2;  // the connection was lost or a read failed
constexpr int SOCK_EVT_ZERO_LENGTH = 3;      // a datagram without payload (address-prefix mode)

// ---- families, types and option flags (the values of the Windows constants) ----
constexpr int SOCK_FAMILY_INET = 2;
constexpr int SOCK_TYPE_STREAM = 1;
constexpr int SOCK_TYPE_DGRAM = 2;
constexpr unsigned SOCK_OPT_REUSEADDR = 0x4;  // listeners set it always
constexpr unsigned SOCK_OPT_BROADCAST = 0x20; // datagram sockets only

// The 16-byte IPv4 socket address record. Port and address are kept in network
// byte order; the address's four bytes in memory are the dotted octets in order.
struct SockAddrIn {
  std::uint16_t family = 0;  // 2, IPv4
  std::uint16_t port = 0;    // network byte order
  std::uint32_t addr = 0;    // network byte order
  std::uint8_t zero[8] = {};

  void Clear() { *this = SockAddrIn{}; }
  // Address and port both zero.
  bool IsNull() const { return addr == 0 && port == 0; }
  std::uint32_t GetIPAddr() const { return addr; }
  std::uint16_t GetPort() const { return port; }
  // The port in host order and the n-th dotted octet (0..3).
  int PortHost() const;
  int Octet(int n) const;
  // "a.b.c.d".
  std::string IpText() const;
  static constexpr std::size_t Size() { return 16; }

  // Clears the record, then stores the address of host text (null: the local
  // host's name), the port of the service text and the family. False when the
  // host or the service cannot be resolved, or when the result IsNull: an
  // unresolved host never becomes the wildcard address.
  bool SetAddr(const char* host, const char* service, int family = SOCK_FAMILY_INET);

  // Equality and ordering compare the first 8 bytes (family, port, address).
  bool operator==(const SockAddrIn& other) const;
  bool operator<(const SockAddrIn& other) const;
};
static_assert(sizeof(SockAddrIn) == 16);
static_assert(offsetof(SockAddrIn, family) == 0);
static_assert(offsetof(SockAddrIn, port) == 2);
static_assert(offsetof(SockAddrIn, addr) == 4);
static_assert(offsetof(SockAddrIn, zero) == 8);

class CSocketComm;

// A listening TCP socket shared by the socket objects of one server. It stays
// open while the server runs: connections that arrive while no object listens
// wait in its queue (never reset), and each object that listens on it
// (CSocketComm::ListenOn) takes the next one. Close stops listening; the
// descriptor goes when the last object that waited on it has let it go.
class CListenPort {
 public:
  ~CListenPort();
  CListenPort(const CListenPort&) = delete;
  CListenPort& operator=(const CListenPort&) = delete;

  // Binds SetAddr(host, service) with SO_REUSEADDR and listens; null on failure.
  static std::shared_ptr<CListenPort> Open(const char* host, const char* service);
  void Close();
  bool IsOpen() const;

 private:
  friend class CSocketComm;
  struct Impl;
  explicit CListenPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

class CSocketComm {
 public:
  // The watch thread's receive buffer: 16 bytes of address and 4096 of data.
  static constexpr int kAddrPrefixBytes = 16;
  static constexpr int kRxDataBytes = 4096;
  static constexpr int kRxProxyBytes = kAddrPrefixBytes + kRxDataBytes;  // 4112
  // At most this many peers are remembered in address-prefix mode (oldest dropped).
  static constexpr std::size_t kMaxPeers = 64;
  // A stop waits this long for the watch thread to end before it leaves the
  // thread to finish on its own (the object is not reused until it has).
  static constexpr int kStopWaitMs = 1000;
  // Destruction waits this long for a busy watch thread, then leaves it.
  static constexpr int kDestroyWaitMs = 5000;
  // Once part of a buffer went out, the rest must go out within this time.
  static constexpr int kSendCompleteMs = 1000;

  CSocketComm();
  virtual ~CSocketComm();
  CSocketComm(const CSocketComm&) = delete;
  CSocketComm& operator=(const CSocketComm&) = delete;

  // ---- virtual operations ----
  // Every received chunk (in address-prefix mode the 16-byte sender first).
  virtual void OnReceive(const std::uint8_t* pBuf, int nLen);
  // Events (SOCK_EVT_*); the address is the peer's for SOCK_EVT_CONNECTION_LOST.
  virtual void OnSocketEvent(int nEvent, const SockAddrIn* pAddr);
  // The watch thread's body.
  virtual void ServiceLoop();

  // ---- set-up (server and prefix flags change only while no watch thread runs) ----
  void SetServerMode(bool on);
  void SetAddressPrefix(bool on);
  void SetReadInThread(bool on) { m_bReadInThread = on; }

  // ---- queries ----
  bool IsOpen() const;
  bool IsThreadRunning() const { return m_bThreadRunning.load(); }
  bool IsServer() const { return m_bServerMode.load(); }
  bool IsAddressPrefix() const { return m_bAddrPrefix.load(); }
  bool IsReadInThread() const { return m_bReadInThread.load(); }
  // A TCP server object that listens and has not accepted yet.
  bool IsListening() const { return m_bListening.load(); }
  // Closed, no earlier watch thread still running and no exchange still on
  // the object (CUseGuard): may be opened again.
  bool IsReusable();
  // The descriptor, or -1 while closed (for diagnostics; do not close it).
  int GetSocket() const;

  // Held by a thread that reads and writes the connection outside the watch
  // thread (a request/answer exchange). While one is held the object is not
  // reusable: a stop may close the connection under the exchange, but the
  // exchange can never reach the next connection opened on this object.
  class CUseGuard {
   public:
    explicit CUseGuard(CSocketComm& sock) : m_sock(sock) { m_sock.m_nInUse.fetch_add(1); }
    ~CUseGuard() { m_sock.m_nInUse.fetch_sub(1); }
    CUseGuard(const CUseGuard&) = delete;
    CUseGuard& operator=(const CUseGuard&) = delete;

   private:
    CSocketComm& m_sock;
  };
  bool IsInUse() const { return m_nInUse.load() > 0; }

  // ---- opening ----
  // Creates, configures (SO_REUSEADDR for stream sockets always, or with
  // SOCK_OPT_REUSEADDR; SO_BROADCAST for datagrams with SOCK_OPT_BROADCAST),
  // binds to SetAddr(host, service) and, for a stream socket, listens. Refused
  // when already open or not reusable yet.
  bool OpenSocket(const char* host, const char* service, int family = SOCK_FAMILY_INET,
                  int type = SOCK_TYPE_STREAM, unsigned flags = 0);
  // A TCP server object that listens on a server's shared port: its watch
  // thread takes the next connection from the port's queue, and the object
  // then holds that connection. A stop ends only this object's wait; the port
  // stays open. Allowed when the object is reusable, and also from the
  // object's own watch thread once its connection was stopped: that thread
  // then goes on to listen instead of ending (StartWatchThread is true there).
  bool ListenOn(const std::shared_ptr<CListenPort>& port);
  // Closed and free to listen again from the calling thread (see ListenOn).
  bool IsFreeToListen();
  // A client connection: binds the local host (null: any) with port 0 and
  // connects to the remote address.
  bool ConnectSocket(const char* localHost, const char* remoteHost, const char* remoteService,
                     int family = SOCK_FAMILY_INET, int type = SOCK_TYPE_STREAM);

  // ---- watch thread ----
  // Only while open and no watch thread runs (a finished one is joined first).
  // Called on the object's own watch thread after ListenOn, it is true: that
  // thread serves the new socket once it returns to its loop.
  bool StartWatchThread();

  // ---- closing ----
  // Shuts the socket down in both directions and marks it closed; the
  // descriptor is closed when the last call on it returns.
  void CloseSocket();
  // CloseSocket, then waits up to kStopWaitMs for the watch thread (never from
  // the watch thread itself), then empties the peer list.
  void StopSocket();

  // ---- data ----
  // Readability within ms (-1: without limit, 0: a readiness test).
  bool WaitReadable(int ms);
  // One chunk or datagram: bytes (in address-prefix mode 16 + payload, with the
  // sender's address first), or -1 (closed, failure, end of stream, or nothing
  // within ms). A buffer smaller than the prefix fails in prefix mode. A
  // datagram larger than the buffer is dropped whole (with a debug line), never
  // passed on cut short; the receive then waits for the next one.
  int ReceiveData(std::uint8_t* pBuf, int nSize, int ms);
  // The same; *pTimedOut tells a time-out (true) from a failure or end of
  // stream (false) when the result is -1.
  int ReceiveData(std::uint8_t* pBuf, int nSize, int ms, bool* pTimedOut);
  // Sends the whole buffer (in prefix mode the 16-byte destination first and
  // the payload after it; to 255.255.255.255 the payload goes to every known
  // peer). Returns the bytes sent (the payload's length in prefix mode), 0 when
  // the socket did not become writable within ms, -1 on failure, including a
  // stream whose rest did not go out within kSendCompleteMs.
  int SendData(const std::uint8_t* pBuf, int nLen, int ms);

  // ---- peers (address-prefix mode: the senders heard from, latest first) ----
  void AddPeer(const SockAddrIn& addr);
  void RemovePeer(const SockAddrIn& addr);
  std::vector<SockAddrIn> Peers() const;

  // ---- names and addresses ----
  bool GetPeerName(SockAddrIn& out) const;
  bool GetSockName(SockAddrIn& out) const;

  // Decimal text when the first character is a digit (leading digits, at most
  // 65535), otherwise the service database. False when neither gives a port.
  static bool ResolvePort(const char* service, std::uint16_t* pPortHost);
  // Port in host order, 0 when unknown.
  static std::uint16_t ResolvePort(const char* service);
  // Null: the local host's name; dotted text is parsed (255.255.255.255 gives
  // the broadcast address, never looked up); other text is resolved by name.
  // The address in host order; false when it cannot be resolved.
  static bool ResolveHost(const char* host, std::uint32_t* pAddrHost);
  static std::uint32_t ResolveHost(const char* host);
  // The local host's canonical name (its own name when resolution fails).
  static bool GetLocalHostName(char* pBuf, std::size_t nSize);
  // The first IPv4 address of the local host name as "%u.%u.%u.%u".
  static bool GetLocalHostAddress(char* pBuf, std::size_t nSize);
  // Appends each adapter's first IPv4 address text, in adapter order (loopback
  // left out). The list is not cleared first.
  static bool GetLocalIPList(std::vector<std::string>& out);
  // Empty filter: appends every adapter's MAC as "%02X:..:%02X". Otherwise only
  // the MAC of the first adapter whose address text contains the filter.
  static bool GetMacList(std::vector<std::string>& out, const std::string& filter);

 protected:
  // The watch thread, between start and the end of ServiceLoop.
  void WatchThreadEntry();
  // Closes the socket and waits up to kDestroyWaitMs for the watch thread; a
  // thread still busy then is left to end on its own. Derived destructors call
  // it first, so no callback runs on a half-destroyed object.
  void StopForDestruction();

 private:
  friend class CListenPort;
  struct Handle;
  // The checks of every opening: the object free for reuse, IPv4, stream or datagram.
  bool CanOpen(int family, int type);
  // A new socket of the type (SOCK_TYPE_*) in a handle; null when none could be made.
  static std::shared_ptr<Handle> NewHandle(int type);
  // Makes h the object's socket.
  void InstallHandle(std::shared_ptr<Handle> h, bool bListening);
  std::shared_ptr<Handle> AcquireHandle() const;
  bool AdoptAccepted(const std::shared_ptr<Handle>& listener, int fd);
  bool CurrentIs(const std::shared_ptr<Handle>& h) const;
  bool CurrentIs(const Handle* h) const;
  void ReapThread();
  bool WaitThreadEnd(int ms);
  bool IsOnWatchThread();
  bool AcceptOnce(std::shared_ptr<Handle> listener);
  void ReadLoop();
  int SendStream(const Handle& h, const std::uint8_t* p, int n, int ms);
  int SendDatagram(const Handle& h, const SockAddrIn* to, const std::uint8_t* p, int n, int ms);

  mutable std::mutex m_handleLock;   // guards m_handle
  std::shared_ptr<Handle> m_handle;  // the socket; "open" means non-null

  std::mutex m_threadLock;            // guards m_watchThread and the end signal
  std::condition_variable m_threadEnded;
  std::thread m_watchThread;
  std::atomic<bool> m_bThreadRunning{false};

  std::atomic<bool> m_bServerMode{false};
  std::atomic<bool> m_bAddrPrefix{false};
  std::atomic<bool> m_bReadInThread{true};
  std::atomic<bool> m_bListening{false};
  std::atomic<int> m_nInUse{0};  // CUseGuards held

  mutable std::mutex m_peersLock;  // guards m_Peers
  std::list<SockAddrIn> m_Peers;
};
