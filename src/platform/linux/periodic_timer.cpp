#include "platform/periodic_timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/debug_output.h"
#include "platform/thread.h"

namespace plat {
namespace {

constexpr unsigned long kTimerSlackNs = 1000;  // 1 us
constexpr std::int64_t kNsPerUs = 1000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

timespec ToTimespec(std::int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return ts;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

PeriodicTimer::~PeriodicTimer() { Kill(); }

bool PeriodicTimer::Start(std::uint32_t periodUs, std::function<void()> callback) {
  if (m_thread.joinable()) {
    if (IsRunning()) return false;
    Kill();  // its thread ended on its own; collect it first
  }
  if (periodUs == 0 || !callback) return false;
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  m_periodNs = static_cast<std::int64_t>(periodUs) * kNsPerUs;
  m_firstDeadlineNs = MonotonicNs() + m_periodNs;
  itimerspec spec{};
  spec.it_value = ToTimespec(m_firstDeadlineNs);
  spec.it_interval = ToTimespec(m_periodNs);
  if (m_wakeFd < 0 || m_timerFd < 0 || ::timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    DebugOutput("PeriodicTimer: cannot create its timer (errno " + std::to_string(errno) + ")\n");
    CloseFd(&m_wakeFd);
    CloseFd(&m_timerFd);
    return false;
  }
  m_callback = std::move(callback);
  m_callbacks.store(0);
  m_missed.store(0);
  m_deadlineNs.store(0);
  m_stop.store(false);
  m_handleStored.store(false);
  m_running.store(true, std::memory_order_release);
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    DebugOutput("PeriodicTimer: cannot start its thread\n");
    m_running.store(false);
    m_callback = nullptr;
    CloseFd(&m_wakeFd);
    CloseFd(&m_timerFd);
    return false;
  }
  // Released only now: a callback that kills the timer compares m_thread with
  // its own thread, which it may do only once the handle is stored.
  m_handleStored.store(true, std::memory_order_release);
  m_handleStored.notify_all();
  return true;
}

void PeriodicTimer::Kill() {
  if (m_thread.joinable()) {
    m_stop.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // From its own callback it cannot wait for itself: it stops once the
      // callback returns, and a later Kill from another thread collects it.
      DebugOutput("PeriodicTimer: killed from its own callback\n");
      return;
    }
    m_thread.join();
  }
  CloseFd(&m_wakeFd);
  CloseFd(&m_timerFd);
  m_callback = nullptr;
  m_running.store(false, std::memory_order_release);
}

void PeriodicTimer::Run() {
  m_handleStored.wait(false, std::memory_order_acquire);
  ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  SetCurrentThreadPriority(ThreadPriority::Highest);
  pollfd fds[2] = {{m_timerFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  std::uint64_t expired = 0;  // deadlines passed since Start
  while (!m_stop.load(std::memory_order_acquire)) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      DebugOutput("PeriodicTimer: wait failed (errno " + std::to_string(errno) + ")\n");
      break;
    }
    if (fds[1].revents != 0 || m_stop.load(std::memory_order_acquire)) break;
    std::uint64_t count = 0;
    if (::read(m_timerFd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count)) || count == 0) continue;
    // This wake answers the first of the `count` deadlines that passed since
    // the last one; the others are missed and counted, never replayed.
    m_deadlineNs.store(m_firstDeadlineNs + static_cast<std::int64_t>(expired) * m_periodNs,
                       std::memory_order_relaxed);
    expired += count;
    m_missed.fetch_add(count - 1, std::memory_order_relaxed);
    m_callback();
    m_callbacks.fetch_add(1, std::memory_order_relaxed);
  }
  m_running.store(false, std::memory_order_release);
}

}  // namespace plat
