// Threads with priorities and a timed wait for their end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace plat {

enum class ThreadPriority { Normal, Highest };

// Raises the calling thread to the "highest" priority: SCHED_FIFO when the
// process may, else the lowest nice value allowed, else normal with one log
// line. Returns true when a raise took effect.
bool SetCurrentThreadPriority(ThreadPriority priority);

// A worker thread whose end can be awaited with a time-out. A thread that does
// not end in time is detached on destruction (never destroyed while joinable).
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread at the given priority. False if already started.
  bool Start(std::function<void()> body, ThreadPriority priority = ThreadPriority::Normal);

  // Waits up to timeoutMs (0xFFFFFFFF: no limit) for the body to return; joins
  // and returns true when it has. False when it still runs.
  bool WaitForEnd(std::uint32_t timeoutMs);

  bool IsStarted() const { return m_thread.joinable(); }
  bool HasEnded() const;

  // Leaves a thread that still runs to itself.
  void Detach();

 private:
  struct Completion;
  std::shared_ptr<Completion> m_done;
  std::thread m_thread;
};

}  // namespace plat
