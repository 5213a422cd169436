#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/debug_output.h"
#include "platform/name_policy.h"

namespace plat {

SingleInstanceLock::~SingleInstanceLock() { Release(); }

std::string SingleInstanceLock::LockPath(const std::string& systemName) {
  const std::string runtime = RuntimeDir();
  if (!runtime.empty()) return runtime + "/" + PrefixedName(systemName) + ".lock";
  return "/tmp/" + PrefixedName(systemName) + "-" + std::to_string(::getuid()) + ".lock";
}

bool SingleInstanceLock::Acquire(const std::string& systemName) {
  if (IsHeld()) return true;
  const std::string path = LockPath(systemName);
  // O_NOFOLLOW: the fallback lives in a world-writable folder.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DebugOutput("Single instance: cannot open " + path + " (errno " + std::to_string(errno) + ")\n");
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void SingleInstanceLock::Release() {
  // The file stays: removing it would let a second start lock a new file while
  // a late opener still holds the old one.
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace plat
