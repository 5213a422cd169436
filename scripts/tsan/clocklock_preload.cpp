// For the ThreadSanitizer run only (scripts/tsan.sh), never linked into the
// daemon: the sanitizer runtime does not intercept pthread_mutex_clocklock, so
// every mutex locked through it (the named shared-memory mutex, timed mutexes
// of the standard library) would look unlocked to it. This preload maps the
// call onto pthread_mutex_timedlock, which the runtime does intercept, with
// the monotonic deadline turned into a realtime one. A free mutex, or one whose
// holder died, is taken with pthread_mutex_trylock first: the runtime counts an
// abandoned mutex as locked only from trylock and lock, not from timedlock.
#include <errno.h>
#include <pthread.h>
#include <time.h>

namespace {

constexpr long kNsPerSecond = 1000000000L;

long long ToNs(const timespec& ts) { return static_cast<long long>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec; }

timespec FromNs(long long ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return ts;
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* abstime) {
  if (abstime->tv_nsec < 0 || abstime->tv_nsec >= kNsPerSecond) return EINVAL;
  const int rcTry = pthread_mutex_trylock(mutex);
  if (rcTry != EBUSY) return rcTry;
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  timespec nowMono{};
  timespec nowReal{};
  clock_gettime(CLOCK_MONOTONIC, &nowMono);
  clock_gettime(CLOCK_REALTIME, &nowReal);
  long long remaining = ToNs(*abstime) - ToNs(nowMono);
  if (remaining < 0) remaining = 0;
  const timespec deadline = FromNs(ToNs(nowReal) + remaining);
  return pthread_mutex_timedlock(mutex, &deadline);
}
