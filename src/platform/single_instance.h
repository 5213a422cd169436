// The single-instance lock (the Windows named mutex that refuses a second start).
//
// flock(LOCK_EX | LOCK_NB) on "$XDG_RUNTIME_DIR/<prefix><name>.lock" (fallback
// "/tmp/<prefix><name>-<uid>.lock"), held open for the life of the object; the
// kernel releases it when the process dies.
#pragma once

#include <string>

namespace plat {

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this process now holds the lock; false when another process holds
  // it (or the lock file cannot be opened).
  bool Acquire(const std::string& systemName);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }

  // The lock-file path used for a system name.
  static std::string LockPath(const std::string& systemName);

 private:
  int m_fd = -1;
};

}  // namespace plat
