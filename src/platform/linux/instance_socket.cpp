/*
 * Lets one program instance receive requests from another of the same user over a Unix socket
 * whose path is derived from a lock file's path. The receiver listens, accepts and finally stops;
 * the sender connects, sends one request and closes. Both ends check the peer's user id before
 * they use a connection. Failures come back as negative errno codes, so a descriptor is told from
 * an error by its sign.
 */
#include "platform/instance_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"

namespace plat {
namespace {

constexpr unsigned kSocketFileMode = 0600;
constexpr int kListenBacklog = 4;
constexpr const char kLockSuffix[] = ".lock";
constexpr const char kSocketSuffix[] = ".sock";

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  // The length must stay below the size of sun_path, which leaves room for the terminating null.
  if (path.empty() || path.find('\0') != std::string::npos || path.size() >= sizeof(addr->sun_path)) return false;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// A socket file of this user at path (ours, or one a dead holder left behind).
bool IsOwnSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

int BindAndListen(int fd, const sockaddr_un& addr, const std::string& path) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return -errno;
  // Until the mode is set, a connection of another user is possible; the
  // peer check refuses it.
  if (::chmod(path.c_str(), kSocketFileMode) != 0 || ::listen(fd, kListenBacklog) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int err = -errno;
    ::unlink(path.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::string InstanceSocketPath(const std::string& lockPath) {
  const std::size_t n = sizeof(kLockSuffix) - 1;
  // "/x/app.lock" becomes "/x/app.sock"; a bare ".lock" or another ending gives an empty path.
  if (lockPath.size() <= n || lockPath.compare(lockPath.size() - n, n, kLockSuffix) != 0) return {};
  return lockPath.substr(0, lockPath.size() - n) + kSocketSuffix;
}

int InstanceSocketListen(const std::string& path) {
  sockaddr_un addr{};
  if (!MakeAddress(path, &addr)) return path.empty() ? -EINVAL : -ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  int rc = BindAndListen(fd, addr, path);
  // A socket file outlives its process and blocks bind, so it is removed and bind tried once more.
  // The ownership check cannot tell a dead holder from a live one: callers must know that no other
  // instance is listening here.
  if (rc == -EADDRINUSE && IsOwnSocketFile(path) && ::unlink(path.c_str()) == 0) rc = BindAndListen(fd, addr, path);
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  return fd;
}

bool InstancePeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::getuid();
}

// Does not wait: -EAGAIN means that no connection is pending. -EPERM means that one peer was
// turned away; the listener remains usable.
int InstanceSocketAccept(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
    if (InstancePeerIsSameUser(fd)) return fd;
    ::close(fd);
    return -EPERM;
  }
}

void InstanceSocketStop(int listenFd, const std::string& path) {
  if (listenFd < 0) return;
  ::close(listenFd);
  // Only our own socket file goes; another file at the path is not ours.
  if (IsOwnSocketFile(path)) ::unlink(path.c_str());
}

// The time-out applies to connecting and to sending separately, so a call can take about twice as
// long. A result of 0 says that the request was handed to the socket, not that the peer has read
// it.
int InstanceSocketSend(const std::string& path, const std::string& request, std::uint32_t timeoutMs) {
  const int fd = LocalSocketConnect(path, timeoutMs);
  if (fd < 0) return fd;
  int rc = 0;
  if (!InstancePeerIsSameUser(fd)) {
    rc = -EPERM;
  } else if (!LocalSocketSend(fd, request.data(), request.size(), timeoutMs)) {
    rc = -EPIPE;
  }
  LocalSocketClose(fd);
  return rc;
}

}  // namespace plat
