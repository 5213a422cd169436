#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/debug_output.h"
#include "platform/linux/shm_holder.h"

namespace plat {
namespace {

constexpr long kNsPerSecond = 1'000'000'000L;
constexpr long kNsPerMs = 1'000'000L;
// A wait that finds the mutex unusable repairs it and waits again; a mutex
// that keeps breaking is reported as a failure after this many repairs.
constexpr int kMaxRepairs = 4;
constexpr auto kRepairPoll = std::chrono::microseconds(200);
// Long waits are cut into slices of this length, and the mutex is checked for
// the unusable state between them (see IsNotRecoverable).
constexpr std::uint32_t kWaitSliceMs = 100;
// The owner value that the C library stores in an unusable robust mutex.
constexpr int kNotRecoverableOwner = 0x7FFFFFFE;

// Serialises this process's repairers: the record lock below belongs to the
// open file description, which all threads of the process share.
std::mutex g_repairLock;

pthread_mutex_t* AsMutex(void* p) { return static_cast<pthread_mutex_t*>(p); }

// Runs once per object lifetime, under the exclusive flock of a fresh object.
void InitMutex(void* view) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(AsMutex(view), &attr);
  pthread_mutexattr_destroy(&attr);
}

// Whether the mutex is in the unusable state. The C library reports it with
// ENOTRECOVERABLE to a waiter that gets the lock word, but a try-lock that
// meets the state keeps the lock word set, after which every other wait
// sees a held mutex (EBUSY, time-outs, a wait without end): only the owner
// field still tells.
bool IsNotRecoverable(pthread_mutex_t* m) {
  return __atomic_load_n(&m->__data.__owner, __ATOMIC_ACQUIRE) == kNotRecoverableOwner;
}

bool IsBefore(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool HasPassed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return !IsBefore(now, deadline);
}

// The exclusive step of a repair: a write lock on the object's first byte (an
// open-file-description record lock). The object's flock cannot serve: every
// user holds it shared for as long as the object is open. Waits up to the
// deadline (null: without limit).
bool LockRepairRecord(int fd, const timespec* deadline) {
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 1;
  if (deadline == nullptr) {
    while (::fcntl(fd, F_OFD_SETLKW, &record) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &record) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (HasPassed(*deadline)) return false;
    std::this_thread::sleep_for(kRepairPoll);
  }
}

void UnlockRepairRecord(int fd) {
  struct flock record {};
  record.l_type = F_UNLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &record);
}

timespec DeadlineAfter(std::uint32_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000u);
  ts.tv_nsec += static_cast<long>(ms % 1000u) * kNsPerMs;
  if (ts.tv_nsec >= kNsPerSecond) {
    ts.tv_sec += 1;
    ts.tv_nsec -= kNsPerSecond;
  }
  return ts;
}

// A peer that took the mutex from a dead holder and unlocked it without making
// it consistent leaves it unusable for ever (ENOTRECOVERABLE). Nobody holds
// it then, so it is set up afresh, once: under the exclusive repair step a
// repairer first checks that no other repairer was quicker.
bool Repair(int fd, void* view, const std::string& name, const timespec* deadline) {
  std::unique_lock<std::mutex> local(g_repairLock, std::defer_lock);
  if (deadline == nullptr) {
    local.lock();
  } else if (!local.try_lock()) {
    // Another thread of this process is repairing it: wait for it like any
    // other repairer, within our time.
    while (!local.try_lock()) {
      if (HasPassed(*deadline)) return false;
      std::this_thread::sleep_for(kRepairPoll);
    }
  }
  if (!LockRepairRecord(fd, deadline)) return false;
  pthread_mutex_t* m = AsMutex(view);
  if (IsNotRecoverable(m)) {  // else a quicker repairer has done it
    pthread_mutex_destroy(m);
    InitMutex(view);
    DebugOutput("Named mutex " + name + ": unusable after a peer's unrepaired take-over; set up afresh\n");
  }
  UnlockRepairRecord(fd);
  return true;
}

