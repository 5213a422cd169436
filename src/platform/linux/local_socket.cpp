#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/name_policy.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connect waits before it asks a full listener's queue again.
constexpr auto kQueueFullRetry = std::chrono::milliseconds(1);

Clock::time_point DeadlineAfter(std::uint32_t timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Milliseconds left until the deadline, rounded up so that a wait never ends
// before it; 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd reports one of events (or a hang-up or error, which the next
// call then reports) or the deadline passes. 0, -ETIMEDOUT or a negative errno.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, MsLeft(deadline));
    if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 0 : -EBADF;
    if (rc == 0) return -ETIMEDOUT;
    if (errno != EINTR) return -errno;
  }
}

// Finishes a connect that is under way (other socket families report it so).
int FinishConnect(int fd, Clock::time_point deadline) {
  const int rc = WaitFor(fd, POLLOUT, deadline);
  if (rc != 0) return rc;
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -errno;
  return -err;
}

// One connect attempt after another until it is made, refused or too late.
int ConnectUntil(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
    const int err = errno;
    if (err == EISCONN) return 0;
    if (err == EINPROGRESS || err == EALREADY) return FinishConnect(fd, deadline);
    // A Unix listener whose queue is full answers EAGAIN and leaves the socket
    // unconnected: ask again until the deadline.
    if (err != EAGAIN && err != EINTR) return -err;
    if (MsLeft(deadline) == 0) return -ETIMEDOUT;
    std::this_thread::sleep_for(kQueueFullRetry);
  }
}

}  // namespace

std::string LocalSocketPath(const std::string& pipeName) {
  const std::string dir = RuntimeDir();
  if (dir.empty() || pipeName.empty()) return {};
  return dir + "/" + PrefixedName(pipeName);
}

int LocalSocketConnect(const std::string& path, std::uint32_t timeoutMs) {
  sockaddr_un addr{};
  if (path.empty() || path.find('\0') != std::string::npos) return -EINVAL;
  if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  const int rc = ConnectUntil(fd, addr, DeadlineAfter(timeoutMs));
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  return fd;
}

bool LocalSocketSend(int fd, const void* data, std::size_t size, std::uint32_t timeoutMs) {
  if (fd < 0 || (data == nullptr && size > 0)) return false;
  const auto deadline = DeadlineAfter(timeoutMs);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline) == 0) continue;
    return false;
  }
  return true;
}

long LocalSocketReceive(int fd, void* out, std::size_t size, std::uint32_t timeoutMs) {
  if (fd < 0 || out == nullptr || size == 0) return -EINVAL;
  const auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    const int rc = WaitFor(fd, POLLIN, deadline);
    if (rc != 0) return rc;
  }
}

void LocalSocketClose(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace plat
