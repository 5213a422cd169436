// CSocketComm on BSD sockets: blocking descriptors driven through poll, sends
// with MSG_NOSIGNAL, shutdown before close so a blocked watch thread wakes.
#include "daemon/SocketComm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adapters.h"
#include "platform/debug_output.h"

namespace {

// A watch thread waiting without limit re-checks its socket this often.
constexpr int kWaitSliceMs = 250;
// Pause before accept is tried again after a shortage of descriptors or memory.
constexpr int kAcceptBackoffMs = 100;
// The longest host name handled.
constexpr std::size_t kMaxHostName = 260;

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without limit". A deadline that has
// passed gives a single immediate check instead. Part milliseconds are cut off, so 0.9 ms left
// also gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Port and address stay in network byte order here and in ToSockaddr, so neither direction swaps
// bytes.
SockAddrIn FromSockaddr(const sockaddr_in& sa) {
  SockAddrIn out;
  out.family = static_cast<std::uint16_t>(sa.sin_family);
  out.port = sa.sin_port;
  out.addr = sa.sin_addr.s_addr;
  return out;
}

sockaddr_in ToSockaddr(const SockAddrIn& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = a.port;
  sa.sin_addr.s_addr = a.addr;
  return sa;
}

// accept(2) passes network errors of the pending connection through; those,
// and shortages, leave the listener usable.
bool IsTransientAcceptError(int err) {
  // Anything not listed, such as the EINVAL of a listener that was shut down, makes AcceptOnce
  // give up and report the failure.
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPERM:
      return true;
    default:
      return false;
  }
}

// A datagram larger than the receive buffer is dropped whole, as the Windows
// receive refuses it, rather than passed on cut short. The first such drop and
// then one in this many get a debug line.
constexpr unsigned kOversizeLogEvery = 1000;
// One count for all sockets of the process, so the "so far" figure in the debug line is not per
// socket.
std::atomic<unsigned> g_nOversizeDatagrams{0};

void LogOversizeDatagram(long nBytes, int nRoom) {
  // fetch_add returns the count before this drop, so lines appear for n = 0, 1000, 2000 and show
  // 1, 1001, 2001.
  const unsigned n = g_nOversizeDatagrams.fetch_add(1);
  if (n % kOversizeLogEvery != 0) return;
  char line[128];
  std::snprintf(line, sizeof line, "CSocketComm: datagram of %ld bytes dropped, at most %d fit (%u so far)\n", nBytes,
                nRoom, n + 1);
  plat::DebugOutput(line);
}

// These errors leave the pending connection in the queue, so the port stays readable and an
// immediate retry would spin. AcceptOnce therefore sleeps on them first.
bool IsShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Sends small frames at once instead of holding them back to be merged. A failure is ignored
// because it only costs delay.
void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// ---------------------------------------------------------------------------
// SockAddrIn

int SockAddrIn::PortHost() const { return ntohs(port); }

// addr is in network order, so byte 0 in memory is the first number of the dotted text whatever
// the host's byte order.
int SockAddrIn::Octet(int n) const {
  if (n < 0 || n > 3) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&addr);
  return bytes[n];
}

std::string SockAddrIn::IpText() const {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", Octet(0), Octet(1), Octet(2), Octet(3));
  return text;
}

// Both look-ups must succeed before any field is set, so a failure leaves the address cleared. The
// resolvers answer in host order and the fields are stored in network order. A null host stands
// for this machine's own name, not for "any address".
bool SockAddrIn::SetAddr(const char* host, const char* service, int fam) {
  Clear();
  std::uint32_t hostAddr = 0;
  std::uint16_t hostPort = 0;
  if (!CSocketComm::ResolveHost(host, &hostAddr)) return false;
  if (!CSocketComm::ResolvePort(service, &hostPort)) return false;
  addr = htonl(hostAddr);
  port = htons(hostPort);
  family = static_cast<std::uint16_t>(fam);
  return !IsNull();
}

bool SockAddrIn::operator==(const SockAddrIn& other) const { return std::memcmp(this, &other, 8) == 0; }
// Orders by raw memory bytes: consistent, but not the numeric order of addresses or ports.
bool SockAddrIn::operator<(const SockAddrIn& other) const { return std::memcmp(this, &other, 8) < 0; }

// ---------------------------------------------------------------------------
// The descriptor, closed when the last holder lets it go.

