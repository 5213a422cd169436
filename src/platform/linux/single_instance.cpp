#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/debug_output.h"
#include "platform/name_policy.h"

namespace plat {
namespace {

constexpr mode_t kLockFileMode = 0600;
// A releasing holder removes the file between our open and our flock at most
// this often in a row before we give up.
constexpr int kLockAttempts = 8;

// True when fd is still the file that the path names (not removed or replaced
// by a releasing holder after we opened it).
bool StillNamed(int fd, const std::string& path) {
  struct stat byFd {};
  struct stat byName {};
  if (::fstat(fd, &byFd) != 0 || ::lstat(path.c_str(), &byName) != 0) return false;
  return byFd.st_nlink > 0 && byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
}

}  // namespace

std::string InstanceLockPath(const std::string& systemName) {
  std::string path(kInstanceLockDir);
  path += '/';
  path += PrefixedName(systemName);
  path += ".lock";
  return path;
}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

bool SingleInstanceLock::Acquire(const std::string& systemName) {
  if (IsHeld()) return true;
  const std::string path = InstanceLockPath(systemName);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // O_NOFOLLOW: the folder is world-writable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
    if (fd < 0) {
      DebugOutput("Single instance: cannot open " + path + " (errno " + std::to_string(errno) + ")\n");
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    if (StillNamed(fd, path)) {
      m_fd = fd;
      m_path = path;
      return true;
    }
    ::close(fd);  // its holder removed it meanwhile: lock the file that is there now
  }
  DebugOutput("Single instance: " + path + " keeps being replaced\n");
  return false;
}

void SingleInstanceLock::Release() {
  if (m_fd < 0) return;
  // Removed while still locked: a later opener either locks the new file or
  // sees that the one it opened is gone and tries again.
  ::unlink(m_path.c_str());
  ::close(m_fd);
  m_fd = -1;
  m_path.clear();
}

}  // namespace plat
