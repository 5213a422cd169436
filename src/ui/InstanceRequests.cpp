/*
 * Lets a second start of the program ask the running instance to open the login. The second
 * process sends one fixed text through AskForLogin. In the running one, Listen ties the socket to
 * a notifier, whose wakes run OnReadable; that accepts connections and hands each accepted one to
 * Serve, then closes it. m_fd marks the listening state: it is negative whenever no socket is
 * held.
 */
#include "ui/InstanceRequests.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include "daemon/TaviBoxEcatDaemon.h"
#include "platform/debug_output.h"
#include "platform/instance_socket.h"
#include "platform/local_socket.h"
#include "platform/single_instance.h"

namespace {
constexpr int kMaxReads = 4;
}  // namespace

std::string CInstanceRequests::SocketPath() {
  return plat::InstanceSocketPath(plat::InstanceLockPath(SINGLE_INSTANCE_NAME));
}

bool CInstanceRequests::AskForLogin(const std::string& path) {
  return plat::InstanceSocketSend(path, kShowLoginRequest, kSendWaitMs) == 0;
}

CInstanceRequests::CInstanceRequests(std::function<void()> onShowLogin, QObject* parent)
    : QObject(parent), m_onShowLogin(std::move(onShowLogin)) {}

CInstanceRequests::~CInstanceRequests() { Stop(); }

bool CInstanceRequests::Listen(const std::string& path) {
  Stop();
  const int fd = plat::InstanceSocketListen(path);
  if (fd < 0) {
    plat::DebugOutput("A second start cannot reach this instance: no socket at \"" + path + "\" (" +
                      std::strerror(-fd) + ").\n");
    return false;
  }
  m_fd = fd;
  m_path = path;
  m_pNotifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
  connect(m_pNotifier, &QSocketNotifier::activated, this, [this]() { OnReadable(); });
  return true;
}

// Safe to repeat, since a negative m_fd returns at once; Listen and the destructor both rely on
// that. The notifier goes before the socket because it must not watch a closed descriptor.
void CInstanceRequests::Stop() {
  if (m_fd < 0) return;
  delete m_pNotifier;
  m_pNotifier = nullptr;
  plat::InstanceSocketStop(m_fd, m_path);
  m_fd = -1;
}

void CInstanceRequests::OnReadable() {
  for (int i = 0; i < kAcceptsPerWake && m_fd >= 0; ++i) {
    const int fd = plat::InstanceSocketAccept(m_fd);
    if (fd == -EPERM) {
      plat::DebugOutput("A connection of another user to the instance socket was refused.\n");
      continue;
    }
    if (fd < 0) return;  // none left (or a failed accept: the next wake tries again)
    Serve(fd);
    plat::LocalSocketClose(fd);
  }
}

void CInstanceRequests::Serve(int fd) {
  const std::size_t want = std::strlen(kShowLoginRequest);
  char buf[64];
  std::size_t got = 0;
  // A peer that drips its bytes gets a few reads, not a read per byte.
  for (int nRead = 0; nRead < kMaxReads && got < want; ++nRead) {
    const long n = plat::LocalSocketReceive(fd, buf + got, sizeof(buf) - got, kRequestWaitMs);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The request is 30 bytes and the buffer 64, so extra bytes received with it make got exceed
  // want and the request is dropped.
  if (got != want || std::memcmp(buf, kShowLoginRequest, want) != 0) return;
  // The login runs modally: not inside this handler, but from the event loop.
  QTimer::singleShot(0, this, [this]() {
    if (m_onShowLogin) m_onShowLogin();
  });
}