struct CSocketComm::Handle {
  Handle(int f, int t) : fd(f), type(t) {}
  // A seat on a shared listening socket: fd is the port's descriptor (not
  // owned), wakeFd ends the seat's wait without touching the port.
  Handle(std::shared_ptr<Handle> listenPort, int wake)
      : fd(listenPort->fd), type(SOCK_STREAM), port(std::move(listenPort)), wakeFd(wake) {}
  // A descriptor closes only when its last holder lets go, so a thread still blocked on it never
  // finds the number reused for another socket. A seat closes just its own wakeFd; its reference
  // to the port handle goes with the member.
  ~Handle() {
    if (port == nullptr && fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool IsSeat() const { return port != nullptr; }

  // Ends every wait on this handle: a seat is woken, an own socket shut down
  // (which also wakes a blocked accept or receive).
  void Interrupt() const {
    // Nothing reads the eventfd back, so a woken seat stays woken and later waits on it also end
    // at once. Each ListenOn makes a new seat with a new eventfd.
    if (IsSeat()) {
      ::eventfd_write(wakeFd, 1);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }

  // Readability (or writability) within ms; -1 waits without limit in slices,
  // giving up once the owner no longer holds this handle. A woken seat gives up.
  bool Wait(short events, int ms, const CSocketComm& owner) const {
    // Takes the owner's handle lock through CurrentIs in the unlimited case, so it must not be
    // called with that lock held. A limited wait never checks the owner and relies on Interrupt to
    // end it early.
    const bool forever = ms < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    for (;;) {
      const int slice = forever ? kWaitSliceMs : RemainingMs(deadline);
      pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
      const int r = ::poll(p, IsSeat() ? 2 : 1, slice);
      // For a seat the wake-up wins even when a connection is ready too. For an own socket, errors
      // and hang-ups also count as ready, and the following accept, receive or send reports them.
      if (r > 0) return p[1].revents == 0 || !IsSeat();
      // An interrupted poll falls through to the checks below and goes on with the time that is
      // left.
      if (r < 0 && errno != EINTR) return false;
      if (forever) {
        if (!owner.CurrentIs(this)) return false;
      } else if (RemainingMs(deadline) == 0) {
        return false;
      }
    }
  }

  // Must stay declared before port: members are initialised in declaration order, and the seat
  // constructor reads listenPort->fd before it moves listenPort away.
  const int fd;
  const int type;  // SOCK_STREAM or SOCK_DGRAM
  const std::shared_ptr<Handle> port;  // the shared listening socket of a seat
  const int wakeFd = -1;
};

// ---------------------------------------------------------------------------
// CListenPort

struct CListenPort::Impl {
  // Held only while the pointer is copied or moved out, never during a system call.
  mutable std::mutex lock;
  std::shared_ptr<CSocketComm::Handle> handle;  // null once closed
};

CListenPort::CListenPort(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Seats hold the port's handle and not this object, so letting go of the last CListenPort still
// shuts the port under them.
CListenPort::~CListenPort() { Close(); }

// Gives null on any failure; the handle then goes out of scope and closes the descriptor.
std::shared_ptr<CListenPort> CListenPort::Open(const char* host, const char* service) {
  SockAddrIn local;
  if (!local.SetAddr(host, service, SOCK_FAMILY_INET)) return nullptr;
  auto h = CSocketComm::NewHandle(SOCK_TYPE_STREAM);
  if (!h) return nullptr;
  // Lets the bind succeed while connections of an earlier run on this port are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(h->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = ToSockaddr(local);
  if (::bind(h->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
  if (::listen(h->fd, SOMAXCONN) != 0) return nullptr;
  // Several objects may wait on it in turn: an accept that finds the queue
  // empty must return rather than block.
  const int fl = ::fcntl(h->fd, F_GETFL);
  if (fl < 0 || ::fcntl(h->fd, F_SETFL, fl | O_NONBLOCK) != 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(h);
  return std::shared_ptr<CListenPort>(new CListenPort(std::move(impl)));
}

// May be called repeatedly; later calls find no handle. An object still seated on the port sees
// its accept fail and reports SOCK_EVT_ACCEPT_FAILED, whereas an object stopped beforehand ends
// silently.
void CListenPort::Close() {
  std::shared_ptr<CSocketComm::Handle> h;
  {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    h = std::move(m_impl->handle);
    m_impl->handle.reset();
  }
  if (h) ::shutdown(h->fd, SHUT_RDWR);  // stops listening at once; waiting seats see it
}

bool CListenPort::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->handle != nullptr;
}

// ---------------------------------------------------------------------------
// Life cycle

CSocketComm::CSocketComm() = default;

CSocketComm::~CSocketComm() { StopForDestruction(); }

void CSocketComm::StopForDestruction() {
  // Closing first wakes the thread, which keeps the wait below short in the usual case.
  CloseSocket();
  if (!IsOnWatchThread() && WaitThreadEnd(kDestroyWaitMs)) return;
  // Still inside a long exchange (its socket is shut down): it is left to end
  // on its own rather than destroyed while joinable.
  plat::DebugOutput("CSocketComm: a watch thread is still busy at destruction; it is left running\n");
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (m_watchThread.joinable()) m_watchThread.detach();
}

// The defaults discard data and events; both hooks are called on the watch thread with none of
// this class's locks held.
void CSocketComm::OnReceive(const std::uint8_t*, int) {}
void CSocketComm::OnSocketEvent(int, const SockAddrIn*) {}

// Ignored without notice while the watch thread runs, because ServiceLoop consults the mode on
// each round. Set it before StartWatchThread.
void CSocketComm::SetServerMode(bool on) {
  if (!IsThreadRunning()) m_bServerMode = on;
}

void CSocketComm::SetAddressPrefix(bool on) {
  if (!IsThreadRunning()) m_bAddrPrefix = on;
}

bool CSocketComm::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return m_handle != nullptr;
}

// The number is only borrowed: no reference is kept, so it is good only while the socket is not
// stopped. Code that blocks on the socket uses AcquireHandle.
int CSocketComm::GetSocket() const {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return m_handle ? m_handle->fd : -1;
}

// The shared copy keeps the descriptor open through a blocking call even if CloseSocket runs
// meanwhile. Users then ask CurrentIs whether the socket was stopped.
std::shared_ptr<CSocketComm::Handle> CSocketComm::AcquireHandle() const {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return m_handle;
}

bool CSocketComm::CurrentIs(const std::shared_ptr<Handle>& h) const { return CurrentIs(h.get()); }

// Comparing pointers is enough because the caller still holds its handle, so a newer one cannot
// have the same address.
bool CSocketComm::CurrentIs(const Handle* h) const {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return h != nullptr && m_handle.get() == h;
}

// Joins a thread that has already ended, so the object can start a new one. On the object's own
// watch thread the answer is false, since that thread is still running.
bool CSocketComm::IsReusable() {
  if (IsOpen() || IsInUse()) return false;
  ReapThread();
  return !IsThreadRunning();
}

// ---------------------------------------------------------------------------
// Opening

bool CSocketComm::CanOpen(int family, int type) {
  if (!IsReusable() || family != SOCK_FAMILY_INET) return false;
  return type == SOCK_TYPE_STREAM || type == SOCK_TYPE_DGRAM;
}

// The descriptor is owned from the start, so every early return of the callers closes it.
// SOCK_CLOEXEC keeps it out of programs the process starts.
std::shared_ptr<CSocketComm::Handle> CSocketComm::NewHandle(int type) {
  const int sysType = type == SOCK_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(AF_INET, sysType | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_shared<Handle>(fd, sysType);
}

// Handle and listening flag change under one lock, so they never describe different sockets to a
// reader that holds it.
void CSocketComm::InstallHandle(std::shared_ptr<Handle> h, bool bListening) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_handle = std::move(h);
  m_bListening = bListening;
}

// The handle is installed only after the last step succeeded, so a failed open leaves the object
// free for another try. Stream sockets get SO_REUSEADDR regardless of flags; datagram sockets only
// when asked.
bool CSocketComm::OpenSocket(const char* host, const char* service, int family, int type, unsigned flags) {
  if (!CanOpen(family, type)) return false;
  SockAddrIn local;
  if (!local.SetAddr(host, service, family)) return false;

  auto h = NewHandle(type);
  if (!h) return false;
  const int fd = h->fd;
  const int sysType = h->type;
  const int on = 1;
  if ((sysType == SOCK_STREAM || (flags & SOCK_OPT_REUSEADDR)) &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return false;
  if (sysType == SOCK_DGRAM && (flags & SOCK_OPT_BROADCAST) &&
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return false;
  const sockaddr_in sa = ToSockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
  if (sysType == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) return false;
  InstallHandle(std::move(h), sysType == SOCK_STREAM);
  return true;
}

// Blocks the calling thread until the connection stands or the system gives up. A null localHost
// leaves the choice of local address to the system.
bool CSocketComm::ConnectSocket(const char* localHost, const char* remoteHost, const char* remoteService,
                                int family, int type) {
  if (!CanOpen(family, type)) return false;
  SockAddrIn remote;
  if (!remote.SetAddr(remoteHost, remoteService, family)) return false;

  auto h = NewHandle(type);
  if (!h) return false;
  const int fd = h->fd;
  if (localHost != nullptr) {
    SockAddrIn local;
    std::uint32_t a = 0;
    if (!CSocketComm::ResolveHost(localHost, &a)) return false;
    local.family = AF_INET;
    local.addr = htonl(a);
    const sockaddr_in la = ToSockaddr(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&la), sizeof la) != 0) return false;
  }
  const sockaddr_in ra = ToSockaddr(remote);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&ra), sizeof ra);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  if (h->type == SOCK_STREAM) SetNoDelay(fd);
  InstallHandle(std::move(h), false);
  return true;
}

// An object whose connection has just ended is still on its running watch thread, so IsReusable
// would refuse it. It may listen again from there because ServiceLoop looks for a new handle after
// ReadLoop returns.
bool CSocketComm::IsFreeToListen() {
  if (IsOpen() || IsInUse()) return false;
  return IsOnWatchThread() || IsReusable();
}

// Gives this object a seat on the shared port; nothing is accepted until StartWatchThread is
// called or, on the watch thread itself, the loop comes round again.
bool CSocketComm::ListenOn(const std::shared_ptr<CListenPort>& port) {
  if (!port || !IsFreeToListen()) return false;
  std::shared_ptr<Handle> listening;
  {
    std::lock_guard<std::mutex> guard(port->m_impl->lock);
    listening = port->m_impl->handle;
  }
  if (!listening) return false;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  InstallHandle(std::make_shared<Handle>(std::move(listening), wake), true);
  return true;
}

// ---------------------------------------------------------------------------
// The watch thread

bool CSocketComm::IsOnWatchThread() {
  // Read under the lock because StartWatchThread assigns the thread object under it.
  std::lock_guard<std::mutex> lock(m_threadLock);
  return m_watchThread.joinable() && m_watchThread.get_id() == std::this_thread::get_id();
}

// Needs an open socket. Called from another thread while the watch thread still runs, it returns
// false and changes nothing.
bool CSocketComm::StartWatchThread() {
  if (!IsOpen()) return false;
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (m_bThreadRunning) {
    // From the watch thread itself (ListenOn after its connection ended): it
    // serves the new socket when it is back in its loop.
    return m_watchThread.joinable() && m_watchThread.get_id() == std::this_thread::get_id();
  }
  if (m_watchThread.joinable()) {
    if (m_watchThread.get_id() == std::this_thread::get_id()) return false;
    m_watchThread.join();  // ended already: its running flag is clear
  }
  // Set before the thread exists, so the hooks it calls see it as running from their first call.
  m_bThreadRunning = true;
  try {
    m_watchThread = std::thread([this] { WatchThreadEntry(); });
  } catch (...) {
    m_bThreadRunning = false;
    plat::DebugOutput("CSocketComm: cannot start a watch thread\n");
    return false;
  }
  return true;
}

void CSocketComm::WatchThreadEntry() {
  ServiceLoop();
  {
    // Changed under the lock so that WaitThreadEnd cannot miss it between testing the flag and
    // going to sleep. This is the thread's last use of the lock, which is why others may join it
    // while holding m_threadLock.
    std::lock_guard<std::mutex> lock(m_threadLock);
    m_bThreadRunning = false;
  }
  m_threadEnded.notify_all();
}

void CSocketComm::ReapThread() {
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (!m_bThreadRunning && m_watchThread.joinable() && m_watchThread.get_id() != std::this_thread::get_id())
    m_watchThread.join();
}

// False means the time ran out; the thread then stays joinable for a later ReapThread. Callers
// rule out the watch thread first, since it would wait for its own end.
bool CSocketComm::WaitThreadEnd(int ms) {
  std::unique_lock<std::mutex> lock(m_threadLock);
  const bool ended =
      m_threadEnded.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_bThreadRunning.load(); });
  if (ended && m_watchThread.joinable() && m_watchThread.get_id() != std::this_thread::get_id())
    m_watchThread.join();
  return ended;
}

// A listening object goes round as accept, read, and, if an event handler called ListenOn
// meanwhile, accept again. Other sockets skip the accept and go straight to reading.
void CSocketComm::ServiceLoop() {
  std::shared_ptr<Handle> h = AcquireHandle();
  while (h) {
    if (IsServer() && !IsAddressPrefix() && h->type == SOCK_STREAM) {
      // Moving h away leaves no reference in this loop, so an own listening socket can close as
      // soon as its connection is accepted.
      if (!AcceptOnce(std::move(h))) return;
    }
    const std::shared_ptr<Handle> served = AcquireHandle();
    ReadLoop();
    // When the connection ended, the server may have made this object listen
    // again from this very thread (ListenOn): serve that, else end.
    h = AcquireHandle();
    // The same handle means nothing new to serve: the connection was lost but not closed yet, or
    // the object does not read in its thread and its owner calls ReceiveData. After a stop h is
    // null and the loop condition ends it.
    if (h == served) return;
  }
}

// Accepts one connection and makes it this object's socket; the listening
// socket closes when the last reference to it goes.
bool CSocketComm::AcceptOnce(std::shared_ptr<Handle> listener) {
  int fd;
  for (;;) {
    // A seat waits for the shared port (or its own wake-up); the port does not
    // block, so a connection another object took just gives EAGAIN.
    if (listener->IsSeat() && !listener->Wait(POLLIN, -1, *this)) return false;
    fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) break;
    const int err = errno;
    // Must come before the error is judged: our own shutdown makes accept fail too and would be
    // reported as SOCK_EVT_ACCEPT_FAILED.
    if (!CurrentIs(listener)) return false;  // our own stop
    if (listener->IsSeat() && (err == EAGAIN || err == EWOULDBLOCK)) continue;
    if (IsTransientAcceptError(err)) {
      if (IsShortage(err)) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
      continue;
    }
    OnSocketEvent(SOCK_EVT_ACCEPT_FAILED, nullptr);
    return false;
  }
  SetNoDelay(fd);
  {
    // Test and swap form one step, so a simultaneous CloseSocket takes either the listener, and
    // the new connection is closed here, or the connection itself.
    std::lock_guard<std::mutex> lock(m_handleLock);
    if (m_handle != listener) {  // stopped while accepting
      ::close(fd);
      return false;
    }
    m_handle = std::make_shared<Handle>(fd, SOCK_STREAM);
    m_bListening = false;
  }
  // Released before the event, so an own listening socket is closed before a handler that may take
  // long or start the server again.
  listener.reset();
  OnSocketEvent(SOCK_EVT_ACCEPTED, nullptr);
  return true;
}

