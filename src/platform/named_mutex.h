// The named, process-shared mutex (the Windows named mutex).
//
// A robust, recursive, process-shared pthread mutex living alone in its own
// POSIX shared-memory object (name with leading "/", see ShmObjectName). It is
// initialised once under an flock of the object. Waits use CLOCK_MONOTONIC with
// the caller's time-out. When a holder dies, the next waiter makes the mutex
// consistent and gets it, as an abandoned Windows mutex is acquired. When a
// peer took it from a dead holder and unlocked it without making it consistent
// (the mutex is then unusable, ENOTRECOVERABLE), the next waiter sets it up
// afresh under an exclusive record lock on the object and gets it, also with
// the abandoned result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace plat {

enum class WaitResult {
  Acquired,   // the lock is now held by the calling thread
  Abandoned,  // held now; its previous holder died while holding it
  TimedOut,   // not acquired within the time-out
  Failed,     // the mutex is not open or the wait failed
};

inline bool IsAcquired(WaitResult r) { return r == WaitResult::Acquired || r == WaitResult::Abandoned; }

constexpr std::uint32_t kWaitInfinite = 0xFFFFFFFFu;

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens or creates the mutex object. Returns 0 or a negative errno-style code.
  int Open(const std::string& name);
  void Close();
  bool IsOpen() const { return m_pMutex != nullptr; }

  // Waits up to timeoutMs (kWaitInfinite: no limit; 0: a single try).
  // Recursive: the holder may lock again and must unlock as often.
  WaitResult Lock(std::uint32_t timeoutMs);
  void Unlock();

 private:
  std::string m_name;
  int m_fd = -1;
  void* m_pMutex = nullptr;  // pthread_mutex_t inside the mapped object
  std::atomic<int> m_depth{0};  // locks held through this object (written by the holder)
};

}  // namespace plat
