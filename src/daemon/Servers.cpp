// The daemon's settings and its library, master and UDP servers.
#include "daemon/Servers.h"

#include <cstdio>

#include "common/Dlog.h"
#include "common/Ini.h"
#include "common/LibCfg.h"
#include "common/Utils.h"
#include "daemon/LogList.h"
#include "platform/debug_output.h"

namespace {

// Runs two pools of stream sockets, for library clients and master devices, and one datagram
// socket for process data. One object per pool listens; when it accepts, that object becomes the
// connection and a free one takes over on the shared port. Socket events meet in one handler under
// the server-control lock, which starting and stopping also take, nested calls included, so it
// must be recursive. Library bytes pass through a frame assembler to a pluggable handler,
// datagrams go straight to theirs. The settings copy and the handler pointers have separate locks.
constexpr int kRunModeSimulation = 1;
// An unplugged UDP handler logs the first dropped datagram and then one in this many.
constexpr std::uint32_t kDropLogEvery = 1000;

// A negative value falls back to the default, but one that is too large is cut to the maximum
// instead. With def 3 and max 10, -1 gives 3, 50 gives 10, and 0 passes unchanged.
int BoundedSetting(const char* key, int value, int def, int max) {
  if (value < 0) {
    Dlog_Print("Daemon setting %s = %d is negative; %d is used.\n", key, value, def);
    return def;
  }
  if (value > max) {
    Dlog_Print("Daemon setting %s = %d is too large; %d is used.\n", key, value, max);
    return max;
  }
  return value;
}

}  // namespace

// Just the two time-outs and the retry count are bounded; addresses and ports are passed on as the
// text found in the file. The caller supplies the fallback for the master address.
TDaemonSettings ReadDaemonSettings(const std::string& path, const char* masterIpDefault) {
  const CIni ini(path);
  TDaemonSettings s;
  s.daemonIp = ini.GetString(DSET_SECTION_CONTROL, DSET_KEY_DAEMON_IP, DSET_DEFAULT_DAEMON_IP);
  s.daemonPortL = ini.GetString(DSET_SECTION_CONTROL, DSET_KEY_PORT_L, DSET_DEFAULT_PORT_L);
  s.daemonPortM = ini.GetString(DSET_SECTION_CONTROL, DSET_KEY_PORT_M, DSET_DEFAULT_PORT_M);
  s.rxTimeoutL = BoundedSetting(DSET_KEY_RX_TIMEOUT_L,
                                ini.GetInt(DSET_SECTION_CONTROL, DSET_KEY_RX_TIMEOUT_L, DSET_DEFAULT_RX_TIMEOUT_L, 10),
                                DSET_DEFAULT_RX_TIMEOUT_L, DSET_MAX_RX_TIMEOUT_MS);
  s.rxTimeoutM = BoundedSetting(DSET_KEY_RX_TIMEOUT_M,
                                ini.GetInt(DSET_SECTION_CONTROL, DSET_KEY_RX_TIMEOUT_M, DSET_DEFAULT_RX_TIMEOUT_M, 10),
                                DSET_DEFAULT_RX_TIMEOUT_M, DSET_MAX_RX_TIMEOUT_MS);
  s.commRetryNum = BoundedSetting(DSET_KEY_RETRY, ini.GetInt(DSET_SECTION_CONTROL, DSET_KEY_RETRY, DSET_DEFAULT_RETRY, 10),
                                  DSET_DEFAULT_RETRY, DSET_MAX_RETRY);
  s.masterIp = ini.GetString(DSET_SECTION_IO, DSET_KEY_MASTER_IP, masterIpDefault);
  s.inPort = ini.GetString(DSET_SECTION_IO, DSET_KEY_IN_PORT, DSET_DEFAULT_IN_PORT);
  s.outPort = ini.GetString(DSET_SECTION_IO, DSET_KEY_OUT_PORT, DSET_DEFAULT_OUT_PORT);
  return s;
}