void CSocketComm::ReadLoop() {
  SockAddrIn peer;
  // Asked now because a connection that has ended no longer tells its peer; the lost-connection
  // event below needs it.
  GetPeerName(peer);
  if (!IsReadInThread()) return;
  const std::shared_ptr<Handle> h = AcquireHandle();
  if (!h) return;
  const bool prefix = IsAddressPrefix();
  // Reused for each receive, so OnReceive has to copy whatever it wants to keep.
  std::uint8_t buf[kRxProxyBytes];
  const int size = prefix ? kRxProxyBytes : kRxDataBytes;
  while (CurrentIs(h)) {
    bool timedOut = false;
    const int r = ReceiveData(buf, size, -1, &timedOut);
    if (!CurrentIs(h)) break;  // stopped by our side: nothing to report
    if (r == -1) {
      if (prefix) RemovePeer(peer);
      OnSocketEvent(SOCK_EVT_CONNECTION_LOST, &peer);
      if (h->type == SOCK_STREAM) break;
      // The pause keeps a lasting error on the socket from turning this loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a datagram socket reads on
      continue;
    }
    // Just the prefix means a datagram without payload, which is an event and not data.
    if (prefix && r == kAddrPrefixBytes) {
      OnSocketEvent(SOCK_EVT_ZERO_LENGTH, nullptr);
      continue;
    }
    if (r > 0) OnReceive(buf, r);
  }
}

