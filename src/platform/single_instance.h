// The single-instance lock (the Windows named mutex that refuses a second start).
//
// flock(LOCK_EX | LOCK_NB) on "/dev/shm/<prefix><name>.lock", the folder of the
// shared-memory objects that the instance guards, so that the lock's scope is
// exactly theirs whatever the environment says: one TAVI_OBJECT_PREFIX, one
// instance. The file (mode 0600) is held open for the life of the object; the
// kernel releases the lock when the process dies. A holder that releases the
// lock removes the file first, and an opener that finds its locked file no
// longer under the name tries again, so two openers never lock two files.
#pragma once

#include <string>

namespace plat {

// The folder of the POSIX shared-memory objects, where the lock lives.
inline constexpr char kInstanceLockDir[] = "/dev/shm";

// The lock-file path for a system name: "/dev/shm/" + prefix + name + ".lock".
// Peers that place a companion object next to the lock derive its path from
// this one.
std::string InstanceLockPath(const std::string& systemName);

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

 private:
  int m_fd = -1;
  std::string m_path;
};

}  // namespace plat
