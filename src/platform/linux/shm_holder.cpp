#include "platform/linux/shm_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/debug_output.h"

namespace plat::detail {
namespace {

// How long an opener waits for another opener to finish setting up the object.
constexpr auto kSetupWait = std::chrono::milliseconds(3000);
constexpr auto kSetupPoll = std::chrono::milliseconds(1);
// A name unlinked by its last holder while we opened it is retried this often.
constexpr int kOpenAttempts = 5;
constexpr mode_t kObjectMode = 0600;

void Log(const std::string& text) { DebugOutput(text + "\n"); }

bool ValidName(const std::string& name) {
  return name.size() > 1 && name.size() < 250 && name[0] == '/' && name.find('/', 1) == std::string::npos;
}

// Takes the flock `op` without blocking forever; false on time-out or error.
bool LockWithin(int fd, int op) {
  const auto deadline = std::chrono::steady_clock::now() + kSetupWait;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSetupPoll);
  }
}

// Sets up a new or stale object: zero it at the requested size, then init.
int SetUp(int fd, std::size_t size, ShmInit init) {
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -errno;
  // Reserve the pages now: a full /dev/shm is an error here, not a SIGBUS on
  // some later write into the view.
  const int reserve = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (reserve != 0 && reserve != EOPNOTSUPP && reserve != EINVAL) return -reserve;
  ::fchmod(fd, kObjectMode);
  if (init == nullptr) return 0;
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return -errno;
  init(view);
  ::munmap(view, size);
  return 0;
}

enum class Attempt { Done, Retry };

// One open attempt; Retry when the name was unlinked under us.
Attempt TryOpen(const std::string& name, std::size_t size, ShmInit init, HeldShm* out, int* rc) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kObjectMode);
  if (fd < 0) {
    *rc = -errno;
    Log("Shared memory " + name + ": cannot open (errno " + std::to_string(errno) + ")");
    return Attempt::Done;
  }
  bool fresh = false;
  struct stat st {};
  *rc = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it. Unless a last holder unlinked it meanwhile, it is ours.
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      return Attempt::Retry;
    }
    fresh = true;
    *rc = SetUp(fd, size, init);
  }
  if (*rc == 0 && !LockWithin(fd, LOCK_SH)) *rc = -ETIMEDOUT;
  if (*rc == 0 && ::fstat(fd, &st) != 0) *rc = -errno;
  if (*rc == 0 && st.st_nlink == 0) {
    ::close(fd);
    return Attempt::Retry;
  }
  if (*rc == 0 && static_cast<std::size_t>(st.st_size) != size) {
    Log("Shared memory " + name + ": size " + std::to_string(st.st_size) + " found, " +
        std::to_string(size) + " expected; not mapped");
    *rc = -EINVAL;
  }
  void* view = MAP_FAILED;
  if (*rc == 0) {
    view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) *rc = -errno;
  }
  if (*rc != 0) {
    if (*rc != -EINVAL) Log("Shared memory " + name + ": open failed (" + std::to_string(*rc) + ")");
    ::close(fd);
    return Attempt::Done;
  }
  out->fd = fd;
  out->view = view;
  out->fresh = fresh;
  return Attempt::Done;
}

}  // namespace

int OpenHeldShm(const std::string& name, std::size_t size, ShmInit init, HeldShm* out) {
  *out = HeldShm{};
  if (!ValidName(name) || size == 0) return -EINVAL;
  int rc = -EAGAIN;
  for (int i = 0; i < kOpenAttempts; ++i) {
    if (TryOpen(name, size, init, out, &rc) == Attempt::Done) return rc;
  }
  Log("Shared memory " + name + ": removed repeatedly while opening");
  return rc;
}

void CloseHeldShm(const std::string& name, std::size_t size, HeldShm* held) {
  if (held->view != nullptr) ::munmap(held->view, size);
  held->view = nullptr;
  if (held->fd < 0) return;
  // The exclusive flock succeeds only for the last holder. A failed attempt may
  // drop our shared flock, which does not matter as we close right after.
  struct stat st {};
  if (::flock(held->fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(held->fd, &st) == 0 && st.st_nlink > 0) {
    ::shm_unlink(name.c_str());
  }
  ::close(held->fd);
  held->fd = -1;
  held->fresh = false;
}

}  // namespace plat::detail