// ---------------------------------------------------------------------------
// Closing

void CSocketComm::CloseSocket() {
  // The handle is taken out before the interrupt. The woken thread then finds CurrentIs false and
  // ends quietly; the other way round it could report a lost connection for our own stop.
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lock(m_handleLock);
    h = std::move(m_handle);
    m_handle.reset();
    m_bListening = false;
  }
  if (h) h->Interrupt();  // wakes a blocked accept, poll or receive
}

// Called from a hook on the watch thread, it does not wait, and the thread ends after the hook
// returns. The peers are cleared last so that a receive still in progress does not put one back.
void CSocketComm::StopSocket() {
  CloseSocket();
  if (!IsOnWatchThread() && !WaitThreadEnd(kStopWaitMs))
    plat::DebugOutput("CSocketComm: watch thread still busy after stop; the object waits for it\n");
  std::lock_guard<std::mutex> lock(m_peersLock);
  m_Peers.clear();
}

// ---------------------------------------------------------------------------
// Data

bool CSocketComm::WaitReadable(int ms) {
  const std::shared_ptr<Handle> h = AcquireHandle();
  return h && h->Wait(POLLIN, ms, *this);
}

int CSocketComm::ReceiveData(std::uint8_t* pBuf, int nSize, int ms) {
  bool timedOut = false;
  return ReceiveData(pBuf, nSize, ms, &timedOut);
}

