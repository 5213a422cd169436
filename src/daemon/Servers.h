// The daemon's three servers: the library server (ten TCP socket objects), the
// master server (ten TCP socket objects) and the UDP process-data socket, with
// the settings that place them and the look-ups from device id to master
// connection.
//
// Every start and stop of a server runs as one unit under the server-control
// lock, so a start from a connection event (a watch thread) and a stop from the
// user interface never interleave.
//
// Listening: each started TCP server keeps one listening socket (CListenPort)
// open until it is stopped, so connections that arrive while no object
// listens wait in its queue and are never reset. One object of each server,
// the listener, waits on that port. When it accepts, it becomes that
// connection and the accept event starts the server again, which makes the
// next free object the listener. Each server so serves at most nine
// connections at a time; when the tenth object accepts too, the listener
// pointer stays on that tenth connection and its requests are ignored. As soon
// as a connection ends and its object is free, that object listens again (from
// its own watch thread, or from the thread that stopped it), the listener
// pointer moves to it, and the connection that held the pointer is served
// like the others. A failed accept closes the port: that server then listens
// only after a stop and start.
//
// Lock order: g_transactLock (SocketManager.h) may be held when the
// server-control lock is taken, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/SocketManager.h"

class ILogList;

// ---- the daemon's sections of the settings file ----
inline constexpr char DSET_SECTION_CONTROL[] = "CONTROL_MSG_COMM";
inline constexpr char DSET_SECTION_IO[] = "IO_MSG_COMM";
inline constexpr char DSET_KEY_DAEMON_IP[] = "DAEMON_IP";
inline constexpr char DSET_KEY_PORT_L[] = "DAEMON_PORT_L";
inline constexpr char DSET_KEY_PORT_M[] = "DAEMON_PORT_M";
inline constexpr char DSET_KEY_RX_TIMEOUT_L[] = "RX_TIMEOUT_L";
inline constexpr char DSET_KEY_RX_TIMEOUT_M[] = "RX_TIMEOUT_M";
inline constexpr char DSET_KEY_RETRY[] = "COMM_RETRY_NUM";
inline constexpr char DSET_KEY_MASTER_IP[] = "MASTER_IP";
inline constexpr char DSET_KEY_IN_PORT[] = "IN_PORT";
inline constexpr char DSET_KEY_OUT_PORT[] = "OUT_PORT";

inline constexpr char DSET_DEFAULT_DAEMON_IP[] = "127.0.0.1";
inline constexpr char DSET_DEFAULT_PORT_L[] = "55000";
inline constexpr char DSET_DEFAULT_PORT_M[] = "54000";
inline constexpr char DSET_DEFAULT_MASTER_IP[] = "127.0.0.1";          // at start-up
inline constexpr char DSET_DEFAULT_MASTER_IP_UDP[] = "192.168.1.100";  // when the UDP socket starts
inline constexpr char DSET_DEFAULT_IN_PORT[] = "56000";
inline constexpr char DSET_DEFAULT_OUT_PORT[] = "56001";
inline constexpr char DSET_LOOPBACK_IP[] = "127.0.0.1";  // DAEMON_IP and MASTER_IP in SIMULATION
constexpr int DSET_DEFAULT_RX_TIMEOUT_L = 3000;
constexpr int DSET_DEFAULT_RX_TIMEOUT_M = 1000;
constexpr int DSET_DEFAULT_RETRY = 0;
// Values from the file are kept inside these bounds (a negative one gives the
// default, a larger one the bound), with a debug line.
constexpr int DSET_MAX_RX_TIMEOUT_MS = 60000;
constexpr int DSET_MAX_RETRY = 16;

// The daemon's share of the settings file.
struct TDaemonSettings {
  std::string daemonIp = DSET_DEFAULT_DAEMON_IP;
  std::string daemonPortL = DSET_DEFAULT_PORT_L;
  std::string daemonPortM = DSET_DEFAULT_PORT_M;
  int rxTimeoutL = DSET_DEFAULT_RX_TIMEOUT_L;
  int rxTimeoutM = DSET_DEFAULT_RX_TIMEOUT_M;
  int commRetryNum = DSET_DEFAULT_RETRY;
  std::string masterIp = DSET_DEFAULT_MASTER_IP;
  std::string inPort = DSET_DEFAULT_IN_PORT;
  std::string outPort = DSET_DEFAULT_OUT_PORT;
};

