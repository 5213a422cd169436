// The 1 ms periodic timer (the Windows multimedia timer).
//
// A dedicated thread sleeps to absolute deadlines on CLOCK_MONOTONIC (timer
// slack 1 us, highest priority allowed) and calls the callback once per wake;
// missed periods are not replayed, and deadlines never drift. Kill stops and
// joins the thread: no callback runs after Kill returns. Never kill a timer from
// its own callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace plat {

class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts the timer with the given period in microseconds. False when it
  // already runs or the thread cannot be started.
  bool Start(std::uint32_t periodUs, std::function<void()> callback);

  // Stops and joins; returns once no callback runs any more. Safe when stopped.
  void Kill();

  bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

  // Counts kept for diagnostics: callbacks made and periods skipped because a
  // wake came later than the next deadline.
  std::uint64_t CallbackCount() const { return m_callbacks.load(std::memory_order_relaxed); }
  std::uint64_t MissedPeriods() const { return m_missed.load(std::memory_order_relaxed); }

  // CLOCK_MONOTONIC time in nanoseconds of the deadline that the running
  // callback answers: the first one that was due when the thread woke, so that
  // a wake after skipped periods counts as late as it really is (lateness is
  // measured the way cyclictest measures it). Valid inside the callback.
  std::int64_t CurrentDeadlineNs() const { return m_deadlineNs.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::function<void()> m_callback;
  std::thread m_thread;
  std::atomic<bool> m_handleStored{false};  // the thread waits for m_thread to be set
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_callbacks{0};
  std::atomic<std::uint64_t> m_missed{0};
  int m_wakeFd = -1;   // eventfd that interrupts the sleep on Kill
  int m_timerFd = -1;  // timerfd armed at absolute deadlines first + k * period
  std::int64_t m_firstDeadlineNs = 0;
  std::int64_t m_periodNs = 0;
  std::atomic<std::int64_t> m_deadlineNs{0};
};

}  // namespace plat