// One wait (a single try for a time-out of 0; null deadline: no limit), in
// slices so that a mutex made unusable meanwhile is noticed.
int LockOnce(pthread_mutex_t* m, std::uint32_t timeoutMs, const timespec* deadline) {
  int rc = 0;
  if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(m);
  } else {
    for (;;) {
      const timespec slice = DeadlineAfter(kWaitSliceMs);
      const bool last = deadline != nullptr && !IsBefore(slice, *deadline);
      rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, last ? deadline : &slice);
      if (rc != ETIMEDOUT || last || IsNotRecoverable(m)) break;
    }
  }
  if ((rc == EBUSY || rc == ETIMEDOUT) && IsNotRecoverable(m)) rc = ENOTRECOVERABLE;
  return rc;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

int NamedMutex::Open(const std::string& name) {
  if (IsOpen()) return -EBUSY;
  detail::HeldShm held;
  const int rc = detail::OpenHeldShm(name, sizeof(pthread_mutex_t), &InitMutex, &held);
  if (rc != 0) return rc;
  m_name = name;
  m_fd = held.fd;
  m_pMutex = held.view;
  m_depth.store(0);
  return 0;
}

void NamedMutex::Close() {
  if (m_fd < 0) return;
  detail::HeldShm held;
  held.fd = m_fd;
  held.view = m_pMutex;
  if (m_depth.load() > 0) {
    // Still locked through this object. The holder's robust list points into
    // the mapping, so it must not go away while the lock is held.
    pthread_mutex_t* m = AsMutex(m_pMutex);
    const int rc = pthread_mutex_trylock(m);
    if (rc == 0 || rc == EOWNERDEAD) {
      if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
      for (int n = m_depth.load() + 1; n > 0; --n) pthread_mutex_unlock(m);
    } else {
      DebugOutput("Named mutex " + m_name + ": closed while another thread holds it; mapping kept\n");
      held.view = nullptr;
    }
  }
  detail::CloseHeldShm(m_name, sizeof(pthread_mutex_t), &held);
  m_fd = -1;
  m_pMutex = nullptr;
  m_depth.store(0);
  m_name.clear();
}

WaitResult NamedMutex::Lock(std::uint32_t timeoutMs) {
  if (m_pMutex == nullptr) return WaitResult::Failed;
  pthread_mutex_t* m = AsMutex(m_pMutex);
  const timespec deadline = DeadlineAfter(timeoutMs == kWaitInfinite ? 0 : timeoutMs);
  const timespec* until = timeoutMs == kWaitInfinite ? nullptr : &deadline;
  int rc = LockOnce(m, timeoutMs, until);
  bool repaired = false;
  for (int repairs = 0; rc == ENOTRECOVERABLE && repairs < kMaxRepairs; ++repairs) {
    if (!Repair(m_fd, m_pMutex, m_name, until)) return WaitResult::TimedOut;
    repaired = true;
    rc = LockOnce(m, timeoutMs, until);
  }
  switch (rc) {
    case 0:
      m_depth.fetch_add(1);
      // After a repair the data it guards may be half-changed by the holder
      // that died, as with an abandoned mutex.
      return repaired ? WaitResult::Abandoned : WaitResult::Acquired;
    case EOWNERDEAD:
      // The previous holder died holding it: repair and take it over. Its
      // recursion is gone with it; the lock is now held exactly once.
      pthread_mutex_consistent(m);
      m_depth.store(1);
      return WaitResult::Abandoned;
    case EBUSY:
    case ETIMEDOUT:
      return WaitResult::TimedOut;
    default:
      DebugOutput("Named mutex " + m_name + ": wait failed (" + std::to_string(rc) + ")\n");
      return WaitResult::Failed;
  }
}

void NamedMutex::Unlock() {
  if (m_pMutex == nullptr) return;
  const int rc = pthread_mutex_unlock(AsMutex(m_pMutex));
  if (rc == 0) {
    m_depth.fetch_sub(1);
  } else {
    DebugOutput("Named mutex " + m_name + ": unlock by a thread that does not hold it\n");
  }
}

}  // namespace plat