// Hands the frames of one library connection to the router. Drops are
// counted and written after the chunk, at most one line of each kind per
// chunk, so a peer that sends noise cannot turn each byte into a trace line.
class CDaemonServers::LibrarySink final : public IFrameSink {
 public:
  // One sink lives for a single Feed call on the stack of OnLibraryFrame, so its counters start at
  // zero for each chunk and need no lock.
  LibrarySink(CDaemonServers& servers, CSocketManager* pSock) : m_servers(servers), m_pSock(pSock) {}

  bool OnFrame(const std::uint8_t* pPayload, int nLen) override {
    m_servers.DeliverLibraryFrame(m_pSock, pPayload, nLen);
    return true;
  }

  // Noise adds its number of bytes, while the other kinds add one per event. Two noise runs of 5
  // and 7 bytes and one bad length give 12 and 1 in the summary line.
  bool OnFrameDrop(FrameDrop why, std::uint32_t value) override {
    switch (why) {
      case FrameDrop::BadChecksum: ++m_nBadChecksums; break;
      case FrameDrop::Noise: m_nNoiseBytes += value; break;
      case FrameDrop::BadLength: ++m_nBadLengths; break;
      case FrameDrop::BadTrailer: ++m_nBadTrailers; break;
    }
    return true;
  }

  // Bad checksums have a line of their own without a number; the other three kinds share the
  // second line, which is left out when all three counts are zero.
  void WriteDropLines() const {
    if (m_nBadChecksums > 0) TAVI_TRACE("Checksum Error : Invalid Control Message \r\n");
    if (m_nNoiseBytes + m_nBadLengths + m_nBadTrailers == 0) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "Control Message dropped: %u bytes outside a frame, %u bad lengths, %u without ETX\r\n",
                  m_nNoiseBytes, m_nBadLengths, m_nBadTrailers);
    TAVI_TRACE(line);
  }

 private:
  CDaemonServers& m_servers;
  CSocketManager* m_pSock;
  std::uint32_t m_nBadChecksums = 0;
  std::uint32_t m_nNoiseBytes = 0;
  std::uint32_t m_nBadLengths = 0;
  std::uint32_t m_nBadTrailers = 0;
};

// ---------------------------------------------------------------------------
// Construction

CDaemonServers::CDaemonServers() {
  // The callbacks capture this and run on socket threads, so the sockets must be stopped before
  // the object's members go; the destructor does that.
  auto onEvent = [this](int nEvent, CSocketManager* pSock) { return ProcessSocketEvent(nEvent, pSock); };
  auto onLibrary = [this](CSocketManager* pSock, const std::uint8_t* pData, int nLen, const SockAddrIn&) {
    OnLibraryFrame(pSock, pData, nLen);
  };
  for (int i = 0; i < kSocketsPerServer; ++i) {
    CSocketManager* socks[2] = {&m_LibSock[i], &m_MasterSock[i]};
    for (CSocketManager* pSock : socks) {
      pSock->SetServerMode(true);
      pSock->SetUdpMarker(0);
      pSock->SetEventHandler(onEvent);
      // The master sockets get this callback too, but OnLibraryFrame returns at once for a socket
      // outside the library pool.
      pSock->SetDataCallback(onLibrary);
    }
    m_LibSock[i].SetReadInThread(true);
    m_MasterSock[i].SetReadInThread(false);  // answers are read by the asking thread
  }
  m_UdpSock.SetServerMode(true);
  // Marker 1 makes ProcessSocketEvent return before it takes the lock, so datagram socket events
  // never enter the connection logic.
  m_UdpSock.SetUdpMarker(1);
  m_UdpSock.SetEventHandler(onEvent);
  m_UdpSock.SetDataCallback([this](CSocketManager* pSock, const std::uint8_t* pData, int nLen,
                                   const SockAddrIn& sender) { OnUdpDatagram(pSock, pData, nLen, sender); });
}

CDaemonServers::~CDaemonServers() {
  // Must be set before the first stop: an event thread waiting in LockForEvent then gives up, and
  // later events return at once instead of starting a new listener during the shutdown.
  m_bClosing = true;
  StopSockets(m_LibSock, kSocketsPerServer, false);
  StopSockets(m_MasterSock, kSocketsPerServer, true);
  StopSockets(&m_UdpSock, 1, false);
}

