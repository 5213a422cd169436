#include "platform/file_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/debug_output.h"

namespace plat {
namespace {

// As many links as the kernel follows before it reports a loop.
constexpr int kMaxLinkHops = 40;
constexpr auto kLockPoll = std::chrono::microseconds(500);
constexpr int kTempNameAttempts = 16;
constexpr std::size_t kMaxLinkText = 4096;

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the flock within the time; 0 or a negative errno code.
int LockWithin(int fd, std::uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -errno;
    if (std::chrono::steady_clock::now() >= deadline) return -ETIMEDOUT;
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Creates a new temporary file beside the target with the given mode (the
// umask applies); its name in *name.
int CreateTemp(const std::string& target, unsigned mode, std::string* name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < kTempNameAttempts; ++i) {
    *name = target + ".tmp" + std::to_string(rng() % 1'000'000'000ull);
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

// 0 when the target may be replaced: missing, or a regular file that is
// writable for us and not marked read-only (no write bit at all, which even
// the superuser respects here, as Windows does its read-only attribute).
int CheckReplaceable(const std::string& target, mode_t* keepMode, bool* exists) {
  struct stat st {};
  *exists = false;
  if (::stat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
  *exists = true;
  if (!S_ISREG(st.st_mode)) return -EISDIR;
  if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) return -EACCES;
  *keepMode = st.st_mode & 07777;
  return 0;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems cannot sync a folder (EINVAL); the rename stands anyway.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    DebugOutput("Cannot flush folder " + folder + " (errno " + std::to_string(errno) + ")\n");
  }
  ::close(fd);
}

}  // namespace

std::string ResolveFileLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(kMaxLinkText);
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    std::string next(buf.data(), static_cast<std::size_t>(n));
    current = next[0] == '/' ? next : FolderOf(current) + "/" + next;
  }
  return {};
}

FileUpdateLock::FileUpdateLock(const std::string& path, unsigned lockMode, std::uint32_t timeoutMs) {
  m_target = ResolveFileLinks(path);
  if (path.empty() || m_target.empty()) {
    m_error = path.empty() ? -EINVAL : -ELOOP;
    return;
  }
  const std::string lockPath = m_target + ".lock";
  // Read-only is enough for flock, and lets a peer lock a file it may not change.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(lockMode));
  if (fd < 0) {
    m_error = -errno;
    return;
  }
  m_error = LockWithin(fd, timeoutMs);
  if (m_error != 0) {
    DebugOutput("Cannot lock " + lockPath + " for an update (" + std::to_string(m_error) + ")\n");
    ::close(fd);
    return;
  }
  m_fd = fd;
}

FileUpdateLock::~FileUpdateLock() {
  // The lock file stays: removing it would let a late opener lock a file that
  // the next writer no longer sees.
  if (m_fd >= 0) ::close(m_fd);
}

int ReplaceFileContent(const std::string& path, const std::string& text, unsigned newFileMode) {
  const std::string target = ResolveFileLinks(path);
  if (target.empty()) return path.empty() ? -EINVAL : -ELOOP;
  mode_t keepMode = 0;
  bool exists = false;
  if (const int rc = CheckReplaceable(target, &keepMode, &exists); rc != 0) return rc;
  std::string temp;
  const int fd = CreateTemp(target, newFileMode, &temp);
  if (fd < 0) return fd;
  int rc = 0;
  if (exists && ::fchmod(fd, keepMode) != 0) rc = -errno;
  if (rc == 0 && !WriteAll(fd, text)) rc = errno != 0 ? -errno : -EIO;
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0 && ::rename(temp.c_str(), target.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    ::unlink(temp.c_str());
    return rc;
  }
  SyncFolder(FolderOf(target));
  return 0;
}

}  // namespace plat