// Timeout, stop and error all return -1. pTimedOut stays false when the object was stopped during
// the wait.
int CSocketComm::ReceiveData(std::uint8_t* pBuf, int nSize, int ms, bool* pTimedOut) {
  *pTimedOut = false;
  const std::shared_ptr<Handle> h = AcquireHandle();
  if (!h || pBuf == nullptr || nSize <= 0) return -1;
  const bool prefix = IsAddressPrefix();
  if (prefix && nSize < kAddrPrefixBytes) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    // Worked out anew each round, so dropped datagrams do not extend the wait: with ms = 1000 and
    // an oversized one after 400 ms, 600 ms remain.
    const int wait = ms < 0 ? -1 : RemainingMs(deadline);
    if (!h->Wait(POLLIN, wait, *this)) {
      *pTimedOut = CurrentIs(h);
      return -1;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC makes a datagram socket tell the datagram's whole length.
    const int flags = MSG_DONTWAIT | (h->type == SOCK_DGRAM ? MSG_TRUNC : 0);
    const int room = prefix ? nSize - kAddrPrefixBytes : nSize;
    ssize_t r;
    if (!prefix) {
      r = ::recv(h->fd, pBuf, static_cast<std::size_t>(room), flags);
    } else {
      r = ::recvfrom(h->fd, pBuf + kAddrPrefixBytes, static_cast<std::size_t>(room), flags,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!CurrentIs(h)) return -1;  // shut down by our own stop
      continue;
    }
    // With MSG_TRUNC the result is the full length: a 1500-byte datagram with room for 1400
    // returns 1500 and is dropped, and the wait goes on.
    if (h->type == SOCK_DGRAM && r > room) {
      LogOversizeDatagram(static_cast<long>(r), room);
      continue;
    }
    // A result of 0, an orderly close by the peer, also becomes -1, so ReadLoop reports it as a
    // lost connection.
    if (!prefix) return r > 0 ? static_cast<int>(r) : -1;
    if (r < 0) {
      std::lock_guard<std::mutex> lock(m_peersLock);
      // The error does not say which peer it concerns, so one is forgotten only when it is the
      // sole peer known.
      if (errno == ECONNRESET && m_Peers.size() == 1) m_Peers.clear();
      return -1;
    }
    const SockAddrIn sender = FromSockaddr(from);
    {
      std::lock_guard<std::mutex> lock(m_peersLock);
      // Moves the sender to the front: with peers A, B a datagram from B gives B, A. The one
      // dropped when the list is full is therefore the last in line, usually the longest silent.
      m_Peers.remove(sender);
      m_Peers.push_front(sender);
      if (m_Peers.size() > kMaxPeers) m_Peers.pop_back();
    }
    // The prefix is the raw SockAddrIn that SendData expects, so a reply can reuse these bytes as
    // its destination.
    std::memcpy(pBuf, &sender, kAddrPrefixBytes);
    return static_cast<int>(r) + kAddrPrefixBytes;
  }
}