// Applies time-outs and retry count to both pools at once, but leaves open ports alone: a changed
// address or port is used when OpenListener next opens a port, which reads the file again.
bool CDaemonServers::LoadSettings() {
  const TDaemonSettings s = ReadDaemonSettings(GetLibCfgPath(), DSET_DEFAULT_MASTER_IP);
  ServerLock lock(m_serverLock);
  for (int i = 0; i < kSocketsPerServer; ++i) {
    m_LibSock[i].SetRxTimeout(s.rxTimeoutL);
    m_LibSock[i].SetRetryCount(s.commRetryNum);
    m_MasterSock[i].SetRxTimeout(s.rxTimeoutM);
    m_MasterSock[i].SetRetryCount(s.commRetryNum);
  }
  {
    std::lock_guard<std::mutex> settingsLock(m_settingsLock);
    m_settings = s;
  }
  // The stale pointer has to be cleared here, because the pick methods leave the old value in
  // place when the pool has no free object.
  if (!IsListenerListening(m_pLibListener.load())) {
    m_pLibListener = nullptr;
    m_nLibListener = -1;
  }
  if (!IsListenerListening(m_pMasterListener.load())) {
    m_pMasterListener = nullptr;
    m_nMasterListener = -1;
  }
  PickLibraryListener();
  PickMasterListener();
  return true;
}

// ---------------------------------------------------------------------------
// Plug-ins

void CDaemonServers::SetLogList(ILogList* pLogList) {
  for (int i = 0; i < kSocketsPerServer; ++i) {
    m_LibSock[i].SetLogListBox(pLogList);
    m_MasterSock[i].SetLogListBox(pLogList);
  }
  m_UdpSock.SetLogListBox(pLogList);
}

// An empty handler unplugs the current one. A delivery under way holds its own shared pointer, so
// this call does not wait for it, and the old handler may still be running after the return.
// Whatever the handler refers to must outlive that last call.
void CDaemonServers::SetLibraryFrameHandler(LibraryFrameHandler handler) {
  auto p = handler ? std::make_shared<const LibraryFrameHandler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(m_handlerLock);
  m_libraryHandler = std::move(p);
}

void CDaemonServers::SetIoDatagramHandler(IoDatagramHandler handler) {
  auto p = handler ? std::make_shared<const IoDatagramHandler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(m_handlerLock);
  m_ioHandler = std::move(p);
}

void CDaemonServers::SetRunModeSource(RunModeSource source) {
  auto p = source ? std::make_shared<const RunModeSource>(std::move(source)) : nullptr;
  std::lock_guard<std::mutex> lock(m_handlerLock);
  m_runMode = std::move(p);
}

// The source is copied under the lock and called outside it, so a slow source does not hold up
// frame delivery, and one that sets a handler itself cannot deadlock. Without a source the answer
// is false.
bool CDaemonServers::IsSimulation() const {
  std::shared_ptr<const RunModeSource> source;
  {
    std::lock_guard<std::mutex> lock(m_handlerLock);
    source = m_runMode;
  }
  return source && (*source)() == kRunModeSimulation;
}

// ---------------------------------------------------------------------------
// Listeners

bool CDaemonServers::IsListenerListening(const CSocketManager* pListener) const {
  return pListener != nullptr && pListener->IsOpen() && pListener->IsListening();
}

// Takes the first free object in index order. When none is free both outputs keep their old
// values, so a caller must still check that the object named there is free to listen.
bool CDaemonServers::PickReusable(CSocketManager (&aSock)[kSocketsPerServer], std::atomic<CSocketManager*>& pListener,
                                  std::atomic<int>& nListener) {
  for (int i = 0; i < kSocketsPerServer; ++i) {
    if (aSock[i].IsFreeToListen()) {
      pListener = &aSock[i];
      nListener = i;
      return true;
    }
  }
  return false;
}

void CDaemonServers::PickLibraryListener() {
  ServerLock lock(m_serverLock);
  if (IsListenerListening(m_pLibListener.load())) return;
  PickReusable(m_LibSock, m_pLibListener, m_nLibListener);
}

