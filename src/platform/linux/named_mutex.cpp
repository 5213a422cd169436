#include "platform/named_mutex.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "platform/debug_output.h"
#include "platform/linux/shm_holder.h"

namespace plat {
namespace {

constexpr long kNsPerSecond = 1'000'000'000L;
constexpr long kNsPerMs = 1'000'000L;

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
  int rc;
  if (timeoutMs == kWaitInfinite) {
    rc = pthread_mutex_lock(m);
  } else if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(m);
  } else {
    const timespec deadline = DeadlineAfter(timeoutMs);
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      m_depth.fetch_add(1);
      return WaitResult::Acquired;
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