// Returns the bytes sent, 0 when nothing could be sent in time, or -1. With an address prefix the
// count leaves the prefix out, unlike ReceiveData, which includes it.
int CSocketComm::SendData(const std::uint8_t* pBuf, int nLen, int ms) {
  const std::shared_ptr<Handle> h = AcquireHandle();
  if (!h || pBuf == nullptr || nLen < 0) return -1;
  if (!IsAddressPrefix()) {
    if (h->type == SOCK_STREAM) return SendStream(*h, pBuf, nLen, ms);
    return SendDatagram(*h, nullptr, pBuf, nLen, ms);
  }
  if (nLen < kAddrPrefixBytes) return -1;
  SockAddrIn to;
  std::memcpy(&to, pBuf, kAddrPrefixBytes);
  const std::uint8_t* payload = pBuf + kAddrPrefixBytes;
  const int n = nLen - kAddrPrefixBytes;
  // The broadcast address here means one separate datagram to each known peer; the port in the
  // prefix is then not used.
  if (to.addr != INADDR_BROADCAST) return SendDatagram(*h, &to, payload, n, ms);
  // Peers() returns a copy, so RemovePeer may change the list during the loop and no lock is held
  // while sending. A peer that merely timed out (0) stays.
  for (const SockAddrIn& peer : Peers()) {
    if (SendDatagram(*h, &peer, payload, n, ms) < 0) RemovePeer(peer);
  }
  // Reported as sent whatever the single sends gave, even with no peer known.
  return n;
}