void CDaemonServers::PickMasterListener() {
  ServerLock lock(m_serverLock);
  if (IsListenerListening(m_pMasterListener.load())) return;
  if (PickReusable(m_MasterSock, m_pMasterListener, m_nMasterListener)) return;
  // With the pool used up, the former listener object serves merely as the route for the log line;
  // before the first successful pick it is null and nothing is logged.
  CSocketManager* pListener = m_pMasterListener.load();
  if (pListener != nullptr) {
    char line[128];
    std::snprintf(line, sizeof line, "[%s] Master Server Socket is not available.\r\n", DaemonIp().c_str());
    pListener->AppendLog(line);
  }
}

// Re-reads DAEMON_IP (the loopback address in SIMULATION) and one port.
CDaemonServers::ServerAddress CDaemonServers::ReReadServerAddress(const char* portKey, const char* portDefault,
                                                                  bool isLibrary) {
  // The file is read anew whenever a port is opened, so an edited address applies after a stop and
  // start without LoadSettings. The result goes into the settings copy, so DaemonIp and the log
  // lines name the address in use.
  const CIni ini(GetLibCfgPath());
  ServerAddress where;
  where.ip = IsSimulation() ? std::string(DSET_LOOPBACK_IP)
                            : ini.GetString(DSET_SECTION_CONTROL, DSET_KEY_DAEMON_IP, DSET_DEFAULT_DAEMON_IP);
  where.port = ini.GetString(DSET_SECTION_CONTROL, portKey, portDefault);
  std::lock_guard<std::mutex> lock(m_settingsLock);
  m_settings.daemonIp = where.ip;
  (isLibrary ? m_settings.daemonPortL : m_settings.daemonPortM) = where.port;
  return where;
}

// The port object outlives the single listener: it is opened once and then handed to one pool
// object after another. If a later step fails, the port stays open, and the next attempt reuses it
// unless the caller stops the server.
bool CDaemonServers::OpenListener(CSocketManager* pSock, std::shared_ptr<CListenPort>& port, const char* portKey,
                                  const char* portDefault, bool isLibrary) {
  if (!port) {
    const ServerAddress where = ReReadServerAddress(portKey, portDefault, isLibrary);
    port = CListenPort::Open(where.ip.c_str(), where.port.c_str());
    if (!port) return false;
  }
  pSock->SetAddressPrefix(false);
  // The object may have served an earlier connection. Its half-assembled frame and receive state
  // must go before it listens again, or the next peer's first bytes would be joined to old ones.
  pSock->FrameAssembler().Reset();
  pSock->SetDevId(-1);  // a new connection is bound by its own heartbeat
  pSock->ResetRx();
  if (!pSock->ListenOn(port)) return false;
  if (pSock->StartWatchThread()) return true;
  // Undoes ListenOn, so that a false result does not leave an object that listens without its
  // watch thread.
  pSock->StopSocket();
  return false;
}

// ---------------------------------------------------------------------------
// Starting

bool CDaemonServers::StartLibraryServer() {
  // Called for the first start and again after an accept. Calling it while a listener is active
  // changes nothing and returns true; otherwise it needs a free object and fails when all of them
  // are in use.
  ServerLock lock(m_serverLock);
  if (IsListenerListening(m_pLibListener.load())) return true;
  PickLibraryListener();
  CSocketManager* pListener = m_pLibListener.load();
  if (pListener == nullptr || !pListener->IsFreeToListen()) return false;
  if (!OpenListener(pListener, m_libPort, DSET_KEY_PORT_L, DSET_DEFAULT_PORT_L, true)) return false;
  // A listener exists again, so a lost connection need not make another object listen.
  m_bLibAwaitsFree = false;
  return true;
}

bool CDaemonServers::StartMasterServer() {
  ServerLock lock(m_serverLock);
  // The listener and the datagram socket are brought up independently: a failure of the first does
  // not keep the second from being opened, but the result is true only when both are up. A part
  // that already runs is left as it is.
  bool masterOk = IsListenerListening(m_pMasterListener.load());
  if (!masterOk) {
    PickMasterListener();
    CSocketManager* pListener = m_pMasterListener.load();
    masterOk = pListener != nullptr && pListener->IsFreeToListen() &&
               OpenListener(pListener, m_masterPort, DSET_KEY_PORT_M, DSET_DEFAULT_PORT_M, false);
    if (masterOk) m_bMasterAwaitsFree = false;
  }
  const bool udpOk = EnsureUdpSocket();
  return masterOk && udpOk;
}