// Reads both sections from the file at path (a missing file or key gives the
// default; MASTER_IP's default is masterIpDefault).
TDaemonSettings ReadDaemonSettings(const std::string& path, const char* masterIpDefault = DSET_DEFAULT_MASTER_IP);

class CDaemonServers {
 public:
  static constexpr int kSocketsPerServer = 10;
  // How long a socket event waits for the server-control lock in one try
  // before it looks whether its socket was stopped meanwhile.
  static constexpr int kEventLockPollMs = 10;

  // The library router: one verified request payload of a library connection.
  using LibraryFrameHandler = std::function<void(CSocketManager*, const std::uint8_t*, int)>;
  // The UDP input handler: one datagram without its address prefix, and its sender.
  using IoDatagramHandler = std::function<void(CSocketManager*, const std::uint8_t*, int, const SockAddrIn&)>;
  // The run mode (0 RUNTIME, 1 SIMULATION).
  using RunModeSource = std::function<int()>;

  CDaemonServers();
  ~CDaemonServers();
  CDaemonServers(const CDaemonServers&) = delete;
  CDaemonServers& operator=(const CDaemonServers&) = delete;

  // Reads the settings file, configures the 21 socket objects, picks both
  // listeners. Always true.
  bool LoadSettings();

  // A server that already listens is left as it is and reported started.
  bool StartLibraryServer();
  // True only when both the master listener and the UDP socket are open.
  bool StartMasterServer();
  bool StartAllServers();
  void StopAllServers();
  void StopLibraryServer();
  void StopMasterServer();

  // The first free object becomes the listener; when none is free the
  // listener stays as it was.
  void PickLibraryListener();
  void PickMasterListener();

  // The socket event handler of all 21 objects (returns 0 for the UDP socket).
  int ProcessSocketEvent(int nEvent, CSocketManager* pSock);
  // The data callback of the library sockets: reassembles control frames and
  // hands each verified payload to the library frame handler.
  void OnLibraryFrame(CSocketManager* pSock, const std::uint8_t* pData, int nLen);

  // Where the sockets' and servers' lines go (the main window's log list).
  void SetLogList(ILogList* pLogList);
  // Plug-ins (set before the servers start). Unset, frames and datagrams are
  // dropped with a log line.
  void SetLibraryFrameHandler(LibraryFrameHandler handler);
  void SetIoDatagramHandler(IoDatagramHandler handler);
  // Unset, the mode is RUNTIME.
  void SetRunModeSource(RunModeSource source);
  // Where the processing time of each library frame is stored (microseconds),
  // besides ControlProcUs(); e.g. the application's m_nCtrlProcUs.
  void SetControlProcUsTarget(std::atomic<std::int32_t>* pTarget) { m_pCtrlProcTarget.store(pTarget); }

  // 0..7.
  static bool IsValidDevId(int id);
  // Index 0..9 of the first master connection bound to the id that is not the
  // listener, or -1.
  int FindMasterSocketByDevId(int id) const;
  // The bound device id of master socket index (-1 when unbound or out of range).
  int GetMasterSocketDevId(int index) const;
  // Binds (id >= 0) or unbinds (-1) master socket index; false for a bad index.
  bool SetMasterSocketDevId(int index, int id);
  // Stops one master connection under the server-control lock (its bound id
  // becomes -1); the heartbeat then calls StartMasterServer.
  void StopMasterSocket(int index);

  // The current setting texts.
  std::string DaemonIp() const;
  std::string LibraryPort() const;
  std::string MasterPort() const;
  std::string MasterIp() const;
  std::string InPort() const;
  std::string OutPort() const;
  // All settings as last read.
  TDaemonSettings Settings() const;