// ms limits only the wait before the first byte. Once part of a frame is out, the rest gets
// kSendCompleteMs, because the receiver cannot use a cut frame. So 0 means nothing went out and a
// retry is possible, while 60 of 100 bytes followed by a timeout gives -1. An empty send also
// returns 0.
int CSocketComm::SendStream(const Handle& h, const std::uint8_t* p, int n, int ms) {
  int sent = 0;
  Clock::time_point restDeadline{};
  while (sent < n) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE, which
    // would end the process.
    const ssize_t r = ::send(h.fd, p + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      if (sent == 0) restDeadline = Clock::now() + std::chrono::milliseconds(kSendCompleteMs);
      sent += static_cast<int>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = sent == 0 ? ms : RemainingMs(restDeadline);
      if (h.Wait(POLLOUT, wait, *this)) continue;
      return sent == 0 ? 0 : -1;
    }
    return -1;
  }
  return sent;
}

// A null destination sends to the address the socket is connected to. A datagram goes out whole or
// not at all, so no partial count has to be handled.
int CSocketComm::SendDatagram(const Handle& h, const SockAddrIn* to, const std::uint8_t* p, int n, int ms) {
  for (;;) {
    ssize_t r;
    if (to == nullptr) {
      r = ::send(h.fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      const sockaddr_in sa = ToSockaddr(*to);
      r = ::sendto(h.fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!h.Wait(POLLOUT, ms, *this)) return 0;
  }
}

// ---------------------------------------------------------------------------
// Peers

void CSocketComm::AddPeer(const SockAddrIn& addr) {
  std::lock_guard<std::mutex> lock(m_peersLock);
  // A full list ignores the new peer, unlike a received datagram, which pushes out the last one.
  // Duplicates are not checked: an address added twice gets each broadcast twice, and RemovePeer
  // takes out both.
  if (m_Peers.size() < kMaxPeers) m_Peers.push_back(addr);
}

void CSocketComm::RemovePeer(const SockAddrIn& addr) {
  std::lock_guard<std::mutex> lock(m_peersLock);
  m_Peers.remove(addr);
}

std::vector<SockAddrIn> CSocketComm::Peers() const {
  std::lock_guard<std::mutex> lock(m_peersLock);
  return {m_Peers.begin(), m_Peers.end()};
}

// ---------------------------------------------------------------------------
// Names and addresses

bool CSocketComm::GetPeerName(SockAddrIn& out) const {
  out.Clear();
  const std::shared_ptr<Handle> h = AcquireHandle();
  if (!h) return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(h->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  out = FromSockaddr(sa);
  return true;
}

// Tells the address really bound, for example the port the system chose when 0 was asked for. On
// failure out stays cleared.
bool CSocketComm::GetSockName(SockAddrIn& out) const {
  out.Clear();
  const std::shared_ptr<Handle> h = AcquireHandle();
  if (!h) return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(h->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  out = FromSockaddr(sa);
  return true;
}

// A text that begins with a digit is read up to the first other character: "55000x" gives 55000.
// "0" succeeds with port 0, while a named service must give a non-zero port.
bool CSocketComm::ResolvePort(const char* service, std::uint16_t* pPortHost) {
  *pPortHost = 0;
  if (service == nullptr || service[0] == '\0') return false;
  if (service[0] >= '0' && service[0] <= '9') {
    unsigned long value = 0;
    for (const char* c = service; *c >= '0' && *c <= '9'; ++c) {
      value = value * 10 + static_cast<unsigned long>(*c - '0');
      // Tested after each digit, so a very long number is refused before it can overflow.
      if (value > 65535) return false;
    }
    *pPortHost = static_cast<std::uint16_t>(value);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(nullptr, service, &hints, &res) != 0 || res == nullptr) return false;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  *pPortHost = ntohs(sa->sin_port);
  ::freeaddrinfo(res);
  return *pPortHost != 0;
}

// Returns 0 for a failure as well as for port 0; use the other form to tell them apart.
std::uint16_t CSocketComm::ResolvePort(const char* service) {
  std::uint16_t port = 0;
  return ResolvePort(service, &port) ? port : 0;
}

// The result is in host byte order. Dotted text is parsed directly; any other name goes to the
// system resolver, which may block, and the first address found is used.
bool CSocketComm::ResolveHost(const char* host, std::uint32_t* pAddrHost) {
  *pAddrHost = 0;
  char name[kMaxHostName + 1];
  if (host == nullptr) {
    if (::gethostname(name, sizeof name) != 0) return false;
    // gethostname need not terminate a name it had to cut.
    name[kMaxHostName] = '\0';
    host = name;
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, host, &parsed) == 1) {
    *pAddrHost = ntohl(parsed.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *pAddrHost = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return true;
}

std::uint32_t CSocketComm::ResolveHost(const char* host) {
  std::uint32_t a = 0;
  return ResolveHost(host, &a) ? a : 0;
}

bool CSocketComm::GetLocalHostName(char* pBuf, std::size_t nSize) {
  if (pBuf == nullptr || nSize == 0) return false;
  char name[kMaxHostName + 1];
  if (::gethostname(name, sizeof name) != 0) return false;
  name[kMaxHostName] = '\0';
  // The plain host name is the fallback when the look-up fails or gives no canonical name.
  std::string canonical = name;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
    if (res->ai_canonname != nullptr) canonical = res->ai_canonname;
    ::freeaddrinfo(res);
  }
  // A name that does not fit fails with pBuf untouched; it is never cut.
  if (canonical.size() > kMaxHostName || canonical.size() + 1 > nSize) return false;
  std::memcpy(pBuf, canonical.c_str(), canonical.size() + 1);
  return true;
}

bool CSocketComm::GetLocalHostAddress(char* pBuf, std::size_t nSize) {
  if (pBuf == nullptr || nSize == 0) return false;
  std::uint32_t a = 0;
  if (!ResolveHost(nullptr, &a)) return false;
  // The address is in host order, so the top byte comes first: 0xC0A80164 prints as 192.168.1.100.
  const int n = std::snprintf(pBuf, nSize, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                              a & 0xFF);
  // snprintf returns the length it needed. A value of nSize or more means the text was cut: the
  // result is false, though pBuf holds the cut text.
  return n > 0 && static_cast<std::size_t>(n) < nSize;
}

bool CSocketComm::GetLocalIPList(std::vector<std::string>& out) {
  // Appends to out without clearing it, as GetMacList does too.
  for (const std::string& ip : plat::ListAdapterAddresses()) out.push_back(ip);
  return true;
}

bool CSocketComm::GetMacList(std::vector<std::string>& out, const std::string& filter) {
  for (const plat::AdapterInfo& a : plat::ListAdapters()) {
    // The filter matches anywhere in the address text, so "168.1" finds 192.168.1.100. Without a
    // filter, adapters that have no IPv4 address are listed too.
    if (!filter.empty() && (a.ipv4.empty() || a.ipv4.find(filter) == std::string::npos)) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a.mac[0], a.mac[1], a.mac[2], a.mac[3],
                  a.mac[4], a.mac[5]);
    out.push_back(text);
    // A filter asks for one adapter, so the first match ends the search. No match still returns
    // true, with nothing added.
    if (!filter.empty()) break;
  }
  return true;
}