// Opens the UDP process-data socket on DAEMON_IP:IN_PORT when it is closed.
bool CDaemonServers::EnsureUdpSocket() {
  // An open socket keeps its address and port; changed settings reach it only after it has been
  // stopped.
  if (m_UdpSock.IsOpen()) return true;
  const CIni ini(GetLibCfgPath());
  const bool sim = IsSimulation();
  std::string ip;
  std::string inPort;
  {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (sim) m_settings.daemonIp = DSET_LOOPBACK_IP;
    m_settings.masterIp =
        sim ? std::string(DSET_LOOPBACK_IP)
            : ini.GetString(DSET_SECTION_IO, DSET_KEY_MASTER_IP, DSET_DEFAULT_MASTER_IP_UDP);
    m_settings.inPort = ini.GetString(DSET_SECTION_IO, DSET_KEY_IN_PORT, DSET_DEFAULT_IN_PORT);
    m_settings.outPort = ini.GetString(DSET_SECTION_IO, DSET_KEY_OUT_PORT, DSET_DEFAULT_OUT_PORT);
    // Outside simulation the daemon address is not read from the file here. It is the one stored
    // by LoadSettings or by the last opening of a listener port, so the datagram socket follows
    // the listeners.
    ip = m_settings.daemonIp;
    inPort = m_settings.inPort;
  }
  if (!m_UdpSock.IsReusable()) return false;
  m_UdpSock.SetAddressPrefix(true);
  if (!m_UdpSock.OpenSocket(ip.c_str(), inPort.c_str(), SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 0)) return false;
  if (m_UdpSock.StartWatchThread()) return true;
  m_UdpSock.StopSocket();
  return false;
}

// The library server comes first, and without it the master side is not tried. Nothing is rolled
// back on failure: a library server that did start keeps running until the caller stops it, as
// CServerStarter::Tick does.
bool CDaemonServers::StartAllServers() {
  ServerLock lock(m_serverLock);
  PickLibraryListener();
  if (!StartLibraryServer()) {
    LogServerLine("[%s] Library Server Sockets Start Failed.\r\n");
    return false;
  }
  PickMasterListener();
  const bool ok = StartMasterServer();
  LogServerLine(ok ? "[%s] All Server Sockets Started.\r\n" : "[%s] Master Server Sockets Start Failed.\r\n");
  return ok;
}

// ---------------------------------------------------------------------------
// Stopping

// Shuts all sockets down first, so their threads wind down together, then
// waits for each.
void CDaemonServers::StopSockets(CSocketManager* pSocks, int n, bool unbind) {
  for (int i = 0; i < n; ++i) pSocks[i].CloseSocket();
  for (int i = 0; i < n; ++i) {
    pSocks[i].StopSocket();
    // Clearing the id keeps FindMasterSocketByDevId from returning a stopped socket for that
    // device.
    if (unbind) pSocks[i].SetDevId(-1);
  }
}

// Close comes before reset because a socket object may still share the port, and dropping this one
// reference would then not close it. The empty pointer makes the next OpenListener read the
// address again.
void CDaemonServers::ClosePort(std::shared_ptr<CListenPort>& port) {
  if (port) port->Close();
  port.reset();
}

// The lock stays held while the socket threads are waited for. This works because CloseSocket has
// already run on the sockets of the pool, which lets an event thread leave LockForEvent without
// the lock.
void CDaemonServers::StopAllServers() {
  ServerLock lock(m_serverLock);
  StopSockets(m_LibSock, kSocketsPerServer, false);
  ClosePort(m_libPort);
  StopSockets(m_MasterSock, kSocketsPerServer, true);
  ClosePort(m_masterPort);
  StopSockets(&m_UdpSock, 1, false);
  LogServerLine("[%s] All Server Sockets Stopped.\r\n");
}