  // ---- the socket objects, for the modules that talk through them ----
  // index 0..9; out of range gives null.
  CSocketManager* LibrarySocket(int index);
  CSocketManager* MasterSocket(int index);
  const CSocketManager* MasterSocket(int index) const;
  CSocketManager& UdpSocket() { return m_UdpSock; }
  // The listener objects and their indexes (null / -1 when none was picked).
  CSocketManager* LibraryListener() const { return m_pLibListener.load(); }
  CSocketManager* MasterListener() const { return m_pMasterListener.load(); }
  int LibraryListenerIndex() const { return m_nLibListener.load(); }
  int MasterListenerIndex() const { return m_nMasterListener.load(); }
  // Index 0..9 of pSock among the library (master) sockets, or -1.
  int LibrarySocketIndex(const CSocketManager* pSock) const;
  int MasterSocketIndex(const CSocketManager* pSock) const;

  // Processing time of the last library frame and the largest seen (us).
  std::int32_t ControlProcUs() const { return m_nCtrlProcUs.load(); }
  std::int32_t MaxControlProcUs() const { return m_nMaxCtrlProcUs.load(); }

 private:
  class LibrarySink;
  using ServerLock = std::unique_lock<std::recursive_timed_mutex>;
  struct ServerAddress {
    std::string ip;
    std::string port;
  };

  bool IsSimulation() const;
  ServerAddress ReReadServerAddress(const char* portKey, const char* portDefault, bool isLibrary);
  bool IsListenerListening(const CSocketManager* pListener) const;
  // Makes the first reusable object of aSock the listener; false when none is.
  static bool PickReusable(CSocketManager (&aSock)[kSocketsPerServer], std::atomic<CSocketManager*>& pListener,
                           std::atomic<int>& nListener);
  // Opens the server's port when it is closed (re-reading DAEMON_IP and the
  // port), then makes pSock listen on it.
  bool OpenListener(CSocketManager* pSock, std::shared_ptr<CListenPort>& port, const char* portKey,
                    const char* portDefault, bool isLibrary);
  // After a connection of the server ended: listen again if nothing does.
  void ListenAgain(CSocketManager* pSock);
  static void ClosePort(std::shared_ptr<CListenPort>& port);
  bool EnsureUdpSocket();
  bool LockForEvent(ServerLock& lock, CSocketManager* pSock);
  static void StopSockets(CSocketManager* pSocks, int n, bool unbind);
  void LogServerLine(const char* format);
  void DeliverLibraryFrame(CSocketManager* pSock, const std::uint8_t* pPayload, int nLen);
  void OnUdpDatagram(CSocketManager* pSock, const std::uint8_t* pData, int nLen, const SockAddrIn& sender);
  void StoreControlProcUs(std::int32_t us);

  mutable std::recursive_timed_mutex m_serverLock;  // the server-control lock
  // The listening sockets of the library and master servers (under the lock).
  std::shared_ptr<CListenPort> m_libPort;
  std::shared_ptr<CListenPort> m_masterPort;
  // Set when an accept found no free object to listen next (the listener
  // pointer stays on that connection); the next connection to end makes its
  // object listen. Cleared whenever an object is made to listen.
  bool m_bLibAwaitsFree = false;
  bool m_bMasterAwaitsFree = false;
  std::atomic<bool> m_bClosing{false};

  mutable std::mutex m_settingsLock;  // guards m_settings
  TDaemonSettings m_settings;

  mutable std::mutex m_handlerLock;  // guards the three plug-ins below
  std::shared_ptr<const LibraryFrameHandler> m_libraryHandler;
  std::shared_ptr<const IoDatagramHandler> m_ioHandler;
  std::shared_ptr<const RunModeSource> m_runMode;

  std::atomic<std::int32_t> m_nCtrlProcUs{0};
  std::atomic<std::int32_t> m_nMaxCtrlProcUs{0};
  std::atomic<std::atomic<std::int32_t>*> m_pCtrlProcTarget{nullptr};
  std::atomic<std::uint32_t> m_nDroppedDatagrams{0};
  std::atomic<std::uint32_t> m_nDroppedFrames{0};

  // The socket objects come last: they are destroyed first, while everything
  // their watch threads may still use is alive.
  std::atomic<CSocketManager*> m_pLibListener{nullptr};
  std::atomic<int> m_nLibListener{-1};
  std::atomic<CSocketManager*> m_pMasterListener{nullptr};
  std::atomic<int> m_nMasterListener{-1};
  CSocketManager m_LibSock[kSocketsPerServer];
  CSocketManager m_MasterSock[kSocketsPerServer];
  CSocketManager m_UdpSock;
};