void CDaemonServers::StopLibraryServer() {
  ServerLock lock(m_serverLock);
  StopSockets(m_LibSock, kSocketsPerServer, false);
  ClosePort(m_libPort);
  LogServerLine("[%s] Library Server Socket Stopped.\r\n");
}

// The datagram socket belongs to the master side: StartMasterServer opens it and it ends here, so
// process data stops together with the master connections while library clients stay connected.
void CDaemonServers::StopMasterServer() {
  ServerLock lock(m_serverLock);
  StopSockets(m_MasterSock, kSocketsPerServer, true);
  ClosePort(m_masterPort);
  StopSockets(&m_UdpSock, 1, false);
  LogServerLine("[%s] Master Server Socket Stopped.\r\n");
}

// Stops a single object and frees its device id; the port, the other connections and the datagram
// socket stay as they are. An index outside the pool is ignored.
void CDaemonServers::StopMasterSocket(int index) {
  if (index < 0 || index >= kSocketsPerServer) return;
  ServerLock lock(m_serverLock);
  m_MasterSock[index].StopSocket();
  m_MasterSock[index].SetDevId(-1);
}

// The format must hold exactly one %s, which receives the daemon address. The text goes out
// through the datagram socket's log, whichever server it is about.
void CDaemonServers::LogServerLine(const char* format) {
  char line[160];
  std::snprintf(line, sizeof line, format, DaemonIp().c_str());
  m_UdpSock.AppendLog(line);
}

// ---------------------------------------------------------------------------
// Socket events

// Takes the server-control lock for an event, unless the socket is stopped by
// our own side meanwhile (that stop may be waiting for this very thread).
bool CDaemonServers::LockForEvent(ServerLock& lock, CSocketManager* pSock) {
  for (;;) {
    // Waits in short slices instead of blocking. If a stop holds the lock and waits for this
    // thread, the socket is already closed, so the slice runs out, IsOpen is false and the event
    // is dropped.
    if (lock.try_lock_for(std::chrono::milliseconds(kEventLockPollMs))) return true;
    if (m_bClosing || !pSock->IsOpen()) return false;
  }
}

// Returns 0 for a null or datagram socket and 1 otherwise, also when the event is given up because
// of a shutdown. Log text and restart wishes are collected in the switch and carried out after it,
// still under the lock.
int CDaemonServers::ProcessSocketEvent(int nEvent, CSocketManager* pSock) {
  if (pSock == nullptr || pSock->GetUdpMarker() == 1) return 0;
  if (m_bClosing) return 1;
  ServerLock lock(m_serverLock, std::defer_lock);
  if (!LockForEvent(lock, pSock)) return 1;
  SockAddrIn peer;
  if (pSock->GetPeerName(peer)) pSock->SetPeerAddr(peer);  // a dead connection keeps its last address
  std::string line = pSock->PeerPrefix();
  // A line is logged only if the event added text behind the prefix, so an accept by an object
  // that is no longer the listener leaves no bare prefix in the log.
  const std::size_t prefixLen = line.size();
  bool startLibrary = false;
  bool startMaster = false;
  switch (nEvent) {
    case SOCK_EVT_ACCEPTED:
      // The listener pointer still names the object that has just accepted, which is how the two
      // servers are told apart. The start calls below move the pointer, so this test has to come
      // before them.
      if (pSock == m_pLibListener.load()) {
        line += "Library Connected\r\n";
        startLibrary = true;
      } else if (pSock == m_pMasterListener.load()) {
        line += "Master Device Connected\r\n";
        startMaster = true;
      }
      break;
    case SOCK_EVT_ACCEPT_FAILED:
      // The port itself is broken: that server listens again only after a
      // stop and start.
      if (pSock == m_pLibListener.load()) ClosePort(m_libPort);
      if (pSock == m_pMasterListener.load()) ClosePort(m_masterPort);
      pSock->StopSocket();
      break;
    case SOCK_EVT_CONNECTION_LOST:
      if (LibrarySocketIndex(pSock) >= 0 && pSock != m_pLibListener.load()) line += "Library Disconnected\r\n";
      // The stop must come before ListenAgain: it frees this object, which may be the one free
      // object in a full pool and is then picked as the new listener.
      pSock->StopSocket();
      ListenAgain(pSock);
      break;
    case SOCK_EVT_ZERO_LENGTH:
      line += "Zero Length Message\r\n";
      break;
    default:
      line += "Unknown Socket event\r\n";
      break;
  }
  // The accepting object no longer listens, so the start picks another one. If the whole pool is
  // connected it returns false, and the flag makes the next lost connection try again.
  if (startLibrary) m_bLibAwaitsFree = !StartLibraryServer();
  if (startMaster) {
    StartMasterServer();
    // The result of StartMasterServer would also be false for a datagram socket that failed to
    // open, so the flag is taken from the listener itself.
    m_bMasterAwaitsFree = !IsListenerListening(m_pMasterListener.load());
  }
  if (line.size() > prefixLen) pSock->AppendLog(line);
  return 1;
}

// Only after an accept found no free object: a listener whose accept event is
// still on its way (it waits for the server-control lock) is no reason to
// make another object listen.
void CDaemonServers::ListenAgain(CSocketManager* pSock) {
  if (LibrarySocketIndex(pSock) >= 0) {
    // An empty port pointer means that the server was stopped or its port failed. A connection
    // that ends later must not open it again.
    if (m_libPort && m_bLibAwaitsFree) StartLibraryServer();
  } else if (MasterSocketIndex(pSock) >= 0) {
    if (m_masterPort && m_bMasterAwaitsFree) StartMasterServer();
  }
}

// ---------------------------------------------------------------------------
// Library frames and datagrams

void CDaemonServers::OnLibraryFrame(CSocketManager* pSock, const std::uint8_t* pData, int nLen) {
  std::int64_t stamp = 0;
  GetQpcCount(&stamp);
  if (pSock == nullptr || pData == nullptr || nLen <= 0) return;
  if (LibrarySocketIndex(pSock) < 0 || pSock == m_pLibListener.load()) return;  // not served
  LibrarySink sink(*this, pSock);
  // The assembler belongs to the socket, so a frame split over two chunks is completed by the
  // second call, and one chunk can deliver several frames. The handlers run inside this call, so
  // the time stored below includes their work.
  pSock->FrameAssembler().Feed(pData, static_cast<std::size_t>(nLen), sink);
  sink.WriteDropLines();
  StoreControlProcUs(static_cast<std::int32_t>(GetElapsedQpc(stamp, QPC_UNIT_US)));
}

void CDaemonServers::DeliverLibraryFrame(CSocketManager* pSock, const std::uint8_t* pPayload, int nLen) {
  std::shared_ptr<const LibraryFrameHandler> handler;
  {
    // The lock covers just the copy of the pointer. The handler runs without it, so connections do
    // not wait for each other here, and a handler may replace itself.
    std::lock_guard<std::mutex> lock(m_handlerLock);
    handler = m_libraryHandler;
  }
  if (handler) {
    (*handler)(pSock, pPayload, nLen);
    return;
  }
  m_nDroppedFrames.fetch_add(1);
  char line[96];
  std::snprintf(line, sizeof line, "Control Message of %d bytes dropped: no request handler", nLen);
  pSock->AppendLog(line);
}

void CDaemonServers::OnUdpDatagram(CSocketManager* pSock, const std::uint8_t* pData, int nLen,
                                   const SockAddrIn& sender) {
  std::shared_ptr<const IoDatagramHandler> handler;
  {
    std::lock_guard<std::mutex> lock(m_handlerLock);
    handler = m_ioHandler;
  }
  if (handler) {
    (*handler)(pSock, pData, nLen, sender);
    return;
  }
  // fetch_add returns the count before this datagram, so drops 1, 1001 and 2001 are logged, where
  // the old count is 0, 1000 and 2000. The line shows the old count plus one.
  const std::uint32_t dropped = m_nDroppedDatagrams.fetch_add(1);
  if (dropped % kDropLogEvery == 0) {
    char line[96];
    std::snprintf(line, sizeof line, "IO Message of %d bytes dropped: no datagram handler (%u so far)", nLen,
                  dropped + 1);
    pSock->AppendLog(line);
  }
}

// Keeps the latest time, copies it to the outside target if one is set, and raises the maximum.
// Several connections can get here at once, so it works on atomics instead of a lock.
void CDaemonServers::StoreControlProcUs(std::int32_t us) {
  m_nCtrlProcUs = us;
  if (std::atomic<std::int32_t>* pTarget = m_pCtrlProcTarget.load()) pTarget->store(us);
  std::int32_t seen = m_nMaxCtrlProcUs.load();
  while (us > seen) {
    // On failure the exchange loads the current maximum into seen, and the loop tests again. With
    // 200 stored and us = 350, another thread may store 400 first; seen becomes 400, the loop ends
    // and no line is written.
    if (m_nMaxCtrlProcUs.compare_exchange_weak(seen, us)) {
      char line[64];
      std::snprintf(line, sizeof line, "Control Message Processing Time : %d us\r\n", us);
      TAVI_TRACE(line);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Look-ups

bool CDaemonServers::IsValidDevId(int id) { return id >= 0 && id <= 7; }

// The id is checked first, so a search for -1 cannot match an unbound socket. The listener is
// passed over because it has no device yet, and if two sockets carry the same id the lower index
// wins.
int CDaemonServers::FindMasterSocketByDevId(int id) const {
  if (!IsValidDevId(id)) return -1;
  const CSocketManager* pListener = m_pMasterListener.load();
  for (int i = 0; i < kSocketsPerServer; ++i) {
    if (m_MasterSock[i].GetDevId() == id && &m_MasterSock[i] != pListener) return i;
  }
  return -1;
}

int CDaemonServers::GetMasterSocketDevId(int index) const {
  if (index < 0 || index >= kSocketsPerServer) return -1;
  return m_MasterSock[index].GetDevId();
}

// Besides 0 to 7 the value -1 is accepted and removes the binding. A bad index or id changes
// nothing and returns false.
bool CDaemonServers::SetMasterSocketDevId(int index, int id) {
  if (index < 0 || index >= kSocketsPerServer || (id != -1 && !IsValidDevId(id))) return false;
  m_MasterSock[index].SetDevId(id);
  return true;
}

// The pointer refers to a member of this object: the caller does not own it and must not use it
// after the servers are destroyed. An index outside the pool gives null.
CSocketManager* CDaemonServers::LibrarySocket(int index) {
  return index >= 0 && index < kSocketsPerServer ? &m_LibSock[index] : nullptr;
}

CSocketManager* CDaemonServers::MasterSocket(int index) {
  return index >= 0 && index < kSocketsPerServer ? &m_MasterSock[index] : nullptr;
}

const CSocketManager* CDaemonServers::MasterSocket(int index) const {
  return index >= 0 && index < kSocketsPerServer ? &m_MasterSock[index] : nullptr;
}

// Compares addresses without reading through the pointer, so null or a socket from elsewhere gives
// -1. The event and frame code uses this as its test for which pool a socket belongs to.
int CDaemonServers::LibrarySocketIndex(const CSocketManager* pSock) const {
  for (int i = 0; i < kSocketsPerServer; ++i) {
    if (pSock == &m_LibSock[i]) return i;
  }
  return -1;
}

int CDaemonServers::MasterSocketIndex(const CSocketManager* pSock) const {
  for (int i = 0; i < kSocketsPerServer; ++i) {
    if (pSock == &m_MasterSock[i]) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Settings

TDaemonSettings CDaemonServers::Settings() const {
  // Returns a copy, so the caller works on a consistent set without holding the lock.
  std::lock_guard<std::mutex> lock(m_settingsLock);
  return m_settings;
}

// Each of these getters takes a fresh copy, so two calls in a row can straddle a change. Code that
// needs an address and its port together should call Settings once, as ReportFirstFailure does.
std::string CDaemonServers::DaemonIp() const { return Settings().daemonIp; }
std::string CDaemonServers::LibraryPort() const { return Settings().daemonPortL; }
std::string CDaemonServers::MasterPort() const { return Settings().daemonPortM; }
std::string CDaemonServers::MasterIp() const { return Settings().masterIp; }
std::string CDaemonServers::InPort() const { return Settings().inPort; }
std::string CDaemonServers::OutPort() const { return Settings().outPort; }
